#pragma once

// Microsoft sign-in through the system browser: a one-shot HTTP listener on
// 127.0.0.1 receives the browser's redirect to "/microsoft/callback" with a
// one-time code (or an error word), answers with a small page and hands the
// code to the sign-in command. The records of the sign-in are net/sign_in;
// the code exchange itself is `AuthenticatedApiClient::exchange_microsoft_login`.
//
//   auto rx = LoopbackReceiver::bind();               // before auth/microsoft/start
//   send rx->redirect_uri() to the server, open the browser ...
//   auto cb = std::move(*rx).receive(std::chrono::seconds(180));
//
// Nothing here logs or echoes the code, the query or the request line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/time.hpp"
#include "net/api.hpp"

namespace tlw {

struct LoopbackCallback {
  std::optional<std::string> code;
  std::optional<std::string> error;

  friend bool operator==(const LoopbackCallback&, const LoopbackCallback&) = default;
};

class LoopbackReceiver {
 public:
  // Binds 127.0.0.1 on a port the system picks.
  static Result<LoopbackReceiver, ApiError> bind();

  LoopbackReceiver(LoopbackReceiver&& o) noexcept;
  LoopbackReceiver& operator=(LoopbackReceiver&& o) noexcept;
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;
  ~LoopbackReceiver();

  // "http://127.0.0.1:<port>/microsoft/callback"
  const std::string& redirect_uri() const { return redirect_uri_; }
  uint16_t port() const { return port_; }

  // Serves connections one at a time until a valid callback arrives or
  // `wait_bound` passes ("Microsoft sign-in timed out."). Other requests get
  // a bare 400; a connection that sends no complete head within 1 s, or that
  // fails while being read or answered, is closed and waiting goes on. Only
  // a failure of the listener itself, or http::cancel_all (the agent is
  // ending), ends the wait early. The listener is closed when this returns.
  Result<LoopbackCallback, ApiError> receive(Duration wait_bound) &&;

 private:
  LoopbackReceiver(int fd, uint16_t port);
  void close();

  int listener_ = -1;
  uint16_t port_ = 0;
  std::string redirect_uri_;
};

namespace microsoft_sso {

inline constexpr std::string_view kCallbackPath = "/microsoft/callback";
inline constexpr Duration kHeadDeadline = std::chrono::seconds(1);
inline constexpr size_t kHeadLimit = 8192;

// The answer to anything that is not a valid callback: exactly 66 bytes.
inline constexpr std::string_view kBadRequestAnswer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Reads a request head from an accepted connection until CR LF CR LF, 8192
// bytes or more, or the peer's end of sending. Fails on a read error or when
// `deadline` (steady clock) passes first; the error text says which.
Result<std::string, ApiError> read_request(int fd, std::chrono::steady_clock::time_point deadline);

// The callback carried by a request head, or none when the head is not a
// GET of the callback path with "code" or "error" in its query.
std::optional<LoopbackCallback> parse_callback(std::string_view head);

// The page shown in the browser, for a sign-in that went through or not:
// net/microsoft_callback.html, built in, with the other outcome's part left
// out. It holds no value from the request.
std::string microsoft_callback_page(bool success);
// That file as it was built in, both outcomes marked.
std::string_view callback_page_file();
// The full HTTP answer carrying that page.
std::string callback_answer(bool success);

// The message the sign-in command shows for an "error" word.
std::string error_message(std::string_view error_word);

}  // namespace microsoft_sso
}  // namespace tlw
