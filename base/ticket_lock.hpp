#pragma once

// A mutual-exclusion lock that admits waiters in arrival order. A plain
// mutex lets a thread that just released it take it again at once; where
// many callers queue for one slow operation (a token refresh), each must get
// its turn in order.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tlw {

class TicketLock {
 public:
  TicketLock() = default;
  TicketLock(const TicketLock&) = delete;
  TicketLock& operator=(const TicketLock&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    const uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
    }
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;
  uint64_t serving_ = 0;
};

}  // namespace tlw
