// Cost of judging one key press, which the input monitor pays at every press
// under the lock shared by all keyboard readers.

#include <benchmark/benchmark.h>

#include <string>

#include "core/anticheat.hpp"

namespace {

using tlw::Duration;
using tlw::KeyFloodDetector;

// Ordinary fast typing: ten presses a second over a rotating set of keys.
void BM_KeyPressTyping(benchmark::State& state) {
  KeyFloodDetector d;
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.record_press(std::to_string(16 + i % 40), std::chrono::milliseconds(100) * i));
    ++i;
  }
}
BENCHMARK(BM_KeyPressTyping);

// The costliest case: a full window just under the total limit with many
// distinct keys, so every press counts the whole queue per key.
void BM_KeyPressWorstCase(benchmark::State& state) {
  KeyFloodDetector d;
  for (int k = 0; k < 129; ++k) d.samples.push_back({std::to_string(k), Duration::zero()});
  for (auto _ : state) {
    benchmark::DoNotOptimize(d.is_flooding());
  }
}
BENCHMARK(BM_KeyPressWorstCase);

void BM_JigglerObserve(benchmark::State& state) {
  tlw::JigglerDetector d;
  int64_t s = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        d.observe(std::chrono::seconds(s), tlw::PointerPosition{static_cast<int32_t>(500 + s % 2), 300}, 0, 0));
    ++s;
    if (d.flagged()) d.reset();
  }
}
BENCHMARK(BM_JigglerObserve);

}  // namespace
