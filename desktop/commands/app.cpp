/*
 * Implements the running agent's AppHandle by forwarding each operation to the shell's opener,
 * start-at-login entry and manifest, to platform::relaunch, and to the Ui it holds by shared
 * pointer.
 */
#include "desktop/commands/app.hpp"

#include <cstdlib>

#include "shell/application.hpp"
#include "shell/opener.hpp"

namespace tlw::commands {

Result<void, std::string> ShellAppHandle::open_url(std::string_view url) {
  return shell::open_url(url);
}

Result<bool, std::string> ShellAppHandle::autostart_enabled() {
  return shell::autostart().is_enabled();
}

Result<void, std::string> ShellAppHandle::set_autostart(bool enabled) {
  return enabled ? shell::autostart().enable() : shell::autostart().disable();
}

// Only the manifest's updater settings are filled; the download and check options stay
// default-constructed.
UpdaterSetup ShellAppHandle::updater() { return UpdaterSetup{shell::manifest().updater, {}, {}}; }

void ShellAppHandle::restart() {
  // The agent's Ui writes out the log and replaces the process.
  ui_->restart();
  // Reached only if the Ui's restart returns, so that this method still never returns.
  std::abort();
}

Result<platform::relaunch::LocalTime, std::string> ShellAppHandle::schedule_relaunch(
    Duration delay) {
  return platform::relaunch::schedule(delay);
}

}  // namespace tlw::commands
