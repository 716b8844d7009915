// The Settings, Choose-device and About dialogs, and the operations through which the
// controller fills the Settings fields (declared in client/ui.h).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "gui/window_ui.h"

const char kVersionText[] = "1.11d";
const int kListenPortChars = 5;
const int kDeviceNameChars = 255;
const u32 kAdbPathBufferSize = 259;
const u32 kDeviceNameBufferSize = 256;
const u32 kListTextBufferSize = 256;
const u32 kAboutTextBufferSize = 1024;

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK ChooseDeviceDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Refills the Choose-device list from the controller's device list, under its lock; a
// selected device stays selected.
void DeviceListFill(WindowUi* ui, HWND dialog);
