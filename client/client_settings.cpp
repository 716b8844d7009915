// The controller's settings operations: the setters that the dialogs, toggles and flags
// call, applying, the Settings dialog's fields and defaults, the default adb path, and
// loading and saving the settings file.
#include "client/client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "support/fatal.h"
#include "support/hash_map.h"
#include "support/shown_text.h"

const char kSettingsFileName[] = "tclientgui.ini";


bool ClientSetHtcEnabled(Client* client, bool value) {
  IntSettingSet(client->htcEnabled, value);
  UiSetHtcCheck(client->ui, value);
  return true;
}

bool ClientSetAdbPersists(Client* client, bool value) {
  IntSettingSet(client->adbPersists, value);
  UiSetAdbPersistsCheck(client->ui, value);
  return true;
}

bool ClientSetAdbPoll(Client* client, bool value) {
  IntSettingSet(client->adbPoll, value);
  UiSetAdbPollCheck(client->ui, value);
  return true;
}

bool ClientSetAutostartActivity(Client* client, bool value) {
  IntSettingSet(client->autostartActivity, value);
  UiSetAutostartCheck(client->ui, value);
  return true;
}

bool ClientSetAutoConnect(Client* client, bool value) {
  IntSettingSet(client->autoConnect, value);
  UiSetAutoConnectCheck(client->ui, value);
  UiEnableStart(client->ui, ClientStartRule(client, value));
  return true;
}

bool ClientSetListenPort(Client* client, unsigned port) {
  // Port 0, or the low 16 bits of a larger number, would forward a port nobody listens on.
  if (port < kListenPortMin || port > kListenPortMax) {
    UiShowSpareWarning2(client->ui, kListenPortRangeText);
    return false;
  }
  IntSettingSet(client->listenPort, static_cast<i32>(port));
  UiSetListenPortField(client->ui, port);
  return true;
}

bool ClientSetDeviceName(Client* client, const StrView* name) {
  if (name->length > StringSettingCapacity(client->device)) {
    UiShowDeviceNameWarning(client->ui, MessageText(kMsgDeviceNameTooLong));
    return false;
  }
  StringSettingSet(client->device, name);
  UiSetDeviceNameField(client->ui, name);
  return true;
}

bool ClientSetAdbPath(Client* client, const StrView* path) {
  // The limit is the system's for a path, in the UTF-16 units it counts, whatever bytes
  // they take here and whatever an earlier path or the settings file made the holder hold.
  StringSetting* setting = client->adbPath;
  if (AnsiUtf16Units(path) > kAdbPathCapacity) {
    UiShowAdbPathWarning(client->ui, MessageText(kMsgPathTooLong));
    return false;
  }
  char* copy = CopyViewChecked(*path);
  if (IsExecutableFile(copy)) {
    StringSettingGrow(setting, path->length);
    StringSettingSet(setting, path);
    UiSetAdbPathField(client->ui, path);
    free(copy);
    return true;
  }
  // The text holds what 259 bytes held in a code page of one byte a letter, 258 letters
  // and the NUL: 258 UTF-16 units, cut between two letters and outside an escape. The
  // path may come from the settings file: it is shown with its control characters escaped.
  free(copy);
  char* shown = ShownTextCopy(path);
  if (shown == NULL) FatalErrorCode(kErrorMalloc);
  const char* format = MessageText(kMsgAdbFileNotExecutable);
  size_t size = strlen(format) + strlen(shown) + 1;
  char* text = static_cast<char*>(malloc(size));
  if (text == NULL) FatalErrorCode(kErrorMalloc);
  snprintf(text, size, format, shown);
  StrView whole = {text, static_cast<u32>(strlen(text))};
  text[AnsiShownCutLength(&whole, whole.length, kAdbPathCapacity - 1)] = '\0';
  UiShowAdbPathWarning(client->ui, text);
  free(text);
  free(shown);
  return false;
}

void ClientApplySettings(Client* client) {
  StringSettingCommit(client->adbPath);
  IntSettingCommit(client->adbPersists);
  IntSettingCommit(client->adbPoll);
  IntSettingCommit(client->autoConnect);
  IntSettingCommit(client->autostartActivity);
  IntSettingCommit(client->listenPort);
  IntSettingCommit(client->htcEnabled);
  IntSettingCommit(client->manualForward);
  StringSettingCommit(client->mutexName);
  EnterCriticalSection(&client->lock);  // the tracker may be reading it
  StringSettingCommit(client->device);
  LeaveCriticalSection(&client->lock);

  ClientRebuildAdbExe(client);
  if (client->adbExe == NULL) {
    // At the start of a front end that shows its window first, the box waits until the
    // window is there, with the status it then shows.
    if (client->noticeAfterShow && !client->readyHookDone) {
      client->adbMissingAfterShow = 1;
    } else {
      UiShowError(client->ui, MessageText(kMsgAdbNotExecutable));
    }
  }
  if (client->quitting) return;  // the box was open across a quit

  i32 state = ClientWorkerState(client);
  if (IsConnectionState(state)) return;
  if (state == kWorkerTracking || state == kWorkerTrackingEnded) ClientStopWorker(client);
  ClientStartTracking(client);
}

void ClientLoadSettingsDialog(Client* client) {
  char text[256];
  int n = snprintf(text, sizeof text, MessageText(kMsgDefaultFormat), kDevicePort);
  CHECK(n > 0);
  StrView defaultText{text, static_cast<u32>(n)};
  UiSetDefaultPortText(client->ui, &defaultText);
  UiSetListenPortField(client->ui, static_cast<unsigned>(IntSettingGet(client->listenPort)) &
                                       0xFFFF);
  StrView adbPath = StringSettingGet(client->adbPath);
  UiSetAdbPathField(client->ui, &adbPath);
  UiSetAdbPersistsCheck(client->ui, IntSettingGet(client->adbPersists) != 0);
  UiSetAdbPollCheck(client->ui, IntSettingGet(client->adbPoll) != 0);
  UiSetAutoConnectCheck(client->ui, IntSettingGet(client->autoConnect) != 0);
  UiEnableStart(client->ui, ClientCanStart(client));
  UiSetAutostartCheck(client->ui, IntSettingGet(client->autostartActivity) != 0);
  UiSetHtcCheck(client->ui, IntSettingGet(client->htcEnabled) != 0);
  StrView device = StringSettingGet(client->device);
  UiSetDeviceNameField(client->ui, &device);
}

void ClientRestoreDefaults(Client* client) {
  StrView adbDefault = StringSettingDefault(client->adbPath);
  // Its warning may have been open across a quit; the fields and menus are gone then.
  if (!ClientSetAdbPath(client, &adbDefault) && client->quitting) return;
  ClientSetAdbPersists(client, IntSettingDefault(client->adbPersists) != 0);
  ClientSetAdbPoll(client, IntSettingDefault(client->adbPoll) != 0);
  ClientSetAutoConnect(client, IntSettingDefault(client->autoConnect) != 0);
  ClientSetAutostartActivity(client, IntSettingDefault(client->autostartActivity) != 0);
  ClientSetListenPort(client, static_cast<unsigned>(IntSettingDefault(client->listenPort)));
  ClientSetHtcEnabled(client, IntSettingDefault(client->htcEnabled) != 0);
  StrView deviceDefault = StringSettingDefault(client->device);
  ClientSetDeviceName(client, &deviceDefault);
}

void ClientSaveSettings(Client* client) { SaveSettingsFile(client); }

void ClientResetAdbPath(Client* client) {
  char* path = DefaultAdbPathCopy();
  CHECK(path != NULL);
  StrView view{path, static_cast<u32>(strlen(path))};
  StringSettingGrow(client->adbPath, view.length);
  StringSettingSet(client->adbPath, &view);
  free(path);
}

int DefaultAdbPath(char* buffer, u32 capacity, const char** message) {
  StrView modulePath;
  if (!GetModulePath(buffer, capacity, &modulePath)) {
    if (message != NULL) *message = MessageText(kMsgNoProcessPath);
    return -1;
  }
  StrView directory;
  PathSplit(&modulePath, &directory, NULL);
  const char* fileName = MessageText(kMsgAdbExe);
  StrView name{fileName, static_cast<u32>(strlen(fileName))};
  u32 length = PathJoin(buffer, capacity, &directory, &name);
  if (length < capacity) {
    buffer[length] = '\0';
    return static_cast<int>(length);
  }
  if (message != NULL) *message = MessageText(kMsgAdbPathTooLong);
  return -1;
}

char* DefaultAdbPathCopy() {
  // A buffer for every path within the system's limit; a longer program path (where long
  // paths are allowed) gets one for the longest path there is.
  const u32 capacities[] = {kPathBufferSize, kLongestPathBufferSize};
  for (u32 capacity : capacities) {
    char* buffer = static_cast<char*>(malloc(capacity));
    if (buffer == NULL) FatalErrorCode(kErrorMalloc);
    if (DefaultAdbPath(buffer, capacity, NULL) >= 0) return buffer;
    free(buffer);
  }
  return NULL;
}

char* SettingsFilePath(StrView* out) {
  // Room for the folder at the system's path limit in any script.
  u32 capacity = kPathBufferSize;
  char* buffer = static_cast<char*>(malloc(capacity));
  if (buffer == NULL) FatalErrorCode(kErrorMalloc);
  if (!GetLocalAppDataDir(buffer, capacity)) {
    free(buffer);
    return NULL;
  }
  StrView folder{buffer, static_cast<u32>(strlen(buffer))};
  StrView name{kSettingsFileName, static_cast<u32>(strlen(kSettingsFileName))};
  u32 length = PathJoin(buffer, capacity - 1, &folder, &name);
  if (length > capacity - 1) {
    char* larger = static_cast<char*>(realloc(buffer, length + 1));
    if (larger == NULL) FatalErrorCode(kErrorMalloc);
    buffer = larger;
    folder.data = buffer;
    if (PathJoin(buffer, length + 1, &folder, &name) != length) {
      free(buffer);
      return NULL;
    }
  }
  buffer[length] = '\0';
  if (out != NULL) *out = StrView{buffer, length};
  return buffer;
}

void SaveSettingsFile(Client* client) {
  // A file that exists but could not be read holds the user's values: never replace it.
  if (client->settingsFileHeld) return;
  char* path = SettingsFilePath(NULL);
  if (path == NULL) return;
  SettingsStore* store = ClientBuildSettingsStore(client);
  // Through a temporary file that replaces the old one, so a failed write keeps it whole.
  WriteSettingsFileReplacing(store, path);
  SettingsStoreFree(store);
  free(path);
}

SettingsStore* ClientBuildSettingsStore(Client* client) {
  SettingsStore* store = SettingsStoreNew();
  SettingsStoreBindString(store, "adb_path", client->adbPath);
  SettingsStoreBindInt(store, "adb_persists", client->adbPersists);
  SettingsStoreBindInt(store, "adb_poll", client->adbPoll);
  SettingsStoreBindInt(store, "auto_connect", client->autoConnect);
  SettingsStoreBindInt(store, "autostart_activity", client->autostartActivity);
  SettingsStoreBindInt(store, "listen_port", client->listenPort);
  SettingsStoreBindInt(store, "htc_enabled", client->htcEnabled);
  SettingsStoreBindInt(store, "manual_forward", client->manualForward);
  SettingsStoreBindString(store, "mutex_name", client->mutexName);
  SettingsStoreBindString(store, "device", client->device);
  // The file is UTF-8; a value written before that, in the legacy code page, is converted
  // and goes back to the file as UTF-8 at the next save.
  SettingsStoreSetLegacyDecoder(store, LegacyAnsiToProcessAnsi);
  return store;
}

namespace {

// A listen_port from the file that is no port is not taken; the file's other values are.
void DropListenPortOutOfRange(Client* client) {
  IntSetting* port = client->listenPort;
  if (port->hasPending == 0) return;
  i32 value = IntSettingPending(port);
  if (value >= static_cast<i32>(kListenPortMin) && value <= static_cast<i32>(kListenPortMax)) {
    return;
  }
  IntSettingDiscard(port);
  client->settingsNotice = kSettingsPortRangeText;
}

void HoldSettingsFile(Client* client) {
  client->settingsFileHeld = 1;
  client->settingsNotice = kSettingsFileNotReadText;
}

// The random name made at creation lives only in this process while the file does not hold
// it, and a second start would make another one and run beside this one. A name made from
// the file's path is the same at every start for that file.
u32 FormatMutexNameAfterPath(const char* path, char* buffer, u32 capacity) {
  int length = snprintf(buffer, capacity, kMutexNameFormat, StringHash(path));
  return length > 0 && static_cast<u32>(length) < capacity ? static_cast<u32>(length) : 0;
}

void NameMutexAfterFile(Client* client, const char* path) {
  char name[kMutexNameCapacity];
  u32 length = FormatMutexNameAfterPath(path, name, sizeof name);
  CHECK(length > 0);
  StrView view{name, length};
  StringSettingSet(client->mutexName, &view);
  StringSettingCommit(client->mutexName);
}

}  // namespace

u32 MutexNameAfterSettingsFile(char* buffer, u32 capacity) {
  char* path = SettingsFilePath(NULL);
  if (path == NULL) return 0;
  u32 length = FormatMutexNameAfterPath(path, buffer, capacity);
  free(path);
  return length;
}

void LoadSettingsFile(Client* client) {
  char* path = SettingsFilePath(NULL);
  if (path == NULL) return;  // nowhere to read or write
  SettingsStore* store = ClientBuildSettingsStore(client);
  bool write = true;
  bool mutexNameRead = false;
  FILE* file = fopen(path, "r");
  if (file != NULL) {
    bool read = ReadSettingsFile(store, file);
    fclose(file);
    if (read) {
      mutexNameRead = client->mutexName->hasPending != 0;
      DropListenPortOutOfRange(client);
      SettingsStoreCommitAll(store);
      write = false;
    } else {
      SettingsStoreDiscardAll(store);
      // The defaults replace the file only once the user's own file is kept beside it.
      if (KeepRejectedSettingsFile(path)) {
        client->settingsNotice = kSettingsFileKeptText;
      } else {
        HoldSettingsFile(client);
        write = false;
      }
    }
  } else if (errno != ENOENT) {
    // It is there but cannot be opened (no read permission, or held open without sharing).
    HoldSettingsFile(client);
    write = false;
  }
  // A file written now holds the random name from here on.
  if (!write && !mutexNameRead) NameMutexAfterFile(client, path);
  SettingsStoreFree(store);
  free(path);
  if (write) SaveSettingsFile(client);
}

void ClientShowSettingsNotice(Client* client) {
  if (client->adbMissingAfterShow) {
    client->adbMissingAfterShow = 0;
    // Nothing tracks without the adb program: no device is detected.
    ShowNoDeviceStatus(client, false);
    UiShowError(client->ui, MessageText(kMsgAdbNotExecutable));
  }
  const char* notice = client->settingsNotice;
  client->settingsNotice = NULL;
  if (notice == NULL || client->quitting) return;
  UiShowSpareWarning1(client->ui, notice);
}

void ClientNoticeAfterShow(Client* client) { client->noticeAfterShow = 1; }
