/*
 * Turns text from outside into the form the user is shown, replacing control letters with
 * four-byte escapes. Lengths and writes walk the same letters, so a buffer of ShownTextLength plus
 * one holds the whole form. ShownCutBeforeEscape moves a cut back so it never lands inside an
 * escape.
 */
#include "support/shown_text.h"

#include <cstdlib>

#include "support/utf8.h"

namespace {

const char kHexDigits[] = "0123456789abcdef";

// The code point to escape for the letter of length bytes at p, or -1 to keep it.
int EscapedCodePoint(const u8* p, u32 length) {
  if (length == 1 && (p[0] < 0x20 || p[0] == 0x7F)) return p[0];
  // U+0080 to U+009F are encoded as C2 and then the code point itself as the second byte, so C2 9B
  // escapes as "\x9b".
  if (length == 2 && p[0] == 0xC2 && p[1] <= 0x9F) return p[1];  // U+0080 to U+009F
  return -1;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

u32 ShownTextLength(const StrView* text) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 total = 0;
  for (u32 i = 0; i < text->length;) {
    u32 length = Utf8LetterLength(text, i);
    total += EscapedCodePoint(p + i, length) >= 0 ? kShownEscapeLength : length;
    i += length;
  }
  return total;
}

u32 ShownTextWrite(const StrView* text, char* out, u32 size) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 room = size - 1;
  u32 n = 0;
  for (u32 i = 0; i < text->length;) {
    u32 length = Utf8LetterLength(text, i);
    int escaped = EscapedCodePoint(p + i, length);
    u32 shown = escaped >= 0 ? kShownEscapeLength : length;
    // n never passes room, so the subtraction cannot wrap, and a letter or escape that does not
    // fit whole ends the copy: size 4 leaves room 3, too small for one escape.
    if (shown > room - n) break;
    if (escaped >= 0) {
      out[n] = '\\';
      out[n + 1] = 'x';
      out[n + 2] = kHexDigits[escaped >> 4];
      out[n + 3] = kHexDigits[escaped & 0xF];
    } else {
      for (u32 k = 0; k < length; ++k) out[n + k] = static_cast<char>(p[i + k]);
    }
    n += shown;
    i += length;
  }
  out[n] = '\0';
  return n;
}

char* ShownTextCopy(const StrView* text) {
  u32 length = ShownTextLength(text);
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (copy == NULL) return NULL;
  // The buffer is sized to the whole shown form plus its NUL, so the write never cuts it short.
  ShownTextWrite(text, copy, length + 1);
  return copy;
}

u32 ShownCutBeforeEscape(const char* text, u32 length, u32 cut) {
  // An escape that the cut splits began one to three bytes before it.
  for (u32 back = 1; back < kShownEscapeLength && back <= cut; ++back) {
    u32 start = cut - back;
    if (text[start] != '\\') continue;
    bool escape = true;
    // Bytes past length are not checked, so an escape the text's end cuts short still matches: in
    // "ab\x1b" a cut at 4 returns 2.
    for (u32 k = 1; k < kShownEscapeLength && start + k < length && escape; ++k) {
      escape = k == 1 ? text[start + k] == 'x' : IsHexDigit(text[start + k]);
    }
    if (escape) return start;
  }
  return cut;
}
