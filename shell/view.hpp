#pragma once

// A window's web view lives only while the window is shown: showing creates
// it and loads the page, hiding destroys it with its web process. WebKit's
// settings come with the first view, its web context (and network process)
// with the first view and goes with the last.

namespace tlw::shell::detail {

struct Shell;
struct WindowRec;

// Makes the web views' storage directory, private; the views come later.
// Whether it exists now. Without it (a full disk) the views keep their
// storage in memory: the page's own marker is all they keep, and nothing
// of the agent's work depends on it, so its absence stops no start.
bool init_web_context(Shell& s);
// Creates the window's view and loads its page / closes the view; nothing
// when it already has one / has none.
void attach_view(WindowRec& w);
void detach_view(WindowRec& w);

}  // namespace tlw::shell::detail
