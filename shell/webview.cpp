// Web views: the embedded page's scheme, the windows that show it, the
// page -> native bridge, the navigation guard and native -> page events.

#include <libsoup/soup.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

#include "base/files.hpp"
#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/state.hpp"

namespace tlw::shell::detail {
namespace {

// Events held for a page that does not come (a page left blank after
// crashes, say) are bounded; the oldest give way.
constexpr size_t kMaxHeld = 256;

int64_t ms_since(int64_t monotonic_us) { return (g_get_monotonic_time() - monotonic_us) / 1000; }

void start_listening(WindowRec& w);

// How many windows' pages listen now; read from any thread.
std::atomic<int> g_listening_pages{0};

void set_listening(WindowRec& w, bool on) {
  w.listening = on;
  int n = 0;
  if (const Shell* s = shell()) {
    for (const auto& [label, rec] : s->windows) n += rec->listening ? 1 : 0;
  }
  g_listening_pages.store(n, std::memory_order_relaxed);
}

// Dispatches one event on the page's window. `name` and `payload` arrive as
// arguments of the function, never as part of its source.
constexpr const char* kDispatchEvent =
    "window.dispatchEvent(new CustomEvent(\"tlw:event\", "
    "{detail: {event: name, payload: JSON.parse(payload)}}));";

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
            std::string body) {
  const Shell* s = shell();
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string content_type(type);
  // Once a header map is set the content type must be in it: WebKit then
  // ignores set_content_type and refuses scripts and stylesheets without it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  if (s != nullptr && !s->manifest->security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                s->manifest->security_policy.c_str());
  }
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const Shell* s = shell();
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin(kAppOrigin);
  const Asset* asset = nullptr;
  if (s != nullptr && s->manifest->assets != nullptr && uri.substr(0, origin.size()) == origin &&
      (uri.size() == origin.size() ||
       std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos)) {
    asset = s->manifest->assets->find(uri.substr(origin.size()));
  }
  if (asset == nullptr) {
    finish(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  auto body = decompress(*asset);
  if (!body) {
    log::error(kTarget, "[Shell] event=asset_unreadable", {{"error", body.error()}});
    finish(request, 500, "Internal Server Error", "text/plain; charset=utf-8", "unreadable");
    return;
  }
  finish(request, 200, "OK", mime_type(asset->path), std::move(*body));
}

// ---- Bridge ------------------------------------------------------------------

// Holds the page's pending reply. WebKit objects may only be released on
// the main thread; one left elsewhere (only while the process ends) leaks.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    if (!on_main_thread()) return;
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const std::string& envelope) const {
    JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
    if (value == nullptr) value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  return Responder([pending = std::move(pending)](std::string envelope) mutable {
    if (on_main_thread()) {
      pending->send(envelope);
      pending.reset();
      return;
    }
    // The pending reply moves into the task, so that its last reference
    // goes away on the main thread.
    post([p = std::move(pending), e = std::move(envelope)] { p->send(e); });
  });
}

void answer_now(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& envelope) {
  PendingReply(reply, context).send(envelope);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  Shell* s = shell();
  JSCContext* context = jsc_value_get_context(message);
  const bool local = shows_app_page(*rec);
  char* text = jsc_value_to_json(message, 0);
  auto parsed = parse_invocation(text != nullptr ? text : "");
  g_free(text);
  // Not an invocation: any of our own pages may say it listens, as any of
  // them gets events; a page from elsewhere gets none.
  if (parsed && parsed->command == kListening && local) {
    answer_now(reply, context, ok_envelope(nullptr));
    start_listening(*rec);
    return TRUE;
  }
  if (s == nullptr || !s->manifest->may_invoke(rec->label, local)) {
    log::warn(kTarget, "[Shell] event=invoke_refused", {{"window", rec->label}, {"local", local}});
    answer_now(reply, context, err_envelope("invocation refused: not an application page"));
    return TRUE;
  }
  if (!parsed) {
    answer_now(reply, context, err_envelope(parsed.error()));
    return TRUE;
  }
  Invocation invocation = std::move(*parsed);
  invocation.window = rec->label;
  const Responder responder = make_responder(reply, context);
  bool handled = false;
  if (s->invoke) {
    try {
      handled = s->invoke(invocation, responder);
    } catch (const std::exception& e) {
      log::error(kTarget, "[Shell] event=invoke_failed", {{"error", e.what()}});
      responder.reject("internal error");
      return TRUE;
    }
  }
  if (!handled) responder.reject(command_not_found(invocation.command));
  return TRUE;
}

// ---- Navigation guard --------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::info(kTarget, "[Shell] event=new_window_refused", {{"window", rec->label}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri != nullptr ? uri : "";
  if (is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if (!rec->allowed_foreign_uri.empty() && target == rec->allowed_foreign_uri) {
    rec->allowed_foreign_uri.clear();
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Links, scripts, form posts and dropped files never take the window
  // away from the application's own page.
  log::info(kTarget, "[Shell] event=navigation_refused", {{"window", rec->label}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new page has its own subscriptions to make.
    rec->loaded = false;
    set_listening(*rec, false);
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
  set_listening(*rec, false);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const MonoInstant now = std::chrono::microseconds(g_get_monotonic_time());
  if (!rec->crash_reloads.allow(now)) {
    log::warn(kTarget, "[Shell] event=page_left_blank", {{"window", rec->label}});
    return;
  }
  rec->announced_load = true;
  webkit_web_view_load_uri(view, app_url(rec->config.page).c_str());
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  const Shell* s = shell();
  const bool inspector = s != nullptr && s->options.developer_tools;
  // The application is one page: browser navigation entries make no sense.
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr;) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    l = l->next;
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        webkit_context_menu_remove(menu, item);
        break;
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        if (!inspector) webkit_context_menu_remove(menu, item);
        break;
      default: break;
    }
  }
  // Drop separators left at the edges.
  while (auto* first = webkit_context_menu_first(menu)) {
    if (!webkit_context_menu_item_is_separator(first)) break;
    webkit_context_menu_remove(menu, first);
  }
  while (auto* last = webkit_context_menu_last(menu)) {
    if (!webkit_context_menu_item_is_separator(last)) break;
    webkit_context_menu_remove(menu, last);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const Shell* s = shell();
  if (s == nullptr || !s->close_hook) return FALSE;
  const std::string label = rec->label;  // the hook may destroy the window
  return s->close_hook(label) ? FALSE : TRUE;
}

void on_show(GtkWidget*, gpointer data) {
  // The shell's own ways of showing create the view first, so that the
  // window is sized with it; this catches any other.
  attach_view(*static_cast<WindowRec*>(data));
}

void on_hide(GtkWidget* window, gpointer data) {
  if (gtk_widget_in_destruction(window) != FALSE) return;  // on_destroy follows
  detach_view(*static_cast<WindowRec*>(data));
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  detach_view(*rec);
  g_signal_handlers_disconnect_by_data(rec->window, rec);
  if (Shell* s = shell()) {
    const auto it = s->windows.find(rec->label);
    if (it != s->windows.end() && it->second.get() == rec) s->windows.erase(it);
  }
}

void on_emitted(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) {
    log::debug(kTarget, "[Shell] event=emit_failed", {{"error", error->message}});
    g_error_free(error);
  }
}

void dispatch_event(WindowRec& w, const HeldEvent& e) {
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(e.event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(e.payload.c_str()));
  webkit_web_view_call_async_javascript_function(w.view, kDispatchEvent, -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr,
                                                 nullptr, &on_emitted, nullptr);
}

void hold(WindowRec& w, HeldEvent e) {
  const Shell* s = shell();
  if (s == nullptr) return;
  const auto& latest_only = s->options.latest_only_events;
  if (std::find(latest_only.begin(), latest_only.end(), e.event) != latest_only.end()) {
    std::erase_if(w.held, [&](const HeldEvent& h) { return h.event == e.event; });
  }
  if (w.held.size() >= kMaxHeld) {
    // A page that never comes: keep the newest, which say the most.
    if (!w.warned_held_overflow) {
      w.warned_held_overflow = true;
      log::warn(kTarget, "[Shell] event=held_events_dropped", {{"window", w.label}});
    }
    w.held.pop_front();
  }
  w.held.push_back(std::move(e));
}

void start_listening(WindowRec& w) {
  if (w.listening) return;
  set_listening(w, true);
  log::info(kTarget, "[Shell] event=page_listening",
            {{"window", w.label},
             {"since_shown_ms", ms_since(w.view_created_us)},
             {"held", static_cast<int64_t>(w.held.size())}});
  std::deque<HeldEvent> held;
  held.swap(w.held);
  w.warned_held_overflow = false;
  // A lasting state told to an earlier page (an update on offer, say) comes
  // first: it is older than anything held.
  for (const auto& [event, payload] : w.replayed) {
    const bool newer_held = std::any_of(held.begin(), held.end(),
                                        [&](const HeldEvent& h) { return h.event == event; });
    if (!newer_held) dispatch_event(w, HeldEvent{event, payload});
  }
  for (const auto& e : held) dispatch_event(w, e);
}

}  // namespace

bool any_page_listening() { return g_listening_pages.load(std::memory_order_relaxed) > 0; }

bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool shows_app_page(const WindowRec& w) {
  if (w.view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri != nullptr && is_app_uri(uri);
}

std::string app_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

namespace {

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
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  s.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One page, no browsing history: the smallest caches do.
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), &on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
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
  if (w.view != nullptr || s == nullptr || s->app == nullptr) return;
  WebKitSettings* settings = ensure_settings(*s);
  WebKitWebContext* context = ensure_context(*s);
  w.ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(w.ucm, "tlw", nullptr);
  g_signal_connect(w.ucm, "script-message-with-reply-received::tlw", G_CALLBACK(on_script_message),
                   &w);
  w.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, "user-content-manager",
      w.ucm, "is-controlled-by-automation", automation_on() ? TRUE : FALSE, nullptr));
  g_object_ref_sink(w.view);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "load-failed", G_CALLBACK(on_load_failed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(w.view, "context-menu", G_CALLBACK(on_context_menu), &w);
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
  set_listening(w, false);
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
  set_listening(w, false);
  g_signal_handlers_disconnect_by_data(view, &w);
  g_signal_handlers_disconnect_by_data(ucm, &w);
  webkit_user_content_manager_unregister_script_message_handler(ucm, "tlw");
  // Destroying (not just releasing) closes the page and ends its web process
  // now, even while a pending script call still holds the view.
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(ucm);
  log::debug(kTarget, "[Shell] event=view_closed", {{"window", w.label}});
  if (Shell* s = shell()) release_context_if_unused(*s);
}

Result<void, std::string> init_web_context(Shell& s) {
  const auto dir = storage_dir(s);
  // It sits in the data directory, which may not exist yet: every folder
  // made on the way is private.
  if (auto ec = files::create_private_dirs(dir)) {
    return err("cannot create " + dir.string() + ": " + ec.message());
  }
  ::chmod(dir.c_str(), 0700);
  return {};
}

WindowRec* find_window(std::string_view label) {
  Shell* s = shell();
  if (s == nullptr) return nullptr;
  const auto it = s->windows.find(label);
  return it == s->windows.end() ? nullptr : it->second.get();
}

Result<void, std::string> create_window(Shell& s, const WindowConfig& c, bool defer_show) {
  if (c.label.empty()) return err(std::string("a window needs a label"));
  if (s.windows.count(c.label) != 0) return err("a window labelled `" + c.label + "` exists");
  if (s.app == nullptr) return err(std::string("the shell is not running"));
  auto rec = std::make_unique<WindowRec>();
  rec->label = c.label;
  rec->config = c;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  gtk_window_set_application(GTK_WINDOW(win), s.app);
  gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
  gtk_window_set_role(GTK_WINDOW(win), c.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), c.width, c.height);
  gtk_window_set_resizable(GTK_WINDOW(win), c.resizable ? TRUE : FALSE);
  if (c.min_width || c.min_height) {
    GdkGeometry hints{};
    hints.min_width = c.min_width.value_or(0);
    hints.min_height = c.min_height.value_or(0);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (c.x && c.y) {
    gtk_window_move(GTK_WINDOW(win), *c.x, *c.y);
  } else {
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  }
  gtk_window_set_decorated(GTK_WINDOW(win), c.decorations ? TRUE : FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(win), c.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focused ? TRUE : FALSE);
  if (s.icon != nullptr) gtk_window_set_icon(GTK_WINDOW(win), s.icon);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(win, "show", G_CALLBACK(on_show), rec.get());
  g_signal_connect(win, "hide", G_CALLBACK(on_hide), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), rec.get());

  WindowRec* w = rec.get();
  s.windows.emplace(c.label, std::move(rec));
  if (c.visible && !defer_show) show_now(*w, c.focused);
  return {};
}

void show_now(WindowRec& w, bool focus) {
  attach_view(w);
  if (w.hidden_at && gtk_widget_get_visible(w.window) == FALSE) {
    gtk_window_move(GTK_WINDOW(w.window), w.hidden_at->first, w.hidden_at->second);
  }
  if (focus) {
    gtk_window_present(GTK_WINDOW(w.window));
    if (w.view != nullptr) gtk_widget_grab_focus(GTK_WIDGET(w.view));
  } else {
    gtk_widget_show(w.window);
  }
}

void hide_now(WindowRec& w) {
  if (gtk_widget_get_visible(w.window) == FALSE) return;
  int x = 0;
  int y = 0;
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

void emit_now(WindowRec& w, const std::string& event, const std::string& payload_json) {
  if (g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) == FALSE) return;
  HeldEvent e{event, payload_json};
  if (const Shell* s = shell()) {
    const auto& replayed = s->options.replayed_events;
    if (std::find(replayed.begin(), replayed.end(), event) != replayed.end()) {
      w.replayed.insert_or_assign(event, payload_json);
    }
  }
  if (w.listening && shows_app_page(w)) {
    dispatch_event(w, e);
    return;
  }
  // A page from elsewhere never listens; events wait for ours to come back.
  hold(w, std::move(e));
}

}  // namespace tlw::shell::detail
