#pragma once

// Sending what waits in memory straight to the service.
//
// Records of tracked time that the disk cannot take wait in memory
// (held_writes.hpp) and would go with the process. Leaving (the end of the
// desktop session, a quit, a sign-out) first writes them into the disk's
// reserve; what even that cannot take is sent from memory, as the very
// requests the outbox would send once it had them: the records are written
// into a scratch copy of the store (the rows of their sessions copied from
// the store first, with what the flusher's ledger knows of them) and a
// flush pass over that copy sends them, with the same request ids and the
// same session mapping. Every answer is marked in the flusher's ledger
// under the ids the records will have in the store, so that a record sent
// this way and written later is not sent again in this run; after a crash
// the service recognises it by its request id.
//
// What goes this way may go again from the next start, which may know
// nothing of it (the process killed, or ended with the disk still full):
// so it goes only in forms the next start makes the same way. A session
// whose end the store does not hold is created without its end (its open
// create, then its stop), as crash recovery would send it; its time logs
// and comment take ids made from the session (store::ItemIds::shared),
// and each time log goes in a request of its own. The next start's close
// of such a session then repeats what the service has under the same ids,
// and the service's answer that it has them already settles them.
//
// Before the first request, every session that ends among the records
// gets a note in the journal (journal.hpp): its end and its time logs, so
// that the next start keeps them even when the service did not get them.
// The journal keeps more; it is never what keeps things right.
//
// Records the service did not answer in full come back to memory with
// what became of each (taken, refused, or in flight on a request not
// answered): written later, each is what it is by then, and a request
// that went goes again only whole, under its id, with its body.
//
// One leaving sends at a time: a second one (a signal during a quit's
// delivery) waits for the first within its own bound, then sends what is
// left.
//
//   if (unsaved(s, *rt)) {             // the reserve could not take it all
//     rt.unlock();
//     deliver_held(s, deadline);       // sent, or back where it waited
//   }

#include <chrono>
#include <cstddef>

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

}  // namespace tlw
