// The per-record and per-second work of the tracking core: cutting stored
// intervals at local midnight (every time log and idle event) and feeding a
// foreground sample to the app-usage recorder.

#include <benchmark/benchmark.h>

#include "base/time.hpp"
#include "base/tz.hpp"
#include "core/app_usage.hpp"
#include "core/productivity.hpp"

namespace {

using namespace std::chrono_literals;

const tlw::UtcTime kStart{1'741'341'600, 0};  // 2025-03-07T10:00:00Z

void BM_SplitWithinOneDay(benchmark::State& state) {
  const auto zone = *tlw::TimeZone::locate("Europe/Berlin");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tlw::time::split_interval_by_local_midnight(kStart, kStart + 300s, zone));
  }
}
BENCHMARK(BM_SplitWithinOneDay);

void BM_SplitAcrossAWeek(benchmark::State& state) {
  const auto zone = *tlw::TimeZone::locate("America/Havana");
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tlw::time::split_interval_by_local_midnight(kStart, kStart + 7 * 24h, zone));
  }
}
BENCHMARK(BM_SplitAcrossAWeek);

void BM_SplitOverSkippedDay(benchmark::State& state) {
  // Samoa skipped 2011-12-30: the search walks a day of missing minutes.
  const auto zone = *tlw::TimeZone::locate("Pacific/Apia");
  const tlw::UtcTime start{1'325'152'800, 0};  // 2011-12-29T10:00:00Z
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlw::time::split_interval_by_local_midnight(start, start + 24h, zone));
  }
}
BENCHMARK(BM_SplitOverSkippedDay);

void BM_AppUsageSameForeground(benchmark::State& state) {
  tlw::AppUsageRecorder recorder;
  const std::optional<std::string> session = "5d1c3f8e-5b0a-4c1e-9a51-1f0f6e2b7c44";
  const std::optional<std::string> app = "firefox-esr";
  const std::optional<std::string> title = "Quarterly report - Mozilla Firefox";
  const std::optional<std::string> host = "example.org";
  tlw::UtcTime now = kStart;
  for (auto _ : state) {
    now = now + 5s;
    benchmark::DoNotOptimize(recorder.observe(session, app, title, host, now));
  }
}
BENCHMARK(BM_AppUsageSameForeground);

void BM_ActivityScore(benchmark::State& state) {
  uint32_t keys = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tlw::productivity::activity_score(600s, ++keys % 700, 150));
  }
}
BENCHMARK(BM_ActivityScore);

}  // namespace
