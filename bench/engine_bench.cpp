// The engine's one-second step over simulated working days: one session of
// eight hours (28,800 steps) with typing, pointer use, short breaks, a
// foreground sample every 5 s across a few applications, activity buckets
// every 600 s and the screenshot schedule. Reports the mean cost of a step,
// heap allocations per step, and the live heap after the first and the
// seventh day (the engine must not accumulate memory from day to day).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/engine.hpp"

namespace {

// Heap accounting through the global allocation functions.
std::atomic<int64_t> g_live_bytes{0};
std::atomic<int64_t> g_allocations{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using namespace std::chrono_literals;

constexpr int kTicksPerDay = 8 * 60 * 60;
const tlw::UtcTime kMonday9{1'741'590'000, 0};  // 2025-03-10T07:00:00Z
const tlw::MonoInstant kBoot = 3600s;
const tlw::Date kMonday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{10}};

tlw::EnginePolicy day_policy() {
  tlw::EnginePolicy p;  // the built-in desktop policy: buckets of 600 s, screenshots, app usage
  p.reminder = 600s;
  return p;
}

// A small deterministic generator for the simulated user.
struct Lcg {
  uint64_t x = 0x2545f4914f6cdd1dULL;
  uint32_t next(uint32_t bound) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((x >> 33) % bound);
  }
};

// The step inputs of one working day, relative to its start.
struct DayScript {
  std::vector<tlw::TickInput> ticks;
};

DayScript make_day() {
  const std::array<tlw::ForegroundWindow, 4> windows = {
      tlw::ForegroundWindow{"code", "engine.cpp - tallyweave - Visual Studio Code", std::nullopt},
      tlw::ForegroundWindow{"firefox-esr", "Pull request #482 - Mozilla Firefox",
                            "https://git.example.org/tallyweave/pull/482?tab=files#diff-3"},
      tlw::ForegroundWindow{"gnome-terminal-server", "make bench", std::nullopt},
      tlw::ForegroundWindow{"thunderbird", "Inbox - Mozilla Thunderbird", std::nullopt},
  };
  DayScript day;
  day.ticks.reserve(kTicksPerDay);
  Lcg rng;
  size_t app = 0;
  uint64_t idle = 0;
  int break_left = 0;
  for (int i = 1; i <= kTicksPerDay; ++i) {
    tlw::TickInput in;
    // A break of up to four minutes roughly every hour (under the idle
    // threshold, so the session runs all day).
    if (break_left == 0 && rng.next(3600) == 0) break_left = 60 + static_cast<int>(rng.next(180));
    tlw::InputCounts counts;
    if (break_left > 0) {
      --break_left;
      ++idle;
    } else {
      counts.keys = rng.next(6);
      counts.clicks = rng.next(10) == 0 ? 1 : 0;
      counts.scrolls = rng.next(8) == 0 ? rng.next(4) : 0;
      counts.moves = rng.next(40);
      idle = (counts.keys + counts.clicks + counts.scrolls + counts.moves) > 0 ? 0 : idle + 1;
    }
    in.idle_secs = idle;
    in.counts = counts;
    in.mono_now = kBoot + std::chrono::seconds(i);
    in.wall_now = kMonday9 + std::chrono::seconds(i);
    in.local_date = kMonday;
    in.lock = tlw::LockState::Unlocked;
    // The tick loop samples the foreground every 5 s; the user switches
    // application every few minutes.
    if (i % 5 == 0) {
      if (rng.next(40) == 0) app = (app + 1 + rng.next(3)) % windows.size();
      in.foreground = tlw::ForegroundSample::of(windows[app]);
    }
    day.ticks.push_back(std::move(in));
  }
  return day;
}

void shift(DayScript& day, int64_t days) {
  const auto by = std::chrono::seconds(days * 86'400);
  for (auto& in : day.ticks) {
    in.mono_now += by;
    in.wall_now = in.wall_now + by;
    in.local_date = std::chrono::sys_days(in.local_date) + std::chrono::days(days);
  }
}

// One working day: a step before the start, the session, the stop.
// Answers the number of outputs, so that nothing is optimised away.
size_t run_day(tlw::Engine& engine, const DayScript& day) {
  const tlw::TickInput& first = day.ticks.front();
  tlw::TickInput before = first;
  before.foreground = tlw::ForegroundSample::not_sampled();
  before.mono_now -= 1s;
  before.wall_now = before.wall_now - 1s;
  size_t outputs = engine.tick(before).size();
  auto started = engine.start("task-3141", before.wall_now, before.mono_now);
  if (!started.ok()) return 0;
  outputs += started->outputs.size();
  for (const auto& in : day.ticks) {
    auto out = engine.tick(in);
    outputs += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  const auto& last = day.ticks.back();
  outputs += engine.stop(tlw::StopCause::Manual, last.wall_now, last.mono_now).size();
  return outputs;
}

void BM_EngineWorkingDay(benchmark::State& state) {
  DayScript day = make_day();
  tlw::Engine engine(day_policy(), kMonday, 0s, kBoot);
  int64_t days = 0;
  size_t outputs = 0;
  int64_t allocations = 0;
  for (auto _ : state) {
    const int64_t before = g_allocations.load();
    outputs += run_day(engine, day);
    allocations += g_allocations.load() - before;
    state.PauseTiming();
    shift(day, 1);
    ++days;
    state.ResumeTiming();
  }
  const double ticks = static_cast<double>(days) * kTicksPerDay;
  state.SetItemsProcessed(days * kTicksPerDay);
  state.counters["time_per_tick"] =
      benchmark::Counter(ticks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["outputs_per_day"] = static_cast<double>(outputs) / static_cast<double>(days);
  state.counters["allocs_per_tick"] = static_cast<double>(allocations) / ticks;
}
BENCHMARK(BM_EngineWorkingDay)->Unit(benchmark::kMillisecond);

// Seven days in a row with the same engine: the live heap after each day
// (once every output of the day has been released) must not grow.
void BM_EngineWeekHeap(benchmark::State& state) {
  for (auto _ : state) {
    DayScript day = make_day();
    tlw::Engine engine(day_policy(), kMonday, 0s, kBoot);
    std::array<int64_t, 7> live{};
    for (size_t d = 0; d < live.size(); ++d) {
      benchmark::DoNotOptimize(run_day(engine, day));
      live[d] = g_live_bytes.load();
      shift(day, 1);
    }
    state.counters["live_after_day1"] = static_cast<double>(live.front());
    state.counters["live_after_day7"] = static_cast<double>(live.back());
    state.counters["growth_day1_to_7"] = static_cast<double>(live.back() - live.front());
    if (live.back() != live.front()) state.SkipWithError("the heap grew from day 1 to day 7");
  }
  state.counters["engine_bytes"] = sizeof(tlw::Engine);
}
BENCHMARK(BM_EngineWeekHeap)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
