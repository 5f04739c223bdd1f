#pragma once

// The screen-lock state of the user's session, from systemd-logind's
// LockedHint through loginctl.

#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "core/time.hpp"

namespace tlw::platform::lock {

// A hung loginctl must not stall the tick that asks once a second.
inline constexpr Duration kTimeout = std::chrono::seconds(2);

// XDG_SESSION_ID when set (even empty), else "self" (also when the value is
// not valid UTF-8).
std::string session_argument();

// "yes" is Locked and "no" Unlocked, white space around them ignored;
// anything else is Unknown.
LockState parse_answer(std::string_view output);

// Asks loginctl; Unknown when it cannot be run, hangs or answers anything
// but yes or no.
LockState state();

}  // namespace tlw::platform::lock
