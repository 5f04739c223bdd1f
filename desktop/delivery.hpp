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
// What goes this way may go again from the next start, which may know
// nothing of it (the process killed, or ended with the disk still full):
// so it goes only in forms the next start makes the same way. A session
// whose end the store does not hold is created without its end (its open
// create, then its stop once it ends), as crash recovery would send it;
// its time logs and comment take ids made from the session and the
// stored moment each begins (store::ItemIds::shared), and its time logs
// go together under the id of the first. The next start's close of such a
// session begins at the same stored moment, so it goes under the same id,
// and the service's answer that it has it already settles it.
//
// Before the first request, every session with something new among the
// records gets a note in the journal (journal.hpp): its end, or where its
// open segment begins now, its start when the store lacks its row, and
// its time logs the service has not answered, so that the next start
// keeps them even when the service did not get them, and closes an open
// session no earlier than the time the service has of it. The journal
// keeps more; it is never what keeps things right.
//
// The records come back to memory with what became of each (taken,
// refused, or in flight on a request not answered): written later, each is
// what it is by then, and a request that went goes again only whole, under
// its id, with its body. A delivery during the run always gives them back
// so (they still owe the disk their rows; only activity, app usage and
// idle records the service took whole are done); a leaving's, once the
// service answered them all, gives them up.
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

// While records wait in memory and no leaving is under way: sends them
// from memory (within kWhileFullBound, or until a leaving begins) and
// gives them back to memory with what became of each. The report of its
// passes; none when it did not run. Call it without the tracking lock,
// after a flush pass that found the service and nothing held back.
std::optional<FlushReport> send_while_full(AppState& s);

}  // namespace tlw
