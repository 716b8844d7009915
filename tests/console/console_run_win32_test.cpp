// The console run loop (UiRun) in process: the real controller with the console front end,
// on a scripted adb server and a copy of the stand-in adb program, its lines captured.
// This program is linked with --wrap for SleepMs: the run loop sleeps once every turn, and
// the test looks at the run there, on the front-end thread, and can end it.
#include "tests/client/controller_fixture.h"  // windows.h first

#include <gtest/gtest.h>

#include <algorithm>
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

// What a turn of the run loop may look at and change, on the front-end thread.
struct Turn {
  const std::string& printed;  // the lines so far
  FakeAdbServer& fake;
  Client* client;
  AdbStandIn& standIn;
};

class ConsoleRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestNetStartup(); }

  void SetUp() override {
    AdbStandIn::SetMode("exit");  // nothing here may start a real adb server
    DeleteFileA(settingsFile_.path().c_str());
    // The phone app's port: nobody listens, the connect fails.
    deadHolder_ = TestHoldRefusingPort(&deadPort_);
    ASSERT_NE(deadHolder_, kNoSocket);
    // An adb server's port where none answers, for the runs that need one.
    deadAdbHolder_ = TestHoldRefusingPort(&deadAdbPort_);
    ASSERT_NE(deadAdbHolder_, kNoSocket);
  }

  void TearDown() override {
    TestClose(deadHolder_);
    TestClose(deadAdbHolder_);
    g_onTurn = nullptr;
    g_frontEndThread = 0;
  }

  struct Run {
    Lines lines;
    int status = -1;           // what ClientRun returned, the program's exit status
    bool endedByTest = false;  // the test had to set quit
    bool overran = false;      // the run outlasted kRunSeconds
    std::string adb;           // what the adb server saw, when it did not go as scripted
  };

  // One whole run of the console program's controller and front end, as main does it.
  // onTurn, run in every turn of the loop with the lines printed so far, returns true to
  // end the run (as an error with exit-on-error would). The controller's adb client starts
  // on adbPort (0: the scripted server's); a turn may point it elsewhere. The last cutTail
  // scripts are the tracking that a run ending at that moment starts again on the tracker
  // thread: the end's stop may come before, during or after their requests, so they are
  // not required (nothing else may come, though).
  Run RunConsole(bool autoConnect, bool exitOnError, bool withAdb, std::vector<FakeScript> scripts,
                 std::function<bool(Turn& turn)> onTurn, u16 adbPort = 0, size_t cutTail = 0) {
    Run run;
    // Each run starts from the defaults, or from the file a test put in settingsText_.
    if (settingsText_.empty()) {
      DeleteFileA(settingsFile_.path().c_str());
    } else {
      WriteFile(settingsFile_.path(), settingsText_);
    }
    size_t scriptCount = scripts.size();
    FakeAdbServer fake(std::move(scripts));
    EXPECT_TRUE(fake.listening());
    AdbStandIn standIn;
    EXPECT_TRUE(standIn.ready());
    Client* client = ClientNew();
    client->adb->port = adbPort != 0 ? adbPort : fake.port();
    if (replyTimeoutMs_ != 0) client->adb->replyTimeoutMs = replyTimeoutMs_;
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
        } else if (onTurn) {
          std::string printed = out.Text();
          Turn turn{printed, fake, client, standIn};
          if (onTurn(turn)) {
            run.endedByTest = true;
            ui->quit = 1;
          }
        }
      };
      run.status = ClientRun(client, ui, NULL, NULL);
      g_onTurn = nullptr;
      run.lines = SplitLines(out.Text());
    }
    ClientShutdown(client);
    ClientFree(client);
    free(g_connectedName);
    g_connectedName = NULL;
    DeleteCriticalSection(&g_connectedNameLock);
    fake.Stop();
    size_t required = scriptCount - cutTail;
    bool played = fake.results().size() >= required && fake.unexpectedConnections() == 0;
    for (size_t i = 0; i < fake.results().size() && i < required; ++i) {
      played = played && fake.results()[i].error.empty();
    }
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
  std::string settingsText_;
  u32 replyTimeoutMs_ = 0;  // the adb client's reply limit for the runs; 0 keeps its own
  u16 deadPort_ = 0;
  TestSocket deadHolder_ = kNoSocket;
  u16 deadAdbPort_ = 0;
  TestSocket deadAdbHolder_ = kNoSocket;
};

bool Has(const std::string& printed, const std::string& line) {
  return printed.find(line + "\n") != std::string::npos;
}

size_t Count(const std::string& printed, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = printed.find(line + "\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

// True once the line was printed after the first of the other.
bool HasAfter(const std::string& printed, const std::string& first, const std::string& then) {
  size_t at = printed.find(first + "\n");
  return at != std::string::npos && printed.find(then + "\n", at) != std::string::npos;
}

bool EndsWith(const Lines& lines, const Lines& tail) {
  return lines.size() >= tail.size() &&
         std::equal(tail.begin(), tail.end(), lines.end() - static_cast<long>(tail.size()));
}

// Ends the run once the line has stood for kGoesOnSeconds: a run that the line ended by
// itself never gets there.
std::function<bool(Turn&)> EndAfterStanding(const std::string& line, bool releaseOnIdle) {
  auto seenAt = std::make_shared<double>(0);
  auto released = std::make_shared<bool>(false);
  return [=](Turn& turn) {
    if (releaseOnIdle && !*released && Has(turn.printed, kIdle)) {
      *released = true;
      turn.fake.Release();
    }
    if (*seenAt == 0 && Has(turn.printed, line)) *seenAt = Seconds();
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
    Run run = RunConsole(false, exitOnError, true, OneRefusedConnection(deadPort_), nullptr, 0, 2);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.lines, (Lines{kDetecting, kDetectedS1, kReady, kStarting, refused, kDetectedS1,
                                kReady, kShuttingDown}));
    EXPECT_EQ(run.status, 1) << "the connection ended with an error";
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
  EXPECT_EQ(run.status, 1);

  // Without exit-on-error the run goes on waiting, tracking again after the restart delay,
  // and starts nothing, until it is ended.
  std::vector<FakeScript> again = TrackerFailsAfterNoDevice();
  again.insert(again.end(), {VersionScript(0x1f), TrackScript("")});
  bool released = false;
  run = RunConsole(false, false, true, again, [&](Turn& t) {
    if (!released && Has(t.printed, kIdle)) {
      released = true;
      t.fake.Release();
    }
    return Count(t.printed, kNotDetected) == 2;
  });
  EXPECT_TRUE(run.endedByTest) << "the run ended by itself";
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, (Lines{kDetecting, kIdle, kNotDetected, kTrackError, kIdle, kNotDetected,
                              kShuttingDown}));
}

TEST_F(ConsoleRunTest, AutoConnectModeStartsByItselfAndEndsOnlyOnAnErrorWithExitOnError) {
  // The third quiet tick in Ready starts the connection; its error ends the run.
  Run run = RunConsole(true, true, true, OneRefusedConnection(deadPort_), nullptr, 0, 2);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, (Lines{kDetectedS1, kReady, kStarting,
                              "ERROR: " + ConnectionError(WSAECONNREFUSED), kDetectedS1, kReady,
                              kShuttingDown}));
  EXPECT_EQ(run.status, 1);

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
    if (c.exitOnError) {
      EXPECT_EQ(run.status, 1);
    }
  }
}

FakeScript TrackRefused() {
  return {Expect("host:track-devices"), Send("FAIL"), SendPayload("no")};
}

// Both forwards that a start tries are refused, as when the local port is taken.
std::vector<FakeScript> ForwardRefused(u16 port) {
  return {{Expect(ForwardRequest("S1", port)), Send("FAIL"), SendPayload("cannot bind")},
          {Expect("host-usb:forward:tcp:" + std::to_string(port) + ";tcp:4081"), Send("FAIL"),
           SendPayload("cannot bind")}};
}

std::vector<FakeScript> Join(std::vector<std::vector<FakeScript>> parts) {
  std::vector<FakeScript> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// No adb server answers and the adb program starts none, so tracking cannot start: without
// -r that ends the run, in both modes, with status 1.
TEST_F(ConsoleRunTest, TrackingThatCannotStartEndsTheRunWithoutRetry) {
  for (bool autoConnect : {false, true}) {
    SCOPED_TRACE(autoConnect ? "auto-connect" : "manual");
    Run run = RunConsole(autoConnect, true, true, {}, EndAfterStanding(kAdbStartError, false),
                         deadAdbPort_);
    EXPECT_FALSE(run.endedByTest) << "the warning did not end the run";
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.status, 1);
    Lines expected = {kAdbStartError, kShuttingDown};
    if (!autoConnect) expected.insert(expected.begin() + 1, kDetecting);
    EXPECT_EQ(run.lines, expected);
  }
}

// With -r, tracking that cannot start and a tracker that ended with an error are tried
// again after the restart delay, again and again, until the server answers. A failure is
// printed once while the retries fail the same way, and again after tracking ran.
TEST_F(ConsoleRunTest, WithRetryTrackingStartsAgainUntilTheServerAnswers) {
  std::vector<FakeScript> scripts = {
      VersionScript(0x1f), TrackRefused(),  // the first start: printed
      VersionScript(0x1f), TrackRefused(),  // the first retry: not printed again
      VersionScript(0x1f),                  // the second retry runs until the test ends it
      {Expect("host:track-devices"), Send("OKAY"), SendPayload(""), Hold(), Close()},
      VersionScript(0x1f), TrackScript(kDevice)};  // the third retry
  double firstError = 0, idle = 0, secondError = 0, detected = 0;
  bool released = false;
  auto onTurn = [&](Turn& t) {
    if (firstError == 0 && Has(t.printed, kTrackError)) firstError = Seconds();
    if (idle == 0 && Has(t.printed, kIdle)) idle = Seconds();
    if (!released && idle != 0) {
      released = true;
      t.fake.Release();  // the tracking connection ends
    }
    if (secondError == 0 && Count(t.printed, kTrackError) == 2) secondError = Seconds();
    if (detected == 0 && Has(t.printed, kDetectedS1)) detected = Seconds();
    return Has(t.printed, kReady);
  };
  Run run = RunConsole(true, false, true, scripts, onTurn);
  EXPECT_TRUE(run.endedByTest);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, (Lines{kTrackError, kIdle, kNotDetected, kTrackError, kDetectedS1, kReady,
                              kShuttingDown}));
  // Two retries, each kRestartDelayMs after the failure, up to a turn late; then the
  // tracking poll's first tick.
  EXPECT_GE(idle - firstError, 4.4);
  EXPECT_LE(idle - firstError, 7.0);
  EXPECT_GE(detected - secondError, 2.4);
  EXPECT_LE(detected - secondError, 4.0);
}

// The adb server that could not be started comes back: the retry reaches it. The adb
// program was started once per attempt.
TEST_F(ConsoleRunTest, WithRetryAServerThatCouldNotBeStartedIsFoundOnceItAnswers) {
  u16 nobody = deadAdbPort_;
  size_t attempts = 0;
  auto onTurn = [&](Turn& t) {
    attempts = 0;
    for (const std::string& start : t.standIn.Starts()) {
      attempts += start.find("fork-server") != std::string::npos;
    }
    if (attempts >= 3) t.client->adb->port = t.fake.port();
    return Has(t.printed, kReady);
  };
  Run run = RunConsole(true, false, true, {VersionScript(0x1f), TrackScript(kDevice)}, onTurn,
                       nobody);
  EXPECT_TRUE(run.endedByTest);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(attempts, 3u);
  EXPECT_EQ(run.lines, (Lines{kAdbStartError, kDetectedS1, kReady, kShuttingDown}));
}

// The adb server goes away just as tracking starts: it ends the tracking connection before
// the tracker waits on it, or right after the first list. The tracker ends with its error,
// and with -r tracking starts again.
TEST_F(ConsoleRunTest, WithRetryATrackingConnectionThatEndsAtOnceIsRetried) {
  const std::string track = "host:track-devices";
  struct Case {
    const char* name;
    FakeScript script;
  } cases[] = {
      {"closed after its OKAY", {Expect(track), Send("OKAY"), Close()}},
      {"reset after its OKAY", {Expect(track), Send("OKAY"), Reset()}},
      {"closed after the first list", {Expect(track), Send("OKAY"), SendPayload(kDevice), Close()}},
      {"reset after the first list", {Expect(track), Send("OKAY"), SendPayload(kDevice), Reset()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Run run = RunConsole(true, false, true,
                         {VersionScript(0x1f), c.script, VersionScript(0x1f), TrackScript(kDevice)},
                         [](Turn& t) { return HasAfter(t.printed, kTrackError, kReady); });
    EXPECT_TRUE(run.endedByTest);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_TRUE(EndsWith(run.lines, {kTrackError, kDetectedS1, kReady, kShuttingDown}))
        << ::testing::PrintToString(run.lines);
    EXPECT_EQ(std::count(run.lines.begin(), run.lines.end(), kTrackError), 1);
  }
}

// A connection ends with an error and tracking cannot start after it: the way back presents
// the phone as ready and starts the tracker, whose failure then says that no device is
// tracked; with -r the retry reaches the server. Going back to tracking by itself, the
// program asks the server no "host:kill": it stops no server.
TEST_F(ConsoleRunTest, WithRetryTrackingThatCannotStartAfterAConnectionIsRetried) {
  std::vector<FakeScript> scripts = {
      VersionScript(0x1f), TrackScript(kDevice),
      VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", deadPort_),
      VersionRefused(),  // tracking after the connection
      VersionScript(0x1f), TrackScript(kDevice)};
  Run run = RunConsole(true, false, true, scripts,
                       [](Turn& t) { return HasAfter(t.printed, kNotDetected, kReady); });
  EXPECT_TRUE(run.endedByTest);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  EXPECT_EQ(run.lines, (Lines{kDetectedS1, kReady, kStarting,
                              "ERROR: " + ConnectionError(WSAECONNREFUSED), kDetectedS1, kReady,
                              kAdbStartError, kIdle, kNotDetected, kDetectedS1, kReady,
                              kShuttingDown}));
}

// With -a -r and a phone app that does not answer, every attempt fails the same way: the
// failure is printed once, and the Ready that the way back to tracking presents and the
// tracker's first list presents again is printed once per attempt.
TEST_F(ConsoleRunTest, WithRetryEachAttemptsSameFailureIsPrintedOnceAndNoStatusTwice) {
  std::vector<FakeScript> scripts = {VersionScript(0x1f), TrackScript(kDevice)};
  for (int attempt = 0; attempt < 3; ++attempt) {
    scripts = Join({scripts,
                    {VersionScript(0x1f), DevicesScript(kDevice), ForwardScript("S1", deadPort_),
                     VersionScript(0x1f), TrackScript(kDevice)}});
  }
  // Ends after the third attempt's way back, once its tracker's first list was presented
  // (the first quiet tick after it counts towards auto-connect), before a fourth attempt.
  Run run = RunConsole(true, false, true, scripts, [&](Turn& t) {
    return Count(t.printed, kStarting) == 3 && Count(t.printed, kReady) == 4 &&
           t.client->autoConnectTicks >= 1;
  });
  EXPECT_TRUE(run.endedByTest);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  const std::string refused = "ERROR: " + ConnectionError(WSAECONNREFUSED);
  EXPECT_EQ(run.lines, (Lines{kDetectedS1, kReady, kStarting, refused, kDetectedS1, kReady,
                              kStarting, kReady, kStarting, kReady, kShuttingDown}));
}

// A start that fails (the local port cannot be forwarded) prints its warning line by line.
// It ends the run in manual mode and, without -r, in auto-connect mode, with status 1; with
// -a -r auto-connect tries again and the same warning is not printed again.
TEST_F(ConsoleRunTest, AFailedStartEndsTheRunUnlessAutoConnectRetries) {
  const Lines warning = {kForwardError1, kForwardError2, kForwardError3};
  std::vector<FakeScript> tracking = {VersionScript(0x1f), TrackScript(kDevice)};
  std::vector<FakeScript> start = {VersionScript(0x1f), DevicesScript(kDevice)};
  std::vector<FakeScript> failedStart = Join({start, ForwardRefused(deadPort_)});
  struct Case {
    bool autoConnect;
    bool exitOnError;
  } cases[] = {{false, true}, {false, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.autoConnect ? "auto-connect" : "manual") +
                 (c.exitOnError ? "" : " with -r"));
    Run run = RunConsole(c.autoConnect, c.exitOnError, true,
                         Join({tracking, failedStart, tracking}),
                         EndAfterStanding(kForwardError3, false), 0, tracking.size());
    EXPECT_FALSE(run.endedByTest) << "the failed start did not end the run";
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.status, 1);
    Lines expected = c.autoConnect ? Lines{} : Lines{kDetecting};
    expected.insert(expected.end(), {kDetectedS1, kReady});
    expected.insert(expected.end(), warning.begin(), warning.end());
    expected.push_back(kShuttingDown);
    EXPECT_EQ(run.lines, expected);
  }

  // The second failed start prints nothing, nor the Ready after it that stands already.
  // The last list (which only it has, with a second device) ends the run once the tracking
  // poll has presented it.
  Run run = RunConsole(true, false, true,
                       Join({tracking, failedStart, tracking, failedStart,
                             {VersionScript(0x1f), TrackScript("S1\tdevice\nS2\toffline\n")}}),
                       [](Turn& t) {
                         ClientLock(t.client);
                         bool presented = ClientDeviceCount(t.client) == 2 &&
                                          t.client->selectionChanged == 0;
                         ClientUnlock(t.client);
                         return presented;
                       });
  EXPECT_TRUE(run.endedByTest);
  EXPECT_FALSE(run.overran);
  EXPECT_EQ(run.adb, "");
  Lines expected = {kDetectedS1, kReady};
  expected.insert(expected.end(), warning.begin(), warning.end());
  expected.insert(expected.end(), {kDetectedS1, kReady, kShuttingDown});
  EXPECT_EQ(run.lines, expected);
}

}  // namespace

namespace {

// The settings file's notices come as ERROR lines, one per line of the text, before the
// run's own lines; they end nothing: the manual run goes on to its connection as usual.
TEST_F(ConsoleRunTest, SettingsFileNoticesAreErrorLinesThatEndNothing) {
  struct Case {
    const char* name;
    std::string file;
    Lines notice;
  };
  const Case cases[] = {
      {"a rejected line", "listen_port = 99999999999\n",
       {"ERROR: Settings file could not be read.",
        "ERROR: The defaults are used, and the old file is kept as tclientgui.ini.bad."}},
      {"a port out of range", "listen_port = 65536\n",
       {"ERROR: Settings file: listen port out of range (1 to 65535).",
        "ERROR: The default port 4081 is used."}},
  };
  const std::string refused = "ERROR: " + ConnectionError(WSAECONNREFUSED);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settingsText_ = c.file;
    Run run = RunConsole(false, false, true, OneRefusedConnection(deadPort_), nullptr, 0, 2);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    Lines printed = c.notice;
    printed.insert(printed.end(), {kDetecting, kDetectedS1, kReady, kStarting, refused,
                                   kDetectedS1, kReady, kShuttingDown});
    EXPECT_EQ(run.lines, printed);
  }
  settingsText_.clear();
}

// With -r, a tracker that reaches "Listening for device" and then fails before its first
// list fails the same way at every retry: the error is printed once, whatever the server
// sends (nothing, a list cut short, a list longer than a reply may be).
TEST_F(ConsoleRunTest, WithRetryATrackerThatNeverHasAListPrintsItsErrorOnce) {
  replyTimeoutMs_ = 1000;  // the wait for the first list, shortened for the run
  const std::string tooLong = std::string(kAdbBufferSize + 16, 'L') + "\tdevice\n";
  struct Case {
    const char* what;
    FakeScript track;
  } cases[] = {
      {"OKAY and never a list", {Expect("host:track-devices"), Send("OKAY")}},
      {"a list cut short", {Expect("host:track-devices"), Send("OKAY"), Send("0010S1\tde"), Close()}},
      {"a list longer than a reply's limit",
       {Expect("host:track-devices"), Send("OKAY"), SendPayload(tooLong)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FakeScript> scripts;
    for (int attempt = 0; attempt < 4; ++attempt) {
      scripts.push_back(VersionScript(0x1f));
      scripts.push_back(c.track);
    }
    // Ends once the fourth attempt has begun: three failures were shown or left unshown.
    Run run = RunConsole(true, false, true, scripts,
                         [](Turn& t) { return t.fake.accepted() >= 7; }, 0, 2);
    EXPECT_TRUE(run.endedByTest);
    EXPECT_FALSE(run.overran);
    EXPECT_EQ(run.adb, "");
    EXPECT_EQ(run.lines, (Lines{kTrackError, kShuttingDown}));
  }
}

}  // namespace
