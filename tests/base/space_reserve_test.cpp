// The reserve of room on a disk, on real file systems: what it takes of a
// small disk, that giving it back frees real room on a full one, and what
// it makes of a file an earlier run (or somebody else) left.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/space_reserve.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

namespace fs = std::filesystem;
using files::SpaceReserve;

constexpr uint64_t kMiB = uint64_t{1} << 20;

uint64_t free_bytes(const fs::path& p) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(p.c_str(), &st), 0);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

uint64_t allocated(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// Appends bytes until the disk refuses: how many went in.
uint64_t write_until_full(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string block(4096, 'r');
  uint64_t n = 0;
  while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) n += block.size();
  ::close(fd);
  return n;
}

TEST(SpaceReserve, OnASmallDiskItTakesAnEighthOfTheRoomAndNeverCreepsIntoTheRest) {
  test::TempDir tmp;
  test::SmallDisk disk(tmp.path() / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path file = disk.path() / "app.reserve";
  const uint64_t free_before = free_bytes(disk.path());

  SpaceReserve reserve;
  ASSERT_FALSE(reserve.open(file, 64 * kMiB));
  const uint64_t held = reserve.held();
  EXPECT_LE(held, free_before / 8);
  EXPECT_GE(held, free_before / 8 - 64 * 1024);
  EXPECT_GE(allocated(file), held) << "the room must be allocated, not a hole";
  EXPECT_FALSE(reserve.spent());

  // Made again and again (every minute all day), it stays where it is.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(reserve.replenish(), held);
  // On a bigger disk the target is the limit.
  SpaceReserve small;
  ASSERT_FALSE(small.open(disk.path() / "small.reserve", kMiB / 2));
  EXPECT_EQ(small.held(), kMiB / 2);
}

TEST(SpaceReserve, OnAFullDiskWhatItGivesBackIsRoomOtherWritesCanUse) {
  test::TempDir tmp;
  test::SmallDisk disk(tmp.path() / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  SpaceReserve reserve;
  ASSERT_FALSE(reserve.open(disk.path() / "app.reserve", 64 * kMiB));
  const uint64_t held = reserve.held();
  ASSERT_GT(held, 2 * 64 * 1024u);

  disk.fill();
  EXPECT_EQ(write_until_full(disk.path() / "more"), 0u);
  // While the disk is full it is not made again, and nothing is given back
  // but what is asked for.
  EXPECT_EQ(reserve.replenish(), held);
  EXPECT_EQ(reserve.give_back(64 * 1024), 64 * 1024u);
  EXPECT_TRUE(reserve.spent());
  EXPECT_EQ(reserve.held(), held - 64 * 1024);
  const uint64_t written = write_until_full(disk.path() / "more");
  EXPECT_GE(written, 60 * 1024u);
  EXPECT_LE(written, 64 * 1024u);

  // Everything, then nothing more.
  EXPECT_EQ(reserve.give_back(100 * kMiB), held - 64 * 1024);
  EXPECT_EQ(reserve.give_back(kMiB), 0u);
  EXPECT_EQ(reserve.held(), 0u);

  // Once the disk has room again, an eighth of it.
  disk.free_space();
  fs::remove(disk.path() / "more");
  EXPECT_GT(reserve.replenish(), 0u);
  EXPECT_FALSE(reserve.spent());
}

TEST(SpaceReserve, WhatAnEarlierRunLeftIsTakenOverAndAFileItDidNotMakeIsNot) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "app.reserve";
  {
    SpaceReserve reserve;
    ASSERT_FALSE(reserve.open(file, 2 * kMiB));
    ASSERT_EQ(reserve.held(), 2 * kMiB);
  }
  // Kept for the next run; a smaller target cuts it back.
  EXPECT_EQ(fs::file_size(file), 2 * kMiB);
  {
    SpaceReserve reserve;
    ASSERT_FALSE(reserve.open(file, kMiB));
    EXPECT_EQ(reserve.held(), kMiB);
    EXPECT_EQ(fs::file_size(file), kMiB);
  }

  // A file with holes holds no room: it is made anew.
  fs::resize_file(file, 8 * kMiB);
  {
    SpaceReserve reserve;
    ASSERT_FALSE(reserve.open(file, 2 * kMiB));
    EXPECT_EQ(reserve.held(), 2 * kMiB);
    EXPECT_GE(allocated(file), 2 * kMiB);
  }

  // A link or a directory in its place is refused, and left alone.
  fs::remove(file);
  fs::create_symlink(tmp.path() / "elsewhere", file);
  SpaceReserve linked;
  EXPECT_EQ(linked.open(file, kMiB).value(), ELOOP);
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  EXPECT_EQ(linked.give_back(kMiB), 0u);
  fs::remove(file);
  fs::create_directory(file);
  SpaceReserve dir;
  EXPECT_TRUE(dir.open(file, kMiB));
  EXPECT_EQ(dir.held(), 0u);
}

// A file that cannot be made at start (no inode left here; too many open
// files would do the same) is tried again when the reserve is replenished,
// not given up for the run.
TEST(SpaceReserve, AFileThatCouldNotBeMadeIsTriedAgain) {
  test::TempDir tmp;
  // The root directory and two files.
  test::SmallDisk disk(tmp.path() / "disk", "8m", "nr_inodes=3");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  for (const char* name : {"a", "b"}) {
    const int fd = ::open((disk.path() / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }

  SpaceReserve reserve;
  const std::error_code ec = reserve.open(disk.path() / "app.reserve", 1 * kMiB);
  EXPECT_EQ(ec, std::errc::no_space_on_device) << ec.message();
  EXPECT_EQ(reserve.replenish(), 0u);
  EXPECT_FALSE(fs::exists(disk.path() / "app.reserve"));

  fs::remove(disk.path() / "b");
  EXPECT_EQ(reserve.replenish(), 1 * kMiB);
  EXPECT_EQ(allocated(disk.path() / "app.reserve"), 1 * kMiB);
  EXPECT_EQ(reserve.give_back(kMiB / 2), kMiB / 2);
}

}  // namespace
}  // namespace tlw
