#include "desktop/app_platform.hpp"

#include "platform/platform.hpp"
#include "platform/timezone.hpp"

namespace tlw {

SystemAppPlatform::SystemAppPlatform(std::shared_ptr<platform::SystemPlatform> platform)
    : platform_(std::move(platform)) {}

std::shared_ptr<SystemAppPlatform> SystemAppPlatform::start() {
  return std::make_shared<SystemAppPlatform>(platform::SystemPlatform::start());
}

std::optional<uint64_t> SystemAppPlatform::idle_secs_now() { return platform_->idle_secs_now(); }
LockState SystemAppPlatform::lock_now() { return platform_->lock_now(); }
InputCounts SystemAppPlatform::take_counts() { return platform_->input.take_counts(); }
bool SystemAppPlatform::take_key_flood() { return platform_->input.take_key_flood(); }
std::vector<PowerEvent> SystemAppPlatform::power_now() { return platform_->power_now(); }
bool SystemAppPlatform::input_running() { return platform_->input.is_running(); }
TimeZone SystemAppPlatform::local_timezone() { return platform::local_timezone(); }

std::optional<ForegroundWindow> SystemAppPlatform::foreground_now() {
  return platform_->foreground_now();
}
std::vector<std::string> SystemAppPlatform::process_names() { return platform_->process_names(); }
Result<platform::CaptureImage, platform::CaptureError> SystemAppPlatform::capture_blocking() {
  return platform_->capture_blocking();
}
std::optional<std::string> SystemAppPlatform::host_name() { return platform_->host_name(); }
std::optional<std::string> SystemAppPlatform::os_label() { return platform_->os_label(); }

}  // namespace tlw
