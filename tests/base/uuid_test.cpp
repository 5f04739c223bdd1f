#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tlw {
namespace {

TEST(Uuid, RandomVersionFourLowerCase) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = i % 2 == 0 ? uuid::v4() : uuid::v4_secure().value();
    ASSERT_TRUE(uuid::is_hyphenated(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200U);
}

TEST(Uuid, OrderedIdsKeepTheVersionFourFormAndSortByTheirTime) {
  // 2024-04-29T08:00:00.000Z, then 1 ms and about 9 years later.
  const int64_t t0 = 1'714'377'600'000;
  const auto first = uuid::ordered_v4(t0);
  EXPECT_EQ(first.substr(0, 13), "018f28de-2c00");
  std::set<std::string> same_ms;
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid::ordered_v4(t0);
    ASSERT_TRUE(uuid::is_hyphenated(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_TRUE(id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b') << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_EQ(id.substr(0, 13), first.substr(0, 13));
    same_ms.insert(id);
  }
  EXPECT_EQ(same_ms.size(), 200U);  // the random part tells them apart
  EXPECT_LT(*same_ms.rbegin(), uuid::ordered_v4(t0 + 1));
  EXPECT_LT(uuid::ordered_v4(t0 + 1), uuid::ordered_v4(t0 + 284'012'568'000));
  EXPECT_LT(uuid::ordered_v4(t0), uuid::ordered_v4());  // the clock's own time
}

TEST(Uuid, RecognisesTheHyphenatedForm) {
  const std::pair<const char*, bool> cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
      {"123e4567-e89b-12d3-a456_426614174000", false},
      {"g23e4567-e89b-12d3-a456-426614174000", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(uuid::is_hyphenated(text), want) << text;
}

}  // namespace
}  // namespace tlw
