// The tunnel's thin layer over LibTomCrypt: the process-wide descriptors and yarrow
// generator, SHA-1, and the RSA session that wraps a random AES-128 key for the phone app's
// public key and seals data under that key in counter mode.
//
// Process-wide state without a lock: CryptoInit runs before any worker thread exists and
// CryptoShutdown after the last one has been joined. Every failed check here is fatal.
#pragma once

#include "support/basic_types.h"

// Once per process: registers yarrow, sprng, AES and SHA-1, makes TomsFastMath the math
// library and seeds yarrow with 128 bits from the system's generator. A second call does
// nothing, as does a shutdown before the init.
void CryptoInit(void);
void CryptoShutdown(void);
bool CryptoIsReady(void);

// n bytes from yarrow; before CryptoInit, or a short read, is a failed check.
void CryptoRandom(u8* out, u32 n);
// SHA-1 of the input; outLength must be the digest's length (20), else a failed check.
void Sha1Digest(const u8* in, u32 length, u8* out, u32 outLength);

constexpr u32 kSha1DigestSize = 20;
constexpr u32 kRsaWrappedKeyMax = 256;  // room for keys up to 2048 bits

// Lives for one seed refresh: the imported public key, the AES key, its wrapped form and
// the counter-mode state. Blob layout of SealFirst:
//   [u16 LE k][k bytes wrapped key][u8 16][16-byte counter block][u32 LE n][n bytes]
// and of SealNext, for later messages under the same key:
//   [u8 16][16-byte counter block][u32 LE n][n bytes]
// The keystream is AES-128 of the counter block, then of the block plus 1, and so on, the
// whole 16-byte block counting as one big-endian number.
struct RsaSession;

// Before CryptoInit a failed check; NULL when the DER key does not import.
RsaSession* RsaSessionNew(const u8* derKey, u32 length);
void RsaSessionFree(RsaSession* session);  // NULL allowed
// A new AES key and start block from yarrow, counter mode started, the key wrapped with
// PKCS #1 v1.5 encryption padding; false on errors of the generator or the library.
bool RsaSessionRekey(RsaSession* session);
// Rekeys an unkeyed session first. False when that fails, when the wrapped key exceeds
// 65535 bytes, when n is negative as an i32 or the capacity is below SealSize.
bool RsaSessionSealFirst(RsaSession* session, const u8* plaintext, u32 n, u8* out,
                         u32 capacity);
u32 RsaSessionSealSize(RsaSession* session, u32 n);  // wrapped length + n + 23; keyed only
// SHA-1 of the input into the session's digest buffer, whose address is returned.
u8* RsaSessionDigest(RsaSession* session, const u8* in, u32 length);
// The first 8 bytes of the input's SHA-1 as a little-endian number.
u64 RsaSessionDigest64(RsaSession* session, const u8* in, u32 length);

// Keyed sessions only (else a failed check). False when n is negative as an i32 or the
// capacity is below n + 21.
bool RsaSessionSealNext(RsaSession* session, const u8* plaintext, u32 n, u8* out,
                        u32 capacity);
u32 RsaSessionSealNextSize(RsaSession* session, u32 n);      // n + 21
u32 RsaSessionOpenNextSize(RsaSession* session, u32 length);  // length - 21
// Parses [u8 a][a bytes counter block][u32 LE m][m bytes] and deciphers the m bytes into
// plaintext; false when the layout does not parse, m exceeds the capacity or the counter
// block is not 16 bytes. Keyed sessions only.
bool RsaSessionOpen(RsaSession* session, const u8* data, u32 length, u8* plaintext,
                    u32 capacity);
u32 RsaSessionOpenSize(RsaSession* session, u32 length);  // length - wrapped length - 23
// True when OpenSize of the length is 8 and Open into 8 bytes succeeds.
bool RsaSessionOpen8(RsaSession* session, const u8* data, u32 length, u8 out[8]);
// PKCS #1 v1.5 signature over the message's SHA-1; true only for a valid signature.
bool RsaSessionVerify(RsaSession* session, const u8* message, u32 length,
                      const u8* signature, u32 signatureLength);
