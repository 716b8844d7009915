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

// Letters here are the well-formed sequences; a byte that belongs to none is a letter of
// its own, so text in another code page is still counted and cut somewhere.
//
// The letters of the text.
u32 Utf8LetterCount(const StrView* text);
// The length of the longest start of the text that holds at most maxBytes bytes and at
// most maxLetters letters and ends between two letters. A sequence that the end of the
// text cuts short (what an earlier cut left of a letter) is never part of it.
u32 Utf8CutLength(const StrView* text, u32 maxBytes, u32 maxLetters);
// The bytes of the letter that starts at byte index at (below the text's length): its
// well-formed sequence, else the one byte (also for a sequence that the end cuts short).
u32 Utf8LetterLength(const StrView* text, u32 at);

// The UTF-16 units of the text, which is what Windows counts in a path's length: one for a
// letter of up to three bytes, two (a surrogate pair) for one of four; a byte that belongs
// to no letter counts one, as a letter of its own.
u32 Utf8Utf16Units(const StrView* text);
// As Utf8CutLength, with the letters counted in UTF-16 units: a four-byte letter that would
// pass maxUnits by one unit is left out whole.
u32 Utf8CutUtf16Units(const StrView* text, u32 maxBytes, u32 maxUnits);
