// The main window, panel, menu bar, status bar and one-shot timer, driven in process over
// the controller stand-in.
#include "tests/gui/gui_harness.h"  // windows.h first

#include <commctrl.h>

#include "gui/resource_ids.h"
#include "gui/window_ui.h"
#include "support/thread.h"
#include "tests/support/window_search.h"

namespace {

using ::testing::ElementsAre;

UINT MenuState(HWND main, UINT command) {
  return GetMenuState(GetMenu(main), command, MF_BYCOMMAND);
}

HICON Icon(int id) { return LoadIconA(GetModuleHandleA(NULL), MAKEINTRESOURCEA(id)); }

HICON ShownStatusIcon(HWND panel) {
  return reinterpret_cast<HICON>(
      SendTo(ItemOf(panel, kCtlStatusIcon), STM_GETIMAGE, IMAGE_ICON, 0));
}

// Records the calls of the timer callbacks, on the UI thread.
std::vector<std::string> g_timerCalls;
void TimerA(void*) { g_timerCalls.push_back("A"); }
void TimerB(void*) { g_timerCalls.push_back("B"); }

}  // namespace

// What the controller's load has to tell the user comes once the window is up, not inside
// the ready hook while it is still hidden.
class StartNoticeTest : public GuiTest {
 protected:
  StartNoticeTest() {
    startNotice_ = "Settings file could not be read.\n\nThe defaults are used, and the file is "
                   "left as it is.";
  }
};

TEST_F(StartNoticeTest, ComesOnceInABoxOverTheShownMainWindow) {
  HWND box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Main(), GetWindow(box, GW_OWNER));
  EXPECT_EQ(startNotice_, BoxText(box));
  Press(box, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Error!"));
  OnUi([] {});
  EXPECT_TRUE(g_standIn.noticeAfterShow);
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready", "SettingsNotice shown=1"));
}

TEST_F(GuiTest, MainWindowIsTheFixedSizePanelWindowAndReadyRanOnceBeforeItShowed) {
  char cls[64] = "";
  GetClassNameA(Main(), cls, sizeof cls);
  EXPECT_STREQ("CLIENT_MAIN", cls);
  EXPECT_EQ("Tovra", Text(Main()));
  LONG style = GetWindowLongA(Main(), GWL_STYLE);
  EXPECT_EQ(WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
            style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
  EXPECT_NE(0, GetWindowLongA(Main(), GWL_EXSTYLE) & WS_EX_CLIENTEDGE);
  EXPECT_EQ(1, hookCalls_.load());
  EXPECT_FALSE(visibleInHook_.load()) << "the ready hook must run before the first show";

  // Window size: the panel's width, and its height plus three menu-bar heights.
  RECT window, panel;
  GetWindowRect(Main(), &window);
  GetClientRect(Panel(), &panel);
  EXPECT_EQ(panel.right, window.right - window.left);
  EXPECT_EQ(panel.bottom + 3 * GetSystemMetrics(SM_CYMENU), window.bottom - window.top);

  HWND bar = ItemOf(Main(), kCtlStatusBar);
  ASSERT_NE(bar, nullptr);
  GetClassNameA(bar, cls, sizeof cls);
  EXPECT_STREQ("msctls_statusbar32", cls);
  OnUi([&] { UiSetStatusText(ui_, "Listening for device"); });
  char text[128] = "";
  SendTo(bar, SB_GETTEXTA, 0, reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ("Listening for device", text);
  OnUi([&] { UiSetDetectedDevice(ui_, "Device not detected"); });
  EXPECT_EQ("Device not detected", Text(PanelItem(kCtlDetectedDevice)));
}

TEST_F(GuiTest, StatusIconFollowsTheStatusStartingKeepsItAndOthersClearIt) {
  EXPECT_EQ(Icon(kIconIdle), ShownStatusIcon(Panel())) << "the panel starts idle";
  struct Case {
    int status;
    HICON expected;
  };
  const Case cases[] = {
      {kUiStatusActive, Icon(kIconActive)}, {kUiStatusStarting, Icon(kIconActive)},
      {kUiStatusReady, Icon(kIconReady)},   {kUiStatusStarting, Icon(kIconReady)},
      {kUiStatusIdle, Icon(kIconIdle)},     {7, NULL},
      {kUiStatusReady, Icon(kIconReady)},   {-1, NULL},
  };
  for (const Case& c : cases) {
    OnUi([&] { UiSetStatus(ui_, c.status); });
    EXPECT_EQ(c.expected, ShownStatusIcon(Panel())) << "status " << c.status;
  }
  // The three pictures are distinct resources.
  EXPECT_NE(Icon(kIconActive), Icon(kIconReady));
  EXPECT_NE(Icon(kIconReady), Icon(kIconIdle));
}

TEST_F(GuiTest, StartAndStopAvailabilityReachesButtonAndMenuItem) {
  struct Case {
    bool start, stop;
  };
  for (Case c : {Case{true, false}, Case{false, true}, Case{false, false}, Case{true, true}}) {
    OnUi([&] {
      UiEnableStart(ui_, c.start);
      UiEnableStop(ui_, c.stop);
    });
    EXPECT_EQ(c.start, IsWindowEnabled(PanelItem(kCtlStart)) != FALSE);
    EXPECT_EQ(c.stop, IsWindowEnabled(PanelItem(kCtlStop)) != FALSE);
    EXPECT_EQ(c.start ? 0u : static_cast<UINT>(MF_GRAYED), MenuState(Main(), kCmdStart) & MF_GRAYED);
    EXPECT_EQ(c.stop ? 0u : static_cast<UINT>(MF_GRAYED), MenuState(Main(), kCmdStop) & MF_GRAYED);
  }
  // Without a front-end object (the console's early setters) nothing happens.
  OnUi([&] { UiEnableStart(nullptr, false); });
  EXPECT_TRUE(IsWindowEnabled(PanelItem(kCtlStart)));
}

TEST_F(GuiTest, AutoConnectBoxAndMenuItemEachFlipOnceAndAgree) {
  auto boxChecked = [&] {
    return SendTo(PanelItem(kCtlStartAutomatically), BM_GETCHECK, 0, 0) == BST_CHECKED;
  };
  auto menuChecked = [&] { return (MenuState(Main(), kCmdStartAutomatically) & MF_CHECKED) != 0; };
  ASSERT_FALSE(boxChecked());
  ASSERT_FALSE(menuChecked());

  SendTo(PanelItem(kCtlStartAutomatically), BM_CLICK, 0, 0);  // the panel's box
  EXPECT_TRUE(boxChecked());
  EXPECT_TRUE(menuChecked());
  PostTo(Main(), WM_COMMAND, kCmdStartAutomatically, 0);  // File > Start Automatically
  ASSERT_TRUE(WaitUntil([&] { return g_standIn.Log().size() >= 5; }));
  EXPECT_FALSE(boxChecked());
  EXPECT_FALSE(menuChecked());
  SendTo(PanelItem(kCtlStartAutomatically), BM_CLICK, 0, 0);
  EXPECT_TRUE(boxChecked());
  EXPECT_TRUE(menuChecked());
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready", "SetAutoConnect 1", "ApplySettings",
                                           "SetAutoConnect 0", "ApplySettings",
                                           "SetAutoConnect 1", "ApplySettings"));
}

TEST_F(GuiTest, MenuCommandsAndPanelButtonsReachTheController) {
  g_standIn.openDialogs = false;
  struct Case {
    HWND target;
    int id;
    const char* call;
  };
  const Case cases[] = {
      {Main(), kCmdStart, "Start"},           {Main(), kCmdStop, "Stop"},
      {Main(), kCmdSettings, "ShowSettings"}, {Main(), kCmdAbout, "ShowAbout"},
      {Main(), kCmdShowHide, "ToggleTray"},   {Panel(), kCtlStart, "Start"},
      {Panel(), kCtlStop, "Stop"},            {Panel(), kCtlAbout, "ShowAbout"},
      {Panel(), kCtlSettings, "ShowSettings"}, {Panel(), kCtlHideWindow, "ToggleTray"},
  };
  for (const Case& c : cases) {
    g_standIn.ClearLog();
    // A notification code in the high word does not matter.
    SendTo(c.target, WM_COMMAND, MAKEWPARAM(c.id, BN_CLICKED), 0);
    EXPECT_THAT(g_standIn.Log(), ElementsAre(c.call)) << "command " << c.id;
  }
  // The tray icon's clicks.
  g_standIn.ClearLog();
  SendTo(Main(), WM_USER, 0, WM_LBUTTONDBLCLK);
  SendTo(Main(), WM_USER, 0, WM_MOUSEMOVE);
  EXPECT_THAT(g_standIn.Log(), ElementsAre("ToggleTray"));
}

TEST_F(GuiTest, ExitAndTheCloseBoxQuitTheControllerBeforeTheWindowGoes) {
  PostTo(Main(), WM_COMMAND, kCmdExit, 0);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready", "Quit window=1"));
  EXPECT_EQ(0, runResult_);
  EXPECT_EQ(nullptr, ui_->mainWindow);
  EXPECT_EQ(nullptr, ui_->mainPanel);
}

TEST_F(GuiTest, CloseBoxQuitsLikeExit) {
  PostTo(Main(), WM_SYSCOMMAND, SC_CLOSE, 0);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready", "Quit window=1"));
}

TEST_F(GuiTest, CloseWindowReturnsOnlyOnceTheWindowIsDestroyed) {
  HWND main = Main();
  bool goneOnReturn = false;
  OnUi([&] {
    UiCloseWindow(ui_);
    goneOnReturn = ui_->mainWindow == NULL && !IsWindow(main);
  });
  EXPECT_TRUE(goneOnReturn);
  ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }));
  // Once the window is gone a cancel only clears the flag.
  ui_->timerPending = 1;
  UiCancelTimer(ui_);
  EXPECT_EQ(0, ui_->timerPending);
}

TEST_F(GuiTest, OneShotTimerRunsOnceAndANewRequestOrACancelDropsThePendingOne) {
  g_timerCalls.clear();
  OnUi([&] { UiSetTimer(ui_, 30, TimerA, nullptr); });
  EXPECT_EQ(1, ui_->timerPending);
  ASSERT_TRUE(WaitUntil([&] { return ui_->timerPending == 0; }));
  Sleep(200);
  std::vector<std::string> calls;
  OnUi([&] { calls = g_timerCalls; });
  EXPECT_THAT(calls, ElementsAre("A")) << "one shot";

  // A request while one is pending replaces it.
  OnUi([&] {
    g_timerCalls.clear();
    UiSetTimer(ui_, 200, TimerA, nullptr);
    UiSetTimer(ui_, 30, TimerB, nullptr);
  });
  ASSERT_TRUE(WaitUntil([&] { return ui_->timerPending == 0; }));
  Sleep(300);  // past the time of the replaced one
  OnUi([&] { calls = g_timerCalls; });
  EXPECT_THAT(calls, ElementsAre("B"));

  // A cancel drops it; a cancel with nothing pending changes nothing.
  OnUi([&] {
    g_timerCalls.clear();
    UiCancelTimer(ui_);
    UiSetTimer(ui_, 30, TimerA, nullptr);
    UiCancelTimer(ui_);
  });
  EXPECT_EQ(0, ui_->timerPending);
  Sleep(200);
  OnUi([&] { calls = g_timerCalls; });
  EXPECT_TRUE(calls.empty());
}

namespace {
int g_rearms = 0;
WindowUi* g_timerUi = nullptr;
void Rearming(void*) {
  g_timerCalls.push_back(g_timerUi->timerPending ? "pending" : "clear");
  if (++g_rearms < 3) UiSetTimer(g_timerUi, 20, Rearming, nullptr);
}
}  // namespace

TEST_F(GuiTest, TimerCallbackCanArmTheTimerAgainAndTimersRunWhileHidden) {
  g_timerCalls.clear();
  g_rearms = 0;
  g_timerUi = ui_;
  OnUi([&] {
    UiHideWindow(ui_);
    UiSetTimer(ui_, 20, Rearming, nullptr);
  });
  EXPECT_FALSE(IsWindowVisible(Main()));
  ASSERT_TRUE(WaitUntil([&] {
    int n = 0;
    OnUi([&] { n = g_rearms; });
    return n == 3;
  }));
  std::vector<std::string> calls;
  OnUi([&] { calls = g_timerCalls; });
  EXPECT_THAT(calls, ElementsAre("clear", "clear", "clear"));
  OnUi([&] { UiShowWindow(ui_); });
  EXPECT_TRUE(IsWindowVisible(Main()));
}

TEST_F(GuiTest, TabMovesThroughThePanelInTemplateOrder) {
  OnUi([&] {
    SetForegroundWindow(Main());
    SetFocus(PanelItem(kCtlStart));
  });
  std::vector<int> order;
  for (int i = 0; i < 4; ++i) {
    int before = 0;
    OnUi([&] {
      HWND focus = GetFocus();
      before = GetDlgCtrlID(focus);
      // The loop hands the key to the panel's dialog handling.
      PostTo(focus, WM_KEYDOWN, VK_TAB, 0);
    });
    int now = before;
    WaitUntil([&] {
      OnUi([&] { now = GetDlgCtrlID(GetFocus()); });
      return now != before;
    });
    order.push_back(now);
  }
  EXPECT_THAT(order, ElementsAre(kCtlStop, kCtlDetectedDevice, kCtlAbout, kCtlSettings));
}

namespace {

// Two OK-only boxes, one after the other: the second opens only after the join that closed
// the first one had begun.
struct TwoBoxes {
  int answers[2] = {-1, -1};
};

void ShowTwoBoxes(void* argument) {
  TwoBoxes* boxes = static_cast<TwoBoxes*>(argument);
  boxes->answers[0] = MessageBoxA(NULL, "first box", "Error!", MB_OK | MB_ICONWARNING);
  boxes->answers[1] = MessageBoxA(NULL, "second box", "Error!", MB_OK | MB_ICONWARNING);
}

BOOL CALLBACK PressOkOnBoxes(HWND window, LPARAM) {
  try {
    if (WindowClassIs(window, "#32770")) PostTo(window, WM_COMMAND, IDOK, 0);
  } catch (const MissingWindow&) {
    // A box that closed meanwhile needs no press.
  }
  return TRUE;
}

}  // namespace

// A join of a thread that is being stopped does not wait for a user behind the thread's
// boxes: it closes each, also one that the thread opens after the join began. It needs the
// display: without one a box returns at once.
TEST(ThreadJoinClosingBoxesTest, ClosesEveryBoxOfTheThreadUntilItEnds) {
  TwoBoxes boxes;
  ThreadHandle thread = NULL;
  ThreadStart(&thread, ShowTwoBoxes, &boxes);
  DWORD id = GetThreadId(thread);
  ASSERT_TRUE(WaitUntil([&] {
    HWND found = NULL;
    EnumThreadWindows(id, [](HWND w, LPARAM p) -> BOOL {
      if (WindowClassIs(w, "#32770") && IsWindowVisible(w)) *reinterpret_cast<HWND*>(p) = w;
      return TRUE;
    }, reinterpret_cast<LPARAM>(&found));
    return found != NULL;
  }, 10000)) << "the first box did not show";
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    ThreadJoinClosingBoxes(thread);
    joined = true;
  });
  bool inTime = WaitUntil([&] { return joined.load(); }, 10000);
  // On a failure the boxes are pressed here, so that the test ends.
  while (!joined) {
    EnumThreadWindows(id, PressOkOnBoxes, 0);
    Sleep(50);
  }
  joiner.join();
  EXPECT_TRUE(inTime) << "the join waited behind a box";
  EXPECT_NE(0, boxes.answers[0]);
  EXPECT_NE(0, boxes.answers[1]);
}

// A press, a message or a read aimed at a window that is missing stops the test at once
// and names the window: a handle never found (the NULL of a wait that ran out), a window
// gone since it was found, a control the dialog does not have, also from the UI thread.
TEST_F(GuiTest, AnActionAimedAtAMissingWindowFailsAtOnceNamingIt) {
  struct Case {
    const char* what;
    std::function<void()> act;
    const char* named;  // what the failure must say
  };
  HWND gone = NULL;
  OnUi([&] { gone = CreateWindowExA(0, "Static", "", 0, 0, 0, 0, 0, NULL, NULL, NULL, NULL); });
  ASSERT_NE(gone, nullptr);
  NameWindow(gone, "the test's label");
  OnUi([&] { DestroyWindow(gone); });
  HWND never = WaitForDialog("No such dialog", 100);
  ASSERT_EQ(never, nullptr);
  const Case cases[] = {
      {"a press of a dialog never found", [&] { Press(never, IDOK); },
       "the \"No such dialog\" dialog"},
      {"a message to a window gone", [&] { PostTo(gone, WM_NULL); }, "the test's label"},
      {"a read of a window gone", [&] { Text(gone); }, "the test's label, which is gone"},
      {"a control the panel lacks", [&] { PanelItem(9999); }, "control 9999 of the main panel"},
      {"a message from the UI thread", [&] { OnUi([&] { SendTo(gone, WM_NULL); }); },
       "the test's label"},
  };
  for (const Case& c : cases) {
    ULONGLONG start = GetTickCount64();
    std::string said;
    try {
      c.act();
    } catch (const MissingWindow& e) {
      said = e.what();
    }
    EXPECT_THAT(said, ::testing::HasSubstr(c.named)) << c.what;
    EXPECT_LT(GetTickCount64() - start, 1000u) << c.what << ": it waited";
  }
  // The UI thread goes on after one of its calls threw.
  bool ran = false;
  OnUi([&] { ran = true; });
  EXPECT_TRUE(ran);
}
