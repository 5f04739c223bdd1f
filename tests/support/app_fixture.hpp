#pragma once

// An AppState for tests of the application core and the page commands: the
// real store in a temporary directory, the token file there, the real
// client pointed at the fake service, and scripted fakes of the clock, the
// sensors and the windows (which record what was done to them).
//
//   test::AppFixture app;                       // no user, task-required policy
//   app.sign_in("user-1");                      // tokens stored, TrackingState.user_id set
//   auto rt = app.state().tracking.lock();
//   ...
//   app.clock->advance(1s);
//   runtime::tick_once(app.state(), scratch);
//   EXPECT_EQ(app.ui->events(events::kStopped).size(), 1u);
//
// Only programs that link the application core (tlw_app) include this.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine.hpp"
#include "desktop/app_clock.hpp"
#include "desktop/app_platform.hpp"
#include "desktop/events.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"
#include "desktop/ui.hpp"
#include "net/api.hpp"
#include "net/sync/desktop_config.hpp"
#include "net/token_pair.hpp"
#include "platform/token_store.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/recording_ui.hpp"
#include "tests/support/scripted_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::test {

using namespace std::chrono_literals;

// The tasks the cases work on: kTask (also kTaskA) and a second one.
inline const std::string kTask = "3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10";
inline const std::string kTaskA = kTask;
inline const std::string kTaskB = "8a2d6f10-44c1-4b7e-9f3a-2c5e7d9b1f04";

// A token pair for `user_id`, valid for a day from `now`.
inline TokenPair tokens_for(std::string_view user_id, UtcTime now = kAppT0) {
  TokenPair pair;
  pair.access_token = "access-" + std::string(user_id);
  pair.refresh_token = "refresh-" + std::string(user_id);
  pair.access_expires_at = now + std::chrono::hours(24);
  pair.refresh_expires_at = now + std::chrono::hours(24 * 30);
  pair.user_id = std::string(user_id);
  return pair;
}

struct AppOptions {
  DesktopPolicy policy = DesktopPolicy::defaults();
  std::optional<Duration> reminder = std::nullopt;
  // Runs on the fresh store before the AppState is built (start-up reads).
  std::function<void(store::SqliteStore&)> before_start;
  // The data directory, when not the fixture's own temporary one (a small
  // file system, say).
  std::optional<std::filesystem::path> data_dir;
  // The service the clients talk to, when not the fixture's fake one.
  std::optional<std::string> api_base_url;
  // A reserve of room on the disk of this size, made as start-up makes it;
  // none when absent.
  std::optional<uint64_t> reserve_bytes;
  // The run's device id, when not the fixture's own (a run whose first
  // device id was never saved has another).
  std::optional<std::string> device_id;
  // The machine's time zone, when not UTC.
  std::optional<TimeZone> zone;
  // Where the scripted wall clock starts, when not at kAppT0 (the
  // development service's tokens expire by the real clock, say).
  std::optional<UtcTime> wall;
};

class AppFixture {
 public:
  explicit AppFixture(AppOptions options = {}) : clock(std::make_shared<ScriptedClock>()) {
    platform = std::make_shared<FakePlatform>();
    ui = std::make_shared<RecordingUi>();
    build(std::move(options));
  }
  ~AppFixture() { state_.reset(); }

  AppState& state() { return *state_; }
  store::SqliteStore& store() { return state_->store; }
  std::string base_url() const { return service.base_url(); }

  // Stores valid tokens for the user and sets TrackingState.user_id.
  void sign_in(const std::string& user_id) {
    ASSERT_TRUE(state_->api.set_tokens(tokens_for(user_id, clock->wall_now())).ok());
    auto rt = state_->tracking.lock();
    rt->user_id = user_id;
  }

  // Starts a session with a task (or a background one), recording it, and
  // waits for the screenshot the engine asks for at every start (it ends up
  // held in TrackingState.staged).
  std::string start_session(std::optional<std::string> task = kTask) {
    std::string id;
    {
      auto rt = state_->tracking.lock();
      const auto wall = clock->wall_now();
      const auto mono = clock->mono_now();
      auto started =
          task ? rt->engine.start(*task, wall, mono) : rt->engine.start_background(wall, mono);
      EXPECT_TRUE(started.ok());
      if (!started) return {};
      if (rt->user_id) {
        EXPECT_TRUE(state_->store.record_session_started(*rt->user_id, started->started).ok());
      }
      apply_outputs(*state_, *rt, std::move(started->outputs), std::nullopt);
      id = rt->engine.session()->local_session_id;
    }
    state_->blocking.wait_idle();
    return id;
  }

  // Puts the AppState together again over the same directory (a new run).
  void restart(AppOptions options = {}) {
    state_.reset();
    build(std::move(options));
  }

  TempDir dir;
  FakeService service;
  std::shared_ptr<ScriptedClock> clock;
  std::shared_ptr<FakePlatform> platform;
  std::shared_ptr<RecordingUi> ui;
  std::shared_ptr<platform::KeyringSecretStore> secrets;

 private:
  void build(AppOptions options) {
    if (options.zone) platform->zone = *options.zone;
    if (options.wall) clock->set_wall(*options.wall);
    const std::filesystem::path data_dir = options.data_dir.value_or(dir.path());
    const std::string api_base_url = options.api_base_url.value_or(service.base_url());
    auto opened = store::SqliteStore::open(data_dir);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      std::abort();
    }
    store::SqliteStore db = std::move(opened).value();
    if (options.before_start) options.before_start(db);

    AppConfig config;
    config.api_base_url = api_base_url;
    config.frontend_url = "https://app.example.test/";
    config.update_channel = "stable";
    config.log_to_file = false;

    const http::Timeouts quick{2s, 5s, 5s};
    auto api = ApiClient::create(api_base_url, quick, quick);
    if (!api) std::abort();
    secrets = std::make_shared<platform::KeyringSecretStore>(
        std::string(platform::KeyringSecretStore::kService),
        std::string(platform::KeyringSecretStore::kPrefix), data_dir / "auth.json");
    AppApi client(std::move(api).value(), secrets, [c = clock] { return c->wall_now(); });

    const AppClock app_clock(clock);
    const UtcTime wall = app_clock.wall_now();
    const MonoInstant mono = app_clock.mono_now();
    const TimeZone zone = platform->local_timezone();
    const Date today = state::local_date_for(options.policy, zone, wall);
    Engine engine(engine_policy_for(options.policy, options.reminder), today, Duration::zero(), mono);
    TrackingState tracking(std::move(engine), options.policy, zone, mono);

    auto device = std::make_shared<const DeviceInfo>(
        DeviceInfo{options.device_id.value_or("0b8f2f3e-31a4-4d1c-9d0e-5a8c2f1b7e64"), "0.1.1",
                   "test-host", "Linux (Test 1)"});
    state_ = std::make_unique<AppState>(std::move(config), std::move(db), std::move(client), platform,
                                        app_clock, std::move(tracking), std::move(device), ui);
    state_->journal.open();
    if (options.reserve_bytes) {
      EXPECT_FALSE(state_->reserve.open(data_dir / std::string(kReserveFileName), *options.reserve_bytes));
    }
  }

  std::unique_ptr<AppState> state_;
};

}  // namespace tlw::test
