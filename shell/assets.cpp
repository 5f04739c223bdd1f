/*
 * Finds an embedded page file by its request path, picks the Content-Type from the path's
 * extension and restores a file's original bytes from its Brotli data. The three functions share
 * no state.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace tlw::shell {

const Asset* AssetTable::find(std::string_view request_path) const {
  // Drops the query and fragment, so "/index.html?x=1#top" becomes "/index.html", and an empty
  // path left over from "?x=1" falls to the index below.
  const auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  // A linear scan in table order; the first entry with an equal path wins.
  for (const auto& f : files) {
    if (f.path == request_path) return &f;
  }
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  // Takes the extension from the last path segment only, so "/v1.2/readme" has none and gets
  // application/octet-stream.
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  // Lowercases ASCII letters so ".PNG" matches ".png"; in "app.min.js" the last dot gives ".js".
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

Result<std::string, std::string> decompress(const Asset& asset) {
  // The buffer holds exactly the recorded size, and `decoded` passes that capacity in and the
  // written count out. A stream that inflates to more fails for lack of room, and one that
  // inflates to less fails the size check below.
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return err("cannot decompress " + std::string(asset.path));
  }
  return out;
}

}  // namespace tlw::shell
