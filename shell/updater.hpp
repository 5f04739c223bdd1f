#pragma once

// The self-updater: from a release that the update check found, it
// downloads the package, verifies its minisign signature against the
// manifest's public key and writes it over the running AppImage. Nothing is
// written before the package is downloaded whole and verified; restarting
// into the new program is shell::restart().
//
//   auto updater = shell::Updater::build(shell::manifest().updater);
//   auto done = updater->download_and_install(release);   // blocks; never under a lock
//   if (done) { log ...; shell::restart(); }
//
// Only an AppImage (the program started from the file named by $APPIMAGE)
// replaces itself; a copy installed by the system's package manager is
// updated through it, and the updater says so instead of downloading.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "net/http.hpp"
#include "shell/manifest.hpp"
#include "shell/minisign.hpp"

namespace tlw::shell {

// An update the check found: the version the endpoint announced (without
// a leading "v"), the package's address and the base64 of its minisign
// signature file.
struct UpdateRelease {
  std::string version;
  std::string url;
  std::string signature;
};

inline constexpr size_t kMaxPackageBytes = size_t{256} * 1024 * 1024;

struct UpdaterOptions {
  // Headers sent with the download; "Accept: application/octet-stream" is
  // added unless they hold an Accept header.
  std::vector<http::Header> headers;
  http::Timeouts timeouts{std::chrono::seconds(30), std::chrono::seconds(60),
                          std::chrono::hours(1)};
  // The system's certificate store unless a test names its own authority.
  http::Trust trust;
  size_t max_package_bytes = kMaxPackageBytes;
};

// "tallyweave-updater/<version>".
std::string updater_user_agent();

// The file an update replaces: $APPIMAGE, its links followed, when it is a
// regular file. Any other installation gets the refusal text that sends
// the user to the system's package manager.
Result<std::filesystem::path, std::string> appimage_target(std::string_view version);

class Updater {
 public:
  // Fails when the settings' public key cannot be read.
  static Result<Updater, std::string> build(const UpdaterSettings& settings,
                                            UpdaterOptions options = {});

  // One GET of the package's https address. A status outside 2xx fails
  // with "Download request failed with status: <code> <reason>".
  Result<std::string, std::string> download(const UpdateRelease& release) const;

  // The signature of the package, its key, and (when the settings require
  // it) the trusted comment's "version:" field equal to the announced
  // version.
  Result<void, std::string> verify(std::string_view package, const UpdateRelease& release) const;

  // Replaces `target` with the package: a new file beside it, mode 0755,
  // written and flushed to disk, then renamed over it. The package must be
  // an AppImage.
  static Result<void, std::string> install(std::string_view package,
                                           const std::filesystem::path& target);

  // Finds the AppImage to replace, downloads, verifies, installs; the first
  // failure ends it with nothing written.
  Result<void, std::string> download_and_install(const UpdateRelease& release) const;

 private:
  Updater(minisign::PublicKey key, bool require_version, UpdaterOptions options,
          http::Client client)
      : key_(key),
        require_version_(require_version),
        options_(std::move(options)),
        client_(std::move(client)) {}

  minisign::PublicKey key_;
  bool require_version_;
  UpdaterOptions options_;
  http::Client client_;
};

}  // namespace tlw::shell
