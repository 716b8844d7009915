#include "adb/adb_server.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

#include "adb/adb_client.h"
#include "support/fatal.h"
#include "support/platform.h"
#include "support/strview.h"

// A server that never writes must not hold the front end for ever.
u32 g_adbServerReadyTimeoutMs = kAdbServerReadyTimeoutMs;

namespace {

// A command line of at most 259 characters, counted as the system counts them, in UTF-16
// units; in UTF-8 a unit takes up to 3 bytes (a letter of 4 bytes is two units).
const u32 kCommandLineMaxUnits = 259;
const u32 kCommandLineCapacity = 4 * kCommandLineMaxUnits + 1;
const DWORD kKillServerWaitMs = 2000;
const DWORD kAdbProcessCloseMs = 1000;
const DWORD kReadyPollMs = 10;

struct Pipe {
  HANDLE read;
  HANDLE write;
};

// An inheritable pipe whose parent end (read or write) is then made non-inheritable.
bool PipeCreate(Pipe* pipe, bool parentReads) {
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, NULL, TRUE};
  if (!CreatePipe(&pipe->read, &pipe->write, &attributes, 0)) {
    pipe->read = NULL;
    pipe->write = NULL;
    return false;
  }
  HANDLE parentEnd = parentReads ? pipe->read : pipe->write;
  if (!SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0)) {
    CloseHandle(pipe->read);
    CloseHandle(pipe->write);
    pipe->read = NULL;
    pipe->write = NULL;
    return false;
  }
  return true;
}

void PipeCloseBoth(Pipe* pipe) {
  if (pipe->read != NULL) CloseHandle(pipe->read);
  if (pipe->write != NULL) CloseHandle(pipe->write);
  pipe->read = NULL;
  pipe->write = NULL;
}

// "<file name> <arguments>" into the buffer (kCommandLineCapacity bytes); false when the
// path has no file name or the whole is longer than 259 letters. The name is not quoted.
bool BuildCommandLine(const char* path, const char* arguments, char* buffer) {
  size_t pathLength = strlen(path);
  if (pathLength == 0 || pathLength > 0xFFFFFFFFu) return false;
  StrView whole = {path, static_cast<u32>(pathLength)};
  StrView name;
  PathSplit(&whole, NULL, &name);
  if (name.length == 0) return false;
  size_t argumentsLength = strlen(arguments);
  size_t length = name.length + (argumentsLength != 0 ? 1 + argumentsLength : 0);
  if (length > kCommandLineCapacity - 1) return false;
  memcpy(buffer, name.data, name.length);
  if (argumentsLength != 0) {
    buffer[name.length] = ' ';
    memcpy(buffer + name.length + 1, arguments, argumentsLength);
  }
  buffer[length] = '\0';
  StrView line = {buffer, static_cast<u32>(length)};
  return AnsiUtf16Units(&line) <= kCommandLineMaxUnits;
}

// Waits for the object for at most the time; false when the time ran out or the cancel
// event (NULL: none) was signalled first.
bool WaitUnlessCancelled(HANDLE object, DWORD milliseconds, HANDLE cancel) {
  if (cancel == NULL) return WaitForSingleObject(object, milliseconds) == WAIT_OBJECT_0;
  HANDLE handles[2] = {cancel, object};
  return WaitForMultipleObjects(2, handles, FALSE, milliseconds) == WAIT_OBJECT_0 + 1;
}

// Waits until the pipe holds bytes or its writer is gone; false when the time ran out or
// the cancel event was signalled. An anonymous pipe cannot be waited on, so it is looked
// at every kReadyPollMs, and the cancel event is what is waited on in between.
bool WaitForPipeOutput(HANDLE pipe, u32 milliseconds, HANDLE cancel) {
  ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    if (AdbCancelSignalled(cancel)) return false;
    DWORD available = 0;
    // A failed peek is a closed pipe; the read that follows reports it.
    if (!PeekNamedPipe(pipe, NULL, 0, NULL, &available, NULL) || available > 0) return true;
    if (GetTickCount64() >= deadline) return false;
    if (cancel != NULL) {
      WaitForSingleObject(cancel, kReadyPollMs);
    } else {
      Sleep(kReadyPollMs);
    }
  }
}

}  // namespace

bool SpawnProcess(const char* path, const char* arguments, bool detached, void** process,
                  void** stdinWrite, void** stdoutRead, void** stderrRead) {
  char commandLine[kCommandLineCapacity];
  if (path == NULL) return false;
  if (!BuildCommandLine(path, arguments != NULL ? arguments : "", commandLine)) return false;

  Pipe out = {NULL, NULL};
  Pipe in = {NULL, NULL};
  Pipe err = {NULL, NULL};
  bool ok = true;
  if (stdoutRead != NULL) ok = PipeCreate(&out, true);
  if (ok && stdinWrite != NULL) ok = PipeCreate(&in, false);
  if (ok && stderrRead != NULL) ok = PipeCreate(&err, true);

  if (ok) {
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.read != NULL ? in.read : GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out.write != NULL ? out.write : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err.write != NULL ? err.write : GetStdHandle(STD_ERROR_HANDLE);
    DWORD flags = CREATE_NO_WINDOW | (detached ? DETACHED_PROCESS : 0);
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof info);
    ok = CreateProcessA(path, commandLine, NULL, NULL, TRUE, flags, NULL, NULL, &startup,
                        &info) != 0;
    if (ok) {
      CloseHandle(info.hThread);
      if (process != NULL) {
        *process = info.hProcess;
      } else {
        CloseHandle(info.hProcess);
      }
    }
  }

  if (!ok) {
    PipeCloseBoth(&out);
    PipeCloseBoth(&in);
    PipeCloseBoth(&err);
    return false;
  }
  // The child holds its own copies now; keeping ours would hide its end of stream.
  if (stdoutRead != NULL) {
    CloseHandle(out.write);
    *stdoutRead = out.read;
  }
  if (stdinWrite != NULL) {
    CloseHandle(in.read);
    *stdinWrite = in.write;
  }
  if (stderrRead != NULL) {
    CloseHandle(err.write);
    *stderrRead = err.read;
  }
  return true;
}

bool StartAdbServer(const ExePath* adb, void* cancel) {
  if (AdbCancelSignalled(cancel)) return false;
  HANDLE output = NULL;
  if (!SpawnProcess(adb->path, "fork-server server", true, NULL, NULL, &output, NULL)) {
    return false;
  }
  char bytes[3];
  DWORD got = 0;
  bool ok = WaitForPipeOutput(output, g_adbServerReadyTimeoutMs, cancel) &&
            ReadFile(output, bytes, sizeof bytes, &got, NULL) != 0;
  CloseHandle(output);
  return ok && memcmp(bytes, "OK\n", got) == 0;
}

bool StopAdbServer(const ExePath* adb, void* cancel) {
  if (AdbCancelSignalled(cancel)) return false;
  HANDLE process = NULL;
  if (!SpawnProcess(adb->path, "kill-server", false, &process, NULL, NULL, NULL)) return false;
  bool ended = WaitUnlessCancelled(process, kKillServerWaitMs, cancel);
  // A cancel ends the stop here: no process is closed.
  bool walked = false;
  if (!AdbCancelSignalled(cancel)) {
    // Taken just before the snapshot: a process created after it is none of the snapshot's.
    AdbProcessWalk walk = {cancel, ProcessTimeNow()};
    walked = ForEachProcess(KillAdbProcess, &walk);
  }
  CloseHandle(process);
  return (ended || walked) && !AdbCancelSignalled(cancel);
}

bool ForEachProcess(ProcessEntryCallback callback, void* context) {
  CHECK(callback != NULL);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 entry;
  memset(&entry, 0, sizeof entry);
  entry.dwSize = sizeof entry;
  if (!Process32First(snapshot, &entry)) {
    CloseHandle(snapshot);
    return false;
  }
  do {
    callback(&entry, context);
  } while (Process32Next(snapshot, &entry));
  CloseHandle(snapshot);
  return true;
}

u64 ProcessTimeNow() { return SystemTimeTicks(); }

bool KillAdbProcess(const tagPROCESSENTRY32* entry, void* context) {
  const AdbProcessWalk* walk = static_cast<const AdbProcessWalk*>(context);
  void* cancel = walk != NULL ? walk->cancel : NULL;
  // A cancelled stop goes no further: the rest of the walk passes by.
  if (AdbCancelSignalled(cancel)) return false;
  if (_stricmp(entry->szExeFile, "adb.exe") != 0) return false;
  // A program of ours renamed to adb.exe must not close its own windows and end itself.
  if (entry->th32ProcessID == GetCurrentProcessId()) return false;
  ProcessIdentity adb = {"adb.exe", walk != NULL && walk->snapshotTime != 0
                                        ? walk->snapshotTime
                                        : ProcessTimeNow()};
  return CloseProcess(entry->th32ProcessID, kAdbProcessCloseMs, cancel, &adb);
}

namespace {

// Whether the open process is the identity's. Its handle keeps the id from being handed
// out again, so what is read here holds until the handle is closed.
bool IsProcess(HANDLE process, const ProcessIdentity* identity) {
  char path[4096];
  DWORD size = sizeof path;
  if (!QueryFullProcessImageNameA(process, 0, path, &size)) return false;
  const char* name = strrchr(path, '\\');
  if (_stricmp(name != NULL ? name + 1 : path, identity->imageName) != 0) return false;
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  return FileTimeTicks(&created) <= identity->createdNoLaterThan;
}

}  // namespace

bool CloseProcess(u32 processId, u32 milliseconds, void* cancel,
                  const ProcessIdentity* identity) {
  DWORD access = SYNCHRONIZE | PROCESS_TERMINATE;
  if (identity != NULL) access |= PROCESS_QUERY_LIMITED_INFORMATION;
  HANDLE process = OpenProcess(access, FALSE, processId);
  if (process == NULL) return false;
  if (identity != NULL && !IsProcess(process, identity)) {
    CloseHandle(process);
    return false;
  }
  EnumWindows(CloseProcessWindow, static_cast<LPARAM>(processId));
  bool closed = WaitUnlessCancelled(process, milliseconds, cancel);
  // Once cancelled, what did not close by itself is left running.
  if (!closed && !AdbCancelSignalled(cancel)) closed = TerminateProcess(process, 0) != 0;
  CloseHandle(process);
  return closed;
}

int ADB_SERVER_CALLBACK CloseProcessWindow(HWND__* window, intptr_t processId) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(processId)) PostMessageA(window, WM_CLOSE, 0, 0);
  return TRUE;
}
