#include "shell/view.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/files.hpp"
#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/event_delivery.hpp"
#include "shell/navigation.hpp"
#include "shell/scheme.hpp"
#include "shell/state.hpp"
#include "shell/windows.hpp"

namespace tlw::shell::detail {
namespace {

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new page has its own subscriptions to make.
    rec->loaded = false;
    stop_listening(*rec);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  rec->loaded = true;
  if (!rec->announced_load) {
    rec->announced_load = true;
    log::info(kTarget, "[Shell] event=page_loaded",
              {{"window", rec->label},
               {"since_shown_ms", ms_since(rec->view_created_us)},
               {"since_start_ms", ms_since_process_start()}});
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // A refused navigation ends as a cancelled load; nothing to report.
  if (!g_error_matches(error, WEBKIT_POLICY_ERROR,
                       WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
      !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    log::warn(kTarget, "[Shell] event=page_load_failed",
              {{"window", rec->label}, {"code", error->code}});
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory_limit"
                                                                         : "requested";
  log::warn(kTarget, "[Shell] event=web_process_terminated",
            {{"window", rec->label}, {"reason", why}});
  rec->loaded = false;
  stop_listening(*rec);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const MonoInstant now = std::chrono::microseconds(g_get_monotonic_time());
  if (!rec->crash_reloads.allow(now)) {
    log::warn(kTarget, "[Shell] event=page_left_blank", {{"window", rec->label}});
    return;
  }
  rec->announced_load = true;
  webkit_web_view_load_uri(view, app_url(rec->config.page).c_str());
}

std::filesystem::path storage_dir(const Shell& s) {
  return s.options.storage_dir.empty() ? app_data_dir(*s.manifest) / "webview"
                                       : s.options.storage_dir;
}

// Made with the first view: an agent that is never shown spends nothing on
// WebKit's own start-up.
WebKitSettings* ensure_settings(Shell& s) {
  if (s.settings != nullptr) return s.settings;
  s.settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(s.settings, s.options.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s.settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s.settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(s.settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(s.settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(s.settings, FALSE);
  webkit_settings_set_default_charset(s.settings, "utf-8");
  // The page is a simple document: drawing it without GPU compositing costs
  // far less memory in the web process and looks the same.
  webkit_settings_set_hardware_acceleration_policy(
      s.settings, s.options.hardware_acceleration ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
                                                  : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return s.settings;
}

#ifdef TLW_AUTOMATION
// Test builds only: when WebKit's WebDriver has the agent listen for it
// (it sets WEBKIT_INSPECTOR_SERVER), the windows' views accept automation
// and a new automation session drives the main window. Views are made
// under automation control from the start, as WebKit requires.
bool automation_on() {
  static const bool on = [] {
    const char* server = std::getenv("WEBKIT_INSPECTOR_SERVER");
    return server != nullptr && server[0] != '\0';
  }();
  return on;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  WindowRec* main = find_window("main");
  if (main == nullptr) return nullptr;
  show_now(*main, true);
  return main->view;
}

// WebDriver closing its window: the window hides, as the user's close does.
void on_automation_close(WebKitWebView*, gpointer data) {
  const std::string label = static_cast<WindowRec*>(data)->label;
  post([label] {
    if (WindowRec* w = find_window(label)) hide_now(*w);
  });
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tallyweave");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
  log::info(kTarget, "[Shell] event=automation_started");
}
#else
constexpr bool automation_on() { return false; }
#endif

// The web context (and with it WebKit's network process) comes with the
// first view and goes with the last.
WebKitWebContext* ensure_context(Shell& s) {
  if (s.context != nullptr) return s.context;
  const auto dir = storage_dir(s);
  const std::string data = (dir / "data").string();
  const std::string cache = (dir / "cache").string();
  // A directory the start could not make (a full disk) is tried once more;
  // without it the views keep their storage in memory for this context.
  std::error_code ec;
  const bool stored = std::filesystem::is_directory(dir, ec) || init_web_context(s);
  WebKitWebsiteDataManager* manager =
      stored ? webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr)
             : webkit_website_data_manager_new_ephemeral();
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page, no browsing history: the smallest caches do.
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_app_scheme(s.context);
#ifdef TLW_AUTOMATION
  if (automation_on()) {
    webkit_web_context_set_automation_allowed(s.context, TRUE);
    g_signal_connect(s.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
#endif
  return s.context;
}

void release_context_if_unused(Shell& s) {
  // An automation session belongs to its context: it stays for the run.
  if (s.context == nullptr || automation_on()) return;
  for (const auto& [label, w] : s.windows) {
    if (w->view != nullptr) return;
  }
  // Local storage is the network process's to write out; it does so before
  // it ends, also when it ends right after a change.
  g_object_unref(s.context);
  s.context = nullptr;
  log::debug(kTarget, "[Shell] event=web_context_released");
}

}  // namespace

void attach_view(WindowRec& w) {
  Shell* s = shell();
  if (w.view != nullptr || s == nullptr || !s->live) return;
  WebKitSettings* settings = ensure_settings(*s);
  WebKitWebContext* context = ensure_context(*s);
  w.ucm = open_bridge(w);
  w.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      w.ucm, "is-controlled-by-automation", automation_on() ? TRUE : FALSE, nullptr));
  g_object_ref_sink(w.view);
  guard_navigation(w.view, w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
#ifdef TLW_AUTOMATION
  if (automation_on()) g_signal_connect(w.view, "close", G_CALLBACK(on_automation_close), &w);
#endif
  if (!w.config.resizable) {
    // A fixed window takes its size from its content.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), w.config.width, w.config.height);
  }
  gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
  gtk_widget_show(GTK_WIDGET(w.view));
  w.loaded = false;
  stop_listening(w);
  w.announced_load = false;
  w.allowed_foreign_uri.clear();
  w.view_created_us = g_get_monotonic_time();
  log::debug(kTarget, "[Shell] event=view_created", {{"window", w.label}});
  webkit_web_view_load_uri(w.view, app_url(w.config.page).c_str());
}

void detach_view(WindowRec& w) {
  if (w.view == nullptr) return;
  WebKitWebView* view = w.view;
  WebKitUserContentManager* ucm = w.ucm;
  w.view = nullptr;
  w.ucm = nullptr;
  w.loaded = false;
  stop_listening(w);
  g_signal_handlers_disconnect_by_data(view, &w);
  close_bridge(ucm, w);
  // Destroying (not just releasing) closes the page and ends its web process
  // now, even while a pending script call still holds the view.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(ucm);
  log::debug(kTarget, "[Shell] event=view_closed", {{"window", w.label}});
  if (Shell* s = shell()) release_context_if_unused(*s);
}

bool init_web_context(Shell& s) {
  const auto dir = storage_dir(s);
  // It sits in the data directory, which may not exist yet: every folder
  // made on the way is private.
  if (auto ec = files::create_private_dirs(dir)) {
    log::warn(kTarget, "[Shell] event=web_storage_unavailable",
              {{"error", "cannot create " + dir.string() + ": " + ec.message()}});
    return false;
  }
  ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace tlw::shell::detail
