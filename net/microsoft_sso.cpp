#include "net/microsoft_sso.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "base/url.hpp"
#include "net/http.hpp"

namespace tlw {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string errno_text(int e) { return std::strerror(e); }

// Capped at 60 s so that the value always fits poll's int timeout; `wait_for` polls again after a
// capped round, so 90 s left becomes a 60000 ms poll followed by one of about 30000.
int millis_until(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`, or for `also` to be readable when given;
// false when the deadline passed first.
bool wait_for(int fd, short events, SteadyTime deadline, int& error, int also = -1) {
  while (true) {
    // When `also` is -1 only the first entry is passed to poll, so the second is never looked at.
    pollfd p[2] = {{fd, events, 0}, {also, POLLIN, 0}};
    const int n = ::poll(p, also >= 0 ? 2 : 1, millis_until(deadline));
    // Any event counts, POLLERR and POLLHUP included, on either descriptor; the caller's next call
    // finds out which one it was.
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return true;  // let the following call report it
    }
    // Poll can return 0 before the deadline because of the 60 s cap, so the loop polls again until
    // the deadline has truly passed.
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// Returns false on a timeout or a hard send error. MSG_NOSIGNAL makes a peer that has closed give
// EPIPE instead of raising SIGPIPE, and a poll failure is left for `send` to report.
bool send_all(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    int poll_error = 0;
    if (!wait_for(fd, POLLOUT, deadline, poll_error)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends our side cleanly: shut the write side, read what the peer still sends
// for a moment (closing with unread input would reset the connection and
// could cost the browser our answer), then close.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  // The 100 ms and the 64 KiB below bound the drain, so a peer that keeps sending cannot hold up
  // the listener.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  char sink[1024];
  size_t drained = 0;
  while (drained < 65536) {
    int poll_error = 0;
    if (!wait_for(fd, POLLIN, until, poll_error) || poll_error != 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    // 0 is the peer's end of sending; a negative result, EAGAIN included, also ends the drain
    // because the wait has already run.
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Splits on code points as `text::next_char` decodes them, so any character `text::is_white_space`
// accepts separates words, and runs of them give no empty words: "GET  /x HTTP/1.1" gives "GET",
// "/x" and "HTTP/1.1". `at` keeps where the character began, since `next_char` moves `pos` past
// it.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < line.size()) {
    const size_t at = pos;
    const char32_t c = text::next_char(line, pos);
    if (text::is_white_space(c)) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// Owns one libcurl URL handle. `h` is null when `curl_url` fails, which callers check. `get`
// yields none when the part is absent or cannot be read, and copies libcurl's string before
// freeing it.
struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// One outcome's part of the callback page file: the lines between
// "<!-- name -->" and "<!-- /name -->", and where the part starts and ends
// with its marker lines.
struct PageSection {
  std::string_view body;
  size_t begin = 0;
  size_t end = 0;
};

// Each marker must stand on its own line ending in "\n", and the close marker is looked for only
// after the open one. For "a<!-- x -->\nB\n<!-- /x -->\nc", the body is "B\n", begin is 1 and end
// is 26, just past the closing newline.
std::optional<PageSection> page_section(std::string_view file, std::string_view name) {
  const std::string open = "<!-- " + std::string(name) + " -->\n";
  const std::string close = "<!-- /" + std::string(name) + " -->\n";
  const size_t begin = file.find(open);
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t body = begin + open.size();
  const size_t end = file.find(close, body);
  if (end == std::string_view::npos) return std::nullopt;
  return PageSection{file.substr(body, end - body), begin, end + close.size()};
}

}  // namespace

// ---- LoopbackReceiver -------------------------------------------------------------

LoopbackReceiver::LoopbackReceiver(int fd, uint16_t port)
    : listener_(fd),
      port_(port),
      redirect_uri_("http://127.0.0.1:" + std::to_string(port) +
                    std::string(microsoft_sso::kCallbackPath)) {}

// The source is left at -1 so that its destructor does not close the descriptor this object now
// holds.
LoopbackReceiver::LoopbackReceiver(LoopbackReceiver&& o) noexcept
    : listener_(o.listener_), port_(o.port_), redirect_uri_(std::move(o.redirect_uri_)) {
  o.listener_ = -1;
}

LoopbackReceiver& LoopbackReceiver::operator=(LoopbackReceiver&& o) noexcept {
  if (this != &o) {
    // The listener held so far is closed before it is replaced, so it does not leak.
    close();
    listener_ = o.listener_;
    port_ = o.port_;
    redirect_uri_ = std::move(o.redirect_uri_);
    o.listener_ = -1;
  }
  return *this;
}

LoopbackReceiver::~LoopbackReceiver() { close(); }

// Can be called any number of times, because the descriptor is reset to -1 after the first close.
void LoopbackReceiver::close() {
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

Result<LoopbackReceiver, ApiError> LoopbackReceiver::bind() {
  // Nonblocking, so that the `accept4` in `receive` returns EAGAIN instead of blocking when a
  // pending connection goes away between poll and accept.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(ApiError::client(errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the system choose; `getsockname` below reads the choice back for the redirect
  // address.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    return err(ApiError::client(errno_text(e)));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return err(ApiError::client(errno_text(e)));
  }
  if (bound.ss_family != AF_INET) {
    ::close(fd);
    return err(ApiError::client("loopback listener was not IPv4"));
  }
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return LoopbackReceiver(fd, port);
}

Result<LoopbackCallback, ApiError> LoopbackReceiver::receive(Duration wait_bound) && {
  struct Closer {
    LoopbackReceiver& r;
    // Closes the listener on every return path, errors included, which is why `receive` consumes
    // the receiver.
    ~Closer() { r.close(); }
  } closer{*this};
  const auto timed_out = [] { return ApiError::client("Microsoft sign-in timed out."); };
  if (listener_ < 0) return err(ApiError::client("the loopback listener is closed"));
  const auto deadline = std::chrono::steady_clock::now() + wait_bound;

  while (true) {
    // The agent is ending: nobody is left to finish the sign-in.
    if (http::cancelled()) return err(ApiError::client(http::kCancelledText));
    int poll_error = 0;
    if (!wait_for(listener_, POLLIN, deadline, poll_error, http::cancel_fd()))
      return err(timed_out());
    if (http::cancelled()) return err(ApiError::client(http::kCancelledText));
    if (poll_error != 0) return err(ApiError::client(errno_text(poll_error)));
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) {
      // A connection that went away before we took it is no fault of ours.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
          errno == EPROTO) {
        continue;
      }
      return err(ApiError::client(errno_text(errno)));
    }
    // A connection gets at most `kHeadDeadline`, but never more than the whole wait has left: with
    // 0.4 s to go its head must arrive within 0.4 s.
    const auto head_deadline =
        std::min(deadline, std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   microsoft_sso::kHeadDeadline));
    auto head = microsoft_sso::read_request(conn, head_deadline);
    if (!head) {
      // Silent or broken connections are dropped without an answer.
      ::close(conn);
      // A silent connection can use up the rest of the wait, so the overall deadline is checked
      // here as well as in the next poll.
      if (std::chrono::steady_clock::now() >= deadline) return err(timed_out());
      continue;
    }
    const auto callback = microsoft_sso::parse_callback(*head);
    // Writing gets a fresh second of its own, which is not cut to the overall deadline.
    const auto write_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!callback) {
      // Whether the 400 went out does not matter; the connection is closed either way and waiting
      // goes on.
      send_all(conn, microsoft_sso::kBadRequestAnswer, write_deadline);
      finish(conn);
      continue;
    }
    // The success page is sent only when no "error" word came; a query that carries both "code"
    // and "error" gets the error page.
    if (!send_all(conn, microsoft_sso::callback_answer(!callback->error.has_value()),
                  write_deadline)) {
      // The browser went away before seeing the page; the callback itself
      // arrived intact, so the sign-in goes on.
      ::close(conn);
      return *callback;
    }
    finish(conn);
    return *callback;
  }
}

// ---- microsoft_sso ----------------------------------------------------------------

namespace microsoft_sso {

// Stops at the end of the head, at the size limit or at the peer's end of sending. A chunk is
// appended whole, so the buffer can pass `kHeadLimit` by up to 1023 bytes, and an incomplete head
// is still returned for `parse_callback` to refuse.
Result<std::string, ApiError> read_request(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string buf;
  char chunk[1024];
  while (buf.find("\r\n\r\n") == std::string::npos && buf.size() < kHeadLimit) {
    int poll_error = 0;
    if (!wait_for(fd, POLLIN, deadline, poll_error))
      return err(ApiError::client("request head timed out"));
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return err(ApiError::client(errno_text(errno)));
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
  return buf;
}

std::optional<LoopbackCallback> parse_callback(std::string_view head) {
  if (!text::is_valid_utf8(head)) return std::nullopt;
  // When there is no '\n', the whole head is the line. The CR is stripped only when a newline was
  // found, so "GET /x HTTP/1.1\r\n" gives "GET /x HTTP/1.1".
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto words = split_white_space(line);
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;

  Url url;
  if (url.h == nullptr) return std::nullopt;
  // The request target is glued to a fixed base so that libcurl can parse it. A target that does
  // not start with "/" can change what libcurl reads as the host, so both host and path are
  // compared after parsing, and the path comparison is exact.
  const std::string full = "http://127.0.0.1" + std::string(words[1]);
  if (curl_url_set(url.h, CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (url.get(CURLUPART_HOST) != "127.0.0.1" || url.get(CURLUPART_PATH) != kCallbackPath)
    return std::nullopt;

  LoopbackCallback cb;
  const std::string query = url.get(CURLUPART_QUERY).value_or("");
  // Only the first "code" and the first "error" are kept: "code=a&code=b" gives the code "a".
  for (const auto& [raw_name, raw_value] : url::form_fields(query)) {
    // Names and values are read as UTF-8 (invalid bytes replaced).
    const std::string name = text::decode_lossy(raw_name);
    if (name == "code" && !cb.code) cb.code = text::decode_lossy(raw_value);
    if (name == "error" && !cb.error) cb.error = text::decode_lossy(raw_value);
  }
  // A callback-path GET with neither field is not a callback; `receive` answers it with the 400.
  if (!cb.code && !cb.error) return std::nullopt;
  return cb;
}

std::string microsoft_callback_page(bool success) {
  const std::string_view file = callback_page_file();
  const auto shown = page_section(file, success ? "success" : "error");
  const auto other = page_section(file, success ? "error" : "success");
  // Only an edit of the file that lost a marker gets here; the page then
  // says both, which is still better than no page.
  if (!shown || !other) return std::string(file);
  std::string page(file);
  // The later section first, so that the earlier one's offsets stay valid.
  if (shown->begin > other->begin) {
    // Example: the error part at 100–180 and the success part at 300–420, with success shown.
    // Replacing 300–420 with its body first leaves 100–180 where it was for the erase.
    page.replace(shown->begin, shown->end - shown->begin, shown->body);
    page.erase(other->begin, other->end - other->begin);
  } else {
    page.erase(other->begin, other->end - other->begin);
    page.replace(shown->begin, shown->end - shown->begin, shown->body);
  }
  return page;
}

// Content-Length counts the page's bytes. Connection: close matches `receive`, which answers one
// request per connection and then finishes it.
std::string callback_answer(bool success) {
  const std::string page = microsoft_callback_page(success);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// Words are compared exactly, case included, and any word not listed gets the generic text.
std::string error_message(std::string_view word) {
  if (word == "expired") return "This Microsoft sign-in request expired. Please start again.";
  if (word == "cancelled") return "Microsoft sign-in was cancelled.";
  if (word == "verification_failed") return "Microsoft could not verify this sign-in.";
  if (word == "provider_unavailable") return "Microsoft sign-in is temporarily unavailable.";
  return "Microsoft sign-in was not completed.";
}

}  // namespace microsoft_sso
}  // namespace tlw
