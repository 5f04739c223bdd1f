/*
 * Tests the desktop logging layer, from parsing filter directives and formatting one record per
 * line, through the daily log files in a directory, to the queued writer and the process-wide
 * setup done by init. The file tests build their layout under a fresh TempDir and then inspect the
 * directory directly. The writer tests pass a DailyFile to start_file_writer and feed it records
 * through a sink from make_sink; they use flush_writer or a WriterGuard before reading the file
 * back. The init tests run in child processes because init installs global state.
 */
#include "desktop/logging.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using log::Level;
using test::TempDir;

// Reads the whole file into a string through the stream buffer, so a file with no trailing newline
// comes back exactly as stored.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts every entry whose name starts with the log prefix, whatever its type, so links and
// today's file are counted along with older days' files.
size_t log_file_count(const std::filesystem::path& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // An rfind anchored at position 0 is a starts-with test: it finds nothing only when the prefix
    // is not at the front.
    if (e.path().filename().string().rfind("tallyweave.log", 0) == 0) ++n;
  }
  return n;
}

// The cases show the directive grammar: comma-separated parts, blanks trimmed, level names matched
// case-insensitively, and a target matching itself and anything below it after "::". A part with
// only a target enables every level for it. With no bare level part, targets not named are off.
TEST(LoggingFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool want;
  };
  const Case cases[] = {
      {"info", Level::Info, "tlw::core", true},
      {"info", Level::Debug, "tlw::core", false},
      {"warn", Level::Info, "tlw::core", false},
      {"warn", Level::Warn, "tlw::core", true},
      {"WARN", Level::Error, "tlw::core", true},
      {"debug", Level::Debug, "tlw::store", true},
      {"debug", Level::Trace, "tlw::store", false},
      {"info,tlw::store=debug", Level::Debug, "tlw::store::outbox", true},
      {"info,tlw::store=debug", Level::Debug, "tlw::core", false},
      {"info,tlw::store=off", Level::Error, "tlw::store", false},
      {"info,tlw::store=off", Level::Info, "tlw::core", true},
      {"tlw::store=debug", Level::Error, "tlw::core", false},
      {"tlw::store", Level::Trace, "tlw::store", true},
      {"off", Level::Error, "tlw::core", false},
      {" warn , tlw::core=trace ", Level::Trace, "tlw::core::engine", true},
  };
  // An unparsable case would dereference an empty result, so ASSERT stops the test before the
  // check.
  for (const auto& c : cases) {
    const auto f = logging::Filter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.want) << c.directives << " " << c.target;
  }
  // Rejected inputs: an empty string, an unknown level, an empty target, and a target containing a
  // space.
  for (const char* bad : {"", "tlw::core=loud", "=debug", "a b=info"}) {
    EXPECT_FALSE(logging::Filter::parse(bad)) << bad;
  }
  // The default filter passes Info and above for any target, so Debug is filtered out.
  const auto info = logging::Filter::info();
  EXPECT_TRUE(info.enabled(Level::Info, "x"));
  EXPECT_FALSE(info.enabled(Level::Debug, "x"));
}

// Layout: the timestamp, the level right-aligned in five columns, the message, then key=value
// fields. Values stay bare while plain and are quoted and escaped once they hold a quote, space or
// control character.
TEST(LoggingFormat, LineLayout) {
  const std::vector<log::Field> fields = {{"queue", "time_log"}, {"delay_sec", 30},
                                          {"error", "disk full: \"x\"\nnext"}};
  // 1741341600 seconds is 2025-03-07T10:00:00 UTC, and 123456789 nanoseconds is printed as
  // .123456, truncated to microseconds rather than rounded.
  const log::Record r{UtcTime{1741341600, 123'456'789}, Level::Warn, "tlw::core::sync",
                      "[Outbox] event=backoff", fields};
  EXPECT_EQ(logging::format_line(r, false),
            "2025-03-07T10:00:00.123456Z  WARN [Outbox] event=backoff queue=time_log delay_sec=30 "
            "error=\"disk full: \\\"x\\\"\\nnext\"");
  // With colour on, escape sequences are added, but the message and fields keep their plain text,
  // so a search for them still matches.
  const auto coloured = logging::format_line(r, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("[Outbox] event=backoff queue=time_log"), std::string::npos);

  // A line break of any kind, and any other control character, stays on
  // the value's line, escaped as a text shown to the user escapes it.
  const std::vector<log::Field> forged = {
      {"api",
       "http://a.example/\n2026-01-01T00:00:00.000000Z\tERROR\x1b[0m\r\x7f\xC2\x85"
       "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged"},
      {"dir",
       "/data\xC2\x85"
       "event=forged"},
      {"name",
       "a\\\xC2\x9B"
       "b\"\xE2\x80\xA8"
       "c\xE2\x80\xA9"},
      // Bytes that are not UTF-8, which a reader taking the file for
      // Latin-1 would read as NEL and CSI.
      {"path",
       "/home/\x85"
       "event=forged\x9B"
       "31m\xE2\x80"},
  };
  // Each forged value tries to start what looks like a new record; the expected line shows all of
  // it escaped inside the quotes on one line.
  const log::Record f{UtcTime{0, 0}, Level::Error, "t", "[App] event=start", forged};
  EXPECT_EQ(logging::format_line(f, false),
            "1970-01-01T00:00:00.000000Z ERROR [App] event=start "
            "api=\"http://a.example/\\n2026-01-01T00:00:00.000000Z\\tERROR\\x1b[0m\\r\\x7f\\x85"
            "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\" "
            "dir=\"/data\\x85event=forged\" "
            "name=\"a\\\\\\x9bb\\\"\\u2028c\\u2029\" "
            "path=\"/home/\\x85event=forged\\x9b31m\\xe2\\x80\"");

  // With no fields the line ends right after the message, with no trailing space.
  const std::vector<log::Field> none;
  const log::Record e{UtcTime{0, 0}, Level::Error, "t", "[App] event=start", none};
  EXPECT_EQ(logging::format_line(e, false), "1970-01-01T00:00:00.000000Z ERROR [App] event=start");
  const log::Record i{UtcTime{0, 0}, Level::Info, "t", "[App] event=start", none};
  EXPECT_EQ(logging::format_line(i, false), "1970-01-01T00:00:00.000000Z  INFO [App] event=start");
}

// Creates one prefixed file per date, each holding its date, with write times an hour apart
// starting thirty days ago. List order is therefore oldest-first by modification time and by
// creation time alike.
void make_old_logs(const std::filesystem::path& dir, const std::vector<std::string>& dates) {
  std::filesystem::create_directories(dir);
  auto t = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  for (const auto& d : dates) {
    const auto p = dir / ("tallyweave.log." + d);
    std::ofstream(p) << d << "\n";
    // The file is closed before this call because the temporary ofstream is destroyed at the end
    // of the previous statement, so the write cannot bump the time back to now.
    std::filesystem::last_write_time(p, t);
    t += std::chrono::hours(1);
    // Creation times must differ where the file system records them.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Seven older days and a new day: the oldest goes and today's file is added, leaving seven. The
// non-log file in the same directory is untouched.
TEST(LoggingFiles, KeepsAtMostSevenFilesWithTheCurrentOne) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  make_old_logs(dir, {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05",
                      "2025-03-06", "2025-03-07"});
  std::ofstream(dir / "other.txt") << "kept\n";
  {
    logging::DailyFile file(dir);
    ASSERT_TRUE(file.open_for("2025-03-08").ok());
    // Six older days plus the newly created 2025-03-08 make the seven expected here.
    EXPECT_EQ(log_file_count(dir), 7U);
    EXPECT_FALSE(std::filesystem::exists(dir / "tallyweave.log.2025-03-01"));
    EXPECT_TRUE(std::filesystem::exists(dir / "other.txt"));
  }
  // A restart on the same day: the oldest goes, today's file stays among 6.
  {
    logging::DailyFile file(dir);
    ASSERT_TRUE(file.open_for("2025-03-08").ok());
    EXPECT_EQ(log_file_count(dir), 6U);
    EXPECT_FALSE(std::filesystem::exists(dir / "tallyweave.log.2025-03-02"));
    EXPECT_TRUE(std::filesystem::exists(dir / "tallyweave.log.2025-03-08"));
  }
}

// The first open_for appends to the existing day's file and keeps its content. A write carrying a
// later date switches files on its own, with no further open_for.
TEST(LoggingFiles, AppendsAndChangesFileWithTheDate) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  make_old_logs(dir, {"2025-03-07"});
  logging::DailyFile file(dir);
  ASSERT_TRUE(file.open_for("2025-03-07").ok());
  file.write("2025-03-07", "late line");
  // The new day's file starts empty, so it holds only this line.
  file.write("2025-03-08", "after midnight");
  EXPECT_EQ(read_file(dir / "tallyweave.log.2025-03-07"), "2025-03-07\nlate line\n");
  EXPECT_EQ(read_file(dir / "tallyweave.log.2025-03-08"), "after midnight\n");
  EXPECT_EQ(file.current_date(), "2025-03-08");
}

// Each case puts something other than a real directory or a regular file where the log directory
// or today's file should be. Opening must fail, and a later write must reach nothing through a
// link.
TEST(LoggingFiles, RefusesWhatIsNotItsOwnDirectoryAndFile) {
  const std::string today = "tallyweave.log.2025-03-08";
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, which lets the cases sit in a
    // constant array.
    void (*arrange)(const TempDir& tmp, const std::string& today);
  };
  const Case cases[] = {
      {"logs is a plain file", [](const TempDir& t, const std::string&) { t.write("logs", "x"); }},
      {"logs links to another directory",
       [](const TempDir& t, const std::string&) {
         std::filesystem::create_directory(t / "elsewhere");
         std::filesystem::create_directory_symlink(t / "elsewhere", t / "logs");
       }},
      {"logs is a dangling link",
       [](const TempDir& t, const std::string&) {
         std::filesystem::create_directory_symlink(t / "elsewhere", t / "logs");
       }},
      {"the day's file links to another file",
       [](const TempDir& t, const std::string& name) {
         t.write("elsewhere/precious", "kept\n");
         std::filesystem::create_directory(t / "logs");
         std::filesystem::create_symlink(t / "elsewhere" / "precious", t / "logs" / name);
       }},
      {"the day's file is a dangling link",
       [](const TempDir& t, const std::string& name) {
         std::filesystem::create_directories(t / "elsewhere");
         std::filesystem::create_directory(t / "logs");
         std::filesystem::create_symlink(t / "elsewhere" / "new", t / "logs" / name);
       }},
      {"the day's file is a FIFO",
       [](const TempDir& t, const std::string& name) {
         std::filesystem::create_directory(t / "logs");
         ::mkfifo((t / "logs" / name).c_str(), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    c.arrange(tmp, today);
    logging::DailyFile file(tmp / "logs");
    // open_for fails here; the write below goes ahead anyway to check that it creates or writes
    // nothing behind a refused path.
    EXPECT_FALSE(file.open_for("2025-03-08").ok());
    file.write("2025-03-08", "a line");
    // Nothing was written or created through a link.
    if (std::filesystem::exists(tmp / "elsewhere")) {
      std::string everything;
      for (const auto& e : std::filesystem::directory_iterator(tmp / "elsewhere")) {
        everything += e.path().filename().string() + ":" + read_file(e.path());
      }
      EXPECT_TRUE(everything.empty() || everything == "precious:kept\n") << everything;
    }
  }
}

// A symbolic link with the oldest date sits among six regular day files. Retention neither counts
// it nor deletes it, and never touches its target.
TEST(LoggingFiles, RetentionCountsAndDeletesOnlyRegularFiles) {
  TempDir tmp;
  const auto dir = tmp / "logs";
  // The oldest entry of all is a link to a file elsewhere.
  const auto target = tmp.write("elsewhere/tallyweave.log.2025-02-01", "kept\n");
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(target, dir / "tallyweave.log.2025-02-01");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  make_old_logs(
      dir, {"2025-03-01", "2025-03-02", "2025-03-03", "2025-03-04", "2025-03-05", "2025-03-06"});
  logging::DailyFile file(dir);
  ASSERT_TRUE(file.open_for("2025-03-08").ok());
  EXPECT_EQ(read_file(target), "kept\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tallyweave.log.2025-02-01"));
  // Six regular files and today's make seven: none of them goes.
  EXPECT_TRUE(std::filesystem::exists(dir / "tallyweave.log.2025-03-01"));
  // Seven regular files and the link make eight entries with the prefix, because log_file_count
  // also counts the link.
  EXPECT_EQ(log_file_count(dir), 8U);
}

// With a queue of 16 lines and 20,000 records pushed as fast as possible, the sink must drop lines
// rather than wait. Every line is either written or counted as dropped.
TEST(LoggingWriter, QueuedLinesAreWrittenOrDroppedNeverBlocked) {
  TempDir tmp;
  auto file = std::make_unique<logging::DailyFile>(tmp / "logs");
  ASSERT_TRUE(file->open_for("2025-03-08").ok());
  auto writer = logging::start_file_writer(std::move(file), 16);
  auto sink = logging::make_sink(logging::Filter::info(), false, nullptr, writer);
  const std::vector<log::Field> fields = {{"n", 1}};
  constexpr int kLines = 20'000;
  for (int i = 0; i < kLines; ++i) {
    sink->write(log::Record{UtcTime{1741392000, 0}, Level::Info, "t", "[App] event=x", fields});
  }
  logging::flush_writer(*writer);
  const auto text = read_file(tmp / "logs" / "tallyweave.log.2025-03-08");
  const auto written = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  // The sum must match exactly, so a line can be neither lost without being counted nor written
  // twice.
  EXPECT_EQ(written + logging::dropped_lines(*writer), static_cast<size_t>(kLines));
  EXPECT_GT(written, 0U);
  // The sink was made with colour off, so no escape sequence may reach the file.
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
}

// A day's file that takes no line until the test lets it: a disk that hangs.
class HangingFile final : public logging::DailyFile {
 public:
  // The shared future is the switch: every write waits on it until the test sets the promise.
  HangingFile(std::filesystem::path dir, std::shared_future<void> resume)
      : DailyFile(std::move(dir)), resume_(std::move(resume)) {}
  // The wait comes before the base write, so a line queued earlier stays in the writer until the
  // disk is released.
  void write(const std::string& date, std::string_view line) override {
    resume_.wait();
    DailyFile::write(date, line);
  }

 private:
  std::shared_future<void> resume_;
};

// A restart writes out the log queue first, but a hanging disk must not
// hold it up: the flush gives up at its limit and the lines are written
// once the disk is back.
TEST(LoggingWriter, AFlushGivesUpOnAHangingDiskAtItsLimit) {
  TempDir tmp;
  std::promise<void> resume;
  auto file = std::make_unique<HangingFile>(tmp / "logs", resume.get_future().share());
  ASSERT_TRUE(file->open_for("2025-03-08").ok());
  auto writer = logging::start_file_writer(std::move(file));
  auto sink = logging::make_sink(logging::Filter::info(), false, nullptr, writer);
  sink->write(
      log::Record{UtcTime{1741392000, 0}, Level::Error, "t", "[Tracker] event=watchdog_restart", {}});

  // The flush runs on its own thread so that the test can time it instead of hanging with it.
  auto flushed = std::async(std::launch::async, [&] { return logging::flush_writer(*writer); });
  // Thirty seconds is the bound this test allows; a flush that is still waiting for the disk after
  // that counts as a failure.
  const bool returned = flushed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The disk is released before the ASSERT, so that a failed assertion does not leave the writer
  // thread blocked forever when the test returns.
  resume.set_value();
  ASSERT_TRUE(returned) << "the flush waited for the disk";
  // false is what a flush returns when it gave up before the queue was empty.
  EXPECT_FALSE(flushed.get());

  // Once the disk is back, a second flush drains the queue and reports success, and the held line
  // reaches the file.
  EXPECT_TRUE(logging::flush_writer(*writer));
  const auto text = read_file(tmp / "logs" / "tallyweave.log.2025-03-08");
  EXPECT_NE(text.find("[Tracker] event=watchdog_restart"), std::string::npos);
}

// Leaving the guard's scope writes out every queued line: all 1000 records appear, none dropped,
// even with the console sink using colour.
TEST(LoggingWriter, GuardWritesOutWhatIsQueued) {
  TempDir tmp;
  auto file = std::make_unique<logging::DailyFile>(tmp / "logs");
  ASSERT_TRUE(file->open_for("2025-03-08").ok());
  auto writer = logging::start_file_writer(std::move(file));
  auto sink = logging::make_sink(logging::Filter::info(), true, nullptr, writer);
  const std::vector<log::Field> none;
  {
    logging::WriterGuard guard(writer);
    for (int i = 0; i < 1000; ++i) {
      sink->write(log::Record{UtcTime{1741392000, 0}, Level::Info, "t", "[App] event=x", none});
    }
  }
  const auto text = read_file(tmp / "logs" / "tallyweave.log.2025-03-08");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1000);
}

// init installs the process-wide sink once, so each scenario runs in a child.
class LoggingInit : public ::testing::Test {
 protected:
  // The fast style forks the child straight from the running test, without running the test binary
  // again.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

TEST_F(LoggingInit, UnusableLogDirectoryLeavesConsoleLogging) {
  // Both an ordinary file and a link in place of the log directory must leave init without a file
  // guard, while the console still works. The child exits with 0 only when the guard is empty.
  // Standard output is pointed at stderr, which EXPECT_EXIT matches, and _Exit skips destructors
  // once stdout is flushed.
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "logs links to another directory" : "logs is a plain file");
    TempDir tmp;
    if (link) {
      std::filesystem::create_directory(tmp / "elsewhere");
      std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / "logs");
    } else {
      tmp.write("logs", "a plain file");
    }
    EXPECT_EXIT(
        {
          ::unsetenv("TLW_LOG");
          ::setenv("NO_COLOR", "1", 1);
          ::dup2(2, 1);
          auto guard = logging::init(tmp.path(), true);
          log::info("t", "[App] event=start");
          std::fflush(stdout);
          std::_Exit(guard ? 1 : 0);
        },
        ::testing::ExitedWithCode(0),
        " WARN \\[Log\\] event=file_log_unavailable error=.*\n.* INFO \\[App\\] event=start");
    // Nothing may have been created inside the link's target directory.
    if (link) {
      EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
    }
  }
}

// A filter that does not parse, bytes that are not UTF-8 among them, leaves
// the default filter and says so, the value escaped; a blank one is unset.
TEST_F(LoggingInit, FilterFromTheEnvironmentAndNoColour) {
  // A valid filter applies as given. An invalid one falls back to Info and warns, with the value
  // escaped; a blank value behaves as if unset. The child exits with 0 only when init, asked for
  // no file log, returned no guard and created no log directory.
  const struct {
    const char* directives;
    const char* lines;  // the console, as a regular expression
  } cases[] = {
      {"warn", "^[0-9T:.Z-]+  WARN \\[App\\] event=warning\n$"},
      {"tlw::core=debug\x85",
       "^[0-9T:.Z-]+  WARN \\[Log\\] event=filter_invalid value=\"tlw::core=debug\\\\x85\"\n"
       "[0-9T:.Z-]+  INFO \\[App\\] event=info\n"
       "[0-9T:.Z-]+  WARN \\[App\\] event=warning\n$"},
      {"loud, \x9B"
       "31m",
       "^[0-9T:.Z-]+  WARN \\[Log\\] event=filter_invalid value=\"loud, \\\\x9b31m\"\n"
       "[0-9T:.Z-]+  INFO \\[App\\] event=info\n"},
      {" ", "^[0-9T:.Z-]+  INFO \\[App\\] event=info\n[^\n]+ event=warning\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directives);
    TempDir tmp;
    EXPECT_EXIT(
        {
          ::setenv("TLW_LOG", c.directives, 1);
          ::setenv("NO_COLOR", "1", 1);
          ::dup2(2, 1);
          auto guard = logging::init(tmp.path(), false);
          log::debug("t", "[App] event=debug");
          log::info("t", "[App] event=info");
          log::warn("t", "[App] event=warning");
          std::fflush(stdout);
          std::_Exit(guard || std::filesystem::exists(tmp / "logs") ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), c.lines);
  }
}

// File logging is on here, and the child calls logging::flush itself, because _Exit skips the
// guard's destructor. The file then holds the Info line with its field, no Debug line and no
// colour escapes.
TEST_F(LoggingInit, FileLinesAreFlushedAndColourFree) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        ::unsetenv("TLW_LOG");
        ::setenv("NO_COLOR", "", 1);
        auto guard = logging::init(tmp.path(), true);
        log::debug("t", "[App] event=hidden");
        log::info("t", "[App] event=start", {{"version", "0.1.1"}});
        logging::flush();
        std::_Exit(guard ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(tmp / "logs")) text += read_file(e.path());
  EXPECT_NE(text.find(" INFO [App] event=start version=0.1.1\n"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_EQ(text.find("\x1b["), std::string::npos);
  // Only the permission bits are compared: the log directory must be readable, writable and
  // searchable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

}  // namespace
}  // namespace tlw
