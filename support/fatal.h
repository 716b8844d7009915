// The single failure exit of the program and its smallest logging layer.
#pragma once

#include "support/basic_types.h"

enum ErrorCode {
  kErrorNone = 0,
  kErrorAccept = 1,
  kErrorAddressType = 2,
  kErrorAddressTypeUnknown = 3,
  kErrorBufferEvent = 4,
  kErrorBufferEventWrite = 5,
  kErrorConnect = 6,
  kErrorEventDns = 7,
  kErrorRelayData = 8,
  kErrorMalloc = 9,
  kErrorParserRead = 10,
  kErrorSocket = 11,
};

extern const char* const kErrorCodeNames[12];

// Each check site carries its own constant text with only the line number.
#define CHECK_STRINGIFY2(x) #x
#define CHECK_STRINGIFY(x) CHECK_STRINGIFY2(x)
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) CheckFailed("CHECK() at :" CHECK_STRINGIFY(__LINE__)); \
  } while (0)

[[noreturn]] void CheckFailed(const char* text);
[[noreturn]] void FatalError(const char* text);
[[noreturn]] void FatalErrorW(const wchar_t* text);
[[noreturn]] void FatalErrorCode(ErrorCode code);

void LogErrorCode(ErrorCode code);
void LogErrorCodeEx(int unused, ErrorCode code);
void PrintLine(const char* text);
void PrintLineW(const wchar_t* text);
void LogText(const char* text);
void LogTextEx(int unused, const char* text);
void LogSetVerbose(u8 value);
void LogVerbose(const char* text);

// Test seam: when set, is handed the text of a fatal end just before the box is shown.
extern void (*g_fatalErrorObserver)(const char* text);

// Formats "error: <name>" into buffer (capacity at least 32 bytes is plenty).
void FormatErrorCode(ErrorCode code, char* buffer, u32 capacity);
