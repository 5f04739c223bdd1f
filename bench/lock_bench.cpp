// What the tick's screen-lock reading costs, once a second all day: asked
// in-process over one bus connection, and (for comparison) by starting
// loginctl for it, as the agent once did. Both ask the same stand-in logind
// on a private bus, which runs in a child process so that only the asking
// side's CPU time is counted: the process's own, and that of the loginctl
// children it waited for (RUSAGE_CHILDREN).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/lock.hpp"
#include "platform/spawn.hpp"
#include "tests/support/fake_logind.hpp"
#include "tests/support/private_bus.hpp"

namespace {

using tlw::LockState;
namespace lock = tlw::platform::lock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "lock_bench: %s\n", what);
  std::_Exit(1);
}

// The private bus and the stand-in logind (in a child process, forked before
// this process touches GLib), shared by every benchmark of the run.
struct Stage {
  tlw::test::PrivateBus bus;
  pid_t service = -1;
  int keep_alive = -1;  // the service lives until this pipe closes

  Stage() {
    if (!bus.start()) die(bus.failure().c_str());
    int ready[2];
    int life[2];
    if (::pipe(ready) != 0 || ::pipe(life) != 0) die("pipe");
    service = ::fork();
    if (service < 0) die("fork");
    if (service == 0) {
      ::close(ready[0]);
      ::close(life[1]);
      {
        tlw::test::FakeLogind logind(bus.address());
        logind.add_session("2", true);
        logind.set_self("2");
        const char ok = logind.start() ? 1 : 0;
        if (::write(ready[1], &ok, 1) != 1) std::_Exit(2);
        char c;
        while (::read(life[0], &c, 1) > 0) {
        }
      }
      std::_Exit(0);
    }
    ::close(ready[1]);
    ::close(life[0]);
    keep_alive = life[1];
    char ok = 0;
    if (::read(ready[0], &ok, 1) != 1 || ok != 1) die("the stand-in logind did not start");
    ::close(ready[0]);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    ::unsetenv("XDG_SESSION_ID");
  }
  ~Stage() {
    ::close(keep_alive);
    ::waitpid(service, nullptr, 0);
  }
};

Stage& stage() {
  static Stage s;
  return s;
}

double cpu_us(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// CPU time per reading, the process's own and its waited-for children's.
struct CpuMeter {
  rusage self0{}, children0{};
  CpuMeter() {
    ::getrusage(RUSAGE_SELF, &self0);
    ::getrusage(RUSAGE_CHILDREN, &children0);
  }
  void report(benchmark::State& state) const {
    rusage self1{}, children1{};
    ::getrusage(RUSAGE_SELF, &self1);
    ::getrusage(RUSAGE_CHILDREN, &children1);
    const auto n = static_cast<double>(state.iterations());
    const double own = (cpu_us(self1) - cpu_us(self0)) / n;
    const double child = (cpu_us(children1) - cpu_us(children0)) / n;
    state.counters["own_cpu_us"] = own;
    state.counters["child_cpu_us"] = child;
    state.counters["cpu_us"] = own + child;
    // Share of one core when read once a second.
    state.counters["core_pct_at_1Hz"] = (own + child) / 1e4;
  }
};

// loginctl show-session self -p LockedHint --value, its output read through
// a pipe and the child waited for.
LockState loginctl_once() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LockState::Unknown;
  auto pid = tlw::platform::spawn_process(
      {"loginctl", "show-session", lock::session_argument(), "-p", "LockedHint", "--value"},
      tlw::platform::SpawnOptions{tlw::platform::SpawnGroup::kOwnProcessGroup, fds[1]});
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  if (!pid) return LockState::Unknown;
  while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (out == "yes\n") return LockState::Locked;
  if (out == "no\n") return LockState::Unlocked;
  return LockState::Unknown;
}

void BM_LockStateByLoginctl(benchmark::State& state) {
  stage();
  // loginctl refuses to work on a machine not booted with systemd (such as
  // a container) before it reaches the bus: its cost is then a lower bound.
  if (loginctl_once() != LockState::Locked) state.SetLabel("loginctl gave no answer");
  CpuMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(loginctl_once());
  meter.report(state);
}
BENCHMARK(BM_LockStateByLoginctl)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

void BM_LockStateInProcess(benchmark::State& state) {
  stage();
  if (lock::state() != LockState::Locked) {
    state.SkipWithError("no answer from the stand-in logind");
    return;
  }
  CpuMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(lock::state());
  meter.report(state);
}
BENCHMARK(BM_LockStateInProcess)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A machine without a system bus: the reading answers Unknown from its
// pause between connection attempts.
void BM_LockStateWithoutBus(benchmark::State& state) {
  lock::Reader reader(
      lock::Reader::Options{"unix:path=/nonexistent/bus", lock::kTimeout, lock::kRetryPause});
  CpuMeter meter;
  for (auto _ : state) benchmark::DoNotOptimize(reader.state());
  meter.report(state);
}
BENCHMARK(BM_LockStateWithoutBus)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
