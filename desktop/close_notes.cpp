/*
 * Leaves and later reads back empty marker files whose names alone record when a session ended.
 * write puts the session id and the end in unix milliseconds into the file name. apply lists the
 * directory, reads each name back through parse, writes that end into the store and deletes the
 * note. So write and parse must agree on the prefix, the dot and the millisecond digits.
 */
#include "desktop/close_notes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "base/uuid.hpp"

namespace tlw::close_notes {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::close_notes";

struct Note {
  std::string local_id;
  UtcTime ended_at;
};

// "<prefix><uuid>.<digits>"; anything else is not a note of ours.
std::optional<Note> parse(std::string_view name) {
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view id = name.substr(0, dot);
  const std::string_view digits = name.substr(dot + 1);
  // Fifteen digits at most keeps the number well inside int64_t; a name ending ".1700000000123"
  // gives secs 1700000000 and nanos 123000000.
  if (!uuid::is_hyphenated(id) || digits.empty() || digits.size() > 15) return std::nullopt;
  int64_t ms = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Note{std::string(id),
              UtcTime::from_unix(ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000)};
}

}  // namespace

bool write(const std::filesystem::path& dir, std::string_view local_id, UtcTime ended_at) {
  // Nanoseconds below a millisecond are dropped, so parse restores the end only to the
  // millisecond.
  const int64_t ms = ended_at.secs * 1000 + static_cast<int64_t>(ended_at.nanos / 1'000'000);
  const auto path = dir / (std::string(kPrefix) + std::string(local_id) + "." + std::to_string(ms));
  // Without O_EXCL, a note of the same name that already exists is opened again and left as it is.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) {
    log::warn(kTarget, "[Recovery] event=close_note_failed",
              {{"session", local_id},
               {"error", std::error_code(errno, std::generic_category()).message()}});
    return false;
  }
  ::close(fd);
  log::info(kTarget, "[Recovery] event=close_noted", {{"session", local_id}});
  return true;
}

bool apply(store::SqliteStore& store, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return true;  // no directory, no notes
  bool all = true;
  // A failed step of the iteration ends the loop without an error; notes not yet reached stay for
  // the next call.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const auto note = parse(entry.path().filename().native());
    if (!note) continue;
    auto set = store.set_session_end(note->local_id, note->ended_at);
    if (!set) {
      log::warn(kTarget, "[Recovery] event=close_note_not_applied",
                {{"session", note->local_id}, {"error", set.error().display()}});
      // The note stays on disk, so the next apply tries it again.
      all = false;
      continue;
    }
    std::error_code removed;
    // A failed removal is ignored; the note is then applied once more on the next call.
    std::filesystem::remove(entry.path(), removed);
    if (*set)
      log::info(kTarget, "[Recovery] event=close_note_applied", {{"session", note->local_id}});
  }
  return all;
}

}  // namespace tlw::close_notes
