// A full disk while tracking, for real: the data directory on a small tmpfs
// (mounted by the test, so root only), the development service on
// 127.0.0.1, the real tick, store and flusher on a scripted clock. The disk
// fills while an always-on session runs, the user pauses, the space comes
// back: every segment, every activity interval and the stop reach the store
// and then the service, each exactly once. And a start on a disk that is
// already full says so.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/loops.hpp"
#include "desktop/runtime.hpp"
#include "desktop/startup.hpp"
#include "net/api.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dev-service/service.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

// A tmpfs of a few megabytes on a fresh directory, unmounted when it goes.
class SmallDisk {
 public:
  SmallDisk(std::filesystem::path at, const std::string& size) : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_not_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free block with one file.
  void fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(path_ / "filler"); }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

int64_t secs_of(const json::Value& v) {
  return time::parse_rfc3339(v.get<std::string>()).value().secs;
}

// Records of one kind as [start, end] seconds, sorted.
std::vector<std::pair<int64_t, int64_t>> spans(const json::Value& records, const char* start,
                                               const char* end) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& r : records) out.emplace_back(secs_of(r["payload"][start]), secs_of(r["payload"][end]));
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

TEST(FullDisk, TrackedTimeWaitsInMemoryAndReachesTheServiceOnceTheSpaceIsBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs for the data directory needs root";
  test::TempDir work;
  SmallDisk disk(work.path() / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs for the data directory: " << disk.why_not();

  devsvc::Options service_options;
  service_options.db_path = (work.path() / "service.db").string();
  auto service = devsvc::DevService::start(service_options);
  ASSERT_TRUE(service) << service.error();

  test::AppOptions options;
  options.data_dir = disk.path() / "data";
  options.api_base_url = (*service)->api_base_url();
  test::CommandFixture app(options);
  const auto login = app.invoke(
      "login", {{"request", {{"email", "demo@tallyweave.test"}, {"password", "tallyweave-demo"}}}});
  ASSERT_TRUE(login.ok) << login.error;
  {
    // The service's always-on policy, with one-minute activity intervals.
    auto rt = app.state().tracking.lock();
    rt->policy.tracking_always_on = true;
    rt->policy.allow_user_pause = true;
    rt->policy.screenshot_interval_sec = 60;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app.clock->wall_now());
  }

  Tracker tracker(app);
  tracker.work(90);
  ASSERT_TRUE(app.state().tracking.lock()->engine.is_tracking());

  test::LogCapture log;
  disk.fill();
  tracker.work(7 * 60);  // a checkpoint at five minutes, an interval a minute
  const auto paused = app.invoke("stop_task");
  EXPECT_TRUE(paused.ok) << paused.error;
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());
  const size_t held = app.state().tracking.lock()->held.size();
  EXPECT_GT(held, 0u);
  EXPECT_EQ(log.find("[Store] event=write_failed").size(), 1u);
  const auto told = app.ui->events(std::string(events::kSaveFailed));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].payload, "\"Tallyweave cannot save your tracked time: the disk is full\"");

  disk.free_space();
  tracker.work(2);
  EXPECT_EQ(app.state().tracking.lock()->held.size(), 0u);
  ASSERT_EQ(log.find("[Store] event=write_recovered").size(), 1u);
  EXPECT_EQ(log.find("[Store] event=write_recovered")[0].field("written"), std::to_string(held));
  EXPECT_EQ(app.ui->events(std::string(events::kSaveFailed)).back().payload, "null");
  EXPECT_TRUE(app.state().flush_wake.pending());

  for (int pass = 0; pass < 20; ++pass) {
    runtime::flush_pass(app.state());
    const auto counts = app.store().queue_counts(app.state().tracking.lock()->user_id.value_or(""));
    ASSERT_TRUE(counts.ok());
    if (counts->pending == 0) break;
  }

  auto control = ApiClient::create((*service)->root_url());
  ASSERT_TRUE(control.ok());
  auto answer = control->call(HttpMethod::Get, "_dev/records", ApiBody{});
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  const json::Value records = answer->json().value();
  const json::Value& sessions = records["sessions"];
  ASSERT_EQ(sessions.size(), 1u) << json::compact(sessions);
  ASSERT_FALSE(sessions[0]["ended_at"].is_null()) << "the stop never arrived";
  const int64_t started = secs_of(sessions[0]["started_at"]);
  const int64_t ended = secs_of(sessions[0]["ended_at"]);
  const auto time_logs = spans(records["time_logs"], "start_ts", "end_ts");
  const auto activity = spans(records["activity_logs"], "bucket_start", "bucket_end");
  std::printf("service: session %lld s, %zu time logs over %lld s, %zu activity logs over %lld s, "
              "%zu screenshots\n",
              static_cast<long long>(ended - started), time_logs.size(),
              static_cast<long long>(time_logs.empty() ? 0 : time_logs.back().second - time_logs.front().first),
              activity.size(),
              static_cast<long long>(activity.empty() ? 0 : activity.back().second - activity.front().first),
              records["screenshots"].size());
  EXPECT_EQ(ended - started, 90 + 7 * 60);
  expect_covered(time_logs, started, ended, "time logs");
  expect_covered(activity, started, ended, "activity");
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

}  // namespace
}  // namespace tlw
