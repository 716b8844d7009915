/*
 * Runs the window front end's message loop on a thread of its own for each test, and lets the test
 * thread run code there and find its dialogs. SetUp registers a message-only helper class; the UI
 * thread creates the helper and the WindowUi, then runs UiRun, while SetUp waits until the main
 * window and panel are visible. OnUi sends a function to the helper and waits for it, and
 * OnUiAsync posts a heap copy instead. Dialog lookups list the UI thread's visible dialog-class
 * windows by caption. TearDown cancels known dialogs, closes the main window, joins the thread and
 * frees the UI.
 */
#define WINDOW_ACT_RAW
#include "tests/gui/gui_harness.h"

#include <exception>
#include <utility>

namespace {

const UINT kRunMessage = WM_APP + 1;
const char kHelperClass[] = "GuiTestHelper";

// What a function run on the UI thread threw (a missing window): no exception may cross
// the window procedure, so OnUi throws it again on the test's thread.
std::exception_ptr g_uiThrew;

LRESULT CALLBACK HelperProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // lParam tells the two callers apart: OnUi sends 0 and keeps the function on its own stack,
  // while OnUiAsync posts 1 with a heap copy.
  if (message == kRunMessage) {
    auto* f = reinterpret_cast<std::function<void()>*>(wParam);
    try {
      (*f)();
    } catch (const std::exception& e) {
      if (lParam != 0) {
        ADD_FAILURE() << "on the UI thread: " << e.what();
      } else {
        // Only exceptions derived from std::exception are caught; in the sent case it is kept for
        // OnUi to throw once SendMessageA returns.
        g_uiThrew = std::current_exception();
      }
    }
    if (lParam != 0) delete f;  // posted: the helper owns it
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

struct DialogSearch {
  const char* caption;
  std::vector<HWND> found;
};

BOOL CALLBACK MatchDialog(HWND window, LPARAM param) {
  auto* search = reinterpret_cast<DialogSearch*>(param);
  char cls[64] = "", caption[256] = "";
  GetClassNameA(window, cls, sizeof cls);
  GetWindowTextA(window, caption, sizeof caption);
  // "#32770" is the system dialog class; hidden dialogs and other captions are skipped.
  if (strcmp(cls, "#32770") == 0 && IsWindowVisible(window) &&
      strcmp(caption, search->caption) == 0) {
    search->found.push_back(window);
  }
  // Returning TRUE keeps the enumeration going, so every matching dialog is collected.
  return TRUE;
}

}  // namespace

std::string GuiTestText(HWND window) {
  NeedWindow(window, "a read of a window's text");
  char buffer[2048] = "";
  int n = GetWindowTextA(window, buffer, sizeof buffer);
  // Any count not above zero gives an empty string.
  return std::string(buffer, n > 0 ? n : 0);
}

void GuiTest::Hook(void* ui, void* self) {
  GuiTest* test = static_cast<GuiTest*>(self);
  WindowUi* w = static_cast<WindowUi*>(ui);
  // Records whether the main window was already visible when UiRun called the hook.
  test->visibleInHook_ = IsWindowVisible(w->mainWindow) != FALSE;
  ++test->hookCalls_;
  g_standIn.Record("Ready");
}

void GuiTest::SetUp() {
  g_standIn.Reset();
  g_standIn.settingsNotice = startNotice_;
  // A table test runs TearDown and SetUp again for each of its cases.
  hookCalls_ = 0;
  visibleInHook_ = false;
  ended_ = false;
  runResult_ = -1;
  HINSTANCE instance = GetModuleHandleA(NULL);
  WNDCLASSA wc = {};
  wc.lpfnWndProc = HelperProc;
  wc.hInstance = instance;
  wc.lpszClassName = kHelperClass;
  RegisterClassA(&wc);
  // The UI thread writes this flag once, before UiRun, and SetUp waits for that write.
  std::atomic<bool> started{false};
  thread_ = std::thread([this, instance, &started] {
    uiThreadId_ = GetCurrentThreadId();
    // Created on this thread, so messages for the helper are handled here while UiRun's loop runs.
    helper_ = CreateWindowExA(0, kHelperClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, instance,
                              NULL);
    ui_ = WindowUiNew(StandInClient(), instance, SW_SHOW);
    g_standIn.ui = ui_;
    started = true;
    runResult_ = UiRun(ui_, Hook, this);
    DestroyWindow(helper_);
    // Set only after UiRun has returned and the helper is destroyed; CloseAndJoin and
    // WaitForDialog poll it.
    ended_ = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  // The panel is made before the main window is shown.
  ASSERT_TRUE(WaitUntil([&] {
    return ui_->mainWindow != NULL && ui_->mainPanel != NULL && IsWindowVisible(ui_->mainWindow);
  })) << "the main window did not appear";
  NameWindow(ui_->mainWindow, "the main window");
  NameWindow(ui_->mainPanel, "the main panel");
}

void GuiTest::CloseAndJoin() {
  // No close is posted once the loop has ended.
  if (!ended_ && ui_->mainWindow != NULL) PostMessageA(ui_->mainWindow, WM_CLOSE, 0, 0);
  if (thread_.joinable()) {
    if (!WaitUntil([&] { return ended_.load(); }, 15000)) {
      ADD_FAILURE() << "the message loop did not end";
      TerminateProcess(GetCurrentProcess(), 3);  // a wedged UI thread cannot be joined
    }
    thread_.join();
  }
}

void GuiTest::TearDown() {
  // Leave no box or dialog holding the UI thread.
  for (const char* caption : {"Error!", "Settings", "Choose device", "About"}) {
    // Posted rather than sent, so the test thread does not wait on a modal loop.
    for (HWND d : Dialogs(caption)) PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
  }
  CloseAndJoin();
  UiFree(ui_);
  ui_ = nullptr;
  g_standIn.ui = nullptr;
  UnregisterClassA(kMainWindowClass, GetModuleHandleA(NULL));
}

void GuiTest::OnUi(std::function<void()> f) {
  // Passing &f is sound because SendMessageA returns only after HelperProc has run it.
  SendMessageA(helper_, kRunMessage, reinterpret_cast<WPARAM>(&f), 0);
  // std::exchange clears the stored exception before it is thrown, so a later call does not throw
  // it again.
  if (g_uiThrew) std::rethrow_exception(std::exchange(g_uiThrew, nullptr));
}

void GuiTest::OnUiAsync(std::function<void()> f) {
  PostMessageA(helper_, kRunMessage, reinterpret_cast<WPARAM>(new std::function<void()>(f)), 1);
}

std::vector<HWND> GuiTest::Dialogs(const char* caption) {
  DialogSearch search = {caption, {}};
  EnumThreadWindows(uiThreadId_, MatchDialog, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

HWND GuiTest::WaitForDialog(const char* caption, DWORD timeoutMs) {
  HWND found = NULL;
  // A UI thread that ended shows no dialog later.
  WaitUntil([&] {
    std::vector<HWND> all = Dialogs(caption);
    // When several match, the last one enumerated is taken.
    if (!all.empty()) found = all.back();
    return found != NULL || ended_;
  }, timeoutMs);
  const std::string name = std::string("the \"") + caption + "\" dialog";
  if (found == NULL) NoteMissing(name + (ended_ ? " (the UI thread had ended)" : ""));
  return NameWindow(found, name);
}

bool GuiTest::WaitForNoDialog(const char* caption, DWORD timeoutMs) {
  return WaitUntil([&] { return Dialogs(caption).empty(); }, timeoutMs);
}
