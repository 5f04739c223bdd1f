// The self-updater: download over https from a service whose authority only
// the test trusts, signatures made by the real minisign tool, and the
// installation over an AppImage in a temporary directory.

#include "shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "tests/support/minisign_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_service.hpp"

namespace tlw::shell {
namespace {

namespace fs = std::filesystem;

// The shape of an AppImage: an ELF header whose padding carries "AI" and
// the type.
std::string appimage_bytes(std::string_view content) {
  // A 16-byte header followed by the content. The length is passed explicitly because the literal
  // contains zero bytes, which would end it early as a C string.
  std::string bytes(
      "\x7f"
      "ELF\x02\x01\x01\x00"
      "AI\x02\x00\x00\x00\x00\x00",
      16);
  return bytes + std::string(content);
}

// Lists a directory's entries, so tests can tell that no temporary or backup file is left beside
// the program.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Every updater built here trusts the test's authority and, unless a test changes it, requires
  // the signature to name the version.
  UpdaterTest() : svc(ca) {
    settings.public_key = keys.public_key_base64();
    settings.require_signed_version = true;
    options.trust.ca_file = ca.ca_file();
  }

  // Builds a fresh updater each call, so changes a test makes to settings or options take effect.
  Updater updater() {
    auto u = Updater::build(settings, options);
    EXPECT_TRUE(u.ok()) << u.error();
    return std::move(u).value();
  }

  // Serves the package and answers the release that names it.
  UpdateRelease publish(const std::string& package, const std::string& trusted_comment,
                        std::string version = "1.2.3") {
    // Serves the package and signs those same bytes, so the release verifies unless a case swaps a
    // part.
    svc.serve("/pkg/Tallyweave.AppImage", 200, package);
    return UpdateRelease{std::move(version), svc.url("/pkg/Tallyweave.AppImage"),
                         keys.sign(package, trusted_comment)};
  }

  test::TestAuthority ca;
  test::TlsService svc;
  test::MinisignKeys keys;
  UpdaterSettings settings;
  UpdaterOptions options;
};

TEST_F(UpdaterTest, DownloadsOverHttpsWithItsHeadersFollowingRedirects) {
  // 100000 bytes of content, so the body is larger than a single small read.
  const std::string package = appimage_bytes(std::string(100'000, 'x'));
  svc.serve("/pkg/Tallyweave.AppImage", 200, package);
  svc.redirect("/latest", "/pkg/Tallyweave.AppImage");
  // An empty signature: download only fetches and does not verify.
  const auto got = updater().download({"1.2.3", svc.url("/latest"), ""});
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, package);
  const auto reqs = svc.requests();
  // Two requests: the redirect from /latest, then the package, both carrying the same headers.
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Accept"), "application/octet-stream");
    EXPECT_EQ(r.header("User-Agent"), "tallyweave-updater/" TLW_VERSION);
  }

  // A configured Accept header is sent instead of the default one.
  options.headers = {{"Accept", "application/vnd.tallyweave.package"}};
  // Replaces the default Accept header rather than adding a second one.
  ASSERT_TRUE(updater().download({"1.2.3", svc.url("/pkg/Tallyweave.AppImage"), ""}).ok());
  EXPECT_EQ(svc.requests().back().header("Accept"), "application/vnd.tallyweave.package");
}

TEST_F(UpdaterTest, DownloadFailures) {
  svc.serve("/missing", 404, "no such file");
  svc.serve("/broken", 500, "oops");
  // A status with no standard reason phrase is reported by its number alone.
  svc.serve("/odd", 599, "");
  svc.serve("/big", 200, std::string(2048, 'x'));
  // Points to the same service's /big over plain http.
  svc.redirect("/to-http", "http://127.0.0.1:" + std::to_string(svc.port()) + "/big");
  // /big serves 2048 bytes, twice this limit, so its download must stop.
  options.max_package_bytes = 1024;
  struct Case {
    std::string url;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {svc.url("/missing"), "Download request failed with status: 404 Not Found"},
      {svc.url("/broken"), "Download request failed with status: 500 Internal Server Error"},
      {svc.url("/odd"), "Download request failed with status: 599"},
      {svc.url("/big"), "Cannot download the update: response body larger than 1024 bytes"},
      {svc.url("/to-http"), "Cannot download the update: ", true},
      {"http://127.0.0.1:" + std::to_string(svc.port()) + "/big",
       "The update package's address is not an https address."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto got = updater().download({"1.2.3", c.url, ""});
    ASSERT_FALSE(got.ok());
    if (c.prefix) {
      EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // Only the https request for "/big" arrived: neither the redirect to
  // http nor the http address was followed.
  size_t big = 0;
  // The /big request came from the https case. The http address and the redirect to http never
  // reached the service.
  for (const auto& r : svc.requests()) big += r.path == "/big" ? 1 : 0;
  EXPECT_EQ(big, 1u);
  // The default cap is 256 MiB, which is 268435456 bytes.
  EXPECT_EQ(kMaxPackageBytes, size_t{256} << 20);
}

// The product trusts the system's store only: the test's authority is not
// in it, so the same download fails on the certificate.
TEST_F(UpdaterTest, TheSystemStoreDoesNotTrustTheTestAuthority) {
  svc.serve("/pkg", 200, "bytes");
  // Empty trust options leave only the system store, which lacks the test's authority.
  options.trust = {};
  const auto got = updater().download({"1.2.3", svc.url("/pkg"), ""});
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().starts_with("Cannot download the update: ")) << got.error();
  EXPECT_NE(got.error().find("certificate"), std::string::npos) << got.error();
}

TEST_F(UpdaterTest, VerifiesSignatureKeyAndSignedVersion) {
  const std::string package = appimage_bytes("new program");
  std::string tampered = package;
  tampered.back() ^= 1;
  test::MinisignKeys stranger("stranger");
  const Updater u = updater();

  struct Case {
    const char* name;
    std::string signature;
    std::string announced;
    std::string data;
    std::string error;  // empty: verifies
  };
  // "prehashed" and "legacy" are two signature forms, chosen by the sign helper's third argument;
  // both must verify. An announced "v1.2.3" matches a signed "1.2.3".
  const std::vector<Case> cases = {
      {"prehashed", keys.sign(package, "timestamp:1\tfile:x\tversion:1.2.3"), "1.2.3", package, ""},
      {"legacy", keys.sign(package, "version:1.2.3", true), "1.2.3", package, ""},
      {"leading v announced", keys.sign(package, "version:1.2.3"), "v1.2.3", package, ""},
      {"tampered package", keys.sign(package, "version:1.2.3"), "1.2.3", tampered,
       "The update package does not match its signature."},
      {"another version", keys.sign(package, "timestamp:1\tversion:1.2.2"), "1.2.3", package,
       "The update signature names version 1.2.2, but the update server announced 1.2.3."},
      {"no version", keys.sign(package, "timestamp:1\tfile:Tallyweave.AppImage"), "1.2.3", package,
       "The update signature names no version."},
      {"empty version", keys.sign(package, "version:"), "1.2.3", package,
       "The update signature names no version."},
      {"not base64", "@@@", "1.2.3", package, "The update signature is not valid base64."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The address is left empty because verify checks only the bytes, the signature and the
    // announced version.
    const auto ok = u.verify(c.data, {c.announced, "", c.signature});
    if (c.error.empty()) {
      EXPECT_TRUE(ok.ok()) << ok.error();
    } else {
      ASSERT_FALSE(ok.ok());
      EXPECT_EQ(ok.error(), c.error);
    }
  }
  // A signature from another key fails even though the package and version are right.
  const auto other_key = u.verify(package, {"1.2.3", "", stranger.sign(package, "version:1.2.3")});
  ASSERT_FALSE(other_key.ok());
  EXPECT_TRUE(other_key.error().starts_with("The update is signed with another key"))
      << other_key.error();

  // Without the signed-version requirement the signature alone decides.
  settings.require_signed_version = false;
  // With the requirement off, "file:x" names no version yet passes, while a tampered package still
  // fails.
  EXPECT_TRUE(updater().verify(package, {"1.2.3", "", keys.sign(package, "file:x")}).ok());
  EXPECT_FALSE(updater().verify(tampered, {"1.2.3", "", keys.sign(package, "file:x")}).ok());
}

TEST_F(UpdaterTest, ABadPublicKeyFailsTheBuild) {
  // A key file with only its comment line and no key fails when the updater is built, not when it
  // is used.
  settings.public_key = test::base64("untrusted comment: nothing\n");
  const auto u = Updater::build(settings, options);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), "The updater's public key is not a minisign public key.");
}

TEST_F(UpdaterTest, InstallsOverTheAppImage) {
  test::TempDir dir;
  const fs::path app = dir.write("Tallyweave.AppImage", appimage_bytes("old program"));
  // 0700 before the update; the check below expects 0755 afterwards whatever the old mode was.
  fs::permissions(app, fs::perms(0700));
  // Started through a link, as desktop launchers often do: the file itself
  // is replaced and the link stays.
  fs::create_symlink(app, dir / "tallyweave");
  test::ScopedEnv appimage("APPIMAGE", (dir / "tallyweave").c_str());

  const std::string package = appimage_bytes("new program");
  const auto done = updater().download_and_install(publish(package, "version:1.2.3"));
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(test::read_whole_file(app), package);
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_symlink(dir / "tallyweave"));
  // Exactly the two original names remain, so no temporary file is left behind.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"Tallyweave.AppImage", "tallyweave"}));
}

// Every refusal leaves the running program as it was and writes nothing
// beside it.
TEST_F(UpdaterTest, RefusalsInstallNothing) {
  test::TempDir dir;
  const std::string old = appimage_bytes("old program");
  const fs::path app = dir.write("Tallyweave.AppImage", old);
  test::ScopedEnv appimage("APPIMAGE", app.c_str());
  const std::string package = appimage_bytes("new program");
  test::MinisignKeys stranger("stranger");

  struct Case {
    const char* name;
    std::function<UpdateRelease()> release;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered",
       [&] {
         auto r = publish(package, "version:1.2.3");
         // The signature is valid but covers other bytes than those served.
         r.signature = keys.sign(appimage_bytes("what was signed"), "version:1.2.3");
         return r;
       },
       "The update package does not match its signature."},
      {"wrong key",
       [&] {
         auto r = publish(package, "version:1.2.3");
         r.signature = stranger.sign(package, "version:1.2.3");
         return r;
       },
       "The update is signed with another key"},
      {"other version", [&] { return publish(package, "version:1.2.4"); },
       "The update signature names version 1.2.4, but the update server announced 1.2.3."},
      {"no version", [&] { return publish(package, "timestamp:1\tfile:x"); },
       "The update signature names no version."},
      {"not an AppImage", [&] { return publish("#!/bin/sh\necho hi\n", "version:1.2.3"); },
       "The update package is not an AppImage and cannot replace this one."},
      {"missing package",
       [&] {
         auto r = publish(package, "version:1.2.3");
         // The package address now returns 404, so the failure happens at download.
         r.url = svc.url("/pkg/gone");
         return r;
       },
       "Download request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto done = updater().download_and_install(c.release());
    ASSERT_FALSE(done.ok());
    // Prefix matches, because some of the texts carry more detail after them.
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    EXPECT_EQ(test::read_whole_file(app), old);
    // Only the original file remains: a refusal writes nothing next to it.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"Tallyweave.AppImage"});
  }
}

// A copy that the package manager installed is not replaced: the user is
// sent there before anything is downloaded.
TEST_F(UpdaterTest, OtherInstallationsAreSentToThePackageManager) {
  const std::string text =
      "This copy of Tallyweave was not installed as an AppImage and cannot replace itself. "
      "Please install version 1.2.3 through your system's package manager.";
  for (const char* value :
       {static_cast<const char*>(nullptr), "", "relative/Tallyweave.AppImage"}) {
    SCOPED_TRACE(value == nullptr ? "unset" : value);
    test::ScopedEnv appimage("APPIMAGE", value);
    const auto done =
        updater().download_and_install(publish(appimage_bytes("new"), "version:1.2.3"));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), text);
  }
  // None of these cases reached the service: the refusal comes before any download.
  EXPECT_TRUE(svc.requests().empty());

  // An absolute path that does not exist gets its own error, with the cause after this prefix.
  test::ScopedEnv gone("APPIMAGE", "/nonexistent/Tallyweave.AppImage");
  const auto done = updater().download_and_install(publish(appimage_bytes("new"), "version:1.2.3"));
  ASSERT_FALSE(done.ok());
  EXPECT_TRUE(done.error().starts_with("Cannot find the running AppImage: ")) << done.error();
}

}  // namespace
}  // namespace tlw::shell
