#include "core/engine.hpp"

#include <utility>

namespace tlw {
namespace {

// One xorshift64 step; bits shifted out are lost.
uint64_t xorshift64(uint64_t x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

}  // namespace

Engine::Engine(EnginePolicy policy, Date today, Duration today_tracked, MonoInstant mono_now)
    : policy_(std::move(policy)),
      today_tracked_(today_tracked),
      reminder_mark_(mono_now),
      // The count wraps into 64 bits for any instant, as the seed asks.
      rng_(static_cast<uint64_t>(mono_now.count()) ^ kSeedMix),
      today_(today) {}

MonoInstant Engine::next_screenshot_deadline(MonoInstant mono) {
  rng_ = xorshift64(rng_);
  const uint64_t delay = kScreenshotDelayMinSecs + rng_ % kScreenshotDelaySpanSecs;
  return mono + std::chrono::seconds(static_cast<int64_t>(delay));
}

void Engine::set_policy(EnginePolicy policy, UtcTime now) {
  const bool app_usage_narrowed =
      (policy_.capture_app_usage && !policy.capture_app_usage) ||
      (policy_.capture_window_titles && !policy.capture_window_titles) ||
      (policy_.capture_urls && !policy.capture_urls);
  // The open stretch may hold what the policy no longer lets us record.
  if (app_usage_narrowed) app_usage_.reset();

  const bool schedule_changed = policy_.screenshot_interval != policy.screenshot_interval ||
                                policy_.capture_screenshots != policy.capture_screenshots;
  policy_ = std::move(policy);

  if (!policy_.capture_screenshots) {
    bucket_boundary_.reset();
    screenshot_due_at_.reset();
    return;
  }
  // The screenshot deadline is kept: switching screenshots on mid-session
  // aligns the buckets, and the schedule starts with the next session.
  if (schedule_changed && is_tracking()) {
    bucket_boundary_ = productivity::next_bucket_boundary(now, policy_.screenshot_interval);
  }
}

Result<Engine::Start, TrackerError> Engine::start(std::string task_id, UtcTime now,
                                                  MonoInstant mono) {
  return start_common(std::move(task_id), now, mono);
}

Result<Engine::Start, TrackerError> Engine::start_background(UtcTime now, MonoInstant mono) {
  return start_common(std::nullopt, now, mono);
}

Result<Engine::Start, TrackerError> Engine::start_common(std::optional<std::string> task_id,
                                                         UtcTime now, MonoInstant mono) {
  auto started = tracker_.start_with_task(std::move(task_id), now);
  if (!started) return err(started.error());

  paused_by_user_ = false;
  session_tracked_ = Duration{0};
  EngineOutputs outputs;
  if (policy_.capture_screenshots) {
    bucket_boundary_ = productivity::next_bucket_boundary(now, policy_.screenshot_interval);
    screenshot_due_at_ = next_screenshot_deadline(mono);
    // The first screenshot of a session is taken at once.
    outputs.emplace_back(EngineOutput::ScreenshotDue{session_id()});
  } else {
    bucket_boundary_.reset();
    screenshot_due_at_.reset();
  }
  bucket_start_ = now;
  keyboard_events_ = 0;
  mouse_events_ = 0;
  last_foreground_at_.reset();
  return Start{std::move(started).value(), std::move(outputs)};
}

std::optional<ActivityBucket> Engine::take_bucket(UtcTime at) {
  if (!bucket_start_) return std::nullopt;
  auto bucket = productivity::close_bucket(*bucket_start_, at, keyboard_events_, mouse_events_);
  if (!bucket) return std::nullopt;
  keyboard_events_ = 0;
  mouse_events_ = 0;
  bucket_start_ = at;
  return bucket;
}

void Engine::finish(StopCause cause, UtcTime at, std::optional<Duration> idle_length,
                    std::optional<tlw::Notice> notice, MonoInstant mono, EngineOutputs& outputs) {
  // Callers make sure a session runs; the id is needed after the tracker
  // has let go of it.
  std::string session = session_id();
  // An open lock or idle period already cut the bucket at its start; the
  // stretch since then belongs to no bucket.
  std::optional<ActivityBucket> bucket;
  if (!locked_since_ && !idle_since_) bucket = take_bucket(at);
  std::optional<AppUsageInterval> usage = app_usage_.close(at);

  std::optional<IdlePeriod> period;
  if (idle_length) {
    period = IdlePeriod{at - *idle_length, at, IdleReason::Idle};
  } else if (locked_since_) {
    period = IdlePeriod{*locked_since_, at, IdleReason::ScreenLock};
  } else if (idle_since_) {
    period = IdlePeriod{*idle_since_, at, IdleReason::Idle};
  }
  auto effects = tracker_.stop_at(at, cause, period);
  // stop_at only fails without a session, which callers rule out.
  outputs.emplace_back(
      EngineOutput::Stopped{effects ? std::move(effects).value() : std::vector<TrackerEffect>{},
                            std::move(notice), cause});
  if (bucket) {
    const bool user_stop = (cause == StopCause::Manual || cause == StopCause::Switch) &&
                           session_tracked_ > kUserStopBucketMinimum;
    if (user_stop) {
      outputs.emplace_back(EngineOutput::BucketClosed{std::move(session), *bucket, true});
    } else {
      outputs.emplace_back(EngineOutput::BucketCutShort{std::move(session), *bucket});
    }
  }
  if (usage) outputs.emplace_back(EngineOutput::AppUsage{std::move(*usage)});

  session_tracked_ = Duration{0};
  bucket_boundary_.reset();
  screenshot_due_at_.reset();
  bucket_start_.reset();
  idle_since_.reset();
  locked_since_.reset();
  resumed_at_.reset();
  last_foreground_at_.reset();
  reminder_mark_ = mono;
}

EngineOutputs Engine::stop(StopCause cause, UtcTime now, MonoInstant mono) {
  EngineOutputs outputs;
  if (is_tracking()) finish(cause, now, std::nullopt, std::nullopt, mono, outputs);
  return outputs;
}

EngineOutputs Engine::pause(StopCause cause, UtcTime now, MonoInstant mono) {
  EngineOutputs outputs = stop(cause, now, mono);
  paused_by_user_ = true;
  return outputs;
}

EngineOutputs Engine::stop_with_notice(StopCause cause, UtcTime now, MonoInstant mono,
                                       tlw::Notice notice) {
  EngineOutputs outputs;
  if (is_tracking()) finish(cause, now, std::nullopt, std::move(notice), mono, outputs);
  return outputs;
}

Result<EngineOutputs, TrackerError> Engine::set_task(std::optional<std::string> task_id,
                                                     UtcTime now) {
  const auto* open = session();
  if (open == nullptr) return err(TrackerError::Idle);
  EngineOutputs outputs;
  if (open->task_id == task_id) return outputs;

  std::string session = open->local_session_id;
  auto effects = tracker_.set_task(task_id, now, StopCause::Switch);
  if (!effects) return err(effects.error());
  std::optional<TimeLogDraft> closed;
  for (auto& effect : *effects) {
    if (auto* log = effect.get_if<TrackerEffect::TimeLog>()) {
      closed = std::move(log->draft);
      break;
    }
  }
  outputs.emplace_back(
      EngineOutput::SegmentChanged{std::move(session), std::move(closed), std::move(task_id), now});
  return outputs;
}

void Engine::drop_task_for_irregularity(UtcTime now, tlw::Notice notice, EngineOutputs& outputs) {
  auto changed = set_task(std::nullopt, now);
  if (!changed || changed->empty()) return;
  for (auto& output : *changed) outputs.push_back(std::move(output));
  outputs.emplace_back(EngineOutput::Notice{std::move(notice)});
}

void Engine::restore(TrackerState state, Duration session_tracked) {
  tracker_.restore(std::move(state));
  session_tracked_ = session_tracked;
}

bool Engine::foreground_due(MonoInstant mono) const {
  if (!is_tracking() || !policy_.capture_app_usage) return false;
  if (!last_foreground_at_) return true;
  if (mono < *last_foreground_at_) return false;
  return time::whole_secs(mono - *last_foreground_at_) >= time::whole_secs(kForegroundPeriod);
}

}  // namespace tlw
