#pragma once

// Ending with the desktop session. At logout and shutdown the session
// manager (or systemd) sends SIGTERM and, a little later, SIGKILL; Ctrl-C
// in a terminal sends SIGINT, a closed terminal SIGHUP. The open session
// is closed at that moment, as the page's quit closes it, so that the
// service does not show the user at work all night until the next start.
//
//   shutdown::OnTerminate closing(ui);
//   app.on_terminate([&](int signo) { closing.begin(state.get(), signo); });  // main thread
//   ... app.run() ...
//   closing.finish();                     // before the state goes away
//   return shutdown::exit_status(code, state->write_at_exit());

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/time.hpp"
#include "desktop/state.hpp"
#include "desktop/ui.hpp"

namespace tlw::shutdown {

// What the last upload may take: the session manager does not wait long
// before it kills what is left.
inline constexpr Duration kFinalUpload = std::chrono::seconds(2);

// Closes the open session now (always-on mode pauses, task-required stops,
// both with cause Close), without asking for a comment and without the
// relaunch a quit arranges; saves the day's totals and uploads for at most
// `upload`. What the disk cannot take even with its reserve is sent to the
// service straight from memory within the same bound (delivery.hpp). False
// when some of it was neither written nor taken by the service: it goes
// with the process (the next start closes the session as one a crash left
// open).
bool close_session(AppState& s, int signo, Duration upload = kFinalUpload);

// The process's status once the main loop ended with `loop_status` and the
// state had its last write (AppState::write_at_exit): 1 when records were
// lost there, whatever the loop's end said; else the loop's status.
int exit_status(int loop_status, bool records_kept);

class OnTerminate {
 public:
  explicit OnTerminate(std::shared_ptr<Ui> ui) : ui_(std::move(ui)) {}
  OnTerminate(const OnTerminate&) = delete;
  OnTerminate& operator=(const OnTerminate&) = delete;
  ~OnTerminate() { finish(); }

  // Main thread (the shell's terminate hook). Runs close_session on a thread
  // of its own, then ends the main loop with 0, also when the close could
  // not be written nor sent: what waits in memory then has its last try at
  // the end of the state, and only that says whether it was lost
  // (exit_status). Without a thread for it the main loop ends with 1 at
  // once, the session not closed. Without a state (the setup step has not
  // finished) the main loop ends at once with 0.
  void begin(AppState* s, int signo);
  // Waits for that thread.
  void finish();

 private:
  // Runs `close` on the thread, then ends the main loop as begin() says.
  void run(std::function<void(AppState&)> close, AppState* s);

  std::shared_ptr<Ui> ui_;
  std::thread worker_;
};

}  // namespace tlw::shutdown
