// Wayland outputs captured through wlr screencopy into shared-memory
// buffers. Positions come from xdg-output where the compositor offers it:
// wlroots reports 0, 0 for every output in wl_output.geometry.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/capture_source.hpp"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace tlw::platform::capture {
namespace {

// Each dispatch_until call gets its own budget of this length, so one grab can wait up to twice as
// long: once for the frame's description and once for the copy.
constexpr auto kAnswerTimeout = std::chrono::seconds(15);

using Clock = std::chrono::steady_clock;

// Dispatches events until `done` holds, without ever blocking past the
// deadline: a compositor that stops answering must not hold the caller.
Result<void, std::string> dispatch_until(wl_display* display, const std::function<bool()>& done) {
  // The deadline is fixed on entry, so repeated wakeups and dispatches never extend the wait.
  const auto deadline = Clock::now() + kAnswerTimeout;
  for (;;) {
    // Checked before any socket work, so a condition already met by earlier dispatching returns at
    // once.
    if (done()) return {};
    if (wl_display_get_error(display) != 0)
      return err(std::string("the Wayland connection failed"));
    // A nonzero answer means events are already queued; they are dispatched and the loop checks
    // `done` again before preparing any read.
    if (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0)
        return err(std::string("the Wayland connection failed"));
      continue;
    }
    // Sends pending requests, such as a sync or a copy, before waiting for their answers. EAGAIN
    // means the socket is full, so POLLOUT is added to the wait below and the flush is retried on
    // the next pass.
    const int flushed = wl_display_flush(display);
    if (flushed < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return err(std::string("the Wayland connection failed"));
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Every path after a successful prepare_read must end in either read_events or cancel_read;
    // this one cancels because the deadline has passed.
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      return err(std::string("the compositor did not answer in time"));
    }
    pollfd pfd{wl_display_get_fd(display), static_cast<short>(POLLIN | (flushed < 0 ? POLLOUT : 0)),
               0};
    // The extra millisecond offsets the truncation in duration_cast. For example, 3.7 ms left
    // becomes a 4 ms wait rather than a 3 ms wait that would wake just before the deadline.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()) + 1);
    // Hangup and error also go to read_events, which consumes the prepared read and turns a broken
    // socket into a failure.
    if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (wl_display_read_events(display) < 0)
        return err(std::string("the Wayland connection failed"));
    } else {
      // A timeout, EINTR, or readiness for writing only all cancel the read and loop, and the
      // deadline check then ends the wait. Only a real poll failure returns here.
      wl_display_cancel_read(display);
      if (ready < 0 && errno != EINTR) return err(std::string("cannot wait for the compositor"));
    }
    // Runs the listeners for whatever was read, which may make `done` true.
    if (wl_display_dispatch_pending(display) < 0)
      return err(std::string("the Wayland connection failed"));
  }
}

// The sync callback fires only after the compositor has handled every earlier request, so events
// those requests caused, such as globals or output positions, have been dispatched by then.
Result<void, std::string> roundtrip(wl_display* display) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  // The listener captures nothing; the flag reaches it as user data.
  static const wl_callback_listener kListener{
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &kListener, &done);
  auto result = dispatch_until(display, [&] { return done; });
  // Destroyed on every outcome, including a timeout.
  wl_callback_destroy(callback);
  return result;
}

// One bound wl_output and its optional xdg-output. The positions stay empty until their events
// arrive.
struct Output {
  std::uint32_t global = 0;
  wl_output* output = nullptr;
  zxdg_output_v1* xdg = nullptr;
  std::optional<std::int32_t> geometry_x, geometry_y;
  std::optional<std::int32_t> logical_x, logical_y;

  // The xdg-output is released before the wl_output it was made from.
  ~Output() {
    if (xdg != nullptr) zxdg_output_v1_destroy(xdg);
    if (output != nullptr) wl_output_destroy(output);
  }
};

void on_geometry(void* data, wl_output*, std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                 std::int32_t, const char*, const char*, std::int32_t) {
  auto* out = static_cast<Output*>(data);
  out->geometry_x = x;
  out->geometry_y = y;
}
// Each event of the interface gets a function, even when its data is unused.
void on_mode(void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {}
void on_output_done(void*, wl_output*) {}
void on_scale(void*, wl_output*, std::int32_t) {}
void on_output_name(void*, wl_output*, const char*) {}
void on_output_description(void*, wl_output*, const char*) {}
// Positional: the order must match the protocol's event order.
const wl_output_listener kOutputListener{on_geometry, on_mode,        on_output_done,
                                         on_scale,    on_output_name, on_output_description};

void on_logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* out = static_cast<Output*>(data);
  out->logical_x = x;
  out->logical_y = y;
}
void on_logical_size(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
void on_xdg_done(void*, zxdg_output_v1*) {}
void on_xdg_name(void*, zxdg_output_v1*, const char*) {}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener{on_logical_position, on_logical_size, on_xdg_done,
                                                 on_xdg_name, on_xdg_description};

// What one screencopy frame reports.
struct FrameState {
  // The bound screencopy version, which decides which event ends the frame's description.
  std::uint32_t version = 1;
  bool shm_offered = false;
  std::uint32_t format = 0, width = 0, height = 0, stride = 0;
  bool described = false;  // every buffer kind has been offered
  std::uint32_t flags = 0;
  bool ready = false;
  bool failed = false;
};

// Records the shared-memory buffer the compositor asks for; a repeated offer replaces the earlier
// one.
void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
               std::uint32_t height, std::uint32_t stride) {
  auto* st = static_cast<FrameState*>(data);
  st->shm_offered = true;
  st->format = format;
  st->width = width;
  st->height = height;
  st->stride = stride;
  // Before version 3 this event alone describes the frame.
  if (st->version < 3) st->described = true;
}
void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<FrameState*>(data)->flags = flags;
}
void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
  static_cast<FrameState*>(data)->ready = true;
}
void on_failed(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameState*>(data)->failed = true;
}
void on_damage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t,
               std::uint32_t) {}
void on_linux_dmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                     std::uint32_t) {}
// From version 3 onward, this marks the end of all offers, so a frame without a shm offer by this
// point has none.
void on_buffer_done(void* data, zwlr_screencopy_frame_v1*) {
  static_cast<FrameState*>(data)->described = true;
}
const zwlr_screencopy_frame_v1_listener kFrameListener{
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_linux_dmabuf, on_buffer_done};

// For example, XRGB8888 is the word 0x00RRGGBB; stored little-endian, its bytes run B, G, R, X,
// which is Bgrx.
Result<PixelFormat, std::string> shm_pixel_format(std::uint32_t format) {
  // wl_shm formats name 32-bit little-endian words.
  switch (format) {
    case WL_SHM_FORMAT_XRGB8888:
    case WL_SHM_FORMAT_ARGB8888: return PixelFormat::Bgrx;
    case WL_SHM_FORMAT_XBGR8888:
    case WL_SHM_FORMAT_ABGR8888: return PixelFormat::Rgbx;
    default: break;
  }
  // "0x" plus eight digits plus the terminator takes 11 bytes, which fits in 16.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", format);
  return err("unsupported frame format " + std::string(hex));
}

// Owns the display connection. open_wayland calls start first; the capture layer then calls
// monitors and grab on the result.
class WaylandSource final : public Source {
 public:
  explicit WaylandSource(wl_display* display) : display_(display) {}
  ~WaylandSource() override {
    // Outputs go first so that their proxies are destroyed while the display is still connected;
    // the disconnect comes last.
    outputs_.clear();
    if (manager_ != nullptr) zwlr_screencopy_manager_v1_destroy(manager_);
    if (xdg_manager_ != nullptr) zxdg_output_manager_v1_destroy(xdg_manager_);
    if (shm_ != nullptr) wl_shm_destroy(shm_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    wl_display_disconnect(display_);
  }
  WaylandSource(const WaylandSource&) = delete;
  WaylandSource& operator=(const WaylandSource&) = delete;

  // The roundtrip makes the compositor announce its globals to on_global. Screencopy and shared
  // memory are required; xdg-output is optional.
  Result<void, std::string> start() {
    registry_ = wl_display_get_registry(display_);
    static const wl_registry_listener kListener{
        [](void* data, wl_registry*, std::uint32_t name, const char* interface,
           std::uint32_t version) {
          static_cast<WaylandSource*>(data)->on_global(name, interface, version);
        },
        [](void* data, wl_registry*, std::uint32_t name) {
          static_cast<WaylandSource*>(data)->on_global_remove(name);
        }};
    // `this` is the user data, so the object must not move; copying is deleted and open_wayland
    // keeps it behind a unique_ptr.
    wl_registry_add_listener(registry_, &kListener, this);
    if (auto r = roundtrip(display_); !r) return r;
    if (manager_ == nullptr)
      return err(std::string("the compositor does not offer wlr screencopy"));
    if (shm_ == nullptr) return err(std::string("the compositor offers no shared memory"));
    return {};
  }

  Result<std::vector<Monitor>, std::string> monitors() override {
    for (auto& out : outputs_) {
      // xdg-outputs are created lazily here, including for outputs bound after start.
      if (xdg_manager_ != nullptr && out->xdg == nullptr) {
        out->xdg = zxdg_output_manager_v1_get_xdg_output(xdg_manager_, out->output);
        zxdg_output_v1_add_listener(out->xdg, &kXdgOutputListener, out.get());
      }
    }
    // The outputs' own events follow their binding.
    if (auto r = roundtrip(display_); !r) return err(std::move(r).error());
    std::vector<Monitor> list;
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
      const Output& out = *outputs_[i];
      Monitor m;
      // The id is the index into outputs_, which stays valid because slots are never removed.
      m.id = i;
      // Both coordinates come from the same kind of event, chosen by logical_x. For example, with
      // wlroots geometry gives 0,0 for a second screen while xdg-output gives 1920,0, and the
      // latter is used.
      m.x = out.logical_x ? out.logical_x : out.geometry_x;
      m.y = out.logical_x ? out.logical_y : out.geometry_y;
      list.push_back(m);
    }
    // grab accepts only ids from this listing, not outputs bound during a later roundtrip.
    listed_ = outputs_.size();
    return list;
  }

  Result<Frame, std::string> grab(const Monitor& monitor) override {
    if (monitor.id >= listed_ || monitor.id >= outputs_.size())
      return err(std::string("unknown monitor"));
    FrameState st;
    // This is the version actually bound in on_global, which is at most 3.
    st.version = wl_proxy_get_version(reinterpret_cast<wl_proxy*>(manager_));
    zwlr_screencopy_frame_v1* handle =
        zwlr_screencopy_manager_v1_capture_output(manager_, 0, outputs_[monitor.id]->output);
    zwlr_screencopy_frame_v1_add_listener(handle, &kFrameListener, &st);
    auto result = copy_frame(handle, st);
    zwlr_screencopy_frame_v1_destroy(handle);
    // The destroy is sent at once, since no further dispatch may follow.
    wl_display_flush(display_);
    return result;
  }

 private:
  void on_global(std::uint32_t name, const char* interface, std::uint32_t version) {
    // Only the first shm, screencopy and xdg manager are bound. Versions are capped at those this
    // code handles; screencopy version 3 is what brings buffer_done.
    if (std::strcmp(interface, wl_shm_interface.name) == 0 && shm_ == nullptr) {
      shm_ = static_cast<wl_shm*>(wl_registry_bind(registry_, name, &wl_shm_interface, 1));
    } else if (std::strcmp(interface, zwlr_screencopy_manager_v1_interface.name) == 0 &&
               manager_ == nullptr) {
      manager_ = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(registry_, name, &zwlr_screencopy_manager_v1_interface,
                           std::min<std::uint32_t>(version, 3)));
    } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0 &&
               xdg_manager_ == nullptr) {
      xdg_manager_ = static_cast<zxdg_output_manager_v1*>(wl_registry_bind(
          registry_, name, &zxdg_output_manager_v1_interface, std::min<std::uint32_t>(version, 2)));
    } else if (std::strcmp(interface, wl_output_interface.name) == 0) {
      // The unique_ptr keeps each Output at a fixed address, which its listener holds, even when
      // the vector grows.
      auto out = std::make_unique<Output>();
      out->global = name;
      out->output = static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface,
                                                             std::min<std::uint32_t>(version, 2)));
      wl_output_add_listener(out->output, &kOutputListener, out.get());
      outputs_.push_back(std::move(out));
    }
  }

  // Outputs keep their slots so that listed ids stay valid; one that goes
  // away between listing and capture fails its capture and is skipped.
  void on_global_remove(std::uint32_t) {}

  // Works in two waits: one for the description, then, after a memfd buffer of the described size
  // and format is offered, one for ready or failed.
  Result<Frame, std::string> copy_frame(zwlr_screencopy_frame_v1* handle, FrameState& st) {
    if (auto r = dispatch_until(display_, [&] { return st.described || st.failed; }); !r) {
      return err(std::move(r).error());
    }
    if (st.failed) return err(std::string("the compositor could not capture the output"));
    if (!st.shm_offered) return err(std::string("the compositor offers no shared-memory frame"));
    auto format = shm_pixel_format(st.format);
    if (!format) return err(std::move(format).error());
    // The stride must cover four bytes per pixel; for example, width 1920 needs a stride of at
    // least 7680.
    if (st.width == 0 || st.height == 0 || st.stride < std::uint64_t{st.width} * 4) {
      return err(std::string("the compositor described a malformed frame"));
    }
    const std::uint64_t size64 = std::uint64_t{st.stride} * st.height;
    // The pool size is a 32-bit signed protocol argument. For example, 7680 × 2160 = 16,588,800
    // fits easily.
    if (size64 > static_cast<std::uint64_t>(INT32_MAX))
      return err(std::string("the frame is too large"));
    const auto size = static_cast<std::size_t>(size64);

    const int fd = ::memfd_create("tlw-capture", MFD_CLOEXEC);
    if (fd < 0) return err(std::string("cannot create shared memory"));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return err(std::string("cannot size shared memory"));
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return err(std::string("cannot map shared memory"));
    }
    // Made before any later failure, so every return from here on unmaps the memory. The mapping
    // lives as long as the last Frame that shares it.
    std::shared_ptr<const void> storage(
        map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(size));
    ::close(fd);  // the pool holds its own reference
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(st.width),
                                                  static_cast<std::int32_t>(st.height),
                                                  static_cast<std::int32_t>(st.stride), st.format);
    zwlr_screencopy_frame_v1_copy(handle, buffer);
    auto waited = dispatch_until(display_, [&] { return st.ready || st.failed; });
    // The buffer and pool are dropped whatever the outcome; the pixels stay readable through the
    // mapping.
    wl_buffer_destroy(buffer);
    wl_shm_pool_destroy(pool);
    if (!waited) return err(std::move(waited).error());
    if (st.failed) return err(std::string("the compositor could not copy the output"));

    Frame frame;
    frame.width = st.width;
    frame.height = st.height;
    frame.stride = st.stride;
    frame.format = *format;
    // Y_INVERT means the first stored row is the bottom row, so the composer reads the picture
    // upward.
    frame.bottom_up = (st.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    frame.pixels = static_cast<const std::uint8_t*>(map);
    frame.storage = std::move(storage);
    return frame;
  }

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  zxdg_output_manager_v1* xdg_manager_ = nullptr;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::size_t listed_ = 0;
};

}  // namespace

Result<std::unique_ptr<Source>, std::string> open_wayland() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  // An unset variable becomes an error text here, so capture_all moves on to the next source
  // instead of trying a default socket.
  if (name == nullptr || *name == '\0') return err(std::string("WAYLAND_DISPLAY is not set"));
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return err(std::string("cannot connect to the Wayland compositor"));
  // From here the source owns the display, so a failed start disconnects it through the
  // destructor.
  auto source = std::make_unique<WaylandSource>(display);
  if (auto started = source->start(); !started) return err(std::move(started).error());
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace tlw::platform::capture
