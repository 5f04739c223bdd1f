#pragma once

// The agent's one path to the server's REST API, and the one error type of
// all server traffic and token-store access.
//
// Usage:
//   auto api = ApiClient::create(config.api_base_url);         // once, at start-up
//   auto r = api->call(HttpMethod::Post, "tracker/comments",
//                      ApiBody::Json{payload}, access_token, request_id);
//   if (!r) log(r.error().message);  // classify by r.error().status
//
// `ApiError::status` is the HTTP status of a refused request, 0 when no answer
// arrived ("network_error") and 1 for a failure inside the agent
// ("client_error", "secret_store_error"). Its message is never blank.
//
// Redirects are never followed (a token must not go to another server), so
// a 3xx is an answer like any other non-2xx one. The client notes where
// the service pointed (`ApiClient::redirected_to`, "[Outbox]
// event=service_redirected" in the log): the address in the configuration
// may be out of date.
//
// A 2xx answer may come from something other than the service: a captive
// portal or a proxy answers a request with its own web page. The client
// logs such a page ("[Outbox] event=not_the_service"); a caller that must
// know its request reached the service checks the answer
// (`ApiResult::is_web_page`) and takes one that is not the service's as
// `ApiError::not_the_service`.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/http.hpp"

namespace tlw {

using HttpMethod = http::Method;

struct ApiResult;

struct ApiError {
  std::string code;
  std::string message;
  json::Value details = json::Value::object();
  uint16_t status = 0;
  // Where a 3xx answer pointed, as api::shown_address gives it; none for
  // any other failure, or when the answer named no usable address.
  std::optional<std::string> location;

  // A blank message is replaced by the default text of the status.
  ApiError(uint16_t status, std::string code, std::string message,
           json::Value details = json::Value::object());

  // A failure inside the agent: status 1, "client_error".
  static ApiError client(std::string_view text);
  // No answer arrived: status 0, "network_error", "Unable to reach the
  // server: " and the cause.
  static ApiError network(std::string_view cause);
  // A 2xx answer that something else gave in the service's place (a web
  // page, or not the JSON the service answers): status 0, as when the
  // service is not reached, "not_the_service".
  static ApiError not_the_service(const ApiResult& answer);
  // The token store failed: status 1, "secret_store_error".
  static ApiError secret_store(std::string_view text);
  // The error of a non-2xx answer, read from the server's error body.
  static ApiError from_response(uint16_t status, std::string_view body);
  // No stored sign-in: 401, "unauthorized".
  static ApiError not_logged_in();
  // A client bound to one user found another user's sign-in stored (or
  // none with that user's id): status 1, "user_changed". Nothing was sent.
  static ApiError user_changed();
  bool is_user_changed() const { return status == 1 && code == "user_changed"; }

  // 403 whose details carry the reason "feature_disabled".
  bool is_feature_disabled() const;
  // Worth trying again later: 0, 3xx, 408, 429 and 500 and above.
  bool is_retryable() const;

  // The text form is the message alone.
  const std::string& text() const { return message; }
};

std::ostream& operator<<(std::ostream& os, const ApiError& e);

// A 2xx answer.
struct ApiResult {
  uint16_t status = 0;
  std::string body;  // UTF-8; invalid sequences replaced by U+FFFD
  // Whether the answer held bytes that are not UTF-8, replaced in `body`.
  bool replaced = false;
  std::string content_type = {};  // as received; empty when the answer named none

  // Whether the answer is a web page: HTML by its content type, or a body
  // that starts as markup does (which JSON never does). The service
  // answers JSON or nothing; a page is what a captive portal or a proxy
  // answers in its place.
  bool is_web_page() const;

  // The body as one JSON value; an empty body or "null" reads as {}.
  // A syntax error is a "client_error".
  Result<json::Value, ApiError> json() const;
  // The body as a JSON array; an empty body reads as an empty list.
  Result<std::vector<json::Value>, ApiError> json_array() const;
};

// A multipart/form-data upload: text parts in order, then one file part.
struct MultipartBody {
  std::vector<std::pair<std::string, std::string>> text_fields;
  std::string file_field;
  std::string file_name;
  std::string mime_type;
  std::vector<uint8_t> bytes;

  struct Form {
    std::string content_type;  // "multipart/form-data; boundary=..."
    std::string body;
  };
  // Encodes the form (RFC 7578) with a fresh random boundary. An invalid
  // `mime_type` is a "client_error".
  Result<Form, ApiError> to_form() const;
};

// What a call sends. The body refers to the caller's data, which must live
// until the call returns (so a retry can send the same body again).
class ApiBody {
 public:
  struct Empty {};
  struct Json {
    const json::Value& value;
  };
  struct JsonText {
    std::string_view text;
  };
  struct Multipart {
    const MultipartBody& form;
  };
  using Kind = std::variant<Empty, Json, JsonText, Multipart>;

  ApiBody() : kind_(Empty{}) {}
  ApiBody(Empty e) : kind_(e) {}      // NOLINT: implicit by design
  ApiBody(Json j) : kind_(j) {}       // NOLINT
  ApiBody(JsonText t) : kind_(t) {}   // NOLINT
  ApiBody(Multipart m) : kind_(m) {}  // NOLINT

  const Kind& kind() const { return kind_; }

 private:
  Kind kind_;
};

class ApiClient {
 public:
  static constexpr http::Timeouts kHttpTimeouts{std::chrono::seconds(20), std::chrono::seconds(60),
                                                std::chrono::seconds(120)};
  static constexpr http::Timeouts kProbeTimeouts{std::chrono::seconds(5), std::chrono::seconds(5),
                                                 std::chrono::seconds(6)};

  static Result<ApiClient, ApiError> create(std::string_view base_url);
  // Tests shorten the timeouts.
  static Result<ApiClient, ApiError> create(std::string_view base_url, http::Timeouts http_timeouts,
                                            http::Timeouts probe_timeouts);

  // The normalised base URL; always ends with "/".
  const std::string& base_url() const { return base_url_; }

  // The absolute URL of a path below the base URL. Leading "/" are ignored,
  // a query in the path is kept. A path that would leave the base URL's
  // server (an absolute URL) is refused, so a token never goes elsewhere.
  Result<std::string, ApiError> url_for(std::string_view path) const;

  // One exchange. Sends "Accept: application/json", "Authorization: Bearer"
  // with the trimmed token when one is given and not blank, and
  // "X-Client-Request-Id" with the trimmed id when one is given and not
  // blank. 2xx gives an ApiResult; any other status ApiError::from_response.
  Result<ApiResult, ApiError> call(HttpMethod method, std::string_view path, const ApiBody& body,
                                   std::optional<std::string_view> access_token = std::nullopt,
                                   std::optional<std::string_view> request_id = std::nullopt) const;

  // The short-timeout client of the reachability probe; `call` never uses
  // it. Send through it with a URL from `url_for`.
  const http::Client& probe_http() const { return probe_http_; }

  // GET `path` on the probe client with "Accept: application/json" and
  // nothing else (no token, request id or body): the status of the answer,
  // or why none came. A redirect is noted as `call` notes it; a 2xx, unlike
  // one of `call`, clears nothing.
  Result<uint16_t, std::string> probe(std::string_view path) const;

  // Where the service last pointed this client (and its copies) with a
  // 3xx answer, as api::shown_address gives it; none before any, and again
  // once a call to the configured address has had a 2xx answer since. Each
  // address is logged as a warning ("[Outbox] event=service_redirected
  // status=N location=...") the first time it is named in the run, so a
  // service that keeps answering from a few other addresses is logged once
  // per address, not once per request.
  //
  // A 2xx answer that is a web page (ApiResult::is_web_page) is logged as a
  // warning ("[Outbox] event=not_the_service status=N content_type=...")
  // when the answer before it was not one, so a portal that answers every
  // request for an hour is logged once.
  std::optional<std::string> redirected_to() const;

 private:
  struct Seen;

  ApiClient(std::string base_url, http::Client http_client, http::Client probe);

  // Notes what an answer says of where the service is; the noted address.
  std::optional<std::string> note_answer(const http::Response& response) const;

  std::string base_url_;
  http::Client http_;
  http::Client probe_http_;
  std::shared_ptr<Seen> seen_;
};

namespace api {

// Trims, appends "/" when missing and parses as an absolute URL.
Result<std::string, ApiError> normalize_base_url(std::string_view text);
// The longest address shown or logged, in characters.
inline constexpr size_t kShownAddressChars = 300;
// Distinct addresses the client remembers having logged; beyond this the
// oldest is forgotten, so a service naming a new address every time cannot
// grow the memory.
inline constexpr size_t kRememberedAddresses = 32;

// An address a service pointed to, as it may be logged and shown: an
// absolute http or https address with its user information, query and
// fragment left out ("https://api.example.com:8443/api/v2/"), cut to
// kShownAddressChars characters with "..." appended when longer; none for
// anything else.
std::optional<std::string> shown_address(std::string_view address);
// Whether a value holds a byte that no header (and no JSON string written
// as it is) can carry: a control character, U+0000 to U+001F or U+007F.
bool has_control_byte(std::string_view value);
// The longest header line that common servers and proxies take (the
// development service's too), its line end included.
inline constexpr size_t kMaxHeaderLineBytes = 8 * 1024;
// The longest token taken: "Authorization: Bearer <token>" and its line
// end then fit in kMaxHeaderLineBytes (8,168 bytes of token).
inline constexpr size_t kMaxTokenBytes =
    kMaxHeaderLineBytes - std::string_view("Authorization: Bearer \r\n").size();
// The sentence shown for a status when the server gave none.
std::string default_message(uint16_t status);
// The first 300 characters, with "..." appended when the text was longer.
std::string truncate_for_message(std::string_view text);
bool is_retryable(uint16_t status);

}  // namespace api
}  // namespace tlw
