#include "platform/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::lock {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Alive: present and not a zombie (a killed orphan stays a zombie until
// whatever adopted it reaps it, which is not ours to wait for).
bool process_exists(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// A loginctl stand-in first on PATH: it records its arguments and answers
// what FAKE_LOGINCTL asks for.
class FakeLoginctl : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto script = dir_.write("bin/loginctl", R"(#!/bin/sh
dir=$(dirname "$0")/..
printf '%s\n' "$@" > "$dir/args"
case "$FAKE_LOGINCTL" in
  yes) printf 'yes\n' ;;
  no) printf '  no \n' ;;
  yes-failing) printf 'yes\n'; exit 1 ;;
  empty) ;;
  other) printf 'maybe\n' ;;
  upper) printf 'YES\n' ;;
  hang)
    sleep 60 &
    echo $! > "$dir/grandchild"
    echo $$ > "$dir/child"
    printf 'yes\n'
    wait ;;
esac
)");
    ::chmod(script.c_str(), 0755);
    path_ = std::make_unique<test::ScopedEnv>("PATH",
                                              ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str());
  }

  std::vector<std::string> args() const {
    std::vector<std::string> out;
    std::istringstream in(read_text(dir_ / "args"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ScopedEnv> path_;
};

struct AnswerCase {
  const char* fake;
  LockState expected;
};

TEST_F(FakeLoginctl, MapsTheLockedHint) {
  test::ScopedEnv session("XDG_SESSION_ID", nullptr);
  for (const auto& c :
       {AnswerCase{"yes", LockState::Locked}, AnswerCase{"no", LockState::Unlocked},
        AnswerCase{"yes-failing", LockState::Locked}, AnswerCase{"empty", LockState::Unknown},
        AnswerCase{"other", LockState::Unknown}, AnswerCase{"upper", LockState::Unknown}}) {
    test::ScopedEnv answer("FAKE_LOGINCTL", c.fake);
    EXPECT_EQ(state(), c.expected) << c.fake;
  }
}

TEST_F(FakeLoginctl, AsksForTheSessionOfXdgSessionIdElseSelf) {
  test::ScopedEnv answer("FAKE_LOGINCTL", "no");
  {
    test::ScopedEnv session("XDG_SESSION_ID", nullptr);
    EXPECT_EQ(state(), LockState::Unlocked);
    EXPECT_EQ(args(),
              (std::vector<std::string>{"show-session", "self", "-p", "LockedHint", "--value"}));
  }
  {
    test::ScopedEnv session("XDG_SESSION_ID", "4");
    EXPECT_EQ(state(), LockState::Unlocked);
    EXPECT_EQ(args(),
              (std::vector<std::string>{"show-session", "4", "-p", "LockedHint", "--value"}));
  }
  {
    // Passed as given, as one argument: no shell sees it.
    test::ScopedEnv session("XDG_SESSION_ID", "4; touch pwned");
    EXPECT_EQ(state(), LockState::Unlocked);
    EXPECT_EQ(args()[1], "4; touch pwned");
    EXPECT_FALSE(std::filesystem::exists("pwned"));
  }
  {
    test::ScopedEnv session("XDG_SESSION_ID", "");
    EXPECT_EQ(session_argument(), "");
  }
  {
    test::ScopedEnv session("XDG_SESSION_ID", "\xff\xfe");
    EXPECT_EQ(session_argument(), "self");
  }
}

TEST_F(FakeLoginctl, AHungLoginctlIsUnknownAndKilled) {
  test::ScopedEnv answer("FAKE_LOGINCTL", "hang");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(state(), LockState::Unknown) << "an answer that never ends is no answer";
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  const pid_t child = std::stoi(read_text(dir_ / "child"));
  const pid_t grandchild = std::stoi(read_text(dir_ / "grandchild"));
  EXPECT_FALSE(process_exists(child));
  // The grandchild is killed with it; reparented, it may take a moment to go.
  for (int i = 0; i < 3000 && process_exists(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(process_exists(grandchild));
}

TEST_F(FakeLoginctl, AMissingLoginctlIsUnknown) {
  test::ScopedEnv path("PATH", dir_.path().c_str());  // no loginctl there
  EXPECT_EQ(state(), LockState::Unknown);
}

TEST(LockAnswer, ParsesTrimmedYesAndNoOnly) {
  EXPECT_EQ(parse_answer("yes\n"), LockState::Locked);
  EXPECT_EQ(parse_answer("\t no \r\n"), LockState::Unlocked);
  EXPECT_EQ(parse_answer(""), LockState::Unknown);
  EXPECT_EQ(parse_answer("yes\nno\n"), LockState::Unknown);
  EXPECT_EQ(parse_answer("ye\xffs"), LockState::Unknown);
}

TEST(RunCommand, CollectsOutputAndKeepsOurDescriptorsToItself) {
  // A descriptor of ours that is not marked close-on-exec must still not
  // reach the child.
  const int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 3);
  const std::string probe =
      "test -e /proc/$$/fd/" + std::to_string(ours) + " && echo leaked || echo clean";
  const auto out = run_command({"/bin/sh", "-c", probe}, std::chrono::seconds(20));
  ::close(ours);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "clean\n");
  EXPECT_FALSE(run_command({"/nonexistent/program"}, std::chrono::seconds(5)).has_value());
  EXPECT_FALSE(run_command({}, std::chrono::seconds(5)).has_value());
}

}  // namespace
}  // namespace tlw::platform::lock
