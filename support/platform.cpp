#include "support/platform.h"

#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "support/fatal.h"
#include "support/shown_text.h"
#include "support/utf8.h"

InstanceMutex g_instanceMutex = {0, NULL, 0, NULL, 0};

bool GetModulePath(char* buffer, u32 size, StrView* out) {
  // The wide path, converted here: the ANSI call cuts a path that does not fit, and under
  // Wine where the cut falls between letters it says nothing of it. Each UTF-16 unit takes
  // at least a byte, so size units hold every path that can fit.
  if (size < 2) return false;
  u32 wideSize = size < 32768 ? size : 32768;
  WCHAR* wide = static_cast<WCHAR*>(malloc(wideSize * sizeof(WCHAR)));
  if (wide == NULL) FatalErrorCode(kErrorMalloc);
  DWORD n = GetModuleFileNameW(NULL, wide, wideSize);
  int length = 0;
  if (n != 0 && n < wideSize) {
    length = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(n), buffer,
                                 static_cast<int>(size - 1), NULL, NULL);
  }
  free(wide);
  if (length <= 0) return false;
  buffer[length] = '\0';
  out->data = buffer;
  out->length = static_cast<u32>(length);
  return true;
}

bool IsExecutableFile(const char* path) {
  struct _stat st;
  if (_stat(path, &st) != 0) return false;
  return (st.st_mode & 0xF000) == 0x8000 && (st.st_mode & 0x40) != 0;
}

bool GetLocalAppDataDir(char* buffer, u32 size) {
  if (size < MAX_PATH) return false;
  // The wide folder, converted here: the ANSI call fills MAX_PATH bytes of a longer one
  // without its NUL.
  WCHAR wide[MAX_PATH];
  if (SHGetFolderPathW(NULL, CSIDL_LOCAL_APPDATA, NULL, 0, wide) != S_OK) return false;
  wide[MAX_PATH - 1] = L'\0';
  return WideCharToMultiByte(CP_ACP, 0, wide, -1, buffer, static_cast<int>(size), NULL, NULL) > 0;
}

namespace {

// Whole letters of a code page other than UTF-8 from the start of the text, up to the
// limits; the bytes they take. A lead byte without the byte after it ends the walk.
u32 WalkLetters(UINT codePage, const StrView* text, u32 maxBytes, u32 maxLetters, u32* letters) {
  const u8* p = reinterpret_cast<const u8*>(text->data);
  u32 n = text->length;
  u32 i = 0;
  u32 count = 0;
  while (i < n && count < maxLetters) {
    u32 length = IsDBCSLeadByteEx(codePage, p[i]) ? 2 : 1;
    if (length > n - i || length > maxBytes - i) break;
    i += length;
    ++count;
  }
  *letters = count;
  return i;
}

}  // namespace

u32 CodePageLetterCount(u32 codePage, const StrView* text) {
  if (codePage == CP_UTF8) return Utf8LetterCount(text);
  u32 letters = 0;
  u32 walked = WalkLetters(codePage, text, 0xFFFFFFFFu, 0xFFFFFFFFu, &letters);
  return letters + (text->length - walked);  // a lone lead byte at the end
}

u32 CodePageCutLength(u32 codePage, const StrView* text, u32 maxBytes, u32 maxLetters) {
  if (codePage == CP_UTF8) return Utf8CutLength(text, maxBytes, maxLetters);
  u32 letters = 0;
  return WalkLetters(codePage, text, maxBytes, maxLetters, &letters);
}

u32 AnsiLetterCount(const StrView* text) { return CodePageLetterCount(GetACP(), text); }

u32 AnsiCutLength(const StrView* text, u32 maxBytes, u32 maxLetters) {
  return CodePageCutLength(GetACP(), text, maxBytes, maxLetters);
}

u32 CodePageUtf16Units(u32 codePage, const StrView* text) {
  if (codePage == CP_UTF8) return Utf8Utf16Units(text);
  return CodePageLetterCount(codePage, text);
}

u32 CodePageCutUtf16Units(u32 codePage, const StrView* text, u32 maxBytes, u32 maxUnits) {
  if (codePage == CP_UTF8) return Utf8CutUtf16Units(text, maxBytes, maxUnits);
  return CodePageCutLength(codePage, text, maxBytes, maxUnits);
}

u32 AnsiUtf16Units(const StrView* text) { return CodePageUtf16Units(GetACP(), text); }

u32 AnsiCutUtf16Units(const StrView* text, u32 maxBytes, u32 maxUnits) {
  return CodePageCutUtf16Units(GetACP(), text, maxBytes, maxUnits);
}

u32 AnsiShownCutLength(const StrView* text, u32 maxBytes, u32 maxUnits) {
  // Each round cuts shorter, between letters, until the cut splits no escape.
  for (;;) {
    u32 cut = AnsiCutUtf16Units(text, maxBytes, maxUnits);
    u32 before = ShownCutBeforeEscape(text->data, text->length, cut);
    if (before == cut) return cut;
    maxBytes = before;
  }
}

void AnsiMendCut(char* text, u32 size) {
  if (size == 0) return;
  u32 length = static_cast<u32>(strnlen(text, size));
  if (length < size - 1) return;  // it fitted
  if (length == size) length = size - 1;
  StrView view = {text, length};
  text[AnsiShownCutLength(&view, length, 0xFFFFFFFFu)] = '\0';
}

u32 LegacyAnsiCodePage() {
  DWORD codePage = 0;
  if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                     reinterpret_cast<LPWSTR>(&codePage), sizeof codePage / sizeof(WCHAR)) != 0 &&
      codePage != 0) {
    return codePage;
  }
  WCHAR text[16];
  DWORD size = sizeof text;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                   L"ACP", RRF_RT_REG_SZ, NULL, text, &size) == ERROR_SUCCESS) {
    return static_cast<u32>(wcstoul(text, NULL, 10));
  }
  return 0;
}

bool LegacyAnsiToProcessAnsi(const StrView* text, char* out, u32 capacity, u32* length) {
  UINT legacy = LegacyAnsiCodePage();
  UINT process = GetACP();
  if (legacy == 0 || legacy == process || legacy == CP_UTF8) return false;
  if (text->length == 0) {
    *length = 0;
    return true;
  }
  // A settings value fits one line of the file, far below this; a longer text is refused.
  WCHAR wide[1024];
  if (text->length > 1024) return false;
  int n = MultiByteToWideChar(legacy, MB_ERR_INVALID_CHARS, text->data,
                              static_cast<int>(text->length), wide, 1024);
  if (n <= 0) return false;
  if (capacity == 0) return false;
  // UTF-8 takes no flags and no default character; other code pages keep their best fit
  // only where it is exact.
  DWORD flags = process == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  int m = WideCharToMultiByte(process, flags, wide, n, out, static_cast<int>(capacity), NULL,
                              process == CP_UTF8 ? NULL : &usedDefault);
  if (m <= 0 || usedDefault) return false;
  *length = static_cast<u32>(m);
  return true;
}

void CreateInstanceMutex(const char* name) {
  if (g_instanceMutex.handle != NULL) {
    CloseHandle(g_instanceMutex.handle);
    g_instanceMutex.handle = NULL;
  }
  g_instanceMutex.created = 1;
  g_instanceMutex.handle = CreateMutexA(NULL, FALSE, name);
  g_instanceMutex.lastError = GetLastError();
}

void AddInstanceMutex(const char* name) {
  if (g_instanceMutex.secondHandle != NULL) {
    CloseHandle(g_instanceMutex.secondHandle);
    g_instanceMutex.secondHandle = NULL;
  }
  g_instanceMutex.secondHandle = CreateMutexA(NULL, FALSE, name);
  g_instanceMutex.secondLastError = GetLastError();
}

bool InstanceAlreadyRunning() {
  CHECK(g_instanceMutex.created != 0);
  return g_instanceMutex.lastError == ERROR_ALREADY_EXISTS ||
         g_instanceMutex.secondLastError == ERROR_ALREADY_EXISTS;
}

void NetStartup() {
  WSADATA data;
  CHECK(WSAStartup(MAKEWORD(2, 2), &data) == 0);
  CHECK(LOBYTE(data.wVersion) == 2 && HIBYTE(data.wVersion) == 2);
}

void NetCleanup() {
  CHECK(WSACleanup() == 0);
  if (g_instanceMutex.handle != NULL) {
    CloseHandle(g_instanceMutex.handle);
    // Cleared so that a later CreateInstanceMutex cannot close a reused handle value.
    g_instanceMutex.handle = NULL;
  }
  if (g_instanceMutex.secondHandle != NULL) {
    CloseHandle(g_instanceMutex.secondHandle);
    g_instanceMutex.secondHandle = NULL;
  }
}

u64 FileTimeTicks(const _FILETIME* time) {
  return (static_cast<u64>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
}

u64 SystemTimeTicks() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return FileTimeTicks(&now);
}

void SleepMs(u32 milliseconds) { Sleep(milliseconds); }

void SleepSeconds(u32 seconds) { Sleep(seconds * 1000); }

ExePath* ExePathNew(const char* path) {
  if (!IsExecutableFile(path)) return NULL;
  ExePath* exePath = static_cast<ExePath*>(malloc(sizeof(ExePath)));
  if (exePath == NULL) FatalErrorCode(kErrorMalloc);
  size_t n = strlen(path) + 1;
  exePath->path = static_cast<char*>(malloc(n));
  if (exePath->path == NULL) FatalErrorCode(kErrorMalloc);
  memcpy(exePath->path, path, n);
  return exePath;
}

ExePath* ExePathNewChecked(const char* path) {
  ExePath* exePath = ExePathNew(path);
  CHECK(exePath != NULL);
  return exePath;
}

void ExePathFree(ExePath* exePath) {
  if (exePath == NULL) return;
  free(exePath->path);
  free(exePath);
}

u32 PathJoin(char* buffer, u32 capacity, const StrView* directory, const StrView* name) {
  if (name->length == 0) return directory->length;
  // 64-bit so that two huge lengths cannot wrap into a small, "fitting" result.
  u64 needed = static_cast<u64>(directory->length) + 1 + name->length;
  if (needed > capacity) return needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(needed);
  buffer[directory->length] = '\\';
  memcpy(buffer + directory->length + 1, name->data, name->length);
  return static_cast<u32>(needed);
}

void PathSplit(const StrView* path, StrView* directory, StrView* name) {
  i64 k = -1;
  for (u32 i = path->length; i > 0; --i) {
    if (path->data[i - 1] == '\\') {
      k = i - 1;
      break;
    }
  }
  if (name != NULL) {
    if (k + 1 < static_cast<i64>(path->length)) {
      name->data = path->data + (k + 1);
      name->length = static_cast<u32>(path->length - (k + 1));
    } else {
      *name = StrView{NULL, 0};
    }
  }
  if (directory != NULL) {
    if (path->length == 0 || k == 0) {
      *directory = StrView{NULL, 0};
    } else if (k < 0) {
      *directory = *path;
    } else {
      directory->data = path->data;
      directory->length = static_cast<u32>(k);
    }
  }
}
