// Upload now: one forced pass of the outbox.

#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {

// The pass waits for one of the flush loop's that is under way (passes are
// serialised process-wide), never for the tracking lock.
Answer flush_now(AppState& s) {
  const FlushReport report = s.flusher.flush_once(/*force=*/true);
  return json::Ordered(report.sent);
}

}  // namespace tlw::commands
