#include "base/wakeup.hpp"

namespace tlw {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::wait_for(std::stop_token stop, Duration timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, stop, timeout, [&] { return pending_; });
  const bool woken = pending_;
  pending_ = false;
  return woken;
}

bool Wakeup::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

}  // namespace tlw
