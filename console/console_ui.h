// The console program's front end: status and message lines on standard output, a list of
// one-shot timers driven by the wall clock, and the run loop that drives the program. All
// of it runs on the main thread except ConsoleOnConnected (the connection worker).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "client/client.h"
#include "support/basic_types.h"

struct timeval;

enum ConsolePhase {
  kConsolePhaseIdle = 0,
  kConsolePhaseReady = 1,
  kConsolePhaseStarting = 2,
  kConsolePhaseActive = 3,
};

struct ConsoleTimer {
  ConsoleTimer* next;
  i32 dueSec;   // wall-clock seconds since 1970-01-01 UTC
  i32 dueUsec;  // microseconds within that second
  UiTimerCallback fn;
  void* ctx;
};

const u32 kConsoleLineSize = 1024;

struct ConsoleUi {
  Client* client;  // not owned
  ConsoleTimer* timers;
  i32 phase;  // ConsolePhase
  u8 quit;
  u8 exitOnError;
  // A failure was shown (in manual mode: since the connection's start); the exit status.
  u8 failed;
  // With -r: the failure last shown. A later attempt that fails the same way does not
  // show it again until another failure, an active connection, or tracking that a retry
  // started again.
  u8 repeatShown;
  char repeatText[kConsoleLineSize];
  // "Detecting devices" is still to come: it follows the outcome of the first tracking
  // start, which the controller makes on its tracker thread.
  u8 detectingPending;
  // A retry started tracking, whose first list is still to come.
  u8 retryStarted;
  // The status line and the detected-device line printed since the last line of another
  // kind: the same line again tells nothing new and is not printed.
  const char* shownStatus;
  u8 deviceShown;
  char shownDevice[kConsoleLineSize];
};

ConsoleUi* ConsoleUiNew(Client* client);
void ConsoleUiSetExitOnError(ConsoleUi* ui, bool exitOnError);
// One pass over the timers: every due one runs once, in list order.
void ConsoleRunTimers(ConsoleUi* ui);

// The wall clock the timers read (gettimeofday); tests may point it at a clock of their own.
extern int (*g_consoleClock)(timeval* now);

// The adapter's device name of the last session that connected, kept for the program.
extern char* g_connectedName;
extern CRITICAL_SECTION g_connectedNameLock;
void ConsoleOnConnected(const char* portName, void* argument);

// "%s: %s\n" with the level word, through a buffer of kConsoleLineSize bytes; a longer
// text is cut between two letters.
void ConsolePrintLine(const char* level, const char* text);
// The same for each line of a text of several lines; blank ones print nothing.
void ConsolePrintLines(const char* level, const char* text);
// The retry of device tracking that failed, kRestartDelayMs after the failure (-r).
void ConsoleRetryTracking(void* ui);
