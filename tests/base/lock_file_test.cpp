// Locks on a file and on a directory with real processes: a holder that is
// killed with SIGKILL, and a holder whose helper process outlives it. And
// what a directory's lock holds against: the files in it deleted, a path
// through a symbolic link.

#include "base/lock_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using files::LockFile;
using test::TempDir;

using Acquire = Result<LockFile, LockFile::Error> (*)(const std::filesystem::path&);

// What is locked: a file, or a directory.
struct Kind {
  const char* name;
  Acquire acquire;
  bool directory;
};
const Kind kKinds[] = {{"a file", &LockFile::acquire, false},
                       {"a directory", &LockFile::acquire_dir, true}};

std::filesystem::path target_in(const TempDir& dir, const Kind& kind) {
  if (!kind.directory) return dir / "app.lock";
  std::filesystem::create_directory(dir / "data");
  return dir / "data";
}

// A process that takes the lock, optionally starts `sleep 60` (inheriting
// whatever the holder would pass on), reports the helper's id and waits to
// be killed.
class Holder {
 public:
  Holder(const std::filesystem::path& lock, Acquire acquire, bool start_helper) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      auto held = acquire(lock);
      if (!held) ::_exit(2);
      pid_t helper = 0;
      if (start_helper) {
        char sleep_path[] = "/bin/sleep";
        char secs[] = "60";
        char* argv[] = {sleep_path, secs, nullptr};
        if (::posix_spawn(&helper, sleep_path, nullptr, nullptr, argv, environ) != 0) ::_exit(3);
      }
      if (::write(ready[1], &helper, sizeof helper) != sizeof helper) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &helper_, sizeof helper_) != sizeof helper_) helper_ = -1;
    ::close(ready[0]);
  }
  ~Holder() {
    kill();
    if (helper_ > 0) {
      ::kill(helper_, SIGKILL);
      // Not our child: the holder started it; it is reaped by init.
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  bool ready() const { return pid_ > 0 && helper_ >= 0; }
  pid_t helper() const { return helper_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  pid_t helper_ = -1;
};

TEST(LockFile, OneHolderAtATimeUntilTheHolderIsKilled) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = target_in(dir, kind);
    Holder holder(path, kind.acquire, /*start_helper=*/false);
    ASSERT_TRUE(holder.ready());

    auto second = kind.acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().code.value(), EWOULDBLOCK);

    holder.kill();
    {
      auto after = kind.acquire(path);
      ASSERT_TRUE(after) << after.error().code.message();
      EXPECT_FALSE(kind.acquire(path)) << "a second description of it got it too";
    }
    // Released with the object, while the file stays for whoever comes next.
    EXPECT_TRUE(kind.directory ? std::filesystem::is_directory(path)
                               : std::filesystem::is_regular_file(path));
    EXPECT_TRUE(kind.acquire(path));
  }
}

TEST(LockFile, AHelperThatOutlivesTheHolderDoesNotKeepTheLock) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const auto path = target_in(dir, kind);
    Holder holder(path, kind.acquire, /*start_helper=*/true);
    ASSERT_TRUE(holder.ready());
    ASSERT_GT(holder.helper(), 0);
    holder.kill();
    ASSERT_EQ(::kill(holder.helper(), 0), 0) << "the helper should still run";
    auto after = kind.acquire(path);
    EXPECT_TRUE(after) << "the helper inherited the lock";
  }
}

// Unlike a lock file, which a new file at its path undoes, a directory's lock
// stays whatever becomes of the files in it, and a path through a symbolic
// link to the directory meets it too.
TEST(LockFile, ADirectoryLockOutlastsTheFilesInItAndIsFoundThroughALink) {
  TempDir dir;
  const auto data = dir / "data";
  std::filesystem::create_directory(data);
  std::filesystem::create_directory_symlink(data, dir / "link");
  const auto file = dir.write("data/app.lock", "");
  std::optional<LockFile> holder;
  {
    auto first = LockFile::acquire_dir(data);
    ASSERT_TRUE(first) << first.error().code.message();
    holder.emplace(std::move(first).value());
  }
  std::filesystem::remove(file);
  for (const auto& path : {data, dir / "link"}) {
    SCOPED_TRACE(path.string());
    auto second = LockFile::acquire_dir(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().code.value(), EWOULDBLOCK);
  }
  holder.reset();
  EXPECT_TRUE(LockFile::acquire_dir(dir / "link"));
}

TEST(LockFile, ADirectoryLockNeedsADirectory) {
  TempDir dir;
  const struct {
    std::filesystem::path path;
    int error;
  } cases[] = {{dir.write("file", "x"), ENOTDIR}, {dir / "missing", ENOENT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto lock = LockFile::acquire_dir(c.path);
    ASSERT_FALSE(lock);
    EXPECT_FALSE(lock.error().held);
    EXPECT_EQ(lock.error().code.value(), c.error);
    EXPECT_FALSE(std::filesystem::is_directory(c.path)) << "created";
  }
}

TEST(LockFile, ASymbolicLinkInPlaceOfTheFileIsRefused) {
  TempDir dir;
  const auto target = dir.write("elsewhere", "");
  std::filesystem::create_symlink(target, dir / "app.lock");
  auto lock = LockFile::acquire(dir / "app.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held);
  EXPECT_EQ(lock.error().code.value(), ELOOP);
}

TEST(LockFile, AMissingDirectoryIsAnError) {
  TempDir dir;
  auto lock = LockFile::acquire(dir / "missing" / "app.lock");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held);
  EXPECT_EQ(lock.error().code.value(), ENOENT);
}

}  // namespace
}  // namespace tlw
