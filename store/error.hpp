#pragma once

// The one error type of every store operation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"
#include "net/sync/outbox.hpp"
#include "store/sqlite.hpp"

namespace tlw::store {

struct StoreError {
  enum class Kind {
    Sqlite,           // the database library's error
    Json,             // a payload could not be read or written
    Io,               // a file-system error
    LockPoisoned,     // an earlier holder of the store's lock failed abnormally
    SessionNotFound,  // no open session row for that id and user
    Conflict,         // rows changed under an operation that relied on them
  };

  Kind kind = Kind::Sqlite;
  int code = 0;                  // SQLite result code (Sqlite) or errno (Io); 0 otherwise
  std::string message;           // the carried error's own message
  std::string local_session_id;  // SessionNotFound
  std::string user_id;           // SessionNotFound
  int system_errno = 0;          // Sqlite: the errno under the failure, 0 when unknown

  static StoreError sqlite(SqliteError e) {
    return StoreError{Kind::Sqlite, e.code, std::move(e.message), {}, {}, e.system_errno};
  }
  static StoreError json(std::string message) {
    return StoreError{Kind::Json, 0, std::move(message), {}, {}};
  }
  static StoreError io(const std::error_code& ec) {
    return StoreError{Kind::Io, ec.value(), ec.message(), {}, {}};
  }
  static StoreError io(int errno_value) {
    return io(std::error_code(errno_value, std::generic_category()));
  }
  static StoreError lock_poisoned() { return StoreError{Kind::LockPoisoned, 0, {}, {}, {}}; }
  static StoreError session_not_found(std::string_view local_session_id, std::string_view user_id) {
    return StoreError{
        Kind::SessionNotFound, 0, {}, std::string(local_session_id), std::string(user_id)};
  }
  static StoreError conflict(std::string message) {
    return StoreError{Kind::Conflict, 0, std::move(message), {}, {}};
  }

  // "sqlite: …", "json: …", "io: …", "store lock poisoned",
  // "session {id} for user {user} was not found", "conflict: …".
  std::string display() const;
  // The carried error's message for Sqlite, Json and Io; none otherwise.
  std::optional<std::string> cause() const;
  // Names the variant and its fields, for diagnostics.
  std::string debug() const;

  // Whether the same write may succeed later: the disk was full or failed,
  // the database was busy, locked, read-only, damaged or could not be
  // opened, memory ran out, or the store's lock is unusable. False for a
  // write the database refused for what it holds (a constraint, a session
  // it does not know, a payload it could not read): that one would fail
  // again at every try.
  bool retryable() const;

  // Whether the disk (or the user's quota on it) had no room for the write:
  // SQLite's "database or disk is full", or ENOSPC / EDQUOT under the
  // failure (SQLite's "disk I/O error" when its shared-memory index cannot
  // grow, a file of the store's own).
  bool disk_full() const;

  // The same failure as the outbox contract reports it.
  OutboxError to_outbox() const { return OutboxError{display()}; }

  friend bool operator==(const StoreError&, const StoreError&) = default;
};

template <class T>
using StoreResult = Result<T, StoreError>;

// Whether a write failed for lack of room on the disk that holds `dir`:
// the one rule for the texts the user sees and for giving back the room
// the agent keeps there. The disk was full when the error says so (see
// disk_full). SQLite's "disk I/O error" and "unable to open" can hide a
// full disk (its shared-memory index cannot grow): an errno under them
// that names another cause (no permission, a read-only file system)
// decides against it; otherwise the file system's free space decides.
bool lacks_room(const StoreError& error, const std::filesystem::path& dir);

// Whether the file system that holds `dir` has no free block left.
bool no_free_block(const std::filesystem::path& dir);

// What statvfs says the agent may still write on the disk that holds `dir`;
// none when it cannot tell.
std::optional<uint64_t> free_room(const std::filesystem::path& dir);

}  // namespace tlw::store
