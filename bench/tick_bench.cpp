// One full tick of the agent with the sensors faked: readings, the engine
// step, the outputs applied to the real store, always-on checks, the saved
// totals, the page's payload and the tooltip. A signed-in user works on a
// task with the built-in policy (activity intervals and screenshots every
// 600 s, app usage from a foreground sample every 5 s).
//
// Reports the mean CPU time of a tick (the whole process: the foreground
// reading and captures run on the blocking pool) and heap allocations:
// per tick overall, and on the tick's own thread by kind of tick.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "desktop/outputs.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"
#include "net/api.hpp"
#include "platform/token_store.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/scripted_clock.hpp"

namespace {

std::atomic<int64_t> g_allocations{0};
thread_local int64_t t_allocations = 0;

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using namespace tlw;

const std::string kTask = "3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10";

// The page and tray are someone else's cost (the shell's hand-over).
class NullUi final : public Ui {
 public:
  void emit(std::string_view, const json::Value&) override {}
  void emit_to(std::string_view, std::string_view, const json::Value&) override {}
  void emit_ordered(std::string_view, const json::Ordered&) override {}
  void emit_tick(const TickPayload& payload) override { benchmark::DoNotOptimize(&payload); }
  void show_main() override {}
  void hide_main() override {}
  void show_popup(const Notice&) override {}
  void close_popup() override {}
  void set_tray_tooltip(std::string_view text) override { benchmark::DoNotOptimize(text.data()); }
  void exit(int) override {}
  void restart() override {}
};

struct Agent {
  Agent() {
    char templ[] = "/tmp/tlw-tick-bench-XXXXXX";
    if (::mkdtemp(templ) == nullptr) std::abort();
    dir = templ;
    auto db = store::SqliteStore::open(dir);
    if (!db) std::abort();
    // Nothing is sent during the benchmark; the address is never called.
    auto api = ApiClient::create("http://127.0.0.1:9/");
    if (!api) std::abort();
    auto secrets = std::make_shared<platform::KeyringSecretStore>("tallyweave-bench", "auth",
                                                                  dir / "auth.json");
    AppClock app_clock(clock);
    const DesktopPolicy policy = DesktopPolicy::defaults();
    const TimeZone zone = platform->local_timezone();
    Engine engine(engine_policy_for(policy, 10min), zone.local_date(app_clock.wall_now()), 0s,
                  app_clock.mono_now());
    TrackingState tracking(std::move(engine), policy, zone, app_clock.mono_now());
    AppConfig config;
    config.api_base_url = "http://127.0.0.1:9/";
    config.frontend_url = "https://app.example.test/";
    config.update_channel = "stable";
    config.log_to_file = false;
    state = std::make_unique<AppState>(
        std::move(config), std::move(db).value(), AppApi(std::move(api).value(), secrets), platform,
        app_clock, std::move(tracking),
        std::make_shared<const DeviceInfo>(DeviceInfo{"bench-device", "0.1.1", "bench", "Linux"}),
        std::make_shared<NullUi>());

    auto rt = state->tracking.lock();
    rt->user_id = "user-1";
    auto started = rt->engine.start(kTask, app_clock.wall_now(), app_clock.mono_now());
    if (!started || !state->store.record_session_started("user-1", started->started)) std::abort();
    apply_outputs(*state, *rt, std::move(started->outputs), std::nullopt);
  }
  ~Agent() {
    state.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A user at work: a few keys and pointer events every second, one window.
  void tick() {
    {
      std::lock_guard lock(platform->mutex);
      platform->counts.keys = 3;
      platform->counts.moves = 12;
      platform->counts.clicks = ++n_ % 7 == 0 ? 1 : 0;
    }
    clock->advance(1s);
    runtime::tick_once(*state, scratch);
  }

  static std::shared_ptr<test::FakePlatform> working_platform() {
    auto p = std::make_shared<test::FakePlatform>();
    p->keep_reads = false;
    p->zone = *TimeZone::locate("Europe/Berlin");
    p->window = ForegroundWindow{"code", std::string("runtime.cpp - tallyweave - Visual Studio Code"),
                                 std::nullopt};
    p->on_capture = []() -> Result<tlw::platform::CaptureImage, tlw::platform::CaptureError> {
      tlw::platform::CaptureImage image;
      image.jpeg.assign(48 * 1024, 0x5a);  // a small screenshot's size
      image.width = 1920;
      image.height = 1080;
      return image;
    };
    return p;
  }

  std::filesystem::path dir;
  // 2025-03-07T10:00:00Z, mono 5000 s.
  std::shared_ptr<test::ScriptedClock> clock = std::make_shared<test::ScriptedClock>();
  std::shared_ptr<test::FakePlatform> platform = working_platform();
  std::unique_ptr<AppState> state;
  runtime::TickScratch scratch;
  uint32_t n_ = 0;
};

// Past the first activity interval and screenshot, so every buffer and
// cache has reached its working size.
constexpr int kWarmUpTicks = 1300;

void BM_Tick(benchmark::State& state) {
  Agent agent;
  for (int i = 0; i < kWarmUpTicks; ++i) agent.tick();
  agent.state->blocking.wait_idle();
  const int64_t before = g_allocations.load();
  const int64_t before_own = t_allocations;
  int64_t ticks = 0;
  for (auto _ : state) {
    agent.tick();
    ++ticks;
  }
  agent.state->blocking.wait_idle();
  state.counters["allocs_per_tick"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(ticks);
  state.counters["own_allocs_per_tick"] =
      static_cast<double>(t_allocations - before_own) / static_cast<double>(ticks);
}
// An hour of ticks per repetition at least; CPU of the whole process.
BENCHMARK(BM_Tick)->MinTime(2.0)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// One working hour tick by tick, waiting for the blocking pool after each,
// with the tick thread's allocations sorted by what the tick did.
void BM_TickAllocationProfile(benchmark::State& state) {
  for (auto _ : state) {
    Agent agent;
    for (int i = 0; i < kWarmUpTicks; ++i) agent.tick();
    agent.state->blocking.wait_idle();
    struct Kind {
      int64_t ticks = 0;
      int64_t allocations = 0;
    };
    std::map<std::string, Kind> kinds;
    for (int i = 0; i < 3600; ++i) {
      MonoInstant persisted;
      {
        auto rt = agent.state->tracking.lock();
        persisted = rt->persisted_at;
      }
      const bool sample_waiting = [&] {
        std::lock_guard lock(agent.state->foreground_reading.mutex);
        return agent.state->foreground_reading.slot.has_value();
      }();
      const int readings = agent.platform->foreground_reads.load();
      const int64_t own = t_allocations;
      agent.tick();
      const int64_t used = t_allocations - own;
      agent.state->blocking.wait_idle();
      const bool requested = agent.platform->foreground_reads.load() != readings;
      bool persisted_now = false;
      bool bucket = false;
      {
        auto rt = agent.state->tracking.lock();
        persisted_now = rt->persisted_at != persisted;
        bucket = rt->engine.bucket_start() &&
                 rt->engine.bucket_start()->secs == agent.clock->wall_now().secs;
      }
      std::string kind = bucket           ? "interval_closed"
                         : persisted_now  ? "totals_saved"
                         : sample_waiting ? "foreground_taken"
                         : requested      ? "foreground_asked"
                                          : "plain";
      kinds[kind].ticks += 1;
      kinds[kind].allocations += used;
    }
    for (const auto& [name, k] : kinds) {
      state.counters[name + "_ticks"] = static_cast<double>(k.ticks);
      state.counters[name + "_allocs"] =
          static_cast<double>(k.allocations) / static_cast<double>(k.ticks);
    }
  }
}
BENCHMARK(BM_TickAllocationProfile)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
