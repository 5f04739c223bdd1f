#pragma once

// Real display servers for the capture suites and the capture benchmark:
// a private Xvfb, a headless sway (run as an unprivileged user, since it
// refuses root), and small helpers to run X11 tools and decode JPEG.
// Header-only so that the benchmark build, which has no test support
// library, can use it too.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tlw::test::display {

using namespace std::chrono_literals;

inline bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The current environment with some variables replaced (value) or removed
// (nullopt).
inline std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) out.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

// A child process in a process group of its own, so that it can be ended
// together with whatever it starts (sway starts swaybg).
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { stop(); }

  // `extra_fd`: a descriptor handed to the child under the number
  // `extra_fd_target` (for -displayfd). Output goes to `log_path`.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& log_path, int extra_fd = -1, int extra_fd_target = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, extra_fd_target);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }

  // True while the child has not exited.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = status;
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Waits for the child to exit by itself; answers its exit code, or -1.
  int wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        return -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return exit_status_ && WIFEXITED(*exit_status_) ? WEXITSTATUS(*exit_status_) : -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    if (pid_ > 0) {
      ::kill(-group, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    // Whatever the child left in its group (swaybg) goes too.
    ::kill(-group, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Runs a program to its end; answers its exit code (-1 when it could not
// run or did not finish in time).
inline int run(const std::vector<std::string>& argv,
               const std::map<std::string, std::optional<std::string>>& env,
               std::chrono::milliseconds timeout = 30s) {
  Process p;
  if (!p.start(argv, environment_with(env), "/dev/null")) return -1;
  return p.wait_exit(timeout);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A private scratch directory, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tlw-display-XXXXXX").string();
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A private X server started with -displayfd: the display number is
// chosen by the server, so suites can run in parallel.
class XServer {
 public:
  XServer() = default;
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

  // Runs an X client (xsetroot, xrandr) against this server.
  int client(const std::vector<std::string>& argv) const {
    return run(argv, {{"DISPLAY", display_}});
  }

 protected:
  // `argv`: the server and its arguments, without -displayfd.
  bool start_server(std::vector<std::string> argv, const std::vector<std::string>& env) {
    if (!program_exists(argv.front())) {
      failure_ = argv.front() + " is not installed";
      return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    argv.insert(argv.begin() + 1, {"-displayfd", "200"});
    const std::string log = (dir_.path() / "server.log").string();
    const bool started = server_.start(argv, env, log, fds[1], 200);
    ::close(fds[1]);
    std::string number;
    if (started) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (number.find('\n') == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 200) <= 0) continue;
        char buf[32];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      failure_ = argv.front() + " did not start: " + read_file(log);
      server_.stop();
      return false;
    }
    // Appended: GCC 12 at -O3 reports a false -Wrestrict for ":" + string.
    std::string display = ":";
    display.append(number, 0, number.find('\n'));
    display_ = std::move(display);
    return true;
  }

 private:
  ScratchDir dir_;
  Process server_;
  std::string display_;
  std::string failure_;
};

class Xvfb : public XServer {
 public:
  // `extra`: further server arguments (such as "-extension", "MIT-SHM").
  bool start(std::uint32_t width, std::uint32_t height,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{
        "Xvfb",      "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp",     "-noreset"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return start_server(argv, environment_with({}));
  }
};

// A headless sway with its own runtime directory, run as "nobody" when the
// tests run as root (sway refuses root).
class Sway {
 public:
  Sway() = default;
  Sway(const Sway&) = delete;
  Sway& operator=(const Sway&) = delete;

  bool start(int outputs, const std::string& config) {
    if (!program_exists("sway")) {
      failure_ = "sway is not installed";
      return false;
    }
    const bool root = ::geteuid() == 0;
    if (root && !program_exists("setpriv")) {
      failure_ = "setpriv is not installed";
      return false;
    }
    runtime_ = dir_.path() / "run";
    std::filesystem::create_directory(runtime_);
    std::ofstream(runtime_ / "config") << "xwayland disable\n" << config;
    const std::string log = (runtime_ / "sway.log").string();
    std::ofstream(log).flush();
    if (root) {
      // The scratch directory is the test's own (0700); the user of the
      // compositor owns only the runtime directory inside it.
      ::chmod(dir_.path().c_str(), 0711);
      for (const auto& p : {runtime_, runtime_ / "config", std::filesystem::path(log)}) {
        if (::chown(p.c_str(), kNobody, kNobody) != 0) {
          failure_ = "cannot hand the runtime directory to the compositor's user";
          return false;
        }
      }
    }
    ::chmod(runtime_.c_str(), 0700);

    std::vector<std::string> argv;
    if (root) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.insert(argv.end(), {"sway", "-c", (runtime_ / "config").string()});
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin",
                                 "HOME=" + runtime_.string(),
                                 "XDG_RUNTIME_DIR=" + runtime_.string(),
                                 "WLR_BACKENDS=headless",
                                 "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs),
                                 "WLR_LIBINPUT_NO_DEVICES=1",
                                 "WLR_RENDERER=pixman"};
    if (!compositor_.start(argv, env, log)) {
      failure_ = "cannot start sway";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("wayland-", 0) == 0 && entry.is_socket()) socket_ = name;
      }
      if (!socket_.empty() && program_exists("swaymsg") && ipc_ready()) return true;
      if (!socket_.empty() && !program_exists("swaymsg")) return true;
      if (!compositor_.running()) break;
      std::this_thread::sleep_for(50ms);
    }
    failure_ = "sway did not start: " + read_file(log);
    compositor_.stop();
    socket_.clear();
    return false;
  }

  const std::string& failure() const { return failure_; }
  const std::filesystem::path& runtime_dir() const { return runtime_; }
  const std::string& socket() const { return socket_; }

  // Runs a Wayland client (grim) against this compositor.
  int client(const std::vector<std::string>& argv) const {
    return run(argv, {{"XDG_RUNTIME_DIR", runtime_.string()}, {"WAYLAND_DISPLAY", socket_}});
  }

 private:
  static constexpr uid_t kNobody = 65534;

  bool ipc_ready() const {
    std::string ipc;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path().string();
    }
    if (ipc.empty()) return false;
    return run({"swaymsg", "-s", ipc, "-t", "get_outputs"}, {}) == 0;
  }

  ScratchDir dir_;
  std::filesystem::path runtime_;
  Process compositor_;
  std::string socket_;
  std::string failure_;
};

// A rootless Xwayland on a compositor, as a Wayland desktop runs one for
// its X11 programs: its root window shows none of the desktop.
class Xwayland : public XServer {
 public:
  bool start(const Sway& sway) {
    return start_server({"Xwayland", "-rootless", "-nolisten", "tcp", "-noreset"},
                        environment_with({{"XDG_RUNTIME_DIR", sway.runtime_dir().string()},
                                          {"WAYLAND_DISPLAY", sway.socket()},
                                          {"DISPLAY", std::nullopt}}));
  }
};

// A decoded JPEG as packed RGB.
struct Picture {
  int width = 0;
  int height = 0;
  int subsampling = -1;
  std::vector<std::uint8_t> rgb;

  struct Rgb {
    int r, g, b;
  };
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                           static_cast<std::size_t>(x)) *
                          3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
  // Within a JPEG's error of the expected colour.
  bool near(int x, int y, Rgb want, int tolerance = 12) const {
    const Rgb got = at(x, y);
    return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
           std::abs(got.b - want.b) <= tolerance;
  }
};

inline std::optional<Picture> decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return std::nullopt;
  Picture p;
  int colorspace = 0;
  std::optional<Picture> out;
  if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &p.width, &p.height, &p.subsampling,
                          &colorspace) == 0) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3);
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), p.rgb.data(), p.width, 0, p.height,
                      TJPF_RGB, 0) == 0) {
      out = std::move(p);
    }
  }
  tjDestroy(handle);
  return out;
}

inline std::string describe(const Picture::Rgb& c) {
  return "(" + std::to_string(c.r) + ", " + std::to_string(c.g) + ", " + std::to_string(c.b) + ")";
}

}  // namespace tlw::test::display

// Expects the picture's pixel at x, y to be near the colour `want`, and names
// the colour found when it is not.
#define EXPECT_COLOUR(picture, x, y, want)      \
  EXPECT_TRUE((picture).near((x), (y), (want))) \
      << "at " << (x) << "," << (y) << ": " << ::tlw::test::display::describe((picture).at((x), (y)))
