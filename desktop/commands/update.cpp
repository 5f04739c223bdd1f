// Checking for an update and installing one.
//
// An installation never runs while a task session that needs a comment
// could be cut short: in task-required mode the user stops first. It checks
// again (an earlier answer may be stale) and makes sure this copy can replace
// itself before it touches the session: a copy that cannot, or an update
// that is no longer offered, is answered with tracking untouched. Only then,
// in always-on mode, is the session closed and tracking paused, so that no
// background session opens while the package downloads; it uploads for at
// most 8 s, downloads, verifies and installs the package and restarts into
// it. Nothing is written before the package has verified. A pause this
// command made is lifted when it ends without restarting; a pause the user
// made stays.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/log.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"
#include "desktop/updater.hpp"
#include "shell/updater.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::commands";
constexpr Duration kFinalUpload = std::chrono::seconds(8);
constexpr std::string_view kStopTrackingFirst = "Stop tracking before installing the update.";

// One installation at a time: two would download twice and race to
// replace the same file.
std::atomic<bool> g_installing{false};

class InstallSlot {
 public:
  InstallSlot() : held_(!g_installing.exchange(true)) {}
  ~InstallSlot() {
    if (held_) g_installing.store(false);
  }
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

}  // namespace

Answer check_update(AppHandle& app, AppState& s) {
  const auto found = updater::check(s.config, updater::running_target(), app.updater().check);
  if (!found || !*found) return json::Ordered(nullptr);
  return (*found)->info().to_json();
}

Answer install_update(AppHandle& app, AppState& s) {
  InstallSlot slot;
  if (!slot.held()) return err(std::string("An update is already being installed."));

  const auto refused_for_session = [](const auto& rt) {
    return rt.engine.is_tracking() && !rt.policy.tracking_always_on;
  };
  {
    auto rt = s.tracking.lock();
    if (refused_for_session(*rt)) return err(std::string(kStopTrackingFirst));
  }

  const UpdaterSetup setup = app.updater();
  auto built = shell::Updater::build(setup.settings, setup.download);
  if (!built) return err(std::move(built).error());
  auto found = updater::check(s.config, updater::running_target(), setup.check);
  if (!found) return err(std::move(found).error());
  if (!*found) return json::Ordered(nullptr);
  const UpdateOffer& offer = **found;
  // Only an AppImage replaces itself; any other copy is refused here, before
  // the session is closed or anything uploaded: closing it would only split
  // the user's session.
  if (auto target = shell::appimage_target(offer.version); !target) {
    return err(std::move(target).error());
  }

  bool paused_here = false;
  {
    auto rt = s.tracking.lock();
    // A session may have started while the check ran.
    if (refused_for_session(*rt)) return err(std::string(kStopTrackingFirst));
    if (rt->engine.is_tracking()) {
      const UtcTime wall = s.clock.wall_now();
      const MonoInstant mono = s.clock.mono_now();
      EngineOutputs outputs = rt->engine.pause(StopCause::Close, wall, mono);
      paused_here = true;
      apply_outputs(s, *rt, std::move(outputs), std::nullopt);
    }
  }
  const auto fail = [&](std::string text) -> Answer {
    if (paused_here) {
      auto rt = s.tracking.lock();
      rt->engine.set_paused_by_user(false);
    }
    return err(std::move(text));
  };

  // The last records go out while this version still runs; what does not
  // make it stays in the outbox for the next one.
  s.flusher.flush_and_wait(kFinalUpload);

  const shell::UpdateRelease release{offer.version, offer.url, offer.signature};
  if (auto done = built->download_and_install(release); !done) {
    return fail(std::move(done).error());
  }
  log::info(kTarget, "[Update] event=installed", {{"version", offer.version}});
  app.restart();
  // Not reached: the handle's restart replaces the process or ends it.
  std::abort();
}

}  // namespace tlw::commands
