// The console run loop (UiRun) in process: the real controller with the console front end,
// on a scripted adb server and a copy of the stand-in adb program, its lines captured.
// This program is linked with --wrap for SleepMs: the run loop sleeps once every turn, and
// the test looks at the run there, on the front-end thread, and can end it.
#include "tests/client/controller_fixture.h"  // windows.h first

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/console_ui.h"
#include "tests/console/captured_stdout.h"
#include "tests/console/console_lines.h"
#include "support/platform.h"

namespace {

DWORD g_frontEndThread = 0;
std::function<void()> g_onTurn;  // run in every sleep of the front-end thread

}  // namespace

extern "C" {
void __real__Z7SleepMsj(u32 milliseconds);
void __wrap__Z7SleepMsj(u32 milliseconds) {
  if (GetCurrentThreadId() == g_frontEndThread && g_onTurn) g_onTurn();
  __real__Z7SleepMsj(milliseconds);
}
}

namespace {

Lines SplitLines(const std::string& text) {
  Lines lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no end of line>");
  return lines;
}

using namespace console_lines;

const char kDevice[] = "S1\tdevice\n";
const char kDetectedS1[] = "INFO: Detected device: S1";

const double kRunSeconds = 20;  // any one run; the test ends a longer one and fails
const double kGoesOnSeconds = 1.5;

double Seconds() { return GetTickCount64() / 1000.0; }

class ConsoleRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestNetStartup(); }

  void SetUp() override {
    AdbStandIn::SetMode("exit");  // nothing here may start a real adb server
    DeleteFileA(settingsFile_.path().c_str());
    deadPort_ = TestFreePort();  // the phone app's port: nobody listens, the connect fails
  }

  void TearDown() override {
    g_onTurn = nullptr;
    g_frontEndThread = 0;
  }

  struct Run {
    Lines lines;
    bool endedByTest = false;  // the test had to set quit
    bool overran = false;      // the run outlasted kRunSeconds
    std::string adb;           // what the adb server saw, when it did not go as scripted
  };

  // One whole run of the console program's controller and front end, as main does it.
  // onTurn, run in every turn of the loop with the lines printed so far, returns true to
  // end the run (as an error with exit-on-error would).
  Run RunConsole(bool autoConnect, bool exitOnError, bool withAdb, std::vector<FakeScript> scripts,
                 std::function<bool(const std::string& printed, FakeAdbServer& fake)> onTurn) {
    Run run;
    DeleteFileA(settingsFile_.path().c_str());  // each run starts from the defaults
    size_t scriptCount = scripts.size();
    FakeAdbServer fake(std::move(scripts));
    EXPECT_TRUE(fake.listening());
    AdbStandIn standIn;
    EXPECT_TRUE(standIn.ready());
    Client* client = ClientNew();
    client->adb->port = fake.port();
    if (withAdb) {
      StrView path = View(standIn.path());
      EXPECT_TRUE(ClientSetAdbPath(client, &path));
    }
    // The shutdown leaves the adb server alone; the session goes to a port that refuses.
    ClientSetAdbPersists(client, true);
    ClientSetListenPort(client, deadPort_);
    ConsoleUi* ui = ConsoleUiNew(client);
    ConsoleUiSetExitOnError(ui, exitOnError);
    ClientSetConnectedCallback(client, ConsoleOnConnected, NULL);
    ClientSetAdbPoll(client, false);
    ClientSetAutoConnect(client, autoConnect);
    ClientSetAutostartActivity(client, false);
    InitializeCriticalSection(&g_connectedNameLock);
    {
      CapturedStdout out;
      double deadline = Seconds() + kRunSeconds;
      g_frontEndThread = GetCurrentThreadId();
      g_onTurn = [&] {
        if (ui->quit) return;
        if (Seconds() > deadline) {
          run.overran = true;
          ui->quit = 1;
        } else if (onTurn && onTurn(out.Text(), fake)) {
          run.endedByTest = true;
          ui->quit = 1;
        }
      };
      ClientRun(client, ui, NULL, NULL);
      g_onTurn = nullptr;
      run.lines = SplitLines(out.Text());
    }
    ClientShutdown(client);
    ClientFree(client);
    free(g_connectedName);
    g_connectedName = NULL;
    DeleteCriticalSection(&g_connectedNameLock);
    fake.Stop();
    bool played = fake.results().size() == scriptCount && fake.unexpectedConnections() == 0;
    for (const FakeConnectionResult& r : fake.results()) played = played && r.error.empty();
    if (!played) {
      run.adb = "scripted " + std::to_string(scriptCount) + " connections; ";
      for (const FakeConnectionResult& r : fake.results()) {
        run.adb += "[";
        for (const std::string& q : r.requests) run.adb += q + " ";
        run.adb += r.error + "] ";
      }
      run.adb += "unexpected " + std::to_string(fake.unexpectedConnections());
    }
    return run;
  }

  SettingsFileGuard settingsFile_;
  u16 deadPort_ = 0;
};

bool Has(const std::string& printed, const std::string& line) {
  return printed.find(line + "\n") != std::string::npos;
}

// Ends the run once the line has stood for kGoesOnSeconds: a run that the line ended by
// itself never gets there.
std::function<bool(const std::string&, FakeAdbServer&)> EndAfterStanding(const std::string& line,
                                                                         bool releaseOnIdle) {
  auto seenAt = std::make_shared<double>(0);
  auto released = std::make_shared<bool>(false);
  return [=](const std::string& printed, FakeAdbServer& fake) {
    if (releaseOnIdle && !*released && Has(printed, kIdle)) {
      *released = true;
      fake.Release();
    }
    if (*seenAt == 0 && Has(printed, line)) *seenAt = Seconds();
    return *seenAt != 0 && Seconds() - *seenAt >= kGoesOnSeconds;
  };
}

// The tracker sees no device, then (once the test lets it) loses its connection.
std::vector<FakeScript> TrackerFailsAfterNoDevice() {
  return {VersionScript(0x1f),
          {Expect("host:track-devices"), Send("OKAY"), SendPayload(""), Hold(), Close()}};
}

// A device is ready; the connection's start reaches the adb server, the session's connect
// is refused, and tracking starts again.
std::vector<FakeScript> OneRefusedConnection(u16 port) {
  return {VersionScript(0x1f), TrackScript(kDevice),
          VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", port),
          VersionScript(0x1f), TrackScript(kDevice)};
}

TEST_F(ConsoleRunTest, ManualModeWaitsForReadyThenRunsOneConnection) {
  const std::string refused = "ERROR: " + ConnectionError(WSAECONNREFUSED);
  // The error ends the run with exit-on-error; without it the run ends all the same,
  // since the connection is over and the status is back at Ready.
  for (bool exitOnError : {true, false}) {
    SCOPED_TRACE(exitOnError ? "exit on error" : "no exit on error");
    Run run = RunConsole(false, exitOnError, true, OneRefusedConnection(deadPort_), nullptr);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.lines, (Lines{kDetecting, kDetectedS1, kReady, kStarting, refused, kDetectedS1,
                                kReady, kShuttingDown}));
  }
}

TEST_F(ConsoleRunTest, AnErrorWhileWaitingForADeviceEndsTheManualRunOnlyWithExitOnError) {
  Lines printed = {kDetecting, kIdle, kNotDetected, kTrackError, kShuttingDown};
  Run run = RunConsole(false, true, true, TrackerFailsAfterNoDevice(),
                       EndAfterStanding(kTrackError, true));
  EXPECT_FALSE(run.endedByTest) << "the error did not end the run";
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, printed);

  // Without exit-on-error the run goes on waiting, and starts nothing, until it is ended.
  run = RunConsole(false, false, true, TrackerFailsAfterNoDevice(),
                   EndAfterStanding(kTrackError, true));
  EXPECT_TRUE(run.endedByTest) << "the run ended by itself";
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, printed);
}

TEST_F(ConsoleRunTest, AutoConnectModeStartsByItselfAndEndsOnlyOnAnErrorWithExitOnError) {
  // The third quiet tick in Ready starts the connection; its error ends the run.
  Run run = RunConsole(true, true, true, OneRefusedConnection(deadPort_), nullptr);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, (Lines{kDetectedS1, kReady, kStarting,
                              "ERROR: " + ConnectionError(WSAECONNREFUSED), kDetectedS1, kReady,
                              kShuttingDown}));

  // No adb program: the error comes from the ready hook, before the loop's first turn.
  struct Case {
    bool exitOnError;
    bool endedByTest;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitOnError ? "exit on error" : "no exit on error");
    run = RunConsole(true, c.exitOnError, false, {}, EndAfterStanding(kNoAdbError, false));
    EXPECT_EQ(run.endedByTest, c.endedByTest);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.lines, (Lines{kNoAdbError, kShuttingDown}));
  }
}

}  // namespace
