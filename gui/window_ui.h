// The windowed program's front end: the WindowUi record, the main window with its menu
// bar, the panel that fills it, the status bar, the message loop and the one-shot timer.
// The tray icon and boxes live in gui/tray, the dialogs in gui/dialogs; together they
// implement every operation of client/ui.h. Everything runs on the one UI thread.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "client/client.h"
#include "client/ui.h"

struct WindowUi {
  Client* client;  // not owned
  HWND mainWindow;
  HWND chooseDeviceDialog;  // while open
  HWND settingsDialog;      // while open
  HINSTANCE instance;
  int showCommand;
  UiReadyHook onReady;
  void* hookArgument;
  u8 timerPending;
  UiTimerCallback timerCallback;
  void* timerArgument;
  HBITMAP aboutPicture;  // while About is open
  HWND mainPanel;
  HWND aboutDialog;  // while open; lets a second request find the first dialog
  // The tracking warning last shown in a box; the same failure again shows no box until
  // tracking or a connection has started (trackingWarningShown cleared).
  u8 trackingWarningShown;
  u8 trackingBoxOpen;
  char trackingWarning[1024];
};

const UINT_PTR kUiTimerId = 1;
const char kMainWindowClass[] = "CLIENT_MAIN";

// Allocates the record (failure is fatal) and registers the main window class.
WindowUi* WindowUiNew(Client* client, HINSTANCE instance, int showCommand);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK MainPanelDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The icon of a UiStatus (kIconActive, kIconIdle, kIconReady), or 0 for any other value.
int StatusIconId(int status);
