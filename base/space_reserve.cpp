/*
 * Keeps a file of allocated blocks open as disk room held back, with every method under one mutex.
 * open records the path and target, takes over what an earlier run left through open_locked, then
 * grows the file with replenish_locked. give_back truncates from the end and marks the room spent;
 * a later replenish grows it again and clears that mark. held_ tracks the size this code gave the
 * file, and each truncate and allocation starts from it.
 */
#include "base/space_reserve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tlw::files {
namespace {

// Growing by less than this is not worth a system call.
constexpr uint64_t kMinGrowth = uint64_t{64} << 10;

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

SpaceReserve::~SpaceReserve() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code SpaceReserve::open(const std::filesystem::path& path, uint64_t target) {
  std::lock_guard lock(m_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  held_ = 0;
  path_ = path;
  target_ = target;
  if (auto ec = open_locked()) return ec;
  replenish_locked();
  return {};
}

std::error_code SpaceReserve::open_locked() {
  const std::filesystem::path& path = path_;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::make_error_code(std::errc::invalid_argument);
  }
  fd_ = fd;
  // What an earlier run left is taken over; a file with holes (not made
  // here) counts for nothing, since its size is not room it holds.
  const auto size = static_cast<uint64_t>(st.st_size);
  // st_blocks counts 512-byte units: a 32 MiB file with 8 MiB allocated gives 16384 * 512 <
  // 33554432, so it is sparse, held_ becomes 0 and the file is cut to empty.
  const bool sparse = static_cast<uint64_t>(st.st_blocks) * 512 < size;
  held_ = sparse ? 0 : std::min(size, target_);
  if (held_ != size && ::ftruncate(fd_, static_cast<off_t>(held_)) != 0) held_ = 0;
  return {};
}

uint64_t SpaceReserve::replenish() {
  std::lock_guard lock(m_);
  return replenish_locked();
}

uint64_t SpaceReserve::replenish_locked() {
  // A closed file is opened again when a path is known; open_locked returns a non-empty error code
  // on failure, which ends the call with what is held.
  if (fd_ < 0 && (path_.empty() || open_locked())) return held_;
  if (held_ >= target_) return held_;
  struct statvfs fs {};
  if (::fstatvfs(fd_, &fs) != 0) return held_;
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // What the file holds is added back to the free space because its blocks already count as used:
  // target 32 MiB, 100 MiB free and nothing held gives 12.5 MiB.
  const uint64_t cap = std::min(target_, (free_bytes + held_) / 8);
  // Also stops when the cap fell below held_ after the disk filled, so this path never shrinks the
  // file.
  if (cap < held_ + kMinGrowth) return held_;
  const int rc = ::posix_fallocate(fd_, static_cast<off_t>(held_), static_cast<off_t>(cap - held_));
  if (rc != 0) {
    // A failed allocation may have taken part of the range: give it back.
    (void)::ftruncate(fd_, static_cast<off_t>(held_));
    return held_;
  }
  held_ = cap;
  spent_ = false;
  return held_;
}

uint64_t SpaceReserve::give_back(uint64_t bytes) {
  std::lock_guard lock(m_);
  if (fd_ < 0 || held_ == 0 || bytes == 0) return 0;
  const uint64_t n = std::min(bytes, held_);
  if (::ftruncate(fd_, static_cast<off_t>(held_ - n)) != 0) return 0;
  held_ -= n;
  spent_ = true;
  return n;
}

uint64_t SpaceReserve::held() const {
  std::lock_guard lock(m_);
  return held_;
}

bool SpaceReserve::spent() const {
  std::lock_guard lock(m_);
  return spent_;
}

}  // namespace tlw::files
