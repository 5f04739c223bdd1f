#pragma once

// The output applier: what the engine's outputs become in the world (store
// writes, outbox items, screenshots, page events and popups), and the one
// step that begins a session, for the always-on start and a task's start.
//
//   auto rt = s.tracking.lock();
//   auto outputs = rt->engine.stop(StopCause::Manual, wall, mono);
//   if (auto r = apply_outputs(s, *rt, std::move(outputs), comment); !r) ...
//
// Everything here but spawn_capture runs on a locked TrackingState: the caller
// holds the tracking lock throughout.

#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/engine.hpp"
#include "core/tracker.hpp"
#include "desktop/state.hpp"

namespace tlw {

// Applies the engine's outputs: store writes, outbox items, captures,
// events and popups. Without a user everything is dropped. Fails, with the
// store error's text, only when a segment or a stop cannot be recorded; the
// outputs after it are then dropped. The engine has changed already:
// rolling it back is the caller's choice.
Result<void, std::string> apply_outputs(AppState& s, TrackingState& rt, EngineOutputs outputs,
                                        const std::optional<std::string>& comment);

// Writes one record as an outbox item; failures are logged.
void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const ActivityBucket& record, UtcTime created_at);
void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const AppUsageInterval& record,
                    UtcTime created_at);
void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const IdleEventItem& record, UtcTime created_at);

// Takes one screenshot on the blocking pool; call it without the lock.
// Direct: it becomes a screenshot item at once. Otherwise it is held in
// TrackingState.staged while that session is still open, until its activity
// interval closes.
void spawn_capture(AppState& s, std::string user_id, std::string session_id, bool direct);

// Why a session did not begin.
struct BeginError {
  enum class Stage {
    Refused,      // the engine refused the start: nothing changed
    NotRecorded,  // the store did not take the session: everything went back
    NotApplied,   // the session is open and recorded; its first outputs failed
  };
  Stage stage = Stage::Refused;
  std::string text;
};

// Begins a session for the signed-in user: with `task`, or a background one
// without. The engine starts it, the store records it, and its first
// outputs (the screenshot) are applied. A start the store did not take
// leaves no trace: the whole engine (schedule, buckets, counters) and the
// task title go back to what they were.
Result<void, BeginError> begin_session(AppState& s, TrackingState& rt,
                                       const std::optional<std::string>& task, UtcTime wall,
                                       MonoInstant mono);

}  // namespace tlw
