#pragma once

// The session tracker: whether a work session is open, its identity and
// request ids, and the open time-log segment. Every transition returns the
// effects the store persists. It reads no clock and does no input or output,
// so the live engine and crash recovery share the same rules.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "base/variant_record.hpp"

namespace tlw {

// Why a session (or a segment) ended. The numeric values are stable.
enum class StopCause : uint8_t {
  Manual = 0,
  Switch = 1,
  IdleThreshold = 2,
  KeyFlood = 3,
  MouseJiggler = 4,
  BlockedProcess = 5,
  ScreenLock = 6,
  Sleep = 7,
  Close = 8,
};

// Why an idle period exists.
enum class IdleReason : uint8_t {
  Idle = 0,
  ScreenLock = 1,
};

// The text written wherever a cause or reason leaves the process
// ("manual", "switch", "idle", "key_flood", "mouse_jiggler",
// "blocked_process", "screen_lock", "sleep", "close"; "idle", "screen_lock").
std::string_view wire_name(StopCause cause);
std::string_view wire_name(IdleReason reason);

// The three idempotency keys of one session's server calls.
struct SessionRequestIds {
  std::string open;      // creates the running session
  std::string backfill;  // creates an already ended session with its end
  std::string stop;      // stops the session

  // Three fresh random UUIDs, made in the order open, backfill, stop.
  static SessionRequestIds create();

  friend bool operator==(const SessionRequestIds&, const SessionRequestIds&) = default;
};

// One closed work segment.
struct TimeLogDraft {
  std::string local_session_id;
  std::optional<std::string> task_id;
  UtcTime start;
  UtcTime end;
  StopCause reason = StopCause::Manual;

  friend bool operator==(const TimeLogDraft&, const TimeLogDraft&) = default;
};

struct TrackerState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Tracking {
    std::string local_session_id;
    SessionRequestIds request_ids;
    std::optional<std::string> task_id;  // absent for a background session
    UtcTime started_at;                  // fixed while the session is open
    UtcTime segment_start;               // start of the open segment

    friend bool operator==(const Tracking&, const Tracking&) = default;
  };

  std::variant<Idle, Tracking> value;

  TrackerState() = default;
  TrackerState(Idle s) : value(s) {}                 // NOLINT(implicit)
  TrackerState(Tracking s) : value(std::move(s)) {}  // NOLINT(implicit)

  bool is_tracking() const { return std::holds_alternative<Tracking>(value); }
  const Tracking* tracking() const { return std::get_if<Tracking>(&value); }
  Tracking* tracking() { return std::get_if<Tracking>(&value); }

  friend bool operator==(const TrackerState&, const TrackerState&) = default;
};

// The records a transition hands to the store. There are exactly four kinds.
struct TrackerEffect : VariantRecord<TrackerEffect> {
  struct Started {
    std::string local_session_id;
    SessionRequestIds request_ids;
    std::optional<std::string> task_id;
    UtcTime started_at;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct TimeLog {
    TimeLogDraft draft;
    friend bool operator==(const TimeLog&, const TimeLog&) = default;
  };
  struct Idle {
    std::string local_session_id;
    UtcTime start;
    UtcTime end;
    IdleReason reason = IdleReason::Idle;
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Closed {
    std::string local_session_id;
    std::string stop_request_id;
    UtcTime ended_at;
    StopCause cause = StopCause::Manual;
    friend bool operator==(const Closed&, const Closed&) = default;
  };

  std::variant<Started, TimeLog, Idle, Closed> value;

  TrackerEffect(Started e) : value(std::move(e)) {}  // NOLINT(implicit)
  TrackerEffect(TimeLog e) : value(std::move(e)) {}  // NOLINT(implicit)
  TrackerEffect(Idle e) : value(std::move(e)) {}     // NOLINT(implicit)
  TrackerEffect(Closed e) : value(std::move(e)) {}   // NOLINT(implicit)

  friend bool operator==(const TrackerEffect&, const TrackerEffect&) = default;
};

enum class TrackerError : uint8_t {
  AlreadyTracking,
  Idle,
};

// "tracker is already tracking" / "tracker is idle".
std::string_view error_text(TrackerError error);

// An idle period handed to a stop.
struct IdlePeriod {
  UtcTime start;
  UtcTime end;
  IdleReason reason = IdleReason::Idle;
};

class Tracker {
 public:
  Tracker() = default;

  const TrackerState& state() const { return state_; }

  // Opens a session with a fresh local id and request ids.
  Result<TrackerEffect, TrackerError> start_with_task(std::optional<std::string> task_id,
                                                      UtcTime now);

  // Moves the open segment to another task at `at`; the closed segment comes
  // back as one TimeLog when it has a positive length.
  Result<std::vector<TrackerEffect>, TrackerError> set_task(std::optional<std::string> task_id,
                                                            UtcTime at, StopCause reason);

  // Closes the open segment at `now` and starts the next one with the same
  // task; absent when the segment has no length yet.
  Result<std::optional<TimeLogDraft>, TrackerError> checkpoint(UtcTime now);

  // An idle period inside the open session, clamped to its start.
  std::optional<TrackerEffect> idle_event(UtcTime start, UtcTime end, IdleReason reason) const;

  // Ends the session. Effects come in the order Closed, TimeLog, Idle. The
  // tracker is idle afterwards even when this fails.
  Result<std::vector<TrackerEffect>, TrackerError> stop_at(UtcTime at, StopCause cause,
                                                           std::optional<IdlePeriod> period);
  Result<std::vector<TrackerEffect>, TrackerError> stop_with(UtcTime at, StopCause cause) {
    return stop_at(at, cause, std::nullopt);
  }

  // Puts a saved state back (roll-back, crash recovery).
  void restore(TrackerState state) { state_ = std::move(state); }

 private:
  TrackerState state_;
};

}  // namespace tlw
