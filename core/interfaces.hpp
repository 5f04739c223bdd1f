#pragma once

// What the tracking core needs of the outside world: the sensor readings it
// is handed each second and the interfaces the platform layer implements.
// The interfaces are concepts, bound at build time, so the engine depends on
// no platform code and tests plug in plain fakes.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/time.hpp"

namespace tlw {

// One drain of the input counters: what happened since the previous drain.
// All zeros is a valid reading (no input).
struct InputCounts {
  // Last absolute pointer position in screen pixels; absent where no
  // position source exists.
  std::optional<std::pair<int32_t, int32_t>> position;
  uint32_t keys = 0;     // key presses
  uint32_t clicks = 0;   // button presses
  uint32_t scrolls = 0;  // wheel steps
  uint32_t moves = 0;    // relative pointer-motion events

  friend bool operator==(const InputCounts&, const InputCounts&) = default;
};

// Screen-lock state of the user's desktop session. Unknown covers any other
// answer and a failed query.
enum class LockState : uint8_t {
  Locked = 0,
  Unlocked = 1,
  Unknown = 2,
};

// The focused window at one moment. The sensor guarantees a non-blank
// application name, a trimmed title of at most 512 characters (absent when
// empty), and an address only where one is known.
struct ForegroundWindow {
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> url;

  friend bool operator==(const ForegroundWindow&, const ForegroundWindow&) = default;
};

// One power transition reported since the previous reading. The engine only
// asks whether any arrived: each one counts as a sleep.
enum class PowerEvent : uint8_t {
  Suspend = 0,
  Resume = 1,
};

// Monotonic time since the clock's origin (the first reading of the process,
// never going backwards) and the UTC wall clock.
template <class C>
concept Clock = requires(const C& clock) {
  { clock.mono_now() } -> std::same_as<MonoInstant>;
  { clock.wall_now() } -> std::same_as<UtcTime>;
};

// The sensor interface of the core: one foreground-window sample. It may
// block (it talks to the display server), so callers run it on a worker,
// never under the tracking lock.
template <class P>
concept Platform = requires(P& platform) {
  { platform.foreground() } -> std::same_as<std::optional<ForegroundWindow>>;
};

}  // namespace tlw
