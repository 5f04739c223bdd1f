// The store's hot paths: one outbox row written per closed interval or
// foreground stretch (compared with a bare SQLite insert of the same row on
// the same schema and settings), the flusher's read of a full queue, and the
// store's part of draining a week offline (without the HTTP around it).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "net/sync/mapper.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using tlw::OutboxKind;
using tlw::UtcTime;
namespace store = tlw::store;

constexpr int64_t kWrites = 20'000;
const UtcTime kNow{1'714'557'600, 0};  // 2024-05-01T10:00:00Z

tlw::json::Value activity_payload() {
  return tlw::json::Value{{"activity_score", 57},
                          {"bucket_end", "2024-05-01T10:10:00Z"},
                          {"bucket_start", "2024-05-01T10:00:00Z"},
                          {"keyboard_events", 412},
                          {"mouse_events", 96}};
}

store::SqliteStore open_store(const std::filesystem::path& dir) {
  auto s = store::SqliteStore::open(dir);
  if (!s) std::abort();
  return std::move(s).value();
}

// A session row for the items to belong to.
std::string add_session(store::SqliteStore& s) {
  tlw::Tracker tracker;
  auto started = tracker.start_with_task(std::nullopt, kNow);
  if (!started || !s.record_session_started("user-1", *started)) std::abort();
  return started->get_if<tlw::TrackerEffect::Started>()->local_session_id;
}

void BM_EnqueueItem(benchmark::State& state) {
  tlw::test::TempDir dir;
  auto s = open_store(dir.path());
  const auto session = add_session(s);
  const auto payload = activity_payload();
  for (auto _ : state) {
    if (!s.enqueue_item(OutboxKind::ActivityLog, "user-1", session, payload, kNow)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnqueueItem)->Iterations(kWrites)->Unit(benchmark::kMicrosecond);

// The same row through the bare C API: one prepared statement, autocommit,
// the store's pragmas. The ids are made as the store makes them, before the
// clock starts, so this is what SQLite alone costs for such rows.
void BM_RawSqliteInsert(benchmark::State& state) {
  tlw::test::TempDir dir;
  std::string session;
  {
    auto s = open_store(dir.path());  // schema and settings
    session = add_session(s);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir.path() / "tallyweave.db").c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    std::abort();
  }
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON; "
               "PRAGMA synchronous = NORMAL; PRAGMA cache_size = -16384; "
               "PRAGMA wal_autocheckpoint = 10000; PRAGMA journal_size_limit = 8388608;",
               nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO outbox_items( id, type, request_id, local_session_id, user_id, "
                     "payload, attachment_path, status, created_seq, created_at ) "
                     "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, ?9)",
                     -1, &stmt, nullptr);
  const std::string payload = tlw::json::compact(activity_payload());
  const std::string created = tlw::time::rfc3339_db(kNow);
  std::vector<std::string> ids;
  ids.reserve(2 * static_cast<size_t>(state.max_iterations));
  for (int64_t i = 0; i < 2 * state.max_iterations; ++i) ids.push_back(tlw::uuid::ordered_v4());
  int64_t seq = 0;
  for (auto _ : state) {
    const std::string& id = ids[static_cast<size_t>(2 * seq)];
    const std::string& request_id = ids[static_cast<size_t>(2 * seq + 1)];
    ++seq;
    sqlite3_bind_text(stmt, 1, id.data(), 36, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "activity_log", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, request_id.data(), 36, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, session.data(), static_cast<int>(session.size()), SQLITE_STATIC);
    sqlite3_bind_text(stmt, 5, "user-1", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
    sqlite3_bind_null(stmt, 7);
    sqlite3_bind_int64(stmt, 8, seq);
    sqlite3_bind_text(stmt, 9, created.data(), static_cast<int>(created.size()), SQLITE_STATIC);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSqliteInsert)->Iterations(kWrites)->Unit(benchmark::kMicrosecond);

// One flush pass's read of a full batched queue.
void BM_PendingItems4000(benchmark::State& state) {
  tlw::test::TempDir dir;
  auto s = open_store(dir.path());
  const auto session = add_session(s);
  const auto payload = activity_payload();
  for (int i = 0; i < 4000; ++i) {
    if (!s.enqueue_item(OutboxKind::ActivityLog, "user-1", session, payload, kNow)) std::abort();
  }
  for (auto _ : state) {
    auto items = s.pending_items(OutboxKind::ActivityLog, "user-1", 4000);
    if (!items || items->size() != 4000) std::abort();
    benchmark::DoNotOptimize(items);
  }
  state.SetItemsProcessed(state.iterations() * 4000);
}
BENCHMARK(BM_PendingItems4000)->Unit(benchmark::kMillisecond);

// The store's share of a week-offline drain: seven sessions with 110,000
// pending rows (100,000 time logs, 10,000 activity logs), moved through the
// flusher's cycle of pending_items (4000), create_batch (500 a batch, bodies
// built as the flusher builds them) and complete_batches (the batches of one
// read together) until none is left. Counters: milliseconds per call, and
// for the completion per batch.
void BM_BatchCycleWeekOutbox(benchmark::State& state) {
  constexpr int kDays = 7;
  constexpr int kTimeLogs = 100'000;
  constexpr int kActivityLogs = 10'000;
  using Clock = std::chrono::steady_clock;
  struct Op {
    Clock::duration spent{};
    int64_t calls = 0;
    void add(Clock::time_point since) {
      spent += Clock::now() - since;
      ++calls;
    }
    double ms_per_call() const {
      return calls == 0 ? 0 : std::chrono::duration<double, std::milli>(spent).count() / calls;
    }
  };
  Op pending, create, complete;
  for (auto _ : state) {
    state.PauseTiming();
    tlw::test::TempDir dir;
    auto s = open_store(dir.path());
    const std::string task = "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90";
    int64_t seq = 1;
    for (int day = 0; day < kDays; ++day) {
      const std::string session = add_session(s);
      if (!s.set_server_id(session, "srv-" + std::to_string(day), false, true)) std::abort();
      auto filled = s.with_connection([&](store::Connection& c) -> store::StoreResult<void> {
        if (auto e = c.exec("BEGIN"); !e) std::abort();
        for (int i = 0; i < kTimeLogs / kDays + kActivityLogs / kDays; ++i) {
          const UtcTime a = kNow + std::chrono::hours(24 * day) + std::chrono::seconds(2 * i);
          const bool activity = i % 10 == 9;
          const tlw::json::Value payload =
              activity ? activity_payload()
                       : tlw::to_json(tlw::TimeLogItem{a, a + std::chrono::seconds(2), "tracker",
                                                       true, task});
          if (!store::insert_outbox_item(c,
                                         activity ? OutboxKind::ActivityLog : OutboxKind::TimeLog,
                                         tlw::uuid::ordered_v4(), session, "user-1", payload, a,
                                         seq++)) {
            std::abort();
          }
        }
        if (auto e = c.exec("COMMIT"); !e) std::abort();
        return {};
      });
      if (!filled) std::abort();
    }
    state.ResumeTiming();

    std::vector<std::string> confirmed;
    for (const auto kind : {OutboxKind::TimeLog, OutboxKind::ActivityLog}) {
      for (;;) {
        auto start = Clock::now();
        auto items = s.pending_items(kind, "user-1", 4000);
        pending.add(start);
        if (!items) std::abort();
        if (items->empty()) break;
        std::map<std::string, std::vector<const tlw::PendingItem*>> groups;
        for (const auto& item : *items) groups[*item.server_session_id].push_back(&item);
        for (const auto& [server_session, group] : groups) {
          for (size_t at = 0; at < group.size(); at += 500) {
            const size_t end = std::min(group.size(), at + 500);
            tlw::json::Value body{{"items", tlw::json::Value::array()},
                                  {"session_id", server_session}};
            std::vector<std::string> ids;
            for (size_t i = at; i < end; ++i) {
              body["items"].push_back(group[i]->payload);
              ids.push_back(group[i]->id);
            }
            start = Clock::now();
            auto batch = s.create_batch(kind, server_session, tlw::uuid::v4(),
                                        tlw::json::compact(body), ids);
            create.add(start);
            if (!batch) std::abort();
            confirmed.push_back(*batch);
          }
        }
        start = Clock::now();
        if (!s.complete_batches(confirmed)) std::abort();
        complete.add(start);
        confirmed.clear();
      }
    }
  }
  state.counters["pending_ms"] = pending.ms_per_call();
  state.counters["create_ms"] = create.ms_per_call();
  state.counters["complete_ms"] =
      create.calls == 0 ? 0
                        : std::chrono::duration<double, std::milli>(complete.spent).count() /
                              static_cast<double>(create.calls);
  state.counters["batches"] = static_cast<double>(create.calls);
}
BENCHMARK(BM_BatchCycleWeekOutbox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
