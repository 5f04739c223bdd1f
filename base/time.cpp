/*
 * Converts between UTC times, civil dates and RFC 3339 text. Seconds are split into days with
 * floor_div, and days become dates through civil_from_days or come from them through
 * days_from_civil; both count years from March so the leap day falls last. format writes the text,
 * and parse_rfc3339 reads it back through read_digits and days_in_month. Arithmetic on UtcTime
 * checks every step for 64-bit overflow and clamps to kMinTime or kMaxTime.
 */
#include "base/time.hpp"

#include <cstdio>
#include <limits>

namespace tlw {
namespace {

constexpr int64_t kSecsPerDay = 86'400;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Rounds toward negative infinity: floor_div(-1, 86400) is -1, not 0, so one second before the
  // epoch falls on 1969-12-31.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before. For 1970-01-01: y is 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t z) {
  // Shifts the origin to 0000-03-01, the start of a 400-year era of 146097 days.
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The subtractions and the addition correct for leap days at 4, 100 and 400 years within the era
  // before dividing by 365.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

constexpr UtcTime kMaxTime{std::numeric_limits<int64_t>::max(), kNanosPerSecond - 1};
constexpr UtcTime kMinTime{std::numeric_limits<int64_t>::min(), 0};

UtcTime add_nanos(UtcTime t, int64_t secs, int64_t nanos) {
  // nanos is in (-1e9, 1e9); normalise into t.nanos first.
  int64_t n = static_cast<int64_t>(t.nanos) + nanos;
  // With t.nanos 900000000 and nanos 200000000, n is 1100000000: it becomes 100000000, and one
  // second carries into secs.
  if (n < 0) {
    n += kNanosPerSecond;
    if (__builtin_sub_overflow(secs, 1, &secs)) return kMinTime;
  } else if (n >= kNanosPerSecond) {
    n -= kNanosPerSecond;
    if (__builtin_add_overflow(secs, 1, &secs)) return kMaxTime;
  }
  int64_t s = 0;
  // When the sum overflows, the sign of secs tells which end it passed.
  if (__builtin_add_overflow(t.secs, secs, &s)) return secs > 0 ? kMaxTime : kMinTime;
  return UtcTime{s, static_cast<uint32_t>(n)};
}

std::string format(UtcTime t, int digits, const char* zone) {
  const int64_t days = floor_div(t.secs, kSecsPerDay);
  // Seconds of the day stay in [0, 86400) because days was floored.
  const int64_t sod = t.secs - days * kSecsPerDay;
  const Civil c = civil_from_days(days);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day,
                        static_cast<long long>(sod / 3600),
                        static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  if (digits > 0) {
    char frac[16];
    // Always nine digits; the precision below keeps the first `digits` of them, truncating.
    std::snprintf(frac, sizeof frac, "%09u", t.nanos);
    n += std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), ".%.*s", digits, frac);
  }
  std::snprintf(buf + n, sizeof buf - static_cast<size_t>(n), "%s", zone);
  return buf;
}

int needed_digits(uint32_t nanos) {
  if (nanos == 0) return 0;
  // 500000000 ns is a whole number of milliseconds, so it gets 3 digits and is written ".500".
  if (nanos % 1'000'000 == 0) return 3;
  if (nanos % 1'000 == 0) return 6;
  return 9;
}

bool read_digits(std::string_view s, size_t pos, size_t count, int64_t& out) {
  if (pos + count > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0))) return 29;
  return kDays[m - 1];
}

}  // namespace

UtcTime UtcTime::from_sys(std::chrono::sys_time<Duration> t) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = floor_div(ns, kNanosPerSecond);
  return UtcTime{secs, static_cast<uint32_t>(ns - secs * kNanosPerSecond)};
}

UtcTime operator+(UtcTime t, Duration d) {
  const int64_t c = d.count();
  return add_nanos(t, c / kNanosPerSecond, c % kNanosPerSecond);
}

UtcTime operator-(UtcTime t, Duration d) {
  const int64_t c = d.count();
  // Negating the quotient and remainder separately never overflows.
  return add_nanos(t, -(c / kNanosPerSecond), -(c % kNanosPerSecond));
}

Duration operator-(UtcTime a, UtcTime b) {
  int64_t secs = 0;
  if (__builtin_sub_overflow(a.secs, b.secs, &secs)) {
    return a > b ? Duration::max() : Duration::min();
  }
  const int64_t nanos = static_cast<int64_t>(a.nanos) - static_cast<int64_t>(b.nanos);
  int64_t total = 0;
  if (__builtin_mul_overflow(secs, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    // Multiplying overflows only for magnitudes beyond about 292 years; the sign of secs picks the
    // end.
    return secs > 0 ? Duration::max() : Duration::min();
  }
  return Duration(total);
}

namespace time {

Date utc_date(UtcTime t) {
  const Civil c = civil_from_days(floor_div(t.secs, kSecsPerDay));
  return Date{std::chrono::year{static_cast<int>(c.year)}, std::chrono::month{c.month},
              std::chrono::day{c.day}};
}

std::string date_text(Date d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()),
                static_cast<unsigned>(d.month()), static_cast<unsigned>(d.day()));
  return buf;
}

std::string rfc3339_z(UtcTime t) { return format(t, needed_digits(t.nanos), "Z"); }
std::string rfc3339_db(UtcTime t) { return format(t, needed_digits(t.nanos), "+00:00"); }
std::string rfc3339_millis(UtcTime t) { return format(t, 3, "Z"); }

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // 20 characters is the shortest accepted form, "YYYY-MM-DDTHH:MM:SSZ".
  if (s.size() < 20) return std::nullopt;
  if (!read_digits(s, 0, 4, y) || s[4] != '-' || !read_digits(s, 5, 2, mo) || s[7] != '-' ||
      !read_digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!read_digits(s, 11, 2, h) || s[13] != ':' || !read_digits(s, 14, 2, mi) || s[16] != ':' ||
      !read_digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  // Days are checked against the month, leap years included; a second of 60 passes, for a leap
  // second.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo)) || h > 23 ||
      mi > 59 || se > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are read but dropped; fewer digits are padded below, so ".5" gives
      // 500000000.
      if (digits < 9) nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh = 0, om = 0;
    if (!read_digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !read_digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below, so "+02:00" moves a local 12:00 back to 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second (:60) folds into the next second.
  const int64_t secs = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) *
                           kSecsPerDay +
                       h * 3600 + mi * 60 + se - offset;
  return UtcTime{secs, nanos};
}

}  // namespace time
}  // namespace tlw
