// The tunnel's process-wide hello state: the hello blob that every control hello carries
// (a fresh token for the phone app, sealed under an AES key wrapped for the app's public
// key) and the generator of the 16-byte session keys, a Blowfish counter-mode generator
// whose seed is derived from that token. The phone app can thus recompute a session key
// from the token and the handshake key.
//
// One seed serves the draws that start at counters 0, 2, ..., 128 (65 control hellos)
// unless 24 hours pass first, or the clock is set back before the seed was made; the next
// draw then refreshes seed and blob together.
//
// No lock: TunnelInit runs before any worker thread exists, draws and refreshes run on the
// single connection worker, TunnelShutdown after the last worker has been joined.
#pragma once

#include "support/basic_types.h"

struct BlowfishKey;
struct RsaSession;

struct SessionKeyGenerator {
  u64 state;
  u64 counter;
  BlowfishKey* cipher;  // borrowed: the live session's handshake key, or none
};

constexpr u64 kSessionSeedLifetimeMs = 86400000;  // 24 hours
constexpr u64 kSessionKeyLastCounter = 128;       // the last counter a draw may start at
constexpr u32 kSessionKeySize = 16;

// Milliseconds since 1970-01-01 00:00 UTC from the system clock.
u64 TunnelSystemTimeMs(void);
// Test seam: the clock behind the token time, the seed time and the staleness test.
extern u64 (*g_tunnelClock)(void);

// The sealed size of an 18-byte token for this session (keyed sessions only).
u32 HelloBlobSize(RsaSession* session);
// Builds a token (creation time, 8 random bytes), seals it into out and returns the seed:
// the first 8 bytes of the token's SHA-1 as a little-endian number. A capacity below
// HelloBlobSize is a failed check.
u64 HelloTokenBuild(RsaSession* session, u8* out, u32 capacity);
// New token, hello blob, seed time and generator {seed, counter 0, cipher}.
void SessionSeedRefresh(BlowfishKey* cipher);
// Refreshes a stale seed (with handshakeCipher as the new generator cipher), then draws
// two blocks: key bytes 0..7 and 8..15, each a little-endian u64. The generator's cipher
// must be set by then (a failed check otherwise).
void SessionKeyDraw(u8 key[kSessionKeySize], BlowfishKey* handshakeCipher);
// The session client lends its handshake key while the session lives, and takes it back
// (NULL) before freeing it.
void SessionKeySetCipher(BlowfishKey* cipher);

// The current hello blob and its length; NULL before TunnelInit.
const u8* HelloBlobCurrent(u32* length);
const SessionKeyGenerator* SessionKeyGeneratorCurrent(void);  // NULL before TunnelInit
u64 SessionSeedTime(void);

// Once per process: CryptoInit and the first seed refresh (no cipher). A second call does
// nothing, as does TunnelShutdown before TunnelInit. TunnelShutdown frees the generator and
// the blob, then ends the crypto layer.
void TunnelInit(void);
void TunnelShutdown(void);
bool TunnelIsReady(void);
