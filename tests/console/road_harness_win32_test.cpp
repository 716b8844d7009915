// The road of the end-to-end tests without the console program: the stand-in adb.exe beside
// the program starts the real server, the simulated phone attaches and its forwarded port
// reaches the simulated phone app, frames pass the adapter's device in both directions, and
// a child started by the harness holds none of the road's sockets.
#include "tests/console/road.h"

#include <gtest/gtest.h>

namespace {

std::string StandInPath() {
  std::string path = TclientPath();
  return path.substr(0, path.find_last_of('\\') + 1) + "adb.exe";
}

class RoadHarness : public ::testing::Test {
 protected:
  Road road_;
};

// The cases that run the real adb server on port 5037.
class RoadHarnessAdb : public RoadHarness {
 protected:
  void SetUp() override {
    std::string why = road_.ClaimAdbPort(getenv("TETHER_ADB_TAKE_OVER_5037") != NULL);
    if (!why.empty()) GTEST_SKIP() << why;
  }
};

// adb.exe fork-server server, as the program runs it: the ready line on its output.
TEST_F(RoadHarnessAdb, StandInBesideTheProgramStartsTheRealServer) {
  ASSERT_TRUE(RoadFileExists(StandInPath())) << StandInPath();
  ConsoleProgram adb;
  ASSERT_TRUE(adb.Start("fork-server server", StandInPath()));
  ASSERT_TRUE(adb.Next("OK", 20000)) << adb.Transcript();
  EXPECT_TRUE(Road::ServerRunning());
  Road::KillServer();
  EXPECT_FALSE(Road::ServerRunning());
}

TEST_F(RoadHarnessAdb, AttachedPhoneForwardsToThePhoneApp) {
  ASSERT_EQ(road_.StartPhone(), "");
  ASSERT_EQ(road_.StartDevice(), "");
  ConsoleProgram adb;
  ASSERT_TRUE(adb.Start("fork-server server", StandInPath()));
  ASSERT_TRUE(adb.Next("OK", 20000)) << adb.Transcript();
  std::string why;
  ASSERT_TRUE(road_.ConnectDevice(&why)) << why;

  u16 local = TestFreePort();
  std::string status, payload;
  ASSERT_TRUE(TestAdbRequest(kLiveAdbPort,
                             "host-serial:" + road_.Serial() + ":forward:tcp:" +
                                 std::to_string(local) + ";tcp:4081",
                             &status, &payload, false));
  ASSERT_EQ(status, "OKAY");
  TestSocket s = TestConnect(local);
  ASSERT_NE(s, kNoSocket);
  // A hello that does not check out: the phone app reads it whole and closes.
  ASSERT_TRUE(TestSendAll(s, std::string(356, 'x')));
  char byte;
  EXPECT_EQ(TestRecvSome(s, &byte, 1, 10000), 0);
  TestClose(s);
  EXPECT_TRUE(road_.device().WaitFor("open tcp:4081", NULL));
  PhoneSimReport r = road_.PhoneReport();
  EXPECT_EQ(r.controlConnections, 1u);
  EXPECT_EQ(r.controlChecks, 0u);

  ASSERT_TRUE(road_.DisconnectDevice());
  WaitUntil([&] { return road_.DeviceState() == ""; }, 10000, 50);
  EXPECT_EQ(road_.DeviceState(), "");
}

TEST_F(RoadHarness, FramesPassTheAdaptersDevice) {
  std::string why = road_.AddAdapter();
  if (why.find("not running") != std::string::npos) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");
  std::string path = std::string("\\\\.\\Global\\") + kRoadAdapterGuid + ".tap";
  HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_SYSTEM, NULL);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  Frame request = EchoRequestFrame(1, 1);
  ASSERT_TRUE(road_.Inject(request));
  u8 buffer[2048];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &got, NULL));
  EXPECT_EQ(Frame(buffer, buffer + got), request);

  Frame arp = GatewayArpRequest();
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(device, arp.data(), static_cast<DWORD>(arp.size()), &written, NULL));
  Frame collected;
  ASSERT_TRUE(road_.CollectMatching([&](const Frame& f) { return f == arp; }, 5000, &collected));
  CloseHandle(device);
  EXPECT_FALSE(IsGatewayArpReply(arp));  // a request is no reply
}

// The harness's child sees its own command line on its output, and a listener that the
// harness closes refuses at once although the child still runs.
TEST_F(RoadHarness, ChildHoldsOnlyItsStandardHandles) {
  u16 port = 0;
  TestSocket listener = TestListen(&port);
  ASSERT_NE(listener, kNoSocket);
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "echo-stdin");
  ConsoleProgram child;
  ASSERT_TRUE(child.Start("-a -x", StandInPath()));
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  ASSERT_TRUE(child.Next("tclient -a -x", 10000)) << child.Transcript();
  DWORD code = 0;
  ASSERT_TRUE(child.WaitExit(10000, &code)) << child.Transcript();  // standard input: NUL
  EXPECT_EQ(code, 0u);

  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", "mute");
  ConsoleProgram lingering;
  ASSERT_TRUE(lingering.Start("", StandInPath()));
  SetEnvironmentVariableA("TETHER_ADB_STAND_IN", NULL);
  SleepFor(300);
  ASSERT_TRUE(lingering.Running());
  TestClose(listener);
  EXPECT_FALSE(TestPortAccepts(port));
}

}  // namespace
