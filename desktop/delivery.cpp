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

// The notes of each session that ends among the records, from what the
// scratch copy holds once they are written into it: its time logs as the
// records made them, and its start when the store has no row of it.
std::vector<store::JournalSession> journals_of(store::SqliteStore& scratch,
                                               const Sessions& sessions,
                                               const std::set<std::string>& stored) {
  std::vector<store::JournalSession> out;
  for (const auto& [id, end] : sessions.ends) {
    auto row = scratch.session_row(id);
    // A session whose start the store refused: nothing of it goes out.
    if (!row || !*row || !(*row)->ended_at) continue;
    const SessionRow& r = **row;
    auto parts = scratch.time_log_parts(id);
    if (!parts) {
      log::error(kTarget, "[Recovery] event=close_note_failed",
                 {{"session", id}, {"error", parts.error().display()}});
      continue;
    }
    store::JournalSession j;
    j.local_id = id;
    j.ended_at = *r.ended_at;
    // The ledger may know of an open sent earlier in this run.
    j.open_attempted = r.open_attempted;
    j.parts = std::move(*parts);
    if (!stored.contains(id)) {
      std::optional<std::string> task;
      if (r.task_id && mapper::is_uuid(*r.task_id)) task = r.task_id;
      j.start = store::JournalSession::Start{
          r.user_id, task, r.started_at, {r.open_req_id, r.backfill_req_id, r.stop_req_id},
          r.device};
    }
    out.push_back(std::move(j));
  }
  return out;
}

// A batch request that went from the copy: made there, or one an earlier
// leaving noted, made again.
struct Went {
  std::string session;
  store::JournalSession::Batch batch;
  bool earlier = false;
};

// Whether the journal's time logs of the session make the request again.
bool made_by_parts(const std::vector<store::JournalSession>& notes, std::string_view session,
                   const store::JournalSession::Batch& b) {
  if (b.kind != OutboxKind::TimeLog) return false;
  for (const auto& j : notes) {
    if (j.local_id != session) continue;
    std::set<std::string_view> parts;
    for (const auto& p : j.parts) parts.insert(p.ids.id);
    return std::all_of(b.items.begin(), b.items.end(),
                       [&](const std::string& id) { return parts.contains(id); });
  }
  return false;
}

// What became of the requests that went, noted where the journal needs it.
// One still waiting for an answer keeps its body: its items come back to
// memory, and the disk may take a part of them before it goes again (or
// the run ends with the rest in memory). One answered is marked for the
// store, which may get its items later, and noted as answered wherever
// its items may reach the store: nothing of it goes again.
void note_fates(AppState& s, store::SqliteStore& scratch,
                const std::map<std::string, Went, std::less<>>& went, bool sent) {
  if (went.empty()) return;
  // Each session once, however many of its requests went.
  std::set<std::string> sessions;
  for (const auto& [request, w] : went) sessions.insert(w.session);
  const auto notes = s.journal.entries({sessions.begin(), sessions.end()});
  const auto noted = [&](const Went& w) -> const store::JournalSession::Batch* {
    for (const auto& j : notes) {
      if (j.local_id != w.session) continue;
      for (const auto& b : j.batches)
        if (b.request_id == w.batch.request_id) return &b;
    }
    return nullptr;
  };
  for (const auto& [request, w] : went) {
    auto fate = scratch.sent_batch(w.batch);
    if (!fate) continue;
    store::JournalSession::Batch batch = w.batch;
    const auto* before = noted(w);
    if (fate->answer) {
      // The copy's own batches are marked by the pass itself.
      if (w.earlier) {
        for (const auto& id : batch.items) {
          s.flusher.ledger().item(id, {fate->answer->taken, fate->answer->reason});
        }
      }
      if (sent && !w.earlier) continue;
      if (before != nullptr && before->answer) continue;
      batch.body.reset();
      batch.answer = fate->answer;
      (void)s.journal.note_batch(w.session, batch);
      continue;
    }
    if (!fate->body || (before != nullptr && before->body) || made_by_parts(notes, w.session, batch))
      continue;
    batch.body = fate->body;
    (void)s.journal.note_batch(w.session, batch);
  }
}

// Whether the service answered every record.
bool send(AppState& s, const std::deque<RecordWrite>& records,
          std::chrono::steady_clock::time_point deadline, FlushReport& report) {
  const Sessions sessions = sessions_of(records);
  auto scratch = s.store.scratch_copy(sessions.ids);
  if (!scratch) {
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", scratch.error().display()}});
    return false;
  }
  // The sessions whose rows the store holds.
  std::set<std::string> stored;
  for (const auto& id : sessions.ids) {
    if (auto row = scratch->session_row(id); row && *row) stored.insert(id);
  }
  bool complete = true;
  for (const auto& record : records) {
    auto written = record.write_to(*scratch);
    if (written) continue;
    if (!written.error().retryable()) {
      // The store would refuse it too, for good.
      report_refused(record, written.error());
      continue;
    }
    // What follows may need it (a session's start): it stays in order.
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", written.error().display()}});
    complete = false;
    break;
  }
  // What an earlier leaving of this run noted of these sessions goes again
  // as it went: its time logs the store took since (the copy holds only
  // what waits in memory) and the requests that carried them, whole,
  // wherever their items are now; what the service answered is done.
  const auto earlier = s.journal.entries(sessions.ids);
  std::map<std::string, Went, std::less<>> went;
  for (const auto& e : earlier) {
    if (auto applied = scratch->apply_journal(e, /*every_part=*/true); !applied) {
      log::warn(kTarget, "[Recovery] event=close_note_not_applied",
                {{"session", e.local_id}, {"error", applied.error().display()}});
    }
    for (const auto& b : e.batches) {
      if (auto here = scratch->sent_batch(b); here && here->body) {
        went.insert_or_assign(b.request_id, Went{e.local_id, b, true});
      }
    }
  }
  // What the service answered earlier in this run is marked in the copy.
  const AppFlusher flusher = s.flusher.mirrored_over(*scratch);
  // Before anything of a session goes out, the journal notes it, and each
  // batch before it goes. A note the journal cannot take holds nothing
  // back: the records go all the same.
  for (const auto& j : journals_of(*scratch, sessions, stored)) (void)s.journal.note_session(j);
  scratch->announce_batches([&s, &went](OutboxKind kind, std::string_view local_session_id,
                                        std::string_view server_session_id,
                                        std::string_view request_id,
                                        const std::vector<std::string>& item_ids) {
    store::JournalSession::Batch batch;
    batch.kind = kind;
    batch.request_id = std::string(request_id);
    batch.server_session_id = std::string(server_session_id);
    batch.items = item_ids;
    (void)s.journal.note_batch(local_session_id, batch);
    went.insert_or_assign(std::string(request_id),
                          Went{std::string(local_session_id), std::move(batch), false});
    return true;
  });

  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) {
    report = flusher.drain_for(std::chrono::duration_cast<Duration>(deadline - now))
                 .value_or(FlushReport{});
  }
  scratch->announce_batches({});
  const auto left = scratch->unanswered();
  const bool sent = complete && left.ok() && *left == 0;
  note_fates(s, *scratch, went, sent);
  return sent;
}

}  // namespace

Delivery deliver_held(AppState& s, std::chrono::steady_clock::time_point deadline) {
  Delivery out;
  std::unique_lock leaving(s.leaving, std::defer_lock);
  if (!leaving.try_lock_until(deadline)) {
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
    out.sent = send(s, records, deadline, out.report);
  } catch (const std::exception& e) {
    log::error(kTarget, "[Store] event=send_from_memory_failed", {{"error", e.what()}});
  }
  auto rt = s.tracking.lock();
  announce_held(s, *rt, rt->held.settle(std::move(records), out.sent));
  return out;
}

}  // namespace tlw
