#pragma once

// Opens a web address in the user's default browser through GIO's default
// handler for its scheme; no command shell is involved. Usable from any
// thread; it does not wait for the browser.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tlw::shell {

// Only absolute http and https addresses are opened; anything else is
// refused with an error text.
Result<void, std::string> open_url(std::string_view url);

// Whether open_url would accept the address (scheme and syntax).
bool is_openable_url(std::string_view url);

// Whether an address from elsewhere (the service's sign-in page) is safe to
// hand to the browser: https, or http to a loopback host (a service on this
// machine, as in development and tests).
bool is_secure_url(std::string_view url);

}  // namespace tlw::shell
