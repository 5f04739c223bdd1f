// The command table: every command the page may invoke, with where it runs
// and its argument keys in the order its body takes them. One line each.
//
// To add a command: write the body in the source file of its group (a new
// file for a new group), declare it in bodies.hpp, and add its line here.
// A body that needs the application handle or the state takes `AppHandle&`
// or `AppState&` first; `Runs::Main` is only for bodies that never wait on
// the runtime lock, the network or the worker pool.

#include <vector>

#include "desktop/commands/bodies.hpp"
#include "desktop/commands/router.hpp"

namespace tlw::commands {

std::span<const Command> command_table() {
  static const std::vector<Command> kTable = {
      // The remaining commands answer "not found" until their bodies exist.
      command<hide_main>("hide_main", Runs::Main),
      command<open_task>("open_task", Runs::Main, "taskId"),
      command<set_autostart>("set_autostart", Runs::Main, "enabled"),
      command<default_notes>("default_notes", Runs::Main, "taskIds"),
      command<set_default_note>("set_default_note", Runs::Main, "taskId", "note"),
      command<request_screen_recording>("request_screen_recording", Runs::Main),
  };
  return kTable;
}

}  // namespace tlw::commands
