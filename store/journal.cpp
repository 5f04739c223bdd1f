// The store's side of the journal a run's end leaves in the data directory
// (desktop/journal.hpp): reading what a scratch copy is about to send, and
// writing back what the journal kept.

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "store/detail.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {
namespace {

using detail::query;
using detail::run;

// What apply_journal needs to know of an existing sessions row.
struct RowState {
  std::string user_id;
  bool ended = false;
  // Where its open segment begins (its start when it has had no other).
  std::optional<UtcTime> segment_at;
};

// The answer is none when no row has that local id. segment_at is empty when parse_ts yields
// nothing for the stored text.
StoreResult<std::optional<RowState>> row_state(Connection& conn, std::string_view local_id) {
  auto stmt = query(conn,
                    "SELECT user_id, ended_at IS NOT NULL, COALESCE(segment_started_at, "
                    "started_at) FROM sessions WHERE local_id = ?1",
                    local_id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(detail::sql_error(std::move(row).error()));
  if (!*row) return std::optional<RowState>();
  return std::optional<RowState>(
      RowState{stmt->text(0), stmt->int64(1) != 0, outbox::parse_ts(stmt->opt_text(2))});
}

StoreResult<bool> item_exists(Connection& conn, std::string_view id) {
  auto n = detail::query_int(conn, "SELECT COUNT(*) FROM outbox_items WHERE id = ?1", id);
  if (!n) return err(std::move(n).error());
  return *n > 0;
}

}  // namespace

// Only the first row that query_sessions returns for the id is kept.
StoreResult<std::optional<SessionRow>> SqliteStore::session_row(std::string_view local_id) {
  return locked([&](Shared& s) -> StoreResult<std::optional<SessionRow>> {
    auto rows = outbox::query_sessions(s.conn, "WHERE local_id = ?1", {std::string(local_id)});
    if (!rows) return err(std::move(rows).error());
    if (rows->empty()) return std::optional<SessionRow>();
    return std::optional<SessionRow>(std::move(rows->front()));
  });
}

// While no segment has begun, the open segment's task is the session's own task. A start that
// cannot be read is a Json error rather than none, so that a missing row and a damaged row are
// told apart.
StoreResult<std::optional<JournalSession::Segment>> SqliteStore::open_segment(
    std::string_view local_id) {
  using Segment = JournalSession::Segment;
  return locked([&](Shared& s) -> StoreResult<std::optional<Segment>> {
    auto stmt = query(s.conn,
                      "SELECT COALESCE(segment_started_at, started_at), CASE WHEN "
                      "segment_started_at IS NULL THEN task_id ELSE segment_task_id END "
                      "FROM sessions WHERE local_id = ?1",
                      local_id);
    if (!stmt) return err(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return err(detail::sql_error(std::move(row).error()));
    if (!*row) return std::optional<Segment>();
    const auto at = outbox::parse_ts(stmt->opt_text(0));
    if (!at) return err(StoreError::json("a session whose start cannot be read"));
    return std::optional<Segment>(Segment{*at, stmt->opt_text(1), std::nullopt});
  });
}

// Dead rows are left out, and the parts come in created_seq order, the order they were written.
StoreResult<std::vector<JournalSession::Part>> SqliteStore::time_log_parts(
    std::string_view local_id) {
  return locked([&](Shared& s) -> StoreResult<std::vector<JournalSession::Part>> {
    auto stmt =
        query(s.conn,
              "SELECT id, request_id, payload FROM outbox_items WHERE local_session_id = ?1 "
              "AND type = 'time_log' AND status != 'dead' ORDER BY created_seq",
              local_id);
    if (!stmt) return err(std::move(stmt).error());
    std::vector<JournalSession::Part> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(detail::sql_error(std::move(row).error()));
      if (!*row) return out;
      out.push_back({ItemIds{stmt->text(0), stmt->text(1)}, stmt->text(2)});
    }
  });
}

// The fault seam is asked before the transaction begins, so an injected failure writes nothing.
// Every change below commits together or not at all.
StoreResult<JournalApplied> SqliteStore::apply_journal(const JournalSession& j) {
  return locked([&](Shared& s) -> StoreResult<JournalApplied> {
    if (auto f = detail::injected_fault(s); !f) return err(std::move(f).error());
    JournalApplied out;
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    auto state = row_state(s.conn, j.local_id);
    if (!state) return err(std::move(state).error());
    if (!*state) {
      // A row is created only from a journal that has its start and either an end or a segment.
      // For anything else the answer is known = false with nothing written.
      if (!j.start || (!j.ended_at && !j.segment)) {
        out.known = false;
        return out;
      }
      const auto& st = *j.start;
      auto r = run(s.conn,
                   "INSERT INTO sessions( local_id, user_id, task_id, started_at, open_req_id, "
                   "backfill_req_id, stop_req_id, open_attempted, stop_synced, adopted, "
                   "device_id, source_device ) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 0, ?8, ?9)",
                   j.local_id, st.user_id, st.task_id, time::rfc3339_db(st.started_at),
                   st.request_ids.open, st.request_ids.backfill, st.request_ids.stop,
                   st.device ? std::optional(st.device->device_id) : std::nullopt,
                   st.device ? st.device->source_device : std::nullopt);
      if (!r) return err(std::move(r).error());
      // The row is read back to get its RowState; if it is still missing that is a Conflict.
      state = row_state(s.conn, j.local_id);
      if (!state) return err(std::move(state).error());
      if (!*state) return err(StoreError::conflict("the session row did not stay"));
    }
    const RowState row = **state;
    // An open create that may have gone: whatever the row's end, it is
    // never created again in the other form.
    if (j.open_attempted) {
      // The open_attempted = 0 condition makes this a no-op when the mark is already set.
      auto marked = run(s.conn,
                        "UPDATE sessions SET open_attempted = 1 WHERE local_id = ?1 AND "
                        "open_attempted = 0",
                        j.local_id);
      if (!marked) return err(std::move(marked).error());
    }

    int64_t seq = 0;
    bool seq_used = false;
    bool fill = false;
    // For example, with a stored segment at 10:00, a journal segment at 10:30 moves it; one at
    // 09:50 or at 10:00 changes nothing and adds no parts. An end given in the journal applies
    // only to a row still open.
    if (j.ended_at && !row.ended) {
      // The open may have gone either by the journal's word or by this run's remember_open; MAX
      // keeps a 1 already stored.
      const bool opened = j.open_attempted || detail::open_may_have_gone(s, j.local_id) != 0;
      auto ended = run(s.conn,
                       // The stop stays marked as synchronised when it was
                       // (the service took the end at the run's end).
                       "UPDATE sessions SET ended_at = ?1, "
                       "open_attempted = MAX(open_attempted, ?2) WHERE local_id = ?3",
                       time::rfc3339_db(*j.ended_at), int64_t{opened ? 1 : 0}, j.local_id);
      if (!ended) return err(std::move(ended).error());
      out.ended = true;
      fill = true;
    } else if (j.segment && !j.ended_at && !row.ended &&
               (!row.segment_at || *row.segment_at < j.segment->at)) {
      // Its time went from memory up to where the open segment begins:
      // the store never got those records, and closing the session later
      // from there counts none of that time again.
      auto moved = run(s.conn,
                       "UPDATE sessions SET segment_started_at = ?1, segment_task_id = ?2 "
                       "WHERE local_id = ?3",
                       time::rfc3339_db(j.segment->at), j.segment->task_id, j.local_id);
      if (!moved) return err(std::move(moved).error());
      out.moved = true;
      fill = true;
    }
    // The time logs that lived only in memory and were not written since.
    // A row that has ended here got them with its stop (or from this
    // journal before); they may have been sent and removed since.
    if (fill) {
      for (const auto& part : j.parts) {
        auto there = item_exists(s.conn, part.ids.id);
        if (!there) return err(std::move(there).error());
        if (*there) continue;
        // The sequence is read only when a part is actually inserted, so a journal whose parts are
        // all present never scans the outbox.
        if (!seq_used) {
          auto first = detail::peek_seq(s);
          if (!first) return err(std::move(first).error());
          seq = *first;
          seq_used = true;
        }
        // Each inserted part is dated at the journal's end when it has one, else at its segment's
        // start.
        const UtcTime created = j.ended_at ? *j.ended_at : j.segment ? j.segment->at : UtcTime{};
        if (auto r = insert_outbox_row(s.conn, OutboxKind::TimeLog, part.ids, j.local_id,
                                       row.user_id, part.payload, created, seq);
            !r) {
          return err(std::move(r).error());
        }
        // The numbers are consecutive: if peek gives 41, two missing parts get 41 and 42, and the
        // cache becomes 43.
        ++seq;
        ++out.parts;
      }
    }

    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    // The cache is updated only after a successful commit, so numbers are never claimed for
    // rolled-back rows.
    if (seq_used) detail::commit_seq(s, seq);
    return out;
  });
}

StoreResult<std::map<std::string, ItemIds::Went, std::less<>>> SqliteStore::went_of(
    const std::vector<std::string>& item_ids) {
  using Went = ItemIds::Went;
  // The LEFT JOIN from json_each gives one row per asked id. No outbox row means Taken, dead means
  // Refused with its last error, and inflight in a batch means Unanswered with the batch's
  // request. Every other case is left out of the map, and a repeated id keeps one entry.
  return locked([&](Shared& s) -> StoreResult<std::map<std::string, Went, std::less<>>> {
    auto stmt = query(s.conn,
                      "SELECT w.value, o.status, o.last_error, b.request_id, b.server_session_id, "
                      "b.body FROM json_each(?1) w LEFT JOIN outbox_items o ON o.id = w.value "
                      "LEFT JOIN batches b ON b.id = o.batch_id",
                      detail::ids_json(item_ids));
    if (!stmt) return err(std::move(stmt).error());
    std::map<std::string, Went, std::less<>> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(detail::sql_error(std::move(row).error()));
      if (!*row) return out;
      const auto status = stmt->opt_text(1);
      Went went;
      if (!status) {
        // Taken: a confirmed request takes its rows with it.
        went.answer = Went::Answer::Taken;
      } else if (*status == "dead") {
        went.answer = Went::Answer::Refused;
        went.reason = stmt->opt_text(2).value_or("");
      } else if (*status == "inflight" && stmt->opt_text(3)) {
        went.answer = Went::Answer::Unanswered;
        went.request_id = stmt->text(3);
        went.server_session_id = stmt->text(4);
        went.body = stmt->text(5);
      } else {
        continue;  // never sent
      }
      out.insert_or_assign(stmt->text(0), std::move(went));
    }
  });
}

StoreResult<std::vector<std::string>> SqliteStore::withhold(std::string_view local_id) {
  // The ids are read and deleted inside the same transaction, so the returned list matches exactly
  // what was removed. Clearing ended_at reopens the session in that same commit.
  return locked([&](Shared& s) -> StoreResult<std::vector<std::string>> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    std::vector<std::string> ids;
    {
      auto stmt = query(s.conn,
                        "SELECT id FROM outbox_items WHERE local_session_id = ?1 AND type IN "
                        "('time_log', 'comment')",
                        local_id);
      if (!stmt) return err(std::move(stmt).error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return err(detail::sql_error(std::move(row).error()));
        if (!*row) break;
        ids.push_back(stmt->text(0));
      }
    }
    if (auto r = run(s.conn,
                     "DELETE FROM outbox_items WHERE local_session_id = ?1 AND type IN "
                     "('time_log', 'comment')",
                     local_id);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = run(s.conn, "UPDATE sessions SET ended_at = NULL WHERE local_id = ?1", local_id);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    return ids;
  });
}

void SqliteStore::set_journaled(std::vector<std::string> local_ids) {
  // Sorting makes the same set always give the same JSON text. The result of locked is dropped, so
  // a poisoned lock leaves the previous list in place.
  std::sort(local_ids.begin(), local_ids.end());
  (void)locked([&](Shared& s) -> StoreResult<void> {
    s.journaled = detail::ids_json(local_ids);
    return {};
  });
}

}  // namespace tlw::store
