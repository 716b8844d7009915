/*
 * Tests the lifecycle of the tunnel and crypto layers, the session-key generator and the RSA
 * session that builds the hello blob. Draws chain Blowfish over a seed state and a counter. A seed
 * is replaced after the draw starting at 128, after its lifetime, or when the clock goes back
 * before the seed time. A refresh rewrites the blob in place and lends the handshake key as the
 * cipher. Death tests run in fresh child processes to see the state before init.
 */
#include "tunnel/hello_token.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "blowfish/blowfish.h"
#include "tests/common/fatal_capture.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"
#include "tunnel/tunnel_profile.h"

namespace {

typedef std::vector<u8> Bytes;

// Two distinct Blowfish keys, so a test can tell which cipher produced a draw.
const u8 kHandshakeKey[16] = {0x2B, 0x7E, 0x15, 0x16, 0x28, 0xAE, 0xD2, 0xA6,
                              0xAB, 0xF7, 0x15, 0x88, 0x09, 0xCF, 0x4F, 0x3C};
const u8 kOtherKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
const u64 kStart = 1700000000000ull;  // 2023-11-14, ms since 1970

u64 g_now = kStart;
// SetUp installs this as the tunnel clock; tests move g_now to make a seed stale.
u64 FakeNow(void) { return g_now; }

// Empty when there is no blob, as before init or after shutdown.
Bytes CurrentBlob() {
  u32 n = 0;
  const u8* blob = HelloBlobCurrent(&n);
  return blob == nullptr ? Bytes() : Bytes(blob, blob + n);
}

// The generator's two draws, computed here from its documented rule.
Bytes ExpectedDraw(const BlowfishKey* cipher, u64* state, u64* counter) {
  // Each half sets state to Blowfish(state XOR counter), adds one to the counter and emits the
  // state's 8 bytes little-endian. A draw from counter 0 therefore uses 0 and 1 and leaves the
  // counter at 2.
  Bytes key(16);
  for (u32 half = 0; half < 2; ++half) {
    *state = BlowfishEncryptBlock(cipher, *state ^ *counter);
    *counter += 1;
    for (u32 i = 0; i < 8; ++i) key[8 * half + i] = (u8)(*state >> (8 * i));
  }
  return key;
}

Bytes Draw(BlowfishKey* handshake) {
  Bytes key(16);
  // The handshake argument is used only when the draw refreshes a stale seed.
  SessionKeyDraw(key.data(), handshake);
  return key;
}

// Death-test children must start from a fresh process to see the state before TunnelInit.
void UseFreshChildren() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

// Each test starts from a fresh seed made at kStart with the handshake key as cipher.
class SessionKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TunnelInit(); }
  // The clock is set before the refresh so the seed time is kStart, and the refresh lends
  // handshake_ as the cipher.
  void SetUp() override {
    g_tunnelClock = FakeNow;
    g_now = kStart;
    handshake_ = BlowfishKeyCreate(kHandshakeKey, sizeof kHandshakeKey);
    other_ = BlowfishKeyCreate(kOtherKey, sizeof kOtherKey);
    SessionSeedRefresh(handshake_);
  }
  void TearDown() override {
    // Unlends the cipher before the keys it may point to are freed.
    SessionKeySetCipher(nullptr);
    BlowfishKeyFree(handshake_);
    BlowfishKeyFree(other_);
    g_tunnelClock = TunnelSystemTimeMs;
  }
  const SessionKeyGenerator* gen() { return SessionKeyGeneratorCurrent(); }

  BlowfishKey* handshake_ = nullptr;
  BlowfishKey* other_ = nullptr;
};

TEST(TunnelState, AfterInitTheGeneratorStartsAtZeroWithoutCipher) {
  UseFreshChildren();
  // Checks in a child that nothing exists before TunnelInit, and that after it the generator is at
  // counter 0 with no cipher and a 169-byte blob.
  EXPECT_EXIT(
      {
        bool before = !TunnelIsReady() && !CryptoIsReady() &&
                      SessionKeyGeneratorCurrent() == nullptr && CurrentBlob().empty();
        TunnelInit();
        const SessionKeyGenerator* g = SessionKeyGeneratorCurrent();
        bool after = TunnelIsReady() && CryptoIsReady() && g != nullptr && g->counter == 0 &&
                     g->cipher == nullptr && CurrentBlob().size() == 169;
        exit(before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TunnelState, SecondInitAndShutdownBeforeInitDoNothing) {
  UseFreshChildren();
  // Shutdown before init must change nothing. A second init must keep the same generator, state,
  // blob and seed time, and a second shutdown is harmless. Exit codes 1, 2 and 3 tell which stage
  // failed.
  EXPECT_EXIT(
      {
        TunnelShutdown();
        CryptoShutdown();
        if (TunnelIsReady() || CryptoIsReady()) exit(1);
        TunnelInit();
        Bytes blob = CurrentBlob();
        const SessionKeyGenerator* g = SessionKeyGeneratorCurrent();
        u64 state = g->state;
        u64 seedTime = SessionSeedTime();
        CryptoInit();
        TunnelInit();
        if (SessionKeyGeneratorCurrent() != g || g->state != state || CurrentBlob() != blob ||
            SessionSeedTime() != seedTime) {
          exit(2);
        }
        TunnelShutdown();
        bool gone = !TunnelIsReady() && !CryptoIsReady() &&
                    SessionKeyGeneratorCurrent() == nullptr && CurrentBlob().empty();
        TunnelShutdown();
        exit(gone ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TunnelState, DrawingBeforeInitIsAFailedCheck) {
  UseFreshChildren();
  u8 key[16];
  EXPECT_CHECK_FAILS(SessionKeyDraw(key, nullptr));
}

TEST_F(SessionKeyTest, TheBlobHasTheLayoutOfA1024BitKey) {
  Bytes blob = CurrentBlob();
  ASSERT_EQ(blob.size(), 169u);  // 2 + 128 + 1 + 16 + 4 + 18
  EXPECT_EQ(WireLoadU16Le(&blob[0]), 128);
  EXPECT_EQ(blob[130], 16);
  EXPECT_EQ(WireLoadU32Le(&blob[147]), 18u);
  EXPECT_EQ(SessionSeedTime(), kStart);

  // A refresh reuses the buffer with a fresh wrapped key, counter block and token.
  u32 n = 0;
  // The refresh must reuse this pointer while giving a new wrapped key (bytes 2..129) and counter
  // block (131..146).
  const u8* before = HelloBlobCurrent(&n);
  SessionSeedRefresh(handshake_);
  Bytes again = CurrentBlob();
  EXPECT_EQ(HelloBlobCurrent(&n), before);
  ASSERT_EQ(again.size(), 169u);
  EXPECT_NE(Bytes(again.begin() + 2, again.begin() + 130), Bytes(blob.begin() + 2, blob.begin() + 130));
  EXPECT_NE(Bytes(again.begin() + 131, again.begin() + 147),
            Bytes(blob.begin() + 131, blob.begin() + 147));
}

TEST_F(SessionKeyTest, OneSeedServesDrawsStartingAtZeroUpTo128ThenRefreshes) {
  Bytes blob = CurrentBlob();
  u64 state = gen()->state;
  u64 counter = 0;
  // 65 draws take the counter from 0 to 130 in steps of 2, each matching the chained rule, while
  // the blob and seed time stay unchanged.
  for (u32 i = 0; i < 65; ++i) {
    ASSERT_EQ(gen()->counter, 2u * i);
    Bytes expected = ExpectedDraw(handshake_, &state, &counter);
    ASSERT_EQ(Draw(handshake_), expected) << "draw starting at counter " << 2 * i;
  }
  EXPECT_EQ(gen()->counter, 130u);
  EXPECT_EQ(CurrentBlob(), blob);
  EXPECT_EQ(SessionSeedTime(), kStart);

  // Counter 130 is past the last start: the next draw makes a new seed and blob first.
  g_now = kStart + 5;
  u64 oldChainState = state;
  u64 oldChainCounter = counter;
  // What the old chain would have given next; the fresh draw must differ from it and leave the
  // counter at 2 on the new seed.
  Bytes continued = ExpectedDraw(handshake_, &oldChainState, &oldChainCounter);
  Bytes fresh = Draw(handshake_);
  EXPECT_NE(fresh, continued);
  EXPECT_EQ(gen()->counter, 2u);
  EXPECT_EQ(SessionSeedTime(), kStart + 5);
  EXPECT_NE(CurrentBlob(), blob);
}

TEST_F(SessionKeyTest, ASeedLasts24HoursToTheMillisecond) {
  Draw(handshake_);
  // The lifetime is inclusive: a draw exactly at the end keeps the seed (counter 4 after two
  // draws), and one millisecond later it refreshes.
  g_now = kStart + kSessionSeedLifetimeMs;
  Bytes blob = CurrentBlob();
  Draw(handshake_);
  EXPECT_EQ(SessionSeedTime(), kStart);
  EXPECT_EQ(gen()->counter, 4u);
  EXPECT_EQ(CurrentBlob(), blob);

  g_now = kStart + kSessionSeedLifetimeMs + 1;
  Draw(handshake_);
  EXPECT_EQ(SessionSeedTime(), kStart + kSessionSeedLifetimeMs + 1);
  EXPECT_EQ(gen()->counter, 2u);
  EXPECT_NE(CurrentBlob(), blob);
}

TEST_F(SessionKeyTest, AClockSetBackBeforeTheSeedTimeRefreshes) {
  Draw(handshake_);
  Bytes blob = CurrentBlob();
  g_now = kStart - 1;
  Draw(handshake_);
  EXPECT_EQ(SessionSeedTime(), kStart - 1);
  EXPECT_EQ(gen()->counter, 2u);
  EXPECT_NE(CurrentBlob(), blob);
}

TEST_F(SessionKeyTest, DrawsUseTheGeneratorsCipherAndARefreshTakesTheHandshakeKey) {
  // Not stale: the lent cipher draws, not the argument.
  u64 state = gen()->state;
  u64 counter = gen()->counter;
  Bytes expected = ExpectedDraw(handshake_, &state, &counter);
  // While the seed is fresh, the lent handshake cipher draws and other_ is ignored.
  EXPECT_EQ(Draw(other_), expected);
  EXPECT_EQ(gen()->cipher, handshake_);

  // Stale: the refresh installs the argument, which then draws.
  g_now = kStart - 1;
  Draw(other_);
  EXPECT_EQ(gen()->cipher, other_);
  state = gen()->state;
  counter = gen()->counter;
  expected = ExpectedDraw(other_, &state, &counter);
  EXPECT_EQ(Draw(handshake_), expected);
}

TEST_F(SessionKeyTest, ADrawWithoutALentCipherIsAFailedCheck) {
  SessionKeySetCipher(nullptr);
  u8 key[16];
  EXPECT_CHECK_FAILS(SessionKeyDraw(key, handshake_));
  // A stale seed takes the handshake key with the refresh, so that draw is fine.
  g_now = kStart - 1;
  // The refresh installs the handshake key first, so this draw has a cipher.
  SessionKeyDraw(key, handshake_);
  EXPECT_EQ(gen()->cipher, handshake_);
}

TEST_F(SessionKeyTest, TokenBuildSealsIntoTheGivenBufferAndChecksItsRoom) {
  RsaSession* s = RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(RsaSessionRekey(s));
  ASSERT_EQ(HelloBlobSize(s), 169u);
  // The build writes 169 bytes and must leave the 31 0xEE bytes after them untouched; 168 bytes of
  // room is a failed check.
  Bytes out(200, 0xEE);
  u64 seed1 = HelloTokenBuild(s, out.data(), (u32)out.size());
  EXPECT_EQ(WireLoadU32Le(&out[147]), 18u);
  EXPECT_EQ(Bytes(out.begin() + 169, out.end()), Bytes(31, 0xEE));
  u64 seed2 = HelloTokenBuild(s, out.data(), 169);
  EXPECT_NE(seed1, seed2);  // fresh random bytes in every token
  EXPECT_CHECK_FAILS(HelloTokenBuild(s, out.data(), 168));
  RsaSessionFree(s);
}

class CryptoLayerTest : public ::testing::Test {
 protected:
  // Only the crypto layer is initialized, and each test gets a fresh, unkeyed session.
  static void SetUpTestSuite() { CryptoInit(); }
  void SetUp() override {
    s_ = RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey);
    ASSERT_NE(s_, nullptr);
  }
  void TearDown() override { RsaSessionFree(s_); }
  RsaSession* s_ = nullptr;
};

// The SHA-1 of "abc", as the digests at 893 and 895 are compared against.
const u8 kAbcSha1[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                         0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};

TEST(CryptoBeforeInit, RandomAndRsaSessionsAreFailedChecks) {
  UseFreshChildren();
  u8 out[4];
  EXPECT_CHECK_FAILS(CryptoRandom(out, sizeof out));
  EXPECT_CHECK_FAILS(RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey));
}

TEST_F(CryptoLayerTest, Sha1MatchesThePublishedVectorAndChecksTheOutputLength) {
  u8 out[20];
  Sha1Digest(reinterpret_cast<const u8*>("abc"), 3, out, sizeof out);
  EXPECT_EQ(Bytes(out, out + 20), Bytes(kAbcSha1, kAbcSha1 + 20));
  const u8* d = RsaSessionDigest(s_, reinterpret_cast<const u8*>("abc"), 3);
  EXPECT_EQ(Bytes(d, d + 20), Bytes(kAbcSha1, kAbcSha1 + 20));
  // The first 8 digest bytes read little-endian: A9 99 3E 36 47 06 81 6A gives 0x6A810647363E99A9.
  EXPECT_EQ(RsaSessionDigest64(s_, reinterpret_cast<const u8*>("abc"), 3),
            0x6A810647363E99A9ull);
  u8 big[32];
  // Output lengths of 32 and 16 are both refused.
  EXPECT_CHECK_FAILS(Sha1Digest(reinterpret_cast<const u8*>("abc"), 3, big, sizeof big));
  EXPECT_CHECK_FAILS(Sha1Digest(reinterpret_cast<const u8*>("abc"), 3, out, 16));
}

TEST_F(CryptoLayerTest, RandomBytesDifferBetweenReads) {
  Bytes a(32), b(32);
  CryptoRandom(a.data(), 32);
  CryptoRandom(b.data(), 32);
  EXPECT_NE(a, b);
  // A zero-length read into null is accepted.
  CryptoRandom(nullptr, 0);
}

TEST_F(CryptoLayerTest, KeysThatDoNotImportGiveNoSession) {
  // The key is 162 bytes; one byte short, 162 bytes of 0x30, or a flipped outer length all fail to
  // import.
  EXPECT_EQ(RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey - 1), nullptr);
  Bytes junk(162, 0x30);
  EXPECT_EQ(RsaSessionNew(junk.data(), (u32)junk.size()), nullptr);
  Bytes flipped(kProfilePhonePublicKey, kProfilePhonePublicKey + 162);
  flipped[1] ^= 0x01;  // outer length
  EXPECT_EQ(RsaSessionNew(flipped.data(), (u32)flipped.size()), nullptr);
}

TEST_F(CryptoLayerTest, SealFirstKeysTheSessionAndWritesTheBlobLayout) {
  const u8 plain[18] = {8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};
  Bytes out(169);
  ASSERT_TRUE(RsaSessionSealFirst(s_, plain, sizeof plain, out.data(), (u32)out.size()));
  EXPECT_EQ(RsaSessionSealSize(s_, 18), 169u);
  EXPECT_EQ(WireLoadU16Le(&out[0]), 128);
  EXPECT_EQ(out[130], 16);
  EXPECT_EQ(WireLoadU32Le(&out[147]), 18u);
  EXPECT_NE(Bytes(out.begin() + 151, out.end()), Bytes(plain, plain + 18));

  // The same key, with a fresh counter block and so another ciphertext.
  Bytes second(169);
  ASSERT_TRUE(RsaSessionSealFirst(s_, plain, sizeof plain, second.data(), 169));
  // Without a rekey the wrapped key (bytes 0..129) repeats, and only the counter block is new.
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 130), Bytes(out.begin(), out.begin() + 130));
  EXPECT_NE(Bytes(second.begin() + 131, second.begin() + 147),
            Bytes(out.begin() + 131, out.begin() + 147));

  // Rekeying wraps a new key.
  ASSERT_TRUE(RsaSessionRekey(s_));
  ASSERT_TRUE(RsaSessionSealFirst(s_, plain, sizeof plain, second.data(), 169));
  EXPECT_NE(Bytes(second.begin() + 2, second.begin() + 130), Bytes(out.begin() + 2, out.begin() + 130));

  // 168 bytes is one short of room, and a length of 0x80000000 is refused. An empty plain text
  // needs 151 bytes: 2 + 128 + 1 + 16 + 4.
  EXPECT_FALSE(RsaSessionSealFirst(s_, plain, sizeof plain, second.data(), 168));
  EXPECT_FALSE(RsaSessionSealFirst(s_, plain, 0x80000000u, second.data(), 169));
  Bytes empty(151);
  EXPECT_TRUE(RsaSessionSealFirst(s_, plain, 0, empty.data(), 151));
  EXPECT_EQ(WireLoadU32Le(&empty[147]), 0u);
}

TEST_F(CryptoLayerTest, UnkeyedSessionsRefuseTheKeyedOperations) {
  u8 buf[64] = {0};
  // Without RsaSessionRekey the session has no key, so each keyed operation fails its check.
  EXPECT_CHECK_FAILS(RsaSessionSealSize(s_, 18));
  EXPECT_CHECK_FAILS(RsaSessionOpenSize(s_, 169));
  EXPECT_CHECK_FAILS(RsaSessionSealNext(s_, buf, 4, buf, sizeof buf));
  EXPECT_CHECK_FAILS(RsaSessionOpen(s_, buf, sizeof buf, buf, sizeof buf));
  EXPECT_CHECK_FAILS(HelloBlobSize(s_));
}

TEST_F(CryptoLayerTest, SealNextOpensWithTheSameSession) {
  ASSERT_TRUE(RsaSessionRekey(s_));
  Bytes plain(37);
  for (u32 i = 0; i < plain.size(); ++i) plain[i] = (u8)(i * 13);
  // 58 = 1 counter-length byte + 16 counter + 4 length + 37 bytes of ciphertext, matching the
  // checks of bytes 0 and 17.
  EXPECT_EQ(RsaSessionSealNextSize(s_, 37), 58u);
  EXPECT_EQ(RsaSessionOpenNextSize(s_, 58), 37u);
  Bytes sealed(58);
  EXPECT_FALSE(RsaSessionSealNext(s_, plain.data(), 37, sealed.data(), 57));
  EXPECT_FALSE(RsaSessionSealNext(s_, plain.data(), 0xFFFFFFF0u, sealed.data(), 58));
  ASSERT_TRUE(RsaSessionSealNext(s_, plain.data(), 37, sealed.data(), 58));
  EXPECT_EQ(sealed[0], 16);
  EXPECT_EQ(WireLoadU32Le(&sealed[17]), 37u);
  EXPECT_NE(Bytes(sealed.begin() + 21, sealed.end()), plain);

  Bytes opened(37);
  ASSERT_TRUE(RsaSessionOpen(s_, sealed.data(), 58, opened.data(), 37));
  EXPECT_EQ(opened, plain);
  EXPECT_FALSE(RsaSessionOpen(s_, sealed.data(), 57, opened.data(), 37));  // cut short
  EXPECT_FALSE(RsaSessionOpen(s_, sealed.data(), 58, opened.data(), 36));  // no room
  EXPECT_FALSE(RsaSessionOpen(s_, sealed.data(), 0, opened.data(), 37));

  // A counter block of any length but 16 does not set the counter.
  Bytes shortBlock = {15};
  shortBlock.insert(shortBlock.end(), 15, 0x44);
  shortBlock.insert(shortBlock.end(), {4, 0, 0, 0, 1, 2, 3, 4});
  EXPECT_FALSE(RsaSessionOpen(s_, shortBlock.data(), (u32)shortBlock.size(), opened.data(), 37));

  // Another session's key gives other bytes.
  RsaSession* other = RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey);
  ASSERT_TRUE(RsaSessionRekey(other));
  // Opening has no integrity check: another key still opens, but gives other bytes.
  ASSERT_TRUE(RsaSessionOpen(other, sealed.data(), 58, opened.data(), 37));
  EXPECT_NE(opened, plain);
  RsaSessionFree(other);
}

TEST_F(CryptoLayerTest, Open8TakesOnlyTheLengthOfAFirstSealOfEightBytes) {
  ASSERT_TRUE(RsaSessionRekey(s_));
  const u8 plain[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // 128 + 23 + 8 = 159, where 23 = 2 + 1 + 16 + 4. Only that total is taken, and here the 29 bytes
  // of a next seal sit at its front.
  EXPECT_EQ(RsaSessionOpenSize(s_, 159), 8u);  // 128 + 23 + 8
  Bytes data(159, 0);
  ASSERT_TRUE(RsaSessionSealNext(s_, plain, 8, data.data(), 29));
  u8 out[8];
  ASSERT_TRUE(RsaSessionOpen8(s_, data.data(), 159, out));
  EXPECT_EQ(Bytes(out, out + 8), Bytes(plain, plain + 8));
  EXPECT_FALSE(RsaSessionOpen8(s_, data.data(), 29, out));
  EXPECT_FALSE(RsaSessionOpen8(s_, data.data(), 160, out));
}

TEST_F(CryptoLayerTest, VerifyRefusesSignaturesThatAreNotValid) {
  const u8 msg[] = {'h', 'e', 'l', 'l', 'o'};
  Bytes sig(128, 0x5C);
  // A signature of 0x5C bytes, one byte short, or null with length 0 must all be refused.
  EXPECT_FALSE(RsaSessionVerify(s_, msg, sizeof msg, sig.data(), 128));
  EXPECT_FALSE(RsaSessionVerify(s_, msg, sizeof msg, sig.data(), 127));
  EXPECT_FALSE(RsaSessionVerify(s_, msg, sizeof msg, nullptr, 0));
}

}  // namespace
