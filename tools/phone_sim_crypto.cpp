/*
 * Implements the phone side of the tunnel handshake for the simulator. A PhoneSimCrypto holds the
 * phone's RSA private key and the handshake seal. A control hello is opened with that seal and its
 * header and padding are checked. Its blob is then unwrapped: RSA yields an AES-128 key, AES-CTR
 * yields the token, the token's time is checked, and the token's SHA-1 gives the seed.
 * PhoneSimFindSessionKey replays the PC's generator from that seed to recover the session key, and
 * the caller turns that key into a per-session seal for the data hello and reply. All seals share
 * the sim's tag cell.
 */
#include "tools/phone_sim_crypto.h"

#include <tomcrypt.h>

#include <cstdlib>
#include <cstring>

#include "blowfish/blowfish.h"
#include "support/fatal.h"
#include "support/field_codec.h"
#include "tools/phone_sim_key.h"
#include "tunnel/hello_token.h"
#include "tunnel/message_seal.h"
#include "tunnel/tunnel_crypto.h"
#include "tunnel/tunnel_message.h"
#include "tunnel/tunnel_profile.h"

struct PhoneSimCrypto {
  rsa_key privateKey;
  // RSA modulus size in bytes; the wrapped AES key in a hello blob must be exactly this long.
  u32 modulusBytes;
  // Created here and shared with the handshake seal and with every seal from
  // PhoneSimSessionSealNew, so those seals must be freed before the sim.
  u32* tagCell;
  u32 ivLow;
  u32 ivHigh;
  SealContext* handshake;  // owns its copy of the scheduled key
};

namespace {

constexpr u32 kAesKeySize = 16;
// One draw per even starting counter from 0 to kSessionKeyLastCounter: with the last counter at
// 128, that is 128 / 2 + 1 = 65 draws.
constexpr u32 kSessionKeyDraws = kSessionKeyLastCounter / 2 + 1;

bool AllZero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// AES-128-CTR from the counter block itself, counting the whole block big-endian.
bool AesCtrDecrypt(const u8 key[kAesKeySize], const u8* counterBlock, const u8* in, u32 n,
                   u8* out) {
  int aes = find_cipher("aes");
  if (aes < 0) return false;
  symmetric_CTR ctr;
  if (ctr_start(aes, counterBlock, key, kAesKeySize, 0, CTR_COUNTER_BIG_ENDIAN, &ctr) !=
      CRYPT_OK) {
    return false;
  }
  bool ok = ctr_decrypt(in, out, n, &ctr) == CRYPT_OK;
  ctr_done(&ctr);
  return ok;
}

}  // namespace

PhoneSimCrypto* PhoneSimCryptoNewFrom(const u8* privateKeyDer, u32 privateKeyLength,
                                      const u8* sealKey, u32 sealKeyLength, u32 ivLow,
                                      u32 ivHigh, u32 tag) {
  // A seal key of 0 or more than 72 bytes is a failed check rather than a NULL return.
  CHECK(sealKeyLength >= 1 && sealKeyLength <= 72);
  CryptoInit();
  PhoneSimCrypto* sim = static_cast<PhoneSimCrypto*>(calloc(1, sizeof(PhoneSimCrypto)));
  if (sim == nullptr) FatalErrorCode(kErrorMalloc);
  if (rsa_import(privateKeyDer, privateKeyLength, &sim->privateKey) != CRYPT_OK) {
    free(sim);
    return nullptr;
  }
  // A public-only key also imports but cannot unwrap hello keys, so it is refused like a failed
  // import.
  if (sim->privateKey.type != PK_PRIVATE) {
    rsa_free(&sim->privateKey);
    free(sim);
    return nullptr;
  }
  sim->modulusBytes = (u32)rsa_get_size(&sim->privateKey);
  sim->tagCell = SealTagNew(tag);
  sim->ivLow = ivLow;
  sim->ivHigh = ivHigh;
  // IV and tag are kept in the struct so PhoneSimSessionSealNew can build data-channel seals with
  // the same values.
  sim->handshake = SealContextNew(sim->tagCell, ivLow, ivHigh,
                                  BlowfishKeyCreate(sealKey, sealKeyLength));
  return sim;
}

PhoneSimCrypto* PhoneSimCryptoNew(void) {
  return PhoneSimCryptoNewFrom(kPhoneSimPrivateKey, sizeof kPhoneSimPrivateKey,
                               kProfileSealKey, sizeof kProfileSealKey, kProfileSealIvLow,
                               kProfileSealIvHigh, kProfileSealTag);
}

void PhoneSimCryptoFree(PhoneSimCrypto* sim) {
  if (sim == nullptr) return;
  SealContextFree(sim->handshake);
  // The handshake seal is freed before the tag cell it refers to, and the struct is zeroed before
  // it is freed.
  SealTagFree(sim->tagCell);
  rsa_free(&sim->privateKey);
  memset(sim, 0, sizeof *sim);
  free(sim);
}

PhoneHelloCheck PhoneSimOpenHelloBlob(PhoneSimCrypto* sim, const u8* blob, u32 length,
                                      u64 nowMs, PhoneControlHello* out) {
  // Blob layout: a 2-byte little-endian length k, then k bytes of RSA-wrapped key, then a prefixed
  // pair holding the counter block and the token.
  if (length < 2) return kPhoneHelloBadBlob;
  u32 k = WireLoadU16Le(blob);
  // length - 2 cannot wrap because length is at least 2. The test keeps the k bytes of wrapped key
  // inside the blob.
  if (k != sim->modulusBytes || length - 2 < k) return kPhoneHelloBadBlob;
  PrefixedFieldPair fields;
  if (!ParseU8U32Prefixed(&fields, blob + 2 + k, length - 2 - k)) return kPhoneHelloBadBlob;
  // The last test ties the total length to its parts, so a blob with trailing bytes is refused
  // even when both fields parse.
  if (fields.firstLen != kHelloCounterBlockSize || fields.secondLen != kHelloTokenSize ||
      k + kHelloBlobOverhead + fields.secondLen != length) {
    return kPhoneHelloBadBlob;
  }

  u8 aesKey[256];
  unsigned long aesKeyLength = sizeof aesKey;
  int valid = 0;
  // PKCS #1 v1.5 unwrap: valid reports padding success separately from err, and both must hold.
  // Only a 16-byte result counts as an AES-128 key.
  int err = rsa_decrypt_key_ex(blob + 2, k, aesKey, &aesKeyLength, NULL, 0, 0,
                               LTC_PKCS_1_V1_5, &valid, &sim->privateKey);
  if (err != CRYPT_OK || valid != 1 || aesKeyLength != kAesKeySize) return kPhoneHelloBadKey;

  u8 token[kHelloTokenSize];
  bool decrypted = AesCtrDecrypt(aesKey, fields.first, fields.second, sizeof token, token);
  // The unwrapped key is wiped whether or not decryption succeeded.
  memset(aesKey, 0, sizeof aesKey);
  if (!decrypted) return kPhoneHelloBadKey;
  // The token is two 8-byte fields, each with a one-byte length prefix, as HelloTokenBuild writes
  // them. Bytes 0 and 9 hold the length 8, bytes 1..8 the creation time and bytes 10..17 the
  // random bytes.
  if (token[0] != 8 || token[9] != 8) return kPhoneHelloBadToken;

  u64 t = WireLoadU64Le(token + 1);
  // The test is split by direction so the unsigned subtraction cannot wrap. With nowMs at
  // 1,000,000,000, a token at 1,000,500,000 is 500,000 ms ahead and passes, while one at
  // 1,000,700,000 fails. A token behind the clock passes for up to 24 hours and 10 minutes.
  bool plausible = t > nowMs ? t - nowMs <= kPhoneTokenMaxAheadMs
                             : nowMs - t <= kPhoneTokenMaxAgeMs;
  if (!plausible) return kPhoneHelloBadTime;
  out->tokenTimeMs = t;
  memcpy(out->tokenRandom, token + 10, sizeof out->tokenRandom);
  u8 digest[kSha1DigestSize];
  // The seed is the first 8 digest bytes read little-endian, the same rule HelloTokenBuild uses,
  // so PhoneSimFindSessionKey can replay the PC's generator.
  Sha1Digest(token, sizeof token, digest, sizeof digest);
  out->seed = WireLoadU64Le(digest);
  return kPhoneHelloOk;
}

PhoneHelloCheck PhoneSimOpenControlHello(PhoneSimCrypto* sim, u8* message, u64 nowMs,
                                         PhoneControlHello* out) {
  // The seal opens the buffer in place and may move message to the opened content; all the offsets
  // below apply to that content.
  if (!OpenControlHello(sim->handshake, &message)) return kPhoneHelloBadTag;
  u32 n = WireLoadU32Be(message + kHelloBlobLengthOffset);
  // A control hello must carry session byte 0, and the reserved bytes between the key digest and
  // the blob must be zero.
  if (WireLoadU16Be(message + kHelloVersionOffset) != kHelloControlVersion ||
      message[kHelloKindOffset] != kHelloKindControl || message[kHelloSessionByteOffset] != 0 ||
      !AllZero(message + kHelloDigestOffset + kHelloDigestSize,
               kHelloBlobOffset - kHelloDigestOffset - kHelloDigestSize)) {
    return kPhoneHelloBadHeader;
  }
  // Checked before the padding test, whose length kHelloBlobMax - n would wrap otherwise.
  if (n > kHelloBlobMax) return kPhoneHelloBadBlob;
  if (!AllZero(message + kHelloBlobOffset + n, kHelloBlobMax - n)) return kPhoneHelloBadHeader;
  // The nonce is little-endian, while the blob length above is big-endian.
  out->nonce = WireLoadU32Le(message + kHelloNonceOffset);
  out->blobLength = n;
  memcpy(out->keyDigest, message + kHelloDigestOffset, sizeof out->keyDigest);
  return PhoneSimOpenHelloBlob(sim, message + kHelloBlobOffset, n, nowMs, out);
}

bool PhoneSimFindSessionKey(PhoneSimCrypto* sim, const PhoneControlHello* hello, u8 key[16]) {
  // Each step repeats the steps of SessionKeyDraw: the state becomes the Blowfish encryption of
  // state XOR counter, and the counter advances. A 16-byte key takes two blocks, so draw d starts
  // at counter 2d. At most 65 draws cost 130 block encryptions and 65 SHA-1 digests before the
  // search gives up.
  const BlowfishKey* cipher = sim->handshake->key;
  u64 state = hello->seed;
  u64 counter = 0;
  for (u32 draw = 0; draw < kSessionKeyDraws; ++draw) {
    u8 candidate[kSessionKeySize];
    for (u32 half = 0; half < 2; ++half) {
      state = BlowfishEncryptBlock(cipher, state ^ counter);
      counter += 1;
      WireStoreU64Le(candidate + 8 * half, state);
    }
    u8 digest[kSha1DigestSize];
    Sha1Digest(candidate, sizeof candidate, digest, sizeof digest);
    if (memcmp(digest, hello->keyDigest, sizeof digest) == 0) {
      memcpy(key, candidate, sizeof candidate);
      return true;
    }
  }
  return false;
}

void PhoneSimBuildControlReply(PhoneSimCrypto* sim, const u8 dataKey[16], u32 gatewayBe,
                               u8 sessionByte, u8* reply) {
  // The random fill comes first so the fields written after it survive, while every other byte
  // stays random.
  CryptoRandom(reply, kControlHelloReplySize);
  memcpy(reply + kControlReplyKeyOffset, dataKey, kControlReplyKeySize);
  // gatewayBe is already in network order and is copied as raw bytes.
  memcpy(reply + kControlReplyGatewayOffset, &gatewayBe, 4);
  reply[kControlReplySessionByteOffset] = sessionByte;
  SealControlHelloReply(sim->handshake, &reply);
}

SealContext* PhoneSimSessionSealNew(PhoneSimCrypto* sim, const u8 dataKey[16]) {
  // Uses the same tag cell and IV as the handshake seal, with a new key made from the 16-byte data
  // key.
  return SealContextNew(sim->tagCell, sim->ivLow, sim->ivHigh,
                        BlowfishKeyCreate(dataKey, kControlReplyKeySize));
}

PhoneHelloCheck PhoneSimOpenDataHello(SealContext* sessionSeal, u8* message, u8 sessionByte,
                                      PhoneDataHello* out) {
  if (!OpenDataHello(sessionSeal, &message)) return kPhoneHelloBadTag;
  // A data hello carries version 0, and every byte from the digest offset to the end must be zero.
  if (WireLoadU16Be(message + kHelloVersionOffset) != 0 ||
      message[kHelloKindOffset] != kHelloKindData ||
      !AllZero(message + kHelloDigestOffset, kHelloMessageSize - kHelloDigestOffset)) {
    return kPhoneHelloBadHeader;
  }
  // Checked after the header so that a wrong session byte gets its own result code.
  if (message[kHelloSessionByteOffset] != sessionByte) return kPhoneHelloBadSessionByte;
  out->nonce = WireLoadU32Le(message + kHelloNonceOffset);
  // The count is big-endian; the nonce is little-endian.
  out->count = WireLoadU32Be(message + kHelloCountOffset);
  out->sessionByte = message[kHelloSessionByteOffset];
  return kPhoneHelloOk;
}

void PhoneSimBuildDataReply(SealContext* sessionSeal, u8 status, u8* reply) {
  // As in the control reply, the random fill comes before the status byte and the seal.
  CryptoRandom(reply, kDataHelloReplySize);
  reply[kDataReplyStatusOffset] = status;
  SealDataHelloReply(sessionSeal, &reply);
}
