#pragma once

// Web addresses leave the machine only as the bare lower-case host that
// domain_of extracts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlw::url {

// Whether a process name looks like a web browser (a plain substring test).
bool is_browser(std::string_view process_name);

// The bare lower-case host of an address ("www." dropped), or none for
// anything that is not a plain http(s) or scheme-less address with a host.
std::optional<std::string> domain_of(std::string_view address);

// The address with its user information ("user:password@" before the host)
// removed, for logs. Everything after "scheme://" (or from the start, for an
// address without a scheme) up to the last "@" goes: more than the user
// information when a path or query holds an "@", but a password with an
// unescaped "/", "?" or "#" in it never reaches a log either.
std::string without_userinfo(std::string_view address);

// Decodes application/x-www-form-urlencoded text: "+" is a space, %XX
// escapes become their byte, malformed escapes stay as they are. The result
// is bytes, not necessarily UTF-8.
std::string form_decode(std::string_view s);

// The name = value fields of a form-encoded text (a query), decoded with
// form_decode, in order; empty fields skipped, a field without "=" has an
// empty value.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view s);

}  // namespace tlw::url
