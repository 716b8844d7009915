/*
 * Builds and runs the windowed front end on one WindowUi record: WindowUiNew allocates it and
 * registers the window class, UiRun creates the main window, and the window's WM_CREATE creates
 * the panel dialog and the status bar. Each window procedure reaches the record through its own
 * file-scope pointer, set by the first message it handles, stores its handle in the record and
 * clears it again on WM_DESTROY. Clicks on the menu bar, the panel, the tray icon and its pop-up
 * menu become Client calls, and the Ui operations write the Client's state back into panel, menu
 * and status bar. One timer slot serves UiSetTimer and fires once through OnTimer.
 */
#include "gui/window_ui.h"

#include <commctrl.h>
#include <cstdlib>
#include <cstring>

#include "client/message_table.h"
#include "gui/resource_ids.h"
#include "gui/tray.h"
#include "support/fatal.h"

namespace {

// One WindowUi serves the process; each window procedure keeps its own pointer to it.
WindowUi* g_mainWindowUi = NULL;
// Set at the panel's WM_INITDIALOG; until then the panel procedure returns FALSE for every other
// message.
WindowUi* g_panelUi = NULL;

// A missing panel or control ends the program through CHECK, so callers always get a usable
// handle.
HWND PanelItem(WindowUi* ui, int id) {
  CHECK(ui->mainPanel != NULL);
  HWND item = GetDlgItem(ui->mainPanel, id);
  CHECK(item != NULL);
  return item;
}

// Enables or grays one command in the menu bar and on the panel.
void EnableCommand(WindowUi* ui, UINT command, int button, bool enable) {
  // Needs both the main window and the panel; the menu item and the button get the same state so
  // they never disagree.
  CHECK(ui->mainWindow != NULL);
  HMENU menu = GetMenu(ui->mainWindow);
  CHECK(menu != NULL);
  CHECK(EnableMenuItem(menu, command, MF_BYCOMMAND | (enable ? MF_ENABLED : MF_GRAYED)) != -1);
  EnableWindow(PanelItem(ui, button), enable ? TRUE : FALSE);
}

void OnCreate(HWND window, const CREATESTRUCTA* create) {
  // The record arrives as the last argument UiRun passed to CreateWindowExA.
  WindowUi* ui = static_cast<WindowUi*>(create->lpCreateParams);
  // Stored before anything else so that every later message to this window finds the record.
  g_mainWindowUi = ui;
  // A record serves one main window; a second WM_CREATE for the same record ends the program.
  CHECK(ui->mainWindow == NULL);
  ui->mainWindow = window;
  HINSTANCE instance = GetModuleHandleA(NULL);
  CHECK(instance != NULL);
  InitCommonControls();
  // The record rides in as the dialog's init parameter and reaches MainPanelDialogProc as the
  // lParam of WM_INITDIALOG.
  HWND panel = CreateDialogParamA(instance, MAKEINTRESOURCEA(kDlgMainPanel), window,
                                  MainPanelDialogProc, reinterpret_cast<LPARAM>(ui));
  CHECK(panel != NULL);
  ShowWindow(panel, SW_SHOW);
  RECT rect;
  // The panel's client size sets the window size: a panel 400 by 300 with a menu-bar height of 20
  // gives a window 400 wide and 360 high.
  CHECK(GetClientRect(panel, &rect));
  // Room for the menu bar, the caption and the status bar below the panel.
  CHECK(SetWindowPos(window, NULL, 0, 0, rect.right - rect.left,
                     rect.bottom - rect.top + 3 * GetSystemMetrics(SM_CYMENU),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE));
  // The window starts with the controller's first status, no device, as the panel's picture
  // does: never blank while tracking has yet to report, or cannot.
  HWND statusBar = CreateWindowExA(0, STATUSCLASSNAMEA, MessageText(kMsgDeviceNotDetected),
                                   WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window,
                                   reinterpret_cast<HMENU>(kCtlStatusBar), instance, NULL);
  ShowWindow(statusBar, SW_SHOW);
}

// Clears the pending flag and kills the timer before the callback runs, so the timer fires once
// and a callback that calls UiSetTimer again arms a new timer that is not killed afterwards.
void OnTimer(WindowUi* ui, UINT_PTR id) {
  ui->timerPending = 0;
  CHECK(KillTimer(ui->mainWindow, id));
  if (ui->timerCallback != NULL) ui->timerCallback(ui->timerArgument);
}

// Also receives the tray pop-up menu's choices, since TrackPopupMenuEx in gui/tray names the main
// window as the menu's owner.
void OnCommand(WindowUi* ui, HWND window, WPARAM wParam, LPARAM lParam) {
  Client* client = ui->client;
  switch (LOWORD(wParam)) {
    case kCmdStart: ClientStart(client); break;
    case kCmdStop: ClientStop(client); break;
    case kCmdSettings: ClientShowSettings(client); break;
    case kCmdAbout: ClientShowAbout(client); break;
    // Posted rather than handled here, so Exit takes the same WM_CLOSE path as the caption's close
    // button once this command has returned.
    case kCmdExit: PostMessageA(window, WM_CLOSE, wParam, lParam); break;
    case kCmdShowHide: ClientToggleTray(client); break;
    case kCmdStartAutomatically: {
      HMENU menu = GetMenu(window);
      CHECK(menu != NULL);
      MENUITEMINFOA info = {};
      info.cbSize = sizeof info;
      info.fMask = MIIM_STATE;
      CHECK(GetMenuItemInfoA(menu, kCmdStartAutomatically, FALSE, &info));
      // The menu item does not check itself: its new state is the opposite of the old.
      ClientSetAutoConnect(client, (info.fState & MFS_CHECKED) == 0);
      ClientApplySettings(client);
      break;
    }
    default: DefWindowProcA(window, WM_COMMAND, wParam, lParam); break;
  }
}

}  // namespace

// kUiStatusStarting and any unknown status give 0; UiSetTrayIcon reads 0 as keeping the current
// picture.
int StatusIconId(int status) {
  switch (status) {
    case kUiStatusActive: return kIconActive;
    case kUiStatusIdle: return kIconIdle;
    case kUiStatusReady: return kIconReady;
    default: return 0;
  }
}

WindowUi* WindowUiNew(Client* client, HINSTANCE instance, int showCommand) {
  // calloc leaves every handle NULL and every flag 0, which the CHECKs in OnCreate and
  // WM_INITDIALOG rely on.
  WindowUi* ui = static_cast<WindowUi*>(calloc(1, sizeof(WindowUi)));
  if (ui == NULL) FatalErrorCode(kErrorMalloc);
  ui->client = client;
  ui->instance = instance;
  ui->showCommand = showCommand;
  WNDCLASSEXA wc = {};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = MainWindowProc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(kIconProgram));
  CHECK(wc.hIcon != NULL);
  wc.hCursor = LoadCursorA(NULL, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  // A class background given as a system colour index plus one, here the window colour.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszMenuName = MAKEINTRESOURCEA(kMenuMain);
  wc.lpszClassName = kMainWindowClass;
  // The 16 by 16 small icon for the caption and taskbar; hIcon above is the large one.
  wc.hIconSm = static_cast<HICON>(
      LoadImageA(instance, MAKEINTRESOURCEA(kIconProgram), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
  // Registration failure is fatal, so a second WindowUiNew in one process, whose class name is
  // already registered, ends the program.
  CHECK(RegisterClassExA(&wc) != 0);
  return ui;
}

// Runs until WM_QUIT arrives and then returns 0, whatever exit code the quit carried.
int UiRun(void* uiObject, UiReadyHook hook, void* argument) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  ui->onReady = hook;
  ui->hookArgument = argument;
  // The ready hook runs while the window is still hidden; what the controller has to tell
  // at start waits until the window is up.
  ClientNoticeAfterShow(ui->client);
  HWND window = CreateWindowExA(WS_EX_CLIENTEDGE, kMainWindowClass, MessageText(kMsgWindowTitle),
                                WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, NULL, NULL,
                                ui->instance, ui);
  CHECK(window != NULL);
  // Not inside WM_CREATE: a quit chosen in a box of the hook destroys the window, and one
  // destroyed while it is being created fails its creation. After such a quit the window
  // is gone and its WM_QUIT waits in the queue: the loop below takes it and returns.
  if (ui->onReady != NULL) ui->onReady(ui, ui->hookArgument);
  // mainWindow is NULL here only if a quit inside the hook destroyed the window; then nothing is
  // shown and the loop picks up the posted quit.
  if (ui->mainWindow != NULL) {
    ShowWindow(window, ui->showCommand);
    UpdateWindow(window);
    ClientShowSettingsNotice(ui->client);
  }
  MSG msg;
  for (;;) {
    BOOL got = GetMessageA(&msg, NULL, 0, 0);
    if (got == 0) return 0;
    // -1 is GetMessageA's error return, distinct from the 0 it gives for WM_QUIT.
    CHECK(got != -1);
    // Gives the panel its keyboard handling, such as Tab between controls; a message it handles is
    // not dispatched a second time.
    if (ui->mainPanel != NULL && IsDialogMessageA(ui->mainPanel, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

// Frees only the record; the windows and the Client it names are not touched.
void UiFree(void* ui) { free(ui); }

// One slot: a new call replaces the callback and argument of a timer still pending, so at most one
// callback is ever due.
void UiSetTimer(void* uiObject, int ms, UiTimerCallback callback, void* argument) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  CHECK(ui->mainWindow != NULL);
  ui->timerCallback = callback;
  ui->timerArgument = argument;
  ui->timerPending = 1;
  // The same id again replaces the pending timer and restarts its period.
  CHECK(SetTimer(ui->mainWindow, kUiTimerId, static_cast<UINT>(ms), NULL) != 0);
}

void UiCancelTimer(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  // Only a pending timer is killed; the window check lets this run after the window has been
  // destroyed.
  if (ui->timerPending != 1) return;
  ui->timerPending = 0;
  if (ui->mainWindow != NULL) KillTimer(ui->mainWindow, kUiTimerId);
}

// The panel is looked up before the starting test, so even kUiStatusStarting ends the program when
// the panel is gone.
void UiSetStatus(void* uiObject, int status) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  HWND icon = PanelItem(ui, kCtlStatusIcon);
  // Starting keeps the picture already shown, as the tray icon does.
  if (status == kUiStatusStarting) return;
  HICON picture = NULL;
  int id = StatusIconId(status);
  // An unknown status sends a NULL icon, which clears the picture.
  if (id != 0) {
    picture = LoadIconA(ui->instance, MAKEINTRESOURCEA(id));
    CHECK(picture != NULL);
  }
  SendMessageA(icon, STM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(picture));
}

void UiSetDetectedDevice(void* uiObject, const char* text) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  // A missing panel or a failed text update is fatal.
  CHECK(ui->mainPanel != NULL);
  CHECK(SetDlgItemTextA(ui->mainPanel, kCtlDetectedDevice, text));
}

void UiSetStatusText(void* uiObject, const char* text) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  CHECK(ui->mainWindow != NULL);
  // Tracking or a connection has started (a start once its adb requests are done): a
  // tracking failure after it is a new one, worth its box.
  if (text != NULL && (strcmp(text, MessageText(kMsgListeningForDevice)) == 0 ||
                       (strcmp(text, MessageText(kMsgStartingConnection)) == 0 &&
                        !ClientStartUnderWay(ui->client)))) {
    ui->trackingWarningShown = 0;
  }
  // Part 0 of the status bar created in OnCreate, reached through its control id.
  CHECK(SendDlgItemMessageA(ui->mainWindow, kCtlStatusBar, SB_SETTEXTA, 0,
                            reinterpret_cast<LPARAM>(text)) != FALSE);
}

void UiEnableStart(void* uiObject, bool enable) {
  // A NULL record is ignored; otherwise the window and the panel must both exist.
  if (uiObject == NULL) return;
  EnableCommand(static_cast<WindowUi*>(uiObject), kCmdStart, kCtlStart, enable);
}

void UiEnableStop(void* uiObject, bool enable) {
  if (uiObject == NULL) return;
  EnableCommand(static_cast<WindowUi*>(uiObject), kCmdStop, kCtlStop, enable);
}

void UiSetAutoConnectCheck(void* uiObject, bool checked) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  // Unlike the enable calls, either the panel or the window may be missing; whichever exists is
  // updated.
  if (ui == NULL) return;
  if (ui->mainPanel != NULL) {
    HWND box = GetDlgItem(ui->mainPanel, kCtlStartAutomatically);
    CHECK(box != NULL);
    SendMessageA(box, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  if (ui->mainWindow != NULL) {
    HMENU menu = GetMenu(ui->mainWindow);
    CHECK(menu != NULL);
    MENUITEMINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = MIIM_STATE;
    info.fState = checked ? MFS_CHECKED : 0;
    CHECK(SetMenuItemInfoA(menu, kCmdStartAutomatically, FALSE, &info));
  }
}

void UiHideWindow(void* uiObject) {
  ShowWindow(static_cast<WindowUi*>(uiObject)->mainWindow, SW_HIDE);
}

void UiShowWindow(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  ShowWindow(ui->mainWindow, SW_SHOW);
  CHECK(UpdateWindow(ui->mainWindow));
}

void UiCloseWindow(void* uiObject) {
  WindowUi* ui = static_cast<WindowUi*>(uiObject);
  CHECK(ui->mainWindow != NULL);
  // Sent, not posted: WM_CLOSE runs now, calls ClientQuit and destroys the window, so on return
  // mainWindow is NULL and the quit is queued.
  SendMessageA(ui->mainWindow, WM_CLOSE, 0, 0);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // NULL until WM_CREATE stores it; the messages a window gets before WM_CREATE fall to the
  // default branch, which does not use it.
  WindowUi* ui = g_mainWindowUi;
  switch (message) {
    case WM_CREATE:
      OnCreate(window, reinterpret_cast<const CREATESTRUCTA*>(lParam));
      return 0;
    case WM_DESTROY:
      // Clearing the handle tells the Ui operations the window is gone, and the posted quit ends
      // the loop in UiRun.
      CHECK(ui->mainWindow != NULL);
      ui->mainWindow = NULL;
      PostQuitMessage(0);
      return 0;
    case WM_SIZE:
      return 0;
    case WM_CLOSE:
      // The Client is told to quit while the window still exists; only then is the window
      // destroyed.
      ClientQuit(ui->client);
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      OnTimer(ui, wParam);
      return 0;
    case kTrayCallbackMessage:
      // With the tray record's default version, lParam holds the mouse message; mouse messages
      // other than these two get default handling.
      if (lParam == WM_LBUTTONDBLCLK) {
        ClientToggleTray(ui->client);
        return 0;
      }
      if (lParam == WM_RBUTTONDOWN) {
        ClientShowTrayMenu(ui->client);
        return 0;
      }
      return DefWindowProcA(window, message, wParam, lParam);
    case WM_COMMAND:
      OnCommand(ui, window, wParam, lParam);
      return 0;
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

INT_PTR CALLBACK MainPanelDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // The only message that carries the record; it also sets the panel's first picture and device
  // text, matching the status bar's starting text.
  if (message == WM_INITDIALOG) {
    WindowUi* ui = reinterpret_cast<WindowUi*>(lParam);
    g_panelUi = ui;
    CHECK(ui->mainPanel == NULL);
    ui->mainPanel = dialog;
    UiSetStatus(ui, kUiStatusIdle);
    UiSetDetectedDevice(ui, MessageText(kMsgDeviceNotDetected));
    // TRUE lets the dialog manager give the focus to the first control.
    return TRUE;
  }
  WindowUi* ui = g_panelUi;
  if (ui == NULL) return FALSE;
  if (message == WM_DESTROY) {
    CHECK(ui->mainPanel != NULL);
    ui->mainPanel = NULL;
    return TRUE;
  }
  // Only commands are handled; FALSE hands everything else to the dialog manager.
  if (message != WM_COMMAND) return FALSE;
  Client* client = ui->client;
  switch (LOWORD(wParam)) {
    case kCtlStart: ClientStart(client); return TRUE;
    case kCtlStop: ClientStop(client); return TRUE;
    case kCtlAbout: ClientShowAbout(client); return TRUE;
    case kCtlSettings: ClientShowSettings(client); return TRUE;
    case kCtlHideWindow: ClientToggleTray(client); return TRUE;
    case kCtlStartAutomatically: {
      HWND box = GetDlgItem(dialog, kCtlStartAutomatically);
      CHECK(box != NULL);
      // An automatic check box: it already shows its new state.
      ClientSetAutoConnect(client, SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED);
      ClientApplySettings(client);
      return TRUE;
    }
    default: return FALSE;
  }
}
