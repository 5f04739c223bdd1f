// The statements behind the flusher's outbox contract.

#include <algorithm>
#include <limits>

#include "base/uuid.hpp"
#include "store/detail.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {

inline constexpr std::string_view kSessionColumns =
    "SELECT local_id, user_id, task_id, started_at, ended_at, server_id, open_req_id, "
    "backfill_req_id, stop_req_id, open_attempted, stop_synced, device_id, source_device "
    "FROM sessions ";

namespace {

using detail::query;
using detail::run;
using detail::to_outbox;

uint32_t narrow_u32(int64_t v) { return static_cast<uint32_t>(v); }

// A time log whose request id is made from its session and start: it may
// have gone, or may go, from elsewhere under an id made the same way.
bool shared_time_log(const PendingItem& item) {
  const auto start = json::get_string(item.payload, "start_ts");
  if (!start) return false;
  const auto at = time::parse_rfc3339(*start);
  return at && item.request_id == time_log_request_id(item.local_session_id, *at);
}

int64_t millis_since_epoch(UtcTime t) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (t.secs > kMax) return std::numeric_limits<int64_t>::max();
  if (t.secs < -kMax) return std::numeric_limits<int64_t>::min();
  return t.secs * 1000 + static_cast<int64_t>(t.nanos / 1'000'000);
}

UtcTime from_millis(int64_t ms) {
  int64_t secs = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  return UtcTime{secs, static_cast<uint32_t>(rem * 1'000'000)};
}

StoreResult<void> ok_or(StoreResult<int64_t>&& r) {
  if (!r) return err(std::move(r).error());
  return {};
}

}  // namespace

}  // namespace tlw::store

namespace tlw::outbox {

using store::Connection;
using store::Statement;
using store::StoreResult;
namespace detail = store::detail;

SessionRow session_from_row(const Statement& row) {
  SessionRow s;
  s.local_id = row.text(row.column_index("local_id"));
  s.user_id = row.text(row.column_index("user_id"));
  s.task_id = row.opt_text(row.column_index("task_id"));
  s.started_at = parse_ts(row.opt_text(row.column_index("started_at"))).value_or(UtcTime{0, 0});
  s.ended_at = parse_ts(row.opt_text(row.column_index("ended_at")));
  s.server_id = row.opt_text(row.column_index("server_id"));
  s.open_req_id = row.text(row.column_index("open_req_id"));
  s.backfill_req_id = row.text(row.column_index("backfill_req_id"));
  s.stop_req_id = row.text(row.column_index("stop_req_id"));
  s.open_attempted = row.int64(row.column_index("open_attempted")) != 0;
  s.stop_synced = row.int64(row.column_index("stop_synced")) != 0;
  if (auto device = row.opt_text(row.column_index("device_id"))) {
    s.device = SessionDevice{std::move(*device), row.opt_text(row.column_index("source_device"))};
  }
  return s;
}

StoreResult<std::vector<SessionRow>> query_sessions(Connection& conn, std::string_view where,
                                                    const std::vector<std::string>& params) {
  const std::string sql = std::string(store::kSessionColumns) + std::string(where);
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(detail::sql_error(std::move(stmt).error()));
  for (size_t i = 0; i < params.size(); ++i) stmt->bind(static_cast<int>(i + 1), params[i]);
  std::vector<SessionRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(detail::sql_error(std::move(row).error()));
    if (!*row) break;
    rows.push_back(session_from_row(*stmt));
  }
  return rows;
}

}  // namespace tlw::outbox

namespace tlw::store {

OutboxResult<std::vector<PendingItem>> SqliteStore::pending_items(OutboxKind kind,
                                                                  std::string_view user_id,
                                                                  int64_t limit) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<std::vector<PendingItem>> {
    // Payloads are parsed straight from the row; the unreadable ones are
    // dead-lettered once the query is done.
    std::vector<PendingItem> items;
    items.reserve(static_cast<size_t>(std::clamp<int64_t>(limit, 0, 4096)));
    std::vector<std::pair<std::string, std::string>> unreadable;  // id, reason
    {
      // The sessions a journal holds back (set_journaled) are left out by a
      // statement of their own: the test costs the usual read a plan that
      // walks every pending row.
      static constexpr std::string_view kRead =
          "SELECT o.id, o.request_id, o.local_session_id, s.server_id, o.payload, "
          "o.attachment_path, o.attempts FROM outbox_items o JOIN sessions s ON "
          "s.local_id = o.local_session_id WHERE o.status = 'pending' AND "
          "o.type = ?1 AND o.user_id = ?2 AND s.dead_reason IS NULL "
          "ORDER BY o.created_seq LIMIT ?3";
      static constexpr std::string_view kReadLeavingOut =
          "SELECT o.id, o.request_id, o.local_session_id, s.server_id, o.payload, "
          "o.attachment_path, o.attempts FROM outbox_items o JOIN sessions s ON "
          "s.local_id = o.local_session_id WHERE o.status = 'pending' AND "
          "o.type = ?1 AND o.user_id = ?2 AND s.dead_reason IS NULL AND "
          "s.local_id NOT IN (SELECT value FROM json_each(?4)) "
          "ORDER BY o.created_seq LIMIT ?3";
      const bool leaving_out = s.journaled != "[]";
      auto stmt = leaving_out ? query(s.conn, kReadLeavingOut, outbox::kind_name(kind), user_id,
                                      limit, s.journaled)
                              : query(s.conn, kRead, outbox::kind_name(kind), user_id, limit);
      if (!stmt) return err(std::move(stmt).error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return err(detail::sql_error(std::move(row).error()));
        if (!*row) break;
        PendingItem item;
        item.id = stmt->text(0);
        try {
          const std::string_view payload = stmt->text_view(4);
          item.payload = json::Value::parse(payload.begin(), payload.end());
        } catch (const json::Value::exception& e) {
          // One unreadable row must not hold up the queue behind it.
          unreadable.emplace_back(std::move(item.id), std::string("corrupt payload: ") + e.what());
          continue;
        }
        item.request_id = stmt->text(1);
        item.local_session_id = stmt->text(2);
        item.server_session_id = stmt->opt_text(3);
        item.attachment_path = stmt->opt_text(5);
        item.attempts = narrow_u32(stmt->int64(6));
        item.shared = kind == OutboxKind::TimeLog && shared_time_log(item);
        items.push_back(std::move(item));
      }
    }
    for (const auto& [id, reason] : unreadable) {
      auto u = run(s.conn,
                   "UPDATE outbox_items SET status = 'dead', batch_id = NULL, last_error = ?2 "
                   "WHERE id = ?1",
                   id, reason);
      if (!u) return err(std::move(u).error());
      log::warn(kLogTarget, "[Outbox] event=corrupt_payload", {{"item", id}});
    }
    return items;
  }));
}

OutboxResult<std::vector<BatchRow>> SqliteStore::inflight_batches(OutboxKind kind,
                                                                  std::string_view user_id) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<std::vector<BatchRow>> {
    auto stmt = query(s.conn,
                      "SELECT DISTINCT b.id, b.request_id, b.server_session_id, b.body, "
                      "b.attempts FROM batches b JOIN outbox_items o ON o.batch_id = b.id "
                      "WHERE b.type = ?1 AND o.user_id = ?2 AND o.status = 'inflight' "
                      "ORDER BY b.rowid",
                      outbox::kind_name(kind), user_id);
    if (!stmt) return err(std::move(stmt).error());
    std::vector<BatchRow> rows;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(detail::sql_error(std::move(row).error()));
      if (!*row) break;
      rows.push_back(BatchRow{stmt->text(0), stmt->text(1), stmt->text(2), stmt->text(3),
                              narrow_u32(stmt->int64(4))});
    }
    return rows;
  }));
}

OutboxResult<std::vector<SessionRow>> SqliteStore::sessions_to_create(std::string_view user_id) {
  return to_outbox(locked([&](Shared& s) {
    return outbox::query_sessions(
        s.conn,
        "WHERE user_id = ?1 AND server_id IS NULL AND dead_reason IS NULL AND local_id NOT IN "
        "(SELECT value FROM json_each(?2)) ORDER BY started_at",
        {std::string(user_id), s.journaled});
  }));
}

OutboxResult<std::vector<SessionRow>> SqliteStore::sessions_to_stop(std::string_view user_id) {
  return to_outbox(locked([&](Shared& s) {
    return outbox::query_sessions(
        s.conn,
        "WHERE user_id = ?1 AND server_id IS NOT NULL AND ended_at IS NOT NULL AND "
        "stop_synced = 0 AND dead_reason IS NULL AND stop_error IS NULL AND local_id NOT IN "
        "(SELECT value FROM json_each(?2)) ORDER BY started_at",
        {std::string(user_id), s.journaled});
  }));
}

OutboxResult<Backoff> SqliteStore::backoff(std::string_view queue) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<Backoff> {
    // Any failure to read counts as a queue that is not backing off.
    auto stmt = query(
        s.conn, "SELECT failures, next_attempt_mono_ms FROM queue_backoff WHERE queue = ?1", queue);
    if (!stmt) return Backoff{};
    auto row = stmt->step();
    if (!row || !*row) return Backoff{};
    return Backoff{narrow_u32(stmt->int64(0)), from_millis(stmt->int64(1))};
  }));
}

OutboxResult<std::string> SqliteStore::create_batch(OutboxKind kind,
                                                    std::string_view server_session_id,
                                                    std::string_view request_id,
                                                    std::string_view body,
                                                    const std::vector<std::string>& item_ids) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<std::string> {
    const std::string batch_id = uuid::v4();
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    if (auto r = run(s.conn,
                     "INSERT INTO batches(id, type, request_id, server_session_id, body) "
                     "VALUES(?1, ?2, ?3, ?4, ?5)",
                     batch_id, outbox::kind_name(kind), request_id, server_session_id, body);
        !r) {
      return err(std::move(r).error());
    }
    // Only rows that are still pending join the batch: an item dead-lettered
    // or taken by another batch since it was listed must not be sent twice
    // or brought back to life. One statement for the whole list (its ids as
    // one JSON array) instead of one per item saves the per-statement work
    // of a 500-item batch. The unary + keeps the planner on the id index
    // rather than walking every pending row.
    auto updated = run(s.conn,
                       "UPDATE outbox_items SET status = 'inflight', batch_id = ?2 "
                       "WHERE id IN (SELECT value FROM json_each(?1)) AND +status = 'pending'",
                       detail::ids_json(item_ids), batch_id);
    if (!updated) return err(std::move(updated).error());
    const auto taken = static_cast<size_t>(*updated);
    if (taken != item_ids.size()) {
      return err(StoreError::conflict("only " + std::to_string(taken) + " of " +
                                      std::to_string(item_ids.size()) +
                                      " batch items are still pending"));
    }
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    return batch_id;
  }));
}

OutboxResult<void> SqliteStore::complete_batches(const std::vector<std::string>& batch_ids) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<void> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    for (const auto& batch_id : batch_ids) {
      if (auto r = run(s.conn, "DELETE FROM outbox_items WHERE batch_id = ?1", batch_id); !r) {
        return err(std::move(r).error());
      }
      if (auto r = run(s.conn, "DELETE FROM batches WHERE id = ?1", batch_id); !r) {
        return err(std::move(r).error());
      }
    }
    if (auto r = detail::commit(*tx); !r) return r;
    detail::forget_seq(s);
    return {};
  }));
}

OutboxResult<uint32_t> SqliteStore::fail_batch(std::string_view batch_id, std::string_view error,
                                               bool counted) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<uint32_t> {
    if (auto r = run(s.conn,
                     "UPDATE batches SET attempts = attempts + ?2, last_error = ?3 WHERE id = ?1",
                     batch_id, int64_t{counted ? 1 : 0}, error);
        !r) {
      return err(std::move(r).error());
    }
    auto attempts =
        detail::query_int(s.conn, "SELECT attempts FROM batches WHERE id = ?1", batch_id);
    if (!attempts) return err(std::move(attempts).error());
    return narrow_u32(*attempts);
  }));
}

OutboxResult<void> SqliteStore::dead_letter_batch(std::string_view batch_id,
                                                  std::string_view error) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<void> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    if (auto r = run(s.conn,
                     "UPDATE outbox_items SET status = 'dead', batch_id = NULL, last_error = ?2 "
                     "WHERE batch_id = ?1",
                     batch_id, error);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = run(s.conn, "DELETE FROM batches WHERE id = ?1", batch_id); !r) {
      return err(std::move(r).error());
    }
    return detail::commit(*tx);
  }));
}

OutboxResult<void> SqliteStore::complete_item(std::string_view item_id) {
  const auto dir = screenshot_dir();
  return to_outbox(locked([&](Shared& s) -> StoreResult<void> {
    std::optional<std::string> path;
    {
      auto stmt = query(s.conn, "SELECT attachment_path FROM outbox_items WHERE id = ?1", item_id);
      if (stmt) {
        if (auto row = stmt->step(); row && *row) path = stmt->opt_text(0);
      }
    }
    if (auto r = run(s.conn, "DELETE FROM outbox_items WHERE id = ?1", item_id); !r) {
      return err(std::move(r).error());
    }
    detail::forget_seq(s);
    if (path) {
      if (auto own = detail::owned_attachment(dir, *path)) ::unlink(own->c_str());
    }
    return {};
  }));
}

OutboxResult<uint32_t> SqliteStore::fail_item(std::string_view item_id, std::string_view error,
                                              bool counted) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<uint32_t> {
    if (auto r =
            run(s.conn,
                "UPDATE outbox_items SET attempts = attempts + ?2, last_error = ?3 WHERE id = ?1",
                item_id, int64_t{counted ? 1 : 0}, error);
        !r) {
      return err(std::move(r).error());
    }
    auto attempts =
        detail::query_int(s.conn, "SELECT attempts FROM outbox_items WHERE id = ?1", item_id);
    if (!attempts) return err(std::move(attempts).error());
    return narrow_u32(*attempts);
  }));
}

OutboxResult<void> SqliteStore::dead_letter_item(std::string_view item_id, std::string_view error) {
  return to_outbox(locked([&](Shared& s) {
    return ok_or(run(s.conn,
                     "UPDATE outbox_items SET status = 'dead', batch_id = NULL, last_error = ?2 "
                     "WHERE id = ?1",
                     item_id, error));
  }));
}

OutboxResult<void> SqliteStore::set_backoff(std::string_view queue, Backoff backoff) {
  return to_outbox(locked([&](Shared& s) {
    if (backoff.is_clear()) {
      return ok_or(run(s.conn, "DELETE FROM queue_backoff WHERE queue = ?1", queue));
    }
    const int64_t next = backoff.next_attempt ? millis_since_epoch(*backoff.next_attempt) : 0;
    return ok_or(run(s.conn,
                     "INSERT INTO queue_backoff(queue, failures, next_attempt_mono_ms) "
                     "VALUES(?1, ?2, ?3) ON CONFLICT(queue) DO UPDATE SET "
                     "failures = excluded.failures, "
                     "next_attempt_mono_ms = excluded.next_attempt_mono_ms",
                     queue, static_cast<int64_t>(backoff.failures), next));
  }));
}

OutboxResult<void> SqliteStore::mark_open_attempted(std::string_view local_id) {
  return to_outbox(locked([&](Shared& s) {
    // The create may go whether or not the mark is written (a full disk):
    // a later write of the session's end carries it.
    s.opens.emplace(local_id);
    return ok_or(
        run(s.conn, "UPDATE sessions SET open_attempted = 1 WHERE local_id = ?1", local_id));
  }));
}

OutboxResult<void> SqliteStore::set_server_id(std::string_view local_id, std::string_view server_id,
                                              bool adopted, bool stop_synced) {
  return to_outbox(locked([&](Shared& s) {
    return ok_or(run(s.conn,
                     "UPDATE sessions SET server_id = ?2, adopted = ?3, "
                     "stop_synced = MAX(stop_synced, ?4) WHERE local_id = ?1",
                     local_id, server_id, int64_t{adopted ? 1 : 0}, int64_t{stop_synced ? 1 : 0}));
  }));
}

OutboxResult<void> SqliteStore::mark_stop_synced(std::string_view local_id) {
  return to_outbox(locked([&](Shared& s) {
    return ok_or(run(s.conn, "UPDATE sessions SET stop_synced = 1 WHERE local_id = ?1", local_id));
  }));
}

OutboxResult<void> SqliteStore::mark_stop_failed(std::string_view local_id,
                                                 std::string_view error) {
  return to_outbox(locked([&](Shared& s) {
    return ok_or(
        run(s.conn, "UPDATE sessions SET stop_error = ?2 WHERE local_id = ?1", local_id, error));
  }));
}

OutboxResult<void> SqliteStore::kill_session(std::string_view local_id, std::string_view reason) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<void> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    if (auto r = run(s.conn, "UPDATE sessions SET dead_reason = ?2 WHERE local_id = ?1", local_id,
                     reason);
        !r) {
      return err(std::move(r).error());
    }
    const std::string last_error = "session rejected: " + std::string(reason);
    if (auto r = run(s.conn,
                     "UPDATE outbox_items SET status = 'dead', batch_id = NULL, last_error = ?2 "
                     "WHERE local_session_id = ?1 AND status != 'dead'",
                     local_id, last_error);
        !r) {
      return err(std::move(r).error());
    }
    return detail::commit(*tx);
  }));
}

OutboxResult<void> SqliteStore::drop_session_task(std::string_view local_id) {
  return to_outbox(locked([&](Shared& s) -> StoreResult<void> {
    const std::string open = uuid::v4();
    const std::string backfill = uuid::v4();
    const std::string stop = uuid::v4();
    // The create that went was refused: no session came of it.
    if (auto it = s.opens.find(local_id); it != s.opens.end()) s.opens.erase(it);
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    // json_remove fails on text that is not JSON; such a row is left for
    // pending_items to dead-letter rather than blocking this for ever.
    if (auto r = run(s.conn,
                     "UPDATE outbox_items SET payload = json_remove(payload, '$.task_id') "
                     "WHERE local_session_id = ?1 AND status = 'pending' AND json_valid(payload)",
                     local_id);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = run(s.conn,
                     "UPDATE sessions SET task_id = NULL, open_attempted = 0, open_req_id = ?2, "
                     "backfill_req_id = ?3, stop_req_id = ?4 WHERE local_id = ?1",
                     local_id, open, backfill, stop);
        !r) {
      return err(std::move(r).error());
    }
    return detail::commit(*tx);
  }));
}

OutboxResult<void> SqliteStore::cleanup_synced_sessions() {
  return to_outbox(locked([&](Shared& s) {
    return ok_or(run(s.conn,
                     "DELETE FROM sessions WHERE ended_at IS NOT NULL AND server_id IS NOT NULL "
                     "AND stop_synced = 1 AND NOT EXISTS ( SELECT 1 FROM outbox_items o WHERE "
                     "o.local_session_id = sessions.local_id )"));
  }));
}

}  // namespace tlw::store
