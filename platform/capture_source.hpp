#pragma once

// The pieces behind capture::capture_all: a source of monitor pictures (one
// per display system), the ordering and composition rules, and the JPEG
// encoder. Exposed so that tests can drive the rules with a fake source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/capture.hpp"

namespace tlw::platform::capture {

inline constexpr int kJpegQuality = 60;
// JPEG stores each side in 16 bits; libjpeg-turbo accepts at most 65500.
inline constexpr std::uint64_t kMaxJpegSide = 65500;

// Byte order of one pixel in memory. The display systems describe their
// formats differently (X11 by byte order and channel masks, wl_shm by
// little-endian 32-bit words); each source maps its own description here.
enum class PixelFormat {
  Bgrx,  // X11 TrueColor LSBFirst, wl_shm XRGB8888 / ARGB8888
  Rgbx,  // wl_shm XBGR8888 / ABGR8888, RGBA pictures
  Xrgb,  // X11 TrueColor MSBFirst
  Xbgr,
  Rgb,  // packed 3-byte pictures (decoded portal files)
};

std::size_t bytes_per_pixel(PixelFormat format);

// Rows handed to the encoder at a time. Even, and a whole number of 4:2:0
// MCU rows, so that strips convert exactly as the whole picture would.
inline constexpr std::uint32_t kStripRows = 16;

// Some rows of a picture: the first requested row and the distance to the
// next one below it (negative for pictures stored bottom-up).
struct RowBlock {
  const std::uint8_t* pixels = nullptr;
  std::ptrdiff_t stride = 0;
};

// One captured monitor. Either the whole picture sits in memory (`pixels`),
// or `rows` fetches strips on demand while the JPEG is written, so that a
// large screen never needs a full-size copy (X11 reads its strips through a
// small shared segment).
struct Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::Bgrx;

  std::size_t stride = 0;  // bytes from one stored row to the next
  bool bottom_up = false;  // first stored row is the picture's bottom row
  const std::uint8_t* pixels = nullptr;
  std::shared_ptr<const void> storage;  // keeps `pixels` alive

  // Rows `first` to `first + count - 1`, top to bottom; asked in order, a
  // strip of kStripRows at a time. The block stays valid until the next call;
  // the reader works only while the source that made the frame lives.
  std::function<Result<RowBlock, std::string>(std::uint32_t first, std::uint32_t count)> rows;
};

// The requested rows of either kind of frame.
Result<RowBlock, std::string> read_rows(const Frame& frame, std::uint32_t first,
                                        std::uint32_t count);

struct Monitor {
  std::size_t id = 0;  // the source's own handle
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
};

// A display system that can list its monitors and capture one at a time.
class Source {
 public:
  virtual ~Source() = default;
  // Error: the display system's own text.
  virtual Result<std::vector<Monitor>, std::string> monitors() = 0;
  virtual Result<Frame, std::string> grab(const Monitor& monitor) = 0;
};

// Left to right by x, then top to bottom by y; an unknown coordinate counts
// as 0; equal positions keep the listing's order.
void order_monitors(std::vector<Monitor>& monitors);

// The whole algorithm over one source: list, order, capture (skipping
// monitors that fail, with a warning each), compose and encode.
Result<CaptureImage, CaptureError> capture_from(Source& source);

// Lays the frames side by side from the left, top-aligned on a black canvas,
// and encodes the result. The canvas exists only strip by strip: each strip
// goes into the encoder's YUV planes at once.
Result<CaptureImage, CaptureError> compose_and_encode(const std::vector<Frame>& frames);

// Converts one stored row of `format` into packed RGB.
void convert_row(const std::uint8_t* src, PixelFormat format, std::uint32_t width,
                 std::uint8_t* dst);

// Sources. Each answers why it cannot serve (not reachable, protocol not
// offered) as an error text; capture_all then tries the next one.
Result<std::unique_ptr<Source>, std::string> open_x11();
Result<std::unique_ptr<Source>, std::string> open_wayland();
// `answer_timeout`: how long to wait for the portal's answer to one request.
Result<std::unique_ptr<Source>, std::string> open_portal(
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(60));

}  // namespace tlw::platform::capture
