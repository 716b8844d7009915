// Text that comes from outside the program (a device's serial and state from the adb
// server, a peer, a value of the settings file) as the user is shown it: its control
// characters appear as escapes instead of acting on a console, a pipe, a log or a window.
#pragma once

#include "support/basic_types.h"
#include "support/strview.h"

// The C0 controls U+0000 to U+001F, DEL U+007F and the C1 controls U+0080 to U+009F (as
// UTF-8 letters, C2 80 to C2 9F) become "\xHH", the code point in two lower-case hex
// digits: ESC is "\x1b", U+009B "\x9b". Everything else is kept as it is: letters of any
// script, a backslash, and bytes that belong to no well-formed UTF-8 sequence.
const u32 kShownEscapeLength = 4;

// The bytes of the whole text in its shown form.
u32 ShownTextLength(const StrView* text);

// The shown form into out, NUL-terminated, size at least 1: as much as fits in size - 1
// bytes, ending between two letters (well-formed sequences, escapes and lone bytes);
// returns its length.
u32 ShownTextWrite(const StrView* text, char* out, u32 size);

// A heap copy of the whole shown form, NUL-terminated; NULL when it cannot be allocated.
char* ShownTextCopy(const StrView* text);

// A cut at byte index cut (at most length) of a text that holds shown forms: the cut
// itself when it splits no escape, else the index of that escape's backslash. An escape
// that the end of the text cuts short counts as split by a cut at that end.
u32 ShownCutBeforeEscape(const char* text, u32 length, u32 cut);
