// tclient.exe against adb servers that misbehave: one that accepts on port 5037 and never
// answers, one that resets, one whose texts hold control characters.
//
// Against the one that never answers, each request of the program ends at its limit, so the
// program says why and ends, or with -r keeps trying, rather than waiting for ever without a
// word. The stand-in adb.exe beside the program drives the real adb programs as on the road;
// no server of theirs can take the port, and their own requests wait on the silent one
// until it goes.
#include "tests/console/road.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/adb/fake_adb_server.h"
#include "tests/console/console_lines.h"

namespace {

using namespace console_lines;

// The server's version cannot be read after its start: the controller's text for that.
const char kConnectError[] = "ERROR: ADB connect failed";
// The version, the kill request and the version after the start each wait 10 s for their
// reply; stopping the server that did not quit takes up to 3 s more.
const DWORD kErrorWithinMs = 50000;
// The shutdown: the kill request waits 10 s, stopping the server up to 3 s.
const DWORD kEndAfterErrorMs = 20000;

class TclientWedgedAdbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestPortAccepts(kLiveAdbPort) && getenv("TETHER_ADB_TAKE_OVER_5037") != NULL) {
      Road::KillServer();
    }
    if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "an adb server already listens on 5037";
    ASSERT_TRUE(RoadFileExists(TclientPath())) << TclientPath();
    ASSERT_FALSE(settings_.path().empty()) << "no local application-data folder";
    // The default adb path (the stand-in beside the program) and a server stopped at exit.
    ASSERT_TRUE(settings_.Write("adb_persists = 0\n"));
    SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
    server_.reset(new FakeAdbServer({}, FakeAdbServer::kSilentToTheRest, kLiveAdbPort));
    ASSERT_TRUE(server_->listening()) << "cannot listen on 5037";
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "tclient " << args_ << " printed:\n" << tclient_.Transcript();
    tclient_.Terminate();
    server_.reset();  // the adb programs that still wait on it end with it
  }

  // Runs the program; the time of its error line.
  ::testing::AssertionResult RunToTheError(const char* args, ConsoleProgram::Line* error) {
    args_ = args;
    if (!tclient_.Start(args)) return ::testing::AssertionFailure() << "cannot run tclient";
    if (!tclient_.Next(kConnectError, kErrorWithinMs, false, error)) {
      return ::testing::AssertionFailure() << "no \"" << kConnectError << "\" within "
                                           << kErrorWithinMs << " ms";
    }
    std::cerr << "tclient" << (args[0] != '\0' ? " " : "") << args << ": the error after "
              << (error->atMs - tclient_.startedMs()) << " ms\n";
    return ::testing::AssertionSuccess();
  }

  SettingsFile settings_;
  std::unique_ptr<FakeAdbServer> server_;
  ConsoleProgram tclient_;
  std::string args_;
};

TEST_F(TclientWedgedAdbServer, TheProgramSaysWhyAndEndsWithStatusOne) {
  ConsoleProgram::Line error;
  ASSERT_TRUE(RunToTheError("", &error));
  DWORD code = 99;
  ASSERT_TRUE(tclient_.WaitExit(kEndAfterErrorMs, &code)) << "the program did not end";
  u64 endMs = RoadNowMs();
  std::cerr << "the end after " << (endMs - tclient_.startedMs()) << " ms\n";
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(tclient_.Texts(), (std::vector<std::string>{kConnectError, kDetecting, kShuttingDown}));
  EXPECT_EQ(tclient_.ErrorOutput(), "");
}

// With -a -r the failure is shown and tracking is tried again: the next attempt asks the
// silent server again, and the program goes on.
TEST_F(TclientWedgedAdbServer, WithRetryTheProgramShowsTheErrorAndTriesAgain) {
  ConsoleProgram::Line error;
  ASSERT_TRUE(RunToTheError("-a -r", &error));
  int askedBefore = server_->silentAccepted();
  EXPECT_TRUE(WaitUntil([&] { return server_->silentAccepted() > askedBefore; }, 10000, 50))
      << "no second attempt";
  EXPECT_TRUE(tclient_.Running());
  EXPECT_EQ(tclient_.Texts(), (std::vector<std::string>{"INFO: Enabling auto-connect",
                                                        "INFO: Disabling exit on error",
                                                        kConnectError}));
}

// A scripted adb server on 5037 that answers both forward requests of the start with a
// connection reset: the start fails with its own text, and no session is tried.
TEST(TclientResetAdbServer, AForwardAnsweredByAResetIsAForwardFailure) {
  if (TestPortAccepts(kLiveAdbPort) && getenv("TETHER_ADB_TAKE_OVER_5037") != NULL) {
    Road::KillServer();
  }
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "an adb server already listens on 5037";
  SettingsFile settings;
  ASSERT_TRUE(settings.Write("adb_persists = 1\n"));
  const std::string kList = "S1\tdevice\n";
  FakeAdbServer server({{Expect("host:version"), Send("OKAY"), SendPayload("001f")},
                        {Expect("host:track-devices"), Send("OKAY"), SendPayload(kList)},
                        {Expect("host:version"), Send("OKAY"), SendPayload("001f")},
                        {Expect("host:devices"), Send("OKAY"), SendPayload(kList)},
                        {Expect("host-serial:S1:forward:tcp:4081;tcp:4081"), Reset()},
                        {Expect("host-usb:forward:tcp:4081;tcp:4081"), Reset()}},
                       FakeAdbServer::kCloseTheRest, kLiveAdbPort);
  ASSERT_TRUE(server.listening()) << "cannot listen on 5037";
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  ConsoleProgram tclient;
  ASSERT_TRUE(tclient.Start(""));
  EXPECT_TRUE(tclient.Next(kForwardError1, 30000)) << tclient.Transcript();
  DWORD code = 99;
  ASSERT_TRUE(tclient.WaitExit(kEndAfterErrorMs, &code)) << tclient.Transcript();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(tclient.Count("ERROR: Device connection error"), 0u) << tclient.Transcript();
  server.Stop();
  ASSERT_EQ(server.results().size(), 6u) << "the forward's fallback was not asked";
  for (const FakeConnectionResult& r : server.results()) EXPECT_EQ(r.error, "");
}

// The first control byte of the output that the program did not write itself (its lines
// end in CR LF), with its position; "" when there is none. C1 controls count as the UTF-8
// letters that carry them.
std::string ForeignControl(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    bool lineEnd = c == '\n' || (c == '\r' && i + 1 < out.size() && out[i + 1] == '\n');
    bool c1 = c == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) <= 0x9F;
    if (((c < 0x20 || c == 0x7F) && !lineEnd) || c1) {
      char what[64];
      snprintf(what, sizeof what, "byte 0x%02x at %u", c, static_cast<unsigned>(i));
      return what;
    }
  }
  return "";
}

// A scripted adb server that lists a serial of terminal sequences (a title, a colour, a
// backspace, DEL and the C1 control U+009B) and fails the forward with such a text: the
// program's output to a pipe carries none of their control bytes, and the rest of the
// serial as it was.
TEST(TclientHostileAdbServer, ControlCharactersOfTheServerNeverReachTheOutput) {
  if (TestPortAccepts(kLiveAdbPort) && getenv("TETHER_ADB_TAKE_OVER_5037") != NULL) {
    Road::KillServer();
  }
  if (TestPortAccepts(kLiveAdbPort)) GTEST_SKIP() << "an adb server already listens on 5037";
  SettingsFile settings;
  ASSERT_TRUE(settings.Write("adb_persists = 1\n"));
  const std::string kSerial = "\x1b]0;PWNED-TITLE\x07\x1b[31mR3D\x08\x7f\xC2\x9b";
  const std::string kShown = "\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D\\x08\\x7f\\x9b";
  const std::string kList = kSerial + "\tdevice\n";
  const std::string kFailText = "\x1b]0;FAIL\x07\x1b[2J\x9b\xC2\x85!";
  const std::string kFail = "FAIL" + HexLength(kFailText.size()) + kFailText;
  FakeAdbServer server({{Expect("host:version"), Send("OKAY"), SendPayload("001f")},
                        {Expect("host:track-devices"), Send("OKAY"), SendPayload(kList)},
                        {Expect("host:version"), Send("OKAY"), SendPayload("001f")},
                        {Expect("host:devices"), Send("OKAY"), SendPayload(kList)},
                        {Expect("host-serial:" + kSerial + ":forward:tcp:4081;tcp:4081"),
                         Send(kFail)},
                        {Expect("host-usb:forward:tcp:4081;tcp:4081"), Send(kFail)}},
                       FakeAdbServer::kCloseTheRest, kLiveAdbPort);
  ASSERT_TRUE(server.listening()) << "cannot listen on 5037";
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  ConsoleProgram tclient;
  ASSERT_TRUE(tclient.Start(""));
  EXPECT_TRUE(tclient.Next("INFO: Detected device: " + kShown, 30000)) << tclient.Transcript();
  EXPECT_TRUE(tclient.Next(kForwardError1, 30000)) << tclient.Transcript();
  DWORD code = 99;
  ASSERT_TRUE(tclient.WaitExit(kEndAfterErrorMs, &code)) << tclient.Transcript();
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(ForeignControl(tclient.Output()), "") << tclient.Transcript();
  server.Stop();
  ASSERT_EQ(server.results().size(), 6u) << "the forward's fallback was not asked";
  for (const FakeConnectionResult& r : server.results()) EXPECT_EQ(r.error, "");
}

}  // namespace
