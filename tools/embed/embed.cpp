// Build-time embedder: turns a page build's output folder into a C++ source
// that holds every file Brotli-compressed, the SHA-256 hash sources of its
// scripts for the content security policy, and optionally a PNG icon as raw
// RGBA pixels. The generated source defines functions returning
// `tlw::shell::AssetTable` and `tlw::shell::RgbaImage`.
//
//   tlw_embed --dir ui/dist --out assets.cpp --function tlw::page_assets
//             [--icon icons/32x32.png --icon-function tlw::default_icon]

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path dir;
  fs::path out;
  std::string function;
  fs::path icon;
  std::string icon_function;
};

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "tlw_embed: %s\n", why.c_str());
  std::exit(1);
}

// Joins pieces by appending them to one string. GCC 12 at -O3 reports a
// false -Wrestrict inside operator+ when a literal meets a temporary string.
std::string concat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (const auto piece : pieces) out.append(piece);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool is_text(const fs::path& p) {
  static const std::vector<std::string> kText{".html", ".htm", ".js",  ".mjs", ".css",
                                              ".json", ".map", ".svg", ".txt"};
  return std::find(kText.begin(), kText.end(), p.extension().string()) != kText.end();
}

bool is_script(const fs::path& p) {
  const auto ext = p.extension().string();
  return ext == ".js" || ext == ".mjs";
}

std::string compress(const std::string& data, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  size_t size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                            text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                            reinterpret_cast<const uint8_t*>(data.data()), &size,
                            reinterpret_cast<uint8_t*>(out.data())) == BROTLI_FALSE) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the form a policy's script source takes.
std::string hash_source(const std::string& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

void write_bytes(std::ostream& os, std::string_view name, std::string_view bytes) {
  os << "alignas(16) const unsigned char " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << "\n ";
    os << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) os << " 0";
  os << "\n};\n";
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// "a::b::name" -> namespace "a::b" and name "name".
std::pair<std::string, std::string> split_name(const std::string& qualified) {
  const auto pos = qualified.rfind("::");
  if (pos == std::string::npos) return {"", qualified};
  return {qualified.substr(0, pos), qualified.substr(pos + 2)};
}

std::string rgba_of(const fs::path& png, int& width, int& height) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (pixbuf == nullptr) {
    const std::string why = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    fail("cannot read icon " + png.string() + ": " + why);
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  std::string out;
  out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = px + static_cast<ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<ptrdiff_t>(x) * channels;
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(alpha ? p[3] : 255));
    }
  }
  g_object_unref(pixbuf);
  return out;
}

Options parse_args(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) fail("missing value after " + std::string(a));
    const std::string v = argv[++i];
    if (a == "--dir") {
      o.dir = v;
    } else if (a == "--out") {
      o.out = v;
    } else if (a == "--function") {
      o.function = v;
    } else if (a == "--icon") {
      o.icon = v;
    } else if (a == "--icon-function") {
      o.icon_function = v;
    } else {
      fail("unknown option " + std::string(a));
    }
  }
  if (o.dir.empty() || o.out.empty() || o.function.empty()) {
    fail("usage: tlw_embed --dir DIR --out FILE --function NAME [--icon PNG --icon-function NAME]");
  }
  if (o.icon.empty() != o.icon_function.empty()) fail("--icon and --icon-function go together");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse_args(argc, argv);
  if (sodium_init() < 0) fail("libsodium cannot start");
  std::error_code ec;
  if (!fs::is_directory(opt.dir, ec)) fail(opt.dir.string() + " is not a directory");

  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(opt.dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) fail("cannot list " + opt.dir.string() + ": " + ec.message());
    if (it->is_regular_file()) files.push_back(it->path());
  }
  if (ec) fail("cannot list " + opt.dir.string() + ": " + ec.message());
  std::sort(files.begin(), files.end());
  const bool has_index = std::any_of(files.begin(), files.end(), [&](const fs::path& p) {
    return fs::relative(p, opt.dir) == "index.html";
  });
  if (!has_index) fail(opt.dir.string() + " holds no index.html");

  std::ostringstream os;
  os << "// Generated by tools/embed from " << opt.dir.filename().string()
     << "; do not edit.\n#include \"shell/assets.hpp\"\n\nnamespace {\n\n";
  std::vector<std::string> entries;
  std::vector<std::string> hashes;
  size_t index = 0;
  for (const auto& f : files) {
    const std::string data = read_file(f);
    const std::string packed = compress(data, is_text(f));
    const std::string name = concat({"kFile", std::to_string(index++)});
    write_bytes(os, name, packed);
    const std::string request_path = concat({"/", fs::relative(f, opt.dir).generic_string()});
    entries.push_back(concat({"{", cpp_string(request_path), ", {", name, ", ",
                              std::to_string(packed.size()), "}, ", std::to_string(data.size()),
                              "}"}));
    if (is_script(f)) hashes.push_back(hash_source(data));
    std::fprintf(stderr, "tlw_embed: %s %zu -> %zu bytes\n", request_path.c_str(), data.size(),
                 packed.size());
  }
  os << "\nconstexpr tlw::shell::Asset kFiles[] = {\n";
  for (const auto& e : entries) os << "    " << e << ",\n";
  os << "};\n\n";
  os << "constexpr std::string_view kScriptHashes[] = {";
  for (const auto& h : hashes) os << "\n    " << cpp_string(h) << ",";
  if (hashes.empty()) os << "\"\"";
  os << "\n};\n\n";
  // The document has a per-page entry of its own, which stays empty: the
  // script hashes above apply to every page.
  os << "constexpr tlw::shell::PageHashes kPageHashes[] = {{\"/index.html\", {}}};\n\n";

  std::string icon_bytes;
  int icon_w = 0;
  int icon_h = 0;
  if (!opt.icon.empty()) {
    icon_bytes = rgba_of(opt.icon, icon_w, icon_h);
    write_bytes(os, "kIcon", icon_bytes);
  }
  os << "}  // namespace\n\n";

  const auto [ns, fn] = split_name(opt.function);
  if (!ns.empty()) os << "namespace " << ns << " {\n";
  os << "const tlw::shell::AssetTable& " << fn << "() {\n"
     << "  static const tlw::shell::AssetTable table{kFiles, std::span(kScriptHashes, "
     << hashes.size() << "), kPageHashes};\n  return table;\n}\n";
  if (!ns.empty()) os << "}  // namespace " << ns << "\n";
  if (!opt.icon.empty()) {
    const auto [ins, ifn] = split_name(opt.icon_function);
    if (!ins.empty()) os << "namespace " << ins << " {\n";
    os << "const tlw::shell::RgbaImage& " << ifn << "() {\n"
       << "  static const tlw::shell::RgbaImage icon{" << icon_w << ", " << icon_h
       << ", kIcon};\n  return icon;\n}\n";
    if (!ins.empty()) os << "}  // namespace " << ins << "\n";
  }

  // Write only when the text changed, so that an unchanged page does not
  // rebuild what depends on it.
  const std::string text = os.str();
  if (fs::exists(opt.out, ec) && read_file(opt.out) == text) return 0;
  const fs::path tmp = opt.out.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, opt.out, ec);
  if (ec) fail("cannot write " + opt.out.string() + ": " + ec.message());
  return 0;
}
