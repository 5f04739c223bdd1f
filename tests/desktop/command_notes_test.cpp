// Default notes, the task's page and the window commands, through the
// router on the real store.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"

namespace tlw {
namespace {

using store::test::exec;
using test::CommandFixture;

// Reads the note straight from the store under its "default_note:" key, so the checks see what was
// persisted rather than what a command answered. A failed read is recorded as a test failure and
// then yields nullopt, the same as an absent note.
std::optional<std::string> stored_note(CommandFixture& app, const std::string& task) {
  auto v = app.store().get("default_note:" + task);
  EXPECT_TRUE(v.ok());
  return v ? *v : std::nullopt;
}

// Builds n copies of unit. The tests use it to reach exactly 500 and 501 units, which counts
// characters when unit is a multi-byte sequence.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The cases run in order on one fixture and one task, so each expected stored value depends on the
// rows before it. The 501-byte note is refused and leaves the 500-character note from the second
// row in place.
TEST(DefaultNotes, SetTrimsLimitsAndDeletes) {
  CommandFixture app;
  const std::string a500 = repeat("a", 500);
  const std::string e500 = repeat("\xC3\xA9", 500);  // "é": two bytes, one character
  struct Case {
    std::string note;
    std::string error;                  // empty: answers null
    std::optional<std::string> stored;  // the note afterwards
  };
  // Trimming comes before the length check, so the second row (500 characters inside blanks) is
  // accepted. The fourth row is 1000 bytes but 500 characters and is also accepted, so the limit
  // counts characters, not bytes. The no-break space counts as blank, like the tab and line ends.
  const std::vector<Case> cases = {
      {"  first note\n", "", "first note"},
      {" \t" + a500 + "\n ", "", a500},
      {repeat("b", 501), "Note too long (max 500 characters).", a500},  // the old note stays
      {e500, "", e500},
      {repeat("\xC3\xA9", 501), "Note too long (max 500 characters).", e500},
      {" \t\r\n\u00a0", "", std::nullopt},  // blanks only: the note is gone
      {"", "", std::nullopt},               // nothing to delete: still fine
  };
  // Every failure message carries the note's byte size, which tells which row failed.
  for (const auto& c : cases) {
    const auto r = app.invoke("set_default_note", {{"taskId", "T-1"}, {"note", c.note}});
    if (c.error.empty()) {
      // A success must answer this exact envelope with a null ok value, not merely some ok.
      EXPECT_EQ(r.envelope, R"({"ok":null})") << c.note.size();
    } else {
      EXPECT_EQ(r.error, c.error) << c.note.size();
    }
    // Even a refused note is checked here, to prove the earlier note survived.
    EXPECT_EQ(stored_note(app, "T-1"), c.stored) << c.note.size();
  }
}

// Notes are keyed by task id alone: they are set while user-1 is signed in and read back after
// switching to user-2.
TEST(DefaultNotes, ReadsBackByTaskIdWhoeverIsSignedIn) {
  CommandFixture app;
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("set_default_note", {{"taskId", "T-1"}, {"note", "Review"}}).ok);
  // The spaced id " T-2 " is stored as sent, so a lookup for "T-2" finds nothing.
  ASSERT_TRUE(app.invoke("set_default_note", {{"taskId", " T-2 "}, {"note", "Spaced id"}}).ok);
  app.sign_in("user-2");

  struct Case {
    json::Value ids;
    json::Value answer;
  };
  // The answer is an object holding only the ids that have a note. Unknown ids are left out rather
  // than given null, a duplicate id appears once, and an empty list gives an empty object.
  const std::vector<Case> cases = {
      {json::Value::array(), json::Value::object()},
      {{"nothing", "here"}, json::Value::object()},
      {{"T-1", "T-1", "x"}, {{"T-1", "Review"}}},
      // Ids are taken exactly as sent.
      {{"T-2", " T-2 "}, {{" T-2 ", "Spaced id"}}},
  };
  for (const auto& c : cases) {
    const auto r = app.invoke("default_notes", {{"taskIds", c.ids}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.answer) << json::compact(c.ids);
  }
}

// After the first note is saved, triggers abort every update, insert and delete on kv, so neither
// changing nor clearing the note can succeed.
TEST(DefaultNotes, StoreFailureAnswersItsTextAndKeepsTheNote) {
  CommandFixture app;
  ASSERT_TRUE(app.invoke("set_default_note", {{"taskId", "T-1"}, {"note", "kept"}}).ok);
  exec(app.store(),
       "CREATE TRIGGER no_kv_write BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); "
       "END;"
       "CREATE TRIGGER no_kv_insert BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); "
       "END;"
       "CREATE TRIGGER no_kv_delete BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'disk is full'); "
       "END;");
  // "changed" would update the note and a blank note would delete it. Both must answer the store's
  // error, starting with "sqlite: " and carrying the trigger's message.
  for (const std::string note : {"changed", "   "}) {
    const auto r = app.invoke("set_default_note", {{"taskId", "T-1"}, {"note", note}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("sqlite: ", 0), 0u) << r.error;
    EXPECT_NE(r.error.find("disk is full"), std::string::npos) << r.error;
  }
  // The failed writes leave the earlier note intact.
  EXPECT_EQ(stored_note(app, "T-1"), "kept");
}

// The id becomes a single path segment: reserved characters such as "/", "?", "#", "=" and the
// space are percent-encoded. The dot-only ids "." and ".." are encoded as well, so they stay a
// segment instead of acting as dot segments. An empty id opens the bare list path.
TEST(OpenTask, OpensTheTaskPageWithTheIdAsOneSegment) {
  CommandFixture app;
  struct Case {
    std::string id;
    std::string address;
  };
  const std::vector<Case> cases = {
      {"42", "https://app.example.test/tasks/42"},
      {"3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10",
       "https://app.example.test/tasks/3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10"},
      {"a/b c", "https://app.example.test/tasks/a%2Fb%20c"},
      {"../../admin?x=1#y", "https://app.example.test/tasks/..%2F..%2Fadmin%3Fx%3D1%23y"},
      {"..", "https://app.example.test/tasks/%2E%2E"},
      {".", "https://app.example.test/tasks/%2E"},
      {"\xC3\xA9", "https://app.example.test/tasks/%C3%A9"},
      {"", "https://app.example.test/tasks/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.invoke("open_task", {{"taskId", c.id}}).envelope, R"({"ok":null})") << c.id;
  }
  // The fake handle records addresses in call order, so the whole sequence is compared at once.
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.address);
  EXPECT_EQ(app.handle->opened, expected);

  // When the handle fails to open, its message becomes the command's error unchanged.
  app.handle->open_error = "no browser is installed";
  const auto r = app.invoke("open_task", {{"taskId", "42"}});
  EXPECT_EQ(r.error, "no browser is installed");
}

// hide_main counts each call on the fake UI, even when the window is already hidden.
// request_screen_recording answers true.
TEST(WindowCommands, HideMainAndScreenRecordingAlwaysAnswer) {
  CommandFixture app;
  EXPECT_EQ(app.invoke("hide_main").envelope, R"({"ok":null})");
  EXPECT_EQ(app.invoke("hide_main").envelope, R"({"ok":null})");
  EXPECT_EQ(app.ui->main_hidden, 2);
  EXPECT_EQ(app.invoke("request_screen_recording").envelope, R"({"ok":true})");
}

}  // namespace
}  // namespace tlw
