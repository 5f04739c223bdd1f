#include "desktop/shutdown.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "desktop/outputs.hpp"

namespace tlw::shutdown {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::shutdown";

}  // namespace

bool close_session(AppState& s, int signo, Duration upload) {
  bool closed = true;
  {
    auto rt = s.tracking.lock();
    const UtcTime wall = s.clock.wall_now();
    const MonoInstant mono = s.clock.mono_now();
    // Paused rather than stopped in always-on mode, as a quit does: the tick
    // goes on during the upload and would open a new session at once.
    EngineOutputs outputs = rt->engine.policy().tracking_always_on
                                ? rt->engine.pause(StopCause::Close, wall, mono)
                                : rt->engine.stop(StopCause::Close, wall, mono);
    apply_outputs(s, *rt, std::move(outputs), std::nullopt);
    // What still waits in memory goes with the process: the next start
    // closes the session from its stored marks instead.
    if (auto waiting = unsaved(s, *rt)) {
      log::error(kTarget, "[App] event=signal_close_failed", {{"error", *waiting}});
      closed = false;
    }
    s.persist_totals(*rt, wall);
  }
  const FlushReport report = s.flusher.flush_and_wait(upload);
  log::info(kTarget, "[App] event=signal_quit",
            {{"signal", signo}, {"sent", report.sent}, {"offline", report.offline}});
  return closed;
}

void OnTerminate::begin(AppState* s, int signo) {
  if (worker_.joinable()) return;
  if (s == nullptr) {
    ui_->exit(0);
    return;
  }
  try {
    worker_ = std::thread([this, s, signo] {
      ::pthread_setname_np(::pthread_self(), "tlw-shutdown");
      bool closed = false;
      try {
        closed = close_session(*s, signo);
      } catch (const std::exception& e) {
        log::error(kTarget, "[App] event=signal_close_failed", {{"error", e.what()}});
      }
      ui_->exit(closed ? 0 : 1);
    });
  } catch (const std::system_error& e) {
    // Without a thread the main thread may not do the work (it never takes
    // the tracking lock): the next start closes the session instead.
    log::error(kTarget, "[App] event=signal_close_failed", {{"error", e.what()}});
    ui_->exit(1);
  }
}

void OnTerminate::finish() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace tlw::shutdown
