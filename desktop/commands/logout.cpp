// Signing out: the running session ends as a pause, a last upload goes out
// while the user's tokens still exist, the service is asked to end the
// sign-in, and the stored pair is removed. The outbox, the settings and the
// policy stay.

#include <chrono>
#include <string>

#include "base/log.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/delivery.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"
#include "net/auth_client.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::commands";
constexpr Duration kLastUpload = std::chrono::seconds(10);
constexpr std::string_view kNotRemoved =
    "Signing out did not complete: the stored sign-in could not be removed from this computer.";

// Removes the stored pair and makes sure the storage holds none afterwards:
// the token store only logs a failed erase, and a pair left on disk would
// sign the user in again at the next start. Answers why not, when it does.
Result<void, std::string> remove_stored_sign_in(AppState& s) {
  if (auto deleted = s.api.delete_tokens(); !deleted) return err(deleted.error().message);
  auto remains = s.api.store()->stored_pair_remains();
  if (!remains) return err(remains.error().message);
  if (*remains) return err(std::string("the stored pair is still there after deleting it"));
  return {};
}

}  // namespace

Answer logout(AppHandle& app, AppState& s) {
  const auto deadline = std::chrono::steady_clock::now() + kLastUpload;
  bool waiting = false;
  {
    auto rt = s.tracking.lock();
    auto outputs = rt->engine.pause(StopCause::Close, s.clock.wall_now(), s.clock.mono_now());
    apply_outputs(s, *rt, std::move(outputs), std::nullopt);
    // Records that wait in memory go out under this sign-in: written into
    // the disk's reserve when the disk is full, or sent from memory when
    // even that cannot take them.
    waiting = unsaved(s, *rt).has_value();
  }
  if (waiting) (void)deliver_held(s, deadline);
  {
    auto rt = s.tracking.lock();
    // Neither written nor taken by the service: the sign-in stays until
    // they are.
    if (!rt->held.empty()) {
      log::warn(kTarget, "[Auth] event=logout_put_off", {{"held", rt->held.size()}});
      return err(cannot_leave_text(rt->held.failure_cause(), "sign you out", "sign out"));
    }
  }

  // Its requests need the stored tokens: whatever is queued for this user
  // can only go out now. How it went does not matter to the sign-out.
  const auto left =
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  if (left > Duration::zero()) (void)s.flusher.flush_and_wait(left);

  // A failed read sends nothing to the service, but the removal below is
  // still attempted.
  if (auto stored = s.api.get_tokens(); stored && stored->has_value()) {
    const std::string& refresh = (*stored)->refresh_token;
    if (!api::is_blank_token(refresh)) {
      const json::Value body = {{"refresh_token", refresh}};
      (void)s.api.api().call(HttpMethod::Post, "auth/logout", ApiBody::Json{body});
    }
  }
  auto removed = remove_stored_sign_in(s);

  {
    auto rt = s.tracking.lock();
    // The lock was free during the upload and the sign-out request: a
    // session started meanwhile ends here, recorded under the user who
    // started it, instead of running on with nobody to record it for.
    if (rt->engine.is_tracking()) {
      auto late = rt->engine.pause(StopCause::Close, s.clock.wall_now(), s.clock.mono_now());
      apply_outputs(s, *rt, std::move(late), std::nullopt);
    }
    rt->sign_out();
  }
  app.ui().close_popup();

  if (!removed) {
    log::warn(kTarget, "[Auth] event=logout_incomplete", {{"error", removed.error()}});
    return err(std::string(kNotRemoved));
  }
  log::info(kTarget, "[Auth] event=logout");
  return json::Ordered(nullptr);
}

}  // namespace tlw::commands
