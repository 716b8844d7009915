/*
 * Stands in for the controller entry points the front end calls, all backed by the one global
 * record g_standIn. Each entry point ignores its Client pointer and works on g_standIn: it logs a
 * line under the mutex, and it answers, stores a value or calls back into the front end through
 * ui, as the record's fields configure. Tests set those fields, drive the real windows, then
 * compare Log(). A device-list refresh either swaps in devicesAfterRefresh at once or keeps its
 * callback until DeliverListing. The device reads flag readOutsideLock unless lockDepth is exactly
 * 1.
 */
#include "tests/gui/client_stand_in.h"

#include "gui/window_ui.h"

ClientStandIn g_standIn;

namespace {

// The entry points never dereference this pointer, so it only has to be non-null and stay the same
// across calls.
Client* const kClient = reinterpret_cast<Client*>(&g_standIn);

// An empty string gets a null data pointer and length 0. Any other view points into s, so it is
// valid only while s lives unchanged.
StrView View(const std::string& s) {
  return StrView{s.empty() ? nullptr : s.data(), static_cast<u32>(s.size())};
}

// The locals hold the storage the views point at, so they must outlive every Ui call below. checks
// is read in the order persists, poll, autostart, htc.
void ShowFields() {
  ClientStandIn& s = g_standIn;
  std::string defaultText = "(Default: 4081)";
  StrView d = View(defaultText), path = View(s.adbPath), name = View(s.deviceName);
  UiSetDefaultPortText(s.ui, &d);
  UiSetListenPortField(s.ui, s.listenPort);
  UiSetAdbPathField(s.ui, &path);
  UiSetAdbPersistsCheck(s.ui, s.checks[0]);
  UiSetAdbPollCheck(s.ui, s.checks[1]);
  UiSetAutostartCheck(s.ui, s.checks[2]);
  UiSetHtcCheck(s.ui, s.checks[3]);
  UiSetDeviceNameField(s.ui, &name);
}

}  // namespace

// Restores the same values as the member initializers and empties the log under the mutex; ui is
// left as it is.
void ClientStandIn::Reset() {
  ClearLog();
  adbPathAccepted = deviceNameAccepted = canStart = openDialogs = true;
  autoConnect = refreshReplaces = refreshHolds = readOutsideLock = false;
  heldReady = nullptr;
  heldArgument = nullptr;
  listenPort = 4081;
  adbPath = "C:\\tools\\adb.exe";
  deviceName.clear();
  checks[0] = false, checks[1] = true, checks[2] = false, checks[3] = true;
  devices.clear();
  devicesAfterRefresh.clear();
  settingsNotice.clear();
  noticeAfterShow = false;
  lockDepth = 0;
  retryWarning.clear();
  startUnderWay = false;
}

void ClientStandIn::Record(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex);
  log.push_back(line);
}

// Returns a copy, so a test can read it while the UI thread goes on recording.
std::vector<std::string> ClientStandIn::Log() {
  std::lock_guard<std::mutex> hold(mutex);
  return log;
}

void ClientStandIn::ClearLog() {
  std::lock_guard<std::mutex> hold(mutex);
  log.clear();
}

// heldReady is cleared before the call. A refresh started from inside ready can then hold its own
// callback without this one overwriting it, and a second DeliverListing returns false.
bool ClientStandIn::DeliverListing() {
  if (heldReady == nullptr) return false;
  devices = devicesAfterRefresh;
  DeviceListReady ready = heldReady;
  heldReady = nullptr;
  ready(heldArgument);
  return true;
}

Client* StandInClient() { return kClient; }

void ClientStart(Client*) { g_standIn.Record("Start"); }
// An empty retryWarning means tracking started (true); otherwise the warning is shown and the call
// fails.
bool ClientRetryTracking(Client*) {
  g_standIn.Record("RetryTracking");
  if (g_standIn.retryWarning.empty()) return true;
  UiShowTrackingWarning(g_standIn.ui, g_standIn.retryWarning.c_str());
  return false;
}
void ClientStop(Client*) { g_standIn.Record("Stop"); }
bool ClientStartUnderWay(Client*) { return g_standIn.startUnderWay; }
// Notes whether the main window still stood when the controller was told to quit.
void ClientQuit(Client*) {
  // IsWindow is false for a handle whose window has already been destroyed, so a torn-down main
  // window logs "Quit window=0".
  WindowUi* ui = static_cast<WindowUi*>(g_standIn.ui);
  bool window = ui != nullptr && ui->mainWindow != NULL && IsWindow(ui->mainWindow);
  g_standIn.Record(std::string("Quit window=") + (window ? "1" : "0"));
}
void ClientToggleTray(Client*) { g_standIn.Record("ToggleTray"); }
void ClientShowTrayMenu(Client*) {
  g_standIn.Record("ShowTrayMenu");
  UiShowTrayMenu(g_standIn.ui, g_standIn.canStart, g_standIn.autoConnect);
}
void ClientShowSettings(Client*) {
  g_standIn.Record("ShowSettings");
  if (g_standIn.openDialogs) UiShowSettings(g_standIn.ui);
}
void ClientShowAbout(Client*) {
  g_standIn.Record("ShowAbout");
  if (g_standIn.openDialogs) UiShowAbout(g_standIn.ui);
}

bool ClientSetAutoConnect(Client*, bool value) {
  g_standIn.Record(std::string("SetAutoConnect ") + (value ? "1" : "0"));
  g_standIn.autoConnect = value;
  UiSetAutoConnectCheck(g_standIn.ui, value);
  return true;
}
void ClientApplySettings(Client*) { g_standIn.Record("ApplySettings"); }
void ClientLoadSettingsDialog(Client*) {
  g_standIn.Record("LoadSettingsDialog");
  ShowFields();
}
void ClientRestoreDefaults(Client*) {
  g_standIn.Record("RestoreDefaults");
  ClientStandIn& s = g_standIn;
  s.listenPort = 4081;
  s.adbPath = "C:\\default\\adb.exe";
  s.deviceName.clear();
  for (bool& c : s.checks) c = false;
  ShowFields();
}
bool ClientSetListenPort(Client*, unsigned port) {
  g_standIn.Record("SetListenPort " + std::to_string(port));
  // Example: 0 and 65536 are refused, while 1 and 65535 pass and are shown back in the field.
  if (port < 1 || port > 65535) {
    // The controller's refusal, shown the way it shows it.
    UiShowSpareWarning2(g_standIn.ui, "listen port out of range (1 to 65535)");
    return false;
  }
  UiSetListenPortField(g_standIn.ui, port);
  return true;
}
bool ClientSetAdbPath(Client*, const StrView* path) {
  std::string text(path->data, path->length);
  g_standIn.Record("SetAdbPath " + text);
  // Neither branch stores the path into adbPath.
  if (!g_standIn.adbPathAccepted) {
    UiShowAdbPathWarning(g_standIn.ui, ("adb file not executable: " + text).c_str());
    return false;
  }
  return true;
}
// Logs "name 1" or "name 0" and always accepts; checks is not updated.
static bool SetCheck(const char* name, bool value) {
  g_standIn.Record(std::string(name) + (value ? " 1" : " 0"));
  return true;
}
bool ClientSetAdbPersists(Client*, bool value) { return SetCheck("SetAdbPersists", value); }
bool ClientSetAdbPoll(Client*, bool value) { return SetCheck("SetAdbPoll", value); }
bool ClientSetAutostartActivity(Client*, bool value) {
  return SetCheck("SetAutostartActivity", value);
}
bool ClientSetHtcEnabled(Client*, bool value) { return SetCheck("SetHtcEnabled", value); }
bool ClientSetDeviceName(Client*, const StrView* name) {
  std::string text(name->data, name->length);
  g_standIn.Record("SetDeviceName " + text);
  // A refused name leaves deviceName and the field as they were.
  if (!g_standIn.deviceNameAccepted) {
    // The controller's only reason to refuse a name, shown the way it shows it.
    UiShowDeviceNameWarning(g_standIn.ui, "device name too long");
    return false;
  }
  g_standIn.deviceName = text;
  UiSetDeviceNameField(g_standIn.ui, name);
  return true;
}

void ClientNoticeAfterShow(Client*) { g_standIn.noticeAfterShow = true; }
// Notes whether the main window was up when the notice came, and shows it as the
// controller does.
void ClientShowSettingsNotice(Client*) {
  ClientStandIn& s = g_standIn;
  // The notice is cleared before it is shown, so a second call finds it empty and does nothing.
  // "shown" reports whether the main window was visible, not merely whether it existed.
  if (s.settingsNotice.empty()) return;
  std::string notice = s.settingsNotice;
  s.settingsNotice.clear();
  WindowUi* ui = static_cast<WindowUi*>(s.ui);
  bool shown = ui != nullptr && ui->mainWindow != NULL && IsWindowVisible(ui->mainWindow);
  s.Record(std::string("SettingsNotice shown=") + (shown ? "1" : "0"));
  UiShowSpareWarning1(s.ui, notice.c_str());
}

void ClientRefreshDeviceList(Client*, DeviceListReady ready, void* argument) {
  g_standIn.Record("RefreshDeviceList");
  // refreshHolds wins over refreshReplaces. With neither set, ready is never called and devices
  // stays as it is.
  if (g_standIn.refreshHolds) {
    g_standIn.heldReady = ready;
    g_standIn.heldArgument = argument;
  } else if (g_standIn.refreshReplaces) {
    g_standIn.devices = g_standIn.devicesAfterRefresh;
    ready(argument);
  }
}
void ClientEndDeviceListing(Client*) {
  g_standIn.Record("EndDeviceListing");
  // Once the callback is dropped, a later DeliverListing returns false and calls nothing.
  g_standIn.heldReady = nullptr;
  g_standIn.heldArgument = nullptr;
}
void ClientLock(Client*) { ++g_standIn.lockDepth; }
void ClientUnlock(Client*) { --g_standIn.lockDepth; }
u32 ClientDeviceCount(const Client*) {
  // Depth 0 (unlocked) and nested locking both count as reading outside the lock.
  if (g_standIn.lockDepth != 1) g_standIn.readOutsideLock = true;
  return static_cast<u32>(g_standIn.devices.size());
}
StrView ClientDeviceSerial(const Client*, u32 index) {
  if (g_standIn.lockDepth != 1) g_standIn.readOutsideLock = true;
  // at() throws std::out_of_range for an index past the list's end instead of reading beyond it.
  return View(g_standIn.devices.at(index).serial);
}
StrView ClientDeviceState(const Client*, u32 index) {
  if (g_standIn.lockDepth != 1) g_standIn.readOutsideLock = true;
  return View(g_standIn.devices.at(index).state);
}
