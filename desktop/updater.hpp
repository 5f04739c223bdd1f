#pragma once

// Whether a newer signed version of the agent exists: the per-channel
// update address, one request to it and its answer read into an offer.
// Installing an offer (download, signature check, install) builds on this.
//
//   auto found = updater::check(state);   // logs a failed request itself
//   if (found && *found) state.ui->emit("update://available", ...(*found)->info()...);
//
// The address is the API base URL followed by
//   desktop/update?format=json&os={{target}}&arch={{arch}}
//     &current_version={{current_version}}&channel=<stable|beta>
// whose three placeholders are filled, percent-encoded, when the request is
// made. The endpoint answers a GET (Accept: application/json, no token):
//   204: no update;
//   200: {"version": semver, a leading "v" allowed; "notes": text or null;
//         "pub_date": RFC 3339, optional; "url": the package's https address;
//         "signature": base64 of the package's minisign signature file}.
// Any other status, and a 200 answer that is not such an object, is an
// error. Only a version above the running one is an update. Requests go
// over https only: an endpoint without it is refused when the check is
// built, so nothing is requested.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/config.hpp"
#include "net/http.hpp"
#include "shell/manifest.hpp"

namespace tlw {

class AppState;

// An available update as the page sees it; its JSON keeps this order.
struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;

  // {"version": ..., "notes": ... or null}
  json::Ordered to_json() const;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// What the endpoint offers.
struct UpdateOffer {
  std::string version;  // as announced, without a leading "v"
  shell::SemVer semver;
  std::optional<std::string> notes;
  std::optional<UtcTime> pub_date;
  std::string url;        // where the package is
  std::string signature;  // base64 of the minisign signature file

  UpdateInfo info() const { return UpdateInfo{version, notes}; }
};

namespace updater {

inline constexpr std::string_view kFormat = "json";
inline constexpr std::string_view kOs = "linux";
inline constexpr Duration kTimeout = std::chrono::seconds(30);

// The processor architecture this program was built for: "x86_64",
// "aarch64", "armv7" or "i686".
std::string_view arch();

// The running program as the endpoint's placeholders describe it.
struct Target {
  std::string os;
  std::string arch;
  std::string current_version;
};
// linux, arch(), and this build's version.
Target running_target();

// The update address with its placeholders, parsed as a URL; the URL
// parser's error text when it is not one (a base URL that is not absolute).
Result<std::string, std::string> endpoint(std::string_view api_base_url, std::string_view channel);
Result<std::string, std::string> endpoint(const AppConfig& config);

// The address with "{{target}}", "{{arch}}" and "{{current_version}}"
// replaced by the target's values, percent-encoded.
std::string fill(std::string_view endpoint, const Target& target);

struct CheckOptions {
  // Plain http endpoints and package addresses are refused unless set
  // (tests against a loopback service).
  bool allow_insecure = false;
  Duration timeout = kTimeout;
  // The system's certificate store unless a test names its own authority.
  http::Trust trust;
};

// Reads the endpoint's answer: none for 204 or for a version that is not
// above `current`; an error text for any other status or a malformed body.
Result<std::optional<UpdateOffer>, std::string> read_answer(uint16_t status, std::string_view body,
                                                            const shell::SemVer& current,
                                                            const CheckOptions& options = {});

// One configured check; each has its own connection, so checks running at
// the same time share nothing.
class UpdateCheck {
 public:
  // Refuses an endpoint that is not an https address (unless allowed) and
  // a running version that is not a semantic version.
  static Result<UpdateCheck, std::string> build(std::string endpoint, Target target,
                                                CheckOptions options = {});

  // Requests the filled-in address and reads the answer. Blocks for at
  // most the time-out; never call it under the tracking lock.
  Result<std::optional<UpdateOffer>, std::string> run() const;

  const std::string& url() const { return url_; }

 private:
  UpdateCheck(std::string url, shell::SemVer current, CheckOptions options)
      : url_(std::move(url)), current_(std::move(current)), options_(options) {}

  std::string url_;  // placeholders filled
  shell::SemVer current_;
  CheckOptions options_;
};

// The check the maintenance loop and the page's check_update make: the
// address from the configuration, this build as the target. A failure to
// form the address or build the check comes back silently; a failed
// request or answer is also logged (INFO "[Update] event=check_failed").
Result<std::optional<UpdateOffer>, std::string> check(const AppConfig& config, const Target& target,
                                                      const CheckOptions& options = {});
Result<std::optional<UpdateOffer>, std::string> check(AppState& s);

}  // namespace updater
}  // namespace tlw
