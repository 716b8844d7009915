/*
 * Tests the wire helpers and message records: byte-order loads and stores, the layout constants of
 * the hello, reply and notice messages, message buffers from the heap or from pools, and the write
 * functions of SOCKS records, datagrams and length-prefixed data. The write tests send a record
 * into one end of a back-to-back bufferevent pair and compare the bytes that reach the other end.
 * Misuse that must stop the program is caught with EXPECT_CHECK_FAILS, and frees of a buffer are
 * counted with free_watch.
 */
#include "tunnel/tunnel_message.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/common/fatal_capture.h"
#include "tests/common/free_watch.h"

namespace {

typedef std::vector<u8> Bytes;

// Two bufferevents joined back to back: what is written to one is read from the other.
class WireTest : public ::testing::Test {
 protected:
  // A fresh base and pair for each test, so bytes left over by one test never reach the next.
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    ASSERT_EQ(bufferevent_pair_new(base_, 0, pair_), 0);
    // Only the far end reads; writer() is pair_[0], whose bytes land in pair_[1]'s input.
    ASSERT_EQ(bufferevent_enable(pair_[1], EV_READ), 0);
  }
  void TearDown() override {
    bufferevent_free(pair_[0]);
    bufferevent_free(pair_[1]);
    event_base_free(base_);
  }
  // Everything that arrived at the far end so far.
  Bytes Received() {
    // One nonblocking pass runs any pending work of the pair before the input is drained. The
    // bytes returned are removed, so each call sees only what was written since the last one.
    event_base_loop(base_, EVLOOP_NONBLOCK);
    evbuffer* in = bufferevent_get_input(pair_[1]);
    Bytes out(evbuffer_get_length(in));
    // An empty vector's data() may be null, so nothing is removed when nothing arrived.
    if (!out.empty()) evbuffer_remove(in, out.data(), out.size());
    return out;
  }
  bufferevent* writer() { return pair_[0]; }

  event_base* base_ = nullptr;
  bufferevent* pair_[2] = {nullptr, nullptr};
};

// Copies the bytes into a buffer from malloc; the tests hand these buffers to record fields and
// never free them themselves.
u8* Owned(const Bytes& bytes) {
  u8* p = static_cast<u8*>(malloc(bytes.size()));
  memcpy(p, bytes.data(), bytes.size());
  return p;
}

TEST(MessageLayout, ByteOrderHelpersPutTheMostSignificantByteWhereTheOrderSays) {
  u8 b[8];
  WireStoreU32Be(b, 0x01020304);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(WireLoadU32Be(b), 0x01020304u);
  WireStoreU32Le(b, 0x01020304);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(WireLoadU32Le(b), 0x01020304u);
  WireStoreU16Be(b, 0xA1B2);
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xA1, 0xB2}));
  EXPECT_EQ(WireLoadU16Be(b), 0xA1B2);
  WireStoreU16Le(b, 0xA1B2);
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xB2, 0xA1}));
  EXPECT_EQ(WireLoadU16Le(b), 0xA1B2);
  WireStoreU64Le(b, 0x0102030405060708ull);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(WireLoadU64Le(b), 0x0102030405060708ull);
}

TEST(MessageLayout, TheSealedRangesAndFieldsFitTheirMessages) {
  // The blob runs to the last byte of the hello message.
  EXPECT_EQ(kHelloBlobOffset + kHelloBlobMax, kHelloMessageSize);
  EXPECT_EQ(kHelloDigestOffset + kHelloDigestSize, 36u);
  EXPECT_LT(kControlReplySessionByteOffset, kControlHelloReplySize);
  EXPECT_EQ(kDataReplyTagOffset + 4, kDataHelloReplySize);
  EXPECT_EQ(kNoticeValueOffset + 4, kStatusNoticeSize);
  // With a 1024-bit key: 2 + 128 + 1 + 16 + 4 + 18.
  EXPECT_EQ(128 + kHelloTokenSize + kHelloBlobOverhead, 169u);
}

TEST(MessageBuffers, WithoutPoolsComeZeroedFromTheHeapAndGoBackToIt) {
  u8* hello = HelloMessageNew();
  u8* reply = DataHelloReplyNew();
  EXPECT_EQ(Bytes(hello, hello + kHelloMessageSize), Bytes(kHelloMessageSize, 0));
  EXPECT_EQ(Bytes(reply, reply + kDataHelloReplySize), Bytes(kDataHelloReplySize, 0));
  // The sanitizers catch a buffer shorter than the message.
  memset(hello, 0xAB, kHelloMessageSize);
  memset(reply, 0xCD, kDataHelloReplySize);
  // Frees counts, for each watched pointer, the frees seen since Reset; one each means the release
  // went straight back to the heap.
  free_watch::Reset();
  free_watch::Watch(hello);
  free_watch::Watch(reply);
  HelloMessageRelease(hello);
  DataHelloReplyRelease(reply);
  EXPECT_EQ(free_watch::Frees(hello), 1);
  EXPECT_EQ(free_watch::Frees(reply), 1);
  // A null buffer is accepted by both release functions.
  HelloMessageRelease(nullptr);
  DataHelloReplyRelease(nullptr);
}

TEST(MessageBuffers, WithPoolsAReleasedBufferComesBackZeroed) {
  MessagePoolsInit(1, 4, true);
  u8* hello = HelloMessageNew();
  u8* reply = DataHelloReplyNew();
  memset(hello, 0x5A, kHelloMessageSize);
  memset(reply, 0xA5, kDataHelloReplySize);
  HelloMessageRelease(hello);
  DataHelloReplyRelease(reply);

  // A second init keeps the pools and the buffers waiting in them.
  MessagePoolsInit(0, 1, false);
  u8* hello2 = HelloMessageNew();
  u8* reply2 = DataHelloReplyNew();
  // The same addresses come back, so the released buffers waited in the pools. They read as zeros
  // despite the 0x5A and 0xA5 fills.
  EXPECT_EQ(hello2, hello);
  EXPECT_EQ(reply2, reply);
  EXPECT_EQ(Bytes(hello2, hello2 + kHelloMessageSize), Bytes(kHelloMessageSize, 0));
  EXPECT_EQ(Bytes(reply2, reply2 + kDataHelloReplySize), Bytes(kDataHelloReplySize, 0));
  HelloMessageRelease(hello2);
  DataHelloReplyRelease(reply2);

  MessagePoolsFree();
  // Freeing the pools twice is accepted.
  MessagePoolsFree();
  // Without pools again, buffers are plain heap buffers.
  u8* plain = HelloMessageNew();
  EXPECT_EQ(plain[0], 0);
  HelloMessageRelease(plain);
}

TEST_F(WireTest, TakeInputMovesEveryReadByteBehindWhatTheDestinationHolds) {
  const u8 sent[] = {1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(bufferevent_write(writer(), sent, sizeof sent), 0);
  // Lets the seven bytes reach pair_[1]'s input before they are taken.
  event_base_loop(base_, EVLOOP_NONBLOCK);
  evbuffer* dest = evbuffer_new();
  const u8 before[] = {0xEE};
  evbuffer_add(dest, before, 1);
  BufferEventTakeInput(pair_[1], dest);
  EXPECT_EQ(evbuffer_get_length(bufferevent_get_input(pair_[1])), 0u);
  Bytes got(evbuffer_get_length(dest));
  evbuffer_remove(dest, got.data(), got.size());
  // The taken bytes follow the 0xEE already in the destination, and the source input is left
  // empty.
  EXPECT_EQ(got, (Bytes{0xEE, 1, 2, 3, 4, 5, 6, 7}));
  evbuffer_free(dest);
}

TEST_F(WireTest, SocksGreetingIsVersionCountAndMethods) {
  SocksGreeting* g = SocksGreetingNew();
  EXPECT_EQ(g->methods, nullptr);
  g->version = 5;
  SocksGreetingWrite(g, writer());
  // With no methods and a null list, only the version and a count of 0 go out.
  EXPECT_EQ(Received(), (Bytes{5, 0}));
  g->methodCount = 2;
  g->methods = Owned({0x00, 0x02});
  SocksGreetingWrite(g, writer());
  EXPECT_EQ(Received(), (Bytes{5, 2, 0x00, 0x02}));
  SocksGreetingFree(g);
  SocksGreetingFree(nullptr);
}

TEST_F(WireTest, SocksRequestCarriesEachAddressTypeInItsWireForm) {
  struct Case {
    u8 type;
    Bytes address;
    Bytes wire;
  };
  // Each wire form is 5, command 1, 0, the type, the address, then port bytes 0x1F 0x90. The
  // domain form puts a length byte (3) before the name; IPv4 and IPv6 addresses have none.
  const Case cases[] = {
      {kSocksAddressIpv4, {10, 0, 0, 1}, {5, 1, 0, 1, 10, 0, 0, 1, 0x1F, 0x90}},
      {kSocksAddressDomain, {'a', 'b', 'c'}, {5, 1, 0, 3, 3, 'a', 'b', 'c', 0x1F, 0x90}},
      {kSocksAddressIpv6,
       Bytes(16, 0x11),
       {5, 1, 0, 4, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
        0x11, 0x11, 0x11, 0x11, 0x1F, 0x90}},
  };
  for (const Case& c : cases) {
    SocksRequest* r = SocksRequestNew();
    EXPECT_EQ(r->address, nullptr);
    r->version = 5;
    r->command = 1;
    r->addressType = c.type;
    r->addressLength = (u8)c.address.size();
    r->address = Owned(c.address);
    // Copied as raw bytes, so the field holds network order whatever the host's order.
    const u8 port[2] = {0x1F, 0x90};  // 8080, network order
    memcpy(&r->port, port, 2);
    SocksRequestWrite(r, writer());
    EXPECT_EQ(Received(), c.wire) << "type " << (int)c.type;
    SocksRequestFree(r);
  }
  SocksRequestFree(nullptr);
}

TEST_F(WireTest, SocksReplyStartsAsAnIpv4ReplyToNowhere) {
  SocksReply* r = SocksReplyNew();
  EXPECT_EQ(r->addressType, kSocksAddressIpv4);
  EXPECT_EQ(r->addressLength, 4);
  r->version = 5;
  SocksReplyWrite(r, writer());
  // A new reply writes 10 bytes: version, reply 0, 0, type 1, four zero address bytes and a zero
  // port, though no address was set.
  EXPECT_EQ(Received(), (Bytes{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));

  r->reply = 5;
  r->addressType = kSocksAddressDomain;
  r->addressLength = 2;
  r->address = Owned({'h', 'i'});
  SocksReplyWrite(r, writer());
  // Domain form: length 2, then "hi", then the zero port.
  EXPECT_EQ(Received(), (Bytes{5, 5, 0, 3, 2, 'h', 'i', 0, 0}));
  SocksReplyFree(r);
  SocksReplyFree(nullptr);
}

TEST_F(WireTest, SocksRecordsWithAnAddressTypeTheyCannotWriteAreRefused) {
  // Type 2 matches none of the request's known address types.
  EXPECT_CHECK_FAILS({
    SocksRequest* r = SocksRequestNew();
    r->addressType = 2;
    SocksRequestWrite(r, writer());
  });
  // A reply refuses IPv6, which a request accepts.
  EXPECT_CHECK_FAILS({
    SocksReply* r = SocksReplyNew();
    r->addressType = kSocksAddressIpv6;
    SocksReplyWrite(r, writer());
  });
  // A request has no stand-in for a missing address.
  EXPECT_CHECK_FAILS({
    SocksRequest* r = SocksRequestNew();
    r->addressType = kSocksAddressIpv4;
    SocksRequestWrite(r, writer());
  });
}

TEST_F(WireTest, DatagramIsItsHeaderWithTheLengthBigEndianThenThePayload) {
  Datagram* d = DatagramNew(8);
  ASSERT_NE(d->payload, nullptr);
  EXPECT_EQ(d->payloadCapacity, 8);
  EXPECT_EQ(d->payloadLength, 0);
  const u8 head[8] = {0xA0, 0xA1, 0xB0, 0xB1, 192, 168, 1, 2};
  // first, second and address are copied as raw bytes and go out unchanged; only the payload
  // length is converted.
  memcpy(&d->first, head, 2);
  memcpy(&d->second, head + 2, 2);
  memcpy(&d->address, head + 4, 4);
  d->flag = 0x7E;
  d->payloadLength = 3;
  memcpy(d->payload, "xyz", 3);
  DatagramWrite(d, writer());
  // 14 bytes: the eight header bytes copied in, the length 3 as 0 3, the flag 0x7E, then "xyz".
  EXPECT_EQ(Received(), (Bytes{0xA0, 0xA1, 0xB0, 0xB1, 192, 168, 1, 2, 0, 3, 0x7E, 'x', 'y', 'z'}));
  DatagramFree(d);

  Datagram* empty = DatagramNew(0);
  EXPECT_EQ(empty->payload, nullptr);
  DatagramWrite(empty, writer());
  // An empty datagram has no payload buffer and writes its header alone, all zeros.
  EXPECT_EQ(Received(), Bytes(kDatagramHeaderSize, 0));
  DatagramFree(empty);
  DatagramFree(nullptr);

  // A payload length above the capacity of 2 stops the write.
  EXPECT_CHECK_FAILS({
    Datagram* big = DatagramNew(2);
    big->payloadLength = 3;
    DatagramWrite(big, writer());
  });
}

TEST_F(WireTest, LengthBlobAndLengthFramedBufferGoOutBigEndian) {
  LengthBlob* blob = LengthBlobNew();
  EXPECT_EQ(blob->data, nullptr);
  LengthBlobWrite(blob, writer());
  // A blob with no data writes only its zero length.
  EXPECT_EQ(Received(), (Bytes{0, 0}));
  u8 data[0x102];
  for (u32 i = 0; i < sizeof data; ++i) data[i] = (u8)i;
  blob->length = sizeof data;
  blob->data = data;
  LengthBlobWrite(blob, writer());
  Bytes got = Received();
  ASSERT_EQ(got.size(), 2 + sizeof data);
  // The length 0x102 (258) goes out as 0x01 0x02.
  EXPECT_EQ(got[0], 0x01);
  EXPECT_EQ(got[1], 0x02);
  EXPECT_EQ(Bytes(got.begin() + 2, got.end()), Bytes(data, data + sizeof data));
  RecordFree(blob);

  u8 framed[2 + 3];
  u16 n = 3;
  // The prefix is stored in host order; the write sends it as 0 3.
  memcpy(framed, &n, 2);
  memcpy(framed + 2, "abc", 3);
  LengthFramedWrite(framed, writer());
  EXPECT_EQ(Received(), (Bytes{0, 3, 'a', 'b', 'c'}));
  u16 after;
  memcpy(&after, framed, 2);
  // Checks that the buffer's prefix is host order again after the write.
  EXPECT_EQ(after, 3);  // restored to host order
}

TEST(DnsServerList, TwoResolversAndTheExtraAddressWhenThereIsOne) {
  u32 count = 0;
  u32* two = DnsServerListNew(0, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_NE(two[0], 0u);
  EXPECT_NE(two[1], 0u);
  // The two default resolvers are nonzero and differ.
  EXPECT_NE(two[0], two[1]);
  const u8 extraBytes[4] = {10, 1, 2, 3};
  u32 extra;
  memcpy(&extra, extraBytes, 4);
  u32* three = DnsServerListNew(extra, &count);
  ASSERT_EQ(count, 3u);
  // The extra address is appended as the third entry after the same two defaults, in the byte
  // order it was given.
  EXPECT_EQ(three[0], two[0]);
  EXPECT_EQ(three[1], two[1]);
  EXPECT_EQ(memcmp(&three[2], extraBytes, 4), 0);
  RecordFree(two);
  RecordFree(three);
  // RecordFree accepts a null pointer.
  RecordFree(nullptr);
}

}  // namespace
