#pragma once

// A full disk for real: a tmpfs of a few megabytes mounted on a fresh
// directory (root only: a test without it skips, saying why), filled to the
// last block by one file and given back by removing it.
//
//   test::SmallDisk disk(tmp.path() / "disk", "4m");
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   disk.fill();          // ENOSPC from now on
//   disk.free_space();

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tlw::test {

// A tmpfs of a few megabytes on a fresh directory, unmounted when it goes.
class SmallDisk {
 public:
  // `more`: further tmpfs options, such as "nr_inodes=4".
  SmallDisk(std::filesystem::path at, const std::string& size, const std::string& more = "")
      : path_(std::move(at)) {
    std::filesystem::create_directories(path_);
    const std::string options = "size=" + size + ",mode=0700" + (more.empty() ? "" : "," + more);
    if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      why_not_ = ::geteuid() == 0 ? std::string(std::strerror(errno))
                                  : "mounting a tmpfs needs root";
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes every free block with one file.
  void fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(path_ / "filler"); }

 private:
  std::filesystem::path path_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tlw::test
