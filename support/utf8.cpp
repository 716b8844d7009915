#include "support/utf8.h"

namespace {

// The length of the well-formed sequence that starts the n > 0 bytes at p, or 0 when none
// does. *cutShort is set when the bytes so far begin one but the text ends inside it.
u32 SequenceAt(const u8* p, u32 n, bool* cutShort) {
  *cutShort = false;
  u8 lead = p[0];
  if (lead < 0x80) return 1;
  // The length of the sequence and the range of its second byte, which is where the
  // overlong forms (E0, F0), the surrogates (ED) and the code points above U+10FFFF (F4)
  // show; later bytes are any continuation byte.
  u32 length;
  u8 low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0/C1 (always overlong) or F5 to FF
  }
  for (u32 k = 1; k < length; ++k) {
    if (k == n) {
      *cutShort = true;
      return 0;
    }
    if (p[k] < (k == 1 ? low : 0x80) || p[k] > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

}  // namespace

bool Utf8Valid(const StrView* text) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 i = 0;
  while (i < n) {
    bool cutShort;
    u32 length = SequenceAt(p + i, n - i, &cutShort);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

u32 Utf8LetterCount(const StrView* text) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 letters = 0;
  for (u32 i = 0; i < n; ++letters) {
    bool cutShort;
    u32 length = SequenceAt(p + i, n - i, &cutShort);
    i += length != 0 ? length : 1;
  }
  return letters;
}

namespace {

// The longest start of the text within maxBytes bytes and maxCount letters, each letter
// counted as one or, when utf16 is set, as its UTF-16 units.
u32 CutLetters(const StrView* text, u32 maxBytes, u32 maxCount, bool utf16) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 i = 0;
  u32 count = 0;
  while (i < n && count < maxCount) {
    bool cutShort;
    u32 length = SequenceAt(p + i, n - i, &cutShort);
    if (cutShort) break;
    if (length == 0) length = 1;
    u32 units = utf16 && length == 4 ? 2 : 1;
    if (units > maxCount - count) break;
    if (length > maxBytes - i) break;  // i never passes maxBytes
    i += length;
    count += units;
  }
  return i;
}

}  // namespace

u32 Utf8CutLength(const StrView* text, u32 maxBytes, u32 maxLetters) {
  return CutLetters(text, maxBytes, maxLetters, false);
}

u32 Utf8Utf16Units(const StrView* text) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 units = 0;
  for (u32 i = 0; i < n;) {
    bool cutShort;
    u32 length = SequenceAt(p + i, n - i, &cutShort);
    units += length == 4 ? 2 : 1;
    i += length != 0 ? length : 1;
  }
  return units;
}

u32 Utf8CutUtf16Units(const StrView* text, u32 maxBytes, u32 maxUnits) {
  return CutLetters(text, maxBytes, maxUnits, true);
}

u32 Utf8LetterLength(const StrView* text, u32 at) {
  bool cutShort;
  u32 length = SequenceAt(reinterpret_cast<const u8*>(text->data) + at, text->length - at,
                          &cutShort);
  return length != 0 ? length : 1;
}
