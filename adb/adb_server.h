// Starting and stopping the adb server process, and the process operations under them.
// Windows only; handles are void* so that users need not include <windows.h>.
#pragma once

#include <cstdint>

#include "support/basic_types.h"
#include "support/platform.h"

struct tagPROCESSENTRY32;
struct HWND__;

#if defined(_WIN32) && !defined(_WIN64)
#define ADB_SERVER_CALLBACK __stdcall
#else
#define ADB_SERVER_CALLBACK
#endif

// How long StartAdbServer waits for the server's first output: generous, since a server
// starts within seconds, yet short enough that a program facing an adb server that never
// answers still says so within about a minute.
const u32 kAdbServerReadyTimeoutMs = 20000;
// kAdbServerReadyTimeoutMs; only tests choose another.
extern u32 g_adbServerReadyTimeoutMs;

// Runs the program at path with the command line "<file name> <arguments>" (at most 259
// characters). Each out argument may be NULL; for each pipe end asked for, a pipe is made
// and the caller owns the parent's end (CloseHandle). The process handle is the caller's
// too when asked for. No handle is left open on failure.
bool SpawnProcess(const char* path, const char* arguments, bool detached, void** process,
                  void** stdinWrite, void** stdoutRead, void** stderrRead);

// The cancel argument of the operations below: a manual-reset event (NULL: none). Their
// waits end as soon as it is signalled, and a signalled one keeps them from starting; it
// is never reset here.

// Runs "fork-server server" detached and waits for the ready line "OK\n"; false when the
// cancel event is signalled first (the server may still run then).
bool StartAdbServer(const ExePath* adb, void* cancel = NULL);
// Runs "kill-server", then closes every process named adb.exe (any letter case): first
// its windows, then by force after 1000 ms. A signalled cancel event ends the stop: the
// walk goes no further and the process being closed is not terminated; the result is
// then false.
bool StopAdbServer(const ExePath* adb, void* cancel = NULL);

// Called for every process of the system; the result is ignored.
typedef bool (*ProcessEntryCallback)(const tagPROCESSENTRY32* entry, void* context);
bool ForEachProcess(ProcessEntryCallback callback, void* context);
// Times as FILETIME gives them: 100 ns units since 1601 (UTC).
u64 ProcessTimeNow();

// What StopAdbServer passes its walk callback. A snapshot's process id may belong to
// another process by the time it is opened (the one it named ended and the id was handed
// out again), so only a process created no later than the snapshot counts as the entry's.
// A NULL context stands for no cancel event and the time of the call.
struct AdbProcessWalk {
  void* cancel;
  u64 snapshotTime;  // ProcessTimeNow() just before the snapshot was taken; 0: the call's
};
// The walk callback of StopAdbServer; the context is an AdbProcessWalk or NULL. Closes the
// entry's process when the entry is named adb.exe and the process behind its id still is
// that adb.exe: its image's file name is adb.exe (any letter case) and it was created no
// later than the snapshot.
bool KillAdbProcess(const tagPROCESSENTRY32* entry, void* context);

// The process that CloseProcess may end: the file name of its image (any letter case) and
// the latest creation time it may have.
struct ProcessIdentity {
  const char* imageName;
  u64 createdNoLaterThan;
};
// Posts WM_CLOSE to the process's top-level windows and terminates it when it has not
// ended within the time. False when it cannot be opened, when it is not the identity's
// (NULL: any process; one whose image or times cannot be read is not), and when the cancel
// event was signalled before it ended (it is then not terminated).
bool CloseProcess(u32 processId, u32 milliseconds, void* cancel = NULL,
                  const ProcessIdentity* identity = NULL);
// The EnumWindows callback of CloseProcess (the process id travels as the LPARAM).
int ADB_SERVER_CALLBACK CloseProcessWindow(HWND__* window, intptr_t processId);
