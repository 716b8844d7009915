/*
 * Windows versions of the Signal and worker-thread helpers. ThreadStart puts the function and
 * argument into a heap record that ThreadTrampoline runs and frees on the new thread. Signal pairs
 * a semaphore of maximum count 1 with a flag, so SignalSet releases at most once until
 * SignalReset. Both joins close the thread handle, so it cannot be joined again.
 * ThreadJoinClosingBoxes waits in 50 ms steps and posts WM_CLOSE to the thread's dialog-class
 * windows between waits.
 */
#include "support/thread.h"

#include <windows.h>
#include <process.h>

#include <cstdlib>
#include <cstring>

#include "support/fatal.h"

namespace {

// Handed to the new thread, which owns and frees it.
struct ThreadStartRecord {
  ThreadFunction function;
  void* argument;
};

unsigned __stdcall ThreadTrampoline(void* param) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(param);
  record->function(record->argument);
  // The record is freed here, after the function returns, because the starting thread gave it
  // away.
  free(record);
  _endthreadex(0);
  return 0;
}

// How often a join looks for boxes of the thread it waits for.
const DWORD kBoxCheckMs = 50;

// WM_CLOSE ends a dialog box as its Cancel would, and an OK-only message box as its OK.
BOOL CALLBACK CloseDialogBox(HWND window, LPARAM) {
  char name[8] = "";
  // The 8-byte buffer holds the compared class name and its NUL; a longer name is cut short and
  // fails the comparison.
  if (GetClassNameA(window, name, sizeof name) > 0 && strcmp(name, "#32770") == 0) {
    PostMessageA(window, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

}  // namespace

Signal* SignalNew() {
  Signal* signal = static_cast<Signal*>(malloc(sizeof(Signal)));
  if (signal == NULL) FatalErrorCode(kErrorMalloc);
  signal->semaphore = CreateSemaphoreA(NULL, 0, 1, NULL);
  CHECK(signal->semaphore != NULL);
  signal->set = 0;
  return signal;
}

void SignalSet(Signal* signal) {
  if (signal->set != 0) return;
  signal->set = 1;
  CHECK(ReleaseSemaphore(signal->semaphore, 1, NULL));
}

void SignalReset(Signal* signal) { signal->set = 0; }

void SignalWait(Signal* signal) {
  CHECK(WaitForSingleObject(signal->semaphore, INFINITE) == WAIT_OBJECT_0);
}

void SignalFree(Signal* signal) {
  if (signal == NULL) return;
  CloseHandle(signal->semaphore);
  free(signal);
}

void ThreadStart(ThreadHandle* thread, ThreadFunction function, void* argument) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(malloc(sizeof(ThreadStartRecord)));
  if (record == NULL) FatalErrorCode(kErrorMalloc);
  record->function = function;
  record->argument = argument;
  uintptr_t handle = _beginthreadex(NULL, 0, ThreadTrampoline, record, 0, NULL);
  CHECK(handle != 0);
  *thread = reinterpret_cast<ThreadHandle>(handle);
}

void ThreadJoin(ThreadHandle thread) {
  CHECK(WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0);
  CloseHandle(thread);
}

void ThreadJoinClosingBoxes(ThreadHandle thread) {
  DWORD id = GetThreadId(thread);
  CHECK(id != 0);
  DWORD waited;
  while ((waited = WaitForSingleObject(thread, kBoxCheckMs)) == WAIT_TIMEOUT) {
    EnumThreadWindows(id, CloseDialogBox, 0);
  }
  CHECK(waited == WAIT_OBJECT_0);
  CloseHandle(thread);
}
