// The ADB client against the real adb server, alone and with the simulated phone
// connected to it.
#include "adb/adb_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/time.h>
#endif

#include "tests/adb/adb_live.h"
#include "tests/adb/device_texts.h"

namespace {

class AdbRealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    TestNetStartup();
    std::string why = server_.Start();
    if (why == "the adb server did not start") FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    client_ = AdbClientNew(0);
  }

  void TearDown() override {
    AdbClientFree(client_);
    server_.Stop();
  }

  LiveAdbServer server_;
  AdbClient* client_ = NULL;
};

TEST_F(AdbRealServer, Version) {
  int version = AdbGetVersion(client_);
  RecordProperty("adb_server_version", version);
  EXPECT_EQ(version, 41);  // Debian's adb 29.0.6
}

TEST_F(AdbRealServer, NoDevice) {
  ASSERT_TRUE(AdbListDevices(client_));
  EXPECT_EQ(AdbDeviceCount(client_), 0u);

  EXPECT_FALSE(AdbKeepAlive(client_, NULL));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "no devices/emulators found");
  EXPECT_FALSE(AdbGetSerialNo(client_));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "no devices/emulators found");

  // The named transport is refused, and so is the fall-back to any phone.
  StrView serial = {"nosuch", 6};
  EXPECT_FALSE(AdbRunShell(client_, &serial, "id"));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "no devices/emulators found");
  // Both forward forms fail, and this server gives no text for them.
  EXPECT_FALSE(AdbForward(client_, &serial, 40999, 4081));
  EXPECT_EQ(AdbFailMessage(client_).length, 0u);
  EXPECT_EQ(AdbSocket(client_), -1);
}

TEST_F(AdbRealServer, TrackDevicesStartsWithAnEmptyList) {
  ASSERT_TRUE(AdbTrackDevices(client_));
  timeval wait = {10, 0};
  EXPECT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(AdbDeviceCount(client_), 0u);
  timeval shortWait = {0, 300000};
  EXPECT_EQ(AdbPollDevices(client_, &shortWait), 0);  // nothing changes
  AdbClose(client_);
}

TEST_F(AdbRealServer, KillEndsTheServer) {
  EXPECT_TRUE(AdbRequestKill(client_));
  EXPECT_TRUE(WaitForPort(kLiveAdbPort, false, 10000));
  EXPECT_EQ(AdbGetVersion(client_), -1);
  EXPECT_FALSE(AdbRequestKill(client_));
}

// The real server with the simulated phone connected over TCP.
class AdbSimulatedPhone : public AdbRealServer {
 protected:
  void SetUp() override {
    AdbRealServer::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_ = TestListen(&relayPort_);
    ASSERT_NE(relay_, kNoSocket);
    std::string why = sim_.Start(relayPort_);
    if (why.compare(0, 3, "no ") == 0) GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
  }

  void TearDown() override {
    sim_.Stop();
    TestClose(relay_);
    AdbRealServer::TearDown();
  }

  // adb connect 127.0.0.1:PORT, and the server's opening as the phone saw it.
  void ConnectPhone() {
    std::string status, payload;
    ASSERT_TRUE(TestAdbRequest(kLiveAdbPort, "host:connect:" + sim_.serial(), &status, &payload,
                               true));
    ASSERT_EQ(status, "OKAY");
    EXPECT_EQ(payload, "connected to " + sim_.serial());
    ASSERT_TRUE(sim_.WaitFor("cnxn ", &cnxn_));
  }

  // Polls the list until the phone is in the "device" state.
  void WaitForPhone() {
    bool listed = true;
    bool ready = WaitUntil([&] {
      listed = AdbListDevices(client_);
      return !listed || DeviceTexts(client_) == std::vector<std::string>{sim_.serial() + "=device"};
    }, 10000, 50);
    ASSERT_TRUE(listed);
    ASSERT_TRUE(ready) << "the phone did not reach the device state";
  }

  StrView Serial() {
    serial_ = sim_.serial();
    StrView view = {serial_.data(), static_cast<u32>(serial_.size())};
    return view;
  }

  DeviceSim sim_;
  TestSocket relay_ = kNoSocket;
  u16 relayPort_ = 0;
  std::string cnxn_;
  std::string serial_;
};

TEST_F(AdbSimulatedPhone, ServerOpensWithItsVersionAndMaxPayload) {
  ConnectPhone();
  // "cnxn VERSION MAXDATA BANNER": version 0x01000001, 1 MiB.
  EXPECT_EQ(cnxn_.substr(0, 22), "cnxn 01000001 1048576 ");
  EXPECT_EQ(cnxn_.compare(22, 6, "host::"), 0) << cnxn_;
  WaitForPhone();
  EXPECT_EQ(ViewText(AdbDeviceAt(client_, 0)->state), "device");
}

TEST_F(AdbSimulatedPhone, TrackDevicesReportsThePhoneAppearing) {
  ASSERT_TRUE(AdbTrackDevices(client_));
  timeval wait = {10, 0};
  ASSERT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(AdbDeviceCount(client_), 0u);

  ConnectPhone();
  // The phone is listed as a device within 10 s, in fewer than 10 lists.
  std::vector<std::vector<std::string>> frames;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (frames.empty() || frames.back() != std::vector<std::string>{sim_.serial() + "=device"}) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    ASSERT_GT(left, 0) << "frames so far: " << frames.size();
    timeval rest = {static_cast<long>(left / 1000000), static_cast<long>(left % 1000000)};
    ASSERT_EQ(AdbPollDevices(client_, &rest), 1) << "frames so far: " << frames.size();
    frames.push_back(DeviceTexts(client_));
    ASSERT_LT(frames.size(), 10u);
  }
  EXPECT_EQ(client_->tracking, 1);
  AdbClose(client_);
  EXPECT_EQ(AdbSocket(client_), -1);
}

TEST_F(AdbSimulatedPhone, ForwardReachesThePhonePort) {
  ConnectPhone();
  WaitForPhone();
  u16 local = TestFreePort();
  StrView serial = Serial();
  ASSERT_TRUE(AdbForward(client_, &serial, local, 4081));

  TestSocket user = TestConnect(local);
  ASSERT_NE(user, kNoSocket);
  ASSERT_TRUE(TestSendAll(user, "ping"));
  ASSERT_TRUE(sim_.WaitFor("open tcp:4081", NULL));
  TestSocket app = TestAccept(relay_, 10000);
  ASSERT_NE(app, kNoSocket);
  std::string got;
  EXPECT_TRUE(TestRecvExact(app, &got, 4, 10000));
  EXPECT_EQ(got, "ping");
  ASSERT_TRUE(TestSendAll(app, "pong"));
  EXPECT_TRUE(TestRecvExact(user, &got, 4, 10000));
  EXPECT_EQ(got, "pong");
  TestClose(user);
  TestClose(app);
}

TEST_F(AdbSimulatedPhone, ForwardToABusyLocalPortFails) {
  ConnectPhone();
  WaitForPhone();
  u16 busyPort = 0;
  TestSocket busy = TestListen(&busyPort);
  ASSERT_NE(busy, kNoSocket);
  StrView serial = Serial();
  // This server refuses with FAIL as the first status ("cannot bind listener: ..."), so
  // reading only that status is enough; the host-usb attempt that follows fails too.
  EXPECT_FALSE(AdbForward(client_, &serial, busyPort, 4081));
  TestClose(busy);
}

TEST_F(AdbSimulatedPhone, ForwardWithAnUnknownSerialTriesTheUsbPhone) {
  ConnectPhone();
  WaitForPhone();
  u16 local = TestFreePort();
  StrView serial = {"nosuch", 6};
  // The phone is on TCP, so the host-usb form finds nothing either.
  EXPECT_FALSE(AdbForward(client_, &serial, local, 4081));
  EXPECT_FALSE(TestPortAccepts(local));
}

TEST_F(AdbSimulatedPhone, RunShellReachesThePhone) {
  ConnectPhone();
  WaitForPhone();
  const char* command = "am start -n org.example.tether/.MainActivity";
  StrView serial = Serial();
  EXPECT_TRUE(AdbRunShell(client_, &serial, command));
  std::string line;
  ASSERT_TRUE(sim_.WaitFor("shell ", &line));
  EXPECT_EQ(line, std::string("shell ") + command);

  // An unknown serial falls back to any phone, which is this one.
  StrView unknown = {"nosuch", 6};
  EXPECT_TRUE(AdbRunShell(client_, &unknown, "id"));
  ASSERT_TRUE(sim_.WaitFor("shell ", &line));
  EXPECT_EQ(line, "shell id");
}

TEST_F(AdbSimulatedPhone, KeepAliveOpensJdwp) {
  ConnectPhone();
  WaitForPhone();
  StrView serial = Serial();
  EXPECT_TRUE(AdbKeepAlive(client_, &serial));
  EXPECT_TRUE(sim_.WaitFor("open jdwp", NULL));
  // The only phone is also reached without its serial.
  EXPECT_TRUE(AdbKeepAlive(client_, NULL));
  EXPECT_TRUE(sim_.WaitFor("open jdwp", NULL));
  EXPECT_TRUE(AdbGetSerialNo(client_));
}

// With a second phone attached the server refuses transport-any; the keep-alive that names
// its phone still reaches that one.
TEST_F(AdbSimulatedPhone, KeepAliveReachesTheNamedPhoneOfTwo) {
  DeviceSim second;
  ASSERT_EQ(second.Start(0), "");
  ConnectPhone();
  std::string status, payload;
  ASSERT_TRUE(TestAdbRequest(kLiveAdbPort, "host:connect:" + second.serial(), &status, &payload,
                             true));
  ASSERT_EQ(status, "OKAY");
  ASSERT_TRUE(second.WaitFor("cnxn ", NULL));
  std::vector<std::string> both = {sim_.serial() + "=device", second.serial() + "=device"};
  std::vector<std::string> reversed = {both[1], both[0]};
  bool listed = true;
  ASSERT_TRUE(WaitUntil([&] {
    listed = AdbListDevices(client_);
    return !listed || DeviceTexts(client_) == both || DeviceTexts(client_) == reversed;
  }, 10000, 50));
  ASSERT_TRUE(listed);

  EXPECT_FALSE(AdbKeepAlive(client_, NULL));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "more than one device/emulator");

  std::string secondSerial = second.serial();
  StrView toSecond = {secondSerial.data(), static_cast<u32>(secondSerial.size())};
  EXPECT_TRUE(AdbKeepAlive(client_, &toSecond));
  EXPECT_TRUE(second.WaitFor("open jdwp", NULL));
  StrView toFirst = Serial();
  EXPECT_TRUE(AdbKeepAlive(client_, &toFirst));
  EXPECT_TRUE(sim_.WaitFor("open jdwp", NULL));
  EXPECT_EQ(AdbSocket(client_), -1);

  // The second phone goes away; while the server keeps it as an offline leftover it still
  // refuses transport-any.
  second.Stop();
  std::vector<std::string> leftover = {sim_.serial() + "=device", second.serial() + "=offline"};
  std::vector<std::string> leftoverReversed = {leftover[1], leftover[0]};
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitUntil([&] {
    listed = AdbListDevices(client_);
    seen = DeviceTexts(client_);
    return !listed || seen == leftover || seen == leftoverReversed;
  }, 10000, 50)) << "last list: " << ::testing::PrintToString(seen);
  ASSERT_TRUE(listed);
  EXPECT_FALSE(AdbKeepAlive(client_, NULL));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "more than one device/emulator");
  EXPECT_TRUE(AdbKeepAlive(client_, &toFirst));
  EXPECT_TRUE(sim_.WaitFor("open jdwp", NULL));
}

TEST_F(AdbSimulatedPhone, DisconnectedPhoneLeavesTheList) {
  ConnectPhone();
  WaitForPhone();
  ASSERT_TRUE(AdbTrackDevices(client_));
  timeval wait = {10, 0};
  ASSERT_EQ(AdbPollDevices(client_, &wait), 1);
  ASSERT_EQ(DeviceTexts(client_), std::vector<std::string>{sim_.serial() + "=device"});

  std::string status, payload;
  ASSERT_TRUE(TestAdbRequest(kLiveAdbPort, "host:disconnect:" + sim_.serial(), &status,
                             &payload, true));
  EXPECT_EQ(status, "OKAY");
  ASSERT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(AdbDeviceCount(client_), 0u);
  AdbClose(client_);
  EXPECT_FALSE(AdbKeepAlive(client_, NULL));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "no devices/emulators found");
}

}  // namespace
