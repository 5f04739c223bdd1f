// The command router: name matching, argument reading by kind, the missing
// application state, and where each command runs.

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>

#include "desktop/commands/router.hpp"
#include "shell/ipc.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using test::CommandFixture;

// Each near-miss differs from a real command only by case, by surrounding blanks, by a trailing
// newline or by being a prefix, or is empty or a name the table lacks. None may be handled. The
// hidden count therefore stays at 0 until the exact "hide_main" moves it to 1, which shows that no
// earlier miss reached that body.
TEST(CommandRouter, MatchesOnlyTheExactNames) {
  CommandFixture app;
  for (const std::string name : {"Hide_main", "hide_main ", " hide_main", "HIDE_MAIN", "", "hide",
                                 "ping", "tlw:listening", "hide_main\n"}) {
    // The name is copied per iteration, so the trace message below prints the exact text that was
    // tried, including its blanks and newline.
    const auto r = app.invoke(name);
    EXPECT_FALSE(r.handled) << '"' << name << '"';
  }
  EXPECT_EQ(app.ui->main_hidden, 0);
  EXPECT_TRUE(app.invoke("hide_main").handled);
  EXPECT_EQ(app.ui->main_hidden, 1);
}

// The table's order must equal this list. find_command must return the address of the very entry
// it came from, so a name listed twice would resolve to one entry and fail this check for the
// other.
TEST(CommandRouter, TableHoldsEachNameOnceInItsOrder) {
  const std::vector<std::string_view> expected = {
      "login",         "microsoft_login", "logout",           "app_status",
      "list_tasks",    "start_task",      "stop_task",        "resume_tracking",
      "popup_state",   "popup_action",    "set_reminder",     "check_update",
      "install_update", "flush_now",      "quit_app",         "exit_app",
      "restart_app",   "hide_main",       "open_task",        "set_autostart",
      "default_notes", "set_default_note", "request_screen_recording"};
  std::vector<std::string_view> names;
  for (const auto& command : commands::command_table()) {
    names.push_back(command.name);
    EXPECT_EQ(commands::find_command(command.name), &command);
  }
  EXPECT_EQ(names, expected);
}

// The refusal texts come from the shell helpers. Keys are case-sensitive, so "TaskId" counts as
// missing. A list reports the index of its first element of the wrong kind, and a value that is
// not a list is described by its own kind.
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
  // Every case names a known command, so handled must hold even for a refused call; only ok and
  // error tell a refusal from an answer.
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

// An object passed where a string is expected is described only by its kind. The marker text is
// then carried through a comment, a note and a stop comment in three successful calls. The log
// must capture something, yet never the marker.
TEST(CommandRouter, NeitherErrorsNorLogsQuoteTheArguments) {
  CommandFixture app;
  app.sign_in("user-1");
  test::LogCapture log;
  const auto r = app.invoke("open_task", {{"taskId", {{"password", "hunter2"}}}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error.find("hunter2"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("found an object"), std::string::npos) << r.error;

  const std::string task = "3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10";
  ASSERT_TRUE(app.invoke("start_task", {{"taskId", task}, {"comment", "hunter2"}}).ok);
  ASSERT_TRUE(app.invoke("set_default_note", {{"taskId", task}, {"note", "hunter2 note"}}).ok);
  ASSERT_TRUE(app.invoke("stop_task", {{"comment", "hunter2 done"}}).ok);
  // Without this, an empty capture would pass the absence check below trivially.
  ASSERT_FALSE(log.events().empty());
  EXPECT_EQ(log.all_text().find("hunter2"), std::string::npos) << log.all_text();
}

// Which thread hands the answer over: the caller's (the shell's main thread)
// for the synchronous commands, a worker for the others.
TEST(CommandRouter, SynchronousCommandsAnswerOnTheCallingThread) {
  // The comparison below checks each table entry in both directions, so this set must equal
  // exactly the commands whose entry says Runs::Main.
  const std::set<std::string_view> synchronous = {"restart_app",
                                                  "hide_main",
                                                  "open_task",
                                                  "set_autostart",
                                                  "default_notes",
                                                  "set_default_note",
                                                  "request_screen_recording"};
  // Without the state most bodies do not run: only where the answer is
  // given is looked at.
  CommandFixture app({}, /*attach_state=*/false);
  for (const auto& command : commands::command_table()) {
    SCOPED_TRACE(command.name);
    EXPECT_EQ(command.runs == commands::Runs::Main, synchronous.contains(command.name));
    // The promise is held by a shared pointer captured in the callback, so it stays alive however
    // late a worker answers. set_value records which thread delivered the answer.
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    shell::Responder responder(
        [answered_on](std::string) { answered_on->set_value(std::this_thread::get_id()); });
    shell::Invocation inv;
    inv.command = std::string(command.name);
    if (command.name == "restart_app") {
      // Never answers: the process is replaced (see command_quit_test).
      EXPECT_THROW(app.router->route(inv, responder), test::RestartRequested);
      continue;
    }
    ASSERT_TRUE(app.router->route(inv, responder));
    auto where = answered_on->get_future();
    // A Main command must already have answered when route returns, so its future is ready and
    // holds this thread's id. Any other command gets up to 30 seconds and must answer from a
    // different thread.
    if (command.runs == commands::Runs::Main) {
      ASSERT_TRUE(responder.answered());
      EXPECT_EQ(where.get(), std::this_thread::get_id());
    } else {
      ASSERT_EQ(where.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_NE(where.get(), std::this_thread::get_id());
    }
  }
}

// The tracking lock is free while a command waits for the server.
TEST(CommandRouter, NoLockIsHeldAcrossARequest) {
  CommandFixture app;
  app.sign_in("user-1");
  // Each probe takes the lock on a thread of its own and is joined at the
  // end, so that a lock held across the request fails the test instead of
  // hanging it.
  std::mutex probes_mutex;
  std::vector<std::thread> probes;
  const auto lock_is_free = [&] {
    auto taken = std::make_shared<std::promise<void>>();
    auto done = taken->get_future();
    {
      // The guard is needed because probes can be appended from the threads on which the fake
      // service runs its handlers, not only from this one.
      std::lock_guard guard(probes_mutex);
      probes.emplace_back([&app, taken] {
        auto rt = app.state().tracking.lock();
        taken->set_value();
      });
    }
    return done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  std::atomic<int> free_during{0};
  // The fake service calls the returned handler when a request arrives, that is, while the command
  // is waiting for the server. It checks the lock at that moment, counts the check if the lock was
  // free, and then gives the canned reply.
  const auto probe = [&](test::Reply reply) {
    return [&, reply](const test::RecordedRequest&) {
      if (lock_is_free()) ++free_during;
      return reply;
    };
  };
  app.service.on("GET", "/tasks/mine", probe(test::Reply::json(200, "[]")));
  app.service.on("GET", "/projects", probe(test::Reply::json(200, "[]")));
  // The health route answers 503, yet flush_now is still expected to report ok.
  app.service.on("GET", "/health", probe(test::Reply::json(503, "")));
  EXPECT_TRUE(app.invoke("list_tasks").ok);
  EXPECT_TRUE(app.invoke("flush_now").ok);
  // Exactly three probed requests across the two commands must each have found the lock free.
  EXPECT_EQ(free_during, 3);
  // Joining last lets every probe finish before the fixture that owns the lock is destroyed.
  for (auto& t : probes) t.join();
}

// Without attached state, default_notes is refused with the missing_state text, and that text
// names the state. hide_main and request_screen_recording still answer. After attach, the same
// call for one id answers an empty object.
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
