#include "platform/sysinfo.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "platform/procfs.hpp"

namespace tlw::platform::sysinfo {
namespace {

constexpr size_t kCommBytes = 15;  // the kernel keeps 16 bytes, the last a NUL

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// One os-release value: unquoted, or in double quotes (with backslash
// escapes) or single quotes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string process_name(std::string_view comm, std::optional<std::string_view> exe_path) {
  if (comm.size() == kCommBytes && exe_path) {
    const std::string_view file = procfs::file_name(procfs::strip_deleted(*exe_path));
    if (file.size() > comm.size() && file.substr(0, comm.size()) == comm)
      return text::decode_lossy(file);
  }
  return text::decode_lossy(comm);
}

std::vector<std::string> process_names(const std::filesystem::path& proc_root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string pid_text = it->path().filename().string();
    if (!all_digits(pid_text)) continue;
    auto comm = read_file(it->path() / "comm");
    if (!comm) continue;  // the process ended meanwhile
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    std::optional<std::string> exe;
    if (comm->size() == kCommBytes) {
      exe = procfs::exe_path(static_cast<pid_t>(std::stol(pid_text)), proc_root.string());
    }
    names.push_back(
        process_name(*comm, exe ? std::optional<std::string_view>(*exe) : std::nullopt));
  }
  return names;
}

std::string os_label_from(std::string_view os_release) {
  std::optional<std::string> name;
  std::optional<std::string> version;
  while (!os_release.empty()) {
    const auto eol = os_release.find('\n');
    std::string_view line = trim_ascii(os_release.substr(0, eol));
    os_release = eol == std::string_view::npos ? std::string_view() : os_release.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_ascii(line.substr(0, eq));
    std::string value = text::decode_lossy(unquote(trim_ascii(line.substr(eq + 1))));
    if (text::trim(value).empty()) continue;
    if (key == "NAME") name = std::move(value);
    if (key == "VERSION_ID") version = std::move(value);
  }
  if (version) return "Linux (" + name.value_or("unknown") + " " + *version + ")";
  if (name) return "Linux (" + *name + ")";
  return "Linux";
}

std::optional<std::string> os_label() {
  auto text = read_file("/etc/os-release");
  if (!text) text = read_file("/usr/lib/os-release");
  return os_label_from(text.value_or(""));
}

std::optional<std::string> host_name() {
  utsname info{};
  if (::uname(&info) != 0) return std::nullopt;
  std::string name = text::decode_lossy(info.nodename);
  if (text::trim(name).empty()) return std::nullopt;
  return name;
}

}  // namespace tlw::platform::sysinfo
