/*
 * A small HTTP client the tests use to drive a running development service, plus a fixture that
 * starts one. `Running` starts the service on a fresh database in a temporary directory with the
 * test password and points a `Client` at the port it got. Each `Client` request goes through
 * `send`, which adds the JSON Accept header, an optional bearer token and an optional request id,
 * and returns an `Answer`. `Answer` keeps status 0 when no HTTP answer arrived, which tests use to
 * detect dropped replies.
 */
#pragma once

// A small client for the development service's tests: JSON requests with the
// agent's headers, and the service's control endpoints.

#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "tests/support/httplib.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dev-service/service.hpp"

namespace tlw::devsvc::test {

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;

  // A body that does not parse gives a default-constructed value instead of failing, so chained
  // lookups in tests still run on error pages.
  json::Value json() const { return json::parse(body).value_or(json::Value()); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline constexpr const char* kPassword = "correct horse";

class Client {
 public:
  explicit Client(uint16_t port) : http_("127.0.0.1", port) {
    // Twenty seconds leaves room for answers the tests delay or hold on purpose before the read
    // gives up.
    http_.set_read_timeout(20, 0);
    http_.set_tcp_nodelay(true);
  }

  Answer send(const std::string& method, const std::string& path, const std::string& body,
              const std::string& content_type, const std::optional<std::string>& token = {},
              const std::optional<std::string>& request_id = {}) {
    httplib::Headers h{{"Accept", "application/json"}};
    if (token) h.emplace("Authorization", "Bearer " + *token);
    if (request_id) h.emplace("X-Client-Request-Id", *request_id);
    // Any method other than GET or DELETE is sent as a POST carrying the body and content type;
    // GET and DELETE ignore both.
    httplib::Result r = method == "GET"      ? http_.Get(path, h)
                        : method == "DELETE" ? http_.Delete(path, h)
                                             : http_.Post(path, h, body, content_type);
    // A transport failure, such as a connection closed without a reply, becomes `Answer{}` with
    // status 0 rather than an error.
    if (!r) return Answer{};
    return Answer{r->status, r->body, r->headers};
  }

  Answer get(const std::string& path, const std::optional<std::string>& token = {}) {
    return send("GET", path, "", "", token);
  }
  Answer post(const std::string& path, const json::Value& body,
              const std::optional<std::string>& token = {},
              const std::optional<std::string>& request_id = {}) {
    return send("POST", path, json::compact(body), "application/json", token, request_id);
  }
  // An API path, relative to "/api/v1/".
  Answer api_get(const std::string& path, const std::optional<std::string>& token = {}) {
    return get("/api/v1/" + path, token);
  }
  Answer api_post(const std::string& path, const json::Value& body,
                  const std::optional<std::string>& token = {},
                  const std::optional<std::string>& request_id = {}) {
    return post("/api/v1/" + path, body, token, request_id);
  }

  // The token document of a password sign-in (empty on failure).
  json::Value sign_in(const std::string& email, const std::optional<std::string>& slug = {}) {
    json::Value body = {{"email", email}, {"password", kPassword}};
    if (slug) body["tenant_slug"] = *slug;
    Answer a = api_post("auth/login", body);
    // Any status other than 200 yields an empty value, so `access_token` below falls back to its
    // empty default.
    return a.status == 200 ? a.json() : json::Value();
  }
  std::string access_token(const std::string& email = "demo@tallyweave.test") {
    return sign_in(email).value("access_token", "");
  }

  json::Value records() { return get("/_dev/records").json(); }
  httplib::Client& http() { return http_; }

 private:
  httplib::Client http_;
};

// A service on a fresh database, with the test password.
struct Running {
  tlw::test::TempDir dir;
  std::unique_ptr<DevService> service;
  std::unique_ptr<Client> client;

  // Whatever `o` carries, the database path and password are overwritten, so every fixture uses
  // its own file and the shared test password; a failed start throws with the service's message.
  explicit Running(Options o = {}) {
    o.db_path = (dir / "service.db").string();
    o.password = kPassword;
    auto s = DevService::start(std::move(o));
    if (!s) throw std::runtime_error(s.error());
    service = std::move(*s);
    // The client is built only after start, because the port is the one the started service
    // reports.
    client = std::make_unique<Client>(service->port());
  }
};

}  // namespace tlw::devsvc::test
