#pragma once

// A scripted pair of clocks around one engine for the engine tests: every
// step advances the wall and monotonic clocks (1 s unless told otherwise)
// and feeds one TickInput.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine.hpp"

namespace tlw::test {

using namespace std::chrono_literals;

inline const UtcTime kT0{1'741'341'600, 0};  // 2025-03-07T10:00:00Z, on a 600 s boundary
inline const MonoInstant kM0 = 5000s + 250ns;
inline const Date kDay0{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{7}};

inline UtcTime wall_at(int64_t secs) { return kT0 + std::chrono::seconds(secs); }
// kT0 plus whole seconds and nanoseconds.
inline UtcTime at(int64_t secs, uint32_t nanos = 0) { return UtcTime{kT0.secs + secs, nanos}; }

inline EnginePolicy quiet_policy() {
  EnginePolicy p;
  p.capture_screenshots = false;
  p.capture_app_usage = false;
  return p;
}

inline InputCounts input(uint32_t keys, uint32_t clicks = 0, uint32_t scrolls = 0,
                         uint32_t moves = 0) {
  InputCounts c;
  c.keys = keys;
  c.clicks = clicks;
  c.scrolls = scrolls;
  c.moves = moves;
  return c;
}

// A foreground sample of one window.
inline ForegroundSample window(std::string app, std::optional<std::string> title = std::nullopt,
                               std::optional<std::string> url = std::nullopt) {
  return ForegroundSample::of(ForegroundWindow{std::move(app), std::move(title), std::move(url)});
}

struct Step {
  Duration mono_dt = 1s;
  Duration wall_dt = 1s;
  std::optional<uint64_t> idle = 0;
  LockState lock = LockState::Unlocked;
  bool key_flood = false;
  bool jiggler = false;
  bool power = false;
  ForegroundSample foreground{};
  InputCounts counts{};
  std::optional<Date> date{};
};

class Sim {
 public:
  explicit Sim(EnginePolicy policy = quiet_policy(), Duration today_tracked = 0s)
      : engine(std::move(policy), kDay0, today_tracked, kM0) {}

  // The first step, at the current clocks, without advancing them.
  EngineOutputs first(Step s = {}) { return feed(s); }

  EngineOutputs tick(Step s = {}) {
    wall = wall + s.wall_dt;
    mono = mono + s.mono_dt;
    return feed(s);
  }

  // n plain steps of 1 s; answers every output, in order.
  EngineOutputs run(int n, Step s = {}) {
    EngineOutputs all;
    for (int i = 0; i < n; ++i) {
      for (auto& o : tick(s)) all.push_back(std::move(o));
    }
    return all;
  }

  // Starts a session (with a task, or a background one) at the clocks.
  EngineOutputs start(std::optional<std::string> task = "task-1") {
    auto r = task ? engine.start(*task, wall, mono) : engine.start_background(wall, mono);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->outputs : EngineOutputs{};
  }

  std::string session_id() const {
    return engine.session() ? engine.session()->local_session_id : std::string();
  }

  Engine engine;
  UtcTime wall = kT0;
  MonoInstant mono = kM0;
  Date date = kDay0;

 private:
  EngineOutputs feed(const Step& s) {
    if (s.date) date = *s.date;
    TickInput in;
    in.idle_secs = s.idle;
    if (s.power) in.power_events.push_back(PowerEvent::Suspend);
    in.foreground = s.foreground;
    in.mono_now = mono;
    in.counts = s.counts;
    in.wall_now = wall;
    in.local_date = date;
    in.key_flood = s.key_flood;
    in.jiggler = s.jiggler;
    in.lock = s.lock;
    return engine.tick(in);
  }
};

// The kinds of a list of outputs, space separated, for table rows.
inline std::string kinds(const EngineOutputs& outputs) {
  static const char* const kNames[] = {"Stopped",        "ScreenshotDue", "BucketClosed",
                                       "BucketCutShort", "AppUsage",      "SegmentChanged",
                                       "IdleEvent",      "Notice"};
  std::string s;
  for (const auto& o : outputs) {
    if (!s.empty()) s += ' ';
    s += kNames[o.value.index()];
  }
  return s;
}

template <class T>
const T& nth(const EngineOutputs& outputs, size_t i) {
  static const T kEmpty{};
  if (i >= outputs.size() || !outputs[i].is<T>()) {
    ADD_FAILURE() << "output " << i << " is not the expected kind: " << kinds(outputs);
    return kEmpty;
  }
  return *outputs[i].get_if<T>();
}

}  // namespace tlw::test
