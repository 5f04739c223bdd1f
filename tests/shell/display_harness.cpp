/*
 * Helpers the display tests share: searching stored web-view files for a text, listing this
 * process's live child helpers by name, running script in a window's page, waiting for that page
 * to be ready, and building the popup window config.
 */
#include "tests/shell/display_harness.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "shell/testing.hpp"

namespace tlw::gui {

bool stored_on_disk(const std::filesystem::path& dir, std::string_view text) {
  // The UTF-16 form is built by following each byte with a zero, which matches little-endian
  // UTF-16 only for ASCII text.
  std::string wide;
  for (const char c : text) {
    wide += c;
    wide += '\0';
  }
  std::error_code ec;
  // Errors go into ec, so a missing or unreadable folder simply yields false.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

std::vector<int> helper_processes(std::string_view name) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    int pid = 0;
    while (children >> pid) {
      const std::string dir = "/proc/" + std::to_string(pid);
      std::string comm;
      std::getline(std::ifstream(dir + "/comm"), comm);
      std::string stat;
      std::getline(std::ifstream(dir + "/stat"), stat);
      // The state letter follows the last ')' in stat, since the command name inside the
      // parentheses may hold one. A stat that cannot be read counts as a zombie and is skipped.
      const auto close = stat.rfind(')');
      const bool zombie = close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
      if (!zombie && comm.rfind(name, 0) == 0) found.push_back(pid);
    }
  }
  return found;
}

json::Value eval(std::string_view label, std::string_view body, std::string* error) {
  auto r = shell::testing::evaluate(label, body);
  // Failure returns null, which never equals true, so polling callers such as page_ready keep
  // waiting.
  if (!r) {
    if (error != nullptr) *error = r.error();
    return nullptr;
  }
  return *r;
}

bool page_ready(std::string_view label) {
  return eventually([&] { return eval(label, "return window.__ready === true;") == true; });
}

shell::WindowConfig popup_config() {
  shell::WindowConfig popup;
  popup.label = "popup";
  popup.page = "index.html?popup=1";
  popup.title = "Tallyweave";
  popup.width = 340;
  popup.height = 210;
  popup.x = 1564;
  popup.y = 40;
  popup.resizable = false;
  popup.decorations = false;
  popup.always_on_top = true;
  popup.skip_taskbar = true;
  return popup;
}

}  // namespace tlw::gui
