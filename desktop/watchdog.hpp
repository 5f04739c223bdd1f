#pragma once

// The stall watchdog: a plain thread, outside the pools and every lock of
// the application, that watches when the tick last completed. It tells the
// page when the tick has been silent for a minute and when it is back, and
// restarts the agent after five minutes of silence while always-on tracking
// is in force for a signed-in user. A wake-up long after the previous one
// (the thread was held up) is not judged.
//
//   auto watchdog = runtime::spawn_watchdog(state.beat, state.clock, state.ui);
//
// It reads only the tick's beat (atomics) and the clock the tick uses.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/time.hpp"
#include "desktop/app_clock.hpp"
#include "desktop/ui.hpp"

namespace tlw {

// When the tick last completed and whether a stall may restart the agent:
// written by the tick after it released the tracking lock, read by the
// watchdog without any lock. Times are monotonic instants of AppState.clock.
class TickBeat {
 public:
  // Sets the origin unless it is set; answers the origin in force.
  MonoInstant ensure_origin(MonoInstant now);
  // Records a completed tick at `now`.
  void publish(MonoInstant now, bool restart_allowed);
  // The end of the last completed tick (the origin before the first one).
  MonoInstant last_tick(MonoInstant now_if_unset);
  uint64_t last_tick_ms() const { return last_tick_ms_.load(); }
  bool restart_allowed() const { return watch_restart_.load(); }

 private:
  static constexpr int64_t kUnset = INT64_MIN;
  std::atomic<int64_t> origin_ns_{kUnset};
  std::atomic<uint64_t> last_tick_ms_{0};
  std::atomic<bool> watch_restart_{false};
};

}  // namespace tlw

namespace tlw::runtime {

inline constexpr Duration kWatchPeriod = std::chrono::seconds(10);
inline constexpr Duration kMaxWakeGap = std::chrono::seconds(30);
inline constexpr Duration kStallAfter = std::chrono::seconds(60);
inline constexpr Duration kRestartAfter = std::chrono::seconds(300);

class Watchdog {
 public:
  // `started` is the instant the watch began (the first wake-up's reference).
  Watchdog(TickBeat& beat, Ui& ui, MonoInstant started);

  // One wake-up at `now`.
  void wake(MonoInstant now);
  bool stalled() const { return stalled_; }

 private:
  TickBeat& beat_;
  Ui& ui_;
  MonoInstant previous_;
  bool stalled_ = false;
};

// Starts the thread "tlw-watchdog", which wakes every `period`; none (and a
// warning) when the thread cannot be created. The agent never stops it;
// destroying the handle stops and joins it. The beat, clock and ui must
// outlive the thread.
std::optional<std::jthread> spawn_watchdog(TickBeat& beat, AppClock clock, std::shared_ptr<Ui> ui,
                                           Duration period = kWatchPeriod);

}  // namespace tlw::runtime
