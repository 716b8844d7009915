// Feeds arbitrary bytes to the pair reader of the field codecs, from a buffer of exactly
// their length, and holds its result against the format; a pair that reads is written
// again with the writers and must give back the bytes it came from. The writers are also
// driven with lengths and capacities taken from the input.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/field_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

u32 Le32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}

void FuzzReader(const u8* data, u32 len) {
  u8* copy = static_cast<u8*>(malloc(len > 0 ? len : 1));
  memcpy(copy, data, len);
  PrefixedFieldPair untouched;
  memset(&untouched, 0x5A, sizeof untouched);
  PrefixedFieldPair out = untouched;
  u8 r = ParseU8U32Prefixed(&out, copy, len);
  if (len == 0) {
    Check(r == 0 && memcmp(&out, &untouched, sizeof out) == 0);
  } else {
    u32 first = copy[0];
    Check(out.first == copy + 1 && out.firstLen == first);
    if (static_cast<u64>(len) - 1 < static_cast<u64>(first) + 4) {
      Check(r == 0);
      Check(memcmp(&out.second, &untouched.second, sizeof out.second) == 0);
      Check(out.secondLen == untouched.secondLen);
    } else {
      u32 second = Le32(copy + 1 + first);
      Check(out.second == copy + 5 + first && out.secondLen == second);
      Check(r == (second <= len - 5 - first ? 1 : 0));
    }
  }
  if (r == 1) {
    // Written again, the two fields give back the bytes they were read from.
    u32 total = 5 + out.firstLen + out.secondLen;
    Check(total <= len);
    std::vector<u8> rebuilt(total);
    u32 room = total;
    Check(WriteU8Prefixed(out.first, out.firstLen, rebuilt.data(), &room) == 1);
    Check(room == 1 + out.firstLen);
    u32 used = room;
    room = total - used;
    Check(WriteU32Prefixed(out.second, out.secondLen, rebuilt.data() + used, &room) == 1);
    Check(room == 4 + out.secondLen);
    Check(memcmp(rebuilt.data(), copy, total) == 0);
  }
  free(copy);
}

// One writer with the field length and the capacity from the input.
void FuzzWriter(u32 which, u32 n, u32 capacity, const u8* src) {
  static u8 out[1 << 17];
  const u32 prefix = which == 0 ? 1 : (which == 1 ? 2 : 4);
  const u64 limit = which == 0 ? 0xFF : (which == 1 ? 0xFFFF : 0xFFFFFFFFull - 4);
  u32 room = capacity;
  memset(out, 0xEE, sizeof out);
  u8 r = which == 0 ? WriteU8Prefixed(src, n, out, &room)
                    : (which == 1 ? WriteU16Prefixed(src, n, out, &room)
                                  : WriteU32Prefixed(src, n, out, &room));
  if (n > limit) {
    Check(r == 0 && room == capacity);
    return;
  }
  Check(room == n + prefix);
  if (static_cast<u64>(n) + prefix > capacity) {
    Check(r == 0);
    Check(out[0] == 0xEE);  // nothing written
    return;
  }
  Check(r == 1);
  for (u32 i = 0; i < prefix; ++i) Check(out[i] == static_cast<u8>(n >> (8 * i)));
  Check(memcmp(out + prefix, src, n) == 0);
  Check(prefix + n == sizeof out || out[prefix + n] == 0xEE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
  FuzzReader(data, static_cast<u32>(size));
  if (size >= 9) {
    // Lengths up to 65791 (or at the top of the 4-byte range) and capacities around them,
    // the source from the input. A length beyond the source gets less room than it needs,
    // so that the writer reads nothing of it.
    u32 which = data[0] % 3;
    u32 prefix = which == 0 ? 1 : (which == 1 ? 2 : 4);
    u32 n = (static_cast<u32>(data[1]) << 8 | data[2]) + (data[3] & 1 ? 256 : 0);
    if (data[7] == 0xFF) n = 0xFFFFFFFFu - (data[8] & 7);
    u64 capacity = static_cast<u32>(data[4]) << 9 | static_cast<u32>(data[5]) << 1;
    if (data[6] & 1) capacity = static_cast<u64>(n) + prefix - (data[6] >> 7);
    const u8* src = data + 9;
    if (n > size - 9) {
      src = data;
      if (capacity + 1 > static_cast<u64>(n) + prefix) capacity = static_cast<u64>(n) + prefix - 1;
    }
    if (capacity > (1u << 17)) capacity = 1u << 17;
    FuzzWriter(which, n, static_cast<u32>(capacity), src);
  }
  return 0;
}
