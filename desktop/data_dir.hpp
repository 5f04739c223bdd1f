#pragma once

// One agent per data directory. Two agents on one directory (started under
// two session buses: a second seat, a remote session, a terminal with a bus
// of its own) would each take the other's open session for a crash-left one
// and close it, and write one log file at once. The single-instance name on
// the session bus cannot see the other bus; a lock on the directory (and on
// a file in it) can.
//
//   auto lock = startup::claim_data_dir(dir);   // before anything is written there
//   if (!lock) return err(lock.error());        // the text the user is shown
//   // keep *lock for the life of the process; log lock->dir_unavailable

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/lock_file.hpp"
#include "base/result.hpp"

namespace tlw::startup {

inline constexpr std::string_view kLockFileName = "tallyweave.lock";

// What keeps a data directory to one agent; both locks go with the process.
struct DataDirLock {
  // On the directory itself: deleting or replacing "tallyweave.lock" does not
  // undo it. Absent where the file system refuses a lock on a directory.
  std::optional<files::LockFile> dir;
  // Why the directory could not be locked; the file lock then stands alone.
  std::error_code dir_unavailable;
  // On "tallyweave.lock": the one lock an agent of an earlier version takes.
  files::LockFile file;
};

// Creates the directory and any missing parent (0700; an existing one keeps
// its mode) and takes the exclusive locks on the directory and on
// "tallyweave.lock" in it. The error is a sentence for the user that names
// the directory and says what to do: "Tallyweave is already running for
// <dir>. ..." when another process holds either lock, else why the directory
// cannot be used.
Result<DataDirLock, std::string> claim_data_dir(const std::filesystem::path& dir);

// What the user can do about a directory the agent cannot create or write:
// a sentence keyed on the error number.
std::string advice_for_dir(const std::filesystem::path& dir, int error_number);

}  // namespace tlw::startup
