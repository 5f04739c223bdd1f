/*
 * Builds the device-specific "desktop/config" path, fetches it with the user's token, and returns
 * the policy read over `current` together with the raw document; request and JSON errors pass
 * through unchanged.
 */
#include "net/sync/desktop_config.hpp"

#include <utility>

namespace tlw::desktop_config {

std::string request_path(const DeviceInfo& device) { return std::string(kPath) + "?" + device.config_query(); }

Result<FetchedPolicy, ApiError> fetch(const AuthClient& api, const DeviceInfo& device,
                                      const DesktopPolicy& current) {
  auto answer = api.call_with_auth(HttpMethod::Get, request_path(device), ApiBody::Empty{});
  if (!answer) return err(std::move(answer).error());
  auto document = answer->json();
  if (!document) return err(std::move(document).error());
  DesktopPolicy policy = DesktopPolicy::from_json(*document, current);
  // The document is moved only after the policy has been read from it.
  return FetchedPolicy{std::move(policy), std::move(*document)};
}

}  // namespace tlw::desktop_config
