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
//   EXPECT_EQ(app.ui->events("tracker://stopped").size(), 1u);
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
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"
#include "desktop/ui.hpp"
#include "net/api.hpp"
#include "net/sync/desktop_config.hpp"
#include "net/token_pair.hpp"
#include "platform/token_store.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::test {

using namespace std::chrono_literals;

// 2025-03-07T10:00:00Z, on a 600 s boundary.
inline const UtcTime kAppT0{1'741'341'600, 0};
inline const MonoInstant kAppM0 = 5000s;

// Wall and monotonic time that move only when told to.
class ScriptedClock final : public ClockSource {
 public:
  ScriptedClock(UtcTime wall = kAppT0, MonoInstant mono = kAppM0) : wall_(wall), mono_(mono) {}

  MonoInstant mono_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  UtcTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Both clocks move on by `d`.
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + d;
    mono_ += d;
  }
  void set_wall(UtcTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  void set_mono(MonoInstant m) {
    std::lock_guard lock(mutex_);
    mono_ = m;
  }

 private:
  mutable std::mutex mutex_;
  UtcTime wall_;
  MonoInstant mono_;
};

// Sensors that answer what the test scripted, and count what was asked.
class FakePlatform final : public AppPlatform {
 public:
  std::optional<uint64_t> idle_secs_now() override {
    note("idle");
    std::lock_guard lock(mutex);
    return idle;
  }
  LockState lock_now() override {
    note("lock");
    std::lock_guard lock(mutex);
    return lock_state;
  }
  InputCounts take_counts() override {
    note("counts");
    std::lock_guard lock(mutex);
    return std::exchange(counts, InputCounts{});
  }
  bool take_key_flood() override {
    note("key_flood");
    return key_flood.exchange(false);
  }
  std::vector<PowerEvent> power_now() override {
    note("power");
    std::lock_guard lock(mutex);
    return std::exchange(power, {});
  }
  bool input_running() override { return true; }
  TimeZone local_timezone() override {
    ++zone_reads;
    std::lock_guard lock(mutex);
    return zone;
  }
  std::optional<ForegroundWindow> foreground_now() override {
    ++foreground_reads;
    std::function<std::optional<ForegroundWindow>()> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_foreground;
      if (!hook) return window;
    }
    return hook();
  }
  std::vector<std::string> process_names() override {
    ++process_reads;
    std::lock_guard lock(mutex);
    if (processes_fail) throw std::runtime_error("cannot list processes");
    return processes;
  }
  Result<platform::CaptureImage, platform::CaptureError> capture_blocking() override {
    ++captures;
    std::function<Result<platform::CaptureImage, platform::CaptureError>()> hook;
    {
      std::lock_guard lock(mutex);
      hook = on_capture;
    }
    if (hook) return hook();
    platform::CaptureImage image;
    image.jpeg = {0xff, 0xd8, 0xff, 0xd9};
    image.width = 1;
    image.height = 1;
    return image;
  }
  std::optional<std::string> host_name() override { return "test-host"; }
  std::optional<std::string> os_label() override { return "Linux (Test 1)"; }

  // The quick readings in the order the tick asked for them since the last
  // call.
  std::vector<std::string> take_reads() {
    std::lock_guard lock(mutex);
    return std::exchange(reads_, {});
  }

  mutable std::mutex mutex;
  std::optional<uint64_t> idle = 0;
  LockState lock_state = LockState::Unlocked;
  InputCounts counts;
  std::atomic<bool> key_flood{false};
  std::vector<PowerEvent> power;
  TimeZone zone = TimeZone::utc();
  std::optional<ForegroundWindow> window;
  std::vector<std::string> processes;
  // The process list ends abnormally (throws).
  std::atomic<bool> processes_fail{false};
  // When set, answers the foreground reading (may block or move the clock).
  std::function<std::optional<ForegroundWindow>()> on_foreground;
  // When set, answers the capture.
  std::function<Result<platform::CaptureImage, platform::CaptureError>()> on_capture;

  std::atomic<int> foreground_reads{0};
  std::atomic<int> captures{0};
  std::atomic<int> zone_reads{0};
  std::atomic<int> process_reads{0};
  // Called (outside the mutex) at every quick reading: lets a test see when
  // the tick reads its sensors.
  std::function<void(std::string_view)> on_read;

 private:
  void note(std::string_view what) {
    {
      std::lock_guard lock(mutex);
      reads_.emplace_back(what);
    }
    if (on_read) on_read(what);
  }
  std::vector<std::string> reads_;
};

// Records everything the core did to the windows, tray and pages.
class RecordingUi final : public Ui {
 public:
  struct Event {
    std::string label;  // empty: every window
    std::string name;
    std::string payload;  // compact JSON text
  };

  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), json::compact(payload)});
  }
  void emit_to(std::string_view label, std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), json::compact(payload)});
  }
  void emit_ordered(std::string_view event, const json::Ordered& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), json::compact(payload)});
  }
  void emit_tick(const TickPayload& payload) override {
    std::lock_guard lock(mutex_);
    ticks_.push_back(payload);
    events_.push_back({"", "tracker://tick", json::compact(payload.to_json())});
  }
  void show_main() override { ++main_shown; }
  void hide_main() override { ++main_hidden; }
  void show_popup(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    popups_.push_back(notice);
  }
  void close_popup() override { ++popup_closed; }
  void set_tray_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    tooltips_.emplace_back(text);
  }
  void exit(int code) override { exit_code = code; }
  void restart() override { ++restarts; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events of one name, in order.
  std::vector<Event> events(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<TickPayload> ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::vector<Notice> popups() const {
    std::lock_guard lock(mutex_);
    return popups_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    ticks_.clear();
    popups_.clear();
    tooltips_.clear();
    main_shown = 0;
    main_hidden = 0;
    popup_closed = 0;
    restarts = 0;
  }

  std::atomic<int> main_shown{0};
  std::atomic<int> main_hidden{0};
  std::atomic<int> popup_closed{0};
  std::atomic<int> restarts{0};
  std::optional<int> exit_code;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<TickPayload> ticks_;
  std::vector<Notice> popups_;
  std::vector<std::string> tooltips_;
};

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
  std::string start_session(std::optional<std::string> task = "3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10") {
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
        DeviceInfo{"0b8f2f3e-31a4-4d1c-9d0e-5a8c2f1b7e64", "0.1.1", "test-host", "Linux (Test 1)"});
    state_ = std::make_unique<AppState>(std::move(config), std::move(db), std::move(client), platform,
                                        app_clock, std::move(tracking), std::move(device), ui);
  }

  std::unique_ptr<AppState> state_;
};

}  // namespace tlw::test
