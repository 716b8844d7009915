// The notification-area icon, its tooltip, balloons and pop-up menu, and the warning and
// error boxes of the windowed front end (their operations are declared in client/ui.h).
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

// The tray icon's mouse messages come to the main window as this message.
const UINT kTrayCallbackMessage = WM_USER;
const UINT kTrayIconId = 0;
// The record with the 128-character tip and the balloon fields but no GUID, in this
// build's own layout (the 32-bit size of that layout, 488, would make a 64-bit shell read
// the oldest layout and drop every balloon).
const DWORD kTrayRecordSize = NOTIFYICONDATAA_V2_SIZE;
const UINT kBalloonTimeoutMs = 5000;

// The warning box titled "Error!" over the owner (none: no owner). A box that could not be
// shown is fatal; one that closed because its owner was destroyed, or whose owner is gone
// already, returns 0.
int ShowWarningBox(HWND owner, const char* text);

// The retry of device tracking that could not start, kRestartDelayMs after the failure:
// the window's timer callback, with the WindowUi as its argument.
void WindowRetryTracking(void* ui);
