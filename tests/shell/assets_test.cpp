/*
 * Checks the embedded web page table against the files under tests/shell/page. Every file must be
 * found under its slash path and decompress to its exact bytes. The one script hash must equal the
 * SHA-256 source form computed here. The icon has its stated size. Lookup drops query and
 * fragment, mime_type goes by extension, and decompress refuses corrupt data or a recorded size
 * that does not match.
 */
#include "shell/assets.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tlw::test {
// The tests only read the table and image these return.
const shell::AssetTable& shell_test_page();
const shell::RgbaImage& shell_test_icon();
}  // namespace tlw::test

namespace tlw {
namespace {

namespace fs = std::filesystem;

const fs::path kPageDir = fs::path(TLW_SOURCE_DIR) / "tests/shell/page";

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives the quoted source form 'sha256-<base64>'. The 32-byte digest becomes 44 base64 characters;
// with the 8 characters of the opening quote and prefix and the closing quote that is 53, the
// length checked below.
std::string sha256_source(const std::string& data) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(data.data()),
                    static_cast<gssize>(data.size()));
  guint8 digest[32];
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

// The embedder's table holds every file of the folder, compressed, and gives
// back exactly the original bytes.
TEST(EmbeddedAssets, EveryFileRoundTrips) {
  const auto& table = test::shell_test_page();
  size_t files = 0;
  // Only regular files are counted, so the size check afterwards shows the table holds nothing
  // beyond the folder's files.
  for (const auto& entry : fs::recursive_directory_iterator(kPageDir)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Appended: GCC 12 at -O3 reports a false -Wrestrict for "/" + a string.
    std::string path = "/";
    // Table keys are paths relative to the folder, with forward slashes and a leading slash.
    path += fs::relative(entry.path(), kPageDir).generic_string();
    const shell::Asset* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    const std::string original = read(entry.path());
    // size records the uncompressed length, which decompress checks against.
    EXPECT_EQ(asset->size, original.size()) << path;
    auto body = shell::decompress(*asset);
    ASSERT_TRUE(body.ok()) << path;
    EXPECT_EQ(*body, original) << path;
  }
  EXPECT_EQ(table.files.size(), files);
}

TEST(EmbeddedAssets, ScriptHashIsTheSha256OfTheScript) {
  const auto& table = test::shell_test_page();
  ASSERT_EQ(table.script_hashes.size(), 1U);
  const std::string expected = sha256_source(read(kPageDir / "assets/test.js"));
  EXPECT_EQ(table.script_hashes[0], expected);
  EXPECT_EQ(expected.size(), 53U);
  ASSERT_EQ(table.page_hashes.size(), 1U);
  EXPECT_EQ(table.page_hashes[0].page, "/index.html");
  EXPECT_TRUE(table.page_hashes[0].hashes.empty());
}

TEST(EmbeddedAssets, IconIsRgbaOfItsSize) {
  const auto& icon = test::shell_test_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 × 32 pixels × 4 bytes of RGBA is 4096.
  EXPECT_EQ(icon.pixels.size(), 4096U);
}

TEST(AssetTable, LookupIgnoresQueryAndFragment) {
  const auto& table = test::shell_test_page();
  struct Case {
    const char* request;
    const char* found;  // nullptr: not found
  };
  // Query and fragment are cut off, and an empty or "/" path means the index page. Matching is
  // exact and case-sensitive: no ".." resolving, and no path without its leading slash.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/index.html?popup=1", "/index.html"},
      {"/index.html#top", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"?popup=1", "/index.html"},
      {"/assets/test.js?v=2", "/assets/test.js"},
      {"/assets/missing.js", nullptr},
      {"/assets/", nullptr},
      {"/Index.html", nullptr},
      {"/assets/../index.html", nullptr},
      {"index.html", nullptr},
  };
  for (const auto& c : cases) {
    const shell::Asset* a = table.find(c.request);
    if (c.found == nullptr) {
      EXPECT_EQ(a, nullptr) << c.request;
    } else {
      ASSERT_NE(a, nullptr) << c.request;
      EXPECT_EQ(a->path, c.found) << c.request;
    }
  }
}

TEST(AssetTable, MimeTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-DfpFBbHJ.js", "text/javascript; charset=utf-8"},
      {"/assets/x.mjs", "text/javascript; charset=utf-8"},
      {"/assets/index-BGahoHav.css", "text/css; charset=utf-8"},
      {"/a.json", "application/json"},
      {"/a.svg", "image/svg+xml"},
      {"/a.PNG", "image/png"},
      {"/a.woff2", "font/woff2"},
      {"/a.ico", "image/x-icon"},
      {"/assets.v1/noext", "application/octet-stream"},
      {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::mime_type(c.path), c.type) << c.path;
}

TEST(AssetTable, CorruptDataIsAnErrorNotGarbage) {
  static const uint8_t kJunk[] = {1, 2, 3, 4, 5};
  // Five junk bytes that claim to expand to 100 must fail rather than give bytes.
  const shell::Asset bad{"/bad.js", kJunk, 100};
  EXPECT_FALSE(shell::decompress(bad).ok());
  // A stream that decodes to more or fewer bytes than recorded is refused.
  const auto& good = *test::shell_test_page().find("/index.html");
  shell::Asset wrong_size = good;
  // A recorded size off by one in either direction is refused even though the stream itself is
  // valid.
  wrong_size.size = good.size - 1;
  EXPECT_FALSE(shell::decompress(wrong_size).ok());
  wrong_size.size = good.size + 1;
  EXPECT_FALSE(shell::decompress(wrong_size).ok());
}

}  // namespace
}  // namespace tlw
