#include "desktop/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <system_error>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "net/sync/mapper.hpp"

namespace tlw::journal {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::journal";
constexpr std::string_view kStarted = "started";
constexpr std::string_view kRequests = "requests";
constexpr std::string_view kPart = "part";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kBatch = "batch";
constexpr std::string_view kNoTask = "-";
constexpr size_t kMaxName = 255;

// ---- writing ----

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

std::string time_text(UtcTime t) { return std::to_string(t.secs) + "_" + std::to_string(t.nanos); }

std::string task_text(const std::optional<std::string>& task) {
  return task && mapper::is_uuid(*task) ? *task : std::string(kNoTask);
}

std::string name_of(std::string_view kind, std::string_view local_id,
                    const std::vector<std::string>& fields) {
  std::string name(kPrefix);
  name += kind;
  name += '.';
  name += local_id;
  for (const auto& f : fields) {
    name += '.';
    name += f;
  }
  return name;
}

std::string ranges_text(const std::vector<size_t>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size();) {
    size_t j = i;
    while (j + 1 < parts.size() && parts[j + 1] == parts[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(parts[i]) + "-" + std::to_string(parts[j]);
    i = j + 1;
  }
  return out;
}

// An empty file; false (with errno set) when the directory did not take it.
bool touch(const std::filesystem::path& path) {
  if (path.filename().native().size() > kMaxName) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The notes' names must outlast the process: a signal or a kill may end it
// a moment later, and the service may have what they describe by then.
bool sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

std::string error_text() { return std::error_code(errno, std::generic_category()).message(); }

// ---- reading ----

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

template <class T>
std::optional<T> number(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<UtcTime> time_of(std::string_view s) {
  const size_t cut = s.find('_');
  if (cut == std::string_view::npos) return std::nullopt;
  const auto secs = number<int64_t>(s.substr(0, cut));
  const auto nanos = number<uint32_t>(s.substr(cut + 1));
  if (!secs || !nanos || *nanos >= 1'000'000'000u) return std::nullopt;
  return UtcTime{*secs, *nanos};
}

std::optional<std::optional<std::string>> task_of(std::string_view s) {
  if (s == kNoTask) return std::optional<std::string>();
  if (!mapper::is_uuid(s)) return std::nullopt;
  return std::optional<std::string>(std::string(s));
}

std::optional<std::string> unhex(std::string_view s) {
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const auto byte = [&]() -> std::optional<uint8_t> {
      uint8_t v = 0;
      const auto [end, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
      if (ec != std::errc() || end != s.data() + i + 2) return std::nullopt;
      return v;
    }();
    if (!byte) return std::nullopt;
    out += static_cast<char>(*byte);
  }
  return out;
}

std::optional<std::vector<size_t>> ranges_of(std::string_view s) {
  std::vector<size_t> out;
  for (;;) {
    const size_t comma = s.find(',');
    const std::string_view range = s.substr(0, comma);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto from = number<size_t>(range.substr(0, dash));
    const auto to = number<size_t>(range.substr(dash + 1));
    if (!from || !to || *to < *from || *to - *from > 100'000) return std::nullopt;
    for (size_t k = *from; k <= *to; ++k) out.push_back(k);
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// What one session's notes say, gathered while reading.
struct Gathered {
  std::optional<UtcTime> ended_at;
  bool open_attempted = false;
  std::optional<std::string> user_id;
  std::optional<std::optional<std::string>> task_id;
  std::optional<UtcTime> started_at;
  std::optional<SessionRequestIds> requests;
  std::map<size_t, store::JournalSession::Part> parts;
  std::vector<std::pair<store::JournalSession::Batch, std::vector<size_t>>> batches;  // by k
  std::vector<std::filesystem::path> files;
};

// One note into `g`; false when the name is not one of ours after all.
bool gather(std::string_view kind, const std::vector<std::string_view>& f, Gathered& g) {
  if (kind == kClosed) {
    if (f.size() != 1 && !(f.size() == 2 && f[1] == "a")) return false;
    const auto ms = number<int64_t>(f[0]);
    if (!ms || f[0].size() > 15 || *ms < 0) return false;
    g.ended_at = UtcTime::from_unix(*ms / 1000, static_cast<uint32_t>(*ms % 1000) * 1'000'000);
    g.open_attempted = f.size() == 2;
    return true;
  }
  if (kind == kStarted) {
    if (f.size() != 3) return false;
    const auto started = time_of(f[0]);
    const auto task = task_of(f[1]);
    const auto user = unhex(f[2]);
    if (!started || !task || !user) return false;
    g.started_at = started;
    g.task_id = task;
    g.user_id = user;
    return true;
  }
  if (kind == kRequests) {
    if (f.size() != 3) return false;
    for (const auto& id : f)
      if (!uuid::is_hyphenated(id)) return false;
    g.requests = SessionRequestIds{std::string(f[0]), std::string(f[1]), std::string(f[2])};
    return true;
  }
  if (kind == kPart) {
    if (f.size() != 7) return false;
    const auto k = number<size_t>(f[0]);
    const auto start = time_of(f[3]);
    const auto end = time_of(f[4]);
    const auto task = task_of(f[6]);
    if (!k || !uuid::is_hyphenated(f[1]) || !uuid::is_hyphenated(f[2]) || !start || !end ||
        (f[5] != "0" && f[5] != "1") || !task) {
      return false;
    }
    TimeLogItem item{*start, *end, "tracker", f[5] == "1", *task};
    g.parts.insert_or_assign(
        *k, store::JournalSession::Part{store::ItemIds{std::string(f[1]), std::string(f[2])},
                                        std::move(item)});
    return true;
  }
  if (kind == kBatch) {
    if (f.size() != 3 || !uuid::is_hyphenated(f[0])) return false;
    const auto ks = ranges_of(f[1]);
    const auto server = unhex(f[2]);
    if (!ks || !server) return false;
    g.batches.emplace_back(store::JournalSession::Batch{std::string(f[0]), *server, {}}, *ks);
    return true;
  }
  return false;
}

store::JournalSession session_of(const std::string& id, const Gathered& g) {
  store::JournalSession s;
  s.local_id = id;
  s.ended_at = g.ended_at.value_or(UtcTime{});
  s.open_attempted = g.open_attempted;
  if (g.started_at && g.requests && g.user_id && g.task_id) {
    s.start = store::JournalSession::Start{*g.user_id, *g.task_id, *g.started_at, *g.requests};
  }
  std::map<size_t, size_t> at;  // k -> position
  for (const auto& [k, part] : g.parts) {
    at.emplace(k, s.parts.size());
    s.parts.push_back(part);
  }
  for (const auto& [batch, ks] : g.batches) {
    store::JournalSession::Batch b = batch;
    bool whole = true;
    for (const size_t k : ks) {
      const auto it = at.find(k);
      if (it == at.end()) {
        whole = false;
        break;
      }
      b.parts.push_back(it->second);
    }
    // A batch whose time logs are not all noted cannot be made again.
    if (whole) s.batches.push_back(std::move(b));
  }
  return s;
}

void remove_files(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    std::filesystem::remove(f, ec);
  }
}

}  // namespace

bool write(const std::filesystem::path& dir, const store::JournalSession& s) {
  for (const auto& p : s.parts) {
    // Only the tracker's own time logs are made again from a name.
    if (p.item.source != "tracker") {
      log::warn(kTarget, "[Recovery] event=close_note_failed",
                {{"session", s.local_id}, {"error", "a time log not of the tracker"}});
      return false;
    }
  }
  std::vector<std::string> names;
  if (s.start) {
    const auto& st = *s.start;
    names.push_back(name_of(kStarted, s.local_id,
                            {time_text(st.started_at), task_text(st.task_id), hex(st.user_id)}));
    names.push_back(name_of(kRequests, s.local_id,
                            {st.request_ids.open, st.request_ids.backfill, st.request_ids.stop}));
  }
  for (size_t k = 0; k < s.parts.size(); ++k) {
    const auto& p = s.parts[k];
    names.push_back(name_of(
        kPart, s.local_id,
        {std::to_string(k), p.ids.id, p.ids.request_id, time_text(p.item.start_ts),
         time_text(p.item.end_ts), p.item.is_billable ? "1" : "0", task_text(p.item.task_id)}));
  }
  const int64_t ms = s.ended_at.secs * 1000 + static_cast<int64_t>(s.ended_at.nanos / 1'000'000);
  std::vector<std::string> end{std::to_string(ms)};
  if (s.open_attempted) end.emplace_back("a");
  names.push_back(name_of(kClosed, s.local_id, end));

  std::vector<std::filesystem::path> written;
  for (const auto& name : names) {
    const auto path = dir / name;
    std::error_code exists;
    const bool had = std::filesystem::exists(path, exists);
    if (!touch(path)) {
      const std::string why = error_text();
      remove_files(written);
      log::warn(kTarget, "[Recovery] event=close_note_failed",
                {{"session", s.local_id}, {"error", why}});
      return false;
    }
    // A note an earlier delivery of this run left stays with its journal.
    if (!had) written.push_back(path);
  }
  if (!sync_dir(dir)) {
    log::warn(kTarget, "[Recovery] event=close_note_failed",
              {{"session", s.local_id}, {"error", error_text()}});
    remove_files(written);
    return false;
  }
  log::info(kTarget, "[Recovery] event=close_noted",
            {{"session", s.local_id}, {"time_logs", s.parts.size()}});
  return true;
}

bool write_batch(const std::filesystem::path& dir, std::string_view local_id,
                 const store::JournalSession::Batch& batch) {
  const auto path =
      dir / name_of(kBatch, local_id,
                    {batch.request_id, ranges_text(batch.parts), hex(batch.server_session_id)});
  if (!touch(path) || !sync_dir(dir)) {
    log::warn(kTarget, "[Recovery] event=batch_note_failed",
              {{"session", local_id}, {"error", error_text()}});
    return false;
  }
  return true;
}

std::map<std::string, Entry, std::less<>> read(const std::filesystem::path& dir) {
  std::map<std::string, Gathered, std::less<>> gathered;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().native();
    std::string_view rest(name);
    if (!rest.starts_with(kPrefix)) continue;
    rest.remove_prefix(kPrefix.size());
    const auto fields = split(rest);
    // kind, session, then the kind's own fields
    if (fields.size() < 3 || !uuid::is_hyphenated(fields[1])) continue;
    const std::vector<std::string_view> own(fields.begin() + 2, fields.end());
    Gathered probe;
    auto found = gathered.find(fields[1]);
    Gathered& g = found != gathered.end() ? found->second : probe;
    if (!gather(fields[0], own, g)) continue;
    if (found == gathered.end()) {
      found = gathered.emplace(std::string(fields[1]), std::move(probe)).first;
    }
    found->second.files.push_back(it->path());
  }
  std::map<std::string, Entry, std::less<>> out;
  for (auto& [id, g] : gathered) {
    Entry e;
    e.session = session_of(id, g);
    e.complete = g.ended_at.has_value();
    e.files = std::move(g.files);
    out.emplace(id, std::move(e));
  }
  return out;
}

bool apply(store::SqliteStore& store, const std::filesystem::path& dir) {
  auto entries = read(dir);
  if (entries.empty()) return true;
  // A file system without a free block cannot take the rows: not tried.
  if (store::no_free_block(dir)) return false;
  bool all = true;
  for (auto& [id, entry] : entries) {
    if (!entry.complete) {
      remove_files(entry.files);
      continue;
    }
    auto applied = store.apply_journal(entry.session);
    if (!applied) {
      log::warn(kTarget, "[Recovery] event=close_note_not_applied",
                {{"session", id}, {"error", applied.error().display()}});
      all = false;
      continue;
    }
    remove_files(entry.files);
    if (applied->known) {
      log::info(kTarget, "[Recovery] event=close_note_applied",
                {{"session", id},
                 {"ended", applied->ended},
                 {"time_logs", applied->parts},
                 {"batches", applied->batches}});
    }
  }
  return all;
}

void pin_batches(store::SqliteStore& scratch, const std::filesystem::path& dir,
                 const std::vector<std::string>& sessions) {
  const auto entries = read(dir);
  for (const auto& id : sessions) {
    const auto found = entries.find(id);
    if (found == entries.end() || !found->second.complete || found->second.session.batches.empty())
      continue;
    auto applied = scratch.apply_journal(found->second.session);
    if (!applied) {
      log::warn(kTarget, "[Recovery] event=close_note_not_applied",
                {{"session", id}, {"error", applied.error().display()}});
    }
  }
}

}  // namespace tlw::journal
