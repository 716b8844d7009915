/*
 * Wraps LibTomCrypt for the tunnel: CryptoInit registers the descriptors and seeds one
 * process-wide yarrow state, and every random byte here comes from it. An RsaSession ties an
 * imported RSA public key to one AES-128 key in counter mode. RsaSessionRekey draws that key and a
 * start block and wraps the key with RSA; SealFirst writes the wrapped key ahead of a sealed part,
 * and SealNext writes the sealed part alone. Each sealed part carries its own counter block, which
 * is loaded into the session's single counter state before every encryption or decryption, and the
 * digest and verify calls share the session's digest buffer.
 */
#include "tunnel/tunnel_crypto.h"

#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>

#include "support/fatal.h"
#include "support/field_codec.h"
#include "tunnel/tunnel_message.h"

struct RsaSession {
  rsa_key publicKey;
  bool keyed;
  u8 startCounter[16];
  u8 aesKey[16];
  u8 wrappedKey[kRsaWrappedKeyMax];
  u32 wrappedLength;
  symmetric_CTR counter;
  u8 digest[kSha1DigestSize];
};

namespace {

bool g_cryptoReady = false;
int g_aesIndex = -1;
int g_yarrowIndex = -1;
int g_sprngIndex = -1;
int g_sha1Index = -1;
prng_state g_yarrow;

constexpr u32 kAesKeySize = 16;
constexpr u32 kCounterSize = 16;
constexpr u32 kFirstOverhead = kHelloBlobOverhead;  // 2 + 1 + 16 + 4
constexpr u32 kNextOverhead = 21;                   // 1 + 16 + 4

// Key material must not linger in freed memory.
void Wipe(void* p, size_t n) {
  volatile u8* b = static_cast<volatile u8*>(p);
  while (n-- != 0) *b++ = 0;
}

// A short read counts as failure, so no key or counter block is ever used while only partly
// filled.
bool YarrowRead(u8* out, u32 n) { return yarrow_read(out, n, &g_yarrow) == n; }

bool NegativeAsI32(u32 n) { return (i32)n < 0; }

// [u8 16][16 fresh counter bytes][u32 LE n][n bytes under the session's key] at out.
bool SealCounterPart(RsaSession* s, const u8* plaintext, u32 n, u8* out) {
  out[0] = (u8)kCounterSize;
  if (!YarrowRead(out + 1, kCounterSize)) return false;
  WireStoreU32Le(out + 1 + kCounterSize, n);
  // Loading the fresh block restarts the keystream for this message, and the receiver loads the
  // same block from the blob to decipher it.
  if (ctr_setiv(out + 1, kCounterSize, &s->counter) != CRYPT_OK) return false;
  if (n == 0) return true;  // the library rejects empty buffers by aborting
  return ctr_encrypt(plaintext, out + kNextOverhead, n, &s->counter) == CRYPT_OK;
}

}  // namespace

// The indices kept in the globals are what later calls pass to hash_memory, ctr_start and the RSA
// functions, and ltc_mp must be set before any RSA call runs.
void CryptoInit(void) {
  if (g_cryptoReady) return;
  g_yarrowIndex = register_prng(&yarrow_desc);
  CHECK(g_yarrowIndex != -1);
  g_sprngIndex = register_prng(&sprng_desc);
  CHECK(g_sprngIndex != -1);
  g_aesIndex = register_cipher(&aes_desc);
  CHECK(g_aesIndex != -1);
  g_sha1Index = register_hash(&sha1_desc);
  CHECK(g_sha1Index != -1);
  ltc_mp = tfm_desc;
  CHECK(rng_make_prng(128, g_yarrowIndex, &g_yarrow, NULL) == CRYPT_OK);
  g_cryptoReady = true;
}

void CryptoShutdown(void) {
  if (!g_cryptoReady) return;
  CHECK(yarrow_done(&g_yarrow) == CRYPT_OK);
  CHECK(unregister_prng(&yarrow_desc) == CRYPT_OK);
  CHECK(unregister_prng(&sprng_desc) == CRYPT_OK);
  CHECK(unregister_cipher(&aes_desc) == CRYPT_OK);
  CHECK(unregister_hash(&sha1_desc) == CRYPT_OK);
  g_cryptoReady = false;
}

bool CryptoIsReady(void) { return g_cryptoReady; }

void CryptoRandom(u8* out, u32 n) {
  CHECK(g_cryptoReady);
  CHECK(YarrowRead(out, n));
}

void Sha1Digest(const u8* in, u32 length, u8* out, u32 outLength) {
  unsigned long got = outLength;
  CHECK(hash_memory(g_sha1Index, in, length, out, &got) == CRYPT_OK);
  CHECK(got == outLength);
}

RsaSession* RsaSessionNew(const u8* derKey, u32 length) {
  CHECK(g_cryptoReady);
  RsaSession* s = static_cast<RsaSession*>(calloc(1, sizeof(RsaSession)));
  if (s == nullptr) FatalErrorCode(kErrorMalloc);
  if (rsa_import(derKey, length, &s->publicKey) != CRYPT_OK) {
    free(s);
    return nullptr;
  }
  return s;
}

void RsaSessionFree(RsaSession* s) {
  if (s == nullptr) return;
  rsa_free(&s->publicKey);
  // Only a keyed session holds a started counter state; Wipe then zeroes the AES key, its wrapped
  // form and the counter state before the free.
  if (s->keyed) ctr_done(&s->counter);
  Wipe(s, sizeof *s);
  free(s);
}

bool RsaSessionRekey(RsaSession* s) {
  // The old counter state ends before anything can fail, so a failed rekey leaves the session
  // unkeyed and the next SealFirst tries again.
  if (s->keyed) {
    ctr_done(&s->counter);
    s->keyed = false;
  }
  if (!YarrowRead(s->aesKey, kAesKeySize)) return false;
  if (!YarrowRead(s->startCounter, kCounterSize)) return false;
  // LTC_CTR_RFC3686 makes the first keystream block AES of the start block itself, and the zero
  // counter width in the mode's low byte counts all 16 bytes.
  if (ctr_start(g_aesIndex, s->startCounter, s->aesKey, kAesKeySize, 0,
                CTR_COUNTER_BIG_ENDIAN | LTC_CTR_RFC3686, &s->counter) != CRYPT_OK) {
    return false;
  }
  // wrapped goes in as the room available and comes back as the bytes written, which the modulus
  // sets, e.g. 256 for a 2048-bit key.
  unsigned long wrapped = sizeof s->wrappedKey;
  if (rsa_encrypt_key_ex(s->aesKey, kAesKeySize, s->wrappedKey, &wrapped, NULL, 0, NULL,
                         g_sprngIndex, g_sha1Index, LTC_PKCS_1_V1_5,
                         &s->publicKey) != CRYPT_OK) {
    // The counter state was started; end it so that an unkeyed session holds nothing.
    ctr_done(&s->counter);
    return false;
  }
  s->keyed = true;
  s->wrappedLength = (u32)wrapped;
  return true;
}

bool RsaSessionSealFirst(RsaSession* s, const u8* plaintext, u32 n, u8* out, u32 capacity) {
  if (!s->keyed && !RsaSessionRekey(s)) return false;
  u32 k = s->wrappedLength;
  // The sums are taken in u64 so they cannot wrap; with k = 256 and n = 18 the blob needs 256 + 18
  // + 23 = 297 bytes of capacity.
  if (k > 65535 || NegativeAsI32(n) || (u64)capacity < (u64)n + k + kFirstOverhead) {
    return false;
  }
  WireStoreU16Le(out, (u16)k);
  memcpy(out + 2, s->wrappedKey, k);
  return SealCounterPart(s, plaintext, n, out + 2 + k);
}

u32 RsaSessionSealSize(RsaSession* s, u32 n) {
  CHECK(s->keyed);
  return s->wrappedLength + n + kFirstOverhead;
}

// The next Digest, Digest64 or Verify on this session overwrites the returned buffer, so callers
// must copy it first if they need it longer.
u8* RsaSessionDigest(RsaSession* s, const u8* in, u32 length) {
  Sha1Digest(in, length, s->digest, kSha1DigestSize);
  return s->digest;
}

u64 RsaSessionDigest64(RsaSession* s, const u8* in, u32 length) {
  return WireLoadU64Le(RsaSessionDigest(s, in, length));
}

bool RsaSessionSealNext(RsaSession* s, const u8* plaintext, u32 n, u8* out, u32 capacity) {
  CHECK(s->keyed);
  if (NegativeAsI32(n) || (u64)capacity < (u64)n + kNextOverhead) return false;
  return SealCounterPart(s, plaintext, n, out);
}

u32 RsaSessionSealNextSize(RsaSession* s, u32 n) {
  (void)s;
  return n + kNextOverhead;
}

u32 RsaSessionOpenNextSize(RsaSession* s, u32 length) {
  (void)s;
  return length - kNextOverhead;
}

bool RsaSessionOpen(RsaSession* s, const u8* data, u32 length, u8* plaintext, u32 capacity) {
  CHECK(s->keyed);
  PrefixedFieldPair fields;
  if (!ParseU8U32Prefixed(&fields, data, length)) return false;
  if (fields.secondLen > capacity) return false;
  // ctr_setiv rejects a block whose length is not AES's 16 bytes, which is how a wrong counter
  // block length makes Open fail.
  if (ctr_setiv(fields.first, fields.firstLen, &s->counter) != CRYPT_OK) return false;
  if (fields.secondLen == 0) return true;
  return ctr_decrypt(fields.second, plaintext, fields.secondLen, &s->counter) == CRYPT_OK;
}

u32 RsaSessionOpenSize(RsaSession* s, u32 length) {
  CHECK(s->keyed);
  return length - s->wrappedLength - kFirstOverhead;
}

bool RsaSessionOpen8(RsaSession* s, const u8* data, u32 length, u8 out[8]) {
  return RsaSessionOpenSize(s, length) == 8 && RsaSessionOpen(s, data, length, out, 8);
}

// err only reports that the check ran; the signature matched only when the library also set valid
// to 1.
bool RsaSessionVerify(RsaSession* s, const u8* message, u32 length, const u8* signature,
                      u32 signatureLength) {
  if (signature == nullptr) return false;
  unsigned long got = kSha1DigestSize;
  if (hash_memory(g_sha1Index, message, length, s->digest, &got) != CRYPT_OK) return false;
  int valid = 0;
  int err = rsa_verify_hash_ex(signature, signatureLength, s->digest, kSha1DigestSize,
                               LTC_PKCS_1_V1_5, g_sha1Index, 8, &valid, &s->publicKey);
  return err == CRYPT_OK && valid == 1;
}
