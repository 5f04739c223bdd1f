#include "platform/input.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform {
namespace {

input_event ev(uint16_t type, uint16_t code, int32_t value) {
  input_event e{};
  e.type = type;
  e.code = code;
  e.value = value;
  return e;
}
input_event syn() { return ev(EV_SYN, SYN_REPORT, 0); }
input_event press(uint16_t code) { return ev(EV_KEY, code, 1); }

// A fake device: a pipe whose read end the monitor reads like an evdev node.
class FakeDevice {
 public:
  explicit FakeDevice(std::string path) : path_(std::move(path)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
  }
  ~FakeDevice() { close_writer(); }

  InputDevice device() {
    InputDevice d{path_, read_};
    read_ = -1;
    return d;
  }
  void send(const std::vector<input_event>& events) {
    send_bytes(events.data(), events.size() * sizeof(input_event));
  }
  void send_bytes(const void* data, size_t size) {
    ASSERT_EQ(::write(write_, data, size), static_cast<ssize_t>(size));
  }
  // Ends the stream: the reader sees the end of input and stops.
  void close_writer() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }

 private:
  std::string path_;
  int read_ = -1;
  int write_ = -1;
};

size_t stopped_count(const test::LogCapture& log) {
  return log.find("[Input] event=device_stopped").size();
}

// Waits until every reader has consumed its stream and stopped.
void wait_stopped(const test::LogCapture& log, size_t readers) {
  ASSERT_TRUE(test::eventually([&] { return stopped_count(log) == readers; }));
}

TEST(InputMonitor, ClassifiesPressesButtonsWheelsAndMotion) {
  test::LogCapture log;
  FakeDevice dev("/dev/input/event7");
  auto monitor = InputMonitor::start_readers({dev.device()});
  EXPECT_TRUE(monitor.is_running());

  dev.send({
      // A key held down: one press, auto-repeats and the release are not presses.
      press(KEY_A),
      syn(),
      ev(EV_KEY, KEY_A, 2),
      ev(EV_KEY, KEY_A, 2),
      syn(),
      ev(EV_KEY, KEY_A, 0),
      syn(),
      // The button range is 256..351: its ends are clicks, its neighbours keys.
      press(255),
      press(256),
      press(BTN_LEFT),
      press(BTN_RIGHT),
      press(BTN_MIDDLE),
      press(351),
      press(352),
      syn(),
      ev(EV_KEY, BTN_LEFT, 0),
      syn(),
      // One wheel notch with its high-resolution companion: a scroll and a move.
      ev(EV_REL, REL_WHEEL, 1),
      ev(EV_REL, REL_WHEEL_HI_RES, 120),
      syn(),
      ev(EV_REL, REL_HWHEEL, -1),
      ev(EV_REL, REL_HWHEEL_HI_RES, -120),
      syn(),
      // Motion on both axes, whatever the value.
      ev(EV_REL, REL_X, 3),
      ev(EV_REL, REL_Y, 0),
      syn(),
      // Other event types are not activity.
      ev(EV_ABS, ABS_X, 100),
      ev(EV_MSC, MSC_SCAN, 30),
      ev(EV_LED, LED_CAPSL, 1),
      syn(),
  });
  dev.close_writer();
  wait_stopped(log, 1);

  const InputCounts counts = monitor.take_counts();
  EXPECT_EQ(counts.keys, 3u);    // KEY_A, 255, 352
  EXPECT_EQ(counts.clicks, 5u);  // 256, left, right, middle, 351
  EXPECT_EQ(counts.scrolls, 2u);
  EXPECT_EQ(counts.moves, 4u);  // two high-resolution wheel events, X, Y
  EXPECT_FALSE(counts.position.has_value());
  EXPECT_FALSE(monitor.take_key_flood());

  const InputCounts again = monitor.take_counts();
  EXPECT_EQ(again.keys + again.clicks + again.scrolls + again.moves, 0u);

  const auto stopped = log.find("[Input] event=device_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, log::Level::Warn);
  EXPECT_EQ(stopped[0].field("device"), "/dev/input/event7");
  EXPECT_EQ(stopped[0].field("error"), "end of input");
  EXPECT_TRUE(monitor.is_running()) << "a stopped device does not clear the running flag";
}

TEST(InputMonitor, SkipsTheTornFrameAfterDroppedEvents) {
  test::LogCapture log;
  FakeDevice dev("/dev/input/event1");
  auto monitor = InputMonitor::start_readers({dev.device()});
  dev.send({
      press(KEY_B),
      syn(),
      // The kernel's queue overflowed: what follows up to the next report is
      // unreliable and must not be counted.
      ev(EV_SYN, SYN_DROPPED, 0),
      press(KEY_C),
      press(BTN_LEFT),
      ev(EV_REL, REL_X, 1),
      ev(EV_REL, REL_WHEEL, 1),
      syn(),
      press(KEY_D),
      ev(EV_REL, REL_Y, 1),
      syn(),
  });
  dev.close_writer();
  wait_stopped(log, 1);
  const InputCounts counts = monitor.take_counts();
  EXPECT_EQ(counts.keys, 2u);
  EXPECT_EQ(counts.clicks, 0u);
  EXPECT_EQ(counts.scrolls, 0u);
  EXPECT_EQ(counts.moves, 1u);
}

TEST(InputMonitor, ReassemblesRecordsSplitAcrossReads) {
  test::LogCapture log;
  FakeDevice dev("/dev/input/event2");
  auto monitor = InputMonitor::start_readers({dev.device()});
  const std::vector<input_event> events = {press(KEY_E), syn(), press(BTN_LEFT), syn()};
  const auto* bytes = reinterpret_cast<const char*>(events.data());
  const size_t total = events.size() * sizeof(input_event);
  const size_t cut = sizeof(input_event) / 2;
  dev.send_bytes(bytes, cut);
  // Let the reader see the first half on its own before the rest arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dev.send_bytes(bytes + cut, total - cut);
  dev.close_writer();
  wait_stopped(log, 1);
  const InputCounts counts = monitor.take_counts();
  EXPECT_EQ(counts.keys, 1u);
  EXPECT_EQ(counts.clicks, 1u);
}

TEST(InputMonitor, CountsWhileDrainingWithoutLosingAny) {
  test::LogCapture log;
  FakeDevice dev("/dev/input/event3");
  auto monitor = InputMonitor::start_readers({dev.device()});
  constexpr int kFrames = 2000;
  uint64_t moves = 0;
  std::thread writer([&] {
    for (int i = 0; i < kFrames; ++i) dev.send({ev(EV_REL, REL_X, 1), syn()});
    dev.close_writer();
  });
  // Drain concurrently: every increment lands in exactly one drain.
  while (stopped_count(log) == 0) moves += monitor.take_counts().moves;
  writer.join();
  moves += monitor.take_counts().moves;
  EXPECT_EQ(moves, static_cast<uint64_t>(kFrames));
}

std::vector<input_event> presses(uint16_t first_code, int n, bool same_key) {
  std::vector<input_event> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(press(static_cast<uint16_t>(same_key ? first_code : first_code + i)));
    out.push_back(syn());
  }
  return out;
}

struct FloodCase {
  const char* name;
  int presses;
  bool same_key;
  bool flood;
};

class KeyFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(KeyFlood, JudgesTheLastFiveSeconds) {
  const FloodCase& c = GetParam();
  test::LogCapture log;
  FakeDevice dev("/dev/input/event4");
  auto monitor = InputMonitor::start_readers({dev.device()});
  // Codes from 1 up stay below the button range for up to 255 distinct keys.
  dev.send(presses(1, c.presses, c.same_key));
  dev.close_writer();
  wait_stopped(log, 1);
  EXPECT_EQ(monitor.take_counts().keys, static_cast<uint32_t>(c.presses));
  EXPECT_EQ(monitor.take_key_flood(), c.flood);
  EXPECT_FALSE(monitor.take_key_flood())
      << "a flood is reported once until the detector sees it again";
}

INSTANTIATE_TEST_SUITE_P(Input, KeyFlood,
                         ::testing::Values(FloodCase{"DistinctKeys129", 129, false, false},
                                           FloodCase{"DistinctKeys130", 130, false, true},
                                           FloodCase{"OneKey99", 99, true, false},
                                           FloodCase{"OneKey100", 100, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InputMonitor, JudgesFloodsOverAllKeyboardsTogether) {
  test::LogCapture log;
  FakeDevice first("/dev/input/event5");
  FakeDevice second("/dev/input/event6");
  auto monitor = InputMonitor::start_readers({first.device(), second.device()});
  // 65 presses each: neither keyboard floods alone, both together do.
  first.send(presses(1, 65, false));
  second.send(presses(100, 65, false));
  first.close_writer();
  second.close_writer();
  wait_stopped(log, 2);
  EXPECT_EQ(monitor.take_counts().keys, 130u);
  EXPECT_TRUE(monitor.take_key_flood());
  EXPECT_FALSE(monitor.take_key_flood());
}

TEST(InputMonitor, AReadErrorEndsOnlyThatReader) {
  test::LogCapture log;
  test::TempDir dir;
  // Reading a directory fails at once with a real error.
  const int broken = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(broken, 0);
  FakeDevice good("/dev/input/event9");
  auto monitor =
      InputMonitor::start_readers({InputDevice{"/dev/input/event8", broken}, good.device()});
  ASSERT_TRUE(test::eventually([&] { return stopped_count(log) == 1; }));
  const auto stopped = log.find("[Input] event=device_stopped");
  EXPECT_EQ(stopped[0].field("device"), "/dev/input/event8");
  EXPECT_EQ(stopped[0].field("error"), std::strerror(EISDIR));

  good.send({press(KEY_F), syn()});
  ASSERT_TRUE(test::eventually([&] { return monitor.take_counts().keys == 1; }));
  EXPECT_TRUE(monitor.is_running());
  good.close_writer();
  wait_stopped(log, 2);
}

TEST(InputMonitor, WarnsWithTheFixWhenNoDeviceCanBeRead) {
  test::LogCapture log;
  test::TempDir dir;
  // Nodes that are not input devices, and names that are not event nodes.
  dir.write("event0", "not a device");
  dir.write("event12", "");
  dir.write("mouse0", "");
  dir.write("eventX", "");
  auto monitor = InputMonitor::start_in(dir.path());
  EXPECT_FALSE(monitor.is_running());
  const InputCounts counts = monitor.take_counts();
  EXPECT_EQ(counts.keys + counts.clicks + counts.scrolls + counts.moves, 0u);
  EXPECT_FALSE(counts.position.has_value());
  EXPECT_FALSE(monitor.take_key_flood());

  const auto warnings = log.find(input::kNoDevicesMessage);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(input::kNoDevicesMessage.size(), 75u);
  EXPECT_EQ(input::kNoDevicesMessage,
            R"([Input] event=no_devices hint="sudo usermod -aG input $USER, then re-login")");
}

TEST(InputMonitor, AMissingInputDirectoryIsNoDevice) {
  test::LogCapture log;
  auto monitor = InputMonitor::start_in("/nonexistent/input");
  EXPECT_FALSE(monitor.is_running());
  EXPECT_EQ(log.find(input::kNoDevicesMessage).size(), 1u);
}

}  // namespace
}  // namespace tlw::platform
