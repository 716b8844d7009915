// Device tracking of the controller: the tracker's start and its warnings, the announcements
// of what it lists, auto-connect, manual forwarding, the tracker's failures and the retry, and
// the choice of the device. The scripted adb server gives the adb side, the simulated phone
// app the session side, and the recording front end holds the timers, which the tests fire
// one at a time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "adb/adb_client.h"
#include "client/client.h"
#include "tests/client/connection_fixture.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"
#include "tools/phone_app_sim.h"

namespace {

// A start that needs no adb request (manual forwarding) presents itself at once, before
// its worker starts.
Lines StartedLines(bool tray = false) { return Concat(PresentedLines(tray), WorkerStartedLines()); }

Lines Tracked(Lines lines) { return Concat(lines, {"UiSetTimer(500, TrackerPoll)"}); }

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

class ClientSelectionTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    NewClient();
  }

  void SetDevice(const std::string& name) {
    StrView view = View(name);
    ASSERT_TRUE(ClientSetDeviceName(client_, &view));
    ClientApplySettings(client_);
  }

  // As a listing does: the entries are views into the client's own list buffer.
  void Parse(const std::string& list) {
    ASSERT_LE(list.size(), sizeof client_->adb->listBuffer);
    memcpy(client_->adb->listBuffer, list.data(), list.size());
    ASSERT_TRUE(
        AdbParseDevices(client_->adb, client_->adb->listBuffer, static_cast<u32>(list.size())));
  }
};

TEST_F(ClientSelectionTest, ChoosesByTheRulesInOrder) {
  struct Case {
    const char* what;
    const char* device;  // the device setting
    const char* list;
    int index;
    const char* serial;
    bool onlyOffline;
  } cases[] = {
      {"the preferred serial in other letter case", "abc123", "first device\nABC123 device\n",
       1, "ABC123", false},
      {"a serial that only begins with the setting is not it", "abc",
       "abc123 recovery\nxyz device\n", 1, "xyz", false},
      {"the setting matched exactly beside a longer one", "abc", "abc123 device\nabc recovery\n",
       1, "abc", false},
      {"the preferred device offline: the next usable one", "abc", "ABC offline\nxyz device\n",
       1, "xyz", false},
      {"a preferred serial that is not attached", "gone", "one recovery\ntwo device\n", 1,
       "two", false},
      {"no setting: the first in state device", "", "one recovery\ntwo device\n", 1, "two",
       false},
      {"offline passed over", "", "one offline\ntwo device\n", 1, "two", false},
      {"states compared without letter case", "", "one OFFLINE\ntwo DEVICE\n", 1, "two",
       false},
      {"a longer state is not device", "", "one devices\ntwo device\n", 1, "two", false},
      {"a third state is usable", "", "one offline\ntwo unauthorized\n", 1, "two", false},
      {"a third state in other letter case of offline is still offline", "",
       "one Offline\ntwo recovery\n", 1, "two", false},
      {"all offline", "", "one offline\ntwo offline\n", -1, nullptr, true},
      {"the preferred one offline and alone", "one", "one offline\n", -1, nullptr, true},
      {"none", "", "", -1, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetDevice(c.device);
    Parse(c.list);
    ClientLock(client_);
    client_->selectionChanged = 0;
    ClientUnlock(client_);

    ClientSelectDevice(client_);

    ClientLock(client_);
    EXPECT_EQ(client_->selectionChanged, 1);
    EXPECT_EQ(client_->selectedIndex, c.index);
    if (c.serial == nullptr) {
      EXPECT_EQ(client_->selectedSerial.data, nullptr);
      EXPECT_EQ(client_->selectedSerial.length, 0u);
    } else {
      EXPECT_EQ(Text(client_->selectedSerial), c.serial);
    }
    EXPECT_EQ(client_->onlyOffline != 0, c.onlyOffline);
    // The controller's own copy of the list, in order.
    ASSERT_EQ(ClientDeviceCount(client_), AdbDeviceCount(client_->adb));
    for (u32 i = 0; i < ClientDeviceCount(client_); ++i) {
      const AdbDevice* d = AdbDeviceAt(client_->adb, i);
      EXPECT_EQ(Text(ClientDeviceSerial(client_, i)), Text(d->serial));
      EXPECT_EQ(Text(ClientDeviceState(client_, i)), Text(d->state));
    }
    ClientUnlock(client_);
  }
}

TEST_F(ClientSelectionTest, ASerialLongerThanTheFieldStaysInsideIt) {
  std::string serial(300, 'q');
  for (size_t i = 0; i < serial.size(); ++i) serial[i] = static_cast<char>('a' + i % 26);
  Parse(serial + "\tdevice\n");
  // Everything behind the selected serial's field, as it was before.
  const char* tail = reinterpret_cast<const char*>(&client_->activeSerial);
  size_t tailSize = sizeof(Client) - offsetof(Client, activeSerial);
  std::string before(tail, tailSize);

  ClientSelectDevice(client_);

  ClientLock(client_);
  EXPECT_EQ(client_->selectedIndex, 0);
  StrView selected = client_->selectedSerial;
  ClientUnlock(client_);
  EXPECT_EQ(std::string(tail, tailSize), before) << "written past the selected-serial field";
  ASSERT_NE(selected.data, nullptr);
  const char* field = client_->selectedSerialBuf;
  if (selected.data >= field && selected.data < field + kSelectedSerialSize) {
    EXPECT_LE(selected.data + selected.length, field + kSelectedSerialSize)
        << "the view reaches past the field";
  }
  u32 length = selected.length <= serial.size() ? selected.length : 0;
  EXPECT_GT(length, 0u);
  EXPECT_EQ(std::string(selected.data, length), serial.substr(0, length));
}

}  // namespace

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
