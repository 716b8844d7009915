// Worker threads and the stop signal that ends them.
#pragma once

#include "support/basic_types.h"

// A semaphore (initial count 0, maximum 1) that a worker waits on beside its own work, and
// a flag that keeps one stop from being released twice. Handles are kept as void* so that
// users of this header need not include <windows.h>.
struct Signal {
  void* semaphore;
  u8 set;
};

Signal* SignalNew();
// Releases the semaphore once, on the first call after creation or after SignalReset.
void SignalSet(Signal* signal);
// Clears the flag only; a release that nobody waited for stays in the semaphore.
void SignalReset(Signal* signal);
// Waits for the semaphore without a time limit.
void SignalWait(Signal* signal);
void SignalFree(Signal* signal);

typedef void* ThreadHandle;
typedef void (*ThreadFunction)(void* argument);

// Starts the function on a new thread at once; the handle is stored in *thread.
void ThreadStart(ThreadHandle* thread, ThreadFunction function, void* argument);
// Waits until the thread has ended, then closes its handle.
void ThreadJoin(ThreadHandle thread);
// ThreadJoin for a thread that is being stopped: while it runs, every dialog box it shows
// (a message box waiting for OK) is closed, also one it opens only after this call began,
// so that no box of the stopped work holds the caller until a user finds it.
void ThreadJoinClosingBoxes(ThreadHandle thread);
