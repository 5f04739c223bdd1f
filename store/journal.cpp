// The store's side of the journal a run's end leaves in the data directory
// (desktop/journal.hpp): reading what a scratch copy is about to send, and
// writing back what the journal kept.

#include <sqlite3.h>

#include <algorithm>

#include "base/uuid.hpp"
#include "net/sync/flusher.hpp"
#include "net/sync/mapper.hpp"
#include "store/detail.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {
namespace {

using detail::query;
using detail::run;

std::optional<TimeLogItem> time_log_of(std::string_view payload) {
  const auto doc = json::parse(payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto start = json::get_string(*doc, "start_ts");
  const auto end = json::get_string(*doc, "end_ts");
  const auto source = json::get_string(*doc, "source");
  const auto billable = json::get_bool(*doc, "is_billable");
  if (!start || !end || !source || !billable) return std::nullopt;
  const auto start_ts = time::parse_rfc3339(*start);
  const auto end_ts = time::parse_rfc3339(*end);
  if (!start_ts || !end_ts) return std::nullopt;
  TimeLogItem item{*start_ts, *end_ts, *source, *billable, json::get_string(*doc, "task_id")};
  // Only a payload that reads back into exactly its own text is one the
  // journal can make again byte for byte.
  if (json::compact(to_json(item)) != payload) return std::nullopt;
  return item;
}

struct RowState {
  std::string user_id;
  bool ended = false;
  UtcTime segment_start;
};

StoreResult<std::optional<RowState>> row_state(Connection& conn, std::string_view local_id) {
  auto stmt =
      query(conn,
            "SELECT user_id, ended_at IS NOT NULL, COALESCE(segment_started_at, started_at) "
            "FROM sessions WHERE local_id = ?1",
            local_id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(detail::sql_error(std::move(row).error()));
  if (!*row) return std::optional<RowState>();
  const auto segment = time::parse_rfc3339(stmt->text(2));
  if (!segment) return err(StoreError::conflict("unreadable segment start"));
  return std::optional<RowState>(RowState{stmt->text(0), stmt->int64(1) != 0, *segment});
}

// Whether every one of these `count` items (`ids`, a JSON array) waits,
// unbatched.
StoreResult<bool> all_pending(Connection& conn, const std::string& ids, size_t count) {
  auto n = detail::query_int(conn,
                             "SELECT COUNT(*) FROM outbox_items WHERE id IN (SELECT value FROM "
                             "json_each(?1)) AND status = 'pending' AND batch_id IS NULL",
                             ids);
  if (!n) return err(std::move(n).error());
  return static_cast<size_t>(*n) == count;
}

}  // namespace

StoreResult<std::optional<SessionRow>> SqliteStore::session_row(std::string_view local_id) {
  return locked([&](Shared& s) -> StoreResult<std::optional<SessionRow>> {
    auto rows = outbox::query_sessions(s.conn, "WHERE local_id = ?1", {std::string(local_id)});
    if (!rows) return err(std::move(rows).error());
    if (rows->empty()) return std::optional<SessionRow>();
    return std::optional<SessionRow>(std::move(rows->front()));
  });
}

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
      auto item = time_log_of(stmt->text(2));
      if (!item) return err(StoreError::json("a time log that cannot be read back"));
      out.push_back({ItemIds{stmt->text(0), stmt->text(1)}, std::move(*item)});
    }
  });
}

StoreResult<JournalApplied> SqliteStore::apply_journal(const JournalSession& j) {
  return locked([&](Shared& s) -> StoreResult<JournalApplied> {
    if (auto f = detail::injected_fault(s); !f) return err(std::move(f).error());
    JournalApplied out;
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    auto state = row_state(s.conn, j.local_id);
    if (!state) return err(std::move(state).error());
    if (!*state) {
      if (!j.start) {
        out.known = false;
        return out;
      }
      const auto& st = *j.start;
      auto r = run(s.conn,
                   "INSERT INTO sessions( local_id, user_id, task_id, started_at, open_req_id, "
                   "backfill_req_id, stop_req_id, open_attempted, stop_synced, adopted ) "
                   "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 0)",
                   j.local_id, st.user_id, st.task_id, time::rfc3339_db(st.started_at),
                   st.request_ids.open, st.request_ids.backfill, st.request_ids.stop);
      if (!r) return err(std::move(r).error());
      state = row_state(s.conn, j.local_id);
      if (!state) return err(std::move(state).error());
      if (!*state) return err(StoreError::conflict("the session row did not stay"));
    }
    const RowState row = **state;

    std::vector<bool> present(j.parts.size(), true);
    int64_t seq = 0;
    bool seq_used = false;
    if (!row.ended) {
      auto ended = run(s.conn,
                       // The stop stays marked as synchronised when it was
                       // (the service took the end at the run's end).
                       "UPDATE sessions SET ended_at = ?1, "
                       "open_attempted = MAX(open_attempted, ?2) WHERE local_id = ?3",
                       time::rfc3339_db(j.ended_at), int64_t{j.open_attempted ? 1 : 0}, j.local_id);
      if (!ended) return err(std::move(ended).error());
      out.ended = true;
      auto first = detail::peek_seq(s);
      if (!first) return err(std::move(first).error());
      seq = *first;
      // The time logs of segments before the open one were written with
      // them; the rest lived only in memory.
      for (size_t i = 0; i < j.parts.size(); ++i) {
        const auto& part = j.parts[i];
        if (part.item.start_ts < row.segment_start) continue;
        if (auto r =
                insert_outbox_row(s.conn, OutboxKind::TimeLog, part.ids, j.local_id, row.user_id,
                                  json::compact(to_json(part.item)), j.ended_at, seq);
            !r) {
          return err(std::move(r).error());
        }
        ++seq;
        seq_used = true;
        ++out.parts;
      }
    }

    for (const auto& batch : j.batches) {
      std::vector<std::string> ids;
      std::vector<PendingItem> items;
      bool whole = !batch.parts.empty();
      for (const size_t at : batch.parts) {
        if (at >= j.parts.size()) {
          whole = false;
          break;
        }
        ids.push_back(j.parts[at].ids.id);
        PendingItem item;
        item.payload = to_json(j.parts[at].item);
        items.push_back(std::move(item));
      }
      if (!whole) continue;
      const std::string listed_ids = detail::ids_json(ids);
      auto waiting = all_pending(s.conn, listed_ids, ids.size());
      if (!waiting) return err(std::move(waiting).error());
      // Taken, refused or batched since: nothing to pin.
      if (!*waiting) continue;
      auto known = detail::query_int(s.conn, "SELECT COUNT(*) FROM batches WHERE request_id = ?1",
                                     batch.request_id);
      if (!known) return err(std::move(known).error());
      if (*known > 0) continue;
      std::vector<const PendingItem*> listed;
      for (const auto& item : items) listed.push_back(&item);
      // The very body the request carried.
      const std::string body = flusher::batch_body(listed, batch.server_session_id);
      const std::string batch_id = uuid::v4();
      if (auto r = run(s.conn,
                       "INSERT INTO batches(id, type, request_id, server_session_id, body) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)",
                       batch_id, outbox::kind_name(OutboxKind::TimeLog), batch.request_id,
                       batch.server_session_id, body);
          !r) {
        return err(std::move(r).error());
      }
      if (auto r = run(s.conn,
                       "UPDATE outbox_items SET status = 'inflight', batch_id = ?2 "
                       "WHERE id IN (SELECT value FROM json_each(?1))",
                       listed_ids, batch_id);
          !r) {
        return err(std::move(r).error());
      }
      ++out.batches;
    }
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    if (seq_used) detail::commit_seq(s, seq);
    return out;
  });
}

StoreResult<void> SqliteStore::forget_session(std::string_view local_id) {
  return locked([&](Shared& s) -> StoreResult<void> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    if (auto r = run(s.conn, "DELETE FROM outbox_items WHERE local_session_id = ?1", local_id); !r)
      return err(std::move(r).error());
    if (auto r = run(s.conn, "DELETE FROM sessions WHERE local_id = ?1", local_id); !r)
      return err(std::move(r).error());
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    detail::forget_seq(s);
    return {};
  });
}

void SqliteStore::announce_batches(BatchAnnouncer announcer) {
  (void)locked([&](Shared& s) -> StoreResult<void> {
    s.announce_batch = std::move(announcer);
    return {};
  });
}

}  // namespace tlw::store
