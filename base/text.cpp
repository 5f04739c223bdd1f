/*
 * Walks UTF-8 one scalar value at a time through well_formed_len, which reports the length of a
 * valid sequence or the maximal ill-formed subpart to step over. Decoding, validation, trimming,
 * counting, cutting and escaping are all built on it, so each treats a bad subpart as a single
 * unit. Lower-casing goes through ICU's UTF-16 functions instead.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace tlw::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are ill-formed; `consumed` then holds the maximal subpart to replace.
size_t well_formed_len(std::string_view s, size_t i, size_t& consumed) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) return 1;
  size_t need = 0;
  // lo and hi bound only the second byte; later bytes take the whole continuation range 0x80 to
  // 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 needing at least A0 and F0 needing at least 90 rule out overlong forms; ED up to 9F rules
    // out surrogates, and F4 up to 8F stops at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5 to FF never start a sequence, so they are replaced one
    // byte at a time.
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the input is ill-formed; consumed covers the bytes checked
    // so far.
    if (i + k >= s.size()) return 0;
    const unsigned char cc = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    // For E1 80 41, the byte 80 passes and sets consumed to 2, then 41 fails: E1 80 becomes one
    // replacement and 41 is read on its own.
    if (cc < l || cc > h) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  // Only an estimate: each single bad byte grows to three replacement bytes.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 0;
    const size_t len = well_formed_len(bytes, i, consumed);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += consumed;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t consumed = 0;
    const size_t len = well_formed_len(bytes, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

char32_t next_char(std::string_view s, size_t& pos) {
  // At or past the end, pos is left unmoved.
  if (pos >= s.size()) return 0xFFFD;
  size_t consumed = 0;
  const size_t len = well_formed_len(s, pos, consumed);
  if (len == 0) {
    // An ill-formed sequence reads as one replacement character and is
    // stepped over whole, so callers never land inside it or past the end.
    pos += consumed;
    return 0xFFFD;
  }
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(s[pos + k]));
  };
  char32_t r = 0;
  switch (len) {
    case 1: r = b(0); break;
    case 2: r = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: r = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default:
      r = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  pos += len;
  return r;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_white_space(next_char(s, next))) break;
    begin = next;
  }
  size_t end = begin;
  size_t pos = begin;
  while (pos < s.size()) {
    const char32_t c = next_char(s, pos);
    // end ends up just past the last non-white character; an ill-formed sequence reads as U+FFFD,
    // which is not white space, so it is kept.
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  // Each ill-formed subpart counts as one.
  for (size_t pos = 0; pos < s.size(); ++n) next_char(s, pos);
  return n;
}

std::string_view cut_chars(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) next_char(s, pos);
  return s.substr(0, std::min(pos, s.size()));
}

std::string to_lower(std::string_view s) {
  if (s.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 -> UTF-16, lower-case, back again. ICU's case mapping needs UTF-16.
  int32_t len16 = 0;
  // Run with no buffer to learn the UTF-16 length; the overflow error this reports is cleared
  // below. Invalid input becomes U+FFFD.
  u_strFromUTF8WithSub(nullptr, 0, &len16, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                       nullptr, &status);
  status = U_ZERO_ERROR;
  // One unit more than needed, for ICU's terminating NUL.
  std::vector<UChar> src(static_cast<size_t>(len16) + 1);
  u_strFromUTF8WithSub(src.data(), len16 + 1, &len16, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return std::string(s);
  status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so no language-specific rules apply.
  int32_t lower_len = u_strToLower(nullptr, 0, src.data(), len16, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> lower(static_cast<size_t>(lower_len) + 1);
  u_strToLower(lower.data(), lower_len + 1, src.data(), len16, "", &status);
  if (U_FAILURE(status)) return std::string(s);
  status = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(len8), '\0');
  // With capacity exactly len8 there is no room for a terminator, which ICU reports as a warning,
  // not a failure.
  u_strToUTF8(out.data(), len8, &len8, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

bool is_escaped(char32_t c) {
  // C0 controls, DEL, C1 controls, and the line and paragraph separators.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

bool needs_escape(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t consumed = 0;
    // next_char advances pos only when the first test passes; an ill-formed sequence returns at
    // once.
    if (well_formed_len(s, pos, consumed) == 0 || is_escaped(next_char(s, pos))) return true;
  }
  return false;
}

void append_escaped(std::string& out, std::string_view s) {
  char buf[12];
  size_t pos = 0;
  while (pos < s.size()) {
    size_t consumed = 0;
    const size_t len = well_formed_len(s, pos, consumed);
    if (len == 0) {
      // Each byte of an ill-formed sequence on its own: a reader that takes
      // the text for Latin-1 would see 0x85 as a line break, 0x9B as the
      // start of a terminal command.
      for (size_t k = 0; k < consumed; ++k) {
        std::snprintf(buf, sizeof buf, "\\x%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(s[pos + k])));
        out.append(buf);
      }
      pos += consumed;
      continue;
    }
    const size_t start = pos;
    const char32_t c = next_char(s, pos);
    if (!is_escaped(c)) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    switch (c) {
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        // Two hex digits hold any C0 or C1 code point; the separators need four.
        if (c > 0xFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        } else {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
        }
        out.append(buf);
    }
  }
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

}  // namespace tlw::text
