#pragma once

// A scriptable stand-in for the organisation's REST service: a real HTTP
// server on 127.0.0.1 (an ephemeral port) that records every request and
// answers from a script.
//
//   test::FakeService svc;                                    // listening now
//   auto api = ApiClient::create(svc.base_url());             // "http://127.0.0.1:PORT/"
//   svc.on("POST", "/auth/refresh", Reply::json(200, R"({"access_token":"a2",...})"));
//   svc.queue("GET", "/health", Reply::json(503, ""));         // first GET /health only
//   svc.on("POST", "/tracker/sessions/*:stop", Reply::empty(204));
//   ... exercise the client ...
//   auto reqs = svc.requests("POST", "/auth/refresh");
//   EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), "id-1");
//
// Script rules:
// - A route is a method and a path (the request target before "?", exactly as
//   sent, percent escapes kept). In a route path "*" matches any run of
//   characters other than "/".
// - For each request the first matching route, in the order routes were first
//   scripted, answers: its queued one-shot replies first, in order, then its
//   standing reply (`on`). A route whose queue is used up and that has no
//   standing reply falls through to the next matching route.
// - Unscripted requests get 404 {"detail":"Not Found"}.
// - A reply can be delayed, can drop the connection without any answer, or
//   can hang (never answer) until the service is destroyed.
//
// Every request is recorded, whatever the reply, before the reply is chosen.
// The service is safe to use from any thread; handlers run on the server's
// worker threads (at most 16 connections are served at once).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tlw::test {

struct RecordedRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", undecoded; empty when none
  // Header names as sent; order is by name, case-insensitively.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;     // raw bytes, multipart bodies included
  int remote_port = 0;  // the client's port: equal ports mean a reused connection
  std::chrono::steady_clock::time_point received_at;

  // First value of a header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // First value of a query parameter, form-decoded.
  std::optional<std::string> query_param(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  json::Value json() const;
};

struct Reply {
  enum class Kind {
    Answer,  // send status, headers and body
    Drop,    // close the connection without sending anything
    Hang,    // send nothing and keep the connection open until the service ends
  };

  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // not sent when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before acting (cut short when the service ends)

  static Reply json(int status, std::string body);
  static Reply json_value(int status, const json::Value& body);  // compact text
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  // No body and no Content-Type.
  static Reply empty(int status);
  static Reply drop();
  static Reply hang();

  Reply& after(std::chrono::milliseconds d) {
    delay = d;
    return *this;
  }
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Computes a reply from the request; runs on a server thread.
using ReplyFn = std::function<Reply(const RecordedRequest&)>;

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT/"
  std::string base_url() const;

  // Sets the standing reply of a route (replacing an earlier one).
  void on(std::string_view method, std::string_view path, Reply reply);
  void on(std::string_view method, std::string_view path, ReplyFn fn);
  // Adds a one-shot reply, answered before the standing one.
  void queue(std::string_view method, std::string_view path, Reply reply);
  // Forgets every route.
  void clear_script();

  // Everything received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests matching a route (same matching as the script).
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  size_t count(std::string_view method, std::string_view path) const;
  void clear_requests();

  // Waits until at least `n` requests in total have arrived; false on time-out.
  bool wait_for_requests(size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Whether a route path matches a request path ("*" = any run without "/").
  static bool path_matches(std::string_view pattern, std::string_view path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlw::test
