// The Blowfish block cipher (64-bit block, 16 rounds) with ECB, CBC and CFB-64 over buffers.
//
// A block passed by value is a u64 whose high 32 bits are the left half. A block in a buffer
// is its 8 bytes read most significant first, so the 64-bit value of a block is its bytes read
// as one big-endian number. An IV is passed as ivLow (right half, IV bytes 4..7) then ivHigh
// (left half, IV bytes 0..3).
//
// Nothing here keeps global state; the mode operations only read the key record, so one
// record may serve several threads at once.
#pragma once

#include "support/basic_types.h"

struct BlowfishKey {
  u32 S0[256];
  u32 S1[256];
  u32 S2[256];
  u32 S3[256];
  u32 P[18];
};

// The initial state of every key: the hexadecimal digits of pi's fractional part, laid out
// like BlowfishKey (S-boxes first, the P-array in the last 18 words).
extern const BlowfishKey kBlowfishInitialState;

// Allocates and schedules a key; NULL (and nothing else done) when allocation fails.
// keyLen must be at least 1; bytes after the 72nd take no part.
BlowfishKey* BlowfishKeyNew(const u8* key, u32 keyLen);
// As BlowfishKeyNew, but an allocation failure is a failed check: never returns NULL.
BlowfishKey* BlowfishKeyCreate(const u8* key, u32 keyLen);
void BlowfishKeyFree(BlowfishKey* key);

u64 BlowfishEncryptBlock(const BlowfishKey* key, u64 block);
u64 BlowfishDecryptBlock(const BlowfishKey* key, u64 block);
void BlowfishEncipher(const BlowfishKey* key, u32* left, u32* right);
void BlowfishDecipher(const BlowfishKey* key, u32* left, u32* right);

// CFB-64 over any n bytes; a partial last segment uses the leading keystream bytes. Every
// call starts from the IV it is given and returns no chaining value. in may equal out.
void BlowfishCfb64Encrypt(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in, u32 n,
                          u8* out);
void BlowfishCfb64Decrypt(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in, u32 n,
                          u8* out);

// Whole 8-byte blocks; in may equal out. The CBC forms return the next IV: the last
// ciphertext block, or the given IV when blocks is 0.
void BlowfishEcbEncryptBlocks(const BlowfishKey* key, const u8* in, u32 blocks, u8* out);
void BlowfishEcbDecryptBlocks(const BlowfishKey* key, const u8* in, u32 blocks, u8* out);
u64 BlowfishCbcEncryptBlocks(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in,
                             u32 blocks, u8* out);
u64 BlowfishCbcDecryptBlocks(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in,
                             u32 blocks, u8* out);

// Any n that is 0 or at least 8: a partial last block is handled by ciphertext stealing (the
// whole block first, then the short one; for CBC this is CBC-CS2). n from 1 to 7 cannot be
// stolen from and is a failed check. in may equal out.
void BlowfishEcbEncrypt(const BlowfishKey* key, const u8* in, u32 n, u8* out);
void BlowfishEcbDecrypt(const BlowfishKey* key, const u8* in, u32 n, u8* out);
void BlowfishCbcEncrypt(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in, u32 n,
                        u8* out);
void BlowfishCbcDecrypt(const BlowfishKey* key, u32 ivLow, u32 ivHigh, const u8* in, u32 n,
                        u8* out);
