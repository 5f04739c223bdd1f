#pragma once

// The agent's four start-up settings. Each comes from its environment
// variable, else from "tallyweave.toml", else from a built-in default. Read
// once, before logging exists, and never written back.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tlw {
namespace config {

// A configuration file that was read but is not valid TOML. It gives no
// values, and the candidates after it are not tried; the agent runs on the
// variables and the defaults, and says so in its log.
struct FileError {
  std::filesystem::path path;  // absolute
  int64_t line = 0;            // from 1; 0 when the parser named none
  std::string error;           // the parser's description
};

// A setting whose environment variable holds bytes that are not UTF-8: no
// address, channel or switch can be read from it, and taking the file's
// value or the default instead would, unseen, send the agent elsewhere.
struct NotText {
  std::string key;       // "api.base_url"
  std::string variable;  // "TLW_API_BASE_URL"
  std::string value;     // as set, trimmed
};

}  // namespace config

inline constexpr std::string_view kDefaultApiBaseUrl = "https://app.tallyweave.com/api/v1/";
inline constexpr std::string_view kDefaultFrontendUrl = "https://app.tallyweave.com/";

struct AppConfig {
  std::string api_base_url;    // always ends in "/"
  std::string frontend_url;    // always ends in "/"
  std::string update_channel;  // "stable" or "beta"
  bool log_to_file = true;
  // The file that did not parse, kept for the log: the configuration is
  // read before logging starts.
  std::optional<config::FileError> unparsable_file;
  // The first setting whose variable is not UTF-8 text (in the order
  // below); its field then holds what the variable would give, unchecked.
  std::optional<config::NotText> not_text;

  // Never fails: every missing or unusable source falls back to the next,
  // except a variable that is not UTF-8, which is kept for check().
  static AppConfig load(const std::filesystem::path& data_dir);

  // Both addresses are absolute http or https addresses that name a server.
  // Checked at start-up, so that a wrong one is refused before anything
  // runs (a mistyped scheme would otherwise surface only at sign-in, as a
  // network error). The error names the setting, the address (without user
  // information) and what to do.
  Result<void, std::string> check_addresses() const;

  // What start-up refuses: a setting that is not UTF-8 text, then an
  // address check_addresses refuses. The error names the setting, quotes the
  // value as given (without user information in an address; the text's
  // reader escapes what is not UTF-8) and says what to do.
  Result<void, std::string> check() const;
};

namespace config {

// A parsed configuration file (opaque).
struct ParsedFile;
using FileValues = std::shared_ptr<const ParsedFile>;

// Largest configuration text that is read and parsed.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

struct ConfigText {
  std::filesystem::path path;
  std::string text;
};

// The first candidate that can be read. A file larger than
// `kMaxConfigBytes` counts as unreadable (the next candidate is tried) and
// is not read beyond the limit. Text that is not UTF-8 is read: the parser
// refuses it, and the log names the file.
std::optional<ConfigText> load_config_file(const std::vector<std::filesystem::path>& candidates);

// Where the parser gave up on a text that is not valid TOML.
struct SyntaxError {
  int64_t line = 0;  // from 1; 0 when the parser named none
  std::string description;
};

// Parses a configuration text; the parser's error when it is not valid
// TOML, or larger than `kMaxConfigBytes`.
Result<FileValues, SyntaxError> parse_config(std::string_view text);

struct FileRead {
  FileValues values;               // none without a readable, valid file
  std::optional<FileError> error;  // the first readable file did not parse
};

// The first readable candidate, parsed.
FileRead read_config(const std::vector<std::filesystem::path>& candidates);

// The one WARN line for a file that did not parse:
// "[Config] event=file_unparsable path=... line=... error=...".
void warn_unparsable(const FileError& e);

// One setting: the trimmed variable when set and not blank (also when it is
// not UTF-8: the caller checks that), else the file's text or boolean value
// at the dotted key, else the default.
std::string resolve(const FileValues& file, std::string_view dotted_key, const char* variable,
                    std::string_view fallback);

// Candidate files in the order they are tried.
std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& data_dir);

}  // namespace config
}  // namespace tlw
