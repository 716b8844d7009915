// The controller's settings operations: setters, applying, the Settings dialog's fields
// and defaults, the default adb path and the settings file.
#pragma once

#include "client/settings_store.h"
#include "support/basic_types.h"
#include "support/strview.h"

struct Client;

extern const char kSettingsFileName[];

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
// A heap string the caller frees, or NULL when the folder cannot be determined.
char* SettingsFilePath(StrView* out);
void SaveSettingsFile(Client* client);
SettingsStore* ClientBuildSettingsStore(Client* client);
// Reads the settings file into the settings at creation; a missing, unreadable or rejected
// file is written anew from the current values.
void LoadSettingsFile(Client* client);
