// Byte views that are cut into pieces without being copied or terminated, sets of byte
// values to split them by, and a few formatting helpers.
#pragma once

#include <cstdarg>
#include <cstdio>

#include "support/basic_types.h"

// The bytes need not end in NUL and belong to someone else. Empty results are {NULL, 0}
// unless an operation says otherwise.
struct StrView {
  const char* data;
  u32 length;
};

// 256 bits: byte b is a member when bit (b % 32) of words[b / 32] is set.
struct CharSet {
  u32 words[8];
};

// printf-style checking of the callers' formats (MinGW's C99 printf when it is in use).
#if defined(__MINGW_PRINTF_FORMAT)
#define STRVIEW_PRINTF_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#else
#define STRVIEW_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#endif

// A set holding every byte of the NUL-terminated members (NULL gives the empty set).
CharSet* CharSetNew(const char* members);
void CharSetFree(CharSet* set);

inline bool CharSetContains(const CharSet* set, u8 byte) {
  return ((set->words[byte >> 5] >> (byte & 31)) & 1) != 0;
}

// pos itself when pos is not below the length; else the first index at or after pos
// whose byte is not in the set, or the length.
u32 StrViewSkipSet(const StrView* view, const CharSet* set, u32 pos);
// As StrViewSkipSet, looking for the first byte that is in the set.
u32 StrViewFindSet(const StrView* view, const CharSet* set, u32 pos);

// Backward scans: a negative pos, or one not below the length, starts at the last byte;
// -1 means no such byte.
int StrViewFindLastSet(const StrView* view, const CharSet* set, int pos);
int StrViewSkipSetBack(const StrView* view, const CharSet* set, int pos);

// Both ends trimmed; {NULL, 0} when the view is empty or every byte is in the set.
StrView StrViewTrimSet(const StrView* view, const CharSet* set);
// Leading bytes trimmed; {NULL, 0} when nothing is left.
StrView StrViewTrimLeftSet(const StrView* view, const CharSet* set);
// Trailing bytes trimmed; {NULL, 0} for an empty view, {data, 0} when every byte is in
// the set.
StrView StrViewTrimRightSet(const StrView* view, const CharSet* set);

// White space is 0x20 and 0x09 to 0x0D only, never a byte from 0x80 up. Empty and
// all-space results as for the set forms above.
StrView StrViewTrimSpace(const StrView* view);
StrView StrViewTrimLeftSpace(const StrView* view);
StrView StrViewTrimRightSpace(const StrView* view);

// The run of bytes not in the set that starts at *cursor; *cursor moves to the set byte
// that ends it, or to the length. When the byte at *cursor is in the set the result is a
// zero-length view at it and *cursor stays, so a splitting caller skips the separators
// itself (StrViewSkipSet from *cursor + 1). {NULL, 0} when *cursor is not below the length.
StrView StrViewNextToken(const StrView* view, const CharSet* set, u32* cursor);
// The bytes from *cursor up to the next occurrence of the byte (or the end); *cursor
// moves to that occurrence, or to the length. {NULL, 0} when *cursor was at or beyond
// the length (a cursor beyond it is pulled back to the length).
StrView StrViewNextTokenChar(const StrView* view, char byte, u32* cursor);

// Backward twins. The run of bytes not in the set that ends at *cursor (inclusive);
// *cursor becomes the index of the set byte before the run, or -1. When the byte at the
// cursor is in the set: a zero-length view at it, with *cursor set to its index. {NULL, 0}
// with *cursor -1 for an empty view. A negative cursor, or one not below the length,
// means the last byte, so a walk stops when *cursor comes back as -1.
StrView StrViewPrevToken(const StrView* view, const CharSet* set, int* cursor);
// The bytes after the last occurrence of the byte at or before *cursor, up to and
// including *cursor; *cursor becomes that occurrence's index, or -1. Cursor rules as above.
StrView StrViewPrevTokenChar(const StrView* view, char byte, int* cursor);

// Writes the signed decimal text of value and a NUL; returns the number of characters
// without the NUL. A capacity below 12 is a failed check.
u32 IntToDecimal(i32 value, char* buffer, u32 capacity);

#ifdef _WIN32
// A NUL-terminated heap copy converted from the ANSI code page; NULL when the conversion
// fails. The caller frees it.
wchar_t* StrViewToWide(const StrView* view);
#endif

// Copies bytes through tolower until the source's NUL or n bytes; writes no NUL and
// returns the number copied.
u32 CopyLower(const char* source, char* destination, u32 n);
// A NUL-terminated heap copy through tolower; the caller frees it.
char* StrDupLower(const char* text);

// Formats into a new heap string (the caller frees it); *outLength, when outLength is
// not NULL, receives its length.
void FormatAlloc(char** out, u32* outLength, const char* format, ...) STRVIEW_PRINTF_FORMAT(3, 4);
void FormatAllocV(char** out, u32* outLength, const char* format, va_list args)
    STRVIEW_PRINTF_FORMAT(3, 0);
char* FormatNew(const char* format, ...) STRVIEW_PRINTF_FORMAT(1, 2);
char* FormatNewV(const char* format, va_list args) STRVIEW_PRINTF_FORMAT(1, 0);

// Joins the NULL-terminated array of strings with the separator and a final NUL and
// returns the joined length. When the rest does not fit, stops writing (the buffer is
// then unterminated) and returns the length the whole join needs, which is then not
// below the capacity. An empty array gives -1 and writes nothing.
int JoinStrings(const char* const* strings, char separator, char* buffer, u32 capacity);
