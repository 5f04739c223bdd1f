#pragma once

// What the display tests share: the test application's manifest, the record
// of what reached its handlers, and helpers that poll instead of sleeping.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/application.hpp"

namespace tlw::gui {

using namespace std::chrono_literals;

const shell::Manifest& test_manifest();

struct Recorded {
  std::string command;
  json::Value args;
  std::string window;
};
std::vector<Recorded> invocations();
void clear_invocations();

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};
std::vector<SecondLaunch> second_launches();
std::vector<std::string> close_requests();

// The failure text of "--failed-setup-probe": a value with control
// characters and bytes that are not UTF-8 quoted in it, as a start-up text
// quotes an address or a path.
inline constexpr std::string_view kFailedSetupText =
    "the setting \"http://a.example/\n2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\xC2\x85"
    "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\xE2\x80\xA8"
    "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\x85"
    "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\" is not valid.\tTry\x1b[31m again\x9B"
    "31m";

// Polls `pred` until it holds or the time is up (generous: CI machines are slow).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The web-view storage folder of the test application.
const std::filesystem::path& storage_dir();
// Whether a file under `dir` holds `text`, as UTF-8 or UTF-16: WebKit has
// written out what a page stored (it does so a moment after the change).
bool stored_on_disk(const std::filesystem::path& dir, std::string_view text);

// WebKit's helper processes that this process started and that still run
// (zombies left out), by the start of their command name: "WebKitWebProces"
// (one per page) or "WebKitNetworkPr".
std::vector<int> helper_processes(std::string_view name);
inline constexpr std::string_view kWebProcess = "WebKitWebProces";
inline constexpr std::string_view kNetworkProcess = "WebKitNetworkPr";

// Runs an async function body in the window's page; null on failure with
// the failure text in `error` when given.
json::Value eval(std::string_view label, std::string_view body, std::string* error = nullptr);
// Waits until the test page in the window has run its script.
bool page_ready(std::string_view label);

// A popup window built in code, as the agent's tray popup is: its own page,
// 340 x 210 at the top right of a 1920 x 1080 screen, no frame, above the
// others and out of the task bar.
shell::WindowConfig popup_config();

}  // namespace tlw::gui
