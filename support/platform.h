// Thin wrappers over the Windows calls the controller and the program entries need, and
// the two path operations. Only the backslash separates path parts.
#pragma once

#include "support/basic_types.h"
#include "support/strview.h"

// The single-instance mutex of the process, and a second name of the same instance held
// beside it. Handles are void* so that users of this header need not include <windows.h>.
struct InstanceMutex {
  u8 created;     // 0 until CreateInstanceMutex first runs
  void* handle;   // NULL when none is held
  u32 lastError;  // GetLastError() right after the mutex was created
  void* secondHandle;   // NULL when none is held
  u32 secondLastError;  // as lastError, for the second name; 0 while there is none
};
extern InstanceMutex g_instanceMutex;

// Bytes that hold, with its NUL, every path the system's path limit allows (259 letters,
// MAX_PATH with the NUL) in the process's ANSI code page: in UTF-8 a letter takes up to 3
// bytes for each of the system's UTF-16 units.
const u32 kPathBufferSize = 3 * 260;
// The same for the longest path there is (32767 UTF-16 units), where long paths are allowed.
const u32 kLongestPathBufferSize = 3 * 32767 + 1;

// The program's own path in buffer, NUL-terminated; false when the call fails or the path
// with its NUL does not fit.
bool GetModulePath(char* buffer, u32 size, StrView* out);
// A regular file that the runtime reports as executable (.exe, .com, .bat, .cmd).
bool IsExecutableFile(const char* path);
// The local application-data folder, NUL-terminated; false at once for a buffer below 260
// bytes, and false when the folder with its NUL does not fit.
bool GetLocalAppDataDir(char* buffer, u32 size);

// Letters of a code page: in UTF-8 (65001) as support/utf8.h counts them; in a double-byte
// code page a lead byte and the byte after it; in any other every byte. A cut of a text
// falls between two letters, never inside one that an earlier cut left unfinished at the
// end of the text; it holds at most maxBytes bytes and maxLetters letters.
u32 CodePageLetterCount(u32 codePage, const StrView* text);
u32 CodePageCutLength(u32 codePage, const StrView* text, u32 maxBytes, u32 maxLetters);
// The same in the process's ANSI code page (UTF-8 where the programs' manifest is honoured).
u32 AnsiLetterCount(const StrView* text);
u32 AnsiCutLength(const StrView* text, u32 maxBytes, u32 maxLetters);
// UTF-16 units of a text in a code page, which is what Windows counts in a path's length:
// in UTF-8 as support/utf8.h counts them; in the single- and double-byte code pages that
// can be a system's ANSI one every letter is a single unit. The cut falls between two
// letters and holds at most maxBytes bytes and maxUnits units.
u32 CodePageUtf16Units(u32 codePage, const StrView* text);
u32 CodePageCutUtf16Units(u32 codePage, const StrView* text, u32 maxBytes, u32 maxUnits);
// The same in the process's ANSI code page.
u32 AnsiUtf16Units(const StrView* text);
u32 AnsiCutUtf16Units(const StrView* text, u32 maxBytes, u32 maxUnits);
// The units cut of a text that may hold the shown forms of outside texts
// (support/shown_text.h): it also never splits an escape.
u32 AnsiShownCutLength(const StrView* text, u32 maxBytes, u32 maxUnits);
// A NUL-terminated text that was copied or formatted into size bytes, and so may have been
// cut: when it fills them, a letter or an escape the cut left unfinished at its end is
// dropped.
void AnsiMendCut(char* text, u32 size);

// The system's legacy ANSI code page: the one of its language for non-Unicode programs,
// which the programs' UTF-8 manifest does not change (GetACP then gives 65001). From the
// system locale, else from the registry's ACP; 0 when neither names one.
u32 LegacyAnsiCodePage();
// Converts text in the legacy ANSI code page into the process's ANSI code page (UTF-8 where
// the manifest is honoured). False when the two are one code page (Windows before version
// 1903: nothing to convert), when the text is not valid in the legacy code page, or when
// the result needs more than capacity bytes. Shaped as the settings reader's decoder.
bool LegacyAnsiToProcessAnsi(const StrView* text, char* out, u32 capacity, u32* length);

// Closes a mutex held from before, then creates (or opens) the named one.
void CreateInstanceMutex(const char* name);
// Closes a second mutex held from before, then creates (or opens) the named one beside the
// first. A name the first mutex already has would find this process's own mutex: the
// caller gives a different one.
void AddInstanceMutex(const char* name);
// True when the mutex, or the second one, already existed; calling it before
// CreateInstanceMutex is a failed check.
bool InstanceAlreadyRunning();

// WinSock 2.2, and its end (which also closes the instance mutexes).
void NetStartup();
void NetCleanup();

struct _FILETIME;
// A FILETIME as one number: 100 ns units since 1601 (UTC).
u64 FileTimeTicks(const _FILETIME* time);
// The system time in those units.
u64 SystemTimeTicks();

void SleepMs(u32 milliseconds);
void SleepSeconds(u32 seconds);

// A path that was an executable file when the record was made; owns its copy.
struct ExePath {
  char* path;
};
// NULL when the path is not an executable file.
ExePath* ExePathNew(const char* path);
// As ExePathNew, with a non-executable path as a failed check.
ExePath* ExePathNewChecked(const char* path);
void ExePathFree(ExePath* exePath);

// Appends a backslash and the name to the directory, whose bytes must already stand at
// the start of the buffer (only its length is used). Returns the joined length and
// writes nothing when it exceeds the capacity; writes no NUL. An empty name returns the
// directory's length and writes nothing.
u32 PathJoin(char* buffer, u32 capacity, const StrView* directory, const StrView* name);
// Cuts the path at its last backslash. Without a backslash both parts are the whole path;
// a path that ends in one has no name. Either out argument may be NULL.
void PathSplit(const StrView* path, StrView* directory, StrView* name);
