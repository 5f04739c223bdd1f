#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.hpp"

namespace tlw::url {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool form_keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string encode_path_segment(std::string_view value) {
  if (value == "." || value == "..") {
    std::string dots;
    for (size_t i = 0; i < value.size(); ++i) dots += "%2E";
    return dots;
  }
  return percent_encode(value);
}

std::string form_encode(std::string_view value) {
  const std::string valid = text::is_valid_utf8(value) ? std::string(value) : text::decode_lossy(value);
  std::string out;
  out.reserve(valid.size());
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out.push_back('+');
    } else if (form_keeps(c)) {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string without_userinfo(std::string_view address) {
  size_t start = 0;
  if (const auto sep = address.find("://"); sep != std::string_view::npos) {
    const auto scheme = address.substr(0, sep);
    const bool is_scheme = !scheme.empty() &&
                           std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
                           std::all_of(scheme.begin(), scheme.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' ||
                                    c == '-' || c == '.';
                           });
    if (is_scheme) start = sep + 3;
  } else if (address.substr(0, 2) == "//") {
    start = 2;
  }
  const auto at = address.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(address);
  std::string out(address.substr(0, start));
  out.append(address.substr(at + 1));
  return out;
}

std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_fields(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!s.empty()) {
    const size_t amp = s.find('&');
    const std::string_view field = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view{} : s.substr(amp + 1);
    if (field.empty()) continue;
    const size_t eq = field.find('=');
    fields.emplace_back(form_decode(field.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : form_decode(field.substr(eq + 1)));
  }
  return fields;
}

bool is_browser(std::string_view process_name) {
  static constexpr std::array<std::string_view, 9> kBrowsers = {
      "chrome", "msedge", "firefox", "brave", "opera", "vivaldi", "safari", "arc", "chromium"};
  const std::string name = text::ascii_lower(process_name);
  return std::any_of(kBrowsers.begin(), kBrowsers.end(),
                     [&](std::string_view b) { return name.find(b) != std::string::npos; });
}

std::optional<std::string> domain_of(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  if (trimmed.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(trimmed);
  if (lower.find(' ') != std::string::npos) return std::nullopt;

  std::string_view rest = lower;
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    const auto scheme = rest.substr(0, sep);
    if (scheme != "http" && scheme != "https") return std::nullopt;
    rest = rest.substr(sep + 3);
  } else {
    const auto head = rest.substr(0, rest.find('/'));
    if (const auto colon = head.find(':'); colon != std::string_view::npos) {
      const auto port = head.substr(colon + 1);
      if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
      }
    }
  }
  rest = rest.substr(0, rest.find_first_of("#/?"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::nullopt;
  rest = rest.substr(0, rest.find(':'));
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  if (rest.size() >= 4 && rest.substr(0, 4) == "www.") rest.remove_prefix(4);

  const bool bad_chars = std::any_of(rest.begin(), rest.end(), [](char c) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
             c == '.');
  });
  if (rest.empty() || rest.front() == '.' || rest.find("..") != std::string_view::npos || bad_chars ||
      rest.size() >= 254 || (rest.find('.') == std::string_view::npos && rest != "localhost")) {
    return std::nullopt;
  }
  return std::string(rest);
}

}  // namespace tlw::url
