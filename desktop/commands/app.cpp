#include "desktop/commands/app.hpp"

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

}  // namespace tlw::commands
