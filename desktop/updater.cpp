/*
 * Checks for an agent update in three steps, each of which can fail with a text error. First the
 * per-channel endpoint address is built and parsed. UpdateCheck::build then refuses a non-https
 * endpoint and an unparsable running version, and fills in the placeholders. Finally, run sends
 * one GET with a fresh HTTP client, and read_answer validates the JSON answer and turns it into an
 * offer only when it is newer. All URL parsing goes through curl's URL API, wrapped by UrlHandle.
 */
#include "desktop/updater.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/log.hpp"
#include "base/url.hpp"
#include "desktop/state.hpp"
#include "net/http.hpp"

namespace tlw {
namespace updater {
namespace {

// The log target for the failed-check line written by check.
constexpr std::string_view kTarget = "tlw::desktop::updater";

// Owns one curl URL handle and frees it on scope exit. h is null when curl cannot allocate, so
// every user checks it first. Copying is deleted because two copies would free the same handle.
struct UrlHandle {
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }

  // Copies curl's buffer into a std::string before freeing it. Answers none when curl reports an
  // error, for instance when the part is absent.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

// The address parsed: none with the parser's error text.
Result<std::string, std::string> parse_url(const std::string& text) {
  // Answers curl's own re-serialisation of the address, so the result may differ in form from
  // `text`.
  UrlHandle u;
  if (u.h == nullptr) return err(std::string("out of memory"));
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) return err(std::string(curl_url_strerror(rc)));
  auto url = u.get(CURLUPART_URL);
  if (!url) return err(std::string("cannot read the URL"));
  return std::move(*url);
}

// Whether the address is https (scheme compared as curl normalised it).
bool is_https(const std::string& text) {
  UrlHandle u;
  // An address that cannot be parsed counts as not https, so both callers refuse it.
  if (u.h == nullptr || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  return u.get(CURLUPART_SCHEME) == "https";
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// expanded again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// An absent or null member gives an empty string, so the caller cannot tell "absent" from "empty
// text" by the result alone. Any other non-text value is an error.
Result<std::string, std::string> optional_text(const json::Value& doc, std::string_view key) {
  const json::Value* v = json::get(doc, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return err("the update answer's \"" + std::string(key) + "\" is not text");
  return v->get<std::string>();
}

}  // namespace

// Chosen at compile time. A build for any other processor fails with the #error below, so every
// built binary has one of the four names.
std::string_view arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__arm__)
  return "armv7";
#elif defined(__i386__)
  return "i686";
#else
#error "no update packages for this processor"
#endif
}

// The OS comes from kOs and the version from the TLW_VERSION build macro.
Target running_target() { return Target{std::string(kOs), std::string(arch()), TLW_VERSION}; }

// The base URL is concatenated as given, so it must end in a slash for the path to be appended.
// The channel is inserted without percent-encoding.
Result<std::string, std::string> endpoint(std::string_view api_base_url, std::string_view channel) {
  std::string text(api_base_url);
  text += "desktop/update?format=";
  text += kFormat;
  text += "&os={{target}}&arch={{arch}}&current_version={{current_version}}&channel=";
  text += channel;
  return parse_url(text);
}

Result<std::string, std::string> endpoint(const AppConfig& config) {
  return endpoint(config.api_base_url, config.update_channel);
}

// Each placeholder is replaced wherever it occurs. For example, Target{"linux", "x86_64", "1.2.3"}
// yields "...&os=linux&arch=x86_64&current_version=1.2.3&channel=...".
std::string fill(std::string_view endpoint, const Target& target) {
  std::string url(endpoint);
  replace_all(url, "{{target}}", url::percent_encode(target.os));
  replace_all(url, "{{arch}}", url::percent_encode(target.arch));
  replace_all(url, "{{current_version}}", url::percent_encode(target.current_version));
  return url;
}

Result<std::optional<UpdateOffer>, std::string> read_answer(uint16_t status, std::string_view body,
                                                            const shell::SemVer& current,
                                                            const CheckOptions& options) {
  // A 204 means no update, and its body is not looked at.
  if (status == 204) return std::optional<UpdateOffer>();
  if (status != 200) return err("the update server answered with status " + std::to_string(status));
  auto parsed = json::parse_strict(body);
  if (!parsed) return err("the update answer is not valid JSON: " + parsed.error());
  const json::Value& doc = parsed->value;
  if (!doc.is_object()) return err(std::string("the update answer is not a JSON object"));

  UpdateOffer offer;
  const auto version = json::get_string(doc, "version");
  if (!version) return err(std::string("the update answer has no version"));
  std::string_view bare = *version;
  // Only one leading "v" is removed. "v1.4.0" is stored and compared as "1.4.0", but "vv1.4.0" is
  // refused as not a semantic version.
  if (!bare.empty() && bare.front() == 'v') bare.remove_prefix(1);
  const auto semver = shell::SemVer::parse(bare);
  if (!semver) return err(std::string("the update answer's version is not a semantic version"));
  offer.version = std::string(bare);
  offer.semver = *semver;

  auto notes = optional_text(doc, "notes");
  if (!notes) return err(std::move(notes).error());
  // optional_text gives "" for both null and absent notes, so the member is checked again. Only
  // real text sets notes, and null or absent leaves it empty, so UpdateInfo shows null.
  if (const json::Value* v = json::get(doc, "notes"); v != nullptr && v->is_string()) {
    offer.notes = std::move(*notes);
  }
  auto pub_date = optional_text(doc, "pub_date");
  if (!pub_date) return err(std::move(pub_date).error());
  // An empty "pub_date" text is treated like an absent one, not as a parse error.
  if (!pub_date->empty()) {
    offer.pub_date = time::parse_rfc3339(*pub_date);
    if (!offer.pub_date) return err(std::string("the update answer's \"pub_date\" is not an RFC 3339 time"));
  }
  const auto url = json::get_string(doc, "url");
  if (!url || url->empty()) return err(std::string("the update answer has no package address"));
  if (!parse_url(*url)) return err(std::string("the update answer's package address is not a URL"));
  if (!options.allow_insecure && !is_https(*url)) {
    return err(std::string("the update answer's package address is not https"));
  }
  // The package address is kept as received, not in curl's normalised form.
  offer.url = *url;
  const auto signature = json::get_string(doc, "signature");
  if (!signature || signature->empty()) return err(std::string("the update answer has no signature"));
  offer.signature = *signature;

  // Every field is validated before this comparison, so a malformed answer is an error even when
  // it offers an older version. With current 1.2.3, an offer of 1.2.3 gives none and 1.3.0 gives
  // an offer.
  if (!(offer.semver > current)) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(std::move(offer));
}

// The https check and the filling both work on curl's serialisation of the endpoint. The running
// version is parsed once here and kept for every run.
Result<UpdateCheck, std::string> UpdateCheck::build(std::string endpoint, Target target,
                                                    CheckOptions options) {
  auto parsed = parse_url(endpoint);
  if (!parsed) return err(std::move(parsed).error());
  if (!options.allow_insecure && !is_https(*parsed)) {
    return err(std::string("the update address is not https"));
  }
  const auto current = shell::SemVer::parse(target.current_version);
  if (!current) return err(std::string("the running version is not a semantic version"));
  return UpdateCheck(fill(*parsed, target), *current, options);
}

Result<std::optional<UpdateOffer>, std::string> UpdateCheck::run() const {
  // The single time-out is used for all three of the client's time-outs. A new client is made on
  // each run, so a run reuses no earlier connection.
  auto client =
      http::Client::create({options_.timeout, options_.timeout, options_.timeout}, options_.trust);
  if (!client) return err(std::move(client).error());
  http::Request req;
  req.method = http::Method::Get;
  req.url = url_;
  req.headers.push_back({"Accept", "application/json"});
  auto answer = client->send(req);
  // Only a transport failure gets this prefix; every received status, including an error status,
  // is judged by read_answer.
  if (!answer) return err("Unable to reach the update server: " + answer.error());
  return read_answer(answer->status, answer->body, current_, options_);
}

Result<std::optional<UpdateOffer>, std::string> check(const AppConfig& config, const Target& target,
                                                      const CheckOptions& options) {
  // Failures to form the address or build the check return unlogged. Only a failure of run itself
  // is logged, at INFO.
  auto address = endpoint(config);
  if (!address) return err(std::move(address).error());
  auto built = UpdateCheck::build(std::move(*address), target, options);
  if (!built) return err(std::move(built).error());
  auto found = built->run();
  if (!found) log::info(kTarget, "[Update] event=check_failed", {{"error", found.error()}});
  return found;
}

Result<std::optional<UpdateOffer>, std::string> check(AppState& s) {
  // Uses default options: https required, the 30-second time-out and the system trust store.
  return check(s.config, running_target());
}

}  // namespace updater

// json::Ordered keeps insertion order, so "version" always precedes "notes". Absent notes become
// JSON null rather than a missing key.
json::Ordered UpdateInfo::to_json() const {
  json::Ordered j = json::Ordered::object();
  j["version"] = version;
  j["notes"] = notes ? json::Ordered(*notes) : json::Ordered(nullptr);
  return j;
}

}  // namespace tlw
