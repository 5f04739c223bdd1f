/*
 * Classifies and renders StoreError values. retryable and disk_full sort by kind and by SQLite's
 * primary code, while lacks_room first asks disk_full and then, for I/O or open failures whose
 * errno names no other cause, falls back to statvfs through no_free_block. free_room reads the
 * same statvfs figures as a byte count. display, cause and debug turn an error into text.
 */
#include "store/error.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cerrno>

namespace tlw::store {

bool StoreError::retryable() const {
  switch (kind) {
    case Kind::Sqlite:
      // Masking keeps the primary code of an extended one, so SQLITE_IOERR_SHMMAP counts as
      // SQLITE_IOERR.
      switch (code & 0xff) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_NOMEM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_PROTOCOL:
        case SQLITE_INTERRUPT:
        case SQLITE_PERM: return true;
        default: return false;
      }
    case Kind::Io:
    case Kind::LockPoisoned: return true;
    case Kind::Json:
    case Kind::SessionNotFound:
    case Kind::Conflict: return false;
  }
  // This return is reached only for a kind value outside the enum.
  return false;
}

bool StoreError::disk_full() const {
  if (kind == Kind::Sqlite) {
    // ENOSPC or EDQUOT under a SQLite error counts even when the primary code is IOERR rather than
    // FULL.
    return (code & 0xff) == SQLITE_FULL || system_errno == ENOSPC || system_errno == EDQUOT;
  }
  return kind == Kind::Io && (code == ENOSPC || code == EDQUOT);
}

bool lacks_room(const StoreError& error, const std::filesystem::path& dir) {
  if (error.disk_full()) return true;
  if (error.kind != StoreError::Kind::Sqlite) return false;
  const int primary = error.code & 0xff;
  // Take an IOERR with system_errno 0: it is decided by the disk, true when f_bavail is 0. The
  // same error with EROFS is false before statvfs is ever called.
  if (primary != SQLITE_IOERR && primary != SQLITE_CANTOPEN) return false;
  switch (error.system_errno) {
    case EACCES:
    case EPERM:
    case EROFS: return false;
    default: break;
  }
  return no_free_block(dir);
}

bool no_free_block(const std::filesystem::path& dir) {
  struct statvfs fs {};
  // A failing statvfs counts as having room.
  return ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail == 0;
}

std::optional<uint64_t> free_room(const std::filesystem::path& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged process may still use; multiplied by the fragment
  // size it gives bytes.
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string StoreError::display() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + message;
    case Kind::Json: return "json: " + message;
    case Kind::Io: return "io: " + message;
    case Kind::LockPoisoned: return "store lock poisoned";
    case Kind::SessionNotFound:
      return "session " + local_session_id + " for user " + user_id + " was not found";
    case Kind::Conflict: return "conflict: " + message;
  }
  return message;
}

std::optional<std::string> StoreError::cause() const {
  switch (kind) {
    case Kind::Sqlite:
    case Kind::Json:
    case Kind::Io: return message;
    default: return std::nullopt;
  }
}

std::string StoreError::debug() const {
  switch (kind) {
    case Kind::Sqlite:
      return "Sqlite(code: " + std::to_string(code) + ", message: \"" + message + "\")";
    case Kind::Json: return "Json(\"" + message + "\")";
    case Kind::Io: return "Io(errno: " + std::to_string(code) + ", message: \"" + message + "\")";
    case Kind::LockPoisoned: return "LockPoisoned";
    case Kind::SessionNotFound:
      return "SessionNotFound { local_session_id: \"" + local_session_id + "\", user_id: \"" +
             user_id + "\" }";
    case Kind::Conflict: return "Conflict(\"" + message + "\")";
  }
  return message;
}

}  // namespace tlw::store
