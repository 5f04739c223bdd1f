/*
 * Shows a start-up failure in a modal GTK message dialog kept in Shell::error_dialog. Any response
 * closes it through the current shell and quits the GTK main loop if one runs.
 */
#include "shell/error_dialog.hpp"

namespace tlw::shell::detail {
namespace {

// The signal data is unused; the shell is looked up again, and nothing happens once it is gone.
void on_response(GtkDialog*, gint, gpointer) {
  Shell* s = shell();
  if (s != nullptr) close_error_dialog(*s);
}

}  // namespace

bool show_error_dialog(Shell& s, const std::string& text) {
  // Without a display, GTK cannot create the dialog.
  if (gdk_display_get_default() == nullptr) return false;
  const std::string& product = s.manifest->product_name;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                             "%s could not start", product.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), product.c_str());
  if (s.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(dialog), s.icon);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // At login it comes up among other windows starting; it must not end up
  // hidden behind them.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_urgency_hint(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_response), nullptr);
  s.error_dialog = dialog;
  gtk_widget_show(dialog);
  return true;
}

void present_error_dialog(Shell& s) {
  if (s.error_dialog != nullptr) gtk_window_present(GTK_WINDOW(s.error_dialog));
}

void destroy_error_dialog(Shell& s) {
  if (s.error_dialog == nullptr) return;
  GtkWidget* dialog = s.error_dialog;
  // Cleared before destroying, so a response during destruction finds no dialog and does not
  // destroy it twice.
  s.error_dialog = nullptr;
  gtk_widget_destroy(dialog);
}

void close_error_dialog(Shell& s) {
  destroy_error_dialog(s);
  if (gtk_main_level() > 0) gtk_main_quit();
}

}  // namespace tlw::shell::detail
