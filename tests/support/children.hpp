#pragma once

// A test program's body run in a child process, for programs that show web
// views in process and keep their storage in a temporary folder: the web
// views' helper processes end only after the process that made them, and
// still write to that storage as they end. Run this way, the program
// collects those helpers too (as their subreaper) and removes the folder
// only once they are gone.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace tlw::test {

// Runs `body` in a child process; its exit status once it has ended and,
// within `linger`, every process it left behind has ended too. Without a
// child process (fork failed) `body` runs here.
inline int run_and_outlive(const std::function<int()>& body,
                           std::chrono::milliseconds linger = std::chrono::seconds(30)) {
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t child = ::fork();
  if (child < 0) return body();
  if (child == 0) std::exit(body());
  int rc = 1;
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
  }
  if (ended == child) rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // What it left behind now has this process for parent.
  const auto deadline = std::chrono::steady_clock::now() + linger;
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid < 0 && errno == ECHILD) break;
    if (pid > 0) continue;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return rc;
}

}  // namespace tlw::test
