#pragma once

// App usage: consecutive foreground samples of the same application, title
// and address merge into one interval, which closes when the foreground
// changes, when sampling pauses for too long or when the session ends.

#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tlw {

struct AppUsageInterval {
  std::string session_id;                   // local session id; the outbox item carries it
  std::string app_name;                     // at most 200 characters once emitted
  std::optional<std::string> window_title;  // at most 1000 characters once emitted
  std::optional<std::string> url;           // a bare host, as the engine passed it
  UtcTime started_at;
  UtcTime ended_at;  // while open: when the same foreground was last seen

  friend bool operator==(const AppUsageInterval&, const AppUsageInterval&) = default;
};

class AppUsageRecorder {
 public:
  static constexpr Duration kGap = std::chrono::seconds(15);
  static constexpr Duration kMinLength = std::chrono::seconds(2);
  static constexpr size_t kMaxAppChars = 200;
  static constexpr size_t kMaxTitleChars = 1000;

  AppUsageRecorder() = default;

  // Feeds one foreground sample; answers the interval it closed, if any
  // (at most one). A sample without session or without a non-blank
  // application closes the open interval and opens none.
  std::vector<AppUsageInterval> observe(const std::optional<std::string>& session,
                                        const std::optional<std::string>& app,
                                        const std::optional<std::string>& title,
                                        const std::optional<std::string>& url, UtcTime now);

  // Takes the open interval out and answers it ended at `end`, unless it
  // would be shorter than 2 s. Texts are cut to their limits here.
  std::optional<AppUsageInterval> emit(UtcTime end);

  // Closes the open interval as of `now`; after a silence longer than the
  // gap it ends when it was last seen.
  std::optional<AppUsageInterval> close(UtcTime now);

  // Drops the open interval without emitting it (the policy stopped
  // capturing what it holds).
  void reset() { current_.reset(); }

  const std::optional<AppUsageInterval>& current() const { return current_; }
  Duration gap() const { return gap_; }

 private:
  std::optional<AppUsageInterval> current_;
  Duration gap_ = kGap;
};

namespace app_usage {

// The "app_usage" payload: "app_name", "window_title" and "url" (each key
// only when present), "started_at" and "ended_at".
json::Value to_json(const AppUsageInterval& interval);

}  // namespace app_usage
}  // namespace tlw
