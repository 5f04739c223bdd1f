#pragma once

// The WebKit side of the page -> native bridge (the envelope is ipc.hpp's):
// the window's script message handler "tlw" takes the page's messages,
// decides who may invoke, hands invocations to the application's handler
// and sends each answer back, from whichever thread gives it.

#include <webkit2/webkit2.h>

namespace tlw::shell::detail {

struct WindowRec;

// A content manager whose handler takes the messages of the window's pages;
// the caller owns it and gives it to the window's view.
WebKitUserContentManager* open_bridge(WindowRec& w);
// Takes no more messages through `ucm`; answers still pending reach the
// page as long as it lives.
void close_bridge(WebKitUserContentManager* ucm, WindowRec& w);

}  // namespace tlw::shell::detail
