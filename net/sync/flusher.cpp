#include "net/sync/flusher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "base/url.hpp"

namespace tlw::flusher {

StatusClass classify(uint16_t status) {
  if (status == 401) return StatusClass::Unauthorized;
  if (status == 0 || status == 1 || status == 408 || status == 429 || status >= 500) {
    return StatusClass::RetryLater;
  }
  return StatusClass::Rejected;
}

bool counts_attempt(uint16_t status) { return status == 408 || status >= 500; }

Duration backoff_delay(uint32_t failures, double jitter) {
  const uint32_t k = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  double j = jitter;
  if (!(j >= 0.0)) j = 0.0;  // NaN too
  if (j > 1.0) j = 1.0;
  const double secs = std::min(5.0 * std::ldexp(1.0, static_cast<int>(k)) * (j + 0.5), 900.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

double random_unit() {
  const std::string id = uuid::v4();
  uint64_t bits = 0;
  int digits = 0;
  for (const char c : id) {
    if (digits == 16) break;
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // hyphen
    }
    bits = (bits << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  return std::ldexp(static_cast<double>(bits), -64);
}

std::string iso(UtcTime t) { return time::rfc3339_millis(t); }

std::string stop_path(std::string_view server_id) {
  return std::string(kSessionsPath) + "/" + url::encode_path_segment(server_id) + ":stop";
}

std::string batch_body(const std::vector<const PendingItem*>& items, std::string_view server_session_id) {
  json::Value list = json::Value::array();
  for (const PendingItem* item : items) list.push_back(item->payload);
  json::Value body = json::Value::object();
  body["items"] = std::move(list);
  body["session_id"] = std::string(server_session_id);
  return json::compact(body);
}

std::string refusal_text(const ApiError& e) { return std::to_string(e.status) + ": " + e.message; }

std::timed_mutex& pass_mutex() {
  static std::timed_mutex m;
  return m;
}

namespace {

std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

// "/a/b/" and "/a/./b" name the directory "/a/b" too.
std::filesystem::path normal_dir(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

Result<std::vector<uint8_t>, std::string> read_screenshot(const std::filesystem::path& dir,
                                                          std::string_view stored_path) {
  const std::filesystem::path path{std::string(stored_path)};
  const auto name = path.filename();
  // The store keeps the path's text with invalid UTF-8 replaced, so a data
  // directory whose name is not UTF-8 is only recognised as text, and the
  // file is opened inside `dir` itself.
  if (stored_path.empty() || name.empty() || name == "." || name == ".." ||
      text::decode_lossy(normal_dir(path.parent_path()).native()) !=
          text::decode_lossy(normal_dir(dir).native())) {
    return err(std::string("not inside the screenshot directory"));
  }

  const auto file = dir / name;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(system_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));

  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

std::string file_name_of(std::string_view stored_path) {
  const std::filesystem::path path{std::string(stored_path)};
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return text::decode_lossy(name.native());
}

}  // namespace tlw::flusher
