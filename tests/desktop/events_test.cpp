// The event table: what it says each payload is must be what the payload's
// writer writes, and the shell is told exactly the latest-only and lasting
// events the page relies on. (The page's side: tests/page.)

#include "desktop/events.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/notice.hpp"
#include "desktop/state.hpp"
#include "desktop/updater.hpp"

namespace tlw {
namespace {

std::vector<std::string> keys_of(const json::Ordered& record) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> table_keys(std::string_view name) {
  const events::Event* e = events::find(name);
  if (e == nullptr) return {};
  return {e->keys.begin(), e->keys.end()};
}

TEST(EventTable, RecordKeysAreWhatThePayloadWritersWrite) {
  // Optional members set, so that none could be left out of the record.
  TickPayload tick;
  tick.task_id = "t1";
  const UpdateInfo update{"0.2.0", "notes"};
  const Notice notice = Notice::idle(300);
  EXPECT_EQ(table_keys(events::kTick), keys_of(tick.to_json()));
  EXPECT_EQ(table_keys(events::kUpdateAvailable), keys_of(update.to_json()));
  EXPECT_EQ(table_keys(events::kPopupUpdate), keys_of(notice.to_json()));

  // Every record has its keys; nothing else has any.
  for (const events::Event& e : events::table()) {
    SCOPED_TRACE(std::string(e.name));
    EXPECT_EQ(e.payload == events::Payload::Record, !e.keys.empty());
  }
}

TEST(EventTable, ThirteenDistinctNamesEachFoundByItsName) {
  std::set<std::string_view> names;
  for (const events::Event& e : events::table()) {
    names.insert(e.name);
    EXPECT_EQ(events::find(e.name), &e);
  }
  EXPECT_EQ(names.size(), 13u);
  EXPECT_EQ(events::table().size(), 13u);
  EXPECT_EQ(events::find("tracker://ticks"), nullptr);
  EXPECT_EQ(events::find(""), nullptr);
}

TEST(EventTable, TheShellHoldsBackAndReplaysWhatThePageExpects) {
  // Of a page that does not listen yet only the newest tick, outbox and
  // policy change, update offer and save failure are worth keeping; the
  // update offer and the save failure are lasting states a page shown later
  // must see again.
  EXPECT_EQ(events::latest_only_names(),
            (std::vector<std::string>{"tracker://tick", "outbox://changed", "policy://changed",
                                      "update://available", "store://save-failed"}));
  EXPECT_EQ(events::lasting_names(),
            (std::vector<std::string>{"update://available", "store://save-failed"}));
}

}  // namespace
}  // namespace tlw
