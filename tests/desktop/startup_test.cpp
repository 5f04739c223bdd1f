// Start-up without a display: the data directory, the objects built in
// order with their failure texts, what the first and later starts read back
// (device id, cached policy, today's total), the restore of a stored
// sign-in with the first start-at-login default, and the two callbacks.

#include "desktop/startup.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>

#include "desktop/commands/autostart.hpp"
#include "desktop/events.hpp"
#include "desktop/loops.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using store::test::scalar;
using test::LogCapture;
using test::Reply;
using test::TempDir;

// The variable wins unless unset or whitespace only, and is used as given: neither trimmed ("
// /srv/tlw" stays) nor required to be absolute. The per-user fallback must be a non-empty absolute
// path.
TEST(DataDir, TheVariableUnlessBlankElseThePerUserDirectory) {
  const fs::path per_user = "/home/u/.local/share/com.corvane.tallyweave";
  struct Case {
    const char* variable;
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, per_user},         {"", per_user},           {"  ", per_user},
      {" \t\n", per_user},         {"/srv/tlw", "/srv/tlw"}, {" /srv/tlw", " /srv/tlw"},
      {"relative/dir", "relative/dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable == nullptr ? "(unset)" : c.variable);
    EXPECT_EQ(startup::data_dir(c.variable, per_user).value(), c.expected);
  }
  // Without the variable, an empty or relative fallback fails with the cannot-resolve prefix.
  for (const fs::path& unusable : {fs::path(), fs::path("share/x")}) {
    auto r = startup::data_dir(nullptr, unusable);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("cannot resolve app data dir: ", 0), 0u) << r.error();
  }
}

class Startup : public ::testing::Test {
 protected:
  Startup() : clock(std::make_shared<test::ScriptedClock>()) {}

  AppConfig config() const {
    AppConfig c;
    c.api_base_url = service.base_url();
    c.frontend_url = "https://app.example.test/";
    c.update_channel = "stable";
    c.log_to_file = false;
    return c;
  }
  Result<std::unique_ptr<AppState>, std::string> build(AppConfig c,
                                                       std::optional<fs::path> at = std::nullopt) {
    startup::Inputs in;
    // Each build gets the same shared fake platform, so tests can set its values before or after
    // the build.
    in.platform = [this] { return platform; };
    in.clock = AppClock(clock);
    // Secrets are kept per data directory, in an auth.json file under it.
    in.secrets = [](const fs::path& d) {
      return std::make_shared<platform::KeyringSecretStore>(
          std::string(platform::KeyringSecretStore::kService),
          std::string(platform::KeyringSecretStore::kPrefix), d / "auth.json");
    };
    in.ui = ui;
    in.http_timeouts = http::Timeouts{2s, 5s, 5s};
    // Builds in the temporary directory unless a test supplies another, such as a path on a small
    // disk.
    return startup::build(at.value_or(dir.path()), std::move(c), std::move(in));
  }
  // On failure the error is reported and nullptr returned, so the caller's ASSERT_TRUE(s) stops
  // the test.
  std::unique_ptr<AppState> build() {
    auto built = build(config());
    if (!built) {
      ADD_FAILURE() << built.error();
      return nullptr;
    }
    return std::move(*built);
  }
  // Writes settings into the database before the agent starts.
  void seed(const std::vector<std::pair<std::string, std::string>>& kv) {
    // Opens the same database file the next build opens, so values written here are read at start.
    auto db = store::SqliteStore::open(dir.path()).value();
    for (const auto& [k, v] : kv) ASSERT_TRUE(db.put(k, v).ok());
  }

  TempDir dir;
  test::FakeService service;
  std::shared_ptr<test::ScriptedClock> clock;
  std::shared_ptr<test::FakePlatform> platform = std::make_shared<test::FakePlatform>();
  std::shared_ptr<test::RecordingUi> ui = std::make_shared<test::RecordingUi>();
  LogCapture logs;
};

TEST_F(Startup, AFirstStartCreatesTheStoreAndADeviceIdThatTheNextStartReuses) {
  std::string id;
  {
    // The first state lives only in this block and is destroyed before the second start opens the
    // same directory.
    auto s = build();
    ASSERT_TRUE(s);
    EXPECT_TRUE(fs::is_directory(dir / "outbox" / "screenshots"));
    EXPECT_TRUE(fs::is_regular_file(dir / "tallyweave.db"));
    // A new database is brought to schema version 6.
    EXPECT_EQ(scalar(s->store, "PRAGMA user_version"), "6");
    id = s->device->device_id;
    // The id is 36 characters long and the same text is stored under device.id, which is where the
    // next start finds it.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(scalar(s->store, "SELECT value FROM kv WHERE key = 'device.id'"), id);
    EXPECT_EQ(*s->device, (DeviceInfo{id, "0.1.1", "test-host", "Linux (Test 1)"}));
    auto rt = s->tracking.lock();
    EXPECT_FALSE(rt->user_id);
    EXPECT_EQ(rt->policy, DesktopPolicy::defaults());
  }
  auto again = build();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device->device_id, id);
}

// A nearly full disk: the journal of a run's end is made before the
// database takes the last room, but never at the cost of the start. Where
// the database opens only without it, the journal gives its room back and
// is made once the disk has room again.
TEST_F(Startup, OnANearlyFullDiskTheDatabaseOpensBeforeTheJournalIsMade) {
  // The least room a new database opens in, on this file system. Disks
  // with room enough for a journal of the largest slots once emptied.
  const auto disk_with = [&](const std::string& name, uint64_t room) {
    // Each disk is a 32 MiB mount; when mounting fails it is returned anyway so the caller can
    // skip with the reason.
    auto disk = std::make_unique<test::SmallDisk>(dir.path() / name, "32m");
    if (!disk->mounted()) return disk;
    disk->fill();
    const auto filler = disk->path() / "filler";
    // Shrinks the filler so exactly `room` bytes stay free.
    fs::resize_file(filler, fs::file_size(filler) - room);
    return disk;
  };
  uint64_t needs = 0;
  // Probes from 32 KiB up to under 2 MiB in 8 KiB steps, each on a fresh disk, and keeps the first
  // room in which a database opens.
  for (uint64_t room = 32u << 10; needs == 0 && room < (2u << 20); room += 8u << 10) {
    const auto probe = disk_with("probe-" + std::to_string(room), room);
    if (!probe->mounted()) GTEST_SKIP() << probe->why_not();
    if (store::SqliteStore::open(probe->path() / "data").ok()) needs = room;
  }
  ASSERT_GT(needs, 0u);
  // 8 KiB beyond that minimum: enough for the database but not for the journal.
  const auto disk = disk_with("disk", needs + (8u << 10));
  const fs::path data = disk->path() / "data";
  fs::create_directories(data);

  auto built = build(config(), data);
  ASSERT_TRUE(built.ok()) << built.error();
  AppState& s = **built;
  // Start-up still succeeds, but without a journal, and says so once in the log.
  EXPECT_FALSE(s.journal.ready());
  EXPECT_EQ(logs.find("[Recovery] event=journal_unavailable").size(), 1u);

  disk->free_space();
  // With space freed, replenish makes the journal at the largest slot size.
  s.journal.replenish();
  EXPECT_TRUE(s.journal.ready());
  EXPECT_EQ(s.journal.slot_bytes(), journal::kMaxSlotBytes);
}

TEST_F(Startup, FailuresThatStopStartUpSayWhere) {
  // A directory where the database file belongs makes opening fail, and the error names that path.
  fs::create_directories(dir / "tallyweave.db");
  auto r = build(config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().rfind("cannot open local store " + (dir / "tallyweave.db").string() + ": ", 0), 0u)
      << r.error();

  fs::remove_all(dir / "tallyweave.db");
  AppConfig c = config();
  // An unparsable base URL fails at the API client, after the store has opened.
  c.api_base_url = "no such address/";
  r = build(c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("cannot create api client: ", 0), 0u) << r.error();
}

// A full disk is told by the cause SQLite passes on (its code, or the
// errno under a "disk I/O error"), and never sent to fix the folder's
// permissions; a folder that may not be written keeps that advice.
TEST(StoreOpenFailure, AFullDiskIsToldApartFromAFolderThatMayNotBeWritten) {
  TempDir dir;  // a disk with room: an I/O error without a cause is no full disk
  const std::string full = "The disk is full. Free some space on the disk that holds " +
                           dir.path().string() + " and start Tallyweave again.";
  const std::string may_not = "Tallyweave may not write in " + dir.path().string() + ". ";
  const auto sqlite = [](int code, const char* message, int errno_value) {
    return store::StoreError::sqlite(store::SqliteError{code, message, errno_value});
  };
  struct Case {
    const char* name;
    store::StoreError error;
    const std::string& advice;
  };
  const Case cases[] = {
      {"the database is full", sqlite(SQLITE_FULL, "database or disk is full", 0), full},
      {"the shared-memory index cannot grow",
       sqlite(SQLITE_IOERR_SHMSIZE, "disk I/O error", ENOSPC), full},
      {"the quota is used up", sqlite(SQLITE_IOERR_WRITE, "disk I/O error", EDQUOT), full},
      {"no room for the write-ahead log",
       sqlite(SQLITE_CANTOPEN, "unable to open database file", ENOSPC), full},
      {"a directory on a full disk", store::StoreError::io(ENOSPC), full},
      {"a failing disk", sqlite(SQLITE_IOERR_READ, "disk I/O error", EIO), may_not},
      {"an I/O error without a cause", sqlite(SQLITE_IOERR, "disk I/O error", 0), may_not},
      {"a read-only disk", sqlite(SQLITE_READONLY, "attempt to write a readonly database", EROFS),
       may_not},
      {"no permission", sqlite(SQLITE_CANTOPEN, "unable to open database file", EACCES), may_not},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text starts with the database path and the cause, then gives exactly one piece of
    // advice.
    const std::string text = startup::store_open_failure(dir.path(), c.error);
    EXPECT_EQ(text.rfind("cannot open local store " + (dir / "tallyweave.db").string() + ": " +
                             *c.error.cause() + ". ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find(c.advice), std::string::npos) << text;
    // Compares addresses to tell which advice the case expects, then checks the other one is
    // absent.
    EXPECT_EQ(text.find(&c.advice == &full ? may_not : full), std::string::npos) << text;
  }
}

TEST_F(Startup, TheCachedPolicyAndItsZoneDecideTheDay) {
  // 12:00 UTC is already tomorrow in Auckland.
  clock->set_wall(UtcTime::from_unix(1'741'348'800));  // 2025-03-07T12:00:00Z
  struct Case {
    const char* name;
    std::optional<std::string> cache;
    uint32_t idle;
    std::string today;
  };
  // A missing or unparsable cache gives the defaults (idle 300, date in UTC); a zone that does not
  // resolve keeps the cached idle time but falls back to the UTC date; Auckland turns 12:00 UTC
  // into the 8th.
  const Case cases[] = {
      {"no cache", std::nullopt, 300, "2025-03-07"},
      {"cached", R"({"idle_threshold_sec":120,"timezone":"Pacific/Auckland"})", 120, "2025-03-08"},
      {"unknown zone", R"({"idle_threshold_sec":180,"timezone":"Mars/Olympus"})", 180, "2025-03-07"},
      {"not JSON", "{idle", 300, "2025-03-07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded or removed on each pass, so no case sees the previous case's cache.
    if (c.cache) {
      seed({{"desktop_config_cache", *c.cache}});
    } else {
      auto db = store::SqliteStore::open(dir.path()).value();
      ASSERT_TRUE(db.remove("desktop_config_cache").ok());
    }
    auto s = build();
    ASSERT_TRUE(s);
    auto rt = s->tracking.lock();
    EXPECT_EQ(rt->policy.idle_threshold_sec, c.idle);
    EXPECT_EQ(rt->engine.policy().idle_threshold, std::chrono::seconds(c.idle));
    EXPECT_EQ(time::date_text(rt->engine.today()), c.today);
  }
}

// The cached policy, including always-on mode, stays in force when the config request gets a 503.
TEST_F(Startup, TheCachedPolicyStaysWhileTheServerAnswers503) {
  seed({{"desktop_config_cache", R"({"idle_threshold_sec":120,"policies":{"tracking_mode":"always_on"}})"}});
  auto s = build();
  ASSERT_TRUE(s);
  TokenPair pair = test::tokens_for("user-1", clock->wall_now());
  pair.tenant_id = "tenant-1";
  ASSERT_TRUE(s->api.set_tokens(pair).ok());
  s->tracking.lock()->user_id = "user-1";
  service.on("GET", "/desktop/config", Reply::json(503, ""));
  // With the 503, this pass returns 120 s.
  EXPECT_EQ(runtime::policy_pass(*s), 120s);
  auto rt = s->tracking.lock();
  EXPECT_EQ(rt->policy.idle_threshold_sec, 120u);
  EXPECT_TRUE(rt->policy.tracking_always_on);
  EXPECT_TRUE(rt->engine.policy().tracking_always_on);
}

TEST_F(Startup, TodaysStoredTotalIsReadAsMilliseconds) {
  struct Case {
    const char* value;
    Duration total;
  };
  // Only plain digits with an optional leading + count as milliseconds; a unit suffix, a minus
  // sign, a lone +, an empty value or a number too large for 64 bits reads as 0.
  const Case cases[] = {
      {"+1500", 1500ms}, {"1500", 1500ms},  {"1500ms", 0s}, {"-5", 0s},
      {"+", 0s},         {"", 0s},          {"123456789012345678901", 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Yesterday's total is also stored, to show only today's key is read.
    seed({{"total:2025-03-07", c.value}, {"total:2025-03-06", "99000"}});
    auto s = build();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tracking.lock()->engine.today_tracked(), c.total);
  }
}

// ---- the start-up step ------------------------------------------------------------

class Restore : public Startup {
 protected:
  Restore() {
    state = build();
    // The handle records into the same UI as the state.
    handle = std::make_shared<test::FakeAppHandle>(ui);
  }
  void store_tokens(TokenPair pair) { ASSERT_TRUE(state->api.set_tokens(pair).ok()); }
  TokenPair valid_pair() {
    TokenPair pair = test::tokens_for("user-1", clock->wall_now());
    pair.tenant_id = "tenant-1";
    return pair;
  }
  std::string choice() {
    // MAX over no rows is NULL, so COALESCE gives (none) when no choice has been stored.
    return scalar(state->store, "SELECT COALESCE(MAX(value), '(none)') FROM kv WHERE key = "
                                "'settings.autostart_choice_made'");
  }

  std::unique_ptr<AppState> state;
  std::shared_ptr<test::FakeAppHandle> handle;
};

TEST_F(Restore, AValidStoredSignInIsRestoredWithRecoveryAndTheFirstStartAtLoginDefault) {
  // A session the previous run left open, and where that run last ticked.
  store::test::SessionSeed open;
  open.started_at = "2025-03-07T08:00:00+00:00";
  const std::string left_open = store::test::add_session(state->store, open);
  ASSERT_TRUE(state->store.put("tracker.last_tick", "2025-03-07T09:30:00+00:00").ok());
  // The first state is released before the rebuild, so the new run reads the marks from the store
  // at start.
  state = nullptr;
  state = build();  // a new run reads the marks at start
  store_tokens(valid_pair());
  // Set before restoring, to show that the restore clears a leftover pause.
  state->tracking.lock()->engine.set_paused_by_user(true);

  EXPECT_TRUE(startup::restore_and_default(*state, *handle));
  {
    auto rt = state->tracking.lock();
    EXPECT_EQ(rt->user_id, "user-1");
    EXPECT_FALSE(rt->engine.paused_by_user());
  }
  // The open session is closed at the previous run's last tick, not at the current time.
  EXPECT_EQ(scalar(state->store, "SELECT ended_at FROM sessions WHERE local_id = '" + left_open + "'"),
            "2025-03-07T09:30:00+00:00");
  EXPECT_EQ(logs.find("[Recovery] event=session_closed").size(), 1u);
  EXPECT_TRUE(state->flush_wake.pending());
  EXPECT_TRUE(state->policy_wake.pending());
  // On the first restore with no stored choice, start at login is switched on and true recorded as
  // the choice.
  EXPECT_TRUE(handle->autostart);
  EXPECT_EQ(choice(), "true");

  // The user switched it off later: the next start leaves it off.
  handle->autostart = false;
  // The choice is stored now, so the default does not run again and the user's off stays off.
  EXPECT_TRUE(startup::restore_and_default(*state, *handle));
  EXPECT_FALSE(handle->autostart);
}

TEST_F(Restore, NothingIsRestoredWithoutAUsableSignIn) {
  const std::string left_open = store::test::add_session(state->store);
  struct Case {
    const char* name;
    std::optional<TokenPair> pair;
  };
  TokenPair expired = valid_pair();
  // The refresh token ran out one second ago.
  expired.refresh_expires_at = clock->wall_now() - 1s;
  TokenPair no_user = valid_pair();
  no_user.user_id.reset();
  TokenPair no_tenant = valid_pair();
  no_tenant.tenant_id.reset();
  const Case cases[] = {
      {"no tokens", std::nullopt},
      {"refresh expired", expired},
      {"no user id", no_user},
      {"no tenant", no_tenant},
  };
  // Every case must leave all the same: no user, the session still open, no wake-ups, no autostart
  // and no stored choice.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.pair) {
      store_tokens(*c.pair);
    } else {
      ASSERT_TRUE(state->api.delete_tokens().ok());
    }
    EXPECT_FALSE(startup::restore_and_default(*state, *handle));
    EXPECT_FALSE(state->tracking.lock()->user_id);
    EXPECT_EQ(scalar(state->store, "SELECT ended_at FROM sessions WHERE local_id = '" + left_open + "'"),
              "<null>");
    EXPECT_FALSE(state->flush_wake.pending());
    EXPECT_FALSE(state->policy_wake.pending());
    EXPECT_FALSE(handle->autostart);
    EXPECT_EQ(choice(), "(none)");
  }
}

TEST_F(Restore, TheStartAtLoginDefaultRunsOnlyUntilADecisionIsStored) {
  store_tokens(valid_pair());
  // A decision taken by other means, whatever its value.
  ASSERT_TRUE(state->store.put("settings.autostart_choice_made", "false").ok());
  EXPECT_TRUE(startup::restore_and_default(*state, *handle));
  EXPECT_FALSE(handle->autostart);

  ASSERT_TRUE(state->store.remove("settings.autostart_choice_made").ok());
  // A failed enable logs a warning and stores no choice.
  handle->autostart_error = "cannot write ~/.config/autostart";
  EXPECT_TRUE(startup::restore_and_default(*state, *handle)) << "start-up goes on";
  const auto warned = logs.find("[Autostart] event=initial_enable_failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "cannot write ~/.config/autostart");
  EXPECT_EQ(choice(), "(none)") << "the next start tries again";

  handle->autostart_error.reset();
  // Once the error clears, the default succeeds and records true.
  EXPECT_TRUE(commands::apply_autostart_default(state->store, *handle).ok());
  EXPECT_TRUE(handle->autostart);
  EXPECT_EQ(choice(), "true");
}

// ---- the shell's callbacks -------------------------------------------------------------

TEST(ShellCallbacks, ASecondLaunchShowsTheWindowUnlessItIsTheAgentsOwnRelaunch) {
  struct Case {
    std::vector<std::string> args;
    int shown;
  };
  // Only the exact --scheduled-restart argument suppresses showing the window; a value after = or
  // a different case does not match.
  const Case cases[] = {
      {{}, 1},
      {{"--autostart"}, 1},
      {{"--scheduled-restart"}, 0},
      {{"--autostart", "--scheduled-restart"}, 0},
      {{"--scheduled-restart=1"}, 1},
      {{"--Scheduled-Restart"}, 1},
  };
  for (const auto& c : cases) {
    test::RecordingUi ui;
    startup::on_second_launch(c.args, ui);
    EXPECT_EQ(ui.main_shown.load(), c.shown) << ::testing::PrintToString(c.args);
  }
}

TEST(ShellCallbacks, ClosingTheMainWindowBecomesAPageEventAndOthersClose) {
  test::RecordingUi ui;
  // The main window is not closed; each request becomes a window-close event with an empty label
  // and a null payload.
  EXPECT_FALSE(startup::allow_close("main", ui));
  EXPECT_FALSE(startup::allow_close("main", ui));
  // Other windows close and send no event, so three calls yield two events.
  EXPECT_TRUE(startup::allow_close("popup", ui));
  const auto events = ui.events();
  ASSERT_EQ(events.size(), 2u) << "one per close request";
  EXPECT_EQ(events[0].name, events::kWindowClose);
  EXPECT_EQ(events[0].label, "");
  EXPECT_EQ(events[0].payload, "null");
}

}  // namespace
}  // namespace tlw
