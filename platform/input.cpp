#include "platform/input.hpp"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.hpp"
#include "core/anticheat.hpp"

namespace tlw::platform {
namespace {

constexpr std::string_view kTarget = "tlw::platform::input";

// The kernel's button range: mouse, joystick, gamepad and digitiser buttons
// (BTN_MISC up to the end of the BTN_DIGI block).
constexpr uint16_t kFirstButton = 256;
constexpr uint16_t kLastButton = 351;

constexpr uint16_t kWheelHorizontal = 6;  // REL_HWHEEL
constexpr uint16_t kWheelVertical = 8;    // REL_WHEEL

struct FloodGuard {
  std::mutex mutex;
  KeyFloodDetector detector;
};

struct Shared {
  std::shared_ptr<Counters> counters;
  std::shared_ptr<FloodGuard> flood;
  std::chrono::steady_clock::time_point origin;  // key-sample times count from here
};

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Turns one device's events into counts. After SYN_DROPPED the kernel's
// queue overflowed: the rest of that frame is unreliable and is skipped up to
// and including the next SYN_REPORT, so nothing is counted from a torn frame.
class Classifier {
 public:
  explicit Classifier(const Shared& shared) : shared_(shared) {}

  void handle(const input_event& ev) {
    if (ev.type == EV_SYN) {
      if (ev.code == SYN_DROPPED) dropping_ = true;
      if (ev.code == SYN_REPORT) dropping_ = false;
      return;
    }
    if (dropping_) return;
    if (ev.type == EV_KEY) on_key(ev.code, ev.value);
    if (ev.type == EV_REL) on_rel(ev.code);
  }

 private:
  void on_key(uint16_t code, int32_t value) {
    if (value != 1) return;  // releases (0) and auto-repeats (2) are not presses
    Counters& c = *shared_.counters;
    if (code >= kFirstButton && code <= kLastButton) {
      c.clicks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    c.keys.fetch_add(1, std::memory_order_relaxed);

    std::array<char, 8> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), code);
    FloodGuard& guard = *shared_.flood;
    std::lock_guard lock(guard.mutex);
    // Read the time under the lock so that sample times never decrease along
    // the detector's queue, whichever reader gets there first.
    const auto at =
        std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - shared_.origin);
    if (guard.detector.record_press(std::string(digits.data(), written.ptr), at))
      c.key_flood.store(true);
  }

  void on_rel(uint16_t code) {
    Counters& c = *shared_.counters;
    if (code == kWheelHorizontal || code == kWheelVertical) {
      c.scrolls.fetch_add(1, std::memory_order_relaxed);
    } else {
      // Motion on any axis, and also the high-resolution wheel codes, which
      // come alongside the classic wheel steps.
      c.moves.fetch_add(1, std::memory_order_relaxed);
    }
  }

  const Shared& shared_;
  bool dropping_ = false;
};

// Reads until the device fails (unplugged, access revoked, end of stream).
// Reads are whole records on an evdev node; a pipe may split them, so a
// partial record waits for its remaining bytes.
std::string read_until_failure(int fd, Classifier& classifier) {
  std::array<input_event, 64> buffer{};
  auto* bytes = reinterpret_cast<char*>(buffer.data());
  size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(fd, bytes + have, sizeof(buffer) - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::system_category().message(errno);
    }
    if (n == 0) return "end of input";
    have += static_cast<size_t>(n);
    const size_t whole = have / sizeof(input_event);
    for (size_t i = 0; i < whole; ++i) classifier.handle(buffer[i]);
    const size_t rest = have % sizeof(input_event);
    std::memmove(bytes, bytes + whole * sizeof(input_event), rest);
    have = rest;
  }
}

void reader_main(UniqueFd fd, std::string path, Shared shared) {
  ::pthread_setname_np(::pthread_self(), "tlw-evdev");
  std::string error;
  try {
    Classifier classifier(shared);
    error = read_until_failure(fd.get(), classifier);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown failure";
  }
  try {
    log::warn(kTarget, "[Input] event=device_stopped", {{"device", path}, {"error", error}});
  } catch (...) {
    // Nothing is left to report it to.
  }
}

Shared make_shared_state() {
  return Shared{std::make_shared<Counters>(), std::make_shared<FloodGuard>(),
                std::chrono::steady_clock::now()};
}

void spawn_readers(const Shared& shared, std::vector<InputDevice> devices) {
  const bool any = !devices.empty();
  for (auto& device : devices) {
    UniqueFd fd(std::exchange(device.fd, -1));
    // On failure the thread's copy of the descriptor is destroyed with it,
    // which closes the device.
    try {
      std::thread(reader_main, std::move(fd), device.path, shared).detach();
    } catch (const std::exception& e) {
      log::warn(kTarget, "[Input] event=reader_spawn_failed",
                {{"device", device.path}, {"error", e.what()}});
    }
  }
  // A device whose thread could not start still counts: the flag says that
  // monitoring was started, which the warning above qualifies.
  if (any) {
    shared.counters->running.store(true);
  } else {
    log::warn(kTarget, input::kNoDevicesMessage);
  }
}

// The number of an "eventN" node, or -1.
long event_number(const std::string& name) {
  constexpr std::string_view kPrefix = "event";
  if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  long n = 0;
  const char* first = name.data() + kPrefix.size();
  const char* last = name.data() + name.size();
  const auto [ptr, ec] = std::from_chars(first, last, n);
  if (ec != std::errc() || ptr != last) return -1;
  return n;
}

// Opens a node read-only (never grabbed) and keeps it when it sends keys or
// relative motion. Nodes that cannot be opened are skipped without a word:
// lacking access is the common case and is reported once, as no_devices.
std::optional<InputDevice> open_device(const std::filesystem::path& path) {
  // O_NONBLOCK only for the open itself, so that an odd node cannot hang it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  libevdev* dev = nullptr;
  if (libevdev_new_from_fd(fd, &dev) < 0) return std::nullopt;
  const bool qualifies =
      libevdev_has_event_type(dev, EV_KEY) != 0 || libevdev_has_event_type(dev, EV_REL) != 0;
  libevdev_free(dev);
  if (!qualifies) return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return std::nullopt;
  return InputDevice{path.string(), owned.release()};
}

}  // namespace

InputMonitor InputMonitor::start() { return start_in("/dev/input"); }

InputMonitor InputMonitor::start_in(const std::filesystem::path& dir) {
  const Shared shared = make_shared_state();
  std::vector<std::pair<long, std::filesystem::path>> nodes;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const long n = event_number(it->path().filename().string());
    if (n >= 0) nodes.emplace_back(n, it->path());
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<InputDevice> devices;
  for (const auto& [n, path] : nodes) {
    if (auto device = open_device(path)) devices.push_back(std::move(*device));
  }
  spawn_readers(shared, std::move(devices));
  return InputMonitor(shared.counters);
}

InputMonitor InputMonitor::start_readers(std::vector<InputDevice> devices) {
  const Shared shared = make_shared_state();
  spawn_readers(shared, std::move(devices));
  return InputMonitor(shared.counters);
}

InputCounts InputMonitor::take_counts() {
  InputCounts counts;
  counts.keys = counters_->keys.exchange(0);
  counts.clicks = counters_->clicks.exchange(0);
  counts.scrolls = counters_->scrolls.exchange(0);
  counts.moves = counters_->moves.exchange(0);
  if (counters_->has_pointer.load()) {
    counts.position = std::make_pair(counters_->pointer_x.load(), counters_->pointer_y.load());
  }
  return counts;
}

bool InputMonitor::is_running() const { return counters_->running.load(); }

bool InputMonitor::take_key_flood() { return counters_->key_flood.exchange(false); }

}  // namespace tlw::platform
