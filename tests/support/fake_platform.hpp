#pragma once

// The application's sensors (AppPlatform) as a script: each reading answers
// what the test (or benchmark) put in its field or hook, and the fake counts
// what was read.
//
//   auto platform = std::make_shared<test::FakePlatform>();
//   platform->idle = 300;                         // five idle minutes
//   platform->on_capture = [] { return ...; };    // the next screenshots

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/app_platform.hpp"

namespace tlw::test {

// Sensors that answer what the test scripted, and count what was asked.
class FakePlatform final : public AppPlatform {
 public:
  std::optional<uint64_t> idle_secs_now() override {
    note("idle");
    std::lock_guard lock(mutex);
    return idle;
  }
  LockState lock_now() override {
    note("lock");
    std::lock_guard lock(mutex);
    return lock_state;
  }
  InputCounts take_counts() override {
    note("counts");
    std::lock_guard lock(mutex);
    return std::exchange(counts, InputCounts{});
  }
  bool take_key_flood() override {
    note("key_flood");
    return key_flood.exchange(false);
  }
  std::vector<PowerEvent> power_now() override {
    note("power");
    std::lock_guard lock(mutex);
    return std::exchange(power, {});
  }
  bool input_running() override { return true; }
  TimeZone local_timezone() override {
    ++zone_reads;
    std::lock_guard lock(mutex);
    return zone;
  }
  std::optional<ForegroundWindow> foreground_now() override {
    ++foreground_reads;
    std::function<std::optional<ForegroundWindow>()> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_foreground;
      if (!hook) return window;
    }
    return hook();
  }
  std::vector<std::string> process_names() override {
    ++process_reads;
    std::lock_guard lock(mutex);
    if (processes_fail) throw std::runtime_error("cannot list processes");
    return processes;
  }
  Result<platform::CaptureImage, platform::CaptureError> capture_blocking() override {
    ++captures;
    std::function<Result<platform::CaptureImage, platform::CaptureError>()> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_capture;
    }
    if (hook) return hook();
    platform::CaptureImage image;
    image.jpeg = {0xff, 0xd8, 0xff, 0xd9};
    image.width = 1;
    image.height = 1;
    return image;
  }
  std::optional<std::string> host_name() override { return "test-host"; }
  std::optional<std::string> os_label() override { return "Linux (Test 1)"; }

  // The quick readings in the order the tick asked for them since the last
  // call.
  std::vector<std::string> take_reads() {
    std::lock_guard lock(mutex);
    return std::exchange(reads_, {});
  }

  mutable std::mutex mutex;
  std::optional<uint64_t> idle = 0;
  LockState lock_state = LockState::Unlocked;
  InputCounts counts;
  std::atomic<bool> key_flood{false};
  std::vector<PowerEvent> power;
  TimeZone zone = TimeZone::utc();
  std::optional<ForegroundWindow> window;
  std::vector<std::string> processes;
  // The process list ends abnormally (throws).
  std::atomic<bool> processes_fail{false};
  // When set, answers the foreground reading (may block or move the clock).
  std::function<std::optional<ForegroundWindow>()> on_foreground;
  // When set, answers the capture.
  std::function<Result<platform::CaptureImage, platform::CaptureError>()> on_capture;

  std::atomic<int> foreground_reads{0};
  std::atomic<int> captures{0};
  std::atomic<int> zone_reads{0};
  std::atomic<int> process_reads{0};
  // Off: take_reads() stays empty, and a reading allocates nothing (the
  // tick benchmark counts the tick's own allocations).
  std::atomic<bool> keep_reads{true};
  // Called (outside the mutex) at every quick reading: lets a test see when
  // the tick reads its sensors.
  std::function<void(std::string_view)> on_read;

 private:
  void note(std::string_view what) {
    if (keep_reads) {
      std::lock_guard lock(mutex);
      reads_.emplace_back(what);
    }
    if (on_read) on_read(what);
  }
  std::vector<std::string> reads_;
};

}  // namespace tlw::test
