#include "desktop/delivery.hpp"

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

// The journal of each session that ends among the records, from what the
// scratch copy holds once they are written into it: its time logs as the
// records made them, and its start when the store has no row of it.
std::vector<store::JournalSession> journals_of(store::SqliteStore& scratch,
                                               const Sessions& sessions,
                                               const std::set<std::string>& stored,
                                               bool& complete) {
  std::vector<store::JournalSession> out;
  for (const auto& [id, end] : sessions.ends) {
    auto row = scratch.session_row(id);
    // A session whose start the store refused: nothing of it is sent.
    if (!row || !*row || !(*row)->ended_at) continue;
    const SessionRow& r = **row;
    auto parts = scratch.time_log_parts(id);
    if (!parts) {
      log::error(kTarget, "[Store] event=send_from_memory_failed",
                 {{"error", parts.error().display()}});
      (void)scratch.forget_session(id);
      complete = false;
      continue;
    }
    store::JournalSession j;
    j.local_id = id;
    j.ended_at = *r.ended_at;
    j.parts = std::move(*parts);
    if (!stored.contains(id)) {
      std::optional<std::string> task;
      if (r.task_id && mapper::is_uuid(*r.task_id)) task = r.task_id;
      j.start = store::JournalSession::Start{
          r.user_id, task, r.started_at, {r.open_req_id, r.backfill_req_id, r.stop_req_id}};
    }
    out.push_back(std::move(j));
  }
  return out;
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

  std::vector<store::JournalSession> journals = journals_of(*scratch, sessions, stored, complete);
  const AppFlusher flusher = s.flusher.mirrored_over(*scratch);
  std::vector<std::string> journaled;
  for (auto& j : journals) {
    // The ledger may know of an open sent earlier in this run.
    if (auto row = scratch->session_row(j.local_id); row && *row) {
      j.open_attempted = (*row)->open_attempted;
    }
    journaled.push_back(j.local_id);
  }
  const std::filesystem::path& dir = s.store.data_dir();
  // What an earlier leaving of this run sent goes again as it went.
  journal::pin_batches(*scratch, dir, journaled);
  // Before anything of a session goes out, its journal is on the disk; a
  // session that cannot have one is not sent at all.
  std::map<std::string, std::pair<std::string, size_t>, std::less<>> noted;  // item -> session, k
  if (!journals.empty()) s.journal_waiting.store(true);
  for (const auto& j : journals) {
    if (!journal::write(dir, j)) {
      (void)scratch->forget_session(j.local_id);
      complete = false;
      continue;
    }
    for (size_t k = 0; k < j.parts.size(); ++k)
      noted.emplace(j.parts[k].ids.id, std::pair(j.local_id, k));
  }
  scratch->announce_batches([&noted, &dir](OutboxKind kind, std::string_view server_session_id,
                                           std::string_view request_id,
                                           const std::vector<std::string>& item_ids) {
    if (kind != OutboxKind::TimeLog) return true;
    std::optional<std::string> session;
    store::JournalSession::Batch batch{std::string(request_id), std::string(server_session_id), {}};
    for (const auto& id : item_ids) {
      const auto it = noted.find(id);
      if (it == noted.end()) return false;  // a time log the journal does not know
      if (session && *session != it->second.first) return false;
      session = it->second.first;
      batch.parts.push_back(it->second.second);
    }
    if (!session) return true;
    return journal::write_batch(dir, *session, batch);
  });

  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) {
    report = flusher.drain_for(std::chrono::duration_cast<Duration>(deadline - now))
                 .value_or(FlushReport{});
  }
  const auto left = scratch->unanswered();
  return complete && left.ok() && *left == 0;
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
