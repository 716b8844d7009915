// The tray icon, its balloon and pop-up menu, and the warning and error boxes, driven in
// process over the controller stand-in on the Xvfb display (Wine draws its own tray).
#include "tests/gui/gui_harness.h"  // windows.h first

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "gui/resource_ids.h"
#include "gui/tray.h"

// Every Shell_NotifyIconA call of the front end passes through this recorder on its way to
// the real shell (the program is linked with --wrap for the import), so a test reads the
// record exactly as the shell received it, and the shell's answer.
struct ShellCall {
  DWORD message;
  DWORD size;
  HWND window;
  UINT id;
  UINT flags;
  std::string tip, title, text;  // each up to its field's terminating NUL
  bool terminated;               // all three fields end in a NUL inside their arrays
  UINT timeout;
  DWORD infoFlags;
  BOOL result;
};

namespace {

std::mutex g_shellMutex;
std::vector<ShellCall> g_shellCalls;

template <size_t n>
std::string FieldText(const char (&field)[n], bool* terminated) {
  size_t length = strnlen(field, n);
  if (length == n) *terminated = false;
  return std::string(field, length);
}

}  // namespace

extern "C" {
extern BOOL(WINAPI* __real___imp_Shell_NotifyIconA)(DWORD, PNOTIFYICONDATAA);
BOOL WINAPI RecordingNotifyIcon(DWORD message, PNOTIFYICONDATAA data) {
  ShellCall call = {};
  call.message = message;
  call.size = data->cbSize;
  call.window = data->hWnd;
  call.id = data->uID;
  call.flags = data->uFlags;
  call.terminated = true;
  call.tip = FieldText(data->szTip, &call.terminated);
  call.title = FieldText(data->szInfoTitle, &call.terminated);
  call.text = FieldText(data->szInfo, &call.terminated);
  call.timeout = data->uTimeout;
  call.infoFlags = data->dwInfoFlags;
  call.result = __real___imp_Shell_NotifyIconA(message, data);
  std::lock_guard<std::mutex> hold(g_shellMutex);
  g_shellCalls.push_back(call);
  return call.result;
}
BOOL(WINAPI* __wrap___imp_Shell_NotifyIconA)(DWORD, PNOTIFYICONDATAA) = RecordingNotifyIcon;
}

namespace {

using ::testing::ElementsAre;

std::vector<ShellCall> TakeShellCalls() {
  std::lock_guard<std::mutex> hold(g_shellMutex);
  std::vector<ShellCall> calls;
  calls.swap(g_shellCalls);
  return calls;
}

// A text whose every position differs from its neighbours, so a cut one character off shows.
std::string Numbered(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 26);
  return s;
}

struct WindowSearch {
  const char* cls;
  DWORD thread;  // 0: any
  std::vector<HWND> found;
};

BOOL CALLBACK MatchVisible(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<WindowSearch*>(param);
  char cls[64] = "";
  GetClassNameA(window, cls, sizeof cls);
  if (strcmp(cls, search->cls) == 0 && IsWindowVisible(window) &&
      (search->thread == 0 || GetWindowThreadProcessId(window, NULL) == search->thread)) {
    search->found.push_back(window);
  }
  return TRUE;
}

std::vector<HWND> VisibleWindows(const char* cls, DWORD thread = 0) {
  WindowSearch search = {cls, thread, {}};
  EnumWindows(MatchVisible, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace

class TrayTest : public GuiTest {
 protected:
  void TearDown() override {
    OnUi([&] { UiRemoveTrayIcon(ui_); });
    GuiTest::TearDown();
  }

  // Opens the tray menu and returns its window and menu; the menu's modal loop runs on
  // the UI thread until it is chosen from or dismissed.
  HWND OpenMenu(bool canStart, bool autoConnect, HMENU* menu) {
    OnUiAsync([=] { UiShowTrayMenu(ui_, canStart, autoConnect); });
    HWND window = NULL;
    WaitUntil([&] {
      std::vector<HWND> all = VisibleWindows("#32768", uiThreadId_);
      if (!all.empty()) window = all[0];
      return window != NULL;
    });
    *menu = window != NULL ? reinterpret_cast<HMENU>(SendTo(window, 0x01E1 /* MN_GETHMENU */, 0, 0))
                           : NULL;
    return window;
  }
};

TEST_F(TrayTest, AddingTheIconTwiceIsRefusedAndRemovingReportsTheShell) {
  bool first = false, second = true, removed = false, again = true;
  OnUi([&] {
    first = UiAddTrayIcon(ui_);
    second = UiAddTrayIcon(ui_);  // the shell already holds icon 0 of this window
    removed = UiRemoveTrayIcon(ui_);
    again = UiRemoveTrayIcon(ui_);
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(removed);
  EXPECT_FALSE(again);
}

TEST_F(TrayTest, MenuGraysExactlyOneOfStartAndStopAndChecksAutoConnect) {
  struct Case {
    bool canStart, autoConnect;
  };
  for (Case c : {Case{true, false}, Case{false, false}, Case{false, true}, Case{true, true}}) {
    HMENU menu = NULL;
    HWND window = OpenMenu(c.canStart, c.autoConnect, &menu);
    ASSERT_NE(window, nullptr) << "no menu appeared";
    ASSERT_NE(menu, nullptr);
    UINT start = GetMenuState(menu, kCmdStart, MF_BYCOMMAND);
    UINT stop = GetMenuState(menu, kCmdStop, MF_BYCOMMAND);
    EXPECT_EQ(c.canStart, (start & MF_GRAYED) == 0);
    EXPECT_EQ(c.canStart, (stop & MF_GRAYED) != 0);
    EXPECT_EQ(c.autoConnect, (GetMenuState(menu, kCmdStartAutomatically, MF_BYCOMMAND) & MF_CHECKED) != 0);
    for (UINT other : {kCmdShowHide, kCmdSettings, kCmdAbout, kCmdExit}) {
      EXPECT_EQ(0u, GetMenuState(menu, other, MF_BYCOMMAND) & (MF_GRAYED | MF_CHECKED));
    }
    // Dismissed without a choice: no command, and the program goes on.
    PostTo(Main(), WM_CANCELMODE, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }));
  }
  OnUi([] {});
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready"));
  // The menu bar's own items are untouched.
  EXPECT_EQ(0u, GetMenuState(GetMenu(Main()), kCmdStop, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_EQ(0u, GetMenuState(GetMenu(Main()), kCmdStartAutomatically, MF_BYCOMMAND) & MF_CHECKED);
}

TEST_F(TrayTest, ChoosingAMenuItemIssuesItsCommand) {
  g_standIn.ClearLog();
  HMENU menu = NULL;
  HWND window = OpenMenu(true, false, &menu);
  ASSERT_NE(window, nullptr);
  PostTo(window, WM_KEYDOWN, VK_DOWN, 0);  // Show/Hide, the first item
  PostTo(window, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(WaitUntil([&] { return !g_standIn.Log().empty(); }));
  EXPECT_THAT(g_standIn.Log(), ElementsAre("ToggleTray"));
}

TEST_F(TrayTest, RightClickOnTheIconOpensTheMenuWithTheControllersState) {
  g_standIn.canStart = false;
  g_standIn.autoConnect = true;
  OnUiAsync([&] { SendTo(Main(), kTrayCallbackMessage, 0, WM_RBUTTONDOWN); });
  HWND window = NULL;
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<HWND> all = VisibleWindows("#32768", uiThreadId_);
    if (!all.empty()) window = all[0];
    return window != NULL;
  }));
  HMENU menu = reinterpret_cast<HMENU>(SendTo(window, 0x01E1, 0, 0));
  EXPECT_NE(0u, GetMenuState(menu, kCmdStart, MF_BYCOMMAND) & MF_GRAYED);
  EXPECT_NE(0u, GetMenuState(menu, kCmdStartAutomatically, MF_BYCOMMAND) & MF_CHECKED);
  PostTo(Main(), WM_CANCELMODE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }));
  g_standIn.canStart = true;
  g_standIn.autoConnect = false;
  EXPECT_THAT(g_standIn.Log(), ElementsAre("Ready", "ShowTrayMenu"));
}

TEST_F(TrayTest, BalloonShowsOnTheAddedIcon) {
  // The record size decides whether the shell reads the balloon fields at all.
  EXPECT_EQ(static_cast<DWORD>(NOTIFYICONDATAA_V2_SIZE), kTrayRecordSize);
  size_t before = VisibleWindows("tooltips_class32").size();
  bool added = false;
  OnUi([&] {
    added = UiAddTrayIcon(ui_);
    UiSetTrayTip(ui_, std::string(200, 'x').c_str());  // cut, never overrun
    UiSetTrayIcon(ui_, kUiStatusActive);
    UiSetTrayIcon(ui_, kUiStatusStarting);
    UiShowBalloon(ui_, "Minimized to tray.", "Right-click to show the command menu.");
  });
  ASSERT_TRUE(added);
  EXPECT_TRUE(WaitUntil([&] { return VisibleWindows("tooltips_class32").size() > before; }, 5000))
      << "no balloon appeared";
}

namespace {

HWND Owner(HWND box) { return GetWindow(box, GW_OWNER); }

}  // namespace

TEST_F(GuiTest, BoxesAreWarningsTitledErrorWithTheirOwners) {
  struct Case {
    void (*show)(void*, const char*);
    bool withUi;
    bool ownedByMain;
  };
  const Case cases[] = {
      {UiShowError, true, true},           {UiShowError, false, false},
      {UiShowTrackingWarning, true, true}, {UiShowStartWarning, true, true},
      {UiShowSpareWarning1, true, true},   {UiShowSpareWarning2, true, true},
      {UiShowAdbPathWarning, true, false}, {UiShowDeviceNameWarning, true, false},
  };
  for (const Case& c : cases) {
    OnUiAsync([&] { c.show(c.withUi ? ui_ : nullptr, "Tovra is already running."); });
    HWND box = WaitForDialog("Error!");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ("Tovra is already running.", BoxText(box));
    EXPECT_EQ(c.ownedByMain ? Main() : NULL, Owner(box));
    EXPECT_NE(nullptr, ItemOf(box, IDOK));
    Press(box, IDOK);
    ASSERT_TRUE(WaitForNoDialog("Error!"));
  }
}

namespace {

size_t Retries() {
  size_t n = 0;
  for (const std::string& line : g_standIn.Log()) n += line == "RetryTracking";
  return n;
}

void SomePoll(void*) {}

}  // namespace

// Tracking that cannot start is tried again every restart delay, also while the box is
// open, until it starts. A failure gets one box: a try that fails the same way shows none,
// a different failure shows its own once no box is open, and the same failure after
// tracking or a connection started (the controller armed its poll) shows one again.
// The call shows no "Error!" box; a box it shows after all is pressed, so the test goes on.
#define ExpectNoBoxFor(call, why)                                  \
  do {                                                             \
    OnUiAsync(call);                                               \
    HWND unexpected = WaitForDialog("Error!", 1500);               \
    EXPECT_EQ(unexpected, nullptr) << (why);                       \
    if (unexpected != nullptr) Press(unexpected, IDOK);            \
    OnUi([] {});                                                   \
  } while (0)

TEST_F(GuiTest, ATrackingFailureIsRetriedEveryRestartDelayWithOneBoxPerFailure) {
  g_standIn.retryWarning = "ADB start failed";
  ULONGLONG shown = GetTickCount64();
  OnUiAsync([&] { UiShowTrackingWarning(ui_, "ADB start failed"); });
  HWND box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(BoxText(box), "ADB start failed");
  ASSERT_TRUE(WaitUntil([] { return Retries() >= 1; }, 10000));
  ULONGLONG firstRetry = GetTickCount64();
  EXPECT_GE(firstRetry - shown, 1900u);
  EXPECT_LE(firstRetry - shown, 4000u);
  // Under the open box the tries go on, and fail the same way without a box.
  ASSERT_TRUE(WaitUntil([] { return Retries() >= 3; }, 10000));
  EXPECT_EQ(Dialogs("Error!").size(), 1u);
  // A different failure while the box is open waits for it to close. (The stand-in is
  // read on the UI thread: it changes there.)
  OnUi([] { g_standIn.retryWarning = "ADB connect failed"; });
  size_t before = Retries();
  ASSERT_TRUE(WaitUntil([&] { return Retries() > before; }, 10000));
  EXPECT_EQ(Dialogs("Error!").size(), 1u);
  Press(box, IDOK);
  // The pressed box stays listed for a moment while it closes; the next one is another.
  HWND pressed = box;
  ASSERT_TRUE(WaitUntil([&] { return !IsWindow(pressed); }, 10000));
  box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(BoxText(box), "ADB connect failed");
  Press(box, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Error!"));
  before = Retries();
  ASSERT_TRUE(WaitUntil([&] { return Retries() >= before + 2; }, 10000));
  EXPECT_TRUE(Dialogs("Error!").empty()) << "a box for a failure that was shown already";

  // A poll armed for a start still under way says nothing of its outcome: the same
  // failure again shows no box.
  OnUi([&] { UiSetTimer(ui_, 60000, SomePoll, nullptr); });
  ExpectNoBoxFor([&] { UiShowTrackingWarning(ui_, "ADB connect failed"); },
                 "a box for a start whose outcome was not known");
  // Tracking started (its status says so), then failed the same way again: a box.
  OnUi([&] { UiSetStatusText(ui_, "Listening for device"); });
  OnUiAsync([&] { UiShowTrackingWarning(ui_, "ADB connect failed"); });
  box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(BoxText(box), "ADB connect failed");
  Press(box, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Error!"));
  // A start that failed and the tracking after it failing the same way: one box, the start's.
  OnUi([&] { UiSetStatusText(ui_, "Starting connection"); });
  OnUiAsync([&] { UiShowStartWarning(ui_, "ADB connect failed"); });
  box = WaitForDialog("Error!");
  ASSERT_NE(box, nullptr);
  Press(box, IDOK);
  ASSERT_TRUE(WaitForNoDialog("Error!"));
  ExpectNoBoxFor([&] { UiShowTrackingWarning(ui_, "ADB connect failed"); },
                 "a second box for the start's failure");

  // The try that starts tracking is the last one.
  OnUi([] { g_standIn.retryWarning.clear(); });
  before = Retries();
  ASSERT_TRUE(WaitUntil([&] { return Retries() > before; }, 10000));
  Sleep(3000);  // longer than the restart delay
  EXPECT_EQ(Retries(), before + 1);
  bool pending = true;
  OnUi([&] { pending = ui_->timerPending != 0; });
  EXPECT_FALSE(pending);
}

TEST_F(TrayTest, MenuOpensWhileTheWindowIsHiddenInTheTray) {
  bool added = false;
  OnUi([&] {
    added = UiAddTrayIcon(ui_);
    UiHideWindow(ui_);
  });
  ASSERT_TRUE(added);
  ASSERT_FALSE(IsWindowVisible(Main()));
  HMENU menu = NULL;
  HWND window = OpenMenu(false, false, &menu);
  ASSERT_NE(window, nullptr) << "no menu over the hidden window";
  PostTo(Main(), WM_CANCELMODE, 0, 0);
  ASSERT_TRUE(WaitUntil([&] { return !IsWindowVisible(window); }));
  OnUi([] {});
  EXPECT_FALSE(ended_.load()) << "the program goes on";
}

namespace {

// The texts of the balloons that the shell shows now (a balloon's window answers WM_GETTEXT
// with its text; the icon's own tooltip window is hidden until hovered).
std::vector<std::string> ShownBalloonTexts() {
  std::vector<std::string> texts;
  for (HWND window : VisibleWindows("tooltips_class32")) {
    char text[1024] = "";
    LRESULT n = SendTo(window, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    if (n > 0) texts.push_back(std::string(text, static_cast<size_t>(n)));
  }
  return texts;
}

}  // namespace

// A modify call of the program's one icon with exactly the given flags, in a record of the
// front end's size whose texts all end in a NUL.
#define ExpectModifyOfIcon(call, expectedFlags)                        \
  do {                                                                 \
    EXPECT_EQ((call).message, static_cast<DWORD>(NIM_MODIFY));         \
    EXPECT_EQ((call).flags, static_cast<UINT>(expectedFlags));          \
    EXPECT_EQ((call).size, kTrayRecordSize);                            \
    EXPECT_EQ((call).window, Main());                                   \
    EXPECT_EQ((call).id, kTrayIconId);                                  \
    EXPECT_TRUE((call).terminated);                                     \
  } while (0)

TEST_F(TrayTest, TipReachesTheShellCutTo127Characters) {
  bool added = false;
  OnUi([&] { added = UiAddTrayIcon(ui_); });
  ASSERT_TRUE(added);
  TakeShellCalls();
  for (size_t length : {size_t{0}, size_t{1}, size_t{126}, size_t{127}, size_t{128}, size_t{200}}) {
    SCOPED_TRACE(length);
    std::string tip = Numbered(length);
    OnUi([&] { UiSetTrayTip(ui_, tip.c_str()); });
    std::vector<ShellCall> calls = TakeShellCalls();
    ASSERT_EQ(calls.size(), 1u);
    const ShellCall& c = calls[0];
    ExpectModifyOfIcon(c, NIF_TIP);
    EXPECT_EQ(c.tip, tip.substr(0, 127));
    EXPECT_TRUE(c.result) << "the shell refused the tip";
  }
}

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The programs' texts are UTF-8 (this test program has their manifest): the tip's and the
// balloon's cuts fall between letters, and outside the escapes of a serial or another text
// from outside (support/shown_text.h).
TEST_F(TrayTest, TipAndBalloonAreCutBetweenLettersAndOutsideEscapes) {
  ASSERT_EQ(GetACP(), 65001u) << "the test program runs without the UTF-8 manifest";
  bool added = false;
  OnUi([&] { added = UiAddTrayIcon(ui_); });
  ASSERT_TRUE(added);
  TakeShellCalls();
  const std::string cyrillic = "\xD0\x96", cjk = "\xE7\x94\xB0", emoji = "\xF0\x9F\x98\x80";
  const std::string escape = "\\x1b";
  struct Case {
    const char* what;
    std::string tip, title, text;  // each reaches past its field's limit
    std::string shownTip, shownTitle, shownText;
  } cases[] = {
      {"letters of two, three and four bytes", "xy" + Repeat(cyrillic, 100),
       "a" + Repeat(emoji, 20), "x" + Repeat(cjk, 100), "xy" + Repeat(cyrillic, 62),
       "a" + Repeat(emoji, 15), "x" + Repeat(cjk, 84)},
      {"escapes", "ab" + Repeat(escape, 40), "abc" + Repeat(escape, 20),
       "a" + Repeat(escape, 70), "ab" + Repeat(escape, 31), "abc" + Repeat(escape, 15),
       "a" + Repeat(escape, 63)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnUi([&] { UiSetTrayTip(ui_, c.tip.c_str()); });
    OnUi([&] { UiShowBalloon(ui_, c.title.c_str(), c.text.c_str()); });
    std::vector<ShellCall> calls = TakeShellCalls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].tip, c.shownTip);
    EXPECT_EQ(calls[2].title, c.shownTitle);
    EXPECT_EQ(calls[2].text, c.shownText);
  }
}

TEST_F(TrayTest, BalloonReachesTheShellWithTitleCutTo63AndTextTo255) {
  bool added = false;
  OnUi([&] { added = UiAddTrayIcon(ui_); });
  ASSERT_TRUE(added);
  TakeShellCalls();
  struct Case {
    size_t title, text;
  } cases[] = {{62, 254}, {63, 255}, {64, 256}, {80, 300}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.title) + " / " + std::to_string(k.text));
    std::string title = Numbered(k.title), text = Numbered(k.text);
    OnUi([&] { UiShowBalloon(ui_, title.c_str(), text.c_str()); });
    std::vector<ShellCall> calls = TakeShellCalls();
    ASSERT_EQ(calls.size(), 2u);
    // First the balloon that may be showing is taken down with an empty text.
    EXPECT_EQ(calls[0].message, static_cast<DWORD>(NIM_MODIFY));
    EXPECT_EQ(calls[0].flags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(calls[0].text, "");
    EXPECT_EQ(calls[0].title, "");
    const ShellCall& c = calls[1];
    ExpectModifyOfIcon(c, NIF_INFO);
    EXPECT_EQ(c.title, title.substr(0, 63));
    EXPECT_EQ(c.text, text.substr(0, 255));
    EXPECT_EQ(c.timeout, kBalloonTimeoutMs);
    EXPECT_EQ(c.infoFlags, 0u);
    EXPECT_TRUE(c.result) << "the shell refused the balloon";
  }
  // The shell shows the last one's text as it was cut.
  std::string shown = Numbered(255);
  EXPECT_TRUE(WaitUntil([&] {
    std::vector<std::string> texts = ShownBalloonTexts();
    return texts.size() == 1 && texts[0] == shown;
  }, 5000)) << ::testing::PrintToString(ShownBalloonTexts());
}

TEST_F(TrayTest, ASecondBalloonReplacesTheFirstAtOnce) {
  bool added = false;
  OnUi([&] {
    added = UiAddTrayIcon(ui_);
    UiShowBalloon(ui_, "Device connected!", "First text");
  });
  ASSERT_TRUE(added);
  ASSERT_TRUE(WaitUntil([&] { return ShownBalloonTexts() == std::vector<std::string>{"First text"}; },
                        5000))
      << ::testing::PrintToString(ShownBalloonTexts());
  TakeShellCalls();
  OnUi([&] { UiShowBalloon(ui_, "Device disconnected!", "Second text"); });
  std::vector<ShellCall> calls = TakeShellCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "");
  EXPECT_TRUE(calls[0].result) << "the first balloon was not taken down";
  EXPECT_EQ(calls[1].title, "Device disconnected!");
  EXPECT_EQ(calls[1].text, "Second text");
  // The first one's time-out (5 s) has not run out: the second replaced it.
  EXPECT_TRUE(WaitUntil([&] { return ShownBalloonTexts() == std::vector<std::string>{"Second text"}; },
                        3000))
      << ::testing::PrintToString(ShownBalloonTexts());
}

// Quitting while an "Error!" box is open: the box over the main window, one box inside
// another, over Settings and over Choose device. Destroying the main window takes its owned
// windows down with it; the box's operation returns, the dialog code after it runs on a
// dialog that is gone, and the message loop ends, all without a fatal check (which would
// end this test program).
class QuitWithABoxOpenTest : public TrayTest {
 protected:
  enum Where { kMainWindow, kNestedBoxes, kSettings, kChooseDevice };
  enum Quit { kTrayExit, kFileExit, kCloseBox, kCloseWindow };
  struct Case {
    Where where;
    Quit quit;
  };

  void Check(const Case& c) {
    const char* places[] = {"main window", "a box inside a box", "Settings", "Choose device"};
    const char* quits[] = {"Exit in the tray menu", "File > Exit", "WM_CLOSE of the close box",
                           "UiCloseWindow"};
    SCOPED_TRACE(std::string(places[c.where]) + ", " + quits[c.quit]);
    g_standIn.adbPathAccepted = false;  // Settings OK raises its warning over Settings
    std::atomic<int> returned{0};       // box operations that came back
    HWND expectedOwner = Main();
    size_t boxes = 1;
    switch (c.where) {
      case kMainWindow:
        OnUiAsync([&] {
          UiShowStartWarning(ui_, "no connected devices");
          ++returned;
        });
        break;
      case kNestedBoxes:
        OnUiAsync([&] {
          UiShowError(ui_, "Device connection error: 10061");
          ++returned;
        });
        ASSERT_NE(WaitForDialog("Error!"), nullptr);
        // A timer's box opens inside the first one's loop.
        OnUiAsync([&] {
          UiShowTrackingWarning(ui_, "ADB track devices failed");
          ++returned;
        });
        boxes = 2;
        break;
      case kSettings:
      case kChooseDevice: {
        PostTo(Panel(), WM_COMMAND, kCtlSettings, 0);
        HWND settings = WaitForDialog("Settings");
        ASSERT_NE(settings, nullptr);
        expectedOwner = settings;
        if (c.where == kSettings) {
          Press(settings, IDOK);
        } else {
          Press(settings, kCtlChooseDevice);
          HWND chooser = WaitForDialog("Choose device");
          ASSERT_NE(chooser, nullptr);
          Press(chooser, IDOK);  // no row selected
          expectedOwner = chooser;
        }
        break;
      }
    }
    ASSERT_TRUE(WaitUntil([&] { return Dialogs("Error!").size() == boxes; }));
    HWND box = Dialogs("Error!").back();
    EXPECT_EQ(expectedOwner, Owner(box));

    switch (c.quit) {
      case kTrayExit: {
        PostTo(Main(), kTrayCallbackMessage, 0, WM_RBUTTONDOWN);
        HWND menu = NULL;
        ASSERT_TRUE(WaitUntil([&] {
          std::vector<HWND> all = VisibleWindows("#32768", uiThreadId_);
          if (!all.empty()) menu = all[0];
          return menu != NULL;
        })) << "no tray menu over the box";
        PostTo(menu, WM_CHAR, 'x', 0);  // E&xit
        break;
      }
      case kFileExit:
        PostTo(Main(), WM_COMMAND, kCmdExit, 0);
        break;
      case kCloseBox:
        // What the close box, the system menu or Alt+F4 end in; the disabled window itself
        // ignores the click, but a WM_CLOSE from outside still arrives.
        PostTo(Main(), WM_CLOSE, 0, 0);
        break;
      case kCloseWindow:
        OnUiAsync([&] { UiCloseWindow(ui_); });
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return ended_.load(); }, 15000)) << "the message loop goes on";
    EXPECT_EQ(0, runResult_);
    if (c.where == kMainWindow || c.where == kNestedBoxes) {
      EXPECT_EQ(static_cast<int>(boxes), returned.load());
    }
    EXPECT_TRUE(Dialogs("Error!").empty());
    EXPECT_FALSE(IsWindow(box));
    std::vector<std::string> log = g_standIn.Log();
    EXPECT_EQ(1, std::count(log.begin(), log.end(), "Quit window=1"))
        << ::testing::PrintToString(log);
  }

  // One case per run of the front end.
  void CheckEach(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      Check(c);
      TearDown();
      SetUp();
    }
  }
};

TEST_F(QuitWithABoxOpenTest, EveryWayOfQuittingOverTheMainWindowAndOverANestedBox) {
  CheckEach({{kMainWindow, kTrayExit}, {kMainWindow, kFileExit}, {kMainWindow, kCloseBox},
             {kMainWindow, kCloseWindow}, {kNestedBoxes, kTrayExit}, {kNestedBoxes, kCloseWindow}});
}

TEST_F(QuitWithABoxOpenTest, QuittingOverSettingsAndOverChooseDevice) {
  CheckEach({{kSettings, kTrayExit}, {kSettings, kFileExit}, {kSettings, kCloseWindow},
             {kChooseDevice, kTrayExit}, {kChooseDevice, kCloseBox},
             {kChooseDevice, kCloseWindow}});
}
