#pragma once

// Page commands under test: an AppFixture (real store, fake service,
// scripted clock, recording windows) with the command router attached, and
// an application handle that records the addresses it was asked to open,
// answers the start-at-login questions from a script, records the
// relaunches asked for, and stands in for a restart (see RestartRequested).
//
//   test::CommandFixture app;
//   app.sign_in("user-1");
//   auto r = app.invoke("start_task", {{"taskId", "t-1"}, {"comment", nullptr}});
//   EXPECT_TRUE(r.ok) << r.error;
//   EXPECT_EQ(r.envelope, R"({"ok":null})");
//
// invoke() waits for the answer, whichever thread gives it. Only programs
// that link the application core (tlw_app) include this.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/app.hpp"
#include "desktop/commands/router.hpp"
#include "shell/ipc.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace tlw::test {

// What the fake handle's restart() throws instead of replacing the process:
// not a std::exception, so the router does not turn it into an answer. A
// synchronous command lets it out of route(); on a worker thread the pool
// drops it, and the call stays unanswered as it would in the agent.
struct RestartRequested {};

class FakeAppHandle final : public commands::AppHandle {
 public:
  explicit FakeAppHandle(std::shared_ptr<RecordingUi> ui) : ui_(std::move(ui)) {}

  Ui& ui() override { return *ui_; }

  Result<void, std::string> open_url(std::string_view url) override {
    std::function<void(const std::string&)> browser;
    {
      std::lock_guard lock(mutex);
      opened.emplace_back(url);
      if (open_error) return err(*open_error);
      browser = on_open;
    }
    if (browser) browser(std::string(url));
    return {};
  }
  Result<bool, std::string> autostart_enabled() override {
    if (on_autostart_read) on_autostart_read();
    std::lock_guard lock(mutex);
    if (autostart_error) return err(*autostart_error);
    return autostart;
  }
  Result<void, std::string> set_autostart(bool enabled) override {
    std::lock_guard lock(mutex);
    if (autostart_error) return err(*autostart_error);
    autostart = enabled;
    return {};
  }

  commands::UpdaterSetup updater() override {
    std::lock_guard lock(mutex);
    return update_setup;
  }

  [[noreturn]] void restart() override {
    restarts.fetch_add(1);
    throw RestartRequested{};
  }
  Result<platform::relaunch::LocalTime, std::string> schedule_relaunch(Duration delay) override {
    std::function<Result<platform::relaunch::LocalTime, std::string>(Duration)> fn;
    {
      std::lock_guard lock(mutex);
      relaunch_delays.push_back(delay);
      fn = relaunch;
    }
    if (fn) return fn(delay);
    using namespace std::chrono;
    return platform::relaunch::LocalTime(local_days(year(2025) / 3 / 7) + hours(11));
  }

  std::mutex mutex;
  std::vector<std::string> opened;
  std::optional<std::string> open_error;
  // The browser: called with each address opened successfully (a
  // test::FakeBrowser, say); it must not wait for the agent.
  std::function<void(const std::string&)> on_open;
  bool autostart = false;
  // When set, every start-at-login operation fails with it.
  std::optional<std::string> autostart_error;
  // Called as the start-at-login entry is read (a file in the user's
  // configuration); set it before the command runs.
  std::function<void()> on_autostart_read;
  // What updater() answers; tests give their key and authority.
  commands::UpdaterSetup update_setup;
  std::atomic<int> restarts{0};
  std::vector<Duration> relaunch_delays;
  // Answers schedule_relaunch; unset: due 2025-03-07 11:00:00.
  std::function<Result<platform::relaunch::LocalTime, std::string>(Duration)> relaunch;

 private:
  std::shared_ptr<RecordingUi> ui_;
};

// The page's view of one call.
struct CallResult {
  bool handled = false;  // false: the shell would answer "not found"
  bool ok = false;
  json::Value value;     // the answer when ok
  std::string error;     // the error text otherwise
  std::string envelope;  // as sent: {"ok":...} or {"err":"..."}
};

class CommandFixture : public AppFixture {
 public:
  explicit CommandFixture(AppOptions options = {}, bool attach_state = true)
      : AppFixture(std::move(options)),
        handle(std::make_shared<FakeAppHandle>(ui)),
        router(std::make_unique<commands::Router>(handle)) {
    if (attach_state) router->attach(state());
  }
  // The router goes first: its own pool may still run an early command.
  ~CommandFixture() { router.reset(); }

  // Stores a complete sign-in (tokens with user and tenant) and sets
  // TrackingState.user_id.
  void sign_in(const std::string& user_id) {
    TokenPair pair = tokens_for(user_id, clock->wall_now());
    pair.tenant_id = "tenant-1";
    ASSERT_TRUE(state().api.set_tokens(pair).ok());
    auto rt = state().tracking.lock();
    rt->user_id = user_id;
  }

  // Lets the open session run: both clocks move on by `tracked` rounded up
  // to whole seconds, and the session's tracked time becomes `tracked`.
  void run_session_for(Duration tracked) {
    clock->advance(std::chrono::ceil<std::chrono::seconds>(tracked));
    auto rt = state().tracking.lock();
    rt->engine.restore(rt->engine.state(), tracked);
  }

  // Invokes the command as the page would and waits for its answer.
  CallResult invoke(std::string_view command, json::Value args = json::Value::object()) {
    shell::Invocation inv;
    inv.command = std::string(command);
    inv.args = std::move(args);
    inv.window = "main";
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::Responder responder(
        [promise](std::string envelope) { promise->set_value(std::move(envelope)); });
    CallResult r;
    r.handled = router->route(inv, responder);
    if (!r.handled) return r;
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " gave no answer";
      return r;
    }
    r.envelope = future.get();
    const auto env = json::parse(r.envelope);
    if (!env || !env->is_object()) {
      ADD_FAILURE() << "not an envelope: " << r.envelope;
      return r;
    }
    if (env->contains("ok")) {
      r.ok = true;
      r.value = (*env)["ok"];
    } else if (const auto text = json::get_string(*env, "err")) {
      r.error = *text;
    }
    return r;
  }

  std::shared_ptr<FakeAppHandle> handle;
  std::unique_ptr<commands::Router> router;
};

// A policy with tracking always on or not, and the minutes after which a
// quit agent is brought back.
inline AppOptions with_policy(bool always_on, uint32_t relaunch_minutes = 60) {
  AppOptions o;
  o.policy.tracking_always_on = always_on;
  o.policy.relaunch_after_quit_minutes = relaunch_minutes;
  return o;
}

// Every call of a flush answered with success.
inline void serve_everything(CommandFixture& app) {
  app.service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
  app.service.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  app.service.on("POST", "/tracker/sessions/*", Reply::empty(204));
  for (const char* path : {"/tracker/time-logs", "/tracker/idle-events", "/tracker/activity-logs",
                           "/tracker/app-usage", "/tracker/comments", "/tracker/screenshots"}) {
    app.service.on("POST", path, Reply::json(201, "{}"));
  }
}

// The bodies of the closing comment records, oldest first.
inline std::vector<std::string> comment_bodies(CommandFixture& app) {
  std::vector<std::string> out;
  for (const auto& row : store::test::rows(app.store(),
                                           "SELECT payload FROM outbox_items WHERE type = 'comment' "
                                           "ORDER BY created_seq")) {
    out.push_back(json::parse(row[0]).value()["body"].get<std::string>());
  }
  return out;
}

}  // namespace tlw::test
