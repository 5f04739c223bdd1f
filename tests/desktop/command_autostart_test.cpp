// Start at login: the user's setting and the first-time default, with a
// scripted login item and with the real autostart entry.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/commands/autostart.hpp"
#include "desktop/commands/router.hpp"
#include "shell/ipc.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

namespace fs = std::filesystem;
using store::test::exec;
using test::CommandFixture;

constexpr std::string_view kChoice = "settings.autostart_choice_made";

std::optional<std::string> choice(CommandFixture& app) {
  auto v = app.store().get(kChoice);
  EXPECT_TRUE(v.ok());
  return v ? *v : std::nullopt;
}

void make_kv_read_only(CommandFixture& app) {
  exec(app.store(),
       "CREATE TRIGGER no_insert BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'kv is frozen'); END;"
       "CREATE TRIGGER no_update BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'kv is frozen'); END;");
}

TEST(SetAutostartCommand, RecordsTheChoiceFirstThenSwitchesTheLoginItem) {
  struct Case {
    bool enabled;
    bool item_before;
    std::optional<std::string> component_error;
    std::string envelope;
    bool item_after;
  };
  const std::vector<Case> cases = {
      {true, false, std::nullopt, R"({"ok":null})", true},
      {false, true, std::nullopt, R"({"ok":null})", false},
      {false, false, std::nullopt, R"({"ok":null})", false},  // already off: still fine
      {true, false, "cannot write the entry", R"({"err":"cannot write the entry"})", false},
  };
  for (const auto& c : cases) {
    CommandFixture app;
    app.handle->autostart = c.item_before;
    app.handle->autostart_error = c.component_error;
    const auto r = app.invoke("set_autostart", {{"enabled", c.enabled}});
    EXPECT_EQ(r.envelope, c.envelope);
    EXPECT_EQ(app.handle->autostart, c.item_after);
    // Recorded even when the item could not be changed: no default may
    // override what the user asked for.
    EXPECT_EQ(choice(app), "true");
  }
}

TEST(SetAutostartCommand, AStoreFailureLeavesTheLoginItemAlone) {
  CommandFixture app;
  make_kv_read_only(app);
  const auto r = app.invoke("set_autostart", {{"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.rfind("sqlite: ", 0), 0U) << r.error;
  EXPECT_NE(r.error.find("kv is frozen"), std::string::npos) << r.error;
  EXPECT_FALSE(app.handle->autostart);
  EXPECT_FALSE(choice(app).has_value());
}

TEST(StartAtLoginDefault, OnlyUntilAChoiceIsRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> component_error;
    std::optional<std::string> error;
    bool item_after;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"none yet", std::nullopt, std::nullopt, std::nullopt, true, "true"},
      {"recorded", "true", std::nullopt, std::nullopt, false, "true"},
      {"any value counts", "false", std::nullopt, std::nullopt, false, "false"},
      {"even an empty one", "", std::nullopt, std::nullopt, false, ""},
      {"item cannot be written", std::nullopt, "no autostart directory", "no autostart directory",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandFixture app;
    if (c.before) {
      ASSERT_TRUE(app.store().put(kChoice, *c.before).ok());
    }
    app.handle->autostart_error = c.component_error;
    const auto r = commands::apply_autostart_default(app.store(), *app.handle);
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), c.error);
    EXPECT_EQ(app.handle->autostart, c.item_after);
    EXPECT_EQ(choice(app), c.after);
  }
}

TEST(StartAtLoginDefault, StoreFailures) {
  {
    // The choice cannot be read: nothing is touched.
    CommandFixture app;
    exec(app.store(), "ALTER TABLE kv RENAME TO kv_gone");
    const auto r = commands::apply_autostart_default(app.store(), *app.handle);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("sqlite: ", 0), 0U) << r.error();
    EXPECT_FALSE(app.handle->autostart);
  }
  {
    // The choice cannot be recorded: the item stays on, and the next
    // attempt switches it on again.
    CommandFixture app;
    make_kv_read_only(app);
    const auto r = commands::apply_autostart_default(app.store(), *app.handle);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("kv is frozen"), std::string::npos) << r.error();
    EXPECT_TRUE(app.handle->autostart);
    EXPECT_FALSE(choice(app).has_value());
  }
}

// The real login item: an entry in $XDG_CONFIG_HOME/autostart. Where that
// directory cannot be made, nothing is recorded and a later attempt
// succeeds once it can.
TEST(StartAtLoginEntry, AnUnwritableAutostartDirectory) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  config.write("autostart", "a file where the directory belongs");
  CommandFixture app;
  auto handle = std::make_shared<commands::ShellAppHandle>(app.ui);
  commands::Router router(handle);
  router.attach(app.state());

  auto first = commands::apply_autostart_default(app.store(), *handle);
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(first.error().empty());
  EXPECT_FALSE(choice(app).has_value());

  // The user's own switch reports the component's text, and records the choice.
  shell::Invocation inv;
  inv.command = "set_autostart";
  inv.args = {{"enabled", true}};
  inv.window = "main";
  std::string envelope;
  ASSERT_TRUE(router.route(inv, shell::Responder([&](std::string e) { envelope = std::move(e); })));
  EXPECT_EQ(envelope.rfind(R"({"err":)", 0), 0U) << envelope;
  EXPECT_EQ(choice(app), "true");

  fs::remove(config / "autostart");
  ASSERT_TRUE(app.store().remove(kChoice).ok());
  ASSERT_TRUE(commands::apply_autostart_default(app.store(), *handle).ok());
  EXPECT_EQ(choice(app), "true");
  EXPECT_TRUE(handle->autostart_enabled().value());
  EXPECT_TRUE(fs::exists(config / "autostart" / "app.desktop"));
}

}  // namespace
}  // namespace tlw
