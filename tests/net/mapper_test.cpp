/*
 * Checks the mapper functions that turn tracked work, idle spans and comment text into sync items.
 * The tests cover splitting spans at local midnight, dropping zero-length pieces and clearing task
 * ids that are not UUIDs. They also cover normalising and cutting comment text, and the exact
 * compact JSON each item serialises to. Times come from the store fixture's at(), and JSON is
 * compared after json::compact, whose output has its keys in sorted order.
 */
#include "net/sync/mapper.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "tests/support/store_fixture.hpp"

namespace tlw {
namespace {

using store::test::at;

// A well-formed lowercase hyphenated UUID used as the valid task id; the tests rely only on its
// 8-4-4-4-12 shape.
const std::string kTask = "6f1c2f9e-3b7a-4c1d-9e2f-0a1b2c3d4e5f";

TEST(MapperTimeLog, WorkAcrossLocalMidnightBecomesTwoItems) {
  // Berlin is two hours ahead here, so its local midnight is 22:00 UTC, and the span from 21:30 to
  // 22:30 UTC is cut there into two half-hour parts.
  const auto berlin = *TimeZone::locate("Europe/Berlin");  // UTC+2 in May
  const auto parts = mapper::split_time_log_parts(kTask, at("2024-05-01T21:30:00Z"),
                                                  at("2024-05-01T22:30:00Z"), true, true, berlin);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (TimeLogPart{kTask, at("2024-05-01T21:30:00Z"), at("2024-05-01T22:00:00Z"), true, true}));
  EXPECT_EQ(parts[1], (TimeLogPart{kTask, at("2024-05-01T22:00:00Z"), at("2024-05-01T22:30:00Z"), true, true}));
  const auto items = mapper::time_log_items(parts);
  ASSERT_EQ(items.size(), 2u);
  // is_billable follows the part's first flag and source its second: true gives "tracker" and
  // false gives "manual", as the next test shows.
  EXPECT_EQ(json::compact(to_json(items[0])),
            R"({"end_ts":"2024-05-01T22:00:00Z","is_billable":true,"source":"tracker",)"
            R"("start_ts":"2024-05-01T21:30:00Z","task_id":")" + kTask + R"("})");
  EXPECT_EQ(json::compact(to_json(items[1])),
            R"({"end_ts":"2024-05-01T22:30:00Z","is_billable":true,"source":"tracker",)"
            R"("start_ts":"2024-05-01T22:00:00Z","task_id":")" + kTask + R"("})");
}

TEST(MapperTimeLog, EmptyPiecesAndNonUuidTasksAreDropped) {
  // Half a second past the full second, so the expected JSON shows fractions printed with three
  // digits (.500Z) that grow to six (.500001Z) when the value needs them.
  const UtcTime t = at("2024-05-01T10:00:00.5Z");
  const std::vector<TimeLogPart> parts = {
      {kTask, t, t, true, true},                                  // no length
      {"6f1c2f9e-3b7a-4c1d-9e2f-0a1b2c3d4e5g", t, t + std::chrono::seconds(1), true, true},
      {"6f1c2f9e3-b7a-4c1d-9e2f-0a1b2c3d4e5f", t, t + std::chrono::seconds(1), true, true},
      {"6F1C2F9E-3B7A-4C1D-9E2F-0A1B2C3D4E5F", t, t + std::chrono::seconds(1), false, false},
      {std::nullopt, t, t + std::chrono::microseconds(1), false, true},
  };
  const auto items = mapper::time_log_items(parts);
  // Five parts go in and four come out: only the zero-length part is dropped, while parts with bad
  // task ids are kept with the id cleared.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].task_id, std::nullopt);  // letter outside hexadecimal
  EXPECT_EQ(items[1].task_id, std::nullopt);  // hyphen out of place
  // Uppercase hex still counts as a UUID and is kept as written; both flags false give is_billable
  // false and source "manual".
  EXPECT_EQ(json::compact(to_json(items[2])),
            R"({"end_ts":"2024-05-01T10:00:01.500Z","is_billable":false,"source":"manual",)"
            R"("start_ts":"2024-05-01T10:00:00.500Z","task_id":"6F1C2F9E-3B7A-4C1D-9E2F-0A1B2C3D4E5F"})");
  // With no task id the key is left out of the JSON entirely rather than written as null, and a
  // one-microsecond span is kept as non-empty.
  EXPECT_EQ(json::compact(to_json(items[3])),
            R"({"end_ts":"2024-05-01T10:00:00.500001Z","is_billable":false,"source":"tracker",)"
            R"("start_ts":"2024-05-01T10:00:00.500Z"})");
}

TEST(MapperIdle, SplitPieceByPieceWithTheReason) {
  const auto berlin = *TimeZone::locate("Europe/Berlin");
  // From 21:00 to one nanosecond past 23:00 UTC crosses Berlin midnight at 22:00, giving two
  // items; the trailing nanosecond survives into ended_at, so idle times keep full nanosecond
  // precision.
  auto items = mapper::idle_event_items(at("2024-05-01T21:00:00Z"), at("2024-05-01T23:00:00.000000001Z"),
                                        IdleReason::ScreenLock, berlin);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(json::compact(to_json(items[0])),
            R"({"ended_at":"2024-05-01T22:00:00Z","reason":"screen_lock","started_at":"2024-05-01T21:00:00Z"})");
  EXPECT_EQ(json::compact(to_json(items[1])),
            R"({"ended_at":"2024-05-01T23:00:00.000000001Z","reason":"screen_lock","started_at":"2024-05-01T22:00:00Z"})");
  // A span whose start equals its end yields no idle items at all.
  EXPECT_TRUE(mapper::idle_event_items(at("2024-05-01T21:00:00Z"), at("2024-05-01T21:00:00Z"),
                                       IdleReason::Idle, berlin)
                  .empty());
  EXPECT_EQ(json::compact(to_json(mapper::idle_event_items(at("2024-05-01T10:00:00Z"),
                                                          at("2024-05-01T10:05:00Z"),
                                                          IdleReason::Idle, TimeZone::utc())
                                      .at(0))),
            R"({"ended_at":"2024-05-01T10:05:00Z","reason":"idle","started_at":"2024-05-01T10:00:00Z"})");
}

TEST(MapperComment, Normalisation) {
  struct Case {
    std::optional<std::string> text;
    std::string body;
  };
  const std::string kDefault(mapper::kDefaultComment);
  const Case cases[] = {
      {std::nullopt, kDefault},
      {"", kDefault},
      {" \t\n\u00a0\u2003\u3000", kDefault},  // Unicode white space only
      {"  fixed\tthe \n\n login  bug ", "fixed the login bug"},
      {"a\u2028b\u0085c", "a b c"},  // line separator and NEL are white space
      {R"(said \"hi\")", R"(said "hi")"},
      {R"(\\")", R"(\")"},
      {"zero\u200bwidth", "zero\u200bwidth"},  // not White_Space
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    // The input is streamed on failure so the failing case can be identified.
    EXPECT_EQ(mapper::comment(c.text, std::nullopt).body, c.body) << c.text.value_or("<none>");
  }
}

TEST(MapperComment, CutAtTenThousandCharactersNeverInsideOne) {
  std::string input;
  // 10,001 four-byte characters: one character over the limit and 40,004 bytes.
  for (int i = 0; i < 10'001; ++i) input += "\xf0\x9f\x98\x80";  // U+1F600, 4 bytes
  const auto draft = mapper::comment(input, std::nullopt);
  // The cut keeps 10,000 characters, which is 40,000 bytes, so the limit counts code points rather
  // than bytes and never splits a multi-byte sequence.
  EXPECT_EQ(draft.body.size(), 40'000u);
  EXPECT_EQ(text::char_count(draft.body), 10'000u);
  EXPECT_TRUE(text::is_valid_utf8(draft.body));
  // Text of exactly the limit is kept whole.
  const std::string exact(10'000, 'x');
  EXPECT_EQ(mapper::comment(exact, std::nullopt).body, exact);
}

TEST(MapperComment, TaskOnlyWhenUuidAndJsonKeysSorted) {
  EXPECT_EQ(json::compact(to_json(mapper::comment("done", kTask))),
            R"({"body":"done","task_id":")" + kTask + R"("})");
  // A task id that is not a UUID is dropped from the draft rather than sent; keys come out sorted,
  // body before task_id.
  EXPECT_EQ(json::compact(to_json(mapper::comment("done", std::string("task-1")))),
            R"({"body":"done"})");
  EXPECT_EQ(mapper::comment("done", std::nullopt).task_id, std::nullopt);
}

TEST(MapperText, IsUuidAndUnescape) {
  EXPECT_TRUE(mapper::is_uuid(kTask));
  EXPECT_TRUE(mapper::is_uuid("00000000-0000-0000-0000-000000000000"));
  // Only the bare 36-character hyphenated form passes: braces, trailing space, missing hyphens and
  // the empty string are all refused.
  EXPECT_FALSE(mapper::is_uuid("{" + kTask + "}"));
  EXPECT_FALSE(mapper::is_uuid(kTask + " "));
  EXPECT_FALSE(mapper::is_uuid("6f1c2f9e3b7a4c1d9e2f0a1b2c3d4e5f"));
  EXPECT_FALSE(mapper::is_uuid(""));
  EXPECT_EQ(mapper::unescape(R"(a\"b\\"c\n)"), R"(a"b\"c\n)");
  // A lone trailing backslash has nothing to escape and is kept as is.
  EXPECT_EQ(mapper::unescape("\\"), "\\");
}

}  // namespace
}  // namespace tlw
