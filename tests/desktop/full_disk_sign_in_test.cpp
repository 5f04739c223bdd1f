// A sign-in refreshed while the disk is full, for real: the development
// service on 127.0.0.1 (refresh tokens are single-use, access tokens last
// five minutes), the agent's core with its data directory on a small file
// system mounted by the test (so root only), the real tick, store, flusher
// and token store on a scripted clock that starts at the real time (the
// service's tokens expire by it). The disk fills while an always-on
// session runs, the access token's life passes, so a flush pass refreshes
// the pair while the token file cannot be written; then the agent is
// killed. The next start, with room, must still be signed in: the pair the
// service retired must not be the one it refreshes with.

#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/loops.hpp"
#include "desktop/runtime.hpp"
#include "desktop/startup.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/http.hpp"
#include "platform/token_spare.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dev-service/service.hpp"

// Its own namespace: the folder's test files are compiled together.
namespace tlw::full_disk_sign_in {
namespace {

using namespace std::chrono_literals;
using test::SmallDisk;
namespace fs = std::filesystem;

constexpr auto kAccessLife = std::chrono::minutes(5);

int64_t secs_of(const json::Value& v) {
  return time::parse_rfc3339(v.get<std::string>()).value().secs;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SignInWorld {
 public:
  explicit SignInWorld(SmallDisk::Fs fs_kind)
      : disk(work.path() / "disk", fs_kind == SmallDisk::Fs::Tmpfs ? "4m" : "16m", "", fs_kind) {
    if (::geteuid() != 0) {
      skip = "mounting a small file system for the data directory needs root";
      return;
    }
    if (!disk.mounted()) {
      skip = std::string("cannot mount ") + disk.fs_name() + ": " + disk.why_not();
      return;
    }
    devsvc::Options service_options;
    service_options.db_path = (work.path() / "service.db").string();
    service_options.access_ttl = kAccessLife;
    auto started = devsvc::DevService::start(service_options);
    if (!started) {
      ADD_FAILURE() << started.error();
      skip = "no development service";
      return;
    }
    service = std::move(started).value();
    start(UtcTime::from_unix(api::system_wall_now().secs));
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
  ~SignInWorld() { app.reset(); }

  fs::path data() const { return disk.path() / "data"; }

  // `seconds` of work: one tick a second with keys and clicks in it.
  void track(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      {
        std::lock_guard lock(app->platform->mutex);
        app->platform->counts.keys = 4;
        app->platform->counts.clicks = 1;
      }
      runtime::tick_once(app->state(), scratch);
      app->state().blocking.wait_idle();
      app->clock->advance(1s);
    }
  }

  // The agent is killed: nothing more reaches its disk or the service.
  // `between` runs once it is gone; then it starts again a minute later,
  // as start-up does before the first tick.
  void kill_and_start(const std::function<void()>& between) {
    const UtcTime wall = app->clock->wall_now() + 1min;
    app->store().fail_next_writes(std::numeric_limits<int>::max(), SQLITE_FULL);
    http::cancel_all();
    app.reset();
    http::resume_all();
    between();
    start(wall);
    scratch = {};
    startup::restore_session(app->state());
  }

  // Passes until the outbox is empty, as "flush_now" runs them.
  void upload() {
    for (int pass = 0; pass < 20; ++pass) {
      (void)app->state().flusher.flush_once(true);
      const auto counts =
          app->store().queue_counts(app->state().tracking.lock()->user_id.value_or(""));
      ASSERT_TRUE(counts.ok());
      if (counts->pending == 0) break;
    }
  }

  json::Value control_get(const std::string& path) {
    auto client = ApiClient::create(service->root_url());
    EXPECT_TRUE(client.ok());
    if (!client) return json::Value::array();
    auto answer = client->call(HttpMethod::Get, path, ApiBody{});
    EXPECT_TRUE(answer.ok()) << path;
    return answer ? answer->json().value_or(json::Value::array()) : json::Value::array();
  }

  // How many POSTs on this API path the service answered with `status`.
  size_t answered(const std::string& path, int status) {
    size_t n = 0;
    for (const auto& r : control_get("_dev/requests")) {
      if (r.value("method", "") == "POST" && r.value("path", "") == "/api/v1/" + path &&
          r.value("status", 0) == status)
        ++n;
    }
    return n;
  }

  // The requests the service refused, but for 401s: a request repeated
  // with another body (422), a second stop (409), a record refused.
  std::string refused() {
    std::string out;
    for (const auto& r : control_get("_dev/requests")) {
      const int status = r.value("status", 0);
      if (status >= 400 && status < 500 && status != 401)
        out += r.value("path", "") + " " + std::to_string(status) + "; ";
    }
    return out;
  }

  std::string skip;
  test::TempDir work;
  SmallDisk disk;
  std::unique_ptr<devsvc::DevService> service;
  std::unique_ptr<test::CommandFixture> app;
  runtime::TickScratch scratch;

 private:
  void start(UtcTime wall) {
    test::AppOptions options;
    options.data_dir = data();
    options.api_base_url = service->api_base_url();
    options.wall = wall;
    app = std::make_unique<test::CommandFixture>(options);
  }
};

// The files of the data directory, but `except`, that hold a token of `pair`.
std::vector<std::string> files_holding(const fs::path& dir, const TokenPair& pair,
                                       const std::vector<std::string>& except) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || std::find(except.begin(), except.end(), name) != except.end())
      continue;
    const std::string bytes = read_file(e.path());
    if (bytes.find(pair.access_token) != std::string::npos ||
        bytes.find(pair.refresh_token) != std::string::npos)
      out.push_back(name);
  }
  return out;
}

// Signed in, always-on tracking, the disk fills; ten minutes later (twice
// the access token's life, a flush pass every 30 s) the flush passes have
// refreshed the pair at the service, which retired the one in the token
// file, and the token file could not take the new one. Then a kill, and a
// start with room: still signed in (the retired pair is not the one it
// refreshes with: no 401 at auth/refresh, no sign-in loss), what waited is
// sent, the session ends, each second once, and the service refuses
// nothing.
TEST(FullDiskSignIn, APairRefreshedWhileTheDiskIsFullSignsInAfterAKill) {
  for (const SmallDisk::Fs fs_kind : {SmallDisk::Fs::Tmpfs, SmallDisk::Fs::Ext4}) {
    SignInWorld world(fs_kind);
    if (!world.skip.empty()) GTEST_SKIP() << world.skip;
    SCOPED_TRACE(world.disk.fs_name());
    const fs::path spare = world.data() / std::string(platform::TokenSpare::kFileName);
    ASSERT_TRUE(fs::exists(spare)) << "the sign-in made no spare";

    world.track(40);
    world.upload();
    ASSERT_EQ(world.control_get("_dev/records")["sessions"].size(), 1u);
    ASSERT_EQ(world.answered("auth/refresh", 200), 0u);
    ASSERT_TRUE(world.app->store().checkpoint());
    world.disk.fill();

    test::LogCapture log;
    int tracked = 40;
    for (int half = 0; half < 2 * 10; ++half) {
      world.track(30);
      tracked += 30;
      runtime::flush_pass(world.app->state());
    }
    world.track(20);
    tracked += 20;
    const size_t refreshed = world.answered("auth/refresh", 200);
    EXPECT_GE(refreshed, 1u) << "no refresh while the disk was full";
    EXPECT_FALSE(log.find("[Auth] event=token_write_failed").empty());
    EXPECT_FALSE(log.find("[Auth] event=token_spare_written").empty());
    const TokenPair in_memory = *world.app->state().api.get_tokens().value();
    const TokenPair on_disk = *TokenPair::from_json(read_file(world.data() / "auth.json"));
    EXPECT_NE(on_disk.refresh_token, in_memory.refresh_token);
    EXPECT_EQ(platform::TokenSpare(spare).read().value(), in_memory);
    EXPECT_EQ(files_holding(world.data(), in_memory, {"auth.spare"}), std::vector<std::string>{});
    ASSERT_GT(world.app->state().tracking.lock()->held.size(), 0u);

    world.kill_and_start([&] { world.disk.free_space(); });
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
    EXPECT_EQ(*TokenPair::from_json(read_file(world.data() / "auth.json")), *now_stored);
    EXPECT_FALSE(platform::TokenSpare(spare).read().value().has_value());
    for (const TokenPair& p : {in_memory, *now_stored})
      EXPECT_EQ(files_holding(world.data(), p, {"auth.json"}), std::vector<std::string>{});

    const json::Value all = world.control_get("_dev/records");
    ASSERT_EQ(all["sessions"].size(), 1u) << "a second session";
    ASSERT_FALSE(all["sessions"][0]["ended_at"].is_null()) << "the session was not ended";
    const int64_t started = secs_of(all["sessions"][0]["started_at"]);
    std::vector<std::pair<int64_t, int64_t>> logs;
    for (const auto& r : all["time_logs"])
      logs.emplace_back(secs_of(r["payload"]["start_ts"]), secs_of(r["payload"]["end_ts"]));
    std::sort(logs.begin(), logs.end());
    int64_t covered = 0;
    int64_t twice = 0;
    int64_t reach = started;
    for (const auto& [from, to] : logs) {
      covered += to - from;
      if (from < reach) twice += std::min(reach, to) - from;
      reach = std::max(reach, to);
    }
    std::printf(
        "%s: %zu refreshes while full, %zu after; session %lld s, %lld s covered, %lld s twice, "
        "tracked %d s; 4xx: %s\n",
        world.disk.fs_name(), refreshed, world.answered("auth/refresh", 200) - refreshed,
        static_cast<long long>(secs_of(all["sessions"][0]["ended_at"]) - started),
        static_cast<long long>(covered - twice), static_cast<long long>(twice), tracked,
        world.refused().c_str());
    EXPECT_EQ(twice, 0) << "seconds counted twice";
    // A kill costs the time since the last delivery from memory.
    EXPECT_GE(covered - twice, tracked - 120);
    EXPECT_EQ(world.refused(), "");
    const auto counts = world.app->store().queue_counts(*now_stored->user_id);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->pending, 0);
    EXPECT_EQ(counts->failed, 0);
  }
}

}  // namespace
}  // namespace tlw::full_disk_sign_in
