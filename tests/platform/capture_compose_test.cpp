// The capture rules over a fake source: ordering, skipping failed monitors,
// the side-by-side canvas, pixel formats and the encoder's output.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_source.hpp"
#include "tests/support/display_server.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw::platform::capture {
namespace {

using test::display::decode_jpeg;
using test::display::describe;
using test::display::Picture;

constexpr Picture::Rgb kRed{220, 30, 30};
constexpr Picture::Rgb kGreen{30, 200, 60};
constexpr Picture::Rgb kBlue{40, 50, 210};
constexpr Picture::Rgb kBlack{0, 0, 0};

// Stores one colour in the byte order of `format`.
std::vector<std::uint8_t> pixel_bytes(PixelFormat format, Picture::Rgb c) {
  const auto r = static_cast<std::uint8_t>(c.r), g = static_cast<std::uint8_t>(c.g),
             b = static_cast<std::uint8_t>(c.b);
  constexpr std::uint8_t x = 0x7f;  // filler must never show
  switch (format) {
    case PixelFormat::Bgrx: return {b, g, r, x};
    case PixelFormat::Rgbx: return {r, g, b, x};
    case PixelFormat::Xrgb: return {x, r, g, b};
    case PixelFormat::Xbgr: return {x, b, g, r};
    case PixelFormat::Rgb: return {r, g, b};
  }
  return {};
}

// A frame whose top `split` stored rows have colour `a` and the rest `b`,
// with padding at the end of each row.
Frame solid_frame(std::uint32_t width, std::uint32_t height, Picture::Rgb a,
                  Picture::Rgb b = {-1, 0, 0}, std::uint32_t split = ~0u,
                  PixelFormat format = PixelFormat::Bgrx, bool bottom_up = false) {
  const std::size_t bpp = bytes_per_pixel(format);
  const std::size_t stride = width * bpp + 8;
  auto data = std::make_shared<std::vector<std::uint8_t>>(stride * height, 0xee);
  const auto first = pixel_bytes(format, a);
  const auto second = b.r < 0 ? first : pixel_bytes(format, b);
  for (std::uint32_t row = 0; row < height; ++row) {
    const auto& px = row < split ? first : second;
    for (std::uint32_t col = 0; col < width; ++col) {
      std::copy(px.begin(), px.end(),
                data->begin() + static_cast<std::ptrdiff_t>(row * stride + col * bpp));
    }
  }
  Frame f;
  f.width = width;
  f.height = height;
  f.stride = stride;
  f.format = format;
  f.bottom_up = bottom_up;
  f.pixels = data->data();
  f.storage = data;
  return f;
}

struct FakeMonitor {
  std::optional<std::int32_t> x, y;
  std::optional<Frame> frame;  // nullopt: the capture fails
};

class FakeSource : public Source {
 public:
  explicit FakeSource(std::vector<FakeMonitor> monitors) : monitors_(std::move(monitors)) {}
  std::optional<std::string> listing_error;
  std::vector<std::size_t> grabbed;

  Result<std::vector<Monitor>, std::string> monitors() override {
    if (listing_error) return err(*listing_error);
    std::vector<Monitor> out;
    for (std::size_t i = 0; i < monitors_.size(); ++i)
      out.push_back({i, monitors_[i].x, monitors_[i].y});
    return out;
  }
  Result<Frame, std::string> grab(const Monitor& m) override {
    grabbed.push_back(m.id);
    if (!monitors_[m.id].frame) return err("monitor " + std::to_string(m.id) + " is gone");
    return *monitors_[m.id].frame;
  }

 private:
  std::vector<FakeMonitor> monitors_;
};

Picture decode(const CaptureImage& image) {
  auto picture = decode_jpeg(image.jpeg);
  EXPECT_TRUE(picture.has_value()) << "not a decodable JPEG";
  if (!picture) return {};
  EXPECT_EQ(static_cast<std::uint32_t>(picture->width), image.width);
  EXPECT_EQ(static_cast<std::uint32_t>(picture->height), image.height);
  return *picture;
}

TEST(CaptureError, DisplayTexts) {
  EXPECT_EQ(CaptureError::no_monitors().to_string(), "no monitors found");
  EXPECT_EQ(CaptureError::capture("every monitor failed").to_string(),
            "capture failed: every monitor failed");
  EXPECT_EQ(CaptureError::encode("too big").to_string(), "encode failed: too big");
  EXPECT_EQ(CaptureError::capture("x").kind(), CaptureError::Kind::Capture);
}

TEST(CaptureOrder, ByLeftEdgeThenTopEdgeKeepingListingOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::optional<int>, std::optional<int>>> positions;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases{
      {"left of the origin comes first", {{0, 0}, {-1280, 0}}, {1, 0}},
      {"stacked: upper first", {{0, 1080}, {0, 0}}, {1, 0}},
      {"negative y above", {{0, 0}, {0, -600}}, {1, 0}},
      {"equal keys keep listing order", {{100, 0}, {0, 0}, {100, 0}, {0, 0}}, {1, 3, 0, 2}},
      {"unknown coordinates count as 0",
       {{std::nullopt, std::nullopt}, {-5, 0}, {0, -1}},
       {1, 2, 0}},
      {"three across", {{3840, 0}, {1920, 0}, {0, 0}}, {2, 1, 0}},
  };
  for (const auto& c : cases) {
    std::vector<Monitor> monitors;
    for (std::size_t i = 0; i < c.positions.size(); ++i) {
      monitors.push_back({i, c.positions[i].first, c.positions[i].second});
    }
    order_monitors(monitors);
    std::vector<std::size_t> ids;
    for (const auto& m : monitors) ids.push_back(m.id);
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

TEST(CaptureFrom, TwoMonitorsOfDifferentHeightsSideBySideWithBlackBand) {
  // Listed right monitor first: the order must come from the positions.
  FakeSource source(
      {{1920, 0, solid_frame(1280, 1024, kGreen)}, {0, 0, solid_frame(1920, 1080, kRed)}});
  auto image = capture_from(source);
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, 3200u);
  EXPECT_EQ(image->height, 1080u);
  const Picture p = decode(*image);
  EXPECT_COLOUR(p, 0, 0, kRed);
  EXPECT_COLOUR(p, 1900, 1070, kRed);
  EXPECT_COLOUR(p, 1924, 0, kGreen);  // the second starts at column 1920
  EXPECT_COLOUR(p, 3199, 1015, kGreen);
  EXPECT_COLOUR(p, 1930, 1030, kBlack);  // rows 1024..1079 under it are black
  EXPECT_COLOUR(p, 3199, 1079, kBlack);
  EXPECT_EQ(source.grabbed, (std::vector<std::size_t>{1, 0}));
}

TEST(CaptureFrom, StackedMonitorsEndUpSideBySide) {
  FakeSource source({{0, 1080, solid_frame(64, 48, kBlue)}, {0, 0, solid_frame(64, 48, kRed)}});
  auto image = capture_from(source);
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, 128u);
  EXPECT_EQ(image->height, 48u);
  const Picture p = decode(*image);
  EXPECT_COLOUR(p, 20, 24, kRed);
  EXPECT_COLOUR(p, 100, 24, kBlue);
}

TEST(CaptureFrom, FailedMonitorIsSkippedWithOneWarning) {
  test::LogCapture logs;
  FakeSource source({{0, 0, solid_frame(64, 32, kRed)},
                     {64, 0, std::nullopt},
                     {128, 0, solid_frame(32, 32, kBlue)}});
  auto image = capture_from(source);
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, 96u);
  const auto warnings = logs.find("[Screenshot] event=monitor_capture_failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].field("error"), "monitor 1 is gone");
  const Picture p = decode(*image);
  EXPECT_COLOUR(p, 30, 16, kRed);
  EXPECT_COLOUR(p, 80, 16, kBlue);
}

TEST(CaptureFrom, FailuresOfTheWholeCapture) {
  {
    test::LogCapture logs;
    FakeSource source({{0, 0, std::nullopt}, {10, 0, std::nullopt}, {20, 0, std::nullopt}});
    auto image = capture_from(source);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), CaptureError::capture("every monitor failed"));
    EXPECT_EQ(image.error().to_string(), "capture failed: every monitor failed");
    EXPECT_EQ(logs.find("[Screenshot] event=monitor_capture_failed").size(), 3u);
  }
  {
    FakeSource source({});
    auto image = capture_from(source);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error().to_string(), "no monitors found");
  }
  {
    FakeSource source({{0, 0, solid_frame(8, 8, kRed)}});
    source.listing_error = "cannot list the monitors: lost";
    auto image = capture_from(source);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), CaptureError::capture("cannot list the monitors: lost"));
    EXPECT_TRUE(source.grabbed.empty());
  }
}

TEST(CaptureFrom, MalformedFrameCountsAsFailedMonitor) {
  test::LogCapture logs;
  Frame empty = solid_frame(8, 8, kRed);
  empty.width = 0;
  Frame short_rows = solid_frame(8, 8, kRed);
  short_rows.stride = 8;  // less than 8 pixels of 4 bytes
  FakeSource source({{0, 0, empty}, {8, 0, short_rows}, {16, 0, solid_frame(16, 16, kGreen)}});
  auto image = capture_from(source);
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, 16u);
  EXPECT_EQ(logs.find("[Screenshot] event=monitor_capture_failed").size(), 2u);
}

// Every source format, on the one-monitor path (encoded in place) and on the
// canvas path, upright and bottom-up.
TEST(Compose, PixelFormatsAreConvertedByChannel) {
  const std::map<PixelFormat, const char*> formats{{PixelFormat::Bgrx, "BGRX"},
                                                   {PixelFormat::Rgbx, "RGBX"},
                                                   {PixelFormat::Xrgb, "XRGB"},
                                                   {PixelFormat::Xbgr, "XBGR"},
                                                   {PixelFormat::Rgb, "RGB"}};
  for (const auto& [format, name] : formats) {
    for (const bool bottom_up : {false, true}) {
      // Stored rows: first 16 red, then 16 blue.
      const Frame frame = solid_frame(40, 32, kRed, kBlue, 16, format, bottom_up);
      const Picture::Rgb top = bottom_up ? kBlue : kRed;
      const Picture::Rgb bottom = bottom_up ? kRed : kBlue;
      const std::string what = std::string(name) + (bottom_up ? " bottom-up" : "");

      auto single = compose_and_encode({frame});
      ASSERT_TRUE(single.ok()) << what << ": " << single.error().to_string();
      const Picture a = decode(*single);
      EXPECT_COLOUR(a, 20, 4, top) << what << " alone";
      EXPECT_COLOUR(a, 20, 28, bottom) << what << " alone";

      auto pair = compose_and_encode({solid_frame(16, 32, kGreen), frame});
      ASSERT_TRUE(pair.ok()) << what << ": " << pair.error().to_string();
      const Picture b = decode(*pair);
      EXPECT_COLOUR(b, 4, 16, kGreen) << what << " beside another";
      EXPECT_COLOUR(b, 36, 4, top) << what << " beside another";
      EXPECT_COLOUR(b, 36, 28, bottom) << what << " beside another";
    }
  }
}

TEST(Compose, CanvasBeyondJpegLimitsFailsWithEncode) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    bool fits;
  };
  const std::vector<Case> cases{
      {"summed width over 16 bits", {{40000, 1}, {30000, 1}}, false},
      {"height over 16 bits", {{1, 65536}}, false},
      {"just over the encoder's limit", {{40000, 1}, {25501, 1}}, false},
      {"exactly at the encoder's limit", {{40000, 1}, {25500, 1}}, true},
  };
  for (const auto& c : cases) {
    std::vector<Frame> frames;
    for (const auto& [w, h] : c.sizes) frames.push_back(solid_frame(w, h, kRed));
    auto image = compose_and_encode(frames);
    if (c.fits) {
      ASSERT_TRUE(image.ok()) << c.name << ": " << image.error().to_string();
      EXPECT_EQ(image->width, 65500u) << c.name;
      continue;
    }
    ASSERT_FALSE(image.ok()) << c.name;
    EXPECT_EQ(image.error().kind(), CaptureError::Kind::Encode) << c.name;
    EXPECT_NE(image.error().to_string().find("exceeds the JPEG limit of 65500 pixels a side"),
              std::string::npos)
        << image.error().to_string();
  }
}

// Odd sizes: the last strip is short and the chroma planes round up.
TEST(Compose, OddSizesKeepEveryEdgeRow) {
  const Frame tall = solid_frame(37, 35, kRed, kBlue, 17);
  auto single = compose_and_encode({tall});
  ASSERT_TRUE(single.ok()) << single.error().to_string();
  const Picture a = decode(*single);
  EXPECT_COLOUR(a, 0, 0, kRed);
  EXPECT_COLOUR(a, 36, 8, kRed);
  EXPECT_COLOUR(a, 0, 34, kBlue);
  EXPECT_COLOUR(a, 36, 34, kBlue);

  auto pair = compose_and_encode({tall, solid_frame(21, 19, kGreen)});
  ASSERT_TRUE(pair.ok()) << pair.error().to_string();
  EXPECT_EQ(pair->width, 58u);
  EXPECT_EQ(pair->height, 35u);
  const Picture b = decode(*pair);
  EXPECT_COLOUR(b, 33, 33, kBlue);  // clear of the chroma block shared with the band
  EXPECT_COLOUR(b, 57, 0, kGreen);
  EXPECT_COLOUR(b, 50, 16, kGreen);
  EXPECT_COLOUR(b, 50, 24, kBlack);
  EXPECT_COLOUR(b, 57, 34, kBlack);
}

// A frame read on demand (as X11 reads its strips): asked top to bottom in
// strips, never past its end; a failure on the way fails the capture.
TEST(Compose, FramesReadOnDemandAreAskedStripByStrip) {
  const Frame memory = solid_frame(24, 40, kRed, kBlue, 20);
  for (const bool fail : {false, true}) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> asked;
    Frame lazy;
    lazy.width = memory.width;
    lazy.height = memory.height;
    lazy.format = memory.format;
    lazy.rows = [&](std::uint32_t first, std::uint32_t count) -> Result<RowBlock, std::string> {
      asked.emplace_back(first, count);
      if (fail && first >= kStripRows) return err(std::string("the X server went away"));
      return read_rows(memory, first, count);
    };
    auto image = compose_and_encode({lazy, solid_frame(8, 24, kGreen)});
    if (fail) {
      ASSERT_FALSE(image.ok());
      EXPECT_EQ(image.error(), CaptureError::capture("the X server went away"));
      continue;
    }
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{{0, 16}, {16, 16}, {32, 8}};
    EXPECT_EQ(asked, expected);
    const Picture p = decode(*image);
    EXPECT_COLOUR(p, 12, 4, kRed);
    EXPECT_COLOUR(p, 12, 36, kBlue);
    EXPECT_COLOUR(p, 28, 10, kGreen);
    EXPECT_COLOUR(p, 28, 36, kBlack);
  }
}

// Walks the JPEG markers up to the first scan.
struct Markers {
  bool soi = false;
  bool jfif = false;
  bool baseline = false;     // SOF0
  bool other_frame = false;  // progressive, extended, lossless, arithmetic
  int first_luma_quant = -1;
};

Markers read_markers(const std::vector<std::uint8_t>& j) {
  Markers m;
  m.soi = j.size() > 2 && j[0] == 0xff && j[1] == 0xd8;
  std::size_t i = 2;
  while (i + 4 <= j.size() && j[i] == 0xff) {
    const int marker = j[i + 1];
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    const std::uint8_t* body = &j[i + 4];
    if (marker == 0xe0 && len >= 7 &&
        std::string(reinterpret_cast<const char*>(body), 5) == std::string("JFIF\0", 5)) {
      m.jfif = true;
    }
    if (marker == 0xc0) m.baseline = true;
    if (marker >= 0xc1 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc)
      m.other_frame = true;
    if (marker == 0xdb && m.first_luma_quant < 0 && (body[0] & 0x0f) == 0)
      m.first_luma_quant = body[1];
    if (marker == 0xda) break;
    i += 2 + len;
  }
  return m;
}

TEST(Compose, OutputIsBaselineJfifAtQualitySixty) {
  for (const std::size_t monitors : {1u, 2u}) {
    std::vector<Frame> frames(monitors, solid_frame(64, 48, kGreen));
    auto image = compose_and_encode(frames);
    ASSERT_TRUE(image.ok()) << image.error().to_string();
    const Markers m = read_markers(image->jpeg);
    EXPECT_TRUE(m.soi);
    EXPECT_TRUE(m.jfif);
    EXPECT_TRUE(m.baseline);
    EXPECT_FALSE(m.other_frame);
    // The standard luminance table's first entry (16) scaled for quality 60.
    EXPECT_EQ(m.first_luma_quant, 13);
    EXPECT_EQ(image->jpeg[image->jpeg.size() - 2], 0xff);
    EXPECT_EQ(image->jpeg.back(), 0xd9);
    const auto p = decode_jpeg(image->jpeg);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->subsampling, TJSAMP_420);
  }
}

}  // namespace
}  // namespace tlw::platform::capture
