// The agent's start-up, as the real executable does it on a virtual display
// (Xvfb) with a private session bus, against the fake service: a first
// start, where the data lives, the failures that stop it, a stored sign-in
// restored (or not), start-up hidden in the tray and a second launch.
//
// Each case starts the agent in a fresh home of its own and ends it with
// SIGTERM; its console log is what the cases read, with the files it wrote
// and the requests the fake service received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/token_pair.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::Reply;
using test::TempDir;

// Slow machines under the sanitizers need a while to start WebKit.
constexpr auto kStartTimeout = std::chrono::milliseconds(150s);

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

size_t occurrences(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One home for the agent: HOME, the XDG directories and the runtime
// directory inside a fresh folder, the display and session bus of this
// test program, the service address of the fake service.
class Home {
 public:
  explicit Home(const test::FakeService& service) {
    fs::create_directories(tmp / "home");
    fs::create_directory(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    env["HOME"] = (tmp / "home").string();
    env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
    env["XDG_CONFIG_HOME"] = (tmp / "home" / ".config").string();
    env["XDG_DATA_HOME"] = (tmp / "home" / ".local" / "share").string();
    env["XDG_CACHE_HOME"] = (tmp / "home" / ".cache").string();
    env["TLW_API_BASE_URL"] = service.base_url();
    env["TLW_LOG_TO_FILE"] = "false";
    env["NO_COLOR"] = "1";
    env["NO_AT_BRIDGE"] = "1";
    for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS",
                             "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
  }

  fs::path operator/(std::string_view name) const { return tmp / name; }
  fs::path per_user_dir() const { return tmp / "home" / ".local" / "share" / "com.corvane.tallyweave"; }
  fs::path autostart_entry() const { return tmp / "home" / ".config" / "autostart" / "Tallyweave.desktop"; }

  TempDir tmp;
  std::map<std::string, std::string> env;
};

class Agent {
 public:
  Agent(const Home& home, std::vector<std::string> args, std::string log_name = "agent.log")
      : log_(home / log_name) {
    std::vector<std::string> argv_text{TLW_AGENT_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : home.env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Agent() {
    if (pid_ > 0 && !exit_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  std::string output() const { return read_file(log_); }
  bool logged(std::string_view text, std::chrono::milliseconds timeout = kStartTimeout) {
    return eventually([&] { return output().find(text) != std::string::npos || exited(); }, timeout) &&
           output().find(text) != std::string::npos;
  }
  // Whether the process has ended (reaps it).
  bool exited() {
    if (exit_) return true;
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_.has_value();
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    eventually([&] { return exited(); }, timeout);
    return exit_;
  }
  // Asks the agent to end as the desktop does at log-out; its exit status.
  std::optional<int> stop() {
    if (!exited()) ::kill(pid_, SIGTERM);
    return wait_exit(120s);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

TokenPair sign_in_of(std::string user, bool refresh_expired = false) {
  TokenPair p;
  p.access_token = "access-" + user;
  p.refresh_token = "refresh-" + user;
  p.access_expires_at = UtcTime::from_unix(4'102'444'800);  // 2100
  p.refresh_expires_at = refresh_expired ? UtcTime::from_unix(1'000'000'000) : UtcTime::from_unix(4'102'444'800);
  p.user_id = std::move(user);
  p.tenant_id = "tenant-1";
  return p;
}

// A data directory as a previous run left it: the token file, a session
// that run did not close, and when it last ticked.
std::string leave_previous_run(const fs::path& dir, const TokenPair& pair) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  {
    std::ofstream out(dir / "auth.json", std::ios::binary);
    out << pair.to_pretty_json();
  }
  ::chmod((dir / "auth.json").c_str(), 0600);
  auto db = store::SqliteStore::open(dir).value();
  store::test::SessionSeed open;
  open.user_id = *pair.user_id;
  open.started_at = "2025-03-07T08:00:00+00:00";
  const std::string id = store::test::add_session(db, open);
  EXPECT_TRUE(db.put("tracker.last_tick", "2025-03-07T09:30:00+00:00").ok());
  return id;
}

std::string column(const fs::path& dir, const std::string& sql) {
  auto db = store::SqliteStore::open(dir).value();
  return store::test::scalar(db, sql);
}

class Startup : public ::testing::Test {
 protected:
  Startup() {
    service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
    service.on("GET", "/desktop/config", Reply::json(200, R"({"refresh_after_sec":900})"));
    service.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
    service.on("POST", "/tracker/sessions/*", Reply::json(200, "{}"));
    service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
    service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
  }
  test::FakeService service;
};

TEST_F(Startup, AFirstStartCreatesAPrivateDataDirectoryAndTheNextReusesItsDeviceId) {
  Home home(service);
  const fs::path dir = home / "new" / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  std::string device;
  {
    Agent agent(home, {});
    ASSERT_TRUE(agent.logged("[Tray] event=created")) << agent.output();
    ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
    EXPECT_EQ(agent.stop(), 0) << agent.output();
    const std::string out = agent.output();
    EXPECT_EQ(occurrences(out, "[App] event=start version=0.1.1 api=" + service.base_url()), 1u) << out;
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  }
  for (const fs::path& d : {home / "new", dir, dir / "outbox", dir / "outbox" / "screenshots"}) {
    EXPECT_EQ(mode_of(d), 0700u) << d;
  }
  EXPECT_TRUE(fs::is_regular_file(dir / "tallyweave.db"));
  device = column(dir, "SELECT value FROM kv WHERE key = 'device.id'");
  EXPECT_EQ(device.size(), 36u);
  EXPECT_EQ(service.count("GET", "/desktop/config"), 0u) << "nobody is signed in";

  Agent again(home, {}, "again.log");
  ASSERT_TRUE(again.logged("[Tray] event=created")) << again.output();
  EXPECT_EQ(again.stop(), 0) << again.output();
  EXPECT_EQ(column(dir, "SELECT value FROM kv WHERE key = 'device.id'"), device);
}

TEST_F(Startup, ABlankDataDirectoryVariableMeansThePerUserDirectory) {
  Home home(service);
  home.env["TLW_DATA_DIR"] = "  ";
  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("[Tray] event=created")) << agent.output();
  EXPECT_EQ(agent.stop(), 0) << agent.output();
  EXPECT_TRUE(fs::is_regular_file(home.per_user_dir() / "tallyweave.db"));
  EXPECT_EQ(mode_of(home.per_user_dir()), 0700u);
  EXPECT_FALSE(fs::exists(home / "  "));
}

TEST_F(Startup, StartUpStopsWithItsReasonWhenTheDataCannotBeKept) {
  struct Case {
    const char* name;
    std::function<fs::path(const Home&)> arrange;  // answers TLW_DATA_DIR
    std::string says;
  };
  const Case cases[] = {
      {"data directory under a regular file",
       [](const Home& h) {
         std::ofstream(h / "file") << "x";
         return h / "file" / "data";
       },
       "start-up failed: " + std::make_error_code(std::errc::not_a_directory).message()},
      {"the database is a directory",
       [](const Home& h) {
         fs::create_directories(h / "data" / "tallyweave.db");
         return h / "data";
       },
       "start-up failed: cannot open local store: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(service);
    home.env["TLW_DATA_DIR"] = c.arrange(home).string();
    Agent agent(home, {});
    const auto code = agent.wait_exit(kStartTimeout);
    ASSERT_TRUE(code) << agent.output();
    EXPECT_NE(*code, 0);
    const std::string out = agent.output();
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_EQ(out.find("[Tray] event=created"), std::string::npos) << out;
  }
}

TEST_F(Startup, WithoutADisplayItEndsBeforeTouchingItsData) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  home.env.erase("DISPLAY");
  home.env.erase("WAYLAND_DISPLAY");
  Agent agent(home, {});
  const auto code = agent.wait_exit(kStartTimeout);
  ASSERT_TRUE(code) << agent.output();
  EXPECT_NE(*code, 0);
  const std::string out = agent.output();
  EXPECT_NE(out.find("error while running Tallyweave desktop: cannot open the display"), std::string::npos) << out;
  EXPECT_EQ(out.find("[App] event=start"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Startup, AStoredSignInIsRestoredTheLeftOpenSessionClosedAndStartAtLoginSwitchedOn) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  const std::string left_open = leave_previous_run(dir, sign_in_of("user-1"));

  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("[Recovery] event=session_closed session=" + left_open)) << agent.output();
  // The policy loop's first fetch and the one start-up's wake-up asks for.
  ASSERT_TRUE(eventually([&] { return service.count("GET", "/desktop/config") >= 2; }, kStartTimeout));
  EXPECT_EQ(service.requests("GET", "/desktop/config")[0].header("Authorization"), "Bearer access-user-1");
  // The flush loop sends the closed session 10 s after start.
  ASSERT_TRUE(eventually([&] { return service.count("POST", "/tracker/sessions") >= 1; }, kStartTimeout))
      << agent.output();
  ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
  EXPECT_EQ(agent.stop(), 0) << agent.output();

  EXPECT_EQ(column(dir, "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE local_id = '" + left_open + "'"),
            "2025-03-07T09:30:00+00:00");
  EXPECT_EQ(column(dir, "SELECT value FROM kv WHERE key = 'settings.autostart_choice_made'"), "true");
  const std::string entry = read_file(home.autostart_entry());
  EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;
}

TEST_F(Startup, AnExpiredSignInIsNotRestored) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  const std::string left_open = leave_previous_run(dir, sign_in_of("user-1", /*refresh_expired=*/true));

  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(agent.stop(), 0) << agent.output();
  EXPECT_EQ(service.count("GET", "/desktop/config"), 0u);
  EXPECT_EQ(agent.output().find("[Recovery]"), std::string::npos);
  EXPECT_EQ(column(dir, "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE local_id = '" + left_open + "'"),
            "open");
  EXPECT_FALSE(fs::exists(home.autostart_entry()));
}

TEST_F(Startup, StartedAtLoginItStaysInTheTrayUntilASecondLaunchShowsIt) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_previous_run(dir, sign_in_of("user-1"));

  Agent agent(home, {"--autostart"});
  ASSERT_TRUE(agent.logged("[Tray] event=created")) << agent.output();
  // The loops run: the restored user's policy is fetched.
  ASSERT_TRUE(eventually([&] { return service.count("GET", "/desktop/config") >= 1; }, kStartTimeout));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.output().find("event=page_loaded"), std::string::npos) << "the window stays hidden";

  // The agent's own relaunch changes nothing.
  {
    Agent relaunch(home, {"--scheduled-restart"}, "relaunch.log");
    EXPECT_EQ(relaunch.wait_exit(60s), 0) << relaunch.output();
  }
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.output().find("event=page_loaded"), std::string::npos) << agent.output();

  // Any other launch brings the window forward.
  {
    Agent second(home, {}, "second.log");
    EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
  }
  EXPECT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
  EXPECT_EQ(agent.stop(), 0) << agent.output();
}

}  // namespace
}  // namespace tlw
