/*
 * Formats log records as one-line text and writes them to standard output and, when asked, to a
 * daily file in the data directory's "logs" directory. A Filter, parsed from TLW_LOG or else the
 * info default, decides which records pass. FormattingSink writes each passing record to the
 * console at once and hands an uncoloured copy, with its UTC date, to a FileWriter. FileWriter
 * queues lines up to a capacity and counts the ones it drops; its own thread writes them in
 * batches through DailyFile, which moves to a new file when the date changes and prunes the
 * oldest. init installs the sink and returns a WriterGuard whose destruction stops the writer, and
 * flush waits for the active writer to drain.
 */
#include "desktop/logging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace tlw::logging {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::logging";

// Matching ignores case. "off" gives 5, one above Error, which Filter::parse stores as -1 so that
// nothing of the target passes. An unknown word gives nullopt, which refuses the whole filter.
std::optional<int> parse_level(std::string_view word) {
  std::string w(word);
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w == "trace") return static_cast<int>(log::Level::Trace);
  if (w == "debug") return static_cast<int>(log::Level::Debug);
  if (w == "info") return static_cast<int>(log::Level::Info);
  if (w == "warn" || w == "warning") return static_cast<int>(log::Level::Warn);
  if (w == "error") return static_cast<int>(log::Level::Error);
  if (w == "off") return 5;
  return std::nullopt;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty target is refused here. A bare level stands for the empty target, which matches every
// module.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// Values that could break the one-line format are quoted and escaped.
void append_value(std::string& out, std::string_view v) {
  // An empty value is quoted, giving name="" rather than nothing after the '='.
  const bool plain =
      !v.empty() && v.find_first_of(" \"\\") == std::string_view::npos && !text::needs_escape(v);
  if (plain) {
    out.append(v);
    return;
  }
  out.push_back('"');
  // Quotes and backslashes are single bytes that no UTF-8 sequence holds, so
  // cutting at them never splits a character the control escapes look at.
  while (true) {
    // For a"b the first cut escapes "a", then writes a backslash and the quote, and the rest "b"
    // ends the loop, giving "a\"b" inside the outer quotes.
    const auto special = v.find_first_of("\"\\");
    text::append_escaped(out, v.substr(0, special));
    if (special == std::string_view::npos) break;
    out.push_back('\\');
    out.push_back(v[special]);
    v.remove_prefix(special + 1);
  }
  out.push_back('"');
}

const char* level_colour(log::Level level) {
  switch (level) {
    case log::Level::Trace: return "\x1b[35m";
    case log::Level::Debug: return "\x1b[34m";
    case log::Level::Info: return "\x1b[32m";
    case log::Level::Warn: return "\x1b[33m";
    case log::Level::Error: return "\x1b[31m";
  }
  return "";
}

// The nanoseconds are divided by 1000, so 123456789 becomes ".123456", inserted before the
// trailing 'Z'.
std::string timestamp(UtcTime t) {
  // Six fraction digits, truncated: 2025-03-07T10:00:00.123456Z.
  std::string s = time::rfc3339_z(UtcTime{t.secs, 0});
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%06u", t.nanos / 1000);
  s.insert(s.size() - 1, frac);
  return s;
}

std::string open_error(const std::filesystem::path& path, int e) {
  // ELOOP is what O_NOFOLLOW yields when the last component is a symbolic link.
  if (e == ELOOP) return path.string() + " is a symbolic link";
  return "cannot open " + path.string() + ": " + std::strerror(e);
}

}  // namespace

// ---- Filter ----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  // Items are separated by commas and blank items are skipped. "info, tlw::store=debug" gives {"",
  // Info} and {"tlw::store", Debug}. Text made only of commas and blanks, or any one bad item,
  // refuses the whole filter.
  Filter f;
  bool any = false;
  while (true) {
    const auto comma = text.find(',');
    const auto item = trim_ascii(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(item)) {
          f.directives_.push_back({"", *level == 5 ? -1 : *level});
        } else if (valid_target(item)) {
          // A module without a level lets everything of it through.
          f.directives_.push_back({std::string(item), static_cast<int>(log::Level::Trace)});
        } else {
          return std::nullopt;
        }
      } else {
        // Both sides are trimmed, so "tlw::store = warn" parses.
        const auto target = trim_ascii(item.substr(0, eq));
        const auto level = parse_level(trim_ascii(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        f.directives_.push_back({std::string(target), *level == 5 ? -1 : *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", static_cast<int>(log::Level::Info)});
  return f;
}

bool Filter::enabled(log::Level level, std::string_view target) const {
  // The most specific matching directive decides; later ones win ties.
  const Directive* best = nullptr;
  // Targets match by byte prefix. With {"", Info} and {"tlw::store", Debug}, "tlw::store::sqlite"
  // matches both and the longer one wins, letting Debug through.
  for (const auto& d : directives_) {
    if (!d.target.empty() && target.substr(0, d.target.size()) != d.target) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Modules that no directive names are filtered out.
  if (best == nullptr || best->max_level < 0) return false;
  const int max = best->max_level;
  // Levels are ordered from verbose (0) to severe (4): let through what is at
  // least as severe as the most verbose level allowed.
  return static_cast<int>(level) >= max;
}

// ---- Line format -----------------------------------------------------------

std::string format_line(const log::Record& r, bool colour) {
  std::string line;
  line.reserve(64 + r.message.size() + r.fields.size() * 16);
  if (colour) line.append("\x1b[2m");
  line.append(timestamp(r.time));
  if (colour) line.append("\x1b[0m");
  line.push_back(' ');
  std::string_view level = log::level_name(r.level);
  if (colour) line.append(level_colour(r.level));
  // Level names are right-aligned in five columns, so the messages line up.
  line.append(5 - level.size(), ' ');
  line.append(level);
  if (colour) line.append("\x1b[0m");
  line.push_back(' ');
  line.append(r.message);
  for (const auto& f : r.fields) {
    line.push_back(' ');
    line.append(f.name);
    line.push_back('=');
    append_value(line, f.value);
  }
  return line;
}

// ---- Daily file ------------------------------------------------------------

DailyFile::DailyFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

DailyFile::~DailyFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The file is opened relative to the directory's descriptor, so its name resolves in the same
// directory that was checked and pruned.
Result<void, std::string> DailyFile::open_for(const std::string& date) {
  if (auto ec = files::create_private_dirs(dir_)) {
    return err("cannot create " + dir_.string() + ": " + ec.message());
  }
  // Neither the directory nor the day's file is followed when it is a
  // symbolic link: lines must not land in a file someone pointed us at.
  const int dir_fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return err(open_error(dir_, errno));
  prune(dir_fd);
  const std::string name = std::string(kFilePrefix) + "." + date;
  // Non-blocking, so that a FIFO put in the file's place cannot hold start-up.
  const int fd =
      ::openat(dir_fd, name.c_str(),
               O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  // errno is saved before close(), which may change it.
  const int open_errno = errno;
  ::close(dir_fd);
  if (fd < 0) return err(open_error(dir_ / name, open_errno));
  struct stat st {};
  // The fstat check refuses a FIFO, device or directory standing at the name.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err((dir_ / name).string() + " is not a regular file");
  }
  // The old descriptor is replaced only after the new file checks out, so a failure leaves writing
  // on the old one.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  date_ = date;
  return {};
}

// Retention: keep at most kMaxFiles with the one about to be opened, oldest
// deleted first. Only regular files count; a link is neither counted nor
// deleted, and nothing is reached through one.
void DailyFile::prune(int dir_fd) {
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a duplicate
  // keeps dir_fd open for the caller.
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return;
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    ::close(list_fd);
    return;
  }
  std::vector<std::pair<int64_t, std::string>> files;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kFilePrefix.size()) != kFilePrefix) continue;
    struct statx st {};
    if (::statx(dir_fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME,
                &st) != 0 ||
        !S_ISREG(st.stx_mode)) {
      continue;
    }
    // The birth time is used when the file system reports one, else the modification time. The
    // sort then puts the oldest first, with ties broken by name.
    const auto& t = (st.stx_mask & STATX_BTIME) != 0U ? st.stx_btime : st.stx_mtime;
    files.emplace_back(static_cast<int64_t>(t.tv_sec) * kNanosPerSecond + t.tv_nsec, name);
  }
  ::closedir(listing);
  std::sort(files.begin(), files.end());
  // This stops with kMaxFiles - 1 files left. Were kMaxFiles 3, five files would lose the three
  // oldest, leaving room for the file about to be opened.
  for (size_t i = 0; files.size() - i >= kMaxFiles; ++i) {
    ::unlinkat(dir_fd, files[i].second.c_str(), 0);
  }
}

// Each date change tries a new file, so a record dated after midnight UTC opens the next day's
// file.
void DailyFile::write(const std::string& date, std::string_view line) {
  if (date != date_) {
    // A failed change of file keeps writing to the old one.
    (void)open_for(date);
  }
  if (fd_ < 0) return;
  std::string buf(line);
  buf.push_back('\n');
  size_t off = 0;
  // Partial writes continue where they stopped and EINTR retries. Any other failure, including
  // EAGAIN on the non-blocking descriptor, drops the rest of the line.
  while (off < buf.size()) {
    const ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// ---- File writer thread ----------------------------------------------------

class FileWriter {
 public:
  // The thread starts in the body, after every member it uses has been constructed.
  FileWriter(std::unique_ptr<DailyFile> file, size_t capacity)
      : file_(std::move(file)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
  }
  ~FileWriter() { stop(); }

  // Once the queue holds capacity lines, new ones are counted in dropped_ and discarded. After
  // stop, lines are ignored. The notification is sent after the lock is released.
  void push(std::string date, std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (queue_.size() >= capacity_) {
        ++dropped_;
        return;
      }
      queue_.emplace_back(std::move(date), std::move(line));
    }
    wake_.notify_one();
  }

  // Returns false at once when the thread is not running or when called from the writer thread,
  // which would otherwise wait on itself. Otherwise it returns false when limit passes first.
  bool flush(Duration limit) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() || std::this_thread::get_id() == thread_.get_id()) return false;
    return idle_.wait_for(lock, limit, [&] { return (queue_.empty() && !writing_) || stopped_; });
  }

  // Lines already queued are still written: run leaves its loop only once the queue is empty. A
  // second call finds the thread joined.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  size_t dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  // The queue is swapped out so that disk writes happen without the lock and push never waits on
  // them. writing_ lets flush tell an empty queue from a batch still being written.
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty() && stopping_) break;
      std::deque<std::pair<std::string, std::string>> batch;
      batch.swap(queue_);
      writing_ = true;
      lock.unlock();
      for (const auto& [date, line] : batch) file_->write(date, line);
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
    stopped_ = true;
    idle_.notify_all();
  }

  std::unique_ptr<DailyFile> file_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<std::string, std::string>> queue_;
  size_t dropped_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  bool writing_ = false;
  std::thread thread_;
};

std::shared_ptr<FileWriter> start_file_writer(std::unique_ptr<DailyFile> file, size_t capacity) {
  return std::make_shared<FileWriter>(std::move(file), capacity);
}

size_t dropped_lines(const FileWriter& writer) { return writer.dropped(); }
bool flush_writer(FileWriter& writer, Duration limit) { return writer.flush(limit); }

WriterGuard::WriterGuard(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}
WriterGuard::~WriterGuard() {
  if (writer_) writer_->stop();
}
WriterGuard::WriterGuard(WriterGuard&&) noexcept = default;
// The writer held so far is stopped before the other guard's is taken. A moved-from shared_ptr is
// null, so the moved-from guard stops nothing.
WriterGuard& WriterGuard::operator=(WriterGuard&& other) noexcept {
  if (this != &other) {
    if (writer_) writer_->stop();
    writer_ = std::move(other.writer_);
  }
  return *this;
}

// ---- Sink ------------------------------------------------------------------

namespace {

class FormattingSink final : public log::Sink {
 public:
  FormattingSink(Filter filter, bool colour, std::FILE* console, std::shared_ptr<FileWriter> file)
      : filter_(std::move(filter)), colour_(colour), console_(console), file_(std::move(file)) {}

  bool enabled(log::Level level, std::string_view target) const override {
    return filter_.enabled(level, target);
  }

  // The console line is formatted per record and written under a mutex, so concurrent records do
  // not interleave. The file copy is dated by the record's own UTC time.
  void write(const log::Record& r) override {
    if (console_ != nullptr) {
      std::string line = format_line(r, colour_);
      line.push_back('\n');
      std::lock_guard lock(console_mutex_);
      std::fwrite(line.data(), 1, line.size(), console_);
      std::fflush(console_);
    }
    if (file_) file_->push(time::date_text(time::utc_date(r.time)), format_line(r, false));
  }

 private:
  Filter filter_;
  bool colour_;
  std::FILE* console_;
  std::shared_ptr<FileWriter> file_;
  std::mutex console_mutex_;
};

// Held weakly, so that flush never keeps a writer alive; once the writer is gone, flush returns
// true.
std::weak_ptr<FileWriter>& active_writer() {
  static std::weak_ptr<FileWriter> writer;
  return writer;
}
std::mutex active_writer_mutex;

}  // namespace

std::shared_ptr<log::Sink> make_sink(Filter filter, bool colour, std::FILE* console,
                                     std::shared_ptr<FileWriter> file) {
  return std::make_shared<FormattingSink>(std::move(filter), colour, console, std::move(file));
}

std::optional<WriterGuard> init(const std::filesystem::path& data_dir, bool log_to_file) {
  Filter filter = Filter::info();
  // A filter that does not parse (a typing error, bytes that are not UTF-8)
  // leaves the default one, and the log says so: logging is no reason to
  // refuse a start, but a filter ignored without a word looks like one taken.
  std::optional<std::string> refused;
  if (const char* directives = std::getenv("TLW_LOG")) {
    if (auto parsed = Filter::parse(directives)) {
      filter = std::move(*parsed);
    } else if (!text::trim(directives).empty()) {
      refused = directives;
    }
  }
  // The warning is sent only after install, so it goes through the new sink.
  const auto tell_refused = [&] {
    if (refused) log::warn(kTarget, "[Log] event=filter_invalid", {{"value", *refused}});
  };
  const char* no_colour = std::getenv("NO_COLOR");
  // Colour is used unless NO_COLOR is set to a non-empty value.
  const bool colour = no_colour == nullptr || *no_colour == '\0';

  if (!log_to_file) {
    log::install(make_sink(std::move(filter), colour, stdout, nullptr));
    tell_refused();
    return std::nullopt;
  }

  auto file = std::make_unique<DailyFile>(data_dir / "logs");
  // Today's file is opened before any record arrives, so an unusable directory is found and
  // reported at start.
  const auto today = time::date_text(time::utc_date(UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()))));
  if (auto opened = file->open_for(today); !opened) {
    // Without a file, logging goes to the console only and init returns no guard.
    log::install(make_sink(std::move(filter), colour, stdout, nullptr));
    log::warn(kTarget, "[Log] event=file_log_unavailable", {{"error", opened.error()}});
    tell_refused();
    return std::nullopt;
  }
  auto writer = start_file_writer(std::move(file));
  log::install(make_sink(std::move(filter), colour, stdout, writer));
  {
    std::lock_guard lock(active_writer_mutex);
    active_writer() = writer;
  }
  tell_refused();
  return WriterGuard(writer);
}

bool flush(Duration limit) {
  std::shared_ptr<FileWriter> writer;
  {
    std::lock_guard lock(active_writer_mutex);
    writer = active_writer().lock();
  }
  return !writer || writer->flush(limit);
}

}  // namespace tlw::logging
