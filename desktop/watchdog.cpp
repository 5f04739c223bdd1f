/*
 * Detects when the periodic tick stops completing. TickBeat keeps the tick's last completion as
 * milliseconds past a shared origin in atomics, so the tick writes it and the watchdog thread
 * reads it without a lock. Watchdog::wake compares the current instant with that last tick. It
 * reports a stall once and a recovery once, and asks the Ui to restart past the longer limit.
 * spawn_watchdog runs wake on its own thread once per period until a stop is requested.
 */
#include "desktop/watchdog.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "base/log.hpp"
#include "desktop/events.hpp"

namespace tlw {

// The first caller's instant wins the compare-exchange; every later call, from either thread, gets
// that same origin back.
MonoInstant TickBeat::ensure_origin(MonoInstant now) {
  int64_t expected = kUnset;
  origin_ns_.compare_exchange_strong(expected, now.count());
  return MonoInstant(origin_ns_.load());
}

// Stored as milliseconds since the origin. An instant before the origin is clamped to 0.
void TickBeat::publish(MonoInstant now, bool restart_allowed) {
  const MonoInstant origin = ensure_origin(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - origin).count();
  last_tick_ms_.store(ms < 0 ? 0 : static_cast<uint64_t>(ms));
  watch_restart_.store(restart_allowed);
}

// Before any publish the stored value is 0, so the answer is the origin itself. That origin is
// `now_if_unset` when nothing had set one yet.
MonoInstant TickBeat::last_tick(MonoInstant now_if_unset) {
  const MonoInstant origin = ensure_origin(now_if_unset);
  return origin + std::chrono::milliseconds(static_cast<int64_t>(last_tick_ms_.load()));
}

}  // namespace tlw

namespace tlw::runtime {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::watchdog";

}  // namespace

// Fixing the origin now means that, if the tick never runs, silence counts from the start of the
// watch.
Watchdog::Watchdog(TickBeat& beat, Ui& ui, MonoInstant started)
    : beat_(beat), ui_(ui), previous_(started) {
  beat_.ensure_origin(started);
}

void Watchdog::wake(MonoInstant now) {
  Duration gap = now - previous_;
  if (gap < Duration::zero()) gap = Duration::zero();
  previous_ = now;
  // The machine slept or this thread was held up: the tick could not have
  // run either, so its silence says nothing now.
  if (gap > kMaxWakeGap) return;

  // Example: a last tick 75 s ago gives silence_secs 75, at least 60, so the stall is logged and
  // emitted once. At 300 s with restart allowed, a restart is requested.
  Duration silence = now - beat_.last_tick(now);
  if (silence < Duration::zero()) silence = Duration::zero();
  const int64_t silence_secs = time::whole_secs(silence);

  if (silence >= kStallAfter) {
    if (!stalled_) {
      log::warn(kTarget, "[Tracker] event=tick_stalled", {{"stalled_sec", silence_secs}});
      ui_.emit(events::kStalled, nullptr);
      stalled_ = true;
    }
    // This is checked on every wake-up past the restart limit, not only on the one that first
    // noticed the stall.
    if (silence >= kRestartAfter && beat_.restart_allowed()) {
      log::error(kTarget, "[Tracker] event=watchdog_restart", {{"stalled_sec", silence_secs}});
      ui_.restart();
    }
    return;
  }
  // The resumed event only ever follows a stalled one, and each stall gets exactly one of each.
  if (stalled_) {
    log::info(kTarget, "[Tracker] event=tick_resumed");
    ui_.emit(events::kResumed, nullptr);
    stalled_ = false;
  }
}

// Creating the thread throws std::system_error on failure; that failure is logged and answered
// with none.
std::optional<std::jthread> spawn_watchdog(TickBeat& beat, AppClock clock, std::shared_ptr<Ui> ui,
                                           Duration period) {
  try {
    // The beat is captured by reference, so it must outlive the thread. The clock and the
    // shared_ptr are copied, and the copy keeps the Ui alive for the thread's life.
    return std::jthread([&beat, clock, ui, period](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "tlw-watchdog");
      Watchdog dog(beat, *ui, clock.mono_now());
      // The mutex and condition variable exist only to give an interruptible sleep. The predicate
      // never holds, so the wait ends on the period's timeout or on a stop request.
      std::mutex mutex;
      std::condition_variable_any cv;
      for (;;) {
        {
          std::unique_lock lock(mutex);
          cv.wait_for(lock, stop, period, [] { return false; });
        }
        // Checked after each wait, so a stop request ends the thread without a final wake-up.
        if (stop.stop_requested()) return;
        dog.wake(clock.mono_now());
      }
    });
  } catch (const std::system_error& e) {
    log::warn(kTarget, "[Tracker] event=watchdog_spawn_failed", {{"error", e.what()}});
    return std::nullopt;
  }
}

}  // namespace tlw::runtime
