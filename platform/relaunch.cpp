#include "platform/relaunch.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "platform/procfs.hpp"
#include "platform/spawn.hpp"
#include "platform/timezone.hpp"

namespace tlw::platform::relaunch {
namespace {

Result<LocalTime, std::string> due_after(Duration delay) {
  const UtcTime now =
      UtcTime::from_sys(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  const int64_t offset = local_timezone().offset_secs(now);
  const auto local_now = std::chrono::duration_cast<Duration>(
      std::chrono::seconds(now.secs + offset) + std::chrono::nanoseconds(now.nanos));
  if (delay > Duration::max() - local_now)
    return err(std::string("the relaunch time is out of range"));
  return LocalTime(local_now + delay);
}

}  // namespace

Result<std::string, std::string> app_path() {
  if (const char* image = std::getenv("APPIMAGE"); image != nullptr && *image != '\0')
    return std::string(image);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("cannot resolve the app path: " + ec.message());
  // After an update replaced the binary the link reads "... (deleted)"; the
  // new binary at the same path is the one to start.
  return std::string(procfs::strip_deleted(exe.string()));
}

std::vector<std::string> shell_arguments(Duration delay, const std::string& program) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return {"-c",    std::string(kScript),         "sh", std::to_string(secs),
          program, std::string(kRestartArgument)};
}

Result<LocalTime, std::string> schedule(Duration delay) {
  if (delay < Duration::zero()) return err(std::string("the relaunch delay is negative"));
  auto program = app_path();
  if (!program) return err(std::move(program).error());
  auto due = due_after(delay);
  if (!due) return due;

  std::vector<std::string> args = shell_arguments(delay, *program);
  args.insert(args.begin(), "/bin/sh");
  // The timer must not keep anything of ours open (a listening socket, the
  // database, a log file) while it sleeps, nor die with our session or
  // terminal, nor inherit a signal we block or ignore.
  auto spawned = spawn_process(args, SpawnOptions{SpawnGroup::kOwnSession, -1});
  if (!spawned)
    return err("cannot start the relaunch timer: " + std::system_category().message(spawned.error()));
  return due;
}

std::string format_due(LocalTime due) {
  const auto day = std::chrono::floor<std::chrono::days>(due);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss<Duration> tod(due - day);
  char head[40];
  std::snprintf(head, sizeof head, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                static_cast<int>(tod.seconds().count()));
  std::string out = head;
  const auto nanos = tod.subseconds().count();
  if (nanos == 0) return out;
  char frac[32];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1'000'000));
  } else if (nanos % 1'000 == 0) {
    std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1'000));
  } else {
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
  }
  return out + frac;
}

}  // namespace tlw::platform::relaunch
