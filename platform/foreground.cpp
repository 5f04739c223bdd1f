#include "platform/foreground.hpp"

#include <xcb/xcb_icccm.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/browser_url.hpp"
#include "platform/procfs.hpp"

namespace tlw::platform::foreground {
namespace {

// Property texts may carry a terminating NUL (or several strings separated
// by NULs); the first string is the one meant.
std::string first_string(const char* data, size_t len) {
  if (data == nullptr) return {};
  return std::string(data, ::strnlen(data, len));
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool blank(std::string_view valid_utf8) { return text::trim(valid_utf8).empty(); }

// WM_CLASS holds the instance name and the class name, each ended by a NUL:
// the class name, else the instance name. Read here within the property's
// own bytes: xcb-icccm's parser reads past the end of an empty property or
// of one whose last name fills whole 32-bit units without its NUL, and any
// client may set such a value on its window.
std::string class_name_of(const xcb_get_property_reply_t* reply) {
  if (reply == nullptr || reply->type != XCB_ATOM_STRING || reply->format != 8) return {};
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  const auto len = static_cast<size_t>(xcb_get_property_value_length(reply));
  std::string instance = first_string(data, len);
  if (instance.size() + 1 < len) {
    std::string class_name = first_string(data + instance.size() + 1, len - instance.size() - 1);
    if (!class_name.empty()) return class_name;
  }
  return instance;
}

}  // namespace

std::string app_name_of(std::string_view exe_path) {
  const std::string_view name = procfs::file_name(procfs::strip_deleted(exe_path));
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::optional<ForegroundWindow> from_facts(const WindowFacts& facts) {
  std::string app = text::decode_lossy(app_name_of(facts.exe_path));
  if (blank(app)) app = text::decode_lossy(facts.wm_app);
  if (blank(app)) return std::nullopt;

  ForegroundWindow window;
  window.app = std::move(app);
  const std::string title = text::decode_lossy(facts.title);
  const std::string_view trimmed = text::cut_chars(text::trim(title), kMaxTitleChars);
  if (!trimmed.empty()) window.title = std::string(trimmed);
  if (url::is_browser(window.app)) {
    window.url = browser_url::cached_url(window.app, window.title, browser_url::resolve_none);
  }
  return window;
}

std::optional<WindowFacts> query(x11::Connection& connection) {
  const auto session = connection.acquire();
  if (!session) return std::nullopt;
  xcb_connection_t* conn = session->conn();
  xcb_ewmh_connection_t* ewmh = session->ewmh();
  // One deadline for the whole reading: a server that stops answering costs
  // it one wait, not one per request.
  const auto deadline = std::chrono::steady_clock::now() + x11::kReplyTimeout;
  using Reply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;
  const auto property = [&](xcb_get_property_cookie_t cookie) {
    return Reply(static_cast<xcb_get_property_reply_t*>(
                     connection.wait_reply(*session, cookie.sequence, deadline)),
                 &std::free);
  };

  xcb_window_t window = XCB_NONE;
  const Reply active = property(xcb_ewmh_get_active_window(ewmh, session->screen_number()));
  if (!active || xcb_ewmh_get_active_window_from_reply(&window, active.get()) == 0 ||
      window == XCB_NONE) {
    return std::nullopt;
  }

  // Send every request first and collect the replies afterwards: one round
  // trip instead of four.
  const auto net_name_cookie = xcb_ewmh_get_wm_name(ewmh, window);
  const auto icccm_name_cookie = xcb_icccm_get_wm_name(conn, window);
  const auto pid_cookie = xcb_ewmh_get_wm_pid(ewmh, window);
  const auto class_cookie = xcb_icccm_get_wm_class(conn, window);

  WindowFacts facts;
  Reply net_name = property(net_name_cookie);
  xcb_ewmh_get_utf8_strings_reply_t net_strings{};
  const bool has_net_name =
      net_name && xcb_ewmh_get_wm_name_from_reply(ewmh, &net_strings, net_name.get()) != 0;
  if (has_net_name) facts.title = first_string(net_strings.strings, net_strings.strings_len);

  const Reply icccm_name = property(icccm_name_cookie);
  if (!has_net_name && icccm_name && icccm_name->type != XCB_NONE) {
    std::string name =
        first_string(static_cast<const char*>(xcb_get_property_value(icccm_name.get())),
                     static_cast<size_t>(xcb_get_property_value_length(icccm_name.get())));
    // WM_NAME of type STRING is Latin-1; UTF8_STRING (and anything else)
    // is taken as UTF-8 and repaired when it is not.
    facts.title = icccm_name->type == XCB_ATOM_STRING ? latin1_to_utf8(name) : std::move(name);
  }

  const Reply pid_reply = property(pid_cookie);
  uint32_t pid = 0;
  if (pid_reply && xcb_ewmh_get_wm_pid_from_reply(&pid, pid_reply.get()) != 0 && pid > 0) {
    facts.exe_path = procfs::exe_path(static_cast<pid_t>(pid)).value_or("");
  }

  const Reply wm_class = property(class_cookie);
  facts.wm_app = class_name_of(wm_class.get());
  return facts;
}

std::optional<ForegroundWindow> current(x11::Connection& connection) {
  const auto facts = query(connection);
  if (!facts) return std::nullopt;
  return from_facts(*facts);
}

}  // namespace tlw::platform::foreground
