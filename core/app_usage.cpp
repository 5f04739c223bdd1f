#include "core/app_usage.hpp"

#include <utility>

#include "base/text.hpp"

namespace tlw {
namespace {

// Sensors hand over whatever bytes the window system had; compare and store
// valid UTF-8 only, so that trimming and cutting never split a character.
std::string sanitized(const std::string& s) {
  return text::is_valid_utf8(s) ? s : text::decode_lossy(s);
}

std::optional<std::string> sanitized(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return sanitized(*s);
}

}  // namespace

std::vector<AppUsageInterval> AppUsageRecorder::observe(const std::optional<std::string>& session,
                                                        const std::optional<std::string>& app,
                                                        const std::optional<std::string>& title,
                                                        const std::optional<std::string>& url,
                                                        UtcTime now) {
  std::vector<AppUsageInterval> closed;
  std::optional<std::string> app_name = sanitized(app);
  if (!session || !app_name || text::trim(*app_name).empty()) {
    if (auto done = close(now)) closed.push_back(std::move(*done));
    return closed;
  }
  std::optional<std::string> window_title = sanitized(title);
  if (window_title && text::trim(*window_title).empty()) window_title.reset();
  std::optional<std::string> address = sanitized(url);

  if (current_) {
    if (now - current_->ended_at > gap_) {
      // The silence is not counted: the interval ends when it was last seen.
      if (auto done = emit(current_->ended_at)) closed.push_back(std::move(*done));
    } else if (current_->session_id == *session && current_->app_name == *app_name &&
               current_->window_title == window_title && current_->url == address) {
      current_->ended_at = now;
      return closed;
    } else {
      if (auto done = emit(now)) closed.push_back(std::move(*done));
    }
  }
  current_ = AppUsageInterval{
      *session, std::move(*app_name), std::move(window_title), std::move(address), now, now};
  return closed;
}

std::optional<AppUsageInterval> AppUsageRecorder::emit(UtcTime end) {
  if (!current_) return std::nullopt;
  AppUsageInterval interval = std::move(*current_);
  current_.reset();
  if (!(interval.started_at < end) || end - interval.started_at < kMinLength) return std::nullopt;
  interval.ended_at = end;
  interval.app_name = std::string(text::cut_chars(interval.app_name, kMaxAppChars));
  if (interval.window_title) {
    interval.window_title = std::string(text::cut_chars(*interval.window_title, kMaxTitleChars));
  }
  return interval;
}

std::optional<AppUsageInterval> AppUsageRecorder::close(UtcTime now) {
  if (!current_) return std::nullopt;
  const UtcTime end = now - current_->ended_at > gap_ ? current_->ended_at : now;
  return emit(end);
}

namespace app_usage {

json::Value to_json(const AppUsageInterval& interval) {
  json::Value v = json::Value::object();
  v["app_name"] = interval.app_name;
  if (interval.window_title) v["window_title"] = *interval.window_title;
  if (interval.url) v["url"] = *interval.url;
  v["started_at"] = time::rfc3339_z(interval.started_at);
  v["ended_at"] = time::rfc3339_z(interval.ended_at);
  return v;
}

}  // namespace app_usage
}  // namespace tlw
