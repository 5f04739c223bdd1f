#pragma once

// The process-wide logging facility: a level filter from TLW_LOG, console
// lines on standard output and, when file logging is on, one file a day under
// "logs" in the data directory, written by a background thread behind a
// bounded queue so that no caller ever waits for the disk.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace tlw::logging {

inline constexpr size_t kQueueCapacity = 128'000;
inline constexpr size_t kMaxFiles = 7;
inline constexpr std::string_view kFilePrefix = "tallyweave.log";

// TLW_LOG directives: comma-separated, each a level or "module=level".
class Filter {
 public:
  // None when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);
  static Filter info();

  bool enabled(log::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every module
    int max_level;       // most verbose level let through; -1 lets nothing through
  };
  std::vector<Directive> directives_;
};

// One formatted line, without the line break. Colour adds terminal escape
// codes around the time stamp and level.
std::string format_line(const log::Record& record, bool colour);

// Writes the daily files: "tallyweave.log.YYYY-MM-DD" (UTC date), keeping at
// most seven, the current one included.
class DailyFile {
 public:
  explicit DailyFile(std::filesystem::path dir);
  // Virtual so that tests can stand in a file that is slow to write.
  virtual ~DailyFile();
  DailyFile(const DailyFile&) = delete;
  DailyFile& operator=(const DailyFile&) = delete;

  // Creates the directory (0700), deletes surplus old files and opens the
  // file of the given date (appending to it when it exists). Fails when the
  // directory or the file is a symbolic link, or the file is not a regular
  // file.
  Result<void, std::string> open_for(const std::string& date);
  // Writes one line, first changing file when the date moved on.
  virtual void write(const std::string& date, std::string_view line);
  const std::string& current_date() const { return date_; }

 private:
  void prune(int dir_fd);

  std::filesystem::path dir_;
  std::string date_;
  int fd_ = -1;
};

class FileWriter;

// Keeps the file writer thread alive; when it ends, queued lines are written
// out and the thread stops.
class WriterGuard {
 public:
  explicit WriterGuard(std::shared_ptr<FileWriter> writer);
  ~WriterGuard();
  WriterGuard(WriterGuard&&) noexcept;
  WriterGuard& operator=(WriterGuard&&) noexcept;

 private:
  std::shared_ptr<FileWriter> writer_;
};

// Sets up logging once per process. Never fails: a file part that cannot be
// set up leaves console logging and one WARN line; a TLW_LOG that does not
// parse leaves the "info" filter and one WARN line
// ("[Log] event=filter_invalid value=...").
std::optional<WriterGuard> init(const std::filesystem::path& data_dir, bool log_to_file);

// How long a flush waits for the writer: a disk that hangs must not hold up
// a restart for longer than this.
inline constexpr Duration kFlushLimit = std::chrono::seconds(1);

// Writes out every queued file line, waiting at most `limit`; used before
// the process replaces itself. False when lines were still queued at the
// limit.
bool flush(Duration limit = kFlushLimit);

// Building blocks, exposed for tests: a sink over a filter, a console stream
// and an optional file writer.
std::shared_ptr<log::Sink> make_sink(Filter filter, bool colour, std::FILE* console,
                                     std::shared_ptr<FileWriter> file);
// Starts a writer thread over an opened daily file.
std::shared_ptr<FileWriter> start_file_writer(std::unique_ptr<DailyFile> file,
                                              size_t capacity = kQueueCapacity);
// Lines dropped so far because the queue was full.
size_t dropped_lines(const FileWriter& writer);
bool flush_writer(FileWriter& writer, Duration limit = kFlushLimit);

}  // namespace tlw::logging
