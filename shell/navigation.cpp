/*
 * Guards each web view of the shell through three signal handlers that all get the window's record
 * as data. decide-policy lets a navigation through only when it stays under the application's
 * origin or is the one foreign address the window was told to load, and refuses every new-window
 * request. create answers no view, and context-menu strips the browsing entries. The one-shot
 * allowed_foreign_uri is the only record field they change, so the record must outlive the view's
 * connections.
 */
#include "shell/navigation.hpp"

#include <string_view>

#include "base/log.hpp"
#include "shell/scheme.hpp"
#include "shell/state.hpp"

namespace tlw::shell::detail {
namespace {

// Each branch that decides answers TRUE so WebKit takes the decision as made; only decision types
// it does not handle fall through with FALSE.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    log::info(kTarget, "[Shell] event=new_window_refused", {{"window", rec->label}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Response decisions (what to do with a received resource) are left to WebKit's default
  // handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A missing request address becomes empty, which is no app address and never matches the foreign
  // one (an empty allowed_foreign_uri is skipped), so it is refused.
  const std::string_view target = uri != nullptr ? uri : "";
  if (is_app_uri(target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // The foreign address passes once: clearing it means a second navigation to the same address is
  // refused like any other.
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

// Answering null means WebKit opens no new view, a second stop besides refusing the new-window
// policy decision.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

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
        // The inspector entry stays only when the running shell enables developer tools; with no
        // shell it goes as well.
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
  // TRUE for an empty menu keeps WebKit from showing it at all; FALSE shows what is left.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

// The handlers are connected with no destroy notify, so the raw &w must stay valid for as long as
// the view can emit these signals.
void guard_navigation(WebKitWebView* view, WindowRec& w) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &w);
}

}  // namespace tlw::shell::detail
