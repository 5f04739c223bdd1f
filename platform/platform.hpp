#pragma once

// The sensors the tracking core reads, behind one handle that start-up
// creates once and shares. Readings never fail: each answers its "no
// reading" value (none, Unknown, an empty list, zero counts) and logs
// nothing. Operations marked blocking belong on the blocking pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/interfaces.hpp"
#include "platform/capture.hpp"
#include "platform/input.hpp"

namespace tlw::platform {

class SystemPlatform {
 public:
  // Starts the input monitor.
  static std::shared_ptr<SystemPlatform> start();
  // For tests: a platform over an input monitor started elsewhere.
  explicit SystemPlatform(InputMonitor monitor) : input(std::move(monitor)) {}

  // Whole seconds since the last user input on the X display.
  std::optional<uint64_t> idle_secs_now() const;
  // The session's screen-lock hint from logind (at most 2 s).
  LockState lock_now() const;
  // The focused window (blocking).
  std::optional<ForegroundWindow> foreground_now() const;
  // Power transitions since the previous call.
  std::vector<PowerEvent> power_now() const;
  // The name of every running process (blocking).
  std::vector<std::string> process_names() const;
  // "Linux (Debian GNU/Linux 12)".
  std::optional<std::string> os_label() const;
  std::optional<std::string> host_name() const;
  // One JPEG of all monitors (blocking; may take seconds).
  Result<CaptureImage, CaptureError> capture_blocking() const;

  // The core's sensor interface: the same reading as foreground_now.
  std::optional<ForegroundWindow> foreground() { return foreground_now(); }

  InputMonitor input;
};

static_assert(Platform<SystemPlatform>);

}  // namespace tlw::platform
