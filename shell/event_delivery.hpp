#pragma once

// Native -> page events. A page gets events only once it has said that its
// subscriptions stand (kListening); until then, and while a hidden window has
// no page at all, its window holds them and hands them over in order, keeping
// of each latest-only event only the newest. A window also keeps the newest
// of each lasting-state event it was sent, for every new page of its own.
// Which events are latest-only or lasting is the application's to say
// (AppOptions): the shell knows no event name of its own.

#include <string>
#include <string_view>

namespace tlw::shell::detail {

struct WindowRec;

// The message by which a page says that its event subscriptions stand; the
// bridge answers it itself, the invoke handler never sees it.
inline constexpr std::string_view kListening = "tlw:listening";

// The window's page listens from now on: it gets the lasting states told to
// earlier pages of the window, then what was held, in order.
void start_listening(WindowRec& w);
// The window's page listens no more: a new page loads, or the page goes.
void stop_listening(WindowRec& w);
// Delivers the event to the window's page, or holds it until the page listens.
void emit_now(WindowRec& w, const std::string& event, const std::string& payload_json);
// Whether the page of some window listens now; any thread.
bool any_page_listening();

}  // namespace tlw::shell::detail
