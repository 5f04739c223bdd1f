// A full disk while tracking, for real: the data directory on a small tmpfs
// (mounted by the test, so root only), the development service on
// 127.0.0.1, the real tick, store and flusher on a scripted clock. The disk
// fills while an always-on session runs, the user pauses, the space comes
// back: every segment, every activity interval and the stop reach the store
// and then the service, each exactly once. And a start on a disk that is
// already full says so.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/journal.hpp"
#include "desktop/loops.hpp"
#include "desktop/runtime.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/startup.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/http.hpp"
#include "platform/token_spare.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/httplib.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dev-service/service.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::SmallDisk;

int64_t secs_of(const json::Value& v) {
  return time::parse_rfc3339(v.get<std::string>()).value().secs;
}

// Records of one kind as [start, end] seconds, sorted.
std::vector<std::pair<int64_t, int64_t>> spans(const json::Value& records, const char* start,
                                               const char* end) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : records)
    out.emplace_back(secs_of(r["payload"][start]), secs_of(r["payload"][end]));
  std::sort(out.begin(), out.end());
  return out;
}

// The spans follow each other from `from` to `to`: a record missing leaves
// a gap, one stored twice an overlap.
void expect_covered(const std::vector<std::pair<int64_t, int64_t>>& list, int64_t from, int64_t to,
                    const char* what) {
  SCOPED_TRACE(what);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front().first, from);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i].first, list[i - 1].second) << i;
  EXPECT_EQ(list.back().second, to);
}

class Tracker {
 public:
  explicit Tracker(test::CommandFixture& app) : app_(app) {}
  // `seconds` of work: one tick a second with keys and clicks in it.
  void work(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      {
        std::lock_guard lock(app_.platform->mutex);
        app_.platform->counts.keys = 4;
        app_.platform->counts.clicks = 1;
      }
      runtime::tick_once(app_.state(), scratch_);
      app_.state().blocking.wait_idle();
      app_.clock->advance(1s);
    }
  }

 private:
  test::CommandFixture& app_;
  runtime::TickScratch scratch_;
};

// The development service, and the agent's core signed in to it in
// always-on mode (one-minute activity intervals) with its data directory
// on a tmpfs of 4 MB. With `access_life`, the service's access tokens
// last that long and the agent's scripted clock starts at the real time
// (the service's tokens expire by it). With `room`, the sign-in finds the
// disk filled but for that many bytes.
class FullDiskWorld {
 public:
  explicit FullDiskWorld(std::optional<uint64_t> reserve = std::nullopt,
                         const std::string& size = "4m", SmallDisk::Fs fs = SmallDisk::Fs::Tmpfs,
                         const std::string& more = "",
                         std::optional<std::chrono::seconds> access_life = std::nullopt,
                         std::optional<uint64_t> room = std::nullopt)
      : disk(work.path() / "disk", size, more, fs), real_time_(access_life.has_value()) {
    if (::geteuid() != 0) {
      skip = "mounting a small tmpfs for the data directory needs root";
      return;
    }
    if (!disk.mounted()) {
      skip = std::string("cannot mount ") + disk.fs_name() +
             " for the data directory: " + disk.why_not();
      return;
    }
    devsvc::Options service_options;
    service_options.db_path = (work.path() / "service.db").string();
    if (access_life) service_options.access_ttl = *access_life;
    auto started = devsvc::DevService::start(service_options);
    if (!started) {
      ADD_FAILURE() << started.error();
      skip = "no development service";
      return;
    }
    service = std::move(started).value();

    test::AppOptions options;
    options.data_dir = disk.path() / "data";
    options.api_base_url = service->api_base_url();
    options.reserve_bytes = reserve;
    if (real_time_) options.wall = UtcTime::from_unix(api::system_wall_now().secs);
    app = std::make_unique<test::CommandFixture>(options);
    if (room) leave_room(*room);
    const auto login = app->invoke(
        "login",
        {{"request", {{"email", "demo@tallyweave.test"}, {"password", "tallyweave-demo"}}}});
    EXPECT_TRUE(login.ok) << login.error;
    auto rt = app->state().tracking.lock();
    rt->policy.tracking_always_on = true;
    rt->policy.allow_user_pause = true;
    rt->policy.screenshot_interval_sec = 60;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app->clock->wall_now());
  }
  // Whatever a test did, this agent never gives the service a request id
  // with another body (422) nor a second stop (409): one request id names
  // one body, whoever sends it, in this run or the next.
  ~FullDiskWorld() {
    if (service) {
      EXPECT_EQ(refused_as_repeats(), "") << "a request went again with another body";
    }
    app.reset();
  }

  // The agent ends and starts again on the same data directory, its disk
  // as it is: what start-up does before the first tick (the stored sign-in
  // restored, what a crash left open closed). `between` runs once the agent
  // has ended, before the next start (room made on the disk, say).
  // `opened` runs once the store is open, before the sign-in is restored.
  // On the real time, the next start comes a minute later.
  void restart(const std::function<void()>& between = {},
               std::optional<std::string> device_id = std::nullopt,
               std::optional<TimeZone> zone = std::nullopt,
               const std::function<void()>& opened = {}) {
    std::optional<UtcTime> wall;
    if (real_time_) wall = app->clock->wall_now() + 1min;
    app.reset();
    if (between) between();
    test::AppOptions options;
    options.data_dir = disk.path() / "data";
    options.api_base_url = service->api_base_url();
    options.device_id = std::move(device_id);
    options.zone = zone;
    options.wall = wall;
    app = std::make_unique<test::CommandFixture>(options);
    if (opened) opened();
    startup::restore_session(app->state());
  }

  // The tracking mode the restarted agent's policy says (a restart brings
  // the default policy back).
  void track_always(bool on = true) {
    auto rt = app->state().tracking.lock();
    rt->policy.tracking_always_on = on;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app->clock->wall_now());
  }

  // The user may pause an always-on session (a restart brings back the
  // default policy, which does not let it).
  void let_pause() {
    auto rt = app->state().tracking.lock();
    rt->policy.allow_user_pause = true;
  }

  // Activity intervals of this many seconds.
  void activity_every(int64_t secs) {
    auto rt = app->state().tracking.lock();
    rt->policy.screenshot_interval_sec = secs;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app->clock->wall_now());
  }

  // The disk filled but for `free_bytes`.
  void leave_room(uint64_t free_bytes) {
    disk.fill();
    const auto filler = disk.path() / "filler";
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - free_bytes);
  }

  // The agent starts again, without its journal, on its disk filled but for
  // `free_bytes`: the journal is made as that room allows.
  void restart_with_room(uint64_t free_bytes) {
    restart([&] {
      std::filesystem::remove(disk.path() / "data" / std::string(journal::kFileName));
      leave_room(free_bytes);
    });
  }

  // As restart_with_room, where that room gives the journal slots of
  // `slot_bytes`.
  void restart_with_slots(uint64_t free_bytes, uint64_t slot_bytes) {
    restart_with_room(free_bytes);
    ASSERT_EQ(app->state().journal.slot_bytes(), slot_bytes) << free_bytes << " bytes free";
  }

  // The agent starts again, tracking always, with room for no more than
  // the smallest journal.
  void restart_with_smallest_journal() {
    restart_with_slots(120u << 10, journal::kMinSlotBytes);
    track_always();
  }

  // The agent starts again where no journal can ever be kept: a directory
  // stands at its name.
  void restart_without_journal() {
    const auto at = disk.path() / "data" / std::string(journal::kFileName);
    restart([&] {
      std::filesystem::remove(at);
      std::filesystem::create_directory(at);
    });
  }

  // The agent is killed (or the power goes): nothing more reaches its disk,
  // and nothing more goes to the service. Then as restart.
  // `during`: a thread of the agent's (a flush pass held at the service,
  // say), which ends once the kill has cut its requests short.
  void kill(const std::function<void()>& between = {}, std::optional<TimeZone> zone = std::nullopt,
            const std::function<void()>& opened = {}, std::thread* during = nullptr) {
    // The journal as the kill leaves it: what the agent's threads write
    // into it from now on never happened.
    const auto journal = disk.path() / "data" / std::string(journal::kFileName);
    std::optional<std::string> noted;
    if (std::ifstream in(journal, std::ios::binary);
        std::filesystem::is_regular_file(journal) && in) {
      noted.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    app->store().fail_next_writes(std::numeric_limits<int>::max(), SQLITE_FULL);
    http::cancel_all();
    if (during != nullptr) during->join();
    restart(
        [&] {
          http::resume_all();
          if (noted) {
            // In place: a full disk has no room for a new copy.
            std::fstream out(journal, std::ios::binary | std::ios::in | std::ios::out);
            ASSERT_TRUE(out.write(noted->data(), static_cast<std::streamsize>(noted->size())) &&
                        out.flush())
                << "cannot put the journal back as the kill left it";
          }
          if (between) between();
        },
        std::nullopt, zone, opened);
  }

  // A scripted fault of the service (its README).
  void fault(const json::Value& rule) {
    auto control = ApiClient::create(service->root_url());
    ASSERT_TRUE(control.ok());
    auto answer = control->call(HttpMethod::Post, "_dev/faults", ApiBody::Json{rule});
    EXPECT_TRUE(answer.ok()) << answer.error().text();
  }

  // A request to the service's control API (its README).
  void control(HttpMethod method, const std::string& path) {
    auto client = ApiClient::create(service->root_url());
    ASSERT_TRUE(client.ok());
    auto answer = client->call(
        method, path,
        method == HttpMethod::Post ? ApiBody{ApiBody::Json{json::Value::object()}} : ApiBody{});
    EXPECT_TRUE(answer.ok()) << path << ": " << answer.error().text();
  }

  // Every scripted fault of the service goes.
  void clear_faults() {
    std::string root = service->root_url();
    if (root.ends_with('/')) root.pop_back();
    httplib::Client client(root);
    const auto answer = client.Delete("/_dev/faults");
    ASSERT_TRUE(answer && answer->status == 204) << "cannot clear the service's faults";
  }

  size_t held() { return app->state().tracking.lock()->held.size(); }

  // A number the store's own connection reads.
  int64_t count(const std::string& sql) {
    return std::stoll(store::test::scalar(app->store(), sql));
  }

  // Room on the disk a few kilobytes at a time, with a tick after each,
  // until the store holds what `taken` looks for: records that waited in
  // memory are written a few at a time, as on a disk that other programs
  // give room back to now and then.
  bool give_room_until(Tracker& tracker, const std::function<bool()>& taken) {
    const auto filler = disk.path() / "filler";
    for (int step = 0; step < 4000 && !taken(); ++step) {
      const auto size = std::filesystem::file_size(filler);
      if (size < 4096) return false;
      std::filesystem::resize_file(filler, size - 4096);
      tracker.work(1);
    }
    return taken();
  }

  // Every request the service got, with its answer (its control API's
  // log), oldest first; nothing when the service cannot be asked.
  std::optional<json::Value> requests() {
    auto client = ApiClient::create(service->root_url());
    if (!client) return std::nullopt;
    auto answer = client->call(HttpMethod::Get, "_dev/requests", ApiBody{});
    if (!answer) return std::nullopt;
    return answer->json().value_or(json::Value::array());
  }

  // How many requests the service answered with success on this API path
  // (with `any`, whatever it answered).
  size_t posts(const std::string& path, bool any = false) {
    size_t n = 0;
    for (const auto& r : requests().value_or(json::Value::array())) {
      const auto status = r.value("status", 0);
      if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/" + path &&
          (any || (status >= 200 && status < 300)))
        ++n;
    }
    return n;
  }

  // How many POSTs on this API path the service answered with `status`.
  size_t answered(const std::string& path, int status) {
    size_t n = 0;
    for (const auto& r : requests().value_or(json::Value::array())) {
      if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/" + path &&
          r.value("status", 0) == status)
        ++n;
    }
    return n;
  }

  // The status of every create of a session the service got, by request id.
  std::vector<std::pair<std::string, int>> creates() {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : requests().value_or(json::Value::array())) {
      if (r.value("method", "") != "POST" || r.value("path", "") != "/api/v1/tracker/sessions")
        continue;
      out.emplace_back(json::compact(r.value("request_id", json::Value())), r.value("status", 0));
    }
    return out;
  }

  // The requests the service refused (4xx), by path and status: a request
  // repeated with another body, a second stop, a record it would not take.
  std::string refused() {
    return refused_where([](int status, const json::Value&) { return status != 401; });
  }

  // The requests the service refused as another body under a request id it
  // has (422) or as a second end of a session (409), by path and status. A
  // refusal the test scripted is the test's own.
  std::string refused_as_repeats() {
    return refused_where([](int status, const json::Value& r) {
      return (status == 409 || status == 422) && (!r.contains("fault") || r["fault"].is_null());
    });
  }

  // The requests answered 4xx that `counts` picks, by path and status.
  std::string refused_where(const std::function<bool(int, const json::Value&)>& counts) {
    const auto all = requests();
    if (!all) return "no service";
    std::string out;
    for (const auto& r : *all) {
      const int status = r.value("status", 0);
      std::string path = r.value("path", "");
      if (path.ends_with(":stop")) path = "sessions/<id>:stop";
      if (status >= 400 && status < 500 && counts(status, r))
        out += path + " " + std::to_string(status) + "; ";
    }
    return out;
  }

  // The request ids of the POSTs the service got on this API path.
  std::set<std::string> request_ids(const std::string& path) {
    std::set<std::string> out;
    for (const auto& r : requests().value_or(json::Value::array())) {
      if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/" + path)
        out.insert(json::compact(r.value("request_id", json::Value())));
    }
    return out;
  }

  // When the service answered the first POST after `after` whose path
  // ends with `suffix`.
  std::optional<UtcTime> answered_at(const std::string& suffix, UtcTime after) {
    for (const auto& r : requests().value_or(json::Value::array())) {
      if (r.value("method", "") != "POST" || !r.value("path", "").ends_with(suffix)) continue;
      const auto at = time::parse_rfc3339(r.value("at", ""));
      if (at && after < *at) return at;
    }
    return std::nullopt;
  }

  // Every POST of the API the service got, whatever it answered.
  size_t all_posts() {
    size_t n = 0;
    for (const auto& r : requests().value_or(json::Value::array())) {
      if (r.value("method", "") == "POST" && r.value("path", "").starts_with("/api/v1/")) ++n;
    }
    return n;
  }

  // Requests the service holds (a "hold" fault) until released.
  size_t held_requests() {
    auto client = ApiClient::create(service->root_url());
    if (!client) return 0;
    auto answer = client->call(HttpMethod::Get, "_dev/held", ApiBody{});
    if (!answer) return 0;
    const auto doc = answer->json();
    return doc && doc->is_array() ? doc->size() : 0;
  }

  // Passes until the outbox is empty, as "flush_now" runs them: a queue
  // that a refusal before held back goes at once.
  void upload() {
    for (int pass = 0; pass < 20; ++pass) {
      (void)app->state().flusher.flush_once(true);
      const auto counts =
          app->store().queue_counts(app->state().tracking.lock()->user_id.value_or(""));
      ASSERT_TRUE(counts.ok());
      if (counts->pending == 0) break;
    }
  }

  // What the service holds.
  json::Value records() {
    auto control = ApiClient::create(service->root_url());
    EXPECT_TRUE(control.ok());
    auto answer = control->call(HttpMethod::Get, "_dev/records", ApiBody{});
    EXPECT_TRUE(answer.ok()) << answer.error().text();
    return answer ? answer->json().value() : json::Value::object();
  }

  // The service holds one session, `secs` long, whose time logs and activity
  // logs cover it without a gap or an overlap. With `time_only`, activity
  // logs may leave gaps (what filled the time is not kept when the run ends
  // on a full disk before they were sent) but never overlap.
  void expect_session_covered(int64_t secs, bool time_only = false) {
    const json::Value all = records();
    const json::Value& sessions = all["sessions"];
    ASSERT_EQ(sessions.size(), 1u) << json::compact(sessions);
    ASSERT_FALSE(sessions[0]["ended_at"].is_null()) << "the stop never arrived";
    const int64_t started = secs_of(sessions[0]["started_at"]);
    const int64_t ended = secs_of(sessions[0]["ended_at"]);
    const auto time_logs = spans(all["time_logs"], "start_ts", "end_ts");
    const auto activity = spans(all["activity_logs"], "bucket_start", "bucket_end");
    std::printf(
        "service: session %lld s, %zu time logs over %lld s, %zu activity logs over %lld s, "
        "%zu screenshots\n",
        static_cast<long long>(ended - started), time_logs.size(),
        static_cast<long long>(
            time_logs.empty() ? 0 : time_logs.back().second - time_logs.front().first),
        activity.size(),
        static_cast<long long>(activity.empty() ? 0
                                                : activity.back().second - activity.front().first),
        all["screenshots"].size());
    EXPECT_EQ(ended - started, secs);
    expect_covered(time_logs, started, ended, "time logs");
    if (!time_only) {
      expect_covered(activity, started, ended, "activity");
      return;
    }
    for (size_t i = 1; i < activity.size(); ++i)
      EXPECT_LE(activity[i - 1].second, activity[i].first) << "activity stored twice";
  }

  // The user's queue holds nothing: no record refused, none still waiting.
  void expect_nothing_left() {
    const auto counts =
        app->store().queue_counts(app->state().tracking.lock()->user_id.value_or(""));
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->failed, 0) << "a record the service refused";
    EXPECT_EQ(counts->pending, 0);
  }

  std::string skip;
  test::TempDir work;
  SmallDisk disk;
  std::unique_ptr<devsvc::DevService> service;
  std::unique_ptr<test::CommandFixture> app;

 private:
  bool real_time_ = false;
};

TEST(FullDisk, TrackedTimeWaitsInMemoryAndReachesTheServiceOnceTheSpaceIsBack) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;

  Tracker tracker(app);
  tracker.work(90);
  ASSERT_TRUE(app.state().tracking.lock()->engine.is_tracking());

  test::LogCapture log;
  world.disk.fill();
  tracker.work(7 * 60);  // a checkpoint at five minutes, an interval a minute
  const auto paused = app.invoke("stop_task");
  EXPECT_TRUE(paused.ok) << paused.error;
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());
  const size_t held = world.held();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(log.find("[Store] event=write_failed").size(), 1u);
  const auto told = app.ui->events(std::string(events::kSaveFailed));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload, "\"Tallyweave cannot save your tracked time: the disk is full\"");

  world.disk.free_space();
  tracker.work(2);
  EXPECT_EQ(world.held(), 0u);
  ASSERT_EQ(log.find("[Store] event=write_recovered").size(), 1u);
  EXPECT_EQ(log.find("[Store] event=write_recovered")[0].field("written"), std::to_string(held));
  EXPECT_EQ(app.ui->events(std::string(events::kSaveFailed)).back().payload, "null");
  EXPECT_TRUE(app.state().flush_wake.pending());

  world.upload();
  world.expect_session_covered(90 + 7 * 60);
}

// The disk fills while an always-on session runs, and the user leaves while
// it is still full: the desktop session ends (SIGTERM), the user quits or
// signs out. The disk's reserve gives back the room for what waits and for
// the close, so the session reaches the service whole, ended when the user
// left, and the disk is still full afterwards.
TEST(FullDisk, LeavingWhileTheDiskIsFullSpendsTheReserveOnWhatWaitsAndTheClose) {
  for (const std::string how : {"signal", "quit_app", "logout"}) {
    SCOPED_TRACE(how);
    FullDiskWorld world(kReserveBytes);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    test::CommandFixture& app = *world.app;
    // An eighth of what the small disk has free.
    const uint64_t made = app.state().reserve.held();
    EXPECT_GT(made, 256u << 10);
    EXPECT_LT(made, 512u << 10);

    Tracker tracker(app);
    tracker.work(40);
    test::LogCapture log;
    world.disk.fill();
    tracker.work(30);  // the first activity interval closes and waits
    ASSERT_GT(world.held(), 0u);

    bool left = false;
    if (how == "signal") {
      left = shutdown::close_session(app.state(), SIGTERM, 10s);
    } else {
      const auto r = app.invoke(how);
      left = r.ok;
    }
    ASSERT_TRUE(left);
    EXPECT_EQ(world.held(), 0u);
    if (how == "quit_app") {
      EXPECT_EQ(app.ui->exit_code, 0);
    }
    EXPECT_EQ(log.find("[Store] event=reserve_used").size(), 1u);
    EXPECT_TRUE(log.find("[Store] event=sent_from_memory").empty()) << "the reserve took it all";
    EXPECT_TRUE(app.state().reserve.spent());
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(world.disk.path().c_str(), &fs), 0);
    EXPECT_LE(fs.f_bavail * fs.f_frsize, made) << "room came from elsewhere than the reserve";
    EXPECT_TRUE(log.find("[Store] event=unsaved_at_exit").empty());

    // The session ended when the user left, and nothing of it was lost,
    // whether or not the upload of the close had gone out yet.
    world.upload();
    world.expect_session_covered(70);
  }
}

// The disk has no room for the reserve, nor for what the agent records:
// at the end of the run (the desktop session's end, a quit, a sign-out)
// what waits in memory goes to the service straight from memory, as the
// outbox would have sent it. The disk filled before the session began (its
// start waits too) or during it (its row is stored, open): either way the
// service has the whole session once, also after the next start, which
// finds the disk with room again.
TEST(FullDisk, WhatNeitherTheDiskNorItsReserveTakesIsSentFromMemoryAtTheEnd) {
  struct Case {
    std::string how;
    int before_fill;  // seconds tracked before the disk fills
  };
  const std::vector<Case> cases = {{"signal", 0},  {"quit_app", 0},  {"logout", 0},
                                   {"signal", 40}, {"quit_app", 40}, {"logout", 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how + (c.before_fill == 0 ? ", full before the session" : ", full during it"));
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(c.before_fill);
    test::LogCapture log;
    world.disk.fill();
    tracker.work(70 - c.before_fill);
    ASSERT_GT(world.held(), 0u);
    if (c.before_fill == 0) {
      const auto failed = log.find("[Store] event=write_failed");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].field("kind"), "session");
    }

    bool left = false;
    if (c.how == "signal") {
      left = shutdown::close_session(world.app->state(), SIGTERM, 10s);
    } else {
      const auto r = world.app->invoke(c.how);
      EXPECT_TRUE(r.ok) << r.error;
      left = r.ok;
    }
    EXPECT_TRUE(left);
    EXPECT_EQ(world.held(), 0u);
    if (c.how == "quit_app") {
      EXPECT_EQ(world.app->ui->exit_code, 0);
    }
    EXPECT_EQ(log.find("[Store] event=sent_from_memory").size(), 1u);
    EXPECT_TRUE(log.find("[App] event=signal_close_failed").empty());
    // The service has it all now, with the disk still full. A session whose
    // row is stored open keeps a note of its end.
    world.expect_session_covered(70);
    EXPECT_EQ(log.find("[Recovery] event=close_noted").size(), 1u);

    // The next start, on a disk with room again: nothing more, nothing twice.
    world.disk.free_space();
    world.restart();
    if (c.how == "logout") {
      const auto login = world.app->invoke(
          "login",
          {{"request", {{"email", "demo@tallyweave.test"}, {"password", "tallyweave-demo"}}}});
      EXPECT_TRUE(login.ok) << login.error;
    }
    // A session the store never got, which the service has whole, leaves
    // the next start nothing to apply.
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(),
              c.before_fill > 0 ? 1u : 0u);
    EXPECT_TRUE(log.find("[Recovery] event=session_closed").empty()) << "closed a second time";
    world.upload();
    world.expect_session_covered(70);
    world.expect_nothing_left();
  }
}

// A delivery from memory cut short: the service takes the session's end
// (its stop, or the create of an ended session) but not its time logs, which
// lived only in memory: it refuses them, or keeps them and its answer comes
// too late. Whatever part of the end reached it, the next start gives the
// session its time up to that end, each second once, under the request ids
// the service may already have; nothing is refused, nothing closed twice.
TEST(FullDisk, ADeliveryCutShortCostsNoTimeAndClosesNothingTwice) {
  struct Case {
    std::string fault;  // what the service does with the time logs
    int before_fill;    // seconds tracked before the disk fills
  };
  // Refused at the delivery's two tries (the second pass of its drain sends
  // the batch again and nothing else), taken after the next start.
  const json::Value refused = {{"action", "fail"}, {"path", "tracker/time-logs"}, {"times", 2}};
  // Stored at once, answered after the run.
  const json::Value kept = {
      {"action", "hold"}, {"path", "tracker/time-logs"}, {"after_store", true}, {"times", 1}};
  // Stored only after the next start sent it again.
  const json::Value late = {{"action", "hold"}, {"path", "tracker/time-logs"}, {"times", 1}};
  const std::vector<std::pair<Case, json::Value>> cases = {{{"refused", 40}, refused},
                                                           {{"kept, answered late", 40}, kept},
                                                           {{"served late", 40}, late},
                                                           {{"refused", 0}, refused},
                                                           {{"kept, answered late", 0}, kept}};
  for (const auto& [c, rule] : cases) {
    SCOPED_TRACE(c.fault + (c.before_fill == 0 ? ", full before the session" : ", full during it"));
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(c.before_fill);
    world.disk.fill();
    tracker.work(70 - c.before_fill);
    ASSERT_GT(world.held(), 0u);
    test::LogCapture log;
    world.fault(rule);
    // Not all of it was answered: the end of the run says so.
    EXPECT_FALSE(shutdown::close_session(world.app->state(), SIGTERM, 3s));
    const json::Value first = world.records();
    ASSERT_EQ(first["sessions"].size(), 1u);
    EXPECT_FALSE(first["sessions"][0]["ended_at"].is_null()) << "the end went out";
    if (c.fault != "kept, answered late") {
      EXPECT_TRUE(first["time_logs"].empty());
    }

    // The run ends on the full disk; the next start finds room.
    world.restart([&] { world.disk.free_space(); });
    EXPECT_TRUE(log.find("[Recovery] event=session_closed").empty()) << "closed a second time";
    world.upload();
    world.control(HttpMethod::Post, "_dev/release");
    world.expect_session_covered(70, true);
    world.expect_nothing_left();
  }
}

// A quit's delivery is cut short: the service keeps the session's first
// time log (each goes in a request of its own) but its answer comes too
// late, and the quit is put off. Once the disk has room, in the same run,
// the records are written and the outbox repeats that very request, not a
// new one of the same time, and sends the other.
TEST(FullDisk, RecordsACutShortDeliveryLeftInMemoryRepeatItsRequestsOnceWritten) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  tracker.work(40);
  world.disk.fill();
  tracker.work(5 * 60 + 30);  // a checkpoint at five minutes: two time logs wait
  // Every try within the quit's bound is held.
  world.fault(
      {{"action", "hold"}, {"path", "tracker/time-logs"}, {"after_store", true}, {"times", 5}});
  const auto put_off = world.app->invoke("quit_app");
  EXPECT_FALSE(put_off.ok);
  ASSERT_GT(world.held(), 0u);
  // The first went, and the service kept it: its answer is held.
  EXPECT_EQ(world.records()["time_logs"].size(), 1u) << "the request was kept";

  world.disk.free_space();
  tracker.work(2);
  EXPECT_EQ(world.held(), 0u);
  EXPECT_EQ(world.count("SELECT COUNT(*) FROM batches"), 1) << "the request that went is kept";
  world.clear_faults();
  world.control(HttpMethod::Post, "_dev/release");
  world.upload();
  world.expect_session_covered(40 + 5 * 60 + 30, true);
  world.expect_nothing_left();
}

// The desktop session ends while a quit is still sending what waits in
// memory (its first request held by the service): the signal's close waits
// for that delivery within its own bound instead of starting a second one
// with nothing to send, and reports what really happened.
TEST(FullDisk, ASignalDuringAQuitsDeliveryWaitsForItAndSaysWhatHappened) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  tracker.work(40);
  world.disk.fill();
  tracker.work(30);
  ASSERT_GT(world.held(), 0u);
  test::LogCapture log;
  world.fault({{"action", "hold"}, {"path", "tracker/sessions"}, {"times", 1}});

  auto quit = std::async(std::launch::async, [&] { return world.app->invoke("quit_app"); });
  ASSERT_TRUE(test::eventually([&] { return world.held_requests() > 0; }, 20s))
      << "the quit's delivery never reached the service";
  auto signal = std::async(std::launch::async, [&] {
    return shutdown::close_session(world.app->state(), SIGTERM, 20s);
  });
  // Whatever the signal does before the release, it must not decide yet.
  std::this_thread::sleep_for(500ms);
  world.control(HttpMethod::Post, "_dev/release");

  EXPECT_TRUE(signal.get()) << "the close reported a loss while the quit was still sending";
  const auto quitted = quit.get();
  EXPECT_TRUE(quitted.ok) << quitted.error;
  EXPECT_TRUE(log.find("[App] event=signal_close_failed").empty());
  EXPECT_EQ(log.find("[Store] event=sent_from_memory").size(), 1u);
  EXPECT_EQ(world.held(), 0u);
  world.expect_session_covered(70);
}

// The signed-in user and the local id of the open session.
std::pair<std::string, std::string> user_and_session(test::CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  return {*rt->user_id, rt->engine.session()->local_session_id};
}

// The service takes comments and a screenshot while the disk is full, so
// the outbox cannot mark them as sent. A clean end of the run (SIGTERM)
// writes those marks into the disk's reserve: the next start sends none of
// them again.
TEST(FullDisk, WhatTheServiceTookIsMarkedAtTheEndOfTheRun) {
  FullDiskWorld world(kReserveBytes);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;
  Tracker tracker(app);
  tracker.work(5);
  const auto [user, session] = user_and_session(app);
  const UtcTime now = app.clock->wall_now();
  for (const char* body : {"first note", "second note"}) {
    ASSERT_TRUE(app.store().enqueue_json(OutboxKind::Comment, user, session,
                                         json::compact(json::Value{{"body", body}}), now,
                                         store::ItemIds::fresh()));
  }
  ASSERT_TRUE(app.store().enqueue_screenshot(user, session, now,
                                             "\xFF\xD8\xFF" + std::string(2048, 'j') + "\xFF\xD9"));
  // The session is created while the disk has room; the rest waits.
  for (const char* path : {"tracker/comments", "tracker/screenshots"})
    world.fault({{"action", "fail"}, {"path", path}, {"times", 1}});
  runtime::flush_pass(app.state());

  test::LogCapture log;
  // The log folded first, its file cut to nothing: writes fail from the
  // first one on.
  ASSERT_TRUE(app.store().checkpoint().ok());
  world.disk.fill();
  tracker.work(65);
  ASSERT_GT(world.held(), 0u);
  (void)app.state().flusher.flush_once(true);
  ASSERT_FALSE(log.find("[Outbox] event=record_failed").empty())
      << "the marks were written on a full disk" << log.all_text();
  // The service cannot be reached for the end's upload, which would have
  // written the marks as it read those rows.
  world.fault({{"action", "fail"}, {"method", "GET"}, {"path", "health"}, {"times", 1}});
  EXPECT_TRUE(shutdown::close_session(app.state(), SIGTERM, 10s));
  world.restart([&] { world.disk.free_space(); });
  world.upload();

  const json::Value all = world.records();
  EXPECT_EQ(all["comments"].size(), 3u) << "two notes and the stop's comment";
  world.expect_session_covered(70);
  EXPECT_EQ(all["screenshots"].size(), 1u);
  EXPECT_EQ(world.posts("tracker/comments"), 3u) << "a comment sent again after the start";
  EXPECT_EQ(world.posts("tracker/screenshots"), 1u) << "the screenshot sent again after the start";
  EXPECT_TRUE(log.find("[Outbox] event=marks_unsaved_at_exit").empty());
}

// A fold at the end of the run gives the log's blocks back: the disk then
// has a few blocks free, too few for the marks of what the service took.
// Those marks still get the reserve's room, so the next start sends none of
// those records again.
TEST(FullDisk, MarksLeftOnADiskWithAFewBlocksFreeGetTheReserve) {
  FullDiskWorld world(kReserveBytes);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;
  Tracker tracker(app);
  tracker.work(5);
  const auto [user, session] = user_and_session(app);
  const UtcTime now = app.clock->wall_now();
  for (const char* body : {"first note", "second note", "third note"}) {
    ASSERT_TRUE(app.store().enqueue_json(OutboxKind::Comment, user, session,
                                         json::compact(json::Value{{"body", body}}), now,
                                         store::ItemIds::fresh()));
  }
  world.fault({{"action", "fail"}, {"path", "tracker/comments"}, {"times", 1}});
  runtime::flush_pass(app.state());

  test::LogCapture log;
  ASSERT_TRUE(app.store().checkpoint().ok());
  const auto spare = world.disk.path() / "spare";
  std::ofstream(spare, std::ios::binary) << std::string(4096, 's');
  world.disk.fill();
  std::filesystem::remove(spare);
  (void)app.state().flusher.flush_once(true);
  ASSERT_FALSE(log.find("[Outbox] event=record_failed").empty())
      << "the marks were written on a nearly full disk" << log.all_text();
  ASSERT_EQ(world.held(), 0u);
  const size_t sent = world.posts("tracker/comments");
  ASSERT_GT(sent, 0u);

  EXPECT_TRUE(app.state().write_at_exit());
  EXPECT_TRUE(log.find("[Outbox] event=marks_unsaved_at_exit").empty()) << log.all_text();
  EXPECT_FALSE(log.find("[Store] event=reserve_used").empty());
  world.restart([&] { world.disk.free_space(); });
  world.upload();
  EXPECT_EQ(world.posts("tracker/comments"), world.records()["comments"].size())
      << "a comment the service took was sent again after the start";
}

// When the service cannot be reached either, a quit waits, and goes once
// it can; at the end of the desktop session the records are lost, and the
// exit status and the log say so.
TEST(FullDisk, WithoutTheServiceWhatWaitsInMemoryHoldsAQuitAndIsCountedAtASignal) {
  for (const std::string how : {"quit_app", "signal"}) {
    SCOPED_TRACE(how);
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    world.disk.fill();
    tracker.work(70);
    const size_t held = world.held();
    ASSERT_GT(held, 0u);
    test::LogCapture log;
    // The next health probe fails: the service is down for that pass.
    world.fault({{"action", "fail"}, {"method", "GET"}, {"path", "health"}, {"times", 1}});
    if (how == "signal") {
      EXPECT_FALSE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
      EXPECT_EQ(log.find("[App] event=signal_close_failed").size(), 1u);
      EXPECT_GE(world.held(), held) << "what waits is kept for the last write at exit";
      continue;
    }
    const auto refused = world.app->invoke("quit_app");
    EXPECT_EQ(
        refused.error,
        "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. "
        "Free some space on the disk, then quit again.");
    EXPECT_FALSE(world.app->ui->exit_code.has_value());
    EXPECT_EQ(log.find("[App] event=quit_put_off").size(), 1u);
    EXPECT_GE(world.held(), held);
    const auto again = world.app->invoke("quit_app");
    EXPECT_TRUE(again.ok) << again.error;
    EXPECT_EQ(world.app->ui->exit_code, 0);
    world.expect_session_covered(70);
  }
}

// The sign-in is lost while the disk is full: the stop of the session waits
// in memory, and nobody is signed in any more. The signed-out page's exit
// (a tray Quit) and the end of the agent's state spend the disk's reserve
// on it as a quit does, so the store keeps the stop. Without a reserve the
// exit says why it cannot happen yet and goes through once there is room;
// the end of the state can then only say what it lost.
void end_a_signed_out_run(const std::string& how, bool reserve) {
  FullDiskWorld world(reserve ? std::optional<uint64_t>(kReserveBytes) : std::nullopt);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;
  const auto data = world.disk.path() / "data";

  Tracker tracker(app);
  tracker.work(40);
  ASSERT_TRUE(app.state().tracking.lock()->engine.is_tracking());
  test::LogCapture log;
  world.disk.fill();
  const UtcTime lost_at = app.clock->wall_now();
  runtime::on_sign_in_lost(app.state());
  ASSERT_FALSE(app.state().tracking.lock()->user_id.has_value());
  const size_t held = world.held();
  ASSERT_GT(held, 0u) << "the stop was written on a full disk";

  if (how == "exit_app") {
    auto r = app.invoke("exit_app");
    if (!reserve) {
      EXPECT_EQ(
          r.error,
          "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. "
          "Free some space on the disk, then quit again.");
      EXPECT_FALSE(app.ui->exit_code.has_value());
      const auto put_off = log.find("[App] event=quit_put_off");
      ASSERT_EQ(put_off.size(), 1u);
      EXPECT_EQ(put_off[0].field("held"), std::to_string(held));
      EXPECT_TRUE(log.find("[App] event=exit").empty());
      world.disk.free_space();
      r = app.invoke("exit_app");
    }
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(app.ui->exit_code, 0);
    EXPECT_EQ(world.held(), 0u);
    // The page hears that saving works again: what it said about the exit
    // no longer holds.
    EXPECT_EQ(app.ui->events(std::string(events::kSaveFailed)).back().payload, "null");
  }
  world.app.reset();  // the state ends with the process

  if (how == "teardown" && !reserve) {
    const auto lost = log.find("[Store] event=unsaved_at_exit");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].field("held"), std::to_string(held));
    return;
  }
  EXPECT_TRUE(log.find("[Store] event=unsaved_at_exit").empty());
  EXPECT_EQ(log.find("[Store] event=reserve_used").size(), reserve ? 1u : 0u);

  // What the store holds, read with room on the disk again (a database
  // opens only once its shared-memory index can grow).
  world.disk.free_space();
  auto store = store::SqliteStore::open(data);
  ASSERT_TRUE(store.ok()) << store.error().display();
  const auto sessions = store::test::rows(*store, "SELECT ended_at FROM sessions");
  ASSERT_EQ(sessions.size(), 1u);
  const auto ended = time::parse_rfc3339(sessions[0][0]);
  ASSERT_TRUE(ended.has_value()) << "the session has no end: " << sessions[0][0];
  EXPECT_EQ(ended->secs, lost_at.secs);
}

TEST(FullDisk, TheEndsOfASignedOutRunWriteTheStopHeldAtTheSignInLoss) {
  for (const char* how : {"exit_app", "teardown"}) {
    for (const bool reserve : {true, false}) {
      SCOPED_TRACE(std::string(how) + (reserve ? " with a reserve" : " without a reserve"));
      end_a_signed_out_run(how, reserve);
    }
  }
}

// A leave on a full disk gave back part of the reserve, and it has not grown
// back (the disk has room, but not enough for its eighth rule): what waited
// is written, so screenshots are written again, not dropped as if the disk
// were still full.
TEST(FullDisk, ScreenshotsAreWrittenAgainOnceNothingWaitsWhateverTheReserve) {
  // A reserve of about 8 MB, an eighth of the disk.
  FullDiskWorld world(kReserveBytes, "64m");
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;
  Tracker tracker(app);
  tracker.work(10);
  world.disk.fill();
  tracker.work(60);
  ASSERT_GT(world.held(), 0u);
  {
    auto rt = app.state().tracking.lock();
    ASSERT_FALSE(unsaved(app.state(), *rt).has_value()) << "written into the reserve";
  }
  ASSERT_TRUE(app.state().reserve.spent());
  // Some room again: megabytes, but too little for the reserve's eighth
  // rule to grow it back (that needs seven times what it holds).
  const auto filler = world.disk.path() / "filler";
  std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (2u << 20));

  test::LogCapture log;
  tracker.work(120);  // two activity intervals, each with its screenshot
  EXPECT_TRUE(app.state().reserve.spent()) << "the reserve grew back; the case needs it not to";
  EXPECT_TRUE(log.find("[Screenshot] event=dropped").empty());
  EXPECT_EQ(store::test::scalar(app.store(),
                                "SELECT COUNT(*) FROM outbox_items WHERE type = 'screenshot'"),
            "2");
}

// Once the disk has room again the tick makes the reserve anew.
TEST(FullDisk, TheReserveIsMadeAgainOnceTheDiskHasRoom) {
  FullDiskWorld world(kReserveBytes);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  test::CommandFixture& app = *world.app;
  const uint64_t made = app.state().reserve.held();
  Tracker tracker(app);
  tracker.work(10);
  world.disk.fill();
  tracker.work(30);
  const auto out = app.invoke("logout");
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_TRUE(app.state().reserve.spent());
  tracker.work(61);
  EXPECT_LT(app.state().reserve.held(), made) << "made again while the disk is still full";

  world.disk.free_space();
  tracker.work(61);
  EXPECT_FALSE(app.state().reserve.spent());
  EXPECT_GT(app.state().reserve.held(), made / 2);
}

// One rule says whether a write failed for lack of room, for the texts the
// user sees and for the room the agent keeps on the disk: the error's own
// cause, else (SQLite's "disk I/O error" says nothing more) the free space.
TEST(FullDisk, OneRuleSaysWhetherTheDiskIsFull) {
  using store::SqliteError;
  using store::StoreError;
  FullDiskWorld world(kReserveBytes);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  const auto dir = world.disk.path() / "data";
  struct Case {
    StoreError error;
    bool when_full;
    bool with_room;
  };
  const std::vector<Case> cases = {
      {StoreError::sqlite(SqliteError{SQLITE_FULL, "database or disk is full"}), true, true},
      {StoreError::sqlite(SqliteError{SQLITE_IOERR_SHMSIZE, "disk I/O error", ENOSPC}), true, true},
      {StoreError::sqlite(SqliteError{SQLITE_IOERR_WRITE, "disk I/O error"}), true, false},
      {StoreError::sqlite(SqliteError{SQLITE_IOERR_WRITE, "disk I/O error", EIO}), true, false},
      {StoreError::sqlite(SqliteError{SQLITE_IOERR_WRITE, "disk I/O error", EACCES}), false, false},
      {StoreError::sqlite(SqliteError{SQLITE_READONLY, "readonly database"}), false, false},
      {StoreError::io(ENOSPC), true, true},
      {StoreError::io(EROFS), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(store::lacks_room(c.error, dir), c.with_room);
    world.disk.fill();
    EXPECT_EQ(store::lacks_room(c.error, dir), c.when_full);
    world.disk.free_space();
  }

  // The running agent: an I/O error on the full disk is the full disk.
  test::CommandFixture& app = *world.app;
  Tracker tracker(app);
  tracker.work(10);
  world.disk.fill();
  app.store().fail_next_writes(1'000'000, SQLITE_IOERR);
  tracker.work(60);
  ASSERT_GT(world.held(), 0u);
  const auto told = app.ui->events(std::string(events::kSaveFailed));
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().payload, "\"Tallyweave cannot save your tracked time: the disk is full\"");

  // The leaving path: an I/O error with room on the disk spends none of the
  // room kept there (more of it would not help).
  world.disk.free_space();
  const uint64_t kept = app.state().reserve.held();
  test::LogCapture log;
  const auto quit = app.invoke("quit_app");
  EXPECT_TRUE(quit.ok) << quit.error << " (sent from memory)";
  EXPECT_TRUE(log.find("[Store] event=reserve_used").empty());
  EXPECT_EQ(app.state().reserve.held(), kept);
  app.store().fail_next_writes(0, SQLITE_IOERR);
}

// The data directory of an earlier run on a disk that has filled up since:
// the database opens only once its shared-memory index can grow, which
// SQLite reports as a "disk I/O error". The user is told the disk is full,
// not sent to make a writable folder writable.
TEST(FullDisk, AStartOnAFullDiskSaysTheDiskIsFull) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the data directory needs root";
  test::TempDir work;
  SmallDisk disk(work.path() / "disk", "2m");
  if (!disk.mounted())
    GTEST_SKIP() << "cannot mount a tmpfs for the data directory: " << disk.why_not();
  const auto dir = disk.path() / "data";
  ASSERT_TRUE(store::SqliteStore::open(dir).ok());
  disk.fill();

  const auto opened = store::SqliteStore::open(dir);
  ASSERT_FALSE(opened.ok()) << "the database opened on a full disk";
  const std::string full =
      "The disk is full. Free some space on the disk that holds " + dir.string();
  const std::string text = startup::store_open_failure(dir, opened.error());
  EXPECT_NE(text.find(full), std::string::npos) << text;
  EXPECT_EQ(text.find("may not write"), std::string::npos) << text;

  // A failure that carries no cause: the free space of the disk decides.
  const auto bare =
      store::StoreError::sqlite(store::SqliteError{SQLITE_IOERR_WRITE, "disk I/O error"});
  EXPECT_NE(startup::store_open_failure(dir, bare).find(full), std::string::npos);
  disk.free_space();
  EXPECT_NE(startup::store_open_failure(dir, bare).find("may not write"), std::string::npos);
  EXPECT_TRUE(store::SqliteStore::open(dir).ok()) << "with room again the store opens";
}

// ---- the journal on a full disk, on tmpfs and on ext4 ----------------------------

using Fs = SmallDisk::Fs;

// The local id of the open session.
std::string open_session(test::CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  return rt->engine.session() != nullptr ? rt->engine.session()->local_session_id : "";
}

// The disk fills 40 s into a session whose row is stored, and stays full
// for 21 minutes more (a time log every five): at the end of the desktop
// session there is no room for a new file in the data directory, not even
// an empty one (no inode left; on ext4 also: no block for a new name in the
// directory). The service answers everything: it gets the whole session,
// and the next start, with room again, neither closes the session a second
// time nor sends it another end or a time log twice.
TEST(FullDisk, ADeliveryWhereNoNewFileFitsSendsTheSessionAndTheNextStartKeepsIt) {
  struct Case {
    Fs fs;
    const char* options;
    bool inodes;  // no inode left; else no room for a name in the directory
  };
  for (const Case c : {Case{Fs::Ext4, "", false}, Case{Fs::Ext4, "-N 48", true},
                       Case{Fs::Tmpfs, "nr_inodes=48", true}}) {
    FullDiskWorld world(std::nullopt, "8m", c.fs, c.options);
    SCOPED_TRACE(std::string(world.disk.fs_name()) +
                 (c.inodes ? ", no inode left" : ", no room for a new name"));
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(40);
    const auto data = world.disk.path() / "data";
    if (c.inodes) world.disk.take_inodes();
    world.disk.fill();
    if (!c.inodes) world.disk.fill_names(data);
    ASSERT_FALSE(SmallDisk::takes_a_new_name(data));
    tracker.work(21 * 60);
    ASSERT_GT(world.held(), 0u);

    test::LogCapture log;
    EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
    EXPECT_EQ(log.find("[Recovery] event=close_noted").size(), 1u);
    EXPECT_TRUE(log.find("[Recovery] event=close_note_failed").empty());
    EXPECT_EQ(log.find("[Store] event=sent_from_memory").size(), 1u);
    world.expect_session_covered(40 + 21 * 60);

    world.restart([&] {
      world.disk.free_space();
      world.disk.free_inodes();
    });
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
    EXPECT_TRUE(log.find("[Recovery] event=session_closed").empty()) << "closed a second time";
    world.upload();
    world.expect_session_covered(40 + 21 * 60);
    world.expect_nothing_left();
  }
}

// Every request to end a session the service got, whatever it answered;
// and what it got, by path and answer, on the output.
size_t stop_requests(FullDiskWorld& world) {
  size_t n = 0;
  std::map<std::string, size_t> seen;
  for (const auto& r : world.requests().value_or(json::Value::array())) {
    std::string path = r.value("path", "");
    if (path.ends_with(":stop")) path = "sessions/<id>:stop";
    if (r.value("method", "") != "POST") continue;
    ++seen[path + " " + std::to_string(r.value("status", 0))];
    if (path.ends_with(":stop")) ++n;
  }
  std::string text;
  for (const auto& [what, count] : seen) text += " " + what + " x" + std::to_string(count) + ";";
  std::printf("service requests:%s\n", text.c_str());
  return n;
}

// The user deletes the journal's file to free room while a session runs,
// and the disk fills again: no room for a new name (ext4), no inode left
// (ext4, tmpfs). 90 s later the desktop session ends. The journal is made
// anew at the next tick (before the disk fills, or after it from the room
// the deleted file gives back), so the close it notes is where the next
// start reads it: the service gets one end and each second once.
TEST(FullDisk, AJournalDeletedWhileTheAgentRunsStillKeepsTheClose) {
  struct Case {
    Fs fs;
    const char* options;
    bool inodes;  // no inode left; else no room for a name in the directory
    int ticks;    // ticks between the deletion and the disk filling up
  };
  for (const Case c : {Case{Fs::Ext4, "", false, 2}, Case{Fs::Ext4, "-N 48", true, 0},
                       Case{Fs::Tmpfs, "nr_inodes=48", true, 0}}) {
    FullDiskWorld world(std::nullopt, "8m", c.fs, c.options);
    SCOPED_TRACE(std::string(world.disk.fs_name()) +
                 (c.inodes ? ", no inode left" : ", no room for a new name"));
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(40);
    const auto data = world.disk.path() / "data";
    if (c.inodes) world.disk.take_inodes();
    test::LogCapture log;
    std::filesystem::remove(data / std::string(journal::kFileName));
    tracker.work(c.ticks);
    world.disk.fill();
    if (!c.inodes) world.disk.fill_names(data);
    ASSERT_FALSE(SmallDisk::takes_a_new_name(data));
    // A tick, which makes the journal anew if it was not yet; the disk then
    // fills again.
    tracker.work(2);
    world.disk.fill();
    ASSERT_FALSE(SmallDisk::takes_a_new_name(data));
    tracker.work(88);
    ASSERT_GT(world.held(), 0u) << log.all_text();

    EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
    EXPECT_EQ(log.find("[Recovery] event=close_noted").size(), 1u);
    EXPECT_TRUE(log.find("[Recovery] event=close_note_failed").empty());
    EXPECT_TRUE(std::filesystem::exists(data / std::string(journal::kFileName)));
    world.expect_session_covered(40 + c.ticks + 90);
    EXPECT_EQ(log.find("[Recovery] event=journal_lost").size(), 1u);

    world.restart([&] {
      world.disk.free_space();
      world.disk.free_inodes();
    });
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
    EXPECT_TRUE(log.find("[Recovery] event=session_closed").empty()) << "closed a second time";
    world.upload();
    world.expect_session_covered(40 + c.ticks + 90);
    world.expect_nothing_left();
    (void)stop_requests(world);
    EXPECT_EQ(world.refused(), "") << "a request went again with another body";
  }
}

// The agent starts on a nearly full disk, so its journal is made as small
// as its rule lets, and then tracks for twelve hours with the disk full at
// its fastest pace (the most memory keeps). The desktop session ends; the
// service takes the session's end and refuses its time logs at first.
// Whatever the journal could keep of it, the next start closes nothing
// twice and the service gets each second once, with nothing refused.
TEST(FullDisk, TwelveHoursOnAFullDiskCountEachSecondOnce) {
  FullDiskWorld world(std::nullopt, "16m");
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  world.restart_with_room(1700u << 10);
  world.track_always();
  const uint64_t slot = world.app->state().journal.slot_bytes();
  Tracker tracker(*world.app);
  tracker.work(40);
  world.disk.fill();
  // The fastest pace: another window every five seconds (an app-usage
  // interval each time the foreground is read).
  constexpr int kHours = 12;
  for (int step = 0; step < kHours * 3600 / 5; ++step) {
    {
      std::lock_guard lock(world.app->platform->mutex);
      world.app->platform->window =
          ForegroundWindow{step % 2 == 0 ? "editor" : "terminal", std::nullopt, std::nullopt};
    }
    tracker.work(5);
  }
  ASSERT_GT(world.held(), 0u);

  test::LogCapture log;
  world.fault({{"action", "fail"}, {"path", "tracker/time-logs"}, {"times", 2}});
  world.fault({{"action", "delay"}, {"ms", 50}});
  const auto before = world.request_ids("tracker/time-logs");
  const UtcTime signal_at =
      UtcTime::from_sys(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  (void)shutdown::close_session(world.app->state(), SIGTERM, 10s);
  // Nothing went during the run: all of it goes now, the session's end
  // first (each request answered 50 ms late).
  if (const auto ended = world.answered_at(":stop", signal_at)) {
    std::printf(
        "the end of the run: the session's end at the service %lld ms after the signal\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*ended - signal_at).count()));
  }
  std::printf("journal: slot %llu bytes for %d h on a full disk\n",
              static_cast<unsigned long long>(slot), kHours);
  // Each time log goes alone, as many as the bound lets through; the
  // journal keeps the others for the next start.
  auto sent = world.request_ids("tracker/time-logs");
  for (const auto& id : before) sent.erase(id);
  std::printf("the end of the run: %zu time-log requests\n", sent.size());

  world.restart([&] { world.disk.free_space(); });
  EXPECT_TRUE(log.find("[Recovery] event=close_note_not_applied").empty()) << log.all_text();
  world.upload();
  world.expect_session_covered(40 + kHours * 3600, true);
  world.expect_nothing_left();
  (void)stop_requests(world);
  EXPECT_EQ(world.refused(), "") << "a request went again with another body";
}

// Seconds the service's time logs cover, and of those, seconds covered
// more than once.
std::pair<int64_t, int64_t> seconds_covered(const json::Value& records) {
  const auto logs = spans(records["time_logs"], "start_ts", "end_ts");
  int64_t covered = 0;
  int64_t twice = 0;
  int64_t reach = std::numeric_limits<int64_t>::min();
  for (const auto& [from, to] : logs) {
    covered += to - from;
    if (from < reach) twice += std::min(reach, to) - from;
    reach = std::max(reach, to);
  }
  return {covered - twice, twice};
}

// The time logs the service holds never overlap: no second is counted twice.
void expect_no_second_twice(const json::Value& records) {
  EXPECT_EQ(seconds_covered(records).second, 0) << "time logs overlap: seconds counted twice";
}

// A session of 40 s stored and created at the service, then the disk full
// (the log's room given back first, so that the disk refuses the next
// writes).
void stored_then_full(FullDiskWorld& world, Tracker& tracker) {
  tracker.work(40);
  world.upload();
  ASSERT_EQ(world.records()["sessions"].size(), 1u);
  ASSERT_TRUE(world.app->store().checkpoint());
  world.disk.fill();
}

// A session stored 40 s in (or only started, the disk already full), then
// ten minutes on a full disk, then the end of the desktop session: what
// the disk cannot take goes to the service from memory, noted in the
// journal first. The journal is small (a nearly full disk), or cannot be
// written at all: then a session the disk held open keeps back from memory
// what the next start makes of the disk's row. Whether the service
// answered that delivery or the process was gone before its answers came,
// the next start, with room again, never makes a second session, never
// counts a second twice, and refuses nothing and gives nothing up.
TEST(FullDisk, WhateverTheJournalKeptTheNextStartMakesNoSecondSessionAndCountsNothingTwice) {
  struct Case {
    Fs fs;
    uint64_t free_kib;  // free when the journal is made, at the start
    bool journal;       // false: its file cannot be made at all
    bool created;       // the service created the session before the disk filled
    bool answered;      // else its answers are held and the process is gone
  };
  std::vector<Case> cases;
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const uint64_t free_kib : {72u, 200u, 900u}) {
      for (const bool created : {true, false}) {
        for (const bool answered : {true, false}) {
          cases.push_back({fs, free_kib, false, created, answered});
        }
      }
    }
    cases.push_back({fs, 200, true, true, true});
    cases.push_back({fs, 200, true, false, false});
  }
  for (const Case& c : cases) {
    const std::string name =
        std::string(c.fs == Fs::Tmpfs ? "tmpfs" : "ext4") + ", " + std::to_string(c.free_kib) +
        " KiB free" + (c.journal ? ", a journal" : ", no journal") +
        (c.created ? ", created before the disk filled" : ", created from memory") +
        (c.answered ? ", answered" : ", cut short");
    SCOPED_TRACE(name);
    FullDiskWorld world(std::nullopt, c.fs == Fs::Tmpfs ? "4m" : "16m", c.fs);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    const auto data = world.disk.path() / "data";
    world.restart([&] {
      const auto at = data / std::string(journal::kFileName);
      std::filesystem::remove(at);
      std::filesystem::remove(data / std::string(kReserveFileName));
      // A directory at the journal's name: no note can ever be kept.
      if (!c.journal) std::filesystem::create_directory(at);
      world.disk.fill();
      const auto filler = world.disk.path() / "filler";
      std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (c.free_kib << 10));
    });
    world.track_always();
    Tracker tracker(*world.app);
    int tracked = 0;
    if (c.created) {
      tracker.work(40);
      tracked = 40;
      world.upload();
      ASSERT_EQ(world.records()["sessions"].size(), 1u);
    }
    // The log's room given back first, so that the full disk refuses the
    // next writes rather than taking them into frames the log had.
    ASSERT_TRUE(world.app->store().with_connection([](store::Connection& conn) {
      (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      return store::StoreResult<void>{};
    }));
    world.disk.fill();
    tracker.work(10 * 60);
    tracked += 10 * 60;
    ASSERT_GT(world.held(), 0u);

    if (!c.answered) {
      world.fault({{"action", "hold"}, {"method", "POST"}, {"after_store", true}});
    }
    (void)shutdown::close_session(world.app->state(), SIGTERM, c.answered ? 10s : 3s);
    test::LogCapture log;
    world.restart([&] {
      world.clear_faults();
      world.control(HttpMethod::Post, "_dev/release");
      world.disk.free_space();
    });
    world.upload();

    const json::Value all = world.records();
    const auto [covered, twice] = seconds_covered(all);
    std::printf("%s: %zu session(s), %lld s covered, %lld s twice; 4xx: %s\n", name.c_str(),
                all["sessions"].size(), static_cast<long long>(covered),
                static_cast<long long>(twice), world.refused().c_str());
    ASSERT_EQ(all["sessions"].size(), 1u) << "a second session";
    expect_no_second_twice(all);
    // Cut short, the process gone before the service's answer to the
    // create, a session whose start the disk never took is unknown to the
    // next start: what lived only in memory is lost then, and the service
    // keeps the session it made without an end. The others end.
    if (!c.journal && c.created) {
      // The disk held the session open: its end and time as the disk had
      // them (the next start's close), nothing of what waited in memory,
      // which would have gone again under the same ids with other bodies.
      ASSERT_FALSE(all["sessions"][0]["ended_at"].is_null()) << "the session has no end";
      EXPECT_LE(covered, 40);
    } else if (c.answered) {
      world.expect_session_covered(tracked, true);
    } else if (all["sessions"][0]["ended_at"].is_null()) {
      EXPECT_TRUE(all["time_logs"].empty());
      EXPECT_FALSE(c.created);
    }
    world.expect_nothing_left();
    EXPECT_TRUE(log.find("[Outbox] event=session_stop_rejected").empty());
  }
}

// The time logs of one session as [start, end] seconds, with the end the
// service gave the session; none when it holds no such session.
struct AtTheService {
  size_t sessions = 0;
  std::optional<int64_t> started;
  std::optional<int64_t> ended;
  int64_t covered = 0;  // seconds, each once
  int64_t twice = 0;    // seconds in more than one time log
  int64_t reached = 0;  // where the last time log ends
  std::string refused;
};

AtTheService at_the_service(FullDiskWorld& world) {
  const json::Value all = world.records();
  AtTheService out;
  out.sessions = all["sessions"].size();
  if (out.sessions > 0) {
    out.started = secs_of(all["sessions"][0]["started_at"]);
    if (!all["sessions"][0]["ended_at"].is_null())
      out.ended = secs_of(all["sessions"][0]["ended_at"]);
  }
  std::tie(out.covered, out.twice) = seconds_covered(all);
  for (const auto& [from, to] : spans(all["time_logs"], "start_ts", "end_ts"))
    out.reached = std::max(out.reached, to);
  out.refused = world.refused();
  return out;
}

void print(const std::string& name, const AtTheService& a) {
  std::printf(
      "%s: %zu session(s), %lld s covered, %lld s twice, ends %lld s after its start, "
      "time to %lld s; 4xx: %s\n",
      name.c_str(), a.sessions, static_cast<long long>(a.covered), static_cast<long long>(a.twice),
      static_cast<long long>(a.ended.value_or(-1) - a.started.value_or(0)),
      static_cast<long long>(a.reached - a.started.value_or(0)), a.refused.c_str());
}

// After the next start's uploads: what the service holds, printed, with
// the one session it must be and no second of it twice.
AtTheService uploaded_once(FullDiskWorld& world, const std::string& name) {
  world.upload();
  const AtTheService a = at_the_service(world);
  print(name, a);
  EXPECT_EQ(a.sessions, 1u) << "a second session";
  EXPECT_EQ(a.twice, 0) << "time logs overlap: seconds counted twice";
  return a;
}

// Half an hour on a full disk while the service answers: what waits in
// memory is noted in the journal and goes to the service during the run,
// every flush pass, so that a kill (or a power cut) costs only the last
// half minute. The session was created before the disk filled, or its
// start was refused by the full disk. The next start has room: the service
// holds the one session and all but the last half minute of its time, each
// second once, ending no earlier than the time the service has of it.
// Without a journal, the next start closes a session the disk held open
// from what the disk holds, so nothing of its time goes from memory (it
// would go again under the same ids with other bodies): the service keeps
// it as the disk did. A session the disk never held goes whole.
TEST(FullDisk, WhatWaitsInMemoryReachesTheServiceDuringTheRunAndAKillCostsTheLastMinutes) {
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const bool stored : {true, false}) {
      for (const bool journal : {true, false}) {
        const std::string name =
            std::string(fs == Fs::Tmpfs ? "tmpfs" : "ext4") +
            (stored ? ", created before the disk filled" : ", its start refused by the full disk") +
            (journal ? ", a journal" : ", no journal");
        SCOPED_TRACE(name);
        FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs);
        if (!world.skip.empty()) GTEST_SKIP() << world.skip;
        if (!journal) {
          world.restart_without_journal();
          world.track_always();
        }
        Tracker tracker(*world.app);
        int tracked = 0;
        if (stored) {
          tracker.work(40);
          tracked = 40;
          world.upload();
          ASSERT_EQ(world.records()["sessions"].size(), 1u);
        }
        ASSERT_TRUE(world.app->store().checkpoint());
        world.disk.fill();
        // The flush loop's pace while records wait: a pass every 30 s.
        constexpr int kMinutes = 30;
        for (int half = 0; half < kMinutes * 2; ++half) {
          tracker.work(30);
          runtime::flush_pass(world.app->state());
        }
        // The kill comes between two passes.
        tracker.work(20);
        tracked += kMinutes * 60 + 20;
        ASSERT_GT(world.held(), 0u);
        EXPECT_EQ(world.records()["sessions"].size(), 1u)
            << "the session did not reach the service during the run";

        test::LogCapture log;
        world.kill([&] { world.disk.free_space(); });
        const AtTheService a = uploaded_once(world, name);
        if (journal) {
          EXPECT_GE(a.covered, tracked - 30) << "more than the last half minute lost";
          ASSERT_TRUE(a.ended) << "the session has no end";
          EXPECT_GE(*a.ended, a.reached) << "the session ends before the time the service has";
        } else if (stored) {
          // Its time up to the last mark the disk took, and its end there.
          EXPECT_EQ(a.covered, 30);
          ASSERT_TRUE(a.ended) << "the session has no end";
        } else {
          // What went is kept; the time of the open segment (up to five
          // minutes between checkpoints) was only in memory.
          EXPECT_GE(a.covered, tracked - 30 - 300) << "more than the open segment lost";
        }
        world.expect_nothing_left();
        EXPECT_TRUE(log.find("[Outbox] event=session_stop_rejected").empty());
      }
    }
  }
}

// A session of 40 s stored and created at the service, then five and a
// half minutes on a full disk: its checkpoint's time log waits in memory.
void stored_then_a_checkpoint_on_a_full_disk(FullDiskWorld& world, Tracker& tracker) {
  stored_then_full(world, tracker);
  tracker.work(5 * 60 + 30);
  ASSERT_GT(world.held(), 0u);
}

// The user quits while a delivery from memory during the run waits for
// the service (its first request held): the delivery gives way at once,
// and the quit sends what waits itself, within its own bound, instead of
// waiting for the other and being put off. What went twice went under
// the same request id with the same body.
TEST(FullDisk, AQuitDuringADeliveryWhileTheDiskIsFullGoesFirst) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  stored_then_a_checkpoint_on_a_full_disk(world, tracker);
  if (HasFatalFailure()) return;

  world.fault({{"action", "hold"}, {"method", "POST"}, {"times", 1}});
  std::thread during([&] { runtime::flush_pass(world.app->state()); });
  ASSERT_TRUE(test::eventually([&] { return world.held_requests() > 0; }, 60s));
  test::LogCapture log;
  const auto quit = world.app->invoke("quit_app");
  during.join();
  EXPECT_TRUE(quit.ok) << quit.error;
  EXPECT_TRUE(log.find("[Store] event=send_from_memory_busy").empty()) << log.all_text();
  EXPECT_EQ(log.find("[Store] event=sent_from_memory").size(), 1u) << log.all_text();

  world.control(HttpMethod::Post, "_dev/release");
  world.restart([&] { world.disk.free_space(); });
  world.upload();
  world.expect_session_covered(40 + 5 * 60 + 30, true);
  world.expect_nothing_left();
  EXPECT_EQ(world.refused(), "") << "a request went again with another body";
}

// Deliveries during the run whose requests the service never answered
// (the connection dropped: the first after the service took it, the
// second before), then a kill: the next start sends each of those
// requests again as it went, and what never went as the run would have.
// Grouped anew under the first one's id, the later time logs would be
// taken for a repeat of it with another body and never reach the service.
TEST(FullDisk, RequestsLeftUnansweredDuringTheRunGoAgainAsTheyWentAfterAKill) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  stored_then_a_checkpoint_on_a_full_disk(world, tracker);
  if (HasFatalFailure()) return;
  world.fault({{"action", "drop"}, {"path", "tracker/time-logs"}, {"after_store", true}});
  runtime::flush_pass(world.app->state());
  world.clear_faults();
  ASSERT_EQ(world.records()["time_logs"].size(), 1u);
  tracker.work(5 * 60);  // another checkpoint
  world.fault({{"action", "drop"}, {"path", "tracker/time-logs"}});
  runtime::flush_pass(world.app->state());
  ASSERT_EQ(world.records()["time_logs"].size(), 1u);
  tracker.work(20);

  test::LogCapture log;
  world.kill([&] {
    world.clear_faults();
    world.disk.free_space();
  });
  world.upload();
  EXPECT_TRUE(log.find("[Outbox] event=already_known").empty()) << log.all_text();
  EXPECT_EQ(world.refused(), "") << "a request went again with another body";
  const AtTheService a = at_the_service(world);
  print("two deliveries unanswered, then a kill", a);
  EXPECT_EQ(a.sessions, 1u);
  EXPECT_EQ(a.twice, 0);
  // The kill costs no more than the last seconds after the second
  // checkpoint.
  EXPECT_GE(a.covered, 40 + 5 * 60 + 30 + 5 * 60 - 5) << "time logs that went unanswered are lost";
  world.expect_nothing_left();
}

// The disk fills while a session runs and the service answers, and for
// minutes nothing the engine records waits in memory: only how far the
// session's time reached, which the crash-recovery marks the disk refuses
// would say. That is noted in the journal every half minute, so that a
// kill costs the session no more than the last half minute: one always
// on, killed before the first checkpoint after the disk filled, and one
// started by hand, killed minutes after its last activity interval went
// from memory.
TEST(FullDisk, AKillBeforeAnythingWaitsInMemoryCostsOnlyTheLastHalfMinute) {
  constexpr char kTask[] = "cd18d246-e245-46fa-9f48-189b8c552999";
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const bool always_on : {true, false}) {
      const std::string name =
          std::string(fs == Fs::Tmpfs ? "tmpfs" : "ext4") +
          (always_on ? ", always on, killed before its checkpoint"
                     : ", started by hand, killed minutes after its last delivery");
      SCOPED_TRACE(name);
      FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs);
      if (!world.skip.empty()) GTEST_SKIP() << world.skip;
      world.track_always(always_on);
      world.activity_every(600);
      if (!always_on) {
        ASSERT_TRUE(world.app->invoke("start_task", {{"taskId", kTask}, {"comment", nullptr}}).ok);
      }
      Tracker tracker(*world.app);
      test::LogCapture log;
      stored_then_full(world, tracker);
      if (HasFatalFailure()) return;
      // Always on: four and a half minutes, the checkpoint at five not
      // reached. By hand: fourteen minutes, the activity interval that
      // closed at ten gone from memory.
      const int halves = always_on ? 7 : 26;
      for (int half = 0; half < halves; ++half) {
        tracker.work(30);
        runtime::flush_pass(world.app->state());
      }
      if (always_on) {
        EXPECT_EQ(world.held(), 0u) << "a record waited: not the case to test";
      }
      const auto refused = log.find("[Store] event=write_failed");
      ASSERT_FALSE(refused.empty());
      EXPECT_EQ(refused.front().field("kind"), "marks");
      // The kill comes between two passes.
      tracker.work(20);
      const int tracked = 40 + halves * 30 + 20;

      world.kill([&] { world.disk.free_space(); });
      const AtTheService a = uploaded_once(world, name);
      EXPECT_GE(a.covered, tracked - 30) << "more than the last half minute lost";
      ASSERT_TRUE(a.ended) << "the session has no end";
      EXPECT_EQ(*a.ended - *a.started, a.reached - *a.started);
      world.expect_nothing_left();
    }
  }
}

// A checkpoint's time log waits in memory, and the delivery that first
// sends it comes 30 s later (the flush loop's pace), or 270 s later (the
// service out of reach until then, its time noted meanwhile): the service
// stores the request but holds its answer, and the process is killed. The
// next start sends that request again as it went (a repeat the service
// recognises) and the close of the session from the checkpoint on under an
// id nothing used: nothing refused, nothing lost but the last moment. The
// same on the smallest journal, nearly full after hours out of reach.
TEST(FullDisk, AKillWhileTheServiceHoldsADeliverysAnswerCostsOnlyTheLastMoment) {
  struct Case {
    std::string name;
    int delivered_after;  // seconds after the checkpoint
    int hours_before;     // out of reach this long first, on the smallest journal
  };
  const std::vector<Case> cases = {
      {"delivered 30 s after the checkpoint", 30, 0},
      {"delivered 270 s after the checkpoint, out of reach until then", 270, 0},
      {"the same on the smallest journal after two and a half hours out of reach", 270, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullDiskWorld world(std::nullopt, c.hours_before > 0 ? "16m" : "4m");
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    if (c.hours_before > 0) {
      world.restart_with_smallest_journal();
      if (HasFatalFailure()) return;
    }
    Tracker tracker(*world.app);
    stored_then_full(world, tracker);
    if (HasFatalFailure()) return;
    int tracked = 40;
    // The service out of reach: its health check fails, nothing is sent.
    const auto out_of_reach = [&](int secs) {
      world.fault({{"action", "fail"}, {"path", "health"}});
      for (int half = 0; half < secs / 30; ++half) {
        tracker.work(30);
        runtime::flush_pass(world.app->state());
      }
      tracked += secs / 30 * 30;
      world.clear_faults();
    };
    if (c.hours_before > 0) out_of_reach(c.hours_before * 3600 + 1800);
    // To the next checkpoint, five minutes into the session's segment (its
    // tick the last).
    const int to_checkpoint = 300 - tracked % 300 + 1;
    tracker.work(to_checkpoint);
    tracked += to_checkpoint;
    ASSERT_GT(world.held(), 0u);
    if (c.delivered_after > 30) {
      out_of_reach(c.delivered_after);
    } else {
      tracker.work(c.delivered_after);
      tracked += c.delivered_after;
    }

    world.fault(
        {{"action", "hold"}, {"path", "tracker/time-logs"}, {"after_store", true}, {"times", 1}});
    std::thread during([&] { runtime::flush_pass(world.app->state()); });
    if (!test::eventually([&] { return world.held_requests() > 0; }, 60s)) {
      world.control(HttpMethod::Post, "_dev/release");
      during.join();
      FAIL() << "the checkpoint's request never went";
    }
    world.kill(
        [&] {
          world.clear_faults();
          world.control(HttpMethod::Post, "_dev/release");
          world.disk.free_space();
        },
        std::nullopt, {}, &during);
    const AtTheService a = uploaded_once(world, c.name);
    ASSERT_TRUE(a.ended) << "the session has no end";
    // The note before the delivery reached the last second with activity.
    EXPECT_GE(*a.ended - *a.started, tracked - 1) << "its end is early";
    EXPECT_EQ(a.reached, *a.ended);
    EXPECT_GE(a.covered, tracked - 1) << "time lost";
    world.expect_nothing_left();
  }
}

// How the sessions of a long stretch on a full disk follow each other.
enum class Sessions {
  ByHand,           // each stopped by hand with a comment, the next started at once
  AlwaysOnPausing,  // always on, each paused with a comment and resumed half a minute later
};

// The service's sessions: how many, how many it holds open, and which of
// the ended ones (their places in its list) have time logs that do not run
// from the start to the end without a gap or an overlap.
struct SessionsAtTheService {
  size_t all = 0;
  size_t open = 0;
  std::string not_covered;
};

SessionsAtTheService sessions_at_the_service(const json::Value& records) {
  std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> logs;
  for (const auto& r : records["time_logs"]) {
    logs[json::compact(r["session_id"])].emplace_back(secs_of(r["payload"]["start_ts"]),
                                                      secs_of(r["payload"]["end_ts"]));
  }
  SessionsAtTheService out;
  for (const auto& s : records["sessions"]) {
    ++out.all;
    if (s["ended_at"].is_null()) {
      ++out.open;
      continue;
    }
    auto& list = logs[json::compact(s["id"])];
    std::sort(list.begin(), list.end());
    int64_t reach = secs_of(s["started_at"]);
    bool whole = !list.empty();
    for (const auto& [from, to] : list) {
      whole = whole && from == reach;
      reach = to;
    }
    if (!whole || reach != secs_of(s["ended_at"])) out.not_covered += std::to_string(out.all) + " ";
  }
  return out;
}

// The smallest journals (slots of 8 and of 16 KiB, as a disk with 120 and
// 300 KiB free beside the database makes them), on tmpfs and on ext4, and
// forty sessions of two minutes on a full disk while the service answers,
// each sent from memory during the run (a pass every 30 s); then a 41st,
// past its five-minute checkpoint, killed 20 s after a note. The notes of
// sessions the service has whole are of no use to the next start and never
// crowd the open session's out: every note is kept, the service ends every
// session (the last where its note said its time reached) and holds all but
// the last half minute, each second once, refusing nothing.
void sessions_on_a_small_journal_then_a_kill(Sessions how, uint64_t free_kib, uint64_t slot_kib) {
  constexpr char kTask[] = "cd18d246-e245-46fa-9f48-189b8c552999";
  constexpr int kSessions = 40;
  const bool by_hand = how == Sessions::ByHand;
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    const std::string name = std::string(fs == Fs::Tmpfs ? "tmpfs" : "ext4") + ", " +
                             std::to_string(slot_kib) + " KiB slots" +
                             (by_hand ? ", by hand" : ", always on with pauses");
    SCOPED_TRACE(name);
    FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    world.restart_with_slots(free_kib << 10, slot_kib << 10);
    if (::testing::Test::HasFatalFailure()) return;
    world.track_always(!by_hand);
    world.let_pause();
    ASSERT_TRUE(world.app->store().checkpoint());
    world.disk.fill();

    test::LogCapture log;
    Tracker tracker(*world.app);
    // The flush loop's pace while records wait: a pass every 30 s.
    const auto half_minutes = [&](int halves) {
      for (int half = 0; half < halves; ++half) {
        tracker.work(30);
        runtime::flush_pass(world.app->state());
      }
    };
    int tracked = 0;
    int first_refused = 0;  // the session during which the journal first refused a note
    for (int n = 1; n <= kSessions + 1; ++n) {
      if (by_hand) {
        const auto started =
            world.app->invoke("start_task", {{"taskId", kTask}, {"comment", nullptr}});
        ASSERT_TRUE(started.ok) << started.error;
      } else if (n > 1) {
        ASSERT_TRUE(world.app->invoke("resume_tracking").ok);
      }
      if (n <= kSessions) {
        half_minutes(4);
        tracked += 120;
        const auto stopped =
            world.app->invoke("stop_task", {{"comment", "session " + std::to_string(n)}});
        ASSERT_TRUE(stopped.ok) << stopped.error;
        if (!by_hand) half_minutes(1);
      } else {
        // Past the five-minute checkpoint, whose time log goes from
        // memory; the kill comes between two passes.
        half_minutes(12);
        tracker.work(20);
        tracked += 380;
      }
      if (first_refused == 0 && !log.find("[Recovery] event=close_note_failed").empty())
        first_refused = n;
    }
    ASSERT_GT(world.held(), 0u);

    world.kill([&] { world.disk.free_space(); });
    world.upload();
    const json::Value all = world.records();
    const auto [covered, twice] = seconds_covered(all);
    const SessionsAtTheService sessions = sessions_at_the_service(all);
    std::printf(
        "%s: note refused from session %s; service: %zu session(s), %zu open, %lld of %d s "
        "covered, %lld s twice, sessions not covered by their time logs: [%s], %zu requests; "
        "4xx: %s\n",
        name.c_str(), first_refused > 0 ? std::to_string(first_refused).c_str() : "none",
        sessions.all, sessions.open, static_cast<long long>(covered),
        tracked, static_cast<long long>(twice), sessions.not_covered.c_str(), world.all_posts(),
        world.refused().c_str());
    EXPECT_EQ(first_refused, 0) << "[Recovery] event=close_note_failed";
    EXPECT_EQ(sessions.all, static_cast<size_t>(kSessions + 1));
    EXPECT_EQ(sessions.open, 0u) << "sessions left open at the service";
    EXPECT_EQ(sessions.not_covered, "") << "sessions whose time logs leave a gap or overlap";
    EXPECT_EQ(twice, 0) << "time logs overlap: seconds counted twice";
    EXPECT_GE(covered, tracked - 30) << "more than the last half minute lost";
    EXPECT_EQ(world.refused(), "");
    world.expect_nothing_left();
  }
}

TEST(FullDisk, FortySessionsByHandLeaveEightKiBSlotsRoomForTheOpenOne) {
  sessions_on_a_small_journal_then_a_kill(Sessions::ByHand, 120, 8);
}

TEST(FullDisk, FortySessionsByHandLeaveSixteenKiBSlotsRoomForTheOpenOne) {
  sessions_on_a_small_journal_then_a_kill(Sessions::ByHand, 300, 16);
}

TEST(FullDisk, FortySessionsAlwaysOnWithPausesLeaveEightKiBSlotsRoomForTheOpenOne) {
  sessions_on_a_small_journal_then_a_kill(Sessions::AlwaysOnPausing, 120, 8);
}

TEST(FullDisk, FortySessionsAlwaysOnWithPausesLeaveSixteenKiBSlotsRoomForTheOpenOne) {
  sessions_on_a_small_journal_then_a_kill(Sessions::AlwaysOnPausing, 300, 16);
}

// One queue, activity logs, is answered 503 for an hour (and for twelve)
// while the disk is full and the service takes everything else, a flush
// pass every 30 s: what waits in memory of it is tried no more often than
// its back-off lets the store's passes try it (with room, the same hour
// gives the store's passes as many tries, printed). And nothing of it is
// lost: once the disk and the service take it, it all arrives.
TEST(FullDisk, AQueueTheServiceRefusesForHoursIsTriedFromMemoryOnlyAsItsBackOffAllows) {
  // The most tries the back-off allows in `secs`: each wait at its shortest.
  const auto most_tries = [](int64_t secs) {
    int64_t at = 0;
    size_t tries = 0;
    for (uint32_t failures = 1; at <= secs; ++failures) {
      ++tries;
      at += time::whole_secs(flusher::backoff_delay(failures, 0.0));
    }
    return tries;
  };
  for (const auto& [full, hours] : {std::pair{false, 1}, std::pair{true, 1}, std::pair{true, 12}}) {
    const std::string name =
        std::to_string(hours) + " h" + (full ? " on a full disk" : " with room");
    SCOPED_TRACE(name);
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(40);
    world.upload();
    if (full) {
      ASSERT_TRUE(world.app->store().checkpoint());
      world.disk.fill();
    }
    world.fault({{"action", "fail"}, {"path", "tracker/activity-logs"}, {"status", 503}});
    for (int half = 0; half < hours * 120; ++half) {
      tracker.work(30);
      runtime::flush_pass(world.app->state());
    }
    const size_t tries = world.posts("tracker/activity-logs", true);
    std::printf("%s: %zu tries of the refused queue (the back-off allows %zu at most)\n",
                name.c_str(), tries, most_tries(int64_t{hours} * 3600));
    EXPECT_LE(tries, most_tries(int64_t{hours} * 3600));
    EXPECT_GT(world.posts("tracker/time-logs"), 0u) << "the other queues went on";

    world.clear_faults();
    world.disk.free_space();
    tracker.work(2);
    EXPECT_EQ(world.held(), 0u);
    world.upload();
    world.expect_nothing_left();
  }
}

// The next start is in another time zone (a laptop that crossed one, or a
// changed setting), whose midnight falls inside the stretch the store
// holds of a session. That session was stored and created at the service,
// then ten minutes went by on a full disk, and the end of the desktop
// session sent its time from memory, answered or cut short (the service
// keeps the requests; its answers are held and the process is gone). The
// next start makes again exactly what the journal noted, cut where this
// run cut it, whatever its own midnight: no second is counted twice, and
// nothing goes again with another body. Without a journal, nothing of the
// session's time went from memory, and the next start closes it from its
// stored mark. An always-on session (a checkpoint every five minutes) and
// one started by hand (none).
TEST(FullDisk, ANextStartInAnotherTimeZoneCountsNothingTwice) {
  // Local midnight in Pacific/Chatham (UTC+13:45 in March) is 10:15Z, 15
  // minutes after the clock's first moment.
  const auto chatham = TimeZone::locate("Pacific/Chatham");
  ASSERT_TRUE(chatham);
  constexpr char kTask[] = "cd18d246-e245-46fa-9f48-189b8c552999";
  struct Case {
    Fs fs;
    bool always_on;
    bool answered;
    bool journal;
  };
  std::vector<Case> cases;
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const bool always_on : {true, false}) {
      for (const bool answered : {true, false}) {
        for (const bool journal : {true, false})
          cases.push_back({fs, always_on, answered, journal});
      }
    }
  }
  for (const auto& [fs, always_on, answered, journal] : cases) {
    const std::string name = std::string(fs == Fs::Tmpfs ? "tmpfs" : "ext4") +
                             (always_on ? ", always on" : ", started by hand") +
                             (answered ? ", answered" : ", cut short") +
                             (journal ? ", a journal" : ", no journal");
    SCOPED_TRACE(name);
    FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    if (!journal) world.restart_without_journal();
    world.track_always(always_on);
    // The session begins 20 s before that midnight.
    world.app->clock->advance(std::chrono::minutes(14) + std::chrono::seconds(40));
    if (!always_on) {
      ASSERT_TRUE(world.app->invoke("start_task", {{"taskId", kTask}, {"comment", nullptr}}).ok);
    }
    Tracker tracker(*world.app);
    tracker.work(40);
    world.upload();
    ASSERT_EQ(world.records()["sessions"].size(), 1u);
    ASSERT_TRUE(world.app->store().checkpoint());
    world.disk.fill();
    tracker.work(10 * 60);
    ASSERT_GT(world.held(), 0u);
    if (!answered) {
      world.fault({{"action", "hold"}, {"method", "POST"}, {"after_store", true}});
    }
    (void)shutdown::close_session(world.app->state(), SIGTERM, answered ? 10s : 3s);
    world.restart(
        [&] {
          world.clear_faults();
          world.control(HttpMethod::Post, "_dev/release");
          world.disk.free_space();
        },
        std::nullopt, *chatham);
    const AtTheService a = uploaded_once(world, name);
    // With a journal the service has it all, whatever came of its
    // answers; without one, what the disk held (up to the last stored
    // mark).
    if (journal) {
      EXPECT_EQ(a.covered, 40 + 10 * 60) << "the service kept what went";
    } else {
      EXPECT_EQ(a.covered, 30);
    }
    world.expect_nothing_left();
  }
}

// Session A is stored and created, the disk fills, and the run ends on the
// full disk: killed, or at the end of the desktop session with A's end
// answered and its time logs refused. There is no journal. The next start
// finds the disk still full, so A's close cannot be written; the user
// frees room in that run and works five minutes (session B), and that run
// is killed. The start after it has room. A ends where the run it belongs
// to left it, never over B's time: two sessions, each second once.
TEST(FullDisk, ACrashLeftSessionTheDiskCouldNotCloseEndsWhereItsOwnRunLeftIt) {
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const bool killed : {true, false}) {
      const std::string name = std::string(fs == Fs::Tmpfs ? "tmpfs" : "ext4") +
                               (killed ? ", killed" : ", SIGTERM with the stop answered");
      SCOPED_TRACE(name);
      FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs);
      if (!world.skip.empty()) GTEST_SKIP() << world.skip;
      world.restart_without_journal();
      world.track_always();
      Tracker(*world.app).work(40);
      world.upload();
      ASSERT_EQ(world.records()["sessions"].size(), 1u);
      ASSERT_TRUE(world.app->store().checkpoint());
      world.disk.fill();
      Tracker(*world.app).work(5 * 60 + 30);  // a checkpoint: its time log waits
      ASSERT_GT(world.held(), 0u);

      // The next start opens its database (a killed run leaves its files,
      // and the room they need), and finds the disk full.
      const auto filler = world.disk.path() / "filler";
      const auto room_to_open = [&] {
        std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (256u << 10));
      };
      const auto refill = [&] {
        ASSERT_TRUE(world.app->store().checkpoint());
        world.disk.fill();
      };
      test::LogCapture log;
      if (killed) {
        world.kill(room_to_open, std::nullopt, refill);
      } else {
        world.fault({{"action", "fail"}, {"path", "tracker/time-logs"}});
        (void)shutdown::close_session(world.app->state(), SIGTERM, 10s);
        world.restart(
            [&] {
              world.clear_faults();
              room_to_open();
            },
            std::nullopt, std::nullopt, refill);
      }
      EXPECT_TRUE(log.find("[Recovery] event=session_closed").empty()) << "the disk took it";
      // The next start, on the still-full disk, with a clock an hour on.
      world.app->clock->advance(1h);
      world.track_always();
      Tracker next(*world.app);
      next.work(5);
      world.disk.free_space();
      next.work(5 * 60);
      EXPECT_EQ(world.held(), 0u);
      world.kill([&] { world.disk.free_space(); });
      world.upload();

      const AtTheService a = at_the_service(world);
      print(name, a);
      ASSERT_EQ(a.sessions, 2u);
      EXPECT_EQ(a.twice, 0) << "A's close runs over B's time";
      const json::Value all = world.records();
      const auto first_end = secs_of(all["sessions"][0]["ended_at"]);
      EXPECT_LE(first_end, secs_of(all["sessions"][1]["started_at"]));
      world.expect_nothing_left();
    }
  }
}

// The smallest journal (two slots of 8 KiB) and a long stretch on a full
// disk: at the end of the desktop session nothing reaches the service
// (it fails every request), so what went nowhere lives only in the
// journal's note, which cannot hold all of the session's time logs. It
// keeps what fits: the session's end, then its time from its start for as
// long as the room lasts, with no hole. The next start, with room, gives
// the service that end and that time, each second once.
TEST(FullDisk, WhatDoesNotFitTheSmallestJournalKeepsTheEndAndTheTimeFromTheStart) {
  for (const int minutes : {180, 12 * 60}) {
    SCOPED_TRACE(std::to_string(minutes) + " min");
    FullDiskWorld world(std::nullopt, "16m");
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    world.restart_with_smallest_journal();
    if (HasFatalFailure()) return;
    Tracker tracker(*world.app);
    stored_then_full(world, tracker);
    if (HasFatalFailure()) return;
    tracker.work(minutes * 60);
    ASSERT_GT(world.held(), 0u);

    world.fault({{"action", "fail"}, {"method", "POST"}});
    test::LogCapture log;
    (void)shutdown::close_session(world.app->state(), SIGTERM, 3s);
    EXPECT_EQ(log.find("[Recovery] event=close_note_cut").size(), 1u) << log.all_text();
    EXPECT_TRUE(log.find("[Recovery] event=close_note_failed").empty()) << log.all_text();
    world.restart([&] {
      world.clear_faults();
      world.disk.free_space();
    });
    const AtTheService a =
        uploaded_once(world, std::to_string(minutes) + " min on the smallest journal");
    ASSERT_EQ(a.sessions, 1u);
    ASSERT_TRUE(a.ended) << "the session's end was not kept";
    EXPECT_EQ(*a.ended - *a.started, 40 + minutes * 60);
    // From the session's start, without a hole: a stretch of it.
    EXPECT_EQ(a.covered, a.reached - *a.started) << "a hole in the time kept";
    EXPECT_GT(a.covered, 2 * 3600) << "less of the time than the journal holds";
    world.expect_nothing_left();
  }
}

// Twelve hours on a full disk while the service answers: what waits in
// memory goes during the run, so the end of the desktop session has
// little left to send, as few requests after twelve hours as after one,
// its session's end first. (The time from the signal to that end at the
// service, each request answered 50 ms late, is printed.)
TEST(FullDisk, TheEndOfARunSendsAFewRequestsHoweverLongTheDiskWasFull) {
  std::map<int, size_t> at_the_end;
  for (const int hours : {1, 12}) {
    SCOPED_TRACE(std::to_string(hours) + " h");
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(40);
    world.upload();
    ASSERT_TRUE(world.app->store().checkpoint());
    world.disk.fill();
    // The fastest pace (another window every five seconds), and a flush
    // pass every 30 s.
    for (int step = 0; step < hours * 3600 / 5; ++step) {
      {
        std::lock_guard lock(world.app->platform->mutex);
        world.app->platform->window =
            ForegroundWindow{step % 2 == 0 ? "editor" : "terminal", std::nullopt, std::nullopt};
      }
      tracker.work(5);
      if (step % 6 == 5) runtime::flush_pass(world.app->state());
    }
    ASSERT_GT(world.held(), 0u);
    const size_t before = world.all_posts();
    world.fault({{"action", "delay"}, {"ms", 50}});
    const UtcTime signal_at =
        UtcTime::from_sys(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
    EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 60s));
    at_the_end[hours] = world.all_posts() - before;
    const auto ended = world.answered_at(":stop", signal_at);
    std::printf(
        "%d h on a full disk: the end of the run made %zu requests; its end at the "
        "service %lld ms after the signal (each request 50 ms late)\n",
        hours, at_the_end[hours],
        ended ? static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>((*ended - signal_at))
                        .count())
              : -1LL);
    world.clear_faults();
    world.restart([&] { world.disk.free_space(); });
    world.upload();
    world.expect_session_covered(40 + hours * 3600, true);
    world.expect_nothing_left();
    EXPECT_EQ(world.refused(), "");
  }
  EXPECT_EQ(at_the_end[12], at_the_end[1]) << "the end of the run grows with the hours";
  EXPECT_LE(at_the_end[12], 8u);
}

// A journal as an earlier version made it on a disk with little room (two
// slots of 8 KiB) holds the close of a session that went from memory at
// the end of a run on a full disk. The next start finds the disk still
// full, and the process is killed before it has room; the start after
// that has room. The note is never cut to make room for a larger journal:
// the service gets the session's end once and each second once.
TEST(FullDisk, AnEarlierSmallJournalOnAStillFullDiskKeepsItsCloseThroughACrash) {
  FullDiskWorld world(std::nullopt, "8m");
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  const auto file = world.disk.path() / "data" / std::string(journal::kFileName);
  Tracker tracker(*world.app);
  tracker.work(40);
  ASSERT_TRUE(world.app->store().with_connection([](store::Connection& conn) {
    (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return store::StoreResult<void>{};
  }));
  world.disk.fill();
  tracker.work(90);
  ASSERT_GT(world.held(), 0u);
  test::LogCapture log;
  EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
  ASSERT_EQ(log.find("[Recovery] event=close_noted").size(), 1u);

  world.restart([&] {
    // What the earlier version's file holds: the note in the first of two
    // slots of 8 KiB.
    std::filesystem::resize_file(file, 16u << 10);
    // Whatever room the run's end gave back is taken again, but for what
    // the database needs to open: not the room of a larger journal.
    world.disk.fill();
    const auto filler = world.disk.path() / "filler";
    std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - (96u << 10));
  });
  EXPECT_EQ(std::filesystem::file_size(file), 16u << 10) << "the earlier journal was cut";
  Tracker(*world.app).work(70);
  // Killed on the still-full disk; the next start has room.
  world.restart([&] { world.disk.free_space(); });
  world.upload();
  const json::Value all = world.records();
  const auto [covered, twice] = seconds_covered(all);
  std::printf("earlier journal: %zu session(s), %lld s covered, %lld s twice; 4xx: %s\n",
              all["sessions"].size(), static_cast<long long>(covered),
              static_cast<long long>(twice), world.refused().c_str());
  world.expect_session_covered(40 + 90);
  world.expect_nothing_left();
  EXPECT_EQ(world.refused(), "") << "a request went again with another body";
}

// What each case does once a quit on a full disk was cut short and the
// disk took part of what came back.
enum class Then {
  Signal,          // the desktop session ends (SIGTERM)
  RoomAndAPass,    // the disk has room, and a pass runs before the rest is written
  EndOnAFullDisk,  // the run ends with the disk full again; the next start has room
};

// A quit is cut short: the disk is full, and the service keeps the first
// time log of the session (of two, a checkpoint's and the stop's, each in
// a request of its own) but its answer is held past the quit's bound. The
// disk then takes part of what came back, a few kilobytes at a time: the
// first time log is stored, the stop still waits. Whatever comes next, the service holds the
// session once, covered by its time logs without a gap or an overlap (activity logs without an
// overlap), each request it may have had repeated only as it was, and nothing refused.
void a_quit_cut_short_then_a_partial_write(Fs fs, Then then) {
  FullDiskWorld world(std::nullopt, "8m", fs);
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  tracker.work(40);
  // The log holds nothing whose room a fold could give back: the disk
  // takes back what waits only as the test gives it room.
  ASSERT_TRUE(world.app->store().checkpoint());
  world.disk.fill();
  tracker.work(5 * 60 + 30);  // a checkpoint at five minutes: two time logs wait
  const std::string session = open_session(*world.app);
  ASSERT_FALSE(session.empty());
  // Every try within the quit's bound is stored, its answer held.
  world.fault(
      {{"action", "hold"}, {"path", "tracker/time-logs"}, {"after_store", true}, {"times", 5}});
  const auto put_off = world.app->invoke("quit_app");
  ASSERT_FALSE(put_off.ok);
  // The first went, and the service kept it: its answer is held.
  ASSERT_EQ(world.records()["time_logs"].size(), 1u) << "the request was kept";
  world.clear_faults();
  world.control(HttpMethod::Post, "_dev/release");

  const std::string time_logs =
      "SELECT COUNT(*) FROM outbox_items WHERE type = 'time_log' AND local_session_id = '" +
      session + "'";
  ASSERT_TRUE(world.give_room_until(tracker, [&] { return world.count(time_logs) > 0; }));
  ASSERT_EQ(world.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL AND local_id = '" +
                        session + "'"),
            1)
      << "the stop was written with the first time log: no partial write to test";

  // What the disk with room again does.
  std::optional<test::LogCapture> log;
  switch (then) {
    case Then::Signal:
      EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
      world.restart([&] {
        world.disk.free_space();
        log.emplace();
      });
      break;
    case Then::RoomAndAPass:
      world.disk.free_space();
      log.emplace();
      runtime::flush_pass(world.app->state());
      tracker.work(2);
      EXPECT_EQ(world.held(), 0u);
      break;
    case Then::EndOnAFullDisk:
      world.disk.fill();
      world.restart([&] {
        world.disk.free_space();
        log.emplace();
      });
      EXPECT_TRUE(log->find("[Recovery] event=session_closed").empty()) << "closed a second time";
      break;
  }
  // Whatever the two leavings noted of the session applies, and holds back
  // no recovery of what a crash leaves open.
  EXPECT_TRUE(log->find("[Recovery] event=close_note_not_applied").empty()) << log->all_text();
  EXPECT_TRUE(log->find("[Recovery] event=put_off").empty()) << log->all_text();
  world.upload();
  world.expect_session_covered(40 + 5 * 60 + 30, true);
  world.expect_nothing_left();
}

TEST(FullDisk, AQuitCutShortThenAPartialWriteCountsNothingTwice) {
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    for (const auto& [then, name] :
         {std::pair{Then::Signal, "then a signal"}, std::pair{Then::RoomAndAPass, "then a pass"},
          std::pair{Then::EndOnAFullDisk, "then the end of the run on a full disk"}}) {
      SCOPED_TRACE(std::string(fs == Fs::Tmpfs ? "tmpfs, " : "ext4, ") + name);
      a_quit_cut_short_then_a_partial_write(fs, then);
    }
  }
}

// The disk is full before the session begins. The quit's delivery creates
// the session, ended, and the service stores it, but its answer is lost.
// The disk then takes the session's start alone, has room again, and a
// pass runs before the rest is written: the service still has one session,
// not a second one opened beside it.
TEST(FullDisk, ASessionCreatedFromMemoryIsNotOpenedAgainOnceItsStartIsWritten) {
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    FullDiskWorld world(std::nullopt, "8m", fs);
    SCOPED_TRACE(world.disk.fs_name());
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    // With the log folded, the room that comes back goes to the records a
    // few kilobytes at a time, not the log's whole file at once.
    ASSERT_TRUE(world.app->store().checkpoint().ok());
    world.disk.fill();
    tracker.work(70);
    const std::string session = open_session(*world.app);
    ASSERT_FALSE(session.empty());
    world.fault(
        {{"action", "hold"}, {"path", "tracker/sessions"}, {"after_store", true}, {"times", 5}});
    ASSERT_FALSE(world.app->invoke("quit_app").ok);
    ASSERT_EQ(world.records()["sessions"].size(), 1u) << "the service kept the session";
    world.clear_faults();
    world.control(HttpMethod::Post, "_dev/release");

    ASSERT_TRUE(world.give_room_until(tracker, [&] {
      return world.count("SELECT COUNT(*) FROM sessions WHERE local_id = '" + session + "'") > 0;
    }));
    ASSERT_EQ(world.count("SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), 1)
        << "the stop was written with the start: no partial write to test";
    world.disk.free_space();
    runtime::flush_pass(world.app->state());
    EXPECT_EQ(world.records()["sessions"].size(), 1u) << "a second session opened";
    tracker.work(2);
    world.upload();
    world.expect_session_covered(70, true);
  }
}

// The quit's delivery is cut short after the service took the activity of
// the session in one batch (its time logs are held). The disk then takes
// back a part of what waits (what the service took is not written at
// all), fills again, and the run ends on the full disk. The next start,
// with room, sends nothing of that activity again: the service stores it
// once.
TEST(FullDisk, ActivityTheServiceTookFromMemoryGoesAgainOnlyAsItWent) {
  for (const Fs fs : {Fs::Tmpfs, Fs::Ext4}) {
    FullDiskWorld world(std::nullopt, "8m", fs);
    SCOPED_TRACE(world.disk.fs_name());
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(40);
    ASSERT_TRUE(world.app->store().checkpoint());
    world.disk.fill();
    tracker.work(5 * 60 + 30);
    const std::string session = open_session(*world.app);
    world.fault(
        {{"action", "hold"}, {"path", "tracker/time-logs"}, {"after_store", true}, {"times", 5}});
    ASSERT_FALSE(world.app->invoke("quit_app").ok);
    const size_t activity = world.records()["activity_logs"].size();
    ASSERT_GT(activity, 1u) << "the activity batch went out";
    world.clear_faults();
    world.control(HttpMethod::Post, "_dev/release");

    // What the service took is never written; the rest comes back.
    ASSERT_TRUE(world.give_room_until(tracker, [&] {
      return world.count("SELECT COUNT(*) FROM outbox_items WHERE local_session_id = '" + session +
                         "'") > 0;
    }));
    ASSERT_GT(world.held(), 0u);
    test::LogCapture log;
    world.disk.fill();
    world.restart([&] { world.disk.free_space(); });
    world.upload();
    world.expect_session_covered(40 + 5 * 60 + 30, true);
    EXPECT_EQ(world.records()["activity_logs"].size(), activity) << "activity stored twice";
  }
}

// A quit is cut short on a full disk: its delivery from memory sends the
// session's time logs, which the service refuses (503), and the batch of
// its activity logs, which the service refuses too (503: it never got it)
// or stores while its answer is held; with a window that changes now and
// then, also a batch of app usage, refused. The quit is put off; the disk
// takes a part of those batches' records back, then fills again; the
// desktop session ends (SIGTERM) with the service answering; the next
// start finds room. What the service never got reaches it, what it took
// is not taken twice: each minute of activity once, each stretch of app
// usage once, nothing refused, nothing given up.
TEST(FullDisk, ABatchSentFromMemoryGoesAgainWholeUnderItsRequestIdAfterAPartialWrite) {
  struct Case {
    const char* name;
    int minutes;        // on the full disk before the quit, and 30 s more
    json::Value rule;   // what the service does with the activity batch
    bool apps = false;  // app usage as well (refused)
    // At the signal the service refuses the activity batch for good (422).
    bool refused_at_signal = false;
  };
  const auto refused = [](const char* path) {
    return json::Value{{"action", "fail"}, {"path", path}, {"times", 5}};
  };
  const json::Value stored = {
      {"action", "hold"}, {"path", "tracker/activity-logs"}, {"after_store", true}, {"times", 5}};
  const json::Value activity_refused = refused("tracker/activity-logs");
  for (const Case& c :
       {Case{"activity refused, 5 min", 5, activity_refused},
        Case{"activity stored, 5 min", 5, stored},
        Case{"activity refused, 15 min", 15, activity_refused},
        Case{"activity and app usage refused, 5 min", 5, activity_refused, true},
        Case{"activity refused, then refused for good, 5 min", 5, activity_refused, false, true}}) {
    SCOPED_TRACE(c.name);
    FullDiskWorld world(std::nullopt, "8m");
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    if (c.apps) {
      auto reads = std::make_shared<int>(0);
      world.app->platform->on_foreground = [reads] {
        return std::optional<ForegroundWindow>(ForegroundWindow{
            "app-" + std::to_string((*reads)++ / 10 % 3), std::string("Document"), std::nullopt});
      };
    }
    Tracker tracker(*world.app);
    tracker.work(40);
    // With the log folded, the room that comes back goes to the records a
    // few kilobytes at a time, not the log's whole file at once.
    ASSERT_TRUE(world.app->store().checkpoint().ok());
    world.disk.fill();
    const int tracked = 40 + c.minutes * 60 + 30;
    tracker.work(tracked - 40);
    const std::string session = open_session(*world.app);
    ASSERT_FALSE(session.empty());
    world.fault(refused("tracker/time-logs"));
    world.fault(c.rule);
    if (c.apps) world.fault(refused("tracker/app-usage"));
    ASSERT_FALSE(world.app->invoke("quit_app").ok);
    ASSERT_GT(world.held(), 0u);
    const size_t at_quit = world.records()["activity_logs"].size();
    world.clear_faults();
    world.control(HttpMethod::Post, "_dev/release");

    // The disk takes a part of the batches back (four minutes of activity),
    // and no time log.
    const auto rows = [&](const char* type) {
      return world.count("SELECT COUNT(*) FROM outbox_items WHERE type = '" + std::string(type) +
                         "' AND local_session_id = '" + session + "'");
    };
    ASSERT_TRUE(world.give_room_until(
        tracker, [&] { return rows("activity_log") >= 4 && (!c.apps || rows("app_usage") > 0); }));
    ASSERT_TRUE(world.app->store().checkpoint().ok());
    world.disk.fill();
    const int64_t taken = rows("activity_log");
    ASSERT_EQ(rows("time_log"), 0) << "activity " << taken << ", app usage " << rows("app_usage");
    ASSERT_GT(world.held(), 0u) << "the disk took it all: no partial write to test";

    if (c.refused_at_signal) {
      world.fault(
          {{"action", "fail"}, {"path", "tracker/activity-logs"}, {"status", 422}, {"times", 5}});
    }
    EXPECT_TRUE(shutdown::close_session(world.app->state(), SIGTERM, 10s));
    world.restart([&] { world.disk.free_space(); });
    world.upload();
    const json::Value all = world.records();
    std::printf(
        "%s: activity logs at the quit %zu, taken back by the disk %lld, at the end %zu; "
        "app usage %zu\n",
        c.name, at_quit, static_cast<long long>(taken), all["activity_logs"].size(),
        all["app_usage"].size());
    if (c.refused_at_signal) {
      // Refused as the outbox takes a refusal: its records are kept as
      // refused, and it never goes in another form.
      world.expect_session_covered(tracked, true);
      EXPECT_TRUE(all["activity_logs"].empty());
      const auto counts =
          world.app->store().queue_counts(world.app->state().tracking.lock()->user_id.value_or(""));
      ASSERT_TRUE(counts.ok());
      EXPECT_EQ(counts->pending, 0);
      EXPECT_EQ(counts->failed, taken);
      continue;
    }
    world.expect_session_covered(tracked);
    world.expect_nothing_left();
    EXPECT_EQ(all["activity_logs"].size(), static_cast<size_t>(c.minutes + 2))
        << "an activity log lost or stored twice";
    // Whatever went again went as it went the first time.
    EXPECT_EQ(world.refused(), "") << "a request went again with another body";
    if (c.apps) {
      // The stretches of the windows follow each other from the first
      // sample (within five seconds of the start) to the end, once each.
      const auto apps = spans(all["app_usage"], "started_at", "ended_at");
      ASSERT_FALSE(apps.empty());
      EXPECT_LE(apps.front().first - secs_of(all["sessions"][0]["started_at"]), 5)
          << "the first stretches were lost";
      expect_covered(apps, apps.front().first, secs_of(all["sessions"][0]["ended_at"]),
                     "app usage");
    }
  }
}

// A run whose device id was never saved (a first run on a nearly full
// disk) ends before the service's answer to its session's create arrives;
// the next run has another device id. The create goes again under its
// request id as it went, device and all, so the service takes it as the
// repeat it is: nothing refused, nothing lost. Both where the start lived
// only in memory (sent from there at the signal, kept in the journal) and
// where the store held the row (sent by the outbox, the run then cut off).
TEST(FullDisk, ASessionsCreateGoesAgainWithItsOwnDeviceWhateverTheNextRunsIs) {
  const json::Value held_create = {
      {"action", "hold"}, {"path", "tracker/sessions"}, {"after_store", true}, {"times", 5}};
  const std::string another_device = "7d1e9c52-0a3b-4f6e-8c2d-9b4a1f0e3d57";
  const auto expect_no_create_refused = [](FullDiskWorld& world) {
    const auto creates = world.creates();
    std::string listed;
    for (const auto& [id, status] : creates) listed += id + " " + std::to_string(status) + "\n";
    std::printf("service: session creates\n%s", listed.c_str());
    ASSERT_GE(creates.size(), 2u) << "the create was not repeated";
    for (const auto& [id, status] : creates) EXPECT_NE(status, 422) << listed;
  };
  {
    SCOPED_TRACE("its start only in memory");
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    world.disk.fill();
    tracker.work(70);
    ASSERT_GT(world.held(), 0u);
    world.fault(held_create);
    EXPECT_FALSE(shutdown::close_session(world.app->state(), SIGTERM, 3s));
    ASSERT_EQ(world.records()["sessions"].size(), 1u) << "the service kept the create";
    world.clear_faults();
    world.control(HttpMethod::Post, "_dev/release");

    world.restart([&] { world.disk.free_space(); }, another_device);
    world.upload();
    expect_no_create_refused(world);
    world.expect_session_covered(70, true);
    world.expect_nothing_left();
  }
  {
    SCOPED_TRACE("its row stored");
    FullDiskWorld world;
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    Tracker tracker(*world.app);
    tracker.work(70);
    world.fault(held_create);
    runtime::flush_pass(world.app->state());
    ASSERT_EQ(world.records()["sessions"].size(), 1u) << "the service kept the create";
    world.clear_faults();
    world.control(HttpMethod::Post, "_dev/release");

    // Cut off before anything more: the next start closes the session,
    // whose create goes again once its back-off is over.
    world.restart({}, another_device);
    world.app->clock->advance(std::chrono::minutes(20));
    world.upload();
    expect_no_create_refused(world);
    const json::Value sessions = world.records()["sessions"];
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions[0]["ended_at"].is_null()) << "the stop never arrived";
    world.expect_nothing_left();
  }
}

// The disk fills before the outbox marks the session's create as attempted.
// The create goes all the same, while the disk is full: the service shows
// the session as the agent tracks it. A crash then: the next start closes
// the session as one whose create went, so the service gets that create
// again under its request id (the same request) and the stop, never a
// second session created with its end.
TEST(FullDisk, ASessionIsCreatedAtTheServiceWhileTheDiskIsFull) {
  FullDiskWorld world;
  if (!world.skip.empty()) GTEST_SKIP() << world.skip;
  Tracker tracker(*world.app);
  tracker.work(30);
  world.disk.fill();
  tracker.work(30);
  test::LogCapture log;
  runtime::flush_pass(world.app->state());
  ASSERT_TRUE(!log.find("[Outbox] event=record_failed").empty() ||
              !log.find("[Outbox] event=mark_open_failed").empty())
      << "the disk took the mark: nothing tried";
  EXPECT_EQ(world.records()["sessions"].size(), 1u) << "no create while the disk is full";

  world.restart([&] { world.disk.free_space(); });
  world.app->clock->advance(std::chrono::minutes(20));
  world.upload();
  const auto creates = world.creates();
  std::set<std::string> ids;
  for (const auto& [id, status] : creates) {
    ids.insert(id);
    EXPECT_TRUE(status >= 200 && status < 300) << id << " " << status;
  }
  EXPECT_EQ(ids.size(), 1u) << "a second create of the session";
  const json::Value sessions = world.records()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0]["ended_at"].is_null()) << "the stop never arrived";
  world.expect_nothing_left();
}

}  // namespace
}  // namespace tlw

namespace tlw {
namespace {

// ---- the database's write-ahead log on a small disk --------------------------------

// The tick, and flush passes as the flush loop makes them: every 90 s, and
// 2 s after a wake-up.
class TickAndFlush {
 public:
  TickAndFlush(FullDiskWorld& world, Tracker& tracker) : world_(world), tracker_(tracker) {}

  void run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      tracker_.work(1);
      ++since_pass_;
      if (!woken_ && world_.app->state().flush_wake.wait_for(0s)) {
        woken_ = true;
        since_wake_ = 0;
      }
      if (woken_) ++since_wake_;
      if ((woken_ && since_wake_ >= 2) || since_pass_ >= 90) {
        runtime::flush_pass(world_.app->state());
        since_pass_ = 0;
        woken_ = false;
      }
    }
  }

 private:
  FullDiskWorld& world_;
  Tracker& tracker_;
  int since_pass_ = 0;
  int since_wake_ = 0;
  bool woken_ = false;
};

uintmax_t size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

// The agent's files in the data directory and the disk's free room, on
// the output.
void print_room(FullDiskWorld& world, const char* when) {
  const auto data = world.disk.path() / "data";
  struct statvfs fs {};
  ::statvfs(data.c_str(), &fs);
  std::printf("%s: journal %ju, reserve %ju, db %ju, log %ju, free %ju\n", when,
              size_or_zero(data / std::string(journal::kFileName)),
              size_or_zero(data / std::string(kReserveFileName)),
              size_or_zero(data / std::string(store::kDatabaseFile)),
              size_or_zero(data / (std::string(store::kDatabaseFile) + "-wal")),
              static_cast<uintmax_t>(fs.f_bavail * fs.f_frsize));
}

// Another program fills the 3 MB data disk while an always-on session runs
// (the user moves between three programs every half minute), 4:45 into it,
// and deletes its file 90 s later: the disk is full across the five-minute
// fold of the database's write-ahead log. The service answers throughout;
// flush passes run as the flush loop runs them. Within a minute of the room
// coming back, what waited in memory is written and the outbox drains to
// the service; ten minutes later, across two more folds, the agent still
// writes what it tracks (the log never took the room back), and the
// service has the session's time.
TEST(FullDisk, RoomBackAfterAFoldOnAFullDiskGoesToWhatWaitsAndTheUploadsGoOn) {
  struct Case {
    const char* name;
    const char* size;
    uint64_t room_back = 0;
  };
  // The second disk has the room the first would have with a journal of
  // both slots an eighth of its free room (384 KiB, not 1.5 MiB): the log's
  // part shows there on its own. The third has room for more log than five
  // minutes of tracking write, and gets back only a part of what the other
  // program took.
  for (const Case c : {Case{"the journal as start-up makes it", "3m"},
                       Case{"the room a journal of an eighth would leave", "4224k"},
                       Case{"a larger disk, part of the room back", "32m", 256 << 10}}) {
    SCOPED_TRACE(c.name);
    FullDiskWorld world(kReserveBytes, c.size);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    auto reads = std::make_shared<int>(0);
    world.app->platform->on_foreground = [reads] {
      return std::optional<ForegroundWindow>(ForegroundWindow{
          "app-" + std::to_string((*reads)++ / 6 % 3), std::string("Document"), std::nullopt});
    };
    Tracker tracker(*world.app);
    TickAndFlush agent(world, tracker);
    agent.run(4 * 60 + 45);
    print_room(world, "at the fill");

    test::LogCapture log;
    world.disk.fill();
    agent.run(90);
    ASSERT_FALSE(log.find("[Store] event=write_failed").empty()) << "the disk took every write";
    if (c.room_back == 0) {
      world.disk.free_space();
    } else {
      const auto filler = world.disk.path() / "filler";
      std::filesystem::resize_file(filler, std::filesystem::file_size(filler) - c.room_back);
    }
    const std::string room_back = time::rfc3339_db(world.app->clock->wall_now());
    const auto settled = [&] {
      return world.held() == 0 && log.find("[Store] event=write_recovered").size() ==
                                      log.find("[Store] event=write_failed").size();
    };
    int waited = 0;
    for (; waited < 60 && !settled(); ++waited) agent.run(1);
    std::printf("%s: %zu held %d s after the room came back\n", c.name, world.held(), waited);
    EXPECT_TRUE(settled()) << world.held() << " records still wait";
    agent.run(60 - waited);
    print_room(world, "a minute later");
    EXPECT_EQ(
        world.count("SELECT COUNT(*) FROM outbox_items WHERE created_at < '" + room_back + "'"), 0)
        << "what waited did not reach the service";

    const size_t failures = log.find("[Store] event=write_failed").size();
    agent.run(10 * 60);
    print_room(world, "ten minutes on");
    EXPECT_EQ(log.find("[Store] event=write_failed").size(), failures) << "the disk filled again";
    EXPECT_EQ(world.held(), 0u);

    // The session is open: its time logs run from its start to its last
    // segment (every five minutes), its activity to its last minute.
    world.upload();
    const json::Value all = world.records();
    ASSERT_EQ(all["sessions"].size(), 1u);
    const int64_t started = secs_of(all["sessions"][0]["started_at"]);
    const auto time_logs = spans(all["time_logs"], "start_ts", "end_ts");
    const auto activity = spans(all["activity_logs"], "bucket_start", "bucket_end");
    std::printf("service: %zu time logs over %lld s, %zu activity logs over %lld s\n",
                time_logs.size(),
                static_cast<long long>(time_logs.empty() ? 0 : time_logs.back().second - started),
                activity.size(),
                static_cast<long long>(activity.empty() ? 0 : activity.back().second - started));
    expect_covered(time_logs, started, started + 15 * 60, "time logs");
    expect_covered(activity, started, started + 17 * 60, "activity");
    world.expect_nothing_left();
  }
}

std::string bytes_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files of the data directory, but `except`, that hold a token of `pair`.
std::vector<std::string> files_holding(const std::filesystem::path& dir, const TokenPair& pair,
                                       const std::vector<std::string>& except) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || std::find(except.begin(), except.end(), name) != except.end())
      continue;
    const std::string bytes = bytes_of(e.path());
    if (bytes.find(pair.access_token) != std::string::npos ||
        bytes.find(pair.refresh_token) != std::string::npos)
      out.push_back(name);
  }
  return out;
}

// A sign-in refreshed while the disk is full: the service's refresh tokens
// are single-use and its access tokens last five minutes. Signed in,
// always-on tracking, the disk fills; ten minutes later (twice the access
// token's life, a flush pass every 30 s) the flush passes have refreshed
// the pair at the service, which retired the one in the token file, and the
// token file could not take the new one. Then a kill, and a start with
// room: still signed in (the retired pair is not the one it refreshes
// with: no 401 at auth/refresh, no sign-in loss), what waited is sent, the
// session ends, each second once, and the service refuses nothing. Also
// when the sign-in had little room (200 or 300 KiB): the spare was made
// with the journal, at the start.
TEST(FullDiskSignIn, APairRefreshedWhileTheDiskIsFullSignsInAfterAKill) {
  struct Case {
    Fs fs;
    std::optional<uint64_t> room;  // free at the sign-in; none: what the start left
  };
  for (const Case c :
       {Case{Fs::Tmpfs, std::nullopt}, Case{Fs::Ext4, std::nullopt}, Case{Fs::Tmpfs, 200 << 10},
        Case{Fs::Ext4, 200 << 10}, Case{Fs::Tmpfs, 300 << 10}, Case{Fs::Ext4, 300 << 10}}) {
    const Fs fs = c.fs;
    FullDiskWorld world(std::nullopt, fs == Fs::Tmpfs ? "4m" : "16m", fs, "",
                        std::chrono::minutes(5), c.room);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    const std::string name =
        std::string(world.disk.fs_name()) +
        (c.room ? ", " + std::to_string(*c.room >> 10) + " KiB free at the sign-in" : "");
    SCOPED_TRACE(name);
    const auto data = world.disk.path() / "data";
    const auto spare = data / std::string(platform::TokenSpare::kFileName);
    ASSERT_GT(world.app->state().journal.slot_bytes(), 0u) << "no journal";
    ASSERT_TRUE(std::filesystem::exists(spare)) << "a journal without the sign-in's spare";

    Tracker tracker(*world.app);
    tracker.work(40);
    world.upload();
    ASSERT_EQ(world.records()["sessions"].size(), 1u);
    ASSERT_EQ(world.answered("auth/refresh", 200), 0u);
    // On the nearly full disk the fold may not fit: it fills all the same.
    if (!world.app->store().checkpoint()) {
      ASSERT_TRUE(c.room.has_value()) << "the fold failed";
    }
    world.disk.fill();

    test::LogCapture log;
    int tracked = 40;
    for (int half = 0; half < 2 * 10; ++half) {
      tracker.work(30);
      tracked += 30;
      runtime::flush_pass(world.app->state());
    }
    tracker.work(20);
    tracked += 20;
    const size_t refreshed = world.answered("auth/refresh", 200);
    EXPECT_GE(refreshed, 1u) << "no refresh while the disk was full";
    EXPECT_FALSE(log.find("[Auth] event=token_write_failed").empty());
    EXPECT_FALSE(log.find("[Auth] event=token_spare_written").empty());
    const TokenPair in_memory = *world.app->state().api.get_tokens().value();
    const TokenPair on_disk = *TokenPair::from_json(bytes_of(data / "auth.json"));
    EXPECT_NE(on_disk.refresh_token, in_memory.refresh_token);
    EXPECT_EQ(platform::TokenSpare(spare).read().value(), in_memory);
    EXPECT_EQ(files_holding(data, in_memory, {"auth.spare"}), std::vector<std::string>{});
    ASSERT_GT(world.held(), 0u);

    world.kill([&] { world.disk.free_space(); });
    ASSERT_TRUE(world.app->state().tracking.lock()->user_id.has_value()) << "not signed in";
    auto lost = world.app->state().api.subscribe();
    world.upload();

    EXPECT_EQ(lost.try_recv().status, RecvStatus::TimedOut) << "the sign-in was lost";
    EXPECT_EQ(world.answered("auth/refresh", 401), 0u);
    // The start refreshed with the pair the spare kept: the access token's
    // life had passed by then.
    EXPECT_GT(world.answered("auth/refresh", 200), refreshed);
    ASSERT_EQ(log.find("[Auth] event=token_spare_restored").size(), 1u);
    EXPECT_EQ(log.find("[Auth] event=token_spare_restored")[0].field("stored"), "true");
    const auto now_stored = world.app->state().api.get_tokens().value();
    ASSERT_TRUE(now_stored.has_value());
    EXPECT_EQ(*TokenPair::from_json(bytes_of(data / "auth.json")), *now_stored);
    EXPECT_FALSE(platform::TokenSpare(spare).read().value().has_value());
    for (const TokenPair& p : {in_memory, *now_stored})
      EXPECT_EQ(files_holding(data, p, {"auth.json"}), std::vector<std::string>{});

    const json::Value all = world.records();
    ASSERT_EQ(all["sessions"].size(), 1u) << "a second session";
    ASSERT_FALSE(all["sessions"][0]["ended_at"].is_null()) << "the session was not ended";
    const int64_t started = secs_of(all["sessions"][0]["started_at"]);
    int64_t covered = 0;
    int64_t twice = 0;
    int64_t reach = started;
    for (const auto& [from, to] : spans(all["time_logs"], "start_ts", "end_ts")) {
      covered += to - from;
      if (from < reach) twice += std::min(reach, to) - from;
      reach = std::max(reach, to);
    }
    std::printf(
        "%s: %zu refreshes while full, %zu after; session %lld s, %lld s covered, %lld s twice, "
        "tracked %d s; 4xx: %s\n",
        name.c_str(), refreshed, world.answered("auth/refresh", 200) - refreshed,
        static_cast<long long>(secs_of(all["sessions"][0]["ended_at"]) - started),
        static_cast<long long>(covered - twice), static_cast<long long>(twice), tracked,
        world.refused().c_str());
    EXPECT_EQ(twice, 0) << "seconds counted twice";
    // A kill costs the time since the last delivery from memory.
    EXPECT_GE(covered - twice, tracked - 120);
    EXPECT_EQ(world.refused(), "");
    world.expect_nothing_left();
  }
}

}  // namespace
}  // namespace tlw
