// A Linux program (Debian's adb, python3) started from a test program or the stand-in adb
// program under Wine.
#pragma once

#include <windows.h>

#include <cstring>

// `path` is the program's Windows path (Z:\usr\bin\adb). For a program that is not a
// Windows image Wine gives no process or thread handle, and its CreateProcessA fills
// PROCESS_INFORMATION from a record of its own that it never set: hProcess and hThread
// are whatever its stack held there, which can be a live handle of the caller (a thread's
// Winsock event has been seen, after which every socket call of that thread failed).
// Clearing `info` first does not help. So nothing it hands back is closed: none of it is
// ours. Wine also sees the program end at once, so there is nothing to wait on either.
inline bool StartLinuxProgram(const char* path, char* commandLine) {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  return CreateProcessA(path, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                        &info) != FALSE;
}
