// The command table: every command the page may invoke, with where it runs
// and its argument keys in the order its body takes them. One line each.
//
// To add a command: write the body in the source file of its group (a new
// file for a new group), declare it in bodies.hpp, and add its line here.
// A body that needs the application handle or the state takes `AppHandle&`
// or `AppState&` first; `Runs::Main` is only for bodies that never wait on
// the tracking lock, the network or the worker pool.

#include <vector>

#include "desktop/commands/bodies.hpp"
#include "desktop/commands/router.hpp"

namespace tlw::commands {

std::span<const Command> command_table() {
  static const std::vector<Command> kTable = {
      command<login>("login", Runs::Async, "request"),
      command<microsoft_login>("microsoft_login", Runs::Async, "workspace", "selectionCode",
                               "exchangeSecret"),
      command<logout>("logout", Runs::Async),
      command<app_status>("app_status", Runs::Async),
      command<list_tasks>("list_tasks", Runs::Async),
      command<start_task>("start_task", Runs::Async, "taskId", "comment"),
      command<stop_task>("stop_task", Runs::Async, "comment"),
      command<resume_tracking>("resume_tracking", Runs::Async),
      command<popup_state>("popup_state", Runs::Async),
      command<popup_action>("popup_action", Runs::Async, "action"),
      command<set_reminder>("set_reminder", Runs::Async, "minutes"),
      command<check_update>("check_update", Runs::Async),
      command<install_update>("install_update", Runs::Async),
      command<flush_now>("flush_now", Runs::Async),
      command<quit_app>("quit_app", Runs::Async, "comment"),
      command<exit_app>("exit_app", Runs::Async),
      command<restart_app>("restart_app", Runs::Main),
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
