#include "desktop/runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "desktop/outputs.hpp"
#include "desktop/watchdog.hpp"

namespace tlw::runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tlw::desktop::runtime";
// A wake-up later than this after its time counts as a late tick.
constexpr auto kLateSlack = 5ms;

void report(AppState& s, const std::optional<std::string>& user, SecurityEvent event) {
  std::vector<SecurityEvent> events;
  events.push_back(std::move(event));
  post_security_events(s, user, std::move(events));
}

void append_number(std::string& out, uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

void tooltip_text(bool tracking, uint64_t session_secs, std::string& out) {
  out.clear();
  if (!tracking) {
    out.append("Tallyweave: not tracking");
    return;
  }
  const uint64_t minutes = (session_secs / 60) % 60;
  out.append("Tallyweave: tracking ");
  append_number(out, session_secs / 3600);
  out.append("h ");
  if (minutes < 10) out.push_back('0');
  append_number(out, minutes);
  out.push_back('m');
}

// ---- foreground reading ------------------------------------------------------

void request_foreground(AppState& s) {
  if (s.foreground_reading.in_flight.exchange(true)) return;
  s.blocking.spawn([&s] {
    const MonoInstant start = s.clock.mono_now();
    std::optional<ForegroundWindow> window;
    try {
      window = s.platform->foreground_now();
    } catch (const std::exception&) {
      log::warn(kTarget, "[Tracker] event=foreground_panicked");
      window.reset();
    }
    const Duration took = s.clock.mono_now() - start;
    if (took >= kSlowForeground) {
      log::warn(kTarget, "[Tracker] event=foreground_slow",
                {{"took_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
    }
    {
      std::lock_guard lock(s.foreground_reading.mutex);
      s.foreground_reading.slot = std::move(window);
    }
    // The slot is written before the flag clears: a tick never starts a
    // second reading while the first one's result is unwritten.
    s.foreground_reading.in_flight.store(false);
  });
}

std::optional<std::optional<ForegroundWindow>> take_foreground(AppState& s) {
  std::lock_guard lock(s.foreground_reading.mutex);
  return std::exchange(s.foreground_reading.slot, std::nullopt);
}

// ---- security events -----------------------------------------------------------

void post_security_events(AppState& s, const std::optional<std::string>& user,
                          std::vector<SecurityEvent> events) {
  if (events.empty()) return;
  s.workers.spawn([&s, user, events = std::move(events)] {
    const json::Value body = anticheat::events_body(events);
    const auto api = user ? s.api.for_user(*user) : s.api;
    if (auto r = api.post_json("tracker/security-events", body); !r) {
      log::warn(kTarget, "[Security] event=post_failed", {{"error", r.error().text()}});
    }
  });
}

// ---- tracking mode ----------------------------------------------------------------

void apply_tracking_mode(AppState& s, TrackingState& rt) {
  if (!rt.user_id) return;
  const UtcTime wall = s.clock.wall_now();
  const MonoInstant mono = s.clock.mono_now();

  if (rt.policy.tracking_always_on) {
    if (rt.engine.is_tracking() || rt.engine.paused_by_user()) return;
    if (auto begun = begin_session(s, rt, std::nullopt, wall, mono); !begun) {
      log::warn(kTarget, "[Tracker] event=background_start_failed", {{"error", begun.error()}});
      return;
    }
    s.flush_wake.notify();
    s.ui->emit_tick(AppState::tick_payload(rt));
    log::info(kTarget, "[Tracker] event=background_started");
    return;
  }

  const auto* session = rt.engine.session();
  if (session == nullptr || session->task_id) return;
  auto outputs = rt.engine.stop(StopCause::Manual, wall, mono);
  apply_outputs(s, rt, std::move(outputs), std::nullopt);
  s.ui->emit_tick(AppState::tick_payload(rt));
}

// ---- the tick ---------------------------------------------------------------------

void tick_once(AppState& s, TickScratch& scratch) {
  // The sensors first, without the lock: a tick that waits for the lock
  // works with readings from before the wait.
  AppPlatform& sensors = *s.platform;
  const std::optional<uint64_t> idle = sensors.idle_secs_now();
  const LockState lock_state = sensors.lock_now();
  const InputCounts counts = sensors.take_counts();
  const bool key_flood = sensors.take_key_flood();
  std::vector<PowerEvent> power = sensors.power_now();

  auto rt = s.tracking.lock();
  TrackingState& r = *rt;

  const MonoInstant mono = s.clock.mono_now();
  if (mono - r.tz_read_at >= kZoneRefresh) {
    r.local_tz = sensors.local_timezone();
    r.tz_read_at = mono;
  }
  const UtcTime wall = s.clock.wall_now();
  const UtcTime event_time = wall + r.clock_offset;

  const bool anticheat = r.policy.anticheat_action != AnticheatAction::Off;
  const bool open = r.engine.is_tracking();
  if (key_flood && anticheat && open) report(s, r.user_id, SecurityEvent::key_flood(event_time));
  bool jiggler = false;
  if (anticheat && open) {
    jiggler = r.jiggler.observe(mono, counts.position, counts.keys, counts.clicks + counts.scrolls);
  }
  if (!open) r.jiggler.reset();
  if (jiggler) report(s, r.user_id, SecurityEvent::mouse_jiggler(event_time));

  ForegroundSample sample;
  if (auto taken = take_foreground(s)) {
    if (*taken) r.foreground = **taken;
    sample = ForegroundSample::from_reading(std::move(*taken));
  } else if (r.engine.foreground_due(mono)) {
    request_foreground(s);
  }

  TickInput input;
  input.idle_secs = idle;
  input.power_events = std::move(power);
  input.foreground = std::move(sample);
  input.mono_now = mono;
  input.counts = counts;
  input.wall_now = wall;
  input.local_date = r.today(wall);
  input.key_flood = key_flood && anticheat;
  input.jiggler = jiggler;
  input.lock = lock_state;
  EngineOutputs outputs = r.engine.tick(input);

  apply_outputs(s, r, std::move(outputs), std::nullopt);
  if (r.policy.tracking_always_on && !r.engine.is_tracking()) apply_tracking_mode(s, r);
  if (mono - r.persisted_at >= kPersistPeriod) s.persist_totals(r, wall);
  const bool checkpoint_due = mono - r.checkpointed_at >= kCheckpointPeriod;
  if (checkpoint_due) r.checkpointed_at = mono;
  // The disk's reserve is made again once it has room, not while records
  // wait for room themselves.
  const bool reserve_due = r.held.empty() && mono - r.reserve_checked_at >= kReservePeriod;
  if (reserve_due) r.reserve_checked_at = mono;
  // So is a leaving's journal, once the disk takes its rows: with nothing
  // waiting in memory, no leaving is writing one meanwhile.
  if (reserve_due && !s.journal.empty()) (void)s.journal.apply();

  AppState::fill_tick_payload(r, scratch.payload);
  const bool restart_allowed = r.policy.tracking_always_on && r.user_id.has_value();
  rt.unlock();

  // Disk work, so outside the tracking lock; a failure only leaves the log
  // longer until the next one.
  if (checkpoint_due) {
    if (auto done = s.store.checkpoint(); !done) {
      log::debug(kTarget, "[Store] event=checkpoint_failed", {{"error", done.error().display()}});
    }
  }
  // A journal whose file was deleted meanwhile is made again before the
  // disk fills up again.
  s.journal.check();
  if (reserve_due) {
    // The journal's file first: it is small, and a run's end needs it.
    s.journal.replenish();
    (void)s.reserve.replenish();
  }
  s.beat.publish(s.clock.mono_now(), restart_allowed);
  s.ui->emit_tick(scratch.payload);
  tooltip_text(scratch.payload.tracking, scratch.payload.session_secs, scratch.tooltip);
  // The tooltip changes once a minute; setting it waits for the main
  // thread, so an unchanged text is not sent again.
  if (scratch.tooltip != scratch.tooltip_shown) {
    s.ui->set_tray_tooltip(scratch.tooltip);
    scratch.tooltip_shown.assign(scratch.tooltip);
  }
}

// ---- the tick task ------------------------------------------------------------------

TickLoop::TickLoop(AppState& s, Duration period)
    : state_(s), period_(period), thread_([this](std::stop_token stop) { run(stop); }) {}

TickLoop::~TickLoop() { stop(); }

void TickLoop::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void TickLoop::run(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "tlw-tick");
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Clock::duration>(period_);
  std::mutex mutex;
  std::condition_variable_any cv;
  TickScratch scratch;
  auto due = Clock::now();
  bool first = true;
  while (!stop.stop_requested()) {
    try {
      tick_once(state_, scratch);
    } catch (const std::exception& e) {
      log::error(kTarget, "[Tracker] event=tick_failed", {{"error", e.what()}});
    }
    // Tracking has begun: how long a start took to get here is read from
    // this line.
    if (std::exchange(first, false)) log::info(kTarget, "[Tracker] event=first_tick");
    std::unique_lock lock(mutex);
    cv.wait_until(lock, stop, due + period, [] { return false; });
    const auto woke = Clock::now();
    due = woke > due + period + kLateSlack ? woke : due + period;
  }
}

TickThreads start_tick_and_watchdog(AppState& s) {
  TickThreads threads;
  s.beat.ensure_origin(s.clock.mono_now());
  threads.watchdog = spawn_watchdog(s.beat, s.clock, s.ui);
  threads.tick = std::make_unique<TickLoop>(s);
  return threads;
}

}  // namespace tlw::runtime
