#include "platform/procfs.hpp"

#include <unistd.h>

#include <string>

namespace tlw::platform::procfs {

std::string_view strip_deleted(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  return path;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> exe_path(pid_t pid, std::string_view proc_root) {
  const std::string link = std::string(proc_root) + "/" + std::to_string(pid) + "/exe";
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      break;
    }
    if (buffer.size() >= 65536) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  if (buffer.empty()) return std::nullopt;
  return std::string(strip_deleted(buffer));
}

}  // namespace tlw::platform::procfs
