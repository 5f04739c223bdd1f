#pragma once

// Minisign signatures (Ed25519 over libsodium), as the updater checks a
// downloaded package.
//
// A public-key file is a comment line and a key line, base64 of "Ed", the
// 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines:
//
//   untrusted comment: <anything>
//   base64("ED" or "Ed", key id, 64-byte signature)
//   trusted comment: <text>
//   base64(64-byte global signature over the signature and the text)
//
// "ED" signs the BLAKE2b-512 digest of the file, the legacy "Ed" the file
// itself. The trusted comment means something only once the global
// signature verifies, so verify() hands it out only then.
//
//   auto key = minisign::PublicKey::from_base64_file(manifest.updater.public_key);
//   auto sig = minisign::Signature::from_base64_file(release.signature);
//   auto trusted = minisign::verify(*key, *sig, package);   // the trusted comment
//   auto version = minisign::version_field(*trusted);

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tlw::shell::minisign {

using KeyId = std::array<uint8_t, 8>;

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string key_id_text(const KeyId& id);

struct PublicKey {
  KeyId key_id{};
  std::array<uint8_t, 32> key{};

  // From the base64 text of a whole public-key file (how the manifest holds
  // it).
  static Result<PublicKey, std::string> from_base64_file(std::string_view text);
  // From the text of a public-key file, or its key line alone.
  static Result<PublicKey, std::string> parse(std::string_view file_text);
};

struct Signature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // not to be believed before verify()
  std::array<uint8_t, 64> global_signature{};

  // From the base64 text of a whole signature file (how the update answer
  // carries it).
  static Result<Signature, std::string> from_base64_file(std::string_view text);
  static Result<Signature, std::string> parse(std::string_view file_text);
};

// Checks the key id, the signature of `data` and the global signature, and
// answers the trusted comment, which may be believed from then on.
Result<std::string, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

// The value of the trusted comment's "version:" field (fields are separated
// by tabs or blanks). None when there is no such field; an error when the
// comment names two different versions.
Result<std::optional<std::string>, std::string> version_field(std::string_view trusted_comment);

}  // namespace tlw::shell::minisign
