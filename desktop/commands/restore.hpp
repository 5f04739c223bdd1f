#pragma once

// Start-up's restore of a stored sign-in: while the stored tokens still
// count as signed in and name a user, that user is signed in again, the
// sessions a crash left open are closed, and the flush and policy loops get
// one wake-up each (they are not running yet: they find the user and the
// wake-ups when they start).

namespace tlw {
class AppState;
}

namespace tlw::commands {

// True when a stored sign-in was restored. Reads the token store before it
// takes the tracking lock. Call it before the background loops start.
bool restore_session(AppState& s);

}  // namespace tlw::commands
