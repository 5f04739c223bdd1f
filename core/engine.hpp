#pragma once

// The tracking state machine. It owns the session tracker, the app-usage
// recorder, the activity-bucket clock, the screenshot schedule, the tracked
// time counters and the idle and screen-lock bookkeeping. It is pure and
// synchronous: every operation gets the wall and monotonic time from its
// caller and answers its effects as a list of EngineOutput values for the
// application core to apply. The only side effect is one warning log event
// when the tick loop stalled.
//
// An Engine is a plain value: copying it snapshots everything (session,
// bucket clock, screenshot schedule, open app-usage stretch, counters), so a
// caller whose store write failed can put the whole engine back.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/variant_record.hpp"
#include "core/app_usage.hpp"
#include "core/interfaces.hpp"
#include "core/notice.hpp"
#include "core/productivity.hpp"
#include "core/tracker.hpp"

namespace tlw {

// The part of the desktop policy the engine obeys. The defaults are those of
// the built-in desktop policy.
struct EnginePolicy {
  // Idle time at which a session stops (always-on: an idle period opens).
  Duration idle_threshold = std::chrono::seconds(300);
  // Length of the activity buckets; boundaries fall on its multiples since
  // the epoch. It does not set the screenshot rhythm.
  Duration screenshot_interval = std::chrono::seconds(600);
  // Interval of the "Forgot To Start Tracker" reminder; none: no reminder.
  std::optional<Duration> reminder;
  bool capture_window_titles = true;
  bool capture_urls = true;
  bool capture_app_usage = true;
  // Screenshot schedule and bucket boundaries.
  bool capture_screenshots = true;
  // Sessions run from sign-in: checkpoints every 300 s, idle and lock
  // periods recorded inside the session, irregularities drop the task.
  bool tracking_always_on = false;
  // Act on the mouse-jiggler flag (a key flood is acted on always).
  bool anticheat_stop = false;

  friend bool operator==(const EnginePolicy&, const EnginePolicy&) = default;
};

// The foreground reading delivered with one step: none finished since the
// last step, a reading that found no focused window, or a window.
class ForegroundSample {
 public:
  ForegroundSample() = default;  // not sampled

  static ForegroundSample not_sampled() { return {}; }
  static ForegroundSample no_window() {
    ForegroundSample s;
    s.value_ = NoWindow{};
    return s;
  }
  static ForegroundSample of(ForegroundWindow window) {
    ForegroundSample s;
    s.value_ = std::move(window);
    return s;
  }
  // A finished platform reading: a window, or none found.
  static ForegroundSample from_reading(std::optional<ForegroundWindow> reading) {
    return reading ? of(std::move(*reading)) : no_window();
  }

  bool sampled() const { return !std::holds_alternative<NotSampled>(value_); }
  const ForegroundWindow* window() const { return std::get_if<ForegroundWindow>(&value_); }

  friend bool operator==(const ForegroundSample&, const ForegroundSample&) = default;

 private:
  struct NotSampled {
    friend bool operator==(const NotSampled&, const NotSampled&) = default;
  };
  struct NoWindow {
    friend bool operator==(const NoWindow&, const NoWindow&) = default;
  };
  std::variant<NotSampled, NoWindow, ForegroundWindow> value_;
};

// One second's readings, filled by the tick loop.
struct TickInput {
  // Seconds since the last keyboard or pointer input; none: no answer.
  std::optional<uint64_t> idle_secs;
  // Power transitions since the last step; any entry counts as a sleep.
  std::vector<PowerEvent> power_events;
  ForegroundSample foreground;
  MonoInstant mono_now{0};
  // Input since the last step; the pointer position is not used here.
  InputCounts counts;
  // The wall clock as read (not corrected by the server's offset).
  UtcTime wall_now;
  // Today in the policy's time zone.
  Date local_date;
  bool key_flood = false;
  bool jiggler = false;
  LockState lock = LockState::Unknown;
};

// One effect for the application core to apply. There are exactly eight
// kinds.
struct EngineOutput : VariantRecord<EngineOutput> {
  // A session ended; always the first output of a stop.
  struct Stopped {
    std::vector<TrackerEffect> effects;
    std::optional<tlw::Notice> notice;
    StopCause cause = StopCause::Manual;
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  // Capture a screenshot now for the session.
  struct ScreenshotDue {
    std::string local_session_id;
    friend bool operator==(const ScreenshotDue&, const ScreenshotDue&) = default;
  };
  // A bucket closed at its boundary (user_stop false) or at a manual or
  // switch stop of a session that tracked more than 60 s (user_stop true).
  struct BucketClosed {
    std::string local_session_id;
    ActivityBucket bucket;
    bool user_stop = false;
    friend bool operator==(const BucketClosed&, const BucketClosed&) = default;
  };
  // A bucket cut by any other stop, a screen lock or an idle period.
  struct BucketCutShort {
    std::string local_session_id;
    ActivityBucket bucket;
    friend bool operator==(const BucketCutShort&, const BucketCutShort&) = default;
  };
  struct AppUsage {
    AppUsageInterval interval;
    friend bool operator==(const AppUsage&, const AppUsage&) = default;
  };
  // A task switch or an always-on checkpoint: the closed segment (if it had
  // a length) and the new segment's task and start.
  struct SegmentChanged {
    std::string local_session_id;
    std::optional<TimeLogDraft> closed;
    std::optional<std::string> task_id;
    UtcTime at;
    friend bool operator==(const SegmentChanged&, const SegmentChanged&) = default;
  };
  // An idle or screen-lock period inside a running session ended.
  struct IdleEvent {
    TrackerEffect::Idle idle;
    friend bool operator==(const IdleEvent&, const IdleEvent&) = default;
  };
  // A popup message that does not stop the session.
  struct Notice {
    tlw::Notice notice;
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  std::variant<Stopped, ScreenshotDue, BucketClosed, BucketCutShort, AppUsage, SegmentChanged,
               IdleEvent, Notice>
      value;

  EngineOutput(Stopped o) : value(std::move(o)) {}         // NOLINT(implicit)
  EngineOutput(ScreenshotDue o) : value(std::move(o)) {}   // NOLINT(implicit)
  EngineOutput(BucketClosed o) : value(std::move(o)) {}    // NOLINT(implicit)
  EngineOutput(BucketCutShort o) : value(std::move(o)) {}  // NOLINT(implicit)
  EngineOutput(AppUsage o) : value(std::move(o)) {}        // NOLINT(implicit)
  EngineOutput(SegmentChanged o) : value(std::move(o)) {}  // NOLINT(implicit)
  EngineOutput(IdleEvent o) : value(std::move(o)) {}       // NOLINT(implicit)
  EngineOutput(Notice o) : value(std::move(o)) {}          // NOLINT(implicit)

  friend bool operator==(const EngineOutput&, const EngineOutput&) = default;
};

using EngineOutputs = std::vector<EngineOutput>;

class Engine {
 public:
  // Constants of the step.
  static constexpr Duration kCreditCap = std::chrono::seconds(2);
  static constexpr Duration kStallGap = std::chrono::seconds(30);
  static constexpr Duration kClockJump = std::chrono::seconds(25);
  static constexpr Duration kIdleCoverSlack = std::chrono::seconds(5);
  static constexpr Duration kCheckpointPeriod = std::chrono::seconds(300);
  static constexpr Duration kUserStopBucketMinimum = std::chrono::seconds(60);
  static constexpr Duration kForegroundPeriod = std::chrono::seconds(5);
  static constexpr uint64_t kScreenshotDelayMinSecs = 300;
  static constexpr uint64_t kScreenshotDelaySpanSecs = 181;  // 300..480 s
  static constexpr uint64_t kSeedMix = 0x9e3779b97f4a7c15ULL;

  // An engine with no session. The screenshot schedule's generator is seeded
  // from `mono_now`, so two engines made at the same instant agree.
  Engine(EnginePolicy policy, Date today, Duration today_tracked, MonoInstant mono_now);
  static Engine create(EnginePolicy policy, Date today, Duration today_tracked,
                       MonoInstant mono_now) {
    return Engine(std::move(policy), today, today_tracked, mono_now);
  }

  // Puts a new policy in force at once.
  void set_policy(EnginePolicy policy, UtcTime now);

  // --- sessions --------------------------------------------------------

  struct Start {
    TrackerEffect started;  // always the Started variant
    EngineOutputs outputs;
  };
  Result<Start, TrackerError> start(std::string task_id, UtcTime now, MonoInstant mono);
  Result<Start, TrackerError> start_background(UtcTime now, MonoInstant mono);

  // Ends the running session; empty when none runs.
  EngineOutputs stop(StopCause cause, UtcTime now, MonoInstant mono);
  // As stop, then marks tracking paused by the user (also without session).
  EngineOutputs pause(StopCause cause, UtcTime now, MonoInstant mono);
  // As stop, with the notice carried in the Stopped output; without session
  // the notice is dropped.
  EngineOutputs stop_with_notice(StopCause cause, UtcTime now, MonoInstant mono,
                                 tlw::Notice notice);

  // Moves the open segment to another task (or none).
  Result<EngineOutputs, TrackerError> set_task(std::optional<std::string> task_id, UtcTime now);

  // Drops the task of the running session and, when that changed anything,
  // appends the change and then the notice. No session or no task: nothing,
  // the notice is dropped too.
  void drop_task_for_irregularity(UtcTime now, tlw::Notice notice, EngineOutputs& outputs);

  // Puts back a tracker state and session time copied earlier. Nothing else
  // changes; to undo everything a command did, copy the whole Engine.
  void restore(TrackerState state, Duration session_tracked);

  // --- the step ----------------------------------------------------------

  // The one-second step.
  EngineOutputs tick(const TickInput& input);

  // Whether the tick loop should ask for a new foreground sample.
  bool foreground_due(MonoInstant mono) const;

  // Closes the open activity bucket at `at`; none unless a bucket is open
  // and `at` lies after its start. The next bucket starts at `at`.
  std::optional<ActivityBucket> take_bucket(UtcTime at);

  // --- accessors ---------------------------------------------------------

  const TrackerState& state() const { return tracker_.state(); }
  bool is_tracking() const { return tracker_.state().is_tracking(); }
  // The open session, or null.
  const TrackerState::Tracking* session() const { return tracker_.state().tracking(); }

  // Tracked time of the open session; 0 while none is open.
  Duration session_tracked() const { return session_tracked_; }
  Duration today_tracked() const { return today_tracked_; }
  Date today() const { return today_; }
  std::optional<UtcTime> last_active() const { return last_active_; }
  bool paused_by_user() const { return paused_by_user_; }
  void set_paused_by_user(bool paused) { paused_by_user_ = paused; }
  const EnginePolicy& policy() const { return policy_; }

  // The bucket clock, schedule and periods, for status and diagnostics.
  std::optional<UtcTime> bucket_start() const { return bucket_start_; }
  std::optional<UtcTime> bucket_boundary() const { return bucket_boundary_; }
  uint32_t keyboard_events() const { return keyboard_events_; }
  uint32_t mouse_events() const { return mouse_events_; }
  std::optional<MonoInstant> screenshot_due_at() const { return screenshot_due_at_; }
  std::optional<UtcTime> idle_since() const { return idle_since_; }
  std::optional<UtcTime> locked_since() const { return locked_since_; }
  const AppUsageRecorder& app_usage() const { return app_usage_; }

 private:
  Result<Start, TrackerError> start_common(std::optional<std::string> task_id, UtcTime now,
                                           MonoInstant mono);
  void finish(StopCause cause, UtcTime at, std::optional<Duration> idle_length,
              std::optional<tlw::Notice> notice, MonoInstant mono, EngineOutputs& outputs);
  MonoInstant next_screenshot_deadline(MonoInstant mono);
  const std::string& session_id() const { return tracker_.state().tracking()->local_session_id; }

  // Parts of the step (they share its locals through the arguments).
  bool tick_reminder(const TickInput& in, EngineOutputs& out);
  void close_idle_period(UtcTime now, Duration idle, EngineOutputs& out);
  void feed_app_usage(const TickInput& in, EngineOutputs& out);

  Tracker tracker_;
  AppUsageRecorder app_usage_;
  EnginePolicy policy_;
  Duration session_tracked_{0};
  Duration today_tracked_{0};
  MonoInstant reminder_mark_{0};
  std::optional<MonoInstant> screenshot_due_at_;
  std::optional<MonoInstant> last_foreground_at_;
  UtcTime last_tick_wall_;
  std::optional<MonoInstant> last_tick_mono_;
  uint64_t rng_ = 0;
  Date today_;
  std::optional<UtcTime> idle_since_;
  std::optional<UtcTime> locked_since_;
  std::optional<UtcTime> resumed_at_;
  std::optional<UtcTime> last_active_;
  std::optional<UtcTime> bucket_boundary_;
  std::optional<UtcTime> bucket_start_;
  uint32_t keyboard_events_ = 0;
  uint32_t mouse_events_ = 0;
  bool screen_locked_ = false;
  bool paused_by_user_ = false;
};

}  // namespace tlw
