#pragma once

// The dialog a start-up failure is shown in. An agent started from the
// applications menu or at login has no console anyone reads: without it,
// a failed start would look like an agent quietly at work in the tray.

#include <string>

#include "shell/state.hpp"

namespace tlw::shell::detail {

// Shows `text` in a small error dialog titled with the product name, on the
// main thread; closing it (its button, Escape, the window manager) ends the
// main loop: the application's, or without one (a failed prepare step) the
// plain GTK main loop the caller runs. False, with nothing shown, when no
// display is open.
bool show_error_dialog(Shell& s, const std::string& text);
// Brings the dialog forward again (a later launch of the program).
void present_error_dialog(Shell& s);
void destroy_error_dialog(Shell& s);
// Closes the dialog, if up, and ends the main loop that holds it.
void close_error_dialog(Shell& s);

}  // namespace tlw::shell::detail
