/*
 * Reads minisign public keys and signature files and verifies update data against them with
 * libsodium. A key or signature may arrive as a base64-wrapped file. The file is decoded and split
 * into lines, and each base64 payload is checked for its exact size and algorithm tag. verify
 * compares key ids, checks the Ed25519 signature over the data (or over its BLAKE2b hash when
 * prehashed), then checks the global signature that binds the trusted comment, and returns that
 * comment. version_field reads a "version:" entry out of it.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace tlw::shell::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init runs once per process through call_once and its result is cached, so a failed start
// makes every later decode and verify fail.
bool sodium_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

// Strict standard base64 (padding required); blanks and line breaks around
// and inside are skipped.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Three bytes per four characters plus slack; for example 56 characters give room for 45 bytes,
  // and skipped blanks only lengthen the input.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Decoding stops at the first character it cannot use; requiring end to reach the end of the
  // text rejects anything trailing.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(written);
  return out;
}

// The lines of a file, each without its "\r\n" or "\n"; blank lines at the
// end are dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  // For example "a\nb\n\n" first gives "a", "b" and "", and the empty last line is dropped; blank
  // lines in the middle stay, which keeps Signature::parse's count of four strict.
  while (!lines.empty() && lines.back().find_first_not_of(" \t") == std::string_view::npos) {
    lines.pop_back();
  }
  return lines;
}

std::string_view trim_blanks(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// Bytes are printed from last to first, two uppercase hex digits each, so an 8-byte id gives 16
// characters.
std::string key_id_text(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = id.size(); i-- > 0;) {
    out.push_back(kHex[id[i] >> 4]);
    out.push_back(kHex[id[i] & 0x0f]);
  }
  return out;
}

Result<PublicKey, std::string> PublicKey::from_base64_file(std::string_view text) {
  const auto file = decode_base64(text);
  if (!file) return err(std::string("The updater's public key is not valid base64."));
  return parse(text_of(*file));
}

Result<PublicKey, std::string> PublicKey::parse(std::string_view file_text) {
  const std::string bad = "The updater's public key is not a minisign public key.";
  std::optional<std::string_view> key_line;
  for (std::string_view line : lines_of(file_text)) {
    // Exactly one line that is neither blank nor an untrusted comment is allowed; a second one is
    // refused.
    if (line.starts_with(kUntrusted) || trim_blanks(line).empty()) continue;
    if (key_line) return err(bad);
    key_line = trim_blanks(line);
  }
  if (!key_line) return err(bad);
  const auto raw = decode_base64(*key_line);
  // Layout: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key, 42 bytes in all.
  if (!raw || raw->size() != 2 + 8 + 32) return err(bad);
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return err(std::string("The updater's public key is not an Ed25519 minisign key."));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature, std::string> Signature::from_base64_file(std::string_view text) {
  const auto file = decode_base64(text);
  if (!file) return err(std::string("The update signature is not valid base64."));
  return parse(text_of(*file));
}

Result<Signature, std::string> Signature::parse(std::string_view file_text) {
  const std::string bad = "The update signature is not a minisign signature file.";
  const auto lines = lines_of(file_text);
  // Fixed four-line layout: untrusted comment, signature, trusted comment, global signature.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return err(bad);
  }
  const auto sig = decode_base64(lines[1]);
  const auto global = decode_base64(lines[3]);
  // The signature line holds tag, key id and a 64-byte signature (74 bytes); the global signature
  // is a bare 64 bytes.
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) return err(bad);
  Signature out;
  // "ED" marks a signature over the data's hash, "Ed" one over the data itself.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return err(std::string("The update signature uses an algorithm this updater does not know."));
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // The comment is kept exactly as written after the prefix, because the global signature covers
  // these bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data) {
  if (!sodium_ready()) return err(std::string("The signature library cannot be started."));
  // Comparing key ids first gives a clearer message than a failed signature when another key
  // signed.
  if (key.key_id != signature.key_id) {
    return err("The update is signed with another key (key id " + key_id_text(signature.key_id) +
               ", expected " + key_id_text(key.key_id) + ").");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int bad = 0;
  if (signature.prehashed) {
    // Unkeyed BLAKE2b with the maximum 64-byte output over the whole data.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                      key.key.data());
  } else {
    bad =
        crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(), key.key.data());
  }
  if (bad != 0) return err(std::string("The update package does not match its signature."));

  // The trusted comment is signed together with the signature it belongs
  // to, so it cannot be moved onto another file's signature.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return err(std::string("The update signature's trusted comment does not verify."));
  }
  // The comment is authenticated here but not interpreted; version_field reads it.
  return signature.trusted_comment;
}

// Splits the comment on blanks and tabs and takes each token that starts with "version:". For
// example "timestamp:1 version:1.2.0" gives "1.2.0", and a comment without the field gives an
// empty optional. Repeats of the same value are accepted, but two different values are an error.
Result<std::optional<std::string>, std::string> version_field(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (!field.starts_with(kField)) continue;
    std::string value(field.substr(kField.size()));
    if (found && *found != value) {
      return err(std::string("The update signature names more than one version."));
    }
    found = std::move(value);
  }
  return found;
}

}  // namespace tlw::shell::minisign
