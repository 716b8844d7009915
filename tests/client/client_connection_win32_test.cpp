// The connection road of the controller: a Start's adb requests and its warnings, the
// session and its end, the phone app's start, the restart, the keep-alive, Stop and the way
// back to tracking. The scripted adb server gives the adb side, the simulated phone app the
// session side, and the recording front end holds the timers, which the tests fire one at a
// time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "client/keep_alive.h"
#include "tests/client/connection_fixture.h"
#include "tests/client/controller_fixture.h"
#include "tests/client/recording_ui.h"
#include "tests/support/wait_until.h"
#include "tests/tap/tap_registry.h"
#include "tools/phone_app_sim.h"

namespace {

Lines OfflineLines() {
  return {UiLineStatus("UiSetStatus", kUiStatusIdle), UiLine("UiSetDetectedDevice", texts::kOffline),
          UiLine("UiSetStatusText", texts::kOffline)};
}

// Back to listening after a connection worker, without an adb program to track with.
Lines BackToReady(const std::string& serial) {
  return Concat({UiLine("UiCancelTimer"), UiLineBool("UiEnableStop", false),
                 UiLineBool("UiEnableStart", true)},
                ReadyLines(serial));
}

void CloseBeforeControlReply(PhoneSimScript* s) { s->closeAt = kSimCloseBeforeControlReply; }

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
