#pragma once

// The address a browser window shows, remembered for the last window asked
// about so that an unchanged window is resolved once, not at every reading.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tlw::platform::browser_url {

using Resolver = std::function<std::optional<std::string>()>;

// The cached address when (app, title) is the key of the last lookup (an
// absent title matching only an absent title); otherwise the resolver's
// answer, which then becomes the cached entry. The resolver runs without the
// cache's lock held.
std::optional<std::string> cached_url(std::string_view app, const std::optional<std::string>& title,
                                      const Resolver& resolver);

// No resolver exists on Linux yet: it finds nothing.
std::optional<std::string> resolve_none();

}  // namespace tlw::platform::browser_url
