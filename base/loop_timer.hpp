#pragma once

// How a background loop waits: for a period, for a wake-up of its Wakeup,
// or until its thread is asked to stop. The agent waits in real time;
// tests hand each loop a scripted timer and step it wait by wait.
//
//   SystemLoopTimer timer;
//   if (timer.wait(stop, 90s, &state.flush_wake)) { /* woken */ }
//   if (stop.stop_requested()) return;

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/time.hpp"
#include "base/wakeup.hpp"

namespace tlw {

class LoopTimer {
 public:
  virtual ~LoopTimer() = default;

  // Waits `period`, or less: a wake-up of `wake` (when given; a pending one
  // counts, and is consumed) ends the wait and answers true; a stop
  // request ends it and answers false. The caller checks `stop` afterwards.
  virtual bool wait(std::stop_token stop, Duration period, Wakeup* wake) = 0;
};

class SystemLoopTimer final : public LoopTimer {
 public:
  bool wait(std::stop_token stop, Duration period, Wakeup* wake) override {
    if (wake != nullptr) return wake->wait_for(stop, period);
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, stop, period, [] { return false; });
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
};

}  // namespace tlw
