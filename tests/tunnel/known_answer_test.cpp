// The tunnel's messages against bytes computed once outside the product
// (tests/tunnel/known_answers.py, with Python's cryptography package) from fixed key, IV,
// tag, nonces, session key, time and random input. The simulated phone shares the
// product's layout constants and seal, so only fixed bytes like these catch an offset or a
// byte order that is wrong on both sides alike.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "blowfish/blowfish.h"
#include "tests/tunnel/known_answers.h"
#include "tunnel/message_seal.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"

namespace {

typedef std::vector<u8> Bytes;

Bytes FromHex(const char* hex) { return KatBytes(hex); }

class KnownAnswerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { CryptoInit(); }

  void SetUp() override {
    tag_ = SealTagNew(kKatTag);
    handshake_ = SealContextNew(tag_, kKatIvLow, kKatIvHigh,
                                BlowfishKeyCreate(kKatHandshakeKey, sizeof kKatHandshakeKey));
    session_ = SealContextNew(tag_, kKatIvLow, kKatIvHigh,
                              BlowfishKeyCreate(kKatDataKey, sizeof kKatDataKey));
  }
  void TearDown() override {
    SealContextFree(session_);
    SealContextFree(handshake_);
    SealTagFree(tag_);
  }

  u32* tag_ = nullptr;
  SealContext* handshake_ = nullptr;
  SealContext* session_ = nullptr;
};

TEST_F(KnownAnswerTest, SealedControlHello) {
  Bytes blob = FromHex(kKatHelloBlob);
  ASSERT_EQ(blob.size(), 169u);
  u8 digest[kHelloDigestSize];
  Sha1Digest(kKatSessionKey, sizeof kKatSessionKey, digest, sizeof digest);
  u8* message = HelloMessageNew();
  ControlHelloFill(message, kKatControlNonce, digest, blob.data(), static_cast<u32>(blob.size()));
  SealControlHello(handshake_, &message);
  EXPECT_EQ(Bytes(message, message + kHelloMessageSize), FromHex(kKatControlHello));
  HelloMessageRelease(message);
}

TEST_F(KnownAnswerTest, SealedDataHello) {
  u8* message = HelloMessageNew();
  DataHelloFill(message, kKatDataNonce, kKatDataCount, kKatSessionByte);
  SealDataHello(session_, &message);
  EXPECT_EQ(Bytes(message, message + kHelloMessageSize), FromHex(kKatDataHello));
  HelloMessageRelease(message);
}

TEST_F(KnownAnswerTest, ControlReplyOpensToItsKeyGatewayAndSessionByte) {
  Bytes wire = FromHex(kKatControlReply);
  ASSERT_EQ(wire.size(), kControlHelloReplySize);
  u8* reply = wire.data();
  ASSERT_TRUE(OpenControlHelloReply(handshake_, &reply));
  EXPECT_EQ(Bytes(reply + kControlReplyKeyOffset, reply + kControlReplyKeyOffset + 16),
            Bytes(kKatDataKey, kKatDataKey + 16));
  EXPECT_EQ(Bytes(reply + kControlReplyGatewayOffset, reply + kControlReplyGatewayOffset + 4),
            Bytes(kKatGateway, kKatGateway + 4));
  EXPECT_EQ(reply[kControlReplySessionByteOffset], kKatSessionByte);
  // The phone's side of the same seal gives the same bytes back.
  reply[kControlReplyTagOffset] = 0xFF;
  SealControlHelloReply(handshake_, &reply);
  EXPECT_EQ(wire, FromHex(kKatControlReply));
  // Under the data key it does not open.
  wire = FromHex(kKatControlReply);
  reply = wire.data();
  EXPECT_FALSE(OpenControlHelloReply(session_, &reply));
}

TEST_F(KnownAnswerTest, DataRepliesOpenToTheirStatus) {
  struct Case {
    const char* hex;
    u8 status;
  } cases[] = {{kKatDataReply, kReplySucceeded}, {kKatDataReplyRefused, kReplyConnectionRefused}};
  for (const Case& c : cases) {
    Bytes wire = FromHex(c.hex);
    ASSERT_EQ(wire.size(), kDataHelloReplySize);
    u8* reply = wire.data();
    ASSERT_TRUE(OpenDataHelloReply(session_, &reply));
    EXPECT_EQ(reply[kDataReplyStatusOffset], c.status);
    SealDataHelloReply(session_, &reply);
    EXPECT_EQ(wire, FromHex(c.hex));
    reply = wire.data();
    EXPECT_FALSE(OpenDataHelloReply(handshake_, &reply));  // the handshake key is not the data key
  }
}

}  // namespace
