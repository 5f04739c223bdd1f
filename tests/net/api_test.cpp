#include "net/api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_service.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;

ApiClient make_client(const FakeService& svc, http::Timeouts t = ApiClient::kHttpTimeouts) {
  auto c = ApiClient::create(svc.base_url(), t, ApiClient::kProbeTimeouts);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// ---- base URL and paths -----------------------------------------------------

TEST(ApiBaseUrl, TrimsAndEndsWithOneSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"  http://127.0.0.1:8080/api/v1  ", "http://127.0.0.1:8080/api/v1/"},
      {"http://127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/v1/"},
      {"https://example.com", "https://example.com/"},
      {"\thttps://example.com/x/\n", "https://example.com/x/"},
  };
  for (const auto& [in, want] : cases) {
    auto u = api::normalize_base_url(in);
    ASSERT_TRUE(u.ok()) << in;
    EXPECT_EQ(*u, want) << in;
  }
}

TEST(ApiBaseUrl, EmptyOrRelativeFailsAsNetworkError) {
  for (const char* bad : {"", "   ", "api/v1", "/api/v1/"}) {
    auto u = api::normalize_base_url(bad);
    ASSERT_FALSE(u.ok()) << bad;
    EXPECT_EQ(u.error().status, 0);
    EXPECT_EQ(u.error().code, "network_error");
    EXPECT_TRUE(u.error().message.starts_with("Unable to reach the server: ")) << u.error().message;
    EXPECT_GT(u.error().message.size(), std::string("Unable to reach the server: ").size());
  }
  auto c = ApiClient::create("");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().code, "network_error");
}

TEST(ApiUrlFor, LeadingSlashesDoNotMatterAndQueriesStay) {
  auto api = ApiClient::create("  http://127.0.0.1:9/api/v1 ");
  ASSERT_TRUE(api.ok());
  EXPECT_EQ(api->base_url(), "http://127.0.0.1:9/api/v1/");
  for (const char* p :
       {"tracker/sessions", "/tracker/sessions", "//tracker/sessions", "///tracker/sessions"}) {
    auto u = api->url_for(p);
    ASSERT_TRUE(u.ok()) << p;
    EXPECT_EQ(*u, "http://127.0.0.1:9/api/v1/tracker/sessions") << p;
  }
  EXPECT_EQ(*api->url_for("desktop/config?os=linux&v=1"),
            "http://127.0.0.1:9/api/v1/desktop/config?os=linux&v=1");
  EXPECT_EQ(*api->url_for("tracker/sessions/abc:stop"),
            "http://127.0.0.1:9/api/v1/tracker/sessions/abc:stop");
  EXPECT_EQ(*api->url_for(""), "http://127.0.0.1:9/api/v1/");
}

TEST(ApiUrlFor, RefusesPathsThatLeaveTheServer) {
  auto api = ApiClient::create("https://tally.example/api/");
  ASSERT_TRUE(api.ok());
  for (const char* p : {"https://evil.example/steal", "http://tally.example/api/x",
                        "https://tally.example:444/x"}) {
    auto u = api->url_for(p);
    ASSERT_FALSE(u.ok()) << p << " -> " << u.value_or("");
    EXPECT_EQ(u.error().code, "network_error");
  }
}

// ---- error model ------------------------------------------------------------

TEST(ApiErrorModel, DefaultMessages) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0, "Unable to reach the server."},
      {1, "Request failed (HTTP 1)."},
      {400, "Request failed (HTTP 400)."},
      {401, "Authentication required."},
      {403, "You do not have permission to do that."},
      {404, "Not found."},
      {409, "Request failed (HTTP 409)."},
      {429, "Too many requests. Please try again shortly."},
      {499, "Request failed (HTTP 499)."},
      {500, "The server had a problem. Please try again later."},
      {503, "The server had a problem. Please try again later."},
  };
  for (const auto& [status, want] : cases) {
    EXPECT_EQ(api::default_message(status), want) << status;
    // A blank message always gets the default.
    EXPECT_EQ(ApiError(status, "x", " \t\n").message, want) << status;
  }
  EXPECT_EQ(ApiError(0, "network_error", "").message, "Unable to reach the server.");
}

TEST(ApiErrorModel, TruncationCountsCharactersNotBytes) {
  const std::string exact(300, 'a');
  EXPECT_EQ(api::truncate_for_message(exact), exact);
  EXPECT_EQ(api::truncate_for_message(exact + "b"), exact + "...");
  std::string two_byte;
  for (int i = 0; i < 301; ++i) two_byte += "\xC3\xA9";  // é
  const std::string want = two_byte.substr(0, 600) + "...";
  EXPECT_EQ(api::truncate_for_message(two_byte), want);
  EXPECT_EQ(api::truncate_for_message(two_byte.substr(0, 600)), two_byte.substr(0, 600));
}

struct FromResponseCase {
  uint16_t status;
  std::string body;
  std::string code;
  std::string message;
  std::string details;  // compact JSON
};

TEST(ApiErrorModel, FromResponseTable) {
  const std::string long_text(301, 'x');
  const FromResponseCase cases[] = {
      {404, "", "http_404", "Not found.", "{}"},
      {404, "  \n ", "http_404", "Not found.", "{}"},
      {409, R"({"code":"conflict","message":"Already there","details":{"id":7}})", "conflict",
       "Already there", R"({"id":7})"},
      {400, R"({"code":"bad_input"})", "bad_input", R"({"code":"bad_input"})", "{}"},
      {400, R"({"code":"","message":"m"})", "", "m", "{}"},
      {400, R"({"code":5,"message":"m"})", "http_400", "m", "{}"},
      {400, R"({"message":"   "})", "http_400", "Request failed (HTTP 400).", "{}"},
      {400, R"({"message":7,"details":null})", "http_400", R"({"message":7,"details":null})",
       "null"},
      {401, R"({"message":"Token expired","details":[1,2]})", "http_401", "Token expired", "[1,2]"},
      {422, R"({"detail":[{"loc":["body","x"],"msg":"field required"},{"msg":"other"}]})",
       "http_422", "field required",
       R"({"errors":[{"loc":["body","x"],"msg":"field required"},{"msg":"other"}]})"},
      {422, R"({"detail":[{"loc":["x"]}]})", "http_422", R"([{"loc":["x"]}])",
       R"({"errors":[{"loc":["x"]}]})"},
      {400, R"({"detail":"Bad workspace"})", "http_400", "Bad workspace", "{}"},
      {403, R"({"detail":""})", "http_403", "You do not have permission to do that.", "{}"},
      {400, R"({"detail":[]})", "http_400", "[]", "{}"},
      {400, R"({"detail":null})", "http_400", "null", "{}"},
      {400, R"({"detail":{"b":1,"a":2}})", "http_400", R"({"a":2,"b":1})", "{}"},
      {400, R"({"detail":12})", "http_400", "12", "{}"},
      {400, "{}", "http_400", "{}", "{}"},
      {400, R"({"error":"x"})", "http_400", R"({"error":"x"})", "{}"},
      {400, "{not json", "http_400", "{not json", "{}"},
      {400, R"({"message":"a"} trailing)", "http_400", R"({"message":"a"} trailing)", "{}"},
      {502, "<html><body>Bad gateway</body></html>", "http_502",
       "The server had a problem. Please try again later.", "{}"},
      {418, "  I'm a teapot \n", "http_418", "I'm a teapot", "{}"},
      {400, long_text, "http_400", std::string(300, 'x') + "...", "{}"},
      {400, std::string(300, 'y'), "http_400", std::string(300, 'y'), "{}"},
  };
  for (const auto& c : cases) {
    const ApiError e = ApiError::from_response(c.status, c.body);
    EXPECT_EQ(e.status, c.status) << c.body;
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
    EXPECT_EQ(json::compact(e.details), c.details) << c.body;
  }
}

TEST(ApiErrorModel, LongBodyStartingWithBraceIsCut) {
  const std::string body = "{" + std::string(400, 'z');
  EXPECT_EQ(ApiError::from_response(400, body).message, body.substr(0, 300) + "...");
}

TEST(ApiErrorModel, ConstructorsAndClassification) {
  const ApiError c = ApiError::client("bad thing");
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.code, "client_error");
  EXPECT_EQ(c.message, "bad thing");
  EXPECT_EQ(json::compact(c.details), "{}");

  const ApiError s = ApiError::secret_store("no bus");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.code, "secret_store_error");
  EXPECT_EQ(s.message, "Cannot access the system keychain: no bus");

  const ApiError n = ApiError::not_logged_in();
  EXPECT_EQ(n.status, 401);
  EXPECT_EQ(n.code, "unauthorized");
  EXPECT_EQ(n.message, "You are signed out. Please sign in again.");
  std::ostringstream os;
  os << n;
  EXPECT_EQ(os.str(), n.message);

  for (uint16_t st : {0, 300, 307, 308, 399, 408, 429, 500, 503, 599})
    EXPECT_TRUE(api::is_retryable(st)) << st;
  for (uint16_t st : {1, 2, 200, 299, 400, 401, 403, 404, 409, 422, 499})
    EXPECT_FALSE(api::is_retryable(st)) << st;

  const json::Value fd = {{"reason", "feature_disabled"}};
  EXPECT_TRUE(ApiError(403, "x", "m", fd).is_feature_disabled());
  EXPECT_FALSE(ApiError(401, "x", "m", fd).is_feature_disabled());
  EXPECT_FALSE(ApiError(403, "x", "m", {{"reason", "other"}}).is_feature_disabled());
  EXPECT_FALSE(ApiError(403, "x", "m").is_feature_disabled());
  EXPECT_FALSE(ApiError(403, "x", "m", json::Value::array()).is_feature_disabled());
  EXPECT_TRUE(
      ApiError::from_response(
          403, R"({"code":"forbidden","message":"Off","details":{"reason":"feature_disabled"}})")
          .is_feature_disabled());
}

TEST(ApiResultJson, EmptyAndNullReadAsEmptyObject) {
  for (const char* body : {"", "  ", "null", " null\n"}) {
    auto v = ApiResult{204, body}.json();
    ASSERT_TRUE(v.ok()) << body;
    EXPECT_EQ(*v, json::Value::object()) << body;
  }
  EXPECT_EQ(*(ApiResult{200, R"( {"a":1} )"}.json()), (json::Value{{"a", 1}}));
  // A number beyond the double range is bad input like any other, not an
  // exception escaping the reader.
  for (const char* bad : {"{", "{} x", "nul", R"({"server_time":1e999})"}) {
    auto v = ApiResult{200, bad}.json();
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().status, 1);
    EXPECT_EQ(v.error().code, "client_error");
  }
}

TEST(ApiResultJson, ArrayReading) {
  EXPECT_TRUE((ApiResult{200, ""}.json_array()->empty()));
  EXPECT_EQ((ApiResult{200, "[1, {\"a\":2}]"}.json_array()->size()), 2U);
  for (const char* bad : {"{}", "null", "[1,", "3", "[-1e400]"}) {
    auto v = ApiResult{200, bad}.json_array();
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.error().code, "client_error");
  }
}

// ---- multipart --------------------------------------------------------------

TEST(Multipart, EncodesTextPartsThenTheFile) {
  MultipartBody m;
  m.text_fields = {{"session_id", "s-1"}, {"captured_at", "2024-01-02T03:04:05.000Z"}};
  m.file_field = "file";
  m.file_name = "shot.jpg";
  m.mime_type = "image/jpeg";
  m.bytes = {0xFF, 0xD8, 0x00, 0x0D, 0x0A, 0xFF, 0xD9};
  auto form = m.to_form();
  ASSERT_TRUE(form.ok());
  const std::string prefix = "multipart/form-data; boundary=";
  ASSERT_TRUE(form->content_type.starts_with(prefix));
  const std::string boundary = form->content_type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 30U);
  const std::string want =
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"session_id\"\r\n\r\ns-1\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"captured_at\"\r\n\r\n2024-01-02T03:04:05.000Z\r\n"
      "--" +
      boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      std::string("\xFF\xD8\x00\x0D\x0A\xFF\xD9", 7) + "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(form->body, want);
  // Each encoding gets its own boundary.
  EXPECT_NE(m.to_form()->content_type, form->content_type);
}

TEST(Multipart, QuotesAndLineBreaksInNamesCannotBreakTheHeader) {
  MultipartBody m;
  m.text_fields = {{"a\"b", "v"}};
  m.file_field = "file";
  m.file_name = "x\r\nContent-Type: text/html\".jpg";
  m.mime_type = "image/jpeg";
  auto form = m.to_form();
  ASSERT_TRUE(form.ok());
  EXPECT_NE(form->body.find("name=\"a%22b\""), std::string::npos);
  EXPECT_NE(form->body.find("filename=\"x%0D%0AContent-Type: text/html%22.jpg\""),
            std::string::npos);
}

TEST(Multipart, InvalidMimeTypeIsClientError) {
  for (const char* bad : {"", "image", "image/", "/jpeg", "image/jp eg", "image/jpeg; q",
                          "image/jpeg\r\nX: y", "ima ge/jpeg"}) {
    MultipartBody m;
    m.file_field = "file";
    m.mime_type = bad;
    auto f = m.to_form();
    ASSERT_FALSE(f.ok()) << bad;
    EXPECT_EQ(f.error().status, 1);
    EXPECT_EQ(f.error().code, "client_error");
  }
  for (const char* good : {"image/jpeg", "application/octet-stream", "text/plain; charset=utf-8",
                           "text/plain;charset=\"utf-8\""}) {
    MultipartBody m;
    m.mime_type = good;
    EXPECT_TRUE(m.to_form().ok()) << good;
  }
}

// ---- calls over the wire ----------------------------------------------------

TEST(ApiCall, GetSendsAcceptAndNothingOfItsOwn) {
  FakeService svc;
  svc.on("GET", "/tasks/mine", Reply::json(200, R"([{"id":"t1"}])"));
  auto api = make_client(svc);
  auto r = api.call(HttpMethod::Get, "/tasks/mine", ApiBody::Empty{});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"([{"id":"t1"}])");

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1U);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.target, "/tasks/mine");
  EXPECT_EQ(q.header("Accept"), "application/json");
  for (const char* absent : {"User-Agent", "Authorization", "X-Client-Request-Id", "Expect",
                             "Content-Type", "Accept-Encoding"}) {
    EXPECT_FALSE(q.has_header(absent)) << absent;
  }
  EXPECT_EQ(q.body, "");
}

TEST(ApiCall, TokenAndRequestIdAreTrimmedAndBlankOnesLeftOut) {
  FakeService svc;
  svc.on("GET", "/x", Reply::empty(204));
  auto api = make_client(svc);
  ASSERT_TRUE(api.call(HttpMethod::Get, "x", {}, "  tok-1 \t", "\n req-9  ").ok());
  ASSERT_TRUE(api.call(HttpMethod::Get, "x", {}, "   ", " \t ").ok());
  ASSERT_TRUE(api.call(HttpMethod::Get, "x", {}, "", "").ok());
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), "req-9");
  for (size_t i : {1U, 2U}) {
    EXPECT_FALSE(reqs[i].has_header("Authorization"));
    EXPECT_FALSE(reqs[i].has_header("X-Client-Request-Id"));
  }
}

TEST(ApiCall, HeaderValuesWithControlBytesAreNeverSent) {
  FakeService svc;
  auto api = make_client(svc);
  for (const std::string& bad :
       {std::string("tok\r\nX-Evil: 1"), std::string("tok\nX-Evil"), std::string("tok\0Evil", 8),
        std::string("tok\x01Evil"), std::string("tok\tEvil"),
        std::string("tok\x7f"
                    "Evil")}) {
    auto r = api.call(HttpMethod::Get, "x", {}, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "client_error");
    EXPECT_EQ(r.error().message, "the access token holds a control character");
    auto r2 = api.call(HttpMethod::Get, "x", {}, std::nullopt, "id" + bad);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message, "the request id holds a control character");
  }
  EXPECT_EQ(svc.requests().size(), 0U);

  // Below the API client too: a header goes out as it is or not at all.
  auto url = api.url_for("x");
  ASSERT_TRUE(url.ok());
  struct Case {
    http::Header header;
    std::string says;
  };
  const Case cases[] = {
      {{"X-Test", "a\r\nX-Evil: 1"},
       "the header \"X-Test\" holds a byte that a header cannot carry"},
      {{"X-Test", std::string("a\0Evil", 6)},
       "the header \"X-Test\" holds a byte that a header cannot carry"},
      {{"X-Test", "a\x1b[2J"}, "the header \"X-Test\" holds a byte that a header cannot carry"},
      {{"X-Evil: 1\r\nX-Test", "a"}, "a header name is not an HTTP token"},
      {{"", "a"}, "a header name is not an HTTP token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const http::Request req{http::Method::Get, *url, {c.header}, std::nullopt};
    auto sent = api.probe_http().send(req);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), c.says);
  }
  EXPECT_EQ(svc.requests().size(), 0U);
  // A tab inside a value is a header's own.
  svc.on("GET", "/x", Reply::empty(204));
  const http::Request tab{http::Method::Get, *url, {{"X-Test", "a\tb"}}, std::nullopt};
  ASSERT_TRUE(api.probe_http().send(tab).ok());
  EXPECT_EQ(svc.requests().at(0).header("X-Test"), "a\tb");
}

TEST(ApiCall, BodiesGoOutByteForByte) {
  FakeService svc;
  svc.on("POST", "/*", Reply::json(201, "{}"));
  auto api = make_client(svc);

  const json::Value payload = {{"zeta", 1}, {"alpha", "é"}, {"list", {3, 2}}};
  ASSERT_TRUE(api.call(HttpMethod::Post, "json", ApiBody::Json{payload}).ok());
  ASSERT_TRUE(
      api.call(HttpMethod::Post, "text", ApiBody::JsonText{"{not json, sent as is }"}).ok());
  ASSERT_TRUE(api.call(HttpMethod::Post, "empty", ApiBody::Empty{}).ok());
  MultipartBody m;
  m.text_fields = {{"k", "v"}};
  m.file_field = "file";
  m.file_name = "a.jpg";
  m.mime_type = "image/jpeg";
  m.bytes = {1, 2, 0, 3};
  ASSERT_TRUE(api.call(HttpMethod::Post, "multi", ApiBody::Multipart{m}).ok());

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 4U);
  EXPECT_EQ(reqs[0].body, "{\"alpha\":\"\xC3\xA9\",\"list\":[3,2],\"zeta\":1}");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "{not json, sent as is }");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[2].has_header("Content-Type"));
  const auto ct = reqs[3].header("Content-Type").value_or("");
  ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
  const std::string boundary = ct.substr(std::string("multipart/form-data; boundary=").size());
  EXPECT_TRUE(reqs[3].body.starts_with("--" + boundary + "\r\n"));
  EXPECT_NE(
      reqs[3].body.find(std::string("\r\n\r\n\x01\x02\x00\x03\r\n--", 12) + boundary + "--\r\n"),
      std::string::npos);
  for (const auto& q : reqs) EXPECT_FALSE(q.has_header("Expect"));
}

TEST(ApiCall, InvalidMultipartFailsBeforeSending) {
  FakeService svc;
  auto api = make_client(svc);
  MultipartBody m;
  m.mime_type = "not a type";
  auto r = api.call(HttpMethod::Post, "tracker/screenshots", ApiBody::Multipart{m});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 1);
  EXPECT_EQ(r.error().code, "client_error");
  EXPECT_TRUE(svc.requests().empty());
}

TEST(ApiCall, StatusesMapToResultOrError) {
  FakeService svc;
  svc.on("GET", "/ok", Reply::empty(204));
  svc.on("GET", "/missing", Reply::empty(404));
  svc.on("GET", "/gateway", Reply::text(502, "<html>bad gateway</html>", "text/html"));
  svc.on("GET", "/moved", Reply::empty(302).with_header("Location", "/ok"));
  svc.on("GET", "/latin1", Reply::text(200, "caf\xE9", "text/plain; charset=iso-8859-1"));
  auto api = make_client(svc);

  auto ok = api.call(HttpMethod::Get, "ok", {});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 204);
  EXPECT_EQ(*ok->json(), json::Value::object());

  auto missing = api.call(HttpMethod::Get, "missing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "http_404");
  EXPECT_EQ(missing.error().message, "Not found.");
  EXPECT_EQ(json::compact(missing.error().details), "{}");

  auto gw = api.call(HttpMethod::Get, "gateway", {});
  ASSERT_FALSE(gw.ok());
  EXPECT_EQ(gw.error().code, "http_502");
  EXPECT_EQ(gw.error().message, "The server had a problem. Please try again later.");

  // Redirects are not followed.
  auto moved = api.call(HttpMethod::Get, "moved", {});
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().status, 302);
  EXPECT_EQ(svc.count("GET", "/ok"), 1U);

  auto latin = api.call(HttpMethod::Get, "latin1", {});
  ASSERT_TRUE(latin.ok());
  EXPECT_EQ(latin->body, "caf\xEF\xBF\xBD");
}

TEST(ApiShownAddress, KeepsSchemeHostPortAndPathOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://api.example.com/api/v2/", "https://api.example.com/api/v2/"},
      {"https://ops:s3cret@api.example.com:8443/api/v2/x?sig=abc#top",
       "https://api.example.com:8443/api/v2/x"},
      {"http://[::1]:8080/a", "http://[::1]:8080/a"},
      {"https://api.example.com", "https://api.example.com/"},
      {"ftp://files.example.com/x", std::nullopt},
      {"/relative/path", std::nullopt},
      {"", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const auto& [address, shown] : cases) {
    EXPECT_EQ(api::shown_address(address), shown) << address;
  }
}

// The service pointing elsewhere: the error and the client say where,
// without the address's user information, query or fragment; a relative
// address is resolved against the request's. A call that succeeds clears
// it; a health check that passes does not. The log says each address
// once, however many answers point there.
TEST(ApiCall, ARedirectIsNotedUntilACallSucceeds) {
  test::LogCapture logs;
  FakeService svc;
  svc.on("POST", "/moved",
         Reply::empty(307).with_header(
             "Location", "https://ops:s3cret@api.moved.example:8443/api/v2/moved?sig=abc#f"));
  svc.on("GET", "/relative", Reply::json(308, "{}").with_header("Location", "../v2/relative"));
  svc.on("GET", "/nowhere", Reply::empty(300));
  svc.on("GET", "/ok", Reply::empty(204));
  svc.on("GET", "/health", Reply::json(200, "{}"));
  svc.on("GET", "/gone", Reply::empty(404));
  auto api = make_client(svc);
  const ApiClient copy = api;
  EXPECT_EQ(api.redirected_to(), std::nullopt);

  const std::string moved = "https://api.moved.example:8443/api/v2/moved";
  for (int i = 0; i < 3; ++i) {
    auto r = api.call(HttpMethod::Post, "moved", ApiBody::Json{json::Value{{"a", 1}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 307);
    EXPECT_EQ(r.error().location, moved);
  }
  EXPECT_EQ(copy.redirected_to(), moved);
  // Not followed: the body never went anywhere else.
  EXPECT_EQ(svc.count("POST", "/moved"), 3U);

  const std::string relative = svc.base_url() + "v2/relative";
  auto pointed = copy.call(HttpMethod::Get, "relative", {});
  ASSERT_FALSE(pointed.ok());
  EXPECT_EQ(pointed.error().location, relative);
  EXPECT_EQ(api.redirected_to(), relative);
  // Neither a refusal nor a passing health check says the API answers.
  EXPECT_FALSE(api.call(HttpMethod::Get, "gone", {}).ok());
  EXPECT_EQ(api.probe("health").value(), 200);
  EXPECT_EQ(api.redirected_to(), relative);
  ASSERT_TRUE(api.call(HttpMethod::Get, "ok", {}).ok());
  EXPECT_EQ(copy.redirected_to(), std::nullopt);
  // The same address again after a success: noted, but not logged again.
  EXPECT_FALSE(api.call(HttpMethod::Get, "relative", {}).ok());
  EXPECT_EQ(api.redirected_to(), relative);
  // No address named: the last known one stays.
  auto nowhere = api.call(HttpMethod::Get, "nowhere", {});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().status, 300);
  EXPECT_EQ(nowhere.error().location, std::nullopt);
  EXPECT_EQ(api.redirected_to(), relative);

  const auto said = logs.find("[Outbox] event=service_redirected");
  ASSERT_EQ(said.size(), 3U);
  EXPECT_EQ(said[0].field("status"), "307");
  EXPECT_EQ(said[0].field("location"), moved);
  EXPECT_EQ(said[1].field("status"), "308");
  EXPECT_EQ(said[1].field("location"), relative);
  EXPECT_EQ(said[2].field("status"), "300");
  EXPECT_FALSE(said[2].has_field("location"));
  EXPECT_EQ(logs.all_text().find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("sig="), std::string::npos);
}

// However many answers name them, in whatever order, each address is
// logged once in a run; an address of any length is shown and logged cut.
// What is remembered is bounded: a service naming a new address every
// time makes the oldest be forgotten, not the memory grow.
TEST(ApiCall, EachAddressIsLoggedOnceAndShownCut) {
  test::LogCapture logs;
  FakeService svc;
  std::vector<std::string> addresses;
  for (int i = 0; i < 7; ++i) {
    addresses.push_back("https://edge-" + std::to_string(i) + ".example/api/v1/");
    svc.on("GET", "/to" + std::to_string(i),
           Reply::empty(307).with_header("Location", addresses.back()));
  }
  const std::string huge = "https://api.moved.example/" + std::string(90'000 - 26, 'a');
  ASSERT_EQ(huge.size(), 90'000U);
  svc.on("POST", "/huge", Reply::empty(308).with_header("Location", huge));
  svc.on("GET", "/ok", Reply::empty(204));
  auto api = make_client(svc);

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 7; ++i) {
      auto r = api.call(HttpMethod::Get, "to" + std::to_string(i), {});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().location, addresses[static_cast<size_t>(i)]);
      if (i % 2 == 0) {
        ASSERT_TRUE(api.call(HttpMethod::Get, "ok", {}).ok());
      }
    }
  }
  auto said = logs.find("[Outbox] event=service_redirected");
  ASSERT_EQ(said.size(), 7U);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(said[i].field("location"), addresses[i]);

  const std::string cut = huge.substr(0, api::kShownAddressChars) + "...";
  for (int i = 0; i < 2; ++i) {
    auto r = api.call(HttpMethod::Post, "huge", ApiBody::Json{json::Value{{"a", 1}}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().location, cut);
  }
  EXPECT_EQ(api.redirected_to(), cut);
  said = logs.find("[Outbox] event=service_redirected");
  ASSERT_EQ(said.size(), 8U);
  EXPECT_EQ(said[7].field("location"), cut);
  // No line anywhere carries the whole address.
  EXPECT_LT(logs.longest_line(), 1'000U);

  // Enough other addresses to push the first out: it is logged once more.
  for (size_t i = 0; i < api::kRememberedAddresses; ++i) {
    svc.on(
        "GET", "/new",
        Reply::empty(302).with_header("Location", "https://n" + std::to_string(i) + ".example/"));
    EXPECT_FALSE(api.call(HttpMethod::Get, "new", {}).ok());
  }
  EXPECT_FALSE(api.call(HttpMethod::Get, "to0", {}).ok());
  said = logs.find("[Outbox] event=service_redirected");
  ASSERT_EQ(said.size(), 8U + api::kRememberedAddresses + 1);
  EXPECT_EQ(said.back().field("location"), addresses[0]);
}

// A web page answering in the service's place (a captive portal's, a
// proxy's), by its content type or by its markup, is told apart from the
// service's answers, which are JSON or nothing; the log says what answered
// when such answers begin, not at each of them.
TEST(ApiCall, AWebPageAnsweringInTheServicesPlaceIsLoggedWhenItBegins) {
  test::LogCapture logs;
  FakeService svc;
  svc.on("POST", "/portal", Reply::text(200, "<html><body>Sign in</body></html>", "text/html"));
  svc.on("GET", "/xhtml", Reply::text(200, "", "application/xhtml+xml; charset=utf-8"));
  svc.on("GET", "/untyped", Reply::text(200, "\n  <!DOCTYPE html><p>hi</p>", ""));
  svc.on("GET", "/ok", Reply::json(201, R"({"accepted":1})"));
  svc.on("GET", "/empty", Reply::empty(204));
  svc.on("GET", "/plain", Reply::text(200, "created"));
  auto api = make_client(svc);

  const auto answer = [&](HttpMethod method, const std::string& path) {
    auto r = api.call(method, path,
                      method == HttpMethod::Post ? ApiBody(ApiBody::JsonText{"{}"}) : ApiBody());
    EXPECT_TRUE(r.ok()) << path;  // the caller decides what a page means to it
    return r.ok() ? *r : ApiResult{};
  };
  const ApiResult portal = answer(HttpMethod::Post, "portal");
  EXPECT_TRUE(portal.is_web_page());
  EXPECT_EQ(portal.content_type, "text/html");
  EXPECT_TRUE(answer(HttpMethod::Get, "xhtml").is_web_page());
  EXPECT_TRUE(answer(HttpMethod::Get, "untyped").is_web_page());
  for (const char* path : {"ok", "empty", "plain"}) {
    EXPECT_FALSE(answer(HttpMethod::Get, path).is_web_page()) << path;
  }
  EXPECT_TRUE(answer(HttpMethod::Post, "portal").is_web_page());
  EXPECT_TRUE(answer(HttpMethod::Post, "portal").is_web_page());

  const ApiError e = ApiError::not_the_service(portal);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.code, "not_the_service");
  EXPECT_EQ(e.message,
            "Unable to reach the server: something else answered in its place (HTTP 200, "
            "text/html)");
  EXPECT_TRUE(e.is_retryable());

  // Two stretches of pages: the first three answers, then the last two.
  const auto said = logs.find("[Outbox] event=not_the_service");
  ASSERT_EQ(said.size(), 2U);
  EXPECT_EQ(said[0].level, log::Level::Warn);
  EXPECT_EQ(said[0].field("status"), "200");
  EXPECT_EQ(said[0].field("content_type"), "text/html");
  EXPECT_EQ(said[1].field("content_type"), "text/html");
}

TEST(ApiCall, NoAnswerIsNetworkError) {
  FakeService svc;
  svc.on("GET", "/drop", Reply::drop());
  svc.on("GET", "/hang", Reply::hang());
  auto api = make_client(svc, {2s, 1s, 30s});

  auto dropped = api.call(HttpMethod::Get, "drop", {});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().status, 0);
  EXPECT_EQ(dropped.error().code, "network_error");
  EXPECT_TRUE(dropped.error().message.starts_with("Unable to reach the server: "))
      << dropped.error().message;

  const auto start = std::chrono::steady_clock::now();
  auto hung = api.call(HttpMethod::Get, "hang", {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().code, "network_error");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);  // the read time-out, not the whole-request one
}

TEST(ApiCall, WholeRequestTimeoutBoundsTheExchange) {
  FakeService svc;
  svc.on("GET", "/slow", Reply::json(200, "{}").after(30s));
  auto api = make_client(svc, {2s, 60s, 1500ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = api.call(HttpMethod::Get, "slow", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "network_error");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ApiCall, ClosedPortIsNetworkError) {
  uint16_t port = 0;
  {
    FakeService gone;
    port = gone.port();
  }
  auto api = ApiClient::create("http://127.0.0.1:" + std::to_string(port) + "/", {2s, 2s, 5s},
                               ApiClient::kProbeTimeouts);
  ASSERT_TRUE(api.ok());
  auto r = api->call(HttpMethod::Get, "health", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 0);
  EXPECT_EQ(r.error().code, "network_error");
}

TEST(ApiCall, OversizedBodyEndsTheCall) {
  FakeService svc;
  svc.on("GET", "/big", Reply::text(200, std::string(http::kMaxResponseBytes + 1, 'a')));
  svc.on("GET", "/fits", Reply::text(200, std::string(1024 * 1024, 'b')));
  auto api = make_client(svc);
  auto big = api.call(HttpMethod::Get, "big", {});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, "network_error");
  auto fits = api.call(HttpMethod::Get, "fits", {});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 1024U * 1024U);
}

TEST(ApiCall, CopiesShareOneConnectionPool) {
  FakeService svc;
  svc.on("GET", "/a", Reply::json(200, "{}"));
  auto api = make_client(svc);
  const ApiClient copy = api;
  ASSERT_TRUE(api.call(HttpMethod::Get, "a", {}).ok());
  ASSERT_TRUE(copy.call(HttpMethod::Get, "a", {}).ok());
  std::thread t([&] { ASSERT_TRUE(copy.call(HttpMethod::Get, "a", {}).ok()); });
  t.join();
  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3U);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(ApiCall, ProbeClientReachesTheSameServer) {
  FakeService svc;
  svc.queue("GET", "/health", Reply::empty(503));
  svc.on("GET", "/health", Reply::json(200, R"({"ok":true})"));
  auto api = make_client(svc);
  auto url = api.url_for("health");
  ASSERT_TRUE(url.ok());
  const http::Request req{http::Method::Get, *url, {{"Accept", "application/json"}}, std::nullopt};
  auto first = api.probe_http().send(req);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 503);
  EXPECT_EQ(api.probe_http().send(req)->status, 200);
  EXPECT_EQ(api.probe_http().timeouts().total, 6s);
}

TEST(FakeServiceScript, QueuedRepliesComeFirstThenTheStandingOne) {
  FakeService svc;
  svc.queue("POST", "/tracker/sessions/*:stop", Reply::json(500, "{}"));
  svc.on("POST", "/tracker/sessions/*:stop", Reply::empty(204));
  svc.on("POST", "/echo", [](const test::RecordedRequest& r) { return Reply::json(200, r.body); });
  auto api = make_client(svc);
  EXPECT_EQ(api.call(HttpMethod::Post, "tracker/sessions/s1:stop", {}).error().status, 500);
  EXPECT_EQ(api.call(HttpMethod::Post, "tracker/sessions/s2:stop", {})->status, 204);
  EXPECT_EQ(api.call(HttpMethod::Post, "tracker/sessions/a/b:stop", {}).error().status, 404);
  EXPECT_EQ(api.call(HttpMethod::Post, "echo", ApiBody::JsonText{"[1]"})->body, "[1]");
  EXPECT_EQ(svc.count("POST", "/tracker/sessions/*:stop"), 2U);
  EXPECT_EQ(api.call(HttpMethod::Get, "unscripted?a=1&b=x+y%21", {}).error().message, "Not Found");
  const auto last = svc.requests().back();
  EXPECT_EQ(last.path, "/unscripted");
  EXPECT_EQ(last.query, "a=1&b=x+y%21");
  EXPECT_EQ(last.query_param("b"), "x y!");
  EXPECT_EQ(last.query_param("c"), std::nullopt);
}

}  // namespace
}  // namespace tlw
