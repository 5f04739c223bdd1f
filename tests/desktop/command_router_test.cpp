// The command router: name matching, argument reading by kind, the missing
// application state, and where each command runs.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/commands/router.hpp"
#include "shell/ipc.hpp"
#include "tests/support/command_fixture.hpp"

namespace tlw {
namespace {

using test::CommandFixture;

TEST(CommandRouter, MatchesOnlyTheExactNames) {
  CommandFixture app;
  for (const std::string name : {"Hide_main", "hide_main ", " hide_main", "HIDE_MAIN", "", "hide",
                                 "ping", "tlw:listening", "hide_main\n"}) {
    const auto r = app.invoke(name);
    EXPECT_FALSE(r.handled) << '"' << name << '"';
  }
  EXPECT_EQ(app.ui->main_hidden, 0);
  EXPECT_TRUE(app.invoke("hide_main").handled);
  EXPECT_EQ(app.ui->main_hidden, 1);
}

TEST(CommandRouter, TableHoldsEachNameOnce) {
  std::set<std::string_view> names;
  for (const auto& command : commands::command_table()) {
    EXPECT_TRUE(names.insert(command.name).second) << command.name;
    EXPECT_EQ(commands::find_command(command.name), &command);
  }
}

TEST(CommandRouter, ArgumentsAreReadByKindBeforeTheBodyRuns) {
  CommandFixture app;
  struct Case {
    std::string command;
    json::Value args;
    std::string error;  // empty: the body runs and answers
  };
  const std::vector<Case> cases = {
      {"open_task", json::Value::object(), shell::missing_argument("open_task", "taskId")},
      {"open_task",
       {{"taskId", nullptr}},
       shell::invalid_argument("open_task", "taskId", "expected a string, found null")},
      {"open_task",
       {{"taskId", 42}},
       shell::invalid_argument("open_task", "taskId",
                               "expected a string, found a non-negative integer")},
      {"open_task", {{"TaskId", "42"}}, shell::missing_argument("open_task", "taskId")},
      {"default_notes",
       {{"taskIds", nullptr}},
       shell::invalid_argument("default_notes", "taskIds",
                               "expected a list of strings, found null")},
      {"default_notes",
       {{"taskIds", {"a", 1}}},
       shell::invalid_argument(
           "default_notes", "taskIds",
           "expected a list of strings, found a non-negative integer at index 1")},
      {"default_notes",
       {{"taskIds", "a"}},
       shell::invalid_argument("default_notes", "taskIds",
                               "expected a list of strings, found a string")},
      // The first argument that cannot be read is the one reported.
      {"set_default_note", {{"note", 7}}, shell::missing_argument("set_default_note", "taskId")},
      {"set_default_note",
       {{"taskId", "t"}, {"note", false}},
       shell::invalid_argument("set_default_note", "note", "expected a string, found a boolean")},
      // Keys a command does not read are ignored.
      {"default_notes", {{"taskIds", json::Value::array()}, {"extra", {1, 2}}}, ""},
      {"request_screen_recording", {{"anything", nullptr}, {"x", {{"y", 1}}}}, ""},
  };
  for (const auto& c : cases) {
    const auto r = app.invoke(c.command, c.args);
    ASSERT_TRUE(r.handled) << c.command;
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.command << " " << json::compact(c.args) << ": " << r.error;
    } else {
      EXPECT_FALSE(r.ok) << c.command << " " << json::compact(c.args);
      EXPECT_EQ(r.error, c.error) << c.command << " " << json::compact(c.args);
    }
  }
  // No refused call reached a body.
  EXPECT_TRUE(app.handle->opened.empty());
}

TEST(CommandRouter, ErrorsNeverQuoteTheArgument) {
  CommandFixture app;
  const auto r = app.invoke("open_task", {{"taskId", {{"password", "hunter2"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("hunter2"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("found an object"), std::string::npos) << r.error;
}

TEST(CommandRouter, CommandsNeedingTheStateWaitForItsRegistration) {
  CommandFixture app({}, /*attach_state=*/false);
  const auto notes = app.invoke("default_notes", {{"taskIds", json::Value::array({"a"})}});
  EXPECT_FALSE(notes.ok);
  EXPECT_EQ(notes.error, shell::missing_state("default_notes"));
  EXPECT_NE(notes.error.find("state"), std::string::npos);
  // The window commands need only the application.
  EXPECT_TRUE(app.invoke("hide_main").ok);
  EXPECT_EQ(app.invoke("request_screen_recording").envelope, R"({"ok":true})");

  app.router->attach(app.state());
  EXPECT_EQ(app.invoke("default_notes", {{"taskIds", json::Value::array({"a"})}}).envelope,
            R"({"ok":{}})");
}

}  // namespace
}  // namespace tlw
