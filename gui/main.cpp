// Entry of the windowed program: one instance per mutex name (and per settings file), the window front end run by
// the controller until the main window has closed.
#include <winsock2.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "client/client_settings.h"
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
  // The name read from the settings file is only known to a start that could read it; one
  // that could not uses the name made from the file's path. Every start also holds that
  // one, so two starts meet on it whichever of them read the file.
  char pathName[kMutexNameCapacity];
  u32 pathLength = MutexNameAfterSettingsFile(pathName, sizeof pathName);
  if (pathLength > 0 && (copy == NULL || strcmp(copy, pathName) != 0)) {
    AddInstanceMutex(pathName);
  }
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
