// Status presentation, the tray and the Start rule of the controller, through the recording
// front end.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"

namespace {

// Takes its first list by value and appends the second, so the expected recordings can be built in
// order: window lines, then tray lines, then the balloon.
Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using ClientLifecycleTest = ControllerTest;

// What each status presents, outside and in tray mode, with and without announcement.
class ClientPresentationTest : public ControllerTest {
 protected:
  // Each presentation test starts from a running client whose active serial is "S1", so the ready
  // and active texts name a device; the serial is a heap copy because later tests free it and put
  // in their own.
  void SetUp() override {
    ControllerTest::SetUp();
    NewClient();
    Run();
    client_->activeSerial = _strdup("S1");
  }

  // The recording front end is told to accept the tray icon, so the toggle really enters tray
  // mode; the assertion stops a test that would otherwise compare tray lines outside tray mode.
  void EnterTray() {
    ui_->addTrayIconAnswer = true;
    ClientToggleTray(client_);
    ASSERT_EQ(client_->trayMode, 1);
  }
};

// One status with its show function (the bool asks for an announcement) and its expected calls in
// three groups, which the tests join according to the mode.
struct StatusRow {
  const char* name;
  int status;
  void (*show)(Client*, bool);
  Lines window;  // the presentation itself
  Lines tray;    // icon and tip
  Lines balloon;
};

// The order inside each group is the order of the calls: ready sets the detected device before the
// status, active never touches the detected device, and During compares in that order.
std::vector<StatusRow> StatusRows() {
  using namespace texts;
  return {
      {"no device", kStatusNoDevice, ShowNoDeviceStatus,
       {UiLineStatus("UiSetStatus", kUiStatusIdle), UiLine("UiSetDetectedDevice", kNotDetected),
        UiLine("UiSetStatusText", kNotDetected)},
       {UiLineStatus("UiSetTrayIcon", kUiStatusIdle), UiLine("UiSetTrayTip", kTipNoDevice)},
       {UiLine("UiShowBalloon", kNoDeviceTitle, kNoDeviceText)}},
      {"offline", kStatusDeviceOffline, ShowOfflineStatus,
       {UiLineStatus("UiSetStatus", kUiStatusIdle), UiLine("UiSetDetectedDevice", kOffline),
        UiLine("UiSetStatusText", kOffline)},
       {UiLineStatus("UiSetTrayIcon", kUiStatusIdle), UiLine("UiSetTrayTip", kTipOffline)},
       {UiLine("UiShowBalloon", kOfflineTitle, kOfflineText)}},
      {"ready", kStatusReady, ShowReadyStatus,
       {UiLine("UiSetDetectedDevice", "S1"), UiLineStatus("UiSetStatus", kUiStatusReady),
        UiLine("UiSetStatusText", ReadyText("S1"))},
       {UiLineStatus("UiSetTrayIcon", kUiStatusReady), UiLine("UiSetTrayTip", kTipReady)},
       {UiLine("UiShowBalloon", kReadyTitle, kReadyText)}},
      {"active", kStatusActive, ShowActiveStatus,
       {UiLineStatus("UiSetStatus", kUiStatusActive), UiLine("UiSetStatusText", ActiveText("S1"))},
       {UiLineStatus("UiSetTrayIcon", kUiStatusActive), UiLine("UiSetTrayTip", kTipActive)},
       {UiLine("UiShowBalloon", kActiveTitle, kActiveText)}},
  };
}

// Outside tray mode both calls give the window lines only; in tray mode the tray group follows,
// and an announcement adds the balloon last. No show function changes the status it presents.
TEST_F(ClientPresentationTest, EachStatusInCallOrderOutsideAndInTrayMode) {
  for (const StatusRow& row : StatusRows()) {
    SCOPED_TRACE(row.name);
    client_->status = row.status;
    EXPECT_EQ(During([&] { row.show(client_, false); }), row.window);
    // Outside tray mode an announcement has nowhere to go.
    EXPECT_EQ(During([&] { row.show(client_, true); }), row.window);
    EXPECT_EQ(client_->status, row.status);
  }
  EnterTray();
  for (const StatusRow& row : StatusRows()) {
    SCOPED_TRACE(row.name);
    client_->status = row.status;
    EXPECT_EQ(During([&] { row.show(client_, false); }), Concat(row.window, row.tray));
    EXPECT_EQ(During([&] { row.show(client_, true); }),
              Concat(Concat(row.window, row.tray), row.balloon));
    EXPECT_EQ(client_->status, row.status);
  }
}

// The first entry into tray mode adds the icon, hides the window, shows the tray balloon, then
// presents the starting status in the window and the tray; leaving removes the icon, shows the
// window and presents the window group only.
TEST_F(ClientPresentationTest, TheTrayToggleRepresentsTheStatusWithoutAnnouncement) {
  using namespace texts;
  Lines starting = {UiLineStatus("UiSetStatus", kUiStatusStarting),
                    UiLine("UiSetStatusText", kStarting)};
  Lines startingTray = {UiLineStatus("UiSetTrayIcon", kUiStatusStarting),
                        UiLine("UiSetTrayTip", kStarting)};
  client_->status = kStatusStarting;
  EXPECT_EQ(During([&] { ClientToggleTray(client_); }),
            Concat(Concat({UiLine("UiAddTrayIcon"), UiLine("UiHideWindow"),
                           UiLine("UiShowBalloon", kTrayTitle, kTrayText)},
                          starting),
                   startingTray));
  EXPECT_EQ(client_->trayMode, 1);
  EXPECT_EQ(During([&] { ClientToggleTray(client_); }),
            Concat({UiLine("UiRemoveTrayIcon"), UiLine("UiShowWindow")}, starting));
  EXPECT_EQ(client_->trayMode, 0);

  // The second entry shows no balloon; every status row is presented as its table says.
  for (const StatusRow& row : StatusRows()) {
    SCOPED_TRACE(row.name);
    client_->status = row.status;
    // Entries after the first show no balloon, whichever status is current.
    EXPECT_EQ(During([&] { ClientToggleTray(client_); }),
              Concat(Concat({UiLine("UiAddTrayIcon"), UiLine("UiHideWindow")}, row.window),
                     row.tray));
    EXPECT_EQ(During([&] { ClientToggleTray(client_); }),
              Concat({UiLine("UiRemoveTrayIcon"), UiLine("UiShowWindow")}, row.window));
  }
}

// When the icon is refused, neither trayMode nor trayBalloonShown is set, and only UiAddTrayIcon
// is certain to be the first recorded call.
TEST_F(ClientPresentationTest, ARefusedTrayIconChangesNothing) {
  ui_->addTrayIconAnswer = false;
  Lines lines = During([&] { ClientToggleTray(client_); });
  EXPECT_EQ(client_->trayMode, 0);
  EXPECT_EQ(client_->trayBalloonShown, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), UiLine("UiAddTrayIcon"));
  for (const std::string& line : lines) {
    for (const char* name : {"UiHideWindow", "UiShowBalloon", "UiSetTrayIcon", "UiSetTrayTip",
                             "UiShowError", "UiShowStartWarning", "UiShowTrackingWarning"}) {
      // The name with its "(" must match the start of the line, so a line is only caught by the
      // exact operation it records.
      EXPECT_NE(line.compare(0, strlen(name) + 1, std::string(name) + "("), 0) << line;
    }
  }
  // The first entry that works is still the first one: it shows the balloon.
  ui_->addTrayIconAnswer = true;
  // The refused attempt left trayBalloonShown at 0, so this first working entry still counts as
  // the first and shows the one balloon.
  lines = During([&] { ClientToggleTray(client_); });
  EXPECT_EQ(ui_->Count("UiShowBalloon"), 1);
  EXPECT_EQ(client_->trayMode, 1);
}

// A quit in tray mode only removes the icon; the refusal answered by the front end is not acted
// on, and trayMode stays 1.
TEST_F(ClientPresentationTest, QuitInTrayModeRemovesTheIconAndKeepsTheFlag) {
  EnterTray();
  ui_->removeTrayIconAnswer = false;  // ignored
  EXPECT_EQ(During([&] { ClientQuit(client_); }), Lines{UiLine("UiRemoveTrayIcon")});
  EXPECT_EQ(client_->trayMode, 1);
}

// 300 ASCII bytes cycling A to Z: any cut falls between two letters, so the status texts are
// exactly their first 255 bytes while the detected device shows all 300.
TEST_F(ClientPresentationTest, ALongSerialIsCutInTheStatusTextAndWholeInTheDetectedDevice) {
  std::string serial(300, 'x');
  for (size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<char>('A' + i % 26);
  free(client_->activeSerial);
  client_->activeSerial = _strdup(serial.c_str());
  EXPECT_EQ(During([&] { ShowReadyStatus(client_, false); }),
            (Lines{UiLine("UiSetDetectedDevice", serial),
                   UiLineStatus("UiSetStatus", kUiStatusReady),
                   UiLine("UiSetStatusText", ReadyText(serial).substr(0, 255))}));
  EXPECT_EQ(During([&] { ShowActiveStatus(client_, false); }),
            (Lines{UiLineStatus("UiSetStatus", kUiStatusActive),
                   UiLine("UiSetStatusText", ActiveText(serial).substr(0, 255))}));
}

// A serial comes from the adb server: its control characters are shown as escapes, in the
// detected device and the status texts alike, and every cut of those texts at 255 bytes
// falls between two letters and outside an escape.
TEST_F(ClientPresentationTest, ASerialIsShownWithItsControlsEscapedAndCutBetweenLetters) {
  // Each pair of bytes is one two-byte letter, so a cut at an odd offset after the prefix would
  // split one.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\xD0\x96";  // 400 bytes
  // "Ready to start (via " and "Connection active (via " take 20 and 23 bytes: after the
  // one letter "A" an escape spans byte 255 of the ready text.
  std::string escapes = "A";
  // The 70 escape bytes are shown as 280 bytes, far past the 255-byte cut, so the cut must land
  // somewhere inside the run.
  for (int i = 0; i < 70; ++i) escapes += "\x1b";
  std::string shownEscapes = "A";
  for (int i = 0; i < 70; ++i) shownEscapes += "\\x1b";
  struct Case {
    const char* what;
    std::string serial, shown, ready, active;
  };
  // Each case gives the raw serial, how the detected device shows it, and the expected ready and
  // active texts after escaping and cutting.
  const Case cases[] = {
      {"terminal sequences", "\x1b]0;PWNED-TITLE\x07\x1b[31mR3D\x7f\xC2\x9b\xC2\x85",
       "\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x7f\\x9b\\x85",
       ReadyText("\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x7f\\x9b\\x85"),
       ActiveText("\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x7f\\x9b\\x85")},
      // 20 + 234 bytes: 117 whole letters; 23 + 232: 116.
      {"200 Cyrillic letters", cyrillic, cyrillic, ReadyText(cyrillic).substr(0, 254),
       ActiveText(cyrillic).substr(0, 255)},
      // 20 + 1 + 58 escapes = 253 bytes; 23 + 1 + 57 escapes = 252.
      {"escapes at the cut", escapes, shownEscapes, ReadyText(shownEscapes).substr(0, 253),
       ActiveText(shownEscapes).substr(0, 252)},
  };
  for (const Case& c : cases) {
    free(client_->activeSerial);
    client_->activeSerial = _strdup(c.serial.c_str());
    EXPECT_EQ(During([&] { ShowReadyStatus(client_, false); }),
              (Lines{UiLine("UiSetDetectedDevice", c.shown),
                     UiLineStatus("UiSetStatus", kUiStatusReady),
                     UiLine("UiSetStatusText", c.ready)}))
        << c.what;
    EXPECT_EQ(During([&] { ShowActiveStatus(client_, false); }),
              (Lines{UiLineStatus("UiSetStatus", kUiStatusActive),
                     UiLine("UiSetStatusText", c.active)}))
        << c.what;
  }
}

// Start can be offered in no device, ready and offline, never in starting or active, and never
// while auto-connect is on.
TEST_F(ClientPresentationTest, StartIsOfferedOnlyByTheStartRule) {
  struct StatusCase {
    int status;
    bool startable;
  } statuses[] = {{kStatusNoDevice, true},
                  {kStatusReady, true},
                  {kStatusDeviceOffline, true},
                  {kStatusStarting, false},
                  {kStatusActive, false}};
  for (bool autoConnect : {false, true}) {
    for (const StatusCase& s : statuses) {
      SCOPED_TRACE("status " + std::to_string(s.status) + (autoConnect ? ", auto" : ""));
      client_->status = s.status;
      bool offered = s.startable && !autoConnect;
      // The toggle follows the value just set.
      EXPECT_EQ(During([&] { EXPECT_TRUE(ClientSetAutoConnect(client_, autoConnect)); }),
                (Lines{UiLineBool("UiSetAutoConnectCheck", autoConnect),
                       UiLineBool("UiEnableStart", offered)}));
      // Applying the settings may move the status, so it is set again before Start is asked about.
      ClientApplySettings(client_);
      client_->status = s.status;
      EXPECT_EQ(ClientCanStart(client_), offered);
      EXPECT_EQ(During([&] { ClientShowTrayMenu(client_); }),
                Lines{UiLineBools("UiShowTrayMenu", offered, autoConnect)});
      size_t mark = ui_->Mark();
      ClientLoadSettingsDialog(client_);
      // The other settings fields are left out of the comparison; loading the dialog must present
      // the check and the Start rule as the setter did.
      EXPECT_EQ(ui_->LinesSince(mark, {"UiSetDefaultPortText", "UiSetListenPortField",
                                       "UiSetAdbPathField", "UiSetAdbPersistsCheck",
                                       "UiSetAdbPollCheck", "UiSetAutostartCheck",
                                       "UiSetHtcCheck", "UiSetDeviceNameField"}),
                (Lines{UiLineBool("UiSetAutoConnectCheck", autoConnect),
                       UiLineBool("UiEnableStart", offered)}));
      // Defaults switch auto-connect off: Start follows the status alone.
      mark = ui_->Mark();
      // Defaults turn auto-connect off, so exactly one UiEnableStart call comes, following the
      // status alone; the 14 bytes are "UiEnableStart(".
      ClientRestoreDefaults(client_);
      Lines restore = ui_->LinesSince(mark);
      Lines starts;
      for (const std::string& line : restore) {
        if (line.compare(0, 14, "UiEnableStart(") == 0) starts.push_back(line);
      }
      EXPECT_EQ(starts, Lines{UiLineBool("UiEnableStart", s.startable)});
    }
  }
}

TEST_F(ClientLifecycleTest, AFreshClientPresentsNothingAndRunsNoWorkerBeforeTheReadyHook) {
  // Freeing a null client is accepted with no effect.
  ClientFree(nullptr);
  NewClient();
  EXPECT_EQ(client_->status, kStatusNoDevice);
  EXPECT_EQ(client_->announcedStatus, kStatusNoDevice);
  EXPECT_EQ(client_->selectedIndex, -1);
  EXPECT_EQ(client_->activeSerial, nullptr);
  EXPECT_EQ(WorkerState(), kWorkerNone);
  EXPECT_EQ(client_->trayMode, 0);
}

// Each pass makes a new client, so the setting before Run starts from a client that has not yet
// run.
TEST_F(ClientLifecycleTest, TheReadyHookAppliesTheSettingsAndOffersStartByTheRule) {
  for (bool autoConnect : {false, true}) {
    SCOPED_TRACE(autoConnect ? "auto-connect" : "manual");
    NewClient();
    size_t early = RecordingUi::Detached().Mark();
    ASSERT_TRUE(ClientSetAutoConnect(client_, autoConnect));  // as the console's flag does
    EXPECT_FALSE(ClientAutoConnect(client_));                 // pending until the hook
    // Before ClientRun the setter reaches the front end without its object.
    EXPECT_EQ(RecordingUi::Detached().LinesSince(early),
              (Lines{UiLineBool("UiSetAutoConnectCheck", autoConnect),
                     UiLineBool("UiEnableStart", !autoConnect)}));
    Run();
    EXPECT_EQ(ui_->runCount(), 1);
    // The ready hook starts the front end, reports the adb path it cannot execute, enables Start
    // but not Stop, then applies the pending auto-connect with the same two calls as the setter;
    // no tracker timer is set.
    EXPECT_EQ(ui_->Lines(), (Lines{UiLine("UiRun"), UiLine("UiShowError", texts::kAdbNotExecutable),
                                   UiLineBool("UiEnableStart", true),
                                   UiLineBool("UiEnableStop", false),
                                   UiLineBool("UiSetAutoConnectCheck", autoConnect),
                                   UiLineBool("UiEnableStart", !autoConnect)}));
    EXPECT_EQ(ClientAutoConnect(client_), autoConnect);
    EXPECT_FALSE(ui_->HasTimer());
    Finish();
  }
}

// The quit callback's argument is the int it counts in.
void CountQuit(void* argument) { ++*static_cast<int*>(argument); }

// The front end's run result comes back from ClientRun unchanged, and the quit made inside the run
// calls the callback once; neither the shutdown nor the free calls it again.
TEST_F(ClientLifecycleTest, QuitStopsAndCallsTheQuitCallbackOnce) {
  NewClient();
  ui_ = new RecordingUi;
  int quits = 0;
  ui_->runResult = 7;
  ui_->whileRunning = [&] { ClientQuit(client_); };
  EXPECT_EQ(ClientRun(client_, ui_, CountQuit, &quits), 7);
  EXPECT_EQ(quits, 1);
  ClientShutdown(client_);
  ClientFree(client_);
  client_ = nullptr;
  ui_ = nullptr;
  EXPECT_EQ(quits, 1);
}

}  // namespace
