/*
 * Backs the application's platform interface with the real system. Each reading passes unchanged
 * to a shared platform::SystemPlatform, whose input monitor answers the counters, the key-flood
 * flag and the running state. The time zone comes from platform::local_timezone rather than from
 * the platform object.
 */
#include "desktop/app_platform.hpp"

#include "platform/platform.hpp"
#include "platform/timezone.hpp"

namespace tlw {
namespace {

class SystemAppPlatform final : public AppPlatform {
 public:
  explicit SystemAppPlatform(std::shared_ptr<platform::SystemPlatform> platform)
      : platform_(std::move(platform)) {}

  std::optional<uint64_t> idle_secs_now() override { return platform_->idle_secs_now(); }
  LockState lock_now() override { return platform_->lock_now(); }
  InputCounts take_counts() override { return platform_->input.take_counts(); }
  bool take_key_flood() override { return platform_->input.take_key_flood(); }
  std::vector<PowerEvent> power_now() override { return platform_->power_now(); }
  bool input_running() override { return platform_->input.is_running(); }
  TimeZone local_timezone() override { return platform::local_timezone(); }
  std::optional<ForegroundWindow> foreground_now() override { return platform_->foreground_now(); }
  std::vector<std::string> process_names() override { return platform_->process_names(); }
  Result<platform::CaptureImage, platform::CaptureError> capture_blocking() override {
    return platform_->capture_blocking();
  }
  std::optional<std::string> host_name() override { return platform_->host_name(); }
  std::optional<std::string> os_label() override { return platform_->os_label(); }

 private:
  std::shared_ptr<platform::SystemPlatform> platform_;
};

}  // namespace

// platform::SystemPlatform::start runs once per call here; the wrapper shares ownership, so the
// platform lives as long as any holder of the returned interface.
std::shared_ptr<AppPlatform> start_system_platform() {
  return std::make_shared<SystemAppPlatform>(platform::SystemPlatform::start());
}

}  // namespace tlw
