#pragma once

// The page files compiled into the executable. tools/embed writes one table
// per page build: every file Brotli-compressed, keyed by its request path
// ("/index.html", "/assets/index-xyz.js"), plus the SHA-256 hash sources of
// the page scripts for the content security policy.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tlw::shell {

struct Asset {
  std::string_view path;            // request path with a leading "/"
  std::span<const uint8_t> brotli;  // the stored (compressed) bytes
  size_t size = 0;                  // bytes after decompression
};

// Hash sources that apply to one page only.
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> files;
  // "'sha256-<base64>'" of every script; applies to every page.
  std::span<const std::string_view> script_hashes;
  std::span<const PageHashes> page_hashes;

  // Looks a request path up. The query and the fragment are ignored and "/"
  // means "/index.html"; nullptr when no file has that path.
  const Asset* find(std::string_view request_path) const;
};

// A 32 x 32 (or other size) image as uncompressed RGBA rows from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const uint8_t> pixels;  // width * height * 4 bytes
};

// The Content-Type to send for a path, by its extension. Text types carry
// "; charset=utf-8"; unknown extensions are application/octet-stream.
std::string_view mime_type(std::string_view path);

// The file's original bytes. Fails when the stored bytes are not a Brotli
// stream of exactly the recorded size.
Result<std::string, std::string> decompress(const Asset& asset);

}  // namespace tlw::shell
