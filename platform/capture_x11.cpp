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
#include <memory>
#include <string>
#include <string_view>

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

// Reads one monitor strip by strip while the picture is encoded: through a
// small segment shared with the server (two strips, so that the next one is
// copied while the current one is encoded), or through the core request.
// Never holds more than two strips, however large the monitor.
class StripReader {
 public:
  StripReader(xcb_connection_t* conn, xcb_window_t root, Rect rect, PixelLayout layout,
              std::size_t stride)
      : conn_(conn), root_(root), rect_(rect), layout_(layout), stride_(stride) {}
  ~StripReader() {
    for (Slot& slot : slots_) {
      if (slot.pending) xcb_discard_reply(conn_, slot.sequence);
    }
    if (segment_ != 0) {
      xcb_shm_detach(conn_, segment_);
      xcb_flush(conn_);
    }
    if (map_ != nullptr) ::munmap(map_, 2 * slot_bytes());
  }
  StripReader(const StripReader&) = delete;
  StripReader& operator=(const StripReader&) = delete;

  // Switches to the shared segment; false when it cannot be set up here.
  bool start_shared() {
    const int fd = ::memfd_create("tlw-capture", MFD_CLOEXEC);
    if (fd < 0) return false;
    if (::ftruncate(fd, static_cast<off_t>(2 * slot_bytes())) != 0) {
      ::close(fd);
      return false;
    }
    void* map = ::mmap(nullptr, 2 * slot_bytes(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    map_ = static_cast<std::uint8_t*>(map);
    segment_ = xcb_generate_id(conn_);
    xcb_shm_attach_fd(conn_, segment_, fd, 0);  // xcb owns and closes fd from here
    return true;
  }

  Result<RowBlock, std::string> read(std::uint32_t first, std::uint32_t count) {
    if (count == 0 || count > kStripRows || std::uint64_t{first} + count > rect_.height) {
      return err(std::string("rows outside the monitor"));
    }
    Slot* slot = find(first, count);
    if (slot == nullptr) {
      // Out of the expected order: take a free slot (the caller is done
      // with every earlier block).
      Slot& target = slots_[0].pending ? slots_[1] : slots_[0];
      if (target.pending) (void)collect(target);
      issue(target, first, count);
      slot = &target;
    }
    if (slot->pending) {
      if (auto done = collect(*slot); !done) return err(std::move(done).error());
    }
    const RowBlock block{pixels(*slot), static_cast<std::ptrdiff_t>(stride_)};

    // Ask for the next strip now, into the other slot: the server copies it
    // while this one is encoded.
    const std::uint32_t following = first + count;
    if (following < rect_.height) {
      const std::uint32_t rows = std::min(count, rect_.height - following);
      Slot& other = slots_[slot == &slots_[0] ? 1 : 0];
      if (find(following, rows) == nullptr && !other.pending) issue(other, following, rows);
    }
    return block;
  }

 private:
  struct Slot {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    bool pending = false;
    bool ready = false;
    unsigned int sequence = 0;
    std::shared_ptr<xcb_get_image_reply_t> reply;  // core request only
  };

  std::size_t slot_bytes() const { return stride_ * kStripRows; }

  Slot* find(std::uint32_t first, std::uint32_t count) {
    for (Slot& slot : slots_) {
      if ((slot.pending || slot.ready) && slot.first == first && slot.count == count) return &slot;
    }
    return nullptr;
  }

  void issue(Slot& slot, std::uint32_t first, std::uint32_t count) {
    slot.first = first;
    slot.count = count;
    slot.ready = false;
    slot.reply.reset();
    const auto x = static_cast<std::int16_t>(rect_.x);
    const auto y = static_cast<std::int16_t>(rect_.y + static_cast<std::int32_t>(first));
    const auto w = static_cast<std::uint16_t>(rect_.width);
    const auto h = static_cast<std::uint16_t>(count);
    if (segment_ != 0) {
      const auto offset = static_cast<std::uint32_t>((&slot - slots_) * slot_bytes());
      slot.sequence = xcb_shm_get_image(conn_, root_, x, y, w, h, ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        segment_, offset)
                          .sequence;
    } else {
      slot.sequence =
          xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, w, h, ~0u).sequence;
    }
    slot.pending = true;
    xcb_flush(conn_);
  }

  Result<void, std::string> collect(Slot& slot) {
    slot.pending = false;
    const std::size_t need = stride_ * slot.count;
    if (segment_ != 0) {
      auto reply = wait_reply<xcb_shm_get_image_reply_t>(conn_, slot.sequence);
      if (!reply) return err(std::move(reply).error());
      if ((*reply)->size < need) return err(std::string("the X server answered a short picture"));
    } else {
      auto reply = wait_reply<xcb_get_image_reply_t>(conn_, slot.sequence);
      if (!reply) return err(std::move(reply).error());
      if (static_cast<std::size_t>(xcb_get_image_data_length(reply->get())) < need) {
        return err(std::string("the X server answered a short picture"));
      }
      slot.reply = std::move(*reply);
    }
    slot.ready = true;
    return {};
  }

  const std::uint8_t* pixels(const Slot& slot) const {
    if (segment_ != 0) return map_ + (&slot - slots_) * slot_bytes();
    return xcb_get_image_data(slot.reply.get());
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  Rect rect_;
  PixelLayout layout_;
  std::size_t stride_;
  xcb_shm_seg_t segment_ = 0;
  std::uint8_t* map_ = nullptr;
  Slot slots_[2];
};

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
      if (version) randr_minor_ = (*version)->major_version > 1 ? 99 : (*version)->minor_version;
      randr_monitors_ = randr_minor_ >= 5;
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

  // Xwayland serves the X11 programs of a Wayland desktop: its root window
  // holds none of the desktop's own windows, so its picture would be a
  // black screenshot passing for a real one. Newer servers announce
  // themselves with an extension; all of them name their outputs XWAYLANDn.
  bool is_xwayland() {
    constexpr std::string_view kName = "XWAYLAND";
    auto extension = wait_reply<xcb_query_extension_reply_t>(
        conn_, xcb_query_extension(conn_, kName.size(), kName.data()).sequence);
    if (extension && (*extension)->present != 0) return true;
    if (randr_minor_ < 3) return false;
    auto resources = wait_reply<xcb_randr_get_screen_resources_current_reply_t>(
        conn_, xcb_randr_get_screen_resources_current(conn_, screen_->root).sequence);
    if (!resources) return false;
    const xcb_randr_output_t* outputs =
        xcb_randr_get_screen_resources_current_outputs(resources->get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources->get());
    for (int i = 0; i < count; ++i) {
      auto info = wait_reply<xcb_randr_get_output_info_reply_t>(
          conn_,
          xcb_randr_get_output_info(conn_, outputs[i], (*resources)->config_timestamp).sequence);
      if (!info) continue;
      const std::string_view name(
          reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info->get())),
          static_cast<std::size_t>(xcb_randr_get_output_info_name_length(info->get())));
      if (name.substr(0, kName.size()) == kName) return true;
    }
    return false;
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

    // The first strip is read here, so that a monitor the server refuses
    // fails now and is skipped, not halfway through the picture.
    const std::uint32_t first = std::min(kStripRows, clipped.height);
    if (shm_) {
      auto reader = std::make_shared<StripReader>(conn_, screen_->root, clipped, *layout_,
                                                  stride_for(clipped.width));
      if (reader->start_shared() && reader->read(0, first))
        return frame_for(clipped, std::move(reader));
      // A remote server or one that refuses the segment: the core request
      // still works, only slower. Do not try shared memory again.
      shm_ = false;
    }
    auto reader = std::make_shared<StripReader>(conn_, screen_->root, clipped, *layout_,
                                                stride_for(clipped.width));
    if (auto read = reader->read(0, first); !read) return err(std::move(read).error());
    return frame_for(clipped, std::move(reader));
  }

 private:
  std::size_t stride_for(std::uint32_t width) const {
    const std::size_t pad_bytes = std::max<std::uint32_t>(layout_->scanline_pad / 8, 1);
    const std::size_t raw = std::size_t{width} * 4;
    return (raw + pad_bytes - 1) / pad_bytes * pad_bytes;
  }

  Frame frame_for(const Rect& r, std::shared_ptr<StripReader> reader) const {
    Frame frame;
    frame.width = r.width;
    frame.height = r.height;
    frame.format = layout_->format;
    frame.rows = [reader = std::move(reader)](std::uint32_t first, std::uint32_t count) {
      return reader->read(first, count);
    };
    return frame;
  }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
  Result<PixelLayout, std::string> layout_ = err(std::string("not probed"));
  int randr_minor_ = -1;  // RandR 1.x; -1 without RandR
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
  if (source->is_xwayland())
    return err(std::string("the X server is Xwayland, which does not show the Wayland desktop"));
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace tlw::platform::capture
