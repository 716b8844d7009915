// tclient: the console program. Flags choose auto-connect, the adb keep-alive, the start of
// the phone app and whether an error ends the run; the controller does the rest. No
// single-instance mutex and no Ctrl-C handler: such an end skips the shutdown.
#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "client/client.h"
#include "console/console_ui.h"
#include "support/platform.h"

namespace {

void PrintInfo(const char* format, ...) {
  char line[kConsoleLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  AnsiMendCut(line, sizeof line);
  ConsolePrintLine("INFO", line);
}

void PrintUsage(const char* program) {
  PrintInfo("%s [-h] [-a] [-r] [-p] [-v]", program);
  PrintInfo("\t-a: enable auto-connect");
  PrintInfo("\t-p: poll adb connection");
  PrintInfo("\t-r: don't exit on error (retry in auto-connect)");
  PrintInfo("\t-s: auto-start Tovra on device (USB debugging still required)");
  PrintInfo("\t-v: display version information");
  PrintInfo("\t-h: help");
}

}  // namespace

int main(int argc, char** argv) {
  NetStartup();
  bool exitOnError = true, adbPoll = false, autoConnect = false, autostart = false;
  static const option kNoLongOptions[] = {{NULL, 0, NULL, 0}};
  bool run = true;
  // 1 when the run ended because of an error or a failed start; 2 for a flag it does not
  // know, a usage error that a script must not take for success.
  int status = 0;
  int flag;
  while (run && (flag = getopt_long(argc, argv, "ahrspv", kNoLongOptions, NULL)) != -1) {
    switch (flag) {
      case 'a': PrintInfo("Enabling auto-connect"); autoConnect = true; break;
      case 'p': PrintInfo("Enabling ADB poll"); adbPoll = true; break;
      case 'r': PrintInfo("Disabling exit on error"); exitOnError = false; break;
      case 's':
        PrintInfo("Auto-starting Tovra on device (USB debugging still required)");
        autostart = true;
        break;
      case 'v': break;
      case 'h': PrintUsage(argv[0]); run = false; break;
      default:
        PrintInfo("Unknown flag -%c", flag);
        run = false;
        status = 2;
        break;
    }
  }

  Client* client = NULL;
  bool lockCreated = false;
  if (run) {
    client = ClientNew();
    InitializeCriticalSection(&g_connectedNameLock);
    lockCreated = true;
    ConsoleUi* ui = ConsoleUiNew(client);
    ConsoleUiSetExitOnError(ui, exitOnError);
    ClientSetConnectedCallback(client, ConsoleOnConnected, NULL);
    ClientSetAdbPoll(client, adbPoll);
    ClientSetAutoConnect(client, autoConnect);
    ClientSetAutostartActivity(client, autostart);
    status = ClientRun(client, ui, NULL, NULL);
  }
  if (client != NULL) {
    ClientShutdown(client);
    ClientFree(client);
  }
  free(g_connectedName);
  g_connectedName = NULL;
  if (lockCreated) DeleteCriticalSection(&g_connectedNameLock);
  NetCleanup();
  return status;
}
