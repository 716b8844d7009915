// Presses, messages and reads aimed at a window of the front end under test, in process or
// in another one. Each looks at its window first: one that is missing (never found, or gone
// since) stops the test at once with an exception that names it, instead of a message that
// goes nowhere and a later wait that runs out. The drivers name the windows they hand out,
// so that the failure says which one was missing.
//
// A test file reaches windows through these helpers and the drivers only: the raw calls are
// poisoned below for every file that does not define WINDOW_ACT_RAW (the drivers do).
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

class MissingWindow : public std::runtime_error {
 public:
  explicit MissingWindow(const std::string& what) : std::runtime_error(what) {}
};

// Gives the window the name that failures about it use; returns it. NULL is left unnamed.
HWND NameWindow(HWND window, const std::string& name);
// Notes that a wait for the named window ran out: a later use of the NULL it gave says so.
void NoteMissing(const std::string& name);
// What failures call the window: its given name, else its class and caption.
std::string WindowName(HWND window);

// The window when it exists; otherwise throws MissingWindow, saying what was aimed at it.
HWND NeedWindow(HWND window, const std::string& action);
// The control of a dialog (or of any parent), which must exist.
HWND ItemOf(HWND dialog, int id);

void PostTo(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
LRESULT SendTo(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// The WM_COMMAND that a click of the control sends, posted to its dialog.
void PressButton(HWND dialog, int id);
// WM_GETTEXT, which crosses processes.
std::string TextOf(HWND window);
std::string ItemText(HWND dialog, int id);
bool ItemChecked(HWND dialog, int id);
// The longest label of a message box.
std::string BoxText(HWND box);

#ifndef WINDOW_ACT_RAW
#pragma GCC poison PostMessageA SendMessageA GetDlgItem SendDlgItemMessageA
#endif
