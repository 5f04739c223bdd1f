#pragma once

// Makes a directory immutable for one scope (the file system's "i"
// attribute): nothing in it can be created, renamed or removed, even by
// root, for whom permission bits are no obstacle. Not every file system or
// container allows it; check ok() and skip the test otherwise.
//
//   test::ImmutableDir frozen(dir.path());
//   if (!frozen.ok()) GTEST_SKIP() << frozen.why();

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tlw::test {

class ImmutableDir {
 public:
  explicit ImmutableDir(const std::filesystem::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      why_ = std::strerror(errno);
      return;
    }
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      why_ = std::string("cannot read the attributes: ") + std::strerror(errno);
      return;
    }
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
      why_ = std::string("cannot make a directory immutable here: ") + std::strerror(errno);
      return;
    }
    set_ = true;
  }
  ~ImmutableDir() { release(); }
  ImmutableDir(const ImmutableDir&) = delete;
  ImmutableDir& operator=(const ImmutableDir&) = delete;

  bool ok() const { return set_; }
  const std::string& why() const { return why_; }

  // Makes it writable again before the scope ends.
  void release() {
    if (set_) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        (void)::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      set_ = false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool set_ = false;
  std::string why_;
};

}  // namespace tlw::test
