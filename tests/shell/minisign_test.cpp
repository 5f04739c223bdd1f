// Minisign signatures made by the real tool, read and verified by ours.

#include "shell/minisign.hpp"

#include <gtest/gtest.h>

#include "tests/support/minisign_tool.hpp"

namespace tlw::shell::minisign {
namespace {

// The embedded NUL, 0x01 and 0xff bytes make sure data is treated as bytes. sizeof minus one drops
// only the terminating NUL, so the inner zero stays in the string.
constexpr char kRaw[] = "the package\x00\x01\xff bytes";
const std::string kData(kRaw, sizeof kRaw - 1);

TEST(Minisign, VerifiesBothFormatsAndHandsOutTheTrustedComment) {
  test::MinisignKeys keys;
  const auto key = PublicKey::from_base64_file(keys.public_key_base64());
  ASSERT_TRUE(key.ok()) << key.error();
  // The key id is the one the tool names in the key's comment, where it
  // leaves out leading zeros (one key in sixteen has one).
  std::string id = key_id_text(key->key_id);
  // Drops leading zeros but keeps at least one character: for "00ab" find gives 2, leaving "ab",
  // and an all-zero id is clamped to its last "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(keys.public_key_file().find("minisign public key " + id + "\n"), std::string::npos)
      << keys.public_key_file();

  // A signature made without legacy is prehashed and a legacy one is not. Both verify and return
  // the trusted comment unchanged, tabs included.
  for (const bool legacy : {false, true}) {
    const auto sig = Signature::from_base64_file(
        keys.sign(kData, "timestamp:1700000000\tfile:app.AppImage\tversion:1.2.3", legacy));
    ASSERT_TRUE(sig.ok()) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    const auto trusted = verify(*key, *sig, kData);
    ASSERT_TRUE(trusted.ok()) << trusted.error();
    EXPECT_EQ(*trusted, "timestamp:1700000000\tfile:app.AppImage\tversion:1.2.3");
  }
}

TEST(Minisign, RefusesWhatDoesNotVerify) {
  test::MinisignKeys keys("publisher");
  test::MinisignKeys stranger("stranger");
  const auto key = PublicKey::from_base64_file(keys.public_key_base64()).value();
  const std::string good = keys.signature_file(kData, "version:1.2.3");

  // The trusted comment changed after signing: the global signature fails.
  std::string edited = good;
  // 13 is the length of "version:1.2.3", so the replacement has the same length and changes only
  // the text.
  edited.replace(edited.find("version:1.2.3"), 13, "version:9.9.9");

  // The other key's signature carried under this key's id.
  std::string forged = stranger.signature_file(kData, "version:1.2.3");
  {
    // With the key id relabelled the id matches, so this signature is refused with the same
    // message a changed package gets.
    auto theirs = Signature::parse(forged).value();
    theirs.key_id = key.key_id;
    const auto trusted = verify(key, theirs, kData);
    ASSERT_FALSE(trusted.ok());
    EXPECT_EQ(trusted.error(), "The update package does not match its signature.");
  }

  struct Case {
    const char* name;
    std::string signature_file;
    std::string data;
    std::string error;
  };
  std::string tampered = kData;
  // Flips the low bit of one byte.
  tampered[3] ^= 1;
  const std::vector<Case> cases = {
      {"tampered package", good, tampered, "The update package does not match its signature."},
      {"longer package", good, kData + "x", "The update package does not match its signature."},
      {"another key", stranger.signature_file(kData, "version:1.2.3"), kData,
       "The update is signed with another key (key id " +
           key_id_text(Signature::parse(forged).value().key_id) + ", expected " +
           key_id_text(key.key_id) + ")."},
      {"edited trusted comment", edited, kData,
       "The update signature's trusted comment does not verify."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sig = Signature::parse(c.signature_file);
    ASSERT_TRUE(sig.ok()) << sig.error();
    const auto trusted = verify(key, *sig, c.data);
    ASSERT_FALSE(trusted.ok());
    EXPECT_EQ(trusted.error(), c.error);
  }
}

TEST(Minisign, RefusesFilesThatAreNotMinisign) {
  test::MinisignKeys keys;
  const std::string good = keys.signature_file(kData, "version:1.2.3");
  const auto lines = [&] {
    std::vector<std::string> out;
    size_t at = 0;
    // Splits at each newline and drops nothing, because the file ends with one. This gives the
    // format's untrusted comment, signature, trusted comment and global signature lines.
    for (size_t nl; (nl = good.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(good.substr(at, nl - at));
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  const std::string not_minisign = "The update signature is not a minisign signature file.";
  struct Case {
    const char* name;
    std::string file;
    std::string error;
  };
  std::string unknown_alg = lines[1];
  unknown_alg[1] = 'X';  // "RU..." -> base64 of "E?"-prefixed bytes
  // The structural faults share one generic message, while an unknown algorithm gets its own.
  const std::vector<Case> cases = {
      {"empty", "", not_minisign},
      {"three lines", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", not_minisign},
      {"no trusted comment label",
       lines[0] + "\n" + lines[1] + "\ncomment: version:1.2.3\n" + lines[3] + "\n", not_minisign},
      {"signature not base64", lines[0] + "\n!!!!\n" + lines[2] + "\n" + lines[3] + "\n",
       not_minisign},
      {"short global signature", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\nAAAA\n",
       not_minisign},
      {"unknown algorithm",
       lines[0] + "\n" + unknown_alg + "\n" + lines[2] + "\n" + lines[3] + "\n",
       "The update signature uses an algorithm this updater does not know."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sig = Signature::parse(c.file);
    ASSERT_FALSE(sig.ok());
    EXPECT_EQ(sig.error(), c.error);
  }
  // Line ends written the Windows way read the same.
  std::string crlf;
  for (const auto& l : lines) crlf += l + "\r\n";
  EXPECT_TRUE(Signature::parse(crlf).ok());

  // The base64 wrapper is decoded first, and failing it gives its own message.
  const auto not_base64 = Signature::from_base64_file("not base64 at all!");
  ASSERT_FALSE(not_base64.ok());
  EXPECT_EQ(not_base64.error(), "The update signature is not valid base64.");
  // A key file whose key line is far too short is refused.
  const auto key = PublicKey::from_base64_file(test::base64("untrusted comment: x\nAAAA\n"));
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "The updater's public key is not a minisign public key.");
}

TEST(Minisign, VersionField) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  // The field is found as a whitespace-separated token starting "version:", so "myversion:" and a
  // "file:version" value do not count. Surrounding spaces are trimmed, a repeated identical value
  // is accepted, and an absent field gives nullopt, not an error.
  const Case cases[] = {
      {"timestamp:1\tfile:a\tversion:1.2.3", "1.2.3"},
      {"version:1.2.3 file:a", "1.2.3"},
      {"  version:2.0.0-beta.1  ", "2.0.0-beta.1"},
      {"timestamp:1\tfile:a\thashed", std::nullopt},
      {"myversion:1.2.3 file:version", std::nullopt},
      {"version:1.2.3 version:1.2.3", "1.2.3"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto v = version_field(c.comment);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(*v, c.version);
  }
  // Two differing values are an error, unlike the repeated identical pair above.
  const auto two = version_field("version:1.2.3\tversion:1.2.4");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error(), "The update signature names more than one version.");
}

}  // namespace
}  // namespace tlw::shell::minisign
