#pragma once

// Keys and signatures made by the real `minisign` tool, as the publisher of
// the updates makes them.
//
//   test::MinisignKeys keys("publisher");
//   settings.public_key = keys.public_key_base64();   // as the manifest holds it
//   std::string sig = keys.sign(package, "timestamp:1\tversion:1.2.3");   // base64 of the .minisig
//
// A failure of the tool fails the test.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.hpp"

namespace tlw::test {

inline std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) |
                       (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The file's bytes in one read (test programs are tens of megabytes).
inline std::string read_whole_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

class MinisignKeys {
 public:
  explicit MinisignKeys(std::string name = "publisher") : name_(std::move(name)) {
    const std::string cmd =
        "minisign -G -W -p '" + pub_path() + "' -s '" + key_path() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign could not make a key pair";
  }

  // The public-key file's text, and its base64 (how the manifest holds it).
  std::string public_key_file() const { return read_whole_file(pub_path()); }
  std::string public_key_base64() const { return base64(public_key_file()); }

  // The signature file's text for `data` with this trusted comment; the
  // legacy format signs the file itself instead of its digest.
  std::string signature_file(std::string_view data, const std::string& trusted_comment,
                             bool legacy = false) const {
    const auto file = dir_.write("package", data);
    const auto sig = dir_ / "package.minisig";
    std::filesystem::remove(sig);
    const std::string cmd = std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
                            key_path() + "' -m '" + file.string() + "' -x '" + sig.string() +
                            "' -t " + quoted(trusted_comment) + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "minisign could not sign";
    return read_whole_file(sig);
  }

  // The same as the update answer carries it: base64 of the file.
  std::string sign(std::string_view data, const std::string& trusted_comment,
                   bool legacy = false) const {
    return base64(signature_file(data, trusted_comment, legacy));
  }

 private:
  // One shell word, whatever the text holds.
  static std::string quoted(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out.push_back(c);
      }
    }
    return out + "'";
  }

  std::string pub_path() const { return (dir_ / (name_ + ".pub")).string(); }
  std::string key_path() const { return (dir_ / (name_ + ".key")).string(); }

  TempDir dir_;
  std::string name_;
};

}  // namespace tlw::test
