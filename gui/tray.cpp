#include "gui/tray.h"

#include <cstring>

#include "client/message_table.h"
#include "client/ui.h"
#include "gui/resource_ids.h"
#include "gui/window_ui.h"
#include "support/fatal.h"
#include "support/platform.h"

namespace {

// A zeroed record for the main window's icon 0.
void TrayRecord(const WindowUi* ui, UINT flags, NOTIFYICONDATAA* data) {
  memset(data, 0, sizeof *data);
  data->cbSize = kTrayRecordSize;
  data->hWnd = ui->mainWindow;
  data->uID = kTrayIconId;
  data->uFlags = flags;
}

// At most capacity - 1 bytes of the text, always terminated; a cut falls between letters
// and outside the escapes of an outside text that it holds.
void CopyCut(char* field, size_t capacity, const char* text) {
  StrView view = {text, text != NULL ? static_cast<u32>(strlen(text)) : 0};
  u32 n = AnsiShownCutLength(&view, static_cast<u32>(capacity - 1), 0xFFFFFFFFu);
  if (n > 0) memcpy(field, text, n);
  field[n] = '\0';
}

HICON ProgramIcon(const WindowUi* ui, int id) {
  HICON icon = LoadIconA(ui->instance, MAKEINTRESOURCEA(id));
  CHECK(icon != NULL);
  return icon;
}

HWND MainWindowOf(void* ui) {
  return ui != NULL ? static_cast<WindowUi*>(ui)->mainWindow : NULL;
}

HWND SettingsDialogOf(void* ui) {
  return ui != NULL ? static_cast<WindowUi*>(ui)->settingsDialog : NULL;
}

}  // namespace

int ShowWarningBox(HWND owner, const char* text) {
  // Code that goes on after a quit inside an earlier box must not leave a box behind.
  if (owner != NULL && !IsWindow(owner)) return 0;
  int answer = MessageBoxA(owner, text, MessageText(kMsgErrorTitle), MB_OK | MB_ICONWARNING);
  // Quitting from inside the box destroys its owner, which takes the box down with a 0;
  // any other 0 means the box could not be shown.
  CHECK(answer != 0 || (owner != NULL && !IsWindow(owner)));
  return answer;
}

bool UiAddTrayIcon(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  NOTIFYICONDATAA data;
  TrayRecord(ui, NIF_MESSAGE | NIF_ICON, &data);
  data.uCallbackMessage = kTrayCallbackMessage;
  data.hIcon = ProgramIcon(ui, kIconProgram);
  return Shell_NotifyIconA(NIM_ADD, &data) != FALSE;
}

bool UiRemoveTrayIcon(void* uiObject) {
  NOTIFYICONDATAA data;
  TrayRecord(static_cast<WindowUi*>(uiObject), 0, &data);
  return Shell_NotifyIconA(NIM_DELETE, &data) != FALSE;
}

void UiSetTrayTip(void* uiObject, const char* text) {
  NOTIFYICONDATAA data;
  TrayRecord(static_cast<WindowUi*>(uiObject), NIF_TIP, &data);
  CopyCut(data.szTip, sizeof data.szTip, text);
  // A shell that dropped the icon refuses the change; nothing depends on it.
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void UiSetTrayIcon(void* uiObject, int status) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  int id = StatusIconId(status);
  if (id == 0) return;  // Starting keeps the picture it has
  NOTIFYICONDATAA data;
  TrayRecord(ui, NIF_ICON, &data);
  data.hIcon = ProgramIcon(ui, id);
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void UiShowBalloon(void* uiObject, const char* title, const char* text) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  NOTIFYICONDATAA data;
  // An empty text takes down a balloon that is showing, so the new one replaces it.
  TrayRecord(ui, NIF_INFO, &data);
  Shell_NotifyIconA(NIM_MODIFY, &data);
  TrayRecord(ui, NIF_INFO, &data);
  CopyCut(data.szInfoTitle, sizeof data.szInfoTitle, title);
  CopyCut(data.szInfo, sizeof data.szInfo, text);
  data.uTimeout = kBalloonTimeoutMs;
  data.dwInfoFlags = 0;
  Shell_NotifyIconA(NIM_MODIFY, &data);
}

void UiShowTrayMenu(void* uiObject, bool canStart, bool autoConnect) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  HMENU menu = LoadMenuA(ui->instance, MAKEINTRESOURCEA(kMenuMain));
  CHECK(menu != NULL);
  HMENU popup = GetSubMenu(menu, 0);
  CHECK(popup != NULL);
  CHECK(EnableMenuItem(popup, canStart ? kCmdStop : kCmdStart, MF_BYCOMMAND | MF_GRAYED) != -1);
  MENUITEMINFOA info = {};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STATE;
  info.fState = autoConnect ? MFS_CHECKED : 0;
  CHECK(SetMenuItemInfoA(popup, kCmdStartAutomatically, FALSE, &info));
  POINT cursor;
  CHECK(GetCursorPos(&cursor));
  UINT flags = GetSystemMetrics(SM_MENUDROPALIGNMENT) == 0 ? TPM_BOTTOMALIGN | TPM_LEFTALIGN
                                                           : TPM_BOTTOMALIGN | TPM_RIGHTALIGN;
  // Without the foreground the menu would not close when the user clicks elsewhere.
  CHECK(SetForegroundWindow(ui->mainWindow));
  CHECK(TrackPopupMenuEx(popup, flags, cursor.x, cursor.y, ui->mainWindow, NULL));
  DestroyMenu(menu);
}

void UiShowError(void* ui, const char* text) { ShowWarningBox(MainWindowOf(ui), text); }
// Tracking could not start. It is tried again after the restart delay, also while the box
// is open, so the program comes back by itself once adb works again; each try that fails
// comes back here. A box shows a failure once: not again for a try that fails the same
// way, and not over a tracking box that is still open.
void UiShowTrackingWarning(void* uiObject, const char* text) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  if (ui == NULL) {
    ShowWarningBox(NULL, text);
    return;
  }
  if (ui->mainWindow != NULL) UiSetTimer(ui, kRestartDelayMs, WindowRetryTracking, ui);
  if (text == NULL) text = "";
  bool repeat = ui->trackingWarningShown && strcmp(text, ui->trackingWarning) == 0;
  if (repeat || ui->trackingBoxOpen) return;
  CopyCut(ui->trackingWarning, sizeof ui->trackingWarning, text);
  ui->trackingWarningShown = 1;
  ui->trackingBoxOpen = 1;
  ShowWarningBox(ui->mainWindow, text);
  ui->trackingBoxOpen = 0;
}

void WindowRetryTracking(void* uiObject) {
  ClientRetryTracking(static_cast<WindowUi*>(uiObject)->client);
}
// A start that failed goes back to tracking, which may fail the same way at once: that is
// the failure this box shows, not a new one.
void UiShowStartWarning(void* uiObject, const char* text) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  if (ui != NULL && text != NULL) {
    CopyCut(ui->trackingWarning, sizeof ui->trackingWarning, text);
    ui->trackingWarningShown = 1;
  }
  ShowWarningBox(MainWindowOf(ui), text);
}
void UiShowAdbPathWarning(void* ui, const char* text) {
  ShowWarningBox(SettingsDialogOf(ui), text);
}
void UiShowDeviceNameWarning(void* ui, const char* text) {
  ShowWarningBox(SettingsDialogOf(ui), text);
}
void UiShowSpareWarning1(void* ui, const char* text) { ShowWarningBox(MainWindowOf(ui), text); }
// The refused listen port: over the Settings dialog it came from, while that is open.
void UiShowSpareWarning2(void* ui, const char* text) {
  HWND settings = SettingsDialogOf(ui);
  ShowWarningBox(settings != NULL ? settings : MainWindowOf(ui), text);
}
