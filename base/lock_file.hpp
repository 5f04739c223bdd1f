#pragma once

// An exclusive advisory lock (flock) on a file or a directory, held as long
// as the object lives. The kernel lets go of it when the process ends in any
// way, a crash or SIGKILL included, so a lock file left behind never blocks
// anyone; the file itself is never removed (another process may be waiting
// on that very file, and removing it would let a third take a lock on a new
// one).
//
// A lock file guards only while it stays at its path: once someone else
// deletes or replaces it, the next process locks a new file and gets in. A
// directory's lock has no such gap: the directory cannot be removed while it
// holds files, and whoever removes it takes what it holds along.
//
// The descriptor is close-on-exec: a helper the process starts never holds
// the lock, and a process that replaces itself (exec) gives it up, so the
// new program can take it again.
//
//   auto lock = files::LockFile::acquire(dir / "app.lock");
//   if (!lock && lock.error().held) ...;  // another process has it
//   auto whole = files::LockFile::acquire_dir(dir);

#include <filesystem>
#include <system_error>

#include "base/result.hpp"

namespace tlw::files {

class LockFile {
 public:
  struct Error {
    // Another open file description holds the lock (another process, as a
    // rule); `code` is then EWOULDBLOCK.
    bool held = false;
    std::error_code code;
  };

  // Opens the file (created with mode 0600 when missing; a symbolic link is
  // refused) and takes the lock without waiting.
  static Result<LockFile, Error> acquire(const std::filesystem::path& path);
  // Opens the directory itself and takes the lock on it without waiting. A
  // symbolic link to a directory is followed, as any path through it is.
  // Some network file systems refuse a lock on a directory (`held` is then
  // false).
  static Result<LockFile, Error> acquire_dir(const std::filesystem::path& dir);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Lets go of the lock; the file stays.
  ~LockFile();

  int fd() const { return fd_; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  // Locks an open descriptor (a negative one: the open's errno), closing it
  // unless locked.
  static Result<LockFile, Error> lock_open(int fd);
  int fd_ = -1;
};

}  // namespace tlw::files
