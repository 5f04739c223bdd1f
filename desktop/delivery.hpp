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
// Before the first request, every session that ends among the records
// gets a journal in the data directory (journal.hpp), and every batch of
// its time logs a note before it goes: however the delivery ends (cut
// short, a second signal, a kill), the next start gives the session the end
// the service may have and its time up to it, each second once. Once the
// requests are answered or the time is up, the journal notes what became
// of each batch: the answer, or the body it carried while it waits for
// one. A later leaving of this run (and the next start) sends such a batch
// again whole, under its request id with its body, wherever its records
// are by then (written in part, the rest still in memory), and never sends
// again one the service answered.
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
