/*
 * Carries out every press, post, send and read aimed at a window, and checks the handle first with
 * NeedWindow, which throws MissingWindow naming the window instead of letting the call go nowhere.
 * NameWindow fills a map of names and NoteMissing records the last missing one. Both live under
 * one mutex because any thread may call these helpers. Defining WINDOW_ACT_RAW before the header
 * keeps the raw Win32 calls usable in this file.
 */
#define WINDOW_ACT_RAW
#include "tests/gui/window_act.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

std::mutex g_namesLock;
std::map<HWND, std::string> g_names;
std::string g_lastMissing;

// Formats the handle as a pointer, so each failure text carries it even when a name is known.
std::string Handle(HWND window) {
  char text[32];
  snprintf(text, sizeof text, "%p", static_cast<void*>(window));
  return text;
}

// EnumChildWindows callback that keeps, in the string behind param, the longest text of any Static
// child; returning TRUE lets every child be visited.
BOOL CALLBACK LongestLabel(HWND window, LPARAM param) {
  auto* text = reinterpret_cast<std::string*>(param);
  char cls[64] = "";
  GetClassNameA(window, cls, sizeof cls);
  if (_stricmp(cls, "Static") == 0) {
    std::string t = TextOf(window);
    if (t.size() > text->size()) *text = t;
  }
  return TRUE;
}

}  // namespace

HWND NameWindow(HWND window, const std::string& name) {
  if (window != NULL) {
    std::lock_guard<std::mutex> hold(g_namesLock);
    g_names[window] = name;
  }
  return window;
}

void NoteMissing(const std::string& name) {
  std::lock_guard<std::mutex> hold(g_namesLock);
  g_lastMissing = name;
}

std::string WindowName(HWND window) {
  {
    std::lock_guard<std::mutex> hold(g_namesLock);
    auto named = g_names.find(window);
    if (named != g_names.end()) return named->second + " (" + Handle(window) + ")";
  }
  // A window that is gone and was never named has no class or caption left to read.
  if (!IsWindow(window)) return "window " + Handle(window) + " (no window)";
  char cls[64] = "", caption[128] = "";
  GetClassNameA(window, cls, sizeof cls);
  GetWindowTextA(window, caption, sizeof caption);
  return std::string("window ") + Handle(window) + " of class \"" + cls + "\" \"" + caption +
         "\"";
}

HWND NeedWindow(HWND window, const std::string& action) {
  if (window == NULL) {
    std::string last;
    {
      std::lock_guard<std::mutex> hold(g_namesLock);
      last = g_lastMissing;
    }
    // The name of the last wait that ran out is added, so a NULL that a timed-out wait returned
    // can be traced to it.
    throw MissingWindow(action + " aimed at no window (NULL)" +
                        (last.empty() ? std::string() : "; the last window not found: " + last));
  }
  if (!IsWindow(window)) {
    // A name given before the window went; a handle the drivers never gave has none.
    std::string name;
    {
      std::lock_guard<std::mutex> hold(g_namesLock);
      auto named = g_names.find(window);
      name = named != g_names.end() ? named->second : "window " + Handle(window);
    }
    throw MissingWindow(action + " aimed at " + name + ", which is gone");
  }
  return window;
}

HWND ItemOf(HWND dialog, int id) {
  NeedWindow(dialog, "a look-up of control " + std::to_string(id));
  HWND item = GetDlgItem(dialog, id);
  // GetDlgItem gives NULL when the parent has no child with that id.
  if (item == NULL) {
    throw MissingWindow("control " + std::to_string(id) + " of " + WindowName(dialog) +
                        " is missing");
  }
  return item;
}

void PostTo(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  NeedWindow(window, "message " + std::to_string(message) + " (posted)");
  if (!PostMessageA(window, message, wParam, lParam)) {
    throw MissingWindow("message " + std::to_string(message) + " could not be posted to " +
                        WindowName(window));
  }
}

LRESULT SendTo(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  NeedWindow(window, "message " + std::to_string(message) + " (sent)");
  return SendMessageA(window, message, wParam, lParam);
}

void PressButton(HWND dialog, int id) {
  NeedWindow(dialog, "a press of control " + std::to_string(id));
  HWND item = ItemOf(dialog, id);
  // Builds what a real click sends: the id in the low word, BN_CLICKED in the high word, and the
  // control as lParam. Posting returns at once, so a handler that opens a modal box does not hold
  // up the caller.
  PostTo(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(item));
}

std::string TextOf(HWND window) {
  NeedWindow(window, "a read of a window's text");
  char buffer[2048] = "";
  // WM_GETTEXT copies at most 2047 characters plus the terminator and returns the count without
  // it; a result of zero or less gives an empty string.
  LRESULT n = SendMessageA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string ItemText(HWND dialog, int id) { return TextOf(ItemOf(dialog, id)); }

bool ItemChecked(HWND dialog, int id) {
  // Only BST_CHECKED counts, so an indeterminate box reads as unchecked.
  return SendMessageA(ItemOf(dialog, id), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

std::string BoxText(HWND box) {
  NeedWindow(box, "a read of a box's text");
  std::string text;
  EnumChildWindows(box, LongestLabel, reinterpret_cast<LPARAM>(&text));
  return text;
}
