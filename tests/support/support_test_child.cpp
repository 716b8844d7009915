// Helper program for the support tests that need a process of their own: the fatal exit
// for real (no observer), the log lines on a pipe and the instance mutex seen from a
// second process. The first argument selects the mode.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/fatal.h"
#include "support/platform.h"
#include "support/thread.h"
#include "tests/support/support_test_child.h"

namespace {

// Blocks until the parent closes our standard input.
void WaitForStdinEnd() {
  char buf[64];
  while (fread(buf, 1, sizeof buf, stdin) > 0) {
  }
}

// Runs inside exit(), on the failing thread: shows that the quit message was posted first
// and that exit handlers run.
void ReportQuitOnExit() {
  MSG msg;
  if (PeekMessageA(&msg, NULL, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    printf("\nquit %d\n", static_cast<int>(msg.wParam));
  } else {
    printf("\nno quit\n");
  }
}

void FailOnWorker(void*) { HelperFailingCheck(1); }

int Usage() {
  fprintf(stderr, "usage: support_test_child check|code N|fatalw|exit-path|worker-check|log|"
                  "mutex NAME|mutex-hold NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const char* mode = argv[1];
  if (strcmp(mode, "check") == 0) {
    PrintLine("before");
    HelperFailingCheck(1);
    PrintLine("after");
    return 0;
  }
  if (strcmp(mode, "code") == 0 && argc == 3) {
    FatalErrorCode(static_cast<ErrorCode>(atoi(argv[2])));
  }
  if (strcmp(mode, "fatalw") == 0) {
    FatalErrorW(L"wide fatal text");
  }
  if (strcmp(mode, "exit-path") == 0) {
    atexit(ReportQuitOnExit);
    // Left in the stream's buffer: only a normal exit writes it out.
    fputs("pending", stdout);
    HelperFailingCheck(1);
  }
  if (strcmp(mode, "worker-check") == 0) {
    // The main thread goes on ticking while the worker's box is open.
    ThreadHandle thread;
    ThreadStart(&thread, FailOnWorker, NULL);
    // For two minutes at most: a test that ran out of time gets its process back.
    for (ULONGLONG end = GetTickCount64() + 120000; GetTickCount64() < end;) {
      PrintLine("tick");
      Sleep(20);
    }
    return 0;
  }
  if (strcmp(mode, "log") == 0) {
    LogErrorCode(kErrorAddressTypeUnknown);
    PrintLine("");
    PrintLine("plain line");
    LogText("log text");
    LogTextEx(7, "log text ex");
    LogErrorCodeEx(7, kErrorMalloc);
    LogVerbose("verbose on");
    LogSetVerbose(0);
    LogVerbose("verbose off");
    LogSetVerbose(1);
    PrintLineW(L"wide line");
    LogVerbose("verbose again");
    WaitForStdinEnd();
    return 0;
  }
  if (strcmp(mode, "mutex") == 0 && argc == 3) {
    CreateInstanceMutex(argv[2]);
    PrintLine(InstanceAlreadyRunning() ? "running" : "free");
    return 0;
  }
  if (strcmp(mode, "mutex-hold") == 0 && argc == 3) {
    CreateInstanceMutex(argv[2]);
    PrintLine(InstanceAlreadyRunning() ? "running" : "held");
    WaitForStdinEnd();
    return 0;
  }
  return Usage();
}
