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
// A slot holds one record (base/checked_record.hpp) at its start, of
// magic "TWJ2" under its generation, whose payload is the whole journal:
// {"journal":2,"sessions":[note, ...]}. Earlier versions appended records
// of magic "TWJ1" to a slot instead, each a note ({"session": note}),
// after a header record ({"journal":1}): such a slot is still read.

constexpr files::RecordMagic kMagic = {'T', 'W', 'J', '2'};
constexpr files::RecordMagic kLegacyMagic = {'T', 'W', 'J', '1'};
constexpr std::string_view kLegacyHeader = R"({"journal":1})";
constexpr size_t kHeaderBytes = files::kRecordHeaderBytes;

// What one slot holds.
struct SlotRead {
  bool blank = true;  // it starts with zeros: never written
  bool valid = false;
  bool legacy = false;  // the payloads are an earlier version's notes
  uint64_t generation = 0;
  std::vector<std::string> payloads;
};

// The notes of an earlier version's slot: the records of the header's
// generation after it. One that fails its check costs only itself: the
// next one is found by its magic and its own checksum.
void read_legacy(std::string_view bytes, SlotRead& out) {
  const auto header = files::decode_record(kLegacyMagic, bytes);
  if (!header || header->payload != kLegacyHeader) return;
  out.valid = true;
  out.legacy = true;
  out.generation = header->generation;
  const std::string_view magic(kLegacyMagic.data(), kLegacyMagic.size());
  for (size_t at = header->bytes; at < bytes.size();) {
    const auto r = files::decode_record(kLegacyMagic, bytes, at);
    if (!r) {
      at = bytes.find(magic, at + 1);
      if (at == std::string_view::npos) break;
      continue;
    }
    if (r->generation == out.generation && r->payload != kLegacyHeader)
      out.payloads.emplace_back(r->payload);
    at += r->bytes;
  }
}

SlotRead read_slot(std::string_view bytes) {
  SlotRead out;
  out.blank =
      bytes.size() < kHeaderBytes ||
      std::all_of(bytes.begin(), bytes.begin() + kHeaderBytes, [](char c) { return c == 0; });
  if (const auto r = files::decode_record(kMagic, bytes)) {
    out.valid = true;
    out.generation = r->generation;
    out.payloads.emplace_back(r->payload);
    return out;
  }
  read_legacy(bytes, out);
  return out;
}

// The newest record a file of a size no journal has holds, wherever its
// slots lay (at some whole page).
SlotRead read_loose(std::string_view bytes) {
  SlotRead out;
  for (size_t at = 0; at < bytes.size(); at += kPageBytes) {
    SlotRead here = read_slot(bytes.substr(at));
    if (here.valid && here.generation > out.generation) out = std::move(here);
  }
  return out;
}

// ---- the notes as JSON ----

json::Value part_json(const store::JournalSession::Part& p) {
  return {{"id", p.ids.id}, {"request_id", p.ids.request_id}, {"payload", p.payload}};
}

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
  for (const auto& p : s.parts) parts.push_back(part_json(p));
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

// The text of a note in parts (Journal::Entry): its keys come sorted, so
// its time logs come last.
void render(const store::JournalSession& s, std::string& head, std::vector<std::string>& parts) {
  store::JournalSession bare = s;
  bare.parts.clear();
  head = json::compact(session_json(bare));
  head.resize(head.size() - 2);  // the time logs' list is left open: `]}`
  parts.clear();
  for (const auto& p : s.parts) parts.push_back(json::compact(part_json(p)));
}

// The bytes a journal of notes of these sizes takes.
size_t journal_bytes(size_t notes, size_t texts) {
  constexpr size_t kFrame = std::string_view(R"({"journal":2,"sessions":[]})").size();
  return kHeaderBytes + kFrame + texts + (notes > 0 ? notes - 1 : 0);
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
    (void)write_locked();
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
  live_ = -1;
  dirty_ = !sessions_.empty();
  kept_.clear();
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
  if (dirty_) (void)write_locked();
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
  if (held_) {
    // Its notes are in memory; it goes aside only where a new one fits.
    if (slot_for(dir_) == 0) return {std::make_error_code(std::errc::no_space_on_device), false};
    if (!keep_aside_locked("of a size no journal has"))
      return {std::make_error_code(std::errc::file_exists)};
    held_ = false;
    if (::fstat(fd_, &st) != 0) return {{errno, std::generic_category()}};
  }
  const uint64_t had = static_cast<uint64_t>(st.st_size);
  if (!remake_ && slot_of(had) != 0) {
    slot_bytes_ = slot_of(had);
    made_ = true;
    return {};
  }
  // New, or of a size no journal has: made anew at the size the free room
  // gives, the sign-in's spare first.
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
  live_ = -1;
  kept_.clear();
  // Both slots are zeros: what memory holds goes in at once.
  dirty_ = dirty_ || !sessions_.empty();
  return {};
}

void Journal::grow_locked() {
  if (slot_bytes_ >= kMaxSlotBytes || !sessions_.empty() || !lingering_.empty() || dirty_) return;
  const uint64_t slot = slot_for(dir_);
  if (slot <= slot_bytes_) return;
  // Nothing is noted. The empty journal goes to the first slot first: the
  // first slot begins where it did, and the second, which moves, holds
  // zeros then, so a growing cut short leaves only the empty journal.
  if (live_ == 1 && !write_locked()) return;
  if (write_zeros(fd_, 2 * slot_bytes_, 2 * slot)) return;
  slot_bytes_ = slot;
  if (live_ != 0) live_ = -1;
}

void Journal::take_locked(std::string_view payload, bool legacy) {
  std::vector<const json::Value*> notes;
  const auto doc = json::parse(payload);
  if (legacy) {
    if (const json::Value* one = doc ? json::get_object(*doc, "session") : nullptr)
      notes.push_back(one);
  } else if (const json::Value* all = doc ? json::get_array(*doc, "sessions") : nullptr) {
    for (const auto& one : *all) notes.push_back(&one);
  }
  if (notes.empty() && (legacy || !doc || !doc->is_object() || !doc->contains("sessions"))) {
    set_aside_locked(payload, "a note that cannot be read", "");
    dirty_ = true;
    return;
  }
  for (const json::Value* one : notes) {
    auto s = session_of(*one);
    if (!s) {
      set_aside_locked(json::compact(*one), "a note that cannot be read", "");
      dirty_ = true;
      continue;
    }
    // An open session an earlier run noted: its time reached this far when
    // the run went (a crash's close ends it no earlier).
    if (!s->ended_at && s->segment && s->segment->reached) {
      auto [at, added] = reached_.try_emplace(s->local_id, *s->segment->reached);
      if (!added && at->second < *s->segment->reached) at->second = *s->segment->reached;
    }
    const std::string id = s->local_id;
    const size_t parts = s->parts.size();
    kept_.insert_or_assign(id, parts);
    auto [it, added] = sessions_.try_emplace(id, Entry{std::move(*s), next_order_, {}, {}});
    if (added) {
      ++next_order_;
    } else if (legacy) {
      // An earlier version appended each note of a session whole: the
      // later one says all it knew.
      it->second.note = std::move(*s);
    } else {
      // Read again (the file made anew while the agent runs): memory knows
      // better.
      dirty_ = true;
      continue;
    }
    render(it->second.note, it->second.head, it->second.parts);
  }
  // An earlier version's journal: written in this version's form at once.
  if (legacy) dirty_ = true;
}

bool Journal::keep_aside_locked(std::string_view why) {
  ::close(fd_);
  fd_ = -1;
  const auto kept = keep_damaged(dir_);
  if (!damaged_logged_) {
    damaged_logged_ = true;
    log::warn(kTarget, "[Recovery] event=journal_damaged",
              {{"kept", kept ? kept->filename().string() : std::string(kFileName)},
               {"error", kept ? std::string(why)
                              : std::string(why) +
                                    "; it cannot be moved aside, so it stays in place and no "
                                    "journal is kept"}});
  }
  if (!kept) return false;
  damaged_logged_ = false;
  fd_ = ::open(file_.c_str(), kOpenFlags, 0600);
  remake_ = true;
  return true;
}

void Journal::read_locked() {
  remake_ = false;
  held_ = false;
  live_ = -1;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return;
  const uint64_t slot = slot_of(size);
  if (slot == 0) {
    // A file of a size no journal has: its making or growing was cut short
    // (zeros, or an empty journal), and it is made anew.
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
    if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; })) return;
    const SlotRead found = read_loose(bytes);
    if (!found.valid) {
      (void)keep_aside_locked("no slot reads back");
      return;
    }
    kept_.clear();
    for (const auto& payload : found.payloads) take_locked(payload, found.legacy);
    // Notes in a file no journal of ours leaves so (somebody else's doing):
    // taken, and the file kept for the administrator once a new journal
    // can be made; until then it stays as it is.
    held_ = !kept_.empty();
    kept_.clear();
    return;
  }
  std::array<SlotRead, 2> slots;
  for (int i = 0; i < 2; ++i) {
    std::string bytes(slot, '\0');
    const ssize_t n = ::pread(fd_, bytes.data(), bytes.size(), static_cast<off_t>(i * slot));
    if (n < 0) continue;
    bytes.resize(static_cast<size_t>(n));
    slots[static_cast<size_t>(i)] = read_slot(bytes);
  }
  for (int i = 0; i < 2; ++i) {
    const SlotRead& s = slots[static_cast<size_t>(i)];
    if (s.valid && (live_ < 0 || s.generation > slots[static_cast<size_t>(live_)].generation))
      live_ = i;
  }
  if (live_ < 0) {
    // Nothing ever written, or only a first write cut short: an empty
    // journal. Else neither slot reads as ours (a damaged or foreign
    // file): kept for the administrator under a name of its own, and a
    // new journal begins. Where no such name can be made (a full
    // directory, say), the file stays as it is, untouched, and the journal
    // waits for room.
    if (!slots[0].blank && !slots[1].blank) (void)keep_aside_locked("no slot reads back");
    return;
  }
  const SlotRead& chosen = slots[static_cast<size_t>(live_)];
  generation_ = std::max(slots[0].generation, slots[1].generation);
  for (const auto& payload : chosen.payloads) take_locked(payload, chosen.legacy);
}

bool Journal::write_locked() {
  if (!made_) {
    errno = ENOENT;
    return false;
  }
  // The notes in the order their room goes: open sessions first (the
  // running one among them), then the others as they were first noted.
  std::vector<const Entry*> order;
  for (const auto& [id, e] : sessions_) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    const bool a_open = !a->note.ended_at;
    const bool b_open = !b->note.ended_at;
    if (a_open != b_open) return a_open;
    return a->order < b->order;
  });
  // Each session's end and start first, as far as they fit; then the room
  // left to their time logs, the earliest of each first.
  const auto text_bytes = [](const Entry& e, size_t parts) {
    size_t n = e.head.size() + 2 + (parts > 0 ? parts - 1 : 0);
    for (size_t i = 0; i < parts; ++i) n += e.parts[i].size();
    return n;
  };
  std::vector<const Entry*> notes;
  size_t total = 0;
  for (const Entry* e : order) {
    const size_t bare = text_bytes(*e, 0);
    if (journal_bytes(notes.size() + 1, total + bare) > slot_bytes_) continue;
    total += bare;
    notes.push_back(e);
  }
  std::vector<size_t> parts(notes.size(), 0);
  for (size_t i = 0; i < notes.size(); ++i) {
    const Entry& e = *notes[i];
    size_t& k = parts[i];
    while (k < e.parts.size() && journal_bytes(notes.size(), total + e.parts[k].size() +
                                                                 (k > 0 ? 1 : 0)) <= slot_bytes_) {
      total += e.parts[k].size() + (k > 0 ? 1 : 0);
      ++k;
    }
  }
  std::string payload = R"({"journal":2,"sessions":[)";
  payload.reserve(journal_bytes(notes.size(), total));
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) payload += ',';
    payload += notes[i]->head;
    for (size_t k = 0; k < parts[i]; ++k) {
      if (k > 0) payload += ',';
      payload += notes[i]->parts[k];
    }
    payload += "]}";
  }
  payload += "]}";
  const uint64_t generation = generation_ + 1;
  const std::string bytes = files::encode_record(kMagic, generation, payload);
  const int target = live_ == 0 ? 1 : 0;
  if (!files::write_all_at(fd_, bytes, static_cast<uint64_t>(target) * slot_bytes_) ||
      ::fdatasync(fd_) != 0) {
    return false;
  }
  live_ = target;
  generation_ = generation;
  dirty_ = false;
  // A session the file held that the room no longer has room for (an
  // open session's note came first): said, once.
  for (const auto& [id, had] : kept_) {
    if (std::any_of(notes.begin(), notes.end(),
                    [&](const Entry* n) { return n->note.local_id == id; }) ||
        !sessions_.contains(id)) {
      continue;
    }
    log::warn(kTarget, "[Recovery] event=close_note_failed",
              {{"session", id}, {"error", error_text(EFBIG)}});
  }
  kept_.clear();
  for (size_t i = 0; i < notes.size(); ++i) {
    const store::JournalSession& note = notes[i]->note;
    kept_.insert_or_assign(note.local_id, parts[i]);
    if (parts[i] >= note.parts.size()) {
      cut_logged_.erase(note.local_id);
      continue;
    }
    // What no longer fits of a session is said once, whichever note made
    // the journal lack the room.
    const auto said = cut_logged_.find(note.local_id);
    if (said != cut_logged_.end() && said->second <= parts[i]) continue;
    cut_logged_.insert_or_assign(note.local_id, parts[i]);
    // Its end and start are kept, and its time up to where the room ended.
    log::warn(kTarget, "[Recovery] event=close_note_cut",
              {{"session", note.local_id},
               {"time_logs", parts[i]},
               {"left_out", note.parts.size() - parts[i]}});
  }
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

bool Journal::note_session(const store::JournalSession& session, bool often) {
  std::lock_guard lock(m_);
  auto [it, added] = sessions_.try_emplace(session.local_id, Entry{session, next_order_, {}, {}});
  if (added) {
    ++next_order_;
  } else {
    const store::JournalSession was = it->second.note;
    merge(it->second.note, session);
    // The file says this already.
    const auto kept = kept_.find(session.local_id);
    if (was == it->second.note && !dirty_ && made_ && in_place_locked() && kept != kept_.end() &&
        kept->second == was.parts.size()) {
      return true;
    }
  }
  render(it->second.note, it->second.head, it->second.parts);
  if (made_ && !in_place_locked()) lose_locked();
  bool ok = false;
  int e = ENOENT;
  // Made now when it can be (it was lost, say): from memory, this note
  // with it.
  if (made_ || make_now_locked(/*paced=*/false)) {
    ok = write_locked();
    e = ok ? 0 : errno;
    // Written and synced, but into the file the next start reads only when
    // it is still at the journal's name.
    if (ok && !in_place_locked()) {
      lose_locked();
      ok = make_now_locked(/*paced=*/false) && !dirty_;
      if (!ok) e = ENOENT;
    }
  }
  if (ok && !kept_.contains(session.local_id)) {
    ok = false;
    e = EFBIG;
  }
  if (!ok) dirty_ = true;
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
  const std::vector<log::Field> fields = {{"session", session.local_id},
                                          {"time_logs", kept_.at(session.local_id)}};
  if (often) {
    log::debug(kTarget, "[Recovery] event=close_noted", fields);
  } else {
    log::info(kTarget, "[Recovery] event=close_noted", fields);
  }
  return true;
}

void Journal::forget(const std::vector<std::string>& local_ids) {
  std::lock_guard lock(m_);
  bool changed = false;
  for (const auto& id : local_ids) {
    if (sessions_.erase(id) == 0) continue;
    changed = true;
    cut_logged_.erase(id);
    if (kept_.contains(id)) dirty_ = true;
  }
  if (!changed) return;
  if (dirty_ && made_) (void)write_locked();
  publish_locked();
}

bool Journal::holds(std::string_view local_id) const {
  std::lock_guard lock(m_);
  return kept_.contains(local_id);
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
      if (dirty_ && made_) (void)write_locked();
      if (lingering_.empty()) publish_locked();
      return lingering_.empty();
    }
    for (const auto& [id, e] : sessions_) todo.push_back(e.note);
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
    set_aside_locked(to_text(it->second.note), why, id);
    sessions_.erase(it);
  }
  for (const auto& id : done) {
    sessions_.erase(id);
    // Until the file no longer says so, the next start would apply it
    // again, perhaps after its records went: those sessions stay left out.
    if (kept_.contains(id)) lingering_.push_back(id);
  }
  if (!done.empty() || !refused.empty()) dirty_ = true;
  if (dirty_ && made_) (void)write_locked();
  publish_locked();
  return sessions_.empty() && lingering_.empty();
}

}  // namespace tlw::journal
