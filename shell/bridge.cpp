/*
 * Carries page messages from the "tlw" handler to the application's invoke handler and answers
 * each. A listening notice from one of our own pages is answered at once, refused or unparsable
 * messages get an error envelope, and the rest go to Shell::invoke with a responder that sends
 * from the main thread whichever thread answers.
 */
#include "shell/bridge.hpp"

#include <memory>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "shell/event_delivery.hpp"
#include "shell/scheme.hpp"
#include "shell/state.hpp"

namespace tlw::shell::detail {
namespace {

constexpr const char* kHandler = "tlw";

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
    // An envelope that does not parse as JSON reaches the page as null.
    if (value == nullptr) value = jsc_value_new_null(context);
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  auto pending = std::make_shared<PendingReply>(reply, context);
  // Copies of the responder share one pending reply through the shared pointer. Resetting releases
  // this copy's reference now, on the main thread, where its destructor can unref.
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
  // The temporary takes and drops its own references around a single send, on the main thread that
  // runs this handler.
  PendingReply(reply, context).send(envelope);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  Shell* s = shell();
  JSCContext* context = jsc_value_get_context(message);
  const bool local = shows_app_page(*rec);
  // A value that cannot be turned into JSON is parsed as empty text.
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
  // Checked before the parse result, so a refused page gets the same refusal whatever it sent.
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
  // Set from the window record, replacing whatever the parse left there.
  invocation.window = rec->label;
  const Responder responder = make_responder(reply, context);
  bool handled = false;
  if (s->invoke) {
    try {
      handled = s->invoke(invocation, responder);
    } catch (const std::exception& e) {
      log::error(kTarget, "[Shell] event=invoke_failed", {{"error", e.what()}});
      // Only the log holds the exception's text; the page gets a fixed message.
      responder.reject("internal error");
      return TRUE;
    }
  }
  // An empty invoke handler also ends here.
  if (!handled) responder.reject(command_not_found(invocation.command));
  return TRUE;
}

}  // namespace

WebKitUserContentManager* open_bridge(WindowRec& w) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
  // The detailed signal name limits this to the "tlw" handler; passing &w lets close_bridge
  // disconnect by data, so `w` must stay alive until then.
  g_signal_connect(ucm, "script-message-with-reply-received::tlw", G_CALLBACK(on_script_message),
                   &w);
  return ucm;
}

void close_bridge(WebKitUserContentManager* ucm, WindowRec& w) {
  g_signal_handlers_disconnect_by_data(ucm, &w);
  webkit_user_content_manager_unregister_script_message_handler(ucm, kHandler);
}

}  // namespace tlw::shell::detail
