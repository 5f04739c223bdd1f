/*
 * Creates owner-only directory chains and writes whole buffers to descriptors, retrying after
 * EINTR and accepting a directory that another process created concurrently.
 */
#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tlw::files {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty() || is_dir(dir)) return {};
  const auto parent = dir.parent_path();
  // The root's parent is the root itself, and a relative name's last parent is empty, so the
  // recursion stops at either.
  if (parent != dir) {
    if (auto ec = create_private_dirs(parent)) return ec;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  // Another process may have made it between the is_dir check and mkdir.
  if (e == EEXIST) {
    if (is_dir(dir)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {e, std::generic_category()};
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace tlw::files
