#pragma once

// The application handle a page command reaches the desktop through: the
// windows and page events (the Ui), the URL opener and start at login. It
// exists from the start, before the application state is registered, so the
// window commands work without it. The agent uses ShellAppHandle; tests a
// fake that records what was asked.
//
// Every operation may be called from any thread and returns without waiting
// for the main thread.

#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "desktop/ui.hpp"

namespace tlw::commands {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The same Ui the application state holds.
  virtual Ui& ui() = 0;
  // Opens an http(s) address in the user's default browser; no command
  // shell is involved and the browser is not waited for.
  virtual Result<void, std::string> open_url(std::string_view url) = 0;
  // Whether the start-at-login entry is there and switched on.
  virtual Result<bool, std::string> autostart_enabled() = 0;
  virtual Result<void, std::string> set_autostart(bool enabled) = 0;
};

// The running agent's handle: the shell's opener and start-at-login entry.
class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(std::shared_ptr<Ui> ui) : ui_(std::move(ui)) {}

  Ui& ui() override { return *ui_; }
  Result<void, std::string> open_url(std::string_view url) override;
  Result<bool, std::string> autostart_enabled() override;
  Result<void, std::string> set_autostart(bool enabled) override;

 private:
  std::shared_ptr<Ui> ui_;
};

}  // namespace tlw::commands
