/*
 * Checks the manifest that manifest::build returns from an asset table and a default icon: its
 * identity strings, its single main window, the content security policy with and without the
 * development server, the page access rules, the updater settings and the icon files it lists for
 * packaging. Every test builds afresh from the same empty asset table and blank 32x32 icon, so
 * what is checked comes from build itself, apart from the assets pointer, which must be the very
 * table passed in. The last test opens each listed icon in the source tree and checks its header
 * against its extension and its name.
 */
#include "desktop/manifest.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tlw {
namespace {

// 4096 bytes is 32 x 32 pixels at 4 bytes each, the size the icon below declares and the Identity
// test expects to find again in default_icon.
constexpr uint8_t kPixels[4096] = {};
const shell::RgbaImage kIcon{32, 32, kPixels};
const shell::AssetTable kNoFiles{};

TEST(AppManifest, Identity) {
  const auto m = manifest::build(kNoFiles, kIcon);
  // The ASSERT ends the test, printing build's error, before any m-> below dereferences a failed
  // result.
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->product_name, "Tallyweave");
  EXPECT_EQ(m->version, "0.1.1");
  EXPECT_EQ(m->semver.text(), "0.1.1");
  EXPECT_EQ(m->identifier, "com.corvane.tallyweave");
  EXPECT_EQ(m->package_name, "Tallyweave");
  EXPECT_EQ(m->source_package_name, "tallyweave-desktop");
  EXPECT_EQ(m->authors, "");
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->frontend_dist, "../ui/dist");
  EXPECT_EQ(m->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                       "icons/128x128@2x.png", "icons/icon.icns",
                                                       "icons/icon.ico"}));
  // Compares addresses, not contents: the manifest points at the caller's table, so kNoFiles must
  // outlive every manifest built from it.
  EXPECT_EQ(m->assets, &kNoFiles);
  EXPECT_EQ(m->default_icon.pixels.size(), 4096U);
}

TEST(AppManifest, OneMainWindow) {
  const auto m = manifest::build(kNoFiles, kIcon);
  ASSERT_EQ(m->windows.size(), 1U);
  const auto& w = m->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Tallyweave");
  EXPECT_EQ(w.width, 600);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 450);
  EXPECT_EQ(w.min_height, 640);
  // Neither coordinate holds a value, so the window has no fixed position.
  EXPECT_FALSE(w.x || w.y);  // centred
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.always_on_top);
  EXPECT_FALSE(w.skip_taskbar);
}

TEST(AppManifest, SecurityPolicy) {
  const auto m = manifest::build(kNoFiles, kIcon);
  EXPECT_EQ(m->security_policy,
            "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
            "img-src 'self' asset: http://asset.localhost data:; style-src 'self' 'unsafe-inline'");
  // Only a build that loads the page from the development server names it.
  EXPECT_EQ(
      manifest::security_policy(true),
      "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost http://localhost:1420 "
      "ws://localhost:1420; img-src 'self' asset: http://asset.localhost data:; "
      "style-src 'self' 'unsafe-inline'");
  // The same origin that security_policy(true) adds to connect-src, once with http and once with
  // ws.
  EXPECT_EQ(m->dev_url, "http://localhost:1420/");
}

TEST(AppManifest, AccessRulesCoverOnlyOurPagesInMainAndPopup) {
  const auto m = manifest::build(kNoFiles, kIcon);
  ASSERT_EQ(m->capabilities.size(), 1U);
  EXPECT_EQ(m->capabilities[0].opener_allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  // Access is granted only when the label is main or popup and the second argument is true; the
  // two checks below cover each condition failing alone.
  EXPECT_TRUE(m->may_invoke("main", true));
  EXPECT_TRUE(m->may_invoke("popup", true));
  EXPECT_FALSE(m->may_invoke("main", false));
  EXPECT_FALSE(m->may_invoke("settings", true));
}

TEST(AppManifest, UpdaterSettings) {
  const auto m = manifest::build(kNoFiles, kIcon);
  EXPECT_TRUE(m->updater.endpoints.empty());
  EXPECT_TRUE(m->updater.require_signed_version);
  EXPECT_FALSE(m->updater.allow_insecure_endpoints);
  EXPECT_EQ(m->updater.windows_install_mode, "passive");
  // Base64 of a two-line minisign public-key file: a comment, then the
  // Ed25519 key line ("Ed", an 8-byte key id, 32 key bytes).
  ASSERT_EQ(m->updater.public_key.size(), 152U);
  // len is reused: first for the decoded key file, then for the decoded key line.
  gsize len = 0;
  guchar* raw = g_base64_decode(m->updater.public_key.c_str(), &len);
  const std::string file(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0U);
  // Takes the text between the first and second newlines; with no second newline find returns
  // npos, the length wraps to a huge value and substr takes the rest of the file.
  const std::string key_line = file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
  guchar* key = g_base64_decode(key_line.c_str(), &len);
  // 2 bytes of "Ed" + 8 of key id + 32 of key make 42.
  EXPECT_EQ(len, 42U);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  g_free(key);
}

// Reads a big-endian 32-bit value at `at`.
uint32_t be32(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  // Each step shifts the value left one byte and adds the next, so bytes 00 00 02 00 give 512.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[at + i]);
  return v;
}

// Every icon the manifest names is a file beside it in desktop/icons/, in
// the format its name says: a packager that takes the list as it stands
// finds each file, and a PNG's pixel size is the one in its name.
TEST(AppManifest, ListedIconsExistInTheTree) {
  const auto m = manifest::build(kNoFiles, kIcon);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_FALSE(m->bundle_icons.empty());
  // Listed names are relative, such as icons/32x32.png, and resolve against the desktop directory
  // of the source tree.
  const std::filesystem::path desktop = std::filesystem::path(TLW_SOURCE_DIR) / "desktop";
  for (const auto& name : m->bundle_icons) {
    SCOPED_TRACE(name);
    const auto path = desktop / name;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " is missing";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto ext = path.extension().string();
    if (ext == ".png") {
      // 24 bytes covers the 8-byte signature, the 4-byte chunk length, the 4-byte IHDR type, then
      // width at 16 and height at 20, both big-endian.
      ASSERT_GE(bytes.size(), 24U);
      EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
      EXPECT_EQ(bytes.substr(12, 4), "IHDR");
      unsigned w = 0, h = 0;
      ASSERT_EQ(std::sscanf(path.filename().c_str(), "%ux%u", &w, &h), 2);
      const unsigned scale = path.stem().string().ends_with("@2x") ? 2 : 1;
      EXPECT_EQ(be32(bytes, 16), w * scale);
      EXPECT_EQ(be32(bytes, 20), h * scale);
    } else if (ext == ".icns") {
      // An icon family: "icns", its whole length, then at least one element.
      ASSERT_GE(bytes.size(), 16U);
      EXPECT_EQ(bytes.substr(0, 4), "icns");
      // The length at offset 4 counts the whole file, its 8-byte header included, so any extra or
      // missing byte fails.
      EXPECT_EQ(be32(bytes, 4), bytes.size());
    } else if (ext == ".ico") {
      // Reserved 0, type 1 (icon), then a count of images.
      ASSERT_GE(bytes.size(), 6U);
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4));
      // The image count is little-endian in bytes 4 and 5: 03 00 gives 3; zero images fails.
      EXPECT_GT(static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8, 0);
    } else {
      // Only three extensions are checked; a new format in bundle_icons fails here until it gets
      // its own branch.
      ADD_FAILURE() << "an icon of an unknown kind";
    }
  }
}

}  // namespace
}  // namespace tlw
