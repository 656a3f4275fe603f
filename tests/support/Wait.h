// waitUntil: polls a condition until it holds or the time runs out; the
// tests' way to wait for another thread or process without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Returns the condition's last value.
inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs, int pollMs = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

}  // namespace testsupport
