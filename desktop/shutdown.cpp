#include "desktop/shutdown.hpp"

#include <pthread.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "base/log.hpp"
#include "desktop/delivery.hpp"
#include "desktop/outputs.hpp"

namespace tlw::shutdown {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::shutdown";
using SteadyDuration = std::chrono::steady_clock::duration;

struct Closed {
  // Everything the close wrote is on the disk or at the service.
  bool kept = true;
  uint64_t sent = 0;
  bool offline = false;
};

Closed close_now(AppState& s, Duration upload) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<SteadyDuration>(upload);
  std::optional<std::string> waiting;
  {
    auto rt = s.tracking.lock();
    const UtcTime wall = s.clock.wall_now();
    const MonoInstant mono = s.clock.mono_now();
    // Paused rather than stopped, in either mode: the tick goes on during
    // the upload, and would open a new session at once in always-on mode,
    // as would a policy that turns always-on mode on meanwhile (the first
    // fetch after a start, say). The agent is ending: nothing may open one.
    EngineOutputs outputs = rt->engine.pause(StopCause::Close, wall, mono);
    apply_outputs(s, *rt, std::move(outputs), std::nullopt);
    waiting = unsaved(s, *rt);
    s.persist_totals(*rt, wall);
  }
  // What neither the disk nor its reserve took goes to the service from
  // memory, first: what the store holds is not lost with the process.
  Closed closed;
  if (waiting) {
    const Delivery delivery = deliver_held(s, deadline);
    closed.sent += delivery.report.sent;
    if (!delivery.sent) {
      // It goes with the process (the count follows at the end): the next
      // start closes the session from its stored marks instead.
      log::error(kTarget, "[App] event=signal_close_failed", {{"error", *waiting}});
      closed.kept = false;
    }
  }
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left > SteadyDuration::zero()) {
    const FlushReport report =
        s.flusher.flush_and_wait(std::chrono::duration_cast<Duration>(left));
    closed.sent += report.sent;
    closed.offline = report.offline;
  }
  return closed;
}

}  // namespace

bool close_session(AppState& s, int signo, Duration upload) {
  const Closed closed = close_now(s, upload);
  log::info(kTarget, "[App] event=signal_quit",
            {{"signal", signo}, {"sent", closed.sent}, {"offline", closed.offline}});
  return closed.kept;
}

int exit_status(int loop_status, bool records_kept) { return records_kept ? loop_status : 1; }

void OnTerminate::begin(AppState* s, int signo) {
  run([signo](AppState& state) { (void)close_session(state, signo); }, s);
}

void OnTerminate::run(std::function<void(AppState&)> close, AppState* s) {
  if (worker_.joinable()) return;
  if (s == nullptr) {
    ui_->exit(0);
    return;
  }
  try {
    worker_ = std::thread([this, s, close = std::move(close)] {
      ::pthread_setname_np(::pthread_self(), "tlw-shutdown");
      try {
        close(*s);
      } catch (const std::exception& e) {
        log::error(kTarget, "[App] event=signal_close_failed", {{"error", e.what()}});
      }
      // A close that failed leaves its records waiting in memory, and the
      // disk may take them by the end of the state, their last try: the
      // status is decided there.
      ui_->exit(0);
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
