#pragma once

// Start at login: a desktop entry in the user's autostart directory
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart) that starts the
// executable with the registered launch arguments. Usable from any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tlw::shell {

class Autostart {
 public:
  // `app_name` names the entry ("<app_name>.desktop") and its Name key. The
  // executable is the one in $APPIMAGE when set, else the running one.
  Autostart(std::string app_name, std::vector<std::string> args);
  Autostart(std::string app_name, std::vector<std::string> args, std::filesystem::path exe);

  Result<void, std::string> enable() const;
  // Removing an entry that does not exist succeeds.
  Result<void, std::string> disable() const;
  // An entry exists and is not switched off (Hidden=true, or the desktop's
  // own X-GNOME-Autostart-enabled=false).
  Result<bool, std::string> is_enabled() const;

  Result<std::filesystem::path, std::string> entry_path() const;
  // The entry's text for the current executable.
  Result<std::string, std::string> entry_text() const;

 private:
  Result<std::filesystem::path, std::string> executable() const;

  std::string name_;
  std::vector<std::string> args_;
  std::filesystem::path exe_;  // empty: resolved at each call
};

// The value of an Exec key for this argument vector: arguments quoted where
// the Desktop Entry rules require it, "%" doubled, and the result escaped as
// a string value.
std::string desktop_exec_value(const std::vector<std::string>& argv);
// Escapes a string value (backslash, line breaks, tabs, a leading blank).
std::string desktop_string_value(std::string_view text);

// The running executable: $APPIMAGE when set and not empty, else the target
// of /proc/self/exe.
Result<std::filesystem::path, std::string> current_executable();

}  // namespace tlw::shell
