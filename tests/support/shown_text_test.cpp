/*
 * Tests the shown form of byte text, where C0 controls, DEL and C1 controls written as two-byte
 * UTF-8 become four-character \xNN escapes with lower-case hex, and every other byte passes
 * unchanged, including backslashes and bytes of no well-formed UTF-8 sequence. The allocating
 * copy, the length alone and the bounded write must agree on each case. The bounded write must
 * stop between letters and whole escapes and must not touch the byte past its size.
 * ShownCutBeforeEscape moves a cut that lands inside an escape back to its backslash.
 */
#include "support/shown_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The bytes sit in an exactly sized heap copy, so that a read past the view's end shows
// under AddressSanitizer.
struct HeapView {
  // One extra byte is allocated so that malloc never gets a size of zero; the view still covers
  // only the input bytes, and an empty input gets a NULL data pointer with length 0.
  explicit HeapView(const std::string& bytes)
      : copy(static_cast<char*>(malloc(bytes.size() + 1))) {
    if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
    view = {bytes.empty() ? NULL : copy, static_cast<u32>(bytes.size())};
  }
  ~HeapView() { free(copy); }
  char* copy;
  StrView view;
};

// The copy is read as a NUL-terminated C string and then released with free.
std::string Shown(const std::string& bytes) {
  HeapView text(bytes);
  char* copy = ShownTextCopy(&text.view);
  std::string shown(copy);
  free(copy);
  return shown;
}

// The shown form written into size bytes; the byte past them must stay untouched.
std::string ShownInto(const std::string& bytes, u32 size) {
  HeapView text(bytes);
  // One sentinel '#' sits at out[size]. The size counts the terminating NUL, so a size of 1 leaves
  // room only for the empty string.
  std::string out(size + 1, '#');
  u32 n = ShownTextWrite(&text.view, &out[0], size);
  EXPECT_EQ(out[size], '#') << "written past the buffer";
  // The returned count is the number of bytes written before the NUL.
  EXPECT_EQ(n, strlen(out.c_str()));
  return std::string(out.c_str());
}

TEST(ShownTextTest, ControlsBecomeEscapesAndEverythingElseStays) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "R3D-0123", "R3D-0123"},
      {"empty", "", ""},
      {"terminal title and colour", "\x1b]0;PWNED-TITLE\x07\x1b[31mR3D",
       "\\x1b]0;PWNED-TITLE\\x07\\x1b[31mR3D"},
      {"NUL inside a view", std::string("a\0b", 3), "a\\x00b"},
      {"line ends and tab", "a\r\nb\tc", "a\\x0d\\x0ab\\x09c"},
      {"last C0 control and the blank after it", "\x1f ", "\\x1f "},
      {"DEL and the tilde before it", "~\x7f", "~\\x7f"},
      {"C1 controls as UTF-8: U+0080, U+0085, U+009B, U+009F",
       "\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F", "\\x80\\x85\\x9b\\x9f"},
      {"U+00A0 and U+00FF stay", "\xC2\xA0\xC3\xBF", "\xC2\xA0\xC3\xBF"},
      {"a backslash stays as it is", "C:\\x1b\\adb", "C:\\x1b\\adb"},
      {"Cyrillic", "\xD0\x96\xD1\x83\xD0\xBA", "\xD0\x96\xD1\x83\xD0\xBA"},
      {"CJK", "\xE7\x94\xB0\xE4\xB8\xAD", "\xE7\x94\xB0\xE4\xB8\xAD"},
      {"four-byte emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"right-to-left Hebrew", "\xD7\xA9\xD7\x9C", "\xD7\xA9\xD7\x9C"},
      // Bytes of no well-formed sequence are kept, as in a code page other than UTF-8.
      {"lone C1 byte (no UTF-8 letter)", "a\x9b" "b", "a\x9b" "b"},
      {"overlong form of ESC", "\xC0\x9B", "\xC0\x9B"},
      {"C2 lead cut short at the end", "a\xC2", "a\xC2"},
      {"C2 lead before a control", "\xC2\x1b", "\xC2\\x1b"},
      {"Latin-1 bytes", "J\xFCrgen", "J\xFCrgen"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shown(c.bytes), c.shown) << c.what;
    HeapView text(c.bytes);
    // The length alone must match the copy in each case; for example "a\r\nb\tc" shows as 1 + 4 +
    // 4 + 1 + 4 + 1 = 15 bytes.
    EXPECT_EQ(ShownTextLength(&text.view), c.shown.size()) << c.what;
  }
}

TEST(ShownTextTest, AWriteIntoTooSmallABufferEndsBetweenLettersAndEscapes) {
  const std::string kCyrillic = "\xD0\x96\xD0\x96\xD0\x96";  // three two-byte letters
  struct Case {
    const char* what;
    std::string bytes;
    u32 size;
    std::string shown;
  };
  // The room for text is size - 1. With size 5, "a\x1b" has 4 bytes for 'a' plus a 4-byte escape,
  // so only "a" fits. With size 6, the Cyrillic text has 5 bytes: two 2-byte letters take 4 and
  // the third would need 6.
  const Case cases[] = {
      {"room for nothing", "abc", 1, ""},
      {"whole fit", "abc", 4, "abc"},
      {"escape whole", "a\x1b", 6, "a\\x1b"},
      {"escape one byte short", "a\x1b", 5, "a"},
      {"escape two bytes short", "a\x1b" "b", 4, "a"},
      {"C1 escape short", "\xC2\x9B" "b", 4, ""},
      {"Cyrillic at an odd room", kCyrillic, 6, "\xD0\x96\xD0\x96"},
      {"Cyrillic at an even room", kCyrillic, 5, "\xD0\x96\xD0\x96"},
      {"four-byte letter short", "a\xF0\x9F\x98\x80", 5, "a"},
      {"lone bytes one at a time", "\x9b\x9b\x9b", 3, "\x9b\x9b"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShownInto(c.bytes, c.size), c.shown) << c.what;
}

TEST(ShownTextTest, ACutThatWouldSplitAnEscapeMovesToItsBackslash) {
  const std::string text = "ab\\x1bcd";  // the escape takes bytes 2 to 5
  struct Case {
    const char* what;
    std::string text;
    u32 cut;
    u32 kept;
  };
  // A cut strictly inside a backslash, 'x' and two hex digits of either case moves back to the
  // backslash. The same holds inside such a prefix that ends the text, so "ab\\x1" cut at 5 keeps
  // 2. A backslash followed by anything else, as in "a\\xgz" or a path, leaves the cut where it
  // is.
  const Case cases[] = {
      {"before the escape", text, 2, 2},
      {"after the backslash", text, 3, 2},
      {"after the x", text, 4, 2},
      {"after the first digit", text, 5, 2},
      {"after the whole escape", text, 6, 6},
      {"at the end", text, 8, 8},
      {"at the start", text, 0, 0},
      {"escape that ends the text, whole", "ab\\x1b", 6, 6},
      {"escape cut short by the end", "ab\\x1", 5, 2},
      {"backslash cut short by the end", "ab\\", 3, 2},
      {"upper-case digits count too", "a\\x9B", 4, 1},
      {"a backslash and no escape", "a\\zzz", 3, 3},
      {"a backslash and no hex digits", "a\\xgz", 4, 4},
      {"a path's backslash before a letter", "C:\\adb", 4, 4},
      {"two escapes in a row", "\\x1b\\x07", 6, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownCutBeforeEscape(c.text.data(), static_cast<u32>(c.text.size()), c.cut),
              c.kept)
        << c.what;
  }
}

}  // namespace
