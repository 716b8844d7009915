#include "console/console_ui.h"

#include <io.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "support/fatal.h"

int (*g_consoleClock)(timeval* now) = [](timeval* now) { return gettimeofday(now, NULL); };

char* g_connectedName = NULL;
CRITICAL_SECTION g_connectedNameLock;

namespace {

ConsoleUi* AsConsole(void* ui) { return static_cast<ConsoleUi*>(ui); }

void PrintFormatted(const char* level, const char* format, ...) {
  char line[kConsoleLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  AnsiMendCut(line, sizeof line);
  ConsolePrintLine(level, line);
}

void ReadClock(timeval* now) { CHECK(g_consoleClock(now) == 0); }

// A line that is neither a status nor a detected device was printed: the next status and
// device lines are printed whatever they say.
void ForgetShownStatus(ConsoleUi* ui) {
  if (ui == NULL) return;
  ui->shownStatus = NULL;
  ui->deviceShown = 0;
}

// A failure that leaves the program unable to go on by itself: it ends the run unless -r.
// With -r the controller or the retry below tries again, and a failure that repeats the
// one shown last is not printed again (with -a -r a phone app that is not running fails
// every attempt the same way).
void ShowFailure(ConsoleUi* ui, const char* text) {
  if (ui == NULL) {
    ConsolePrintLines("ERROR", text);
    return;
  }
  char cut[kConsoleLineSize];
  snprintf(cut, sizeof cut, "%s", text != NULL ? text : "");
  AnsiMendCut(cut, sizeof cut);
  if (!ui->repeatShown || strcmp(cut, ui->repeatText) != 0) {
    ConsolePrintLines("ERROR", cut);
    ForgetShownStatus(ui);
  }
  memcpy(ui->repeatText, cut, sizeof cut);
  ui->repeatShown = 1;
  ui->failed = 1;
  if (ui->exitOnError) ui->quit = 1;
}

void PrintDetecting(ConsoleUi* ui) {
  ConsolePrintLine("INFO", "Detecting devices");
  ui->detectingPending = 0;
}

// Once the first tracking start has its outcome (its error line, or tracking that runs).
void PrintDetectingWhenDue(ConsoleUi* ui) {
  if (ui->detectingPending && !ClientTrackingStartPending(ui->client)) PrintDetecting(ui);
}

// A connection start whose adb requests are under way or failed: the window shows it, the
// console prints a start once it gets through (a failed one prints only its error line).
bool StartNotThrough(ConsoleUi* ui) {
  return ui != NULL && ui->client != NULL && ClientStartUnderWay(ui->client);
}

// Tracking is not running and nothing in the controller will start it again.
void ArmTrackingRetry(ConsoleUi* ui) {
  if (ui == NULL || ui->exitOnError) return;
  UiSetTimer(ui, kRestartDelayMs, ConsoleRetryTracking, ui);
}

void FreeTimers(ConsoleTimer* timer) {
  while (timer != NULL) {
    ConsoleTimer* next = timer->next;
    free(timer);
    timer = next;
  }
}

}  // namespace

namespace {

// One output line "level: text" and its newline. Texts are in the process's ANSI code page
// (UTF-8 under the programs' manifest). A console window shows them through the wide call,
// whatever its own code page, which stays as it was; a file or a pipe gets the bytes.
void WriteOutputLine(const char* level, const char* text) {
  char line[kConsoleLineSize + 64];
  int n = snprintf(line, sizeof line, "%s: %s\n", level, text);
  if (n < 0) return;
  size_t length = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  fflush(stdout);
  HANDLE out = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout)));
  DWORD mode = 0;
  if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode)) {
    WCHAR wide[sizeof line];
    int count = MultiByteToWideChar(CP_ACP, 0, line, static_cast<int>(length), wide,
                                    static_cast<int>(sizeof line));
    DWORD written = 0;
    if (count > 0 && WriteConsoleW(out, wide, static_cast<DWORD>(count), &written, NULL)) {
      return;
    }
  }
  fwrite(line, 1, length, stdout);
  fflush(stdout);
}

}  // namespace

void ConsolePrintLine(const char* level, const char* text) {
  char line[kConsoleLineSize];
  snprintf(line, sizeof line, "%s", text);
  AnsiMendCut(line, sizeof line);
  WriteOutputLine(level, line);
}

void ConsolePrintLines(const char* level, const char* text) {
  char buffer[kConsoleLineSize];
  snprintf(buffer, sizeof buffer, "%s", text != NULL ? text : "");
  AnsiMendCut(buffer, sizeof buffer);
  char* line = buffer;
  for (;;) {
    char* end = strchr(line, '\n');
    if (end != NULL) *end = '\0';
    if (*line != '\0') WriteOutputLine(level, line);
    if (end == NULL) break;
    line = end + 1;
  }
}

void ConsoleRetryTracking(void* frontEnd) {
  ConsoleUi* ui = AsConsole(frontEnd);
  // A failure from here on is a new one, worth its line; for a tracker that has yet to
  // start, once it tracks.
  if (ClientRetryTracking(ui->client)) {
    ui->repeatShown = 0;
  } else {
    ui->retryStarted = ClientTrackingStartPending(ui->client) ? 1 : 0;
  }
}

ConsoleUi* ConsoleUiNew(Client* client) {
  ConsoleUi* ui = static_cast<ConsoleUi*>(calloc(1, sizeof(ConsoleUi)));
  if (ui == NULL) FatalErrorCode(kErrorMalloc);
  ui->client = client;
  ui->phase = kConsolePhaseIdle;
  return ui;
}

void ConsoleUiSetExitOnError(ConsoleUi* ui, bool exitOnError) {
  ui->exitOnError = exitOnError ? 1 : 0;
}

void ConsoleOnConnected(const char* portName, void* argument) {
  (void)argument;
  EnterCriticalSection(&g_connectedNameLock);
  free(g_connectedName);
  g_connectedName = NULL;
  if (portName != NULL) {
    size_t length = strlen(portName);
    g_connectedName = static_cast<char*>(malloc(length + 1));
    if (g_connectedName != NULL) memcpy(g_connectedName, portName, length + 1);
  }
  LeaveCriticalSection(&g_connectedNameLock);
}

void ConsoleRunTimers(ConsoleUi* ui) {
  if (ui->timers == NULL) return;
  ConsoleTimer* taken = ui->timers;
  ui->timers = NULL;
  timeval now;
  ReadClock(&now);
  ConsoleTimer* setAside = NULL;  // in reverse order
  while (taken != NULL) {
    ConsoleTimer* timer = taken;
    taken = timer->next;
    bool due = now.tv_sec > timer->dueSec ||
               (now.tv_sec == timer->dueSec && now.tv_usec >= timer->dueUsec);
    if (due) {
      timer->fn(timer->ctx);
      free(timer);
    } else {
      timer->next = setAside;
      setAside = timer;
    }
  }
  // Those set aside go back, last one first, in front of any that the callbacks set.
  if (setAside != NULL) {
    ConsoleTimer* last = setAside;
    while (last->next != NULL) last = last->next;
    last->next = ui->timers;
    ui->timers = setAside;
  }
}

// ---------------------------------------------------------------------------------------
// The front-end operations

int UiRun(void* frontEnd, UiReadyHook hook, void* argument) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (hook != NULL) hook(frontEnd, argument);
  if (ClientAutoConnect(ui->client)) {
    for (;;) {
      ConsoleRunTimers(ui);
      if (ui->quit) break;
      SleepMs(500);
    }
  } else {
    ui->detectingPending = 1;
    PrintDetectingWhenDue(ui);
    bool ready = false;
    for (;;) {
      ConsoleRunTimers(ui);
      PrintDetectingWhenDue(ui);
      if (ui->quit) break;
      SleepMs(500);
      if (ui->phase == kConsolePhaseReady) {
        ready = true;
        break;
      }
    }
    if (ready) {
      ui->failed = 0;  // the status tells how this connection went
      ClientStart(ui->client);
      for (;;) {
        ConsoleRunTimers(ui);
        if (ui->quit) break;
        SleepMs(500);
        if (ui->phase != kConsolePhaseStarting && ui->phase != kConsolePhaseActive &&
            !ClientStartUnderWay(ui->client)) {
          break;
        }
      }
    }
  }
  ConsolePrintLine("INFO", "Shutting down");
  ClientQuit(ui->client);
  return ui->failed ? 1 : 0;
}

void UiFree(void* frontEnd) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (ui == NULL) return;
  FreeTimers(ui->timers);
  free(ui);
}

void UiSetTimer(void* frontEnd, int ms, UiTimerCallback callback, void* argument) {
  ConsoleUi* ui = AsConsole(frontEnd);
  ConsoleTimer** tail = &ui->timers;
  for (ConsoleTimer* timer = ui->timers; timer != NULL; timer = timer->next) {
    if (timer->fn == callback && timer->ctx == argument) return;
    tail = &timer->next;
  }
  ConsoleTimer* timer = static_cast<ConsoleTimer*>(calloc(1, sizeof(ConsoleTimer)));
  if (timer == NULL) FatalErrorCode(kErrorMalloc);
  timer->fn = callback;
  timer->ctx = argument;
  timeval now;
  ReadClock(&now);
  if (ms < 0) ms = 0;
  i64 sec = static_cast<i64>(now.tv_sec) + ms / 1000;
  i64 usec = static_cast<i64>(now.tv_usec) + static_cast<i64>(ms % 1000) * 1000;
  if (usec >= 1000000) {
    sec += usec / 1000000;
    usec %= 1000000;
  }
  timer->dueSec = static_cast<i32>(sec);
  timer->dueUsec = static_cast<i32>(usec);
  *tail = timer;
}

void UiCancelTimer(void* frontEnd) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (ui == NULL) return;
  FreeTimers(ui->timers);
  ui->timers = NULL;
}

void UiSetStatus(void* frontEnd, int status) {
  ConsoleUi* ui = AsConsole(frontEnd);
  const char* text = NULL;
  i32 phase = 0;
  switch (status) {
    case kUiStatusActive: text = "Status: Connection active"; phase = kConsolePhaseActive; break;
    case kUiStatusIdle: text = "Status: Idle and waiting for device"; phase = kConsolePhaseIdle;
      break;
    case kUiStatusReady: text = "Status: Ready for connection"; phase = kConsolePhaseReady; break;
    case kUiStatusStarting: text = "Status: Starting connection"; phase = kConsolePhaseStarting;
      break;
    default: return;
  }
  if (ui == NULL) {
    ConsolePrintLine("INFO", text);
    return;
  }
  if (StartNotThrough(ui)) return;
  // The first status a retried tracker presents comes from its first list: tracking runs
  // again, and a failure from here on is news. A tracker that only got as far as
  // "Listening for device" and failed before a list is the same failure again.
  if (ui->retryStarted && !ClientTrackingStartPending(ui->client)) {
    ui->repeatShown = 0;
    ui->retryStarted = 0;
  }
  // A return to tracking presents the status that the tracker's first list presents
  // again; the same status twice in a row is printed once.
  if (ui->shownStatus != text) ConsolePrintLine("INFO", text);
  ui->shownStatus = text;
  ui->phase = phase;
  // The connection got through: a failure after it is news.
  if (status == kUiStatusActive) ui->repeatShown = 0;
}

void UiSetDetectedDevice(void* frontEnd, const char* text) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (StartNotThrough(ui)) return;
  char line[kConsoleLineSize];
  snprintf(line, sizeof line, "Detected device: %s", text != NULL ? text : "");
  AnsiMendCut(line, sizeof line);
  if (ui != NULL) {
    if (ui->deviceShown && strcmp(line, ui->shownDevice) == 0) return;
    memcpy(ui->shownDevice, line, sizeof line);
    ui->deviceShown = 1;
  }
  ConsolePrintLine("INFO", line);
}

void UiShowBalloon(void* frontEnd, const char* title, const char* text) {
  PrintFormatted("INFO", "%s: %s", title, text);
  ForgetShownStatus(AsConsole(frontEnd));
}

void UiShowError(void* frontEnd, const char* text) { ShowFailure(AsConsole(frontEnd), text); }

void UiShowTrackingWarning(void* frontEnd, const char* text) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (ui != NULL) ui->retryStarted = 0;
  ShowFailure(ui, text);
  ArmTrackingRetry(ui);
}

// A failed start: the controller has gone back to tracking by itself.
void UiShowStartWarning(void* frontEnd, const char* text) {
  ShowFailure(AsConsole(frontEnd), text);
}

// Notices about a setting: the run goes on.
static void ShowNotice(void* frontEnd, const char* text) {
  ConsolePrintLines("ERROR", text);
  ForgetShownStatus(AsConsole(frontEnd));
}
void UiShowAdbPathWarning(void* ui, const char* text) { ShowNotice(ui, text); }
void UiShowDeviceNameWarning(void* ui, const char* text) { ShowNotice(ui, text); }
void UiShowSpareWarning1(void* ui, const char* text) { ShowNotice(ui, text); }
void UiShowSpareWarning2(void* ui, const char* text) { ShowNotice(ui, text); }

// The tracker ended with the error just shown; with -r tracking is tried again.
void UiCloseWindow(void* frontEnd) { ArmTrackingRetry(AsConsole(frontEnd)); }

bool UiAddTrayIcon(void*) { return true; }
bool UiRemoveTrayIcon(void*) { return true; }

// The console has no window, tray or dialogs: these do nothing.
// The console shows no status text; "Listening for device" tells it that tracking runs.
void UiSetStatusText(void* frontEnd, const char* text) {
  ConsoleUi* ui = AsConsole(frontEnd);
  if (ui == NULL || text == NULL || strcmp(text, MessageText(kMsgListeningForDevice)) != 0) return;
  if (ui->detectingPending) PrintDetecting(ui);
}
void UiSetTrayIcon(void*, int) {}
void UiSetTrayTip(void*, const char*) {}
void UiHideWindow(void*) {}
void UiShowWindow(void*) {}
void UiShowTrayMenu(void*, bool, bool) {}
void UiEnableStart(void*, bool) {}
void UiEnableStop(void*, bool) {}
void UiSetAutoConnectCheck(void*, bool) {}
void UiShowSettings(void*) {}
void UiShowAbout(void*) {}
void UiSetDefaultPortText(void*, const StrView*) {}
void UiSetListenPortField(void*, unsigned) {}
void UiSetAdbPathField(void*, const StrView*) {}
void UiSetAdbPersistsCheck(void*, bool) {}
void UiSetAdbPollCheck(void*, bool) {}
void UiSetAutostartCheck(void*, bool) {}
void UiSetHtcCheck(void*, bool) {}
void UiSetDeviceNameField(void*, const StrView*) {}
