/*
 * Tests the Win32 Signal and thread wrappers. A Signal pairs a set flag with a semaphore whose
 * maximum count is 1. SignalSet releases the semaphore only when the flag was clear, and
 * SignalReset clears the flag without touching the semaphore, so a release stays pending until
 * some wait takes it. The worker test shows a stop handshake: wait on the semaphore beside other
 * handles, then reset the flag before returning so that the signal can be used again. ThreadStart
 * runs the function at once, and ThreadJoin waits for it to return and closes the handle.
 */
#include "support/thread.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "tests/common/fatal_capture.h"
#include "tests/support/wait_until.h"

namespace {

// Nonzero when the semaphore could be taken within the time.
bool TakeSemaphore(Signal* signal, DWORD ms) {
  // The semaphore is taken directly rather than through SignalWait, so the call consumes any
  // pending release and shows whether one was there.
  return WaitForSingleObject(signal->semaphore, ms) == WAIT_OBJECT_0;
}

struct Waiter {
  Signal* signal;
  std::atomic<int> wakeups{0};
  DWORD secondWait = 0;
};

// Waits once through SignalWait, then once more on the raw semaphore for 300 ms, so a second
// release from the repeated SignalSet would show up as a second wakeup.
void WaitTwice(void* arg) {
  Waiter* w = static_cast<Waiter*>(arg);
  SignalWait(w->signal);
  w->wakeups++;
  w->secondWait = WaitForSingleObject(w->signal->semaphore, 300);
  if (w->secondWait == WAIT_OBJECT_0) w->wakeups++;
}

}  // namespace

TEST(SignalTest, NewSignalIsClearAndUnreleased) {
  Signal* signal = SignalNew();
  ASSERT_NE(signal->semaphore, nullptr);
  EXPECT_EQ(signal->set, 0);
  EXPECT_FALSE(TakeSemaphore(signal, 0));
  SignalFree(signal);
  SignalFree(NULL);
}

TEST(SignalTest, TwoSetsWithoutResetWakeTheWaiterOnce) {
  Waiter w;
  w.signal = SignalNew();
  ThreadHandle thread;
  ThreadStart(&thread, WaitTwice, &w);
  Sleep(50);  // let the waiter block first
  SignalSet(w.signal);
  SignalSet(w.signal);
  EXPECT_EQ(w.signal->set, 1);
  ThreadJoin(thread);
  EXPECT_EQ(w.wakeups.load(), 1);
  // The time-out on the raw wait shows that the second SignalSet released nothing.
  EXPECT_EQ(w.secondWait, static_cast<DWORD>(WAIT_TIMEOUT));
  SignalFree(w.signal);
}

TEST(SignalTest, ResetClearsTheFlagOnlyAndAllowsTheNextRelease) {
  Signal* signal = SignalNew();
  SignalReset(signal);
  EXPECT_FALSE(TakeSemaphore(signal, 0)) << "reset must not release";

  SignalSet(signal);
  EXPECT_TRUE(TakeSemaphore(signal, 0));
  SignalSet(signal);  // still set: no second release
  EXPECT_FALSE(TakeSemaphore(signal, 0));

  SignalReset(signal);
  EXPECT_EQ(signal->set, 0);
  EXPECT_FALSE(TakeSemaphore(signal, 0));
  SignalSet(signal);
  EXPECT_TRUE(TakeSemaphore(signal, 0));
  SignalFree(signal);
}

TEST(SignalTest, ResetKeepsAnUnconsumedRelease) {
  Signal* signal = SignalNew();
  SignalSet(signal);
  // Reset clears only the flag, so a release that nobody took can still be taken afterwards.
  SignalReset(signal);
  EXPECT_TRUE(TakeSemaphore(signal, 0));
  SignalFree(signal);
}

TEST(SignalDeathTest, SetAfterResetOfAnUnconsumedReleaseIsAFailedCheck) {
  // The semaphore is already at its maximum of 1, so the second release fails.
  EXPECT_CHECK_FAILS({
    Signal* signal = SignalNew();
    SignalSet(signal);
    SignalReset(signal);
    SignalSet(signal);
  });
}

namespace {

// The stop handshake of a worker that waits on its own event beside the stop signal.
struct Worker {
  Signal* stop;
  HANDLE work;
  std::atomic<int> workDone{0};
  std::atomic<bool> stopped{false};
};

void WorkerLoop(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  // The stop semaphore is index 0, so WAIT_OBJECT_0 means stop and WAIT_OBJECT_0 + 1 means work.
  HANDLE handles[2] = {w->stop->semaphore, w->work};
  for (;;) {
    // The 5000 ms bound ends the thread when no stop arrives, so the join in the test cannot hang.
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, 5000);
    if (r == WAIT_OBJECT_0) {
      // The wait has already consumed the release, so clearing the flag here is what lets a later
      // SignalSet release again.
      SignalReset(w->stop);
      w->stopped = true;
      return;
    }
    if (r != WAIT_OBJECT_0 + 1) return;  // time-out: the test fails on `stopped`
    w->workDone++;
  }
}

}  // namespace

TEST(SignalTest, StopHandshakeEndsEachWorkerOnceAndLeavesTheSignalClear) {
  Worker w;
  w.stop = SignalNew();
  // The event is auto-reset, so each SetEvent wakes the worker for exactly one work item.
  w.work = CreateEventA(NULL, FALSE, FALSE, NULL);
  // Both rounds share one Signal, so the second stop works only if the first round left the flag
  // at 0 and the semaphore empty.
  for (int round = 0; round < 2; ++round) {
    w.stopped = false;
    w.workDone = 0;
    ThreadHandle thread;
    ThreadStart(&thread, WorkerLoop, &w);
    SetEvent(w.work);
    WaitUntil([&] { return w.workDone.load() != 0; });
    EXPECT_EQ(w.workDone.load(), 1) << "round " << round;
    // Stop is set only after the work was counted, which keeps workDone at exactly 1 in each
    // round.
    SignalSet(w.stop);
    ThreadJoin(thread);
    EXPECT_TRUE(w.stopped.load()) << "round " << round;
    EXPECT_EQ(w.stop->set, 0);
    EXPECT_FALSE(TakeSemaphore(w.stop, 0));
  }
  CloseHandle(w.work);
  SignalFree(w.stop);
}

namespace {

struct SlowJob {
  HANDLE started;
  HANDLE release;
  std::atomic<bool> returned{false};
  void* argumentSeen = nullptr;
};

// Holds until the test lets it go, then still takes a while to return.
void SlowFunction(void* arg) {
  SlowJob* job = static_cast<SlowJob*>(arg);
  // Records the pointer received, to check that ThreadStart passes the argument on unchanged.
  job->argumentSeen = arg;
  SetEvent(job->started);
  WaitForSingleObject(job->release, 30000);
  // The 300 ms after the release means a join that returned early would still see returned as
  // false.
  Sleep(300);
  job->returned = true;
}

}  // namespace

TEST(ThreadTest, JoinReturnsOnlyAfterTheFunctionReturnedAndClosesTheHandle) {
  SlowJob job;
  // Both events are manual-reset, so they stay signalled once set.
  job.started = CreateEventA(NULL, TRUE, FALSE, NULL);
  job.release = CreateEventA(NULL, TRUE, FALSE, NULL);
  ThreadHandle thread = nullptr;
  ThreadStart(&thread, SlowFunction, &job);
  ASSERT_NE(thread, nullptr);
  // The thread runs at once, not suspended.
  ASSERT_EQ(WaitForSingleObject(job.started, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(job.argumentSeen, &job);
  EXPECT_FALSE(job.returned.load());
  SetEvent(job.release);
  ThreadJoin(thread);
  EXPECT_TRUE(job.returned.load());
  DWORD flags = 0;
  // GetHandleInformation fails on a closed handle, so FALSE here means ThreadJoin closed it.
  EXPECT_FALSE(GetHandleInformation(thread, &flags)) << "handle left open";
  CloseHandle(job.started);
  CloseHandle(job.release);
}

TEST(ThreadDeathTest, JoinOfAnInvalidHandleIsAFailedCheck) {
  // A NULL handle is a failed check rather than a wait on nothing.
  EXPECT_CHECK_FAILS(ThreadJoin(NULL));
}
