// The store's side of the journal a run's end leaves in the data directory
// (desktop/journal.hpp): reading what a scratch copy is about to send, and
// writing back what the journal kept.

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "base/uuid.hpp"
#include "net/sync/flusher.hpp"
#include "store/detail.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {
namespace {

using detail::query;
using detail::run;

struct RowState {
  std::string user_id;
  bool ended = false;
  // Where its open segment begins (its start when it has had no other).
  std::optional<UtcTime> segment_at;
};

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

// What the store holds of a noted request's items, in its order: each
// one's payload while it waits unbatched; `settled` when one of them is
// here in another state (batched, sent or refused since).
struct NotedItems {
  std::vector<std::optional<PendingItem>> waiting;
  bool settled = false;

  bool all_waiting() const {
    return !settled && std::all_of(waiting.begin(), waiting.end(),
                                   [](const auto& item) { return item.has_value(); });
  }
};

StoreResult<NotedItems> noted_items(Connection& conn, const std::vector<std::string>& ids) {
  auto stmt = query(conn,
                    "SELECT w.key, w.value, o.status = 'pending' AND o.batch_id IS NULL, "
                    "o.payload FROM json_each(?1) w JOIN outbox_items o ON o.id = w.value",
                    detail::ids_json(ids));
  if (!stmt) return err(std::move(stmt).error());
  NotedItems out;
  out.waiting.resize(ids.size());
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(detail::sql_error(std::move(row).error()));
    if (!*row) break;
    if (stmt->int64(2) == 0) {
      out.settled = true;
      continue;
    }
    const auto at = static_cast<size_t>(stmt->int64(0));
    if (at >= ids.size()) continue;
    PendingItem item;
    item.id = stmt->text(1);
    const auto doc = json::parse(stmt->text_view(3));
    if (!doc) return err(StoreError::json("a noted item whose payload cannot be read"));
    item.payload = *doc;
    out.waiting[at] = std::move(item);
  }
  return out;
}

// The payloads a noted body carries, when it is the body of that request
// (as many items, the same session).
std::optional<std::vector<json::Value>> body_items(const JournalSession::Batch& batch) {
  if (!batch.body) return std::nullopt;
  const auto doc = json::parse(*batch.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* items = json::get_array(*doc, "items");
  if (items == nullptr || items->size() != batch.items.size() ||
      json::get_string(*doc, "session_id") != batch.server_session_id) {
    return std::nullopt;
  }
  return std::vector<json::Value>(items->begin(), items->end());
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

StoreResult<JournalApplied> SqliteStore::apply_journal(const JournalSession& j, bool every_part) {
  return locked([&](Shared& s) -> StoreResult<JournalApplied> {
    if (auto f = detail::injected_fault(s); !f) return err(std::move(f).error());
    JournalApplied out;
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    auto state = row_state(s.conn, j.local_id);
    if (!state) return err(std::move(state).error());
    if (!*state) {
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
      state = row_state(s.conn, j.local_id);
      if (!state) return err(std::move(state).error());
      if (!*state) return err(StoreError::conflict("the session row did not stay"));
    }
    const RowState row = **state;
    // An open create that may have gone: whatever the row's end, it is
    // never created again in the other form.
    if (j.open_attempted) {
      auto marked = run(s.conn,
                        "UPDATE sessions SET open_attempted = 1 WHERE local_id = ?1 AND "
                        "open_attempted = 0",
                        j.local_id);
      if (!marked) return err(std::move(marked).error());
    }

    int64_t seq = 0;
    bool seq_used = false;
    bool fill = every_part;
    if (j.ended_at && !row.ended) {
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
        if (!seq_used) {
          auto first = detail::peek_seq(s);
          if (!first) return err(std::move(first).error());
          seq = *first;
          seq_used = true;
        }
        const UtcTime created = j.ended_at ? *j.ended_at : j.segment ? j.segment->at : UtcTime{};
        if (auto r = insert_outbox_row(s.conn, OutboxKind::TimeLog, part.ids, j.local_id,
                                       row.user_id, part.payload, created, seq);
            !r) {
          return err(std::move(r).error());
        }
        ++seq;
        ++out.parts;
      }
    }

    for (const auto& batch : j.batches) {
      if (batch.items.empty()) continue;
      auto known = detail::query_int(s.conn, "SELECT COUNT(*) FROM batches WHERE request_id = ?1",
                                     batch.request_id);
      if (!known) return err(std::move(known).error());
      if (*known > 0) continue;
      if (batch.answer) {
        // What of it came back to the store since is done as the service
        // answered, here as anywhere.
        auto done = batch.answer->taken
                        ? run(s.conn,
                              "DELETE FROM outbox_items WHERE id IN (SELECT value FROM "
                              "json_each(?1)) AND status = 'pending' AND batch_id IS NULL",
                              detail::ids_json(batch.items))
                        : run(s.conn,
                              "UPDATE outbox_items SET status = 'dead', last_error = ?2 WHERE id "
                              "IN (SELECT value FROM json_each(?1)) AND status = 'pending' AND "
                              "batch_id IS NULL",
                              detail::ids_json(batch.items), batch.answer->reason);
        if (!done) return err(std::move(done).error());
        if (*done > 0) {
          if (batch.answer->taken) detail::forget_seq(s);
          ++out.answered;
        }
        continue;
      }
      auto items = noted_items(s.conn, batch.items);
      if (!items) return err(std::move(items).error());
      // Batched, sent or refused since: it went its way.
      if (items->settled) continue;
      std::string body;
      if (items->all_waiting()) {
        std::vector<const PendingItem*> listed;
        for (const auto& item : items->waiting) listed.push_back(&*item);
        // The very body the request carried.
        body = batch.body.value_or(flusher::batch_body(listed, batch.server_session_id));
      } else if (auto payloads = body_items(batch)) {
        // Some of its items lived only in memory (or, in a copy to send
        // from, are the store's): they are made from the body it carried.
        for (size_t i = 0; i < batch.items.size(); ++i) {
          if (items->waiting[i]) continue;
          if (!seq_used) {
            auto first = detail::peek_seq(s);
            if (!first) return err(std::move(first).error());
            seq = *first;
            seq_used = true;
          }
          const store::ItemIds ids{batch.items[i],
                                   batch.items.size() == 1 ? batch.request_id : uuid::v4()};
          if (auto r = insert_outbox_row(s.conn, batch.kind, ids, j.local_id, row.user_id,
                                         json::compact((*payloads)[i]),
                                         j.ended_at.value_or(UtcTime{}), seq);
              !r) {
            return err(std::move(r).error());
          }
          ++seq;
        }
        body = *batch.body;
      } else {
        // Neither its items nor its body make it again (its note could not
        // take the body): its items go as any others.
        continue;
      }
      const std::string batch_id = uuid::v4();
      if (auto r = run(s.conn,
                       "INSERT INTO batches(id, type, request_id, server_session_id, body) "
                       "VALUES(?1, ?2, ?3, ?4, ?5)",
                       batch_id, outbox::kind_name(batch.kind), batch.request_id,
                       batch.server_session_id, body);
          !r) {
        return err(std::move(r).error());
      }
      if (auto r = run(s.conn,
                       "UPDATE outbox_items SET status = 'inflight', batch_id = ?2 "
                       "WHERE id IN (SELECT value FROM json_each(?1))",
                       detail::ids_json(batch.items), batch_id);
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

StoreResult<std::map<std::string, ItemIds::Went, std::less<>>> SqliteStore::went_of(
    const std::vector<std::string>& item_ids) {
  using Went = ItemIds::Went;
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

void SqliteStore::set_journaled(std::vector<std::string> local_ids) {
  std::sort(local_ids.begin(), local_ids.end());
  (void)locked([&](Shared& s) -> StoreResult<void> {
    s.journaled = detail::ids_json(local_ids);
    return {};
  });
}

}  // namespace tlw::store
