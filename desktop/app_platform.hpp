#pragma once

// The sensors and machine facts the application core reads, behind one
// small interface so that the tick, the loops and the commands run in tests
// over scripted readings. The agent uses SystemAppPlatform, which forwards
// to platform::SystemPlatform.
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

namespace platform {
class SystemPlatform;
}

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

  // The core's sensor interface.
  std::optional<ForegroundWindow> foreground() { return foreground_now(); }
};

static_assert(Platform<AppPlatform>);

// The real sensors.
class SystemAppPlatform final : public AppPlatform {
 public:
  explicit SystemAppPlatform(std::shared_ptr<platform::SystemPlatform> platform);
  // Starts the input monitor.
  static std::shared_ptr<SystemAppPlatform> start();

  std::optional<uint64_t> idle_secs_now() override;
  LockState lock_now() override;
  InputCounts take_counts() override;
  bool take_key_flood() override;
  std::vector<PowerEvent> power_now() override;
  bool input_running() override;
  TimeZone local_timezone() override;
  std::optional<ForegroundWindow> foreground_now() override;
  std::vector<std::string> process_names() override;
  Result<platform::CaptureImage, platform::CaptureError> capture_blocking() override;
  std::optional<std::string> host_name() override;
  std::optional<std::string> os_label() override;

  const std::shared_ptr<platform::SystemPlatform>& system() const { return platform_; }

 private:
  std::shared_ptr<platform::SystemPlatform> platform_;
};

}  // namespace tlw
