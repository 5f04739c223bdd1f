#pragma once

// The sensors and machine facts the application core reads, behind one
// small interface so that the tick, the loops and the commands run in tests
// over scripted readings (tests/support/app_fixture.hpp). The agent's own
// (start_system_platform) reads them through platform::SystemPlatform.
//
// Readings never fail (each answers its "no reading" value). The quick ones
// are read by the tick every second before it takes the tracking lock; the
// blocking ones belong on the blocking pool and never under that lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/tz.hpp"
#include "core/interfaces.hpp"
#include "platform/capture.hpp"

namespace tlw {

class AppPlatform {
 public:
  virtual ~AppPlatform() = default;

  // --- quick readings (bounded: at most a couple of seconds) ---
  // Whole seconds since the last user input.
  virtual std::optional<uint64_t> idle_secs_now() = 0;
  virtual LockState lock_now() = 0;
  // Drains the input counters.
  virtual InputCounts take_counts() = 0;
  // Reads and clears the key-flood flag in one step.
  virtual bool take_key_flood() = 0;
  // Power transitions since the previous call.
  virtual std::vector<PowerEvent> power_now() = 0;
  // Whether an input device reader was started.
  virtual bool input_running() = 0;
  // The machine's time zone.
  virtual TimeZone local_timezone() = 0;

  // --- blocking readings: the blocking pool only ---
  virtual std::optional<ForegroundWindow> foreground_now() = 0;
  virtual std::vector<std::string> process_names() = 0;
  virtual Result<platform::CaptureImage, platform::CaptureError> capture_blocking() = 0;
  virtual std::optional<std::string> host_name() = 0;
  virtual std::optional<std::string> os_label() = 0;
};

// Starts the input monitor and answers the real sensors.
std::shared_ptr<AppPlatform> start_system_platform();

}  // namespace tlw
