#include "support/utf8.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the bytes from an exactly sized heap copy, so that a read past the view's end
// shows under AddressSanitizer.
bool Valid(const std::string& bytes) {
  char* copy = static_cast<char*>(malloc(bytes.size() + 1));
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  StrView view = {bytes.empty() ? NULL : copy, static_cast<u32>(bytes.size())};
  bool valid = Utf8Valid(&view);
  free(copy);
  return valid;
}

TEST(Utf8ValidTest, TableOfTexts) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII path", "C:\\Program Files\\adb.exe", true},
      {"two-byte letters (J\xC3\xBCrgens)", "C:\\J\xC3\xBCrgens Werkzeug\\adb.exe", true},
      {"Cyrillic folder", "C:\\\xD0\xA3\xD1\x82\xD0\xB8\xD0\xBB\xD0\xB8\xD1\x82\xD1\x8B", true},
      {"three-byte CJK", "\xE7\x94\xB0\xE4\xB8\xAD", true},
      {"four-byte U+1F600", "\xF0\x9F\x98\x80", true},
      {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"last before the surrogates U+D7FF", "\xED\x9F\xBF", true},
      {"first after the surrogates U+E000", "\xEE\x80\x80", true},
      {"smallest two-byte U+0080", "\xC2\x80", true},
      {"smallest three-byte U+0800", "\xE0\xA0\x80", true},
      {"smallest four-byte U+10000", "\xF0\x90\x80\x80", true},
      {"code page 1252 u-umlaut", "C:\\J\xFCrgens Werkzeug\\adb.exe", false},
      {"code page 1250 L-stroke", "C:\\users\\\xA3ukasz", false},
      {"mixed: UTF-8 then a 1252 byte", "J\xC3\xBCrgens \xFC", false},
      {"mixed: a 1252 byte then UTF-8", "\xFC J\xC3\xBCrgens", false},
      {"lone continuation byte", "a\x80z", false},
      {"lead byte at the end", "abc\xC3", false},
      {"three-byte sequence cut after two", "\xE7\x94", false},
      {"four-byte sequence cut after three", "\xF0\x9F\x98", false},
      {"lead followed by ASCII", "\xC3" "A", false},
      {"three-byte broken in its last byte", "\xE7\x94" "A", false},
      {"two lead bytes", "\xC3\xC3\xBC", false},
      {"overlong slash C0 AF", "\xC0\xAF", false},
      {"overlong C1 BF", "\xC1\xBF", false},
      {"overlong three-byte slash", "\xE0\x80\xAF", false},
      {"overlong three-byte U+07FF", "\xE0\x9F\xBF", false},
      {"overlong four-byte slash", "\xF0\x80\x80\xAF", false},
      {"overlong four-byte U+FFFF", "\xF0\x8F\xBF\xBF", false},
      {"high surrogate U+D800", "\xED\xA0\x80", false},
      {"low surrogate U+DFFF", "\xED\xBF\xBF", false},
      {"surrogate pair in CESU-8", "\xED\xA0\xBD\xED\xB8\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"byte FE", "\xFE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, Valid(c.bytes)) << c.what;
  }
}

// A decoder of its own, by arithmetic: the code point of a sequence of the length its lead
// byte announces, valid when every later byte continues it, the code point needs exactly
// that length and is no surrogate and at most U+10FFFF.
bool ReferenceValid(const u8* p, u32 n) {
  u32 i = 0;
  while (i < n) {
    u32 length = p[i] < 0x80 ? 1 : p[i] >= 0xF0 ? 4 : p[i] >= 0xE0 ? 3 : p[i] >= 0xC0 ? 2 : 0;
    if (length == 0 || p[i] >= 0xF8 || n - i < length) return false;
    u32 cp = length == 1 ? p[i] : p[i] & (0x7F >> length);
    for (u32 k = 1; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    u32 shortest = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (shortest != length || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

// Every sequence of one to three bytes, and every four-byte one with each lead byte from
// F0 up and each second byte, against the reference.
TEST(Utf8ValidTest, AgreesWithAReferenceDecoderOnEveryShortSequence) {
  u8 bytes[4];
  StrView view = {reinterpret_cast<const char*>(bytes), 0};
  u32 mismatches = 0;
  for (u32 a = 0; a < 256; ++a) {
    bytes[0] = static_cast<u8>(a);
    view.length = 1;
    if (Utf8Valid(&view) != ReferenceValid(bytes, 1)) ++mismatches;
    for (u32 b = 0; b < 256; ++b) {
      bytes[1] = static_cast<u8>(b);
      view.length = 2;
      if (Utf8Valid(&view) != ReferenceValid(bytes, 2)) ++mismatches;
      for (u32 c = 0; c < 256; ++c) {
        bytes[2] = static_cast<u8>(c);
        view.length = 3;
        if (Utf8Valid(&view) != ReferenceValid(bytes, 3)) ++mismatches;
      }
    }
  }
  for (u32 a = 0xF0; a < 256; ++a) {
    for (u32 b = 0; b < 256; ++b) {
      for (u32 d : {0x00u, 0x41u, 0x80u, 0xBFu, 0xC0u}) {
        bytes[0] = static_cast<u8>(a);
        bytes[1] = static_cast<u8>(b);
        bytes[2] = 0x80;
        bytes[3] = static_cast<u8>(d);
        view.length = 4;
        if (Utf8Valid(&view) != ReferenceValid(bytes, 4)) ++mismatches;
      }
    }
  }
  EXPECT_EQ(0u, mismatches);
}

// A heap copy of exactly the bytes, so that a read past the view's end shows under
// AddressSanitizer; freed with the object.
class ExactCopy {
 public:
  explicit ExactCopy(const std::string& bytes)
      : copy_(static_cast<char*>(malloc(bytes.empty() ? 1 : bytes.size()))) {
    if (!bytes.empty()) memcpy(copy_, bytes.data(), bytes.size());
    view_ = {bytes.empty() ? NULL : copy_, static_cast<u32>(bytes.size())};
  }
  ~ExactCopy() { free(copy_); }
  const StrView* view() const { return &view_; }

 private:
  char* copy_;
  StrView view_;
};

const u32 kAny = 0xFFFFFFFFu;

TEST(Utf8CutTest, CutsFallBetweenLettersAndCountLetters) {
  struct Case {
    const char* what;
    std::string bytes;
    u32 maxBytes, maxLetters;
    u32 cut, letters;
  };
  const std::string cyrillic = "\xD0\xB4\xD0\xB4\xD0\xB4\xD0\xB4";  // дддд
  const std::string cjk = "\xE7\x94\xB0\xE4\xB8\xAD";                 // 田中
  const Case cases[] = {
      {"empty", "", 10, kAny, 0, 0},
      {"ASCII within both limits", "abcdef", 10, kAny, 6, 6},
      {"ASCII at the byte limit", "abcdef", 4, kAny, 4, 6},
      {"ASCII at the letter limit", "abcdef", kAny, 3, 3, 6},
      {"no letters", "abcdef", kAny, 0, 0, 6},
      {"two-byte letters, limit inside one", cyrillic, 5, kAny, 4, 4},
      {"two-byte letters, limit between two", cyrillic, 6, kAny, 6, 4},
      {"two-byte letters, letter limit", cyrillic, 8, 3, 6, 4},
      {"three-byte letters, limit inside the second", cjk, 5, kAny, 3, 2},
      {"three-byte letters, limit inside the first", cjk, 2, kAny, 0, 2},
      {"four-byte letter, limit inside it", "\xF0\x9F\x98\x80" "a", 3, kAny, 0, 2},
      {"four-byte letter whole", "\xF0\x9F\x98\x80" "a", 4, kAny, 4, 2},
      {"an earlier cut left a lead byte", "ab\xD0", 10, kAny, 2, 3},
      {"an earlier cut left two of three bytes", "a\xE7\x94", 10, kAny, 1, 3},
      {"an earlier cut left three of four bytes", "\xF0\x9F\x98", 10, kAny, 0, 3},
      {"a lone continuation byte is a letter", "a\x80z", 2, kAny, 2, 3},
      {"code page 1252 bytes are letters", "J\xFCrgens", 2, kAny, 2, 7},
      {"a lead byte before ASCII is a letter", "\xC3" "A", 1, kAny, 1, 2},
      {"a surrogate's bytes are three letters", "\xED\xA0\x80", 2, kAny, 2, 3},
  };
  for (const Case& c : cases) {
    ExactCopy text(c.bytes);
    EXPECT_EQ(c.cut, Utf8CutLength(text.view(), c.maxBytes, c.maxLetters)) << c.what;
    EXPECT_EQ(c.letters, Utf8LetterCount(text.view())) << c.what;
  }
}

// In well-formed text the places between letters are the ends of its valid starts: every
// byte limit cuts at the last of them, and every letter limit after that many letters.
TEST(Utf8CutTest, InWellFormedTextEveryLimitCutsAtTheLastLetterThatFits) {
  const std::string text =
      "C:\\\xD0\x9F\xD1\x80\xD0\xBE\xD0\xB3\\\xE7\x94\xB0\xE4\xB8\xAD-\xF0\x9F\x98\x80\\"
      "J\xC3\xBCrgens\\\xF4\x8F\xBF\xBF\xEE\x80\x80" "adb.exe";
  ExactCopy whole(text);
  std::vector<u32> ends;  // the end of each letter
  for (u32 k = 1; k <= text.size(); ++k) {
    StrView start = {whole.view()->data, k};
    if (Utf8Valid(&start)) ends.push_back(k);
  }
  ASSERT_EQ(ends.back(), text.size());
  EXPECT_EQ(ends.size(), Utf8LetterCount(whole.view()));
  for (u32 maxBytes = 0; maxBytes <= text.size() + 1; ++maxBytes) {
    u32 expected = 0;
    for (u32 end : ends) {
      if (end <= maxBytes) expected = end;
    }
    EXPECT_EQ(expected, Utf8CutLength(whole.view(), maxBytes, kAny)) << maxBytes;
  }
  for (u32 letters = 0; letters <= ends.size(); ++letters) {
    EXPECT_EQ(letters == 0 ? 0 : ends[letters - 1], Utf8CutLength(whole.view(), kAny, letters))
        << letters;
  }
  // A text that an earlier cut ended inside a letter is cut before that letter.
  for (u32 k = 1; k < text.size(); ++k) {
    ExactCopy start(text.substr(0, k));
    u32 expected = 0;
    for (u32 end : ends) {
      if (end <= k) expected = end;
    }
    EXPECT_EQ(expected, Utf8CutLength(start.view(), kAny, kAny)) << k;
  }
}

// Windows counts a path in UTF-16 units: a letter outside the Basic Multilingual Plane (four
// bytes) takes two, and a cut by units never splits its pair.
TEST(Utf8Utf16Test, UnitsCountFourByteLettersTwiceAndCutsKeepThemWhole) {
  struct Case {
    const char* what;
    std::string bytes;
    u32 maxBytes, maxUnits;
    u32 cut, units;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";            // U+1F600
  const std::string cjk = "\xE7\x94\xB0";                    // U+7530
  const std::string cyrillic = "\xD0\xB4";                    // U+0434
  const Case cases[] = {
      {"empty", "", kAny, kAny, 0, 0},
      {"ASCII", "adb.exe", kAny, 3, 3, 7},
      {"two-byte letters are one unit", cyrillic + cyrillic + cyrillic, kAny, 2, 4, 3},
      {"three-byte letters are one unit", cjk + cjk + cjk, kAny, 2, 6, 3},
      {"four-byte letters are two units", emoji + emoji + emoji, kAny, 4, 8, 6},
      {"a pair that would pass the limit is left out", emoji + emoji, kAny, 3, 4, 4},
      {"a pair that fits the limit exactly", "a" + emoji, kAny, 3, 5, 3},
      {"a limit of one unit before a pair", emoji + "a", kAny, 1, 0, 3},
      {"highest code point U+10FFFF", "\xF4\x8F\xBF\xBF", kAny, kAny, 4, 2},
      {"last of the plane U+FFFF", "\xEF\xBF\xBF", kAny, kAny, 3, 1},
      {"byte limit inside a pair's letter", "a" + emoji, 4, kAny, 1, 3},
      {"an earlier cut left three of four bytes", "a\xF0\x9F\x98", kAny, kAny, 1, 4},
      {"bytes of no letter are a unit each", "J\xFCrgens\x80", kAny, 2, 2, 8},
      {"a surrogate's bytes are three units", "\xED\xA0\x80", kAny, kAny, 3, 3},
      {"mixed scripts", "C:\\" + cyrillic + cjk + emoji + "x", kAny, 7, 12, 8},
  };
  for (const Case& c : cases) {
    ExactCopy text(c.bytes);
    EXPECT_EQ(c.cut, Utf8CutUtf16Units(text.view(), c.maxBytes, c.maxUnits)) << c.what;
    EXPECT_EQ(c.units, Utf8Utf16Units(text.view())) << c.what;
  }
}

// Over well-formed text of every length of letter, each unit limit cuts at the end of the
// last letter whose units, counted from the letters' own lengths, fit it.
TEST(Utf8Utf16Test, EveryUnitLimitCutsAtTheLastLetterThatFits) {
  const std::string text =
      "C:\\\xD0\x9F\xF0\x9F\x98\x80\xF0\x90\x80\x80\xE7\x94\xB0-\xF4\x8F\xBF\xBF"
      "\xC3\xBC\xF0\x9F\x98\x80" "adb.exe";
  ExactCopy whole(text);
  std::vector<u32> ends, units;  // the end of each letter and the units up to it
  u32 last = 0, sum = 0;
  for (u32 k = 1; k <= text.size(); ++k) {
    StrView start = {whole.view()->data, k};
    if (!Utf8Valid(&start)) continue;
    sum += k - last == 4 ? 2 : 1;
    last = k;
    ends.push_back(k);
    units.push_back(sum);
  }
  ASSERT_EQ(last, text.size());
  EXPECT_EQ(sum, Utf8Utf16Units(whole.view()));
  EXPECT_EQ(sum, Utf8LetterCount(whole.view()) + 4) << "four letters of four bytes";
  for (u32 maxUnits = 0; maxUnits <= sum + 1; ++maxUnits) {
    u32 expected = 0;
    for (size_t i = 0; i < ends.size(); ++i) {
      if (units[i] <= maxUnits) expected = ends[i];
    }
    EXPECT_EQ(expected, Utf8CutUtf16Units(whole.view(), kAny, maxUnits)) << maxUnits;
  }
}

}  // namespace
