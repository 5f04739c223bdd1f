#pragma once

// Web addresses leave the machine only as the bare lower-case host that
// domain_of extracts. The encoders here are the only ones the agent uses to
// put a value into an address it sends.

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

// Every byte outside the URL's unreserved set (ASCII letters, digits and
// "-._~") as upper-case %XX; the result is safe as any one component of an
// address (a query value, a path segment other than a dot-segment).
std::string percent_encode(std::string_view value);

// A server-supplied id as one path segment, whatever it contains:
// percent_encode, and "." and ".." written as %2E, since URL resolution would
// remove a dot-segment and the request would name another path.
std::string encode_path_segment(std::string_view value);

// application/x-www-form-urlencoded form of one name or value, as the URL
// Standard writes it: space as "+", ASCII letters, digits and "*-._" kept,
// every other byte of the UTF-8 text as upper-case %XX ("~" included, unlike
// percent_encode). Bytes that are not UTF-8 are encoded as U+FFFD would be.
std::string form_encode(std::string_view value);

// Decodes application/x-www-form-urlencoded text: "+" is a space, %XX
// escapes become their byte, malformed escapes stay as they are. The result
// is bytes, not necessarily UTF-8.
std::string form_decode(std::string_view s);

// The name = value fields of a form-encoded text (a query), decoded with
// form_decode, in order; empty fields skipped, a field without "=" has an
// empty value.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view s);

}  // namespace tlw::url
