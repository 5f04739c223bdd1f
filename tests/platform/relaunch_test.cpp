#include "platform/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/timezone.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::relaunch {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

LocalTime local_now() {
  const auto now = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  const auto offset = seconds(local_timezone().offset_secs(UtcTime::from_sys(now)));
  return LocalTime{now.time_since_epoch() + offset};
}

TEST(Relaunch, ShellArgumentsCarryWholeSecondsAndTheProgram) {
  const auto expected = [](const char* secs) {
    return std::vector<std::string>{"-c", R"(sleep "$1" && exec "$2" "$3")", "sh",
                                    secs, "/opt/Tally Weave.AppImage",       "--scheduled-restart"};
  };
  EXPECT_EQ(shell_arguments(seconds(3600), "/opt/Tally Weave.AppImage"), expected("3600"));
  EXPECT_EQ(shell_arguments(milliseconds(90'700), "/opt/Tally Weave.AppImage"), expected("90"));
  EXPECT_EQ(shell_arguments(milliseconds(999), "/opt/Tally Weave.AppImage"), expected("0"));
  EXPECT_EQ(kScript.size(), 28u);
}

TEST(Relaunch, AppPathIsTheAppImageElseThisExecutable) {
  {
    test::ScopedEnv image("APPIMAGE", "/home/me/Tallyweave.AppImage");
    EXPECT_EQ(*app_path(), "/home/me/Tallyweave.AppImage");
  }
  for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
    test::ScopedEnv image("APPIMAGE", unset);
    const auto path = app_path();
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
  }
}

TEST(Relaunch, FormatsTheDueTimeWithTheFractionItNeeds) {
  using namespace std::chrono;
  const LocalTime base{local_days{2025y / March / 9}.time_since_epoch() + hours(7) + minutes(5) +
                       seconds(3)};
  EXPECT_EQ(format_due(base), "2025-03-09 07:05:03");
  EXPECT_EQ(format_due(base + milliseconds(500)), "2025-03-09 07:05:03.500");
  EXPECT_EQ(format_due(base + microseconds(250)), "2025-03-09 07:05:03.000250");
  EXPECT_EQ(format_due(base + nanoseconds(7)), "2025-03-09 07:05:03.000000007");
}

TEST(Relaunch, RefusesADelayBeyondTheDateRange) {
  test::ScopedEnv image("APPIMAGE", "/bin/true");
  EXPECT_EQ(schedule(Duration::max()).error(), "the relaunch time is out of range");
  EXPECT_EQ(schedule(seconds(-1)).error(), "the relaunch delay is negative");
}

// The full round: a parent that schedules the relaunch and exits at once;
// after the delay the timer starts the program with --scheduled-restart, in
// a session of its own, holding none of the parent's descriptors.
TEST(Relaunch, TheTimerOutlivesTheAgentAndStartsItAgain) {
  test::TempDir dir;
  const auto out = dir / "ran";
  // Deliberately inheritable, with a name to look for in the child.
  const auto marker = dir.write("inheritable-marker", "");
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto stub = dir.write("agent",
                              "#!/bin/sh\n"
                              "exec >\"" +
                                  (dir / "ran.tmp").string() +
                                  "\" 2>&1\n"
                                  "echo \"args:$*\"\n"
                                  "ls -l /proc/$$/fd\n"
                                  "echo \"sid:$(cut -d' ' -f6 /proc/$$/stat) pid:$$\"\n"
                                  "kill -0 $TLW_TEST_PARENT 2>/dev/null || echo parent-gone\n"
                                  "mv \"" +
                                  (dir / "ran.tmp").string() + "\" \"" + out.string() + "\"\n");
  ::chmod(stub.c_str(), 0755);
  test::ScopedEnv image("APPIMAGE", stub.c_str());
  (void)local_timezone();  // loaded before fork, so the child only reads it

  const LocalTime before = local_now();
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    const std::string self = std::to_string(::getpid());
    ::setenv("TLW_TEST_PARENT", self.c_str(), 1);
    const auto due = schedule(milliseconds(1500));
    const std::string line = due.ok() ? format_due(*due) : "error: " + due.error();
    (void)!::write(report[1], line.data(), line.size());
    ::_exit(due.ok() ? 0 : 1);
  }
  ::close(report[1]);
  ::close(leaked);
  char buffer[256] = {};
  const ssize_t n = ::read(report[0], buffer, sizeof buffer - 1);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::string(buffer, n > 0 ? n : 0);

  // The due time is local now plus the delay (the texts sort like times).
  const std::string due(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_GE(due, format_due(before + milliseconds(1500)));
  EXPECT_LE(due, format_due(local_now() + milliseconds(1500)));

  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }, seconds(60)));
  const std::string ran = read_text(out);
  EXPECT_NE(ran.find("args:--scheduled-restart\n"), std::string::npos) << ran;
  EXPECT_EQ(ran.find("inheritable-marker"), std::string::npos) << ran;
  EXPECT_NE(ran.find("0 -> /dev/null"), std::string::npos) << ran;
  EXPECT_NE(ran.find("parent-gone\n"), std::string::npos) << ran;
  const auto sid_at = ran.find("sid:");
  ASSERT_NE(sid_at, std::string::npos);
  std::istringstream ids(ran.substr(sid_at));
  std::string sid;
  std::string pid;
  ids >> sid >> pid;
  EXPECT_EQ(sid.substr(4), pid.substr(4)) << "the timer leads a session of its own";
}

}  // namespace
}  // namespace tlw::platform::relaunch
