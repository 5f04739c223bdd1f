#pragma once

// The bodies of the page commands, one group per source file. A body's
// parameters are its context values and then its arguments, in table order
// (see command.hpp); table.cpp binds each to its name.

#include <optional>
#include <string>
#include <vector>

#include "desktop/commands/app.hpp"
#include "desktop/commands/command.hpp"

namespace tlw {
class AppState;
}

namespace tlw::commands {

// ---- autostart.cpp: start at login ------------------------------------------
Answer set_autostart(AppHandle& app, AppState& s, bool enabled);

// ---- notes.cpp: default notes, the task's page, the main window ----------
Answer default_notes(AppState& s, std::vector<std::string> task_ids);
Answer set_default_note(AppState& s, std::string task_id, std::string note);
Answer open_task(AppHandle& app, AppState& s, std::string task_id);
Answer hide_main(AppHandle& app);
Answer request_screen_recording();

}  // namespace tlw::commands
