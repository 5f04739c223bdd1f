#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/capture_source.hpp"

namespace tlw::platform::capture {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

TJPF turbojpeg_format(PixelFormat format) {
  switch (format) {
    case PixelFormat::Bgrx: return TJPF_BGRX;
    case PixelFormat::Rgbx: return TJPF_RGBX;
    case PixelFormat::Xrgb: return TJPF_XRGB;
    case PixelFormat::Xbgr: return TJPF_XBGR;
    case PixelFormat::Rgb: return TJPF_RGB;
  }
  return TJPF_RGB;
}

// Baseline JFIF, 4:2:0, quality 60.
Result<std::vector<std::uint8_t>, std::string> encode_jpeg(const std::uint8_t* pixels,
                                                           std::uint32_t width,
                                                           std::uint32_t height, std::size_t pitch,
                                                           TJPF format, bool bottom_up) {
  if (pitch > static_cast<std::size_t>(INT_MAX))
    return err(std::string("picture rows too long for the encoder"));
  tjhandle handle = tjInitCompress();
  if (handle == nullptr)
    return err(std::string("cannot start the encoder: ") + tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int flags = bottom_up ? TJFLAG_BOTTOMUP : 0;
  const int rc = tjCompress2(handle, pixels, static_cast<int>(width), static_cast<int>(pitch),
                             static_cast<int>(height), format, &out, &out_size, TJSAMP_420,
                             kJpegQuality, flags);
  if (rc != 0) {
    std::string message = tjGetErrorStr2(handle);
    tjFree(out);
    tjDestroy(handle);
    return err(std::move(message));
  }
  std::vector<std::uint8_t> jpeg(out, out + out_size);
  tjFree(out);
  tjDestroy(handle);
  return jpeg;
}

const std::uint8_t* stored_row(const Frame& frame, std::uint32_t row) {
  const std::uint32_t stored = frame.bottom_up ? frame.height - 1 - row : row;
  return frame.pixels + std::size_t{stored} * frame.stride;
}

}  // namespace

std::size_t bytes_per_pixel(PixelFormat format) { return format == PixelFormat::Rgb ? 3 : 4; }

void convert_row(const std::uint8_t* src, PixelFormat format, std::uint32_t width,
                 std::uint8_t* dst) {
  // Offsets of red, green and blue inside one stored pixel.
  std::size_t r = 0, g = 1, b = 2;
  switch (format) {
    case PixelFormat::Bgrx: r = 2, g = 1, b = 0; break;
    case PixelFormat::Rgbx: r = 0, g = 1, b = 2; break;
    case PixelFormat::Xrgb: r = 1, g = 2, b = 3; break;
    case PixelFormat::Xbgr: r = 3, g = 2, b = 1; break;
    case PixelFormat::Rgb: std::memcpy(dst, src, std::size_t{width} * 3); return;
  }
  for (std::uint32_t i = 0; i < width; ++i, src += 4, dst += 3) {
    dst[0] = src[r];
    dst[1] = src[g];
    dst[2] = src[b];
  }
}

Result<CaptureImage, CaptureError> compose_and_encode(const std::vector<Frame>& frames) {
  if (frames.empty()) return err(CaptureError::encode("no picture to encode"));
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  for (const Frame& frame : frames) {
    width += frame.width;
    height = std::max<std::uint64_t>(height, frame.height);
  }
  if (width == 0 || height == 0) return err(CaptureError::encode("empty picture"));
  if (width > kMaxJpegSide || height > kMaxJpegSide) {
    return err(CaptureError::encode("a picture of " + size_text(width, height) +
                                    " pixels exceeds the JPEG limit of " +
                                    std::to_string(kMaxJpegSide) + " pixels a side"));
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);

  // One monitor needs no canvas: the encoder reads the captured memory as it
  // is, which keeps a large screen's capture close to the cost of encoding.
  if (frames.size() == 1) {
    const Frame& only = frames.front();
    auto jpeg =
        encode_jpeg(only.pixels, w, h, only.stride, turbojpeg_format(only.format), only.bottom_up);
    if (!jpeg) return err(CaptureError::encode(std::move(jpeg).error()));
    return CaptureImage{std::move(jpeg).value(), w, h};
  }

  // Zero-filled allocation is the black background under shorter monitors.
  const std::size_t pitch = std::size_t{w} * 3;
  std::unique_ptr<std::uint8_t, FreeDeleter> canvas(
      static_cast<std::uint8_t*>(std::calloc(std::size_t{h}, pitch)));
  if (!canvas)
    return err(
        CaptureError::encode("not enough memory for a picture of " + size_text(w, h) + " pixels"));

  std::uint64_t left = 0;
  for (const Frame& frame : frames) {
    if (left + frame.width > width || frame.height > height) {
      return err(CaptureError::encode("a monitor's picture does not fit the canvas"));
    }
    std::uint8_t* origin = canvas.get() + left * 3;
    for (std::uint32_t row = 0; row < frame.height; ++row) {
      convert_row(stored_row(frame, row), frame.format, frame.width,
                  origin + std::size_t{row} * pitch);
    }
    left += frame.width;
  }

  auto jpeg = encode_jpeg(canvas.get(), w, h, pitch, TJPF_RGB, false);
  if (!jpeg) return err(CaptureError::encode(std::move(jpeg).error()));
  return CaptureImage{std::move(jpeg).value(), w, h};
}

}  // namespace tlw::platform::capture
