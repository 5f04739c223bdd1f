#pragma once

// The output applier: what the engine's outputs become in the world (store
// writes, outbox items, screenshots, page events and popups), and the one
// step that begins a session, for the always-on start and a task's start.
//
//   auto rt = s.tracking.lock();
//   apply_outputs(s, *rt, rt->engine.stop(StopCause::Manual, wall, mono), comment);
//
// Everything here but spawn_capture runs on a locked TrackingState: the
// caller holds the tracking lock throughout. A record write that fails
// because the disk or the database cannot take it now is held and tried
// again (desktop/held_writes.hpp); while that lasts the page hears
// events::kSaveFailed and shows why.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/engine.hpp"
#include "core/tracker.hpp"
#include "desktop/state.hpp"

namespace tlw {

// Applies the engine's outputs: store writes, outbox items, captures,
// events and popups. Without a user everything is dropped. The records are
// written now, or held in memory (TrackingState.held) when the store cannot
// take them, and written at a later call: what the engine did stands
// either way, so nothing here fails. Records held from earlier are tried
// first.
void apply_outputs(AppState& s, TrackingState& rt, EngineOutputs outputs,
                   const std::optional<std::string>& comment);

// What a change of the held writes means to the page (events::kSaveFailed)
// and the uploader (woken when they were all written or sent).
void announce_held(AppState& s, const TrackingState& rt, HeldWrites::Change change);

// Tries the held records again (apply_outputs does so first). When the
// last of them is written, the page hears that saving works again and the
// uploader is woken.
void write_held(AppState& s, TrackingState& rt);

// After one more try, the reason in words for the user when records still
// wait in memory; none when everything was written. Leaving the agent or
// the sign-in asks this first: what waits would be lost with it.
std::optional<std::string> unsaved(AppState& s, TrackingState& rt);

// Takes one screenshot on the blocking pool; call it without the lock.
// Direct: it becomes a screenshot item at once. Otherwise it is held in
// TrackingState.staged while that session is still open, until its activity
// interval closes.
void spawn_capture(AppState& s, std::string user_id, std::string session_id, bool direct);

// Begins a session for the signed-in user: with `task`, or a background one
// without. The engine starts it; its record is written (or held) before
// anything else of the session; its first outputs (the screenshot) are
// applied. Fails, with the text for the user, only when the engine refuses
// the start, which then changed nothing.
Result<void, std::string> begin_session(AppState& s, TrackingState& rt,
                                        const std::optional<std::string>& task, UtcTime wall,
                                        MonoInstant mono);

}  // namespace tlw
