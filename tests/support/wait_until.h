// Polling for a condition that another thread or process brings about.
#pragma once

#include <windows.h>

#include <functional>

// True once the condition holds; false when the time ran out first.
inline bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 10000) {
  ULONGLONG deadline = GetTickCount64() + timeoutMs;
  while (!condition()) {
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
  return true;
}
