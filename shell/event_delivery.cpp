#include "shell/event_delivery.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "base/log.hpp"
#include "shell/scheme.hpp"
#include "shell/state.hpp"
#include "shell/windows.hpp"

namespace tlw::shell {
namespace detail {
namespace {

// Events held for a page that does not come (a page left blank after
// crashes, say) are bounded; the oldest give way.
constexpr size_t kMaxHeld = 256;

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

bool listed(const std::vector<std::string>& names, std::string_view event) {
  return std::find(names.begin(), names.end(), event) != names.end();
}

// Dispatches one event on the page's window. `name` and `payload` arrive as
// arguments of the function, never as part of its source.
constexpr const char* kDispatchEvent =
    "window.dispatchEvent(new CustomEvent(\"tlw:event\", "
    "{detail: {event: name, payload: JSON.parse(payload)}}));";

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
  if (listed(s->options.latest_only_events, e.event)) {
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

}  // namespace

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
    const bool newer_held =
        std::any_of(held.begin(), held.end(), [&](const HeldEvent& h) { return h.event == event; });
    if (!newer_held) dispatch_event(w, HeldEvent{event, payload});
  }
  for (const auto& e : held) dispatch_event(w, e);
}

void stop_listening(WindowRec& w) { set_listening(w, false); }

void emit_now(WindowRec& w, const std::string& event, const std::string& payload_json) {
  if (g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr) == FALSE) return;
  HeldEvent e{event, payload_json};
  if (const Shell* s = shell(); s != nullptr && listed(s->options.replayed_events, event)) {
    w.replayed.insert_or_assign(event, payload_json);
  }
  if (w.listening && shows_app_page(w)) {
    dispatch_event(w, e);
    return;
  }
  // A page from elsewhere never listens; events wait for ours to come back.
  hold(w, std::move(e));
}

bool any_page_listening() { return g_listening_pages.load(std::memory_order_relaxed) > 0; }

}  // namespace detail

namespace {

void emit_text(std::string_view event, std::string text) {
  post([event = std::string(event), text = std::move(text)] {
    detail::Shell* s = detail::shell();
    if (s == nullptr) return;
    for (auto& [label, w] : s->windows) detail::emit_now(*w, event, text);
  });
}

void emit_text_to(std::string_view label, std::string_view event, std::string text) {
  detail::with_window(label, [event = std::string(event), text = std::move(text)](auto& w) {
    detail::emit_now(w, event, text);
  });
}

}  // namespace

bool page_listening() { return detail::any_page_listening(); }

void emit(std::string_view event, const json::Value& payload) {
  emit_text(event, json::compact(payload));
}

void emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  emit_text_to(label, event, json::compact(payload));
}

void emit_ordered(std::string_view event, const json::Ordered& payload) {
  emit_text(event, json::compact(payload));
}

void emit_ordered_to(std::string_view label, std::string_view event, const json::Ordered& payload) {
  emit_text_to(label, event, json::compact(payload));
}

}  // namespace tlw::shell
