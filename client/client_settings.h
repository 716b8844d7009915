// The controller's settings operations: setters, applying, the Settings dialog's fields
// and defaults, the default adb path and the settings file.
#pragma once

#include "client/settings_store.h"
#include "support/basic_types.h"
#include "support/strview.h"

struct Client;

extern const char kSettingsFileName[];

// The listen ports that ClientSetListenPort and the settings file take.
const unsigned kListenPortMin = 1;
const unsigned kListenPortMax = 65535;

bool ClientSetHtcEnabled(Client* client, bool value);
bool ClientSetAdbPersists(Client* client, bool value);
bool ClientSetAdbPoll(Client* client, bool value);
bool ClientSetAutostartActivity(Client* client, bool value);
bool ClientSetAutoConnect(Client* client, bool value);
bool ClientSetListenPort(Client* client, unsigned port);
bool ClientSetDeviceName(Client* client, const StrView* name);
bool ClientSetAdbPath(Client* client, const StrView* path);
void ClientApplySettings(Client* client);
void ClientLoadSettingsDialog(Client* client);
void ClientRestoreDefaults(Client* client);
void ClientSaveSettings(Client* client);
void ClientResetAdbPath(Client* client);
// The program's folder followed by "adb.exe"; the length, or -1 with *message set (when
// message is not NULL).
int DefaultAdbPath(char* buffer, u32 capacity, const char** message);
// The same in a heap string the caller frees, for a program path of any length; NULL only
// when the system does not give the program's path.
char* DefaultAdbPathCopy();
// A heap string the caller frees, or NULL when the folder cannot be determined.
char* SettingsFilePath(StrView* out);
// The instance mutex's name made from the settings file's path, the same at every start
// for that file whatever the file holds, NUL-terminated in buffer; its length, or 0 when
// the folder cannot be determined or the name does not fit.
u32 MutexNameAfterSettingsFile(char* buffer, u32 capacity);
void SaveSettingsFile(Client* client);
SettingsStore* ClientBuildSettingsStore(Client* client);
// Reads the settings file into the settings at creation. A missing file is written anew
// from the current values; a rejected one too, once a copy of it is kept beside it. A file
// that cannot be opened (or copied) is left alone for the whole run. What the user has to
// hear of it is kept for ClientShowSettingsNotice.
void LoadSettingsFile(Client* client);
// Shows what the load at creation kept for the user, once, through UiShowSpareWarning1,
// and forgets it. The ready hook calls it, unless the front end said it calls it itself.
void ClientShowSettingsNotice(Client* client);
// The front end calls ClientShowSettingsNotice itself, after its window is first shown.
void ClientNoticeAfterShow(Client* client);
