// UTF-8 as RFC 3629 has it: the shortest form of each code point from U+0000 to U+10FFFF,
// without the surrogates U+D800 to U+DFFF.
#pragma once

#include "support/basic_types.h"
#include "support/strview.h"

// True when every byte of the view belongs to a whole, well-formed UTF-8 sequence (so also
// for an empty view and for plain ASCII). False for a byte that cannot start a sequence
// (0x80 to 0xC1, 0xF5 to 0xFF), a sequence cut short or broken by a byte that does not
// continue it, an overlong form, a surrogate and a code point above U+10FFFF.
bool Utf8Valid(const StrView* text);
