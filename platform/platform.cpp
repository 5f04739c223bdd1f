#include "platform/platform.hpp"

#include "platform/capture.hpp"
#include "platform/foreground.hpp"
#include "platform/lock.hpp"
#include "platform/power.hpp"
#include "platform/sysinfo.hpp"
#include "platform/x11.hpp"

namespace tlw::platform {

std::shared_ptr<SystemPlatform> SystemPlatform::start() {
  return std::make_shared<SystemPlatform>(InputMonitor::start());
}

std::optional<uint64_t> SystemPlatform::idle_secs_now() const {
  const auto ms = x11::idle_ms(x11::shared());
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

LockState SystemPlatform::lock_now() const { return lock::state(); }

std::optional<ForegroundWindow> SystemPlatform::foreground_now() const {
  return foreground::current();
}

std::vector<PowerEvent> SystemPlatform::power_now() const { return power::take_events(); }

std::vector<std::string> SystemPlatform::process_names() const { return sysinfo::process_names(); }

std::optional<std::string> SystemPlatform::os_label() const { return sysinfo::os_label(); }

std::optional<std::string> SystemPlatform::host_name() const { return sysinfo::host_name(); }

Result<CaptureImage, CaptureError> SystemPlatform::capture_blocking() const {
  return capture::capture_all();
}

}  // namespace tlw::platform
