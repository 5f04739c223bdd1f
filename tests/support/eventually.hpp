#pragma once

// Polling helper: sensors report through threads and child processes, so
// tests wait for an outcome with a generous deadline instead of sleeping a
// fixed time.

#include <chrono>
#include <thread>

namespace tlw::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tlw::test
