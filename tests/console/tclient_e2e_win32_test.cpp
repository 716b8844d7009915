// tclient.exe as a whole program, its standard output captured, against the simulated road
// (road.h): it starts the real adb server through the stand-in adb.exe beside it, tracks the
// simulated phone, forwards its port to the simulated phone app, runs the tunnel session and
// relays the adapter's frames. Every case keeps the settings file aside and puts it back.
#include "tests/console/road.h"
#include "tests/console/console_lines.h"

#include <gtest/gtest.h>

#include "tunnel/tunnel_client.h"

namespace {

const DWORD kStartMs = 30000;  // the program's start of the adb server and its tracking
const DWORD kStepMs = 15000;   // one step of the road
// After the handshake limit: the worker's start, the connection poll and the run loop's
// sleep, each up to half a second, and the road's own slowness.
const DWORD kHandshakeMarginMs = 5000;
const char kTimedOutError[] = "ERROR: Device connection error: 10060";
const char kStartCommand[] =
    "am start  -a com.morvale.tovra.intent.action.START --activity-no-history "
    "--activity-single-top";

using namespace console_lines;

// Another program's adb.exe (an "adb logcat", say) in a folder of its own, and the log of
// the stand-in adb programs that tclient starts. The other one is the stand-in in its mute
// mode: it stays until it ends by itself after 30 s, with exit code 11.
class OtherAdb {
 public:
  explicit OtherAdb(const char* name) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    const std::string tag =
        std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
    log_ = std::string(temp) + "tclient-" + name + "-" + tag + ".log";
    folder_ = std::string(temp) + "tclient-" + name + "-adb-" + tag;
    path_ = folder_ + "\\adb.exe";
    copied_ = CreateDirectoryA(folder_.c_str(), NULL) &&
              CopyFileA(RoadProgramPath("..\\..\\console\\adb.exe").c_str(), path_.c_str(),
                        FALSE);
  }
  ~OtherAdb() {
    if (process_ != NULL) {
      TerminateProcess(process_, 0);
      WaitForSingleObject(process_, 5000);
      CloseHandle(process_);
    }
    DeleteFileA(path_.c_str());
    RemoveDirectoryA(folder_.c_str());
    DeleteFileA(log_.c_str());
  }
  bool copied() const { return copied_; }
  const std::string& log() const { return log_; }
  HANDLE process() const { return process_; }

  // How often the text stands in the log (a command line's arguments, say).
  size_t Count(const char* text) const {
    std::string content;
    RoadReadFile(log_, &content);
    size_t n = 0;
    for (size_t at = 0; (at = content.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Starts the other adb.exe; it logs nothing.
  bool Start() {
    char saved[MAX_PATH] = "";
    DWORD n = GetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", saved, sizeof saved);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "mute");
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    std::string command = "adb.exe logcat";
    BOOL started = CreateProcessA(path_.c_str(), &command[0], NULL, NULL, FALSE,
                                  CREATE_NO_WINDOW, NULL, NULL, &startup, &info);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    if (n > 0 && n < sizeof saved) SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", saved);
    if (!started) return false;
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
  }

  // Waits up to ms; true when it was ended by something else than its own end.
  bool EndedByOthersWithin(DWORD ms, u64* afterMs, DWORD* code) const {
    u64 from = RoadNowMs();
    bool ended = WaitForSingleObject(process_, ms) == WAIT_OBJECT_0;
    *afterMs = RoadNowMs() - from;
    *code = 0;
    GetExitCodeProcess(process_, code);
    return ended && *code != 11;
  }

 private:
  std::string log_, folder_, path_;
  bool copied_ = false;
  HANDLE process_ = NULL;
};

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
      if (road_.HasAdapter()) {
        TapStubStatus a = road_.AdapterStatus();
        std::cerr << "the adapter's device: opened " << a.open_count << ", refused "
                  << a.opens_refused << ", media " << a.media_value << ", reads "
                  << a.reads_started << ", frames queued " << a.frames_queued << ", written "
                  << a.frames_written << "\n";
      }
    }
  }

  // The whole road but the program: adapter, phone app (the road's own, or one that plays
  // the script) and simulated phone. Called through BUILD_ROAD.
  void BuildRoad(bool phoneApp = true, bool adapterInRegistry = true,
                 const PhoneSimScript* script = NULL) {
    std::string why = road_.AddAdapter(adapterInRegistry);
    if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    if (phoneApp) {
      ASSERT_EQ(road_.StartPhone(script), "");
    }
    ASSERT_EQ(road_.StartDevice(), "");
  }

  // The handshake limit's error line came at the limit after "Starting connection".
  void ExpectErrorAtTheHandshakeLimit(const ConsoleProgram::Line& starting,
                                      const ConsoleProgram::Line& error) {
    u64 waitedMs = error.atMs - starting.atMs;
    std::cerr << "the error came " << waitedMs << " ms after \"Starting connection\"\n";
    RecordProperty("handshake_error_after_ms", static_cast<int>(waitedMs));
    // The session starts on the connection worker once the start's adb requests are done;
    // "Starting connection" comes at the next poll, up to one poll period (500 ms) later.
    // And 100 ms for the lines' own arrival times.
    EXPECT_GE(waitedMs + 500 + 100, kTunnelHandshakeLimitMs);
    EXPECT_LE(waitedMs, kTunnelHandshakeLimitMs + kHandshakeMarginMs);
  }

  void Run(const std::string& args) {
    args_ = args;
    ASSERT_TRUE(tclient_.Start(args)) << "cannot run " << TclientPath();
  }

  // The helpers' results stop a test at its first failed step.
  ::testing::AssertionResult Saw(const std::string& line, DWORD timeoutMs = kStepMs,
                                 ConsoleProgram::Line* found = NULL) {
    if (tclient_.Next(line, timeoutMs, false, found)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no line \"" << line << "\"";
  }

  // Once the program's adb server listens, the phone is plugged in.
  ::testing::AssertionResult PlugIn() {
    if (!Road::WaitServer(true, kStartMs)) {
      return ::testing::AssertionFailure() << "the program started no adb server";
    }
    std::string why;
    if (!road_.ConnectDevice(&why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult SawDetectedAndReady() {
    ::testing::AssertionResult r = Saw("INFO: Detected device: " + road_.Serial());
    return r ? Saw(kReady) : r;
  }

  ::testing::AssertionResult PingAnswered(u16 seq) {
    if (road_.Ping(seq) >= 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no echo reply to request " << seq;
  }

  // The program ends by itself with the status: 1 after an error or a failed start.
  ::testing::AssertionResult Ended(DWORD status = 0, DWORD timeoutMs = kStepMs) {
    DWORD code = 99;
    if (!tclient_.WaitExit(timeoutMs, &code)) {
      return ::testing::AssertionFailure() << "the program did not end";
    }
    if (code != status) return ::testing::AssertionFailure() << "exit status " << code;
    return ::testing::AssertionSuccess();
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

// A skip or a fatal failure while the road is built ends the test there.
#define BUILD_ROAD(...)                              \
  do {                                               \
    ASSERT_NO_FATAL_FAILURE(BuildRoad(__VA_ARGS__)); \
    if (IsSkipped()) return;                         \
  } while (0)

// and come back from the phone; the phone app closes, the run ends and cleans up.
TEST_F(TclientEndToEnd, NoFlagsConnectsRelaysAndShutsDown) {
  BUILD_ROAD();
  Run("");
  ASSERT_TRUE(Saw(kDetecting, kStartMs));
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(SawDetectedAndReady());
  ASSERT_TRUE(Saw(kStarting));
  ASSERT_TRUE(Saw(kActive));
  EXPECT_EQ(road_.AdapterStatus().media_value, 1u);  // set connected

  ASSERT_TRUE(PingAnswered(1));
  ASSERT_TRUE(road_.Inject(GatewayArpRequest()));
  EXPECT_TRUE(road_.CollectMatching(IsGatewayArpReply, 5000)) << "no ARP reply";
  ASSERT_TRUE(PingAnswered(2));
  PhoneSimReport phone = road_.PhoneReport();
  EXPECT_EQ(phone.framesReceived, 2u);  // the ARP request stayed on the PC
  EXPECT_EQ(phone.dataChecks, 1u);

  road_.StopPhone();
  ASSERT_TRUE(Saw(kShuttingDown));
  ASSERT_TRUE(Ended());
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
  BUILD_ROAD();
  Run("-a");
  ASSERT_TRUE(Saw("INFO: Enabling auto-connect", kStartMs));
  ASSERT_TRUE(PlugIn());
  ConsoleProgram::Line ready, starting;
  ASSERT_TRUE(Saw("INFO: Detected device: " + road_.Serial()));
  ASSERT_TRUE(Saw(kReady, kStepMs, &ready));
  ASSERT_TRUE(Saw(kStarting, kStepMs, &starting));
  // Three 500 ms ticks, each up to one sleep late.
  EXPECT_GE(starting.atMs - ready.atMs, 900u);
  EXPECT_LE(starting.atMs - ready.atMs, 2600u);
  ASSERT_TRUE(Saw(kActive));
  ASSERT_TRUE(PingAnswered(1));

  ASSERT_TRUE(road_.DisconnectDevice());
  ASSERT_TRUE(Saw(kIdle));
  std::string why;
  ASSERT_TRUE(road_.ConnectDevice(&why)) << why;
  ASSERT_TRUE(Saw(kStarting));
  ASSERT_TRUE(Saw(kActive));
  ASSERT_TRUE(PingAnswered(2));
  EXPECT_EQ(road_.PhoneReport().dataChecks, 2u);
  EXPECT_EQ(tclient_.Count(kDetecting), 0u);
  EXPECT_EQ(tclient_.Count("ERROR"), 0u);
  EXPECT_TRUE(tclient_.Running());
}

// The phone app is not listening yet: the program starts it on the phone with the
// activity-manager command, and the restart 2000 ms later connects.
TEST_F(TclientEndToEnd, AutostartStartsThePhoneAppAndRestarts) {
  BUILD_ROAD(/*phoneApp=*/false);
  Run("-s");
  ASSERT_TRUE(Saw("INFO: Auto-starting Tovra on device (USB debugging still required)", kStartMs));
  ASSERT_TRUE(Saw(kDetecting, kStartMs));
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(Saw(kStarting));
  std::string shell;
  ASSERT_TRUE(road_.device().WaitFor("shell ", &shell, kStepMs)) << "no start command";
  EXPECT_EQ(shell, std::string("shell ") + kStartCommand);
  u64 startedAppMs = RoadNowMs();
  ASSERT_EQ(road_.StartPhone(), "");
  ConsoleProgram::Line active;
  ASSERT_TRUE(Saw(kActive, kStepMs, &active));
  EXPECT_GE(active.atMs - startedAppMs, 1000u) << "connected before the 2000 ms restart";
  ASSERT_TRUE(PingAnswered(1));
  EXPECT_EQ(road_.PhoneReport().controlConnections, 1u);

  road_.StopPhone();
  ASSERT_TRUE(Saw(kShuttingDown));
  ASSERT_TRUE(Ended());
  EXPECT_EQ(tclient_.Count("ERROR"), 0u);
  EXPECT_NE(SettingsText().find("\nautostart_activity = 1\n"), std::string::npos);
}

// A phone app that closes every session before its reply: with -r the failure is shown once
// and auto-connect tries again; without it the first error ends the run.
void ErrorsEndTheRunUnlessRetrying(const char* args, bool ends) {
  const std::string kNegotiation = "ERROR: Device negotiation error.";
  const std::string kNegotiationHint = "ERROR: Ensure that Tovra has been started on the device.";
  SCOPED_TRACE(args);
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
  ASSERT_TRUE(tclient.Start(args));
  ASSERT_TRUE(Road::WaitServer(true, kStartMs));
  ASSERT_TRUE(road.ConnectDevice(&why)) << why;
  ASSERT_TRUE(tclient.Next(kNegotiation, kStepMs)) << tclient.Transcript();
  ASSERT_TRUE(tclient.Next(kNegotiationHint, kStepMs)) << tclient.Transcript();
  if (ends) {
    ASSERT_TRUE(tclient.Next(kShuttingDown, kStepMs)) << tclient.Transcript();
    DWORD code = 99;
    ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(tclient.Count("ERROR"), 2u) << tclient.Transcript();
  } else {
    // The next attempt fails the same way: back at Ready, and the error not printed again.
    ASSERT_TRUE(tclient.Next(kStarting, kStepMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kReady, kStepMs)) << tclient.Transcript();
    EXPECT_EQ(tclient.Count(kNegotiation), 1u) << tclient.Transcript();
    EXPECT_TRUE(tclient.Running());
    EXPECT_EQ(tclient.Count(kShuttingDown), 0u) << tclient.Transcript();
  }
  EXPECT_GE(road.PhoneReport().controlChecks, ends ? 1u : 2u);
}

TEST_F(TclientEndToEnd, ErrorsAreShownAndRetriedWithRetry) {
  ErrorsEndTheRunUnlessRetrying("-a -r", false);
}

TEST_F(TclientEndToEnd, AnErrorEndsTheRunWithoutRetry) {
  ErrorsEndTheRunUnlessRetrying("-a", true);
}

// The adb server dies under the tracker: the error is shown; without -r it ends the run with
// status 1, with -r the program starts the server again and tracks again.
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
    ASSERT_TRUE(tclient.Next(kTrackError, kStepMs)) << tclient.Transcript();
    if (c.ends) {
      ASSERT_TRUE(tclient.Next(kShuttingDown, kStepMs)) << tclient.Transcript();
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 1u);
    } else {
      ASSERT_TRUE(tclient.Next(kIdle, kStartMs)) << tclient.Transcript();
      EXPECT_TRUE(Road::ServerRunning());
      EXPECT_TRUE(tclient.Running());
      EXPECT_EQ(tclient.Count(kShuttingDown), 0u) << tclient.Transcript();
      EXPECT_EQ(tclient.Count("ERROR"), 1u) << tclient.Transcript();
    }
  }
}

// A phone app that accepts and never answers the hello: the program waits in "Starting
// connection", sleeping (its threads spend no CPU time to speak of, no thread comes or goes
// and its memory does not grow; the same holds while it only tracks), until the handshake
// limit ends the session with WSAETIMEDOUT; without -r that error ends the run.
TEST_F(TclientEndToEnd, SilentPhoneAppWaitsWithoutSpinningUntilTheHandshakeLimit) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.stallMs = kSimStallForever;
  BUILD_ROAD(/*phoneApp=*/true, /*adapterInRegistry=*/true, &script);
  Run("");
  ASSERT_TRUE(Saw(kDetecting, kStartMs));
  ASSERT_TRUE(Saw(kIdle));
  ConsoleProgram::Line starting;
  struct Phase {
    const char* name;
    double cpuMs;
    int threads[2];
    size_t memory[2];
  } phases[2] = {{"tracking", 0, {0, 0}, {0, 0}}, {"starting", 0, {0, 0}, {0, 0}}};
  for (Phase& phase : phases) {
    if (&phase == &phases[1]) {
      ASSERT_TRUE(PlugIn());
      ASSERT_TRUE(Saw(kStarting, kStepMs, &starting));
    }
    SleepFor(1000);
    size_t lines = tclient_.LineCount();
    double cpu = tclient_.CpuMs();
    phase.threads[0] = tclient_.ThreadCount();
    phase.memory[0] = tclient_.PrivateBytes();
    SleepFor(4000);
    phase.cpuMs = tclient_.CpuMs() - cpu;
    phase.threads[1] = tclient_.ThreadCount();
    phase.memory[1] = tclient_.PrivateBytes();
    std::cerr << phase.name << ": " << phase.cpuMs << " ms CPU in 4 s, threads "
              << phase.threads[0] << " -> " << phase.threads[1] << ", private bytes "
              << phase.memory[0] << " -> " << phase.memory[1] << "\n";
    RecordProperty(std::string("cpu_ms_4s_") + phase.name, static_cast<int>(phase.cpuMs));
    EXPECT_LT(phase.cpuMs, 100.0) << phase.name;
    EXPECT_GT(phase.threads[0], 0) << phase.name;
    EXPECT_EQ(phase.threads[1], phase.threads[0]) << phase.name;
    EXPECT_GT(phase.memory[0], 0u) << phase.name;
    EXPECT_LE(phase.memory[1], phase.memory[0] + 64 * 1024) << phase.name;
    EXPECT_EQ(tclient_.LineCount(), lines) << phase.name;
  }
  ConsoleProgram::Line error;
  ASSERT_TRUE(Saw(kTimedOutError, kTunnelHandshakeLimitMs + kStepMs, &error));
  ExpectErrorAtTheHandshakeLimit(starting, error);
  ASSERT_TRUE(Saw(kShuttingDown));
  ASSERT_TRUE(Ended(1));
  EXPECT_EQ(tclient_.Count("ERROR"), 1u);
  EXPECT_EQ(tclient_.Count(kActive), 0u);
  EXPECT_EQ(road_.PhoneReport().controlConnections, 1u);
  EXPECT_EQ(road_.PhoneReport().controlChecks, 1u);  // the hello came and went unanswered
}

// The same with -a -r: the error is shown and auto-connect starts the connection again.
TEST_F(TclientEndToEnd, SilentPhoneAppIsRetriedWithRetry) {
  PhoneSimScript script;
  PhoneSimScriptDefaults(&script);
  script.stallMs = kSimStallForever;
  BUILD_ROAD(/*phoneApp=*/true, /*adapterInRegistry=*/true, &script);
  Run("-a -r");
  ASSERT_TRUE(Saw("INFO: Disabling exit on error", kStartMs));
  ASSERT_TRUE(PlugIn());
  ConsoleProgram::Line starting, error, again;
  ASSERT_TRUE(Saw(kStarting, kStepMs, &starting));
  ASSERT_TRUE(Saw(kTimedOutError, kTunnelHandshakeLimitMs + kStepMs, &error));
  ExpectErrorAtTheHandshakeLimit(starting, error);
  ASSERT_TRUE(Saw(kStarting, kStepMs, &again));
  std::cerr << "started again " << again.atMs - error.atMs << " ms after the error\n";
  EXPECT_TRUE(tclient_.Running());
  EXPECT_EQ(tclient_.Count("ERROR"), 1u);
  EXPECT_EQ(tclient_.Count(kShuttingDown), 0u);
  EXPECT_EQ(tclient_.Count(kActive), 0u);
  tclient_.Terminate();
}

// -h, an unknown flag, -h before -a: their lines and nothing else, status 0 for help and 2
// for an unknown flag (a usage error), and the settings file neither read nor written: a file the controller would reject and replace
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
    DWORD status;
  } cases[] = {{"-h", usage, true, 0},
               {"-x", {"INFO: Unknown flag -?"}, true, 2},
               {"-h -a", usage, false, 0},
               {"-r -x -a", {"INFO: Disabling exit on error", "INFO: Unknown flag -?"}, false, 2},
               {"-h -x", usage, false, 0}};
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
    EXPECT_EQ(code, c.status);
    EXPECT_EQ(tclient.Texts(), c.lines) << tclient.Transcript();
    if (c.status == 2) {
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

// The program alone in a folder, with no adb.exe beside it where the default adb path
// looks: applying the settings shows the error before the run loop starts. Without -r that
// error ends the run; with -r the run waits for a device that nothing can report. The
// settings keep the adb server, so that no shutdown reaches for one.
TEST(TclientWithoutAdb, TheMissingAdbProgramIsAnErrorThatEndsTheRunUnlessRetrying) {
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  std::string folder = std::string(temp) + "tclient-alone-" + std::to_string(GetCurrentProcessId());
  std::string program = folder + "\\tclient.exe";
  CreateDirectoryA(folder.c_str(), NULL);
  ASSERT_TRUE(CopyFileA(TclientPath().c_str(), program.c_str(), FALSE)) << program;
  ASSERT_FALSE(RoadFileExists(folder + "\\adb.exe"));
  SettingsFile settings;
  ASSERT_FALSE(settings.path().empty()) << "no local application-data folder";
  struct Case {
    const char* args;
    std::vector<std::string> lines;
    bool ends;
  } cases[] = {
      {"", {kNoAdbError, kDetecting, kShuttingDown}, true},
      {"-r",
       {"INFO: Disabling exit on error", kNoAdbError, kDetecting},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(settings.Write("adb_persists = 1\n"));
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start(c.args, program)) << program;
    if (c.ends) {
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 1u);
    } else {
      ASSERT_TRUE(tclient.Next(kDetecting, kStepMs)) << tclient.Transcript();
      SleepFor(1500);  // three turns of the run loop
      EXPECT_TRUE(tclient.Running());
      tclient.Terminate();
    }
    EXPECT_EQ(tclient.Texts(), c.lines) << tclient.Transcript();
    EXPECT_EQ(tclient.ErrorOutput(), "");
    if (c.ends) {
      std::string text;
      ASSERT_TRUE(settings.Read(&text));
      EXPECT_NE(text.find("adb_persists = 1\n"), std::string::npos) << text;
    }
  }
  DeleteFileA(program.c_str());
  RemoveDirectoryA(folder.c_str());
}

// The adb program starts no server (it exits at once) and none runs: tracking cannot start.
// Without -r the run ends at once with the warning and status 1; with -r the program keeps
// trying, every two seconds, and says so once.
TEST_F(TclientEndToEnd, NoAdbServerCanBeStarted) {
  char temp[MAX_PATH];
  ASSERT_NE(GetTempPathA(sizeof temp, temp), 0u);
  const std::string log =
      std::string(temp) + "tclient-standin-" + std::to_string(GetCurrentProcessId()) + ".log";
  struct Case {
    const char* args;
    std::vector<std::string> lines;
    bool ends;
  } cases[] = {
      {"", {kAdbStartError, kDetecting, kShuttingDown}, true},
      {"-a", {"INFO: Enabling auto-connect", kAdbStartError, kShuttingDown}, true},
      {"-r", {"INFO: Disabling exit on error", kAdbStartError, kDetecting}, false},
      {"-a -r",
       {"INFO: Enabling auto-connect", "INFO: Disabling exit on error", kAdbStartError},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    DeleteFileA(log.c_str());
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "exit");
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", log.c_str());
    ConsoleProgram tclient;
    bool started = tclient.Start(c.args);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
    ASSERT_TRUE(started);
    ConsoleProgram::Line error;
    ASSERT_TRUE(tclient.Next(kAdbStartError, kStartMs, false, &error)) << tclient.Transcript();
    if (c.ends) {
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(5000, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 1u);
      EXPECT_LE(RoadNowMs() - error.atMs, 5000u);
    } else {
      // Three more attempts, one per two seconds, none of them printed.
      auto attempts = [&] {
        std::string text;
        RoadReadFile(log, &text);
        size_t n = 0;
        for (size_t at = 0; (at = text.find("fork-server", at)) != std::string::npos; ++at) ++n;
        return n;
      };
      u64 first = RoadNowMs();
      EXPECT_TRUE(WaitUntil([&] { return attempts() >= 4; }, 12000, 50)) << attempts();
      EXPECT_GE(RoadNowMs() - first, 5500u) << "retries closer than two seconds apart";
      EXPECT_TRUE(tclient.Running());
      tclient.Terminate();
    }
    EXPECT_EQ(tclient.Texts(), c.lines) << tclient.Transcript();
  }
  DeleteFileA(log.c_str());
}

// With no adb server that can be started and -r, each retry only starts the adb program
// beside tclient, once, and stops no server: another program's adb.exe in another folder,
// started after the first failure, still runs 20 s later. Only the first attempt, which the
// start of the program asked for, ran the adb program's kill-server.
TEST_F(TclientEndToEnd, RetriesStartTheAdbProgramOnceEachAndEndNoOtherAdb) {
  OtherAdb other("retry");
  ASSERT_TRUE(other.copied());
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "exit");
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", other.log().c_str());
  Run("-r");
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
  ASSERT_TRUE(Saw(kAdbStartError, kStartMs));
  EXPECT_EQ(other.Count("kill-server"), 1u);
  EXPECT_EQ(other.Count("fork-server server"), 1u);

  ASSERT_TRUE(other.Start());
  size_t forks = other.Count("fork-server server");
  // 20 s: before it would end by itself.
  EXPECT_NE(WaitForSingleObject(other.process(), 20000), WAIT_OBJECT_0)
      << "the other adb.exe was ended";
  // A retry at least two seconds after the failure before it (more under load), each one
  // start of the program: no more than ten in 20 s.
  size_t retries = other.Count("fork-server server") - forks;
  EXPECT_GE(retries, 3u) << "the retries stopped";
  EXPECT_LE(retries, 10u) << "more than one start per retry";
  EXPECT_EQ(other.Count("kill-server"), 1u) << "a retry ran the adb program's kill-server";
  EXPECT_TRUE(tclient_.Running());
  tclient_.Terminate();
  EXPECT_EQ(tclient_.Texts(), (std::vector<std::string>{"INFO: Disabling exit on error",
                                                         kAdbStartError, kDetecting}));
}

// With -a -r and the phone app not running, auto-connect starts a connection every few
// seconds. When the adb server then wedges (its process stopped), those starts, which nobody
// asked for, only reach or start a server: another program's adb.exe, started at the wedge,
// runs until it ends by itself (after 30 s), and no start after the first ran the adb
// program's kill-server.
TEST_F(TclientEndToEnd, AutoConnectStartsEndNoOtherAdbWhenTheServerWedges) {
  OtherAdb other("wedge");
  ASSERT_TRUE(other.copied());
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", other.log().c_str());
  BUILD_ROAD(/*phoneApp=*/false);
  Run("-a -r");
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN_LOG", NULL);
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(SawDetectedAndReady());
  ASSERT_TRUE(Saw(kStarting));
  ASSERT_TRUE(Saw("ERROR: Device negotiation error."));
  size_t kills = other.Count("kill-server");

  // However the test ends, the server goes on afterwards.
  struct Thaw {
    ~Thaw() { Road::WedgeServer(false); }
  } thaw;
  ASSERT_TRUE(Road::WedgeServer(true));
  ASSERT_TRUE(other.Start());
  u64 afterMs = 0;
  DWORD code = 0;
  EXPECT_FALSE(other.EndedByOthersWithin(40000, &afterMs, &code))
      << "the other adb.exe was ended after " << afterMs << " ms, exit code " << code;
  EXPECT_EQ(other.Count("kill-server"), kills) << "a start that nobody asked for stopped the server";
  EXPECT_TRUE(tclient_.Running()) << tclient_.Transcript();
  tclient_.Terminate();
}

// With -a -r and the phone app not running, every attempt fails the same way, about every
// two and a half seconds. The failure is printed once and no status or device line twice
// in a row: a few lines a minute, not a dozen per attempt.
TEST_F(TclientEndToEnd, APhoneAppThatDoesNotRunIsToldOnceWithRetry) {
  const std::string kNegotiation = "ERROR: Device negotiation error.";
  BUILD_ROAD(/*phoneApp=*/false);
  Run("-a -r");
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(SawDetectedAndReady());
  ASSERT_TRUE(Saw(kStarting));
  ASSERT_TRUE(Saw(kNegotiation));
  // Counted from the failure's last line on: then the Detected and Ready lines of the way
  // back, and a start and a Ready per attempt.
  ASSERT_TRUE(Saw("ERROR: Ensure that Tovra has been started on the device."));
  size_t first = tclient_.LineCount();
  const u64 kWatchMs = 40000;
  SleepFor(kWatchMs);
  std::vector<std::string> lines = tclient_.Texts();
  ASSERT_TRUE(tclient_.Running());
  size_t attempts = 0;
  for (size_t i = first; i < lines.size(); ++i) attempts += lines[i] == kStarting;
  EXPECT_GE(attempts, 10u) << "auto-connect stopped trying";
  double perMinute = (lines.size() - first) * 60000.0 / kWatchMs;
  std::cerr << attempts << " attempts, " << lines.size() - first << " lines in "
            << kWatchMs / 1000 << " s\n";
  EXPECT_LE(perMinute, 60.0) << tclient_.Transcript();
  EXPECT_LE(lines.size() - first, 2 * attempts + 2) << "more than a start and a Ready per attempt";
  EXPECT_EQ(tclient_.Count("ERROR"), 2u) << tclient_.Transcript();
  // No status or device line again while only status and device lines came since it.
  std::string status, device;
  size_t repeats = 0;
  for (const std::string& line : lines) {
    bool isStatus = line.rfind("INFO: Status: ", 0) == 0;
    bool isDevice = line.rfind("INFO: Detected device: ", 0) == 0;
    if (isStatus) {
      repeats += line == status;
      status = line;
    } else if (isDevice) {
      repeats += line == device;
      device = line;
    } else {
      status.clear();
      device.clear();
    }
  }
  EXPECT_EQ(repeats, 0u) << tclient_.Transcript();
  tclient_.Terminate();
}

// The local port is taken, so the adb server cannot forward it: the start fails with its
// warning, line by line. Without -r the run ends with status 1; with -a -r auto-connect
// tries again and again and the warning is printed once.
TEST_F(TclientEndToEnd, AStartThatCannotForwardTheLocalPort) {
  u16 port = listenPort_;
  TestSocket taken = TestListen(&port);
  ASSERT_NE(taken, kNoSocket);
  struct Case {
    const char* args;
    bool ends;
  } cases[] = {{"", true}, {"-a -r", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Road road;
    ASSERT_EQ(road.ClaimAdbPort(false), "");
    ASSERT_EQ(road.StartPhone(), "");
    ASSERT_EQ(road.StartDevice(), "");
    ConsoleProgram tclient;
    ASSERT_TRUE(tclient.Start(c.args));
    ASSERT_TRUE(Road::WaitServer(true, kStartMs)) << tclient.Transcript();
    std::string why;
    ASSERT_TRUE(road.ConnectDevice(&why)) << why;
    ASSERT_TRUE(tclient.Next(kReady, kStepMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kForwardError1, kStepMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kForwardError2, kStepMs)) << tclient.Transcript();
    ASSERT_TRUE(tclient.Next(kForwardError3, kStepMs)) << tclient.Transcript();
    if (c.ends) {
      ASSERT_TRUE(tclient.Next(kShuttingDown, kStepMs)) << tclient.Transcript();
      DWORD code = 99;
      ASSERT_TRUE(tclient.WaitExit(kStepMs, &code)) << tclient.Transcript();
      EXPECT_EQ(code, 1u);
      EXPECT_EQ(tclient.Count("ERROR"), 3u) << tclient.Transcript();
    } else {
      // More starts, about two seconds apart, that fail the same way in silence: the
      // Ready after each stands already and is not printed again either.
      ASSERT_TRUE(tclient.Next(kReady, kStepMs)) << tclient.Transcript();
      SleepFor(7000);
      EXPECT_TRUE(tclient.Running());
      EXPECT_EQ(tclient.Count(kReady), 2u) << tclient.Transcript();
      EXPECT_EQ(tclient.Count("ERROR"), 3u) << tclient.Transcript();
      EXPECT_EQ(tclient.Count(kStarting), 0u) << tclient.Transcript();
      tclient.Terminate();
    }
  }
  TestClose(taken);
}

// Ended from outside, as Ctrl-C ends it: no shutdown runs, so the adb server keeps running
// and the settings file is not written. With -p meanwhile the keep-alive reaches the phone.
TEST_F(TclientEndToEnd, TerminatedProgramLeavesServerAndSettings) {
  BUILD_ROAD();
  std::string before;
  ASSERT_TRUE(settings_.Read(&before));
  Run("-p");
  ASSERT_TRUE(Saw("INFO: Enabling ADB poll", kStartMs));
  ASSERT_TRUE(Saw(kDetecting, kStartMs));
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(Saw(kActive, 2 * kStepMs));
  // -p: the keep-alive reaches the phone about every 5 s while the connection runs.
  u64 activeMs = RoadNowMs();
  EXPECT_TRUE(road_.device().WaitFor("open jdwp", NULL, 9000)) << "no keep-alive";
  EXPECT_GE(RoadNowMs() - activeMs, 3000u) << "keep-alive earlier than the tenth poll";
  tclient_.Terminate();
  EXPECT_FALSE(tclient_.Running());
  EXPECT_EQ(tclient_.Count(kShuttingDown), 0u);
  EXPECT_TRUE(Road::ServerRunning());
  std::string after;
  ASSERT_TRUE(settings_.Read(&after));
  EXPECT_EQ(after, before);
}

// The adapter is not in the registry (its keys are there, without a "taptovra" entry):
// the adapter shows its warning box, which returns at once in a headless prefix and whose
// text only the adapter's own tests can see, and the session ends with its error before it
// was ever active; without -r the run ends.
TEST_F(TclientEndToEnd, MissingAdapterEndsTheSessionWithItsError) {
  BUILD_ROAD(/*phoneApp=*/true, /*adapterInRegistry=*/false);
  Run("");
  ASSERT_TRUE(Saw(kDetecting, kStartMs));
  ASSERT_TRUE(PlugIn());
  ASSERT_TRUE(Saw(kStarting));
  ConsoleProgram::Line error;
  ASSERT_TRUE(tclient_.Next("ERROR: Device connection error: ", kStepMs, true, &error));
  int code = atoi(error.text.c_str() + strlen("ERROR: Device connection error: "));
  EXPECT_NE(code, 0) << error.text;
  ASSERT_TRUE(Saw(kShuttingDown));
  ASSERT_TRUE(Ended(1));
  EXPECT_EQ(tclient_.Count(kActive), 0u);
  EXPECT_EQ(tclient_.Count("ERROR"), 1u);
  EXPECT_EQ(road_.PhoneReport().dataChecks, 1u);  // the session got as far as the adapter
  TapStubStatus adapter = road_.AdapterStatus();
  EXPECT_EQ(adapter.open_count + adapter.opens_refused + adapter.media_requests, 0u);
}

}  // namespace
