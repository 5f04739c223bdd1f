#include "net/http.hpp"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tlw::http {
namespace {

std::once_flag g_curl_init;
CURLcode g_curl_init_result = CURLE_OK;

thread_local std::optional<DeadlineScope::TimePoint> t_deadline;

std::atomic<bool> g_cancelled{false};

thread_local const std::atomic<bool>* t_interrupt = nullptr;

// How often a transfer under an InterruptScope looks at its flag.
constexpr int kInterruptPollMillis = 100;

// How long a transfer's wait lasts at most before libcurl looks at its
// timers and calls the progress callback again (what curl_easy_perform uses
// too). The cancellation does not wait for it: its descriptor ends the wait.
constexpr int kPollMillis = 1000;

long millis(Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 1 ? 1 : static_cast<long>(ms);
}

struct Transfer {
  std::string body;
  size_t max_body = kMaxResponseBytes;
  bool too_large = false;
  bool read_timed_out = false;
  bool cancelled = false;
  bool interrupted = false;
  Duration read_timeout{};
  curl_off_t last_moved = -1;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > t->max_body || t->body.size() > t->max_body - n) {
    t->too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  t->body.append(data, n);
  return n;
}

// libcurl has no per-read timeout; the progress callback runs at least about
// once a second, so silence is measured here.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (cancelled()) {
    t->cancelled = true;
    return 1;
  }
  if (InterruptScope::interrupted()) {
    t->interrupted = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  const curl_off_t moved = dlnow + ulnow;
  if (moved != t->last_moved) {
    t->last_moved = moved;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->read_timeout) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// "32 MiB" for whole mebibytes, else the bytes.
std::string size_text(size_t bytes) {
  constexpr size_t kMiB = size_t{1024} * 1024;
  if (bytes % kMiB == 0 && bytes > 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Why a header cannot go out as it is; none when it can. A field value may
// hold a horizontal tab, but no other control character: CR and LF would
// end the header line, and NUL the C string libcurl copies. The value may
// be a secret and is never quoted; the name is ours.
std::optional<std::string> header_fault(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), is_token_char)) {
    return std::string("a header name is not an HTTP token");
  }
  for (const char c : h.value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) {
      return "the header \"" + h.name + "\" holds a byte that a header cannot carry";
    }
  }
  return std::nullopt;
}

bool has_header(const Request& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

// Runs the transfer on the handle's own multi handle, as curl_easy_perform
// does inside, but with the cancellation's descriptor among what the wait
// watches: a transfer waiting for a silent server then ends as soon as
// cancel_all is called instead of at libcurl's next look up to a second
// later. The text of a failure of the multi interface itself, else the
// transfer's own result.
Result<CURLcode, std::string> perform(CURL* easy, CURLM* multi, Transfer& t) {
  CURLMcode mc = curl_multi_add_handle(multi, easy);
  if (mc != CURLM_OK) return err(std::string(curl_multi_strerror(mc)));
  // Removing a transfer that has not ended closes its connection.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};
  curl_waitfd cancel{cancel_fd(), CURL_WAIT_POLLIN, 0};
  const unsigned extra = cancel.fd >= 0 ? 1 : 0;
  for (;;) {
    int running = 0;
    mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return err(std::string(curl_multi_strerror(mc)));
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
    }
    if (running == 0) return err(std::string("the transfer ended without a result"));
    if (cancelled()) {
      t.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (InterruptScope::interrupted()) {
      t.interrupted = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    mc = curl_multi_poll(multi, extra > 0 ? &cancel : nullptr, extra,
                         t_interrupt != nullptr ? kInterruptPollMillis : kPollMillis, nullptr);
    if (mc != CURLM_OK) return err(std::string(curl_multi_strerror(mc)));
  }
}

}  // namespace

int cancel_fd() {
  // Level-triggered from the first cancel_all on: every wait that watches
  // it, now or later, returns at once.
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void cancel_all() {
  g_cancelled.store(true);
  if (const int fd = cancel_fd(); fd >= 0) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

bool cancelled() { return g_cancelled.load(); }

InterruptScope::InterruptScope(const std::atomic<bool>& flag) : previous_(t_interrupt) {
  t_interrupt = &flag;
}

InterruptScope::~InterruptScope() { t_interrupt = previous_; }

bool InterruptScope::interrupted() { return t_interrupt != nullptr && t_interrupt->load(); }

void resume_all() {
  g_cancelled.store(false);
  if (const int fd = cancel_fd(); fd >= 0) {
    uint64_t count = 0;
    (void)!::read(fd, &count, sizeof count);
  }
}

DeadlineScope::DeadlineScope(TimePoint deadline) : previous_(t_deadline) {
  t_deadline = previous_ && *previous_ < deadline ? *previous_ : deadline;
}

DeadlineScope::~DeadlineScope() { t_deadline = previous_; }

std::optional<DeadlineScope::TimePoint> DeadlineScope::current() { return t_deadline; }

std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// A few reusable handles, each an easy handle with a multi handle of its own
// that keeps its connections. Each serves one request at a time; a request
// takes the handle used most recently (its connection is the likeliest to
// be alive) or a new one, and gives it back afterwards. Sharing one
// connection cache between threads through a share handle is not supported
// by libcurl, so only the DNS cache and TLS sessions are shared. At most
// `kIdleHandles` handles wait in the pool, each with at most
// `kConnectionsPerHandle` connections; a handle returned to a full pool is
// closed.
struct Client::Pool {
  Timeouts timeouts;
  Trust trust;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  struct Handle {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;  // holds the handle's connections between requests
  };
  std::mutex idle_mutex;
  std::vector<Handle> idle;  // most recently returned last

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Handles first: each still refers to the share handle.
    for (const Handle& h : idle) close(h);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void close(const Handle& h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  }

  // Lock callbacks of the share handle. libcurl asks for one lock per kind
  // of shared data, never nested for the same kind.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Pool*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // A handle of the pool or a new one; none when libcurl cannot make one.
  std::optional<Handle> take() {
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        const Handle h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    const Handle h{curl_easy_init(), curl_multi_init()};
    if (h.easy == nullptr || h.multi == nullptr ||
        curl_easy_setopt(h.easy, CURLOPT_SHARE, share) != CURLE_OK ||
        curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, kConnectionsPerHandle) != CURLM_OK) {
      close(h);
      return std::nullopt;
    }
    return h;
  }

  // Gives a handle back with its connections. A transfer that failed has
  // already had libcurl close a connection it could not trust.
  void give_back(const Handle& h) {
    // Forgets the request's options (and pointers into the caller's
    // memory); connections, the share and the caches stay.
    curl_easy_reset(h.easy);
    {
      std::lock_guard guard(idle_mutex);
      if (idle.size() < kIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    close(h);
  }

  // A handle taken for one request, given back when the request ends.
  class Lease {
   public:
    explicit Lease(Pool& pool) : pool_(pool), h_(pool.take()) {}
    ~Lease() {
      if (h_) pool_.give_back(*h_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    const Handle* get() const { return h_ ? &*h_ : nullptr; }

   private:
    Pool& pool_;
    std::optional<Handle> h_;
  };
};

Result<Client, std::string> Client::create(Timeouts timeouts, Trust trust) {
  std::call_once(g_curl_init, [] { g_curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init_result != CURLE_OK)
    return err(std::string(curl_easy_strerror(g_curl_init_result)));

  auto pool = std::make_shared<Pool>();
  pool->timeouts = timeouts;
  pool->trust = std::move(trust);
  pool->share = curl_share_init();
  if (pool->share == nullptr) return err(std::string("cannot create a connection pool"));
  CURLSHcode rc = curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &Pool::lock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  if (rc == CURLSHE_OK) rc = curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());
  if (rc == CURLSHE_OK) rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  if (rc == CURLSHE_OK)
    rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (rc != CURLSHE_OK) return err(std::string(curl_share_strerror(rc)));
  return Client(std::move(pool));
}

const Timeouts& Client::timeouts() const { return pool_->timeouts; }

Result<Response, std::string> Client::send(const Request& request) const {
  if (cancelled()) return err(std::string(kCancelledText));
  if (InterruptScope::interrupted()) return err(std::string(kInterruptedText));
  Duration total = pool_->timeouts.total;
  if (t_deadline) {
    const auto left = *t_deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return err(std::string("no time left for the request"));
    // Rounded up so that a cut-off exchange ends at or after the deadline,
    // never just before it: callers tell a cut-off from a failure that way.
    const auto bound =
        std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
    if (bound < total) total = bound;
  }

  for (const auto& hd : request.headers) {
    if (auto fault = header_fault(hd)) return err(std::move(*fault));
  }

  const Pool::Lease lease(*pool_);
  if (lease.get() == nullptr) return err(std::string("cannot create a request"));
  CURL* h = lease.get()->easy;

  HeaderList headers;
  // An empty value removes a header that libcurl would otherwise add.
  bool ok = headers.add("Expect:");
  for (const auto& hd : request.headers) ok = ok && headers.add(hd.name + ": " + hd.value);
  if (request.method == Method::Post && !has_header(request, "Content-Type")) {
    ok = ok && headers.add("Content-Type:");
  }
  if (!ok) return err(std::string("out of memory"));

  Transfer t;
  t.read_timeout = pool_->timeouts.read;
  t.max_body = request.max_body_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  if (!pool_->trust.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, pool_->trust.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(pool_->timeouts.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(total));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == Method::Post) {
    const std::string_view body = request.body.value_or(std::string_view{});
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  const auto performed = perform(h, lease.get()->multi, t);
  if (t.cancelled) return err(std::string(kCancelledText));
  if (t.interrupted) return err(std::string(kInterruptedText));
  if (!performed) return err(performed.error());
  const CURLcode rc = *performed;
  if (rc != CURLE_OK) {
    if (t.too_large) return err("response body larger than " + size_text(t.max_body));
    if (t.read_timed_out) {
      return err(
          "no data from the server for " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::milliseconds>(t.read_timeout).count()) +
          " ms");
    }
    std::string text =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return err(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response{static_cast<uint16_t>(status), std::move(t.body), {}, {}};
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
      content_type != nullptr) {
    response.content_type = content_type;
  }
  if (status >= 300 && status <= 399) {
    // Known to libcurl whether or not it follows it.
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
      response.location = location;
    }
  }
  return response;
}

}  // namespace tlw::http
