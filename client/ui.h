// The operations the controller calls on its front end. Each program links exactly one
// implementation of the whole set (the console's, the window's, or the tests' recorder), so
// nothing is chosen at run time. Every operation runs on the front-end thread. The front-end
// object comes first; the controller passes what it was given in ClientRun, or NULL when a
// setter runs before ClientRun (the console program's flags): implementations accept NULL
// wherever the controller may call them that early (the Settings-field, check and
// availability operations).
//
// Texts are NUL-terminated and valid only during the call; a front end copies what it keeps.
#pragma once

#include "support/basic_types.h"
#include "support/strview.h"

// What the controller presents.
enum ClientStatus {
  kStatusNoDevice = 0,
  kStatusReady = 1,
  kStatusStarting = 2,
  kStatusActive = 3,
  kStatusDeviceOffline = 4,
};

// What the front end shows.
enum UiStatus {
  kUiStatusActive = 0,
  kUiStatusIdle = 1,
  kUiStatusReady = 2,
  kUiStatusStarting = 3,
};

typedef void (*UiReadyHook)(void* ui, void* argument);
typedef void (*UiTimerCallback)(void* argument);

// Running and timers.
// Runs until the program is to end; calls hook (ui, argument) once, when the user interface
// is up and before any command can reach the controller.
int UiRun(void* ui, UiReadyHook hook, void* argument);
// Frees the object and whatever it still holds, pending timers included.
void UiFree(void* ui);
// One-shot: callback (argument) once, on the front-end thread, after about ms. The timer is
// no longer pending when its callback runs.
void UiSetTimer(void* ui, int ms, UiTimerCallback callback, void* argument);
// Drops every pending timer.
void UiCancelTimer(void* ui);

// Presentation.
void UiSetStatus(void* ui, int status);  // a UiStatus
void UiSetDetectedDevice(void* ui, const char* text);
void UiSetStatusText(void* ui, const char* text);
void UiSetTrayIcon(void* ui, int status);  // a UiStatus
void UiSetTrayTip(void* ui, const char* text);
void UiShowBalloon(void* ui, const char* title, const char* text);
bool UiAddTrayIcon(void* ui);
bool UiRemoveTrayIcon(void* ui);
void UiHideWindow(void* ui);
void UiShowWindow(void* ui);
void UiShowTrayMenu(void* ui, bool canStart, bool autoConnect);
void UiCloseWindow(void* ui);

// Command availability.
void UiEnableStart(void* ui, bool enable);
void UiEnableStop(void* ui, bool enable);
void UiSetAutoConnectCheck(void* ui, bool checked);

// Messages; each returns once the user has seen it.
void UiShowError(void* ui, const char* text);
void UiShowTrackingWarning(void* ui, const char* text);
void UiShowStartWarning(void* ui, const char* text);
void UiShowAdbPathWarning(void* ui, const char* text);
void UiShowDeviceNameWarning(void* ui, const char* text);
void UiShowSpareWarning1(void* ui, const char* text);
void UiShowSpareWarning2(void* ui, const char* text);

// Dialogs and the Settings dialog's fields; the field operations do nothing while the
// dialog is closed.
void UiShowSettings(void* ui);
void UiShowAbout(void* ui);
void UiSetDefaultPortText(void* ui, const StrView* text);
void UiSetListenPortField(void* ui, unsigned port);
void UiSetAdbPathField(void* ui, const StrView* path);
void UiSetAdbPersistsCheck(void* ui, bool checked);
void UiSetAdbPollCheck(void* ui, bool checked);
void UiSetAutostartCheck(void* ui, bool checked);
void UiSetHtcCheck(void* ui, bool checked);
void UiSetDeviceNameField(void* ui, const StrView* name);
