#pragma once

// A loop timer that the test steps wait by wait. Each wait of the loop is
// recorded and blocks until the test finishes it: a wake-up pending on the
// loop's Wakeup ends it at once (as in the agent), otherwise the scripted
// clock moves on by the whole period.
//
//   test::ScriptedTimer timer(app.clock);
//   std::jthread loop([&](std::stop_token st) { runtime::flush_loop(app.state(), timer, st); });
//   EXPECT_EQ(timer.next().period, 10s);   // the loop is waiting now
//   timer.finish();                         // the 10 s are over
//
// Only programs that link the application core (tlw_app) include this.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/loop_timer.hpp"
#include "tests/support/app_fixture.hpp"

namespace tlw::test {

class ScriptedTimer final : public LoopTimer {
 public:
  struct Wait {
    Duration period{0};
    bool wakeable = false;  // the loop's Wakeup can end it
  };
  struct Finished {
    bool woken = false;
  };

  explicit ScriptedTimer(std::shared_ptr<ScriptedClock> clock) : clock_(std::move(clock)) {}

  bool wait(std::stop_token stop, Duration period, Wakeup* wake) override {
    std::unique_lock lock(mutex_);
    const size_t index = waits_.size();
    waits_.push_back({period, wake != nullptr});
    wakes_.push_back(wake);
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return results_.size() > index; });
    if (results_.size() <= index) return false;  // asked to stop
    return results_[index];
  }

  // Waits until the loop is in its next wait and answers it.
  Wait next(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return waits_.size() > results_.size(); })) {
      ADD_FAILURE() << "the loop did not wait again";
      return {};
    }
    return waits_[results_.size()];
  }

  // Ends the current wait: by its pending wake-up when it has one, else by
  // its time (the clock moves on by the period).
  Finished finish() {
    std::unique_lock lock(mutex_);
    if (waits_.size() <= results_.size()) {
      ADD_FAILURE() << "finish() without a waiting loop; call next() first";
      return {};
    }
    const size_t index = results_.size();
    Wakeup* wake = wakes_[index];
    bool woken = false;
    if (wake != nullptr && wake->pending()) woken = wake->wait_for(Duration::zero());
    if (!woken) clock_->advance(waits_[index].period);
    results_.push_back(woken);
    cv_.notify_all();
    return {woken};
  }

  // next() then finish(): answers the wait that was finished.
  Wait step() {
    const Wait w = next();
    finish();
    return w;
  }

  size_t waits() const {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }

 private:
  std::shared_ptr<ScriptedClock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::vector<Wait> waits_;
  std::vector<Wakeup*> wakes_;
  std::vector<bool> results_;
};

}  // namespace tlw::test
