// A window's page lives only while the window is shown: hiding closes the
// web view with its processes, showing loads the page again, and events for
// a page that does not listen yet wait for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "shell/testing.hpp"
#include "tests/shell/display_harness.hpp"

namespace tlw::gui {
namespace {

using shell::testing::has_web_view;
using shell::testing::held_events;

// Tests that hiding a window takes its web view, page and helper processes away while the window
// itself stays, and that showing it loads the page again at the same geometry. The fixture shows
// "main" before each case and waits until its page listens and only one web process runs, so every
// case starts alone with a live page; TearDown shows main again for cases that end hidden.
// hide_main and show_main pair each call with the wait that must follow it. The other cases check
// that events for a window with no listening page are held and handed over in order once a page
// listens: after hiding, a manual listen, a reload, a crash or a tray click.
json::Value events_of(std::string_view label) { return eval(label, "return window.__events;"); }

// A failed assertion here returns only from this helper, so the calling test carries on after it.
void hide_main() {
  shell::hide_window("main");
  // The view is gone only some time after hide_window returns, so this polls until it is.
  ASSERT_TRUE(eventually([] { return !has_web_view("main"); }));
}

// Waits only for the page to load, not for it to listen; cases that need delivery poll for the
// events themselves.
void show_main() {
  shell::show_window("main");
  ASSERT_TRUE(page_ready("main"));
}

class ViewLife : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each case starts from the main window shown, alone and listening.
    shell::show_window("main");
    ASSERT_TRUE(page_ready("main"));
    // Delivery starts only once the page listens, so cases that emit right away depend on this
    // wait.
    ASSERT_TRUE(eventually([] { return shell::testing::page_listening("main"); }));
    // A second web process would mean a window from an earlier case is still open and would upset
    // the process counts below.
    ASSERT_TRUE(eventually([] { return helper_processes(kWebProcess).size() == 1; }))
        << "other windows are still open";
  }
  // Runs even when a case fails while main is hidden, so the next SetUp finds it shown.
  void TearDown() override { shell::show_window("main"); }
};

TEST_F(ViewLife, HidingEndsThePageAndItsProcessesShowingLoadsItAgain) {
  // A size other than the default, so the check after showing proves the geometry was kept, not
  // reset.
  shell::testing::resize_window("main", 640, 820);
  ASSERT_TRUE(eventually([] { return shell::testing::window_info("main")->width == 640; }));
  const auto before = shell::testing::window_info("main");
  // The process ids are kept to show later that showing starts a new process rather than reusing
  // this one.
  const auto web = helper_processes(kWebProcess);
  ASSERT_EQ(helper_processes(kNetworkProcess).size(), 1U);
  // A mark on the old page; its absence at the end shows the page was loaded anew rather than kept
  // in memory.
  eval("main", "window.__marker = 'old page'; return true;");

  hide_main();
  // Both kinds of helper exit with the view; the message reports how many of each are left.
  EXPECT_TRUE(eventually([] {
    return helper_processes(kWebProcess).empty() && helper_processes(kNetworkProcess).empty();
  })) << helper_processes(kWebProcess).size()
      << " web, " << helper_processes(kNetworkProcess).size() << " network processes left";
  EXPECT_TRUE(shell::window_exists("main"));
  EXPECT_FALSE(shell::window_visible("main"));
  // With no view there is no page, so the URI reads empty.
  EXPECT_EQ(shell::testing::page_uri("main"), "");

  show_main();
  EXPECT_EQ(shell::testing::page_uri("main"), "tlw://localhost/index.html");
  EXPECT_TRUE(eval("main", "return window.__marker ?? null;").is_null());
  const auto after = shell::testing::window_info("main");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->title, before->title);
  EXPECT_EQ(after->width, 640);
  EXPECT_EQ(after->height, before->height);
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);
  const auto web_again = helper_processes(kWebProcess);
  ASSERT_EQ(web_again.size(), 1U);
  // One web process again, with a different id list from before the hide.
  EXPECT_NE(web_again, web);
  EXPECT_EQ(helper_processes(kNetworkProcess).size(), 1U);

  // The page works as before: invocations and events.
  EXPECT_EQ(eval("main", "return await invoke('echo', {again: true});"),
            json::parse(R"({"again":true})").value());
  eval("main", "window.__events = []; return true;");
  shell::emit("test://after", 1);
  EXPECT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 1; }));
  // Puts back the manifest size that the window tests expect.
  shell::testing::resize_window("main", 600, 800);
}

TEST_F(ViewLife, EventsForAHiddenWindowArriveInOrderOnceItsPageListens) {
  hide_main();
  shell::emit("tracker://tick", {{"n", 1}});
  shell::emit("outbox://changed");
  shell::emit("test://kept", 1);
  shell::emit("tracker://tick", {{"n", 2}});
  shell::emit("policy://changed");
  shell::emit("update://available", {{"version", "0.2.0"}, {"notes", nullptr}});
  shell::emit("outbox://changed");
  // Events sent to this window by label are held just like broadcasts.
  shell::emit_to("main", "tray://stop");
  shell::emit("test://kept", 2);
  shell::emit("tracker://tick", {{"n", 3}});
  shell::emit("policy://changed");
  shell::emit_to("main", "tray://stop");
  // Of the newest-only names one each is left, at the place of the newest.
  EXPECT_EQ(held_events("main"), 8U);

  show_main();
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 8; }))
      << events_of("main");
  EXPECT_EQ(eval("main", "return window.__events.map((e) => e.event);"), json::parse(R"([
    "test://kept", "update://available", "outbox://changed", "tray://stop", "test://kept",
    "tracker://tick", "policy://changed", "tray://stop"])")
                                                                             .value());
  const json::Value events = events_of("main");
  EXPECT_EQ(events[0]["payload"], 1);
  EXPECT_EQ(events[1]["payload"], json::parse(R"({"version":"0.2.0","notes":null})").value());
  EXPECT_EQ(events[4]["payload"], 2);
  EXPECT_EQ(events[5]["payload"], json::parse(R"({"n":3})").value());
  // Handing over empties the window's hold.
  EXPECT_EQ(held_events("main"), 0U);

  // From now on events go straight to the page, none repeated.
  shell::emit("tracker://tick", {{"n", 4}});
  // A count of exactly 9 shows the new tick went straight to the page and none of the held events
  // came twice.
  EXPECT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 9; }));
  EXPECT_EQ(events_of("main")[8]["payload"], json::parse(R"({"n":4})").value());
}

// This page loads but does not listen until its own script calls listen(), which shows that a
// loaded page alone is not enough for delivery.
TEST_F(ViewLife, EventsWaitForALoadedPageUntilItSaysItListens) {
  shell::WindowConfig late;
  late.label = "late";
  late.page = "index.html?manual-listen";
  late.width = 300;
  late.height = 200;
  late.focused = false;
  ASSERT_TRUE(shell::open_window(late).ok());
  ASSERT_TRUE(page_ready("late"));
  shell::emit_to("late", "test://early", "first");
  shell::emit("tracker://tick", {{"n", 1}});
  shell::emit("tracker://tick", {{"n", 2}});
  EXPECT_EQ(held_events("late"), 2U);
  EXPECT_EQ(eval("late", "return window.__events.length;"), 0);

  // listen() resolves with ok and a null value, and the held events follow.
  EXPECT_EQ(eval("late", "return await listen();"), json::parse(R"({"ok":null})").value());
  ASSERT_TRUE(eventually([] { return eval("late", "return window.__events.length;") == 2; }));
  EXPECT_EQ(events_of("late"), json::parse(R"([{"event":"test://early","payload":"first"},
                                             {"event":"tracker://tick","payload":{"n":2}}])")
                                   .value());
  // Saying it again changes nothing.
  eval("late", "return await listen();");
  // After a second listen() one more event gives exactly 3, so listening again replays nothing.
  shell::emit_to("late", "test://later");
  ASSERT_TRUE(eventually([] { return eval("late", "return window.__events.length;") == 3; }));

  // A reload is a new page, which has to say it again.
  eval("late", "location.reload(); return true;");
  // The optional chaining lets the check run while the new page has not yet set up its list; a
  // count of 0 with listening off means the reloaded page is in place.
  ASSERT_TRUE(eventually([] {
    return !shell::testing::page_listening("late") &&
           eval("late", "return window.__events?.length;") == 0;
  }));
  shell::emit_to("late", "test://after-reload");
  // The reloaded page has not listened, so the event is held again.
  EXPECT_EQ(held_events("late"), 1U);
  eval("late", "return await listen();");
  EXPECT_TRUE(eventually([] { return eval("late", "return window.__events.length;") == 1; }));

  // Closing "late" keeps the next SetUp's single-web-process check true.
  shell::close_window("late");
  EXPECT_TRUE(eventually([] { return !shell::window_exists("late"); }));
}

TEST_F(ViewLife, EventsWaitForAPageReloadedAfterItsProcessCrashed) {
  eval("main", "window.__marker = 'before the crash'; return true;");
  const auto web = helper_processes(kWebProcess);
  ASSERT_EQ(web.size(), 1U);
  // SIGKILL on the page's web process, with no chance for it to clean up.
  ASSERT_EQ(::kill(web[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([] { return !shell::testing::page_listening("main"); }));
  // Sent while the crashed page is gone; the two ticks collapse to n 2, as in the hidden-window
  // case.
  shell::emit_to("main", "tray://stop");
  shell::emit("tracker://tick", {{"n", 1}});
  shell::emit("tracker://tick", {{"n", 2}});
  // __ready on a page again means one was loaded after the crash; the missing marker below
  // confirms it is not the old one.
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__ready === true;") == true; }));
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 2; }));
  EXPECT_EQ(events_of("main"), json::parse(R"([{"event":"tray://stop","payload":null},
                                             {"event":"tracker://tick","payload":{"n":2}}])")
                                   .value());
  EXPECT_TRUE(eval("main", "return window.__marker ?? null;").is_null());
}

// Unlike the other cases, a click here both shows the window and emits in the same callback, so
// the event is sent before the new page exists.
TEST_F(ViewLife, ATrayActionOnAHiddenWindowReachesItsNewPage) {
  // As the agent wires its tray: show the main window, then tell its page.
  shell::TrayConfig tray;
  tray.id = "life";
  tray.menu = {{"stop", "Stop tracking"}, {"quit", "Quit"}};
  tray.on_menu = [](const std::string& item) {
    shell::unminimize_window("main");
    shell::show_window("main");
    shell::focus_window("main");
    shell::emit_to("main", item == "stop" ? "tray://stop" : "app://close-requested");
  };
  ASSERT_TRUE(shell::create_tray(tray).ok());
  hide_main();
  // The click comes while main is hidden; showing starts a page load and the event waits for that
  // page to listen.
  ASSERT_TRUE(shell::testing::activate_tray_item("life", "stop"));
  EXPECT_TRUE(shell::window_visible("main"));
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 1; }));
  EXPECT_EQ(events_of("main"), json::parse(R"([{"event":"tray://stop","payload":null}])").value());

  // Also when the page is still loading from the previous click.
  hide_main();
  // Two clicks in a row: the second arrives while the page loaded for the first is still loading,
  // and both events are held in click order.
  ASSERT_TRUE(shell::testing::activate_tray_item("life", "stop"));
  ASSERT_TRUE(shell::testing::activate_tray_item("life", "quit"));
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 2; }));
  EXPECT_EQ(eval("main", "return window.__events.map((e) => e.event);"),
            json::parse(R"(["tray://stop","app://close-requested"])").value());
  // Removing the tray keeps its callback out of later cases.
  EXPECT_TRUE(shell::testing::remove_tray("life"));
}

TEST_F(ViewLife, ThePopupHasItsOwnViewWhileItIsOpen) {
  // Main is hidden first, so the process counts below belong to the popup alone.
  hide_main();
  ASSERT_TRUE(eventually([] { return helper_processes(kNetworkProcess).empty(); }));
  const shell::WindowConfig popup = popup_config();
  ASSERT_TRUE(shell::open_window(popup).ok());
  ASSERT_TRUE(page_ready("popup"));
  EXPECT_EQ(helper_processes(kWebProcess).size(), 1U);
  EXPECT_EQ(helper_processes(kNetworkProcess).size(), 1U);
  const auto info = shell::testing::window_info("popup");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 340);
  EXPECT_EQ(info->height, 210);

  // Hidden and shown again, it is sized as before and loads its page anew.
  shell::hide_window("popup");
  // While the popup is hidden the event is held for it; focus_window then brings it back without a
  // show_window call, and the page that loads gets the held event.
  ASSERT_TRUE(eventually([] { return !has_web_view("popup"); }));
  shell::emit_to("popup", "popup://update", {{"kind", "idle"}, {"title", "t"}, {"body", "b"}});
  shell::focus_window("popup");
  ASSERT_TRUE(page_ready("popup"));
  ASSERT_TRUE(eventually([] { return eval("popup", "return window.__events.length;") == 1; }));
  EXPECT_EQ(events_of("popup")[0]["event"], "popup://update");
  EXPECT_EQ(shell::testing::window_info("popup")->width, 340);
  EXPECT_EQ(shell::testing::window_info("popup")->height, 210);

  shell::close_window("popup");
  ASSERT_TRUE(eventually([] { return !shell::window_exists("popup"); }));
  // With main hidden and the popup closed, no view is left and both helper kinds exit.
  EXPECT_TRUE(eventually([] {
    return helper_processes(kWebProcess).empty() && helper_processes(kNetworkProcess).empty();
  }));
}

TEST_F(ViewLife, ALastingStateReachesEveryNewPageOfItsWindow) {
  // Its own window: what it was told stays with it until it is closed.
  shell::WindowConfig own;
  own.label = "lasting";
  own.page = "index.html";
  own.width = 300;
  own.height = 200;
  own.focused = false;
  ASSERT_TRUE(shell::open_window(own).ok());
  const auto hide_own = [] {
    shell::hide_window("lasting");
    ASSERT_TRUE(eventually([] { return !has_web_view("lasting"); }));
  };
  const auto show_own = [] {
    shell::show_window("lasting");
    ASSERT_TRUE(page_ready("lasting"));
    ASSERT_TRUE(eventually([] { return shell::testing::page_listening("lasting"); }));
  };
  const auto names = [] {
    return eval("lasting", "return window.__events.map((e) => [e.event, e.payload]);");
  };
  ASSERT_TRUE(page_ready("lasting"));
  ASSERT_TRUE(eventually([] { return shell::testing::page_listening("lasting"); }));

  // Told to a page that listens, then hidden: the next page hears it too.
  shell::emit_to("lasting", "test://lasting", 1);
  shell::emit_to("lasting", "test://moment", 1);
  ASSERT_TRUE(eventually([] { return eval("lasting", "return window.__events.length;") == 2; }));
  hide_own();
  show_own();
  // Waiting for at least one event and then sleeping gives any extra or repeated events time to
  // arrive before the exact list is compared.
  ASSERT_TRUE(eventually([] { return eval("lasting", "return window.__events.length;") >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(names(), json::parse(R"([["test://lasting", 1]])").value());

  // A newer one held while hidden is handed over once, in its place.
  hide_own();
  shell::emit_to("lasting", "test://moment", 2);
  shell::emit_to("lasting", "test://lasting", 2);
  show_own();
  ASSERT_TRUE(eventually([] { return eval("lasting", "return window.__events.length;") >= 2; }));
  std::this_thread::sleep_for(200ms);
  // The held pair arrives in emit order and lasting 1 is not handed over as well.
  EXPECT_EQ(names(), json::parse(R"([["test://moment", 2], ["test://lasting", 2]])").value());

  shell::close_window("lasting");
  EXPECT_TRUE(eventually([] { return !shell::window_exists("lasting"); }));
}

// Pages are drawn in software: after one has been shown, nothing of GL and no
// watcher thread of WebKit's stays in the shell's process for the hours the
// window spends hidden.
TEST_F(ViewLife, AShownPageLeavesNoGlDriverAndNoWatcherThreadBehind) {
  // Scans the shell's own memory mappings for a Mesa DRI driver, Mesa EGL or LLVM, whose presence
  // would mean GL was loaded.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<std::string> gl;
  while (std::getline(maps, line)) {
    if (line.find("_dri.so") != std::string::npos || line.find("libEGL_mesa") != std::string::npos ||
        line.find("libLLVM") != std::string::npos) {
      // Keeps the last column of the mapping line, the mapped file's path.
      gl.push_back(line.substr(line.rfind(' ') + 1));
    }
  }
  // The message is built only on failure, when the list has an entry to show.
  EXPECT_TRUE(gl.empty()) << gl.front();
  std::vector<std::string> threads;
  // Each entry under task is one thread of this process; comm holds its name.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.push_back(name);
  }
  // No thread of the named WebKit watcher may remain.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "PressureMonitor"), 0);
}

TEST_F(ViewLife, AnAnswerForAClosedPageGoesNowhere) {
  clear_invocations();
  // The invocation answers after 300 ms; hiding first means the answer arrives for a page that is
  // gone.
  eval("main", "window.__late = invoke('later', {ms: 300, value: 1}); return true;");
  ASSERT_TRUE(eventually([] { return invocations().size() == 1; }));
  hide_main();
  // The answer comes while no page is there to take it.
  std::this_thread::sleep_for(500ms);
  show_main();
  // The new page's own invocation gets its own value, not the stale answer.
  EXPECT_EQ(eval("main", "return await invoke('later', {ms: 0, value: 'fresh'});"), "fresh");
}

TEST_F(ViewLife, LocalStorageOutlivesTheViewAndTheNetworkProcess) {
  eval("main", "localStorage.setItem('always-on-disclosure:local', 'seen'); return true;");
  // WebKit hands a stored value to its network process and writes it to disk
  // a moment later; a user takes at least that long between the click that
  // stores the marker and hiding the window.
  ASSERT_TRUE(eventually([] { return stored_on_disk(storage_dir(), "always-on-disclosure"); }));
  hide_main();
  // With the network process gone, the value read after showing can only come from disk.
  ASSERT_TRUE(eventually([] { return helper_processes(kNetworkProcess).empty(); }));
  show_main();
  EXPECT_EQ(eval("main", "return localStorage.getItem('always-on-disclosure:local');"), "seen");
  // Clears storage so no other case sees the stored value.
  eval("main", "localStorage.clear(); return true;");
}

}  // namespace
}  // namespace tlw::gui
