// Hours of always-on tracking through the real tick and the real store (a
// scripted clock, scripted sensors): the database's write-ahead log stays
// small. Left to the store's own checkpoint (at 10,000 pages), tracking at
// this pace grows it by about 20 MB an hour to 41 MB.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "desktop/runtime.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::scalar;

uintmax_t file_size_or_zero(const std::filesystem::path& p) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(p, ec);
  return ec ? 0 : size;
}

TEST(TrackingForHours, KeepsTheWriteAheadLogSmall) {
  test::AppOptions options;
  options.policy.tracking_always_on = true;
  // Short activity intervals and idle periods: records at the fastest pace
  // the policy allows.
  options.policy.screenshot_interval_sec = 30;
  test::AppFixture app(options);
  app.sign_in("user-1");
  int window = 0;
  app.platform->on_foreground = [&window] {
    return std::optional<ForegroundWindow>(
        ForegroundWindow{"app-" + std::to_string(window / 12), std::string("Document"), std::nullopt});
  };
  const auto wal = std::filesystem::path(app.store().database_path().string() + "-wal");

  constexpr int kHours = 3;
  runtime::TickScratch scratch;
  uintmax_t largest = 0;
  for (int second = 0; second < kHours * 3600; ++second) {
    {
      std::lock_guard lock(app.platform->mutex);
      app.platform->counts.keys = 3;
      app.platform->counts.clicks = 1;
    }
    ++window;
    runtime::tick_once(app.state(), scratch);
    app.state().blocking.wait_idle();
    app.clock->advance(1s);
    if (second % 600 == 599) {
      largest = std::max(largest, file_size_or_zero(wal));
      std::printf("after %5.2f h: wal %ju bytes\n", (second + 1) / 3600.0, file_size_or_zero(wal));
    }
  }
  // The hours were tracked and written.
  EXPECT_GE(std::stoi(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'activity_log'")),
            kHours * 60);
  EXPECT_GE(std::stoi(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'app_usage'")),
            kHours * 60 * 3);
  // A few minutes of these writes (about 1.6 MB), not hours of them.
  EXPECT_LE(largest, uintmax_t{2} << 20);
}

}  // namespace
}  // namespace tlw
