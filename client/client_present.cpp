// Status presentation and the tray: what each controller status shows through the front-end
// operations, the window/tray toggle, the tray menu and the Start rule.
#include "client/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "support/fatal.h"
#include "support/platform.h"
#include "support/shown_text.h"

namespace {

// Holds one formatted status line; FormatStatusText takes an array of exactly this size, so the
// snprintf bound and the mend both use it.
const u32 kStatusTextSize = 256;

// Does nothing outside tray mode; there the icon and tip are set on every call, and the balloon
// appears only when announce is true.
void PresentTray(Client* client, int icon, MessageSlot tip, bool announce, MessageSlot title,
                 MessageSlot text) {
  if (!client->trayMode) return;
  UiSetTrayIcon(client->ui, icon);
  UiSetTrayTip(client->ui, MessageText(tip));
  if (announce) UiShowBalloon(client->ui, MessageText(title), MessageText(text));
}

// The serial as the user is shown it: it comes from the adb server, and its control
// characters must not act in a console, a pipe or a window.
char* ShownSerialCopy(const char* serial) {
  // The length comes from strlen, so serial must be a NUL-terminated, non-null string;
  // ShowActiveStatus passes "" for a missing serial for this reason.
  StrView view = {serial, static_cast<u32>(strlen(serial))};
  char* shown = ShownTextCopy(&view);
  // A failed copy ends the process, so callers never receive NULL and must free the result.
  if (shown == NULL) FatalErrorCode(kErrorMalloc);
  return shown;
}

// A status text with the shown serial, cut between letters and outside its escapes.
void FormatStatusText(char (&text)[kStatusTextSize], MessageSlot format, const char* serial) {
  snprintf(text, sizeof text, MessageText(format), serial);
  AnsiMendCut(text, sizeof text);
}

}  // namespace

// Every status is shown with announce false, so no balloon appears; a status outside these five
// shows nothing.
void PresentCurrentStatus(Client* client) {
  switch (client->status) {
    case kStatusNoDevice: ShowNoDeviceStatus(client, false); break;
    case kStatusDeviceOffline: ShowOfflineStatus(client, false); break;
    case kStatusReady: ShowReadyStatus(client, false); break;
    case kStatusStarting: PresentStarting(client); break;
    case kStatusActive: ShowActiveStatus(client, false); break;
    default: break;
  }
}

// An auto-connect value of true always turns Start off; otherwise only the idle statuses allow it,
// so Starting and Active both refuse a second Start.
bool ClientStartRule(const Client* client, bool autoConnect) {
  if (autoConnect) return false;
  return client->status == kStatusNoDevice || client->status == kStatusReady ||
         client->status == kStatusDeviceOffline;
}

// The tray is updated directly rather than through PresentTray, so Starting never raises a
// balloon.
void PresentStarting(Client* client) {
  client->listeningShown = 0;
  UiSetStatus(client->ui, kUiStatusStarting);
  UiSetStatusText(client->ui, MessageText(kMsgStartingConnection));
  if (client->trayMode) {
    UiSetTrayIcon(client->ui, kUiStatusStarting);
    UiSetTrayTip(client->ui, MessageText(kMsgStartingConnection));
  }
}

void ShowNoDeviceStatus(Client* client, bool announce) {
  client->listeningShown = 0;
  UiSetStatus(client->ui, kUiStatusIdle);
  UiSetDetectedDevice(client->ui, MessageText(kMsgDeviceNotDetected));
  UiSetStatusText(client->ui, MessageText(kMsgDeviceNotDetected));
  PresentTray(client, kUiStatusIdle, kMsgTipNoDevice, announce, kMsgBalloonNoDeviceTitle,
              kMsgBalloonNoDeviceText);
}

void ShowOfflineStatus(Client* client, bool announce) {
  client->listeningShown = 0;
  UiSetStatus(client->ui, kUiStatusIdle);
  UiSetDetectedDevice(client->ui, MessageText(kMsgDeviceOffline));
  UiSetStatusText(client->ui, MessageText(kMsgDeviceOffline));
  PresentTray(client, kUiStatusIdle, kMsgTipOffline, announce, kMsgBalloonOfflineTitle,
              kMsgBalloonOfflineText);
}

void ShowReadyStatus(Client* client, bool announce) {
  // ConnectionPoll and ResetToListening set activeSerial before showing Ready; a Ready status
  // without a serial stops the program here.
  CHECK(client->activeSerial != NULL);
  client->listeningShown = 0;
  char* serial = ShownSerialCopy(client->activeSerial);
  UiSetDetectedDevice(client->ui, serial);
  UiSetStatus(client->ui, kUiStatusReady);
  char text[kStatusTextSize];
  FormatStatusText(text, kMsgReadyToStart, serial);
  free(serial);
  UiSetStatusText(client->ui, text);
  PresentTray(client, kUiStatusReady, kMsgTipReady, announce, kMsgBalloonReadyTitle,
              kMsgBalloonReadyText);
}

// Unlike Ready, a missing serial is allowed and shows as an empty one.
void ShowActiveStatus(Client* client, bool announce) {
  client->listeningShown = 0;
  UiSetStatus(client->ui, kUiStatusActive);
  char* serial = ShownSerialCopy(client->activeSerial != NULL ? client->activeSerial : "");
  char text[kStatusTextSize];
  FormatStatusText(text, kMsgConnectionActive, serial);
  free(serial);
  UiSetStatusText(client->ui, text);
  PresentTray(client, kUiStatusActive, kMsgTipActive, announce, kMsgBalloonActiveTitle,
              kMsgBalloonActiveText);
}

void ClientToggleTray(Client* client) {
  // Leaving tray mode removes the icon first, then brings the window back.
  if (client->trayMode) {
    client->trayMode = 0;
    UiRemoveTrayIcon(client->ui);
    UiShowWindow(client->ui);
  } else {
    // If the icon cannot be added, trayMode stays 0 and the window stays shown; the early return
    // also skips the repaint below.
    if (!UiAddTrayIcon(client->ui)) return;
    client->trayMode = 1;
    UiHideWindow(client->ui);
    // The introductory balloon appears only on the first entry into tray mode, since nothing here
    // clears the flag.
    if (!client->trayBalloonShown) {
      client->trayBalloonShown = 1;
      UiShowBalloon(client->ui, MessageText(kMsgBalloonTrayTitle),
                    MessageText(kMsgBalloonTrayText));
    }
  }
  // Repaints so the tray icon and tip match the status right after entering the tray; after
  // leaving it, only the window parts change.
  PresentCurrentStatus(client);
}

bool ClientCanStart(const Client* client) {
  // Uses the stored auto-connect value, where setters pass their new one to ClientStartRule.
  return ClientStartRule(client, IntSettingGet(client->autoConnect) != 0);
}

void ClientShowTrayMenu(Client* client) {
  UiShowTrayMenu(client->ui, ClientCanStart(client), IntSettingGet(client->autoConnect) != 0);
}

void ClientShowSettings(Client* client) { UiShowSettings(client->ui); }
void ClientShowAbout(Client* client) { UiShowAbout(client->ui); }
