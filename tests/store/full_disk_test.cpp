// The store on a disk that fills while it writes, on the file systems users
// have: ext4 with 1, 2 and 4 KiB blocks (Debian's mke2fs gives 1 KiB blocks
// to every ext4 under 512 MB) and tmpfs. Where the disk has room for part
// of the WAL index only, the index's pages have holes that a write through
// its mapping cannot fill: the store must get a disk-full error there, never
// a SIGBUS. Each try runs in a child process, so that a signal fails the
// case instead of ending the test program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

namespace fs = std::filesystem;

// What the store's directory holds when the disk gets nearly full.
enum class Before {
  Nothing,    // a first run ever
  ACleanEnd,  // a store that was opened and closed
  ACrash,     // a store whose process died: its WAL and index are left
};

// Commits every freed block, so that the room a try gets is the room it was
// given (ext4 reuses a freed block only once its journal has committed).
void commit_disk(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

// Leaves `bytes` free on `disk` (as near as its blocks allow).
void leave_free(tlw::test::SmallDisk& disk, uintmax_t bytes) {
  commit_disk(disk.path());
  disk.fill();
  const auto filler = disk.path() / "filler";
  fs::resize_file(filler, fs::file_size(filler) - std::min(bytes, fs::file_size(filler)));
  commit_disk(disk.path());
}

// Runs `body` in a child process and answers how it ended: "" when it
// exited with 0, else its message or the signal that ended it.
template <class F>
std::string in_child(F body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A fault ends the child with its own signal, also where a sanitizer
    // would catch it and exit with a status of its own.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (const int signo : {SIGBUS, SIGSEGV}) ::sigaction(signo, &dfl, nullptr);
    const std::string failure = body();
    if (!failure.empty()) (void)!::write(fds[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return std::string("killed by ") + ::strsignal(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && said.empty())
    said = "exit " + std::to_string(WEXITSTATUS(status));
  return said;
}

// A try: opens the store on a nearly full disk and writes until the disk is
// full; the error must say so. Then, with room again, the same store writes
// and the database is whole.
std::string write_until_full(tlw::test::SmallDisk& disk, const fs::path& dir) {
  auto opened = SqliteStore::open(dir);
  auto give_room = [&] {
    const auto filler = disk.path() / "filler";
    fs::resize_file(filler,
                    fs::file_size(filler) - std::min<uintmax_t>(fs::file_size(filler), 1 << 20));
  };
  if (!opened) {
    if (!lacks_room(opened.error(), dir)) return "open: " + opened.error().display();
    give_room();
    opened = SqliteStore::open(dir);
    if (!opened) return "open with room: " + opened.error().display();
    if (auto r = opened->put("with-room", "v"); !r)
      return "write with room: " + r.error().display();
    return "";
  }
  SqliteStore store = std::move(opened).value();
  const std::string value(1000, 'v');
  for (int i = 0;; ++i) {
    auto put = store.put("key-" + std::to_string(i), value);
    if (put) {
      if (i > 100'000) return "the disk never filled";
      continue;
    }
    if (!lacks_room(put.error(), dir)) return "write: " + put.error().display();
    break;
  }
  // A next write on the full disk fits where the last one failed, or fails
  // the same way.
  if (auto again = store.put("again", value); !again && !lacks_room(again.error(), dir)) {
    return "a next write on the full disk: " + again.error().display();
  }
  give_room();
  if (auto r = store.put("with-room", value); !r) return "write with room: " + r.error().display();
  std::string check;
  auto checked = store.with_connection([&](Connection& c) -> StoreResult<void> {
    auto stmt = c.prepare("PRAGMA integrity_check");
    if (!stmt) return err(StoreError::sqlite(stmt.error()));
    if (auto row = stmt->require_row(); !row) return err(StoreError::sqlite(row.error()));
    check = stmt->text(0);
    return {};
  });
  if (!checked) return "integrity_check: " + checked.error().display();
  if (check != "ok") return "integrity_check: " + check;
  return "";
}

// Opens a store with room and leaves it as `before` says.
std::string prepare_store(const fs::path& dir, Before before) {
  auto opened = SqliteStore::open(dir);
  if (!opened) return "open: " + opened.error().display();
  for (int i = 0; i < 50; ++i) {
    if (auto r = opened->put("before-" + std::to_string(i), std::string(300, 'b')); !r) {
      return "write: " + r.error().display();
    }
  }
  if (before == Before::ACrash) ::_exit(0);
  return "";
}

struct DiskCase {
  const char* name;
  tlw::test::SmallDisk::Fs fs;
  const char* options;
};

class StoreOnAFullDisk : public ::testing::TestWithParam<DiskCase> {};

TEST_P(StoreOnAFullDisk, GivesADiskFullErrorAndNeverASignalWhateverRoomIsLeft) {
  const DiskCase& d = GetParam();
  tlw::test::TempDir work;
  // The ext4 image lies on a tmpfs of its own: the store's fsyncs then
  // reach no real disk, and the hundreds of tries take seconds.
  tlw::test::SmallDisk memory(work.path() / "memory", "20m");
  if (!memory.mounted()) GTEST_SKIP() << memory.why_not();
  tlw::test::SmallDisk disk(memory.path() / "disk", "16m", d.options, d.fs);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = disk.path() / "data";
  const std::pair<Before, const char*> befores[] = {
      {Before::Nothing, "a first run"},
      {Before::ACleanEnd, "a store closed before"},
      {Before::ACrash, "a store left by a crash"},
  };
  for (const auto& [before, what] : befores) {
    // Room from none to a few times the index (32 KiB, in 4 KiB pages).
    // Where a page's first blocks are holes, the room that takes its last
    // block but not all of the holes spans at least 16 KiB (2 KiB blocks):
    // steps of 8 KiB always meet it.
    for (uintmax_t kib = 0; kib <= 160; kib += 8) {
      SCOPED_TRACE(std::string(what) + ", " + std::to_string(kib) + " KiB free");
      fs::remove_all(dir);
      if (before != Before::Nothing) {
        leave_free(disk, 1 << 20);
        const std::string prepared = in_child([&] { return prepare_store(dir, before); });
        ASSERT_EQ(prepared, "");
      }
      leave_free(disk, kib << 10);
      ASSERT_EQ(in_child([&] { return write_until_full(disk, dir); }), "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, StoreOnAFullDisk,
    ::testing::Values(DiskCase{"Ext4With1KiBBlocks", tlw::test::SmallDisk::Fs::Ext4, "-b 1024"},
                      DiskCase{"Ext4With2KiBBlocks", tlw::test::SmallDisk::Fs::Ext4, "-b 2048"},
                      DiskCase{"Ext4With4KiBBlocks", tlw::test::SmallDisk::Fs::Ext4, "-b 4096"},
                      DiskCase{"Tmpfs", tlw::test::SmallDisk::Fs::Tmpfs, ""}),
    [](const ::testing::TestParamInfo<DiskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tlw::store
