// A week offline drained in one go: seven ended sessions that the server
// never heard of, 100,000 time logs and 10,000 activity logs, sent by
// repeated forced passes to the fake service on loopback.
//
// The service and the filling of the database run in child processes, so
// the peak resident size reported is the flusher's own (with the store and
// the HTTP client), not the server's recordings.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/uuid.hpp"
#include "core/tracker.hpp"
#include "net/sync/flusher.hpp"
#include "net/sync/mapper.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/memory_secret_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using tlw::OutboxKind;
using tlw::UtcTime;
namespace store = tlw::store;

constexpr int kDays = 7;
constexpr size_t kTimeLogs = 100'000;
constexpr size_t kActivityLogs = 10'000;
const std::string kUser = "user-1";
const UtcTime kMonday{1'714'377'600, 0};  // 2024-04-29T08:00:00Z

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "flush_bench: %s\n", what);
  std::_Exit(1);
}

// The fake service in a child process; answers every tracking call.
struct ServiceProcess {
  pid_t pid = -1;
  int keep_alive = -1;  // the child lives until this pipe closes
  std::string base_url;

  ServiceProcess() {
    int port_pipe[2];
    int life_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) die("pipe");
    pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      ::close(port_pipe[0]);
      ::close(life_pipe[1]);
      {
        tlw::test::FakeService svc;
        std::atomic<int> next_id{0};
        svc.on("GET", "/health", tlw::test::Reply::json(200, R"({"status":"ok"})"));
        svc.on("POST", "/tracker/sessions", [&](const tlw::test::RecordedRequest&) {
          return tlw::test::Reply::json(201, "{\"id\":\"srv-" + std::to_string(next_id++) + "\"}");
        });
        for (auto path : {"/tracker/time-logs", "/tracker/activity-logs", "/tracker/comments"}) {
          svc.on("POST", path, tlw::test::Reply::json(200, R"({"accepted":true})"));
        }
        const uint16_t port = svc.port();
        if (::write(port_pipe[1], &port, sizeof port) != sizeof port) std::_Exit(2);
        char c;
        while (::read(life_pipe[0], &c, 1) > 0) {
        }
      }
      std::_Exit(0);
    }
    ::close(port_pipe[1]);
    ::close(life_pipe[0]);
    keep_alive = life_pipe[1];
    uint16_t port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) die("service did not start");
    ::close(port_pipe[0]);
    base_url = "http://127.0.0.1:" + std::to_string(port) + "/";
  }
  ~ServiceProcess() {
    ::close(keep_alive);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
};

// Fills the database the way a week of tracking without a network leaves
// it, in a child process.
void fill_week(const std::filesystem::path& dir) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid > 0) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("fill failed");
    return;
  }
  {
    auto opened = store::SqliteStore::open(dir);
    if (!opened) std::_Exit(3);
    store::SqliteStore s = std::move(opened).value();
    const std::string task = "0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90";
    int64_t seq = 1;
    for (int day = 0; day < kDays; ++day) {
      const UtcTime start = kMonday + std::chrono::hours(24 * day);
      tlw::Tracker tracker;
      auto started = tracker.start_with_task(task, start);
      if (!started || !s.record_session_started(kUser, *started)) std::_Exit(4);
      const std::string sid = started->get_if<tlw::TrackerEffect::Started>()->local_session_id;
      const size_t logs = kTimeLogs / kDays + (day < static_cast<int>(kTimeLogs % kDays) ? 1 : 0);
      const size_t activity = kActivityLogs / kDays + (day < static_cast<int>(kActivityLogs % kDays) ? 1 : 0);
      auto r = s.with_connection([&](store::Connection& c) -> store::StoreResult<void> {
        if (auto e = c.exec("BEGIN"); !e) return tlw::err(store::StoreError::sqlite(e.error()));
        for (size_t i = 0; i < logs; ++i) {
          const UtcTime a = start + std::chrono::seconds(2 * i);
          tlw::TimeLogItem item{a, a + 2s, "tracker", true, task};
          auto w = store::insert_outbox_item(c, OutboxKind::TimeLog, tlw::uuid::ordered_v4(), sid, kUser,
                                             tlw::to_json(item), a + 2s, seq++);
          if (!w) return w;
        }
        for (size_t i = 0; i < activity; ++i) {
          const UtcTime a = start + std::chrono::seconds(20 * i);
          const tlw::json::Value payload{{"activity_score", 57},
                                         {"bucket_end", tlw::time::rfc3339_z(a + 20s)},
                                         {"bucket_start", tlw::time::rfc3339_z(a)},
                                         {"keyboard_events", 41},
                                         {"mouse_events", 9}};
          auto w = store::insert_outbox_item(c, OutboxKind::ActivityLog, tlw::uuid::ordered_v4(), sid, kUser, payload,
                                             a + 20s, seq++);
          if (!w) return w;
        }
        if (auto e = c.exec("COMMIT"); !e) return tlw::err(store::StoreError::sqlite(e.error()));
        return {};
      });
      if (!r) std::_Exit(5);
      auto effects = tracker.stop_with(start + std::chrono::hours(8), tlw::StopCause::Manual);
      if (!effects || !s.record_stop_effects(kUser, *effects, start + std::chrono::hours(8),
                                             tlw::TimeZone::utc(), std::nullopt)) {
        std::_Exit(6);
      }
    }
  }
  std::_Exit(0);
}

// The store with a stopwatch around every operation, so the figures show
// how much of a drain is the database's work and how much the flusher's
// own (mapping, HTTP).
struct TimedStore {
  store::SqliteStore inner;
  std::shared_ptr<std::chrono::nanoseconds> spent = std::make_shared<std::chrono::nanoseconds>(0);

  std::filesystem::path screenshot_dir() const { return inner.screenshot_dir(); }

  template <class F>
  auto timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    auto r = f();
    *spent += std::chrono::steady_clock::now() - start;
    return r;
  }
#define TLW_TIMED(op)                                                  \
  template <class... A>                                                \
  auto op(A&&... a) {                                                  \
    return timed([&] { return inner.op(std::forward<A>(a)...); });     \
  }
  TLW_TIMED(pending_items)
  TLW_TIMED(inflight_batches)
  TLW_TIMED(sessions_to_create)
  TLW_TIMED(sessions_to_stop)
  TLW_TIMED(backoff)
  TLW_TIMED(create_batch)
  TLW_TIMED(complete_batches)
  TLW_TIMED(fail_batch)
  TLW_TIMED(dead_letter_batch)
  TLW_TIMED(complete_item)
  TLW_TIMED(fail_item)
  TLW_TIMED(dead_letter_item)
  TLW_TIMED(set_backoff)
  TLW_TIMED(mark_open_attempted)
  TLW_TIMED(set_server_id)
  TLW_TIMED(mark_stop_synced)
  TLW_TIMED(mark_stop_failed)
  TLW_TIMED(kill_session)
  TLW_TIMED(drop_session_task)
  TLW_TIMED(cleanup_synced_sessions)
#undef TLW_TIMED
};
static_assert(tlw::FlushStore<TimedStore>);

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_DrainWeekOffline(benchmark::State& state) {
  ServiceProcess service;
  uint64_t sent = 0;
  uint64_t passes = 0;
  uint64_t dead = 0;
  double store_ms = 0;
  int64_t left = -1;
  for (auto _ : state) {
    state.PauseTiming();
    tlw::test::TempDir dir;
    fill_week(dir.path());
    auto opened = store::SqliteStore::open(dir.path());
    if (!opened) die("open");
    tlw::TokenPair pair;
    pair.access_token = "access-1";
    pair.refresh_token = "refresh-1";
    pair.access_expires_at = UtcTime::from_unix(4'102'444'800);
    pair.user_id = kUser;
    pair.tenant_id = "tenant-1";
    auto secrets = std::make_shared<tlw::test::MemorySecretStore>(pair);
    auto api = tlw::ApiClient::create(service.base_url);
    if (!api) die("api");
    auto device = std::make_shared<const tlw::DeviceInfo>(
        tlw::DeviceInfo{"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0.1.1", "desk-7", "Debian 12"});
    TimedStore timed{*opened};
    tlw::Flusher<tlw::test::MemorySecretStore, TimedStore> flusher(
        tlw::AuthenticatedApiClient<tlw::test::MemorySecretStore>(std::move(*api), secrets), timed, device);
    state.ResumeTiming();

    for (;;) {
      const tlw::FlushReport r = flusher.flush_once(true);
      ++passes;
      sent += r.sent;
      dead += r.dead;
      if (r.sent == 0 || r.offline || r.unauthorized || r.not_signed_in) break;
    }

    state.PauseTiming();
    store_ms += std::chrono::duration<double, std::milli>(*timed.spent).count();
    auto counts = opened->queue_counts(kUser);
    left = counts ? counts->pending + counts->failed : -1;
    state.ResumeTiming();
  }
  if (left != 0 || dead != 0) state.SkipWithError("the outbox was not drained");
  state.counters["requests"] = static_cast<double>(sent);
  state.counters["passes"] = static_cast<double>(passes);
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(kTimeLogs + kActivityLogs),
                                                   benchmark::Counter::kIsRate);
  state.counters["store_ms"] = store_ms;
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_DrainWeekOffline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
