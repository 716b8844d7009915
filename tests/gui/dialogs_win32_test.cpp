// Settings, Choose device and About, opened through the controller stand-in and driven
// the way a user drives them.
#include "tests/gui/gui_harness.h"  // windows.h first

#include <commctrl.h>

#include <algorithm>
#include <atomic>

#include "gui/dialogs.h"
#include "gui/resource_ids.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

bool Checked(HWND dialog, int id) {
  return SendTo(ItemOf(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::string Field(HWND dialog, int id) { return GuiTestText(ItemOf(dialog, id)); }

void SetField(HWND dialog, int id, const char* text) {
  SendTo(ItemOf(dialog, id), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

// Log lines from the first that starts with `from`.
std::vector<std::string> LogFrom(const std::string& from) {
  std::vector<std::string> log = g_standIn.Log(), out;
  bool on = false;
  for (const std::string& line : log) {
    on = on || line.rfind(from, 0) == 0;
    if (on) out.push_back(line);
  }
  return out;
}

std::string ListText(HWND list, int row, int column) {
  char text[256] = "";
  LVITEMA item = {};
  item.iSubItem = column;
  item.pszText = text;
  item.cchTextMax = sizeof text;
  SendTo(list, LVM_GETITEMTEXTA, row, reinterpret_cast<LPARAM>(&item));
  return text;
}

// Selects the row as a click on it would.
void SelectRow(HWND list, int row) {
  LVITEMA state = {};
  state.stateMask = LVIS_SELECTED;
  state.state = LVIS_SELECTED;
  SendTo(list, LVM_SETITEMSTATE, row, reinterpret_cast<LPARAM>(&state));
}

}  // namespace

class DialogTest : public GuiTest {
 protected:

  HWND OpenSettings() {
    PostTo(Panel(), WM_COMMAND, kCtlSettings, 0);
    return WaitForDialog("Settings");
  }
  HWND OpenChooser(HWND settings) {
    Press(settings, kCtlChooseDevice);
    return WaitForDialog("Choose device");
  }
  struct PortCase {
    const char* port;    // the field's text
    const char* handed;  // what the setter got; NULL for nothing
    bool taken;
  };
  // Settings opened, the port field set, OK: taken, or the range warning over Settings,
  // which then stays open with its values.
  void OkWithPortField(const PortCase& c) {
    SCOPED_TRACE(std::string("\"") + c.port + "\"");
    g_standIn.ClearLog();
    HWND settings = OpenSettings();
    ASSERT_NE(settings, nullptr);
    SetField(settings, kCtlListenPort, c.port);
    SetField(settings, kCtlDeviceName, "R58M123");
    Press(settings, IDOK);
    if (c.taken) {
      ASSERT_TRUE(WaitForNoDialog("Settings"));
      std::vector<std::string> log = LogFrom("SetListenPort");
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(std::string("SetListenPort ") + c.handed, log.front());
      EXPECT_EQ("ApplySettings", log.back());
      return;
    }
    ASSERT_NO_FATAL_FAILURE(ExpectErrorBoxOver(settings, "listen port out of range (1 to 65535)"));
    OnUi([] {});
    EXPECT_TRUE(IsWindowVisible(settings));
    EXPECT_EQ(settings, ui_->settingsDialog);
    if (c.handed != NULL) {
      EXPECT_THAT(LogFrom("SetListenPort"), ElementsAre(std::string("SetListenPort ") + c.handed));
    } else {
      EXPECT_THAT(g_standIn.Log(), ElementsAre("ShowSettings", "LoadSettingsDialog"));
    }
    EXPECT_EQ(c.port, Field(settings, kCtlListenPort));
    EXPECT_EQ("R58M123", Field(settings, kCtlDeviceName));
    Press(settings, IDCANCEL);
    ASSERT_TRUE(WaitForNoDialog("Settings"));
  }
  // An "Error!" box with the text, owned by the dialog; dismissed here.
  void ExpectErrorBoxOver(HWND owner, const std::string& text) {
    HWND box = WaitForDialog("Error!");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(text, BoxText(box));
    EXPECT_EQ(owner, GetWindow(box, GW_OWNER));
    Press(box, IDOK);
    ASSERT_TRUE(WaitForNoDialog("Error!"));
  }
};

TEST_F(DialogTest, SettingsOpensWithTheCurrentValuesAndItsLimits) {
  g_standIn.deviceName = "emulator-5554";
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(Main(), GetWindow(settings, GW_OWNER));
  EXPECT_FALSE(IsWindowEnabled(Main())) << "modal to the main window";
  EXPECT_EQ("4081", Field(settings, kCtlListenPort));
  EXPECT_EQ("C:\\tools\\adb.exe", Field(settings, kCtlAdbPath));
  EXPECT_EQ("emulator-5554", Field(settings, kCtlDeviceName));
  EXPECT_EQ("(Default: 4081)", Field(settings, kCtlDefaultPort));
  EXPECT_FALSE(Checked(settings, kCtlAdbPersists));
  EXPECT_TRUE(Checked(settings, kCtlAdbKeepAlive));
  EXPECT_FALSE(Checked(settings, kCtlAutostart));
  EXPECT_TRUE(Checked(settings, kCtlHtcSupport));
  EXPECT_EQ(5, SendTo(ItemOf(settings, kCtlListenPort), EM_GETLIMITTEXT, 0, 0));
  EXPECT_EQ(255, SendTo(ItemOf(settings, kCtlDeviceName), EM_GETLIMITTEXT, 0, 0));
  EXPECT_NE(0, GetWindowLongA(ItemOf(settings, kCtlAdbPath), GWL_STYLE) & ES_READONLY);
  EXPECT_NE(0, GetWindowLongA(ItemOf(settings, kCtlListenPort), GWL_STYLE) & ES_NUMBER);
  EXPECT_EQ(settings, ui_->settingsDialog);

  // Cancel applies nothing.
  Press(settings, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  EXPECT_THAT(LogFrom("ShowSettings"), ElementsAre("ShowSettings", "LoadSettingsDialog"));
  EXPECT_EQ(nullptr, ui_->settingsDialog);
  EXPECT_TRUE(IsWindowEnabled(Main()));
}

TEST_F(DialogTest, OkHandsEveryFieldToItsSetterInOrderThenApplies) {
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  SetField(settings, kCtlListenPort, "5037");
  SetField(settings, kCtlDeviceName, "R58M123");
  SendTo(ItemOf(settings, kCtlAutostart), BM_CLICK, 0, 0);
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  EXPECT_THAT(LogFrom("SetListenPort"),
              ElementsAre("SetListenPort 5037", "SetAdbPath C:\\tools\\adb.exe",
                          "SetAdbPersists 0", "SetAdbPoll 1", "SetAutostartActivity 1",
                          "SetHtcEnabled 1", "SetDeviceName R58M123", "ApplySettings"));
}

// The field's number goes over whole: one that is no port is refused over Settings, which
// stays open with what the user left in it; the ports at either end of the range are taken.
TEST_F(DialogTest, OkRefusesAListenPortOutsideOneTo65535OverSettings) {
  PortCase cases[] = {{"0", "0", false},
                      {"65536", "65536", false},
                      {"99999", "99999", false},
                      {"123456789012345678901234567890", "4294967295", false},
                      {"1", "1", true},
                      {"65535", "65535", true}};
  for (const PortCase& c : cases) ASSERT_NO_FATAL_FAILURE(OkWithPortField(c));
  // With the dialog closed the same warning stands over the main window.
  OnUiAsync([&] { UiShowSpareWarning2(ui_, "listen port out of range (1 to 65535)"); });
  ASSERT_NO_FATAL_FAILURE(ExpectErrorBoxOver(Main(), "listen port out of range (1 to 65535)"));
}

// Text that is no whole number (a field left empty, or a paste, which the field's
// digits-only style does not stop) gets the same warning without reaching the setter;
// blanks at either end of a number are dropped.
TEST_F(DialogTest, OkRefusesAPortFieldThatIsNoWholeNumberOverSettings) {
  PortCase cases[] = {{"", NULL, false},      {"40a1", NULL, false}, {"7x", NULL, false},
                      {"8 0", NULL, false},   {"-80", NULL, false},  {" 80", "80", true},
                      {"\t080  ", "80", true}};
  for (const PortCase& c : cases) ASSERT_NO_FATAL_FAILURE(OkWithPortField(c));
}

// A text longer than the controller takes is handed over whole for the controller to
// refuse, never cut to a length it would accept.
TEST_F(DialogTest, OkHandsLongerTextsOverWhole) {
  g_standIn.adbPath = "C:\\" + std::string(397, 'p');
  g_standIn.deviceName = std::string(300, 'd');
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  EXPECT_THAT(LogFrom("SetAdbPath"),
              ElementsAre("SetAdbPath " + g_standIn.adbPath, "SetAdbPersists 0", "SetAdbPoll 1",
                          "SetAutostartActivity 0", "SetHtcEnabled 1",
                          "SetDeviceName " + g_standIn.deviceName, "ApplySettings"));
}

// An empty port field is refused (above); an empty device field keeps the setting.
TEST_F(DialogTest, AnEmptyDeviceFieldKeepsItsSetting) {
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  SetField(settings, kCtlDeviceName, "");
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  std::vector<std::string> log = LogFrom("SetAdbPath");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("ApplySettings", log.back());
  for (const std::string& line : g_standIn.Log()) {
    EXPECT_EQ(std::string::npos, line.find("SetDeviceName"));
  }
}

TEST_F(DialogTest, RefusedAdbPathWarnsOverSettingsWhichStaysOpen) {
  g_standIn.adbPathAccepted = false;
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  Press(settings, IDOK);
  ASSERT_NO_FATAL_FAILURE(
      ExpectErrorBoxOver(settings, "adb file not executable: C:\\tools\\adb.exe"));
  Sleep(200);
  EXPECT_TRUE(IsWindowVisible(settings));
  EXPECT_THAT(LogFrom("SetListenPort"), ElementsAre("SetListenPort 4081", "SetAdbPath C:\\tools\\adb.exe"));
  // With the dialog closed the same warning has no owner.
  Press(settings, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  OnUiAsync([&] { UiShowAdbPathWarning(ui_, "path too long"); });
  HWND box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(nullptr, GetWindow(box, GW_OWNER));
  Press(box, IDOK);
}

TEST_F(DialogTest, RefusedDeviceNameWarnsOverSettingsWhichStaysOpenWithItsValues) {
  g_standIn.deviceNameAccepted = false;
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  SetField(settings, kCtlListenPort, "5555");
  SetField(settings, kCtlDeviceName, "R58M-refused");
  SendTo(ItemOf(settings, kCtlAutostart), BM_CLICK, 0, 0);
  Press(settings, IDOK);
  ASSERT_NO_FATAL_FAILURE(ExpectErrorBoxOver(settings, "device name too long"));
  OnUi([] {});
  EXPECT_TRUE(IsWindowVisible(settings));
  EXPECT_EQ(settings, ui_->settingsDialog);
  // Nothing was applied and every field still shows what the user left in it.
  EXPECT_THAT(LogFrom("SetListenPort"),
              ElementsAre("SetListenPort 5555", "SetAdbPath C:\\tools\\adb.exe",
                          "SetAdbPersists 0", "SetAdbPoll 1", "SetAutostartActivity 1",
                          "SetHtcEnabled 1", "SetDeviceName R58M-refused"));
  EXPECT_EQ("5555", Field(settings, kCtlListenPort));
  EXPECT_EQ("C:\\tools\\adb.exe", Field(settings, kCtlAdbPath));
  EXPECT_EQ("R58M-refused", Field(settings, kCtlDeviceName));
  EXPECT_FALSE(Checked(settings, kCtlAdbPersists));
  EXPECT_TRUE(Checked(settings, kCtlAdbKeepAlive));
  EXPECT_TRUE(Checked(settings, kCtlAutostart));
  EXPECT_TRUE(Checked(settings, kCtlHtcSupport));
  // The dialog still works: accepted, the same OK applies and closes it.
  g_standIn.deviceNameAccepted = true;
  g_standIn.ClearLog();
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  std::vector<std::string> log = g_standIn.Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ("SetDeviceName R58M-refused", log[log.size() - 2]);
  EXPECT_EQ("ApplySettings", log.back());
}

// A device name and an adb path exactly as long as the controller keeps them (256 and 259
// characters) go over whole when OK reads the fields back.
TEST_F(DialogTest, OkHandsOverNamesAndPathsAtTheirLimitWhole) {
  g_standIn.deviceName = std::string(255, 'n') + "N";
  g_standIn.adbPath = "C:\\" + std::string(248, 'p') + "\\adb.exe";
  ASSERT_EQ(256u, g_standIn.deviceName.size());
  ASSERT_EQ(259u, g_standIn.adbPath.size());
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  ASSERT_EQ(g_standIn.deviceName, Field(settings, kCtlDeviceName));
  ASSERT_EQ(g_standIn.adbPath, Field(settings, kCtlAdbPath));
  std::string name = g_standIn.deviceName, path = g_standIn.adbPath;
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  std::vector<std::string> log = LogFrom("SetAdbPath");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ("SetAdbPath " + path, log.front());
  EXPECT_EQ(1u, std::count(log.begin(), log.end(), "SetDeviceName " + name))
      << ::testing::PrintToString(log);
  EXPECT_EQ("ApplySettings", log.back());
}

TEST_F(DialogTest, DefaultsFillTheFieldsAndTheDialogStays) {
  g_standIn.deviceName = "abc";
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  Press(settings, kCtlDefaults);
  ASSERT_TRUE(WaitUntil([&] { return Field(settings, kCtlDeviceName).empty(); }));
  EXPECT_EQ("C:\\default\\adb.exe", Field(settings, kCtlAdbPath));
  EXPECT_FALSE(Checked(settings, kCtlHtcSupport));
  EXPECT_TRUE(IsWindowVisible(settings));
  Press(settings, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  EXPECT_THAT(LogFrom("RestoreDefaults"), ElementsAre("RestoreDefaults"));
}

TEST_F(DialogTest, FieldOperationsDoNothingWhileSettingsIsClosed) {
  // Called with and without a front-end object, as the auto-connect toggles and the
  // console's early setters do.
  OnUi([&] {
    StrView v = {"x", 1};
    for (void* ui : {static_cast<void*>(ui_), static_cast<void*>(nullptr)}) {
      UiSetDefaultPortText(ui, &v);
      UiSetListenPortField(ui, 1);
      UiSetAdbPathField(ui, &v);
      UiSetDeviceNameField(ui, &v);
      UiSetAdbPersistsCheck(ui, true);
      UiSetAdbPollCheck(ui, true);
      UiSetAutostartCheck(ui, true);
      UiSetHtcCheck(ui, true);
    }
  });
  EXPECT_EQ(nullptr, ui_->settingsDialog);
}

TEST_F(DialogTest, ASecondSettingsRequestRaisesTheOpenOneAndLeavesItsFields) {
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  SetField(settings, kCtlDeviceName, "typed");
  // The tray menu still reaches the main window while Settings disables it.
  // A sent message goes before a posted one: the request is waited for, not slept on.
  std::atomic<bool> asked{false};
  OnUiAsync([&] {
    ClientShowSettings(StandInClient());
    asked = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); })) << "the second request did not run";
  OnUi([] {});
  EXPECT_EQ(1u, Dialogs("Settings").size());
  EXPECT_EQ("typed", Field(settings, kCtlDeviceName));
  EXPECT_EQ(settings, ui_->settingsDialog);
  // It still works: OK hands over what was typed.
  Press(settings, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
  EXPECT_THAT(LogFrom("SetDeviceName"), ElementsAre("SetDeviceName typed", "ApplySettings"));
}

TEST_F(DialogTest, ChooserListsEachDeviceWithItsOwnStateAndHandsTheChoiceOver) {
  g_standIn.devices = {{"emu-b", "offline"}, {"emu-a", "device"}};
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  HWND chooser = OpenChooser(settings);
  ASSERT_NE(chooser, nullptr);
  EXPECT_EQ(settings, GetWindow(chooser, GW_OWNER));
  HWND list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_EQ(2, SendTo(list, LVM_GETITEMCOUNT, 0, 0));
  // Sorted by name; each row keeps its device's state.
  EXPECT_EQ("emu-a", ListText(list, 0, 0));
  EXPECT_EQ("device", ListText(list, 0, 1));
  EXPECT_EQ("emu-b", ListText(list, 1, 0));
  EXPECT_EQ("offline", ListText(list, 1, 1));
  EXPECT_FALSE(g_standIn.readOutsideLock);
  EXPECT_EQ(0, g_standIn.lockDepth);
  RECT client;
  GetClientRect(list, &client);
  EXPECT_EQ(client.right * 8 / 10, SendTo(list, LVM_GETCOLUMNWIDTH, 0, 0));
  EXPECT_EQ(client.right * 2 / 10, SendTo(list, LVM_GETCOLUMNWIDTH, 1, 0));
  char title[32] = "";
  LVCOLUMNA column = {};
  column.mask = LVCF_TEXT;
  column.pszText = title;
  column.cchTextMax = sizeof title;
  SendTo(list, LVM_GETCOLUMNA, 1, reinterpret_cast<LPARAM>(&column));
  EXPECT_STREQ("Type", title);

  // Nothing selected: a box over the chooser, which stays.
  Press(chooser, IDOK);
  ASSERT_NO_FATAL_FAILURE(ExpectErrorBoxOver(chooser, "No device selected"));
  EXPECT_TRUE(IsWindowVisible(chooser));

  SelectRow(list, 1);
  Press(chooser, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Choose device"));
  EXPECT_EQ("emu-b", Field(settings, kCtlDeviceName));
  EXPECT_THAT(LogFrom("RefreshDeviceList"),
              ElementsAre("RefreshDeviceList", "SetDeviceName emu-b", "EndDeviceListing"));
  EXPECT_EQ(nullptr, ui_->chooseDeviceDialog);
  Press(settings, IDCANCEL);
}

// The state from the adb server is only shown: its control characters appear as escapes.
// The serial column holds the name that the choice hands over, which is the device's own.
TEST_F(DialogTest, TheChooserShowsAStatesControlCharactersAsEscapes) {
  g_standIn.devices = {{"emu\x1b[31m", "dev\x1b]0;X\x07ice\x7f"}};
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  HWND chooser = OpenChooser(settings);
  ASSERT_NE(chooser, nullptr);
  HWND list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_EQ(1, SendTo(list, LVM_GETITEMCOUNT, 0, 0));
  EXPECT_EQ("dev\\x1b]0;X\\x07ice\\x7f", ListText(list, 0, 1));
  SelectRow(list, 0);
  Press(chooser, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Choose device"));
  EXPECT_THAT(LogFrom("SetDeviceName"),
              ElementsAre("SetDeviceName emu\x1b[31m", "EndDeviceListing"));
  Press(settings, IDCANCEL);
}

// A serial as long as the controller's device name goes over whole; a longer one is still
// handed over too long for it, never cut to a name it would take.
TEST_F(DialogTest, TheChosenSerialGoesOverWholeAtTheControllersLimit) {
  struct Row {
    const char* what;
    size_t length;
    size_t handedOver;
  } rows[] = {{"at the limit", 256, 256}, {"beyond it", 300, 257}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_standIn.ClearLog();
    std::string serial(row.length, 's');
    g_standIn.devices = {{serial, "device"}};
    HWND settings = OpenSettings();
    ASSERT_NE(settings, nullptr);
    HWND chooser = OpenChooser(settings);
    ASSERT_NE(chooser, nullptr);
    SelectRow(ItemOf(chooser, kCtlDeviceList), 0);
    Press(chooser, IDOK);
    ASSERT_TRUE(WaitForNoDialog("Choose device"));
    EXPECT_THAT(LogFrom("SetDeviceName"),
                ElementsAre("SetDeviceName " + serial.substr(0, row.handedOver),
                            "EndDeviceListing"));
    Press(settings, IDCANCEL);
    ASSERT_TRUE(WaitForNoDialog("Settings"));
  }
}

TEST_F(DialogTest, ARefusedChoiceShowsListViewSelectErrorAndTheChooserCloses) {
  g_standIn.devices = {{"emu-a", "device"}};
  g_standIn.deviceName = "before";
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  HWND chooser = OpenChooser(settings);
  ASSERT_NE(chooser, nullptr);
  HWND list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_EQ(1, SendTo(list, LVM_GETITEMCOUNT, 0, 0));
  g_standIn.deviceNameAccepted = false;
  SelectRow(list, 0);
  Press(chooser, IDOK);
  // The controller's own warning goes over Settings, then the chooser's box over itself.
  HWND warning = WaitForDialog("Error!");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ("device name too long", BoxText(warning));
  EXPECT_EQ(settings, GetWindow(warning, GW_OWNER));
  Press(warning, IDOK);
  // The chooser's box follows at once, so "Error!" never goes away in between.
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(warning); }));
  ASSERT_NO_FATAL_FAILURE(ExpectErrorBoxOver(chooser, "List view select error"));
  // Then the chooser closes all the same; Settings stays with the name it had.
  ASSERT_TRUE(WaitForNoDialog("Choose device"));
  OnUi([] {});
  EXPECT_EQ(nullptr, ui_->chooseDeviceDialog);
  EXPECT_TRUE(IsWindowVisible(settings));
  EXPECT_EQ(settings, ui_->settingsDialog);
  EXPECT_EQ("before", Field(settings, kCtlDeviceName));
  EXPECT_EQ("before", g_standIn.deviceName);
  EXPECT_THAT(LogFrom("RefreshDeviceList"),
              ElementsAre("RefreshDeviceList", "SetDeviceName emu-a", "EndDeviceListing"));
  EXPECT_TRUE(Dialogs("Error!").empty());
  Press(settings, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
}

TEST_F(DialogTest, RefreshShowsTheControllersListAfresh) {
  g_standIn.devices = {{"one", "device"}};
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  HWND chooser = OpenChooser(settings);
  ASSERT_NE(chooser, nullptr);
  HWND list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_EQ(1, SendTo(list, LVM_GETITEMCOUNT, 0, 0));
  g_standIn.refreshReplaces = true;
  g_standIn.devicesAfterRefresh = {{"zz", "unauthorized"}, {"two", "device"}, {"one", "offline"}};
  Press(chooser, kCtlRefresh);
  ASSERT_TRUE(WaitUntil([&] { return SendTo(list, LVM_GETITEMCOUNT, 0, 0) == 3; }));
  EXPECT_EQ("one", ListText(list, 0, 0));
  EXPECT_EQ("offline", ListText(list, 0, 1));
  EXPECT_EQ("zz", ListText(list, 2, 0));
  EXPECT_EQ("unauthorized", ListText(list, 2, 1));
  Press(chooser, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Choose device"));
  EXPECT_EQ(std::string::npos, Field(settings, kCtlDeviceName).find("one"));
  Press(settings, IDCANCEL);
}

// The chooser shows the controller's list at once; the listing's list fills the rows when
// it comes, the selected device still selected; closing the chooser ends its listing.
TEST_F(DialogTest, TheChooserOpensAtOnceAndItsRowsFillWhenTheListingComes) {
  g_standIn.devices = {{"emu-b", "device"}};
  g_standIn.refreshHolds = true;
  g_standIn.devicesAfterRefresh = {{"emu-c", "device"}, {"emu-b", "offline"}, {"emu-a", "device"}};
  HWND settings = OpenSettings();
  ASSERT_NE(settings, nullptr);
  g_standIn.ClearLog();
  HWND chooser = OpenChooser(settings);
  ASSERT_NE(chooser, nullptr);
  HWND list = ItemOf(chooser, kCtlDeviceList);
  ASSERT_EQ(1, SendTo(list, LVM_GETITEMCOUNT, 0, 0));
  EXPECT_EQ("emu-b", ListText(list, 0, 0));
  SelectRow(list, 0);

  bool delivered = false;
  OnUi([&] { delivered = g_standIn.DeliverListing(); });
  ASSERT_TRUE(delivered) << "the chooser asked for no listing";
  ASSERT_TRUE(WaitUntil([&] { return SendTo(list, LVM_GETITEMCOUNT, 0, 0) == 3; }))
      << "the rows did not fill";
  EXPECT_EQ("emu-b", ListText(list, 1, 0));
  EXPECT_EQ("offline", ListText(list, 1, 1));
  EXPECT_EQ(0, SendTo(list, LVM_GETITEMSTATE, 0, LVIS_SELECTED));
  EXPECT_NE(0, SendTo(list, LVM_GETITEMSTATE, 1, LVIS_SELECTED)) << "the selection is lost";
  EXPECT_FALSE(g_standIn.readOutsideLock);

  // A Refresh asks again; closing the chooser before its list comes ends that listing.
  Press(chooser, kCtlRefresh);
  ASSERT_TRUE(WaitUntil([&] { return g_standIn.Log().size() == 2; }));
  Press(chooser, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Choose device"));
  OnUi([&] { delivered = g_standIn.DeliverListing(); });
  EXPECT_FALSE(delivered) << "a listing of the closed chooser was left to tell it";
  EXPECT_THAT(g_standIn.Log(),
              ElementsAre("RefreshDeviceList", "RefreshDeviceList", "EndDeviceListing"));
  Press(settings, IDCANCEL);
  ASSERT_TRUE(WaitForNoDialog("Settings"));
}

TEST_F(DialogTest, AboutShowsTheBannerAndVersionAndLeavesNoBitmapBehind) {
  HBITMAP first = NULL;
  for (int round = 0; round < 2; ++round) {
    PostTo(Panel(), WM_COMMAND, kCtlAbout, 0);
    HWND about = WaitForDialog("About");
    ASSERT_NE(about, nullptr);
    HBITMAP shown = reinterpret_cast<HBITMAP>(
        SendTo(ItemOf(about, kCtlAboutPicture), STM_GETIMAGE, IMAGE_BITMAP, 0));
    ASSERT_NE(shown, nullptr) << "round " << round;
    BITMAP info = {};
    ASSERT_NE(0, GetObjectA(ui_->aboutPicture, sizeof info, &info));
    EXPECT_EQ(302, info.bmWidth);
    EXPECT_EQ(77, info.bmHeight);
    std::string text = Field(about, kCtlAboutText);
    EXPECT_THAT(text, HasSubstr("version 1.11d"));
    EXPECT_EQ("", Field(about, kCtlAboutFooter));
    EXPECT_FALSE(IsWindowVisible(ItemOf(about, kCtlAboutUpdate)));
    HBITMAP kept = ui_->aboutPicture;
    if (round == 0) first = kept;
    // Esc the first time, OK the second.
    if (round == 0) {
      PostTo(about, WM_COMMAND, IDCANCEL, 0);
    } else {
      Press(about, IDOK);
    }
    ASSERT_TRUE(WaitForNoDialog("About"));
    OnUi([] {});
    EXPECT_EQ(0u, GetObjectType(kept)) << "the kept bitmap is deleted";
    EXPECT_EQ(nullptr, ui_->aboutPicture);
  }
  EXPECT_NE(nullptr, first);
}

TEST_F(DialogTest, ASecondAboutRequestKeepsTheOneDialog) {
  PostTo(Panel(), WM_COMMAND, kCtlAbout, 0);
  HWND about = WaitForDialog("About");
  ASSERT_NE(about, nullptr);
  HBITMAP kept = ui_->aboutPicture;
  std::atomic<bool> asked{false};
  OnUiAsync([&] {
    ClientShowAbout(StandInClient());
    asked = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return asked.load(); })) << "the second request did not run";
  OnUi([] {});
  EXPECT_EQ(1u, Dialogs("About").size());
  EXPECT_EQ(kept, ui_->aboutPicture);
  EXPECT_NE(0u, GetObjectType(kept));
  Press(about, IDOK);
  ASSERT_TRUE(WaitForNoDialog("About"));
}
