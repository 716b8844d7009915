/*
 * Tests the byte-view helpers: a 256-bit character set, forward and backward scans and tokenizing
 * over a view with an explicit cursor, trimming by a set or by ASCII whitespace, and the C-string
 * helpers for signed decimal, lower-case copying, allocating printf-style formatting, joining with
 * a separator and, on Windows, conversion to wide text. The scans take positions and return
 * positions, so calls chain. A token call leaves the cursor on the separator that ended the token,
 * and the caller steps past it and skips the rest of the run before taking the next token.
 */
#include "support/strview.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/fatal_capture.h"

namespace {

// The view borrows the literal, and its length stops before the terminating NUL.
StrView ViewOf(const char* text) {
  StrView view = {text, static_cast<u32>(strlen(text))};
  return view;
}

// A NULL view reads as empty, because token and trim results use {NULL, 0} for nothing found.
std::string Str(StrView view) { return std::string(view.data != NULL ? view.data : "", view.length); }

// The device-list separators of the adb server's replies.
class StrViewSetTest : public ::testing::Test {
 protected:
  // These are the six ASCII whitespace bytes; the fixed-whitespace trims are run against the same
  // table below.
  void SetUp() override { space_ = CharSetNew(" \f\n\r\t\v"); }
  void TearDown() override { CharSetFree(space_); }
  CharSet* space_ = nullptr;
};

TEST(CharSetTest, HoldsExactlyItsMembers) {
  // Members above 0x7f are given in a plain char string and must land in the upper four words.
  CharSet* set = CharSetNew("a\x7f\x80\xff");
  for (int b = 0; b < 256; ++b) {
    bool member = b == 'a' || b == 0x7f || b == 0x80 || b == 0xff;
    EXPECT_EQ(member, CharSetContains(set, static_cast<u8>(b))) << b;
  }
  // bit (b mod 32) of word (b / 32)
  EXPECT_EQ((1u << ('a' % 32)) | (1u << 31), set->words['a' / 32]);  // with 0x7f
  // Worked numbers: 'a' = 97 is bit 1 of word 3 and 0x7f = 127 is bit 31 of the same word, 0x80 =
  // 128 is bit 0 of word 4 and 0xff is bit 31 of word 7, while word 0 holds bytes 0 to 31 and none
  // of them are members.
  EXPECT_EQ(0u, set->words[0]);
  EXPECT_EQ(1u, set->words[4]);
  EXPECT_EQ(1u << 31, set->words[7]);
  CharSetFree(set);
  CharSetFree(NULL);
}

TEST_F(StrViewSetTest, SplitsTwoTokensAsTheDeviceParserDoes) {
  StrView view = ViewOf("a b");
  u32 cursor = 0;
  // The token points into the text at the cursor, and the cursor moves to the separator that ended
  // it, here from 0 to 1.
  StrView first = StrViewNextToken(&view, space_, &cursor);
  EXPECT_EQ("a", Str(first));
  EXPECT_EQ(view.data, first.data);
  EXPECT_EQ(1u, cursor);
  // The caller steps over the separator that ended the token with cursor + 1 before skipping any
  // further members.
  cursor = StrViewSkipSet(&view, space_, cursor + 1);
  EXPECT_EQ(2u, cursor);
  EXPECT_EQ("b", Str(StrViewNextToken(&view, space_, &cursor)));
  EXPECT_EQ(3u, cursor);
  // At the end of the view the token is {NULL, 0} and the cursor stays at the length, 3.
  StrView end = StrViewNextToken(&view, space_, &cursor);
  EXPECT_EQ(NULL, end.data);
  EXPECT_EQ(0u, end.length);
  EXPECT_EQ(3u, cursor);
}

TEST_F(StrViewSetTest, NextTokenAtSeparatorIsZeroLengthThere) {
  StrView view = ViewOf("a  b");
  u32 cursor = 2;
  // A cursor already on a separator gives a zero-length token at that spot, not NULL, and does not
  // move, so a loop that stops on length 0 needs the skip between tokens.
  StrView token = StrViewNextToken(&view, space_, &cursor);
  EXPECT_EQ(view.data + 2, token.data);
  EXPECT_EQ(0u, token.length);
  EXPECT_EQ(2u, cursor);
}

TEST_F(StrViewSetTest, SplitsADeviceListIntoPairs) {
  StrView reply = ViewOf("\n  emulator-5554\tdevice\nR58M12 \t offline\r\n\n");
  // Trimming removes the leading "\n  " and the trailing "\r\n\n", so the loop never starts on a
  // separator.
  StrView list = StrViewTrimSet(&reply, space_);
  std::vector<std::string> tokens;
  u32 cursor = 0;
  for (;;) {
    StrView token = StrViewNextToken(&list, space_, &cursor);
    if (token.length == 0) break;
    tokens.push_back(Str(token));
    // After the last token this starts one past the end, which the scans return unchanged (see the
    // case {"ab", 3}); the next token then has length 0 and ends the loop.
    cursor = StrViewSkipSet(&list, space_, cursor + 1);
  }
  EXPECT_EQ((std::vector<std::string>{"emulator-5554", "device", "R58M12", "offline"}), tokens);
}

struct ScanCase {
  const char* text;
  u32 pos;
  u32 skip;  // StrViewSkipSet
  u32 find;  // StrViewFindSet
};

TEST_F(StrViewSetTest, ForwardScans) {
  // SkipSet returns the first non-member at or after pos and FindSet the first member. Either
  // returns the length when none is left, and a pos past the end comes back as it is.
  const ScanCase cases[] = {
      {"ab  cd", 0, 0, 2}, {"ab  cd", 2, 4, 2}, {"ab  cd", 4, 4, 6}, {"ab  ", 2, 4, 2},
      {"  ", 0, 2, 0},     {"ab", 2, 2, 2},     {"ab", 3, 3, 3},     {"", 0, 0, 0},
  };
  for (const ScanCase& c : cases) {
    StrView view = ViewOf(c.text);
    EXPECT_EQ(c.skip, StrViewSkipSet(&view, space_, c.pos)) << '"' << c.text << "\" " << c.pos;
    EXPECT_EQ(c.find, StrViewFindSet(&view, space_, c.pos)) << '"' << c.text << "\" " << c.pos;
  }
}

struct BackCase {
  const char* text;
  int pos;
  int findLast;  // StrViewFindLastSet
  int skipBack;  // StrViewSkipSetBack
};

TEST_F(StrViewSetTest, BackwardScans) {
  // FindLastSet gives the last member at or before pos and SkipSetBack the last non-member, each
  // -1 when there is none. A negative pos or one past the end starts at the last byte, so for "ab
  // cd" the starts -1, 5 and 99 all give 3 and 5.
  const BackCase cases[] = {
      {"ab  cd", -1, 3, 5}, {"ab  cd", 5, 3, 5}, {"ab  cd", 3, 3, 1},  {"ab  cd", 1, -1, 1},
      {"  cd", 1, 1, -1},   {"ab  ", -5, 3, 1},  {"ab  cd", 99, 3, 5}, {"", -1, -1, -1},
  };
  for (const BackCase& c : cases) {
    StrView view = ViewOf(c.text);
    EXPECT_EQ(c.findLast, StrViewFindLastSet(&view, space_, c.pos)) << '"' << c.text << "\" " << c.pos;
    EXPECT_EQ(c.skipBack, StrViewSkipSetBack(&view, space_, c.pos)) << '"' << c.text << "\" " << c.pos;
  }
}

// Expected results as (offset into the input, length); offset -1 means {NULL, 0}.
struct TrimCase {
  const char* text;
  int bothAt;
  u32 bothLen;
  int leftAt;
  u32 leftLen;
  int rightAt;
  u32 rightLen;
};

// Pointers are compared rather than text, so a trim must return a view into the input itself.
void ExpectView(const char* base, int at, u32 length, StrView view, const char* what) {
  if (at < 0) {
    EXPECT_EQ(NULL, view.data) << what << " \"" << base << '"';
  } else {
    EXPECT_EQ(base + at, view.data) << what << " \"" << base << '"';
  }
  EXPECT_EQ(length, view.length) << what << " \"" << base << '"';
}

// For "  ab c \t" the both-sides trim is "ab c" at 2, the left trim is "ab c \t" at 2 and the
// right trim is "  ab c" at 0. Trimming all-space text gives {NULL, 0} from the both-sides and
// left trims, but the right trim keeps the start pointer with length 0; empty input gives NULL
// from all three.
const TrimCase kTrimCases[] = {
    {"  ab c \t", 2, 4, 2, 6, 0, 6}, {"ab", 0, 2, 0, 2, 0, 2},  {"\r\n\t ", -1, 0, -1, 0, 0, 0},
    {"", -1, 0, -1, 0, -1, 0},       {" x", 1, 1, 1, 1, 0, 2},  {"x\n", 0, 1, 0, 2, 0, 1},
};

TEST_F(StrViewSetTest, TrimBySet) {
  for (const TrimCase& c : kTrimCases) {
    StrView view = ViewOf(c.text);
    ExpectView(c.text, c.bothAt, c.bothLen, StrViewTrimSet(&view, space_), "both");
    ExpectView(c.text, c.leftAt, c.leftLen, StrViewTrimLeftSet(&view, space_), "left");
    ExpectView(c.text, c.rightAt, c.rightLen, StrViewTrimRightSet(&view, space_), "right");
  }
}

// The same table passes through the fixed-whitespace trims, so they must treat exactly the six
// bytes of the set as space.
TEST(StrViewSpaceTest, TrimSpaceMatchesTheSeparatorSet) {
  for (const TrimCase& c : kTrimCases) {
    StrView view = ViewOf(c.text);
    ExpectView(c.text, c.bothAt, c.bothLen, StrViewTrimSpace(&view), "both");
    ExpectView(c.text, c.leftAt, c.leftLen, StrViewTrimLeftSpace(&view), "left");
    ExpectView(c.text, c.rightAt, c.rightLen, StrViewTrimRightSpace(&view), "right");
  }
}

TEST(StrViewSpaceTest, OnlyAsciiSpaceIsTrimmed) {
  // Bytes above 0x7f such as 0xA0 and 0x85 stay, and so do the controls just outside the
  // whitespace range: 0x08 below 0x09, 0x0e above 0x0d, and 0x1f.
  StrView tabbed = ViewOf("\t\xA0value\xA0\x85\v");
  StrView trimmed = StrViewTrimSpace(&tabbed);
  EXPECT_EQ("\xA0value\xA0\x85", Str(trimmed));
  StrView edges = ViewOf("\x08\x0e x \x1f");
  EXPECT_EQ("\x08\x0e x \x1f", Str(StrViewTrimSpace(&edges)));
}

TEST(StrViewTokenCharTest, SplitsKeyAndValue) {
  StrView line = ViewOf("key=value=x");
  u32 cursor = 0;
  // The token ends at the first '=' at or after the cursor, and the cursor stops on that '=', here
  // at index 3.
  EXPECT_EQ("key", Str(StrViewNextTokenChar(&line, '=', &cursor)));
  EXPECT_EQ(3u, cursor);
  cursor += 1;
  // Only the next occurrence ends a token.
  EXPECT_EQ("value", Str(StrViewNextTokenChar(&line, '=', &cursor)));
  // "value" runs from 4 to the second '=' at index 9; the earlier '=' was already stepped over.
  EXPECT_EQ(9u, cursor);
  cursor += 1;
  EXPECT_EQ("x", Str(StrViewNextTokenChar(&line, '=', &cursor)));
  // With no '=' left, the token runs to the end and the cursor lands on the length, 11.
  EXPECT_EQ(11u, cursor);
}

TEST(StrViewTokenCharTest, EndsAndMissingSeparator) {
  StrView line = ViewOf("novalue");
  u32 cursor = 0;
  EXPECT_EQ("novalue", Str(StrViewNextTokenChar(&line, '=', &cursor)));
  EXPECT_EQ(7u, cursor);
  StrView atEnd = StrViewNextTokenChar(&line, '=', &cursor);
  EXPECT_EQ(NULL, atEnd.data);
  EXPECT_EQ(7u, cursor);
  // A cursor past the end gives {NULL, 0} and is pulled back to the length, 7.
  cursor = 12;
  StrView beyond = StrViewNextTokenChar(&line, '=', &cursor);
  EXPECT_EQ(NULL, beyond.data);
  EXPECT_EQ(0u, beyond.length);
  EXPECT_EQ(7u, cursor);

  StrView leading = ViewOf("=v");
  cursor = 0;
  // A separator right at the cursor gives an empty token with a real data pointer, not NULL, and
  // the cursor stays at 0.
  StrView empty = StrViewNextTokenChar(&leading, '=', &cursor);
  EXPECT_EQ(leading.data, empty.data);
  EXPECT_EQ(0u, empty.length);
  EXPECT_EQ(0u, cursor);
}

TEST(StrViewTokenCharTest, DoesNotReadPastTheView) {
  // The view stops before the '=' that follows it in memory.
  const char text[] = "abc=def";
  // The view covers 3 of the 7 bytes, so the token has to end at the view's length and not at the
  // '=' that lies at index 3 in memory.
  StrView view = {text, 3};
  u32 cursor = 0;
  EXPECT_EQ("abc", Str(StrViewNextTokenChar(&view, '=', &cursor)));
  EXPECT_EQ(3u, cursor);
}

TEST_F(StrViewSetTest, PrevTokenWalksBackward) {
  StrView view = ViewOf("ab cd  e");
  std::vector<std::string> tokens;
  // A cursor of -1 starts at the last byte. PrevToken returns the token that ends at the cursor
  // and leaves the cursor on the separator before it, or at -1 once the token reached the start.
  // Trace for "ab cd  e": "e" leaves 6, then 5 skips back to 4, "cd" leaves 2, then 1 stays 1, and
  // "ab" leaves -1.
  int cursor = -1;
  for (;;) {
    StrView token = StrViewPrevToken(&view, space_, &cursor);
    tokens.push_back(Str(token));
    if (cursor < 0) break;
    cursor = StrViewSkipSetBack(&view, space_, cursor - 1);
    if (cursor < 0) break;
  }
  EXPECT_EQ((std::vector<std::string>{"e", "cd", "ab"}), tokens);

  int at = 5;  // a separator
  StrView none = StrViewPrevToken(&view, space_, &at);
  // A start on a separator gives a zero-length token at that byte, not NULL, and the cursor stays
  // at 5.
  EXPECT_EQ(view.data + 5, none.data);
  EXPECT_EQ(0u, none.length);
  EXPECT_EQ(5, at);

  StrView empty = {NULL, 0};
  at = 0;
  // An empty view gives NULL and sets the cursor to -1, which ends a backward loop.
  StrView nothing = StrViewPrevToken(&empty, space_, &at);
  EXPECT_EQ(NULL, nothing.data);
  EXPECT_EQ(-1, at);
}

TEST(StrViewTokenCharTest, PrevTokenCharWalksBackward) {
  StrView path = ViewOf("C:\\dir\\adb.exe");
  int cursor = -1;
  // From the end, the token runs back to the backslash at index 6, and the cursor stops there; the
  // caller then steps to 5.
  EXPECT_EQ("adb.exe", Str(StrViewPrevTokenChar(&path, '\\', &cursor)));
  EXPECT_EQ(6, cursor);
  cursor -= 1;
  EXPECT_EQ("dir", Str(StrViewPrevTokenChar(&path, '\\', &cursor)));
  EXPECT_EQ(2, cursor);
  cursor -= 1;
  // The first token has no backslash before it, so the cursor becomes -1.
  EXPECT_EQ("C:", Str(StrViewPrevTokenChar(&path, '\\', &cursor)));
  EXPECT_EQ(-1, cursor);

  cursor = 99;  // beyond the end means the last byte
  EXPECT_EQ("adb.exe", Str(StrViewPrevTokenChar(&path, '\\', &cursor)));
  cursor = 6;  // on the byte itself: nothing after it up to the cursor
  StrView empty = StrViewPrevTokenChar(&path, '\\', &cursor);
  EXPECT_EQ(0u, empty.length);
  EXPECT_EQ(6, cursor);
}

struct DecimalCase {
  i32 value;
  const char* text;
};

TEST(IntToDecimalTest, WritesSignedDecimal) {
  const DecimalCase cases[] = {
      {0, "0"},       {-7, "-7"},   {7, "7"},       {10, "10"},
      {-10, "-10"},   {5037, "5037"}, {1000000000, "1000000000"},
      {2147483647, "2147483647"},   {-2147483647, "-2147483647"},
      {INT32_MIN, "-2147483648"},
  };
  for (const DecimalCase& c : cases) {
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // Twelve bytes fit the longest text, "-2147483648", which is 11 characters plus the NUL; the
    // 'x' fill shows that the NUL was written.
    u32 length = IntToDecimal(c.value, buffer, 12);
    EXPECT_EQ(strlen(c.text), length) << c.value;
    EXPECT_STREQ(c.text, buffer);
  }
}

// One byte fewer is a failed check even for a value as short as 1, so the check is on the
// capacity, not on the value.
TEST(IntToDecimalDeathTest, NeedsTwelveBytes) {
  char buffer[12];
  EXPECT_CHECK_FAILS(IntToDecimal(1, buffer, 11));
}

TEST(CopyLowerTest, StopsAtNulOrCountAndWritesNoNul) {
  char out[8];
  memset(out, '#', sizeof out);
  // Up to count bytes are copied and lower-cased, stopping early at the source's NUL. The return
  // value is the number of bytes written, and no terminator is added, so the '#' fill shows
  // through.
  EXPECT_EQ(5u, CopyLower("AbC-Z", out, 8));
  EXPECT_EQ(0, memcmp("abc-z###", out, 8));
  memset(out, '#', sizeof out);
  EXPECT_EQ(3u, CopyLower("HELLO", out, 3));
  EXPECT_EQ(0, memcmp("hel#####", out, 8));
  // A count of 0 writes nothing: out[0] still holds the 'h' from the call before.
  EXPECT_EQ(0u, CopyLower("X", out, 0));
  EXPECT_EQ('h', out[0]);
}

TEST(CopyLowerTest, DupLowerIsATerminatedCopy) {
  const char* source = "Device-ID 5037";
  // The result is a new NUL-terminated heap string that the caller releases with free.
  char* copy = StrDupLower(source);
  EXPECT_STREQ("device-id 5037", copy);
  EXPECT_NE(source, copy);
  free(copy);
  char* empty = StrDupLower("");
  EXPECT_STREQ("", empty);
  free(empty);
}

void FormatThroughList(char** out, u32* length, const char* format, ...) STRVIEW_PRINTF_FORMAT(3, 4);
// Packs the variadic arguments into a va_list, so that FormatAllocV is run over the same cases as
// FormatAlloc.
void FormatThroughList(char** out, u32* length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAllocV(out, length, format, args);
  va_end(args);
}

TEST(FormatTest, FormatsShortAndLongTexts) {
  // Around the 256-byte first buffer, where the text must be formatted a second time.
  const size_t lengths[] = {0, 1, 254, 255, 256, 257, 4000};
  for (size_t n : lengths) {
    std::string body(n, 'q');
    // Puts "abc" at the front, or as much of it as fits when n is below 3, so text copied from the
    // wrong offset shows.
    body.replace(0, n < 3 ? n : 3, std::string("abc", n < 3 ? n : 3));
    char* text = NULL;
    // Because length starts at 12345, it must be written even when the text is empty.
    u32 length = 12345;
    FormatAlloc(&text, &length, "%s", body.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(n, length);
    EXPECT_EQ(body, std::string(text));
    free(text);

    char* listed = NULL;
    u32 listedLength = 0;
    FormatThroughList(&listed, &listedLength, "%s|%u", body.c_str(), 7u);
    EXPECT_EQ(body + "|7", std::string(listed));
    // The two extra bytes are '|' and '7'.
    EXPECT_EQ(n + 2, listedLength);
    free(listed);
  }
}

TEST(FormatTest, FormatNewReturnsTheString) {
  char* text = FormatNew("Device connection error: %d", -5);
  EXPECT_STREQ("Device connection error: -5", text);
  free(text);
  std::string wide(600, 'w');
  char* long_text = FormatNew("<%s>", wide.c_str());
  EXPECT_EQ("<" + wide + ">", std::string(long_text));
  free(long_text);
}

TEST(FormatDeathTest, FormatterFailureIsAFailedCheck) {
  // A wide character the C locale cannot convert makes the formatter fail on some runtimes.
  static const wchar_t kWide[] = {0x4E2D, 0};
  char probe[8];
  // Where the runtime's own snprintf formats this text without error, FormatNew cannot be made to
  // fail this way, so the test skips itself.
  if (snprintf(probe, sizeof probe, "%ls", kWide) >= 0) GTEST_SKIP() << "formatter accepts the text";
  EXPECT_CHECK_FAILS(free(FormatNew("%ls", kWide)));
}

struct JoinCase {
  std::vector<const char*> strings;
  u32 capacity;
  int result;
  const char* written;  // bytes expected at the start of the buffer
  size_t writtenLen;
};

TEST(JoinStringsTest, JoinsOrReportsTheNeededLength) {
  // In every row the result is the full joined length without the NUL, whatever the capacity. A
  // string goes in only while it and its NUL fit the room left, and a separator follows each
  // string that went in. With capacity 4, "ab," takes 3 bytes and leaves 1, which is too little
  // for "c", and no NUL is written in that row.
  const JoinCase cases[] = {
      {{"ab", "c"}, 5, 4, "ab,c", 5},        // with the NUL
      {{"ab", "c"}, 16, 4, "ab,c", 5},
      {{"ab", "c"}, 4, 4, "ab,", 3},         // "c" needs 2 of the 1 left
      {{"ab", "c"}, 2, 4, "", 0},            // "ab" needs 3
      {{"one"}, 4, 3, "one", 4},
      {{"one"}, 3, 3, "", 0},
      {{"", ""}, 2, 1, ",", 2},
      {{"a", "bb", "ccc"}, 4, 8, "a,", 2},
      {{"a", "bb", "ccc"}, 9, 8, "a,bb,ccc", 9},
      {{"x"}, 0, 1, "", 0},
  };
  for (const JoinCase& c : cases) {
    std::vector<const char*> strings = c.strings;
    // The array is NULL-terminated rather than counted.
    strings.push_back(NULL);
    char buffer[32];
    memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(c.result, JoinStrings(strings.data(), ',', buffer, c.capacity)) << c.capacity;
    EXPECT_EQ(0, memcmp(c.written, buffer, c.writtenLen)) << c.capacity;
    EXPECT_EQ('#', buffer[c.writtenLen]) << "wrote beyond " << c.writtenLen;
  }
}

TEST(JoinStringsTest, EmptyArrayWritesNothing) {
  const char* none[] = {NULL};
  char buffer[4] = {'#', '#', '#', '#'};
  // An array with no strings gives -1 and leaves the buffer alone, while {"", ""} still joins to
  // ",".
  EXPECT_EQ(-1, JoinStrings(none, ',', buffer, sizeof buffer));
  EXPECT_EQ('#', buffer[0]);
}

#ifdef _WIN32
TEST(StrViewToWideTest, ConvertsTheViewOnly) {
  const char text[] = "adb.exe devices";
  StrView view = {text, 7};
  // Only the 7 bytes of the view are converted, not the whole literal up to its NUL; the result is
  // released with free.
  wchar_t* wide = StrViewToWide(&view);
  ASSERT_NE(nullptr, wide);
  EXPECT_EQ(0, wcscmp(L"adb.exe", wide));
  free(wide);

  StrView empty = {NULL, 0};
  // An empty view with NULL data still yields an allocated, empty wide string.
  wchar_t* none = StrViewToWide(&empty);
  ASSERT_NE(nullptr, none);
  EXPECT_EQ(L'\0', none[0]);
  free(none);
}
#endif

}  // namespace
