#pragma once

// Shared set-up of the flusher tests: a real store in a fresh directory, the
// fake service on loopback, a signed-in user and a wall clock the test turns.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/sync/flusher.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::test {

using namespace std::chrono_literals;
using store::SqliteStore;
using store::test::at;
using store::test::rows;
using store::test::scalar;

using TestFlusher = Flusher<MemorySecretStore, SqliteStore>;
using TestApi = AuthenticatedApiClient<MemorySecretStore>;

inline const std::string kUser = "user-1";
inline const std::string kTask = "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90";

// A payload told apart by its number.
inline json::Value numbered(size_t i) { return json::Value{{"n", i}}; }

// Signed in until 2100; the access token is valid unless `expired_access`.
inline TokenPair signed_in_pair(bool expired_access = false) {
  TokenPair p;
  p.access_token = "access-1";
  p.refresh_token = "refresh-1";
  p.access_expires_at = expired_access ? UtcTime::from_unix(1'000'000'000) : UtcTime::from_unix(4'102'444'800);
  p.refresh_expires_at = UtcTime::from_unix(4'102'444'800);
  p.user_id = kUser;
  p.tenant_id = "tenant-1";
  return p;
}

struct SessionIds {
  std::string open;
  std::string backfill;
  std::string stop;
};

class FlushTest : public ::testing::Test {
 protected:
  FlushTest()
      : store(store::test::open_store(dir.path())),
        secrets(std::make_shared<MemorySecretStore>(signed_in_pair())),
        device(std::make_shared<const DeviceInfo>(
            DeviceInfo{"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0.1.1", "  desk-7  ", "Debian 12"})) {
    now_secs = UtcTime::from_sys(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())).secs;
    svc.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
  }

  // Short client timeouts keep a dropped or silent server from slowing a
  // test down.
  TestApi make_api(http::Timeouts timeouts = {5s, 5s, 10s}) const {
    return TestApi(ApiClient::create(svc.base_url(), timeouts, {5s, 5s, 6s}).value(), secrets);
  }
  TestFlusher make_flusher(std::shared_ptr<const DeviceInfo> dev) const {
    return TestFlusher(make_api(), store, std::move(dev), [this] { return now(); });
  }
  TestFlusher make_flusher() const { return make_flusher(device); }

  FlushReport pass(bool force = false) const { return make_flusher().flush_once(force); }

  UtcTime now() const { return UtcTime::from_unix(now_secs.load()); }
  void advance(Duration d) { now_secs = (now() + d).secs; }

  // ---- arranging the store ----

  std::string add_session(store::test::SessionSeed seed) {
    seed.user_id = kUser;
    return store::test::add_session(store, seed);
  }
  // A session the server already knows and whose stop is synced (or that is
  // still open), so that only its items are sent.
  std::string known_session(const std::string& server_id) {
    store::test::SessionSeed s;
    s.server_id = server_id;
    return add_session(s);
  }
  // An ended session that stays in the store after its stop is synced: a
  // dead item keeps the row from being cleaned up, so it can be read.
  std::string kept_session(store::test::SessionSeed seed) {
    const auto id = add_session(std::move(seed));
    enqueue(OutboxKind::Comment, id, 1);
    store::test::exec(store, "UPDATE outbox_items SET status = 'dead'");
    return id;
  }
  SessionIds ids_of(const std::string& local_id) {
    auto r = rows(store, "SELECT open_req_id, backfill_req_id, stop_req_id FROM sessions WHERE local_id = '" +
                             local_id + "'");
    if (r.empty()) return {};
    return {r[0][0], r[0][1], r[0][2]};
  }
  std::string session_col(const std::string& local_id, const std::string& col) {
    return scalar(store, "SELECT " + col + " FROM sessions WHERE local_id = '" + local_id + "'");
  }

  // Writes `n` pending items of one kind in one transaction, oldest first.
  void enqueue(OutboxKind kind, const std::string& session, size_t n,
               const std::function<json::Value(size_t)>& payload) {
    auto r = store.with_connection([&](store::Connection& c) -> store::StoreResult<void> {
      if (auto e = c.exec("BEGIN"); !e) return err(store::StoreError::sqlite(e.error()));
      auto seq = store::next_created_seq(c);
      if (!seq) return err(seq.error());
      for (size_t i = 0; i < n; ++i) {
        auto w = store::insert_outbox_item(c, kind, uuid::v4(), session, kUser, payload(i), now(),
                                           *seq + static_cast<int64_t>(i));
        if (!w) return w;
      }
      if (auto e = c.exec("COMMIT"); !e) return err(store::StoreError::sqlite(e.error()));
      return {};
    });
    ASSERT_TRUE(r.ok()) << r.error().display();
  }
  void enqueue(OutboxKind kind, const std::string& session, size_t n) {
    enqueue(kind, session, n, [](size_t i) { return json::Value{{"n", i}}; });
  }

  // Empties every outbox table, for tables of cases that share a fixture.
  void clear_all() {
    store::test::exec(store,
                      "DELETE FROM outbox_items; DELETE FROM batches; DELETE FROM sessions; "
                      "DELETE FROM queue_backoff;");
    svc.clear_requests();
  }

  // Makes the next authenticated call fail inside the agent (status 1): the
  // access token has expired and the refresh answer cannot be read.
  void make_local_failure() {
    secrets->put(signed_in_pair(true));
    svc.on("POST", "/auth/refresh", Reply::json(200, "this is not a token document"));
  }

  int64_t count(const std::string& where) {
    return std::stoll(scalar(store, "SELECT COUNT(*) FROM outbox_items WHERE " + where));
  }
  Backoff backoff(std::string_view queue) { return store.backoff(queue).value(); }

  TempDir dir;
  SqliteStore store;
  FakeService svc;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<const DeviceInfo> device;
  std::atomic<int64_t> now_secs{0};
};

// The "items" of a recorded batch request.
inline std::vector<json::Value> batch_items(const RecordedRequest& r) {
  const json::Value body = r.json();
  std::vector<json::Value> out;
  if (body.is_object() && body.contains("items") && body["items"].is_array()) {
    for (const auto& v : body["items"]) out.push_back(v);
  }
  return out;
}

}  // namespace tlw::test
