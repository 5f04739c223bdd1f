#pragma once

// A wake-up for a background loop: a flag and a condition variable. At most
// one wake-up is pending: one given while the loop is busy ends its next
// wait at once, and further ones before that add nothing.
//
//   Wakeup wake;
//   wake.notify();                                  // any thread
//   if (wake.wait_for(stop, 90s)) { /* woken */ }   // the loop's thread

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "base/time.hpp"

namespace tlw {

class Wakeup {
 public:
  Wakeup() = default;
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void notify();

  // Waits until a wake-up arrives (answers true and consumes it), the time
  // is up or a stop is requested (false unless a wake-up was pending too).
  // A pending wake-up ends the wait at once.
  bool wait_for(std::stop_token stop, Duration timeout);
  bool wait_for(Duration timeout) { return wait_for(std::stop_token{}, timeout); }

  // Whether a wake-up is pending (tests).
  bool pending() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace tlw
