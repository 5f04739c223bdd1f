#pragma once

// Keyboard and mouse activity from the kernel's evdev devices. We count key
// presses, button clicks, wheel steps and pointer motion; what is typed never
// leaves the reader threads except as a key code handed to the key-flood
// detector. Devices are opened read-only and never grabbed, so the desktop
// keeps receiving every event.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace tlw::platform {

// Shared between the monitor and every reader thread.
struct Counters {
  std::atomic<uint32_t> keys{0};
  std::atomic<uint32_t> clicks{0};
  std::atomic<uint32_t> scrolls{0};
  std::atomic<uint32_t> moves{0};
  // No reader on Linux supplies a pointer position; the fields stay so that a
  // position source can be added without touching the callers.
  std::atomic<int32_t> pointer_x{0};
  std::atomic<int32_t> pointer_y{0};
  std::atomic<bool> key_flood{false};
  std::atomic<bool> running{false};
  std::atomic<bool> has_pointer{false};
};

// A readable stream of input_event records: an evdev node, or in tests a pipe
// or file fed the same records.
struct InputDevice {
  std::string path;  // for the log line when the device stops
  int fd = -1;       // owned: closed when the reader ends
};

class InputMonitor {
 public:
  // Enumerates /dev/input and starts one reader per usable device. Never
  // fails: without a usable device it warns with the fix and counts zero.
  static InputMonitor start();
  // The same over the event nodes of another directory.
  static InputMonitor start_in(const std::filesystem::path& dir);
  // Starts readers over devices that already qualified (the seam the tests
  // use to feed records through the real reading and counting code).
  static InputMonitor start_readers(std::vector<InputDevice> devices);

  // Drains the counters. No count is lost or taken twice between a drain and
  // a reader's increment.
  InputCounts take_counts();
  // Whether at least one device reader was started (not whether one still
  // runs: a device that went away is not reopened).
  bool is_running() const;
  // Reads and clears the key-flood flag in one step.
  bool take_key_flood();

 private:
  explicit InputMonitor(std::shared_ptr<Counters> counters) : counters_(std::move(counters)) {}
  std::shared_ptr<Counters> counters_;
};

namespace input {

inline constexpr std::string_view kNoDevicesMessage =
    "[Input] event=no_devices hint=\"sudo usermod -aG input $USER, then re-login\"";

}  // namespace input
}  // namespace tlw::platform
