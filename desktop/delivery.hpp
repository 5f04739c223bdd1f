#pragma once

// Sending what waits in memory straight to the service.
//
// Records of tracked time that the disk cannot take wait in memory
// (held_writes.hpp) and would go with the process. So while the disk
// refuses them and the service answers, they go to the service from
// memory during the run, about every half minute (send_while_full): a
// kill, a crash or a power cut then loses only the last minutes. Leaving
// (the end of the desktop session, a quit, a sign-out) first writes them
// into the disk's reserve; what even that cannot take is sent the same
// way (deliver_held). Either way the records are written into a scratch
// copy of the store (the rows of their sessions copied from the store
// first, with what the flusher's ledger knows of them) and a flush pass
// over that copy sends them, as the very requests the outbox would send
// once it had them, with the same request ids and the same session
// mapping. Every answer is marked in the flusher's ledger under the ids
// the records will have in the store, so that a record sent this way and
// written later is not sent again in this run; after a crash the service
// recognises it by its request id.
//
// What goes this way may go again: from this run's store once the disk
// takes the records, or from the next start, which may know nothing of it
// (the process killed, or ended with the disk still full) but what the
// journal (journal.hpp) kept. So every session with something new among
// the records is noted in the journal before anything goes: its end, or
// where its open segment begins now and how far its time reached; its
// start when the store lacks its row; its time logs the service has not
// answered. The next start makes exactly those time logs again (each
// alone, under an id made from its session and its start,
// store::ItemIds::shared: the same request whoever sends it), and closes
// an open session from the noted segment, under ids nothing has used. A
// session the store holds open that could not be noted (no journal, or
// no room in it) keeps its time logs, end and comment back: the next
// start would close it from what the store holds, with other bodies
// under those very ids. A session whose end the store does not hold is
// created without its end (its open create, then its stop once it ends),
// as the next start would create it.
//
// While the disk refuses writes and the service is out of reach, the
// records (and how far the open session's time reached, which the
// crash-recovery marks would say) are only noted (note_while_full): a
// kill then loses the last half minute, not everything since the disk
// filled.
//
// The records come back to memory with what became of each (taken,
// refused, or in flight on a request not answered): written later, each is
// what it is by then, and a request that went goes again only whole, under
// its id, with its body. A delivery during the run always gives them back
// so (they still owe the disk their rows; only activity, app usage and
// idle records the service took whole are done); a leaving's, once the
// service answered them all, gives them up. During the run each queue's
// back-off holds as it does for the store's passes; a leaving's bounded
// drain tries every queue.
//
// One delivery at a time: a leaving waits for another leaving's within its
// own bound, and a delivery during the run gives way to a leaving at once
// (its requests end where they stand).
//
//   if (unsaved(s, *rt)) {             // the reserve could not take it all
//     rt.unlock();
//     deliver_held(s, deadline);       // sent, or back where it waited
//   }

#include <chrono>
#include <cstddef>
#include <optional>

#include "desktop/state.hpp"
#include "net/sync/flusher.hpp"

namespace tlw {

struct Delivery {
  size_t records = 0;  // records that waited when it began
  bool sent = false;   // nothing waits any more: written, or answered by the service
  FlushReport report;  // the scratch copy's passes
};

// Waits for another leaving's delivery (until `deadline`), writes what the
// disk and its reserve take, and sends the rest from memory until the
// service answered it all or `deadline` passed. Sent, the records are given
// up in memory (the page hears that nothing waits any more); otherwise they
// wait again as before. Call it without the tracking lock.
Delivery deliver_held(AppState& s, std::chrono::steady_clock::time_point deadline);

// How long a delivery during the run sends at most.
inline constexpr Duration kWhileFullBound = std::chrono::seconds(20);

// While records (or the crash-recovery marks) wait in memory and no
// leaving is under way: notes them in the journal, sends them from memory
// (within kWhileFullBound, or until a leaving begins) and gives them back
// to memory with what became of each. The report of its passes; none when
// it did not run. Call it without the tracking lock, after a flush pass
// that found the service and nothing held back.
std::optional<FlushReport> send_while_full(AppState& s);

// The same while the service is out of reach: what waits is only noted.
void note_while_full(AppState& s);

}  // namespace tlw
