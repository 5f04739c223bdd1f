/*
 * Brings a stored sign-in back at start-up: the token store is read first, then the tracking lock
 * covers session recovery, the sign-in and both wake-ups.
 */
#include "desktop/commands/restore.hpp"

#include "desktop/state.hpp"

namespace tlw::commands {

bool restore_session(AppState& s) {
  const UtcTime now = s.clock.wall_now();
  auto stored = s.api.stored_tokens();
  if (!stored || !stored->has_value()) return false;
  const TokenPair& pair = **stored;
  // An expired pair, or one with no or an empty user id, restores nothing.
  if (!pair.is_logged_in_at(now) || !pair.user_id || pair.user_id->empty()) return false;

  auto rt = s.tracking.lock();
  s.recover_open_sessions(*pair.user_id, rt->local_tz);
  rt->sign_in(*pair.user_id);
  s.flush_wake.notify();
  s.policy_wake.notify();
  return true;
}

}  // namespace tlw::commands
