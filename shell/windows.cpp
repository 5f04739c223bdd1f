// The windows: their records on the main thread, and the window operations
// that other threads call, each handing its work to the main thread.

#include "shell/windows.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include "shell/state.hpp"
#include "shell/view.hpp"

// Last: X11's headers define macros (None, Status, ...) that other headers
// would trip over.
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace tlw::shell {
namespace detail {
namespace {

// Answers GTK's delete-event, where FALSE lets GTK go on to destroy the window and TRUE keeps it.
// With no shell or no close hook the window closes. Otherwise the hook's true lets it close and
// its false keeps it open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const Shell* s = shell();
  if (s == nullptr || !s->close_hook) return FALSE;
  // The hook's destroy would run on_destroy, which erases the record from s->windows and frees it,
  // so `rec->label` could not be read after the call.
  const std::string label = rec->label;  // the hook may destroy the window
  return s->close_hook(label) ? FALSE : TRUE;
}

// show_now calls attach_view itself before gtk_widget_show emits "show", so on that path
// attach_view runs a second time here for the same record.
void on_show(GtkWidget*, gpointer data) {
  // The shell's own ways of showing create the view first, so that the
  // window is sized with it; this catches any other.
  attach_view(*static_cast<WindowRec*>(data));
}

// GTK hides a widget while destroying it, so "hide" also fires during destruction. Detaching is
// left to on_destroy there, which also unhooks the handlers and drops the record.
void on_hide(GtkWidget* window, gpointer data) {
  if (gtk_widget_in_destruction(window) != FALSE) return;  // on_destroy follows
  detach_view(*static_cast<WindowRec*>(data));
}

// The desktop finds a window's entry (its name, its icon, its place in the
// dock) by the application id the window carries, as GTK gives it to the
// windows of an application registered with the session (this one is not:
// see Application::run).
void carry_application_id(GtkWidget* window, gpointer) {
  // Runs on "realize", once the GdkWindow exists, and is connected with null data, so the
  // identifier comes from the shell's manifest. An identifier GIO would reject as an application
  // id sets nothing.
  const Shell* s = shell();
  if (s == nullptr) return;
  const char* id = s->manifest->identifier.c_str();
  if (g_application_id_is_valid(id) == FALSE) return;
  GdkWindow* own = gtk_widget_get_window(window);
#ifdef GDK_WINDOWING_X11
  // The checks are made at run time because a build may carry both backends while only one is in
  // use. X11 gets a window property, and Wayland gets the id with every other D-Bus path left
  // null.
  if (GDK_IS_X11_WINDOW(own)) gdk_x11_window_set_utf8_property(own, "_GTK_APPLICATION_ID", id);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_WINDOW(own)) {
    gdk_wayland_window_set_dbus_properties_libgtk_only(own, id, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr);
  }
#endif
}

// The record is owned by s->windows until the erase at the end, which frees it, so nothing may
// touch `rec` after that. The disconnect comes first so that no later signal reaches the freed
// record.
void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  detach_view(*rec);
  g_signal_handlers_disconnect_by_data(rec->window, rec);
  if (Shell* s = shell()) {
    const auto it = s->windows.find(rec->label);
    // The entry is erased only while it still holds this very record.
    if (it != s->windows.end() && it->second.get() == rec) s->windows.erase(it);
  }
}

}  // namespace

WindowRec* find_window(std::string_view label) {
  Shell* s = shell();
  if (s == nullptr) return nullptr;
  const auto it = s->windows.find(label);
  return it == s->windows.end() ? nullptr : it->second.get();
}

// An empty or duplicate label fails before anything is built. The handlers get rec.get(), which
// stays valid after the move into the map because the unique_ptr keeps the same object.
Result<void, std::string> create_window(Shell& s, const WindowConfig& c, bool defer_show) {
  if (c.label.empty()) return err(std::string("a window needs a label"));
  if (s.windows.count(c.label) != 0) return err("a window labelled `" + c.label + "` exists");
  auto rec = std::make_unique<WindowRec>();
  rec->label = c.label;
  rec->config = c;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  g_signal_connect(win, "realize", G_CALLBACK(carry_application_id), nullptr);
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), c.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), c.width, c.height);
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable ? TRUE : FALSE);
  // Hints are set when at least one minimum is given, and the other one is 0. For example,
  // min_width 400 alone gives a minimum of 400 by 0.
  if (c.min_width || c.min_height) {
    GdkGeometry hints{};
    hints.min_width = c.min_width.value_or(0);
    hints.min_height = c.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // A position needs both coordinates; x without y is ignored and the window is centred.
  if (c.x && c.y) {
    gtk_window_move(GTK_WINDOW(win), *c.x, *c.y);
  } else {
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(GTK_WINDOW(win), c.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar ? TRUE : FALSE);
  // The skip_taskbar flag sets both the taskbar hint and the pager hint.
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), c.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focused ? TRUE : FALSE);
  if (s.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(win), s.icon);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(win, "show", G_CALLBACK(on_show), rec.get());
  g_signal_connect(win, "hide", G_CALLBACK(on_hide), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), rec.get());

  // The pointer is taken before the move, because `rec` is empty after it.
  WindowRec* w = rec.get();
  s.windows.emplace(c.label, std::move(rec));
  // With defer_show the caller shows the window itself later; open_window leaves it false.
  if (c.visible && !defer_show) show_now(*w, c.focused);
  return {};
}

// Before the shell is live the request is only recorded. The focus flag is ORed, so show(false)
// then focus(true), or the reverse, both leave focus_when_live true. With no shell at all the
// window is shown at once.
void show_now(WindowRec& w, bool focus) {
  Shell* s = shell();
  if (s != nullptr && !s->live) {
    w.show_when_live = true;
    w.focus_when_live = w.focus_when_live || focus;
    return;
  }
  attach_view(w);
  // The saved position is applied only to a hidden window, so a visible one is never moved by a
  // later show.
  if (w.hidden_at && gtk_widget_get_visible(w.window) == FALSE) {
    gtk_window_move(GTK_WINDOW(w.window), w.hidden_at->first, w.hidden_at->second);
  }
  if (focus) {
    // present both maps and raises the window; keyboard focus then goes to the view when there is
    // one.
    gtk_window_present(GTK_WINDOW(w.window));
    if (w.view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  } else {
    gtk_widget_show(w.window);
  }
}

// Clearing the pending flags keeps a window hidden before the shell went live from appearing when
// it does. An already hidden window returns early, so the position saved at its first hide
// survives.
void hide_now(WindowRec& w) {
  w.show_when_live = false;
  w.focus_when_live = false;
  if (gtk_widget_get_visible(w.window) == FALSE) return;
  int x = 0;
  int y = 0;
  // The position is read while the window is still mapped; show_now moves it back there.
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  w.hidden_at.emplace(x, y);
  gtk_widget_hide(w.window);
}

void destroy_all_windows(Shell& s) {
  std::vector<GtkWidget*> all;
  for (auto& [label, w] : s.windows) all.push_back(w->window);
  for (GtkWidget* w : all) gtk_widget_destroy(w);
  s.windows.clear();
}

}  // namespace detail

using detail::ask_window;
using detail::WindowRec;
using detail::with_window;

Result<void, std::string> open_window(const WindowConfig& config) {
  // The result starts as this error and stays so when the closure finds no shell. invoke_sync
  // waits, so capturing by reference is sound.
  Result<void, std::string> result = err(std::string("the shell is not running"));
  invoke_sync([&] {
    if (detail::Shell* s = detail::shell()) result = detail::create_window(*s, config);
  });
  return result;
}

void show_window(std::string_view label) {
  // These calls post and return at once; the flag is set on the main thread just before the window
  // is shown or hidden.
  with_window(label, [](WindowRec& w) {
    w.visibility_requested = true;
    detail::show_now(w, false);
  });
}

void hide_window(std::string_view label) {
  with_window(label, [](WindowRec& w) {
    w.visibility_requested = true;
    detail::hide_now(w);
  });
}

void unminimize_window(std::string_view label) {
  // Unlike show and focus, this leaves visibility_requested alone.
  with_window(label, [](WindowRec& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

void focus_window(std::string_view label) {
  with_window(label, [](WindowRec& w) {
    w.visibility_requested = true;
    detail::show_now(w, true);
  });
}

void close_window(std::string_view label) {
  // gtk_widget_destroy emits no delete-event, so closing from here bypasses the close hook.
  with_window(label, [](WindowRec& w) { gtk_widget_destroy(w.window); });
}

bool window_exists(std::string_view label) {
  // This is true only when the record is found on the main thread at the moment the question is
  // run.
  return ask_window(label, false, [](WindowRec&) { return true; });
}

bool window_visible(std::string_view label) {
  return ask_window(label, false,
                    [](WindowRec& w) { return gtk_widget_get_visible(w.window) != FALSE; });
}

std::optional<MonitorGeometry> primary_monitor(std::string_view label) {
  return ask_window(
      label, std::optional<MonitorGeometry>{}, [](WindowRec& w) -> std::optional<MonitorGeometry> {
        GdkDisplay* display = gtk_widget_get_display(w.window);
        if (display == nullptr) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // With no primary monitor the first one is used. Geometry is in logical pixels, scaled to
        // device pixels: a 1920 by 1080 monitor at scale 2 gives 3840 by 2160 with scale 2. A
        // scale below 1 is taken as 1.
        if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
          monitor = gdk_display_get_monitor(display, 0);
        }
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle r{};
        gdk_monitor_get_geometry(monitor, &r);
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        return MonitorGeometry{r.x * scale, r.y * scale, r.width * scale, r.height * scale, scale};
      });
}

}  // namespace tlw::shell
