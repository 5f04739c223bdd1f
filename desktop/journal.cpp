#include "desktop/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/checked_record.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "desktop/sign_in_spare.hpp"
#include "net/sync/outbox.hpp"

namespace tlw::journal {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::journal";
constexpr std::string_view kDamagedFileName = "tallyweave.journal.damaged";
// Copies of damaged files kept at most: the first is kDamagedFileName, the
// next ones carry a number after it.
constexpr int kDamagedCopies = 100;
constexpr int kOpenFlags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
// Slots are whole pages of this size.
constexpr uint64_t kPageBytes = 4096;
// A making that failed is tried again after this at the earliest: each try
// writes zeros the disk may not take, and another program may need them.
constexpr Duration kRetryPeriod = std::chrono::minutes(1);

// ---- records ----
//
// A record (base/checked_record.hpp) of magic "TWJ1" under the slot's
// generation; its payload one JSON object.

constexpr files::RecordMagic kMagic = {'T', 'W', 'J', '1'};
constexpr size_t kHeaderBytes = files::kRecordHeaderBytes;
constexpr std::string_view kSlotHeader = R"({"journal":1})";

std::string record(uint64_t generation, std::string_view payload) {
  return files::encode_record(kMagic, generation, payload);
}

// What one slot holds: its generation and its records' payloads, the
// first (its header) left out; none when no record of it reads back.
//
// Every record carries the generation of the slot's writing, so the
// records of the live run are told apart from what an earlier writing of
// the slot left behind (older generations only). A record that fails its
// check costs only itself: the next one is found by its magic and its own
// checksum, whatever became of the damaged one's length.
struct SlotRead {
  bool blank = true;     // it starts with zeros: never written
  bool valid = false;    // records of one generation read back
  bool damaged = false;  // bytes among them do not read as a record
  // Written anew and cut short before its header: a writing of the whole
  // slot puts its header last, over what the slot held (zeros, or an older
  // generation's header, which still reads back). Such a slot never
  // counted. (A header that fails its check is damage instead.)
  bool unfinished = false;
  uint64_t generation = 0;
  uint64_t start = 0;  // where the first record of that generation lies
  uint64_t end = 0;    // after the last record of that generation
  std::vector<std::string> payloads;
};

struct RecordAt {
  size_t at = 0;
  size_t bytes = 0;
  uint64_t generation = 0;
  std::string_view payload;
};

std::optional<RecordAt> record_at(std::string_view bytes, size_t at) {
  const auto r = files::decode_record(kMagic, bytes, at);
  if (!r) return std::nullopt;
  return RecordAt{at, r->bytes, r->generation, r->payload};
}

SlotRead read_slot(std::string_view bytes) {
  SlotRead out;
  out.blank =
      bytes.size() < kMagic.size() ||
      std::all_of(bytes.begin(), bytes.begin() + kMagic.size(), [](char c) { return c == 0; });
  const std::string_view magic(kMagic.data(), kMagic.size());
  std::vector<RecordAt> found;
  // Where a record was expected and none read back: damage, when a record
  // of the live run follows it.
  std::vector<size_t> gaps;
  size_t at = 0;
  while (at < bytes.size()) {
    if (auto r = record_at(bytes, at)) {
      found.push_back(*r);
      at += r->bytes;
      continue;
    }
    // Zeros from here on: never written.
    if (bytes[at] == 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(),
                                      [](char c) { return c == 0; })) {
      break;
    }
    gaps.push_back(at);
    const size_t next = bytes.find(magic, at + 1);
    if (next == std::string_view::npos) break;
    at = next;
  }
  // The live run is the newest generation the slot holds: what an earlier
  // writing left beyond its end is older.
  for (const auto& r : found) out.generation = std::max(out.generation, r.generation);
  if (out.generation == 0) return out;
  for (const auto& r : found) {
    if (r.generation != out.generation) continue;
    out.start = r.at;
    break;
  }
  bool header = false;
  for (const auto& r : found) {
    if (r.generation != out.generation) continue;
    if (!header && r.at == 0 && r.payload == kSlotHeader) {
      header = true;
    } else if (r.payload != kSlotHeader) {
      out.payloads.emplace_back(r.payload);
    }
    out.end = r.at + r.bytes;
  }
  out.valid = true;
  if (!header) {
    const bool zeros =
        bytes.size() >= kHeaderBytes &&
        std::all_of(bytes.begin(), bytes.begin() + kHeaderBytes, [](char c) { return c == 0; });
    const bool older =
        !found.empty() && found.front().at == 0 && found.front().generation < out.generation;
    out.unfinished = zeros || older;
  }
  // Anything short of a run of its records from the slot's start (its
  // header damaged, a record among them that failed its check, an older
  // generation's record amid them) is damage; a record cut short after
  // the last one is a write a kill interrupted, which never counted.
  out.damaged = !header;
  for (const auto& r : found)
    if (r.generation != out.generation && r.at < out.end) out.damaged = true;
  for (const size_t g : gaps)
    if (g < out.end) out.damaged = true;
  return out;
}

// What a file of a size no journal has holds, wherever its slots lay: the
// records of the newest generation it has, read from the first of them
// (the header its slot began with). `start` and `end` are the file's
// offsets.
SlotRead read_loose(std::string_view bytes) {
  SlotRead all = read_slot(bytes);
  if (!all.valid || all.start == 0) return all;
  SlotRead out = read_slot(bytes.substr(all.start));
  out.start = all.start;
  out.end += all.start;
  return out;
}

// ---- the notes as JSON ----

json::Value session_json(const store::JournalSession& s) {
  json::Value v = json::Value::object();
  v["id"] = s.local_id;
  if (s.ended_at) v["ended_at"] = time::rfc3339_db(*s.ended_at);
  v["open_attempted"] = s.open_attempted;
  if (s.segment) {
    v["segment"] = {
        {"at", time::rfc3339_db(s.segment->at)},
        {"task_id", s.segment->task_id ? json::Value(*s.segment->task_id) : json::Value(nullptr)}};
    if (s.segment->reached) v["segment"]["reached"] = time::rfc3339_db(*s.segment->reached);
  }
  if (s.start) {
    const auto& st = *s.start;
    v["start"] = {{"user_id", st.user_id},
                  {"task_id", st.task_id ? json::Value(*st.task_id) : json::Value(nullptr)},
                  {"started_at", time::rfc3339_db(st.started_at)},
                  {"open_req_id", st.request_ids.open},
                  {"backfill_req_id", st.request_ids.backfill},
                  {"stop_req_id", st.request_ids.stop}};
    if (st.device) {
      v["start"]["device_id"] = st.device->device_id;
      if (st.device->source_device) v["start"]["source_device"] = *st.device->source_device;
    }
  }
  json::Value parts = json::Value::array();
  for (const auto& p : s.parts) {
    parts.push_back({{"id", p.ids.id}, {"request_id", p.ids.request_id}, {"payload", p.payload}});
  }
  v["time_logs"] = std::move(parts);
  return v;
}

std::optional<store::JournalSession> session_of(const json::Value& v) {
  store::JournalSession s;
  const auto id = json::get_string(v, "id");
  if (!id || id->empty()) return std::nullopt;
  s.local_id = *id;
  if (const auto ended = json::get_string(v, "ended_at")) {
    s.ended_at = time::parse_rfc3339(*ended);
    if (!s.ended_at) return std::nullopt;
  }
  s.open_attempted = json::get_bool(v, "open_attempted").value_or(false);
  if (const json::Value* seg = json::get_object(v, "segment")) {
    const auto at = json::get_string(*seg, "at");
    const auto parsed = at ? time::parse_rfc3339(*at) : std::nullopt;
    if (!parsed) return std::nullopt;
    s.segment =
        store::JournalSession::Segment{*parsed, json::get_string(*seg, "task_id"), std::nullopt};
    if (const auto reached = json::get_string(*seg, "reached")) {
      s.segment->reached = time::parse_rfc3339(*reached);
      if (!s.segment->reached) return std::nullopt;
    }
  }
  if (const json::Value* st = json::get_object(v, "start")) {
    const auto user = json::get_string(*st, "user_id");
    const auto started = json::get_string(*st, "started_at");
    const auto open = json::get_string(*st, "open_req_id");
    const auto backfill = json::get_string(*st, "backfill_req_id");
    const auto stop = json::get_string(*st, "stop_req_id");
    if (!user || !started || !open || !backfill || !stop) return std::nullopt;
    const auto at = time::parse_rfc3339(*started);
    if (!at) return std::nullopt;
    // Notes of older versions kept no device: the run's goes.
    std::optional<SessionDevice> device;
    if (auto id = json::get_string(*st, "device_id")) {
      device = SessionDevice{std::move(*id), json::get_string(*st, "source_device")};
    }
    s.start =
        store::JournalSession::Start{*user, json::get_string(*st, "task_id"), *at,
                                     SessionRequestIds{*open, *backfill, *stop}, std::move(device)};
  }
  if (const json::Value* parts = json::get_array(v, "time_logs")) {
    for (const auto& p : *parts) {
      const auto pid = json::get_string(p, "id");
      const auto request = json::get_string(p, "request_id");
      const auto payload = json::get_string(p, "payload");
      if (!pid || !request || !payload) return std::nullopt;
      s.parts.push_back({store::ItemIds{*pid, *request}, *payload});
    }
  }
  return s;
}

// What two deliveries of one run noted of a session: the first end and
// start noted (the service may have them), the latest open segment, and
// the time logs of the latest: each delivery notes every time log of the
// session that the service has not answered yet, so those of an earlier
// one missing from it are at the service.
void merge(store::JournalSession& into, const store::JournalSession& more) {
  if (!into.ended_at) into.ended_at = more.ended_at;
  if (more.segment) into.segment = more.segment;
  into.open_attempted = into.open_attempted || more.open_attempted;
  if (!into.start) into.start = more.start;
  into.parts = more.parts;
}

// A note's record with its first `parts` time logs only.
std::string record_with(uint64_t generation, const store::JournalSession& s, size_t parts) {
  if (parts >= s.parts.size()) {
    return record(generation, json::compact(json::Value{{"session", session_json(s)}}));
  }
  store::JournalSession cut = s;
  cut.parts.resize(parts);
  return record(generation, json::compact(json::Value{{"session", session_json(cut)}}));
}

std::string error_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

// The size of one slot of a journal file of `size` bytes; 0 when no
// journal has that size (a file whose making or growing was cut short).
// Any two equal slots of whole pages are a journal's, whatever version
// made them.
uint64_t slot_of(uint64_t size) {
  if (size % (2 * kPageBytes) != 0) return 0;
  const uint64_t slot = size / 2;
  return slot >= kPageBytes && slot <= kMaxSlotBytes ? slot : 0;
}

// The slot of a file made now on a disk with `free` bytes free: a
// sixteenth of them in whole pages, within the bounds, so that both slots
// together take an eighth at most, or the smallest; 0 when the disk lacks
// the room of two of those.
uint64_t slot_for(uint64_t free) {
  const uint64_t slot =
      std::clamp<uint64_t>(free / 16 / kPageBytes * kPageBytes, kMinSlotBytes, kMaxSlotBytes);
  return 2 * slot <= free ? slot : 0;
}

// The same for the disk of `dir`; where statvfs cannot tell, the smallest
// is tried.
uint64_t slot_for(const std::filesystem::path& dir) {
  const auto free = store::free_room(dir);
  return free ? slot_for(*free) : kMinSlotBytes;
}

// Zeros from `from` to `to`, synced: blocks written now, not merely
// reserved, so that writing into them later needs no allocation of any
// kind, which a full disk would refuse. On failure the file is cut back to
// `from`, giving the room back to whatever else needs it.
std::error_code write_zeros(int fd, uint64_t from, uint64_t to) {
  const std::string zeros(64 << 10, '\0');
  for (uint64_t at = from; at < to;) {
    const uint64_t n = std::min<uint64_t>(zeros.size(), to - at);
    if (!files::write_all_at(fd, std::string_view(zeros).substr(0, n), at)) {
      const int e = errno;
      (void)::ftruncate(fd, static_cast<off_t>(from));
      return {e, std::generic_category()};
    }
    at += n;
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    (void)::ftruncate(fd, static_cast<off_t>(from));
    return {e, std::generic_category()};
  }
  return {};
}

// Moves the file at the journal's name aside under a name no file has
// (never over a copy kept before: each is somebody's evidence). Where it
// was moved; none when no such name could be made.
std::optional<std::filesystem::path> keep_damaged(const std::filesystem::path& dir) {
  const auto from = dir / std::string(kFileName);
  for (int n = 0; n < kDamagedCopies; ++n) {
    std::string name(kDamagedFileName);
    if (n > 0) {
      name += '.';
      name += std::to_string(n);
    }
    const auto to = dir / name;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      (void)sync_dir(dir);
      return to;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::nullopt;
    // A file system without that kind of rename: a second name (which
    // never replaces a file), then the first one goes.
    if (::link(from.c_str(), to.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    if (::unlink(from.c_str()) != 0) {
      (void)::unlink(to.c_str());
      return std::nullopt;
    }
    (void)sync_dir(dir);
    return to;
  }
  return std::nullopt;
}

}  // namespace

std::string to_text(const store::JournalSession& session) {
  return json::compact(session_json(session));
}

std::optional<store::JournalSession> session_from_text(std::string_view text) {
  const auto doc = json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return session_of(*doc);
}

bool prepare(const std::filesystem::path& dir) {
  const auto path = dir / std::string(kFileName);
  const int fd = ::open(path.c_str(), kOpenFlags, 0600);
  if (fd < 0) return false;
  bool made = false;
  struct stat st {};
  // Both, or neither: the database needs the room more than the spare.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
      sign_in_spare::room_with_journal(dir)) {
    sign_in_spare::make(dir);
    const uint64_t slot = slot_for(dir);
    made = slot > 0 && !write_zeros(fd, 0, 2 * slot);
    if (made) (void)sync_dir(dir);
  }
  ::close(fd);
  return made;
}

void unprepare(const std::filesystem::path& dir) {
  const auto path = dir / std::string(kFileName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return;
  (void)::ftruncate(fd, 0);
  ::close(fd);
  sign_in_spare::give_back(dir);
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

void Journal::open() {
  std::lock_guard lock(m_);
  fd_ = ::open(file_.c_str(), kOpenFlags, 0600);
  if (fd_ < 0) {
    failed_at_ = clock_.mono_now();
    unavailable_logged_ = true;
    log::warn(kTarget, "[Recovery] event=journal_unavailable", {{"error", error_text(errno)}});
    return;
  }
  read_locked();
  if (fd_ < 0) {
    // A damaged file that could not be moved aside stays as it is.
    unavailable_logged_ = true;
  } else if (const Making m = make_locked(); m.error) {
    if (m.tried) failed_at_ = clock_.mono_now();
    unavailable_logged_ = true;
    log::warn(kTarget, "[Recovery] event=journal_unavailable", {{"error", m.error.message()}});
  } else if (dirty_) {
    (void)rewrite_locked();
  }
  publish_locked();
}

void Journal::replenish() {
  std::lock_guard lock(m_);
  if (made_ && !in_place_locked()) lose_locked();
  if (made_) {
    grow_locked();
    return;
  }
  if (!make_now_locked(/*paced=*/true)) return;
  log::info(kTarget, "[Recovery] event=journal_ready");
  publish_locked();
}

void Journal::check() {
  std::lock_guard lock(m_);
  if (made_ && in_place_locked()) return;
  if (made_) lose_locked();
  // One never made is tried once a minute (replenish); one lost while the
  // agent runs at the next tick, so that it is back before the disk fills,
  // and then no more often than the other.
  if (!lost_ || !make_now_locked(/*paced=*/true)) return;
  log::info(kTarget, "[Recovery] event=journal_ready");
  publish_locked();
}

bool Journal::in_place_locked() const {
  struct stat held {};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || held.st_nlink == 0) return false;
  struct stat named {};
  if (::lstat(file_.c_str(), &named) != 0) return errno != ENOENT && errno != ENOTDIR;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

void Journal::lose_locked() {
  log::warn(kTarget, "[Recovery] event=journal_lost",
            {{"file", std::string(kFileName)},
             {"error", std::string("deleted or replaced while the agent runs")}});
  // A deleted file's room goes back to the disk at once: the file made anew
  // takes it again. One moved aside keeps its room.
  struct stat held {};
  const bool deleted = fd_ >= 0 && ::fstat(fd_, &held) == 0 && held.st_nlink == 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lost_slot_bytes_ = made_ && deleted ? slot_bytes_ : 0;
  made_ = false;
  lost_ = true;
  remake_ = false;
  dirty_ = false;
  // What it said of sessions applied since went with it.
  lingering_.clear();
  publish_locked();
}

bool Journal::make_now_locked(bool paced) {
  if (made_) return true;
  const MonoInstant now = clock_.mono_now();
  if (paced && failed_at_ && now - *failed_at_ < kRetryPeriod) return false;
  if (fd_ >= 0 && !in_place_locked()) {
    ::close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ = ::open(file_.c_str(), kOpenFlags, 0600);
    if (fd_ >= 0) read_locked();
    if (fd_ < 0) {
      failed_at_ = now;
      return false;
    }
  }
  if (const Making m = make_locked(); m.error) {
    if (m.tried) failed_at_ = now;
    return false;
  }
  failed_at_.reset();
  lost_ = false;
  if (dirty_) (void)rewrite_locked();
  return true;
}

bool Journal::ready() const {
  std::lock_guard lock(m_);
  return made_;
}

uint64_t Journal::slot_bytes() const {
  std::lock_guard lock(m_);
  return made_ ? slot_bytes_ : 0;
}

Journal::Making Journal::make_locked() {
  if (made_) return {};
  sign_in_spare::make(dir_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {{errno, std::generic_category()}};
  if (!S_ISREG(st.st_mode)) return {std::make_error_code(std::errc::invalid_argument)};
  const uint64_t had = static_cast<uint64_t>(st.st_size);
  if (!remake_ && slot_of(had) != 0) {
    slot_bytes_ = slot_of(had);
    made_ = true;
    return {};
  }
  if (held_) return extend_locked(had);
  // New, or of a size no journal has and holding nothing that is not
  // applied: made anew at the size the free room gives.
  const auto free = store::free_room(dir_);
  const uint64_t room = free ? slot_for(*free) : kMinSlotBytes;
  uint64_t slot = room;
  // A file deleted while the agent ran gave its room back: as much of it
  // as is free again is taken again.
  for (uint64_t s = lost_slot_bytes_; s > slot && s >= kMinSlotBytes;
       s = s / 2 / kPageBytes * kPageBytes) {
    if (free && 2 * s > *free) continue;
    slot = s;
    break;
  }
  if (slot == 0) return {std::make_error_code(std::errc::no_space_on_device), false};
  if (had > 0 && ::ftruncate(fd_, 0) != 0) return {{errno, std::generic_category()}};
  std::error_code ec = write_zeros(fd_, 0, 2 * slot);
  // Not quite all of that room, where a new file's blocks need room of
  // their own: then what any new file gets.
  if (ec && slot > room && room > 0) {
    slot = room;
    ec = write_zeros(fd_, 0, 2 * slot);
  }
  if (ec) return {ec};
  if (had == 0) (void)sync_dir(dir_);
  slot_bytes_ = slot;
  made_ = true;
  remake_ = false;
  live_ = 0;
  // Both slots are zeros: the journal (empty, or what memory holds) is
  // written at once, so that the file always has a live slot.
  if (!rewrite_locked()) return {{errno, std::generic_category()}};
  return {};
}

Journal::Making Journal::extend_locked(uint64_t had) {
  // Two slots of whole pages, the second beyond all the file holds: the
  // journal goes on there under the next generation, and what was read
  // stays where it is until then.
  uint64_t slot = std::max(kMinSlotBytes, (had + kPageBytes - 1) / kPageBytes * kPageBytes);
  int target = 1;
  if (slot > kMaxSlotBytes) {
    // Longer than a slot can be: two of the largest, the live run wholly in
    // one of them and the journal going to the other, without cutting it.
    slot = kMaxSlotBytes;
    if (2 * slot < had || (held_from_ < slot && held_to_ > slot))
      return {std::make_error_code(std::errc::file_too_large), false};
    if (held_from_ >= slot) target = 0;
  }
  if (const auto free = store::free_room(dir_); free && *free < 2 * slot - had)
    return {std::make_error_code(std::errc::no_space_on_device), false};
  // On failure the file is as it was.
  if (auto ec = write_zeros(fd_, had, 2 * slot)) return {ec};
  slot_bytes_ = slot;
  made_ = true;
  remake_ = false;
  held_ = false;
  // Notes go after the live run until the journal is written anew, into
  // the other slot.
  live_ = 1 - target;
  slot_.end = held_to_ - static_cast<uint64_t>(live_) * slot;
  if (!rewrite_locked()) return {{errno, std::generic_category()}};
  return {};
}

void Journal::grow_locked() {
  if (slot_bytes_ >= kMaxSlotBytes || !sessions_.empty() || !lingering_.empty() || dirty_) return;
  const uint64_t slot = slot_for(dir_);
  if (slot <= slot_bytes_) return;
  // Nothing is noted. The empty journal goes to the first slot first, so
  // that the second one, which moves, holds only an older generation:
  // neither a growing cut short nor what the old second slot held can
  // read back as the live journal.
  if (live_ != 0 && !rewrite_locked()) return;
  if (write_zeros(fd_, 2 * slot_bytes_, 2 * slot)) return;
  slot_bytes_ = slot;
}

void Journal::read_locked() {
  remake_ = false;
  held_ = false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t slot = slot_of(size);
  std::array<SlotRead, 2> slots;
  if (slot == 0 && size > 0) {
    // A file of a size no journal has (its making or growing was cut
    // short): what it holds is read, wherever its slots lay.
    remake_ = true;
    std::string bytes(std::min(size, 2 * kMaxSlotBytes), '\0');
    const ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), 0);
    if (n < 0) {
      // What it holds is not known: left alone until it reads.
      ::close(fd_);
      fd_ = -1;
      return;
    }
    bytes.resize(static_cast<size_t>(n));
    if (size <= bytes.size() &&
        std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) {
      return;
    }
    slots[0] = read_loose(bytes);
    slots[0].blank = false;
  }
  for (int i = 0; i < 2 && slot > 0; ++i) {
    const uint64_t from = static_cast<uint64_t>(i) * slot;
    std::string bytes(slot, '\0');
    const ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (n < 0) continue;
    bytes.resize(static_cast<size_t>(n));
    slots[static_cast<size_t>(i)] = read_slot(bytes);
  }
  // The newest slot; a newer one whose writing anew was cut short (a kill,
  // a power cut) before its header never counted: the slot before it holds
  // what was noted.
  int live = -1;
  const auto newer = [&](int i) {
    const SlotRead& s = slots[static_cast<size_t>(i)];
    if (!s.valid) return false;
    if (live < 0) return true;
    const SlotRead& l = slots[static_cast<size_t>(live)];
    if (s.unfinished != l.unfinished) return !s.unfinished;
    return s.generation > l.generation;
  };
  for (int i = 0; i < 2; ++i) {
    if (newer(i)) live = i;
  }
  if (live < 0) {
    if (slots[0].blank && slots[1].blank) return;
    // Neither slot reads as ours (a damaged or foreign file): kept for the
    // administrator under a name of its own, and a new journal begins.
    // Where no such name can be made (a full directory, say), the file
    // stays as it is, untouched, and the journal waits for room.
    ::close(fd_);
    fd_ = -1;
    const auto kept = keep_damaged(dir_);
    if (!damaged_logged_) {
      damaged_logged_ = true;
      log::warn(kTarget, "[Recovery] event=journal_damaged",
                {{"kept", kept ? kept->filename().string() : std::string(kFileName)},
                 {"error", kept ? std::string("no slot reads back")
                                : std::string("no slot reads back; it cannot be moved aside, "
                                              "so it stays in place and no journal is kept")}});
    }
    if (!kept) return;
    damaged_logged_ = false;
    fd_ = ::open(file_.c_str(), kOpenFlags, 0600);
    remake_ = true;
    return;
  }
  const SlotRead& chosen = slots[static_cast<size_t>(live)];
  live_ = live;
  slot_ = Slot{chosen.generation, chosen.end};
  // A writing cut short may have left a newer generation in the other
  // slot: the next writing goes beyond it, never mixing with its records.
  top_generation_ = std::max(slots[0].generation, slots[1].generation);
  if (remake_) {
    // Not one byte of it is cut until what it says is applied.
    held_ = true;
    held_from_ = chosen.start;
    held_to_ = chosen.end;
  }
  if (chosen.damaged) {
    // What reads back is kept; the journal is written anew into the other
    // slot at once, so that no later note lands amid the damage (where a
    // record of the damaged run could read back behind it).
    log::warn(kTarget, "[Recovery] event=journal_damaged",
              {{"kept", std::string("what reads back")},
               {"error", std::string("a note does not read back")}});
    dirty_ = true;
  }
  for (const auto& payload : chosen.payloads) {
    const auto doc = json::parse(payload);
    const json::Value* session = doc ? json::get_object(*doc, "session") : nullptr;
    if (session != nullptr) {
      if (auto s = session_of(*session)) {
        // An open session an earlier run noted: its time reached this far
        // when the run went (a crash's close ends it no earlier).
        if (!s->ended_at && s->segment && s->segment->reached) {
          auto [at, added] = reached_.try_emplace(s->local_id, *s->segment->reached);
          if (!added && at->second < *s->segment->reached) at->second = *s->segment->reached;
        }
        sessions_.insert_or_assign(s->local_id, std::move(*s));
        continue;
      }
    }
    set_aside_locked(payload, "a note that cannot be read", "");
    dirty_ = true;
  }
}

bool Journal::append_locked(const std::string& payload) {
  if (!made_) {
    errno = ENOENT;
    return false;
  }
  if (slot_.generation == 0) return rewrite_locked();
  const std::string rec = record(slot_.generation, payload);
  if (slot_.end + rec.size() > slot_bytes_) return rewrite_locked();
  const uint64_t base = static_cast<uint64_t>(live_) * slot_bytes_;
  if (!files::write_all_at(fd_, rec, base + slot_.end) || ::fdatasync(fd_) != 0) return false;
  slot_.end += rec.size();
  return true;
}

bool Journal::rewrite_locked() {
  if (!made_) {
    errno = ENOENT;
    return false;
  }
  const uint64_t generation = std::max(slot_.generation, top_generation_) + 1;
  // Sessions whose last note could not be written go whole when they fit;
  // else only what is whole of them (an earlier note with its end), or
  // nothing. Where their time logs do not all fit, every session keeps
  // its end (or open segment) and start, and the room left goes to their
  // time logs in order, the earliest of each first: a session keeps the
  // time from its start up to where the room ends, with no hole the next
  // start would fill with a second count of what went.
  std::map<std::string, size_t, std::less<>> cut;
  const auto build = [&](bool whole_only) {
    cut.clear();
    std::vector<const store::JournalSession*> notes;
    for (const auto& [id, s] : sessions_) {
      const store::JournalSession* kept = &s;
      if (const auto it = unkept_.find(id); whole_only && it != unkept_.end()) {
        if (!it->second) continue;
        kept = &*it->second;
      }
      notes.push_back(kept);
    }
    std::string bytes = record(generation, kSlotHeader);
    std::vector<std::string> records;
    size_t total = bytes.size();
    for (const auto* note : notes) {
      records.push_back(record_with(generation, *note, note->parts.size()));
      total += records.back().size();
    }
    if (total > slot_bytes_) {
      // The bare notes first, then the time logs as the room allows.
      total = bytes.size();
      for (size_t i = 0; i < notes.size(); ++i) {
        records[i] = record_with(generation, *notes[i], 0);
        total += records[i].size();
      }
      for (size_t i = 0; i < notes.size() && total <= slot_bytes_; ++i) {
        const store::JournalSession& note = *notes[i];
        const size_t bare = records[i].size();
        size_t lo = 0;
        size_t hi = note.parts.size();
        while (lo < hi) {
          const size_t mid = lo + (hi - lo + 1) / 2;
          if (total - bare + record_with(generation, note, mid).size() <= slot_bytes_) {
            lo = mid;
          } else {
            hi = mid - 1;
          }
        }
        records[i] = record_with(generation, note, lo);
        total = total - bare + records[i].size();
        if (lo < note.parts.size()) cut.insert_or_assign(note.local_id, lo);
      }
    }
    for (const auto& r : records) bytes += r;
    return bytes;
  };
  std::string bytes = build(false);
  const bool all = bytes.size() <= slot_bytes_;
  if (!all && !unkept_.empty()) bytes = build(true);
  if (bytes.size() > slot_bytes_) {
    errno = EFBIG;
    return false;
  }
  const int target = slot_.generation == 0 ? 0 : 1 - live_;
  const uint64_t base = static_cast<uint64_t>(target) * slot_bytes_;
  // Its notes first, its header last: until the header is on the disk,
  // the slot does not count, and the live one still says what it said.
  const size_t head = record(generation, kSlotHeader).size();
  if (!files::write_all_at(fd_, std::string_view(bytes).substr(head), base + head) ||
      ::fdatasync(fd_) != 0 ||
      !files::write_all_at(fd_, std::string_view(bytes).substr(0, head), base) ||
      ::fdatasync(fd_) != 0) {
    return false;
  }
  live_ = target;
  slot_ = Slot{generation, bytes.size()};
  dirty_ = false;
  // What no longer fits of a session is said once, whichever note made
  // the journal be written anew.
  for (const auto& [id, kept] : cut) {
    const auto before = cut_.find(id);
    if (before != cut_.end() && before->second <= kept) continue;
    const auto note = sessions_.find(id);
    const size_t all = note != sessions_.end() ? note->second.parts.size() : kept;
    // Its end and start are kept, and its time up to where the room ended.
    log::warn(kTarget, "[Recovery] event=close_note_cut",
              {{"session", id}, {"time_logs", kept}, {"left_out", all - kept}});
  }
  cut_ = std::move(cut);
  if (all) unkept_.clear();
  // What it said of sessions applied since is no more.
  lingering_.clear();
  return true;
}

void Journal::set_aside_locked(std::string_view what, std::string_view error,
                               std::string_view local_id) {
  const json::Value line = {
      {"set_aside_at", time::rfc3339_z(UtcTime::from_sys(std::chrono::time_point_cast<Duration>(
                           std::chrono::system_clock::now())))},
      {"error", std::string(error)},
      {"note", std::string(what)}};
  const std::string text = json::compact(line) + "\n";
  const auto path = dir_ / std::string(kSetAsideFileName);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool kept = fd >= 0 && files::write_all_at(fd, text, 0);
  if (fd >= 0) {
    kept = kept && ::fsync(fd) == 0;
    ::close(fd);
  }
  log::warn(kTarget, "[Recovery] event=close_note_set_aside",
            {{"session", std::string(local_id)},
             {"error", std::string(error)},
             {"kept", kept ? std::string(kSetAsideFileName) : std::string("no")}});
}

void Journal::publish_locked() {
  std::vector<std::string> ids;
  ids.reserve(sessions_.size() + lingering_.size());
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  ids.insert(ids.end(), lingering_.begin(), lingering_.end());
  home_.set_journaled(std::move(ids));
}

bool Journal::write_note_locked(const std::string& payload) {
  if (made_ && !in_place_locked()) lose_locked();
  if (!made_) {
    // Made now when it can be (it was lost, say): from memory, this note
    // with it.
    if (!make_now_locked(/*paced=*/false)) {
      errno = ENOENT;
      return false;
    }
  } else if (!append_locked(payload)) {
    return false;
  }
  // Written and synced, but into the file the next start reads only when
  // it is still at the journal's name.
  if (in_place_locked()) return true;
  lose_locked();
  if (make_now_locked(/*paced=*/false)) return true;
  errno = ENOENT;
  return false;
}

bool Journal::note_session(const store::JournalSession& session, bool often) {
  std::lock_guard lock(m_);
  auto [it, added] = sessions_.try_emplace(session.local_id, session);
  // What the file holds whole of it until this note is written: an earlier
  // note with its end or its open segment, kept (notes of earlier versions
  // may hold only requests of it).
  std::optional<store::JournalSession> whole;
  if (!added && (it->second.ended_at || it->second.segment) &&
      !unkept_.contains(session.local_id)) {
    whole = it->second;
  }
  if (!added) {
    merge(it->second, session);
    // The file says this already.
    if (whole && *whole == it->second && made_ && in_place_locked()) return true;
  }
  const std::string payload = json::compact(json::Value{{"session", session_json(it->second)}});
  // Appended, the note goes whole; written anew with the rest of the
  // journal, it may be cut (rewrite_locked says so).
  cut_.erase(session.local_id);
  bool ok = write_note_locked(payload);
  const int e = errno;
  if (ok) {
    unkept_.erase(session.local_id);
  } else {
    unkept_.try_emplace(session.local_id, std::move(whole));
    // The file keeps what was whole of it before (an earlier note), never
    // a note that says less: written anew, with all of it where that fits
    // after all, else with that earlier note, if any.
    if (made_ && rewrite_locked() && !unkept_.contains(session.local_id)) ok = true;
  }
  publish_locked();
  if (!ok) {
    const bool said = std::find(failed_logged_.begin(), failed_logged_.end(), session.local_id) !=
                      failed_logged_.end();
    if (!often || !said) {
      if (often) failed_logged_.push_back(session.local_id);
      log::warn(kTarget, "[Recovery] event=close_note_failed",
                {{"session", session.local_id},
                 {"error", made_ || e != ENOENT ? error_text(e) : std::string("no journal file")}});
    }
    return false;
  }
  const size_t parts = it->second.parts.size();
  const std::vector<log::Field> fields = {
      {"session", session.local_id},
      {"time_logs", cut_.contains(session.local_id) ? cut_.at(session.local_id) : parts}};
  if (often) {
    log::debug(kTarget, "[Recovery] event=close_noted", fields);
  } else {
    log::info(kTarget, "[Recovery] event=close_noted", fields);
  }
  return true;
}

std::map<std::string, UtcTime, std::less<>> Journal::crash_reached() const {
  std::lock_guard lock(m_);
  return reached_;
}

bool Journal::empty() const {
  std::lock_guard lock(m_);
  return sessions_.empty() && lingering_.empty() && !dirty_;
}

bool Journal::apply() {
  std::vector<store::JournalSession> todo;
  {
    std::lock_guard lock(m_);
    if (sessions_.empty()) {
      // Nothing the file says is left to apply: it may be cut back now.
      held_ = false;
      if (dirty_) (void)rewrite_locked();
      if (lingering_.empty()) publish_locked();
      return lingering_.empty();
    }
    for (const auto& [id, s] : sessions_) todo.push_back(s);
  }
  // A file system without a free block cannot take the rows: not tried.
  if (store::no_free_block(dir_)) return false;
  std::vector<std::string> done;
  std::vector<std::pair<std::string, std::string>> refused;  // id, why
  for (const auto& entry : todo) {
    auto applied = home_.apply_journal(entry);
    if (applied) {
      done.push_back(entry.local_id);
      if (applied->known) {
        log::info(kTarget, "[Recovery] event=close_note_applied",
                  {{"session", entry.local_id},
                   {"ended", applied->ended},
                   {"time_logs", applied->parts}});
      }
      continue;
    }
    if (!applied.error().retryable()) {
      refused.emplace_back(entry.local_id, applied.error().display());
      continue;
    }
    std::lock_guard lock(m_);
    if (std::find(not_applied_logged_.begin(), not_applied_logged_.end(), entry.local_id) ==
        not_applied_logged_.end()) {
      not_applied_logged_.push_back(entry.local_id);
      log::warn(kTarget, "[Recovery] event=close_note_not_applied",
                {{"session", entry.local_id}, {"error", applied.error().display()}});
    }
  }
  std::lock_guard lock(m_);
  for (const auto& [id, why] : refused) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end()) continue;
    set_aside_locked(to_text(it->second), why, id);
    sessions_.erase(it);
    unkept_.erase(id);
  }
  for (const auto& id : done) {
    sessions_.erase(id);
    unkept_.erase(id);
    // Until the file no longer says so, the next start would apply it
    // again, perhaps after its records went: those sessions stay left out.
    lingering_.push_back(id);
  }
  if (!done.empty() || !refused.empty()) dirty_ = true;
  if (sessions_.empty()) held_ = false;
  if (dirty_) (void)rewrite_locked();
  publish_locked();
  return sessions_.empty() && lingering_.empty();
}

}  // namespace tlw::journal
