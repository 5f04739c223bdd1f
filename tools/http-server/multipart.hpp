#pragma once

// Reads a multipart/form-data body (RFC 7578) from its raw bytes, as a
// strict server does: the boundary comes from the Content-Type header, every
// part needs a form-data disposition with a name, and anything after the
// closing delimiter but white space is refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tlw::httpd {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;  // empty when the part names none
  std::string data;
};

// The parts in body order, or what is wrong with the body.
Result<std::vector<FormPart>, std::string> parse_multipart(std::string_view content_type,
                                                           std::string_view body);

}  // namespace tlw::httpd
