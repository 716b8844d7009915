/*
 * Implements the byte views declared in strview.h: scans against a 256-bit CharSet, trims by set
 * or by ASCII white space, cursor-driven tokens, and heap helpers for formatting, lowering,
 * joining and wide conversion. The public scans are thin wrappers over ScanForward and ScanBack,
 * which differ only in whether they stop on a member or a non-member. Trims and tokens build on
 * those and return views into the caller's bytes. Backward operations share StartBack, so every
 * out-of-range cursor means the last byte. A failed heap allocation ends the program through
 * FatalErrorCode.
 */
#include "support/strview.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "support/fatal.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// Returned for empty results, which then carry no position; a result that is empty because a scan
// stopped at once keeps its data pointer.
const StrView kEmptyView = {NULL, 0};

inline StrView MakeView(const char* data, u32 length) {
  StrView view = {data, length};
  return view;
}

// The u8 cast makes bytes from 0x80 up index the CharSet as 128 to 255 rather than as negative
// char values.
inline u8 ByteAt(const StrView* view, u32 index) { return static_cast<u8>(view->data[index]); }

// Not isspace: the locale must not make bytes from 0x80 up count as space.
inline bool IsSpaceByte(u8 byte) { return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D); }

// The backward operations read a negative or too large position as the last byte.
inline int StartBack(const StrView* view, int pos) {
  // Example: with length 5, pos 7 and pos -2 both give 4; an empty view gives -1, so the callers'
  // loops never run.
  if (pos < 0 || static_cast<u32>(pos) >= view->length) return static_cast<int>(view->length) - 1;
  return pos;
}

// First index at or after pos whose membership equals `member`, or the length.
u32 ScanForward(const StrView* view, const CharSet* set, u32 pos, bool member) {
  // A pos at or past the end comes back unchanged, even one larger than the length.
  if (pos >= view->length) return pos;
  while (pos < view->length && CharSetContains(set, ByteAt(view, pos)) != member) ++pos;
  return pos;
}

// Last index at or before pos whose membership equals `member`, or -1.
int ScanBack(const StrView* view, const CharSet* set, int pos, bool member) {
  for (int i = StartBack(view, pos); i >= 0; --i) {
    if (CharSetContains(set, ByteAt(view, static_cast<u32>(i))) == member) return i;
  }
  return -1;
}

u32 SkipSpace(const StrView* view) {
  u32 start = 0;
  while (start < view->length && IsSpaceByte(ByteAt(view, start))) ++start;
  return start;
}

// Length of the view without its trailing white space.
u32 EndWithoutSpace(const StrView* view, u32 start) {
  u32 end = view->length;
  while (end > start && IsSpaceByte(ByteAt(view, end - 1))) --end;
  return end;
}

}  // namespace

CharSet* CharSetNew(const char* members) {
  CharSet* set = static_cast<CharSet*>(calloc(1, sizeof(CharSet)));
  if (set == NULL) FatalErrorCode(kErrorMalloc);
  if (members != NULL) {
    for (const char* p = members; *p != '\0'; ++p) {
      u8 byte = static_cast<u8>(*p);
      // byte >> 5 picks one of the eight words and byte & 31 the bit within it; ',' (44) sets bit
      // 12 of words[1]. A repeated member sets the same bit again.
      set->words[byte >> 5] |= 1u << (byte & 31);
    }
  }
  return set;
}

void CharSetFree(CharSet* set) { free(set); }

u32 StrViewSkipSet(const StrView* view, const CharSet* set, u32 pos) {
  return ScanForward(view, set, pos, false);
}

u32 StrViewFindSet(const StrView* view, const CharSet* set, u32 pos) {
  return ScanForward(view, set, pos, true);
}

int StrViewFindLastSet(const StrView* view, const CharSet* set, int pos) {
  return ScanBack(view, set, pos, true);
}

int StrViewSkipSetBack(const StrView* view, const CharSet* set, int pos) {
  return ScanBack(view, set, pos, false);
}

StrView StrViewTrimSet(const StrView* view, const CharSet* set) {
  u32 start = StrViewSkipSet(view, set, 0);
  // All-member and empty views end here, so the unbounded right scan below always meets a
  // non-member.
  if (start >= view->length) return kEmptyView;
  u32 end = view->length;
  while (CharSetContains(set, ByteAt(view, end - 1))) --end;  // stops at start's byte
  // Example: ",,a,b,," with set {','} gives start 2 and end 5, so the view is "a,b".
  return MakeView(view->data + start, end - start);
}

StrView StrViewTrimLeftSet(const StrView* view, const CharSet* set) {
  u32 start = StrViewSkipSet(view, set, 0);
  if (start >= view->length) return kEmptyView;
  return MakeView(view->data + start, view->length - start);
}

StrView StrViewTrimRightSet(const StrView* view, const CharSet* set) {
  if (view->length == 0) return kEmptyView;
  // This scan needs its end > 0 bound because no earlier scan proved that a non-member exists.
  u32 end = view->length;
  while (end > 0 && CharSetContains(set, ByteAt(view, end - 1))) --end;
  return MakeView(view->data, end);
}

StrView StrViewTrimSpace(const StrView* view) {
  u32 start = SkipSpace(view);
  if (start >= view->length) return kEmptyView;
  u32 end = EndWithoutSpace(view, start);
  return MakeView(view->data + start, end - start);
}

StrView StrViewTrimLeftSpace(const StrView* view) {
  u32 start = SkipSpace(view);
  if (start >= view->length) return kEmptyView;
  return MakeView(view->data + start, view->length - start);
}

StrView StrViewTrimRightSpace(const StrView* view) {
  if (view->length == 0) return kEmptyView;
  // With start 0, the end can fall to 0, so an all-space view gives {data, 0}.
  return MakeView(view->data, EndWithoutSpace(view, 0));
}

StrView StrViewNextToken(const StrView* view, const CharSet* set, u32* cursor) {
  u32 start = *cursor;
  if (start >= view->length) return kEmptyView;
  // FindSet returns start itself when the byte there is a separator. Example: "a,b" with {','} and
  // cursor 0 gives "a" with cursor 1; cursor 1 then gives an empty token and stays at 1.
  u32 end = StrViewFindSet(view, set, start);
  *cursor = end;
  return MakeView(view->data + start, end - start);
}

StrView StrViewNextTokenChar(const StrView* view, char byte, u32* cursor) {
  u32 start = *cursor;
  if (start >= view->length) {
    *cursor = view->length;
    return kEmptyView;
  }
  // memchr is limited to the remaining length - start bytes, so the missing terminator does not
  // matter.
  const void* hit = memchr(view->data + start, byte, view->length - start);
  u32 end = hit != NULL ? static_cast<u32>(static_cast<const char*>(hit) - view->data) : view->length;
  *cursor = end;
  return MakeView(view->data + start, end - start);
}

StrView StrViewPrevToken(const StrView* view, const CharSet* set, int* cursor) {
  if (view->length == 0) {
    *cursor = -1;
    return kEmptyView;
  }
  int end = StartBack(view, *cursor);
  int before = StrViewFindLastSet(view, set, end);
  if (before == end) {
    *cursor = end;
    return MakeView(view->data + end, 0);
  }
  *cursor = before;
  // With no separator, before is -1 and the token starts at data. Example: "ab,cd" with cursor -1
  // gives end 4 and before 2, so the result is "cd" with cursor 2.
  return MakeView(view->data + before + 1, static_cast<u32>(end - before));
}

StrView StrViewPrevTokenChar(const StrView* view, char byte, int* cursor) {
  if (view->length == 0) {
    *cursor = -1;
    return kEmptyView;
  }
  int end = StartBack(view, *cursor);
  int hit = end;
  while (hit >= 0 && view->data[hit] != byte) --hit;
  *cursor = hit;
  // hit is -1 when the byte does not occur, so the token spans end + 1 bytes from data; when the
  // cursor's own byte matches, the view is empty just after it.
  return MakeView(view->data + hit + 1, static_cast<u32>(end - hit));
}

u32 IntToDecimal(i32 value, char* buffer, u32 capacity) {
  // 12 bytes hold "-2147483648", the longest text at 11 characters, plus its NUL.
  CHECK(capacity >= 12);
  // Its magnitude has no i32, so it is written as a fixed text.
  if (value == INT32_MIN) {
    memcpy(buffer, "-2147483648", 12);
    return 11;
  }
  u32 magnitude = static_cast<u32>(value < 0 ? -value : value);
  u32 length = 0;
  // Digits come out lowest first, followed by the sign, and the swap reverses them: -405 is
  // written "504-", then becomes "-405" with length 4.
  do {
    buffer[length++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) buffer[length++] = '-';
  for (u32 i = 0, j = length - 1; i < j; ++i, --j) {
    char c = buffer[i];
    buffer[i] = buffer[j];
    buffer[j] = c;
  }
  buffer[length] = '\0';
  return length;
}

u32 CopyLower(const char* source, char* destination, u32 n) {
  u32 count = 0;
  while (count < n && source[count] != '\0') {
    // tolower receives the byte as u8, so chars from 0x80 up arrive as the non-negative values it
    // requires.
    destination[count] = static_cast<char>(tolower(static_cast<u8>(source[count])));
    ++count;
  }
  return count;
}

char* StrDupLower(const char* text) {
  size_t length = strlen(text);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == NULL) FatalErrorCode(kErrorMalloc);
  for (size_t i = 0; i < length; ++i) copy[i] = static_cast<char>(tolower(static_cast<u8>(text[i])));
  copy[length] = '\0';
  return copy;
}

void FormatAllocV(char** out, u32* outLength, const char* format, va_list args) {
  const size_t kFirstSize = 256;
  char* buffer = static_cast<char*>(malloc(kFirstSize));
  if (buffer == NULL) FatalErrorCode(kErrorMalloc);
  va_list copy;
  // Each vsnprintf gets its own va_copy, because a consumed va_list cannot be read again, and the
  // caller's args stay untouched.
  va_copy(copy, args);
  int length = vsnprintf(buffer, kFirstSize, format, copy);
  va_end(copy);
  CHECK(length >= 0);
  // vsnprintf returns the full length it needed: a 300-byte text grows the buffer to 301 bytes and
  // is formatted again.
  if (static_cast<size_t>(length) >= kFirstSize) {
    char* larger = static_cast<char*>(realloc(buffer, static_cast<size_t>(length) + 1));
    if (larger == NULL) FatalErrorCode(kErrorMalloc);
    buffer = larger;
    va_copy(copy, args);
    int again = vsnprintf(buffer, static_cast<size_t>(length) + 1, format, copy);
    va_end(copy);
    CHECK(again == length);
  }
  *out = buffer;
  if (outLength != NULL) *outLength = static_cast<u32>(length);
}

void FormatAlloc(char** out, u32* outLength, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatAllocV(out, outLength, format, args);
  va_end(args);
}

char* FormatNewV(const char* format, va_list args) {
  char* text = NULL;
  FormatAllocV(&text, NULL, format, args);
  return text;
}

char* FormatNew(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = FormatNewV(format, args);
  va_end(args);
  return text;
}

int JoinStrings(const char* const* strings, char separator, char* buffer, u32 capacity) {
  if (strings == NULL || strings[0] == NULL) return -1;
  size_t pos = 0;
  size_t i = 0;
  for (; strings[i] != NULL; ++i) {
    size_t length = strlen(strings[i]);
    // Each string needs room for itself and the separator or NUL behind it.
    if (length + 1 > capacity - pos) break;
    memcpy(buffer + pos, strings[i], length);
    pos += length;
    buffer[pos++] = strings[i + 1] != NULL ? separator : '\0';
  }
  // Example: {"ab", "c"} with ',' fills "ab,c\0", leaving pos at 5, and returns 4.
  if (strings[i] == NULL) return static_cast<int>(pos - 1);
  size_t needed = pos;
  // After a break, pos counts the strings already written, each with its separator; the rest add
  // their lengths plus one, and the final minus one drops the NUL.
  for (; strings[i] != NULL; ++i) needed += strlen(strings[i]) + 1;
  return static_cast<int>(needed - 1);
}

#ifdef _WIN32
wchar_t* StrViewToWide(const StrView* view) {
  if (view->length >= 0x7FFFFFFF) return NULL;  // beyond what the call's int can carry
  size_t room = static_cast<size_t>(view->length) + 1;
  wchar_t* wide = static_cast<wchar_t*>(malloc(room * sizeof(wchar_t)));
  if (wide == NULL) FatalErrorCode(kErrorMalloc);
  int written = 0;
  // The call rejects an empty input, which converts to the empty string.
  if (view->length != 0) {
    written = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, view->data, static_cast<int>(view->length),
                                  wide, static_cast<int>(room));
    // A zero count is the call's failure, whatever the cause, and the buffer is released before
    // NULL is returned.
    if (written <= 0) {
      free(wide);
      return NULL;
    }
  }
  wide[written] = L'\0';
  return wide;
}
#endif
