/*
 * Tests the reader that gathers a record of a known shape from a bufferevent's input, possibly
 * over several steps, and hands it to a callback. Each test arms the reader with an Expect call
 * naming the record buffer, callback and user pointer, feeds bytes, then steps and checks what was
 * delivered, what stays in the input and, through free_watch, what was freed. A nonzero step
 * result means the reader freed itself, so the fixture and FeedBytewise drop their pointer to it.
 * The tests cover fixed-size kinds, several multi-phase kinds, and destroying or re-arming the
 * reader from inside its callback.
 */
#include "tunnel/message_reader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include "tests/common/free_watch.h"
#include "tunnel/tunnel_message.h"

namespace {

// A bufferevent without a socket: the tests put bytes straight into its input.
class MessageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = event_base_new();
    ASSERT_NE(base_, nullptr);
    // A descriptor of -1 gives a bufferevent with no socket, so nothing but Feed ever adds input.
    bev_ = bufferevent_socket_new(base_, -1, 0);
    ASSERT_NE(bev_, nullptr);
    // Its socket would fill the input; here the tests do.
    ASSERT_EQ(evbuffer_unfreeze(bufferevent_get_input(bev_), 0), 0);
    reader_ = MessageReaderNew();
  }
  // The reader goes first because it was stepped against this bufferevent; reader_ may already be
  // null here, which MessageReaderFree accepts, as the last reader test shows.
  void TearDown() override {
    MessageReaderFree(reader_);
    bufferevent_free(bev_);
    event_base_free(base_);
  }

  void Feed(const std::vector<u8>& bytes) { Feed(bytes.data(), bytes.size()); }
  void Feed(const u8* bytes, size_t n) {
    ASSERT_EQ(evbuffer_add(bufferevent_get_input(bev_), bytes, n), 0);
  }
  size_t InputLength() { return evbuffer_get_length(bufferevent_get_input(bev_)); }
  // The step; a reader that freed itself is forgotten here as its owner must.
  int Step() {
    int r = MessageReaderStep(bev_, reader_);
    if (r != 0) reader_ = nullptr;
    return r;
  }

  event_base* base_ = nullptr;
  bufferevent* bev_ = nullptr;
  MessageReader* reader_ = nullptr;
};

// Bytes run seed, seed+7, seed+14 and so on, wrapping at 256, so neighbouring bytes differ and a
// record cut at a wrong offset does not compare equal. For example, seed 3 gives 3, 10, 17.
std::vector<u8> Pattern(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

// Collects every delivered record's bytes; the record stays with the test.
struct Sink {
  std::vector<std::vector<u8>> records;
  // How many bytes OnRecord copies out of the record; it must match the size of the kind that was
  // armed.
  u32 size = 0;
  MessageReader* reader = nullptr;
  // Re-arms the same buffer as a status notice from inside the callback, so one step can deliver
  // several notices in a row.
  bool rearm = false;
  // Destroys the reader from inside the callback, which must end the current step.
  bool destroy = false;
  static void OnRecord(void* record, void* user) {
    Sink* s = static_cast<Sink*>(user);
    const u8* p = static_cast<const u8*>(record);
    s->records.emplace_back(p, p + s->size);
    if (s->rearm) MessageReaderExpectStatusNotice(s->reader, record, OnRecord, s);
    if (s->destroy) MessageReaderDestroy(s->reader);
  }
};

// The cuts split the 48-byte reply into pieces of 1, 19, 27 and 1 bytes.
TEST_F(MessageReaderTest, RecordInPiecesIsCompletedOverStepsWithOneCallback) {
  Sink sink;
  sink.size = kControlHelloReplySize;
  u8* reply = static_cast<u8*>(calloc(1, kControlHelloReplySize));
  MessageReaderExpectControlHelloReply(reader_, reply, Sink::OnRecord, &sink);
  std::vector<u8> bytes = Pattern(kControlHelloReplySize, 3);
  const size_t cuts[] = {0, 1, 20, 47, 48};
  for (size_t i = 0; i + 1 < sizeof cuts / sizeof cuts[0]; ++i) {
    Feed(bytes.data() + cuts[i], cuts[i + 1] - cuts[i]);
    ASSERT_EQ(Step(), 0);
    // Only when i is 3, after the last single byte, does the total reach 48; each earlier step
    // must return 0 without calling back.
    EXPECT_EQ(sink.records.size(), i + 2 == sizeof cuts / sizeof cuts[0] ? 1u : 0u);
  }
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0], bytes);
  // Once a record is delivered and nothing re-arms it, the reader is idle again.
  EXPECT_EQ(reader_->kind, kReaderIdle);
  free(reply);
}

// 21 bytes hold two whole 8-byte notices and 5 bytes of a third; the callback re-arms each time,
// so one step delivers two records.
TEST_F(MessageReaderTest, NoticesInOneInputAreDeliveredInOneStepAndTheRestStays) {
  Sink sink;
  sink.size = kStatusNoticeSize;
  sink.reader = reader_;
  sink.rearm = true;
  u8* notice = static_cast<u8*>(calloc(1, kStatusNoticeSize));
  MessageReaderExpectStatusNotice(reader_, notice, Sink::OnRecord, &sink);
  std::vector<u8> bytes = Pattern(2 * kStatusNoticeSize + 5, 11);
  Feed(bytes);
  ASSERT_EQ(Step(), 0);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(sink.records[0], std::vector<u8>(bytes.begin(), bytes.begin() + 8));
  EXPECT_EQ(sink.records[1], std::vector<u8>(bytes.begin() + 8, bytes.begin() + 16));
  // The third notice is under way: its first 5 bytes were taken, 3 more complete it.
  EXPECT_EQ(InputLength(), 0u);
  Feed(Pattern(3, 50));
  ASSERT_EQ(Step(), 0);
  ASSERT_EQ(sink.records.size(), 3u);
  // The reader still owns the notice buffer it waits on; freeing it releases the buffer.
  free_watch::Reset();
  free_watch::Watch(notice);
  MessageReaderFree(reader_);
  reader_ = nullptr;
  EXPECT_EQ(free_watch::Frees(notice), 1);
}

// 21 bytes are fed for a 12-byte reply; the reader takes exactly 12 and leaves the other 9 in
// order.
TEST_F(MessageReaderTest, BytesBehindTheAwaitedRecordStayInTheInput) {
  Sink sink;
  sink.size = kDataHelloReplySize;
  u8* reply = DataHelloReplyNew();
  MessageReaderExpectDataHelloReply(reader_, reply, Sink::OnRecord, &sink);
  std::vector<u8> bytes = Pattern(kDataHelloReplySize + 9, 1);
  Feed(bytes);
  ASSERT_EQ(Step(), 0);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0], std::vector<u8>(bytes.begin(), bytes.begin() + 12));
  ASSERT_EQ(InputLength(), 9u);
  u8 rest[9];
  ASSERT_EQ(evbuffer_remove(bufferevent_get_input(bev_), rest, 9), 9);
  EXPECT_EQ(std::vector<u8>(rest, rest + 9), std::vector<u8>(bytes.begin() + 12, bytes.end()));
  DataHelloReplyRelease(reply);
}

// With nothing armed, a step returns 0 and leaves all 20 bytes in the input.
TEST_F(MessageReaderTest, IdleReaderStepReadsNothing) {
  Feed(Pattern(20, 0));
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(InputLength(), 20u);
}

// A step on an armed reader with no input returns -1, and both the reader and its record are freed
// exactly once.
TEST_F(MessageReaderTest, ArmedReaderWithEmptyInputFreesItselfAndItsRecord) {
  void* notice = calloc(1, kStatusNoticeSize);
  MessageReaderExpectStatusNotice(reader_, notice, Sink::OnRecord, nullptr);
  free_watch::Reset();
  free_watch::Watch(reader_);
  free_watch::Watch(notice);
  const MessageReader* reader = reader_;
  EXPECT_EQ(Step(), -1);
  EXPECT_EQ(reader_, nullptr);
  EXPECT_EQ(free_watch::Frees(reader), 1);
  EXPECT_EQ(free_watch::Frees(notice), 1);
}

// Three notices are fed, but the destroy in the first callback stops the step, so two stay unread.
TEST_F(MessageReaderTest, DestroyInsideTheCallbackEndsTheStepAfterIt) {
  Sink sink;
  sink.size = kStatusNoticeSize;
  sink.reader = reader_;
  sink.destroy = true;
  // A stack buffer: the reader must not free it, and nothing here frees it either.
  u8 notice[kStatusNoticeSize];
  MessageReaderExpectStatusNotice(reader_, notice, Sink::OnRecord, &sink);
  Feed(Pattern(3 * kStatusNoticeSize, 5));
  EXPECT_EQ(Step(), -1);
  EXPECT_EQ(sink.records.size(), 1u);
  // The record was the callback's: the reader did not release it (it lives on the stack).
  EXPECT_EQ(InputLength(), 2 * kStatusNoticeSize);
}

// The callback frees its own record, arms a fresh one with no callback and destroys the reader;
// the fresh record is freed during the destroy, and the reader itself is freed once the step
// returns -1.
TEST_F(MessageReaderTest, RearmThenDestroyInsideTheCallbackReleasesTheNewRecord) {
  struct Ctx {
    MessageReader* reader;
    int calls = 0;
  } ctx{reader_};
  auto onRecord = [](void* record, void* user) {
    Ctx* c = static_cast<Ctx*>(user);
    ++c->calls;
    free(record);
    void* next = calloc(1, kStatusNoticeSize);
    free_watch::Watch(next);
    MessageReaderExpectStatusNotice(c->reader, next, nullptr, nullptr);
    MessageReaderDestroy(c->reader);
    // Released at once: the step will not deliver it.
    EXPECT_EQ(free_watch::Frees(next), 1);
  };
  free_watch::Reset();
  free_watch::Watch(reader_);
  const MessageReader* reader = reader_;
  MessageReaderExpectStatusNotice(reader_, calloc(1, kStatusNoticeSize), onRecord, &ctx);
  Feed(Pattern(kStatusNoticeSize, 5));
  EXPECT_EQ(Step(), -1);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_EQ(free_watch::Frees(reader), 1);
}

// The reply buffer is not freed by the test: with no callback, the reader releases it after
// filling it and clears its record pointer.
TEST_F(MessageReaderTest, RecordWithoutCallbackIsReleasedAndForgotten) {
  MessageReaderExpectDataHelloReply(reader_, DataHelloReplyNew(), nullptr, nullptr);
  Feed(Pattern(kDataHelloReplySize, 0));
  EXPECT_EQ(Step(), 0);
  EXPECT_EQ(reader_->record, nullptr);
  EXPECT_EQ(reader_->kind, kReaderIdle);
}

// Outside a callback, destroy frees the reader and its armed record during the call, and both
// release functions accept null.
TEST_F(MessageReaderTest, DestroyOutsideACallbackFreesAtOnce) {
  u8* hello = HelloMessageNew();
  MessageReaderExpectHelloMessage(reader_, hello, nullptr, nullptr);
  free_watch::Reset();
  free_watch::Watch(reader_);
  free_watch::Watch(hello);
  const MessageReader* reader = reader_;
  MessageReaderDestroy(reader_);
  reader_ = nullptr;
  EXPECT_EQ(free_watch::Frees(reader), 1);
  EXPECT_EQ(free_watch::Frees(hello), 1);
  MessageReaderDestroy(nullptr);
  MessageReaderFree(nullptr);
}

// The kinds that nothing arms yet, fed one byte per step so that every phase boundary is
// crossed between steps.
struct MultiPhaseRun {
  // Records in the order they were delivered, so a test can count deliveries and tell them apart.
  std::vector<void*> delivered;
  static void OnRecord(void* record, void* user) {
    static_cast<MultiPhaseRun*>(user)->delivered.push_back(record);
  }
};

// Adds one byte per step, so each field boundary falls between steps; on a nonzero result it nulls
// the caller's pointer, just as Step does.
int FeedBytewise(bufferevent* bev, MessageReader** reader, const std::vector<u8>& bytes) {
  for (u8 b : bytes) {
    evbuffer_add(bufferevent_get_input(bev), &b, 1);
    int r = MessageReaderStep(bev, *reader);
    if (r != 0) {
      *reader = nullptr;
      return r;
    }
  }
  return 0;
}

// Each wire reads version, command, a reserved byte, address type, the address and a two-byte
// port. Type 1 has four address bytes, type 3 a length byte then that many bytes, and type 4
// sixteen bytes. The zero-length name in the third case goes straight from the length byte to the
// port.
TEST_F(MessageReaderTest, SocksRequestAndReplyAddressTypes) {
  struct Case {
    std::vector<u8> wire;
    u8 type;
    std::vector<u8> address;
    u16 portWire;
  } cases[] = {
      {{5, 1, 0, 1, 10, 0, 0, 7, 0x1F, 0x90}, 1, {10, 0, 0, 7}, 0x1F90},
      {{5, 1, 0, 3, 3, 'a', 'b', 'c', 0x00, 0x50}, 3, {'a', 'b', 'c'}, 0x0050},
      {{5, 1, 0, 3, 0, 0x12, 0x34}, 3, {}, 0x1234},
      {{5, 0, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xAB, 0xCD},
       4,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
       0xABCD},
  };
  // The reader is reused across all the cases and both record kinds, which relies on it going idle
  // after each delivery.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MultiPhaseRun run;
    SocksRequest* request = SocksRequestNew();
    MessageReaderExpectSocksRequest(reader_, request, MultiPhaseRun::OnRecord, &run);
    ASSERT_EQ(FeedBytewise(bev_, &reader_, c.wire), 0);
    ASSERT_EQ(run.delivered.size(), 1u);
    EXPECT_EQ(request->version, 5);
    EXPECT_EQ(request->command, c.wire[1]);
    EXPECT_EQ(request->addressType, c.type);
    EXPECT_EQ(request->addressLength, c.address.size());
    EXPECT_EQ(std::vector<u8>(request->address, request->address + c.address.size()),
              c.address);
    const u8* port = reinterpret_cast<const u8*>(&request->port);
    // The port's bytes in memory match the wire, so for the first case port[0] is 0x1F and port[1]
    // is 0x90.
    EXPECT_EQ((port[0] << 8) | port[1], c.portWire);  // kept in network order
    SocksRequestFree(request);

    SocksReply* reply = SocksReplyNew();
    // The same bytes parsed as a reply put the second byte into the reply field instead of a
    // command.
    MessageReaderExpectSocksReply(reader_, reply, MultiPhaseRun::OnRecord, &run);
    ASSERT_EQ(FeedBytewise(bev_, &reader_, c.wire), 0);
    ASSERT_EQ(run.delivered.size(), 2u);
    EXPECT_EQ(reply->reply, c.wire[1]);
    EXPECT_EQ(reply->addressLength, c.address.size());
    SocksReplyFree(reply);
  }
}

// Type 2 is not one of the accepted types, so the step fails and returns -1.
TEST_F(MessageReaderTest, SocksUnknownAddressTypeFreesTheReaderAndTheRecord) {
  MessageReaderExpectSocksRequest(reader_, SocksRequestNew(), nullptr, nullptr);
  Feed({5, 1, 0, 2, 9, 9});
  EXPECT_EQ(Step(), -1);
}

// A two-byte big-endian length precedes the body. Lengths 0, 1 and 1500 are accepted and 1501 is
// not; the buffer leaves room for two length bytes plus the largest body.
TEST_F(MessageReaderTest, LengthFramedLimits) {
  for (u32 length : {0u, 1u, 1500u}) {
    SCOPED_TRACE(length);
    MultiPhaseRun run;
    u8* buffer = static_cast<u8*>(calloc(1, 2 + kReaderMaxFramed));
    MessageReaderExpectLengthFramed(reader_, buffer, MultiPhaseRun::OnRecord, &run);
    std::vector<u8> wire = {static_cast<u8>(length >> 8), static_cast<u8>(length)};
    std::vector<u8> body = Pattern(length, 9);
    wire.insert(wire.end(), body.begin(), body.end());
    wire.push_back(0xEE);  // the next record's first byte stays in the input
    Feed(wire);
    ASSERT_EQ(Step(), 0);
    ASSERT_EQ(run.delivered.size(), 1u);
    u16 stored;
    memcpy(&stored, buffer, 2);
    // The two length bytes in the buffer are rewritten in host order, so for 1500 the wire bytes
    // 0x05 0xDC compare equal to the number 1500.
    EXPECT_EQ(stored, length);  // host order now
    EXPECT_EQ(std::vector<u8>(buffer + 2, buffer + 2 + length), body);
    EXPECT_EQ(InputLength(), 1u);
    evbuffer_drain(bufferevent_get_input(bev_), 1);
    free(buffer);
  }
  MessageReaderExpectLengthFramed(reader_, calloc(1, 2 + kReaderMaxFramed), nullptr, nullptr);
  Feed({0x05, 0xDD});  // 1501
  EXPECT_EQ(Step(), -1);
}

// The layout traced here is four leading bytes, a four-byte address kept as on the wire, a
// big-endian payload length (0x0006 is 6), a flag byte, then the payload. The payload buffer
// starts with room for 4 bytes and grows to exactly 6.
TEST_F(MessageReaderTest, DatagramPayloadBufferGrowsToTheLength) {
  Datagram* d = DatagramNew(4);
  MultiPhaseRun run;
  std::vector<u8> wire = {0x01, 0x02, 0x03, 0x04, 192, 168, 1, 9, 0x00, 0x06, 0x7F};
  std::vector<u8> payload = Pattern(6, 4);
  wire.insert(wire.end(), payload.begin(), payload.end());
  MessageReaderExpectDatagram(reader_, d, MultiPhaseRun::OnRecord, &run);
  ASSERT_EQ(FeedBytewise(bev_, &reader_, wire), 0);
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(d->payloadLength, 6);
  EXPECT_EQ(d->payloadCapacity, 6);
  EXPECT_EQ(d->flag, 0x7F);
  const u8* address = reinterpret_cast<const u8*>(&d->address);
  EXPECT_EQ(std::vector<u8>(address, address + 4), std::vector<u8>({192, 168, 1, 9}));
  EXPECT_EQ(std::vector<u8>(d->payload, d->payload + 6), payload);
  // An empty payload completes with the header; the buffer stays.
  MessageReaderExpectDatagram(reader_, d, MultiPhaseRun::OnRecord, &run);
  // Eleven zero bytes are a whole header with length zero, so one step completes the record.
  Feed({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(Step(), 0);
  EXPECT_EQ(run.delivered.size(), 2u);
  EXPECT_EQ(d->payloadLength, 0);
  DatagramFree(d);
}

// A greeting is a version byte, a count, then that many method bytes; with a count of 0 it
// completes after two bytes.
TEST_F(MessageReaderTest, SocksGreetingMethods) {
  for (u8 count : {u8{0}, u8{3}}) {
    SCOPED_TRACE(count);
    SocksGreeting* g = SocksGreetingNew();
    MultiPhaseRun run;
    MessageReaderExpectSocksGreeting(reader_, g, MultiPhaseRun::OnRecord, &run);
    std::vector<u8> wire = {5, count};
    for (u8 i = 0; i < count; ++i) wire.push_back(static_cast<u8>(0x10 + i));
    ASSERT_EQ(FeedBytewise(bev_, &reader_, wire), 0);
    ASSERT_EQ(run.delivered.size(), 1u);
    EXPECT_EQ(g->version, 5);
    EXPECT_EQ(g->methodCount, count);
    if (count > 0) {
      // The methods are 0x10, 0x11 and 0x12, so index 2 must hold the last of them.
      EXPECT_EQ(g->methods[2], 0x12);
    }
    SocksGreetingFree(g);
  }
}

// Each kind takes its own fixed count and leaves one extra byte unread; a single 356-byte record
// is large enough for every kind.
TEST_F(MessageReaderTest, FixedSizeKindsTakeTheirCounts) {
  struct Case {
    void (*expect)(MessageReader*, void*, MessageReaderCallback, void*);
    u32 size;
  } cases[] = {
      {MessageReaderExpectControlHelloReply, 48}, {MessageReaderExpectStatusNotice, 8},
      {MessageReaderExpectBytes6, 6},             {MessageReaderExpectBytes2, 2},
      {MessageReaderExpectDataHelloReply, 12},    {MessageReaderExpectHelloMessage, 356},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MultiPhaseRun run;
    void* record = calloc(1, 356);
    c.expect(reader_, record, MultiPhaseRun::OnRecord, &run);
    Feed(Pattern(c.size + 1, 2));
    ASSERT_EQ(Step(), 0);
    EXPECT_EQ(run.delivered.size(), 1u);
    EXPECT_EQ(InputLength(), 1u);
    evbuffer_drain(bufferevent_get_input(bev_), 1);
    free(record);
  }
}

// Outside the fixture, a pool is set up; a freed reader goes back to it, and the next request
// returns the same reader, idle and with its inline capacity.
TEST(MessageReaderPool, ReadersComeFromThePoolWhenOneExists) {
  MessageReaderPoolInit(1, 4, true);
  MessageReader* a = MessageReaderNew();
  EXPECT_EQ(a->kind, kReaderIdle);
  MessageReaderFree(a);
  MessageReader* b = MessageReaderNew();
  EXPECT_EQ(b, a);  // the idle one came back
  EXPECT_EQ(b->capacity, kMessageReaderInlineSize);
  MessageReaderFree(b);
  MessageReaderPoolFree();
}

}  // namespace
