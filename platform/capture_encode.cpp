#include <sys/mman.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/capture_source.hpp"

namespace tlw::platform::capture {
namespace {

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

// Anonymous memory in huge pages where the kernel allows it: a large screen's
// planes then cost a handful of page faults instead of thousands.
class Pages {
 public:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;

  explicit Pages(std::size_t bytes) : mapped_(bytes + kHuge) {
    void* base =
        ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<std::uint8_t*>(base);
    const auto addr = reinterpret_cast<std::uintptr_t>(base_);
    data_ = base_ + ((kHuge - addr % kHuge) % kHuge);
    ::madvise(data_, bytes, MADV_HUGEPAGE);  // a hint; fine to be refused
  }
  ~Pages() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
  }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  std::uint8_t* data() const { return data_; }

 private:
  std::size_t mapped_;
  std::uint8_t* base_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// Baseline JFIF, 4:2:0, quality 60, fed strip by strip: each strip is
// converted into the YUV planes at once, and the planes are compressed at
// the end. Only the planes (1.5 bytes a pixel) are ever full size.
class StripEncoder {
 public:
  StripEncoder(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {}
  ~StripEncoder() {
    if (handle_ != nullptr) tjDestroy(handle_);
  }
  StripEncoder(const StripEncoder&) = delete;
  StripEncoder& operator=(const StripEncoder&) = delete;

  Result<void, CaptureError> start() {
    handle_ = tjInitCompress();
    if (handle_ == nullptr) {
      return err(CaptureError::encode(std::string("cannot start the encoder: ") +
                                      tjGetErrorStr2(nullptr)));
    }
    std::size_t total = 0;
    std::size_t sizes[3];
    for (int i = 0; i < 3; ++i) {
      strides_[i] = tjPlaneWidth(i, static_cast<int>(width_), kSubsampling);
      const unsigned long size =
          tjPlaneSizeYUV(i, static_cast<int>(width_), 0, static_cast<int>(height_), kSubsampling);
      if (strides_[i] <= 0 || size == static_cast<unsigned long>(-1)) {
        return err(CaptureError::encode("cannot plan a picture of " + size_text(width_, height_) +
                                        " pixels"));
      }
      sizes[i] = size;
      total += size;
    }
    pages_ = std::make_unique<Pages>(total);
    if (pages_->data() == nullptr) {
      return err(CaptureError::encode("not enough memory for a picture of " +
                                      size_text(width_, height_) + " pixels"));
    }
    planes_[0] = pages_->data();
    planes_[1] = planes_[0] + sizes[0];
    planes_[2] = planes_[1] + sizes[1];
    return {};
  }

  // Rows `y` to `y + rows - 1` of the picture, read top to bottom from `src`
  // (or bottom to top when `bottom_up`: `src` is then the strip's last row).
  Result<void, CaptureError> add_strip(std::uint32_t y, std::uint32_t rows, const std::uint8_t* src,
                                       std::size_t pitch, TJPF format, bool bottom_up) {
    if (pitch > static_cast<std::size_t>(INT_MAX)) {
      return err(CaptureError::encode("picture rows too long for the encoder"));
    }
    unsigned char* dst[3] = {
        planes_[0] + std::size_t{y} * static_cast<std::size_t>(strides_[0]),
        planes_[1] + std::size_t{y / 2} * static_cast<std::size_t>(strides_[1]),
        planes_[2] + std::size_t{y / 2} * static_cast<std::size_t>(strides_[2])};
    if (tjEncodeYUVPlanes(handle_, src, static_cast<int>(width_), static_cast<int>(pitch),
                          static_cast<int>(rows), format, dst, strides_, kSubsampling,
                          bottom_up ? TJFLAG_BOTTOMUP : 0) != 0) {
      return err(CaptureError::encode(tjGetErrorStr2(handle_)));
    }
    return {};
  }

  Result<std::vector<std::uint8_t>, CaptureError> finish() {
    const unsigned char* planes[3] = {planes_[0], planes_[1], planes_[2]};
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    if (tjCompressFromYUVPlanes(handle_, planes, static_cast<int>(width_), strides_,
                                static_cast<int>(height_), kSubsampling, &out, &out_size,
                                kJpegQuality, 0) != 0) {
      std::string message = tjGetErrorStr2(handle_);
      tjFree(out);
      return err(CaptureError::encode(std::move(message)));
    }
    std::vector<std::uint8_t> jpeg(out, out + out_size);
    tjFree(out);
    return jpeg;
  }

 private:
  static constexpr int kSubsampling = TJSAMP_420;
  std::uint32_t width_;
  std::uint32_t height_;
  tjhandle handle_ = nullptr;
  std::unique_ptr<Pages> pages_;
  unsigned char* planes_[3] = {nullptr, nullptr, nullptr};
  int strides_[3] = {0, 0, 0};
};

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

Result<RowBlock, std::string> read_rows(const Frame& frame, std::uint32_t first,
                                        std::uint32_t count) {
  if (frame.rows) return frame.rows(first, count);
  if (std::uint64_t{first} + count > frame.height)
    return err(std::string("rows outside the picture"));
  const auto stride = static_cast<std::ptrdiff_t>(frame.stride);
  if (!frame.bottom_up) return RowBlock{frame.pixels + std::size_t{first} * frame.stride, stride};
  return RowBlock{frame.pixels + std::size_t{frame.height - 1 - first} * frame.stride, -stride};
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

  StripEncoder encoder(w, h);
  if (auto started = encoder.start(); !started) return err(std::move(started).error());

  // One monitor needs no canvas: the encoder reads the captured rows where
  // they are, whatever their order and layout.
  if (frames.size() == 1) {
    const Frame& only = frames.front();
    const std::size_t row_bytes = std::size_t{w} * bytes_per_pixel(only.format);
    for (std::uint32_t y = 0; y < h; y += kStripRows) {
      const std::uint32_t rows = std::min(kStripRows, h - y);
      auto block = read_rows(only, y, rows);
      if (!block) return err(CaptureError::capture(std::move(block).error()));
      const std::size_t pitch = static_cast<std::size_t>(std::abs(block->stride));
      if (pitch < row_bytes)
        return err(CaptureError::capture("the display system answered malformed rows"));
      const bool bottom_up = block->stride < 0;
      const std::uint8_t* start =
          bottom_up ? block->pixels + (rows - 1) * block->stride : block->pixels;
      if (auto added =
              encoder.add_strip(y, rows, start, pitch, turbojpeg_format(only.format), bottom_up);
          !added) {
        return err(std::move(added).error());
      }
    }
    auto jpeg = encoder.finish();
    if (!jpeg) return err(std::move(jpeg).error());
    return CaptureImage{std::move(jpeg).value(), w, h};
  }

  // Several monitors: each strip of the canvas is assembled in RGB, black
  // where a monitor is shorter than the strip reaches, then encoded.
  const std::size_t pitch = std::size_t{w} * 3;
  std::vector<std::uint8_t> strip(pitch * kStripRows);
  std::uint32_t shortest = h;
  for (const Frame& frame : frames) shortest = std::min(shortest, frame.height);
  for (std::uint32_t y = 0; y < h; y += kStripRows) {
    const std::uint32_t rows = std::min(kStripRows, h - y);
    if (y + rows > shortest) std::fill(strip.begin(), strip.end(), std::uint8_t{0});
    std::size_t left = 0;
    for (const Frame& frame : frames) {
      const std::uint32_t present = frame.height > y ? std::min(rows, frame.height - y) : 0;
      if (present > 0) {
        auto block = read_rows(frame, y, present);
        if (!block) return err(CaptureError::capture(std::move(block).error()));
        const std::size_t need = std::size_t{frame.width} * bytes_per_pixel(frame.format);
        if (static_cast<std::size_t>(std::abs(block->stride)) < need) {
          return err(CaptureError::capture("the display system answered malformed rows"));
        }
        for (std::uint32_t r = 0; r < present; ++r) {
          convert_row(block->pixels + static_cast<std::ptrdiff_t>(r) * block->stride, frame.format,
                      frame.width, strip.data() + r * pitch + left * 3);
        }
      }
      left += frame.width;
    }
    if (auto added = encoder.add_strip(y, rows, strip.data(), pitch, TJPF_RGB, false); !added) {
      return err(std::move(added).error());
    }
  }
  auto jpeg = encoder.finish();
  if (!jpeg) return err(std::move(jpeg).error());
  return CaptureImage{std::move(jpeg).value(), w, h};
}

}  // namespace tlw::platform::capture
