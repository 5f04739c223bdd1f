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
#include "base/uuid.hpp"

namespace tlw {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string errno_text(int e) { return std::strerror(e); }

int millis_until(SteadyTime deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 60'000 ? 60'000 : static_cast<int>(left.count());
}

// Waits for `events` on `fd`; false when the deadline passed first.
bool wait_for(int fd, short events, SteadyTime deadline, int& error) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, millis_until(deadline));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return true;  // let the following call report it
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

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
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  char sink[1024];
  size_t drained = 0;
  while (drained < 65536) {
    int poll_error = 0;
    if (!wait_for(fd, POLLIN, until, poll_error) || poll_error != 0) break;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
  ::close(fd);
}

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

// Reads a record given as an object or as an array of its values in field
// order. `fields` lists the keys; the first `required` must be present.
// Each value must be a string, or (for optional fields) null.
Result<std::vector<std::optional<std::string>>, std::string> read_text_record(
    std::string_view text, std::initializer_list<std::string_view> fields, size_t required) {
  std::string_view trimmed = text::is_valid_utf8(text) ? text::trim(text) : text;
  if (trimmed.empty()) trimmed = "{}";
  auto doc = json::parse_strict(trimmed);
  if (!doc) return err(std::move(doc).error());
  std::vector<std::optional<std::string>> out(fields.size());
  const json::Value& v = doc->value;
  size_t i = 0;
  if (v.is_array()) {
    if (v.size() < required || v.size() > fields.size()) {
      return err("invalid length " + std::to_string(v.size()) + ", expected " +
                 std::to_string(required) + " to " + std::to_string(fields.size()) + " elements");
    }
    for (std::string_view f : fields) {
      if (i >= v.size()) break;
      const json::Value& e = v[i];
      if (e.is_string()) {
        out[i] = e.get<std::string>();
      } else if (!(e.is_null() && i >= required)) {
        return err(json::wrong_type(f, i >= required ? "a string or null" : "a string"));
      }
      ++i;
    }
    return out;
  }
  if (!v.is_object()) return err(std::string("invalid type: expected an object"));
  for (std::string_view f : fields) {
    if (doc->occurrences({f}) > 1) return err(json::duplicate_field(f));
    const json::Value* e = json::get(v, f);
    if (e == nullptr || (e->is_null() && i >= required)) {
      if (i < required) return err(json::missing_field(f));
    } else if (e->is_string()) {
      out[i] = e->get<std::string>();
    } else {
      return err(json::wrong_type(f, i >= required ? "a string or null" : "a string"));
    }
    ++i;
  }
  return out;
}

}  // namespace

// ---- LoopbackReceiver -------------------------------------------------------------

LoopbackReceiver::LoopbackReceiver(int fd, uint16_t port)
    : listener_(fd),
      port_(port),
      redirect_uri_("http://127.0.0.1:" + std::to_string(port) +
                    std::string(microsoft_sso::kCallbackPath)) {}

LoopbackReceiver::LoopbackReceiver(LoopbackReceiver&& o) noexcept
    : listener_(o.listener_), port_(o.port_), redirect_uri_(std::move(o.redirect_uri_)) {
  o.listener_ = -1;
}

LoopbackReceiver& LoopbackReceiver::operator=(LoopbackReceiver&& o) noexcept {
  if (this != &o) {
    close();
    listener_ = o.listener_;
    port_ = o.port_;
    redirect_uri_ = std::move(o.redirect_uri_);
    o.listener_ = -1;
  }
  return *this;
}

LoopbackReceiver::~LoopbackReceiver() { close(); }

void LoopbackReceiver::close() {
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

Result<LoopbackReceiver, ApiError> LoopbackReceiver::bind() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(ApiError::client(errno_text(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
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
    ~Closer() { r.close(); }
  } closer{*this};
  const auto timed_out = [] { return ApiError::client("Microsoft sign-in timed out."); };
  if (listener_ < 0) return err(ApiError::client("the loopback listener is closed"));
  const auto deadline = std::chrono::steady_clock::now() + wait_bound;

  while (true) {
    int poll_error = 0;
    if (!wait_for(listener_, POLLIN, deadline, poll_error)) return err(timed_out());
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
    const auto head_deadline =
        std::min(deadline, std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   microsoft_sso::kHeadDeadline));
    auto head = microsoft_sso::read_request(conn, head_deadline);
    if (!head) {
      // Silent or broken connections are dropped without an answer.
      ::close(conn);
      if (std::chrono::steady_clock::now() >= deadline) return err(timed_out());
      continue;
    }
    const auto callback = microsoft_sso::parse_callback(*head);
    const auto write_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    if (!callback) {
      send_all(conn, microsoft_sso::kBadRequestAnswer, write_deadline);
      finish(conn);
      continue;
    }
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
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.size() < head.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  const auto words = split_white_space(line);
  if (words.size() < 2 || words[0] != "GET") return std::nullopt;

  Url url;
  if (url.h == nullptr) return std::nullopt;
  const std::string full = "http://127.0.0.1" + std::string(words[1]);
  if (curl_url_set(url.h, CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (url.get(CURLUPART_HOST) != "127.0.0.1" || url.get(CURLUPART_PATH) != kCallbackPath)
    return std::nullopt;

  LoopbackCallback cb;
  const std::string query = url.get(CURLUPART_QUERY).value_or("");
  for (const auto& [raw_name, raw_value] : url::form_fields(query)) {
    // Names and values are read as UTF-8 (invalid bytes replaced).
    const std::string name = text::decode_lossy(raw_name);
    if (name == "code" && !cb.code) cb.code = text::decode_lossy(raw_value);
    if (name == "error" && !cb.error) cb.error = text::decode_lossy(raw_value);
  }
  if (!cb.code && !cb.error) return std::nullopt;
  return cb;
}

std::string microsoft_callback_page(bool success) {
  const char* badge = success ? "success" : "error";
  const char* icon = success ? "&#10003;" : "!";
  const char* title = success ? "Authentication complete" : "Authentication stopped";
  const char* heading = success ? "You're signed in" : "Sign-in was not completed";
  const char* message = success ? "Microsoft sign-in is complete. You can return to Tallyweave."
                                : "Return to Tallyweave and try Microsoft sign-in again.";
  const char* hint = success
                         ? "This browser window can be closed."
                         : "If the problem continues, start a fresh sign-in from the desktop app.";
  std::string page = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tallyweave Microsoft sign-in</title>
<style>
:root { color-scheme: light; }
* { box-sizing: border-box; }
body {
  margin: 0;
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 24px;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif;
  color: #172033;
  background: #f4f7fb linear-gradient(160deg, rgba(36, 107, 254, 0.08) 0%, rgba(36, 107, 254, 0) 55%);
}
main {
  width: 100%;
  max-width: 440px;
  padding: 34px;
  background: #ffffff;
  border: 1px solid #dce4ee;
  border-radius: 8px;
  box-shadow: 0 12px 32px rgba(23, 32, 51, 0.08);
  text-align: center;
}
.brand { display: flex; align-items: center; justify-content: center; gap: 10px; margin-bottom: 28px; font-weight: 600; }
.mark {
  width: 28px; height: 28px; border-radius: 6px;
  display: inline-flex; align-items: center; justify-content: center;
  background: #246bfe; color: #ffffff; font-weight: 700;
}
.status {
  width: 56px; height: 56px; margin: 0 auto 18px; border-radius: 50%;
  display: flex; align-items: center; justify-content: center;
  font-size: 30px; font-weight: 700;
}
.status.success { color: #0e8f66; background: #e8f7f0; }
.status.error { color: #c83a3a; background: #fff0f0; }
.eyebrow { margin: 0 0 8px; font-size: 12px; font-weight: 700; letter-spacing: 0.08em; text-transform: uppercase; color: #154fcb; }
h1 { margin: 0 0 12px; font-size: 28px; line-height: 1.2; }
.message { margin: 0 0 20px; font-size: 16px; line-height: 1.5; color: #5e6a7d; }
.detail { margin: 0; padding: 12px 14px; font-size: 14px; line-height: 1.45; color: #5e6a7d; background: #f8fafc; border: 1px solid #dce4ee; border-radius: 8px; }
@media (max-width: 480px) {
  main { padding: 26px; }
  h1 { font-size: 24px; }
}
</style>
</head>
<body>
<main>
<div class="brand"><span class="mark" aria-hidden="true">T</span><span>Tallyweave</span></div>
)";
  page +=
      "<div class=\"status " + std::string(badge) + "\" aria-hidden=\"true\">" + icon + "</div>\n";
  page += "<p class=\"eyebrow\">" + std::string(title) + "</p>\n";
  page += "<h1>" + std::string(heading) + "</h1>\n";
  page += "<p class=\"message\">" + std::string(message) + "</p>\n";
  page += "<p class=\"detail\">" + std::string(hint) + "</p>\n";
  page += "</main>\n</body>\n</html>\n";
  return page;
}

std::string callback_answer(bool success) {
  const std::string page = microsoft_callback_page(success);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

std::string error_message(std::string_view word) {
  if (word == "expired") return "This Microsoft sign-in request expired. Please start again.";
  if (word == "cancelled") return "Microsoft sign-in was cancelled.";
  if (word == "verification_failed") return "Microsoft could not verify this sign-in.";
  if (word == "provider_unavailable") return "Microsoft sign-in is temporarily unavailable.";
  return "Microsoft sign-in was not completed.";
}

}  // namespace microsoft_sso

// ---- records ----------------------------------------------------------------------

Result<MicrosoftStartResponse, std::string> MicrosoftStartResponse::from_json(
    std::string_view text) {
  auto r = read_text_record(text, {"authorization_url"}, 1);
  if (!r) return err(std::move(r).error());
  return MicrosoftStartResponse{std::move(*(*r)[0])};
}

Result<TenantInfo, std::string> TenantInfo::from_json(std::string_view text) {
  auto r = read_text_record(text, {"id", "name", "slug", "status", "plan"}, 3);
  if (!r) return err(std::move(r).error());
  auto& v = *r;
  return TenantInfo{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(v[3]),
                    std::move(v[4])};
}

json::Ordered TenantInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["slug"] = slug;
  o["status"] = status ? json::Ordered(*status) : json::Ordered(nullptr);
  o["plan"] = plan ? json::Ordered(*plan) : json::Ordered(nullptr);
  return o;
}

namespace api {

json::Value microsoft_exchange_body(std::optional<std::string_view> code,
                                    std::optional<std::string_view> selection_code,
                                    std::optional<std::string_view> workspace,
                                    std::string_view exchange_secret) {
  const auto text_or_null = [](std::optional<std::string_view> s) {
    return s ? json::Value(std::string(*s)) : json::Value(nullptr);
  };
  json::Value ws(nullptr);
  if (workspace) {
    const std::string valid = text::decode_lossy(*workspace);
    const std::string_view trimmed = text::trim(valid);
    if (!trimmed.empty()) ws = text::to_lower(trimmed);
  }
  return json::Value{
      {"code", text_or_null(code)},
      {"selection_code", text_or_null(selection_code)},
      {"client", "desktop"},
      {"workspace", ws},
      {"exchange_secret", std::string(exchange_secret)},
  };
}

Result<std::string, ApiError> new_exchange_secret() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const auto id = uuid::v4_secure();
    if (!id) return err(ApiError::client("cannot read the system's secure random source"));
    for (char c : *id) {
      if (c != '-') out += c;
    }
  }
  return out;
}

}  // namespace api
}  // namespace tlw
