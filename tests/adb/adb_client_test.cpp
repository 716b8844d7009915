// The ADB client against a scripted smart-socket server on a free loopback port.
#include "adb/adb_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include "tests/adb/fake_adb_server.h"
#include "tests/adb/device_texts.h"
#include "tests/common/fatal_capture.h"
#include "tests/common/free_watch.h"

namespace {

class AdbClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AdbClientFree(client_);
    client_ = NULL;
  }

  // Starts the fake with the scripts and points a new client at it.
  FakeAdbServer& Serve(std::vector<FakeScript> scripts) {
    server_.reset(new FakeAdbServer(std::move(scripts)));
    EXPECT_TRUE(server_->listening());
    AdbClientFree(client_);
    client_ = AdbClientNew(server_->port());
    return *server_;
  }

  // Stops the fake and checks that it saw only scripted connections and requests.
  const std::vector<FakeConnectionResult>& Finish() {
    server_->Stop();
    for (const FakeConnectionResult& r : server_->results()) EXPECT_EQ(r.error, "");
    EXPECT_EQ(server_->unexpectedConnections(), 0);
    return server_->results();
  }

  std::unique_ptr<FakeAdbServer> server_;
  AdbClient* client_ = NULL;
};

TEST(AdbClientBasics, NewAndFree) {
  AdbClient* client = AdbClientNew(0);
  EXPECT_EQ(client->port, kAdbDefaultPort);
  EXPECT_EQ(AdbSocket(client), -1);
  EXPECT_EQ(AdbDeviceCount(client), 0u);
  EXPECT_EQ(AdbFailMessage(client).data, nullptr);
  EXPECT_EQ(client->devices->capacity, 8u);
  EXPECT_EQ(client->connectTimeoutMs, kAdbConnectTimeoutMs);
  EXPECT_EQ(client->replyTimeoutMs, kAdbReplyTimeoutMs);
  EXPECT_EQ(client->shellOutputTimeoutMs, kAdbShellOutputTimeoutMs);
  AdbClientFree(client);
  AdbClientFree(NULL);

  client = AdbClientNew(4321);
  EXPECT_EQ(client->port, 4321);
  AdbClientFree(client);
}

TEST(AdbClientBasics, NoServerListening) {
  u16 port = 0;
  TestSocket holder = TestHoldRefusingPort(&port);
  ASSERT_NE(holder, kNoSocket);
  AdbClient* client = AdbClientNew(port);
  StrView serial = {"S", 1};
  EXPECT_EQ(AdbGetVersion(client), -1);
  EXPECT_FALSE(AdbRequestKill(client));
  EXPECT_FALSE(AdbListDevices(client));
  EXPECT_FALSE(AdbTrackDevices(client));
  EXPECT_EQ(AdbPollDevices(client, NULL), -1);
  EXPECT_FALSE(AdbKeepAlive(client, &serial));
  EXPECT_FALSE(AdbKeepAlive(client, NULL));
  EXPECT_FALSE(AdbRunShell(client, &serial, "id"));
  EXPECT_FALSE(AdbForward(client, &serial, 1, 2));
  EXPECT_FALSE(AdbGetSerialNo(client));
  EXPECT_EQ(AdbSocket(client), -1);
  EXPECT_EQ(client->tracking, 0);
  AdbClientFree(client);
  TestClose(holder);
}

TEST_F(AdbClientTest, RequestIsFramedWithLowercaseHexLength) {
  Serve({{Expect("host:version"), Send("OKAY"), SendPayload("0029")}});
  EXPECT_EQ(AdbGetVersion(client_), 41);
  EXPECT_EQ(AdbSocket(client_), -1);
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].headers, std::vector<std::string>{"000c"});
  EXPECT_TRUE(results[0].clientClosed);
}

TEST_F(AdbClientTest, VersionPayloads) {
  struct Case {
    std::string payload;
    int version;
  } cases[] = {
      {"0029", 41},
      {"001f", 31},
      {"", 0},
      {std::string(1020, '0') + "029", 41},  // 1023 bytes, the longest read
      {std::string(1021, '0') + "029", -1},  // 1024 bytes
      {"ffffffffff", -1},                    // beyond an int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    Serve({{Expect("host:version"), Send("OKAY"), SendPayload(c.payload)}});
    EXPECT_EQ(AdbGetVersion(client_), c.version);
    EXPECT_EQ(AdbSocket(client_), -1);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].clientClosed);
  }
}

TEST_F(AdbClientTest, FailTextIsKeptUntilTheNextStatus) {
  Serve({{Expect("host:version"), Send("FAIL"), SendPayload("server says no")},
         {Expect("host:version"), Send("OKAY"), SendPayload("0029")}});
  EXPECT_EQ(AdbGetVersion(client_), -1);
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "server says no");
  EXPECT_EQ(AdbFailMessage(client_).data, client_->failText);
  EXPECT_EQ(AdbGetVersion(client_), 41);
  EXPECT_EQ(AdbFailMessage(client_).data, nullptr);
  EXPECT_EQ(AdbFailMessage(client_).length, 0u);
  Finish();
}

TEST_F(AdbClientTest, FailTextLimits) {
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {"", true},
      {std::string(1024, 'x'), true},
      {std::string(1025, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.size());
    Serve({{Expect("host:devices"), Send("FAIL"), SendPayload(c.text)}});
    EXPECT_FALSE(AdbListDevices(client_));
    StrView fail = AdbFailMessage(client_);
    if (c.kept) {
      EXPECT_EQ(fail.data, client_->failText);
      EXPECT_EQ(ViewText(fail), c.text);
    } else {
      EXPECT_EQ(fail.data, nullptr);
    }
    EXPECT_TRUE(Finish()[0].clientClosed);
  }
}

TEST_F(AdbClientTest, StatusOtherThanOkayOrFailIsAFailure) {
  Serve({{Expect("host:get-serialno"), Send("OKEY")},
         {Expect("host:get-serialno"), Send("OK"), Close()},
         {Expect("host:get-serialno"), Send("OKAY")}});
  EXPECT_FALSE(AdbGetSerialNo(client_));
  EXPECT_FALSE(AdbGetSerialNo(client_));
  EXPECT_TRUE(AdbGetSerialNo(client_));
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].clientClosed);
  EXPECT_TRUE(results[2].clientClosed);
}

TEST_F(AdbClientTest, ResetWhileTheKillStatusIsReadCountsAsOkay) {
  Serve({{Expect("host:kill"), Reset()},
         {Expect("host:kill"), Send("OKAY"), Close()},
         {Expect("host:kill"), Close()},
         {Expect("host:kill"), Send("FAIL"), SendPayload("no")}});
  EXPECT_TRUE(AdbRequestKill(client_));
  EXPECT_TRUE(AdbRequestKill(client_));
  EXPECT_FALSE(AdbRequestKill(client_));  // an orderly end of stream is no answer
  EXPECT_FALSE(AdbRequestKill(client_));
  EXPECT_EQ(AdbSocket(client_), -1);
  Finish();
}

// Only the kill request takes a reset for OKAY (the server quits); for every other
// request a reset where its status belongs is that request's failure, and a forward or a
// shell goes on to its second form as on any other failure.
TEST_F(AdbClientTest, ResetDuringTheStatusOfEveryOtherRequestIsAFailure) {
  StrView serial = {"S", 1};
  struct Case {
    const char* name;
    std::vector<FakeScript> scripts;
    std::function<bool(AdbClient*)> request;
    bool result;
  } cases[] = {
      {"version", {{Expect("host:version"), Reset()}},
       [](AdbClient* c) { return AdbGetVersion(c) != -1; }, false},
      {"devices", {{Expect("host:devices"), Reset()}},
       [](AdbClient* c) { return AdbListDevices(c); }, false},
      {"track-devices", {{Expect("host:track-devices"), Reset()}},
       [](AdbClient* c) { return AdbTrackDevices(c) || c->tracking != 0; }, false},
      {"get-serialno", {{Expect("host:get-serialno"), Reset()}},
       [](AdbClient* c) { return AdbGetSerialNo(c); }, false},
      {"forward, both forms",
       {{Expect("host-serial:S:forward:tcp:1;tcp:2"), Reset()},
        {Expect("host-usb:forward:tcp:1;tcp:2"), Reset()}},
       [&](AdbClient* c) { return AdbForward(c, &serial, 1, 2); }, false},
      {"forward, the first form, then the USB one works",
       {{Expect("host-serial:S:forward:tcp:1;tcp:2"), Reset()},
        {Expect("host-usb:forward:tcp:1;tcp:2"), Send("OKAY")}},
       [&](AdbClient* c) { return AdbForward(c, &serial, 1, 2); }, true},
      {"keep-alive, the transport", {{Expect("host:transport:S"), Reset()}},
       [&](AdbClient* c) { return AdbKeepAlive(c, &serial); }, false},
      {"keep-alive, jdwp",
       {{Expect("host:transport-any"), Send("OKAY"), Expect("jdwp"), Reset()}},
       [](AdbClient* c) { return AdbKeepAlive(c, NULL); }, false},
      {"shell, the named transport, then any phone",
       {{Expect("host:transport:S"), Reset()},
        {Expect("host:transport-any"), Send("OKAY"), Expect("shell:id"), Send("OKAY"),
         Close()}},
       [&](AdbClient* c) { return AdbRunShell(c, &serial, "id"); }, true},
      {"shell, both transports",
       {{Expect("host:transport:S"), Reset()}, {Expect("host:transport-any"), Reset()}},
       [&](AdbClient* c) { return AdbRunShell(c, &serial, "id"); }, false},
      {"shell, the shell request",
       {{Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Reset()}},
       [&](AdbClient* c) { return AdbRunShell(c, &serial, "id"); }, false},
      {"kill", {{Expect("host:kill"), Reset()}},
       [](AdbClient* c) { return AdbRequestKill(c); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.scripts);
    EXPECT_EQ(c.request(client_), c.result);
    EXPECT_EQ(AdbSocket(client_), -1);
    // Every scripted connection was made: the second forms were sent.
    EXPECT_EQ(Finish().size(), c.scripts.size());
  }
}

TEST_F(AdbClientTest, DevicesOkayThenCloseWithoutPayloadFails) {
  Serve({{Expect("host:devices"), Send("OKAY"), Close()},
         {Expect("host:devices"), Send("OKAY00"), Close()},
         {Expect("host:devices"), Send("OKAY0010abc"), Close()}});
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_EQ(AdbSocket(client_), -1);
  Finish();
}

TEST_F(AdbClientTest, DevicesListIsParsed) {
  Serve({{Expect("host:devices"), Send("OKAY"),
          SendPayload("0123456789ABCDEF\tdevice\nemulator-5554\toffline\n")},
         {Expect("host:devices"), Send("OKAY"), SendPayload("")}});
  ASSERT_TRUE(AdbListDevices(client_));
  EXPECT_EQ(DeviceTexts(client_),
            (std::vector<std::string>{"0123456789ABCDEF=device", "emulator-5554=offline"}));
  EXPECT_EQ(AdbDeviceAt(client_, 0)->serial.data, client_->listBuffer);
  ASSERT_TRUE(AdbListDevices(client_));
  EXPECT_EQ(AdbDeviceCount(client_), 0u);
  EXPECT_EQ(client_->devices->count, 2u);  // entries stay for reuse
  const auto& results = Finish();
  EXPECT_TRUE(results[0].clientClosed);
  EXPECT_TRUE(results[1].clientClosed);
}

// Entries of 16 bytes ("serialNNNNN\tdev\n"), padded with newlines to the exact size.
std::string ListOfSize(size_t size, u32* devices) {
  std::string list;
  *devices = 0;
  while (list.size() + 16 <= size) {
    char line[32];
    snprintf(line, sizeof line, "serial%05u\tdev\n", *devices);
    list += line;
    ++*devices;
  }
  list.append(size - list.size(), '\n');
  return list;
}

TEST_F(AdbClientTest, DevicesPayloadLimit) {
  u32 devices = 0;
  std::string exact = ListOfSize(1024, &devices);
  ASSERT_EQ(exact.size(), 1024u);
  Serve({{Expect("host:devices"), Send("OKAY"), SendPayload(exact)}});
  ASSERT_TRUE(AdbListDevices(client_));
  EXPECT_EQ(AdbDeviceCount(client_), devices);
  char last[32];
  snprintf(last, sizeof last, "serial%05u=dev", devices - 1);
  EXPECT_EQ(DeviceTexts(client_).back(), last);
  Finish();

  std::string tooLong = exact + "x";
  Serve({{Expect("host:devices"), Send("OKAY"), SendPayload(tooLong)}});
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_EQ(AdbSocket(client_), -1);
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].clientClosed);  // closed without reading the payload
}

TEST(AdbParseDevices, PairingRules) {
  struct Case {
    const char* name;
    std::string payload;
    bool result;
    std::vector<std::string> devices;
  } cases[] = {
      {"two lines", "A\tdevice\nB\toffline\n", true, {"A=device", "B=offline"}},
      {"last state missing", "A\tdevice\nB\t\n", true, {"A=device"}},
      {"last state missing, no newline", "A\tdevice\nB", true, {"A=device"}},
      {"single token", "A", false, {}},
      {"single token and separators", "\n A \t", false, {}},
      {"empty", "", true, {}},
      {"only separators", " \f\n\r\t\v", true, {}},
      {"pairs across lines", "A\nB C\tD\n", true, {"A=B", "C=D"}},
      {"runs of separators and CRLF", "\r\n  A \t\t device \r\n\r\nB\vrecovery\f", true,
       {"A=device", "B=recovery"}},
      {"three tokens", "A device B", true, {"A=device"}},
  };
  AdbClient* client = AdbClientNew(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdbParseDevices(client, c.payload.data(), static_cast<u32>(c.payload.size())),
              c.result);
    EXPECT_EQ(DeviceTexts(client), c.devices);
  }
  AdbClientFree(client);
}

TEST(AdbParseDevices, EntriesAreReusedAndIndexIsCheckedAgainstTheLiveCount) {
  AdbClient* client = AdbClientNew(0);
  std::string many;
  for (int i = 0; i < 10; ++i) many += "S" + std::to_string(i) + "\tdevice\n";
  ASSERT_TRUE(AdbParseDevices(client, many.data(), static_cast<u32>(many.size())));
  EXPECT_EQ(AdbDeviceCount(client), 10u);
  EXPECT_EQ(client->devices->count, 10u);
  EXPECT_EQ(client->devices->capacity, 16u);
  const AdbDevice* first = AdbDeviceAt(client, 0);

  std::string one = "X\tunauthorized\n";
  ASSERT_TRUE(AdbParseDevices(client, one.data(), static_cast<u32>(one.size())));
  EXPECT_EQ(AdbDeviceCount(client), 1u);
  EXPECT_EQ(client->devices->count, 10u);
  EXPECT_EQ(AdbDeviceAt(client, 0), first);  // the same entry, overwritten
  EXPECT_EQ(DeviceTexts(client), std::vector<std::string>{"X=unauthorized"});
  EXPECT_CHECK_FAILS(AdbDeviceAt(client, 1));
  // Freeing the client frees the stale entries too.
  free_watch::Reset();
  std::vector<void*> entries(client->devices->items, client->devices->items + 10);
  for (void* entry : entries) free_watch::Watch(entry);
  AdbClientFree(client);
  for (void* entry : entries) EXPECT_EQ(free_watch::Frees(entry), 1);
}

TEST(AdbReadHexPayload, CapacityOfFourOrLessIsAFailedCheck) {
  char buffer[8];
  EXPECT_CHECK_FAILS(AdbReadHexPayload(-1, buffer, 4));
}

TEST_F(AdbClientTest, TrackDevicesStream) {
  FakeAdbServer& server = Serve({{Expect("host:track-devices"), Send("OKAY"),
                                  SendPayload("A\tdevice\n"),
                                  SendPayload("A\tdevice\nB\tunauthorized\n"), Hold(),
                                  SendPayload(""), SendPayload("B\tdevice\n"), Hold(), Close()}});
  ASSERT_TRUE(AdbTrackDevices(client_));
  EXPECT_EQ(client_->tracking, 1);
  EXPECT_NE(AdbSocket(client_), -1);
  ASSERT_TRUE(AdbTrackDevices(client_));  // sends nothing

  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
  timeval wait = {5, 0};
  EXPECT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(DeviceTexts(client_), (std::vector<std::string>{"A=device", "B=unauthorized"}));
  timeval shortWait = {0, 100000};
  EXPECT_EQ(AdbPollDevices(client_, &shortWait), 0);  // nothing was sent
  EXPECT_EQ(client_->tracking, 1);

  server.Release();
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);  // 0000: an empty list
  EXPECT_EQ(AdbDeviceCount(client_), 0u);
  EXPECT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"B=device"});

  server.Release();
  EXPECT_EQ(AdbPollDevices(client_, &wait), -1);  // the server closed
  EXPECT_EQ(AdbSocket(client_), -1);
  EXPECT_EQ(client_->tracking, 0);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"B=device"});  // last list kept
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].requests, std::vector<std::string>{"host:track-devices"});
}

TEST_F(AdbClientTest, TrackDevicesFailures) {
  Serve({{Expect("host:track-devices"), Send("FAIL"), SendPayload("busy")},
         {Expect("host:track-devices"), Send("OKAY"), Send("0401")},
         {Expect("host:track-devices"), Send("OKAY"), SendPayload("lonely")},
         {Expect("host:track-devices"), Send("OKAY")}});
  EXPECT_FALSE(AdbTrackDevices(client_));
  EXPECT_EQ(client_->tracking, 0);
  EXPECT_EQ(AdbSocket(client_), -1);

  ASSERT_TRUE(AdbTrackDevices(client_));
  EXPECT_EQ(AdbPollDevices(client_, NULL), -1);  // a list above 1024 bytes
  EXPECT_EQ(AdbSocket(client_), -1);

  ASSERT_TRUE(AdbTrackDevices(client_));
  EXPECT_EQ(AdbPollDevices(client_, NULL), -1);  // a serial without a state
  EXPECT_EQ(client_->tracking, 0);

  ASSERT_TRUE(AdbTrackDevices(client_));
  AdbClose(client_);
  EXPECT_EQ(client_->tracking, 0);
  EXPECT_EQ(AdbSocket(client_), -1);
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 4u);
  for (const FakeConnectionResult& r : results) EXPECT_TRUE(r.clientClosed);
}

// Lengths as a hostile or broken server may send them. The four characters are read as
// strtoul reads base 16: leading blanks, a sign and a 0x prefix are taken, the first other
// byte ends the number, and a minus wraps it beyond every limit.
std::string Padded(const std::string& list, size_t size) {
  return list + std::string(size - list.size(), '\n');
}

TEST_F(AdbClientTest, HostileLengthsOfTheDeviceList) {
  struct Case {
    const char* length;
    std::string body;  // the bytes behind the four characters
    bool ok;
    std::vector<std::string> devices;
  } cases[] = {
      {"-001", "A\tdevice\n", false, {}},
      {"+3ff", Padded("A\tdevice\n", 1023), true, {"A=device"}},
      {" 1f ", Padded("B\toffline\n", 31), true, {"B=offline"}},
      {"1f\tx", Padded("B\toffline\n", 31), true, {"B=offline"}},
      {"0x10", Padded("C\tdevice\n", 16), true, {"C=device"}},
      {"zzzz", "D\tdevice\n", true, {}},
      {"0401", Padded("E\tdevice\n", 1025), false, {}},
      {"ffff", Padded("F\tdevice\n", 2000), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Serve({{Expect("host:devices"), Send("OKAY"), Send(c.length + c.body)}});
    EXPECT_EQ(AdbListDevices(client_), c.ok);
    if (c.ok) {
      EXPECT_EQ(DeviceTexts(client_), c.devices);
    }
    EXPECT_EQ(AdbSocket(client_), -1);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].clientClosed);
  }
}

TEST_F(AdbClientTest, HostileLengthsOnTheTrackingConnection) {
  // One list after another in the forms that parse; a wrapped length ends the stream.
  Serve({{Expect("host:track-devices"), Send("OKAY"), Send("0x10" + Padded("C\tdevice\n", 16)),
          Send(" 1f " + Padded("B\toffline\n", 31)), Send("zzzz"),
          Send("+3ff" + Padded("A\tdevice\nB\tdevice\n", 1023)), Send("-001A\tdevice\n")}});
  ASSERT_TRUE(AdbTrackDevices(client_));
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"C=device"});
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"B=offline"});
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(AdbDeviceCount(client_), 0u);
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(DeviceTexts(client_), (std::vector<std::string>{"A=device", "B=device"}));
  EXPECT_EQ(AdbPollDevices(client_, NULL), -1);
  EXPECT_EQ(AdbSocket(client_), -1);
  EXPECT_EQ(client_->tracking, 0);
  Finish();
}

TEST_F(AdbClientTest, HostileVersionAndFailTexts) {
  Serve({{Expect("host:version"), Send("OKAY"), Send("0x040029")},
         {Expect("host:version"), Send("OKAY"), Send("-001" + std::string(8, '0'))},
         {Expect("host:version"), Send("OKAY"), Send("+3ff" + std::string(1023, '0'))},
         {Expect("host:devices"), Send("FAIL"), Send("0x05gone!")},
         {Expect("host:devices"), Send("FAIL"), Send("-001no")}});
  EXPECT_EQ(AdbGetVersion(client_), 41);  // 0x04: four bytes, 0029
  EXPECT_EQ(AdbGetVersion(client_), -1);
  EXPECT_EQ(AdbGetVersion(client_), 0);  // 1023 zeros, the longest version read
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "gone!");
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_EQ(AdbFailMessage(client_).data, nullptr);  // the wrapped length read nothing
  Finish();
}

// The keep-alive names its phone: a server that lists a second device (an offline
// leftover of a phone included) refuses transport-any.
TEST_F(AdbClientTest, KeepAliveGoesToTheNamedPhone) {
  StrView serial = {"0123ABCxyz", 7};  // a view: only its bytes count
  Serve({{Expect("host:transport:0123ABC"), Send("OKAY"), Expect("jdwp"), Send("OKAY"),
          SendPayload("1234\n")},
         {Expect("host:transport:0123ABC"), Send("OKAY"), Expect("jdwp"), Send("FAIL"),
          SendPayload("closed")},
         {Expect("host:transport:0123ABC"), Send("FAIL"),
          SendPayload("device '0123ABC' not found")}});
  EXPECT_TRUE(AdbKeepAlive(client_, &serial));
  EXPECT_FALSE(AdbKeepAlive(client_, &serial));
  // A refused serial is not tried again on whichever phone the server would pick.
  EXPECT_FALSE(AdbKeepAlive(client_, &serial));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "device '0123ABC' not found");
  EXPECT_EQ(AdbSocket(client_), -1);
  // A request that does not fit the buffer is not sent at all.
  std::string longSerial(kAdbBufferSize - strlen("host:transport:"), 's');
  StrView tooLong = {longSerial.data(), static_cast<u32>(longSerial.size())};
  EXPECT_FALSE(AdbKeepAlive(client_, &tooLong));
  const auto& results = Finish();  // no connection beyond the three
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].requests, (std::vector<std::string>{"host:transport:0123ABC", "jdwp"}));
  EXPECT_EQ(results[2].requests, std::vector<std::string>{"host:transport:0123ABC"});
  for (const FakeConnectionResult& r : results) EXPECT_TRUE(r.clientClosed);
}

// Without a serial (manual forwarding names none) the only phone is meant.
TEST_F(AdbClientTest, KeepAliveWithoutASerialGoesToAnyPhone) {
  FakeScript any = {Expect("host:transport-any"), Send("OKAY"), Expect("jdwp"), Send("OKAY")};
  Serve({any, any,
         {Expect("host:transport-any"), Send("FAIL"), SendPayload("more than one device/emulator")}});
  StrView empty = {"S1", 0};
  EXPECT_TRUE(AdbKeepAlive(client_, NULL));
  EXPECT_TRUE(AdbKeepAlive(client_, &empty));
  EXPECT_FALSE(AdbKeepAlive(client_, NULL));
  EXPECT_EQ(ViewText(AdbFailMessage(client_)), "more than one device/emulator");
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].requests, (std::vector<std::string>{"host:transport-any", "jdwp"}));
  EXPECT_EQ(results[1].requests, (std::vector<std::string>{"host:transport-any", "jdwp"}));
  for (const FakeConnectionResult& r : results) EXPECT_TRUE(r.clientClosed);
}

TEST_F(AdbClientTest, RunShellOnTheNamedPhone) {
  Serve({{Expect("host:transport:0123ABC"), Send("OKAY"),
          Expect("shell:am start -n app/.Main"), Send("OKAY"),
          Send(std::string(5000, 'o')), Close()}});
  StrView serial = {"0123ABCxyz", 7};  // a view: only its bytes count
  EXPECT_TRUE(AdbRunShell(client_, &serial, "am start -n app/.Main"));
  EXPECT_EQ(AdbSocket(client_), -1);
  ASSERT_EQ(Finish().size(), 1u);
}

TEST_F(AdbClientTest, RunShellFallsBackToAnyPhone) {
  Serve({{Expect("host:transport:gone"), Send("FAIL"), SendPayload("device 'gone' not found")},
         {Expect("host:transport-any"), Send("OKAY"), Expect("shell:id"), Send("OKAY"),
          Send("uid=2000(shell)\n"), Close()}});
  StrView serial = {"gone", 4};
  EXPECT_TRUE(AdbRunShell(client_, &serial, "id"));
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].clientClosed);
}

TEST_F(AdbClientTest, RunShellFailures) {
  StrView serial = {"S", 1};
  // Both transports refused.
  Serve({{Expect("host:transport:S"), Send("FAIL"), SendPayload("x")},
         {Expect("host:transport-any"), Send("FAIL"), SendPayload("none")}});
  EXPECT_FALSE(AdbRunShell(client_, &serial, "id"));
  EXPECT_EQ(Finish().size(), 2u);

  // The shell request refused.
  Serve({{Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Send("FAIL"),
          SendPayload("closed")}});
  EXPECT_FALSE(AdbRunShell(client_, &serial, "id"));
  EXPECT_TRUE(Finish()[0].clientClosed);
}

TEST_F(AdbClientTest, RunShellCommandLengthLimit) {
  StrView serial = {"S", 1};
  std::string longest(1023 - 6, 'c');  // "shell:" + 1017 characters
  Serve({{Expect("host:transport:S"), Send("OKAY"), Expect("shell:" + longest), Send("OKAY"),
          Close()}});
  EXPECT_TRUE(AdbRunShell(client_, &serial, longest.c_str()));
  Finish();

  std::string tooLong = longest + "c";
  Serve({{Expect("host:transport:S"), Send("OKAY")}});
  EXPECT_FALSE(AdbRunShell(client_, &serial, tooLong.c_str()));
  EXPECT_EQ(AdbSocket(client_), -1);
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].requests, std::vector<std::string>{"host:transport:S"});
  EXPECT_TRUE(results[0].clientClosed);
}

TEST_F(AdbClientTest, SerialTooLongConnectsNowhere) {
  std::string longSerial(1024 - 15, 's');  // "host:transport:" + serial is 1024 characters
  StrView serial = {longSerial.data(), static_cast<u32>(longSerial.size())};
  Serve({});
  EXPECT_FALSE(AdbRunShell(client_, &serial, "id"));
  EXPECT_FALSE(AdbForward(client_, &serial, 1, 2));
  EXPECT_EQ(Finish().size(), 0u);
}

TEST_F(AdbClientTest, ForwardToTheNamedPhone) {
  Serve({{Expect("host-serial:0123ABC:forward:tcp:40810;tcp:4081"), Send("OKAY"),
          SendPayload("")}});
  StrView serial = {"0123ABC", 7};
  EXPECT_TRUE(AdbForward(client_, &serial, 40810, 4081));
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].clientClosed);
}

TEST_F(AdbClientTest, ForwardFallsBackToTheUsbPhone) {
  StrView serial = {"gone", 4};
  struct Case {
    std::string secondStatus;
    bool result;
  } cases[] = {{"OKAY", true}, {"FAIL0000", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secondStatus);
    Serve({{Expect("host-serial:gone:forward:tcp:65535;tcp:4081"), Send("FAIL"),
            SendPayload("device 'gone' not found")},
           {Expect("host-usb:forward:tcp:65535;tcp:4081"), Send(c.secondStatus)}});
    EXPECT_EQ(AdbForward(client_, &serial, 65535, 4081), c.result);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0].clientClosed);
    EXPECT_TRUE(results[1].clientClosed);
  }
}

TEST_F(AdbClientTest, ForwardFallsBackWhenTheFirstConnectionBreaks) {
  Serve({{Expect("host-serial:S:forward:tcp:1;tcp:2"), Close()},
         {Expect("host-usb:forward:tcp:1;tcp:2"), Send("OKAY")}});
  StrView serial = {"S", 1};
  EXPECT_TRUE(AdbForward(client_, &serial, 1, 2));
  EXPECT_EQ(Finish().size(), 2u);
}

// --- A server that stops answering ---

// Short limits, so that the cases below take well under a second each; the product's are
// seconds.
const u32 kTestConnectMs = 300;
const u32 kTestReplyMs = 300;
const u32 kTestShellMs = 700;

void UseTestLimits(AdbClient* client) {
  client->connectTimeoutMs = kTestConnectMs;
  client->replyTimeoutMs = kTestReplyMs;
  client->shellOutputTimeoutMs = kTestShellMs;
}

long long MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Every kind of request against a server that goes silent at each point where the client
// waits for it: the request ends after the limits it ran into, one after another, with the
// result it gives when the server closes there, and it closes its connection.
TEST_F(AdbClientTest, EveryWaitForTheServerEndsAtItsLimit) {
  StrView serial = {"S", 1};
  const std::string kLongOutput(20, 'o');
  struct Case {
    const char* name;
    std::vector<FakeScript> scripts;
    std::function<bool(AdbClient*)> failed;  // makes the request: true for its failure result
    u32 limitsMs;                            // the limits it runs into, added up
  } cases[] = {
      {"version, no status",
       {{Expect("host:version"), Silence()}},
       [](AdbClient* c) { return AdbGetVersion(c) == -1; }, kTestReplyMs},
      {"version, no length",
       {{Expect("host:version"), Send("OKAY"), Silence()}},
       [](AdbClient* c) { return AdbGetVersion(c) == -1; }, kTestReplyMs},
      {"version, half a length",
       {{Expect("host:version"), Send("OKAY00"), Silence()}},
       [](AdbClient* c) { return AdbGetVersion(c) == -1; }, kTestReplyMs},
      {"version, no payload",
       {{Expect("host:version"), Send("OKAY0004"), Silence()}},
       [](AdbClient* c) { return AdbGetVersion(c) == -1; }, kTestReplyMs},
      {"kill, no status",
       {{Expect("host:kill"), Silence()}},
       [](AdbClient* c) { return !AdbRequestKill(c); }, kTestReplyMs},
      {"kill, three bytes of a status",
       {{Expect("host:kill"), Send("OKA"), Silence()}},
       [](AdbClient* c) { return !AdbRequestKill(c); }, kTestReplyMs},
      {"devices, no status",
       {{Expect("host:devices"), Silence()}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      {"devices, no length",
       {{Expect("host:devices"), Send("OKAY"), Silence()}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      {"devices, half a payload",
       {{Expect("host:devices"), Send("OKAY0010A\tdev"), Silence()}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      // The limit holds for the whole payload, not for each byte of it.
      {"devices, a payload that trickles",
       {{Expect("host:devices"), Send("OKAY0010"), Trickle("A\tdevice\nB\tdevic", 100)}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      {"devices, FAIL without its text",
       {{Expect("host:devices"), Send("FAIL"), Silence()}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      {"devices, FAIL with half its text",
       {{Expect("host:devices"), Send("FAIL0010no"), Silence()}},
       [](AdbClient* c) { return !AdbListDevices(c); }, kTestReplyMs},
      {"track-devices, no status",
       {{Expect("host:track-devices"), Silence()}},
       [](AdbClient* c) { return !AdbTrackDevices(c) && c->tracking == 0; }, kTestReplyMs},
      {"forward, no status on either connection",
       {{Expect("host-serial:S:forward:tcp:1;tcp:2"), Silence()},
        {Expect("host-usb:forward:tcp:1;tcp:2"), Silence()}},
       [&](AdbClient* c) { return !AdbForward(c, &serial, 1, 2); }, 2 * kTestReplyMs},
      {"shell, no transport status on either connection",
       {{Expect("host:transport:S"), Silence()}, {Expect("host:transport-any"), Silence()}},
       [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, 2 * kTestReplyMs},
      {"shell, no shell status",
       {{Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Silence()}},
       [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, kTestReplyMs},
      {"shell, output that does not end",
       {{Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Send("OKAYuid=2000"),
         Silence()}},
       [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, kTestShellMs},
      {"shell, output that trickles beyond the limit",
       {{Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Send("OKAY"),
         Trickle(kLongOutput, 100)}},
       [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, kTestShellMs},
      {"keep-alive, no transport status",
       {{Expect("host:transport:S"), Silence()}},
       [&](AdbClient* c) { return !AdbKeepAlive(c, &serial); }, kTestReplyMs},
      {"keep-alive, no jdwp status",
       {{Expect("host:transport-any"), Send("OKAY"), Expect("jdwp"), Silence()}},
       [](AdbClient* c) { return !AdbKeepAlive(c, NULL); }, kTestReplyMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.scripts);
    UseTestLimits(client_);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.failed(client_));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, static_cast<long long>(c.limitsMs) - 20);
    EXPECT_LT(elapsed, static_cast<long long>(c.limitsMs) + 2000);
    EXPECT_EQ(AdbSocket(client_), -1);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), c.scripts.size());
    for (const FakeConnectionResult& r : results) EXPECT_TRUE(r.clientClosed);
  }

  // The limits bound the waits only: replies that come in time, slowly or in pieces, are
  // read whole, and a shell's output that ends in time is a success.
  Serve({{Expect("host:devices"), Trickle("OKAY0009", 20), Trickle("A\tdevice\n", 10)},
         {Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Send("OKAY"),
          Trickle("uid", 100), Close()}});
  UseTestLimits(client_);
  ASSERT_TRUE(AdbListDevices(client_));
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
  EXPECT_TRUE(AdbRunShell(client_, &serial, "id"));
  Finish();
}

// The tracking connection: its status is awaited within the limit like every other, but
// the next list as long as it takes, since the server sends one only when the list changes.
TEST_F(AdbClientTest, TrackingStatusHasALimitAndTheNextListNone) {
  FakeAdbServer& server = Serve({{Expect("host:track-devices"), Silence()},
                                 {Expect("host:track-devices"), Send("OKAY"), Hold(),
                                  SendPayload("A\tdevice\n"), Close()}});
  UseTestLimits(client_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(AdbTrackDevices(client_));
  EXPECT_LT(MsSince(start), static_cast<long long>(kTestReplyMs) + 2000);
  EXPECT_EQ(client_->tracking, 0);

  ASSERT_TRUE(AdbTrackDevices(client_));
  // Measured from before the releasing thread starts: the list can come no sooner.
  start = std::chrono::steady_clock::now();
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTestReplyMs));
    server.Release();
  });
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_GE(MsSince(start), static_cast<long long>(2 * kTestReplyMs));
  release.join();
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
  AdbClose(client_);
  const auto& results = Finish();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].clientClosed);
}

// A tracking list that does not come, or stops halfway: the wait for a list to begin is
// bounded only by the caller's time-out (0, the connection kept), but once a byte of it
// has come, its length and its payload must each come within the reply limit (-1, closed).
TEST_F(AdbClientTest, TrackingListsThatStopHalfwayEndAtTheReplyLimit) {
  const std::string list = HexLength(9) + "A\tdevice\n";
  struct Case {
    const char* name;
    FakeScript script;
    bool withTimeout;  // the caller waits within the reply limit itself
    int lists;         // the whole lists before the one that does not come
    int result;
  } cases[] = {
      {"OKAY and no list", {Expect("host:track-devices"), Send("OKAY"), Silence()}, true, 0, 0},
      {"a list, then part of a length",
       {Expect("host:track-devices"), Send("OKAY" + list + "00"), Silence()}, false, 1, -1},
      {"a list, then part of a length, with a time-out",
       {Expect("host:track-devices"), Send("OKAY" + list + "00"), Silence()}, true, 1, -1},
      {"part of a payload",
       {Expect("host:track-devices"), Send("OKAY0010A\tdev"), Silence()}, false, 0, -1},
      {"part of a payload, with a time-out",
       {Expect("host:track-devices"), Send("OKAY0010A\tdev"), Silence()}, true, 0, -1},
      // The limit holds for the whole list, not for each byte of it.
      {"a list that trickles",
       {Expect("host:track-devices"), Send("OKAY"), Trickle(list, 60)}, false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({c.script});
    UseTestLimits(client_);
    ASSERT_TRUE(AdbTrackDevices(client_));
    for (int i = 0; i < c.lists; ++i) {
      EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
      EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
    }
    timeval wait = {0, static_cast<long>(kTestReplyMs) * 1000};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(AdbPollDevices(client_, c.withTimeout ? &wait : NULL), c.result);
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, static_cast<long long>(kTestReplyMs) - 20);
    EXPECT_LT(elapsed, static_cast<long long>(kTestReplyMs) + 2000);
    if (c.result == 0) {
      // Nothing came: the connection stays open and tracking until the caller closes it.
      EXPECT_NE(AdbSocket(client_), -1);
      EXPECT_EQ(client_->tracking, 1);
      AdbClose(client_);
    }
    EXPECT_EQ(AdbSocket(client_), -1);
    EXPECT_EQ(client_->tracking, 0);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].clientClosed);
  }

  // A list whose bytes come in pieces within the limit is read whole, with or without a
  // time-out, and a time-out before a list began keeps the connection usable.
  FakeAdbServer& server = Serve({{Expect("host:track-devices"), Send("OKAY"), Hold(),
                                  Trickle(list, 5), Trickle(list, 5)}});
  UseTestLimits(client_);
  ASSERT_TRUE(AdbTrackDevices(client_));
  timeval wait = {0, static_cast<long>(kTestReplyMs) * 1000};
  EXPECT_EQ(AdbPollDevices(client_, &wait), 0);
  server.Release();
  EXPECT_EQ(AdbPollDevices(client_, &wait), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
  EXPECT_EQ(AdbPollDevices(client_, NULL), 1);
  EXPECT_EQ(DeviceTexts(client_), std::vector<std::string>{"A=device"});
  AdbClose(client_);
  Finish();
}

// A listener whose queue of connections is full and that never accepts: the kernel drops
// a further connect's SYN, so that connect stays under way.
class FullListener {
 public:
  FullListener() {
    TestNetStartup();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = TestLoopback(0);
    socklen_t length = sizeof address;
    if (listener_ == kNoSocket ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // Fills the queue until a connect does not complete. One that is merely slow (a busy
    // machine) completes later; a dropped SYN is sent again after a second and dropped
    // again, so a connect still under way after that finds the queue full.
    for (int i = 0; i < 64 && !full_; ++i) {
      TestSocket s = socket(AF_INET, SOCK_STREAM, 0);
      SetNonBlocking(s);
      sockaddr_in to = TestLoopback(port_);
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
      fillers_.push_back(s);
      full_ = TestWaitReady(s, /*forWrite=*/true, 300) != 1 &&
              TestWaitReady(s, /*forWrite=*/true, 1500) != 1;
    }
  }
  ~FullListener() {
    for (TestSocket s : fillers_) TestClose(s);
    TestClose(listener_);
  }
  u16 port() const { return port_; }
  bool full() const { return full_; }

 private:
  static void SetNonBlocking(TestSocket s) {
#ifdef _WIN32
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
#else
    fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
#endif
  }

  TestSocket listener_ = kNoSocket;
  u16 port_ = 0;
  bool full_ = false;
  std::vector<TestSocket> fillers_;
};

// The descriptors this process has open; -1 where that cannot be read (under Wine).
int OpenDescriptors() {
#ifdef _WIN32
  return -1;
#else
  DIR* dir = opendir("/proc/self/fd");
  if (dir == NULL) return -1;
  int count = 0;
  while (readdir(dir) != NULL) ++count;
  closedir(dir);
  return count;
#endif
}

// A connect that is not answered fails every request at the connect limit; one that is
// refused fails at once, and the socket of a connect that succeeded waits blocking again.
TEST(AdbClientConnect, AConnectThatIsNotAnsweredEndsAtItsLimit) {
  FullListener full;
  ASSERT_TRUE(full.full()) << "the listener's queue did not fill";
  AdbClient* client = AdbClientNew(full.port());
  UseTestLimits(client);
  StrView serial = {"S", 1};
  struct Case {
    const char* name;
    std::function<bool(AdbClient*)> failed;
    u32 connects;
  } cases[] = {
      {"version", [](AdbClient* c) { return AdbGetVersion(c) == -1; }, 1},
      {"kill", [](AdbClient* c) { return !AdbRequestKill(c); }, 1},
      {"devices", [](AdbClient* c) { return !AdbListDevices(c); }, 1},
      {"track-devices", [](AdbClient* c) { return !AdbTrackDevices(c); }, 1},
      {"forward, both forms", [&](AdbClient* c) { return !AdbForward(c, &serial, 1, 2); }, 2},
      {"shell, both transports", [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, 2},
      {"keep-alive", [&](AdbClient* c) { return !AdbKeepAlive(c, &serial); }, 1},
  };
  int descriptors = OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.failed(client));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, static_cast<long long>(c.connects * kTestConnectMs) - 20);
    EXPECT_LT(elapsed, static_cast<long long>(c.connects * kTestConnectMs) + 2000);
    EXPECT_EQ(AdbSocket(client), -1);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);  // every socket of a connect given up is closed
  AdbClientFree(client);
}


// --- The cancel handle ---

// A cancel handle of the platform's kind that the test signals and resets.
class TestCancel {
 public:
  TestCancel() {
#ifdef _WIN32
    event_ = CreateEventA(NULL, TRUE, FALSE, NULL);
#else
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
#endif
  }
  ~TestCancel() {
#ifdef _WIN32
    CloseHandle(event_);
#else
    close(fds_[0]);
    close(fds_[1]);
#endif
  }
  TestCancel(const TestCancel&) = delete;
  TestCancel& operator=(const TestCancel&) = delete;

  bool valid() const { return handle() != kAdbNoCancel; }
  AdbCancel handle() const {
#ifdef _WIN32
    return event_;
#else
    return fds_[0];
#endif
  }
  void Signal() {
#ifdef _WIN32
    SetEvent(event_);
#else
    char byte = 1;
    EXPECT_EQ(write(fds_[1], &byte, 1), 1);
#endif
  }
  void Reset() {
#ifdef _WIN32
    ResetEvent(event_);
#else
    char byte;
    EXPECT_EQ(read(fds_[0], &byte, 1), 1);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE event_;
#else
  int fds_[2];
#endif
};

// Runs the request and signals the cancel handle from another thread once inItsWait says
// that the request has come to the wait the cancel is to end (a signal before would end
// an earlier step, which a cancel wins over even when its reply is there). Gives the
// milliseconds from the signal to the request's return; -1 when the request did not come
// to its wait within 10 s, or returned before the signal.
long long MsFromCancelToReturn(TestCancel* cancel, const std::function<bool()>& inItsWait,
                               const std::function<void()>& request) {
  std::chrono::steady_clock::time_point signalled;
  std::atomic<bool> done{false};
  bool reached = false;
  std::thread signaller([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(reached = inItsWait()) && !done && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    signalled = std::chrono::steady_clock::now();
    cancel->Signal();
  });
  request();
  done = true;
  auto returned = std::chrono::steady_clock::now();
  signaller.join();
  if (!reached || returned < signalled) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(returned - signalled).count();
}

// A server that accepts and never answers: after many requests that ran into their limits
// (or were cancelled), every connection the client made to it has been closed by the
// client.
TEST(AdbClientSockets, RequestsToASilentServerLeaveNoConnectionOpen) {
  FakeAdbServer server({}, FakeAdbServer::kSilentToTheRest);
  ASSERT_TRUE(server.listening());
  AdbClient* client = AdbClientNew(server.port());
  UseTestLimits(client);
  client->replyTimeoutMs = 50;
  StrView serial = {"S", 1};
  struct Kind {
    const char* name;
    std::function<bool(AdbClient*)> failed;
    int connections;
  } kinds[] = {
      {"version", [](AdbClient* c) { return AdbGetVersion(c) == -1; }, 1},
      {"kill", [](AdbClient* c) { return !AdbRequestKill(c); }, 1},
      {"devices", [](AdbClient* c) { return !AdbListDevices(c); }, 1},
      {"track-devices", [](AdbClient* c) { return !AdbTrackDevices(c); }, 1},
      {"get-serialno", [](AdbClient* c) { return !AdbGetSerialNo(c); }, 1},
      {"forward", [&](AdbClient* c) { return !AdbForward(c, &serial, 1, 2); }, 2},
      {"shell", [&](AdbClient* c) { return !AdbRunShell(c, &serial, "id"); }, 2},
      {"keep-alive", [&](AdbClient* c) { return !AdbKeepAlive(c, &serial); }, 1},
  };
  int connections = 0;
  for (int round = 0; round < 5; ++round) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(k.name);
      EXPECT_TRUE(k.failed(client));
      EXPECT_EQ(AdbSocket(client), -1);
      connections += k.connections;
    }
  }
  // Requests that a cancel handle ends close theirs too.
  TestCancel cancel;
  ASSERT_TRUE(cancel.valid());
  client->replyTimeoutMs = kAdbReplyTimeoutMs;
  AdbSetCancel(client, cancel.handle());
  for (int i = 0; i < 3; ++i) {
    int before = server.silentAccepted();
    long long ms = MsFromCancelToReturn(
        &cancel, [&] { return server.silentAccepted() > before; },
        [&] { EXPECT_EQ(AdbGetVersion(client), -1); });
    EXPECT_GE(ms, 0) << "the request was not seen waiting on its connection";
    EXPECT_LT(ms, 1000);
    cancel.Reset();
    ++connections;
  }
  AdbClientFree(client);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((server.silentAccepted() < connections ||
          server.silentClosedByClient() < server.silentAccepted()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.silentAccepted(), connections);
  EXPECT_EQ(server.silentClosedByClient(), server.silentAccepted());
  server.Stop();
}

// The product's limits stay: only the cancel handle can end these waits within a second.
TEST_F(AdbClientTest, CancelEndsEveryWaitOfARequestAtOnce) {
  StrView serial = {"S", 1};
  struct Case {
    const char* name;
    FakeScript script;
    // The request; true for its failure result. It sets *last as it makes its last call,
    // whose wait is the one to end.
    std::function<bool(AdbClient*, std::atomic<bool>* last)> failed;
  } cases[] = {
      {"status", {Expect("host:version"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) { return *last = true, AdbGetVersion(c) == -1; }},
      {"FAIL text", {Expect("host:kill"), Send("FAIL00"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) { return *last = true, !AdbRequestKill(c); }},
      {"length", {Expect("host:devices"), Send("OKAY"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) { return *last = true, !AdbListDevices(c); }},
      {"payload", {Expect("host:devices"), Send("OKAY0010A\tdev"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) { return *last = true, !AdbListDevices(c); }},
      {"shell output",
       {Expect("host:transport:S"), Send("OKAY"), Expect("shell:id"), Send("OKAYuid"), Silence()},
       [&](AdbClient* c, std::atomic<bool>* last) {
         return *last = true, !AdbRunShell(c, &serial, "id");
       }},
      {"tracking, the time-out wait for the first list",
       {Expect("host:track-devices"), Send("OKAY"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) {
         timeval wait = {20, 0};
         return AdbTrackDevices(c) && (*last = true, AdbPollDevices(c, &wait) == -1);
       }},
      {"tracking, the wait for the next list",
       {Expect("host:track-devices"), Send("OKAY"), SendPayload("A\tdevice\n"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) {
         return AdbTrackDevices(c) && AdbPollDevices(c, NULL) == 1 &&
                (*last = true, AdbPollDevices(c, NULL) == -1);
       }},
      {"tracking, a list cut short",
       {Expect("host:track-devices"), Send("OKAY0010A\tde"), Silence()},
       [](AdbClient* c, std::atomic<bool>* last) {
         return AdbTrackDevices(c) && (*last = true, AdbPollDevices(c, NULL) == -1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCancel cancel;
    ASSERT_TRUE(cancel.valid());
    FakeAdbServer& server = Serve({c.script});
    AdbSetCancel(client_, cancel.handle());
    EXPECT_FALSE(AdbCancelled(client_));
    bool failed = false;
    std::atomic<bool> last{false};
    long long ms = MsFromCancelToReturn(
        &cancel, [&] { return last && server.silenced() == 1; },
        [&] { failed = c.failed(client_, &last); });
    EXPECT_TRUE(failed);
    EXPECT_GE(ms, 0) << "the request was not seen in its wait";
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(AdbSocket(client_), -1);
    EXPECT_EQ(client_->tracking, 0);
    EXPECT_TRUE(AdbCancelled(client_));
    std::printf("  %s: returned %lld ms after the cancel\n", c.name, ms);
    // Level-triggered: while it stays signalled, the next request fails without connecting.
    EXPECT_EQ(AdbGetVersion(client_), -1);
    EXPECT_EQ(server.accepted(), 1);
    const auto& results = Finish();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0].clientClosed);
    AdbSetCancel(client_, kAdbNoCancel);
  }
}

TEST_F(AdbClientTest, ASignalledCancelFailsEveryRequestUntilItIsReset) {
  TestCancel cancel;
  ASSERT_TRUE(cancel.valid());
  FakeAdbServer& server = Serve({{Expect("host:version"), Send("OKAY"), SendPayload("0029")}});
  AdbSetCancel(client_, cancel.handle());
  cancel.Signal();
  StrView serial = {"S", 1};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(AdbCancelled(client_));
  EXPECT_EQ(AdbGetVersion(client_), -1);
  EXPECT_FALSE(AdbRequestKill(client_));
  EXPECT_FALSE(AdbListDevices(client_));
  EXPECT_FALSE(AdbTrackDevices(client_));
  EXPECT_EQ(AdbPollDevices(client_, NULL), -1);
  EXPECT_FALSE(AdbKeepAlive(client_, &serial));
  EXPECT_FALSE(AdbRunShell(client_, &serial, "id"));
  EXPECT_FALSE(AdbForward(client_, &serial, 1, 2));
  EXPECT_FALSE(AdbGetSerialNo(client_));
  EXPECT_LT(MsSince(start), 1000);
  EXPECT_EQ(server.accepted(), 0);
  EXPECT_TRUE(AdbCancelled(client_));  // not consumed by the requests
  cancel.Reset();
  EXPECT_FALSE(AdbCancelled(client_));
  EXPECT_EQ(AdbGetVersion(client_), 41);
  Finish();
}

TEST(AdbClientConnect, CancelEndsAConnectThatIsNotAnswered) {
  FullListener full;
  ASSERT_TRUE(full.full()) << "the listener's queue did not fill";
  TestCancel cancel;
  ASSERT_TRUE(cancel.valid());
  AdbClient* client = AdbClientNew(full.port());
  AdbSetCancel(client, cancel.handle());
  StrView serial = {"S", 1};
  bool failed = false;
  // A forward would try its second form after the first connect; the cancel ends both.
  // The connect's wait cannot be seen from here: the request has 300 ms to come to it. A
  // signal before it ends the request as well, so the result does not hang on that.
  auto start = std::chrono::steady_clock::now();
  long long ms = MsFromCancelToReturn(
      &cancel, [&] { return MsSince(start) >= 300; },
      [&] { failed = !AdbForward(client, &serial, 1, 2); });
  EXPECT_TRUE(failed);
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(AdbSocket(client), -1);
  std::printf("  connect: returned %lld ms after the cancel\n", ms);
  AdbClientFree(client);
}

}  // namespace
