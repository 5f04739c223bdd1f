// The popup's notice and answer, and the reminder interval, through the
// router.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using test::CommandFixture;

// Returns the interval the tracking engine actually uses, as opposed to the stored setting. It
// reads it under the tracking lock, which is released when rt goes out of scope.
std::optional<Duration> engine_reminder(CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  return rt->engine.policy().reminder;
}

// Each case plants a reminder notice directly in tracking state. Reading it twice must leave it in
// place, and any action must close the popup once and clear the notice. Only the exact lowercase
// "resume" shows the main window; "Resume" and an empty action do not.
TEST(Popup, NoticeStaysUntilAnsweredAndOnlyResumeShowsTheMainWindow) {
  CommandFixture app;
  EXPECT_EQ(app.invoke("popup_state").envelope, R"({"ok":null})");

  struct Case {
    std::string action;
    int main_shown;
  };
  for (const Case& c : {Case{"later", 0}, Case{"resume", 1}, Case{"Resume", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.action);
    // Resets the fake UI counters so popup_closed and main_shown count this case alone.
    app.ui->clear();
    {
      auto rt = app.state().tracking.lock();
      rt->notice = Notice{NoticeKind::Reminder, "Forgot To Start Tracker?", "Pick a task."};
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(
          app.invoke("popup_state").envelope,
          R"({"ok":{"kind":"reminder","title":"Forgot To Start Tracker?","body":"Pick a task."}})");
    }
    EXPECT_EQ(app.invoke("popup_action", {{"action", c.action}}).envelope, R"({"ok":null})");
    EXPECT_EQ(app.ui->popup_closed, 1);
    EXPECT_EQ(app.ui->main_shown, c.main_shown);
    EXPECT_EQ(app.invoke("popup_state").envelope, R"({"ok":null})");
  }
  // Answering with no notice and no popup is harmless.
  EXPECT_TRUE(app.invoke("popup_action", {{"action", "later"}}).ok);
  // A non-string action is refused.
  EXPECT_FALSE(app.invoke("popup_action", {{"action", 1}}).ok);
}

// The cases share one fixture, so each row overwrites the previous setting. 45 minutes becomes
// 2700 s. Null and a missing key both store "off" and remove the interval, while 0 is kept as a
// real zero-length interval.
TEST(SetReminder, StoresTheSettingAndPutsItsIntervalInForce) {
  CommandFixture app;
  struct Case {
    json::Value args;
    std::string stored;
    std::optional<Duration> interval;
    json::Value status_minutes;
  };
  // For UINT64_MAX minutes the interval is clamped to Duration::max(). The status then reports
  // that maximum converted back to whole minutes, while the store keeps the sent digits.
  const std::vector<Case> cases = {
      {{{"minutes", 45}}, "45", 2700s, 45},
      {{{"minutes", nullptr}}, "off", std::nullopt, nullptr},
      {{{"minutes", 0}}, "0", 0s, 0},
      {{{"minutes", 10}}, "10", 600s, 10},
      {json::Value::object(), "off", std::nullopt, nullptr},
      // Beyond any duration: stored as sent, reminders practically never.
      {{{"minutes", UINT64_MAX}},
       "18446744073709551615",
       Duration::max(),
       static_cast<uint64_t>(
           std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() / 60)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.args));
    EXPECT_EQ(app.invoke("set_reminder", c.args).envelope, R"({"ok":null})");
    EXPECT_EQ(app.store().get("settings.reminder_minutes").value(), c.stored);
    EXPECT_EQ(engine_reminder(app), c.interval);
    // app_status reports the minutes back, or null when reminders are off.
    EXPECT_EQ(app.invoke("app_status").value["reminder_minutes"], c.status_minutes);
  }
  // Not a count: refused before anything is stored.
  for (const json::Value& bad :
       {json::Value(-5), json::Value(2.5), json::Value("10"), json::Value(true)}) {
    // Negative, fractional, string and boolean values are all refused, with an error naming the
    // field.
    const auto r = app.invoke("set_reminder", {{"minutes", bad}});
    EXPECT_FALSE(r.ok) << json::compact(bad);
    EXPECT_NE(r.error.find("minutes"), std::string::npos) << r.error;
  }
  // After the refusals, the last accepted value is still the stored one.
  EXPECT_EQ(app.store().get("settings.reminder_minutes").value(), "18446744073709551615");
}

// The engine starts at 600 s and a trigger makes the setting's insert fail. The engine keeps 600
// s, so the interval changes only once the store write succeeds.
TEST(SetReminder, AStoreFailureKeepsTheIntervalInForce) {
  test::AppOptions options;
  options.reminder = 600s;
  CommandFixture app(options);
  exec(app.store(),
       "CREATE TRIGGER no_kv BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); END;");
  const auto r = app.invoke("set_reminder", {{"minutes", 45}});
  EXPECT_EQ(r.error.rfind("sqlite: ", 0), 0u) << r.error;
  EXPECT_EQ(engine_reminder(app), 600s);
  // The lookup succeeds but finds no key, because no write ever landed.
  EXPECT_FALSE(app.store().get("settings.reminder_minutes").value());
}

}  // namespace
}  // namespace tlw
