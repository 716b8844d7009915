// Byte fields preceded by their little-endian length.
#pragma once

#include "support/basic_types.h"

// Views into the caller's buffer; nothing is copied or owned.
struct PrefixedFieldPair {
  const u8* first;
  u32 firstLen;   // from the 1-byte prefix
  const u8* second;
  u32 secondLen;  // from the 4-byte prefix
};

// Writers: on entry *outLen is the capacity of out. They return 1 when the field was
// written and *outLen is its size. A length too large for the prefix returns 0 with
// *outLen unchanged; lack of room returns 0 with the size needed in *outLen, writing
// nothing.
u8 WriteU8Prefixed(const void* src, u32 n, u8* out, u32* outLen);
u8 WriteU16Prefixed(const void* src, u32 n, u8* out, u32* outLen);
u8 WriteU32Prefixed(const void* src, u32 n, u8* out, u32* outLen);

// [u8 a][a bytes][u32 LE m][m bytes], trailing bytes allowed. 1 when both fields lie
// inside len; on 0 the fields of out must not be used.
u8 ParseU8U32Prefixed(PrefixedFieldPair* out, const u8* data, u32 len);
