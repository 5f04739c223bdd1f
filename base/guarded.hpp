#pragma once

// A value that is only reached through its mutex: Guarded<T> owns the value
// and the mutex, lock() hands out a Locked<T> that holds the mutex for as
// long as it lives.
//
//   Guarded<Counters> counters;
//   {
//     auto c = counters.lock();
//     c->sent += 1;
//   }                                   // released here

#include <mutex>
#include <utility>

namespace tlw {

template <class T>
class Locked {
 public:
  Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}

  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  // Ends the hold early; the value must not be used afterwards.
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  T* value_;
};

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  [[nodiscard]] Locked<T> lock() { return Locked<T>(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace tlw
