// Session rows and what a running or stopping session writes into the outbox.

#include <algorithm>

#include "net/sync/mapper.hpp"
#include "store/detail.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {
namespace {

using detail::ids_json;
using detail::query;
using detail::run;

// The time logs of one closed segment, cut at local midnights. Billable
// exactly when the segment had a task.
std::vector<TimeLogItem> time_logs_of(const TimeLogDraft& segment, const TimeZone& zone) {
  // The billable flag is simply whether the segment has a task. The zone decides where the local
  // midnight cuts fall.
  const auto parts = mapper::split_time_log_parts(segment.task_id, segment.start, segment.end,
                                                  segment.task_id.has_value(), true, zone);
  // The number of items returned here is the row count that both segment_row_count and
  // stop_row_count rely on.
  return mapper::time_log_items(parts);
}

// Inserts the time logs of one closed segment, numbered from `seq` on.
StoreResult<void> insert_time_logs(Connection& conn, std::string_view user_id,
                                   std::string_view local_session_id, const TimeLogDraft& segment,
                                   UtcTime created_at, const TimeZone& zone, detail::RowIds& ids,
                                   int64_t& seq, size_t& written) {
  // Each item becomes one outbox row, in item order. Every item takes one entry from the row ids,
  // so the caller's id list must cover every item.
  for (const TimeLogItem& item : time_logs_of(segment, zone)) {
    ItemIds row = ids.take();
    // For a shared row, the request id comes from the session and the item's start. A rerun over
    // the same segment therefore gives each piece the same request id.
    if (row.shared) row.request_id = time_log_request_id(local_session_id, item.start_ts);
    if (auto r = insert_outbox_row(conn, OutboxKind::TimeLog, row, local_session_id, user_id,
                                   json::compact(to_json(item)), created_at, seq);
        !r) {
      // On failure, seq and written keep the counts of the rows already inserted. Each caller then
      // returns before it commits.
      return r;
    }
    // These counters advance only after a successful insert, so seq always names the next unused
    // number.
    ++seq;
    ++written;
  }
  return {};
}

}  // namespace

// Counts the rows record_segment writes for the same closed segment, so a caller can size its id
// list first. Both go through time_logs_of, so the counts agree. For example, a segment from 23:00
// to 01:00 local time is cut at midnight into two parts, giving 2.
size_t segment_row_count(const std::optional<TimeLogDraft>& closed_segment, const TimeZone& zone) {
  return closed_segment ? time_logs_of(*closed_segment, zone).size() : 0;
}

// Mirrors the rows record_stop_effects writes: nothing without a Closed effect, one row per idle
// item, one per time log item, and one comment row if any time log appears. For example, one idle
// giving 1 item and one log crossing midnight gives 1+2+1 = 4. It reads no database, so it also
// counts for a session that has already ended, which record_stop_effects skips.
size_t stop_row_count(const std::vector<TrackerEffect>& effects, const TimeZone& zone) {
  const bool closes = std::any_of(effects.begin(), effects.end(), [](const TrackerEffect& e) {
    return e.get_if<TrackerEffect::Closed>() != nullptr;
  });
  if (!closes) return 0;
  size_t rows = 0;
  bool had_time_log = false;
  for (const auto& e : effects) {
    if (const auto* idle = e.get_if<TrackerEffect::Idle>()) {
      rows += mapper::idle_event_items(idle->start, idle->end, idle->reason, zone).size();
    } else if (const auto* log = e.get_if<TrackerEffect::TimeLog>()) {
      had_time_log = true;
      rows += time_logs_of(log->draft, zone).size();
    }
  }
  // The extra 1 is the single stop comment, which is written once however many time log effects
  // there are.
  return rows + (had_time_log ? 1 : 0);
}

// Returns an empty optional both when no session has this id and when its task is NULL. The lookup
// does not filter by user.
StoreResult<std::optional<std::string>> session_task_id(Connection& conn,
                                                        std::string_view local_session_id) {
  auto stmt = query(conn, "SELECT task_id FROM sessions WHERE local_id = ?1", local_session_id);
  if (!stmt) return err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return err(detail::sql_error(std::move(row).error()));
  // No row is not an error here; the caller gets an empty task.
  if (!*row) return std::optional<std::string>();
  return stmt->opt_text(0);
}

StoreResult<void> SqliteStore::record_session_started(std::string_view user_id,
                                                      const TrackerEffect& effect,
                                                      const std::optional<SessionDevice>& device) {
  const auto* started = effect.get_if<TrackerEffect::Started>();
  // Any effect other than Started is accepted as a success that writes nothing.
  if (started == nullptr) return {};
  return locked([&](Shared& s) -> StoreResult<void> {
    if (auto f = detail::injected_fault(s); !f) return f;
    // The three flag columns start at 0. The device columns are NULL when no device is given, and
    // device_id is also NULL when the device has none.
    auto r = run(s.conn,
                 "INSERT INTO sessions( local_id, user_id, task_id, started_at, open_req_id, "
                 "backfill_req_id, stop_req_id, open_attempted, stop_synced, adopted, device_id, "
                 "source_device ) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, 0, ?8, ?9)",
                 started->local_session_id, user_id, started->task_id,
                 time::rfc3339_db(started->started_at), started->request_ids.open,
                 started->request_ids.backfill, started->request_ids.stop,
                 device ? std::optional(device->device_id) : std::nullopt,
                 device ? device->source_device : std::nullopt);
    if (!r) return err(std::move(r).error());
    return {};
  });
}

// Points the session's open segment at the new start and task, then writes the closed segment's
// time logs. Both happen in one transaction. It returns how many outbox rows were added.
StoreResult<size_t> SqliteStore::record_segment(std::string_view user_id,
                                                std::string_view local_session_id,
                                                const std::optional<TimeLogDraft>& closed_segment,
                                                const std::optional<std::string>& new_segment_task,
                                                UtcTime new_segment_start, UtcTime created_at,
                                                const TimeZone& zone,
                                                const std::vector<ItemIds>& ids) {
  return locked([&](Shared& s) -> StoreResult<size_t> {
    if (auto f = detail::injected_fault(s); !f) return err(std::move(f).error());
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    auto moved =
        run(s.conn,
            "UPDATE sessions SET segment_started_at = ?1, segment_task_id = ?2 "
            "WHERE local_id = ?3 AND user_id = ?4 AND ended_at IS NULL",
            time::rfc3339_db(new_segment_start), new_segment_task, local_session_id, user_id);
    if (!moved) return err(std::move(moved).error());
    // Zero rows means no session with this id for this user, or one that has already ended. The
    // error comes before any outbox row is written.
    if (*moved == 0) return err(StoreError::session_not_found(local_session_id, user_id));
    size_t written = 0;
    // Without a closed segment, only the segment move is committed and the count is 0.
    if (!closed_segment) {
      if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
      return written;
    }
    // The first sequence number is peeked, not consumed. It is stored back through commit_seq only
    // after the commit succeeds, so a failed transaction leaves the counter where it was.
    auto first = detail::peek_seq(s);
    if (!first) return err(std::move(first).error());
    int64_t seq = *first;
    detail::RowIds row_ids(ids);
    // The items belong to the session named by the caller, whatever the
    // draft says.
    if (auto r = insert_time_logs(s.conn, user_id, local_session_id, *closed_segment, created_at,
                                  zone, row_ids, seq, written);
        !r) {
      return err(std::move(r).error());
    }
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    // When nothing was written, seq still equals the peeked value, so there is nothing to store.
    if (written > 0) detail::commit_seq(s, seq);
    return written;
  });
}

StoreResult<size_t> SqliteStore::record_stop_effects(std::string_view user_id,
                                                     const std::vector<TrackerEffect>& effects,
                                                     UtcTime created_at, const TimeZone& zone,
                                                     const std::optional<std::string>& comment,
                                                     const std::vector<ItemIds>& ids) {
  // Only the first Closed effect is used; its session is the one whose row gets ended.
  const TrackerEffect::Closed* closed = nullptr;
  for (const auto& e : effects) {
    if ((closed = e.get_if<TrackerEffect::Closed>()) != nullptr) break;
  }
  // Without a Closed effect, nothing is read or locked and the count is 0.
  if (closed == nullptr) return size_t{0};

  return locked([&](Shared& s) -> StoreResult<size_t> {
    if (auto f = detail::injected_fault(s); !f) return err(std::move(f).error());
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    {
      auto ended = query(s.conn,
                         "SELECT ended_at IS NOT NULL FROM sessions "
                         "WHERE local_id = ?1 AND user_id = ?2",
                         closed->local_session_id, user_id);
      if (!ended) return err(std::move(ended).error());
      // If no row comes back, execution falls through. The update below then changes nothing and
      // reports session_not_found.
      auto row = ended->step();
      if (!row) return err(detail::sql_error(std::move(row).error()));
      // A second stop of the same session records nothing.
      if (*row && ended->int64(0) != 0) return size_t{0};
    }
    // An open create that may have gone is never followed by the create
    // with the end: its mark goes with the end, whatever became of it.
    auto updated = run(s.conn,
                       "UPDATE sessions SET ended_at = ?1, stop_synced = 0, "
                       "open_attempted = MAX(open_attempted, ?4) "
                       "WHERE local_id = ?2 AND user_id = ?3",
                       time::rfc3339_db(closed->ended_at), closed->local_session_id, user_id,
                       detail::open_may_have_gone(s, closed->local_session_id));
    // MAX keeps an open_attempted mark that is already set from being cleared when
    // open_may_have_gone returns false. stop_synced is reset so the new end counts as unsent.
    if (!updated) return err(std::move(updated).error());
    if (*updated == 0) {
      return err(StoreError::session_not_found(closed->local_session_id, user_id));
    }

    auto first = detail::peek_seq(s);
    if (!first) return err(std::move(first).error());
    int64_t seq = *first;
    detail::RowIds row_ids(ids);
    size_t written = 0;
    bool had_time_log = false;
    // Effects are written in list order, so sequence numbers and ids follow that order, with the
    // comment last. This matches the order stop_row_count counts them. Idle rows use the idle's
    // own session id and time logs use their draft's, unlike record_segment.
    for (const auto& e : effects) {
      if (const auto* idle = e.get_if<TrackerEffect::Idle>()) {
        for (const IdleEventItem& item :
             mapper::idle_event_items(idle->start, idle->end, idle->reason, zone)) {
          if (auto r = insert_outbox_row(s.conn, OutboxKind::IdleEvent, row_ids.take(),
                                         idle->local_session_id, user_id,
                                         json::compact(to_json(item)), created_at, seq);
              !r) {
            return err(std::move(r).error());
          }
          ++seq;
          ++written;
        }
      } else if (const auto* log = e.get_if<TrackerEffect::TimeLog>()) {
        had_time_log = true;
        if (auto r = insert_time_logs(s.conn, user_id, log->draft.local_session_id, log->draft,
                                      created_at, zone, row_ids, seq, written);
            !r) {
          return err(std::move(r).error());
        }
      }
    }
    // The comment row exists only alongside time logs, matching the +1 in stop_row_count. It takes
    // the last id and the last sequence number.
    if (had_time_log) {
      // The comment names the session's own task, not the last segment's.
      auto task = session_task_id(s.conn, closed->local_session_id);
      if (!task) return err(std::move(task).error());
      // The caller's comment may be absent; recover_open_sessions always passes none.
      const CommentDraft draft = mapper::comment(comment, *task);
      ItemIds row = row_ids.take();
      // A shared comment's request id depends on the session alone, so there is one per session.
      if (row.shared) row.request_id = stop_comment_request_id(closed->local_session_id);
      if (auto r = insert_outbox_row(s.conn, OutboxKind::Comment, row,
                                     closed->local_session_id, user_id,
                                     json::compact(to_json(draft)), created_at, seq);
          !r) {
        return err(std::move(r).error());
      }
      ++seq;
      ++written;
    }
    if (auto r = detail::commit(*tx); !r) return err(std::move(r).error());
    if (written > 0) detail::commit_seq(s, seq);
    return written;
  });
}

// Works out, without writing anything, how each unfinished session of the user should be closed.
// Sessions that are dead, already ended, or listed in s.journaled are left out. Each remaining
// session is closed at a chosen time.
StoreResult<std::vector<SqliteStore::CrashClose>> SqliteStore::crash_left_closes(
    std::string_view user_id, std::optional<UtcTime> last_tick,
    std::optional<UtcTime> last_activity,
    const std::map<std::string, UtcTime, std::less<>>& reached) {
  struct Open {
    std::string local_id;
    std::optional<std::string> task_id;
    std::string started_at;
    std::optional<std::string> segment_started_at;
    std::optional<std::string> segment_task_id;
    SessionRequestIds request_ids;
  };
  // The lock is held only for this read; the tracker work below runs outside it.
  auto open_rows = locked([&](Shared& s) -> StoreResult<std::vector<Open>> {
    auto stmt = query(s.conn,
                      "SELECT local_id, task_id, started_at, segment_started_at, segment_task_id, "
                      "open_req_id, backfill_req_id, stop_req_id FROM sessions "
                      "WHERE user_id = ?1 AND ended_at IS NULL AND dead_reason IS NULL "
                      "AND local_id NOT IN (SELECT value FROM json_each(?2)) ORDER BY started_at",
                      user_id, s.journaled);
    if (!stmt) return err(std::move(stmt).error());
    std::vector<Open> out;
    for (;;) {
      auto row = stmt->step();
      if (!row) return err(detail::sql_error(std::move(row).error()));
      if (!*row) break;
      // The nullable columns are read as optionals; the request ids and start are read as plain
      // text.
      out.push_back(Open{stmt->text(0), stmt->opt_text(1), stmt->text(2), stmt->opt_text(3),
                         stmt->opt_text(4),
                         SessionRequestIds{stmt->text(5), stmt->text(6), stmt->text(7)}});
    }
    return out;
  });
  if (!open_rows) return err(std::move(open_rows).error());

  // The candidate end is the earlier of the last tick and the last activity when both are known.
  // Otherwise it is whichever is known, or none. For example, a tick at 10:05 and activity at
  // 10:02 give 10:02.
  std::optional<UtcTime> candidate;
  if (last_tick && last_activity) {
    candidate = std::min(*last_tick, *last_activity);
  } else {
    candidate = last_tick ? last_tick : last_activity;
  }

  std::vector<CrashClose> closes;
  for (Open& row : *open_rows) {
    // A start that cannot be parsed is logged and skipped. That session gets no close and stays
    // open.
    const auto started = time::parse_rfc3339(row.started_at);
    if (!started) {
      log::warn(kLogTarget, "[Recovery] event=unreadable_start", {{"session", row.local_id}});
      continue;
    }
    UtcTime segment_start = *started;
    std::optional<std::string> segment_task = row.task_id;
    // A readable segment start replaces the session start and task. Without one, the whole session
    // counts as one segment.
    if (const auto seg = outbox::parse_ts(row.segment_started_at)) {
      segment_start = *seg;
      segment_task = row.segment_task_id;
    }
    // A session is never closed before its open segment began, nor before
    // the time its run's journal says it reached.
    UtcTime end = candidate && *candidate > segment_start ? *candidate : segment_start;
    // For example, a candidate of 10:02 with a segment that began at 10:10 gives 10:10. A reached
    // time of 10:20 then raises the end to 10:20.
    if (const auto it = reached.find(row.local_id); it != reached.end() && end < it->second) {
      end = it->second;
    }

    Tracker tracker;
    // A fresh tracker is restored to tracking with the stored request ids. The effects it produces
    // therefore carry the ids the session was given at start.
    tracker.restore(TrackerState::Tracking{row.local_id, row.request_ids, segment_task, *started,
                                           segment_start});
    // If the stop fails, the session is still listed, with no effects. record_stop_effects then
    // finds no Closed effect and writes nothing for it.
    auto effects = tracker.stop_with(end, StopCause::Close);
    closes.push_back(CrashClose{
        row.local_id, effects ? std::move(effects).value() : std::vector<TrackerEffect>{}});
  }
  return closes;
}

StoreResult<std::vector<std::string>> SqliteStore::recover_open_sessions(
    std::string_view user_id, std::optional<UtcTime> last_tick,
    std::optional<UtcTime> last_activity, UtcTime now, const TimeZone& zone) {
  auto closes = crash_left_closes(user_id, last_tick, last_activity);
  if (!closes) return err(std::move(closes).error());
  std::vector<std::string> closed;
  for (const CrashClose& c : *closes) {
    // The previous run may have sent the session's create, its end and its
    // time from memory, with no mark of it left here: its open create may
    // have gone (the end goes as a stop of its own), and its last time log
    // and comment take the ids such a delivery gave them.
    remember_open(c.local_id);
    // The ids are sized by stop_row_count and all marked shared, so the time logs and comment take
    // derived request ids.
    std::vector<ItemIds> ids = ItemIds::fresh(stop_row_count(c.effects, zone));
    for (auto& id : ids) id.shared = true;
    // Each session is recorded in its own transaction, stamped with now. An error stops the loop,
    // and sessions already recorded stay recorded.
    if (auto r = record_stop_effects(user_id, c.effects, now, zone, std::nullopt, ids); !r) {
      return err(std::move(r).error());
    }
    // A session is listed even when record_stop_effects wrote nothing for it, for example when it
    // had already ended.
    closed.push_back(c.local_id);
  }
  return closed;
}

}  // namespace tlw::store

namespace tlw::store {
namespace {

// Every column of a session row, in one order for both ends of a copy.
constexpr std::string_view kSessionRowColumns =
    "local_id, user_id, task_id, started_at, ended_at, server_id, open_req_id, backfill_req_id, "
    "stop_req_id, open_attempted, stop_synced, adopted, dead_reason, stop_error, "
    "segment_started_at, "
    "segment_task_id, device_id, source_device";

// The first column of every row, as text.
StoreResult<std::vector<std::string>> first_column(Statement& stmt) {
  // Reads until step reports no further row. A step error discards whatever was collected.
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt.step();
    if (!row) return err(detail::sql_error(std::move(row).error()));
    if (!*row) return out;
    out.push_back(stmt.text(0));
  }
}

}  // namespace

// Builds the migrated in-memory template once, under template_mutex. Later calls return at once.
// If migration fails, the template stays unset and the next call tries again.
StoreResult<void> SqliteStore::prepare_scratch() {
  std::lock_guard lock(shared_->template_mutex);
  if (shared_->scratch_template) return {};
  auto conn = Connection::open(":memory:", SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(StoreError::sqlite(std::move(conn).error()));
  if (auto r = migrate(*conn); !r) return err(std::move(r).error());
  shared_->scratch_template.emplace(std::move(conn).value());
  return {};
}

StoreResult<SqliteStore> SqliteStore::scratch_copy(const std::vector<std::string>& session_ids) {
  if (auto r = prepare_scratch(); !r) return err(std::move(r).error());
  auto conn = Connection::open(":memory:", SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(StoreError::sqlite(std::move(conn).error()));
  {
    // The schema comes as pages copied from the empty template.
    std::lock_guard lock(shared_->template_mutex);
    // A step of -1 copies every page at once, so only SQLITE_DONE means a full copy. finish runs
    // before either result is checked, so the backup object is released on every path.
    sqlite3_backup* copy =
        sqlite3_backup_init(conn->raw(), "main", shared_->scratch_template->raw(), "main");
    if (copy == nullptr) return err(StoreError::sqlite(conn->last_error(SQLITE_ERROR)));
    const int stepped = sqlite3_backup_step(copy, -1);
    const int finished = sqlite3_backup_finish(copy);
    if (stepped != SQLITE_DONE) return err(StoreError::sqlite(conn->last_error(stepped)));
    if (finished != SQLITE_OK) return err(StoreError::sqlite(conn->last_error(finished)));
  }
  // Configuration is applied after the copy, on the scratch connection.
  if (auto r = configure(*conn); !r) return err(std::move(r).error());
  // The rows are read through the scratch connection, the database file
  // attached to it for the moment: this store's own connection stays as it
  // is, and reading needs no room on the disk.
  if (auto r = detail::run(*conn, "ATTACH DATABASE ?1 AS origin", db_path_.string()); !r) {
    return err(std::move(r).error());
  }
  // The same column list names both the target and the source, so values land in matching columns.
  const std::string columns(kSessionRowColumns);
  auto copied =
      detail::run(*conn,
                  "INSERT INTO main.sessions(" + columns + ") SELECT " + columns +
                      " FROM origin.sessions WHERE local_id IN (SELECT value FROM json_each(?1))",
                  ids_json(session_ids));
  // The detach runs before the copy result is checked, so the file is detached even when the copy
  // failed. A copy error is reported ahead of a detach error.
  auto detached = detail::run(*conn, "DETACH DATABASE origin");
  if (!copied) return err(std::move(copied).error());
  if (!detached) return err(std::move(detached).error());
  // The new store wraps only the scratch connection, so its writes never reach the database file.
  return SqliteStore(":memory:", data_dir_, std::make_shared<Shared>(std::move(conn).value()));
}

// Adds the id to the opens set in Shared. The lambda itself always succeeds, so the result of
// locked is dropped.
void SqliteStore::remember_open(std::string_view local_id) {
  (void)locked([&](Shared& s) -> StoreResult<void> {
    s.opens.emplace(local_id);
    return {};
  });
}

// Lists open sessions of every user and every dead state, oldest first.
StoreResult<std::vector<std::string>> SqliteStore::open_sessions() {
  return locked([&](Shared& s) -> StoreResult<std::vector<std::string>> {
    auto stmt =
        query(s.conn, "SELECT local_id FROM sessions WHERE ended_at IS NULL ORDER BY started_at");
    if (!stmt) return err(std::move(stmt).error());
    return first_column(*stmt);
  });
}

// Adds up outbox items that are not dead on live sessions, and live sessions still needing the
// server. A session needs the server if it has no server id, or an end not yet synced without a
// stop error. For example, 3 pending items plus 1 session without a server id gives 4.
StoreResult<int64_t> SqliteStore::unanswered() {
  return locked([&](Shared& s) -> StoreResult<int64_t> {
    auto items = detail::query_int(s.conn,
                                   "SELECT COUNT(*) FROM outbox_items o JOIN sessions s ON "
                                   "s.local_id = o.local_session_id WHERE o.status != 'dead' AND "
                                   "s.dead_reason IS NULL");
    if (!items) return err(std::move(items).error());
    auto sessions =
        detail::query_int(s.conn,
                          "SELECT COUNT(*) FROM sessions WHERE dead_reason IS NULL AND "
                          "(server_id IS NULL OR (ended_at IS NOT NULL AND stop_synced = 0 "
                          "AND stop_error IS NULL))");
    if (!sessions) return err(std::move(sessions).error());
    return *items + *sessions;
  });
}

// Of the given ids, returns those whose end needs no more work. That covers unknown, dead, or
// stop-errored sessions, and ended ones with a server id and a synced stop.
StoreResult<std::vector<std::string>> SqliteStore::ends_answered(
    const std::vector<std::string>& session_ids) {
  return locked([&](Shared& s) -> StoreResult<std::vector<std::string>> {
    auto stmt = query(
        s.conn,
        "SELECT w.value FROM json_each(?1) w LEFT JOIN sessions s ON s.local_id = w.value "
        "WHERE s.local_id IS NULL OR s.dead_reason IS NOT NULL OR s.stop_error IS NOT NULL OR "
        "(s.ended_at IS NOT NULL AND s.server_id IS NOT NULL AND s.stop_synced = 1)",
        ids_json(session_ids));
    if (!stmt) return err(std::move(stmt).error());
    return first_column(*stmt);
  });
}

// Sets the end only on a session that has not ended; the result tells whether a row changed. It
// applies the same MAX rule to open_attempted, but unlike record_stop_effects it leaves
// stop_synced and the outbox alone.
StoreResult<bool> SqliteStore::set_session_end(std::string_view local_id, UtcTime ended_at) {
  return locked([&](Shared& s) -> StoreResult<bool> {
    auto changed = run(s.conn,
                       "UPDATE sessions SET ended_at = ?1, open_attempted = MAX(open_attempted, "
                       "?3) WHERE local_id = ?2 AND ended_at IS NULL",
                       time::rfc3339_db(ended_at), local_id, detail::open_may_have_gone(s, local_id));
    if (!changed) return err(std::move(changed).error());
    return *changed > 0;
  });
}

}  // namespace tlw::store
