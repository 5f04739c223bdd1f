#pragma once

// Fetching the desktop policy (core/desktop_policy.hpp) from the server's
// "desktop/config".
//
//   auto fetched = desktop_config::fetch(api, device, current);   // no tracking lock held
//   if (fetched) { store.put(desktop_config::kCacheKey, json::compact(fetched->document)); ... }

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "core/desktop_policy.hpp"
#include "core/device.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"

namespace tlw {

// A fetched policy with the document it was read from (the document is what
// the cache keeps).
struct FetchedPolicy {
  DesktopPolicy policy;
  json::Value document;
};

namespace desktop_config {

inline constexpr std::string_view kPath = "desktop/config";

// "desktop/config?" and the device's query.
std::string request_path(const DeviceInfo& device);

// GET "desktop/config?<device query>" with the signed-in user's token, and
// the policy read over `current`. A 2xx body that is not JSON fails with a
// "client_error"; any other error of the request comes back unchanged.
// Nothing is retried here. Blocks; never call it under the tracking lock.
Result<FetchedPolicy, ApiError> fetch(const AuthClient& api, const DeviceInfo& device,
                                      const DesktopPolicy& current);

}  // namespace desktop_config
}  // namespace tlw
