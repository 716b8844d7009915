// tclient.exe as a whole program, its standard output captured, against the simulated road
// (road.h): it starts the real adb server through the stand-in adb.exe beside it, tracks the
// simulated phone, forwards its port to the simulated phone app, runs the tunnel session and
// relays the adapter's frames. Every case keeps the settings file aside and puts it back.
#include "tests/console/road.h"

#include <gtest/gtest.h>

namespace {

const DWORD kStartMs = 30000;  // the program's start of the adb server and its tracking
const DWORD kStepMs = 15000;   // one step of the road
const char kStartCommand[] =
    "am start  -a com.morvale.tovra.intent.action.START --activity-no-history "
    "--activity-single-top";

const char kDetecting[] = "INFO: Detecting devices";
const char kIdle[] = "INFO: Status: Idle and waiting for device";
const char kReady[] = "INFO: Status: Ready for connection";
const char kStarting[] = "INFO: Status: Starting connection";
const char kActive[] = "INFO: Status: Connection active";
const char kShuttingDown[] = "INFO: Shutting down";

class TclientEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = road_.ClaimAdbPort(getenv("TETHER_ADB_TAKE_OVER_5037") != NULL);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(RoadFileExists(TclientPath())) << TclientPath();
    ASSERT_FALSE(settings_.path().empty()) << "no local application-data folder";
    listenPort_ = TestFreePort();
    ASSERT_TRUE(settings_.Write(RoadSettings(listenPort_)));
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "tclient " << args_ << " printed:\n" << tclient_.Transcript();
      std::cerr << "the simulated phone reported:";
      for (const std::string& l : road_.device().lines()) std::cerr << "\n  " << l;
      std::cerr << "\n";
    }
  }

  // The whole road but the program: adapter, phone app and simulated phone.
  void BuildRoad(bool phoneApp = true, bool adapterInRegistry = true) {
    std::string why = road_.AddAdapter(adapterInRegistry);
    if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    if (phoneApp) {
      ASSERT_EQ(road_.StartPhone(), "");
    }
    ASSERT_EQ(road_.StartDevice(), "");
  }

  void Run(const std::string& args) {
    args_ = args;
    ASSERT_TRUE(tclient_.Start(args)) << "cannot run " << TclientPath();
  }

  void Expect(const std::string& line, DWORD timeoutMs = kStepMs,
              ConsoleProgram::Line* found = NULL) {
    ASSERT_TRUE(tclient_.Next(line, timeoutMs, false, found)) << "no line \"" << line << "\"";
  }

  // Once the program's adb server listens, the phone is plugged in.
  void PlugIn() {
    ASSERT_TRUE(Road::WaitServer(true, kStartMs)) << "the program started no adb server";
    std::string why;
    ASSERT_TRUE(road_.ConnectDevice(&why)) << why;
  }

  void ExpectDetectedAndReady() {
    Expect("INFO: Detected device: " + road_.Serial());
    Expect(kReady);
  }

  void ExpectPingAnswered(u16 seq) {
    double ms = road_.Ping(seq);
    ASSERT_GE(ms, 0) << "no echo reply to request " << seq;
  }

  void ExpectEnd(DWORD timeoutMs = kStepMs) {
    DWORD code = 99;
    ASSERT_TRUE(tclient_.WaitExit(timeoutMs, &code)) << "the program did not end";
    EXPECT_EQ(code, 0u);
  }

  std::string SettingsText() {
    std::string text;
    EXPECT_TRUE(settings_.Read(&text)) << "no settings file";
    return text;
  }

  SettingsFile settings_;
  Road road_;
  ConsoleProgram tclient_;
  std::string args_;
  u16 listenPort_ = 0;
};

// The main road: the device is found, the connection runs, packets go through the adapter
// and come back from the phone; the phone app closes, the run ends and cleans up.
TEST_F(TclientEndToEnd, NoFlagsConnectsRelaysAndShutsDown) {
  BuildRoad();
  Run("");
  Expect(kDetecting, kStartMs);
  PlugIn();
  ExpectDetectedAndReady();
  Expect(kStarting);
  Expect(kActive);
  EXPECT_EQ(road_.AdapterStatus().media_value, 1u);  // set connected

  ExpectPingAnswered(1);
  ASSERT_TRUE(road_.Inject(GatewayArpRequest()));
  EXPECT_TRUE(road_.CollectMatching(IsGatewayArpReply, 5000)) << "no ARP reply";
  ExpectPingAnswered(2);
  PhoneSimReport phone = road_.PhoneReport();
  EXPECT_EQ(phone.framesReceived, 2u);  // the ARP request stayed on the PC
  EXPECT_EQ(phone.dataChecks, 1u);

  road_.StopPhone();
  Expect(kShuttingDown);
  ExpectEnd();
  EXPECT_EQ(tclient_.Count("ERROR"), 0u);
  EXPECT_EQ(tclient_.Count(kDetecting), 1u);
  std::string text = SettingsText();
  EXPECT_NE(text.find("\nadb_poll = 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nauto_connect = 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nautostart_activity = 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nlisten_port = " + std::to_string(listenPort_) + "\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(Road::WaitServer(false, 5000)) << "the adb server still runs";
}

// Auto-connect starts on the third quiet tick; an unplugged phone returns the program to
// tracking, and plugged in again it connects again.
TEST_F(TclientEndToEnd, AutoConnectReconnectsAfterUnplugging) {
  BuildRoad();
  Run("-a");
  Expect("INFO: Enabling auto-connect", kStartMs);
  PlugIn();
  ConsoleProgram::Line ready, starting;
  Expect("INFO: Detected device: " + road_.Serial());
  Expect(kReady, kStepMs, &ready);
  Expect(kStarting, kStepMs, &starting);
  // Three 500 ms ticks, each up to one sleep late.
  EXPECT_GE(starting.atMs - ready.atMs, 900u);
  EXPECT_LE(starting.atMs - ready.atMs, 2600u);
  Expect(kActive);
  ExpectPingAnswered(1);

  ASSERT_TRUE(road_.DisconnectDevice());
  Expect(kIdle);
  std::string why;
  ASSERT_TRUE(road_.ConnectDevice(&why)) << why;
  Expect(kStarting);
  Expect(kActive);
  ExpectPingAnswered(2);
  EXPECT_EQ(road_.PhoneReport().dataChecks, 2u);
  EXPECT_EQ(tclient_.Count(kDetecting), 0u);
  EXPECT_EQ(tclient_.Count("ERROR"), 0u);
  EXPECT_TRUE(tclient_.Running());
}

// The phone app is not listening yet: the program starts it on the phone with the
// activity-manager command, and the restart 2000 ms later connects.
TEST_F(TclientEndToEnd, AutostartStartsThePhoneAppAndRestarts) {
  BuildRoad(/*phoneApp=*/false);
  Run("-s");
  Expect("INFO: Auto-starting Tovra on device (USB debugging still required)", kStartMs);
  Expect(kDetecting, kStartMs);
  PlugIn();
  Expect(kStarting);
  std::string shell;
  ASSERT_TRUE(road_.device().WaitFor("shell ", &shell, kStepMs)) << "no start command";
  EXPECT_EQ(shell, std::string("shell ") + kStartCommand);
  u64 startedAppMs = RoadNowMs();
  ASSERT_EQ(road_.StartPhone(), "");
  ConsoleProgram::Line active;
  Expect(kActive, kStepMs, &active);
  EXPECT_GE(active.atMs - startedAppMs, 1000u) << "connected before the 2000 ms restart";
  ExpectPingAnswered(1);
  EXPECT_EQ(road_.PhoneReport().controlConnections, 1u);

  road_.StopPhone();
  Expect(kShuttingDown);
  ExpectEnd();
  EXPECT_EQ(tclient_.Count("ERROR"), 0u);
  EXPECT_NE(SettingsText().find("\nautostart_activity = 1\n"), std::string::npos);
}

// A phone app that closes every session before its reply: with -r every failure is shown
// and auto-connect tries again; without it the first error ends the run.
TEST_F(TclientEndToEnd, ErrorsEndTheRunUnlessRetrying) {
  const std::string kNegotiation = "ERROR: Device negotiation error.";
  struct Case {
    const char* args;
    bool ends;
  } cases[] = {{"-a -r", false}, {"-a", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Road road;
    std::string why = road.ClaimAdbPort(false);
    ASSERT_EQ(why, "");
    why = road.AddAdapter();
    if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    PhoneSimScript script;
    PhoneSimScriptDefaults(&script);
    script.closeAt = kSimCloseBeforeControlReply;
    ASSERT_EQ(road.StartPhone(&script), "");
    ASSERT_EQ(road.StartDevice(), "");
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start(c.args));
    ASSERT_TRUE(Road::WaitServer(true, kStartMs));
    ASSERT_TRUE(road.ConnectDevice(&why)) << why;
    ASSERT_TRUE(tclient.Next(kNegotiation, kStepMs, true)) << tclient.Transcript();
    if (c.ends) {
      ASSERT_TRUE(tclient.Next(kShuttingDown, kStepMs)) << tclient.Transcript();
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 0u);
      EXPECT_EQ(tclient.Count("ERROR"), 1u) << tclient.Transcript();
    } else {
      ASSERT_TRUE(tclient.Next(kStarting, kStepMs)) << tclient.Transcript();
      ASSERT_TRUE(tclient.Next(kNegotiation, kStepMs, true)) << tclient.Transcript();
      EXPECT_TRUE(tclient.Running());
      EXPECT_EQ(tclient.Count(kShuttingDown), 0u) << tclient.Transcript();
    }
    EXPECT_GE(road.PhoneReport().controlChecks, c.ends ? 1u : 2u);
  }
}

// The adb server dies under the tracker: the error is shown; without -r it ends the run.
TEST_F(TclientEndToEnd, ServerKilledWhileTracking) {
  struct Case {
    const char* args;
    bool ends;
  } cases[] = {{"", true}, {"-r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start(c.args));
    ASSERT_TRUE(tclient.Next(kDetecting, kStartMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kIdle, kStepMs)) << tclient.Transcript();
    Road::KillServer();
    ASSERT_TRUE(tclient.Next("ERROR: ADB track devices failed", kStepMs)) << tclient.Transcript();
    if (c.ends) {
      ASSERT_TRUE(tclient.Next(kShuttingDown, kStepMs)) << tclient.Transcript();
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 0u);
    } else {
      SleepFor(1500);
      EXPECT_TRUE(tclient.Running());
      EXPECT_EQ(tclient.Count(kShuttingDown), 0u) << tclient.Transcript();
    }
  }
}

// A phone app that accepts and never answers: the program waits in "Starting connection",
// sleeping, without spending CPU time or handles, until it is stopped.
TEST_F(TclientEndToEnd, SilentPhoneAppKeepsStartingWithoutSpinning) {
  std::string why = road_.AddAdapter();
  if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.stallMs = kSimStallForever;
  ASSERT_EQ(road_.StartPhone(&script), "");
  ASSERT_EQ(road_.StartDevice(), "");
  Run("");
  Expect(kDetecting, kStartMs);
  PlugIn();
  Expect(kStarting);
  SleepFor(1000);
  size_t lines = tclient_.LineCount();
  double cpu = tclient_.CpuMs();
  DWORD handles = tclient_.HandleCount();
  SleepFor(4000);
  double spent = tclient_.CpuMs() - cpu;
  RecordProperty("cpu_ms_in_4s", static_cast<int>(spent));
  EXPECT_LT(spent, 200.0) << "CPU time over 4 s of waiting";
  EXPECT_LE(tclient_.HandleCount(), handles);
  EXPECT_EQ(tclient_.LineCount(), lines);
  EXPECT_TRUE(tclient_.Running());
  EXPECT_EQ(road_.PhoneReport().controlConnections, 1u);
  tclient_.Terminate();
}

// -h, an unknown flag, -h before -a: their lines and nothing else, status 0, and the
// settings file neither read nor written: a file the controller would reject and replace
// stays as it was, and a missing one stays missing. No adb server is needed for that.
TEST(TclientFlags, HelpAndUnknownFlagsTouchNothing) {
  ASSERT_TRUE(RoadFileExists(TclientPath())) << TclientPath();
  SettingsFile settings_;
  ASSERT_FALSE(settings_.path().empty()) << "no local application-data folder";
  const std::vector<std::string> usage = {
      "INFO: tclient [-h] [-a] [-r] [-p] [-v]",
      "INFO: \t-a: enable auto-connect",
      "INFO: \t-p: poll adb connection",
      "INFO: \t-r: don't exit on error (retry in auto-connect)",
      "INFO: \t-s: auto-start Tovra on device (USB debugging still required)",
      "INFO: \t-v: display version information",
      "INFO: \t-h: help"};
  const std::string rejected = "this line has no equals sign\nauto_connect = 1\n";
  struct Case {
    const char* args;
    std::vector<std::string> lines;
    bool withFile;
  } cases[] = {{"-h", usage, true},
               {"-x", {"INFO: Unknown flag -?"}, true},
               {"-h -a", usage, false},
               {"-r -x -a", {"INFO: Disabling exit on error", "INFO: Unknown flag -?"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    if (c.withFile) {
      ASSERT_TRUE(settings_.Write(rejected));
    } else {
      ASSERT_TRUE(settings_.Remove());
    }
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start(c.args));
    DWORD code = 99;
    ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(tclient.Texts(), c.lines) << tclient.Transcript();
    if (std::string(c.args).find("-x") != std::string::npos) {
      EXPECT_NE(tclient.ErrorOutput().find('x'), std::string::npos) << "no diagnostic";
    } else {
      EXPECT_EQ(tclient.ErrorOutput(), "");
    }
    std::string text;
    EXPECT_EQ(settings_.Read(&text), c.withFile);
    if (c.withFile) {
      EXPECT_EQ(text, rejected);
    }
  }
}

// Ended from outside, as Ctrl-C ends it: no shutdown runs, so the adb server keeps running
// and the settings file is not written.
TEST_F(TclientEndToEnd, TerminatedProgramLeavesServerAndSettings) {
  BuildRoad();
  std::string before;
  ASSERT_TRUE(settings_.Read(&before));
  Run("-p");
  Expect("INFO: Enabling ADB poll", kStartMs);
  Expect(kDetecting, kStartMs);
  PlugIn();
  Expect(kActive, 2 * kStepMs);
  tclient_.Terminate();
  EXPECT_FALSE(tclient_.Running());
  EXPECT_EQ(tclient_.Count(kShuttingDown), 0u);
  EXPECT_TRUE(Road::ServerRunning());
  std::string after;
  ASSERT_TRUE(settings_.Read(&after));
  EXPECT_EQ(after, before);
}

// The adapter is not in the registry: the adapter's warning box (headless, it returns at
// once) and the session's error; without -r the run ends.
TEST_F(TclientEndToEnd, MissingAdapterEndsTheSessionWithItsError) {
  BuildRoad(/*phoneApp=*/true, /*adapterInRegistry=*/false);
  Run("");
  Expect(kDetecting, kStartMs);
  PlugIn();
  Expect(kStarting);
  ConsoleProgram::Line error;
  ASSERT_TRUE(tclient_.Next("ERROR: Device connection error: ", kStepMs, true, &error));
  int code = atoi(error.text.c_str() + strlen("ERROR: Device connection error: "));
  EXPECT_NE(code, 0) << error.text;
  Expect(kShuttingDown);
  ExpectEnd();
  EXPECT_EQ(tclient_.Count(kActive), 0u);
  EXPECT_EQ(road_.PhoneReport().dataChecks, 1u);  // the session got as far as the adapter
  EXPECT_EQ(road_.AdapterStatus().open_count, 0u);
}

}  // namespace
