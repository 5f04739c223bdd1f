#include "platform/capture.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"
#include "platform/capture_source.hpp"

namespace tlw::platform {

std::string CaptureError::to_string() const {
  switch (kind_) {
    case Kind::NoMonitors: return "no monitors found";
    case Kind::Capture: return "capture failed: " + detail_;
    case Kind::Encode: return "encode failed: " + detail_;
  }
  return "capture failed: " + detail_;
}

namespace capture {
namespace {

constexpr const char* kLogTarget = "tlw::platform::capture";

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool usable(const Frame& frame) {
  if (frame.width == 0 || frame.height == 0) return false;
  if (frame.rows) return true;
  return frame.pixels != nullptr &&
         frame.stride >= std::size_t{frame.width} * bytes_per_pixel(frame.format);
}

}  // namespace

void order_monitors(std::vector<Monitor>& monitors) {
  std::stable_sort(monitors.begin(), monitors.end(), [](const Monitor& a, const Monitor& b) {
    const std::int32_t ax = a.x.value_or(0), bx = b.x.value_or(0);
    if (ax != bx) return ax < bx;
    return a.y.value_or(0) < b.y.value_or(0);
  });
}

Result<CaptureImage, CaptureError> capture_from(Source& source) {
  auto listed = source.monitors();
  if (!listed) return err(CaptureError::capture(std::move(listed).error()));
  std::vector<Monitor> monitors = std::move(listed).value();
  if (monitors.empty()) return err(CaptureError::no_monitors());
  order_monitors(monitors);

  std::vector<Frame> frames;
  frames.reserve(monitors.size());
  for (const Monitor& monitor : monitors) {
    auto frame = source.grab(monitor);
    std::string failure;
    if (!frame) {
      failure = std::move(frame).error();
    } else if (!usable(*frame)) {
      failure = "the display system answered an empty or malformed picture";
    } else {
      frames.push_back(std::move(frame).value());
      continue;
    }
    log::warn(kLogTarget, "[Screenshot] event=monitor_capture_failed", {{"error", failure}});
  }
  if (frames.empty()) return err(CaptureError::capture("every monitor failed"));
  return compose_and_encode(frames);
}

Result<CaptureImage, CaptureError> capture_all() {
  using Opener = Result<std::unique_ptr<Source>, std::string> (*)();
  struct Candidate {
    const char* name;
    Opener open;
  };
  static constexpr Candidate kWayland{"wayland", &open_wayland};
  static constexpr Candidate kX11{"x11", &open_x11};
  static constexpr Candidate kPortal{"portal", [] { return open_portal(); }};

  // In a Wayland session without screencopy, X11 is only XWayland, whose root
  // window shows none of the native windows: the portal sees the real screen.
  std::vector<Candidate> order;
  if (env_set("WAYLAND_DISPLAY")) {
    order = {kWayland, kPortal, kX11};
  } else {
    order = {kX11, kPortal};
  }

  std::string reasons;
  for (const Candidate& candidate : order) {
    auto source = candidate.open();
    if (source) return capture_from(**source);
    if (!reasons.empty()) reasons += "; ";
    reasons += candidate.name;
    reasons += ": ";
    reasons += source.error();
  }
  return err(CaptureError::capture("no display to capture (" + reasons + ")"));
}

}  // namespace capture
}  // namespace tlw::platform
