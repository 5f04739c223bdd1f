/*
 * Makes random UUID strings through libuuid and checks the hyphenated text shape.
 */
#include "core/uuid.hpp"

#include <uuid/uuid.h>

namespace tlw::uuid {

std::string v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 37 bytes hold the 36 characters plus the terminating NUL that uuid_unparse_lower writes; the
  // string keeps only the 36.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

// Checks shape only, with hyphens at 8, 13, 18 and 23 and hex digits elsewhere.
bool is_hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace tlw::uuid
