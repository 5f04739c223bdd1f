// The popup, the main window and the tray as the application core drives
// them, checked through the shell and through the X server itself.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/state.hpp"
#include "desktop/windows.hpp"
#include "shell/testing.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using shell::testing::window_info;

// What the X server knows of one top-level window.
struct XWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  std::string name;
  std::vector<std::string> states;  // _NET_WM_STATE atom names
  bool undecorated = false;         // _MOTIF_WM_HINTS asks for no decorations
};

class XServer {
 public:
  XServer() : conn_(xcb_connect(nullptr, nullptr)) {}
  ~XServer() { xcb_disconnect(conn_); }

  // The mapped top-level windows of the given size.
  std::vector<XWindow> windows_of_size(int width, int height) {
    std::vector<XWindow> out;
    if (xcb_connection_has_error(conn_) != 0) return out;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
        xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root), nullptr), &std::free);
    if (!tree) return out;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
      const xcb_window_t w = children[i];
      std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attrs(
          xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr),
          &std::free);
      if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) continue;
      std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geo(
          xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr), &std::free);
      if (!geo || geo->width != width || geo->height != height) continue;
      XWindow x;
      x.x = geo->x;
      x.y = geo->y;
      x.width = geo->width;
      x.height = geo->height;
      x.name = text_property(w, XCB_ATOM_WM_NAME);
      for (xcb_atom_t a : atom_list(w, atom("_NET_WM_STATE"))) x.states.push_back(atom_name(a));
      const auto hints = cardinals(w, atom("_MOTIF_WM_HINTS"));
      // flags, functions, decorations, ...: decorations asked for and none.
      x.undecorated = hints.size() >= 3 && (hints[0] & 2U) != 0 && hints[2] == 0;
      out.push_back(std::move(x));
    }
    return out;
  }

 private:
  xcb_atom_t atom(const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr),
        &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  std::string atom_name(xcb_atom_t a) {
    std::unique_ptr<xcb_get_atom_name_reply_t, decltype(&std::free)> r(
        xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, a), nullptr), &std::free);
    if (!r) return {};
    return std::string(xcb_get_atom_name_name(r.get()), xcb_get_atom_name_name_length(r.get()));
  }
  std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> property(xcb_window_t w,
                                                                           xcb_atom_t prop) {
    return {xcb_get_property_reply(
                conn_, xcb_get_property(conn_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                nullptr),
            &std::free};
  }
  std::string text_property(xcb_window_t w, xcb_atom_t prop) {
    auto r = property(w, prop);
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       xcb_get_property_value_length(r.get()));
  }
  std::vector<uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop) {
    auto r = property(w, prop);
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<uint32_t>(v, v + xcb_get_property_value_length(r.get()) / 4);
  }
  std::vector<xcb_atom_t> atom_list(xcb_window_t w, xcb_atom_t prop) { return cardinals(w, prop); }

  xcb_connection_t* conn_;
};

json::Value eval(std::string_view label, std::string_view body) {
  auto r = shell::testing::evaluate(label, body);
  return r ? *r : json::Value(nullptr);
}

bool page_ready(std::string_view label) {
  return test::eventually([&] { return eval(label, "return window.__ready === true;") == true; });
}

// The events a page received, as JSON text of {event, payload} each.
std::vector<std::string> page_events(std::string_view label, std::string_view name) {
  const json::Value v = eval(label,
                             "return window.__events.filter(e => e.event === '" + std::string(name) +
                                 "').map(e => JSON.stringify(e.payload));");
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(e.get<std::string>());
  }
  return out;
}

void close_popup_and_wait() {
  windows::close_popup();
  ASSERT_TRUE(test::eventually([] { return !shell::window_exists("popup"); }));
}

TEST(Popup, OpensInTheTopRightCornerWithoutDecorationsAndStaysOnTop) {
  ASSERT_TRUE(page_ready("main"));
  windows::show_popup(Notice::idle(300));
  ASSERT_TRUE(test::eventually([] { return shell::window_exists("popup"); }));
  ASSERT_TRUE(page_ready("popup"));
  EXPECT_EQ(shell::testing::page_uri("popup"), "tlw://localhost/index.html?popup=1");
  // A new popup receives no update: its page asks for the notice itself.
  EXPECT_TRUE(page_events("popup", events::kPopupUpdate).empty());

  const auto info = window_info("popup");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Tallyweave");
  EXPECT_EQ(info->width, 340);
  EXPECT_EQ(info->height, 210);
  EXPECT_FALSE(info->resizable);
  EXPECT_FALSE(info->decorated);
  EXPECT_TRUE(info->skip_taskbar);
  EXPECT_TRUE(info->always_on_top);
  EXPECT_TRUE(info->visible);

  // What the window manager would be told. The screen is 1920 x 1080 at
  // scale 1: 16 px inside the right edge, 40 px below the top.
  XServer x;
  std::vector<XWindow> popups;
  ASSERT_TRUE(test::eventually([&] {
    popups = x.windows_of_size(340, 210);
    return popups.size() == 1 && popups[0].x == 1920 - 340 - 16;
  })) << popups.size();
  EXPECT_EQ(popups[0].y, 40);
  EXPECT_EQ(popups[0].name, "Tallyweave");
  EXPECT_TRUE(popups[0].undecorated);
  const auto& states = popups[0].states;
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
  close_popup_and_wait();
}

TEST(Popup, ASecondNoticeUpdatesTheOpenPopupInFieldOrder) {
  windows::show_popup(Notice::idle(300));
  ASSERT_TRUE(test::eventually([] { return shell::window_exists("popup"); }));
  ASSERT_TRUE(page_ready("popup"));
  windows::show_popup(Notice{NoticeKind::Reminder, "Forgot To Start Tracker?", "Pick a task."});
  std::vector<std::string> updates;
  ASSERT_TRUE(test::eventually([&] {
    updates = page_events("popup", events::kPopupUpdate);
    return !updates.empty();
  }));
  EXPECT_EQ(updates, std::vector<std::string>{
                         R"({"kind":"reminder","title":"Forgot To Start Tracker?","body":"Pick a task."})"});
  close_popup_and_wait();
}

TEST(Popup, TwoNoticesAtOnceMakeOnePopup) {
  test::LogCapture log;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::thread a([] { windows::show_popup(Notice::idle(300)); });
    std::thread b([] { windows::show_popup(Notice::idle(600)); });
    a.join();
    b.join();
    ASSERT_TRUE(test::eventually([] { return shell::window_exists("popup"); }));
    XServer x;
    EXPECT_TRUE(test::eventually([&] { return x.windows_of_size(340, 210).size() == 1; }));
    std::this_thread::sleep_for(200ms);  // a second window would have appeared by now
    EXPECT_EQ(x.windows_of_size(340, 210).size(), 1u);
    close_popup_and_wait();
  }
  EXPECT_TRUE(log.find("[Popup] event=create_failed").empty());
  // Closing a popup that is not there does nothing and says nothing.
  test::LogCapture quiet;
  windows::close_popup();
  EXPECT_FALSE(shell::window_exists("popup"));  // asked after the close, on the main thread
  for (const auto& e : quiet.events()) {
    EXPECT_NE(e.level, log::Level::Warn) << e.message;
    EXPECT_NE(e.level, log::Level::Error) << e.message;
    EXPECT_NE(e.target.rfind("tlw::desktop", 0), 0u) << e.message;
  }
}

TEST(Tray, MenuBringsTheMainWindowForwardAndTellsItsPage) {
  ASSERT_TRUE(windows::setup_tray().ok());
  EXPECT_EQ(shell::testing::tray_tooltip("main"), "Tallyweave");
  windows::set_tray_tooltip("Tallyweave: tracking 2h 05m");
  EXPECT_EQ(shell::testing::tray_tooltip("main"), "Tallyweave: tracking 2h 05m");

  // Each item brings the hidden window forward; "stop" and "quit" then tell
  // its page (which may be a fresh one: the page of a hidden window is not
  // kept, and events wait for the page to listen).
  const std::vector<std::pair<std::string, std::string_view>> items = {
      {"stop", events::kTrayStop}, {"quit", events::kCloseRequested}, {"open", ""}};
  for (const auto& [item, event] : items) {
    SCOPED_TRACE(item);
    shell::hide_window("main");
    ASSERT_TRUE(test::eventually([] { return !shell::window_visible("main"); }));
    ASSERT_TRUE(shell::testing::activate_tray_item("main", item));
    EXPECT_TRUE(test::eventually([] { return shell::window_visible("main"); }));
    ASSERT_TRUE(page_ready("main"));
    if (event.empty()) continue;
    EXPECT_TRUE(test::eventually([&] { return !page_events("main", event).empty(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(page_events("main", event), std::vector<std::string>{"null"});
  }
  // Any other item does nothing.
  shell::hide_window("main");
  ASSERT_TRUE(test::eventually([] { return !shell::window_visible("main"); }));
  windows::on_tray_menu("nothing-else");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(shell::window_visible("main"));
  shell::show_window("main");
}

TEST(MainWindow, TicksReachAListeningPageAndAreNotEvenHeldForAHiddenWindow) {
  ShellUi ui;
  shell::show_window("main");
  ASSERT_TRUE(page_ready("main"));
  ASSERT_TRUE(test::eventually([] { return shell::testing::page_listening("main"); }));
  EXPECT_TRUE(shell::page_listening());
  TickPayload tick;
  tick.tracking = true;
  tick.session_secs = 61;
  ui.emit_tick(tick);
  EXPECT_TRUE(test::eventually([] { return page_events("main", events::kTick).size() == 1; }));

  shell::hide_window("main");
  ASSERT_TRUE(test::eventually([] { return !shell::testing::has_web_view("main"); }));
  EXPECT_FALSE(shell::page_listening());
  ui.emit_tick(tick);
  ui.emit("test://kept", 1);
  // Other events still wait for the next page.
  EXPECT_TRUE(test::eventually([] { return shell::testing::held_events("main") == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shell::testing::held_events("main"), 1U);
  shell::show_window("main");
  ASSERT_TRUE(page_ready("main"));
  EXPECT_TRUE(test::eventually([] { return page_events("main", "test://kept").size() == 1; }));
  EXPECT_TRUE(page_events("main", events::kTick).empty());
}

TEST(MainWindow, ShowMainRestoresAMinimisedWindow) {
  shell::testing::minimize_window("main");
  shell::hide_window("main");
  ASSERT_TRUE(test::eventually([] { return !shell::window_visible("main"); }));
  windows::show_main();
  EXPECT_TRUE(test::eventually([] { return shell::window_visible("main"); }));
}

}  // namespace
}  // namespace tlw
