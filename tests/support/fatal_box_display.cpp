// The real fatal box, read from another process on the Xvfb display: its caption, text,
// icon and button, then dismissed through OK. Runs with TETHER_WITH_DISPLAY=1, so a box
// that is shown blocks its thread until someone presses OK; every path below either
// presses it or kills the child.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/screen_pixels.h"
#include "tests/support/support_test_child.h"
#include "tests/support/wait_until.h"
#include "tests/support/window_search.h"

namespace {

// The visible dialog of the process, or NULL when none appeared in time.
HWND WaitForBox(Child* child, DWORD timeoutMs) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (GetTickCount64() < deadline) {
    HWND found = FindProcessWindow(child->pid(), "#32770", NULL, true);
    if (found != NULL) return found;
    if (!child->Running()) break;  // a box that returned at once: no display
    Sleep(20);
  }
  return NULL;
}

struct BoxContents {
  std::string caption;
  std::string text;
  HWND icon = NULL;
  std::vector<int> buttons;
};

BOOL CALLBACK ReadControl(HWND hwnd, LPARAM param) {
  BoxContents* box = reinterpret_cast<BoxContents*>(param);
  char cls[64];
  GetClassNameA(hwnd, cls, sizeof cls);
  LONG style = GetWindowLongA(hwnd, GWL_STYLE);
  if (_stricmp(cls, "Static") == 0) {
    if ((style & SS_TYPEMASK) == SS_ICON) {
      box->icon = hwnd;
    } else {
      char text[1024];
      int n = GetWindowTextA(hwnd, text, sizeof text);
      if (n > 0) box->text.assign(text, n);
    }
  } else if (_stricmp(cls, "Button") == 0 && (style & WS_VISIBLE) != 0) {
    box->buttons.push_back(GetDlgCtrlID(hwnd));
  }
  return TRUE;
}

BoxContents ReadBox(HWND box) {
  BoxContents contents;
  char caption[256];
  int n = GetWindowTextA(box, caption, sizeof caption);
  if (n > 0) contents.caption.assign(caption, n);
  EnumChildWindows(box, ReadControl, reinterpret_cast<LPARAM>(&contents));
  return contents;
}

void PressOk(HWND box) {
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

// Presses OK on a box that is still open when the test leaves early.
struct OkOnExit {
  HWND box;
  ~OkOnExit() {
    if (box != NULL && IsWindow(box)) PressOk(box);
  }
};

// Which of the four standard box icons the icon control shows, or "" when none matches.
std::string IdentifyIcon(HWND icon) {
  struct Candidate {
    const char* name;
    LPCSTR id;
  };
  const Candidate candidates[] = {{"warning", IDI_WARNING},
                                  {"error", IDI_ERROR},
                                  {"information", IDI_INFORMATION},
                                  {"question", IDI_QUESTION}};
  RECT r;
  GetWindowRect(icon, &r);
  int w = r.right - r.left, h = r.bottom - r.top;
  if (w <= 0 || h <= 0) return "";
  // Windows of other tests on the same display must not cover it.
  SetWindowPos(GetAncestor(icon, GA_ROOT), HWND_TOPMOST, 0, 0, 0, 0,
               SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  // The box may still be painting: look again for a while.
  std::string found;
  WaitUntil([&] {
    std::vector<u32> shown = CaptureScreen(r);
    for (const Candidate& c : candidates) {
      std::vector<u32> drawn = RenderIcon(LoadIconA(NULL, c.id), w, h, shown[0]);
      if (CountDifferent(shown, drawn) == 0) {
        found = c.name;
        break;
      }
    }
    return !found.empty();
  }, 10000, 100);
  return found;
}

}  // namespace

TEST(FatalBoxTest, FailedCheckShowsItsLineUnderFatalErrorAndOkEndsWithOne) {
  Child child;
  ASSERT_TRUE(child.Start("check"));
  HWND box = WaitForBox(&child, 30000);
  OkOnExit guard = {box};
  ASSERT_NE(box, nullptr) << "no box appeared";

  BoxContents contents = ReadBox(box);
  EXPECT_EQ("Fatal Error!", contents.caption);
  EXPECT_EQ("CHECK() at :" + std::to_string(kHelperCheckLine), contents.text);
  EXPECT_EQ(std::vector<int>{IDOK}, contents.buttons) << "MB_OK has the OK button only";
  ASSERT_NE(contents.icon, nullptr);
  EXPECT_EQ("warning", IdentifyIcon(contents.icon));

  // The box holds the process until it is dismissed.
  Sleep(300);
  EXPECT_TRUE(child.Running());
  PressOk(box);
  DWORD code = 0;
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 1u);
  EXPECT_EQ("before\n", child.Output());
}

TEST(FatalBoxTest, FatalCodeShowsTheCodeName) {
  Child child;
  ASSERT_TRUE(child.Start("code 11"));
  HWND box = WaitForBox(&child, 30000);
  OkOnExit guard = {box};
  ASSERT_NE(box, nullptr) << "no box appeared";
  BoxContents contents = ReadBox(box);
  EXPECT_EQ("Fatal Error!", contents.caption);
  EXPECT_EQ("error: kErrorSocket", contents.text);
  PressOk(box);
  DWORD code = 0;
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 1u);
}

TEST(FatalBoxTest, WorkerFailureHoldsOnlyItsOwnThread) {
  // The main thread keeps printing while the worker's box is open.
  Child child;
  ASSERT_TRUE(child.Start("worker-check"));
  HWND box = WaitForBox(&child, 30000);
  OkOnExit guard = {box};
  ASSERT_NE(box, nullptr) << "no box appeared";
  EXPECT_EQ("CHECK() at :" + std::to_string(kHelperCheckLine), ReadBox(box).text);
  ASSERT_TRUE(child.ReadLines(1, 10000));
  size_t before = child.Output().size();
  EXPECT_TRUE(child.ReadLines(static_cast<int>(before / 5) + 5, 10000)) << "main thread stalled";
  PressOk(box);
  DWORD code = 0;
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 1u);
}
