/*
 * Manages a per-user XDG autostart entry that launches the program at login. entry_path places it
 * at <config home>/autostart/<name>.desktop, and entry_text builds the [Desktop Entry] text with
 * an Exec line from the executable plus the stored arguments. enable writes that text atomically,
 * disable deletes the file, and is_enabled reads it back and honours the keys that switch an entry
 * off. The executable is the path given to the constructor, else $APPIMAGE, else /proc/self/exe.
 */
#include "shell/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace tlw::shell {
namespace {

namespace fs = std::filesystem;

// An empty argument needs quotes so it survives as "" rather than vanishing from the Exec line.
bool needs_quotes(std::string_view arg) {
  if (arg.empty()) return true;
  for (char c : arg) {
    if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) return true;
  }
  return false;
}

// Doubles every '%' so it is not read as a field code, then quotes only when needed and
// backslash-escapes the four characters special inside quotes. "50% off" becomes "\"50%% off\"".
std::string quote_argument(std::string_view arg) {
  std::string doubled;
  for (char c : arg) {
    doubled.push_back(c);
    if (c == '%') doubled.push_back('%');
  }
  if (!needs_quotes(arg)) return doubled;
  std::string out = "\"";
  for (char c : doubled) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Allows newline, tab and CR, which desktop_string_value escapes; other C0 controls and DEL are
// refused.
Result<void, std::string> check_text(std::string_view what, std::string_view s) {
  if (!text::is_valid_utf8(s)) return err(std::string(what) + " is not valid UTF-8");
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f) {
      return err(std::string(what) + " holds a control character");
    }
  }
  return {};
}

// Only absolute values of XDG_CONFIG_HOME and HOME count; otherwise the password database gives
// the home directory.
Result<fs::path, std::string> config_home() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/')
    return fs::path(x);
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/')
    return fs::path(h) / ".config";
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return fs::path(pw->pw_dir) / ".config";
  }
  return err(std::string("cannot find the home directory"));
}

// Turns '/' and NUL into '_' and replaces "", "." and ".." with "app", so the entry name stays a
// single file inside the autostart directory.
std::string file_safe(std::string_view name) {
  std::string out;
  for (char c : name) out.push_back(c == '/' || c == '\0' ? '_' : c);
  if (out.empty() || out == "." || out == "..") out = "app";
  return out;
}

// Writes the file through a temporary beside it and a rename, so a reader
// never sees half an entry.
Result<void, std::string> write_atomically(const fs::path& path, std::string_view text) {
  // The pid plus a per-process counter keeps temporary names distinct across threads and
  // concurrent processes.
  static std::atomic<unsigned> counter{0};
  const std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return err("cannot write " + tmp + ": " + std::strerror(errno));
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err("cannot write " + tmp + ": " + why);
    }
    off += static_cast<size_t>(n);
  }
  // fsync comes before the rename, so the renamed entry already holds its full content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err("cannot write " + tmp + ": " + why);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return err("cannot write " + path.string() + ": " + why);
  }
  return {};
}

// The value of `key` in the [Desktop Entry] group, unescaped only as far as
// a boolean needs.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  bool in_group = false;
  size_t start = 0;
  // `<=` lets a last line without '\n' be read; after it, start passes the size and the loop ends.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A group header decides whether the lines after it are searched, so the same key under
    // another group is ignored.
    if (!line.empty() && line.front() == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Keys are compared whole after trimming, so "Hidden[en]" does not match "Hidden"; the first
    // matching line is returned.
    if (text::trim(line.substr(0, eq)) != key) continue;
    return std::string(text::trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

}  // namespace

// Escapes for a desktop-entry string value; a space becomes "\s" only at the start, where a reader
// would otherwise trim it.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Quotes each argument, then escapes the whole line once more. The argument a"b becomes "a\"b",
// and desktop_string_value then writes "a\\"b".
std::string desktop_exec_value(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(' ');
    line += quote_argument(a);
  }
  return desktop_string_value(line);
}

// $APPIMAGE comes first when set and not empty, so the entry names that file rather than the path
// of the running executable.
Result<fs::path, std::string> current_executable() {
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] != '\0') {
    return fs::path(appimage);
  }
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot resolve the running executable: " + ec.message());
  return exe;
}

Autostart::Autostart(std::string app_name, std::vector<std::string> args)
    : name_(std::move(app_name)), args_(std::move(args)) {}

Autostart::Autostart(std::string app_name, std::vector<std::string> args, fs::path exe)
    : name_(std::move(app_name)), args_(std::move(args)), exe_(std::move(exe)) {}

// A path given to the second constructor takes precedence over the running executable.
Result<fs::path, std::string> Autostart::executable() const {
  if (!exe_.empty()) return exe_;
  return current_executable();
}

Result<fs::path, std::string> Autostart::entry_path() const {
  auto home = config_home();
  if (!home) return err(home.error());
  return *home / "autostart" / (file_safe(name_) + ".desktop");
}

// Every argument and the name are checked before any text is built, so a bad value yields an error
// and never a partial entry.
Result<std::string, std::string> Autostart::entry_text() const {
  auto exe = executable();
  if (!exe) return err(exe.error());
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), args_.begin(), args_.end());
  for (const auto& a : argv) {
    if (auto ok = check_text("launch command", a); !ok) return err(ok.error());
  }
  if (auto ok = check_text("application name", name_); !ok) return err(ok.error());
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + desktop_string_value(name_) + "\n";
  text += "Comment=" + desktop_string_value(name_) + " startup script\n";
  text += "Exec=" + desktop_exec_value(argv) + "\n";
  text += "StartupNotify=false\n";
  text += "Terminal=false\n";
  return text;
}

Result<void, std::string> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return err(path.error());
  auto text = entry_text();
  if (!text) return err(text.error());
  std::error_code ec;
  const auto dir = path->parent_path();
  // Owner-only permissions are set only on a directory created here; an existing directory keeps
  // its own.
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return err("cannot create " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  return write_atomically(*path, *text);
}

Result<void, std::string> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return err(path.error());
  std::error_code ec;
  // Removing an entry that does not exist is not an error, so disable succeeds when autostart is
  // already off.
  fs::remove(*path, ec);
  if (ec) return err("cannot remove " + path->string() + ": " + ec.message());
  return {};
}

Result<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return err(path.error());
  std::error_code ec;
  // The error code separates an unreadable location (an error) from a missing file (plain false).
  if (!fs::exists(*path, ec)) {
    if (ec) return err("cannot read " + path->string() + ": " + ec.message());
    return false;
  }
  std::ifstream in(*path, std::ios::binary);
  if (!in) return err("cannot read " + path->string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Values are compared exactly: "Hidden=True" does not count as hidden, and a file with neither
  // key counts as enabled.
  if (entry_value(text, "Hidden") == "true") return false;
  if (entry_value(text, "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

}  // namespace tlw::shell
