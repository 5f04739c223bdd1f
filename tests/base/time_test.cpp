#include "base/time.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tlw {
namespace {

using namespace std::chrono_literals;

TEST(Time, WritesTheThreeForms) {
  struct Case {
    UtcTime t;
    const char* z;
    const char* db;
    const char* millis;
  };
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00", "1970-01-01T00:00:00.000Z"},
      {{1741341600, 500'000'000}, "2025-03-07T10:00:00.500Z", "2025-03-07T10:00:00.500+00:00",
       "2025-03-07T10:00:00.500Z"},
      {{1714555800, 250'000'000}, "2024-05-01T09:30:00.250Z", "2024-05-01T09:30:00.250+00:00",
       "2024-05-01T09:30:00.250Z"},
      {{1714555800, 123'456'000}, "2024-05-01T09:30:00.123456Z", "2024-05-01T09:30:00.123456+00:00",
       "2024-05-01T09:30:00.123Z"},
      {{1714555800, 999'999'999}, "2024-05-01T09:30:00.999999999Z",
       "2024-05-01T09:30:00.999999999+00:00", "2024-05-01T09:30:00.999Z"},
      {{1714555800, 1}, "2024-05-01T09:30:00.000000001Z", "2024-05-01T09:30:00.000000001+00:00",
       "2024-05-01T09:30:00.000Z"},
      {{253402300799, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00",
       "9999-12-31T23:59:59.000Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00",
       "2000-02-29T00:00:00.000Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59+00:00", "1969-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::rfc3339_z(c.t), c.z);
    EXPECT_EQ(time::rfc3339_db(c.t), c.db);
    EXPECT_EQ(time::rfc3339_millis(c.t), c.millis);
  }
}

TEST(Time, ReadsAnyOffsetIntoUtc) {
  struct Case {
    const char* text;
    std::optional<UtcTime> want;
  };
  const Case cases[] = {
      {"2025-03-07T10:00:00Z", UtcTime{1741341600, 0}},
      {"2025-03-07T10:00:00.5Z", UtcTime{1741341600, 500'000'000}},
      {"2025-03-07T10:00:00+00:00", UtcTime{1741341600, 0}},
      {"2025-03-07T12:30:00+02:30", UtcTime{1741341600, 0}},
      {"2025-03-07T05:00:00-05:00", UtcTime{1741341600, 0}},
      {"2025-03-07t10:00:00z", UtcTime{1741341600, 0}},
      {"2025-03-07 10:00:00Z", UtcTime{1741341600, 0}},
      {"2025-03-07T10:00:00.1234567891Z", UtcTime{1741341600, 123'456'789}},
      {"9999-12-31T23:59:59Z", UtcTime{253402300799, 0}},
      {"2024-02-29T00:00:00Z", UtcTime{1709164800, 0}},
      {"2025-03-07T10:00:00", std::nullopt},
      {"2025-03-07T10:00:00.Z", std::nullopt},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-13-01T00:00:00Z", std::nullopt},
      {"2025-03-07T24:00:00Z", std::nullopt},
      {"2025-03-07T10:00:00+0200", std::nullopt},
      {"2025-03-07T10:00:00Z ", std::nullopt},
      {"2025-03-07", std::nullopt},
      {"", std::nullopt},
      {"not a time at all!!!", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::parse_rfc3339(c.text), c.want) << c.text;
  }
}

TEST(Time, WrittenFormsReadBack) {
  for (const UtcTime t : {UtcTime{0, 0}, UtcTime{1741341600, 1}, UtcTime{253402300799, 999'999'999},
                          UtcTime{1714555800, 250'000'000}}) {
    EXPECT_EQ(time::parse_rfc3339(time::rfc3339_z(t)), t);
    EXPECT_EQ(time::parse_rfc3339(time::rfc3339_db(t)), t);
  }
}

TEST(Time, ArithmeticSaturatesInsteadOfWrapping) {
  const UtcTime t{100, 900'000'000};
  EXPECT_EQ(t + 200ms, (UtcTime{101, 100'000'000}));
  EXPECT_EQ(t - 1950ms, (UtcTime{98, 950'000'000}));
  EXPECT_EQ((UtcTime{101, 100'000'000}) - t, 200ms);
  EXPECT_EQ(t - (UtcTime{101, 100'000'000}), -200ms);

  const UtcTime far{253402300799, 0};  // year 9999
  EXPECT_EQ(far - (UtcTime{0, 0}), Duration::max());
  EXPECT_EQ((UtcTime{0, 0}) - far, Duration::min());
  const UtcTime max{std::numeric_limits<int64_t>::max(), 999'999'999};
  EXPECT_EQ(max + 5s, max);
  EXPECT_GT(far + Duration::max(), far);
}

TEST(Time, DatesAndUtcDays) {
  EXPECT_EQ(time::date_text(time::utc_date(UtcTime{1741391999, 0})), "2025-03-07");
  EXPECT_EQ(time::date_text(time::utc_date(UtcTime{1741392000, 0})), "2025-03-08");
  EXPECT_EQ(time::date_text(time::utc_date(UtcTime{-1, 0})), "1969-12-31");
}

}  // namespace
}  // namespace tlw
