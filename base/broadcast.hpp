#pragma once

// A bounded broadcast channel: every receiver sees every value sent after it
// subscribed, as long as it keeps up. The channel keeps the last `capacity`
// values; a receiver that falls further behind loses the oldest ones and is
// told how many it missed. Sending never blocks and succeeds with no
// receiver at all.
//
//   Broadcast<AuthEvent> events(8);
//   auto rx = events.subscribe();
//   events.send(AuthEvent{});
//   auto got = rx.recv_for(std::chrono::seconds(1));  // got.status == RecvStatus::Value

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/time.hpp"

namespace tlw {

enum class RecvStatus {
  Value,     // `value` holds the next value
  Lagged,    // `missed` values were lost; the next call continues with the oldest kept one
  TimedOut,  // nothing arrived in time
};

template <class T>
struct Received {
  RecvStatus status = RecvStatus::TimedOut;
  std::optional<T> value;
  uint64_t missed = 0;
};

template <class T>
class Broadcast {
  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const size_t capacity;
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::deque<T> kept;     // the newest values, oldest first
    uint64_t next_seq = 0;  // sequence number of the next value sent
    size_t receivers = 0;
  };

 public:
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)), next_(o.next_) {}
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
        next_ = o.next_;
      }
      return *this;
    }
    ~Receiver() { release(); }

    // Waits up to `timeout` for the next value.
    Received<T> recv_for(Duration timeout) {
      std::unique_lock lock(state_->mutex);
      state_->arrived.wait_for(lock, timeout, [&] { return next_ < state_->next_seq; });
      return take(lock);
    }
    // Waits for the next value until a stop is requested (then TimedOut,
    // unless a value was waiting).
    Received<T> recv(std::stop_token stop) {
      std::unique_lock lock(state_->mutex);
      state_->arrived.wait(lock, stop, [&] { return next_ < state_->next_seq; });
      return take(lock);
    }
    // The next value if one is waiting.
    Received<T> try_recv() {
      std::unique_lock lock(state_->mutex);
      return take(lock);
    }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> s, uint64_t next) : state_(std::move(s)), next_(next) {}

    Received<T> take(std::unique_lock<std::mutex>&) {
      State& s = *state_;
      if (next_ >= s.next_seq) return {};
      const uint64_t oldest = s.next_seq - s.kept.size();
      if (next_ < oldest) {
        const uint64_t missed = oldest - next_;
        next_ = oldest;
        return {RecvStatus::Lagged, std::nullopt, missed};
      }
      Received<T> r{RecvStatus::Value, s.kept[static_cast<size_t>(next_ - oldest)], 0};
      ++next_;
      return r;
    }
    void release() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }

    std::shared_ptr<State> state_;
    uint64_t next_ = 0;
  };

  explicit Broadcast(size_t capacity) : state_(std::make_shared<State>(capacity)) {}

  // Copies share the channel.
  Broadcast(const Broadcast&) = default;
  Broadcast& operator=(const Broadcast&) = default;

  // Answers how many receivers there are (0 is not an error).
  size_t send(T value) const {
    size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->kept.push_back(std::move(value));
      if (state_->kept.size() > state_->capacity) state_->kept.pop_front();
      ++state_->next_seq;
      receivers = state_->receivers;
    }
    state_->arrived.notify_all();
    return receivers;
  }

  // A receiver that sees the values sent from now on.
  Receiver subscribe() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return Receiver(state_, state_->next_seq);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tlw
