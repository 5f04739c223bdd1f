#include "desktop/manifest.hpp"

#include <glib.h>
#include <gtest/gtest.h>

namespace tlw {
namespace {

constexpr uint8_t kPixels[4096] = {};
const shell::RgbaImage kIcon{32, 32, kPixels};
const shell::AssetTable kNoFiles{};

TEST(AppManifest, Identity) {
  const auto m = manifest::build(kNoFiles, kIcon);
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
  EXPECT_EQ(m->dev_url, "http://localhost:1420/");
}

TEST(AppManifest, AccessRulesCoverOnlyOurPagesInMainAndPopup) {
  const auto m = manifest::build(kNoFiles, kIcon);
  ASSERT_EQ(m->capabilities.size(), 1U);
  EXPECT_EQ(m->capabilities[0].opener_allow,
            (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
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
  gsize len = 0;
  guchar* raw = g_base64_decode(m->updater.public_key.c_str(), &len);
  const std::string file(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  const auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_EQ(file.rfind("untrusted comment: ", 0), 0U);
  const std::string key_line = file.substr(nl + 1, file.find('\n', nl + 1) - nl - 1);
  guchar* key = g_base64_decode(key_line.c_str(), &len);
  EXPECT_EQ(len, 42U);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
  g_free(key);
}

}  // namespace
}  // namespace tlw
