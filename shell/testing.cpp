// The page and window hooks of shell/testing.hpp (the tray's are in
// tray.cpp, beside the tray they reach into).

#include "shell/testing.hpp"

#include <future>
#include <memory>

#include "shell/state.hpp"
#include "shell/windows.hpp"

namespace tlw::shell {

using detail::ask_window;
using detail::WindowRec;
using detail::with_window;

namespace testing {
namespace {

// The promise lives on the heap because it is handed to WebKit as raw callback data and must
// outlive evaluate's wait.
struct Evaluation {
  std::promise<Result<json::Value, std::string>> promise;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  // The callback takes ownership back, so the holder is deleted on every return; set_value still
  // works after evaluate stops waiting, since the shared state lives on with the promise.
  std::unique_ptr<Evaluation> eval(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    eval->promise.set_value(err(std::string(error != nullptr ? error->message : "no result")));
    g_clear_error(&error);
    return;
  }
  // undefined, or a value that gives no JSON text, answers null.
  char* text = jsc_value_is_undefined(value) != FALSE ? nullptr : jsc_value_to_json(value, 0);
  g_object_unref(value);
  if (text == nullptr) {
    eval->promise.set_value(json::Value(nullptr));
    return;
  }
  auto parsed = json::parse(text);
  g_free(text);
  if (parsed) {
    eval->promise.set_value(std::move(*parsed));
  } else {
    eval->promise.set_value(err(std::string("result is not JSON")));
  }
}

}  // namespace

Result<json::Value, std::string> evaluate(std::string_view label, std::string_view body,
                                          std::chrono::milliseconds timeout) {
  auto eval = std::make_unique<Evaluation>();
  auto future = eval->promise.get_future();
  const bool started = ask_window(label, false, [&](WindowRec& w) {
    if (w.view == nullptr) return false;
    // Ownership passes to on_evaluated only once the call is made; with no view, eval stays owned
    // here and is freed on return.
    webkit_web_view_call_async_javascript_function(w.view, std::string(body).c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, &on_evaluated,
                                                   eval.release());
    return true;
  });
  // A false answer means the window is missing or has no view.
  if (!started) return err(std::string("no such window or no page"));
  // A timeout does not cancel the call: the callback later fills a promise that nobody reads.
  if (future.wait_for(timeout) != std::future_status::ready) return err(std::string("timed out"));
  return future.get();
}

void load_foreign_page(std::string_view label, std::string_view html, std::string_view base_uri) {
  with_window(label, [html = std::string(html), base = std::string(base_uri)](WindowRec& w) {
    if (w.view == nullptr) return;
    // Set before the load so the navigation guard lets exactly this address through, once.
    w.allowed_foreign_uri = base;
    webkit_web_view_load_html(w.view, html.c_str(), base.c_str());
  });
}

std::string page_uri(std::string_view label) {
  // Empty when there is no such window, no view or no address.
  return ask_window(label, std::string(), [](WindowRec& w) {
    if (w.view == nullptr) return std::string();
    const char* uri = webkit_web_view_get_uri(w.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

bool page_loaded(std::string_view label) {
  return ask_window(label, false, [](WindowRec& w) { return w.loaded; });
}

bool has_web_view(std::string_view label) {
  return ask_window(label, false, [](WindowRec& w) { return w.view != nullptr; });
}

bool page_listening(std::string_view label) {
  return ask_window(label, false, [](WindowRec& w) { return w.listening; });
}

size_t held_events(std::string_view label) {
  return ask_window(label, size_t{0}, [](WindowRec& w) { return w.held.size(); });
}

std::optional<WindowInfo> window_info(std::string_view label) {
  return ask_window(
      label, std::optional<WindowInfo>{}, [](WindowRec& w) -> std::optional<WindowInfo> {
        GtkWindow* win = GTK_WINDOW(w.window);
        WindowInfo i;
        i.title = gtk_window_get_title(win) != nullptr ? gtk_window_get_title(win) : "";
        gtk_window_get_size(win, &i.width, &i.height);
        gtk_window_get_position(win, &i.x, &i.y);
        // The minimum sizes and always_on_top come from the window's config, not from GTK; unset
        // minimums read as 0.
        i.min_width = w.config.min_width.value_or(0);
        i.min_height = w.config.min_height.value_or(0);
        i.visible = gtk_widget_get_visible(w.window) != FALSE;
        i.resizable = gtk_window_get_resizable(win) != FALSE;
        i.decorated = gtk_window_get_decorated(win) != FALSE;
        i.skip_taskbar = gtk_window_get_skip_taskbar_hint(win) != FALSE;
        i.always_on_top = w.config.always_on_top;
        i.has_icon = gtk_window_get_icon(win) != nullptr;
        return i;
      });
}

void resize_window(std::string_view label, int width, int height) {
  with_window(label, [width, height](WindowRec& w) {
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  });
}

void request_close(std::string_view label) {
  // gtk_window_close goes through the delete-event path a window manager's close takes, so the
  // close hook runs.
  with_window(label, [](WindowRec& w) { gtk_window_close(GTK_WINDOW(w.window)); });
}

void minimize_window(std::string_view label) {
  with_window(label, [](WindowRec& w) { gtk_window_iconify(GTK_WINDOW(w.window)); });
}

std::optional<std::string> error_dialog_text() {
  std::optional<std::string> text;
  // The work runs through invoke_sync, so the dialog is read on the main thread; the answer stays
  // none with no shell or no dialog, and is empty when the dialog has no secondary text.
  invoke_sync([&] {
    detail::Shell* s = detail::shell();
    if (s == nullptr || s->error_dialog == nullptr) return;
    gchar* secondary = nullptr;
    g_object_get(s->error_dialog, "secondary-text", &secondary, nullptr);
    text = secondary != nullptr ? secondary : "";
    g_free(secondary);
  });
  return text;
}

}  // namespace testing
}  // namespace tlw::shell
