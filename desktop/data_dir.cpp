/*
 * Claims a data directory for one agent: it creates the directory, then locks the directory itself
 * and then the lock file in it, and turns each failure into a sentence for the user. A lock that
 * another process holds, on either the directory or the file, gives the same "already running"
 * text. A directory lock that fails for another reason is not fatal: its error code goes into the
 * result, and the file lock then stands alone.
 */
#include "desktop/data_dir.hpp"

#include <cerrno>

#include "base/files.hpp"

namespace tlw::startup {

std::string advice_for_dir(const std::filesystem::path& dir, int error_number) {
  const std::string where = dir.string();
  // ENOTDIR and EEXIST both mean a non-folder sits at or above the path. Any number not listed, 0
  // included, gets the generic advice.
  switch (error_number) {
    case ENOTDIR:
    case EEXIST:
      return "A file is in the way: " + where +
             " or a folder above it is not a folder. Move that file elsewhere, or set TLW_DATA_DIR "
             "to another folder, and start Tallyweave again.";
    case EACCES:
    case EPERM:
    case EROFS:
      return "Tallyweave may not write in " + where +
             ". Make the folder writable for you (it may be on a read-only disk), or set "
             "TLW_DATA_DIR to a folder you can write, and start Tallyweave again.";
    case ENOSPC:
    case EDQUOT:
      return "The disk is full. Free some space on the disk that holds " + where +
             " and start Tallyweave again.";
    default:
      return "Check the folder " + where +
             ", or set TLW_DATA_DIR to another folder, and start Tallyweave again.";
  }
}

Result<DataDirLock, std::string> claim_data_dir(const std::filesystem::path& dir) {
  // A non-empty error code means creation failed, and its value picks the advice.
  if (auto ec = files::create_private_dirs(dir)) {
    return err("cannot create the data directory " + dir.string() + ": " + ec.message() + ". " +
               advice_for_dir(dir, ec.value()));
  }
  const auto already_running = [&] {
    return err("Tallyweave is already running for " + dir.string() +
               ". Only one Tallyweave can use a data directory at a time: use the one that is "
               "running (it may be in another session of yours), or quit it and start Tallyweave "
               "again.");
  };
  // The directory first: an agent refused there has not created a lock file
  // in place of one that was deleted.
  std::optional<files::LockFile> dir_lock;
  std::error_code dir_unavailable;
  if (auto locked = files::LockFile::acquire_dir(dir)) {
    dir_lock = std::move(locked).value();
  } else if (locked.error().held) {
    return already_running();
  } else {
    // The claim goes on without a directory lock, and this code is carried to the caller for
    // logging.
    dir_unavailable = locked.error().code;
  }
  const auto path = dir / std::string(kLockFileName);
  auto lock = files::LockFile::acquire(path);
  // `dir_lock` is empty here when the directory could not be locked.
  if (lock) return DataDirLock{std::move(dir_lock), dir_unavailable, std::move(lock).value()};
  if (lock.error().held) return already_running();
  const std::error_code ec = lock.error().code;
  return err("cannot lock the data directory " + path.string() + ": " + ec.message() + ". " +
             advice_for_dir(dir, ec.value()));
}

}  // namespace tlw::startup
