#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tlw::uuid {

// A random version-4 UUID in hyphenated lower-case form. For record ids:
// should the kernel's source fail, libuuid quietly uses a weaker one.
std::string v4();

// The same, for values that guard something (a sign-in's exchange secret):
// drawn from the kernel's secure random source only, waiting until it is
// ready; none when that source cannot be read at all.
std::optional<std::string> v4_secure();

// True for the 36-character hyphenated form (any case, any version).
bool is_hyphenated(std::string_view text);

}  // namespace tlw::uuid
