/*
 * Checks and interprets manifest values. SemVer::parse splits off the build part after the first
 * '+', then the pre-release after the first '-', and requires exactly three numeric parts without
 * leading zeros; operator<=> ranks versions by semantic-version precedence and ignores build.
 * check() validates the development URL, parses the version into semver and rejects malformed
 * window globs. may_invoke relies on glob_match, which validates again before handing the pattern
 * to fnmatch, and policy_text joins directives into a header value.
 */
#include "shell/manifest.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>

namespace tlw::shell {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// For example "07" and "" are refused while "0" and "12" are accepted; from_chars also refuses
// values beyond uint64_t.
std::optional<uint64_t> numeric_part(std::string_view s) {
  // No leading zeros in a version number, except "0" itself.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const auto part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Only pre-releases pass true: "1.0.0-rc.01" is refused, while "1.0.0+001" is accepted.
    if (numeric_no_leading_zero && all_digits(part) && part.size() > 1 && part[0] == '0')
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Empty pieces are kept: "1..2" gives three parts with an empty middle one, which numeric_part
// then refuses.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string_view::npos ? s.npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// http(s)://host[:port][/path] with a non-empty host and a numeric port.
Result<void, std::string> check_url(std::string_view url) {
  std::string_view rest;
  if (url.substr(0, 7) == "http://") {
    rest = url.substr(7);
  } else if (url.substr(0, 8) == "https://") {
    rest = url.substr(8);
  } else {
    return err(std::string("relative URL without a base or unsupported scheme"));
  }
  const auto slash = rest.find('/');
  const auto authority = rest.substr(0, slash);
  if (authority.empty()) return err(std::string("empty host"));
  // The last colon marks the port, so "localhost:5173" gives port 5173; an authority containing
  // ']' is not split at all.
  const auto colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    uint32_t p = 0;
    const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || p > 65535) {
      return err(std::string("invalid port number"));
    }
    // For example ":80" has a valid port but nothing before it.
    if (colon == 0) return err(std::string("empty host"));
  }
  // Any space or control byte anywhere in the URL, path and query included, is refused.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ') return err(std::string("invalid character in URL"));
  }
  return {};
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  const auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    // The build part is split off first, so a '-' inside it, as in "1.0.0+a-b", stays in build.
    v.build = std::string(text.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(v.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  const auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  const auto major = numeric_part(parts[0]);
  const auto minor = numeric_part(parts[1]);
  const auto patch = numeric_part(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) s += "-" + pre_release;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // For example 1.0.0-rc.1 < 1.0.0, because the side with no pre-release compares true and so
  // ranks higher.
  if (pre_release.empty() || o.pre_release.empty()) {
    // A release outranks any of its pre-releases.
    return pre_release.empty() <=> o.pre_release.empty();
  }
  const auto a = split_dots(pre_release);
  const auto b = split_dots(o.pre_release);
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = all_digits(a[i]);
    const bool bn = all_digits(b[i]);
    if (an && bn) {
      // Equal-length digit strings compare like numbers; shorter is smaller.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, more identifiers rank higher: "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

std::string policy_text(const std::vector<PolicyDirective>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// Rejects a trailing backslash, an unclosed '[', a stray ']' and an empty pattern. A ']' right
// after '[' or '[!' counts as a member of the set, so "[]a]" is one valid set.
bool glob_valid(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') ++j;
      if (j >= pattern.size()) return false;
      i = j;
    } else if (pattern[i] == ']') {
      return false;
    }
  }
  return !pattern.empty();
}

bool glob_match(std::string_view pattern, std::string_view text) {
  if (!glob_valid(pattern)) return false;
  const std::string p(pattern);
  const std::string t(text);
  // With flags 0, '*' and '?' also match '/', and a backslash escapes the next character.
  return ::fnmatch(p.c_str(), t.c_str(), 0) == 0;
}

Result<void, std::string> Manifest::check() {
  if (auto url = check_url(dev_url); !url) {
    return err("invalid development URL `" + dev_url + "`: " + url.error());
  }
  const auto v = SemVer::parse(version);
  if (!v) return err("invalid version `" + version + "`: not a semantic version");
  // semver is set only when the version parses; after a URL error it keeps its default.
  semver = *v;
  for (const auto& cap : capabilities) {
    for (const auto& w : cap.windows) {
      if (!glob_valid(w)) {
        return err("invalid window pattern `" + w + "` in capability `" + cap.identifier + "`");
      }
    }
  }
  // Checked last, so a manifest with several bad values reports the URL or the version first.
  if (identifier.empty()) return err(std::string("empty identifier"));
  return {};
}

bool Manifest::may_invoke(std::string_view window_label, bool local_page) const {
  return std::any_of(capabilities.begin(), capabilities.end(), [&](const Capability& cap) {
    // A capability limited to local pages grants nothing to a remote page, however well its window
    // patterns match.
    if (cap.local_pages_only && !local_page) return false;
    return std::any_of(cap.windows.begin(), cap.windows.end(),
                       [&](const std::string& w) { return glob_match(w, window_label); });
  });
}

}  // namespace tlw::shell
