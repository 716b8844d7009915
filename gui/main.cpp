// Entry of the windowed program: one instance per mutex name, the window front end run by
// the controller until the main window has closed.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/message_table.h"
#include "gui/window_ui.h"
#include "support/platform.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
  NetStartup();
  Client* client = ClientNew();
  StrView name = ClientMutexName(client);
  char* copy = static_cast<char*>(malloc(name.length + 1));
  if (copy != NULL) {
    if (name.length > 0) memcpy(copy, name.data, name.length);
    copy[name.length] = '\0';
  }
  CreateInstanceMutex(copy);
  free(copy);
  if (InstanceAlreadyRunning()) {
    // Neither the front end nor the shutdown runs: the first instance keeps its adb
    // server and its settings.
    UiShowError(NULL, MessageText(kMsgAlreadyRunning));
  } else {
    WindowUi* ui = WindowUiNew(client, instance, showCommand);
    ClientRun(client, ui, NULL, NULL);
    ClientShutdown(client);
  }
  ClientFree(client);
  NetCleanup();
  return 0;
}
