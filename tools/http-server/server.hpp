#pragma once

// A small HTTP server on 127.0.0.1 for stand-ins of the organisation's
// service: the tests' fake service and the development service. One handler
// sees every request and answers with a `Reply`, which can also wait, drop
// the connection without an answer, or hang until the server stops; that is
// how both stand-ins play a slow, broken or unreachable service.
//
// The handler runs on the server's worker threads (at most 16 connections
// are served at once), so it must be safe to call concurrently.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw::httpd {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // target before "?", percent escapes kept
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
    Hang,    // send nothing and keep the connection open until the server stops
  };

  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";  // not sent when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait before acting (cut short when the server stops)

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

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0: one the system chooses) and serves on a
  // background thread. Answers the bound port or why binding failed.
  Result<uint16_t, std::string> start(uint16_t port = 0);
  // Ends waits and hangs, closes every connection and joins the server.
  // Idempotent.
  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:PORT/"
  std::string base_url() const;

  // For handlers that wait: sleeps up to `d` or until the server stops;
  // true when it is stopping.
  bool wait_stopping(std::chrono::milliseconds d) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether a route pattern matches a request path: "*" in the pattern stands
// for any run of characters other than "/".
bool path_matches(std::string_view pattern, std::string_view path);

}  // namespace tlw::httpd
