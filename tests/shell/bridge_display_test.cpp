// The page <-> native bridge in the real web view.

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/testing.hpp"
#include "tests/shell/display_harness.hpp"

namespace tlw::gui {
namespace {

// Each case needs the main window's test page to have run its script, and SetUp fails the case
// otherwise. The answers come from handle() in the display test program, which serves echo, fail,
// later, twice, drop and throw.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(page_ready("main")); }
};

TEST_F(Bridge, InvocationsResolveWithJsonAndRejectWithTheExactText) {
  // The invocation record is cleared first, so the checks at the end see only this case's calls.
  clear_invocations();
  // eval runs the body as an async function in the page. That allows await here and brings the
  // returned object back as JSON.
  const json::Value r = eval("main", R"JS(
    const r = {};
    r.echo = await invoke("echo", {s: "Zoë \"q\" \\ </script>", n: [1, 2.5, null], b: true});
    try { await invoke("fail", {text: "Note too long (max 500 characters)."}); r.fail = "resolved"; }
    catch (e) { r.fail = e; }
    try { await invoke("fail", {text: "comment_required"}); } catch (e) { r.comment = e; }
    try { await invoke("nope"); } catch (e) { r.nope = e; }
    try { await invoke("Echo"); } catch (e) { r.caseSensitive = e; }
    try { await invoke("drop"); } catch (e) { r.drop = e; }
    try { await invoke("throw"); } catch (e) { r.throws = e; }
    r.noArgs = await invoke("echo");
    r.nullArgs = await window.webkit.messageHandlers.tlw.postMessage({cmd: "echo", args: null});
    r.raw = await window.webkit.messageHandlers.tlw.postMessage("just a string");
    r.badArgs = await window.webkit.messageHandlers.tlw.postMessage({cmd: "echo", args: [1]});
    r.twice = await invoke("twice");
    return r;
  )JS");
  // echo resolves with its args unchanged: quotes, backslashes, non-ASCII text, a </script>
  // sequence, numbers, null and a boolean must all survive the round trip.
  EXPECT_EQ(r["echo"],
            json::parse(R"({"s":"Zoë \"q\" \\ </script>","n":[1,2.5,null],"b":true})").value());
  // A rejection reaches the page as the exact text the handler gave, whether that is a sentence or
  // a bare code.
  EXPECT_EQ(r["fail"], "Note too long (max 500 characters).");
  EXPECT_EQ(r["comment"], "comment_required");
  // Unknown commands are rejected with a text naming the command, and names are matched
  // case-sensitively, so Echo is unknown.
  EXPECT_EQ(r["nope"], "command nope not found");
  EXPECT_EQ(r["caseSensitive"], "command Echo not found");
  // drop never answers and throw raises inside the handler. Each still settles its promise, with a
  // fixed rejection text.
  EXPECT_EQ(r["drop"], "the command ended without an answer");
  EXPECT_EQ(r["throws"], "internal error");
  // No arguments gives echo an empty object. Posting args: null straight to the message handler
  // does the same, with the raw answer wrapped as {ok: ...}.
  EXPECT_EQ(r["noArgs"], json::Value::object());
  EXPECT_EQ(r["nullArgs"], json::parse(R"({"ok":{}})").value());
  // Raw answers carry {err: ...} when the message is not an object or when args is an array.
  EXPECT_EQ(r["raw"], json::parse(R"({"err":"invalid invocation: not an object"})").value());
  EXPECT_EQ(r["badArgs"],
            json::parse(R"({"err":"invalid invocation: `args` must be an object"})").value());
  // twice resolves two times. The page gets only the first answer.
  EXPECT_EQ(r["twice"], "first");

  // Every recorded call came from the main window, and the first one was echo.
  const auto seen = invocations();
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end(), [](const Recorded& x) { return x.window == "main"; }));
  EXPECT_EQ(seen.front().command, "echo");
}

TEST_F(Bridge, ConcurrentInvocationsAnswerInAnyOrder) {
  // Twenty-two later calls each answer from a detached thread after their own delay. order checks
  // that the 0 ms call settles before the 400 ms one.
  const json::Value order = eval("main", R"JS(
    const order = [];
    const slow = invoke("later", {ms: 400, value: "slow"}).then((v) => order.push(v));
    const fast = invoke("later", {ms: 0, value: "fast"}).then((v) => order.push(v));
    const many = [];
    for (let i = 0; i < 20; i++) many.push(invoke("later", {ms: (i * 7) % 50, value: i}));
    const values = await Promise.all(many);
    await Promise.all([slow, fast]);
    return {order, values};
  )JS");
  EXPECT_EQ(order["order"], json::parse(R"(["fast","slow"])").value());
  ASSERT_EQ(order["values"].size(), 20U);
  // Promise.all keeps call order, so values[i] must equal i even though call 8 waits (8*7)%50 = 6
  // ms and call 7 waits 49 ms: each reply must reach its own promise.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order["values"][static_cast<size_t>(i)], i);
}

TEST_F(Bridge, EventsReachThePageWithTheirPayloadIntact) {
  // Resetting window.__events drops any events left from earlier cases before this one emits.
  eval("main", "window.__events = []; return true;");
  // The payload mixes quotes, backslashes, a </script> sequence, emoji, the U+2028 and U+2029
  // separators, template syntax, nesting and an empty string. Each must arrive equal to what was
  // emitted.
  const json::Value tricky = json::parse(R"({
    "quote": "say \"hi\"", "backslash": "C:\\path\\", "script": "</script><script>alert(1)</script>",
    "unicode": "Zoë ✓ 🚀", "lines": "a\nb\u2028c\u2029d", "template": "${x} `y`",
    "nested": {"list": [1, 2.5, null, true, -7]}, "empty": ""})")
                                 .value();
  shell::emit("test://payload", tricky);
  // Event names get the same handling as payloads, and an event sent with no payload arrives with
  // a null payload.
  shell::emit("test://\"name\" </script>", "plain text");
  shell::emit("test://no-payload");
  // Events reach the page asynchronously, so the case polls until all three have arrived.
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 3; }));
  const json::Value events = eval("main", "return window.__events;");
  EXPECT_EQ(events[0]["event"], "test://payload");
  EXPECT_EQ(events[0]["payload"]["quote"], tricky["quote"]);
  EXPECT_EQ(events[0]["payload"]["backslash"], tricky["backslash"]);
  EXPECT_EQ(events[0]["payload"]["script"], tricky["script"]);
  EXPECT_EQ(events[0]["payload"]["unicode"], tricky["unicode"]);
  EXPECT_EQ(events[0]["payload"]["lines"], tricky["lines"]);
  EXPECT_EQ(events[0]["payload"]["template"], tricky["template"]);
  EXPECT_EQ(events[0]["payload"]["nested"], tricky["nested"]);
  EXPECT_EQ(events[0]["payload"]["empty"], "");
  EXPECT_EQ(events[1]["event"], "test://\"name\" </script>");
  EXPECT_EQ(events[1]["payload"], "plain text");
  EXPECT_EQ(events[2]["event"], "test://no-payload");
  EXPECT_TRUE(events[2]["payload"].is_null());
  // The title text is unchanged, so none of the payloads altered the document.
  EXPECT_EQ(eval("main", "return document.getElementById('title').textContent;"),
            "shell test page");
}

TEST_F(Bridge, EventsArriveInEmittingOrderWithoutBlockingTheSender) {
  eval("main", "window.__events = []; return true;");
  constexpr int kCount = 300;
  // All 300 events are emitted from a separate thread and joined before polling. The page must
  // then see the payloads 0 to 299 in emitting order.
  std::thread sender([] {
    for (int i = 0; i < kCount; ++i) shell::emit("test://seq", i);
  });
  sender.join();
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == kCount; }));
  const json::Value events = eval("main", "return window.__events.map((e) => e.payload);");
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(events[static_cast<size_t>(i)], i);
}

TEST_F(Bridge, SchemeServesEachFileWithItsTypeAndThePolicy) {
  // Fetches each path through the application's own scheme and records the status, content type,
  // Content-Security-Policy header and body size.
  const json::Value r = eval("main", R"JS(
    const out = {};
    for (const p of ["/index.html", "/assets/test.js", "/assets/test.css", "/assets/dot.svg",
                     "/assets/data.json", "/index.html?popup=1", "/", "/missing.js", "/assets/",
                     "/assets/test.js?v=1#x"]) {
      const res = await fetch(p);
      const body = await res.arrayBuffer();
      out[p] = {status: res.status, type: res.headers.get("content-type"),
                csp: res.headers.get("content-security-policy"), size: body.byteLength};
    }
    out.cssApplied = getComputedStyle(document.getElementById("title")).color;
    out.imageLoaded = document.getElementById("dot").naturalWidth;
    return out;
  )JS");
  const auto& m = test_manifest();
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* file;  // the embedded file it serves
  };
  // Query strings and fragments are ignored when choosing the file, and / serves index.html. A
  // missing file or a directory path gets a 404 with a plain-text type.
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8", "/index.html"},
      {"/assets/test.js", 200, "text/javascript; charset=utf-8", "/assets/test.js"},
      {"/assets/test.css", 200, "text/css; charset=utf-8", "/assets/test.css"},
      {"/assets/dot.svg", 200, "image/svg+xml", "/assets/dot.svg"},
      {"/assets/data.json", 200, "application/json", "/assets/data.json"},
      {"/index.html?popup=1", 200, "text/html; charset=utf-8", "/index.html"},
      {"/", 200, "text/html; charset=utf-8", "/index.html"},
      {"/assets/test.js?v=1#x", 200, "text/javascript; charset=utf-8", "/assets/test.js"},
      {"/missing.js", 404, "text/plain; charset=utf-8", nullptr},
      {"/assets/", 404, "text/plain; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    const json::Value& got = r[c.path];
    EXPECT_EQ(got["status"], c.status) << c.path;
    EXPECT_EQ(got["type"], c.type) << c.path;
    // Every answer, 404s included, carries the manifest's security policy.
    EXPECT_EQ(got["csp"], m.security_policy) << c.path;
    if (c.file != nullptr) {
      // The body size must equal the embedded asset's size, so the whole file was served.
      EXPECT_EQ(got["size"], m.assets->find(c.file)->size) << c.path;
    }
  }
  // The stylesheet and the SVG were actually used: the title's computed color and the image's
  // natural width of 4 pixels.
  EXPECT_EQ(r["cssApplied"], "rgb(15, 118, 110)");
  EXPECT_EQ(r["imageLoaded"], 4);
}

TEST_F(Bridge, NavigationAwayFromTheApplicationIsCancelled) {
  eval("main", "window.__marker = 'still here'; return true;");
  // Both window.open and a click on a target=_blank link are tried; window.open must return null.
  const json::Value opened = eval("main", R"JS(
    const w = window.open("https://example.com/");
    const a = document.createElement("a");
    a.href = "https://example.com/";
    a.target = "_blank";
    document.body.appendChild(a);
    a.click();
    a.remove();
    return w === null;
  )JS");
  EXPECT_EQ(opened, true);
  // Top-level moves to another site, a loopback address, a data: URL, a file: URL and about:blank,
  // plus the location.assign below, must all be cancelled.
  for (const char* target : {"https://example.com/", "http://127.0.0.1:9/",
                             "data:text/html,<p>x</p>", "file:///etc/hostname", "about:blank"}) {
    eval("main",
         std::string("location.href = ") + json::compact(json::Value(target)) + "; return true;");
  }
  eval("main", "document.location.assign('https://example.com/next'); return true;");
  // Nothing navigates: the same page object (with its marker) stays.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shell::testing::page_uri("main"), "tlw://localhost/index.html");
  EXPECT_EQ(eval("main", "return window.__marker;"), "still here");
  // Moving within the application is allowed.
  eval("main", "location.hash = '#settings'; return true;");
  EXPECT_TRUE(eventually(
      [] { return shell::testing::page_uri("main") == "tlw://localhost/index.html#settings"; }));
  // Putting the bare path back with replaceState shows that in-page URL changes are reported as
  // well.
  eval("main", "history.replaceState(null, '', location.pathname); return true;");
  EXPECT_TRUE(
      eventually([] { return shell::testing::page_uri("main") == "tlw://localhost/index.html"; }));
  EXPECT_EQ(eval("main", "return window.__marker;"), "still here");
}

TEST_F(Bridge, PagesThatAreNotOursAreNotHeard) {
  // A window outside the access rules, showing our own page.
  shell::WindowConfig other;
  // The manifest's capability lists only main and popup, so other is refused even though it shows
  // the application's own page.
  other.label = "other";
  other.width = 300;
  other.height = 200;
  other.focused = false;
  ASSERT_TRUE(shell::open_window(other).ok());
  ASSERT_TRUE(page_ready("other"));
  clear_invocations();
  EXPECT_EQ(
      eval("other",
           "return await window.webkit.messageHandlers.tlw.postMessage({cmd: 'echo', args: {}});"),
      json::parse(R"({"err":"invocation refused: not an application page"})").value());

  // A listed window showing a page from elsewhere.
  shell::WindowConfig popup;
  popup.label = "popup";
  popup.width = 300;
  popup.height = 200;
  popup.focused = false;
  ASSERT_TRUE(shell::open_window(popup).ok());
  ASSERT_TRUE(page_ready("popup"));
  // popup is a listed label, but it now shows a page under a foreign URI. The label alone is not
  // enough to be heard.
  shell::testing::load_foreign_page(
      "popup",
      "<html><body><script>window.__events = [];"
      "window.addEventListener('tlw:event', (e) => window.__events.push(e.detail));"
      "window.__foreign = true;</script></body></html>",
      "https://example.com/");
  ASSERT_TRUE(
      eventually([] { return eval("popup", "return window.__foreign === true;") == true; }));
  EXPECT_EQ(shell::testing::page_uri("popup"), "https://example.com/");
  EXPECT_EQ(
      eval("popup",
           "return await window.webkit.messageHandlers.tlw.postMessage({cmd: 'echo', args: {}});"),
      json::parse(R"({"err":"invocation refused: not an application page"})").value());
  // Neither refused call reached the handler.
  EXPECT_TRUE(invocations().empty());
  // Nor may it ask for the events held for the window.
  EXPECT_EQ(eval("popup",
                 "return await window.webkit.messageHandlers.tlw.postMessage("
                 "{cmd: 'tlw:listening', args: {}});"),
            json::parse(R"({"err":"invocation refused: not an application page"})").value());
  // The tlw:listening request is refused too, so the foreign page is not marked as listening.
  EXPECT_FALSE(shell::testing::page_listening("popup"));

  // Events go to the application's pages only.
  eval("main", "window.__events = []; return true;");
  // The event reaches main and other, which both show the application page. The foreign page gets
  // nothing, and the event is held for it instead.
  shell::emit("test://secret", "for our pages");
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 1; }));
  ASSERT_TRUE(eventually([] { return eval("other", "return window.__events.length;") == 1; }));
  EXPECT_EQ(eval("popup", "return window.__events.length;"), 0);
  EXPECT_EQ(shell::testing::held_events("popup"), 1U);

  // Both extra windows are closed, and the case waits until they are gone.
  shell::close_window("other");
  shell::close_window("popup");
  EXPECT_TRUE(
      eventually([] { return !shell::window_exists("other") && !shell::window_exists("popup"); }));
}

}  // namespace
}  // namespace tlw::gui
