#include "platform/lock.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "tests/support/eventually.hpp"
#include "tests/support/fake_logind.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::lock {
namespace {

using namespace std::chrono_literals;
using test::FakeLogind;
using test::ScopedEnv;

// A private bus with a stand-in logind: session "4" unlocked, "c7" locked
// and the caller's own.
class LogindLock : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.start()) GTEST_SKIP() << "no private bus for the lock tests: " << bus_.failure();
    start_logind();
  }

  void start_logind() {
    logind_ = std::make_unique<FakeLogind>(bus_.address());
    logind_->add_session("4", false);
    logind_->add_session("c7", true);
    logind_->set_self("c7");
    ASSERT_TRUE(logind_->start()) << "the stand-in logind could not take its name";
  }

  Reader::Options on_bus(Duration timeout = kTimeout) const {
    return Reader::Options{bus_.address(), timeout, kRetryPause};
  }

  test::PrivateBus bus_;
  std::unique_ptr<FakeLogind> logind_;
  ScopedEnv no_session_{"XDG_SESSION_ID", nullptr};
};

struct SessionCase {
  const char* xdg_session_id;  // nullptr: unset
  const char* asked;
  LockState expected;
};

TEST_F(LogindLock, AsksForXdgSessionIdElseTheCallersOwnSession) {
  Reader reader(on_bus());
  for (const auto& c :
       {SessionCase{nullptr, "self", LockState::Locked}, SessionCase{"4", "4", LockState::Unlocked},
        SessionCase{"c7", "c7", LockState::Locked},
        SessionCase{"", "", LockState::Locked},  // logind's own word for self
        SessionCase{"\xff\xfe", "self", LockState::Locked},
        SessionCase{"99", "99", LockState::Unknown}}) {
    ScopedEnv session("XDG_SESSION_ID", c.xdg_session_id);
    EXPECT_EQ(reader.state(), c.expected) << (c.xdg_session_id ? c.xdg_session_id : "unset");
    ASSERT_FALSE(logind_->asked().empty());
    EXPECT_EQ(logind_->asked().back(), c.asked);
  }
}

TEST_F(LogindLock, FollowsTheHintAsItChanges) {
  ScopedEnv session("XDG_SESSION_ID", "4");
  Reader reader(on_bus());
  EXPECT_EQ(reader.state(), LockState::Unlocked);
  logind_->set_locked("4", true);
  EXPECT_EQ(reader.state(), LockState::Locked);
  logind_->set_locked("4", false);
  EXPECT_EQ(reader.state(), LockState::Unlocked);
  // The session's path is asked for once, not every second.
  EXPECT_EQ(logind_->asked(), std::vector<std::string>{"4"});
}

TEST_F(LogindLock, NoSessionIsUnknown) {
  Reader reader(on_bus());
  logind_->set_self(std::nullopt);
  EXPECT_EQ(reader.state(), LockState::Unknown) << "the caller belongs to no session";

  ScopedEnv session("XDG_SESSION_ID", "c7");
  EXPECT_EQ(reader.state(), LockState::Locked);
  logind_->end_session("c7");
  EXPECT_EQ(reader.state(), LockState::Unknown) << "a session that ended has no hint";
  EXPECT_EQ(reader.state(), LockState::Unknown);
  EXPECT_EQ(logind_->asked(), (std::vector<std::string>{"self", "c7", "c7"}))
      << "after a failed read the session is looked up again";
}

TEST_F(LogindLock, NoLogindOrNoBusIsUnknown) {
  logind_->stop();
  Reader without_logind(on_bus());
  EXPECT_EQ(without_logind.state(), LockState::Unknown);

  test::TempDir dir;
  Reader without_bus(Reader::Options{"unix:path=" + (dir / "absent").string(), kTimeout, 0s});
  EXPECT_EQ(without_bus.state(), LockState::Unknown);
  EXPECT_EQ(without_bus.state(), LockState::Unknown);
}

TEST_F(LogindLock, TheSystemBusIsFoundThroughItsEnvironmentVariable) {
  {
    ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str());
    Reader reader;
    EXPECT_EQ(reader.state(), LockState::Locked);
    EXPECT_EQ(state(), LockState::Locked) << "the process-wide reader";
  }
  test::TempDir dir;
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS",
                       ("unix:path=" + (dir / "absent").string()).c_str());
  Reader reader;
  EXPECT_EQ(reader.state(), LockState::Unknown);
}

TEST_F(LogindLock, AnUnansweredCallIsUnknownWithinTheBound) {
  for (const auto hang : {FakeLogind::Hang::GetSession, FakeLogind::Hang::Properties}) {
    Reader reader(on_bus(300ms));
    logind_->set_hang(hang);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.state(), LockState::Unknown);
    // Far below the bus library's own default of 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    logind_->set_hang(FakeLogind::Hang::None);
    // On a busy machine the connection may still be on its way after the
    // bound; it is then taken up by a later reading.
    EXPECT_TRUE(test::eventually([&] { return reader.state() == LockState::Locked; }))
        << "the connection stays usable";
  }
}

TEST_F(LogindLock, ABusThatNeverAnswersHoldsNobodyPastTheBound) {
  // A socket that takes connections but never speaks: the connection's
  // authentication waits for ever.
  test::TempDir dir;
  const auto path = dir / "mute";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  {
    // A reading that waits for the attempt waits to its bound and no less:
    // the bound is wide enough that a reading that does not wait ends
    // well before it on any machine.
    constexpr auto kBound = 3s;
    Reader reader(Reader::Options{"unix:path=" + path.string(), kBound, 0s});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.state(), LockState::Unknown);
    // Far below the bus library's own default of 25 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    // The attempt still hangs: the next reading does not wait for it again,
    // so it ends before its bound runs out.
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.state(), LockState::Unknown);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound) << "it waited out its bound";
  }  // and going away ends the hanging attempt
  ::close(listener);
}

TEST_F(LogindLock, ReconnectsWhenTheBusComesBack) {
  Reader reader(Reader::Options{bus_.address(), kTimeout, 0s});
  ASSERT_EQ(reader.state(), LockState::Locked);
  logind_.reset();
  bus_.stop();
  EXPECT_EQ(reader.state(), LockState::Unknown);
  ASSERT_TRUE(bus_.start()) << bus_.failure();
  start_logind();
  EXPECT_TRUE(test::eventually([&] { return reader.state() == LockState::Locked; }));
}

TEST_F(LogindLock, AfterAFailedConnectionTheNextAttemptWaitsItsPause) {
  bus_.stop();
  logind_.reset();
  // A bound far above the usual one: the attempt must have failed before
  // the bus comes back, also when a busy machine is slow to run it.
  Reader reader(Reader::Options{bus_.address(), 60s, 1h});
  EXPECT_EQ(reader.state(), LockState::Unknown);
  ASSERT_TRUE(bus_.start()) << bus_.failure();
  start_logind();
  EXPECT_EQ(reader.state(), LockState::Unknown) << "no new attempt every second";
}

}  // namespace
}  // namespace tlw::platform::lock
