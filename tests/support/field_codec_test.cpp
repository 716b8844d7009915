/*
 * Table-driven tests of the length-prefixed field writers and the pair reader. Each writer puts a
 * little-endian length of 1, 2 or 4 bytes before the data. It takes the capacity in *outLen, sets
 * *outLen to the size written or needed, and returns 1 or 0. ParseU8U32Prefixed reads a field with
 * a 1-byte prefix followed by a field with a 4-byte prefix and records pointers into the input.
 * The last test writes a pair with the writers and reads it back.
 */
#include "support/field_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The shape shared by WriteU8Prefixed, WriteU16Prefixed and WriteU32Prefixed, so each row of the
// case table can pick one.
typedef u8 (*Writer)(const void* src, u32 n, u8* out, u32* outLen);

struct WriteCase {
  const char* name;
  Writer write;
  u32 prefix;     // prefix bytes
  u32 n;
  u32 capacity;   // *outLen on entry
  u8 result;
  u32 outLen;     // *outLen on return
};

// When n fits the prefix, outLen on return is prefix + n, even when the write fails for lack of
// room. For example, in "u8 short" 8 bytes need 9, so the result is 0 and outLen is 9. When n is
// too long for its prefix, or prefix + n overflows 32 bits (0xFFFFFFFD + 4), outLen stays at the
// capacity.
const WriteCase kWriteCases[] = {
    {"u8 fits", WriteU8Prefixed, 1, 8, 18, 1, 9},
    {"u8 exact", WriteU8Prefixed, 1, 8, 9, 1, 9},
    {"u8 short", WriteU8Prefixed, 1, 8, 8, 0, 9},
    {"u8 max", WriteU8Prefixed, 1, 255, 256, 1, 256},
    {"u8 too long", WriteU8Prefixed, 1, 256, 1000, 0, 1000},
    {"u8 empty", WriteU8Prefixed, 1, 0, 1, 1, 1},
    {"u8 no room", WriteU8Prefixed, 1, 0, 0, 0, 1},
    {"u16 fits", WriteU16Prefixed, 2, 258, 300, 1, 260},
    {"u16 short", WriteU16Prefixed, 2, 258, 259, 0, 260},
    {"u16 max", WriteU16Prefixed, 2, 65535, 70000, 1, 65537},
    {"u16 too long", WriteU16Prefixed, 2, 65536, 70000, 0, 70000},
    {"u32 fits", WriteU32Prefixed, 4, 258, 262, 1, 262},
    {"u32 short", WriteU32Prefixed, 4, 258, 261, 0, 262},
    {"u32 empty", WriteU32Prefixed, 4, 0, 4, 1, 4},
    {"u32 size overflows", WriteU32Prefixed, 4, 0xFFFFFFFDu, 16, 0, 16},
};

TEST(FieldCodecTest, WritersReportWrittenOrNeededSize) {
  std::vector<u8> src(70000);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<u8>(i * 7 + 1);
  std::vector<u8> out(70010);
  for (const WriteCase& c : kWriteCases) {
    // 0xEE marks bytes the writer has not touched, so the checks below can see where writing
    // stopped.
    std::fill(out.begin(), out.end(), 0xEE);
    u32 outLen = c.capacity;
    EXPECT_EQ(c.result, c.write(src.data(), c.n, out.data(), &outLen)) << c.name;
    EXPECT_EQ(c.outLen, outLen) << c.name;
    if (c.result == 1) {
      u32 length = 0;
      // Rebuilds the length from the prefix bytes, least significant first: 0x02, 0x01 gives 258.
      for (u32 i = 0; i < c.prefix; ++i) length |= static_cast<u32>(out[i]) << (8 * i);
      EXPECT_EQ(c.n, length) << c.name;
      EXPECT_EQ(0, memcmp(src.data(), out.data() + c.prefix, c.n)) << c.name;
      // The byte right after prefix + n must still hold 0xEE, showing the writer stops at the end
      // of the field.
      EXPECT_EQ(0xEE, out[c.outLen]) << c.name;
    } else {
      // A failed write must leave even the first prefix byte unwritten.
      EXPECT_EQ(0xEE, out[0]) << c.name << " wrote on failure";
    }
  }
}

TEST(FieldCodecTest, PrefixesAreLittleEndian) {
  std::vector<u8> src(258, 0x55);
  u8 out[300];
  u32 outLen = sizeof out;
  ASSERT_EQ(1, WriteU16Prefixed(src.data(), 258, out, &outLen));
  EXPECT_EQ(0x02, out[0]);
  EXPECT_EQ(0x01, out[1]);
  outLen = sizeof out;
  ASSERT_EQ(1, WriteU32Prefixed(src.data(), 258, out, &outLen));
  const u8 prefix[4] = {0x02, 0x01, 0x00, 0x00};
  EXPECT_EQ(0, memcmp(prefix, out, 4));
}

TEST(FieldCodecTest, WritesTwoFieldsBackToBack) {
  // Two 8-byte fields laid one after another in 18 bytes.
  const u8 time[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const u8 nonce[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  u8 token[18];
  u32 used = sizeof token;
  ASSERT_EQ(1, WriteU8Prefixed(time, 8, token, &used));
  ASSERT_EQ(9u, used);
  // The room left after the first field becomes the capacity for the second call: 18 - 9 = 9.
  u32 second = sizeof token - used;
  ASSERT_EQ(1, WriteU8Prefixed(nonce, 8, token + used, &second));
  EXPECT_EQ(9u, second);
  const u8 expected[18] = {8, 1, 2, 3, 4, 5, 6, 7, 8, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(0, memcmp(expected, token, 18));
}

struct ParseCase {
  const char* name;
  std::vector<u8> data;
  u8 result;
  u32 firstLen;
  u32 secondLen;
};

TEST(FieldCodecTest, ParsesAFieldPair) {
  // Byte 0 is the first length and is followed by that many bytes. Then come a 4-byte
  // little-endian second length and its data. Bytes after both fields are allowed.
  const ParseCase cases[] = {
      {"two empty fields", {0, 0, 0, 0, 0}, 1, 0, 0},
      {"no room for the second prefix", {0, 0, 0, 0}, 0, 0, 0},
      {"second field cut", {0, 5, 0, 0, 0, 1, 2, 3, 4}, 0, 0, 5},
      {"both fields", {2, 0xA, 0xB, 3, 0, 0, 0, 7, 8, 9}, 1, 2, 3},
      {"trailing bytes", {1, 0xA, 1, 0, 0, 0, 7, 0xFF, 0xFF}, 1, 1, 1},
      {"first field cut", {3, 0xA, 0xB, 0, 0, 0}, 0, 3, 0},
      {"huge second length", {0, 0xFF, 0xFF, 0xFF, 0xFF, 1}, 0, 0, 0xFFFFFFFFu},
  };
  for (const ParseCase& c : cases) {
    PrefixedFieldPair pair;
    memset(&pair, 0, sizeof pair);
    const u8* data = c.data.data();
    EXPECT_EQ(c.result, ParseU8U32Prefixed(&pair, data, static_cast<u32>(c.data.size()))) << c.name;
    // pair.first is set to data + 1, and firstLen to byte 0, even when the parse fails.
    EXPECT_EQ(data + 1, pair.first) << c.name;
    EXPECT_EQ(c.firstLen, pair.firstLen) << c.name;
    // With at least 5 + firstLen bytes the second prefix could be read, so second and secondLen
    // are set even when the second field is cut. Otherwise second keeps the zero from the memset.
    if (c.data.size() >= 5 + c.firstLen) {
      EXPECT_EQ(data + 5 + c.firstLen, pair.second) << c.name;
      EXPECT_EQ(c.secondLen, pair.secondLen) << c.name;
    } else {
      EXPECT_EQ(nullptr, pair.second) << c.name << ": second must stay untouched";
    }
  }
}

TEST(FieldCodecTest, ParseOfNothingLeavesTheResultAlone) {
  PrefixedFieldPair pair;
  // The 0xAB fill shows that an input of length zero leaves every byte of the pair unchanged.
  memset(&pair, 0xAB, sizeof pair);
  PrefixedFieldPair before = pair;
  u8 byte = 0;
  EXPECT_EQ(0, ParseU8U32Prefixed(&pair, &byte, 0));
  EXPECT_EQ(0, memcmp(&before, &pair, sizeof pair));
}

TEST(FieldCodecTest, ParsesWhatTheWritersWrite) {
  const u8 counter[16] = {0xC0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xCF};
  const char body[] = "sealed body";
  u8 buffer[64];
  u32 a = sizeof buffer;
  ASSERT_EQ(1, WriteU8Prefixed(counter, 16, buffer, &a));
  u32 b = sizeof buffer - a;
  // The second field starts right after the a bytes of the first, and gets whatever room the
  // buffer has left.
  ASSERT_EQ(1, WriteU32Prefixed(body, 11, buffer + a, &b));
  PrefixedFieldPair pair;
  ASSERT_EQ(1, ParseU8U32Prefixed(&pair, buffer, a + b));
  ASSERT_EQ(16u, pair.firstLen);
  EXPECT_EQ(0, memcmp(counter, pair.first, 16));
  ASSERT_EQ(11u, pair.secondLen);
  EXPECT_EQ(0, memcmp(body, pair.second, 11));
  // One byte short cuts the second field, so the same buffer must now fail.
  EXPECT_EQ(0, ParseU8U32Prefixed(&pair, buffer, a + b - 1));
}

}  // namespace
