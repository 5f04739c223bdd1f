#pragma once

// A full disk for real: a small file system mounted on a fresh directory
// (root only: a test without it skips, saying why), filled to the last
// block by one file and given back by removing it. A tmpfs, or an ext4
// image on a loop device: the file system most users have, where a new
// name in a full directory needs a block of its own.
//
//   test::SmallDisk disk(tmp.path() / "disk", "4m");
//   test::SmallDisk ext4(tmp.path() / "disk", "8m", "", test::SmallDisk::Fs::Ext4);
//   if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
//   disk.fill();          // ENOSPC from now on
//   disk.free_space();

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tlw::test {

class SmallDisk {
 public:
  enum class Fs { Tmpfs, Ext4 };

  // `size`: "4m" and the like. `more`: further options: for a tmpfs mount
  // options such as "nr_inodes=4", for ext4 mkfs.ext4 options such as
  // "-N 64".
  SmallDisk(std::filesystem::path at, const std::string& size, const std::string& more = "",
            Fs fs = Fs::Tmpfs)
      : path_(std::move(at)), fs_(fs) {
    std::filesystem::create_directories(path_);
    if (::geteuid() != 0) {
      why_not_ = fs == Fs::Tmpfs ? "mounting a tmpfs needs root" : "mounting ext4 needs root";
      return;
    }
    if (fs == Fs::Tmpfs) {
      const std::string options = "size=" + size + ",mode=0700" + (more.empty() ? "" : "," + more);
      if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = std::strerror(errno);
        return;
      }
      mounted_ = true;
      return;
    }
    // The image lies beside the mount point, on the disk the test's
    // temporary directory is on.
    image_ = path_.parent_path() / (path_.filename().string() + ".ext4");
    const uint64_t bytes = std::stoull(size) << (size.back() == 'g' ? 30 : size.back() == 'k' ? 10 : 20);
    {
      const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        why_not_ = std::string("cannot make an image: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
    }
    // No blocks kept for root (the tests run as root), everything
    // initialised now rather than in the background.
    const std::string mkfs = "mkfs.ext4 -q -F -m 0 -E lazy_itable_init=0,lazy_journal_init=0 " +
                             more + " '" + image_.string() + "' >/dev/null 2>&1";
    if (std::system(mkfs.c_str()) != 0) {
      why_not_ = "mkfs.ext4 failed (is e2fsprogs installed?)";
      return;
    }
    const std::string mount = "mount -o loop,nosuid,nodev '" + image_.string() + "' '" +
                              path_.string() + "' >/dev/null 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_not_ = "cannot mount an ext4 image on a loop device here";
      return;
    }
    mounted_ = true;
    ::chmod(path_.c_str(), 0700);
    // What mkfs makes at the root: not the test's business.
    std::error_code ec;
    std::filesystem::remove_all(path_ / "lost+found", ec);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    if (!image_.empty()) {
      std::error_code ec;
      std::filesystem::remove(image_, ec);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return path_; }
  Fs fs() const { return fs_; }
  const char* fs_name() const { return fs_ == Fs::Tmpfs ? "tmpfs" : "ext4"; }

  // Takes every free block with one file.
  void fill() {
    const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    // A last partial block, where the file system's blocks are smaller.
    while (::write(fd, block.data(), 512) > 0) {
    }
    ::close(fd);
  }
  void free_space() { std::filesystem::remove(path_ / "filler"); }

  // Takes every free inode (and, on ext4, the directory blocks that takes)
  // with empty files; free_inodes gives them back.
  // The filler is made first, so that fill() works afterwards.
  void take_inodes() {
    ::close(::open((path_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::filesystem::create_directories(path_ / "inodes");
    for (size_t i = 0;; ++i) {
      const int fd = ::open((path_ / "inodes" / std::to_string(i)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
        break;
      }
      ::close(fd);
    }
  }
  void free_inodes() {
    std::error_code ec;
    std::filesystem::remove_all(path_ / "inodes", ec);
  }

  // Names in `dir` until it takes no more: on a full ext4 the directory's
  // blocks are full then, and a new name needs a block. Long names first,
  // then short ones for the gaps they leave.
  void fill_names(const std::filesystem::path& dir) {
    for (const size_t length : {40, 8, 0}) {
      for (size_t i = 0;; ++i) {
        const auto name = dir / ("n" + std::to_string(i) + "-" + std::string(length, 'n'));
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;  // an earlier call's
        if (fd < 0) {
          EXPECT_EQ(errno, ENOSPC) << std::strerror(errno);
          break;
        }
        ::close(fd);
      }
    }
  }

  // Whether a new empty file can be made in `dir` now.
  static bool takes_a_new_name(const std::filesystem::path& dir) {
    const auto probe = dir / "a-new-name-on-a-full-disk.probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    std::filesystem::remove(probe);
    return true;
  }

 private:
  std::filesystem::path path_;
  Fs fs_ = Fs::Tmpfs;
  std::filesystem::path image_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace tlw::test
