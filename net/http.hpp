#pragma once

// A small blocking HTTP client over libcurl. One `http::Client` is one
// connection pool with its timeouts; copies share the pool, so a client
// handed to many threads reuses the same few connections (requests that run
// at the same time each need one of their own; a handful stay open between
// requests). Every call blocks the calling thread until the exchange ends.
//
// Fixed behaviour: no redirects are followed unless the request allows
// some, only http and https are
// spoken, certificates are always checked, no User-Agent and no
// "Expect: 100-continue" are sent, and a response body larger than the
// request's limit (`kMaxResponseBytes` unless it says otherwise) ends the
// exchange as a failure. A header that would not go out as it is (a name
// that is no HTTP token, a value with a line break or another control
// character) fails the request before anything is sent: libcurl would put
// the bytes on the wire as given, so a line break would start a header of
// its own, and a NUL would cut the value short without a word.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace tlw::http {

enum class Method { Get, Post };

struct Timeouts {
  // Establishing the connection, TLS handshake included.
  Duration connect;
  // Longest silence while the exchange waits for the server: measured from
  // the last byte that moved in either direction.
  Duration read;
  // The whole exchange, from its start until the response body is read.
  Duration total;
};

inline constexpr size_t kMaxResponseBytes = size_t{32} * 1024 * 1024;

// Bounds of a client's pool: handles kept open between requests, and open
// connections per handle (one per server it has talked to lately).
inline constexpr size_t kIdleHandles = 4;
inline constexpr long kConnectionsPerHandle = 2;

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  // Sent byte for byte when present. A POST without a body sends
  // "Content-Length: 0" and no Content-Type.
  std::optional<std::string_view> body;
  // The largest response body accepted.
  size_t max_body_bytes = kMaxResponseBytes;
  // Refuse to speak plain http (the address and any redirect's target).
  bool https_only = false;
  // Redirects followed before the answer counts; 0: a 3xx is the answer.
  long max_redirects = 0;
};

// Which certificate authorities a client trusts. Verification itself is
// never switched off.
struct Trust {
  // A PEM file of authorities trusted instead of the system's store; empty:
  // the system's store. Tests give the authority they made themselves.
  std::string ca_file;
};

// The standard reason phrase of a status ("Not Found" for 404), empty for a
// status without one. HTTP/2 answers carry no phrase of their own, so a
// message that quotes a status uses this one.
std::string_view reason_phrase(uint16_t status);

struct Response {
  uint16_t status = 0;
  std::string body;  // raw bytes as received
  // Where a 3xx answer points: its Location resolved against the request's
  // address, as libcurl would follow it. Empty for any other answer, and
  // for a 3xx that names no address.
  std::string location;
  // The Content-Type header as received; empty when the answer has none.
  std::string content_type;
};

// Bounds every exchange that the calling thread starts while the guard
// lives, on top of the client's own timeouts: the whole-exchange limit is cut
// to the time left, and an exchange begun after the deadline fails without
// being sent. Guards nest; the earliest deadline holds. A caller with a limit
// of its own (the flusher's bounded drain before quitting) can thus give up
// inside a request instead of waiting out the client's two minutes.
class DeadlineScope {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit DeadlineScope(TimePoint deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // The deadline in force on this thread, if any.
  static std::optional<TimePoint> current();

 private:
  std::optional<TimePoint> previous_;
};

// Gives way: every exchange the calling thread starts or runs while the
// guard lives ends, unsent or cut off where it stands, within about a
// tenth of a second of `flag` being set, with `kInterruptedText`. A
// background delivery runs under one, so that a leaving, which must send
// now, never waits for its requests. Guards nest; the innermost holds.
inline constexpr std::string_view kInterruptedText = "interrupted: other requests go first";
class InterruptScope {
 public:
  explicit InterruptScope(const std::atomic<bool>& flag);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // Whether the guard in force on this thread, if any, says to give way.
  static bool interrupted();

 private:
  const std::atomic<bool>* previous_;
};

// Ending the process: every exchange of every client, those under way and
// those begun later, fails at once with `kCancelledText`; nothing more is
// sent. Safe from any thread; a request under way ends within a few
// milliseconds, not when its server answers or its timeouts run out.
inline constexpr std::string_view kCancelledText = "cancelled: the agent is ending";
void cancel_all();
bool cancelled();
// A descriptor that polls readable from the moment cancel_all is called, for
// waits of this library's own outside libcurl (the Microsoft sign-in's
// loopback listener); -1 when the system could not give one (such a wait
// then notices the cancellation only when it next looks at `cancelled`).
int cancel_fd();
// Undoes cancel_all (tests, between their cases).
void resume_all();

class Client {
 public:
  // Fails only when libcurl cannot set up a pool; the text says why.
  static Result<Client, std::string> create(Timeouts timeouts, Trust trust = {});

  // The text of a failure is readable and never contains the request's
  // headers or body.
  Result<Response, std::string> send(const Request& request) const;

  const Timeouts& timeouts() const;

 private:
  struct Pool;
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace tlw::http
