/*
 * Keeps the tunnel's process-wide hello state in file globals: the sealed token blob, the seed
 * time and the session-key generator. SessionSeedRefresh builds a new token under the phone's
 * public key, stores the blob and resets the generator. SessionKeyDraw first refreshes a stale
 * seed, then advances the generator two blocks. TunnelInit must run first, because a draw with no
 * generator is a failed check.
 */
#include "tunnel/hello_token.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

#include "blowfish/blowfish.h"
#include "support/fatal.h"
#include "support/field_codec.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"
#include "tunnel/tunnel_profile.h"

namespace {

bool g_tunnelReady = false;
u64 g_seedTime = 0;
SessionKeyGenerator* g_generator = nullptr;
u8* g_helloBlob = nullptr;
u32 g_helloBlobLength = 0;

constexpr u32 kTokenFieldSize = 8;

}  // namespace

u64 TunnelSystemTimeMs(void) {
#ifdef _WIN32
  // File time counts 100 ns from 1601-01-01.
  constexpr u64 kMs1601To1970 = 11644473600000ull;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  u64 ticks = ((u64)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  // Ticks are 100 ns, so dividing by 10000 gives milliseconds since 1601, and the offset moves the
  // origin to 1970.
  return ticks / 10000 - kMs1601To1970;
#else
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (u64)ts.tv_sec * 1000 + (u64)ts.tv_nsec / 1000000;
#endif
}

// Every time reading in this file goes through this pointer, so tests can replace the clock.
u64 (*g_tunnelClock)(void) = TunnelSystemTimeMs;

u32 HelloBlobSize(RsaSession* session) { return RsaSessionSealSize(session, kHelloTokenSize); }

u64 HelloTokenBuild(RsaSession* session, u8* out, u32 capacity) {
  CHECK(RsaSessionSealSize(session, kHelloTokenSize) <= capacity);
  u8 time[kTokenFieldSize];
  WireStoreU64Le(time, g_tunnelClock());
  u8 random[kTokenFieldSize];
  CryptoRandom(random, sizeof random);

  u8 token[kHelloTokenSize];
  // first enters as the token's capacity and comes back as the bytes written: 1 prefix byte plus 8
  // time bytes makes 9. The random field then fills bytes 9..17.
  u32 first = sizeof token;
  CHECK(WriteU8Prefixed(time, sizeof time, token, &first));
  u32 second = sizeof token - first;
  CHECK(WriteU8Prefixed(random, sizeof random, token + first, &second));

  // The seed is taken from the plain token before sealing, and the token is wiped afterwards.
  u64 seed = WireLoadU64Le(RsaSessionDigest(session, token, sizeof token));
  // Only errors of the generator or of the library fail the seal; the phone app then
  // rejects the hellos that carry this blob.
  (void)RsaSessionSealFirst(session, token, sizeof token, out, capacity);
  memset(token, 0, sizeof token);
  return seed;
}

void SessionSeedRefresh(BlowfishKey* cipher) {
  RsaSession* s = RsaSessionNew(kProfilePhonePublicKey, sizeof kProfilePhonePublicKey);
  CHECK(s != nullptr);
  // An unkeyed session is keyed again by the seal itself.
  (void)RsaSessionRekey(s);
  g_seedTime = g_tunnelClock();
  // The blob is sized and allocated on the first refresh only; later refreshes reseal into the
  // same buffer.
  if (g_helloBlob == nullptr) {
    g_helloBlobLength = HelloBlobSize(s);
    g_helloBlob = static_cast<u8*>(malloc(g_helloBlobLength));
    if (g_helloBlob == nullptr) FatalErrorCode(kErrorMalloc);
  }
  u64 seed = HelloTokenBuild(s, g_helloBlob, g_helloBlobLength);
  RsaSessionFree(s);
  if (g_generator == nullptr) {
    g_generator = static_cast<SessionKeyGenerator*>(calloc(1, sizeof(SessionKeyGenerator)));
    if (g_generator == nullptr) FatalErrorCode(kErrorMalloc);
  }
  // Each refresh restarts the counter at 0 and installs cipher as the generator's key.
  g_generator->state = seed;
  g_generator->counter = 0;
  g_generator->cipher = cipher;
}

void SessionKeyDraw(u8 key[kSessionKeySize], BlowfishKey* handshakeCipher) {
  CHECK(g_generator != nullptr);
  u64 now = g_tunnelClock();
  // Unsigned, so a clock set back before the seed time is stale too.
  bool stale = now - g_seedTime > kSessionSeedLifetimeMs ||
               g_generator->counter > kSessionKeyLastCounter;
  if (stale) SessionSeedRefresh(handshakeCipher);
  CHECK(g_generator->cipher != nullptr);
  for (u32 half = 0; half < 2; ++half) {
    // Each block encrypts the previous output XOR the counter, so the phone can replay the chain
    // from the seed with the same key.
    u64 x = BlowfishEncryptBlock(g_generator->cipher, g_generator->state ^ g_generator->counter);
    g_generator->counter += 1;
    g_generator->state = x;
    WireStoreU64Le(key + 8 * half, x);
  }
}

void SessionKeySetCipher(BlowfishKey* cipher) {
  if (g_generator == nullptr) {
    // Before TunnelInit only NULL is accepted, since there is no generator to hold a cipher.
    CHECK(cipher == nullptr);
    return;
  }
  g_generator->cipher = cipher;
}

const u8* HelloBlobCurrent(u32* length) {
  *length = g_helloBlobLength;
  return g_helloBlob;
}

const SessionKeyGenerator* SessionKeyGeneratorCurrent(void) { return g_generator; }

u64 SessionSeedTime(void) { return g_seedTime; }

void TunnelInit(void) {
  if (g_tunnelReady) return;
  CryptoInit();
  // No cipher yet: draws fail their check until SessionKeySetCipher lends one or a stale refresh
  // passes one in.
  SessionSeedRefresh(nullptr);
  g_tunnelReady = true;
}

void TunnelShutdown(void) {
  if (!g_tunnelReady) return;
  free(g_generator);
  g_generator = nullptr;
  free(g_helloBlob);
  g_helloBlob = nullptr;
  g_helloBlobLength = 0;
  g_tunnelReady = false;
  CryptoShutdown();
}

bool TunnelIsReady(void) { return g_tunnelReady; }
