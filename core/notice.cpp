#include "core/notice.hpp"

#include <algorithm>
#include <array>

namespace tlw {
namespace {

constexpr std::array<std::string_view, 3> kNoticeKindNames = {"idle", "irregularity", "reminder"};

}  // namespace

std::string_view wire_name(NoticeKind kind) {
  const auto i = static_cast<size_t>(kind);
  return i < kNoticeKindNames.size() ? kNoticeKindNames[i] : kNoticeKindNames[0];
}

Notice Notice::idle(uint64_t idle_secs) {
  const uint64_t minutes = std::max<uint64_t>(1, idle_secs / 60);
  return Notice{NoticeKind::Idle, "Idle System Detected",
                "We've observed system inactivity for " + std::to_string(minutes) +
                    " minutes. The tracker is paused. Press play when you are back."};
}

json::Ordered Notice::to_json() const {
  json::Ordered v = json::Ordered::object();
  v["kind"] = wire_name(kind);
  v["title"] = title;
  v["body"] = body;
  return v;
}

}  // namespace tlw
