#pragma once

// When a window's web process dies, its page is loaded again. A page that
// crashes again and again is left blank rather than reloaded in a loop; but
// an agent runs for weeks, and crashes far apart from each other must each
// get their reload, or a sixth crash in a month would leave the main window
// blank for good.

#include <chrono>
#include <optional>

#include "base/time.hpp"

namespace tlw::shell {

class CrashReloads {
 public:
  // Crashes in a row that are still reloaded.
  static constexpr int kMaxInARow = 5;
  // A crash at least this long after the previous one starts a new row.
  static constexpr Duration kQuiet = std::chrono::minutes(10);

  // Called on every crash with the monotonic time; true when the page is
  // to be reloaded.
  bool allow(MonoInstant now) {
    if (last_ && now - *last_ >= kQuiet) in_a_row_ = 0;
    last_ = now;
    if (in_a_row_ < kMaxInARow + 1) ++in_a_row_;
    return in_a_row_ <= kMaxInARow;
  }

 private:
  std::optional<MonoInstant> last_;
  int in_a_row_ = 0;
};

}  // namespace tlw::shell
