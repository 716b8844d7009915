// Status presentation and the tray: each controller status through the front-end
// operations, the window/tray toggle, the tray menu and the Start rule.
#pragma once

struct Client;

void ShowNoDeviceStatus(Client* client, bool announce);
void ShowOfflineStatus(Client* client, bool announce);
void ShowReadyStatus(Client* client, bool announce);
void ShowActiveStatus(Client* client, bool announce);
void ClientToggleTray(Client* client);
void ClientShowTrayMenu(Client* client);
void ClientShowSettings(Client* client);
void ClientShowAbout(Client* client);
// The Start rule: auto-connect off and no connection starting or active.
bool ClientCanStart(const Client* client);
// The Start rule with the given auto-connect value (a setter's new one).
bool ClientStartRule(const Client* client, bool autoConnect);
// The Starting status: shown by the Start command and when the tray mode changes.
void PresentStarting(Client* client);
// The current status, without announcement.
void PresentCurrentStatus(Client* client);
