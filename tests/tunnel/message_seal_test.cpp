#include "tunnel/message_seal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blowfish/blowfish.h"
#include "tests/common/fatal_capture.h"
#include "tunnel/tunnel_message.h"

namespace {

typedef std::vector<u8> Bytes;

// Test values of their own; the shared ones belong to the build profile.
const u8 kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const u8 kOtherKey[16] = {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88,
                          0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
const u32 kIvLow = 0x0BADF00D;
const u32 kIvHigh = 0xC0FFEE11;
const u32 kTag = 0x5EA1ED42;

typedef void (*SealFn)(SealContext*, u8**);
typedef bool (*OpenFn)(SealContext*, u8**);

// Each message kind: the operation that seals it, the one that opens it, its size, how
// many leading bytes are enciphered and where the tag sits.
struct Kind {
  const char* name;
  SealFn seal;
  OpenFn open;
  u32 size;
  u32 sealed;
  u32 tagAt;
};
const Kind kKinds[] = {
    {"control hello", SealControlHello, OpenControlHello, kHelloMessageSize, 15, 8},
    {"data hello", SealDataHello, OpenDataHello, kHelloMessageSize, 15, 8},
    {"control reply", SealControlHelloReply, OpenControlHelloReply, kControlHelloReplySize, 47,
     40},
    {"data reply", SealDataHelloReply, OpenDataHelloReply, kDataHelloReplySize, 12, 8},
};

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tag_ = SealTagNew(kTag);
    seal_ = SealContextNew(tag_, kIvLow, kIvHigh, BlowfishKeyCreate(kKey, sizeof kKey));
  }
  void TearDown() override {
    SealContextFree(seal_);
    SealTagFree(tag_);
  }
  static Bytes Pattern(u32 size, u8 start) {
    Bytes b(size);
    for (u32 i = 0; i < size; ++i) b[i] = (u8)(start + 7 * i);
    return b;
  }

  u32* tag_ = nullptr;
  SealContext* seal_ = nullptr;
};

TEST(SealTag, TheCellHoldsTheTagsWireBytes) {
  u32* cell = SealTagNew(0x11223344);
  const u8* bytes = reinterpret_cast<const u8*>(cell);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
  SealTagFree(cell);
}

TEST_F(SealTest, EachKindEnciphersItsLeadingBytesWithTheTagInside) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Bytes plain = Pattern(k.size, 3);
    Bytes msg = plain;
    u8* p = msg.data();
    k.seal(seal_, &p);
    EXPECT_EQ(p, msg.data());
    // Bytes behind the sealed range travel unchanged.
    EXPECT_EQ(Bytes(msg.begin() + k.sealed, msg.end()), Bytes(plain.begin() + k.sealed, plain.end()));

    // Deciphering the range by hand shows the tag bytes in network order at their offset.
    Bytes opened = msg;
    BlowfishKey* key = BlowfishKeyCreate(kKey, sizeof kKey);
    BlowfishCfb64Decrypt(key, kIvLow, kIvHigh, opened.data(), k.sealed, opened.data());
    BlowfishKeyFree(key);
    Bytes expected = plain;
    expected[k.tagAt] = 0x5E;
    expected[k.tagAt + 1] = 0xA1;
    expected[k.tagAt + 2] = 0xED;
    expected[k.tagAt + 3] = 0x42;
    EXPECT_EQ(opened, expected);

    // Opening restores the message, with the tag bytes zeroed.
    EXPECT_TRUE(k.open(seal_, &p));
    Bytes restored = plain;
    memset(restored.data() + k.tagAt, 0, 4);
    EXPECT_EQ(msg, restored);
  }
}

TEST_F(SealTest, EveryMessageStartsFromTheSameIv) {
  Bytes a = Pattern(kHelloMessageSize, 1);
  Bytes b = a;
  Bytes c = a;
  c[0] ^= 0x01;  // another nonce
  u8* pa = a.data();
  u8* pb = b.data();
  u8* pc = c.data();
  SealControlHello(seal_, &pa);
  SealDataHello(seal_, &pb);
  SealControlHello(seal_, &pc);
  EXPECT_EQ(Bytes(a.begin(), a.begin() + 15), Bytes(b.begin(), b.begin() + 15));
  // The feedback carries the changed nonce into the later blocks.
  EXPECT_NE(Bytes(a.begin() + 8, a.begin() + 15), Bytes(c.begin() + 8, c.begin() + 15));
  // Opening out of order works: no state is carried between messages.
  EXPECT_TRUE(OpenControlHello(seal_, &pc));
  EXPECT_TRUE(OpenControlHello(seal_, &pa));
  EXPECT_EQ(c[0] ^ 0x01, a[0]);
}

TEST_F(SealTest, AWrongTagOrKeyDoesNotOpenAndLeavesTheBytesDeciphered) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    Bytes plain = Pattern(k.size, 9);
    Bytes msg = plain;
    u8* p = msg.data();
    k.seal(seal_, &p);

    u32* otherTag = SealTagNew(kTag ^ 0x00000100);
    SealContext* wrongTag =
        SealContextNew(otherTag, kIvLow, kIvHigh, BlowfishKeyCreate(kKey, sizeof kKey));
    Bytes copy = msg;
    u8* q = copy.data();
    EXPECT_FALSE(k.open(wrongTag, &q));
    Bytes expected = plain;
    memcpy(expected.data() + k.tagAt, tag_, 4);
    EXPECT_EQ(copy, expected);
    SealContextFree(wrongTag);
    SealTagFree(otherTag);

    SealContext* wrongKey =
        SealContextNew(tag_, kIvLow, kIvHigh, BlowfishKeyCreate(kOtherKey, sizeof kOtherKey));
    copy = msg;
    q = copy.data();
    EXPECT_FALSE(k.open(wrongKey, &q));
    SealContextFree(wrongKey);
  }
  SealContextFree(nullptr);
}

TEST_F(SealTest, OnlyTheTagIsChecked) {
  // Byte 45 shares the last cipher block with the tag, so no later byte depends on it.
  Bytes msg = Pattern(kControlHelloReplySize, 0);
  const u8 plain45 = msg[45];
  u8* p = msg.data();
  SealControlHelloReply(seal_, &p);
  msg[45] ^= 0x04;
  EXPECT_TRUE(OpenControlHelloReply(seal_, &p));
  EXPECT_EQ(msg[45], plain45 ^ 0x04);

  // An altered byte ahead of the tag's block garbles the tag through the feedback.
  msg = Pattern(kControlHelloReplySize, 0);
  p = msg.data();
  SealControlHelloReply(seal_, &p);
  msg[33] ^= 0x04;
  EXPECT_FALSE(OpenControlHelloReply(seal_, &p));
}

TEST(ReplyCodes, MapToWinsockErrorsAndBack) {
  const int toWsa[][2] = {{0, 0},
                          {1, kWsaEFault},
                          {2, kWsaEAccess},
                          {3, kWsaENetUnreach},
                          {4, kWsaENetUnreach},
                          {5, kWsaEConnRefused},
                          {6, kWsaETimedOut},
                          {7, kWsaEFault},
                          {9, kWsaEFault},
                          {255, kWsaEFault}};
  for (const auto& c : toWsa) EXPECT_EQ(ReplyCodeToWsaError((u32)c[0]), c[1]) << c[0];
  EXPECT_EQ(ReplyCodeToWsaError(0x100), kWsaEFault);
  EXPECT_EQ(ReplyCodeToWsaError(0xFFFFFFFFu), kWsaEFault);

  const int toCode[][2] = {{kWsaEAccess, 2},     {kWsaENetUnreach, 4}, {kWsaETimedOut, 6},
                           {kWsaEConnRefused, 5}, {kWsaEFault, 1},      {0, 1},
                           {10054, 1},            {-1, 1}};
  for (const auto& c : toCode) EXPECT_EQ(WsaErrorToReplyCode(c[0]), c[1]) << c[0];
}

}  // namespace
