// Finding the top-level windows of a program from another process on the display, for the
// tests that read its boxes, dialogs and menus the way a user sees them.
#pragma once

#include <windows.h>

#include <cstring>
#include <string>

// WM_GETTEXT, which crosses processes.
inline std::string WindowText(HWND window) {
  char buffer[2048] = "";
  LRESULT n = SendMessageA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer));
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

inline bool WindowClassIs(HWND window, const char* cls) {
  char name[64] = "";
  GetClassNameA(window, name, sizeof name);
  return strcmp(name, cls) == 0;
}

template <typename Visit>
BOOL CALLBACK VisitTopWindow(HWND window, LPARAM param) {
  return (*reinterpret_cast<Visit*>(param))(window) ? TRUE : FALSE;
}

// Calls visit(window) for each top-level window until it returns false.
template <typename Visit>
void ForEachTopWindow(Visit visit) {
  EnumWindows(VisitTopWindow<Visit>, reinterpret_cast<LPARAM>(&visit));
}

// The first top-level window of the process with that class and, unless it is NULL, that
// caption; only a visible one with visibleOnly. NULL when there is none.
inline HWND FindProcessWindow(DWORD pid, const char* cls, const char* caption, bool visibleOnly) {
  HWND found = NULL;
  ForEachTopWindow([&](HWND window) {
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != pid || (visibleOnly && !IsWindowVisible(window))) return true;
    if (!WindowClassIs(window, cls)) return true;
    if (caption != NULL && WindowText(window) != caption) return true;
    found = window;
    return false;
  });
  return found;
}

// The visible top-level windows of that class, of every process.
inline int CountVisibleWindows(const char* cls) {
  int count = 0;
  ForEachTopWindow([&](HWND window) {
    if (WindowClassIs(window, cls) && IsWindowVisible(window)) ++count;
    return true;
  });
  return count;
}
