// The claim on a data directory, with two open descriptions in one process
// standing for two agents: one holder at a time whatever becomes of the lock
// file, and an agent of an earlier version (the lock file alone) still
// counts. The two real processes are in tests/agent/startup_test.cpp.

#include "desktop/data_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string already_running(const fs::path& dir) {
  return "Tallyweave is already running for " + dir.string() +
         ". Only one Tallyweave can use a data directory at a time";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(ClaimDataDir, AClaimedDirectoryIsRefusedWhateverBecameOfItsLockFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock_file)> meanwhile;
  };
  const Case cases[] = {
      {"the lock file kept", [](const fs::path&) {}},
      {"the lock file deleted", [](const fs::path& f) { fs::remove(f); }},
      {"the lock file replaced",
       [](const fs::path& f) {
         fs::remove(f);
         std::ofstream{f};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "data";
    const fs::path lock_file = dir / std::string(startup::kLockFileName);
    std::optional<decltype(startup::claim_data_dir(dir))> first(startup::claim_data_dir(dir));
    ASSERT_TRUE(*first) << first->error();
    c.meanwhile(lock_file);
    const auto before = names_in(dir);

    auto second = startup::claim_data_dir(dir);
    ASSERT_FALSE(second) << "a second claim got in";
    EXPECT_EQ(second.error().rfind(already_running(dir), 0), 0u) << second.error();
    EXPECT_EQ(names_in(dir), before) << "the refused claim left something behind";

    first.reset();
    auto next = startup::claim_data_dir(dir);
    ASSERT_TRUE(next) << next.error();
    EXPECT_TRUE(fs::is_regular_file(lock_file));
  }
}

// An agent of the previous version takes the lock file only. The claim it
// refuses lets go of the directory again, or no later start could get in.
TEST(ClaimDataDir, AnAgentHoldingOnlyTheLockFileKeepsOthersOut) {
  TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directory(dir);
  std::optional<files::LockFile> earlier;
  {
    auto held = files::LockFile::acquire(dir / std::string(startup::kLockFileName));
    ASSERT_TRUE(held) << held.error().code.message();
    earlier.emplace(std::move(held).value());
  }
  auto refused = startup::claim_data_dir(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind(already_running(dir), 0), 0u) << refused.error();

  earlier.reset();
  auto claimed = startup::claim_data_dir(dir);
  ASSERT_TRUE(claimed) << claimed.error();
  EXPECT_TRUE(claimed->dir.has_value()) << claimed->dir_unavailable.message();
  EXPECT_FALSE(claimed->dir_unavailable);
}

}  // namespace
}  // namespace tlw
