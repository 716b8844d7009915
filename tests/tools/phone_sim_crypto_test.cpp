// The PC's hello state and seals against the simulated phone app's side of them.
#include "tools/phone_sim_crypto.h"

#include <gtest/gtest.h>
#include <tomcrypt.h>

#include <cstring>
#include <functional>
#include <vector>

#include "blowfish/blowfish.h"
#include "tests/tunnel/known_answers.h"
#include "tools/phone_sim_key.h"
#include "tunnel/hello_token.h"
#include "tunnel/message_seal.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"
#include "tunnel/tunnel_profile.h"

namespace {

// Byte buffers used for messages, blobs and expected values throughout these tests.
typedef std::vector<u8> Bytes;

// Fixed start of the fake clock in milliseconds; token times and seed times are compared against
// it.
const u64 kStart = 1700000000000ull;
// SetUp points the tunnel clock at FakeNow, so seeds and tokens are stamped with exactly g_now;
// tests move g_now to cross time windows.
u64 g_now = kStart;
u64 FakeNow(void) { return g_now; }

// The PC's side: the handshake seal from the profile, as the session client makes it.
class PhoneSimTest : public ::testing::Test {
 protected:
  // Runs once per suite and builds the generator and the 169-byte hello blob that every test
  // reads.
  static void SetUpTestSuite() { TunnelInit(); }
  // The clock is swapped in before the refresh below, so the seed and its token carry kStart,
  // which the tests check as tokenTimeMs.
  void SetUp() override {
    g_tunnelClock = FakeNow;
    g_now = kStart;
    tag_ = SealTagNew(kProfileSealTag);
    handshake_ = SealContextNew(tag_, kProfileSealIvLow, kProfileSealIvHigh,
                                BlowfishKeyCreate(kProfileSealKey, sizeof kProfileSealKey));
    // Lends the handshake key as the generator's cipher; without it a draw on a fresh seed is a
    // failed check.
    SessionKeySetCipher(handshake_->key);
    SessionSeedRefresh(handshake_->key);
    // The generator state right after the refresh; it must equal the seed the phone recovers and
    // the first 8 bytes of the token's SHA-1.
    seed_ = SessionKeyGeneratorCurrent()->state;
    sim_ = PhoneSimCryptoNew();
    ASSERT_NE(sim_, nullptr);
  }
  // Runs in reverse order of SetUp: the cipher is unlent before the context holding that key is
  // freed, and the tag outlives its context.
  void TearDown() override {
    PhoneSimCryptoFree(sim_);
    SessionKeySetCipher(nullptr);
    SealContextFree(handshake_);
    SealTagFree(tag_);
    g_tunnelClock = TunnelSystemTimeMs;
  }

  // The control hello before sealing: nonce, blob length, version, the session key's
  // SHA-1 and the current blob, as the session client lays it out.
  Bytes PlainControlHello(u8 sessionKey[16]) {
    // The layout is 0 nonce (LE), 4 blob length (BE), 12 version (BE, so byte 13 is 1), 14 kind,
    // 16..35 key digest and 56 the blob. A 169-byte blob ends at 225, and 131 zero bytes follow,
    // for 356 in all.
    Bytes msg(kHelloMessageSize, 0);
    WireStoreU32Le(&msg[0], 0x1234);
    WireStoreU16Be(&msg[12], 1);
    // The draw can refresh the seed and the blob first, so the blob is read only after it.
    SessionKeyDraw(sessionKey, handshake_->key);
    Sha1Digest(sessionKey, 16, &msg[16], 20);
    u32 n = 0;
    const u8* blob = HelloBlobCurrent(&n);
    memcpy(&msg[56], blob, n);
    WireStoreU32Be(&msg[4], n);
    return msg;
  }
  // Seals in place, so msg holds the wire form afterwards.
  void Seal(Bytes* msg, SealContext* seal) {
    u8* p = msg->data();
    SealControlHello(seal, &p);
  }
  // msg is taken by value, so whatever the open does to its buffer never reaches the caller's
  // sealed copy.
  PhoneHelloCheck SimOpens(Bytes msg, u64 now, PhoneControlHello* out) {
    return PhoneSimOpenControlHello(sim_, msg.data(), now, out);
  }

  u32* tag_ = nullptr;
  SealContext* handshake_ = nullptr;
  PhoneSimCrypto* sim_ = nullptr;
  u64 seed_ = 0;
};

TEST_F(PhoneSimTest, ThePhoneOpensTheHelloAndRecomputesTheSessionKey) {
  u8 key[16];
  Bytes msg = PlainControlHello(key);
  Seal(&msg, handshake_);

  // The wire form: blob length 169 and nothing but zeros behind the blob.
  Bytes opened = msg;
  u8* p = opened.data();
  // Opened on a copy, so msg stays sealed for the phone below.
  ASSERT_TRUE(OpenControlHello(handshake_, &p));
  EXPECT_EQ(WireLoadU32Be(&opened[4]), 169u);
  // 56 + 169 = 225, and the 131 bytes from there to the end of the 356-byte message must be zero.
  EXPECT_EQ(Bytes(opened.begin() + 225, opened.end()), Bytes(131, 0));

  PhoneControlHello hello;
  // One second after the token time, which is inside the phone's allowed age.
  ASSERT_EQ(SimOpens(msg, kStart + 1000, &hello), kPhoneHelloOk);
  EXPECT_EQ(hello.nonce, 0x1234u);
  EXPECT_EQ(hello.blobLength, 169u);
  EXPECT_EQ(hello.tokenTimeMs, kStart);
  EXPECT_EQ(hello.seed, seed_);
  u8 found[16];
  // The phone recovers the PC's session key from the seed, and the 16-byte match below proves it
  // picked the right draw.
  ASSERT_TRUE(PhoneSimFindSessionKey(sim_, &hello, found));
  EXPECT_EQ(memcmp(found, key, 16), 0);
}

TEST_F(PhoneSimTest, TheBlobIsTheWrappedKeyAndTheTokenUnderAes128Ctr) {
  u32 n = 0;
  const u8* blobp = HelloBlobCurrent(&n);
  ASSERT_EQ(n, 169u);
  Bytes blob(blobp, blobp + n);

  rsa_key priv;
  ASSERT_EQ(rsa_import(kPhoneSimPrivateKey, sizeof kPhoneSimPrivateKey, &priv), CRYPT_OK);
  u8 aesKey[128];
  unsigned long aesLen = sizeof aesKey;
  int valid = 0;
  // A PKCS#1 v1.5 unwrap with no hash; valid is set to 1 only when the padding checks out.
  ASSERT_EQ(rsa_decrypt_key_ex(&blob[2], 128, aesKey, &aesLen, NULL, 0, 0, LTC_PKCS_1_V1_5,
                               &valid, &priv),
            CRYPT_OK);
  rsa_free(&priv);
  ASSERT_EQ(valid, 1);
  ASSERT_EQ(aesLen, 16u);

  // Keystream by hand: AES of the counter block, then of the block plus one (big-endian
  // over all 16 bytes).
  symmetric_key aes;
  ASSERT_EQ(aes_setup(aesKey, 16, 0, &aes), CRYPT_OK);
  u8 counter[16];
  memcpy(counter, &blob[131], 16);
  u8 stream[32];
  ASSERT_EQ(aes_ecb_encrypt(counter, stream, &aes), CRYPT_OK);
  // Adds one to the 128-bit big-endian counter; the loop carries leftward while a byte wraps to
  // zero, so ...00 FF becomes ...01 00.
  for (int i = 15; i >= 0 && ++counter[i] == 0; --i) {
  }
  ASSERT_EQ(aes_ecb_encrypt(counter, stream + 16, &aes), CRYPT_OK);
  aes_done(&aes);
  u8 token[18];
  // The 18 token bytes need two keystream blocks, 16 from the first and 2 from the second.
  for (u32 i = 0; i < 18; ++i) token[i] = blob[151 + i] ^ stream[i];

  // Token layout: 8, then the time as 8 bytes LE, then 8, then 8 random bytes. The seed is the
  // first 8 bytes (LE) of the token's SHA-1.
  EXPECT_EQ(token[0], 8);
  EXPECT_EQ(WireLoadU64Le(token + 1), kStart);
  EXPECT_EQ(token[9], 8);
  u8 digest[20];
  Sha1Digest(token, 18, digest, 20);
  EXPECT_EQ(WireLoadU64Le(digest), seed_);

  PhoneControlHello hello;
  // Opens the raw blob with no seal around it.
  ASSERT_EQ(PhoneSimOpenHelloBlob(sim_, blob.data(), n, kStart, &hello), kPhoneHelloOk);
  EXPECT_EQ(memcmp(hello.tokenRandom, token + 10, 8), 0);
}

TEST_F(PhoneSimTest, TheKeyOfTheLastDrawOfASeedIsFoundAndSoIsTheNextSeeds) {
  u8 key[16];
  Bytes msg;
  // Draws start at counters 0, 2, ..., 128, so the 65th draw is the last one on this seed.
  for (u32 i = 0; i < 65; ++i) msg = PlainControlHello(key);  // the last starts at 128
  Seal(&msg, handshake_);
  PhoneControlHello hello;
  ASSERT_EQ(SimOpens(msg, kStart, &hello), kPhoneHelloOk);
  u8 found[16];
  ASSERT_TRUE(PhoneSimFindSessionKey(sim_, &hello, found));
  EXPECT_EQ(memcmp(found, key, 16), 0);

  // The counter is now 130, past the last start, so the next draw makes a new seed stamped with
  // this time.
  g_now = kStart + 60000;
  msg = PlainControlHello(key);  // refreshes first
  Seal(&msg, handshake_);
  ASSERT_EQ(SimOpens(msg, g_now, &hello), kPhoneHelloOk);
  EXPECT_NE(hello.seed, seed_);
  EXPECT_EQ(hello.tokenTimeMs, kStart + 60000);
  ASSERT_TRUE(PhoneSimFindSessionKey(sim_, &hello, found));
  EXPECT_EQ(memcmp(found, key, 16), 0);

  // With one bit of the digest flipped, no draw on the seed matches.
  hello.keyDigest[0] ^= 1;
  EXPECT_FALSE(PhoneSimFindSessionKey(sim_, &hello, found));
}

TEST_F(PhoneSimTest, ThePhoneRejectsBadHellos) {
  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;  // on the plain hello, before sealing
    PhoneHelloCheck expected;
  };
  // Each change is made before sealing, so the seal is valid and only the content is wrong. Byte
  // 40 lies in the reserved bytes 36..55, and 355 is the last byte. The blob lengths go past 169
  // and past the 300 bytes of room. The m[56 + k] cases change blob fields: the wrapped length,
  // the counter length, the token length, the wrapped key and the first token byte.
  const Case cases[] = {
      {"data kind", [](Bytes& m) { m[14] = kHelloKindData; }, kPhoneHelloBadHeader},
      {"version 0", [](Bytes& m) { m[13] = 0; }, kPhoneHelloBadHeader},
      {"reserved byte", [](Bytes& m) { m[40] = 1; }, kPhoneHelloBadHeader},
      {"byte behind the blob", [](Bytes& m) { m[355] = 1; }, kPhoneHelloBadHeader},
      {"blob length 170", [](Bytes& m) { WireStoreU32Be(&m[4], 170); }, kPhoneHelloBadBlob},
      {"blob length 301", [](Bytes& m) { WireStoreU32Be(&m[4], 301); }, kPhoneHelloBadBlob},
      {"blob length 0", [](Bytes& m) { WireStoreU32Be(&m[4], 0); memset(&m[56], 0, 300); },
       kPhoneHelloBadBlob},
      {"wrapped length 127", [](Bytes& m) { m[56] = 127; }, kPhoneHelloBadBlob},
      {"counter block length", [](Bytes& m) { m[56 + 130] = 15; }, kPhoneHelloBadBlob},
      {"token length", [](Bytes& m) { m[56 + 147] = 17; }, kPhoneHelloBadBlob},
      {"wrapped key", [](Bytes& m) { m[56 + 60] ^= 0x80; }, kPhoneHelloBadKey},
      {"token prefix", [](Bytes& m) { m[56 + 151] ^= 0x01; }, kPhoneHelloBadToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u8 key[16];
    Bytes msg = PlainControlHello(key);
    c.change(msg);
    Seal(&msg, handshake_);
    PhoneControlHello hello;
    EXPECT_EQ(SimOpens(msg, kStart, &hello), c.expected);
  }

  // Sealed under another tag.
  u8 key[16];
  Bytes msg = PlainControlHello(key);
  // Differs from the profile tag in one bit but keeps the same key and IVs, so only the tag check
  // can reject the message.
  u32* otherTag = SealTagNew(kProfileSealTag ^ 1);
  SealContext* other = SealContextNew(otherTag, kProfileSealIvLow, kProfileSealIvHigh,
                                      BlowfishKeyCreate(kProfileSealKey, 16));
  Seal(&msg, other);
  PhoneControlHello hello;
  EXPECT_EQ(SimOpens(msg, kStart, &hello), kPhoneHelloBadTag);
  SealContextFree(other);
  SealTagFree(otherTag);
}

TEST_F(PhoneSimTest, TheTokenTimeMustFitThePhonesClock) {
  u8 key[16];
  Bytes msg = PlainControlHello(key);
  Seal(&msg, handshake_);
  // Both bounds are inclusive and one millisecond beyond either fails. A phone clock of 0 puts the
  // token far ahead of it.
  const struct {
    u64 now;
    PhoneHelloCheck expected;
  } cases[] = {
      {kStart, kPhoneHelloOk},
      {kStart + kPhoneTokenMaxAgeMs, kPhoneHelloOk},
      {kStart + kPhoneTokenMaxAgeMs + 1, kPhoneHelloBadTime},
      {kStart - kPhoneTokenMaxAheadMs, kPhoneHelloOk},
      {kStart - kPhoneTokenMaxAheadMs - 1, kPhoneHelloBadTime},
      {0, kPhoneHelloBadTime},
  };
  for (const auto& c : cases) {
    PhoneControlHello hello;
    // Prints the signed offset of now from kStart, which is negative for a phone clock behind the
    // token.
    EXPECT_EQ(SimOpens(msg, c.now, &hello), c.expected) << (i64)(c.now - kStart);
  }
}

TEST_F(PhoneSimTest, RepliesAndDataHellosOpenOnTheOtherSide) {
  u8 sessionKey[16];
  Bytes hello = PlainControlHello(sessionKey);
  Seal(&hello, handshake_);
  PhoneControlHello seen;
  ASSERT_EQ(SimOpens(hello, kStart, &seen), kPhoneHelloOk);

  struct Case {
    const char* what;
    Bytes dataKey;
  };
  // An all-zero data key in the reply means both sides keep the session key as the data key.
  const Case cases[] = {
      {"phone's key", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {"all zero: the PC's session key", Bytes(16, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const u8 gateway[4] = {10, 0, 0, 1};
    u32 gatewayBe;
    memcpy(&gatewayBe, gateway, 4);
    Bytes reply(kControlHelloReplySize);
    PhoneSimBuildControlReply(sim_, c.dataKey.data(), gatewayBe, 0xA7, reply.data());
    u8* p = reply.data();
    ASSERT_TRUE(OpenControlHelloReply(handshake_, &p));
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 16), c.dataKey);
    // Reply layout: 0..15 data key, 28..31 gateway, 47 session byte.
    EXPECT_EQ(Bytes(reply.begin() + 28, reply.begin() + 32), Bytes(gateway, gateway + 4));
    EXPECT_EQ(reply[47], 0xA7);

    // Both sides derive the data key the same way.
    u8 pcKey[16];
    u8 phoneKey[16];
    bool zero = c.dataKey == Bytes(16, 0);
    // The PC uses the key it drew, while the phone must find the same key from the hello's digest.
    memcpy(pcKey, zero ? sessionKey : &reply[0], 16);
    if (zero) {
      ASSERT_TRUE(PhoneSimFindSessionKey(sim_, &seen, phoneKey));
    } else {
      memcpy(phoneKey, c.dataKey.data(), 16);
    }
    // Same tag and IVs as the handshake but keyed with the data key.
    SealContext* pcSeal =
        SealContextNew(tag_, kProfileSealIvLow, kProfileSealIvHigh, BlowfishKeyCreate(pcKey, 16));
    SealContext* phoneSeal = PhoneSimSessionSealNew(sim_, phoneKey);

    // Data hello: nonce 77 (LE) at 0, count 3 (BE) at 4, kind at 14 and session byte at 15.
    Bytes data(kHelloMessageSize, 0);
    WireStoreU32Le(&data[0], 77);
    WireStoreU32Be(&data[4], 3);
    data[14] = kHelloKindData;
    data[15] = 0xA7;
    Bytes sealed = data;
    u8* q = sealed.data();
    SealDataHello(pcSeal, &q);
    PhoneDataHello dh;
    // Every open gets a fresh copy of the sealed bytes.
    Bytes copy = sealed;
    ASSERT_EQ(PhoneSimOpenDataHello(phoneSeal, copy.data(), 0xA7, &dh), kPhoneHelloOk);
    EXPECT_EQ(dh.nonce, 77u);
    EXPECT_EQ(dh.count, 3u);
    EXPECT_EQ(dh.sessionByte, 0xA7);
    copy = sealed;
    EXPECT_EQ(PhoneSimOpenDataHello(phoneSeal, copy.data(), 0xA8, &dh), kPhoneHelloBadSessionByte);
    copy = sealed;
    // The handshake context has another key, so the opened bytes fail the tag check.
    EXPECT_EQ(PhoneSimOpenDataHello(handshake_, copy.data(), 0xA7, &dh),
              kPhoneHelloBadTag);

    for (u8 status : {(u8)0, (u8)5}) {
      Bytes dataReply(kDataHelloReplySize);
      PhoneSimBuildDataReply(phoneSeal, status, dataReply.data());
      u8* r = dataReply.data();
      ASSERT_TRUE(OpenDataHelloReply(pcSeal, &r));
      EXPECT_EQ(dataReply[0], status);
      // Status 0 maps to no error and any nonzero status shown here maps to connection refused.
      EXPECT_EQ(ReplyCodeToWsaError(dataReply[0]), status == 0 ? 0 : kWsaEConnRefused);
    }
    SealContextFree(pcSeal);
    SealContextFree(phoneSeal);
  }
}

TEST_F(PhoneSimTest, VerifyAcceptsTheRightSignatureOnly) {
  rsa_key priv;
  ASSERT_EQ(rsa_import(kPhoneSimPrivateKey, sizeof kPhoneSimPrivateKey, &priv), CRYPT_OK);
  const u8 message[] = "gateway 10.0.0.1";
  u8 digest[20];
  // sizeof message counts the trailing NUL, so the shorter verify at 329 hashes different bytes.
  Sha1Digest(message, sizeof message, digest, 20);
  u8 sig[128];
  unsigned long sigLen = sizeof sig;
  ASSERT_EQ(rsa_sign_hash_ex(digest, 20, sig, &sigLen, LTC_PKCS_1_V1_5, NULL,
                             find_prng("sprng"), find_hash("sha1"), 8, &priv),
            CRYPT_OK);
  rsa_free(&priv);

  RsaSession* s = RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(RsaSessionVerify(s, message, sizeof message, sig, (u32)sigLen));
  EXPECT_FALSE(RsaSessionVerify(s, message, sizeof message - 1, sig, (u32)sigLen));
  sig[5] ^= 1;
  EXPECT_FALSE(RsaSessionVerify(s, message, sizeof message, sig, (u32)sigLen));
  RsaSessionFree(s);
}

TEST(PhoneSimKeys, OnlyAPrivateKeyMakesASimulator) {
  // A public key cannot make a simulator, and neither can a 20-byte buffer that only begins like a
  // DER sequence.
  EXPECT_EQ(PhoneSimCryptoNewFrom(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey,
                                  kProfileSealKey, 16, 0, 0, 0),
            nullptr);
  const u8 junk[20] = {0x30, 0x12};
  EXPECT_EQ(PhoneSimCryptoNewFrom(junk, sizeof junk, kProfileSealKey, 16, 0, 0, 0), nullptr);
  PhoneSimCrypto* sim = PhoneSimCryptoNew();
  EXPECT_NE(sim, nullptr);
  PhoneSimCryptoFree(sim);
  // Freeing null is accepted.
  PhoneSimCryptoFree(nullptr);
}

// The simulator against bytes computed outside the product (tests/tunnel/known_answers.h):
// it must read the fixed control and data hellos as the PC means them, not merely as the
// PC's own code writes them.
TEST(PhoneSimKnownAnswers, TheSimulatorReadsTheFixedHellos) {
  // This test has no fixture, so it initializes the tunnel itself.
  TunnelInit();
  Bytes profileKey(kProfilePhonePublicKey, kProfilePhonePublicKey + sizeof kProfilePhonePublicKey);
  // The fixed hello's blob is wrapped for one public key; with another profile key the simulator's
  // private key cannot unwrap it.
  if (profileKey != KatBytes(kKatPhonePublicKey)) {
    GTEST_SKIP() << "the fixed blob is wrapped for the default profile's key";
  }
  PhoneSimCrypto* sim = PhoneSimCryptoNewFrom(kPhoneSimPrivateKey, sizeof kPhoneSimPrivateKey,
                                              kKatHandshakeKey, sizeof kKatHandshakeKey,
                                              kKatIvLow, kKatIvHigh, kKatTag);
  ASSERT_NE(sim, nullptr);
  Bytes hello = KatBytes(kKatControlHello);
  PhoneControlHello parsed;
  memset(&parsed, 0, sizeof parsed);
  EXPECT_EQ(PhoneSimOpenControlHello(sim, hello.data(), kKatTokenTimeMs + 1000, &parsed),
            kPhoneHelloOk);
  EXPECT_EQ(parsed.nonce, kKatControlNonce);
  EXPECT_EQ(parsed.blobLength, 169u);
  EXPECT_EQ(parsed.tokenTimeMs, kKatTokenTimeMs);
  Bytes token = KatBytes(kKatToken);
  // tokenRandom is bytes 10..17 of the fixed token.
  EXPECT_EQ(Bytes(parsed.tokenRandom, parsed.tokenRandom + 8), Bytes(token.begin() + 10, token.end()));
  u8 digest[20];
  Sha1Digest(kKatSessionKey, sizeof kKatSessionKey, digest, sizeof digest);
  EXPECT_EQ(Bytes(parsed.keyDigest, parsed.keyDigest + 20), Bytes(digest, digest + 20));

  SealContext* session = PhoneSimSessionSealNew(sim, kKatDataKey);
  Bytes data = KatBytes(kKatDataHello);
  PhoneDataHello parsedData;
  memset(&parsedData, 0, sizeof parsedData);
  EXPECT_EQ(PhoneSimOpenDataHello(session, data.data(), kKatSessionByte, &parsedData),
            kPhoneHelloOk);
  EXPECT_EQ(parsedData.nonce, kKatDataNonce);
  EXPECT_EQ(parsedData.count, kKatDataCount);
  EXPECT_EQ(parsedData.sessionByte, kKatSessionByte);
  SealContextFree(session);
  PhoneSimCryptoFree(sim);
}

}  // namespace
