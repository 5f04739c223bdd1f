// The engine's one-second step. The order of the parts matters: a stop ends
// the step, and each later part sees the state the earlier ones left.

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/url.hpp"
#include "core/engine.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLogTarget = "tlw::core::engine";

Duration sat_add(Duration a, Duration b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

// a - b, never below zero (a clock that went back gives no gap).
Duration gap(Duration a, Duration b) {
  int64_t diff = 0;
  if (__builtin_sub_overflow(a.count(), b.count(), &diff)) {
    return a > b ? Duration::max() : Duration{0};
  }
  return Duration(std::max<int64_t>(diff, 0));
}

Duration gap(UtcTime a, UtcTime b) { return std::max(a - b, Duration{0}); }

// Idle seconds as a duration; readings beyond the range saturate.
Duration secs(uint64_t s) {
  constexpr uint64_t kMax = static_cast<uint64_t>(Duration::max().count() / kNanosPerSecond);
  if (s > kMax) return Duration::max();
  return std::chrono::seconds(static_cast<int64_t>(s));
}

Notice key_flood_notice(bool always_on) {
  if (always_on) {
    return Notice{NoticeKind::Irregularity, "An Issue Detected",
                  "The system detected an irregularity in keyboard input, so your task was "
                  "stopped. Tracking continues without a task."};
  }
  return Notice{NoticeKind::Irregularity, "An Issue Detected",
                "Oops, the system has detected an irregularity in keyboard input. The tracker is "
                "paused."};
}

Notice jiggler_notice(bool always_on) {
  if (always_on) {
    return Notice{NoticeKind::Irregularity, "Irregularity Detected",
                  "The tracker detected mouse movement without real use (a mouse jiggler), so "
                  "your task was stopped. Tracking continues without a task."};
  }
  return Notice{NoticeKind::Irregularity, "Irregularity Detected",
                "The tracker detected mouse movement without real use (a mouse jiggler). "
                "Tracking has stopped."};
}

Notice reminder_notice() {
  return Notice{NoticeKind::Reminder, "Forgot To Start Tracker",
                "It appears you are actively using the system. Would you like to start the "
                "tracker?"};
}

void push_idle(std::optional<TrackerEffect> effect, EngineOutputs& out) {
  if (!effect) return;
  if (auto* idle = effect->get_if<TrackerEffect::Idle>()) {
    out.emplace_back(EngineOutput::IdleEvent{std::move(*idle)});
  }
}

}  // namespace

EngineOutputs Engine::tick(const TickInput& in) {
  EngineOutputs out;
  const UtcTime now = in.wall_now;
  const MonoInstant mono = in.mono_now;
  const bool always_on = policy_.tracking_always_on;

  // Clock and gaps.
  const UtcTime prev_wall = last_tick_wall_;
  const std::optional<MonoInstant> prev_mono = last_tick_mono_;
  last_tick_wall_ = now;
  last_tick_mono_ = mono;
  Duration wall_gap{0};
  Duration mono_gap{0};
  bool wall_stepped_back = false;
  if (prev_mono) {
    wall_gap = gap(now, prev_wall);
    mono_gap = gap(mono, *prev_mono);
    // Records are dated by the wall clock: after a step back the rest of the
    // session would end before its open segment began, and such a segment is
    // never recorded. Cut the session at the last step before the jump, as
    // for a jump forward.
    wall_stepped_back = mono_gap > sat_add(now - prev_wall, kClockJump);
  }

  // A long gap the user was idle through is a sleep (the idle clock kept
  // running while the monotonic clock was suspended); a long gap with recent
  // input means our own loop stalled, and the session goes on.
  const bool idle_cover = in.idle_secs && sat_add(secs(*in.idle_secs), kIdleCoverSlack) >= mono_gap;
  const bool sleep = !in.power_events.empty() || wall_gap > sat_add(mono_gap, kClockJump) ||
                     wall_stepped_back || (mono_gap > kStallGap && idle_cover);
  if (!sleep && mono_gap > kStallGap && is_tracking()) {
    log::warn(kLogTarget, "[Tracker] event=tick_stall action=keep_tracking",
              {{"gap_sec", time::whole_secs(mono_gap)}});
  }
  const Duration credit = std::min(mono_gap, kCreditCap);

  // The day. Midnight splits of stored records happen in the store.
  if (in.local_date != today_) {
    today_ = in.local_date;
    today_tracked_ = Duration{0};
  }

  const bool was_locked = screen_locked_;
  screen_locked_ = in.lock == LockState::Locked;

  if (!is_tracking()) {
    tick_reminder(in, out);
    return out;
  }

  if (sleep) {
    finish(StopCause::Sleep, prev_mono ? prev_wall : now, std::nullopt, std::nullopt, mono, out);
    return out;
  }

  if (always_on && now - session()->segment_start >= kCheckpointPeriod) {
    auto closed = tracker_.checkpoint(now);
    if (closed && *closed) {
      out.emplace_back(
          EngineOutput::SegmentChanged{session_id(), std::move(**closed), session()->task_id, now});
    }
  }

  session_tracked_ = sat_add(session_tracked_, credit);
  if (in.idle_secs && !screen_locked_) {
    const UtcTime active = now - secs(*in.idle_secs);
    if (!last_active_ || *last_active_ < active) last_active_ = active;
  }
  today_tracked_ = sat_add(today_tracked_, credit);

  if (bucket_start_) {
    keyboard_events_ = productivity::saturating_add(keyboard_events_, in.counts.keys);
    const uint64_t mouse =
        static_cast<uint64_t>(in.counts.clicks) + in.counts.scrolls + in.counts.moves;
    mouse_events_ = productivity::saturating_add(mouse_events_, mouse);
  }

  // Screen lock.
  if (!screen_locked_ && was_locked) {
    if (auto since = std::exchange(locked_since_, std::nullopt)) {
      push_idle(tracker_.idle_event(*since, now, IdleReason::ScreenLock), out);
      resumed_at_ = now;
      // The locked stretch belongs to no bucket; counts stay for the next.
      if (bucket_start_) bucket_start_ = now;
    }
  } else if (screen_locked_ && !was_locked) {
    if (!always_on) {
      finish(StopCause::ScreenLock, now, std::nullopt, std::nullopt, mono, out);
      return out;
    }
    if (auto since = std::exchange(idle_since_, std::nullopt)) {
      push_idle(tracker_.idle_event(*since, now, IdleReason::Idle), out);
    }
    resumed_at_ = now;
    locked_since_ = now;
    if (auto bucket = take_bucket(now)) {
      out.emplace_back(EngineOutput::BucketCutShort{session_id(), *bucket});
    }
    if (auto usage = app_usage_.close(now)) out.emplace_back(EngineOutput::AppUsage{*usage});
  }

  // Irregularities. The key-flood flag is raised only when the policy's
  // anti-cheat action is not "off", so it is acted on as it comes.
  if (in.key_flood) {
    if (!always_on) {
      finish(StopCause::KeyFlood, now, std::nullopt, key_flood_notice(false), mono, out);
      return out;
    }
    drop_task_for_irregularity(now, key_flood_notice(true), out);
  }
  if (in.jiggler && policy_.anticheat_stop) {
    if (!always_on) {
      finish(StopCause::MouseJiggler, now, std::nullopt, jiggler_notice(false), mono, out);
      return out;
    }
    drop_task_for_irregularity(now, jiggler_notice(true), out);
  }

  // Idleness.
  if (in.idle_secs) {
    const Duration idle = secs(*in.idle_secs);
    const Duration threshold = policy_.idle_threshold;
    if (idle >= threshold && session_tracked_ >= threshold) {
      if (!always_on) {
        // The popup names the threshold, not the idle time measured.
        const auto threshold_secs =
            static_cast<uint64_t>(std::max<int64_t>(0, time::whole_secs(threshold)));
        finish(StopCause::IdleThreshold, now, idle, Notice::idle(threshold_secs), mono, out);
        return out;
      }
      if (!locked_since_ && !idle_since_) {
        // Back-dated to the last input, but never before the last resume.
        UtcTime start = now - idle;
        if (resumed_at_ && start < *resumed_at_) start = *resumed_at_;
        idle_since_ = start;
        if (auto bucket = take_bucket(start)) {
          out.emplace_back(EngineOutput::BucketCutShort{session_id(), *bucket});
        }
        if (auto usage = app_usage_.close(start)) out.emplace_back(EngineOutput::AppUsage{*usage});
      }
    } else if (idle < threshold) {
      // Whatever the mode: a period opened in always-on mode must also end
      // after the policy switched the mode off, or the rest of the session
      // would get no buckets, screenshots or app usage.
      close_idle_period(now, idle, out);
    }
  }

  // Buckets and screenshots pause while an idle or lock period is open.
  if (policy_.capture_screenshots && !idle_since_ && !locked_since_) {
    if (bucket_boundary_ && now >= *bucket_boundary_) {
      bucket_boundary_ = productivity::next_bucket_boundary(now, policy_.screenshot_interval);
      if (auto bucket = take_bucket(now)) {
        out.emplace_back(EngineOutput::BucketClosed{session_id(), *bucket, false});
      }
    }
    if (screenshot_due_at_ && mono >= *screenshot_due_at_) {
      screenshot_due_at_ = next_screenshot_deadline(mono);
      out.emplace_back(EngineOutput::ScreenshotDue{session_id()});
    }
  }

  if (policy_.capture_app_usage && !idle_since_ && !locked_since_ && in.foreground.sampled()) {
    feed_app_usage(in, out);
  }
  return out;
}

bool Engine::tick_reminder(const TickInput& in, EngineOutputs& out) {
  if (!policy_.reminder || policy_.tracking_always_on) return false;
  const MonoInstant mono = in.mono_now;
  if (gap(mono, reminder_mark_) < *policy_.reminder) return false;
  reminder_mark_ = mono;
  // Only a user who is actually working is reminded.
  if (!in.idle_secs || in.lock == LockState::Locked) return false;
  const int64_t reminder_secs = time::whole_secs(*policy_.reminder);
  if (reminder_secs >= 0 && *in.idle_secs >= static_cast<uint64_t>(reminder_secs)) return false;
  out.emplace_back(EngineOutput::Notice{reminder_notice()});
  return true;
}

void Engine::close_idle_period(UtcTime now, Duration idle, EngineOutputs& out) {
  auto since = std::exchange(idle_since_, std::nullopt);
  if (!since) return;
  const UtcTime end = std::max(*since, now - idle);
  push_idle(tracker_.idle_event(*since, end, IdleReason::Idle), out);
  resumed_at_ = end;
  if (bucket_start_) bucket_start_ = now;
}

void Engine::feed_app_usage(const TickInput& in, EngineOutputs& out) {
  last_foreground_at_ = in.mono_now;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> domain;
  if (const ForegroundWindow* window = in.foreground.window()) {
    app = window->app;
    if (policy_.capture_window_titles && window->title) title = *window->title;
    // Only the bare host ever leaves the machine.
    if (policy_.capture_urls && window->url) domain = url::domain_of(*window->url);
  }
  const std::optional<std::string> session = session_id();
  for (auto& interval : app_usage_.observe(session, app, title, domain, in.wall_now)) {
    out.emplace_back(EngineOutput::AppUsage{std::move(interval)});
  }
}

}  // namespace tlw
