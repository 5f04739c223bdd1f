/*
 * Takes a non-blocking exclusive flock on a file or a directory and ties it to a move-only owner
 * of the descriptor. The two acquire paths differ only in how they open. lock_open does the
 * locking, maps the errors and closes the descriptor on failure for both.
 */
#include "base/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tlw::files {
namespace {

int open_retrying(const std::filesystem::path& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int open_lock_file(const std::filesystem::path& path) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  const int fd = open_retrying(path, O_RDWR | O_CREAT | kFlags, 0600);
  if (fd >= 0 || (errno != EROFS && errno != EACCES && errno != EPERM)) return fd;
  // flock needs no write access: a lock file that exists but may only be
  // read (a read-only mount, a file of another mode) still serves.
  const int first = errno;
  const int read_only = open_retrying(path, O_RDONLY | kFlags, 0);
  // Reports the read-write open's error, because it explains the refusal better than the
  // fallback's error.
  if (read_only < 0) errno = first;
  return read_only;
}

}  // namespace

Result<LockFile, LockFile::Error> LockFile::acquire(const std::filesystem::path& path) {
  return lock_open(open_lock_file(path));
}

Result<LockFile, LockFile::Error> LockFile::acquire_dir(const std::filesystem::path& dir) {
  return lock_open(open_retrying(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY, 0));
}

Result<LockFile, LockFile::Error> LockFile::lock_open(int fd) {
  // `held` stays false here because the open itself failed, so no other holder was seen.
  if (fd < 0) return err(Error{false, std::error_code(errno, std::generic_category())});
  int rc = 0;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // Closing the descriptor before returning the error means a failed attempt leaks nothing and
  // holds nothing.
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    return err(Error{e == EWOULDBLOCK, std::error_code(e, std::generic_category())});
  }
  return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaving -1 behind makes the moved-from object's destructor close nothing.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tlw::files
