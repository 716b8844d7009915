/*
 * Writes a length prefix of 1, 2 or 4 little-endian bytes followed by the bytes, each width
 * capping the length, and parses a 1-byte-prefixed field followed by a 4-byte-prefixed one as
 * views into the input.
 */
#include "support/field_codec.h"

#include <cstring>

namespace {

u8 WritePrefixed(const void* src, u32 n, u32 prefixBytes, u8* out, u32* outLen) {
  u32 needed = n + prefixBytes;
  if (needed > *outLen) {
    *outLen = needed;
    return 0;
  }
  // Lowest byte first: n of 300 with 2 prefix bytes writes 0x2C, then 0x01.
  for (u32 i = 0; i < prefixBytes; ++i) out[i] = static_cast<u8>(n >> (8 * i));
  if (n != 0) memcpy(out + prefixBytes, src, n);
  *outLen = needed;
  return 1;
}

}  // namespace

u8 WriteU8Prefixed(const void* src, u32 n, u8* out, u32* outLen) {
  if (n > 0xFF) return 0;
  return WritePrefixed(src, n, 1, out, outLen);
}

u8 WriteU16Prefixed(const void* src, u32 n, u8* out, u32* outLen) {
  if (n > 0xFFFF) return 0;
  return WritePrefixed(src, n, 2, out, outLen);
}

u8 WriteU32Prefixed(const void* src, u32 n, u8* out, u32* outLen) {
  // The field's size must itself fit in the u32 that reports it.
  if (n > 0xFFFFFFFFu - 4) return 0;
  return WritePrefixed(src, n, 4, out, outLen);
}

u8 ParseU8U32Prefixed(PrefixedFieldPair* out, const u8* data, u32 len) {
  if (len == 0) return 0;
  out->first = data + 1;
  out->firstLen = data[0];
  // With len 13 and data 3, three bytes, 5,0,0,0, five bytes: 12 is at least 7, and secondLen 5
  // fits in 13 - 5 - 3.
  if (len - 1 < out->firstLen + 4) return 0;
  const u8* p = data + 1 + out->firstLen;
  out->secondLen = static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 |
                   static_cast<u32>(p[2]) << 16 | static_cast<u32>(p[3]) << 24;
  out->second = data + 5 + out->firstLen;
  return out->secondLen <= len - 5 - out->firstLen ? 1 : 0;
}
