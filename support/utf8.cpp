#include "support/utf8.h"

bool Utf8Valid(const StrView* text) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 i = 0;
  while (i < n) {
    u8 lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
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
      return false;  // a continuation byte, C0/C1 (always overlong) or F5 to FF
    }
    if (n - i < length) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (u32 k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}
