// The connection road and device tracking of the controller: the scripted adb server gives
// the adb side, the simulated phone app the session side, and the recording front end
// holds the timers, which the tests fire one at a time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/keep_alive.h"
#include "tap/tap_adapter.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"
#include "tests/support/wait_until.h"
#include "tests/tap/tap_registry.h"
#include "tools/phone_app_sim.h"

// Connects to this port fail at once, as a connect to an unreachable network does on
// Windows. Under Wine every loopback connect is under way first, so this is the only way
// to have the session report its end inside its own start.
std::atomic<u16> g_failConnectPort{0};

extern "C" {
extern int(WSAAPI* __real___imp_connect)(SOCKET, const sockaddr*, int);
int WSAAPI FailingConnect(SOCKET s, const sockaddr* address, int length) {
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
  if (g_failConnectPort != 0 && in->sin_family == AF_INET &&
      ntohs(in->sin_port) == g_failConnectPort) {
    WSASetLastError(WSAENETUNREACH);
    return SOCKET_ERROR;
  }
  return __real___imp_connect(s, address, length);
}
int(WSAAPI* __wrap___imp_connect)(SOCKET, const sockaddr*, int) = FailingConnect;
}

namespace {

const char kDevice[] = "S1\tdevice\n";

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the window shows of a start: at once, and again once its adb requests are done.
Lines PresentedLines(bool tray = false) {
  Lines lines = {UiLineStatus("UiSetStatus", kUiStatusStarting),
                 UiLine("UiSetStatusText", texts::kStarting)};
  if (tray) {
    lines.push_back(UiLineStatus("UiSetTrayIcon", kUiStatusStarting));
    lines.push_back(UiLine("UiSetTrayTip", texts::kStarting));
  }
  return lines;
}

// The connection poll armed, Start off and Stop on.
Lines WorkerStartedLines() {
  return {"UiSetTimer(500, ConnectionPoll)", UiLineBool("UiEnableStart", false),
          UiLineBool("UiEnableStop", true)};
}

// What a Start does at once: the running tracker stopped (tracker), the connection poll
// armed, the start shown, Start off and Stop on. Its adb requests run on the worker.
Lines StartLines(bool tracker = false, bool tray = false) {
  Lines lines = tracker ? Lines{UiLine("UiCancelTimer")} : Lines{};
  Lines started = WorkerStartedLines();
  lines.push_back(started[0]);
  lines = Concat(lines, PresentedLines(tray));
  return Concat(lines, {started[1], started[2]});
}

// A start that needs no adb request (manual forwarding) presents itself at once, before
// its worker starts.
Lines StartedLines(bool tray = false) { return Concat(PresentedLines(tray), WorkerStartedLines()); }

Lines NoDeviceLines() {
  return {UiLineStatus("UiSetStatus", kUiStatusIdle),
          UiLine("UiSetDetectedDevice", texts::kNotDetected),
          UiLine("UiSetStatusText", texts::kNotDetected)};
}

// The poll that takes a tracker start that reached the server: "Listening for device",
// then the publication of its first list.
Lines Listening(const Lines& published) {
  return Concat(Concat({UiLine("UiSetStatusText", texts::kListening)}, published),
                {"UiSetTimer(500, TrackerPoll)"});
}

// The poll that takes a tracker start that failed: the tracker joined, its warning.
Lines TrackingNotStarted(const char* warning, const Lines& status = {}) {
  return Concat({UiLine("UiCancelTimer"), UiLine("UiShowTrackingWarning", warning)}, status);
}

Lines OfflineLines() {
  return {UiLineStatus("UiSetStatus", kUiStatusIdle), UiLine("UiSetDetectedDevice", texts::kOffline),
          UiLine("UiSetStatusText", texts::kOffline)};
}

// The status text is cut at 255 characters, the device field has the whole serial.
Lines ReadyLines(const std::string& serial) {
  return {UiLine("UiSetDetectedDevice", serial), UiLineStatus("UiSetStatus", kUiStatusReady),
          UiLine("UiSetStatusText", ReadyText(serial).substr(0, 255))};
}

// Back to listening after a connection worker, without an adb program to track with.
Lines BackToReady(const std::string& serial) {
  return Concat({UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
                 UiLineBool("UiEnableStart", true)},
                ReadyLines(serial));
}

std::mutex g_tapMutex;
std::vector<std::string> g_tapWarnings;
std::function<void()> g_onTapWarning;

void RecordTapWarning(const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_tapMutex);
    g_tapWarnings.push_back(text);
  }
  if (g_onTapWarning) g_onTapWarning();
}

class ClientStartTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    g_tapWarnings.clear();
    g_onTapWarning = nullptr;
    g_tapWarningObserver = RecordTapWarning;
    g_failConnectPort = 0;
  }

  void TearDown() override {
    ControllerTest::TearDown();
    PhoneSimFree(sim_);
    sim_ = nullptr;
    g_tapWarningObserver = NULL;
    g_onTapWarning = nullptr;
    g_failConnectPort = 0;
  }

  // The simulated phone app on a port of its own (or the one given).
  u16 StartSim(void (*edit)(PhoneSimScript*), u16 port = 0) {
    PhoneSimScript script;
    PhoneSimScriptDefaults(&script);
    if (edit != nullptr) edit(&script);
    PhoneSimFree(sim_);
    sim_ = PhoneSimNew(&script);
    EXPECT_NE(sim_, nullptr);
    if (sim_ == nullptr) return 0;
    EXPECT_TRUE(PhoneSimStart(sim_, port));
    return PhoneSimPort(sim_);
  }

  // A controller on the scripted adb server, with the session going to the port.
  void Begin(std::vector<FakeScript> scripts, u16 listenPort, bool standIn = false) {
    ServeAdb(std::move(scripts));
    NewClient();
    ASSERT_TRUE(ClientSetListenPort(client_, listenPort));
    if (standIn) UseStandIn();
  }

  // Ends a connection that still runs, as the Stop command does; the tracking it starts
  // again reaches the server before the test ends.
  void StopConnection() {
    if (client_ != nullptr && WorkerState() == kWorkerConnecting) ClientStop(client_);
    if (client_ != nullptr && ClientTrackingStartPending(client_)) {
      EXPECT_TRUE(WaitTrackerStart(false));
    }
  }

  PhoneSim* sim_ = nullptr;
};

void CloseBeforeControlReply(PhoneSimScript* s) { s->closeAt = kSimCloseBeforeControlReply; }
void StallForever(PhoneSimScript* s) { s->stallMs = kSimStallForever; }

// Every way a Start can fail before a worker runs, with the warning it gives.
TEST_F(ClientStartTest, EachStartFailureWarnsWithItsTextAndGoesBackToTracking) {
  struct Row {
    const char* what;
    std::vector<FakeScript> scripts;  // what the Start asks
    bool standIn;
    const char* mode;  // what the stand-in adb program does
    bool htc;
    const char* warning;
    Lines standInStarts;  // the stand-in's command lines, by their arguments
    int found;            // the status the start found, shown behind its warning
    std::string serial;   // the phone it found, for kStatusReady
  };
  const FakeScript forwardRefused = {Expect(ForwardRequest("S1", 4081)), Send("FAIL"),
                                     SendPayload("cannot bind")};
  const FakeScript usbForwardRefused = {Expect("host-usb:forward:tcp:4081;tcp:4081"),
                                        Send("FAIL"), SendPayload("no usb device")};
  const std::string longSerial(300, 'L');
  const FakeScript longForwardRefused = {Expect(ForwardRequest(longSerial, 4081)), Send("FAIL"),
                                         SendPayload("cannot bind")};
  Row rows[] = {
      {"adb server too old, no adb program", {VersionScript(0x1e)}, false, "exit", false,
       texts::kAdbNotExecutable, {}, kStatusNoDevice, ""},
      {"adb server too old, kill accepted, start fails",
       {VersionScript(0x1e), KillScript(true)}, true, "exit", false, texts::kAdbStartFailed,
       {"fork-server server"}, kStatusNoDevice, ""},
      {"adb server too old, kill refused, start fails",
       {VersionScript(0x1e), KillScript(false)}, true, "exit", false, texts::kAdbStartFailed,
       {"kill-server", "fork-server server"}, kStatusNoDevice, ""},
      {"adb server started but not answering",
       {VersionScript(0x1e), KillScript(true), VersionRefused()}, true, "ok", false,
       texts::kAdbConnectFailed, {"fork-server server"}, kStatusNoDevice, ""},
      {"old HTC support restarts a new enough server", {KillScript(true)}, true, "exit", true,
       texts::kAdbStartFailed, {"fork-server server"}, kStatusNoDevice, ""},
      {"listing refused", {VersionScript(0x1f), DevicesRefused()}, false, "exit", false,
       texts::kListFailed, {}, kStatusNoDevice, ""},
      {"no devices", {VersionScript(0x1f), DevicesScript("")}, false, "exit", false,
       texts::kNoDevices, {}, kStatusNoDevice, ""},
      {"only offline devices", {VersionScript(0x1f), DevicesScript("S1\toffline\nS2\toffline\n")},
       false, "exit", false, texts::kOnlyOffline, {}, kStatusDeviceOffline, ""},
      {"forward refused", {VersionScript(0x1f), DevicesScript(kDevice), forwardRefused,
                           usbForwardRefused},
       false, "exit", false, texts::kForwardFailed, {}, kStatusReady, "S1"},
      {"a device in a third state is forwarded to",
       {VersionScript(0x1f), DevicesScript("S1\tunauthorized\n"), forwardRefused,
        usbForwardRefused},
       false, "exit", false, texts::kForwardFailed, {}, kStatusReady, "S1"},
      {"a serial longer than the selection field is forwarded to whole",
       {VersionScript(0x1f), DevicesScript(longSerial + "\tdevice\n"), longForwardRefused,
        usbForwardRefused},
       false, "exit", false, texts::kForwardFailed, {}, kStatusReady, longSerial},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    AdbStandIn::SetMode(row.mode);
    // With an adb program, tracking runs before and after the Start; with old HTC support
    // each of them restarts the server, which fails here.
    std::vector<FakeScript> scripts;
    FakeScript track = TrackScript("");
    if (row.standIn && !row.htc) scripts = {VersionScript(0x1f), track};
    if (row.htc) scripts = {KillScript(true)};
    scripts.insert(scripts.end(), row.scripts.begin(), row.scripts.end());
    if (row.standIn && !row.htc) {
      scripts.push_back(VersionScript(0x1f));
      scripts.push_back(track);
    }
    // The way back to tracking is the program's own: it asks before it starts a server,
    // old HTC support or not, and stops none.
    if (row.htc) scripts.push_back(VersionRefused());
    Begin(scripts, 4081, row.standIn);
    if (row.htc) {
      ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
    }
    Run();
    bool tracking = row.standIn && !row.htc;
    // The tracking of the ready hook, and later the way back's, with its outcome.
    const Lines tracked = row.htc ? TrackingNotStarted(texts::kAdbStartFailed)
                                  : Listening(NoDeviceLines());
    if (row.standIn) {
      EXPECT_EQ(PollTrackerStart(), tracked);
    }
    EXPECT_EQ(WorkerState(), tracking ? kWorkerTracking : kWorkerNone);

    // The window says at once that the connection starts, before the requests.
    EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines(tracking));
    EXPECT_EQ(client_->status, kStatusStarting);
    ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));

    // What the start found stands behind its warning; back to tracking after it.
    Lines found = row.found == kStatusReady           ? ReadyLines(row.serial)
                  : row.found == kStatusDeviceOffline ? OfflineLines()
                                                      : NoDeviceLines();
    Lines expected = Concat(found, {UiLine("UiShowStartWarning", row.warning),
                                    UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
                                    UiLineBool("UiEnableStart", true)});
    if (row.standIn) expected.push_back("UiSetTimer(500, TrackerPoll)");
    EXPECT_EQ(FireLines(ConnectionPoll, 500), expected);
    EXPECT_EQ(client_->status, row.found);
    if (row.found == kStatusReady) {
      EXPECT_EQ(std::string(client_->activeSerial), row.serial);
    }
    // The way back's tracker presents its first list, or no device when it cannot start;
    // without an adb program nothing tracks and what the start found stands.
    if (row.standIn) {
      EXPECT_EQ(PollTrackerStart(), tracked);
    }
    EXPECT_EQ(client_->status, row.standIn ? kStatusNoDevice : row.found);
    EXPECT_EQ(WorkerState(), tracking ? kWorkerTracking : kWorkerNone);
    if (row.standIn) {
      Lines starts = standIn_->Starts();
      // Old HTC support ran one more start at the ready hook and one after the Start.
      if (row.htc) {
        ASSERT_EQ(starts.size(), 3u);
        starts = {starts[1]};
      }
      ASSERT_EQ(starts.size(), row.standInStarts.size());
      for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_NE(starts[i].find(row.standInStarts[i]), std::string::npos) << starts[i];
      }
    }
    Finish();
    TearDown();
    SetUp();
  }
}

TEST_F(ClientStartTest, TrackingThatCannotStartWarnsAtTheReadyHook) {
  struct Row {
    const char* what;
    std::vector<FakeScript> scripts;
    const char* warning;
  } rows[] = {
      {"track-devices refused",
       {VersionScript(0x1f), {Expect("host:track-devices"), Send("FAIL"), SendPayload("busy")}},
       texts::kTrackFailed},
      {"adb server not answering and not startable", {VersionRefused(), KillScript(true)},
       texts::kAdbStartFailed},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    Begin(row.scripts, 4081, true);
    Run();
    // The ready hook only starts the tracker; its warning comes with the next poll.
    EXPECT_EQ(ui_->Lines(), (Lines{UiLine("UiRun"), "UiSetTimer(500, TrackerPoll)",
                                   UiLineBool("UiEnableStart", true),
                                   UiLineBool("UiEnableStop", false),
                                   UiLineBool("UiSetAutoConnectCheck", false),
                                   UiLineBool("UiEnableStart", true)}));
    EXPECT_TRUE(ClientTrackingStartPending(client_));
    EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(row.warning));
    EXPECT_FALSE(ClientTrackingStartPending(client_));
    EXPECT_EQ(client_->status, kStatusNoDevice);
    EXPECT_EQ(WorkerState(), kWorkerNone);
    EXPECT_FALSE(ui_->HasTimer());
    Finish();
    TearDown();
    SetUp();
  }
}

void CountDisconnect(const char*, void* argument) { ++*static_cast<int*>(argument); }

TEST_F(ClientStartTest, ASessionEndedWithAnErrorIsShownAndNeverStartsThePhoneApp) {
  u16 port = TestFreePort();  // nobody listens: the connect is refused
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  int disconnects = 0;  // only a session that connected reports its end
  ClientSetDisconnectedCallback(client_, CountDisconnect, &disconnects);
  Run();
  EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines());
  EXPECT_EQ(client_->status, kStatusStarting);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  // The poll presents the start whose requests were done, then the session's end.
  EXPECT_EQ(FireLines(ConnectionPoll, 500),
            Concat(Concat(PresentedLines(), {UiLine("UiShowError", ConnectionError(WSAECONNREFUSED))}),
                   BackToReady("S1")));
  EXPECT_STREQ(client_->activeSerial, "S1");
  EXPECT_EQ(client_->status, kStatusReady);
  EXPECT_EQ(WorkerState(), kWorkerNone);
  EXPECT_FALSE(ui_->HasTimer());
  EXPECT_EQ(disconnects, 0);
}

TEST_F(ClientStartTest, ASessionClosedBeforeConnectingStartsThePhoneAppOnceAndRestartsOnce) {
  u16 port = StartSim(CloseBeforeControlReply);
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port),
         ShellScript("S1")},
        port);
  Run();
  EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines());
  // The worker has started the phone app before it marks itself ended; the ended worker
  // waits for the restart.
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  EXPECT_EQ(fake_->accepted(), 4);
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat(PresentedLines(), {"UiSetTimer(2000, ConnectionRestart)"}));
  EXPECT_EQ(WorkerState(), kWorkerConnectionEnded);
  EXPECT_EQ(FireLines(ConnectionRestart, 2000),
            (Lines{UiLine("UiCancelTimer"), "UiSetTimer(500, ConnectionPoll)"}));
  EXPECT_EQ(client_->status, kStatusStarting);
  // The second close is the negotiation error; no second start of the phone app.
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat({UiLine("UiShowError", texts::kNegotiationError)}, BackToReady("S1")));
  ASSERT_TRUE(PhoneSimWaitSessionsEnded(sim_, 2, 5000));
  EXPECT_EQ(PhoneSimGetReport(sim_).controlConnections, 2u);
}

// A port applied while the restart waits is for the next Start: the restart goes to the
// port that the Start forwarded, where the phone app answers.
TEST_F(ClientStartTest, ARestartKeepsThePortThatTheStartForwarded) {
  u16 port = StartSim(CloseBeforeControlReply);
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port),
         ShellScript("S1")},
        port);
  Run();
  ClientStart(client_);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat(PresentedLines(), {"UiSetTimer(2000, ConnectionRestart)"}));
  ASSERT_TRUE(ClientSetListenPort(client_, deadPort_));
  ClientApplySettings(client_);
  ASSERT_EQ(ClientListenPort(client_), deadPort_);
  Fire(ConnectionRestart, 2000);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat({UiLine("UiShowError", texts::kNegotiationError)}, BackToReady("S1")));
  ASSERT_TRUE(PhoneSimWaitSessionsEnded(sim_, 2, 5000));
  EXPECT_EQ(PhoneSimGetReport(sim_).controlConnections, 2u);
}

TEST_F(ClientStartTest, ASessionClosedBeforeConnectingIsANegotiationErrorOtherwise) {
  struct Row {
    const char* what;
    bool autostart;
    std::vector<FakeScript> shell;
  } rows[] = {
      {"no start of the phone app asked", false, {}},
      {"the phone app's start refused", true,
       {{Expect("host:transport:S1"), Send("OKAY"),
         Expect(std::string("shell:") + texts::kPhoneAppStart), Send("FAIL"),
         SendPayload("denied")}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.what);
    u16 port = StartSim(CloseBeforeControlReply);
    std::vector<FakeScript> scripts = {VersionScript(0x1f), DevicesScript(kDevice),
                                       ForwardScript("S1", port)};
    scripts.insert(scripts.end(), row.shell.begin(), row.shell.end());
    Begin(scripts, port);
    ASSERT_TRUE(ClientSetAutostartActivity(client_, row.autostart));
    Run();
    EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines());
    ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    EXPECT_EQ(FireLines(ConnectionPoll),
              Concat(Concat(PresentedLines(), {UiLine("UiShowError", texts::kNegotiationError)}),
                     BackToReady("S1")));
    EXPECT_EQ(PhoneSimGetReport(sim_).controlConnections, 1u);
    Finish();
    TearDown();
    SetUp();
  }
}

TEST_F(ClientStartTest, AnEndReportedInsideTheSessionsStartEndsTheWorker) {
  u16 port = TestFreePort();
  g_failConnectPort = port;
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  Run();
  EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines());
  bool ended = WaitWorker(kWorkerConnectionEnded, 5000);
  EXPECT_TRUE(ended) << "the worker waits on although its session has ended";
  if (!ended) return;  // the teardown's stop ends it
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat(Concat(PresentedLines(), {UiLine("UiShowError", ConnectionError(WSAENETUNREACH))}),
                   BackToReady("S1")));
}

TEST_F(ClientStartTest, AMissingAdapterIsWarnedAboutAndEndsAsAConnectionError) {
  TapRegistry registry;  // the keys of an installed system, without our adapter
  registry.CreateKeys();
  u16 port = StartSim(nullptr);  // answers both hellos; then the adapter is opened
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  Run();
  ClientStart(client_);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  {
    std::lock_guard<std::mutex> lock(g_tapMutex);
    EXPECT_EQ(g_tapWarnings,
              Lines{"Problem opening virtual network device!\n\nThis can happen when security "
                    "software disables the device.\nPlease re-install the virtual network driver "
                    "using the utility\nin the Windows Start > Programs > Morvale Tovra program "
                    "group."});
  }
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat(Concat(PresentedLines(), {UiLine("UiShowError", ConnectionError(14))}),
                   BackToReady("S1")));
}

TEST_F(ClientStartTest, StopWhileStartingShowsNothingAndSwitchesAutoConnectOff) {
  u16 port = StartSim(StallForever);
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  ASSERT_TRUE(ClientSetAutoConnect(client_, true));
  Run();
  EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines());
  EXPECT_EQ(PollStartRequests(), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
  // A session that neither connects nor ends keeps the worker and the status.
  for (int i = 0; i < 4; ++i) {
    Sleep(100);
    EXPECT_EQ(FireLines(ConnectionPoll), Lines{"UiSetTimer(500, ConnectionPoll)"});
  }
  EXPECT_EQ(WorkerState(), kWorkerConnecting);
  EXPECT_EQ(client_->status, kStatusStarting);
  EXPECT_EQ(During([&] { ClientStop(client_); }),
            Concat({UiLineBool("UiSetAutoConnectCheck", false), UiLineBool("UiEnableStart", false)},
                   BackToReady("S1")));
  EXPECT_FALSE(ClientAutoConnect(client_));
  EXPECT_EQ(WorkerState(), kWorkerNone);
  EXPECT_FALSE(ui_->HasTimer());
  Finish();
  std::string file = ReadFile(settingsFile_.path());
  EXPECT_NE(file.find("auto_connect = 0"), std::string::npos) << file;
}

// The keep-alive goes to the phone of the session, so that a second device listed beside
// it does not make the server refuse it; with manual forwarding there is no serial to name.
// The connection worker sends it on its own loop every five seconds; the polls send none.
TEST_F(ClientStartTest, WithAdbPollTheWorkerSendsTheKeepAliveEveryFiveSeconds) {
  struct Row {
    const char* what;
    bool manualForward;
    const char* transport;
  };
  const Row rows[] = {
      {"a listed phone", false, "host:transport:S1"},
      {"manual forwarding", true, "host:transport-any"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.manualForward) WriteFile(settingsFile_.path(), "manual_forward = 1\n");
    u16 port = StartSim(StallForever);
    FakeScript keepAlive = {Expect(row.transport), Send("OKAY"), Expect("jdwp"), Send("OKAY")};
    std::vector<FakeScript> scripts;
    if (!row.manualForward) {
      scripts = {VersionScript(0x1f), DevicesScript("S2\toffline\n" + std::string(kDevice)),
                 ForwardScript("S1", port)};
    }
    int started = static_cast<int>(scripts.size());
    scripts.insert(scripts.end(), {keepAlive, keepAlive});
    Begin(scripts, port);
    ASSERT_TRUE(ClientSetAdbPoll(client_, true));
    Run();
    u32 answered = KeepAliveAnswered();
    ULONGLONG startAt = GetTickCount64();
    ClientStart(client_);
    if (!row.manualForward) {
      EXPECT_EQ(PollStartRequests(), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
    }
    ASSERT_EQ(WorkerState(), kWorkerConnecting);
    EXPECT_EQ(fake_->accepted(), started);
    // Both keep-alives come within 20 s (due at 5 s and 10 s) while the polls go on.
    ULONGLONG firstAt = 0;
    ULONGLONG deadline = GetTickCount64() + 20000;
    while (fake_->accepted() < started + 2 && GetTickCount64() < deadline) {
      ASSERT_EQ(FireLines(ConnectionPoll), Lines{"UiSetTimer(500, ConnectionPoll)"});
      if (firstAt == 0 && fake_->accepted() > started) firstAt = GetTickCount64();
      Sleep(20);
    }
    ASSERT_EQ(fake_->accepted(), started + 2) << "the keep-alives did not come within 20 s";
    EXPECT_GE(firstAt - startAt, 4900u) << "the first keep-alive came before its period";
    EXPECT_EQ(WorkerState(), kWorkerConnecting);
    // Each exchange read both of its statuses.
    EXPECT_TRUE(WaitLocked([&] { return KeepAliveAnswered() - answered == 2; }, 5000))
        << KeepAliveAnswered() - answered;
    StopConnection();
    // The teardown checks that each keep-alive asked for the transport of the row.
    TearDown();
    SetUp();
  }
}

// A Stop or a quit sets the worker's cancel event: a worker that waits in an adb request
// on a server that accepts and never answers ends within a second. After a Stop during a
// start's requests the status is the one the start found, and tracking starts again.
TEST_F(ClientStartTest, AWorkersAdbWaitOnASilentServerEndsWithinASecondOfItsStop) {
  enum Wait { kTrackerStart, kConnectionStart, kPhoneAppStart };
  enum How { kStopWorker, kStop };
  struct Row {
    const char* what;
    Wait wait;
    How how;
  } rows[] = {
      {"the tracker's start, its stop", kTrackerStart, kStopWorker},
      {"a connection's start, its stop", kConnectionStart, kStopWorker},
      {"a connection's start, Stop", kConnectionStart, kStop},
      {"the phone app's start, Stop", kPhoneAppStart, kStop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u16 port = row.wait == kPhoneAppStart ? StartSim(CloseBeforeControlReply) : TestFreePort();
    std::vector<FakeScript> scripts;
    if (row.wait == kConnectionStart) {
      // Tracking before the Start, and again after its Stop (the program's own: it reaches
      // the server only; that one is silent as well, and the teardown's quit ends it).
      scripts = {VersionScript(0x1f), TrackScript(kDevice)};
    }
    if (row.wait == kPhoneAppStart) {
      scripts = {VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)};
    }
    ServeAdb(scripts, FakeAdbServer::kSilentToTheRest);
    NewClient();
    ASSERT_TRUE(ClientSetListenPort(client_, port));
    if (row.wait != kPhoneAppStart) UseStandIn();
    Run();
    if (row.wait == kConnectionStart) {
      EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
      ASSERT_EQ(client_->status, kStatusReady);
      EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines(true));
    }
    if (row.wait == kPhoneAppStart) {
      ClientStart(client_);
      EXPECT_EQ(PollStartRequests(), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
    }
    // The worker is inside its request: the server has its connection.
    ASSERT_TRUE(WaitLocked([&] { return fake_->silentAccepted() >= 1; }))
        << "the worker never reached the server";
    int state = WorkerState();
    EXPECT_TRUE(state == kWorkerTracking || state == kWorkerConnecting) << state;
    size_t mark = ui_->Mark();
    ULONGLONG at = GetTickCount64();
    if (row.how == kStopWorker) {
      ClientStopWorker(client_);
    } else {
      ClientStop(client_);
    }
    ULONGLONG took = GetTickCount64() - at;
    EXPECT_LT(took, 1000u) << "the stop waited " << took << " ms";
    ASSERT_TRUE(WaitLocked([&] { return fake_->silentClosedByClient() >= 1; }, 5000))
        << "the worker's request was not closed";
    Lines stopped = ui_->LinesSince(mark);
    switch (row.wait) {
      case kTrackerStart:
        EXPECT_EQ(stopped, Lines{UiLine("UiCancelTimer")});
        EXPECT_EQ(WorkerState(), kWorkerNone);
        EXPECT_FALSE(ClientTrackingStartPending(client_));
        break;
      case kConnectionStart:
        // Stopped before its requests were done: back to the status from before the
        // start, and tracking runs.
        if (row.how == kStopWorker) {
          EXPECT_EQ(stopped, Lines{UiLine("UiCancelTimer")});
        } else {
          EXPECT_EQ(stopped, Concat(Concat({UiLineBool("UiSetAutoConnectCheck", false),
                                            UiLineBool("UiEnableStart", false),
                                            UiLine("UiCancelTimer"),
                                            UiLineBool("UiEnableStop", false),
                                            UiLineBool("UiEnableStart", true)},
                                           ReadyLines("S1")),
                                    {"UiSetTimer(500, TrackerPoll)"}));
          EXPECT_EQ(WorkerState(), kWorkerTracking);
          EXPECT_TRUE(ClientTrackingStartPending(client_));
          EXPECT_EQ(client_->status, kStatusReady);
        }
        break;
      case kPhoneAppStart:
        // The session was presented; no adb program to track with.
        EXPECT_EQ(stopped, Concat({UiLineBool("UiSetAutoConnectCheck", false),
                                   UiLineBool("UiEnableStart", false)},
                                  BackToReady("S1")));
        EXPECT_EQ(WorkerState(), kWorkerNone);
        break;
    }
    // Whatever still waits on the silent server is ended by the teardown's quit, as fast.
    at = GetTickCount64();
    Finish();
    EXPECT_LT(GetTickCount64() - at, 1000u);
    TearDown();
    SetUp();
  }
}

// Two Start commands one after the other (two queued menu commands), and a Start while the
// connection runs: the first one starts the one worker; the others change nothing.
TEST_F(ClientStartTest, AStartWhileAStartOrAConnectionIsUnderWayDoesNothing) {
  u16 port = StartSim(StallForever);
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  Run();
  u32 starts = client_->workerStarts;
  EXPECT_EQ(During([&] {
              ClientStart(client_);
              ClientStart(client_);
            }),
            StartLines());
  EXPECT_EQ(client_->workerStarts, starts + 1);
  EXPECT_TRUE(ClientStartUnderWay(client_));
  EXPECT_EQ(PollStartRequests(), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
  EXPECT_FALSE(ClientStartUnderWay(client_));
  EXPECT_EQ(During([&] { ClientStart(client_); }), Lines{});
  EXPECT_EQ(client_->workerStarts, starts + 1);
  EXPECT_EQ(WorkerState(), kWorkerConnecting);
  EXPECT_EQ(client_->status, kStatusStarting);
  ASSERT_TRUE(WaitLocked([&] { return PhoneSimGetReport(sim_).controlConnections == 1; }));
  StopConnection();
  // The teardown checks that the server was asked for one start only.
}

// The adb program was missing when the settings were applied and is back: Start looks for
// it again and uses it (the server is too old here, so it is restarted, which fails), and
// the way back to tracking tracks with it.
TEST_F(ClientStartTest, AStartLooksForTheAdbProgramAgain) {
  Begin({VersionScript(0x1e), KillScript(true), VersionScript(0x1f), TrackScript("")}, 4081,
        /*standIn=*/true);
  const std::string path = standIn_->path();
  ASSERT_TRUE(DeleteFileA(path.c_str()));
  Run();
  EXPECT_EQ(ui_->Count("UiShowError"), 1);
  EXPECT_EQ(ui_->Lines({"UiShowError"}), Lines{UiLine("UiShowError", texts::kAdbNotExecutable)});
  EXPECT_EQ(WorkerState(), kWorkerNone) << "tracking without an adb program";
  ASSERT_TRUE(CopyFileA((ProgramFolder() + "..\\adb\\adb_stand_in.exe").c_str(), path.c_str(),
                        FALSE));
  ClientStart(client_);
  Lines lines = PollStartRequests();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            Concat(NoDeviceLines(), {UiLine("UiShowStartWarning", texts::kAdbStartFailed)}));
  Lines starts = standIn_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].find("fork-server server"), std::string::npos) << starts[0];
  Lines tracking = PollTrackerStart();
  ASSERT_FALSE(tracking.empty());
  EXPECT_EQ(tracking.front(), UiLine("UiSetStatusText", texts::kListening));
}

TEST_F(ClientStartTest, ApplyingSettingsWhileAConnectionRunsLeavesItRunning) {
  u16 port = StartSim(StallForever);
  Begin({VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port)}, port);
  Run();
  ClientStart(client_);
  ASSERT_TRUE(WaitLocked([&] { return PhoneSimGetReport(sim_).controlConnections == 1; }));
  ASSERT_TRUE(ClientSetAdbPersists(client_, true));
  ASSERT_TRUE(ClientSetListenPort(client_, 1234));
  ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }),
            Lines{UiLine("UiShowError", texts::kAdbNotExecutable)});
  EXPECT_EQ(WorkerState(), kWorkerConnecting);
  EXPECT_EQ(client_->status, kStatusStarting);
  EXPECT_TRUE(ClientAdbPersists(client_));
  EXPECT_EQ(FireLines(ConnectionPoll), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
  EXPECT_EQ(FireLines(ConnectionPoll), Lines{"UiSetTimer(500, ConnectionPoll)"});
  PhoneSimReport report = PhoneSimGetReport(sim_);
  EXPECT_EQ(report.controlConnections, 1u);
  EXPECT_EQ(report.sessionsEnded, 0u);
  StopConnection();
}

// Tracking: announcements, auto-connect and manual forwarding.

class ClientTrackingTest : public ClientStartTest {
 protected:
  // Waits for the tracker's next publication and runs the poll.
  Lines PollPublished() {
    EXPECT_TRUE(WaitPublished());
    return FireLines(TrackerPoll, 500);
  }
};

Lines Tracked(Lines lines) { return Concat(lines, {"UiSetTimer(500, TrackerPoll)"}); }

TEST_F(ClientTrackingTest, AChangeIsAnnouncedOnceAndTheFirstNoDeviceNever) {
  const std::string offline = "S1\toffline\n";
  Begin({VersionScript(0x1f),
         {Expect("host:track-devices"), Send("OKAY"), SendPayload(""), Hold(), SendPayload(kDevice),
          Hold(), SendPayload(kDevice), Hold(), SendPayload(offline), Hold(), SendPayload("")}},
        4081, true);
  Run();
  ClientToggleTray(client_);
  ASSERT_EQ(client_->trayMode, 1);
  using namespace texts;
  Lines noDevice = {UiLineStatus("UiSetStatus", kUiStatusIdle),
                    UiLine("UiSetDetectedDevice", kNotDetected), UiLine("UiSetStatusText", kNotDetected),
                    UiLineStatus("UiSetTrayIcon", kUiStatusIdle), UiLine("UiSetTrayTip", kTipNoDevice)};
  Lines ready = Concat(ReadyLines("S1"), {UiLineStatus("UiSetTrayIcon", kUiStatusReady),
                                          UiLine("UiSetTrayTip", kTipReady)});
  Lines offlineLines = {UiLineStatus("UiSetStatus", kUiStatusIdle),
                        UiLine("UiSetDetectedDevice", kOffline), UiLine("UiSetStatusText", kOffline),
                        UiLineStatus("UiSetTrayIcon", kUiStatusIdle),
                        UiLine("UiSetTrayTip", kTipOffline)};

  EXPECT_EQ(PollTrackerStart(), Listening(noDevice));
  EXPECT_EQ(client_->status, kStatusNoDevice);
  EXPECT_EQ(FireLines(TrackerPoll), Tracked({}));  // nothing new
  fake_->Release();
  EXPECT_EQ(PollPublished(), Tracked(Concat(ready, {UiLine("UiShowBalloon", kReadyTitle, kReadyText)})));
  EXPECT_EQ(client_->status, kStatusReady);
  EXPECT_STREQ(client_->activeSerial, "S1");
  fake_->Release();
  EXPECT_EQ(PollPublished(), Tracked(ready));  // the same list again: no announcement
  fake_->Release();
  EXPECT_EQ(PollPublished(),
            Tracked(Concat(offlineLines, {UiLine("UiShowBalloon", kOfflineTitle, kOfflineText)})));
  EXPECT_EQ(client_->status, kStatusDeviceOffline);
  fake_->Release();
  EXPECT_EQ(PollPublished(),
            Tracked(Concat(noDevice, {UiLine("UiShowBalloon", kNoDeviceTitle, kNoDeviceText)})));
  EXPECT_EQ(client_->status, kStatusNoDevice);
}

TEST_F(ClientTrackingTest, AutoConnectStartsOnTheThirdQuietTickWithoutAnnouncingReady) {
  u16 port = StartSim(StallForever);
  Begin({VersionScript(0x1f), TrackScript(kDevice), VersionScript(0x1f), DevicesScript(kDevice),
         ForwardScript("S1", port), VersionScript(0x1f), TrackScript(kDevice)},
        port, true);
  ASSERT_TRUE(ClientSetAutoConnect(client_, true));
  Run();
  ClientToggleTray(client_);
  ASSERT_EQ(client_->trayMode, 1);
  EXPECT_EQ(PollTrackerStart(),
            Listening(Concat(ReadyLines("S1"), {UiLineStatus("UiSetTrayIcon", kUiStatusReady),
                                                UiLine("UiSetTrayTip", texts::kTipReady)})));
  EXPECT_EQ(FireLines(TrackerPoll), Tracked({}));
  EXPECT_EQ(FireLines(TrackerPoll), Tracked({}));
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  EXPECT_EQ(FireLines(TrackerPoll), StartLines(true, /*tray=*/true));
  EXPECT_EQ(WorkerState(), kWorkerConnecting);
  EXPECT_EQ(client_->status, kStatusStarting);
  EXPECT_EQ(PollStartRequests(),
            Concat(PresentedLines(true), {"UiSetTimer(500, ConnectionPoll)"}));
  EXPECT_EQ(client_->status, kStatusStarting);
  StopConnection();
}

TEST_F(ClientTrackingTest, ManualForwardPresentsReadyWithAnnouncementOnEveryTick) {
  WriteFile(settingsFile_.path(), "manual_forward = 1\n");
  u16 port = StartSim(StallForever);
  // Tracking before the Start and after the Stop.
  Begin({VersionScript(0x1f), TrackScript(""), VersionScript(0x1f), TrackScript("")}, port, true);
  Run();
  ClientToggleTray(client_);
  using namespace texts;
  Lines noDevice = {UiLineStatus("UiSetStatus", kUiStatusIdle),
                    UiLine("UiSetDetectedDevice", kNotDetected), UiLine("UiSetStatusText", kNotDetected),
                    UiLineStatus("UiSetTrayIcon", kUiStatusIdle), UiLine("UiSetTrayTip", kTipNoDevice)};
  Lines ready = Concat(ReadyLines(kManualForward),
                       {UiLineStatus("UiSetTrayIcon", kUiStatusReady), UiLine("UiSetTrayTip", kTipReady),
                        UiLine("UiShowBalloon", kReadyTitle, kReadyText)});
  EXPECT_EQ(PollTrackerStart(), Listening(Concat(noDevice, ready)));
  for (int tick = 0; tick < 3; ++tick) EXPECT_EQ(FireLines(TrackerPoll), Tracked(ready));
  EXPECT_EQ(client_->status, kStatusReady);
  // Its Start asks the adb server nothing and names the same device.
  EXPECT_EQ(During([&] { ClientStart(client_); }),
            Concat({UiLine("UiCancelTimer")}, StartedLines(true)));
  EXPECT_STREQ(client_->activeSerial, kManualForward);
  ASSERT_TRUE(WaitLocked([&] { return PhoneSimGetReport(sim_).controlConnections == 1; }));
  StopConnection();
}

TEST_F(ClientTrackingTest, ASerialLongerThanTheSelectionFieldIsPresentedFromItsOwnBytes) {
  std::string serial(300, 's');
  for (size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<char>('a' + i % 26);
  Begin({VersionScript(0x1f), TrackScript(serial + "\tdevice\n")}, 4081, true);
  Run();
  ASSERT_TRUE(WaitPublished());
  Fire(TrackerPoll);
  ASSERT_EQ(client_->status, kStatusReady);
  ASSERT_NE(client_->activeSerial, nullptr);
  std::string active = client_->activeSerial;
  // Whole or cut at the field, but never more than the serial's own bytes.
  EXPECT_FALSE(active.empty());
  EXPECT_TRUE(active.size() == serial.size() || active.size() <= kSelectedSerialSize)
      << active.size();
  EXPECT_EQ(active, serial.substr(0, active.size()));
  Lines lines = ui_->LinesWithout({"UiRun", "UiSetTimer", "UiEnableStart", "UiEnableStop",
                                   "UiSetAutoConnectCheck"});
  EXPECT_EQ(lines, (Lines{UiLine("UiSetStatusText", texts::kListening),
                          UiLine("UiSetDetectedDevice", active),
                          UiLineStatus("UiSetStatus", kUiStatusReady),
                          UiLine("UiSetStatusText", ReadyText(active).substr(0, 255))}));
}

// A tracking connection that fails: a list it cannot read, or the server going away.
FakeStep UnreadableList() { return Send("0fff"); }  // longer than any list buffer

// The server sends the whole first list right after OKAY: one that does not come within the
// reply limit is a tracker failure as well.
TEST_F(ClientTrackingTest, ATrackerFailureShowsOneErrorAndClosesTheFrontEnd) {
  const std::string track = "host:track-devices";
  struct Row {
    const char* what;
    FakeScript script;
    u32 replyLimitMs;
  } rows[] = {
      {"a list that cannot be read",
       {Expect(track), Send("OKAY"), SendPayload(kDevice), UnreadableList()}, kAdbReplyTimeoutMs},
      {"the server closes the connection",
       {Expect(track), Send("OKAY"), SendPayload(kDevice), Close()}, kAdbReplyTimeoutMs},
      {"no first list within the reply limit", {Expect(track), Send("OKAY"), Hold()}, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Begin({VersionScript(0x1f), row.script}, 4081, true);
    client_->adb->replyTimeoutMs = row.replyLimitMs;
    Run();
    bool ended = WaitWorker(kWorkerTrackingEnded, 5000);
    EXPECT_TRUE(ended) << "the tracker did not notice";
    if (ended) {
      // It had reached the server: tracking ran, then it failed.
      EXPECT_EQ(FireLines(TrackerPoll),
                (Lines{UiLine("UiSetStatusText", texts::kListening),
                       UiLine("UiShowError", texts::kTrackFailed), UiLine("UiCloseWindow")}));
      EXPECT_FALSE(ui_->HasTimer());
    }
    Finish();
    TearDown();
    SetUp();
  }
}

// The console's retry of tracking after a failure: tracking starts when no worker runs or
// the tracker has ended by itself, and its outcome comes with the next poll (the retry
// says false until then); a running tracker or connection worker is left alone, with its
// timer.
TEST_F(ClientTrackingTest, RetryTrackingStartsOnlyWhenNoWorkerRunsOrTheTrackerEnded) {
  u16 port = TestFreePort();  // the session's connect is refused
  Begin({VersionScript(0x1f), {Expect("host:track-devices"), Send("FAIL"), SendPayload("busy")},
         VersionScript(0x1f), TrackScript(kDevice),
         VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port),
         VersionScript(0x1f),
         {Expect("host:track-devices"), Send("OKAY"), SendPayload(kDevice), Close()},
         VersionScript(0x1f), TrackScript(kDevice)},
        port, true);
  Run();
  // The ready hook's tracking was refused.
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kTrackFailed));
  ASSERT_EQ(WorkerState(), kWorkerNone);

  bool running = true;
  EXPECT_EQ(During([&] { running = ClientRetryTracking(client_); }),
            Lines{"UiSetTimer(500, TrackerPoll)"});
  EXPECT_FALSE(running) << "the start's outcome is still to come";
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  u32 starts = client_->workerStarts;
  EXPECT_EQ(During([&] { running = ClientRetryTracking(client_); }), Lines{});
  EXPECT_FALSE(running);
  EXPECT_EQ(client_->workerStarts, starts) << "a second tracker while the first one starts";
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  EXPECT_EQ(During([&] { running = ClientRetryTracking(client_); }), Lines{});
  EXPECT_TRUE(running);
  EXPECT_EQ(WorkerState(), kWorkerTracking);

  ClientStart(client_);
  for (int state : {kWorkerConnecting, kWorkerConnectionEnded}) {
    SCOPED_TRACE(state);
    if (state == kWorkerConnectionEnded) {
      ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    }
    EXPECT_EQ(During([&] { running = ClientRetryTracking(client_); }), Lines{});
    EXPECT_TRUE(running);
    ASSERT_TRUE(ui_->HasTimer());
    EXPECT_EQ(RecordingUi::CallbackName(ui_->timers().front().callback), "ConnectionPoll");
  }
  EXPECT_EQ(WorkerState(), kWorkerConnectionEnded);

  Fire(ConnectionPoll);  // the error, and tracking again, whose connection ends at once
  ASSERT_TRUE(WaitWorker(kWorkerTrackingEnded, 5000));
  EXPECT_EQ(FireLines(TrackerPoll),
            (Lines{UiLine("UiSetStatusText", texts::kListening),
                   UiLine("UiShowError", texts::kTrackFailed), UiLine("UiCloseWindow")}));
  EXPECT_EQ(During([&] { running = ClientRetryTracking(client_); }),
            (Lines{UiLine("UiCancelTimer"), "UiSetTimer(500, TrackerPoll)"}));
  EXPECT_FALSE(running);
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
}

// Only a start that the user asked for (the ready hook, an apply, Start) may stop the adb
// server that runs: "host:kill", then the adb program's kill-server and an end of every
// adb.exe. The program's own tries (the tracking retry, the way back to tracking after a
// Start or a connection) ask for the version and start a server, and stop nothing, even
// with old HTC support, whose restart needs a stop.
TEST_F(ClientTrackingTest, OnlyAStartTheUserAskedForStopsTheAdbServer) {
  Begin({VersionRefused(), KillScript(false),  // the ready hook: stops, then fails to start
         VersionRefused(),                     // a retry: only starts, and fails
         VersionRefused(),                     // a retry with old HTC support: the same
         VersionScript(0x1f), TrackScript(kDevice),  // a retry that reaches a server
         KillScript(true),   // Start with old HTC support restarts it, and fails to start
         VersionRefused(),   // the way back to tracking: only starts, and fails
         KillScript(false)},  // an apply, old HTC support on: stops, then fails to start
        4081, true);
  Run();
  auto starts = [&](const char* arguments) {
    size_t n = 0;
    for (const std::string& start : standIn_->Starts()) {
      n += start.find(arguments) != std::string::npos;
    }
    return n;
  };
  auto stops = [&] { return starts("kill-server"); };
  auto forks = [&] { return starts("fork-server server"); };
  const Lines startFailed = TrackingNotStarted(texts::kAdbStartFailed);
  EXPECT_EQ(PollTrackerStart(), startFailed);
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(forks(), 1u);
  EXPECT_FALSE(ClientRetryTracking(client_));
  EXPECT_EQ(PollTrackerStart(), startFailed);
  EXPECT_EQ(stops(), 1u);
  EXPECT_EQ(forks(), 2u);
  ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
  IntSettingCommit(client_->htcEnabled);
  EXPECT_FALSE(ClientRetryTracking(client_));
  EXPECT_EQ(PollTrackerStart(), startFailed);
  EXPECT_EQ(forks(), 3u);
  EXPECT_FALSE(ClientRetryTracking(client_));
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  EXPECT_TRUE(ClientRetryTracking(client_));
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  EXPECT_EQ(forks(), 3u);

  EXPECT_EQ(During([&] { ClientStart(client_); }), StartLines(true));
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  // The Start found no server: no device detected behind its warning; back to tracking,
  // which fails as well.
  EXPECT_EQ(FireLines(ConnectionPoll),
            Concat(NoDeviceLines(),
                   {UiLine("UiShowStartWarning", texts::kAdbStartFailed), UiLine("UiCancelTimer"),
                    UiLineBool("UiEnableStop", false), UiLineBool("UiEnableStart", true),
                    "UiSetTimer(500, TrackerPoll)"}));
  EXPECT_EQ(client_->status, kStatusNoDevice);
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kAdbStartFailed));
  EXPECT_EQ(WorkerState(), kWorkerNone);
  EXPECT_EQ(stops(), 1u) << "host:kill was accepted";
  EXPECT_EQ(forks(), 5u) << "the Start's and the way back's";
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }), Lines{"UiSetTimer(500, TrackerPoll)"});
  EXPECT_EQ(PollTrackerStart(), startFailed);
  EXPECT_EQ(stops(), 2u);
  EXPECT_EQ(forks(), 6u);
}

// The adb requests of each kind of start while a server answers, counted at the server and
// at the adb program: with old HTC support the starts the user asked for (Start, and the
// tracking of the ready hook and of an apply) stop the server and start the program's own;
// the program's own starts (auto-connect, a retry) only ask for the version, old HTC
// support or not, and start no adb program.
TEST_F(ClientTrackingTest, OnlyTheUsersStartsStopAServerThatAnswers) {
  enum Kind { kUserStart, kAutoConnect, kReadyHook, kApply, kRetry };
  struct Row {
    const char* what;
    Kind kind;
    bool htc;
    bool restarts;  // "host:kill", the adb program's start, then the new server's version
  } rows[] = {
      {"user Start", kUserStart, false, false},
      {"user Start, old HTC support", kUserStart, true, true},
      {"auto-connect", kAutoConnect, false, false},
      {"auto-connect, old HTC support", kAutoConnect, true, false},
      {"ready hook", kReadyHook, false, false},
      {"ready hook, old HTC support", kReadyHook, true, true},
      {"apply", kApply, false, false},
      {"apply, old HTC support", kApply, true, true},
      {"retry", kRetry, false, false},
      {"retry, old HTC support", kRetry, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u16 port = StartSim(StallForever);
    bool connection = row.kind == kUserStart || row.kind == kAutoConnect;
    std::vector<FakeScript> scripts;
    // Before the start under test: the ready hook's tracking, without old HTC support; it
    // sees the phone (for the retry it is refused, which the retry follows).
    if (row.kind != kReadyHook) {
      scripts.push_back(VersionScript(0x1f));
      scripts.push_back(row.kind == kRetry ? FakeScript{Expect("host:track-devices"), Send("FAIL"),
                                                        SendPayload("no")}
                                           : TrackScript(kDevice));
    }
    if (row.restarts) scripts.push_back(KillScript(true));
    scripts.push_back(VersionScript(0x1f));
    if (connection) {
      scripts.push_back(DevicesScript(kDevice));
      scripts.push_back(ForwardScript("S1", port));
    } else {
      scripts.push_back(TrackScript(kDevice));
    }
    AdbStandIn::SetMode("ok");  // a started program stays; the fake answers for it
    Begin(scripts, port, true);
    if (row.kind == kAutoConnect) {
      ASSERT_TRUE(ClientSetAutoConnect(client_, true));
    }
    if (row.htc && row.kind == kReadyHook) {
      ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
    }
    Run();
    if (row.kind == kRetry) {
      EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kTrackFailed));
    } else if (row.kind != kReadyHook) {
      EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
    }
    size_t before = standIn_->Starts().size();
    if (row.htc && row.kind != kReadyHook) {
      ASSERT_TRUE(ClientSetHtcEnabled(client_, true));
      if (row.kind != kApply) IntSettingCommit(client_->htcEnabled);
    }
    switch (row.kind) {
      case kUserStart:
        ClientStart(client_);
        break;
      case kAutoConnect:
        for (int tick = 0; tick < 2; ++tick) Fire(TrackerPoll);
        EXPECT_EQ(FireLines(TrackerPoll), StartLines(true));  // the third quiet tick
        break;
      case kReadyHook:
        break;
      case kApply:
        ClientApplySettings(client_);
        break;
      case kRetry:
        EXPECT_FALSE(ClientRetryTracking(client_));
        break;
    }
    if (connection) {
      ASSERT_EQ(WorkerState(), kWorkerConnecting);
      EXPECT_EQ(PollStartRequests(), Concat(PresentedLines(), {"UiSetTimer(500, ConnectionPoll)"}));
    } else {
      EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
    }
    Lines programStarts = standIn_->Starts();
    programStarts.erase(programStarts.begin(), programStarts.begin() + static_cast<long>(before));
    if (row.restarts) {
      ASSERT_EQ(programStarts.size(), 1u);
      EXPECT_NE(programStarts[0].find("fork-server server"), std::string::npos) << programStarts[0];
    } else {
      EXPECT_EQ(programStarts, Lines{});
    }
    // The teardown checks that the server was asked just the scripts, in order.
    ClientStopWorker(client_);
    Finish();
    TearDown();
    SetUp();
  }
}

// After a tracking failure that nothing started again the status is what is true: no device
// is tracked (the tracker's last Ready is not kept). A status of no device already is not
// presented again.
TEST_F(ClientTrackingTest, AfterATrackingFailureTheStatusSaysNoDeviceIsTracked) {
  const Lines noDevice = {UiLineStatus("UiSetStatus", kUiStatusIdle),
                          UiLine("UiSetDetectedDevice", texts::kNotDetected),
                          UiLine("UiSetStatusText", texts::kNotDetected)};
  const FakeScript trackRefused = {Expect("host:track-devices"), Send("FAIL"), SendPayload("no")};
  // The tracker saw the phone, then the server went away; the retry cannot start tracking.
  Begin({VersionScript(0x1f),
         {Expect("host:track-devices"), Send("OKAY"), SendPayload(kDevice), Hold(), Close()},
         VersionScript(0x1f), trackRefused,   // the retry
         VersionScript(0x1f), trackRefused,   // another retry
         VersionScript(0x1f), TrackScript(kDevice),  // an apply: tracking again
         VersionScript(0x1f), trackRefused},  // an apply that cannot start tracking
        4081, true);
  Run();
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  fake_->Release();
  ASSERT_TRUE(WaitWorker(kWorkerTrackingEnded, 5000));
  EXPECT_EQ(FireLines(TrackerPoll),
            (Lines{UiLine("UiShowError", texts::kTrackFailed), UiLine("UiCloseWindow")}));
  const Lines trackerStarted = {"UiSetTimer(500, TrackerPoll)"};
  EXPECT_EQ(During([&] { ClientRetryTracking(client_); }),
            Concat({UiLine("UiCancelTimer")}, trackerStarted));
  EXPECT_EQ(client_->status, kStatusReady) << "before the retry's outcome";
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kTrackFailed, noDevice));
  EXPECT_EQ(client_->status, kStatusNoDevice);
  EXPECT_EQ(During([&] { ClientRetryTracking(client_); }), trackerStarted);
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kTrackFailed));

  EXPECT_EQ(During([&] { ClientApplySettings(client_); }), trackerStarted);
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  EXPECT_EQ(client_->status, kStatusReady);
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }),
            Concat({UiLine("UiCancelTimer")}, trackerStarted));
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(texts::kTrackFailed, noDevice));
  EXPECT_EQ(client_->status, kStatusNoDevice);
}

// With auto-connect, a connection's end presents the phone as ready and starts tracking
// again. The quiet ticks that start the next connection are counted from the new
// tracker's first list: a tracker whose start waits on a slow server is not stopped by
// a start to a phone that nobody has seen since.
TEST_F(ClientTrackingTest, AutoConnectCountsNoQuietTickWhileTheTrackersStartIsUnderWay) {
  u16 port = TestFreePort();  // the session's connect is refused
  Begin({VersionScript(0x1f), TrackScript(kDevice), VersionScript(0x1f), DevicesScript(kDevice),
         ForwardScript("S1", port),
         {Expect("host:version"), Hold(), Send("OKAY"), SendPayload(Hex4(0x1f))},
         TrackScript(kDevice)},
        port, true);
  ASSERT_TRUE(ClientSetAutoConnect(client_, true));
  Run();
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  for (int tick = 0; tick < 3; ++tick) Fire(TrackerPoll);
  ASSERT_EQ(WorkerState(), kWorkerConnecting);
  ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
  Fire(ConnectionPoll);  // the error; Ready, and tracking again, whose version is held
  ASSERT_EQ(client_->status, kStatusReady);
  ASSERT_TRUE(ClientTrackingStartPending(client_));
  // The first poll publishes the choice the start made; no tick after it is quiet yet.
  EXPECT_EQ(FireLines(TrackerPoll), Tracked(ReadyLines("S1")));
  for (int tick = 1; tick <= 4; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_EQ(FireLines(TrackerPoll), Tracked({}));
  }
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  fake_->Release();
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  ClientStopWorker(client_);
}

// The tracker writes its message before it marks itself ended: a message seen while the
// tracker still runs is not yet the poll's to show.
TEST_F(ClientTrackingTest, ATrackersMessageIsTakenOnlyOnceTheTrackerHasEnded) {
  Begin({VersionScript(0x1f),
         {Expect("host:track-devices"), Send("OKAY"), SendPayload(kDevice), Hold(), Close()}},
        4081, true);
  Run();
  ASSERT_TRUE(WaitPublished());
  Fire(TrackerPoll);
  ASSERT_EQ(client_->status, kStatusReady);
  ClientLock(client_);
  memcpy(client_->pendingMessageBuf, "half a mess", 11);
  client_->pendingMessage = StrView{client_->pendingMessageBuf, 11};
  ClientUnlock(client_);
  EXPECT_EQ(FireLines(TrackerPoll), Lines{"UiSetTimer(500, TrackerPoll)"});
  EXPECT_EQ(WorkerState(), kWorkerTracking);

  fake_->Release();  // the server goes away: the tracker leaves its own message and ends
  ASSERT_TRUE(WaitWorker(kWorkerTrackingEnded, 5000));
  EXPECT_EQ(FireLines(TrackerPoll),
            (Lines{UiLine("UiShowError", texts::kTrackFailed), UiLine("UiCloseWindow")}));
}

// The settings file can hold a device name longer than the usual 256 bytes; it is compared
// whole, so that device is chosen over the first ready one.
TEST_F(ClientTrackingTest, ALongDeviceNameFromTheFileChoosesThatDevice) {
  std::string wanted(300, 'w');
  WriteFile(settingsFile_.path(), "device = " + wanted + "\n");
  Begin({VersionScript(0x1f), TrackScript("S1\tdevice\n" + wanted + "\tdevice\n")}, 4081,
        true);
  ASSERT_EQ(Text(ClientDeviceName(client_)), wanted);
  Run();
  ASSERT_TRUE(WaitPublished());
  ClientLock(client_);
  int index = client_->selectedIndex;
  ClientUnlock(client_);
  EXPECT_EQ(index, 1);
  Fire(TrackerPoll);
  ASSERT_NE(client_->activeSerial, nullptr);
  EXPECT_EQ(std::string(client_->activeSerial), wanted);
}

// A stop that meets a worker ending by itself must not end the next worker: the session
// here ends (its adapter cannot be opened) just after the Stop set the stop signal.
TEST_F(ClientTrackingTest, AStopThatRacedTheWorkersEndDoesNotEndTheNextWorker) {
  u16 port = StartSim(nullptr);
  Begin({VersionScript(0x1f), TrackScript(""), VersionScript(0x1f), DevicesScript(kDevice),
         ForwardScript("S1", port), VersionScript(0x1f), TrackScript(kDevice)},
        port, true);
  Run();
  EXPECT_EQ(PollTrackerStart(), Listening(NoDeviceLines()));
  std::atomic<bool> inAdapter{false};
  g_onTapWarning = [&] {
    inAdapter = true;
    ULONGLONG end = GetTickCount64() + 10000;
    while (*static_cast<volatile u8*>(&client_->stopSignal->set) == 0 && GetTickCount64() < end) {
      Sleep(1);
    }
  };
  ClientStart(client_);
  ASSERT_TRUE(WaitLocked([&] { return inAdapter.load(); }));
  size_t mark = ui_->Mark();
  ClientStop(client_);
  EXPECT_EQ(client_->stopSignal->set, 0) << "the stop signal is still set";
  // The new tracker reaches the server and publishes its list, and runs on.
  ASSERT_TRUE(WaitTrackerStart());
  EXPECT_EQ(WorkerState(), kWorkerTracking) << "the new tracker was ended by the old stop";
  // Whatever the ended worker left for the user never closes the program.
  Fire(TrackerPoll);
  EXPECT_EQ(ui_->Count("UiCloseWindow", mark), 0) << ::testing::PrintToString(ui_->LinesSince(mark));
  EXPECT_EQ(WorkerState(), kWorkerTracking);
  EXPECT_EQ(client_->status, kStatusReady);
  EXPECT_FALSE(g_tapWarnings.empty());
}

// A worker that ended less than one poll before a Start, a Stop or a settings change left
// its message; it may be shown during that command, but it never closes the program and is
// never shown for a later worker.
TEST_F(ClientTrackingTest, AMessageOfAWorkerEndedJustBeforeACommandStaysWithThatWorker) {
  enum Command { kStop, kStart, kApply };
  struct Row {
    const char* what;
    Command command;
  } rows[] = {{"Stop", kStop}, {"Start", kStart}, {"settings applied", kApply}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    u16 port = TestFreePort();  // the first session is refused
    std::vector<FakeScript> scripts = {VersionScript(0x1f)};
    if (row.command == kApply) {
      // The tracker itself ends with a failure.
      scripts.push_back(
          {Expect("host:track-devices"), Send("OKAY"), SendPayload(""), UnreadableList()});
    } else {
      scripts.push_back(TrackScript(""));
      scripts.insert(scripts.end(), {VersionScript(0x1f), DevicesScript(kDevice),
                                     ForwardScript("S1", port)});
    }
    if (row.command == kStart) {
      scripts.insert(scripts.end(), {VersionScript(0x1f), DevicesScript(kDevice),
                                     ForwardScript("S1", port)});
    }
    scripts.insert(scripts.end(), {VersionScript(0x1f), TrackScript(kDevice)});
    Begin(scripts, port, true);
    Run();
    if (row.command == kApply) {
      ASSERT_TRUE(WaitWorker(kWorkerTrackingEnded));
    } else {
      ASSERT_TRUE(WaitTrackerStart());
      ClientStart(client_);
      ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
    }
    size_t mark = ui_->Mark();
    size_t after = 0;  // from here on nothing may show an error
    switch (row.command) {
      case kStop:
        ClientStop(client_);
        after = ui_->Mark();
        break;
      case kApply:
        ClientApplySettings(client_);
        after = ui_->Mark();
        break;
      case kStart:
        // The next session waits on a phone app that never answers.
        StartSim(StallForever, port);
        ClientStart(client_);
        after = ui_->Mark();
        ASSERT_EQ(WorkerState(), kWorkerConnecting);
        ASSERT_TRUE(WaitStartRequests());
        for (int i = 0; i < 3; ++i) Fire(ConnectionPoll);
        ClientStop(client_);
        break;
    }
    ASSERT_EQ(WorkerState(), kWorkerTracking);
    // The last tracker's own list: S1 ready.
    ASSERT_TRUE(WaitTrackerStart());
    ASSERT_TRUE(WaitLocked([&] { return client_->selectionChanged && client_->selectedIndex == 0; }));
    Fire(TrackerPoll);
    Fire(TrackerPoll);
    EXPECT_EQ(ui_->Count("UiCloseWindow", mark), 0)
        << ::testing::PrintToString(ui_->LinesSince(mark));
    EXPECT_EQ(ui_->Count("UiShowError", after), 0)
        << ::testing::PrintToString(ui_->LinesSince(mark));
    EXPECT_EQ(client_->status, kStatusReady);
    Finish();
    TearDown();
    SetUp();
  }
}

// The clean-up of the stand-in copies ends a copy left running, and no other process whose
// id the log names: Wine gives an ended copy's id to the next new process at once.
TEST(AdbStandInCleanUp, EndsItsLingeringCopyAndNoOtherProcess) {
  AdbStandIn standIn;
  ASSERT_TRUE(standIn.ready());
  AdbStandIn::SetMode("mute");
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info = {};
  std::string command = "\"" + standIn.path() + "\" fork-server server";
  ASSERT_TRUE(CreateProcessA(standIn.path().c_str(), &command[0], NULL, NULL, FALSE, 0, NULL,
                             NULL, &startup, &info));
  AdbStandIn::SetMode("exit");
  CloseHandle(info.hThread);
  ASSERT_TRUE(WaitUntil([&] { return standIn.Starts().size() == 1; }));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  char log[MAX_PATH];
  ASSERT_NE(GetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", log, sizeof log), 0u);
  {
    std::ofstream out(log, std::ios::app);
    out << GetCurrentProcessId() << " start fork-server server\n";  // this test program
  }
  standIn.EndLeftovers();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(info.hProcess);
}

}  // namespace

// What the window shows at each moment of a Start whose adb requests fail, with Show/Hide
// while they run and inside the warning: at every moment the status bar, the device field
// and the tray tip say what is true.
TEST_F(ClientTrackingTest, EveryMomentOfAFailedStartShowsWhatIsTrue) {
  AdbStandIn::SetMode("exit");  // the adb program cannot start a server
  Begin({VersionScript(0x1f), TrackScript(kDevice),
         {Expect("host:version"), Hold(), Close()},  // the Start's first request waits
         KillScript(true),                           // then the start fails
         VersionRefused()},                          // and so does the way back's tracking
        4081, true);
  Run();
  using namespace texts;
  const UiShown ready = {kUiStatusReady, "S1", ReadyText("S1"), ""};
  const UiShown readyInTray = {kUiStatusReady, "S1", ReadyText("S1"), kTipReady};
  const UiShown starting = {kUiStatusReady, "S1", kStarting, kStarting};
  const UiShown noDevice = {kUiStatusIdle, kNotDetected, kNotDetected, kTipNoDevice};
  UiShown inBox, inBoxAfterToggles;
  ui_->onMessage = [&](const UiCall& call) {
    if (call.name != "UiShowStartWarning") return;
    inBox = ui_->Shown();
    ClientToggleTray(client_);
    ClientToggleTray(client_);
    inBoxAfterToggles = ui_->Shown();
  };
  struct Moment {
    const char* what;
    std::function<void()> action;
    UiShown shown;
  } moments[] = {
      {"tracking has the phone", [&] { PollTrackerStart(); }, ready},
      {"hidden in the tray", [&] { ClientToggleTray(client_); }, readyInTray},
      {"Start: its requests run", [&] { ClientStart(client_); }, starting},
      {"shown during the requests", [&] { ClientToggleTray(client_); }, starting},
      {"hidden again during the requests", [&] { ClientToggleTray(client_); }, starting},
      {"the requests failed: the warning's poll",
       [&] {
         fake_->Release();
         ASSERT_TRUE(WaitWorker(kWorkerConnectionEnded));
         FireLines(ConnectionPoll);
       },
       noDevice},
      {"the way back's tracking cannot start", [&] { PollTrackerStart(); }, noDevice},
  };
  for (Moment& moment : moments) {
    SCOPED_TRACE(moment.what);
    moment.action();
    EXPECT_EQ(ui_->Shown(), moment.shown);
  }
  EXPECT_EQ(inBox, noDevice) << "behind the start's warning";
  EXPECT_EQ(inBoxAfterToggles, noDevice) << "after Show/Hide inside the warning";
  EXPECT_EQ(client_->status, kStatusNoDevice);
  EXPECT_TRUE(ClientCanStart(client_));
}

// Tracking that cannot start leaves no device detected, also when a retry made inside its
// warning (the window's timer runs there) is still under way, and after "Listening for
// device" from a tracker that never had a list.
TEST_F(ClientTrackingTest, ATrackingFailureLeavesNoDeviceWhateverCameBetween) {
  AdbStandIn::SetMode("exit");
  Begin({VersionScript(0x1f), TrackScript(kDevice),  // the ready hook's tracking
         VersionRefused(), KillScript(true),         // Settings applied: cannot start
         VersionRefused(),                           // the retry made inside its warning
         VersionScript(0x1f), {Expect("host:track-devices"), Send("OKAY")},  // no list
         VersionRefused(), KillScript(true)},        // Settings applied again
        4081, true);
  Run();
  using namespace texts;
  const UiShown noDevice = {kUiStatusIdle, kNotDetected, kNotDetected, ""};
  EXPECT_EQ(PollTrackerStart(), Listening(ReadyLines("S1")));
  bool retried = false;
  ui_->onMessage = [&](const UiCall& call) {
    if (call.name != "UiShowTrackingWarning" || retried) return;
    retried = true;
    EXPECT_FALSE(ClientRetryTracking(client_));
    EXPECT_TRUE(ClientTrackingStartPending(client_));
  };
  EXPECT_EQ(During([&] { ClientApplySettings(client_); }),
            (Lines{UiLine("UiCancelTimer"), "UiSetTimer(500, TrackerPoll)"}));
  // The retry's poll is armed inside the warning; no device after it.
  EXPECT_EQ(PollTrackerStart(),
            Concat(Concat(TrackingNotStarted(kAdbStartFailed), {"UiSetTimer(500, TrackerPoll)"}),
                   NoDeviceLines()));
  EXPECT_TRUE(retried);
  EXPECT_EQ(ui_->Shown(), noDevice) << "after the warning, with the retry under way";
  EXPECT_EQ(client_->status, kStatusNoDevice);
  // The retry fails the same way; nothing new to show.
  EXPECT_EQ(PollTrackerStart(), TrackingNotStarted(kAdbStartFailed));
  EXPECT_EQ(ui_->Shown(), noDevice);

  // A tracker that reached "Listening for device" and has no list yet; Settings applied
  // meanwhile cannot start tracking again.
  EXPECT_FALSE(ClientRetryTracking(client_));
  EXPECT_EQ(PollTrackerStart(/*firstList=*/false),
            (Lines{UiLine("UiSetStatusText", kListening), "UiSetTimer(500, TrackerPoll)"}));
  EXPECT_EQ(ui_->Shown().statusText, kListening);
  ClientApplySettings(client_);
  EXPECT_EQ(PollTrackerStart(),
            Concat(TrackingNotStarted(kAdbStartFailed), NoDeviceLines()));
  EXPECT_EQ(ui_->Shown(), noDevice);
}
