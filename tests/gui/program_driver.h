// Drives tclientgui.exe from another process on the Xvfb display the way a user does:
// finds its windows, presses buttons and menu items, reads edits, labels and the status
// bar, and reads list-view rows through the program's own memory (list-view texts are not
// carried across processes). The program folder, the settings file kept aside and the
// road's pieces come from the console program's road (tests/console/road.h).
#pragma once

#include "tests/console/road.h"  // winsock2.h before windows.h

#include <commctrl.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/wait_until.h"
#include "tests/support/window_search.h"
// Last: it poisons the raw calls for the test files.
#include "tests/gui/window_act.h"

// tclientgui.exe of the same build tree (gui/, two folders up from tests/gui/).
std::string TclientguiPath();

// The value of "key = value" in a settings text, or "" when the key is missing.
std::string SettingValue(const std::string& text, const std::string& key);

class GuiProgram {
 public:
  GuiProgram() = default;
  ~GuiProgram();
  GuiProgram(const GuiProgram&) = delete;
  GuiProgram& operator=(const GuiProgram&) = delete;

  bool Start(const std::string& program = TclientguiPath());
  DWORD pid() const { return pid_; }
  bool Running() const;
  // Waits for the end; false on time-out (the program is then killed).
  bool Wait(DWORD timeoutMs, DWORD* exitCode);
  void Kill();

  // The main window (class CLIENT_MAIN), visible or not, or NULL: a look, no wait. It is
  // listed while it is being made, before its panel and status bar are there.
  HWND Main() const;
  // The main window once it is made (its panel and status bar there) and, with visible,
  // shown; NULL when the time ran out or the program ended first.
  HWND WaitForMain(DWORD timeoutMs = 20000, bool visible = true) const;
  // The main window's panel; it waits for it as WaitForMain does, and throws MissingWindow
  // when it did not come.
  HWND Panel() const;
  // A top-level dialog ("#32770") of the program with that caption; visible only: a look.
  HWND FindDialog(const char* caption) const;
  // NULL when the time ran out or the program ended first.
  HWND WaitForDialog(const char* caption, DWORD timeoutMs = 20000) const;
  bool WaitForNoDialog(const char* caption, DWORD timeoutMs = 20000) const;
  // A right click on the tray icon, then the menu's Exit; false when no menu opened.
  bool ChooseTrayExit(DWORD timeoutMs = 10000) const;

  // The status bar's only part; it waits for the made main window as Panel() does.
  std::string StatusText() const;
  bool WaitForStatusText(const std::string& text, DWORD timeoutMs) const;
  std::vector<std::vector<std::string>> ListRows(HWND list, int columns) const;
  bool SelectListRow(HWND list, int row) const;

 private:
  // The main window once its panel (in *panel) and status bar are made, else NULL.
  HWND MadeMain(HWND* panel) const;
  HANDLE process_ = NULL;
  DWORD pid_ = 0;
};

// How a window answered WM_NULL (SendMessageTimeout) at samples taken everyMs apart over
// forMs: each sample waits at most limitMs. A sample that timed out, or found no window,
// is a miss.
struct AnswerSamples {
  int samples = 0;
  int missed = 0;
  DWORD worstMs = 0;     // the longest answer (a miss counts as its whole wait)
  DWORD firstMissMs = 0;  // the time of the first miss from the start, when there was one
  DWORD longestFreezeMs = 0;  // the longest time from a sample asked to the next answer
};
AnswerSamples SampleAnswers(HWND window, DWORD forMs, DWORD everyMs = 250, DWORD limitMs = 1000);
std::ostream& operator<<(std::ostream& out, const AnswerSamples& a);

std::string DlgItemText(HWND dialog, int id);
void SetDlgItemTextRemote(HWND dialog, int id, const std::string& text);
