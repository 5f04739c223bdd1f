/*
 * Replaces a running AppImage with a signed update. Updater::build reads the public key and
 * creates the HTTP client that download uses. download_and_install runs appimage_target, download,
 * verify and install in that order, and returns the first error string unchanged. So nothing
 * touches the disk until the package is fully in memory and its signature checks out. install
 * writes a hidden temporary file beside the target and renames it over the target; TempFile's
 * destructor deletes that file on every early return.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.hpp"

namespace tlw::shell {
namespace {

// Redirects a package address may take (release hosts often hand the file
// out from another address); each stays on https.
constexpr long kMaxRedirects = 10;

// Header names are compared case-insensitively, so "accept" matches "Accept". The unsigned char
// casts keep std::tolower defined for bytes above 127.
bool has_header(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

// Strips at most one leading v or V: "v1.2" becomes "1.2" and "vv1" becomes "v1".
std::string_view without_v(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
    version.remove_prefix(1);
  }
  return version;
}

// An AppImage is an ELF program that carries "AI" and its type (1 or 2)
// in the ELF identification's padding.
bool is_appimage(std::string_view package) {
  // Requires more than 16 bytes, so every identification byte read here lies inside the package.
  return package.size() > 16 &&
         package.substr(0, 4) ==
             "\x7f"
             "ELF" &&
         package[8] == 'A' && package[9] == 'I' && (package[10] == 1 || package[10] == 2);
}

std::string errno_text(int e) { return std::strerror(e); }

// Closes the descriptor and removes the file unless it was handed over.
struct TempFile {
  int fd = -1;
  std::string path;
  bool keep = false;
  // install clears fd before its own close and sets keep after the rename, so neither the
  // descriptor nor the installed file is touched here.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string updater_user_agent() { return std::string("tallyweave-updater/") + TLW_VERSION; }

Result<std::filesystem::path, std::string> appimage_target(std::string_view version) {
  const std::string manager_text =
      "This copy of Tallyweave was not installed as an AppImage and cannot replace itself. "
      "Please install version " +
      std::string(version) + " through your system's package manager.";
  const char* appimage = std::getenv("APPIMAGE");
  // An unset or empty $APPIMAGE means this copy was not started as an AppImage.
  if (appimage == nullptr || appimage[0] == '\0') return err(manager_text);
  std::error_code ec;
  const std::filesystem::path given(appimage);
  // A relative path gets the same package-manager text.
  if (!given.is_absolute()) return err(manager_text);
  // The file itself: renaming over a link would replace the link.
  const auto target = std::filesystem::canonical(given, ec);
  if (ec) return err("Cannot find the running AppImage: " + ec.message());
  // For example, a directory or a device node at that path is refused.
  if (!std::filesystem::is_regular_file(target, ec)) {
    return err(std::string("The running AppImage is not a regular file."));
  }
  return target;
}

Result<Updater, std::string> Updater::build(const UpdaterSettings& settings,
                                            UpdaterOptions options) {
  auto key = minisign::PublicKey::from_base64_file(settings.public_key);
  if (!key) return err(std::move(key).error());
  auto client = http::Client::create(options.timeouts, options.trust);
  if (!client) return err(std::move(client).error());
  // The constructor is private, so build is the only way to obtain an Updater.
  return Updater(*key, settings.require_signed_version, std::move(options), std::move(*client));
}

Result<std::string, std::string> Updater::download(const UpdateRelease& release) const {
  if (!release.url.starts_with("https://")) {
    return err(std::string("The update package's address is not an https address."));
  }
  http::Request req;
  req.method = http::Method::Get;
  req.url = release.url;
  // The caller's headers are sent as given; defaults are added only for the names they lack.
  req.headers = options_.headers;
  if (!has_header(req.headers, "Accept")) {
    req.headers.push_back({"Accept", "application/octet-stream"});
  }
  if (!has_header(req.headers, "User-Agent")) {
    req.headers.push_back({"User-Agent", updater_user_agent()});
  }
  req.max_body_bytes = options_.max_package_bytes;
  req.https_only = true;
  // Together with https_only, every redirect is limited to https and to at most kMaxRedirects
  // hops.
  req.max_redirects = kMaxRedirects;
  auto answer = client_.send(req);
  if (!answer) return err("Cannot download the update: " + answer.error());
  // For example, 404 gives "Download request failed with status: 404" followed by the reason
  // phrase when one is known.
  if (answer->status < 200 || answer->status > 299) {
    std::string text = "Download request failed with status: " + std::to_string(answer->status);
    if (const auto reason = http::reason_phrase(answer->status); !reason.empty()) {
      text += " ";
      text += reason;
    }
    return err(std::move(text));
  }
  return std::move(answer->body);
}

Result<void, std::string> Updater::verify(std::string_view package,
                                          const UpdateRelease& release) const {
  auto signature = minisign::Signature::from_base64_file(release.signature);
  if (!signature) return err(std::move(signature).error());
  // The returned value is what version_field reads the "version:" field from.
  auto trusted = minisign::verify(key_, *signature, package);
  if (!trusted) return err(std::move(trusted).error());
  // Without the version requirement, a valid signature is enough.
  if (!require_version_) return {};
  auto named = minisign::version_field(*trusted);
  if (!named) return err(std::move(named).error());
  // Fails when the field is absent, or when it holds nothing beyond a single "v".
  if (!*named || without_v(**named).empty()) {
    return err(std::string("The update signature names no version."));
  }
  // Ignores one leading v on each side: "v1.4.0" matches "1.4.0", but "1.4" does not match
  // "1.4.0".
  if (without_v(**named) != without_v(release.version)) {
    return err("The update signature names version " + **named +
               ", but the update server announced " + release.version + ".");
  }
  return {};
}

Result<void, std::string> Updater::install(std::string_view package,
                                           const std::filesystem::path& target) {
  // Checked before any file is created.
  if (!is_appimage(package)) {
    return err(std::string("The update package is not an AppImage and cannot replace this one."));
  }
  const std::filesystem::path dir = target.parent_path();
  TempFile temp;
  // Hidden, beside the target, so the rename stays on one file system.
  std::string name = ".";
  name += target.filename().string();
  name += ".update-XXXXXX";
  // For example, "/home/u/app.AppImage" gives "/home/u/.app.AppImage.update-XXXXXX".
  std::string pattern = (dir / name).string();
  // mkstemp fills in the Xs inside the buffer itself, so pattern afterwards holds the real name.
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) {
    return err("Cannot install the update: cannot create a file in " + dir.string() + ": " +
               errno_text(errno));
  }
  // Set only after the file exists, so the destructor unlinks only a file this call made.
  temp.path = pattern;
  if (!files::write_all(temp.fd, package)) {
    return err("Cannot install the update: cannot write the new program: " + errno_text(errno));
  }
  if (::fchmod(temp.fd, 0755) != 0) {
    return err("Cannot install the update: cannot make the new program executable: " +
               errno_text(errno));
  }
  // The contents reach the disk before the rename, so the target never names a partly written
  // program.
  if (::fsync(temp.fd) != 0) {
    return err("Cannot install the update: cannot flush the new program to disk: " +
               errno_text(errno));
  }
  const int fd = temp.fd;
  // Cleared before close, so the destructor does not close the descriptor a second time even when
  // close fails.
  temp.fd = -1;
  if (::close(fd) != 0) {
    return err("Cannot install the update: cannot write the new program: " + errno_text(errno));
  }
  // On failure the original target stays, and the destructor removes the temporary file.
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return err("Cannot install the update: cannot replace " + target.string() + ": " +
               errno_text(errno));
  }
  // After the rename, the temporary name no longer names the new program, so the destructor must
  // not unlink it.
  temp.keep = true;
  // The rename itself reaches the disk with the directory.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // Directory sync errors are ignored; the new program is already in place.
  return {};
}

Result<void, std::string> Updater::download_and_install(const UpdateRelease& release) const {
  // A copy that cannot replace itself says so before it downloads anything.
  auto target = appimage_target(release.version);
  if (!target) return err(std::move(target).error());
  auto package = download(release);
  if (!package) return err(std::move(package).error());
  // A verification error is returned unchanged.
  if (auto verified = verify(*package, release); !verified) return verified;
  return install(*package, *target);
}

}  // namespace tlw::shell
