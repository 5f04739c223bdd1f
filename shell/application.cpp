#include "shell/application.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "shell/environment.hpp"
#include "shell/error_dialog.hpp"
#include "shell/glib_log.hpp"
#include "shell/instance.hpp"
#include "shell/state.hpp"
#include "shell/view.hpp"
#include "shell/windows.hpp"

namespace tlw::shell {
namespace detail {
namespace {

Shell* g_shell = nullptr;

}  // namespace

void keep_gl_driver_out() {
  // WebKit links EGL, so it is loaded by now; nothing to do without it.
  void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (egl == nullptr) return;
  using QueryString = const char* (*)(void* display, int name);
  const auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
  if (query != nullptr) {
    const char* kept = std::getenv(kEglVendorDirs);
    const std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
    // EGL looks for its vendor libraries once, at its first use: here,
    // where it finds none, and never again in this process.
    ::setenv(kEglVendorDirs, "/dev/null", 1);
    constexpr int kEglExtensions = 0x3055;
    query(nullptr, kEglExtensions);
    if (saved) {
      ::setenv(kEglVendorDirs, saved->c_str(), 1);
    } else {
      ::unsetenv(kEglVendorDirs);
    }
  }
  ::dlclose(egl);
}

Shell* shell() { return g_shell; }
void set_shell(Shell* s) { g_shell = s; }

ProcessInfo& process_info() {
  // Never destroyed: restart() may read it from any thread at any time.
  static auto* info = new ProcessInfo();
  return *info;
}

int64_t ms_since_process_start() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields count from
  // the last ")". Field 22 is the start time in clock ticks since boot.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  size_t pos = close + 2;
  for (int field = 3; field < 22 && pos != std::string::npos; ++field) {
    pos = stat.find(' ', pos);
    if (pos != std::string::npos) ++pos;
  }
  if (pos == std::string::npos) return -1;
  const long long ticks = std::atoll(stat.c_str() + pos);
  const long hz = ::sysconf(_SC_CLK_TCK);
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const int64_t now_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  return now_ms - ticks * 1000 / (hz > 0 ? hz : 100);
}

}  // namespace detail

using detail::Shell;

struct Application::Impl {
  Shell shell;
  std::unique_ptr<InstanceGuard> guard;
  std::vector<guint> signal_sources;

  // A start that cannot go on: the text on the console and, with a display,
  // in the error dialog, whose closing ends the main loop. Answers whether
  // the dialog is up.
  static bool fail(Shell& s, const std::string& why) {
    const std::string shown = tell(s, why);
    s.exit_code = 1;
    s.failed = true;
    return detail::show_error_dialog(s, shown);
  }

  // The console's (and the log's) part of a failed start; answers the text
  // as shown.
  static std::string tell(const Shell& s, const std::string& why) {
    // The text quotes what the user or the system handed in (addresses,
    // paths, error messages): a line break in one must not start a line
    // of its own on the console. The log escapes the raw text itself.
    log::error(detail::kTarget, "[Shell] event=setup_failed", {{"error", why}});
    std::string shown = text::escape_controls(why);
    std::fprintf(stderr, "%s: start-up failed: %s\n", s.manifest->product_name.c_str(),
                 shown.c_str());
    return shown;
  }

  static Result<void, std::string> run_step(
      const std::function<Result<void, std::string>()>& step) {
    if (!step) return {};
    try {
      return step();
    } catch (const std::exception& e) {
      return err(std::string(e.what()));
    }
  }

  // Shows the manifest's windows, unless asked otherwise meanwhile, and
  // those asked for.
  static void go_live(Shell& s) {
    s.live = true;
    post([] {
      Shell* sh = detail::shell();
      if (sh == nullptr) return;
      for (const auto& config : sh->manifest->windows) {
        detail::WindowRec* w = detail::find_window(config.label);
        if (w != nullptr && config.visible && !w->visibility_requested) {
          w->show_when_live = true;
          w->focus_when_live = w->focus_when_live || config.focused;
        }
      }
      for (const auto& [label, w] : sh->windows) {
        if (!std::exchange(w->show_when_live, false)) continue;
        detail::show_now(*w, std::exchange(w->focus_when_live, false));
      }
    });
  }

  // The windows, then the setup step, before any window shows: a setup that
  // hid the main window (started hidden in the tray) leaves it without a
  // view from the start. Answers the failure's text.
  static std::optional<std::string> start(Shell& s) {
    for (const auto& w : s.manifest->windows) {
      if (auto ok = detail::create_window(s, w, /*defer_show=*/true); !ok) return ok.error();
    }
    if (auto ok = run_step(s.setup); !ok) return ok.error();
    // After the setup step: the web views' storage usually lies in the
    // application's data directory, which the setup step creates and whose
    // failure it reports in its own words. The agent runs from the setup
    // step on, so nothing after it may fail the start: a run set up half
    // would track with no end to deliver it.
    (void)detail::init_web_context(s);
    s.set_up = true;
    return std::nullopt;
  }

  // In the main loop (GLib's signal source), never in a signal handler.
  static gboolean on_signal(gpointer data) {
    const auto signo = static_cast<int>(reinterpret_cast<intptr_t>(data));
    log::info(detail::kTarget, "[Shell] event=signal", {{"signal", signo}});
    Shell* s = detail::shell();
    if (s == nullptr) return G_SOURCE_CONTINUE;
    if (s->failed) {
      // Only the error dialog is up; the exit code stays the failure's.
      detail::close_error_dialog(*s);
      return G_SOURCE_CONTINUE;
    }
    if (!s->set_up) return G_SOURCE_CONTINUE;
    if (++s->signals_seen > 1) end_at_once(128 + signo);
    if (s->terminate_hook) {
      s->terminate_hook(signo);
    } else {
      tlw::shell::exit(0);
    }
    return G_SOURCE_CONTINUE;
  }

  // Whoever sends a second termination signal wants the process gone now,
  // not after the first one's work: no clean-up beyond writing out the log.
  [[noreturn]] static void end_at_once(int code) {
    log::warn(detail::kTarget, "[Shell] event=exit_at_once", {{"code", code}});
    std::function<void()> before;
    {
      auto& info = detail::process_info();
      std::lock_guard lock(info.mutex);
      before = info.before_restart;
    }
    if (before) {
      try {
        before();
      } catch (...) {
        // Ending matters more than whatever the hook wanted.
      }
    }
    ::_exit(code);
  }

  void teardown() {
    for (guint id : signal_sources) g_source_remove(id);
    signal_sources.clear();
    detail::destroy_error_dialog(shell);
    // Tasks still queued are dropped here, on the main thread, before the
    // objects they refer to go away.
    main_dispatcher().close();
    detail::destroy_all_trays(shell);
    detail::destroy_all_windows(shell);
    if (shell.settings != nullptr) g_object_unref(shell.settings);
    if (shell.context != nullptr) g_object_unref(shell.context);
    if (shell.icon != nullptr) g_object_unref(shell.icon);
    shell.settings = nullptr;
    shell.context = nullptr;
    shell.icon = nullptr;
    guard.reset();
  }
};

Application::Application(const Manifest& manifest, AppOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->shell.manifest = &manifest;
  impl_->shell.options = std::move(options);
  // Now, before GTK, WebKit or any other thread reads the environment.
  for (const auto& e : kShellEnv) ::setenv(e.name, e.value, 0);
  if (!impl_->shell.options.hardware_acceleration) {
    for (const auto& e : kSoftwareDrawingEnv) ::setenv(e.name, e.value, 0);
    detail::keep_gl_driver_out();
  }
  detail::set_shell(&impl_->shell);
  forward_glib_logs();
  main_dispatcher().attach(nullptr, std::this_thread::get_id());
  auto& info = detail::process_info();
  std::lock_guard lock(info.mutex);
  info.manifest = &manifest;
  std::error_code ec;
  // Kept from the start: after an update replaced the file, a restart must
  // run the new program at the same path, not the one still mapped.
  info.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The login entry names the program by the same path: once a package
  // upgrade has replaced the file, the kernel reports the running one as
  // "<path> (deleted)", which no login would find.
  const auto entry_exe = current_executable();
  info.autostart.emplace(manifest.package_name, impl_->shell.options.autostart_args,
                         entry_exe ? *entry_exe : std::filesystem::path());
}

Application::~Application() {
  impl_->teardown();
  detail::set_shell(nullptr);
}

void Application::on_prepare(std::function<Result<void, std::string>()> prepare) {
  impl_->shell.prepare = std::move(prepare);
}

void Application::on_check_without_display(std::function<Result<void, std::string>()> check) {
  impl_->shell.check_without_display = std::move(check);
}

void Application::on_setup(std::function<Result<void, std::string>()> setup) {
  impl_->shell.setup = std::move(setup);
}

void Application::on_second_instance(
    std::function<void(std::vector<std::string>, std::string)> fn) {
  impl_->shell.second_instance = std::move(fn);
}

void Application::on_close_requested(std::function<bool(const std::string&)> fn) {
  impl_->shell.close_hook = std::move(fn);
}

void Application::on_invoke(InvokeHandler handler) { impl_->shell.invoke = std::move(handler); }

void Application::on_terminate(std::function<void(int signo)> fn) {
  impl_->shell.terminate_hook = std::move(fn);
}

void Application::on_before_restart(std::function<void()> fn) {
  auto& info = detail::process_info();
  std::lock_guard lock(info.mutex);
  info.before_restart = std::move(fn);
}

int Application::run(int argc, char** argv) {
  Shell& s = impl_->shell;
  {
    auto& info = detail::process_info();
    std::lock_guard lock(info.mutex);
    info.argv.assign(argv, argv + argc);
  }
  if (s.options.single_instance) {
    const std::vector<std::string> args(argc > 1 ? argv + 1 : argv + argc, argv + argc);
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    impl_->guard = std::make_unique<InstanceGuard>(
        s.manifest->identifier, args, cwd, [](std::vector<std::string> a, std::string dir) {
          post([a = std::move(a), dir = std::move(dir)]() mutable {
            Shell* sh = detail::shell();
            if (sh != nullptr && sh->failed) return detail::present_error_dialog(*sh);
            if (sh != nullptr && sh->second_instance)
              sh->second_instance(std::move(a), std::move(dir));
          });
        });
    switch (impl_->guard->role()) {
      case InstanceGuard::Role::Forwarded:
        log::info(detail::kTarget, "[Shell] event=handed_to_running_instance");
        return 0;
      case InstanceGuard::Role::Failed:
        log::error(detail::kTarget, "[Shell] event=running_instance_unreachable",
                   {{"error", impl_->guard->detail()}});
        std::fprintf(stderr, "%s is already running but did not answer: %s\n",
                     s.manifest->product_name.c_str(),
                     text::escape_controls(impl_->guard->detail()).c_str());
        return 1;
      case InstanceGuard::Role::Alone:
        log::info(detail::kTarget, "[Shell] event=no_single_instance",
                  {{"error", impl_->guard->detail()}});
        break;
      case InstanceGuard::Role::Primary: break;
    }
  }
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    log::error(detail::kTarget, "[Shell] event=no_display");
    // A start that the prepare step would refuse says why, as the dialog
    // would have: that is what the user has to put right.
    if (auto ok = Impl::run_step(s.check_without_display); !ok) {
      (void)Impl::tell(s, ok.error());
      return 1;
    }
    std::fprintf(stderr, "error while running %s desktop: cannot open the display\n",
                 s.manifest->product_name.c_str());
    return 1;
  }
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    impl_->signal_sources.push_back(g_unix_signal_add(
        signo, &Impl::on_signal, reinterpret_cast<gpointer>(static_cast<intptr_t>(signo))));
  }
  if (!s.manifest->default_icon.pixels.empty())
    s.icon = detail::pixbuf_of(s.manifest->default_icon);
  // The agent does not register with the desktop session as a
  // GtkApplication: without a session manager on the bus (GNOME's or
  // Xfce's), GTK 3 would read the desktop portal's Inhibit properties in a
  // call that blocks the main loop, and starts the portal for it when it is
  // not running. A portal slow to start or to answer, one that never takes
  // its name, or one that fails late would hold the tray, tracking, signals
  // and tray commands as long as that takes, up to D-Bus's 25 s, and a
  // second time for a portal that failed. What registering gives, the
  // windows get without it: single instance is ours (InstanceGuard), the
  // desktop finds the windows' entry by the application id they carry
  // (create_window), and neither the session manager's registration nor
  // the inhibit calls that the portal serves are used.
  const auto refuse = [&](const std::string& why) {
    if (Impl::fail(s, why)) gtk_main();
    impl_->teardown();
    return s.exit_code;
  };
  if (auto ok = Impl::run_step(s.prepare); !ok) return refuse(ok.error());
  if (auto why = Impl::start(s)) return refuse(*why);
  Impl::go_live(s);
  // Nothing but exit() ends the loop, also while every window is hidden.
  if (!s.exiting) gtk_main();
  impl_->teardown();
  return s.exit_code;
}

void exit(int code) {
  post([code] {
    Shell* s = detail::shell();
    if (s == nullptr) return;
    // The exit code stays the failure's.
    if (s->failed) return detail::close_error_dialog(*s);
    s->exit_code = code;
    s->exiting = true;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

namespace {

// Marks every descriptor above the standard ones close-on-exec, so the new
// process starts without the old one's sockets, pipes and files.
void close_on_exec_all() {
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void restart() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) {
    // Another thread is already replacing the process.
    for (;;) ::pause();
  }
  auto& info = detail::process_info();
  std::vector<std::string> argv;
  std::filesystem::path exe;
  std::function<void()> before;
  {
    std::lock_guard lock(info.mutex);
    argv = info.argv;
    exe = info.exe;
    before = info.before_restart;
  }
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && appimage[0] != '\0')
    exe = appimage;
  log::warn(detail::kTarget, "[Shell] event=restart");
  if (before) {
    try {
      before();
    } catch (...) {
      // Restarting matters more than whatever the hook wanted.
    }
  }
  release_instance_name();
  if (argv.empty()) argv.push_back(exe.string());
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  // The caller may be a thread that blocks signals; the new program must
  // not inherit that mask.
  sigset_t none;
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  close_on_exec_all();
  ::execv(exe.c_str(), args.data());
  const std::string why = std::strerror(errno);
  log::error(detail::kTarget, "[Shell] event=restart_failed", {{"error", why}});
  if (before) {
    try {
      before();
    } catch (...) {
    }
  }
  ::_exit(1);
}

const Manifest& manifest() {
  auto& info = detail::process_info();
  std::lock_guard lock(info.mutex);
  return *info.manifest;
}

std::vector<std::string> arguments() {
  auto& info = detail::process_info();
  std::lock_guard lock(info.mutex);
  return info.argv;
}

const Autostart& autostart() {
  auto& info = detail::process_info();
  std::lock_guard lock(info.mutex);
  if (!info.autostart) info.autostart.emplace("app", std::vector<std::string>{});
  return *info.autostart;
}

std::filesystem::path app_data_dir(const Manifest& m) {
  return std::filesystem::path(g_get_user_data_dir()) / m.identifier;
}

}  // namespace tlw::shell
