#include "desktop/config.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace tlw {
namespace config {

struct ParsedFile {
  toml::table table;
};

namespace {

constexpr std::string_view kTarget = "tlw::desktop::config";

// At most kMaxConfigBytes of text: a larger file, like one that is missing,
// unreadable or not a regular file, counts as unreadable, and is never read
// beyond the limit (a huge file must not cost memory or time). Text that is
// not UTF-8 is the parser's to refuse, with the line, like any other error
// in the file: skipped, it would leave the agent on another file's settings
// without a word.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in a candidate's place cannot hold start-up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    text.resize(kMaxConfigBytes + 1);
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  if (!ok || text.size() > kMaxConfigBytes) return std::nullopt;
  return text;
}

std::optional<std::filesystem::path> executable_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

std::string with_slash(std::string value) {
  if (value.empty() || value.back() != '/') value.push_back('/');
  return value;
}

}  // namespace

std::optional<ConfigText> load_config_file(const std::vector<std::filesystem::path>& candidates) {
  for (const auto& path : candidates) {
    if (auto text = read_text(path)) return ConfigText{path, std::move(*text)};
  }
  return std::nullopt;
}

Result<FileValues, SyntaxError> parse_config(std::string_view text) {
  // The parser recurses once per part of a dotted key or table name: a
  // hand-made file of a few hundred kilobytes ("a.a.a...") would overflow
  // the stack. Our few settings fit in far less, so a larger file counts as
  // unreadable, like one with a syntax error.
  if (text.size() > kMaxConfigBytes) {
    return err(
        SyntaxError{0, "the file is larger than " + std::to_string(kMaxConfigBytes) + " bytes"});
  }
  try {
    return FileValues(std::make_shared<const ParsedFile>(ParsedFile{toml::parse(text)}));
  } catch (const toml::parse_error& e) {
    return err(
        SyntaxError{static_cast<int64_t>(e.source().begin.line), std::string(e.description())});
  }
}

FileRead read_config(const std::vector<std::filesystem::path>& candidates) {
  auto file = load_config_file(candidates);
  if (!file) return {};
  auto parsed = parse_config(file->text);
  if (parsed) return FileRead{std::move(*parsed), std::nullopt};
  SyntaxError why = std::move(parsed).error();
  std::error_code ec;
  auto path = std::filesystem::absolute(file->path, ec);
  if (ec) path = file->path;
  return FileRead{nullptr, FileError{std::move(path), why.line, std::move(why.description)}};
}

void warn_unparsable(const FileError& e) {
  log::warn(kTarget, "[Config] event=file_unparsable",
            {{"path", e.path.string()}, {"line", e.line}, {"error", e.error}});
}

std::string resolve(const FileValues& file, std::string_view dotted_key, const char* variable,
                    std::string_view fallback) {
  if (const char* raw = std::getenv(variable); raw != nullptr) {
    const auto trimmed = text::trim(raw);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (file) {
    const toml::node* node = &file->table;
    std::string_view rest = dotted_key;
    while (node != nullptr) {
      const auto dot = rest.find('.');
      const auto part = rest.substr(0, dot);
      const toml::table* table = node->as_table();
      node = table != nullptr ? table->get(part) : nullptr;
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
    if (node != nullptr) {
      if (const auto* s = node->as_string()) {
        const auto trimmed = text::trim(s->get());
        if (!trimmed.empty()) return std::string(trimmed);
      } else if (const auto* b = node->as_boolean()) {
        return b->get() ? "true" : "false";
      }
    }
  }
  return std::string(fallback);
}

std::vector<std::filesystem::path> candidate_paths(const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> out;
  if (const char* explicit_path = std::getenv("TLW_CONFIG")) out.emplace_back(explicit_path);
  out.emplace_back("tallyweave.toml");
  if (auto dir = executable_dir()) out.push_back(*dir / "tallyweave.toml");
  out.push_back(data_dir / "tallyweave.toml");
  return out;
}

namespace {

// The settings in the order AppConfig::load reads them, with what each
// takes, for the text that refuses a value.
struct Variable {
  std::string_view key;
  const char* name;
  std::string_view takes;
  std::string_view example;  // addresses only
};
constexpr std::string_view kAddress = "the http:// or https:// address your organisation gave you";
constexpr Variable kVariables[] = {
    {"update.channel", "TLW_UPDATE_CHANNEL", "stable or beta", ""},
    {"api.base_url", "TLW_API_BASE_URL", kAddress, kDefaultApiBaseUrl},
    {"frontend.url", "TLW_FRONTEND_URL", kAddress, kDefaultFrontendUrl},
    {"log.to_file", "TLW_LOG_TO_FILE", "true or false", ""},
};

std::optional<NotText> first_not_text() {
  for (const Variable& v : kVariables) {
    const char* raw = std::getenv(v.name);
    if (raw == nullptr || text::is_valid_utf8(raw)) continue;
    return NotText{std::string(v.key), v.name, std::string(text::trim(raw))};
  }
  return std::nullopt;
}

std::string not_text_failure(const NotText& n) {
  const auto v = std::find_if(std::begin(kVariables), std::end(kVariables),
                              [&](const Variable& each) { return each.key == n.key; });
  if (v == std::end(kVariables)) return "the setting " + n.key + " is not valid UTF-8 text.";
  std::string takes(v->takes);
  if (!v->example.empty()) takes += " (for example " + std::string(v->example) + ")";
  // An address may carry a password in its user information.
  const std::string shown = v->example.empty() ? n.value : url::without_userinfo(n.value);
  return "the setting " + n.key + " (or " + n.variable + ") \"" + shown +
         "\" is not valid UTF-8 text. Set the environment variable " + n.variable + " to " + takes +
         " in UTF-8, or unset it, and start Tallyweave again.";
}

// Why an address cannot be used; none when it can.
std::optional<std::string> address_problem(const std::string& address) {
  // curl reads "host:port/path" as an address of the scheme "host".
  if (address.find("://") == std::string::npos) return "has no http:// or https:// in front";
  CURLU* u = curl_url();
  if (u == nullptr) return "could not be read (out of memory)";
  std::optional<std::string> problem;
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK) {
    problem = std::string("is not a valid address (") + curl_url_strerror(rc) + ")";
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      problem = "is not an http or https address";
    } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr ||
               *host == '\0') {
      problem = "names no server";
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return problem;
}

}  // namespace

}  // namespace config

Result<void, std::string> AppConfig::check() const {
  if (not_text) return err(config::not_text_failure(*not_text));
  return check_addresses();
}

Result<void, std::string> AppConfig::check_addresses() const {
  struct Setting {
    const char* key;
    const char* variable;
    const std::string& value;
    std::string_view example;
  };
  for (const Setting& s :
       {Setting{"api.base_url", "TLW_API_BASE_URL", api_base_url, kDefaultApiBaseUrl},
        Setting{"frontend.url", "TLW_FRONTEND_URL", frontend_url, kDefaultFrontendUrl}}) {
    if (auto problem = config::address_problem(s.value)) {
      return err("the setting " + std::string(s.key) + " (or " + s.variable + ") \"" +
                 url::without_userinfo(s.value) + "\" " + *problem +
                 ". Set it to the http:// or https:// "
                 "address your organisation gave you (for example " +
                 std::string(s.example) +
                 ") in tallyweave.toml or the environment variable, and start Tallyweave again.");
    }
  }
  return {};
}

AppConfig AppConfig::load(const std::filesystem::path& data_dir) {
  auto read = config::read_config(config::candidate_paths(data_dir));
  const config::FileValues& file = read.values;
  AppConfig cfg;
  cfg.unparsable_file = std::move(read.error);
  cfg.not_text = config::first_not_text();
  cfg.update_channel =
      config::resolve(file, "update.channel", "TLW_UPDATE_CHANNEL", "stable") == "beta" ? "beta"
                                                                                        : "stable";
  cfg.api_base_url = config::with_slash(
      config::resolve(file, "api.base_url", "TLW_API_BASE_URL", kDefaultApiBaseUrl));
  cfg.frontend_url = config::with_slash(
      config::resolve(file, "frontend.url", "TLW_FRONTEND_URL", kDefaultFrontendUrl));
  cfg.log_to_file = config::resolve(file, "log.to_file", "TLW_LOG_TO_FILE", "true") != "false";
  return cfg;
}

}  // namespace tlw
