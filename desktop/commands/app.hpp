#pragma once

// The application handle a page command reaches the desktop through: the
// windows, page events and the process's exit (the Ui), the URL opener,
// start at login, the self-updater's settings, the restart that never
// returns, and the delayed relaunch after a quit. It exists from the start,
// before the application state is registered, so the window commands work
// without it. The agent uses ShellAppHandle; tests a
// fake that records what was asked.
//
// Every operation may be called from any thread and returns without waiting
// for the main thread (schedule_relaunch starts a process and blocks while
// it does: call it on the blocking pool).

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/ui.hpp"
#include "desktop/updater.hpp"
#include "platform/relaunch.hpp"
#include "shell/updater.hpp"

namespace tlw::commands {

// What the update commands use of the self-updater.
struct UpdaterSetup {
  // The manifest's: the public key packages must verify against, and
  // whether the signature must name the announced version.
  shell::UpdaterSettings settings;
  // How the package is downloaded (headers, time-outs, trusted authorities).
  shell::UpdaterOptions download;
  // How the installation's own update check connects.
  updater::CheckOptions check;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The same Ui the application state holds.
  virtual Ui& ui() = 0;
  // Opens an http(s) address in the user's default browser; no command
  // shell is involved and the browser is not waited for.
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
  // Whether the start-at-login entry is there and switched on.
  virtual Result<bool, std::string> autostart_enabled() = 0;
  virtual Result<void, std::string> set_autostart(bool enabled) = 0;
  virtual UpdaterSetup updater() = 0;

  // Replaces the process by a new one of the same program (see
  // shell::restart); never returns.
  [[noreturn]] virtual void restart() = 0;
  // Starts the agent again after `delay`, from a process that outlives this
  // one; answers when it is due (platform::relaunch::schedule).
  virtual Result<platform::relaunch::LocalTime, std::string> schedule_relaunch(Duration delay) = 0;
};

// The running agent's handle: the shell's opener, start-at-login entry,
// manifest and restart.
class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(std::shared_ptr<Ui> ui) : ui_(std::move(ui)) {}

  Ui& ui() override { return *ui_; }
  Result<void, std::string> open_url(std::string_view url) override;
  Result<bool, std::string> autostart_enabled() override;
  Result<void, std::string> set_autostart(bool enabled) override;
  UpdaterSetup updater() override;
  [[noreturn]] void restart() override;
  Result<platform::relaunch::LocalTime, std::string> schedule_relaunch(Duration delay) override;

 private:
  std::shared_ptr<Ui> ui_;
};

}  // namespace tlw::commands
