#pragma once

// Notes of sessions whose end reached the service while the disk was full.
//
// A session whose row was written before the disk filled, and whose stop
// could not be written after, is still open in the store; when the agent
// sends its end (and what came before it) to the service straight from
// memory, the next recovery would otherwise close it again at its last
// stored mark, and send time that the service already has a second time.
// So the agent leaves a note: an empty file in the data directory whose
// name says which session ended when, "tallyweave.closed.<local id>.<unix
// milliseconds>". An empty file needs no room on a full disk beyond its
// name. Before a recovery closes sessions, the notes' ends are written into
// their rows, which then send exactly the end the service has (a repeat it
// recognises by its request id), and the notes go.

#include <filesystem>
#include <string_view>

#include "base/time.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::close_notes {

inline constexpr std::string_view kPrefix = "tallyweave.closed.";

// Leaves the note; false (logged) when the directory did not take it.
bool write(const std::filesystem::path& dir, std::string_view local_id, UtcTime ended_at);

// Writes the ends of the notes in `dir` into the store (sessions that have
// ended since are left as they are) and removes those notes. False when an
// end could not be written: recovery must wait, or it would close that
// session at its stored mark instead.
bool apply(store::SqliteStore& store, const std::filesystem::path& dir);

}  // namespace tlw::close_notes
