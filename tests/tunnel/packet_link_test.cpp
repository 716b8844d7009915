#include "tunnel/packet_link.h"

#include <cstring>
#include <vector>

#include <event2/buffer.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include "tests/common/free_watch.h"
#include "tests/tunnel/net_test_util.h"
#include "tunnel/net_socket.h"

namespace {

std::vector<u8> Payload(u32 length, u32 index) {
  std::vector<u8> v(length);
  for (u32 i = 0; i < length; ++i) v[i] = static_cast<u8>(index * 37 + i);
  return v;
}

std::vector<u8> Frame(u32 length, u32 index) {
  std::vector<u8> f = {static_cast<u8>(length >> 8), static_cast<u8>(length)};
  std::vector<u8> p = Payload(length, index);
  f.insert(f.end(), p.begin(), p.end());
  return f;
}

// A link over one end of a loopback pair; the test plays the peer on the other end.
class PacketLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    evutil_socket_t fds[2];
    ASSERT_TRUE(TcpPair(fds));
    peer_ = fds[1];
    link_ = PacketLinkNew(base_, NetSocketWrap(fds[0]), OnError, this);
  }
  void TearDown() override {
    PacketLinkDestroy(reinterpret_cast<PacketPort*>(link_));
    if (peer_ != kNetNoSocket) evutil_closesocket(peer_);
    event_base_free(base_);
  }

  PacketPort* Port() { return &link_->port; }
  bool Start() { return PacketPortStartRead(Port(), OnPacket, this); }
  void Hand(const std::vector<u8>& bytes) {
    evbuffer* b = evbuffer_new();
    evbuffer_add(b, bytes.data(), bytes.size());
    PacketLinkAddPending(link_, b);
    evbuffer_free(b);
  }
  // The link's send buffer and the peer's receive buffer, so that sends queue (small) or
  // drain quickly (large).
  void SetSocketBuffers(int bytes) {
    setsockopt(link_->socket->descriptor, SOL_SOCKET, SO_SNDBUF,
               reinterpret_cast<const char*>(&bytes), sizeof bytes);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  }
  void PeerSend(const std::vector<u8>& bytes) {
    ASSERT_TRUE(SendAll(peer_, bytes.data(), bytes.size()));
  }
  bool WaitPackets(size_t n) {
    return RunLoopUntil(base_, [&] { return packets_.size() >= n || errors_ > 0; }) &&
           packets_.size() >= n;
  }
  bool WaitError() {
    return RunLoopUntil(base_, [&] { return errors_ > 0; });
  }
  // Runs the loop until the link has read everything the peer sent so far.
  bool WaitConsumed() {
    return RunLoopUntil(base_, [&] { return UnreadBytes(link_->socket->descriptor) == 0; });
  }
  // Everything the peer can read within the time, non-blocking.
  std::vector<u8> PeerReadAvailable(size_t atLeast) {
    evutil_make_socket_nonblocking(peer_);
    std::vector<u8> got;
    RunLoopUntil(base_, [&] {
      u8 buffer[65536];
      for (;;) {
        int n = static_cast<int>(recv(peer_, reinterpret_cast<char*>(buffer), sizeof buffer, 0));
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
      }
      return got.size() >= atLeast;
    });
    return got;
  }

  static void OnPacket(void* sender, const u8* data, u16 len, void* user) {
    PacketLinkTest* t = static_cast<PacketLinkTest*>(user);
    EXPECT_EQ(sender, t->link_);
    t->packets_.emplace_back(data, data + len);
    if (t->destroyInCallback_) {
      PacketLinkDestroy(t->Port());
      t->link_ = nullptr;
    }
  }
  static void OnError(void* user) { static_cast<PacketLinkTest*>(user)->errors_++; }

  event_base* base_ = nullptr;
  PacketLink* link_ = nullptr;
  evutil_socket_t peer_ = kNetNoSocket;
  std::vector<std::vector<u8>> packets_;
  int errors_ = 0;
  bool destroyInCallback_ = false;
};

TEST_F(PacketLinkTest, FrameSplitOverSocketReadsIsCompletedOnLaterEvents) {
  ASSERT_TRUE(Start());
  std::vector<u8> frame = Frame(300, 1);
  // A piece per socket read: one inside the length, then pieces of the payload.
  const size_t cuts[] = {0, 1, 2, 3, 150, frame.size()};
  const size_t pieces = sizeof cuts / sizeof cuts[0] - 1;
  for (size_t i = 0; i + 1 < pieces; ++i) {
    PeerSend(std::vector<u8>(frame.begin() + cuts[i], frame.begin() + cuts[i + 1]));
    ASSERT_TRUE(WaitConsumed()) << "piece " << i;
    EXPECT_EQ(packets_.size(), 0u) << "piece " << i;
  }
  PeerSend(std::vector<u8>(frame.begin() + cuts[pieces - 1], frame.end()));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0], Payload(300, 1));
  EXPECT_EQ(errors_, 0);
}

TEST_F(PacketLinkTest, SeveralFramesInOneReadAreAllDelivered) {
  ASSERT_TRUE(Start());
  std::vector<u8> bytes;
  for (u32 i = 0; i < 5; ++i) {
    std::vector<u8> f = Frame(100 + i, i);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  PeerSend(bytes);
  ASSERT_TRUE(WaitPackets(5));
  for (u32 i = 0; i < 5; ++i) EXPECT_EQ(packets_[i], Payload(100 + i, i));
}

TEST_F(PacketLinkTest, HandedOverFramesComeFirstAndAPartialOneIsCompletedFromTheSocket) {
  // Handed-over bytes that end inside a length, and inside a payload.
  for (size_t tail : {size_t{1}, size_t{2 + 40}}) {
    SCOPED_TRACE(tail);
    TearDown();
    packets_.clear();
    SetUp();
    std::vector<u8> handed = Frame(20, 0);
    std::vector<u8> f1 = Frame(0, 1);  // an empty frame among the handed-over bytes
    std::vector<u8> f2 = Frame(100, 2);
    handed.insert(handed.end(), f1.begin(), f1.end());
    handed.insert(handed.end(), f2.begin(), f2.begin() + static_cast<long>(tail));
    Hand(handed);
    ASSERT_TRUE(Start());
    // Delivered before the read event was ever armed.
    ASSERT_EQ(packets_.size(), 2u);
    EXPECT_EQ(packets_[0], Payload(20, 0));
    EXPECT_TRUE(packets_[1].empty());
    PeerSend(std::vector<u8>(f2.begin() + static_cast<long>(tail), f2.end()));
    PeerSend(Frame(7, 3));
    ASSERT_TRUE(WaitPackets(4));
    EXPECT_EQ(packets_[2], Payload(100, 2));
    EXPECT_EQ(packets_[3], Payload(7, 3));
    EXPECT_EQ(errors_, 0);
  }
}

TEST_F(PacketLinkTest, LengthLimitFromTheSocket) {
  ASSERT_TRUE(Start());
  PeerSend(Frame(1500, 4));
  ASSERT_TRUE(WaitPackets(1));
  EXPECT_EQ(packets_[0], Payload(1500, 4));
  PeerSend(Frame(1501, 5));
  ASSERT_TRUE(WaitError());
  EXPECT_EQ(packets_.size(), 1u);
}

TEST_F(PacketLinkTest, ZeroLengthFrameFromTheSocketEndsReading) {
  ASSERT_TRUE(Start());
  std::vector<u8> bytes = Frame(0, 0);
  std::vector<u8> next = Frame(10, 1);
  bytes.insert(bytes.end(), next.begin(), next.end());
  PeerSend(bytes);
  ASSERT_TRUE(WaitError());
  RunLoopUntil(base_, [] { return false; }, 30);
  EXPECT_TRUE(packets_.empty());
  EXPECT_EQ(errors_, 1);  // not re-armed after the report
}

TEST_F(PacketLinkTest, OversizedHandedOverLengthFailsTheStartWithoutArming) {
  std::vector<u8> handed = Frame(3, 0);
  std::vector<u8> big = {0x05, 0xDD};
  handed.insert(handed.end(), big.begin(), big.end());
  Hand(handed);
  EXPECT_FALSE(Start());
  EXPECT_EQ(packets_.size(), 1u);
  PeerSend(Frame(5, 1));
  RunLoopUntil(base_, [] { return false; }, 50);
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(errors_, 0);
}

TEST_F(PacketLinkTest, PeerCloseIsAnErrorNotAPacket) {
  ASSERT_TRUE(Start());
  PeerSend({0x00});  // half a length, then the end
  evutil_closesocket(peer_);
  peer_ = kNetNoSocket;
  ASSERT_TRUE(WaitError());
  EXPECT_TRUE(packets_.empty());
}

TEST_F(PacketLinkTest, LinkWithoutErrorCallbackEndsItselfAtTheFirstError) {
  PacketLinkDestroy(Port());
  evutil_socket_t fds[2];
  ASSERT_TRUE(TcpPair(fds));
  evutil_closesocket(peer_);
  peer_ = fds[1];
  link_ = PacketLinkNew(base_, NetSocketWrap(fds[0]), nullptr, nullptr);
  ASSERT_TRUE(Start());
  free_watch::Reset();
  const PacketLink* link = link_;
  free_watch::Watch(link);
  evutil_closesocket(peer_);
  peer_ = kNetNoSocket;
  // The link frees itself once, at the peer's close.
  RunLoopUntil(base_, [&] { return free_watch::Frees(link) != 0; });
  link_ = nullptr;
  EXPECT_EQ(free_watch::Frees(link), 1);
}

TEST_F(PacketLinkTest, DestroyInsideThePacketCallbackStopsDelivery) {
  destroyInCallback_ = true;
  ASSERT_TRUE(Start());
  std::vector<u8> bytes;
  for (u32 i = 0; i < 3; ++i) {
    std::vector<u8> f = Frame(10, i);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  PeerSend(bytes);
  ASSERT_TRUE(WaitPackets(1));
  RunLoopUntil(base_, [] { return false; }, 30);
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(link_, nullptr);
}

TEST_F(PacketLinkTest, DestroyInsideThePacketCallbackDuringTheHandOver) {
  destroyInCallback_ = true;
  std::vector<u8> handed = Frame(10, 0);
  std::vector<u8> second = Frame(10, 1);
  handed.insert(handed.end(), second.begin(), second.end());
  Hand(handed);
  EXPECT_FALSE(Start());
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(link_, nullptr);
}

TEST_F(PacketLinkTest, SendWritesFramesAndAnEmptyOneIsTwoZeroBytes) {
  std::vector<u8> p = Payload(33, 9);
  PacketPortSend(Port(), p.data(), 33);
  PacketPortSend(Port(), nullptr, 0);
  // A packet built in the send buffer leaves the same way.
  u8* area = PacketPortSendBuffer(Port());
  memcpy(area, p.data(), 4);
  PacketPortSendFromBuffer(Port(), 4);
  std::vector<u8> expected = Frame(33, 9);
  expected.push_back(0);
  expected.push_back(0);
  expected.insert(expected.end(), {0, 4});
  expected.insert(expected.end(), p.begin(), p.begin() + 4);
  std::vector<u8> got = PeerReadAvailable(expected.size());
  EXPECT_EQ(got, expected);
}

TEST_F(PacketLinkTest, LongestFrameAmongHandedOverBytesAndLongerPacketsOut) {
  // In: a frame of exactly 1500 bytes among the handed-over bytes is delivered whole.
  std::vector<u8> handed = Frame(1500, 6);
  std::vector<u8> next = Frame(3, 7);
  handed.insert(handed.end(), next.begin(), next.end());
  Hand(handed);
  ASSERT_TRUE(Start());
  ASSERT_EQ(packets_.size(), 2u);
  EXPECT_EQ(packets_[0], Payload(1500, 6));
  EXPECT_EQ(packets_[1], Payload(3, 7));
  // Out: the 1500 limit is for what comes in; the link sends any 16-bit length.
  std::vector<u8> expected;
  for (u32 length : {1501u, 9000u, 65535u}) {
    std::vector<u8> p = Payload(length, length % 251);
    PacketPortSend(Port(), p.data(), static_cast<u16>(length));
    std::vector<u8> f = Frame(length, length % 251);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  EXPECT_EQ(PeerReadAvailable(expected.size()), expected);
  EXPECT_EQ(errors_, 0);
}

TEST_F(PacketLinkTest, QueuedOutputKeepsOrderAndTheCallerMayReuseItsBuffer) {
  SetSocketBuffers(4096);
  // Sends until the socket refuses and output waits, then as many again behind it.
  u32 sent = 0;
  std::vector<u8> buffer;
  while (PacketLinkQueuedBytes(link_) == 0 && sent < 100000) {
    buffer = Payload(1000, sent);
    PacketPortSend(Port(), buffer.data(), 1000);
    ++sent;
  }
  ASSERT_GT(PacketLinkQueuedBytes(link_), 0u);
  u32 queuedAt = sent;
  for (u32 i = 0; i < 20; ++i) {
    buffer = Payload(1000, sent);
    PacketPortSend(Port(), buffer.data(), 1000);
    std::fill(buffer.begin(), buffer.end(), 0xFF);  // the link copied what it kept
    ++sent;
  }
  std::vector<u8> got = PeerReadAvailable(static_cast<size_t>(sent) * 1002);
  ASSERT_EQ(got.size(), static_cast<size_t>(sent) * 1002);
  for (u32 i = 0; i < sent; ++i) {
    std::vector<u8> f(got.begin() + i * 1002, got.begin() + (i + 1) * 1002);
    ASSERT_EQ(f, Frame(1000, i)) << "frame " << i << " (output queued from " << queuedAt << ")";
  }
  EXPECT_EQ(PacketLinkQueuedBytes(link_), 0u);
  EXPECT_EQ(errors_, 0);
}

TEST_F(PacketLinkTest, SendToAPeerThatResetIsAnError) {
  // Linger 0: the close resets the connection.
  struct linger lg = {1, 0};
  setsockopt(peer_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
  evutil_closesocket(peer_);
  peer_ = kNetNoSocket;
  // Sends, a packet per loop pass, until the reset is seen or the time is up.
  std::vector<u8> p = Payload(100, 0);
  RunLoopUntil(base_, [&] {
    if (errors_ == 0) PacketPortSend(Port(), p.data(), 100);
    return errors_ > 0;
  });
  EXPECT_GT(errors_, 0);
}

TEST_F(PacketLinkTest, NameAndGatewayOfTheLink) {
  const char* name = PacketPortName(Port());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  PacketPortSetGateway(Port(), 0x0100000A);
  PacketLinkSetReadPriority(link_, 0);
  PacketLinkSetWritePriority(link_, 0);
  ASSERT_TRUE(Start());
  PeerSend(Frame(3, 0));
  ASSERT_TRUE(WaitPackets(1));
}

}  // namespace

namespace {

std::vector<u8> Concat(const std::vector<std::vector<u8>>& parts) {
  std::vector<u8> all;
  for (const std::vector<u8>& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Where each frame of the stream starts, and its end.
std::vector<size_t> FrameStarts(const std::vector<u32>& lengths) {
  std::vector<size_t> starts;
  size_t at = 0;
  for (u32 length : lengths) {
    starts.push_back(at);
    at += 2 + length;
  }
  starts.push_back(at);
  return starts;
}

TEST_F(PacketLinkTest, StreamCutAtEveryFrameBoundaryComesOutWhole) {
  ASSERT_TRUE(Start());
  const std::vector<u32> lengths = {1500, 1, 2, 700, 1499, 3};
  std::vector<std::vector<u8>> frames;
  for (u32 i = 0; i < lengths.size(); ++i) frames.push_back(Frame(lengths[i], i));
  const std::vector<u8> stream = Concat(frames);
  const std::vector<size_t> starts = FrameStarts(lengths);
  // Cuts around every frame's start: before it, inside its length, right behind the
  // length, one byte into the payload, and in the middle of the payload.
  std::vector<size_t> cuts;
  for (size_t f = 0; f < lengths.size(); ++f) {
    for (size_t c : {starts[f] - (f > 0 ? 1 : 0), starts[f] + 1, starts[f] + 2, starts[f] + 3,
                     starts[f] + 2 + lengths[f] / 2}) {
      if (c > 0 && c < stream.size()) cuts.push_back(c);
    }
  }
  size_t delivered = 0;
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    size_t wholeBeforeCut = 0;
    while (starts[wholeBeforeCut + 1] <= cut) ++wholeBeforeCut;
    PeerSend(std::vector<u8>(stream.begin(), stream.begin() + static_cast<long>(cut)));
    ASSERT_TRUE(WaitPackets(delivered + wholeBeforeCut));
    ASSERT_TRUE(WaitConsumed());
    ASSERT_EQ(packets_.size(), delivered + wholeBeforeCut);  // nothing of the cut frame yet
    PeerSend(std::vector<u8>(stream.begin() + static_cast<long>(cut), stream.end()));
    ASSERT_TRUE(WaitPackets(delivered + lengths.size()));
    for (size_t i = 0; i < lengths.size(); ++i) {
      ASSERT_EQ(packets_[delivered + i], Payload(lengths[i], static_cast<u32>(i))) << i;
    }
    delivered += lengths.size();
  }
  EXPECT_EQ(errors_, 0);
}

// More than the read buffer holds arrives at once: every frame, in order.
TEST_F(PacketLinkTest, BurstBeyondTheReadBufferIsDeliveredInOrder) {
  ASSERT_TRUE(Start());
  std::vector<std::vector<u8>> frames;
  u32 count = 0;
  for (size_t bytes = 0; bytes < 3 * kPacketReadBufferSize; ++count) {
    frames.push_back(Frame(1 + (count * 97) % kMaxPacket, count));
    bytes += frames.back().size();
  }
  PeerSend(Concat(frames));
  ASSERT_TRUE(WaitPackets(count));
  for (u32 i = 0; i < count; ++i) {
    ASSERT_EQ(packets_[i], Payload(1 + (i * 97) % kMaxPacket, i)) << i;
  }
  EXPECT_EQ(errors_, 0);
}

// Handed-over bytes of every size against the read buffer, with 1500-byte frames among
// them and the last frame left for the socket to complete.
TEST_F(PacketLinkTest, HandedOverBytesBeyondTheReadBufferWithLongestFrames) {
  struct Case {
    const char* name;
    u32 frames;  // 1500-byte frames handed over whole
    u32 tail;    // bytes of one more 1500-byte frame handed over
  };
  const Case cases[] = {
      {"one longest frame", 1, 0},
      {"longest frames, one cut in its length", 3, 1},
      {"beyond the read buffer, cut in the payload", kPacketReadBufferSize / 1502 + 3, 700},
      {"beyond the read buffer, cut behind the length", kPacketReadBufferSize / 1502 * 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    packets_.clear();
    errors_ = 0;
    SetUp();
    std::vector<std::vector<u8>> handed;
    for (u32 i = 0; i < c.frames; ++i) {
      handed.push_back(Frame(kMaxPacket, i));
      if (i == 0) handed.push_back(Frame(0, 999));  // an empty one among them
    }
    std::vector<u8> last = Frame(kMaxPacket, c.frames);
    handed.push_back(std::vector<u8>(last.begin(), last.begin() + c.tail));
    Hand(Concat(handed));
    ASSERT_TRUE(Start());
    ASSERT_EQ(packets_.size(), c.frames + 1u);
    EXPECT_EQ(packets_[0], Payload(kMaxPacket, 0));
    EXPECT_TRUE(packets_[1].empty());
    for (u32 i = 1; i < c.frames; ++i) ASSERT_EQ(packets_[i + 1], Payload(kMaxPacket, i)) << i;
    PeerSend(std::vector<u8>(last.begin() + c.tail, last.end()));
    ASSERT_TRUE(WaitPackets(c.frames + 2u));
    EXPECT_EQ(packets_.back(), Payload(kMaxPacket, c.frames));
    EXPECT_EQ(errors_, 0);
  }
}

// A peer that reads nothing while more is sent than the output ring holds: the rest
// waits behind the ring, and everything arrives in order once the peer reads.
TEST_F(PacketLinkTest, OutputBeyondTheRingWaitsBehindItInOrder) {
  SetSocketBuffers(4096);
  const u32 count = (2 * kPacketOutputRingSize) / 1002 + 50;
  for (u32 i = 0; i < count; ++i) {
    std::vector<u8> p = Payload(1000, i);
    PacketPortSend(Port(), p.data(), 1000);
    if (i % 64 == 0) event_base_loop(base_, EVLOOP_NONBLOCK);  // drains what the socket takes
  }
  EXPECT_GT(PacketLinkQueuedBytes(link_), kPacketOutputRingSize);
  // Room again, so that the drain takes passes of the loop, not thousands of them.
  SetSocketBuffers(1 << 20);
  std::vector<u8> got = PeerReadAvailable(static_cast<size_t>(count) * 1002);
  ASSERT_EQ(got.size(), static_cast<size_t>(count) * 1002);
  for (u32 i = 0; i < count; ++i) {
    std::vector<u8> f(got.begin() + i * 1002, got.begin() + (i + 1) * 1002);
    ASSERT_EQ(f, Frame(1000, i)) << "frame " << i;
  }
  EXPECT_EQ(PacketLinkQueuedBytes(link_), 0u);
  EXPECT_EQ(errors_, 0);
}

}  // namespace

namespace {

// The link sends any length its 16-bit field holds, not only what it accepts itself; such
// a packet leaves behind its length like any other, also right behind a short one.
TEST_F(PacketLinkTest, PacketsAboveTheReceiveLimitAreSentWhole) {
  std::vector<u8> expected;
  for (u32 length : {1501u, 4000u, 3u, 65535u, 0u}) {
    std::vector<u8> p = Payload(length, length);
    PacketPortSend(Port(), p.data(), static_cast<u16>(length));
    std::vector<u8> f = Frame(length, length);
    expected.insert(expected.end(), f.begin(), f.end());
  }
  std::vector<u8> got = PeerReadAvailable(expected.size());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(errors_, 0);
}

}  // namespace
