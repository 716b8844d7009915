#include "gui/dialogs.h"

#include <commctrl.h>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "gui/resource_ids.h"
#include "gui/tray.h"
#include "support/fatal.h"
#include "support/shown_text.h"

namespace {

WindowUi* g_settingsUi = NULL;
WindowUi* g_chooseDeviceUi = NULL;
WindowUi* g_aboutUi = NULL;

// Posted to the chooser by the controller's listing: its list has replaced the
// controller's, so the rows are filled anew.
const UINT kDeviceListReadyMessage = WM_APP + 1;

// Room for one character beyond the longest name the controller takes: a serial at that
// limit goes over whole, and a longer one reaches the controller too long to be taken.
const int kRowTextSize = static_cast<int>(kDeviceNameCapacity) + 2;

// A NUL-terminated heap copy of the view, or NULL (no text) when it cannot be made.
char* ViewCopy(const StrView* view) {
  u32 n = view != NULL ? view->length : 0;
  char* copy = static_cast<char*>(malloc(n + 1));
  if (copy == NULL) return NULL;
  if (n > 0) memcpy(copy, view->data, n);
  copy[n] = '\0';
  return copy;
}

HWND OpenSettings(void* ui) {
  return ui != NULL ? static_cast<WindowUi*>(ui)->settingsDialog : NULL;
}

void SetFieldText(void* ui, int id, const StrView* text) {
  HWND dialog = OpenSettings(ui);
  if (dialog == NULL) return;
  char* copy = ViewCopy(text);
  CHECK(SetDlgItemTextA(dialog, id, copy));
  free(copy);
}

void SetFieldCheck(void* ui, int id, bool checked) {
  HWND dialog = OpenSettings(ui);
  if (dialog == NULL) return;
  HWND box = GetDlgItem(dialog, id);
  CHECK(box != NULL);
  SendMessageA(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool IsChecked(HWND dialog, int id) {
  HWND box = GetDlgItem(dialog, id);
  CHECK(box != NULL);
  return SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// Reads a text field whole and hands a non-empty text to the setter, which judges its
// length; false when the setter refused it. The buffer has room for at least size - 1
// characters and for the whole text the field holds: a value the controller put there at
// its limit goes back unchanged, and a longer one is refused rather than cut.
bool HandOverText(Client* client, HWND dialog, int id, u32 size,
                  bool (*setter)(Client*, const StrView*)) {
  HWND field = GetDlgItem(dialog, id);
  CHECK(field != NULL);
  int length = GetWindowTextLengthA(field);
  if (length >= 0 && static_cast<u32>(length) >= size) size = static_cast<u32>(length) + 1;
  char* buffer = static_cast<char*>(malloc(size));
  if (buffer == NULL) FatalErrorCode(kErrorMalloc);
  UINT n = GetDlgItemTextA(dialog, id, buffer, static_cast<int>(size));
  bool ok = true;
  if (n > 0) {
    StrView view = {buffer, n};
    ok = setter(client, &view);
  }
  free(buffer);
  return ok;
}

// The port field's text as a whole number: decimal digits, with blanks (a paste may bring
// them) allowed at either end only. False for anything else, an empty field too. A number
// beyond what fits is given as UINT_MAX, which is no port either.
bool ReadPortField(HWND dialog, unsigned* port) {
  HWND field = GetDlgItem(dialog, kCtlListenPort);
  CHECK(field != NULL);
  // The field's limit holds only what is typed: a text set or pasted may be longer.
  int length = GetWindowTextLengthA(field);
  u32 size = length > 0 ? static_cast<u32>(length) + 1 : 1;
  char* text = static_cast<char*>(malloc(size));
  if (text == NULL) FatalErrorCode(kErrorMalloc);
  UINT n = GetWindowTextA(field, text, static_cast<int>(size));
  UINT i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  UINT digits = i;
  unsigned value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    value = value > (UINT_MAX - digit) / 10 ? UINT_MAX : value * 10 + digit;
  }
  bool number = i > digits;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  free(text);
  if (!number || i != n) return false;
  *port = value;
  return true;
}

void SettingsOk(WindowUi* ui, HWND dialog) {
  Client* client = ui->client;
  // Anything but a port number gets the warning the controller gives for a number that is
  // no port, over Settings, which stays open with what the user left in it. A number goes
  // over whole: the controller refuses one that is no port rather than take its low bits.
  unsigned port = 0;
  if (!ReadPortField(dialog, &port)) {
    UiShowSpareWarning2(ui, kListenPortRangeText);
    return;
  }
  if (!ClientSetListenPort(client, port)) return;
  if (!HandOverText(client, dialog, kCtlAdbPath, kAdbPathBufferSize, ClientSetAdbPath)) return;
  if (!ClientSetAdbPersists(client, IsChecked(dialog, kCtlAdbPersists))) return;
  if (!ClientSetAdbPoll(client, IsChecked(dialog, kCtlAdbKeepAlive))) return;
  if (!ClientSetAutostartActivity(client, IsChecked(dialog, kCtlAutostart))) return;
  if (!ClientSetHtcEnabled(client, IsChecked(dialog, kCtlHtcSupport))) return;
  if (!HandOverText(client, dialog, kCtlDeviceName, kDeviceNameBufferSize, ClientSetDeviceName)) {
    return;
  }
  ClientApplySettings(client);
  EndDialog(dialog, IDOK);
}

void ListBox(HWND dialog, MessageSlot slot) { ShowWarningBox(dialog, MessageText(slot)); }

void AddColumn(HWND list, int index, MessageSlot title, int width) {
  char text[kListTextBufferSize];
  snprintf(text, sizeof text, "%s", MessageText(title));
  LVCOLUMNA column = {};
  column.mask = LVCF_TEXT | LVCF_WIDTH;
  column.cx = width;
  column.pszText = text;
  CHECK(SendMessageA(list, LVM_INSERTCOLUMNA, index, reinterpret_cast<LPARAM>(&column)) == index);
}

// The first selected row, -1 for none.
int SelectedRow(HWND list) {
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    if (SendMessageA(list, LVM_GETITEMSTATE, i, LVIS_SELECTED) != 0) return i;
  }
  return -1;
}

// The row's serial (column 0) into text, kRowTextSize bytes; false when it cannot be read.
bool RowSerial(HWND list, int row, char* text) {
  text[0] = '\0';
  LVITEMA item = {};
  item.mask = LVIF_TEXT;
  item.iItem = row;
  item.iSubItem = 0;
  item.pszText = text;
  item.cchTextMax = kRowTextSize;
  if (!SendMessageA(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item))) return false;
  text[kRowTextSize - 1] = '\0';
  return true;
}

void ChooseDeviceOk(WindowUi* ui, HWND dialog) {
  HWND list = GetDlgItem(dialog, kCtlDeviceList);
  CHECK(list != NULL);
  int row = SelectedRow(list);
  if (row < 0) {
    ListBox(dialog, kMsgNoDeviceSelected);
    return;
  }
  char text[kRowTextSize];
  if (!RowSerial(list, row, text)) {
    ListBox(dialog, kMsgListViewSelectError);
    return;
  }
  StrView serial = {text, static_cast<u32>(strlen(text))};
  if (!ClientSetDeviceName(ui->client, &serial)) ListBox(dialog, kMsgListViewSelectError);
  EndDialog(dialog, IDOK);
}

// Brings a dialog that is already open to the front instead of opening a second one.
bool RaiseOpenDialog(WindowUi* ui, HWND open) {
  if (open == NULL) return false;
  // Choose device sits on top of Settings while it is open.
  HWND top = ui->chooseDeviceDialog != NULL && open == ui->settingsDialog
                 ? ui->chooseDeviceDialog : open;
  SetForegroundWindow(top);
  return true;
}

void AboutInit(WindowUi* ui, HWND dialog) {
  HBITMAP picture = static_cast<HBITMAP>(LoadImageA(ui->instance, MAKEINTRESOURCEA(kBmpAbout),
                                                    IMAGE_BITMAP, 0, 0, LR_VGACOLOR));
  CHECK(picture != NULL);
  HANDLE before = reinterpret_cast<HANDLE>(SendDlgItemMessageA(
      dialog, kCtlAboutPicture, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture)));
  if (before != NULL && before != picture) DeleteObject(before);
  ui->aboutPicture = picture;
  char text[kAboutTextBufferSize];
  CHECK(snprintf(text, sizeof text, MessageText(kMsgAboutFormat), kVersionText) > 0);
  CHECK(SetDlgItemTextA(dialog, kCtlAboutText, text));
  CHECK(SetDlgItemTextA(dialog, kCtlAboutFooter, ""));
  HWND update = GetDlgItem(dialog, kCtlAboutUpdate);
  CHECK(update != NULL);
  ShowWindow(update, SW_HIDE);
}

void AboutRelease(WindowUi* ui, HWND dialog) {
  if (ui->aboutPicture == NULL) return;
  HANDLE shown = reinterpret_cast<HANDLE>(
      SendDlgItemMessageA(dialog, kCtlAboutPicture, STM_SETIMAGE, IMAGE_BITMAP, 0));
  // A control that drew into a copy of its own hands the copy back.
  if (shown != NULL && shown != ui->aboutPicture) DeleteObject(shown);
  DeleteObject(ui->aboutPicture);
  ui->aboutPicture = NULL;
}

}  // namespace

void UiShowSettings(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  if (RaiseOpenDialog(ui, ui->settingsDialog)) return;
  DialogBoxParamA(ui->instance, MAKEINTRESOURCEA(kDlgSettings), ui->mainWindow,
                  SettingsDialogProc, reinterpret_cast<LPARAM>(ui));
}

void UiShowAbout(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  if (RaiseOpenDialog(ui, ui->aboutDialog)) return;
  DialogBoxParamA(ui->instance, MAKEINTRESOURCEA(kDlgAbout), ui->mainWindow, AboutDialogProc,
                  reinterpret_cast<LPARAM>(ui));
}

void UiSetDefaultPortText(void* ui, const StrView* text) { SetFieldText(ui, kCtlDefaultPort, text); }
void UiSetAdbPathField(void* ui, const StrView* path) { SetFieldText(ui, kCtlAdbPath, path); }
void UiSetDeviceNameField(void* ui, const StrView* name) { SetFieldText(ui, kCtlDeviceName, name); }

void UiSetListenPortField(void* ui, unsigned port) {
  HWND dialog = OpenSettings(ui);
  if (dialog == NULL) return;
  CHECK(SetDlgItemInt(dialog, kCtlListenPort, port & 0xFFFF, FALSE));
}

void UiSetAdbPersistsCheck(void* ui, bool checked) { SetFieldCheck(ui, kCtlAdbPersists, checked); }
void UiSetAdbPollCheck(void* ui, bool checked) { SetFieldCheck(ui, kCtlAdbKeepAlive, checked); }
void UiSetAutostartCheck(void* ui, bool checked) { SetFieldCheck(ui, kCtlAutostart, checked); }
void UiSetHtcCheck(void* ui, bool checked) { SetFieldCheck(ui, kCtlHtcSupport, checked); }

INT_PTR CALLBACK SettingsDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    WindowUi* ui = reinterpret_cast<WindowUi*>(lParam);
    g_settingsUi = ui;
    ui->settingsDialog = dialog;
    SendDlgItemMessageA(dialog, kCtlListenPort, EM_LIMITTEXT, kListenPortChars, 0);
    SendDlgItemMessageA(dialog, kCtlDeviceName, EM_LIMITTEXT, kDeviceNameChars, 0);
    ClientLoadSettingsDialog(ui->client);
    return TRUE;
  }
  WindowUi* ui = g_settingsUi;
  if (ui == NULL) return FALSE;
  if (message == WM_DESTROY) {
    if (ui->settingsDialog == dialog) ui->settingsDialog = NULL;
    return FALSE;
  }
  if (message != WM_COMMAND) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK: SettingsOk(ui, dialog); return TRUE;
    case IDCANCEL: EndDialog(dialog, IDCANCEL); return TRUE;
    case kCtlDefaults: ClientRestoreDefaults(ui->client); return TRUE;
    case kCtlChooseDevice:
      DialogBoxParamA(ui->instance, MAKEINTRESOURCEA(kDlgChooseDevice), dialog,
                      ChooseDeviceDialogProc, reinterpret_cast<LPARAM>(ui));
      return TRUE;
    default: return FALSE;
  }
}

void DeviceListFill(WindowUi* ui, HWND dialog) {
  HWND list = GetDlgItem(dialog, kCtlDeviceList);
  CHECK(list != NULL);
  // The rows may come anew while the user has one selected: that device stays selected.
  char chosen[kRowTextSize] = "";
  int selected = SelectedRow(list);
  if (selected >= 0) RowSerial(list, selected, chosen);
  CHECK(SendMessageA(list, LVM_DELETEALLITEMS, 0, 0) != FALSE);
  Client* client = ui->client;
  ClientLock(client);
  for (u32 i = 0; i < ClientDeviceCount(client); ++i) {
    StrView serialView = ClientDeviceSerial(client, i);
    StrView stateView = ClientDeviceState(client, i);
    char* serial = ViewCopy(&serialView);
    // The state is only shown; the serial goes back to the controller as the name to use.
    char* state = ShownTextCopy(&stateView);
    LVITEMA item = {};
    item.mask = LVIF_TEXT;
    item.iItem = static_cast<int>(i);
    item.pszText = serial;
    // The list sorts itself by name: the state goes to the row the insert reports.
    int row = static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    if (row >= 0) {
      item.iItem = row;
      item.iSubItem = 0;
      SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
      item.iSubItem = 1;
      item.pszText = state;
      SendMessageA(list, LVM_SETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
    }
    free(serial);
    free(state);
  }
  ClientUnlock(client);
  if (chosen[0] == '\0') return;
  char text[kRowTextSize];
  int count = static_cast<int>(SendMessageA(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    if (!RowSerial(list, row, text) || strcmp(text, chosen) != 0) continue;
    LVITEMA state = {};
    state.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
    state.state = LVIS_SELECTED | LVIS_FOCUSED;
    SendMessageA(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&state));
    break;
  }
}

namespace {

void PostDeviceListReady(void* dialog) {
  PostMessageA(static_cast<HWND>(dialog), kDeviceListReadyMessage, 0, 0);
}

}  // namespace

INT_PTR CALLBACK ChooseDeviceDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    WindowUi* ui = reinterpret_cast<WindowUi*>(lParam);
    g_chooseDeviceUi = ui;
    ui->chooseDeviceDialog = dialog;
    HWND list = GetDlgItem(dialog, kCtlDeviceList);
    CHECK(list != NULL);
    RECT rect;
    CHECK(GetClientRect(list, &rect));
    int width = rect.right - rect.left;
    AddColumn(list, 0, kMsgColumnName, width * 8 / 10);
    AddColumn(list, 1, kMsgColumnType, width * 2 / 10);
    // The list the controller has now; the adb server's comes off this thread, when it
    // answers.
    DeviceListFill(ui, dialog);
    ClientRefreshDeviceList(ui->client, PostDeviceListReady, dialog);
    return TRUE;
  }
  WindowUi* ui = g_chooseDeviceUi;
  if (ui == NULL) return FALSE;
  if (message == WM_DESTROY) {
    // After this no listing posts to the dialog, whose handle may go to another window.
    ClientEndDeviceListing(ui->client);
    if (ui->chooseDeviceDialog == dialog) ui->chooseDeviceDialog = NULL;
    return FALSE;
  }
  if (message == kDeviceListReadyMessage) {
    DeviceListFill(ui, dialog);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  switch (LOWORD(wParam)) {
    case IDCANCEL: EndDialog(dialog, IDCANCEL); break;
    case kCtlRefresh: ClientRefreshDeviceList(ui->client, PostDeviceListReady, dialog); break;
    case IDOK: ChooseDeviceOk(ui, dialog); break;
    default: break;
  }
  return TRUE;
}

INT_PTR CALLBACK AboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    WindowUi* ui = reinterpret_cast<WindowUi*>(lParam);
    g_aboutUi = ui;
    ui->aboutDialog = dialog;
    AboutInit(ui, dialog);
    return TRUE;
  }
  WindowUi* ui = g_aboutUi;
  if (ui == NULL) return FALSE;
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    case WM_DESTROY:
      AboutRelease(ui, dialog);
      if (ui->aboutDialog == dialog) ui->aboutDialog = NULL;
      return TRUE;
    default:
      return FALSE;
  }
}
