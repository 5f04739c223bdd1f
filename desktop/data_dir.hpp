#pragma once

// One agent per data directory. Two agents on one directory (started under
// two session buses: a second seat, a remote session, a terminal with a bus
// of its own) would each take the other's open session for a crash-left one
// and close it, and write one log file at once. The single-instance name on
// the session bus cannot see the other bus; a lock on a file in the
// directory itself can.
//
//   auto lock = startup::claim_data_dir(dir);   // before anything is written there
//   if (!lock) return err(lock.error());        // the text the user is shown
//   // keep *lock for the life of the process

#include <filesystem>
#include <string>
#include <string_view>

#include "base/lock_file.hpp"
#include "base/result.hpp"

namespace tlw::startup {

inline constexpr std::string_view kLockFileName = "tallyweave.lock";

// Creates the directory and any missing parent (0700; an existing one keeps
// its mode) and takes the exclusive lock on "tallyweave.lock" in it. The
// error is a sentence for the user that names the directory and says what
// to do: "Tallyweave is already running for <dir>. ..." when another process
// holds the lock, else why the directory cannot be used.
Result<files::LockFile, std::string> claim_data_dir(const std::filesystem::path& dir);

// What the user can do about a directory the agent cannot create or write:
// a sentence keyed on the error number.
std::string advice_for_dir(const std::filesystem::path& dir, int error_number);

}  // namespace tlw::startup
