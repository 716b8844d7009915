// The TAP port on an event loop, against the TAP stand-in driver: the frames the adapter
// delivers, the frames the port writes, and what happens around failed reads.
#include "tap/tap_port.h"

#include <winsock2.h>
#include <windows.h>

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <iphlpapi.h>

#include "client/message_table.h"
#include "tap/tap_adapter.h"
#include "tests/tap/tap_frames.h"
#include "tests/tap/tap_registry.h"
#include "tests/tap/tapstub_client.h"

namespace {

using Bytes = std::vector<u8>;

// The instance id registered for the adapter in SetUp; the port's device name is this id followed
// by ".tap", which NameAndRepeatedStart checks.
const char kGuid[] = "{7E57AD01-0000-4000-8000-0000000000D0}";
// The requester's hardware address in ARP frames; it is also the source address Ipv4Frame writes,
// so every injected frame comes from the same host.
const u8 kHostMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

// What the read callback has seen: a copy of each delivered packet in arrival order, and the
// sender pointer of the latest call.
struct Received {
  std::vector<Bytes> packets;
  void* sender = nullptr;
};

// Copies the bytes so the test still has them after the callback returns.
void Record(void* sender, const u8* data, u16 len, void* user) {
  Received* r = static_cast<Received*>(user);
  r->sender = sender;
  r->packets.emplace_back(data, data + len);
}

// Filled through g_tapWarningObserver, which SetUp installs and clears this vector for, so each
// test sees only its own warnings.
std::vector<std::string> g_warnings;
void RecordWarning(const char* text) { g_warnings.push_back(text); }

// Strips the 14-byte Ethernet header, which is what the port hands the callback for an IPv4 frame.
Bytes Payload(const Bytes& frame) { return Bytes(frame.begin() + 14, frame.end()); }

class TapPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_warnings.clear();
    g_tapWarningObserver = RecordWarning;
    WSADATA wsa;
    // Winsock is started before the event base is created, and is cleaned up in TearDown after the
    // base is freed.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    ASSERT_TRUE(stub_.Ready()) << "the TAP stand-in driver is not running";
    registry_.AddAdapter(0, "taptovra", instanceId_.c_str());
    registry_.AddConnection(instanceId_.c_str(), "Tovra");
    // Add returns -1 when the driver refuses the device, which fails here.
    slot_ = stub_.Add(instanceId_.c_str());
    ASSERT_GE(slot_, 0);
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    // Creating the port does not open the device yet; NullCallbackLeavesTheAdapterAlone sees an
    // open count of 0 until reading starts.
    port_ = TapPortNew(base_);
  }

  void TearDown() override {
    // The port is destroyed before the base its events belong to; port_ is nullptr here after
    // DestroyWithAReadPendingCancelsItFirst.
    TapPortDestroy(Port());
    if (base_ != nullptr) event_base_free(base_);
    WSACleanup();
    g_tapWarningObserver = NULL;
  }

  PacketPort* Port() { return reinterpret_cast<PacketPort*>(port_); }
  TapStubStatus Status() { return stub_.Status(static_cast<unsigned>(slot_)); }

  // The gateway is set before reading starts, so the first frames are already filtered and
  // answered against it; 0 means no gateway, and then every ARP request is answered.
  void Start(u32 gateway) {
    PacketPortSetGateway(Port(), gateway);
    ASSERT_TRUE(PacketPortStartRead(Port(), Record, &received_));
  }

  // Runs the loop until the predicate holds or ten seconds have passed.
  template <typename Predicate>
  bool PumpUntil(Predicate predicate) {
    // Each round does one non-blocking pass of the loop, then sleeps 1 ms so the driver can
    // deliver.
    ULONGLONG deadline = GetTickCount64() + 10000;
    while (!predicate()) {
      if (GetTickCount64() >= deadline) return false;
      event_base_loop(base_, EVLOOP_NONBLOCK);
      Sleep(1);
    }
    return true;
  }

  // Whether the port still watches the device's read event.
  bool StillReading() { return event_pending(port_->read_watcher, EV_READ, nullptr) != 0; }

  // One pass of the loop with a 300 ms timer beside the port's events; how long it took.
  ULONGLONG OnePassMs() {
    // EVLOOP_ONCE blocks until some event fires, so with nothing else active a pass lasts about
    // 300 ms; a much shorter pass means another event, such as a re-armed read, woke the loop.
    event* timer = evtimer_new(base_, [](evutil_socket_t, short, void*) {}, nullptr);
    timeval tv = {0, 300000};
    evtimer_add(timer, &tv);
    ULONGLONG start = GetTickCount64();
    event_base_loop(base_, EVLOOP_ONCE);
    ULONGLONG elapsed = GetTickCount64() - start;
    event_free(timer);
    return elapsed;
  }

  // Injects the frames, then a last IPv4 frame to 10.0.0.99, and runs the loop until that
  // one has come through: everything before it has been handled by then.
  void InjectAndDrain(const std::vector<Bytes>& frames) {
    for (const Bytes& f : frames) ASSERT_TRUE(stub_.Inject(slot_, f));
    // The sentinel is a plain 60-byte unicast frame, which the IPv4 filter lets through whatever
    // gateway is set.
    Bytes sentinel = Ipv4Frame(10, 0, 0, 99, 60);
    ASSERT_TRUE(stub_.Inject(slot_, sentinel));
    ASSERT_TRUE(PumpUntil([&] {
      return !received_.packets.empty() && received_.packets.back() == Payload(sentinel);
    }));
    // Popping the sentinel leaves only the packets from the test's own frames.
    received_.packets.pop_back();
  }

  // The frame the port writes for a packet: to the adapter (all zero here, the stand-in
  // is not in the system's adapter list), from the gateway address, IPv4.
  static Bytes ExpectedFrame(const Bytes& packet) {
    // The source address here is the destination of every frame Ipv4Frame builds, the address the
    // host sends to.
    static const u8 header[14] = {0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0x08, 0x00};
    Bytes frame(14 + packet.size());
    memcpy(frame.data(), header, 14);
    memcpy(frame.data() + 14, packet.data(), packet.size());
    return frame;
  }

  std::string instanceId_ = kGuid;
  TapRegistry registry_;
  TapStub stub_;
  int slot_ = -1;
  event_base* base_ = nullptr;
  TapPort* port_ = nullptr;
  Received received_;
};

// Byte i is seed + 3i modulo 256, with the first byte forced to 0x45 (version 4, 20-byte header);
// Packet(4, 1) is 45 04 07 0A.
Bytes Packet(size_t length, u8 seed) {
  Bytes p(length);
  for (size_t i = 0; i < length; i++) p[i] = static_cast<u8>(seed + i * 3);
  p[0] = 0x45;
  return p;
}

// Before any start there is no name; a second start returns true but keeps the first callback,
// opening the device and asking for media status only once.
TEST_F(TapPortTest, NameAndRepeatedStart) {
  EXPECT_EQ(PacketPortName(Port()), nullptr);
  Start(0);
  EXPECT_EQ(std::string(PacketPortName(Port())), std::string(kGuid) + ".tap");
  EXPECT_TRUE(g_warnings.empty());

  Received other;
  EXPECT_TRUE(PacketPortStartRead(Port(), Record, &other));
  // The open and media counts stay 1, and the sentinel reaches received_, not other.
  EXPECT_EQ(Status().open_count, 1u);
  EXPECT_EQ(Status().media_requests, 1u);
  InjectAndDrain({});
  EXPECT_TRUE(other.packets.empty());
  EXPECT_EQ(received_.sender, port_);
}

TEST_F(TapPortTest, NullCallbackLeavesTheAdapterAlone) {
  // A null callback is refused before the adapter is searched or opened.
  EXPECT_FALSE(PacketPortStartRead(Port(), nullptr, nullptr));
  EXPECT_EQ(PacketPortName(Port()), nullptr);
  EXPECT_EQ(Status().media_requests, 0u);
  EXPECT_EQ(Status().open_count, 0u);
}

TEST_F(TapPortTest, FailedOpenLeavesAPortWithoutDevice) {
  ASSERT_TRUE(stub_.Remove(slot_));
  EXPECT_FALSE(PacketPortStartRead(Port(), Record, &received_));
  EXPECT_EQ(g_warnings, std::vector<std::string>{kMessageTable[kMsgTapOpenProblem]});
  EXPECT_EQ(PacketPortName(Port()), nullptr);
  EXPECT_EQ(port_->read_watcher, nullptr);
}

TEST_F(TapPortTest, Ipv4FilterOnTheAdaptersFrames) {
  Start(NetOrder(10, 0, 0, 1));
  Bytes broadcast = Ipv4Frame(255, 255, 255, 255, 60);
  Bytes subnet = Ipv4Frame(192, 168, 1, 255, 60);
  // 1518 bytes is the longest frame; its payload is 1518 - 14 = 1504 bytes.
  Bytes longest = Ipv4Frame(10, 0, 0, 1, 1518);
  // An IPv6 EtherType (0x86DD) is dropped even though the address would pass.
  Bytes ipv6 = Ipv4Frame(10, 0, 0, 1, 80);
  ipv6[12] = 0x86;
  ipv6[13] = 0xDD;
  ipv6[14] = 0x60;
  Bytes version6 = Ipv4Frame(10, 0, 0, 1, 60);
  // A version nibble of 6 under the IPv4 EtherType is dropped.
  version6[14] = 0x65;
  Bytes thirteen = Ipv4Frame(10, 0, 0, 1, 34);
  // 13 bytes is shorter than an Ethernet header; the 33-byte frame is one short of header plus
  // 20-byte IPv4 header.
  thirteen.resize(13);
  // Both multicast frames are dropped, while the limited broadcast and the subnet broadcast pass;
  // together with longest, exactly three packets arrive, in injection order.
  InjectAndDrain({Ipv4Frame(224, 0, 0, 251, 60), broadcast, Ipv4Frame(239, 255, 255, 250, 60),
                  ipv6, subnet, Ipv4Frame(10, 0, 0, 1, 33), version6, thirteen, longest});
  ASSERT_EQ(received_.packets.size(), 3u);
  EXPECT_EQ(received_.packets[0], Payload(broadcast));
  EXPECT_EQ(received_.packets[1], Payload(subnet));
  EXPECT_EQ(received_.packets[2].size(), 1504u);
  EXPECT_EQ(received_.packets[2], Payload(longest));
  // Filtered IPv4 frames produce no writes to the adapter.
  EXPECT_TRUE(stub_.CollectAll(slot_).empty());
}

TEST_F(TapPortTest, ArpRequestForTheGatewayIsAnsweredByteForByte) {
  Start(NetOrder(10, 0, 0, 1));
  // Each variant differs from a valid request for the gateway in one field: another target, opcode
  // 2, hardware type 6, protocol 0x86DD, or one byte short of the 42-byte ARP frame.
  Bytes forOther = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 7));
  Bytes reply = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  reply[21] = 2;
  Bytes otherHardware = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  otherHardware[15] = 6;
  Bytes otherProtocol = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  otherProtocol[16] = 0x86;
  otherProtocol[17] = 0xDD;
  Bytes shortArp = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  shortArp.resize(41);
  Bytes request = ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1));
  request.resize(60);  // padded to the Ethernet minimum, as adapters deliver them
  InjectAndDrain({forOther, reply, otherHardware, otherProtocol, shortArp, request});

  std::vector<Bytes> written = stub_.CollectAll(slot_);
  const Bytes expected = {
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0x08, 0x06,
      0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02, 0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE,
      0x0A, 0x00, 0x00, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0A, 0x00, 0x00, 0x02};
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], expected);
  // ARP frames are answered or dropped, never passed to the callback.
  EXPECT_TRUE(received_.packets.empty());
}

TEST_F(TapPortTest, WithoutGatewayEveryArpRequestIsAnswered) {
  Start(0);
  InjectAndDrain({ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1)),
                  ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(172, 16, 9, 9))});
  std::vector<Bytes> written = stub_.CollectAll(slot_);
  ASSERT_EQ(written.size(), 2u);
  // Bytes 22 to 31 are the sender hardware and IP fields: without a gateway, the answer claims
  // whatever IP was asked for.
  EXPECT_EQ(Bytes(written[0].begin() + 22, written[0].begin() + 32),
            (Bytes{0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 10, 0, 0, 1}));
  EXPECT_EQ(Bytes(written[1].begin() + 22, written[1].begin() + 32),
            (Bytes{0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 172, 16, 9, 9}));
}

TEST_F(TapPortTest, SentPacketsBecomeFramesToTheAdapter) {
  Start(NetOrder(10, 0, 0, 1));
  Bytes packet = Packet(100, 1);
  Bytes sent = packet;
  PacketPortSend(Port(), sent.data(), static_cast<u16>(sent.size()));
  // Overwriting the bytes right after the call must not change the written frame.
  sent.assign(sent.size(), 0xFF);  // the caller may reuse its bytes at once
  Bytes longest = Packet(kTapMaxPacket, 9);
  PacketPortSend(Port(), longest.data(), static_cast<u16>(longest.size()));
  Bytes built = Packet(60, 5);
  // The second send path: the packet is built in the port's own buffer and sent by length.
  memcpy(PacketPortSendBuffer(Port()), built.data(), built.size());
  PacketPortSendFromBuffer(Port(), static_cast<u16>(built.size()));

  std::vector<Bytes> written = stub_.CollectAll(slot_);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], ExpectedFrame(packet));
  EXPECT_EQ(written[1].size(), kTapMaxPacket + 14);
  EXPECT_EQ(written[1], ExpectedFrame(longest));
  EXPECT_EQ(written[2], ExpectedFrame(built));
}

// The second WriteFile goes out only after the first write has completed.
TEST_F(TapPortTest, BackToBackWritesAreSerialised) {
  Start(NetOrder(10, 0, 0, 1));
  // Hold mode keeps every write pending until Release.
  ASSERT_TRUE(stub_.SetMode(slot_, 1, 0, kTapStubMediaComplete));
  std::atomic<int> startedWhileHeld(-1);
  std::thread monitor([&] {
    // The monitor releases the writes even when the wait times out, so the join cannot hang;
    // startedWhileHeld then stays -1 and the check fails.
    if (stub_.WaitFor(slot_, [](const TapStubStatus& s) { return s.writes_pending == 1; })) {
      Sleep(300);
      // After 300 ms with the first write held, exactly one write must have started.
      startedWhileHeld = static_cast<int>(Status().writes_started);
    }
    stub_.SetMode(slot_, 0, 0, kTapStubMediaComplete);
    stub_.Release(slot_, kTapStubReleaseWrites);
  });
  Bytes first = Packet(80, 1);
  Bytes second = Packet(90, 2);
  Bytes third = Packet(70, 3);
  PacketPortSend(Port(), first.data(), static_cast<u16>(first.size()));
  PacketPortSend(Port(), second.data(), static_cast<u16>(second.size()));
  monitor.join();
  PacketPortSend(Port(), third.data(), static_cast<u16>(third.size()));
  EXPECT_EQ(startedWhileHeld, 1);

  std::vector<Bytes> written = stub_.CollectAll(slot_);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], ExpectedFrame(first));
  EXPECT_EQ(written[1], ExpectedFrame(second));
  EXPECT_EQ(written[2], ExpectedFrame(third));
}

// After a failed read nothing re-arms the read event, so the port stops watching it.
TEST_F(TapPortTest, ReadErrorEndsReadingWithoutKeepingTheLoopBusy) {
  Start(NetOrder(10, 0, 0, 1));
  // FailRead ends the outstanding read with an error.
  ASSERT_TRUE(stub_.FailRead(slot_));
  ASSERT_TRUE(PumpUntil([&] { return !StillReading(); })) << "the failed read was not handled";
  // Two full-length passes show the loop is idle rather than spinning on a failed read.
  EXPECT_GE(OnePassMs(), 250u);
  EXPECT_GE(OnePassMs(), 250u);
  TapStubStatus s = Status();
  // A single read started means the port never retried.
  EXPECT_EQ(s.reads_started, 1u);
  EXPECT_EQ(s.reads_pending, 0u);

  // The session goes on: the other direction still works.
  Bytes packet = Packet(40, 4);
  PacketPortSend(Port(), packet.data(), static_cast<u16>(packet.size()));
  std::vector<Bytes> written = stub_.CollectAll(slot_);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], ExpectedFrame(packet));
}

TEST_F(TapPortTest, FailedNextReadDropsTheFrameAndLeavesNoReadOutstanding) {
  Start(NetOrder(10, 0, 0, 1));
  // fail_reads = 1 makes the read issued after the frame fail at once.
  ASSERT_TRUE(stub_.SetMode(slot_, 0, 1, kTapStubMediaComplete));
  ASSERT_TRUE(stub_.Inject(slot_, Ipv4Frame(10, 0, 0, 5, 60)));
  // Handles the frame; its next read fails at once.
  ASSERT_TRUE(PumpUntil([&] { return !StillReading(); })) << "the frame was not handled";
  EXPECT_GE(OnePassMs(), 250u);
  EXPECT_GE(OnePassMs(), 250u);
  // The frame whose follow-up read failed is not delivered.
  EXPECT_TRUE(received_.packets.empty());
  EXPECT_EQ(Status().reads_pending, 0u);
  // The port's own count of outstanding reads is back to 0, matching the driver's.
  EXPECT_EQ(port_->device->read_pending, 0u);
}

TEST_F(TapPortTest, DestroyWithAReadPendingCancelsItFirst) {
  // slow_cancel is set before starting, so the read the port issues is slow to cancel.
  ASSERT_TRUE(stub_.SetMode(slot_, 0, 0, kTapStubMediaComplete, 1));
  Start(NetOrder(10, 0, 0, 1));
  std::atomic<bool> released(false);
  std::thread releaser([&] {
    // Waits until the cancel has begun, then holds it 200 ms before completing the cancelled read.
    if (stub_.WaitFor(slot_, [](const TapStubStatus& s) { return s.reads_cancelling != 0; })) {
      Sleep(200);
      released = true;
      stub_.Release(slot_, kTapStubReleaseCancelled);
    }
  });
  TapPortDestroy(Port());
  // Cleared so TearDown does not destroy the port a second time.
  port_ = nullptr;
  // Read right after destroy returns: true only if destroy waited for the cancelled read to
  // complete.
  bool destroyedAfterRelease = released;
  releaser.join();
  EXPECT_TRUE(destroyedAfterRelease);
  // An open count of 0 shows the device was closed.
  EXPECT_EQ(Status().open_count, 0u);
}

TEST_F(TapPortTest, PriorityOfTheReadEvent) {
  // Two priority levels must exist before the port's events are added for priority 1 to be valid.
  ASSERT_EQ(event_base_priority_init(base_, 2), 0);
  Start(0);
  // Set after Start, once the read watcher exists.
  TapPortSetPriority(port_, 1);
  EXPECT_EQ(event_get_priority(port_->read_watcher), 1);
}

// The adapter registered under the name of one of the host's interfaces, which Wine's
// adapter list shows with a hardware address: every frame the port writes goes to that
// address.
class TapPortHostAddressTest : public TapPortTest {
 protected:
  void SetUp() override {
    ULONG size = 0;
    // A call with no buffer only reports the size needed, as ERROR_BUFFER_OVERFLOW.
    if (GetAdaptersInfo(NULL, &size) != ERROR_BUFFER_OVERFLOW) GTEST_SKIP() << "no interfaces";
    std::vector<u8> buffer(size);
    IP_ADAPTER_INFO* info = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data());
    ASSERT_EQ(GetAdaptersInfo(info, &size), static_cast<DWORD>(ERROR_SUCCESS));
    static const u8 zero[6] = {};
    for (const IP_ADAPTER_INFO* e = info; e != NULL; e = e->Next) {
      // Takes the first interface with a 6-byte, non-zero address and a name under 60 characters.
      if (e->AddressLength == 6 && memcmp(e->Address, zero, 6) != 0 &&
          strlen(e->AdapterName) < 60) {
        // The instance id is replaced before the base SetUp registers it, so the adapter search
        // finds this interface.
        instanceId_ = e->AdapterName;
        mac_.assign(e->Address, e->Address + 6);
        break;
      }
    }
    // Skipping here happens before the base SetUp, so no registry entries or devices are created.
    if (mac_.empty()) GTEST_SKIP() << "no interface with a hardware address";
    TapPortTest::SetUp();
  }

  Bytes mac_;
};

TEST_F(TapPortHostAddressTest, EveryWrittenFrameGoesToTheAdaptersAddress) {
  Start(NetOrder(10, 0, 0, 1));
  Bytes first = Packet(100, 1);
  PacketPortSend(Port(), first.data(), static_cast<u16>(first.size()));
  InjectAndDrain({ArpFrame(kHostMac, IpBytes(10, 0, 0, 2), IpBytes(10, 0, 0, 1))});
  Bytes built = Packet(kTapMaxPacket, 5);
  memcpy(PacketPortSendBuffer(Port()), built.data(), built.size());
  PacketPortSendFromBuffer(Port(), static_cast<u16>(built.size()));
  Bytes last = Packet(20, 9);
  PacketPortSend(Port(), last.data(), static_cast<u16>(last.size()));

  std::vector<Bytes> written = stub_.CollectAll(slot_);
  ASSERT_EQ(written.size(), 4u);
  // Writes keep call order: the first send, the ARP answer from the drain, the buffer send, then
  // the last send.
  const u8 types[4] = {0x00, 0x06, 0x00, 0x00};  // IPv4, the ARP answer, IPv4, IPv4
  for (size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_GE(written[i].size(), 14u);
    // Bytes 0 to 5 are the Ethernet destination, the interface's address in every frame, the ARP
    // answer included.
    EXPECT_EQ(Bytes(written[i].begin(), written[i].begin() + 6), mac_);
    EXPECT_EQ(Bytes(written[i].begin() + 6, written[i].begin() + 12),
              (Bytes{0x00, 0x00, 0x02, 0xDE, 0xAD, 0xBE}));
    EXPECT_EQ(written[i][12], 0x08);
    EXPECT_EQ(written[i][13], types[i]);
  }
  EXPECT_EQ(Bytes(written[0].begin() + 14, written[0].end()), first);
  EXPECT_EQ(Bytes(written[2].begin() + 14, written[2].end()), built);
  EXPECT_EQ(Bytes(written[3].begin() + 14, written[3].end()), last);
  // The answer names the requester by its own address, not by the adapter's.
  EXPECT_EQ(Bytes(written[1].begin() + 32, written[1].begin() + 38), Bytes(kHostMac, kHostMac + 6));
}

}  // namespace
