/*
 * Every fatal end passes through FatalError or FatalErrorW: the text goes to the observer if one
 * is set, then to a message box on Windows or to standard error elsewhere, and the process exits
 * with status 1. CHECK reaches them through CheckFailed. Log lines go to standard output and are
 * flushed one at a time.
 */
#include "support/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>

#ifdef _WIN32
#include <windows.h>
#endif

// Indexed by ErrorCode value, so the order must match the enum.
const char* const kErrorCodeNames[12] = {
    "kErrorNone",           "kErrorAccept",       "kErrorAddressType", "kErrorAddressTypeUnknown",
    "kErrorBufferEvent",    "kErrorBufferEventWrite", "kErrorConnect", "kErrorEventDns",
    "kErrorRelayData",      "kErrorMalloc",       "kErrorParserRead",  "kErrorSocket",
};

namespace {

u8 g_verbose = 1;

// The box is modal on the failing thread; other threads run on until exit().
[[noreturn]] void FatalExit() {
#ifdef _WIN32
  PostQuitMessage(1);
#endif
  exit(1);
}

}  // namespace

void FormatErrorCode(ErrorCode code, char* buffer, u32 capacity) {
  // A code outside 0 to 11 prints as "error: ?"; snprintf cuts the text to capacity and terminates
  // it.
  const char* name = (code >= 0 && code < 12) ? kErrorCodeNames[code] : "?";
  snprintf(buffer, capacity, "error: %s", name);
}

void (*g_fatalErrorObserver)(const char* text) = nullptr;

void CheckFailed(const char* text) { FatalError(text); }

void FatalError(const char* text) {
  if (g_fatalErrorObserver != nullptr) g_fatalErrorObserver(text);
#ifdef _WIN32
  MessageBoxA(NULL, text, "Fatal Error!", MB_OK | MB_ICONWARNING);
#else
  // Native builds have no message box: the same text goes to standard error.
  fprintf(stderr, "Fatal Error!: %s\n", text);
#endif
  FatalExit();
}

void FatalErrorW(const wchar_t* text) {
  if (g_fatalErrorObserver != nullptr) {
    // The observer takes narrow text; characters beyond ASCII become '?'.
    char narrow[1024];
    u32 n = 0;
    // Stops at 1023 characters to leave room for the terminator; an accented letter in the text
    // becomes '?'.
    for (; text[n] != 0 && n + 1 < sizeof narrow; ++n) {
      narrow[n] = (text[n] > 0 && text[n] < 0x80) ? static_cast<char>(text[n]) : '?';
    }
    narrow[n] = 0;
    g_fatalErrorObserver(narrow);
  }
#ifdef _WIN32
  MessageBoxW(NULL, text, L"Fatal Error!", MB_OK | MB_ICONWARNING);
#else
  fprintf(stderr, "Fatal Error!: %ls\n", text);
#endif
  FatalExit();
}

void FatalErrorCode(ErrorCode code) {
  char buffer[1024];
  FormatErrorCode(code, buffer, sizeof buffer);
  FatalError(buffer);
}

void LogErrorCode(ErrorCode code) {
  char buffer[1024];
  FormatErrorCode(code, buffer, sizeof buffer);
  PrintLine(buffer);
}

// The first argument is ignored.
void LogErrorCodeEx(int, ErrorCode code) { LogErrorCode(code); }

void PrintLine(const char* text) {
  puts(text);
  fflush(stdout);
}

void PrintLineW(const wchar_t* text) {
  wprintf(L"%ls\n", text);
  fflush(stdout);
}

void LogText(const char* text) { PrintLine(text); }
void LogTextEx(int, const char* text) { PrintLine(text); }
void LogSetVerbose(u8 value) { g_verbose = value; }
void LogVerbose(const char* text) {
  // Verbose lines print only while the flag is non-zero; it starts at 1.
  if (g_verbose != 0) PrintLine(text);
}
