/*
 * Exercises the invocation channel: parsing a message into a command name and object arguments,
 * wrapping results in {"ok":...} or {"err":...} envelopes, and the Responder. Copies of a
 * Responder share one answer. The first resolve or reject is sent and later answers are dropped.
 * If no copy answered, a rejection is sent when the last copy is destroyed. The tests check for
 * one envelope per call in each of these cases.
 */
#include "shell/ipc.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tlw {
namespace {

using shell::Responder;

TEST(Invocation, ParsesCommandAndArguments) {
  struct Case {
    const char* message;
    bool ok;
    const char* command;
    // For a failing case this field holds the expected error text instead.
    const char* args;  // compact JSON, or the error text
  };
  // Missing and null args both become an empty object, and an empty command string is accepted.
  // Compact output sorts keys, so "taskId" comes after "comment" whatever the input order.
  const Case cases[] = {
      {R"({"cmd":"start_task","args":{"taskId":"42","comment":null}})", true, "start_task",
       R"({"comment":null,"taskId":"42"})"},
      {R"({"cmd":"app_status"})", true, "app_status", "{}"},
      {R"({"cmd":"app_status","args":null})", true, "app_status", "{}"},
      {R"({"cmd":"","args":{}})", true, "", "{}"},
      {R"({"cmd":"x","args":[1]})", false, "", "invalid invocation: `args` must be an object"},
      {R"({"cmd":"x","args":"a"})", false, "", "invalid invocation: `args` must be an object"},
      {R"({"cmd":5})", false, "", "invalid invocation: `cmd` must be a string"},
      {R"({"args":{}})", false, "", "invalid invocation: `cmd` must be a string"},
      {R"("start_task")", false, "", "invalid invocation: not an object"},
      {"", false, "", "invalid invocation: not an object"},
      {"{", false, "", "invalid invocation: not an object"},
  };
  for (const auto& c : cases) {
    const auto r = shell::parse_invocation(c.message);
    ASSERT_EQ(r.ok(), c.ok) << c.message;
    if (c.ok) {
      EXPECT_EQ(r->command, c.command) << c.message;
      EXPECT_EQ(json::compact(r->args), c.args) << c.message;
    } else {
      EXPECT_EQ(r.error(), c.args) << c.message;
    }
  }
}

TEST(Envelope, CarriesValueOrErrorText) {
  EXPECT_EQ(shell::ok_envelope(nullptr), R"({"ok":null})");
  EXPECT_EQ(shell::ok_envelope(json::Value{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(shell::err_envelope("comment_required"), R"({"err":"comment_required"})");
  // The quote and the newline are JSON-escaped, but "</script>" passes through unchanged.
  EXPECT_EQ(shell::err_envelope("say \"no\"\n</script>"), R"({"err":"say \"no\"\n</script>"})");
  EXPECT_EQ(shell::command_not_found("Login"), "command Login not found");
  json::Ordered record = json::Ordered::object();
  record["version"] = "1";
  record["os"] = "linux";
  // The ordered variant keeps insertion order, "version" before "os", where sorted output would
  // put "os" first.
  EXPECT_EQ(shell::ok_envelope_ordered(record), R"({"ok":{"version":"1","os":"linux"}})");
}

// Collects the envelopes the send callback receives, under a mutex because the callback may run on
// any worker thread. It is held by shared_ptr so it outlives the Responder, whose destruction may
// still send.
struct Sent {
  std::mutex mutex;
  std::vector<std::string> envelopes;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    envelopes.push_back(std::move(e));
  }
};

TEST(Responder, FirstAnswerWinsAcrossThreads) {
  auto sent = std::make_shared<Sent>();
  {
    Responder r([sent](std::string e) { sent->add(std::move(e)); });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // Each thread captures its own copy of r, and all copies share one state. Four resolves race
      // four rejects, and exactly one envelope must result.
      threads.emplace_back([r, i] {
        if (i % 2 == 0) {
          r.resolve(i);
        } else {
          r.reject("no");
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(r.answered());
  }
  // Checked after the scope closes, so destroying the last copy is included: an answered call
  // sends nothing more at that point.
  ASSERT_EQ(sent->envelopes.size(), 1U);
}

TEST(Responder, UnansweredCallIsRejectedWhenTheLastCopyGoes) {
  auto sent = std::make_shared<Sent>();
  {
    Responder r([sent](std::string e) { sent->add(std::move(e)); });
    // Destroying r alone would not send. Only when both copies are gone does the rejection go out.
    Responder copy = r;
    EXPECT_FALSE(copy.answered());
  }
  ASSERT_EQ(sent->envelopes.size(), 1U);
  EXPECT_EQ(sent->envelopes[0], R"({"err":"the command ended without an answer"})");
}

TEST(Responder, AnsweredCallIsNotRejectedAfterwards) {
  auto sent = std::make_shared<Sent>();
  {
    Responder r([sent](std::string e) { sent->add(std::move(e)); });
    r.reject("comment_required");
    // This resolve comes after the call was already answered by the reject, so it is dropped.
    r.resolve(true);
  }
  ASSERT_EQ(sent->envelopes.size(), 1U);
  EXPECT_EQ(sent->envelopes[0], R"({"err":"comment_required"})");
}

}  // namespace
}  // namespace tlw
