#include "base/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <chrono>

namespace tlw::uuid {
namespace {

std::string unparse(const uuid_t raw) {
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

}  // namespace

std::string v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  return unparse(raw);
}

std::optional<std::string> v4_secure() {
  uuid_t raw;
  size_t got = 0;
  while (got < sizeof raw) {
    // No flags: blocks until the kernel's pool is initialised, never a
    // weaker fallback.
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return unparse(raw);
}

std::string ordered_v4() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return ordered_v4(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string ordered_v4(int64_t unix_millis) {
  uuid_t raw;
  // getrandom alone: libuuid's generator adds several system calls per id
  // (process id, user id, time) to reseed a generator it mixes in.
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      uuid_generate_random(raw);
      break;
    }
  }
  const auto t = static_cast<uint64_t>(unix_millis) & 0xFFFF'FFFF'FFFFULL;
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<unsigned char>(t >> (8 * (5 - i)));
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return unparse(raw);
}

std::string named_v4(std::string_view name) {
  // A fixed namespace of our own; SHA-1 as libuuid's name-based ids use it.
  static const uuid_t kSpace = {0x6b, 0x2d, 0x51, 0x0e, 0x93, 0x4a, 0x4f, 0x1c,
                                0x8e, 0x27, 0x3d, 0x90, 0xa4, 0x15, 0x62, 0xc8};
  uuid_t raw;
  uuid_generate_sha1(raw, kSpace, name.data(), name.size());
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);  // version 4
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return unparse(raw);
}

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
