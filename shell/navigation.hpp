#pragma once

// Keeps a window on the application's one page: navigation away from the
// app origin (links, scripts, form posts, dropped files) is cancelled, new
// windows are refused, and the context menu offers no browsing entries.

#include <webkit2/webkit2.h>

namespace tlw::shell::detail {

struct WindowRec;

// Guards the window's new view; the handlers go with the view's others
// (they are connected with `w` as their data).
void guard_navigation(WebKitWebView* view, WindowRec& w);

}  // namespace tlw::shell::detail
