#pragma once

// The application manifest: the fixed description of an application from
// which the shell is built (identity, the windows the shell creates by itself,
// the page's security policy, updater settings, who may invoke, the embedded
// page files and the default window icon). It is settled at build time, made
// once at start-up and read-only afterwards.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/assets.hpp"

namespace tlw::shell {

// A semantic version (major.minor.patch, optional pre-release and build).
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"; ignored when comparing

  static std::optional<SemVer> parse(std::string_view text);
  std::string text() const;
  // Precedence: a pre-release sorts before its release; identifiers compare
  // numerically when both are numeric, otherwise as text.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// A window: the manifest's windows and the ones the application opens in
// code use the same description. Sizes and positions are logical pixels.
struct WindowConfig {
  std::string label;
  std::string page = "index.html";  // below the application's origin; may carry a query
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> x;  // both x and y given: placed there; otherwise centred
  std::optional<int> y;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // empty: the caller supplies one per check
  std::string public_key;              // base64 of a minisign public-key file
  bool require_signed_version = true;
  std::string windows_install_mode = "passive";
  bool allow_insecure_endpoints = false;
};

// Who may invoke: windows whose label matches one of the patterns, showing
// a page the application serves itself when `local_pages_only` is on.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;  // glob patterns ("*", "?", "[...]")
  bool local_pages_only = true;
  std::vector<std::string> permissions;   // permission sets granted from the shell's own
  std::vector<std::string> opener_allow;  // URL patterns the opener scope allows
};

struct Manifest {
  // Identity.
  std::string product_name;
  std::string version;     // semantic version text
  std::string identifier;  // reverse-domain form; names the per-user data directory
  std::string package_name;
  std::string source_package_name;
  std::string authors;
  std::string description;

  std::vector<WindowConfig> windows;  // created by the shell at start-up
  std::string security_policy;        // the Content-Security-Policy header value

  // Build values: the page's development server and the page build's folder.
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;

  UpdaterSettings updater;
  std::vector<Capability> capabilities;

  const AssetTable* assets = nullptr;
  RgbaImage default_icon;

  // Filled by check().
  SemVer semver;

  // Parses what a manifest carries as text: the development address as a
  // URL, the version, the capabilities' window patterns. The error text says
  // which value is wrong.
  Result<void, std::string> check();

  // Whether a window with this label, showing a page of the application's own
  // (local) or not, may invoke.
  bool may_invoke(std::string_view window_label, bool local_page) const;
};

// One directive of a content security policy and its sources.
struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};
// "name src src; name src" — directives separated by "; ", none after the last.
std::string policy_text(const std::vector<PolicyDirective>& directives);

// Shell-style glob match of a window label ("*" any run, "?" one character,
// "[...]" a set). False for a malformed pattern.
bool glob_match(std::string_view pattern, std::string_view text);
bool glob_valid(std::string_view pattern);

}  // namespace tlw::shell
