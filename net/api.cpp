/*
 * A client for the application's HTTP API. It resolves paths against a normalised base URL without
 * letting them leave its scheme, host and port, and sends requests with an optional bearer token
 * and request id. A 2xx answer becomes an ApiResult and any other status an ApiError. Every answer
 * to call passes through note_answer, which records in the shared Seen state where redirects point
 * and whether a web page answered instead of the API, logging each new finding once. ApiError uses
 * status 0 for unreachable or not-the-service, 1 for local failures, and otherwise the HTTP
 * status.
 */
#include "net/api.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tlw {
namespace {

// Shared by network errors and not_the_service, so both read as the server being unreachable.
constexpr std::string_view kUnreachable = "Unable to reach the server: ";
constexpr std::string_view kTarget = "tlw::net::api";

// Whitespace-only text counts as blank, so the ApiError constructor replaces it with the default
// message.
bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Valid UTF-8 view of any text we did not produce ourselves.
std::string utf8(std::string_view s) {
  // Valid text is kept as it is; anything else is decoded lossily. Messages, header values and
  // logged addresses all pass through this.
  return text::is_valid_utf8(s) ? std::string(s) : text::decode_lossy(s);
}

// h is null when curl cannot allocate, and callers check for that before use. Copying is deleted
// so a handle is freed only once.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;

  // `flags` goes to curl unchanged; url_for passes CURLU_DEFAULT_PORT when comparing ports.
  // Answers none on any curl error, such as an absent part.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

std::string url_error(CURLUcode rc) { return curl_url_strerror(rc); }

// HTTP token characters: ASCII letters, digits and the listed symbols.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// media-type = type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) )
bool is_valid_mime_type(std::string_view s) {
  // `i` is the scan position shared by the helpers. token consumes token characters and reports
  // whether it took at least one.
  size_t i = 0;
  const auto token = [&] {
    const size_t start = i;
    while (i < s.size() && is_tchar(s[i])) ++i;
    return i > start;
  };
  const auto ows = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  // The type and subtype must both be tokens around "/". "image/png" passes; "image" and "image/"
  // fail.
  if (!token() || i >= s.size() || s[i] != '/') return false;
  ++i;
  if (!token()) return false;
  // Each pass reads one "; name=value" parameter, and only whitespace may follow the last one.
  // "text/plain; charset=utf-8" passes; "text/plain;" fails for lack of a name.
  while (true) {
    ows();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    ows();
    if (!token() || i >= s.size() || s[i] != '=') return false;
    ++i;
    // Inside quotes a backslash skips the next character, so \" does not close the string. A CR or
    // LF is refused, so the value cannot split the part header, and an unterminated quote fails
    // below.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\') ++i;
        if (i < s.size() && (s[i] == '\r' || s[i] == '\n')) return false;
        ++i;
      }
      if (i >= s.size()) return false;
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

// Names in Content-Disposition, escaped as browsers do so that a quote or a
// line break cannot end the header early.
std::string disposition_escape(std::string_view s) {
  // Only the quote, CR and LF are replaced, so a"b becomes a%22b. A backslash and every other byte
  // are kept as they are.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

// The whole 3xx range counts as a redirect, including 304.
bool is_redirect(uint16_t status) { return status >= 300 && status <= 399; }
bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// The longest content type quoted in a log line or a message.
constexpr size_t kShownContentTypeChars = 100;

// The text is trimmed, made valid UTF-8 and cut to 100 characters. An empty result tells callers
// to leave the type out.
std::string shown_content_type(std::string_view content_type) {
  return std::string(text::cut_chars(utf8(text::trim(content_type)), kShownContentTypeChars));
}

// The media type before any ";" is compared case-insensitively, so "Text/HTML; charset=utf-8" is a
// page. Failing that, a body whose first non-blank character is "<" is one.
bool is_web_page(std::string_view content_type, std::string_view body) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  const std::string type = text::ascii_lower(text::trim(media));
  if (type == "text/html" || type == "application/xhtml+xml") return true;
  const std::string_view start = text::trim(body);
  return !start.empty() && start.front() == '<';
}

}  // namespace

// What the client's copies learnt of where the service is and what
// answers in its place.
struct ApiClient::Seen {
  // Guards all three fields. seen_ is a shared_ptr, so copies of a client share one Seen and
  // note_answer on any copy updates it.
  std::mutex mutex;
  // Where the last 3xx pointed, until a 2xx.
  std::optional<std::string> current;
  // The addresses logged in this run ("" for a 3xx that named none),
  // oldest first; kept across a 2xx, so that a service that points
  // elsewhere for some paths only is not logged at every request that
  // finds it so.
  std::deque<std::string> logged;
  // The last 2xx answer was a web page.
  bool page = false;
};

// ---- ApiError ---------------------------------------------------------------

ApiError::ApiError(uint16_t status_, std::string code_, std::string message_, json::Value details_)
    : code(std::move(code_)),
      message(utf8(message_)),
      details(std::move(details_)),
      status(status_) {
  // Runs after UTF-8 repair. ApiError::client("") ends up with "Request failed (HTTP 1).".
  if (is_blank(message)) message = api::default_message(status);
}

// Status 1 is not an HTTP status, and is_retryable is false for it.
ApiError ApiError::client(std::string_view text) {
  return ApiError(1, "client_error", std::string(text));
}

// Status 0, which is_retryable treats as retryable and default_message as unreachable.
ApiError ApiError::network(std::string_view cause) {
  return ApiError(0, "network_error", std::string(kUnreachable) + std::string(cause));
}

ApiError ApiError::secret_store(std::string_view text) {
  return ApiError(1, "secret_store_error",
                  "Cannot access the system keychain: " + std::string(text));
}

// The message names the status and the shown content type, for example "HTTP 200, text/html".
ApiError ApiError::not_the_service(const ApiResult& answer) {
  std::string what = "HTTP " + std::to_string(answer.status);
  if (const std::string type = shown_content_type(answer.content_type); !type.empty()) {
    what += ", " + type;
  }
  return ApiError(
      0, "not_the_service",
      std::string(kUnreachable) + "something else answered in its place (" + what + ")");
}

ApiError ApiError::not_logged_in() {
  return ApiError(401, "unauthorized", "You are signed out. Please sign in again.");
}

ApiError ApiError::user_changed() {
  return ApiError(1, "user_changed", "The signed-in user changed.");
}

// The code defaults to "http_<status>" and details to an empty object, unless the body supplies
// them.
ApiError ApiError::from_response(uint16_t status, std::string_view raw_body) {
  std::string code = "http_" + std::to_string(status);
  json::Value details = json::Value::object();
  std::optional<std::string> message;

  const std::string body = utf8(raw_body);
  const std::string_view trimmed = text::trim(body);
  // An empty or blank body gets the status's default message.
  if (trimmed.empty()) {
    message = api::default_message(status);
  } else if (trimmed.front() == '{') {
    if (auto v = json::parse(trimmed); v && v->is_object()) {
      if (v->contains("code") || v->contains("message")) {
        if (auto c = json::get_string(*v, "code")) code = *c;
        message = json::get_string(*v, "message");
        if (const auto* d = json::get(*v, "details")) details = *d;
      } else if (const auto* d = json::get(*v, "detail")) {
        if (d->is_string()) {
          message = d->get<std::string>();
        } else if (d->is_array() && !d->empty()) {
          const auto msg = json::get_string((*d)[0], "msg");
          message = msg ? *msg : json::compact(*d);
          details = json::Value{{"errors", *d}};
        } else {
          message = json::compact(*d);
        }
      }
    }
    // Reached when the JSON gave no text message, for example {"code":"x"}. The code stays "x" and
    // the message is the body itself, cut to 300 characters.
    if (!message) message = api::truncate_for_message(trimmed);
  } else if (trimmed.front() == '<') {
    // An HTML page gets the default message rather than its markup.
    message = api::default_message(status);
  } else {
    message = api::truncate_for_message(trimmed);
  }
  return ApiError(status, std::move(code), std::move(*message), std::move(details));
}

// Needs both status 403 and details.reason equal to "feature_disabled"; a missing reason gives
// false.
bool ApiError::is_feature_disabled() const {
  return status == 403 && json::get_string(details, "reason") == "feature_disabled";
}

bool ApiError::is_retryable() const { return api::is_retryable(status); }

std::ostream& operator<<(std::ostream& os, const ApiError& e) { return os << e.message; }

// ---- ApiResult --------------------------------------------------------------

bool ApiResult::is_web_page() const { return tlw::is_web_page(content_type, body); }

// An empty body or a literal null gives an empty object, so readers find no members rather than an
// error. A parse failure becomes a client error with status 1.
Result<json::Value, ApiError> ApiResult::json() const {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty() || trimmed == "null") return json::Value::object();
  auto doc = json::parse_strict(trimmed);
  if (!doc) return err(ApiError::client(doc.error()));
  return std::move(doc->value);
}

// An empty body gives an empty list. A literal null, unlike in json(), fails as not a sequence.
Result<std::vector<json::Value>, ApiError> ApiResult::json_array() const {
  const std::string_view trimmed = text::trim(body);
  if (trimmed.empty()) return std::vector<json::Value>{};
  auto doc = json::parse_strict(trimmed);
  if (!doc) return err(ApiError::client(doc.error()));
  if (!doc->value.is_array()) {
    return err(ApiError::client("invalid type: " + std::string(doc->value.type_name()) +
                                ", expected a sequence"));
  }
  std::vector<json::Value> out;
  out.reserve(doc->value.size());
  for (auto& e : doc->value) out.push_back(std::move(e));
  return out;
}

// ---- MultipartBody ----------------------------------------------------------

Result<MultipartBody::Form, ApiError> MultipartBody::to_form() const {
  // The MIME type is written verbatim into the part header, so it is validated before anything is
  // built.
  if (!is_valid_mime_type(mime_type))
    return err(ApiError::client("invalid MIME type: " + utf8(mime_type)));
  // The boundary is a word and a random v4 UUID with every hyphen removed, then prefixed with 24
  // hyphens. The body is not searched for it.
  std::string boundary = "----tallyweave" + uuid::v4();
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  boundary = "------------------------" + boundary;

  Form form;
  form.content_type = "multipart/form-data; boundary=" + boundary;
  std::string& b = form.body;
  // The reserve is an estimate: the file's size plus 256 bytes for each part's framing.
  b.reserve(bytes.size() + 256 * (text_fields.size() + 1));
  // Each text field is its own part, written before the file. Names are escaped but values are
  // written unescaped.
  for (const auto& [name, value] : text_fields) {
    b += "--" + boundary + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + disposition_escape(name) + "\"\r\n\r\n";
    b += value;
    b += "\r\n";
  }
  // The file is always the last part, and the closing boundary with a trailing "--" ends the body.
  b += "--" + boundary + "\r\n";
  b += "Content-Disposition: form-data; name=\"" + disposition_escape(file_field) +
       "\"; filename=\"" + disposition_escape(file_name) + "\"\r\n";
  b += "Content-Type: " + mime_type + "\r\n\r\n";
  b.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  b += "\r\n--" + boundary + "--\r\n";
  return form;
}

// ---- ApiClient --------------------------------------------------------------

ApiClient::ApiClient(std::string base_url, http::Client http_client, http::Client probe)
    : base_url_(std::move(base_url)),
      http_(std::move(http_client)),
      probe_http_(std::move(probe)),
      seen_(std::make_shared<Seen>()) {}

Result<ApiClient, ApiError> ApiClient::create(std::string_view base_url) {
  // Uses the default request and probe time-outs.
  return create(base_url, kHttpTimeouts, kProbeTimeouts);
}

std::optional<std::string> ApiClient::redirected_to() const {
  // A copy taken under the lock. It is none after a 2xx, or before any redirect with a usable
  // address.
  std::lock_guard guard(seen_->mutex);
  return seen_->current;
}

std::optional<std::string> ApiClient::note_answer(const http::Response& response) const {
  // A 2xx clears the remembered redirect. not_the_service is logged only when a page follows a
  // non-page answer, so a run of pages logs once until a non-page 2xx resets the flag.
  if (is_success(response.status)) {
    const bool page = is_web_page(response.content_type, response.body);
    bool log_it = false;
    {
      std::lock_guard guard(seen_->mutex);
      seen_->current.reset();
      log_it = page && !seen_->page;
      seen_->page = page;
    }
    // Logging happens after the lock is released, so the mutex is never held while writing a log
    // line.
    if (log_it) {
      std::vector<log::Field> fields = {{"status", response.status}};
      if (const std::string type = shown_content_type(response.content_type); !type.empty()) {
        fields.emplace_back("content_type", type);
      }
      log::warn(kTarget, "[Outbox] event=not_the_service", std::move(fields));
    }
    return std::nullopt;
  }
  // Any other status, such as 4xx or 5xx, changes nothing and gives none.
  if (!is_redirect(response.status)) return std::nullopt;
  std::optional<std::string> address = api::shown_address(response.location);
  bool log_it = false;
  {
    std::lock_guard guard(seen_->mutex);
    // An unusable Location keeps the previous redirect target rather than clearing it.
    if (address) seen_->current = address;
    std::deque<std::string>& logged = seen_->logged;
    // "" stands for a 3xx without a usable address and is logged once like any address. When the
    // deque is full, the oldest entry is dropped, so that address is logged again if it reappears.
    std::string key = address.value_or(std::string());
    if (std::find(logged.begin(), logged.end(), key) == logged.end()) {
      if (logged.size() == api::kRememberedAddresses) logged.pop_front();
      logged.push_back(std::move(key));
      log_it = true;
    }
  }
  if (log_it) {
    std::vector<log::Field> fields = {{"status", response.status}};
    if (address) fields.emplace_back("location", *address);
    log::warn(kTarget, "[Outbox] event=service_redirected", std::move(fields));
  }
  // call attaches this to the ApiError it builds from the 3xx.
  return address;
}

Result<uint16_t, std::string> ApiClient::probe(std::string_view path) const {
  auto url = url_for(path);
  // Only the message of a URL error is passed on; the probe reports plain text errors.
  if (!url) return err(url.error().message);
  http::Request req;
  req.method = http::Method::Get;
  req.url = std::move(*url);
  req.headers.push_back({"Accept", "application/json"});
  // Uses the separate probe client and its time-outs rather than the request client.
  auto answer = probe_http_.send(req);
  if (!answer) return err(std::move(answer).error());
  // A health check that passes says the server is there, not that the API
  // answers at the configured address again (a load balancer may answer it
  // itself): only a redirect is noted.
  if (is_redirect(answer->status)) note_answer(*answer);
  return answer->status;
}

Result<ApiClient, ApiError> ApiClient::create(std::string_view base_url,
                                              http::Timeouts http_timeouts,
                                              http::Timeouts probe_timeouts) {
  // Both clients are created before the base URL is checked, and failing to create one is reported
  // as a network error.
  auto http_client = http::Client::create(http_timeouts);
  if (!http_client) return err(ApiError::network(http_client.error()));
  auto probe = http::Client::create(probe_timeouts);
  if (!probe) return err(ApiError::network(probe.error()));
  auto url = api::normalize_base_url(base_url);
  if (!url) return err(std::move(url).error());
  return ApiClient(std::move(*url), std::move(*http_client), std::move(*probe));
}

Result<std::string, ApiError> ApiClient::url_for(std::string_view path) const {
  const size_t first = path.find_first_not_of('/');
  const std::string rest(first == std::string_view::npos ? std::string_view{} : path.substr(first));
  if (rest.empty()) return base_url_;

  UrlHandle base;
  UrlHandle target;
  if (base.h == nullptr || target.h == nullptr) return err(ApiError::network("out of memory"));
  CURLUcode rc = curl_url_set(base.h, CURLUPART_URL, base_url_.c_str(), 0);
  // The target is first set to the base so that setting the remainder next resolves it relative to
  // the base.
  if (rc == CURLUE_OK) rc = curl_url_set(target.h, CURLUPART_URL, base_url_.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(target.h, CURLUPART_URL, rest.c_str(), 0);
  if (rc != CURLUE_OK) return err(ApiError::network(url_error(rc)));

  const auto same = [&](CURLUPart part, unsigned flags) {
    return base.get(part, flags) == target.get(part, flags);
  };
  if (!same(CURLUPART_SCHEME, 0) || !same(CURLUPART_HOST, 0) ||
      !same(CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    return err(ApiError::network("the path leaves the configured server"));
  }
  auto url = target.get(CURLUPART_URL);
  if (!url) return err(ApiError::network("cannot form the request URL"));
  return std::move(*url);
}

Result<ApiResult, ApiError> ApiClient::call(HttpMethod method, std::string_view path,
                                            const ApiBody& body,
                                            std::optional<std::string_view> access_token,
                                            std::optional<std::string_view> request_id) const {
  auto url = url_for(path);
  if (!url) return err(std::move(url).error());

  http::Request req;
  req.method = method;
  req.url = std::move(*url);
  req.headers.push_back({"Accept", "application/json"});
  // The token is repaired and trimmed before use. A control byte is refused because it would
  // corrupt the header, and a blank token sends no Authorization at all.
  if (access_token) {
    const std::string token = utf8(*access_token);
    const std::string_view t = text::trim(token);
    if (api::has_control_byte(t)) {
      return err(ApiError::client("the access token holds a control character"));
    }
    if (!t.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(t)});
  }
  // The request id follows the same rules as the token: control bytes refused, blank omitted.
  if (request_id) {
    const std::string id = utf8(*request_id);
    const std::string_view t = text::trim(id);
    if (api::has_control_byte(t)) {
      return err(ApiError::client("the request id holds a control character"));
    }
    if (!t.empty()) req.headers.push_back({"X-Client-Request-Id", std::string(t)});
  }

  // Declared outside the visitor so the serialised text stays alive through the send below.
  std::string payload;
  std::optional<MultipartBody::Form> form;
  // The visitor cannot return from call, so a form error is carried out and returned after it.
  std::optional<ApiError> form_error;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // A Json body is serialised compactly; JsonText is sent as given, without validation. Any
        // other kind adds neither body nor Content-Type.
        if constexpr (std::is_same_v<K, ApiBody::Json>) {
          payload = json::compact(k.value);
          req.headers.push_back({"Content-Type", "application/json"});
          req.body = payload;
        } else if constexpr (std::is_same_v<K, ApiBody::JsonText>) {
          req.headers.push_back({"Content-Type", "application/json"});
          req.body = k.text;
        } else if constexpr (std::is_same_v<K, ApiBody::Multipart>) {
          auto f = k.form.to_form();
          if (!f) {
            form_error = std::move(f).error();
            return;
          }
          form = std::move(*f);
          req.headers.push_back({"Content-Type", form->content_type});
          req.body = form->body;
        }
      },
      body.kind());
  if (form_error) return err(std::move(*form_error));

  auto resp = http_.send(req);
  if (!resp) return err(ApiError::network(resp.error()));
  // Every answer is noted before the success check, and the redirect address is kept for the
  // error.
  std::optional<std::string> location = note_answer(*resp);
  // The decoded body is what callers get; `replaced` records whether any bytes had to be
  // substituted.
  std::string text = text::decode_lossy(resp->body);
  if (is_success(resp->status)) {
    const bool replaced = !text::is_valid_utf8(resp->body);
    return ApiResult{resp->status, std::move(text), replaced, std::move(resp->content_type)};
  }
  // The error is built from the decoded text, so its message is valid UTF-8.
  ApiError e = ApiError::from_response(resp->status, text);
  e.location = std::move(location);
  return err(std::move(e));
}

// ---- api:: ------------------------------------------------------------------

namespace api {

Result<std::string, ApiError> normalize_base_url(std::string_view raw) {
  const std::string input = utf8(raw);
  std::string s(text::trim(input));
  if (s.empty() || s.back() != '/') s += '/';
  UrlHandle u;
  if (u.h == nullptr) return err(ApiError::network("out of memory"));
  const CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) return err(ApiError::network(url_error(rc)));
  auto url = u.get(CURLUPART_URL);
  if (!url) return err(ApiError::network("cannot read the URL"));
  return std::move(*url);
}

std::optional<std::string> shown_address(std::string_view address) {
  if (address.empty()) return std::nullopt;
  UrlHandle u;
  if (u.h == nullptr) return std::nullopt;
  const std::string text = utf8(address);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  const auto scheme = u.get(CURLUPART_SCHEME);
  const auto host = u.get(CURLUPART_HOST);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) {
    return std::nullopt;
  }
  std::string out = *scheme + "://" + *host;
  // Only a port the address names itself.
  if (const auto port = u.get(CURLUPART_PORT)) out += ":" + *port;
  out += u.get(CURLUPART_PATH).value_or("/");
  // An address longer than kShownAddressChars characters is cut and marked with "...".
  const std::string_view cut = text::cut_chars(out, kShownAddressChars);
  if (cut.size() == out.size()) return out;
  return std::string(cut) + "...";
}

bool has_control_byte(std::string_view value) {
  // Catches C0 control bytes, tab included, and DEL; bytes of 0x80 and above pass.
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

std::string default_message(uint16_t status) {
  // Status 0 is the unreachable case. Any status from 500 up gets the server-problem text, and
  // other unlisted ones name their number: 418 gives "Request failed (HTTP 418).".
  switch (status) {
    case 0: return "Unable to reach the server.";
    case 401: return "Authentication required.";
    case 403: return "You do not have permission to do that.";
    case 404: return "Not found.";
    case 429: return "Too many requests. Please try again shortly.";
    default: break;
  }
  if (status >= 500) return "The server had a problem. Please try again later.";
  return "Request failed (HTTP " + std::to_string(status) + ").";
}

std::string truncate_for_message(std::string_view raw) {
  const std::string s = utf8(raw);
  // Cut to 300 characters, with "..." appended only when something was cut.
  const std::string_view cut = text::cut_chars(s, 300);
  if (cut.size() == s.size()) return s;
  return std::string(cut) + "...";
}

bool is_retryable(uint16_t status) {
  // Retries network failures (0), redirects, 408, 429 and every 5xx. Local errors (status 1) and
  // other 4xx are not retried.
  return status == 0 || is_redirect(status) || status == 408 || status == 429 || status >= 500;
}

}  // namespace api
}  // namespace tlw
