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
#include <string>
#include <string_view>
#include <vector>

#include "tools/http-server/server.hpp"

namespace tlw::test {

// The request as received and the scripted answer: the shared server's
// types (tools/http-server).
using RecordedRequest = httpd::Request;
using Reply = httpd::Reply;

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
