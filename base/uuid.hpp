#pragma once

#include <cstdint>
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

// A version-4 UUID (same text form, version and variant bits) whose first 48
// bits are a Unix time in milliseconds and whose other 74 bits are random.
// Ids made later sort later, so the rows of a table keyed by them sit next to
// each other in its indexes in the order they were written: deleting the
// oldest few thousand touches a few dozen index pages, not every one.
std::string ordered_v4();
std::string ordered_v4(int64_t unix_millis);

// The same text form, version and variant bits, made from `name` alone:
// the same name gives the same id in every run. For a request that may go
// from two places that share nothing but what they both know of it (a
// time log sent from memory at the end of one run, and the same stretch
// of time closed again by the next start): both send it under one id, and
// the service takes it once.
std::string named_v4(std::string_view name);

// True for the 36-character hyphenated form (any case, any version).
bool is_hyphenated(std::string_view text);

}  // namespace tlw::uuid
