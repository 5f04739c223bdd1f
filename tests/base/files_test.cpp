/*
 * Tests create_private_dirs on real directories in a temporary tree. The fixture sets the umask to
 * 022 so that owner-only modes must come from the call itself, then restores the old umask after
 * each test.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using test::TempDir;

// A failed stat returns 0, so a missing path fails every mode check.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  // The 07777 mask drops the file-type bits, so a directory reads as 0700 rather than 040700.
  return st.st_mode & 07777;
}

// The usual desktop umask would leave new directories 0755 when created
// the default way.
class PrivateDirs : public ::testing::Test {
 protected:
  void SetUp() override { old_ = ::umask(022); }
  void TearDown() override { ::umask(old_); }
  mode_t old_ = 0;
  TempDir tmp_;
};

TEST_F(PrivateDirs, NewDirectoryAndTheParentsItNeedsAreOwnerOnly) {
  for (const char* rel : {"a/b/c", "d/e/"}) {
    SCOPED_TRACE(rel);
    const auto dir = tmp_.path() / rel;
    EXPECT_FALSE(files::create_private_dirs(dir));
    EXPECT_EQ(mode_of(dir), 0700U);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700U);
    // rel[0] names the top-level directory, "a" or "d", so every created parent is checked.
    EXPECT_EQ(mode_of(tmp_.path() / std::string(1, rel[0])), 0700U);
    // A second call finds it and changes nothing.
    EXPECT_FALSE(files::create_private_dirs(dir));
  }
}

TEST_F(PrivateDirs, ExistingDirectoriesKeepTheirMode) {
  const auto shared = tmp_ / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // chmod sets the mode exactly, whatever the umask did to mkdir's mode.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  EXPECT_FALSE(files::create_private_dirs(shared / "data"));
  EXPECT_EQ(mode_of(shared), 0755U);
  EXPECT_EQ(mode_of(shared / "data"), 0700U);
  EXPECT_FALSE(files::create_private_dirs(shared));
  EXPECT_EQ(mode_of(shared), 0755U);
}

TEST_F(PrivateDirs, AFileInTheWayIsAnError) {
  const auto file = tmp_.write("file", "x");
  EXPECT_EQ(files::create_private_dirs(file), std::errc::not_a_directory);
  EXPECT_EQ(files::create_private_dirs(file / "below"), std::errc::not_a_directory);
}

}  // namespace
}  // namespace tlw
