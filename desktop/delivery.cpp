#include "desktop/delivery.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/variant_record.hpp"
#include "desktop/journal.hpp"
#include "desktop/outputs.hpp"
#include "net/http.hpp"
#include "net/sync/mapper.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::delivery";

// The sessions the records belong to, and where the stops among them end
// their sessions.
struct Sessions {
  std::vector<std::string> ids;
  std::map<std::string, UtcTime, std::less<>> ends;
};

Sessions sessions_of(const std::deque<RecordWrite>& records) {
  std::set<std::string> ids;
  Sessions out;
  for (const auto& r : records) {
    std::visit(Overloaded{
                   [&](const RecordWrite::SessionStarted& s) {
                     if (const auto* started = s.effect.get_if<TrackerEffect::Started>()) {
                       ids.insert(started->local_session_id);
                     }
                   },
                   [&](const RecordWrite::Segment& s) { ids.insert(s.session_id); },
                   [&](const RecordWrite::Stop& s) {
                     for (const auto& e : s.effects) {
                       if (const auto* closed = e.get_if<TrackerEffect::Closed>()) {
                         ids.insert(closed->local_session_id);
                         out.ends.insert_or_assign(closed->local_session_id, closed->ended_at);
                       }
                     }
                   },
                   [&](const RecordWrite::Item& i) { ids.insert(i.session_id); },
               },
               r.what);
  }
  out.ids.assign(ids.begin(), ids.end());
  return out;
}

// What the scratch copy held of a session before the records were written
// into it: where its open segment began (none: the store lacks its row),
// and whether it had ended.
struct Before {
  std::optional<store::JournalSession::Segment> segment;
  bool ended = false;
};

// The session the engine tracks while the records go, and how far its time
// has reached: a close after a crash ends it there.
struct Live {
  std::string local_id;
  UtcTime reached;
};

// Whether the next start needs no note of a session that had a row in the
// scratch copy: the store holds no open row of it (which the next start
// would close otherwise), and the service has all a note would keep of it:
// its create, its end and every time log (`parts`: those it has not
// answered).
bool answered_whole(const std::string& id, const SessionRow& r,
                    const std::vector<store::JournalSession::Part>& parts,
                    const std::map<std::string, Before>& before) {
  if (const auto was = before.find(id); was != before.end() && !was->second.ended) return false;
  return r.ended_at && r.server_id && r.stop_synced && parts.empty();
}

// The same, read from the copy once it sent what it could; a row the copy
// cleared away went once the service took it all.
bool needs_no_note(store::SqliteStore& scratch, const std::string& id,
                   const std::map<std::string, Before>& before) {
  if (const auto was = before.find(id); was != before.end() && !was->second.ended) return false;
  auto row = scratch.session_row(id);
  if (!row) return false;
  if (!*row) return true;
  auto parts = scratch.time_log_parts(id);
  return parts && answered_whole(id, **row, *parts, before);
}

// The notes of each session with something new among the records (or
// whose time went on: the live one), from what the scratch copy holds once
// they are written into it: its end, or where its open segment begins now
// and how far its time reached; its start when the store has no row of it;
// its time logs the service has not answered. Sessions the next start
// needs no note of are left out, in `settled`; those with a row in the
// copy are in `rows`.
std::vector<store::JournalSession> journals_of(store::SqliteStore& scratch,
                                               const Sessions& sessions,
                                               const std::map<std::string, Before>& before,
                                               const std::optional<Live>& live,
                                               std::vector<std::string>& settled,
                                               std::vector<std::string>& rows) {
  std::vector<store::JournalSession> out;
  for (const auto& id : sessions.ids) {
    auto row = scratch.session_row(id);
    // A session whose start the store refused: nothing of it goes out.
    if (!row || !*row) continue;
    rows.push_back(id);
    const SessionRow& r = **row;
    auto parts = scratch.time_log_parts(id);
    if (!parts) {
      log::error(kTarget, "[Recovery] event=close_note_failed",
                 {{"session", id}, {"error", parts.error().display()}});
      continue;
    }
    if (answered_whole(id, r, *parts, before)) {
      settled.push_back(id);
      continue;
    }
    const auto was = before.find(id);
    const bool stored = was != before.end() && was->second.segment;
    store::JournalSession j;
    j.local_id = id;
    j.ended_at = r.ended_at;
    if (!r.ended_at) {
      auto segment = scratch.open_segment(id);
      if (segment && *segment) j.segment = **segment;
      if (j.segment && live && live->local_id == id)
        j.segment->reached = std::max(live->reached, j.segment->at);
    }
    // Nothing the store does not hold already: no note.
    const bool ends_now = r.ended_at && !(stored && was->second.ended);
    const bool goes_on =
        j.segment && stored && (was->second.segment->at < j.segment->at || j.segment->reached);
    if (stored && !ends_now && !goes_on && parts->empty()) continue;
    // The ledger may know of an open sent earlier in this run.
    j.open_attempted = r.open_attempted;
    j.parts = std::move(*parts);
    if (!stored) {
      std::optional<std::string> task;
      if (r.task_id && mapper::is_uuid(*r.task_id)) task = r.task_id;
      j.start = store::JournalSession::Start{r.user_id,
                                             task,
                                             r.started_at,
                                             {r.open_req_id, r.backfill_req_id, r.stop_req_id},
                                             r.device};
    }
    out.push_back(std::move(j));
  }
  return out;
}

// What the service made of the records the copy sent, kept with them in
// memory: should the disk take them later, each is written as what it is
// by then (not at all, refused, or in flight on the very request that
// carried it), so that nothing of it goes again in another request.
void keep_fates(store::SqliteStore& scratch, std::deque<RecordWrite>& records,
                const std::vector<bool>& written, const std::set<std::string>& withheld) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!written[i]) continue;
    for (const auto& id : records[i].ids) {
      if (!withheld.contains(id.id)) ids.push_back(id.id);
    }
  }
  auto went = scratch.went_of(ids);
  if (!went) {
    log::warn(kTarget, "[Store] event=send_from_memory_failed",
              {{"error", went.error().display()}});
    return;
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (!written[i]) continue;
    for (auto& id : records[i].ids) {
      if (auto it = went->find(id.id); it != went->end()) id.went = it->second;
    }
  }
}

// How a delivery ends.
enum class Mode {
  Leaving,    // the end of a run: given up once the service answered them all
  WhileFull,  // during the run: always given back, with what became of each
  NoteOnly,   // during the run, the service out of reach: only noted
};

// Whether the service answered every record. The records carry what
// became of each (keep_fates) unless it did and `mode` is Leaving.
bool send(AppState& s, std::deque<RecordWrite>& records,
          std::chrono::steady_clock::time_point deadline, FlushReport& report, Mode mode,
          const std::optional<Live>& live = std::nullopt) {
  Sessions sessions = sessions_of(records);
  if (live &&
      std::find(sessions.ids.begin(), sessions.ids.end(), live->local_id) == sessions.ids.end()) {
    sessions.ids.push_back(live->local_id);
  }
  auto scratch = s.store.scratch_copy(sessions.ids);
  if (!scratch) {
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", scratch.error().display()}});
    return false;
  }
  // What the store holds of these sessions: their rows, where their open
  // segments began, whether their end is there.
  std::map<std::string, Before> before;
  std::set<std::string> ended;
  for (const auto& id : sessions.ids) {
    auto row = scratch->session_row(id);
    if (!row || !*row) continue;
    auto segment = scratch->open_segment(id);
    before[id] = Before{segment ? *segment : std::nullopt, (*row)->ended_at.has_value()};
    if ((*row)->ended_at) ended.insert(id);
  }
  // Whatever goes now may go again later, from this run's store once the
  // disk takes these records, or from the next start's journal: their time
  // logs and comments take ids every sender makes the same way
  // (store::ItemIds::shared), and each time log goes alone.
  for (auto& record : records) {
    for (auto& id : record.ids) id.shared = true;
  }
  bool complete = true;
  // The records the copy holds (the others never went). Only noted, the
  // activity, app usage and idle periods between are not written: the
  // journal keeps none of them.
  std::vector<bool> written(records.size(), false);
  for (size_t i = 0; i < records.size(); ++i) {
    const RecordWrite& record = records[i];
    if (mode == Mode::NoteOnly && std::holds_alternative<RecordWrite::Item>(record.what)) continue;
    auto result = record.write_to(*scratch);
    if (result) {
      written[i] = true;
      continue;
    }
    if (!result.error().retryable()) {
      // The store would refuse it too, for good.
      report_refused(record, result.error());
      continue;
    }
    // What follows may need it (a session's start): it stays in order.
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", result.error().display()}});
    complete = false;
    break;
  }
  // A session whose end the store does not hold is created without its
  // end, under its open request id (and stopped once it ends): the next
  // start, which may know nothing of this end, makes the same create from
  // the row and never a second session. Its open may go now, so the
  // store's later write of its end says so, and so does its note.
  if (mode != Mode::NoteOnly) {
    for (const auto& id : sessions.ids) {
      if (ended.contains(id)) continue;
      (void)scratch->mark_open_attempted(id);
      s.store.remember_open(id);
    }
  }
  // What the service answered earlier in this run is marked in the copy,
  // and each queue's back-off: during the run, a queue the service keeps
  // refusing is tried no more often than from the store; only a leaving's
  // bounded drain tries them all.
  const AppFlusher flusher = s.flusher.mirrored_over(*scratch);
  // Before anything of a session goes out, the journal notes it: what goes
  // is then what the next start makes of the note, and nothing it makes of
  // its own (a close) goes under an id that something here used.
  std::vector<std::string> settled;
  std::vector<std::string> rows;
  std::vector<store::JournalSession> notes =
      journals_of(*scratch, sessions, before, live, settled, rows);
  // What the service has whole, the next start needs no note of.
  s.journal.forget(settled);
  std::set<std::string> noted;
  for (const auto& j : notes) {
    if (s.journal.note_session(j, mode != Mode::Leaving)) noted.insert(j.local_id);
  }
  // A later note may have taken an earlier one's room (the running
  // session's comes first).
  std::erase_if(noted, [&](const std::string& id) { return !s.journal.holds(id); });
  if (mode == Mode::NoteOnly) return false;

  // A session the journal could not note, that the store holds open or of
  // which the journal keeps an earlier note: the next start closes it from
  // what the store or that note holds, with a time log from that segment
  // and a stop of its own. Its time logs, its end and its comment would be
  // other bodies under those very ids: they stay back, for the disk (or its
  // reserve). Its create, activity, app usage and idle periods go.
  std::set<std::string> withheld;
  for (const auto& id : sessions.ids) {
    if (noted.contains(id) || std::find(settled.begin(), settled.end(), id) != settled.end())
      continue;
    const auto was = before.find(id);
    const bool stored_open = was != before.end() && !was->second.ended;
    if (!stored_open && !s.journal.holds(id)) continue;
    auto items = scratch->withhold(id);
    if (!items) {
      log::error(kTarget, "[Store] event=send_from_memory_failed",
                 {{"error", items.error().display()}});
      return false;
    }
    withheld.insert(items->begin(), items->end());
  }
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) {
    report = flusher
                 .drain_for(std::chrono::duration_cast<Duration>(deadline - now),
                            /*force=*/mode == Mode::Leaving)
                 .value_or(FlushReport{});
  }
  const auto left = scratch->unanswered();
  const bool sent = complete && withheld.empty() && left.ok() && *left == 0;
  if (!sent || mode == Mode::WhileFull) keep_fates(*scratch, records, written, withheld);
  // The answers the pass marked in the ledger for these records' rows go
  // with the records now (or with them, given up): the ledger does not
  // grow with every delivery of a long stretch on a full disk.
  std::vector<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!written[i]) continue;
    for (const auto& id : records[i].ids) ids.push_back(id.id);
  }
  s.flusher.ledger().forget_items(ids);
  // The notes keep only what the next start needs: a session the service
  // now has whole goes, and of the others only the time logs it has not
  // answered stay, so the journal stays small however long the disk is
  // full and however many sessions it sees. (A leaving that waits goes
  // first: it notes what it sends itself.)
  if (!s.leaving_waits.load() || mode == Mode::Leaving) {
    std::vector<std::string> done;
    for (const auto& id : rows) {
      if (needs_no_note(*scratch, id, before)) done.push_back(id);
    }
    s.journal.forget(done);
    if (mode == Mode::WhileFull && !s.leaving_waits.load()) {
      for (auto& j : notes) {
        if (!noted.contains(j.local_id) ||
            std::find(done.begin(), done.end(), j.local_id) != done.end())
          continue;
        auto parts = scratch->time_log_parts(j.local_id);
        if (!parts || *parts == j.parts) continue;
        j.parts = std::move(*parts);
        (void)s.journal.note_session(j, true);
      }
    }
  }
  return sent;
}

}  // namespace

Delivery deliver_held(AppState& s, std::chrono::steady_clock::time_point deadline) {
  Delivery out;
  std::unique_lock leaving(s.leaving, std::defer_lock);
  // A delivery during the run gives way at once.
  s.leaving_waits.store(true);
  const bool locked = leaving.try_lock_until(deadline);
  s.leaving_waits.store(false);
  if (!locked) {
    // Another leaving still sends them, past this one's bound: they are
    // not saved yet.
    auto rt = s.tracking.lock();
    out.records = rt->held.size();
    log::warn(kTarget, "[Store] event=send_from_memory_busy", {{"held", out.records}});
    return out;
  }
  std::deque<RecordWrite> records;
  {
    auto rt = s.tracking.lock();
    // Another leaving may have sent them meanwhile, or the disk have room
    // now: what is left is written first, as far as it goes.
    if (!unsaved(s, *rt)) {
      out.sent = true;
      return out;
    }
    records = rt->held.lend();
  }
  out.records = records.size();
  try {
    out.sent = send(s, records, deadline, out.report, Mode::Leaving);
  } catch (const std::exception& e) {
    log::error(kTarget, "[Store] event=send_from_memory_failed", {{"error", e.what()}});
  }
  auto rt = s.tracking.lock();
  announce_held(s, *rt, rt->held.settle(std::move(records), out.sent));
  return out;
}

namespace {

// A delivery during the run: sends (or only notes) what waits, and gives
// it back to memory with what became of each.
std::optional<FlushReport> while_full(AppState& s, Mode mode) {
  std::unique_lock leaving(s.leaving, std::try_to_lock);
  if (!leaving.owns_lock() || s.leaving_waits.load()) return std::nullopt;
  std::deque<RecordWrite> records;
  std::optional<Live> live;
  {
    auto rt = s.tracking.lock();
    if (!rt->user_id || rt->held.lent()) return std::nullopt;
    if (rt->held.empty() && !rt->held.marks_wait()) return std::nullopt;
    records = rt->held.lend();
    if (const auto* open = rt->engine.session()) {
      UtcTime reached = s.clock.wall_now();
      if (const auto active = rt->engine.last_active(); active && *active < reached)
        reached = *active;
      live = Live{open->local_session_id, reached};
    }
  }
  const size_t count = records.size();
  FlushReport report;
  {
    const http::InterruptScope give_way(s.leaving_waits);
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(kWhileFullBound);
    try {
      (void)send(s, records, deadline, report, mode, live);
    } catch (const std::exception& e) {
      log::error(kTarget, "[Store] event=send_from_memory_failed", {{"error", e.what()}});
    }
  }
  auto rt = s.tracking.lock();
  const HeldWrites::Kept kept = rt->held.give_back(std::move(records));
  if (report.sent > 0 || report.dead > 0) {
    log::info(kTarget, "[Store] event=sent_while_full",
              {{"records", count},
               {"requests", report.sent},
               {"done", kept.done},
               {"held", rt->held.size()}});
  }
  announce_held(s, *rt, kept.change);
  return report;
}

}  // namespace

std::optional<FlushReport> send_while_full(AppState& s) { return while_full(s, Mode::WhileFull); }

void note_while_full(AppState& s) { (void)while_full(s, Mode::NoteOnly); }

}  // namespace tlw
