// Polling for a condition that another thread or process brings about, against a
// monotonic clock: natively and under Wine alike.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// True once the condition holds; false when the time ran out first. The condition is
// looked at every pollMs.
inline bool WaitUntil(const std::function<bool()>& condition, long timeoutMs = 10000,
                      long pollMs = 10) {
  std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  return true;
}
