#include "net/sync/desktop_config.hpp"

namespace tlw::desktop_config {

std::string request_path(const DeviceInfo& device) { return std::string(kPath) + "?" + device.config_query(); }

}  // namespace tlw::desktop_config
