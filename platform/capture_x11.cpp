// X11 monitors through RandR and their pictures through MIT-SHM (a memfd
// shared with the server) or, where that is refused, the core GetImage.
// xcb rather than Xlib: Xlib's default I/O error handler ends the process
// when the display goes away.

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/capture_source.hpp"

namespace tlw::platform::capture {
namespace {

// Generous: a 4K GetImage through the socket on a loaded machine takes a
// while, but a server that stopped answering must not hold the caller.
constexpr auto kReplyTimeout = std::chrono::seconds(30);

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Waits for the reply to one request, reading the socket without blocking so
// that the wait has a deadline.
template <class Reply>
Result<std::shared_ptr<Reply>, std::string> wait_reply(xcb_connection_t* conn,
                                                       unsigned int sequence) {
  const auto deadline = std::chrono::steady_clock::now() + kReplyTimeout;
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error) != 0) {
      if (reply != nullptr) return std::shared_ptr<Reply>(static_cast<Reply*>(reply), std::free);
      if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return err("the X server refused the request (error " + std::to_string(code) + ")");
      }
      return err(std::string("the connection to the X server was lost"));
    }
    if (xcb_connection_has_error(conn) != 0)
      return err(std::string("the connection to the X server was lost"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return err(std::string("the X server did not answer in time"));
    pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR) {
      return err(std::string("cannot wait for the X server"));
    }
  }
}

struct PixelLayout {
  PixelFormat format = PixelFormat::Bgrx;
  std::uint32_t scanline_pad = 32;  // bits
};

// The root window's ZPixmap layout, from the server's byte order, the
// pixmap format of the root depth and the root visual's channel masks.
Result<PixelLayout, std::string> root_layout(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  PixelLayout layout;
  bool found = false;
  const xcb_format_t* formats = xcb_setup_pixmap_formats(setup);
  for (int i = 0; i < xcb_setup_pixmap_formats_length(setup); ++i) {
    if (formats[i].depth != screen->root_depth) continue;
    if (formats[i].bits_per_pixel != 32) {
      return err("unsupported pixel layout (" + std::to_string(formats[i].bits_per_pixel) +
                 " bits per pixel)");
    }
    layout.scanline_pad = formats[i].scanline_pad;
    found = true;
  }
  if (!found) return err(std::string("the X server lists no pixmap format for the root depth"));

  const xcb_visualtype_t* visual = nullptr;
  for (auto depths = xcb_screen_allowed_depths_iterator(screen);
       depths.rem > 0 && visual == nullptr; xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) {
        visual = v.data;
        break;
      }
    }
  }
  if (visual == nullptr) return err(std::string("the root visual is not listed"));
  if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
      visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR) {
    return err(std::string("unsupported visual class (not true colour)"));
  }
  const bool lsb = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const std::uint32_t r = visual->red_mask, g = visual->green_mask, b = visual->blue_mask;
  if (r == 0xff0000 && g == 0xff00 && b == 0xff) {
    layout.format = lsb ? PixelFormat::Bgrx : PixelFormat::Xrgb;
  } else if (r == 0xff && g == 0xff00 && b == 0xff0000) {
    layout.format = lsb ? PixelFormat::Rgbx : PixelFormat::Xbgr;
  } else {
    return err(std::string("unsupported pixel layout (channel masks)"));
  }
  return layout;
}

class X11Source final : public Source {
 public:
  X11Source(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  ~X11Source() override { xcb_disconnect(conn_); }
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  void probe() {
    layout_ = root_layout(xcb_get_setup(conn_), screen_);

    const auto* randr = xcb_get_extension_data(conn_, &xcb_randr_id);
    if (randr != nullptr && randr->present != 0) {
      auto version = wait_reply<xcb_randr_query_version_reply_t>(
          conn_, xcb_randr_query_version(conn_, 1, 5).sequence);
      randr_monitors_ =
          version && ((*version)->major_version > 1 ||
                      ((*version)->major_version == 1 && (*version)->minor_version >= 5));
    }
    const auto* shm = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (shm != nullptr && shm->present != 0) {
      auto version =
          wait_reply<xcb_shm_query_version_reply_t>(conn_, xcb_shm_query_version(conn_).sequence);
      // Passing a file descriptor needs 1.2.
      shm_ = version && ((*version)->major_version > 1 ||
                         ((*version)->major_version == 1 && (*version)->minor_version >= 2));
    }
  }

  Result<std::vector<Monitor>, std::string> monitors() override {
    rects_.clear();
    if (randr_monitors_) {
      auto reply = wait_reply<xcb_randr_get_monitors_reply_t>(
          conn_, xcb_randr_get_monitors(conn_, screen_->root, 1).sequence);
      if (!reply) return err("cannot list the monitors: " + reply.error());
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply->get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        rects_.push_back({it.data->x, it.data->y, it.data->width, it.data->height});
      }
    } else {
      // Without RandR 1.5 the screen is one monitor.
      rects_.push_back({0, 0, screen_->width_in_pixels, screen_->height_in_pixels});
    }
    std::vector<Monitor> out;
    for (std::size_t i = 0; i < rects_.size(); ++i) out.push_back({i, rects_[i].x, rects_[i].y});
    return out;
  }

  Result<Frame, std::string> grab(const Monitor& monitor) override {
    if (monitor.id >= rects_.size()) return err(std::string("unknown monitor"));
    if (!layout_) return err(layout_.error());
    // A monitor reaching past the screen would make GetImage fail: keep the
    // part that the root window holds.
    const Rect& m = rects_[monitor.id];
    const std::int64_t x0 = std::max<std::int64_t>(m.x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(m.y, 0);
    const std::int64_t x1 =
        std::min<std::int64_t>(std::int64_t{m.x} + m.width, screen_->width_in_pixels);
    const std::int64_t y1 =
        std::min<std::int64_t>(std::int64_t{m.y} + m.height, screen_->height_in_pixels);
    if (x1 <= x0 || y1 <= y0) return err(std::string("the monitor lies outside the screen"));
    const Rect clipped{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                       static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};

    if (shm_) {
      auto frame = grab_shm(clipped);
      if (frame) return frame;
      // A remote server or one that refuses the segment: the core request
      // still works, only slower. Do not try shared memory again.
      shm_ = false;
    }
    return grab_core(clipped);
  }

 private:
  std::size_t stride_for(std::uint32_t width) const {
    const std::size_t pad_bytes = std::max<std::uint32_t>(layout_->scanline_pad / 8, 1);
    const std::size_t raw = std::size_t{width} * 4;
    return (raw + pad_bytes - 1) / pad_bytes * pad_bytes;
  }

  Result<Frame, std::string> grab_shm(const Rect& r) {
    const std::size_t stride = stride_for(r.width);
    const std::size_t size = stride * r.height;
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
    std::shared_ptr<const void> storage(
        map, [size](const void* p) { ::munmap(const_cast<void*>(p), size); });

    const xcb_shm_seg_t segment = xcb_generate_id(conn_);
    xcb_shm_attach_fd(conn_, segment, fd, 0);  // xcb owns and closes fd from here
    auto reply = wait_reply<xcb_shm_get_image_reply_t>(
        conn_, xcb_shm_get_image(
                   conn_, screen_->root, static_cast<std::int16_t>(r.x),
                   static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.width),
                   static_cast<std::uint16_t>(r.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0)
                   .sequence);
    xcb_shm_detach(conn_, segment);
    xcb_flush(conn_);
    if (!reply) return err(reply.error());
    if ((*reply)->size < size) return err(std::string("the X server answered a short picture"));

    Frame frame;
    frame.width = r.width;
    frame.height = r.height;
    frame.stride = stride;
    frame.format = layout_->format;
    frame.pixels = static_cast<const std::uint8_t*>(map);
    frame.storage = std::move(storage);
    return frame;
  }

  Result<Frame, std::string> grab_core(const Rect& r) {
    auto reply = wait_reply<xcb_get_image_reply_t>(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root,
                             static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                             static_cast<std::uint16_t>(r.width),
                             static_cast<std::uint16_t>(r.height), ~0u)
                   .sequence);
    if (!reply) return err(reply.error());
    const std::size_t length = static_cast<std::size_t>(xcb_get_image_data_length(reply->get()));
    const std::size_t stride = stride_for(r.width);
    if (length < stride * r.height)
      return err(std::string("the X server answered a short picture"));

    Frame frame;
    frame.width = r.width;
    frame.height = r.height;
    frame.stride = stride;
    frame.format = layout_->format;
    frame.pixels = xcb_get_image_data(reply->get());
    frame.storage = std::shared_ptr<const void>(std::move(*reply));
    return frame;
  }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  Result<PixelLayout, std::string> layout_ = err(std::string("not probed"));
  bool randr_monitors_ = false;
  bool shm_ = false;
  std::vector<Rect> rects_;
};

}  // namespace

Result<std::unique_ptr<Source>, std::string> open_x11() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return err(std::string("DISPLAY is not set"));
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn) != 0) {
    xcb_disconnect(conn);
    return err(std::string("cannot connect to the X server"));
  }
  xcb_screen_t* screen = nullptr;
  auto roots = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; roots.rem > 0; ++i, xcb_screen_next(&roots)) {
    if (i == screen_number) screen = roots.data;
  }
  if (screen == nullptr) {
    xcb_disconnect(conn);
    return err(std::string("the X server has no such screen"));
  }
  auto source = std::make_unique<X11Source>(conn, screen);
  source->probe();
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace tlw::platform::capture
