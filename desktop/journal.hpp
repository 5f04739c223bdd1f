#pragma once

// The journal a run's end leaves when the disk is full.
//
// At the end of a run (the desktop session's end, a quit, a sign-out) the
// records the disk cannot take are sent to the service straight from
// memory (delivery.hpp). A delivery can be cut short: the service slow or
// failing, the time up, a second signal or a kill. Whatever part of a
// session's end reached the service, the next start must give that session
// the same end and its time up to that end, each second once, under the
// request ids the service may already have. So before the first request
// goes out, the data directory gets notes of every session that ends among
// those records: empty files whose names hold what the next start needs,
// since an empty file needs no room on a full disk beyond its name (and an
// inode). Each name is at most 255 bytes:
//
//   tallyweave.started.<session>.<start ns>.<task|->.<user, hex>
//   tallyweave.requests.<session>.<open>.<backfill>.<stop>
//       a session whose row the store does not have (its start waited too)
//   tallyweave.part.<session>.<k>.<id>.<request id>.<start ns>.<end ns>.<billable 0|1>.<task|->
//       its k-th time log that lived only in memory, as the outbox row it is
//   tallyweave.closed.<session>.<end, unix ms>[.a]
//       its end, written last: without it the other notes mean nothing
//       (no request followed them); "a": an open of the session was sent
//   tallyweave.batch.<session>.<request id>.<k ranges>.<service's session id, hex>
//       written before a batch of its time logs goes out: which ones it
//       carried, under which request id
//
// (Notes of the first form, "tallyweave.closed.<session>.<ms>", were left by
// earlier versions for sessions whose end had reached the service; they
// read as a journal with nothing but the end.) The directory is synced once
// the notes of a delivery are written, and after each batch note.
//
// The next start (and a sign-in while nothing waits in memory) applies the
// journals before it closes what a crash left open: the session gets its
// row (when it had none) and its end, the time logs get their rows with
// their own ids, and each noted batch is stored again as it was sent, so
// the outbox repeats exactly what the service may have (a repeat it
// recognises by the request id) and sends the rest. Then the notes go.
//
// The stop's comment, idle events, activity and app usage are not
// journaled: they went with the delivery or are lost with the process.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite_store.hpp"

namespace tlw::journal {

inline constexpr std::string_view kPrefix = "tallyweave.";

// Writes the notes of one session, its end last, and syncs the directory.
// False (logged) when the directory did not take them all: the notes
// written are removed again, and nothing of the session may be sent.
bool write(const std::filesystem::path& dir, const store::JournalSession& session);

// The note of a batch of a journaled session, before it is sent.
bool write_batch(const std::filesystem::path& dir, std::string_view local_id,
                 const store::JournalSession::Batch& batch);

struct Entry {
  store::JournalSession session;
  bool complete = false;  // its end is noted
  std::vector<std::filesystem::path> files;
};

// Every session the notes in `dir` speak of.
std::map<std::string, Entry, std::less<>> read(const std::filesystem::path& dir);

// Applies every complete journal to the store and removes its notes; the
// notes of an incomplete one go too (nothing was sent after them). False
// when a journal could not be applied: its notes stay, and recovery must
// wait, or it would close that session at its stored marks instead.
bool apply(store::SqliteStore& store, const std::filesystem::path& dir);

// Stores in `scratch` the batches an earlier delivery of this run sent for
// these sessions, so that this one repeats them as they went.
void pin_batches(store::SqliteStore& scratch, const std::filesystem::path& dir,
                 const std::vector<std::string>& sessions);

}  // namespace tlw::journal
