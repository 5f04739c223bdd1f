#pragma once

#include <string>
#include <string_view>

namespace tlw::uuid {

// A random version-4 UUID in hyphenated lower-case form, from the kernel's
// secure random source.
std::string v4();

// True for the 36-character hyphenated form (any case, any version).
bool is_hyphenated(std::string_view text);

}  // namespace tlw::uuid
