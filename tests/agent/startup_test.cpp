// The agent's start-up and end, as the real executable does them on a
// virtual display (Xvfb) with a private session bus, against the fake
// service: a first start, where the data lives, the failures that stop it
// (on the console and in an error dialog), a stored sign-in restored (or
// not), start-up hidden in the tray, a second launch on the same bus and a
// second agent on another bus, and the session closed on SIGTERM (also
// while the service holds every request). Last, a leaving on a full disk
// (or a kill minutes into one) and the next start, as the development
// service then holds the session.
//
// Each case starts the agent in a fresh home of its own and ends it with
// SIGTERM; its console log is what the cases read, with the files it wrote
// and the requests the fake service (or the development service) received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "net/http.hpp"
#include "net/token_pair.hpp"
#include "store/sqlite_store.hpp"
#include "tests/dev-service/client.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/immutable_dir.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/silent_name.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {

// Times in failure messages as the log writes them.
inline void PrintTo(const UtcTime& t, std::ostream* os) { *os << time::rfc3339_z(t); }

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::Reply;
using test::TempDir;

// Slow machines under the sanitizers need a while to start WebKit.
constexpr auto kStartTimeout = std::chrono::milliseconds(150s);

std::string read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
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

// The number a log line starting with `line` gives `key` ("sent" in
// "[App] event=signal_quit signal=15 sent=3 ..."); none without such a line.
std::optional<long> logged_number(const std::string& log, std::string_view line,
                                  std::string_view key) {
  const size_t at = log.find(line);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = std::string_view(log).substr(at, log.find('\n', at) - at);
  const size_t field = rest.find(" " + std::string(key) + "=");
  if (field == std::string_view::npos) return std::nullopt;
  return std::strtol(std::string(rest.substr(field + key.size() + 2)).c_str(), nullptr, 10);
}

// The first log line holding `text` at or after `from`: where it starts,
// the line itself and the time the agent wrote on it.
struct LogLine {
  size_t at = 0;
  std::string text;
  UtcTime time;
};
std::optional<LogLine> logged_line(const std::string& log, std::string_view text, size_t from = 0) {
  const size_t found = log.find(text, from);
  if (found == std::string::npos) return std::nullopt;
  const size_t start = log.rfind('\n', found);
  LogLine line;
  line.at = start == std::string::npos ? 0 : start + 1;
  line.text = log.substr(line.at, log.find('\n', found) - line.at);
  const auto written =
      time::parse_rfc3339(std::string_view(line.text).substr(0, line.text.find(' ')));
  if (!written) return std::nullopt;
  line.time = *written;
  return line;
}

// A command's standard output (its errors are dropped).
std::string command_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The X window of a process's error dialog, once it is shown: a visible
// window of that process titled "Tallyweave" that the window manager is
// told is a dialog.
// Stops looking once `gone` says the process has ended.
std::optional<std::string> error_dialog(pid_t pid, const std::function<bool()>& gone,
                                        std::chrono::milliseconds timeout) {
  std::optional<std::string> found;
  eventually(
      [&] {
        if (gone()) return true;
        const std::string ids = command_output("xdotool search --all --onlyvisible --pid " +
                                               std::to_string(pid) + " --name '^Tallyweave$'");
        for (size_t at = 0; at < ids.size();) {
          const size_t end = ids.find('\n', at);
          const std::string id = ids.substr(at, end - at);
          at = end == std::string::npos ? ids.size() : end + 1;
          if (id.empty()) continue;
          if (command_output("xprop -id " + id + " _NET_WM_WINDOW_TYPE")
                  .find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos) {
            found = id;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// Closes the dialog as a user does with the keyboard.
void close_dialog(const std::string& window) {
  command_output("xdotool windowfocus --sync " + window + " key --clearmodifiers Escape");
}

// A session bus of its own: what a second seat, a remote session or a
// terminal with its own bus gives the same user.
class OtherBus {
 public:
  OtherBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args{"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char c = 0;
    while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
  }
  ~OtherBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  OtherBus(const OtherBus&) = delete;
  OtherBus& operator=(const OtherBus&) = delete;

  std::string address;

 private:
  pid_t pid_ = -1;
};

// One home for the agent: HOME, the XDG directories and the runtime
// directory inside a fresh folder, the display and session bus of this
// test program, the service address of the fake service (or of another
// service).
class Home {
 public:
  explicit Home(const test::FakeService& service) : Home(service.base_url()) {}
  explicit Home(const std::string& api_base_url) {
    fs::create_directories(tmp / "home");
    fs::create_directory(tmp / "run");
    ::chmod((tmp / "run").c_str(), 0700);
    env["HOME"] = (tmp / "home").string();
    env["XDG_RUNTIME_DIR"] = (tmp / "run").string();
    env["XDG_CONFIG_HOME"] = (tmp / "home" / ".config").string();
    env["XDG_DATA_HOME"] = (tmp / "home" / ".local" / "share").string();
    env["XDG_CACHE_HOME"] = (tmp / "home" / ".cache").string();
    env["TLW_API_BASE_URL"] = api_base_url;
    env["TLW_LOG_TO_FILE"] = "false";
    env["NO_COLOR"] = "1";
    env["NO_AT_BRIDGE"] = "1";
    for (const char* keep : {"PATH", "DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
                             "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env[keep] = v;
    }
  }

  // The folder goes once the web views' helper processes have ended too:
  // one still running would make its storage folders again.
  ~Home() { (void)processes_gone(30s); }
  Home(const Home&) = delete;
  Home& operator=(const Home&) = delete;

  fs::path operator/(std::string_view name) const { return tmp / name; }
  // Whether every process started in this home has ended: the web views'
  // helper processes outlive the agent for a moment and still write to
  // their storage then.
  bool processes_gone(std::chrono::milliseconds timeout) const {
    const std::string mark = "HOME=" + (tmp / "home").string();
    return eventually(
        [&] {
          std::error_code ec;
          for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string environ_text = read_file(entry.path() / "environ");
            for (size_t at = 0; at < environ_text.size();) {
              const size_t end = environ_text.find('\0', at);
              if (environ_text.compare(at, end - at, mark) == 0) return false;
              if (end == std::string::npos) break;
              at = end + 1;
            }
          }
          return true;
        },
        timeout);
  }
  fs::path per_user_dir() const {
    return tmp / "home" / ".local" / "share" / "com.corvane.tallyweave";
  }
  fs::path autostart_entry() const {
    return tmp / "home" / ".config" / "autostart" / "Tallyweave.desktop";
  }

  TempDir tmp;
  std::map<std::string, std::string> env;
};

// The agent the cases run: the one this program was built with, or the
// program TLW_AGENT names (a Release build, an older version) to see how
// that one fares in the same cases.
std::string agent_program() {
  const char* other = std::getenv("TLW_AGENT");
  return other != nullptr && *other != '\0' ? other : TLW_AGENT_PATH;
}

class Agent {
 public:
  Agent(const Home& home, std::vector<std::string> args, std::string log_name = "agent.log")
      : log_(home / log_name) {
    std::vector<std::string> argv_text{agent_program()};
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

  pid_t pid() const { return pid_; }
  // Sends a signal unless the process has ended (and was reaped).
  void signal(int signo) {
    if (!exited()) ::kill(pid_, signo);
  }
  std::string output() const { return read_file(log_); }
  bool logged(std::string_view text, std::chrono::milliseconds timeout = kStartTimeout) {
    return eventually([&] { return output().find(text) != std::string::npos || exited(); },
                      timeout) &&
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
  p.refresh_expires_at =
      refresh_expired ? UtcTime::from_unix(1'000'000'000) : UtcTime::from_unix(4'102'444'800);
  p.user_id = std::move(user);
  p.tenant_id = "tenant-1";
  return p;
}

// A data directory as a previous run left it: the token file, a session
// that run did not close, and when it last ticked.
// A sign-in stored by an earlier run (the token file).
void leave_sign_in(const fs::path& dir, const TokenPair& pair) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  {
    std::ofstream out(dir / "auth.json", std::ios::binary);
    out << pair.to_pretty_json();
  }
  ::chmod((dir / "auth.json").c_str(), 0600);
}

std::string leave_previous_run(const fs::path& dir, const TokenPair& pair) {
  leave_sign_in(dir, pair);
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

// The answers of the organisation service that every case starts from.
void answer_as_the_service(test::FakeService& service) {
  service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
  service.on("GET", "/desktop/config", Reply::json(200, R"({"refresh_after_sec":900})"));
  service.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  service.on("POST", "/tracker/sessions/*", Reply::json(200, "{}"));
  service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
}

// The id the service gives a session: "srv-" and its create's request id,
// once `serve_own_session_ids` serves the creates.
std::string server_id_of(const test::RecordedRequest& create) {
  return "srv-" + create.header("X-Client-Request-Id").value_or("");
}

// Each session its own id at the service.
void serve_own_session_ids(test::FakeService& service) {
  service.on("POST", "/tracker/sessions", [](const test::RecordedRequest& r) {
    return Reply::json(201, R"({"id":")" + server_id_of(r) + R"("})");
  });
}

// Requests one "METHOD path" a line.
std::string listed(const std::vector<test::RecordedRequest>& requests) {
  std::string out;
  for (const auto& r : requests) out += r.method + " " + r.path + "\n";
  return out;
}

// A signal closed the session with `server_id` on a disk that took the
// close: its stop reached the service in the close's upload, under one
// request id however often it went, or the store keeps it for the next
// start. The upload has a bound (2 s), which a busy machine can use up
// before the stop went: that it went in time is no promise, that it is
// neither lost nor sent as two stops is.
void expect_end_sent_or_kept(const test::FakeService& service, const fs::path& dir,
                             const std::string& server_id) {
  std::map<std::string, std::string> stops;  // body by request id
  for (const auto& r : service.requests("POST", "/tracker/sessions/" + server_id + ":stop")) {
    const auto [it, first] = stops.emplace(r.header("X-Client-Request-Id").value_or(""), r.body);
    EXPECT_TRUE(first || it->second == r.body) << "a stop repeated with another body: " << r.body;
  }
  EXPECT_LE(stops.size(), 1u) << listed(service.requests());
  if (!stops.empty()) return;
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE server_id = '" + server_id +
                            "' AND ended_at IS NOT NULL AND stop_synced = 0"),
            "1")
      << "the end of " << server_id << " neither sent nor kept\n"
      << listed(service.requests());
}

class Startup : public ::testing::Test {
 protected:
  Startup() { answer_as_the_service(service); }

  // A policy of always-on tracking, and every record of it taken. No
  // relaunch after a quit: it would start an agent an hour after the test.
  // With `allow_user_pause`, the user may pause it.
  void serve_always_on(bool allow_user_pause = false) {
    service.on("GET", "/desktop/config",
               Reply::json(200, std::string(R"({"refresh_after_sec":900,"idle_threshold_sec":3600,)"
                                            R"("policies":{"tracking_mode":"always_on",)") +
                                    (allow_user_pause ? R"("allow_user_pause":true,)" : "") +
                                    R"("relaunch_after_quit_minutes":0}})"));
    service.on("POST", "/tracker/time-logs", Reply::json(201, "{}"));
    service.on("POST", "/tracker/activity-logs", Reply::json(201, "{}"));
    service.on("POST", "/tracker/app-usage", Reply::json(201, "{}"));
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
    EXPECT_EQ(occurrences(out, "[App] event=start version=0.1.1 api=" + service.base_url()), 1u)
        << out;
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

// A start that cannot go on: the text on the console and in a dialog, which
// holds the process until the user closes it; then exit code 1. Answers the
// console output.
std::string expect_refused_with_dialog(const Home& home, const std::vector<std::string>& says) {
  Agent agent(home, {});
  const auto dialog = error_dialog(
      agent.pid(), [&] { return agent.exited(); }, kStartTimeout);
  const std::string out = agent.output();
  EXPECT_TRUE(dialog) << "no error dialog\n" << out;
  // The first text starts the message, the others are further in it.
  for (size_t i = 0; i < says.size(); ++i) {
    const std::string text = i == 0 ? "Tallyweave: start-up failed: " + says[i] : says[i];
    EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  }
  EXPECT_EQ(out.find("[Tray] event=created"), std::string::npos) << out;
  if (!dialog) return out;
  EXPECT_FALSE(agent.exited()) << "the agent ended without waiting for the dialog";
  close_dialog(*dialog);
  EXPECT_EQ(agent.wait_exit(60s), 1) << agent.output();
  return agent.output();
}

// What a value with a line break in it could add to the console as a line
// of its own.
constexpr std::string_view kForgedLine = "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged";

// The data directory of an earlier run: a database and the lock file.
std::string leave_database(const fs::path& dir) {
  { auto db = store::SqliteStore::open(dir).value(); }
  std::ofstream(dir / "tallyweave.lock");
  return read_file(dir / "tallyweave.db");
}

TEST_F(Startup, AStartThatCannotGoOnSaysWhyOnTheConsoleAndInADialog) {
  struct Case {
    const char* name;
    // Answers the data directory; may set the environment.
    std::function<fs::path(Home&)> arrange;
    std::function<std::vector<std::string>(const fs::path& dir)> says;
  };
  const std::string not_a_dir = std::make_error_code(std::errc::not_a_directory).message();
  const Case cases[] = {
      {"a damaged database",
       [](Home& h) {
         fs::create_directories(h / "data");
         std::ofstream(h / "data" / "tallyweave.db", std::ios::binary) << std::string(4096, 'x');
         return h / "data";
       },
       [](const fs::path& dir) {
         return std::vector<std::string>{"cannot open local store " +
                                         (dir / "tallyweave.db").string() +
                                         ": file is not a database. The file is damaged."};
       }},
      {"the database is a directory",
       [](Home& h) {
         fs::create_directories(h / "data" / "tallyweave.db");
         return h / "data";
       },
       [](const fs::path& dir) {
         return std::vector<std::string>{"cannot open local store " +
                                         (dir / "tallyweave.db").string() + ": "};
       }},
      {"the data directory is a file",
       [](Home& h) {
         std::ofstream(h / "data") << "x";
         return h / "data";
       },
       [&](const fs::path& dir) {
         return std::vector<std::string>{"cannot create the data directory " + dir.string() + ": " +
                                         not_a_dir + ". A file is in the way"};
       }},
      {"the data directory is under a file",
       [](Home& h) {
         std::ofstream(h / "file") << "x";
         return h / "file" / "data";
       },
       [&](const fs::path& dir) {
         return std::vector<std::string>{"cannot create the data directory " + dir.string() + ": " +
                                         not_a_dir};
       }},
      {"an ftp service address",
       [](Home& h) {
         h.env["TLW_API_BASE_URL"] = "ftp://tester:not-for-logs@127.0.0.1:9/api/v1/";
         leave_database(h / "data");
         return h / "data";
       },
       [](const fs::path&) {
         return std::vector<std::string>{
             "the setting api.base_url (or TLW_API_BASE_URL) \"ftp://127.0.0.1:9/api/v1/\" is not "
             "an http or "
             "https address. Set it to"};
       }},
      {"a service address without a scheme",
       [](Home& h) {
         h.env["TLW_API_BASE_URL"] = "127.0.0.1:9/api/v1";
         leave_database(h / "data");
         return h / "data";
       },
       [](const fs::path&) {
         return std::vector<std::string>{
             "the setting api.base_url (or TLW_API_BASE_URL) \"127.0.0.1:9/api/v1/\" has no "
             "http:// or https:// "
             "in front"};
       }},
      {"a service address with a line break",
       [](Home& h) {
         h.env["TLW_API_BASE_URL"] = "http://a.example/\n" + std::string(kForgedLine);
         leave_database(h / "data");
         return h / "data";
       },
       [](const fs::path&) {
         return std::vector<std::string>{
             "the setting api.base_url (or TLW_API_BASE_URL) \"http://a.example/\\n" +
             std::string(kForgedLine) + "/\" is not a valid address"};
       }},
      // Not passed over for the built-in address: a raw 0x85 (NEL to a
      // reader that takes the console for Latin-1) shows escaped.
      {"a service address that is not UTF-8",
       [](Home& h) {
         h.env["TLW_API_BASE_URL"] = "http://127.0.0.1:9/\x85" + std::string(kForgedLine);
         leave_database(h / "data");
         return h / "data";
       },
       [](const fs::path&) {
         return std::vector<std::string>{
             "the setting api.base_url (or TLW_API_BASE_URL) \"http://127.0.0.1:9/\\x85" +
             std::string(kForgedLine) +
             "\" is not valid UTF-8 text. Set the environment variable TLW_API_BASE_URL to the "
             "http:// or https:// address"};
       }},
      {"a data directory whose name holds a line break",
       [](Home& h) {
         const fs::path dir = h / ("data\n" + std::string(kForgedLine));
         std::ofstream(dir) << "x";
         return dir;
       },
       [&](const fs::path& dir) {
         const std::string shown =
             (dir.parent_path() / "data\\n").string() + std::string(kForgedLine);
         return std::vector<std::string>{"cannot create the data directory " + shown + ": " +
                                         not_a_dir + ". A file is in the way: " + shown + " "};
       }},
      // A name that is not UTF-8 is a name like any other on Linux: refused
      // here for the file in the way, and shown escaped.
      {"a data directory whose name is not UTF-8",
       [](Home& h) {
         const fs::path dir = h / ("data\x85" + std::string(kForgedLine));
         std::ofstream(dir) << "x";
         return dir;
       },
       [&](const fs::path& dir) {
         const std::string shown =
             (dir.parent_path() / "data\\x85").string() + std::string(kForgedLine);
         return std::vector<std::string>{"cannot create the data directory " + shown + ": " +
                                         not_a_dir + ". A file is in the way: " + shown + " "};
       }},
      {"an ftp page address",
       [](Home& h) {
         h.env["TLW_FRONTEND_URL"] = "ftp://app.example.com/";
         return h / "data";
       },
       [](const fs::path&) {
         return std::vector<std::string>{
             "the setting frontend.url (or TLW_FRONTEND_URL) \"ftp://app.example.com/\" is not an "
             "http or https "
             "address"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home(service);
    const fs::path dir = c.arrange(home);
    home.env["TLW_DATA_DIR"] = dir.string();
    const std::string db_before = read_file(dir / "tallyweave.db");
    const std::string out = expect_refused_with_dialog(home, c.says(dir));
    // Never repaired, moved or deleted: it may hold time not sent yet.
    EXPECT_EQ(read_file(dir / "tallyweave.db"), db_before);
    EXPECT_EQ(out.find("not-for-logs"), std::string::npos) << out;
    // A value quoted in the text never starts a line of its own.
    EXPECT_FALSE(out.starts_with(kForgedLine)) << out;
    EXPECT_EQ(out.find("\n" + std::string(kForgedLine)), std::string::npos) << out;
    // Nor at a byte that is not UTF-8: the text and the log escape those.
    EXPECT_TRUE(text::is_valid_utf8(out)) << out;
  }
  EXPECT_EQ(service.count("POST", "/tracker/sessions"), 0u);
}

TEST_F(Startup, AReadOnlyDataDirectoryIsRefusedAndLeftAsItWas) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  const std::string db_before = leave_database(dir);
  // Root writes through any mode bits; an immutable directory stops it.
  test::ImmutableDir frozen(dir);
  if (!frozen.ok())
    GTEST_SKIP() << "no read-only data directory here (needs root): " << frozen.why();
  expect_refused_with_dialog(home,
                             {"cannot open local store " + (dir / "tallyweave.db").string() + ": ",
                              "Tallyweave may not write in " + dir.string()});
  frozen.release();
  EXPECT_EQ(read_file(dir / "tallyweave.db"), db_before);
}

// One agent per data directory, whatever bus it runs on and whatever becomes
// of its lock file meanwhile. The second, on a bus of its own, says so and
// touches nothing: no log line, no recovery of the first one's open session,
// nothing sent to the service. The first goes on: its session stays open
// until it ends, and its close is then written and sent. Once it is gone,
// the next start takes over, also after one killed outright.
TEST_F(Startup, ASecondAgentOnTheSameDataDirectoryUnderAnotherBusIsRefused) {
  // The second agent reaches the service through an address of its own, so
  // that what it sends is never taken for the first one's requests.
  test::FakeService second_door;
  answer_as_the_service(second_door);
  for (test::FakeService* s : {&service, &second_door}) {
    s->on("GET", "/desktop/config",
          Reply::json(200, R"({"refresh_after_sec":900,"idle_threshold_sec":3600,)"
                           R"("policies":{"tracking_mode":"always_on"}})"));
    s->on("POST", "/tracker/time-logs", Reply::json(201, "{}"));
    s->on("POST", "/tracker/activity-logs", Reply::json(201, "{}"));
    s->on("POST", "/tracker/app-usage", Reply::json(201, "{}"));
  }
  Home home(service);
  const fs::path dir = home / "data";
  const fs::path lock_file = dir / "tallyweave.lock";
  home.env["TLW_DATA_DIR"] = dir.string();
  home.env["TLW_LOG_TO_FILE"] = "true";
  leave_sign_in(dir, sign_in_of("user-1"));
  const std::string first_bus = home.env["DBUS_SESSION_BUS_ADDRESS"];
  // Always-on tracking starts by itself while the user is not idle.
  command_output("xdotool mousemove 20 20 mousemove 40 40");

  Agent first(home, {});
  ASSERT_TRUE(first.logged("[Tray] event=created")) << first.output();
  ASSERT_TRUE(first.logged("event=page_loaded window=main")) << first.output();
  ASSERT_TRUE(
      eventually([&] { return service.count("POST", "/tracker/sessions") >= 1 || first.exited(); },
                 kStartTimeout))
      << first.output();
  const auto logs_before = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir / "logs")) all += read_file(e.path());
    return all;
  };
  ASSERT_EQ(occurrences(logs_before(), "[App] event=start"), 1u);

  OtherBus other;
  ASSERT_FALSE(other.address.empty()) << "dbus-daemon did not start";
  home.env["DBUS_SESSION_BUS_ADDRESS"] = other.address;
  home.env["TLW_API_BASE_URL"] = second_door.base_url();
  const struct {
    const char* name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"the lock file kept", [] {}},
      {"the lock file deleted", [&] { fs::remove(lock_file); }},
      {"the lock file replaced",
       [&] {
         fs::remove(lock_file);
         std::ofstream{lock_file};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.meanwhile();
    const std::string out =
        expect_refused_with_dialog(home, {"Tallyweave is already running for " + dir.string() +
                                          ". Only one Tallyweave can use a data directory"});
    EXPECT_EQ(out.find("[App] event=start"), std::string::npos) << out;
    EXPECT_EQ(out.find("[Recovery]"), std::string::npos) << out;
    EXPECT_EQ(occurrences(logs_before(), "[App] event=start"), 1u)
        << "the second agent wrote into the log";
    EXPECT_EQ(listed(second_door.requests()), "") << "the service heard from the second agent";
    EXPECT_FALSE(first.exited()) << first.output();
  }
  home.env["DBUS_SESSION_BUS_ADDRESS"] = first_bus;
  home.env["TLW_API_BASE_URL"] = service.base_url();

  EXPECT_EQ(service.count("POST", "/tracker/sessions/*"), 0u)
      << "the first one's session was closed";
  EXPECT_EQ(first.stop(), 0) << first.output();
  EXPECT_EQ(service.count("POST", "/tracker/sessions/srv-1:stop"), 1u);
  EXPECT_GE(service.count("POST", "/tracker/time-logs"), 1u);
  const std::string first_out = first.output();
  for (const char* failed : {"enqueue_failed", "persist_failed", "event=dropped"}) {
    EXPECT_EQ(first_out.find(failed), std::string::npos) << failed << "\n" << first_out;
  }
  EXPECT_EQ(logs_before().find("[Recovery]"), std::string::npos);

  // Killed outright, an agent leaves the lock file behind: it blocks nobody.
  Agent next(home, {}, "next.log");
  ASSERT_TRUE(next.logged("[Tray] event=created")) << next.output();
  EXPECT_TRUE(fs::is_regular_file(lock_file));
  next.signal(SIGKILL);
  next.wait_exit(60s);
  Agent last(home, {}, "last.log");
  ASSERT_TRUE(last.logged("[Tray] event=created")) << last.output();
  EXPECT_EQ(last.stop(), 0) << last.output();
  EXPECT_TRUE(fs::is_regular_file(lock_file)) << "the lock file is never removed";
}

// A desktop session whose portal and keyring never finish starting, as when
// the portal waits for a keyring that waits to be unlocked: the bus starts
// them on request, and they never take their names. Whoever asks for one
// waits for D-Bus's 25 s call timeout; the bus itself would wait two
// minutes. Each stand-in writes its name and process id into a file when
// the bus starts it, and ends with the fixture.
class StalledDesktopBus {
 public:
  StalledDesktopBus() {
    for (const char* name : {"org.freedesktop.portal.Desktop", "org.freedesktop.secrets"}) {
      bus_.add_activatable(name, "/bin/sh -c \"echo " + std::string(name) + " $$ >> '" +
                                     started_file().string() + "'; date -u +'" + name +
                                     " %Y-%m-%dT%H:%M:%S.%NZ' >> '" + asked_file().string() +
                                     "'; exec sleep 300\"");
    }
    ok_ = bus_.start();
  }
  ~StalledDesktopBus() {
    bus_.stop();
    std::istringstream in(read_file(started_file()));
    std::string name;
    pid_t pid = 0;
    while (in >> name >> pid) ::kill(pid, SIGTERM);
  }
  StalledDesktopBus(const StalledDesktopBus&) = delete;
  StalledDesktopBus& operator=(const StalledDesktopBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return bus_.failure(); }
  std::string address() const { return bus_.address(); }
  // The names of the services the bus was asked to start, one a line.
  std::string started() const {
    std::istringstream in(read_file(started_file()));
    std::string out;
    std::string name;
    pid_t pid = 0;
    while (in >> name >> pid) out += name + "\n";
    return out;
  }
  // When the bus started the service `name`: each time someone asked for
  // it while nobody had it.
  std::vector<UtcTime> asked(std::string_view name) const {
    std::istringstream in(read_file(asked_file()));
    std::vector<UtcTime> out;
    std::string started;
    std::string at;
    while (in >> started >> at) {
      // date gives nanoseconds; the agent's log, microseconds.
      if (at.size() > 27) at = at.substr(0, 26) + "Z";
      const auto parsed = time::parse_rfc3339(at);
      if (started == name && parsed) out.push_back(*parsed);
    }
    return out;
  }

 private:
  fs::path started_file() const { return dir_ / "started"; }
  fs::path asked_file() const { return dir_ / "asked"; }

  TempDir dir_;
  test::PrivateBus bus_;
  bool ok_ = false;
};

// In a session whose portal and keyring never finish starting, a second
// agent on a data directory in use is refused before it asks that session's
// bus for either: at once, not after D-Bus's 25 s. The first agent, in such
// a session of its own, still comes up and keeps its sign-in: the keyring
// counts as none after a few seconds, and the token file serves, read at
// start and written when the sign-in is renewed.
TEST_F(Startup, AStalledPortalAndKeyringHoldNeitherTheRefusalOfASecondAgentNorTheFirstAgent) {
  service.on("POST", "/auth/refresh",
             Reply::json(200, R"({"access_token":"access-2","refresh_token":"refresh-2",)"
                              R"("access_expires_at":"2100-01-01T00:00:00Z","user_id":"user-1",)"
                              R"("tenant_id":"tenant-1"})"));
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  // Its access token has expired: the first request renews the pair.
  TokenPair stored = sign_in_of("user-1");
  stored.access_expires_at = UtcTime::from_unix(1'000'000'000);
  leave_sign_in(dir, stored);

  StalledDesktopBus first_session;
  ASSERT_TRUE(first_session.ok()) << first_session.failure();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = first_session.address();
  Agent first(home, {});
  ASSERT_TRUE(first.logged("[Tray] event=created")) << first.output();
  EXPECT_TRUE(first.logged("[Auth] event=keyring_not_answering")) << first.output();
  ASSERT_TRUE(
      eventually([&] { return service.count("GET", "/desktop/config") >= 1; }, kStartTimeout))
      << first.output();
  ASSERT_EQ(service.count("POST", "/auth/refresh"), 1u);
  EXPECT_NE(service.requests("POST", "/auth/refresh")[0].body.find("refresh-user-1"),
            std::string::npos);
  EXPECT_EQ(service.requests("GET", "/desktop/config")[0].header("Authorization"),
            "Bearer access-2");
  EXPECT_TRUE(eventually(
      [&] { return read_file(dir / "auth.json").find("refresh-2") != std::string::npos; }, 60s))
      << read_file(dir / "auth.json");
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  ASSERT_TRUE(first.logged("event=page_loaded window=main")) << first.output();
  // The window did not wait for the portal either: nothing asked for it.
  EXPECT_TRUE(first_session.asked("org.freedesktop.portal.Desktop").empty())
      << first_session.started();

  StalledDesktopBus second_session;
  ASSERT_TRUE(second_session.ok()) << second_session.failure();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = second_session.address();
  Agent second(home, {}, "second.log");
  const auto dialog = error_dialog(
      second.pid(), [&] { return second.exited(); }, kStartTimeout);
  ASSERT_TRUE(dialog) << "no error dialog\n" << second.output();
  // Whatever asks for the portal waits 25 s for it: the refusal came
  // without asking, however long a busy machine took to show it.
  EXPECT_EQ(second_session.started(), "") << "asked the stalled session for these before refusing";
  EXPECT_NE(second.output().find("Tallyweave: start-up failed: Tallyweave is already running for " +
                                 dir.string()),
            std::string::npos)
      << second.output();
  close_dialog(*dialog);
  EXPECT_EQ(second.wait_exit(60s), 1) << second.output();
  EXPECT_EQ(second_session.started(), "");

  EXPECT_FALSE(first.exited()) << first.output();
  EXPECT_EQ(first.stop(), 0) << first.output();
}

// In a session whose portal never finishes starting, a start that cannot
// go on (a damaged database) says so before it asks the bus for the portal,
// which would hold it for D-Bus's 25 s.
TEST_F(Startup, ADamagedDatabaseIsToldBeforeTheStalledPortalIsAsked) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  fs::create_directories(dir);
  std::ofstream(dir / "tallyweave.db", std::ios::binary) << std::string(4096, 'x');
  StalledDesktopBus session;
  ASSERT_TRUE(session.ok()) << session.failure();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  Agent agent(home, {});
  const auto dialog = error_dialog(
      agent.pid(), [&] { return agent.exited(); }, kStartTimeout);
  ASSERT_TRUE(dialog) << "no error dialog\n" << agent.output();
  EXPECT_NE(agent.output().find("[Shell] event=setup_failed"), std::string::npos) << agent.output();
  EXPECT_NE(agent.output().find("Tallyweave: start-up failed: cannot open local store"),
            std::string::npos)
      << agent.output();
  EXPECT_EQ(session.started(), "") << "asked the stalled session before refusing\n"
                                   << agent.output();
  close_dialog(*dialog);
  EXPECT_EQ(agent.wait_exit(60s), 1) << agent.output();
  EXPECT_EQ(session.started(), "");
}

// How long a slow portal takes: less than D-Bus's 25 s call timeout, so
// whoever waits for it gets its answer.
constexpr auto kPortalDelay = std::chrono::seconds(16);
constexpr auto kDBusCallTimeout = std::chrono::seconds(25);

// A session bus whose desktop portal does not answer at once, in each state
// it can be in at login. `waits` tells when a caller of the portal waited
// for it, so an event that one of those waits held would come at its end.
enum class Portal {
  // Activatable, but it never takes its name (it waits for a keyring that
  // waits to be unlocked): the stalled session above, keyring included.
  NeverTakesItsName,
  // It has its name and answers nothing (it waits on its back end).
  OwnsItsNameSilently,
  // The same, in a desktop with a session manager, where GTK asks no portal.
  OwnsItsNameSilentlyBesideASessionManager,
  // It has its name and answers every call, kPortalDelay after it came (its
  // back ends are slow to start).
  AnswersLate,
  // Activatable; once started it fails kPortalDelay later without having
  // taken its name (a back end it needs is missing), and the bus answers
  // whoever asked with that error. The next caller starts it again.
  FailsLate,
};

const char* named(Portal portal) {
  switch (portal) {
    case Portal::NeverTakesItsName: return "never takes its name";
    case Portal::OwnsItsNameSilently: return "owns its name, silent";
    case Portal::OwnsItsNameSilentlyBesideASessionManager:
      return "silent, beside a session manager";
    case Portal::AnswersLate: return "answers late";
    case Portal::FailsLate: return "fails late";
  }
  return "";
}

// From the moment someone asked the portal until it was answered (or its
// call timed out).
struct PortalWait {
  UtcTime from;
  UtcTime until;
};

class SilentPortalBus {
 public:
  explicit SilentPortalBus(Portal portal) {
    if (portal == Portal::NeverTakesItsName) {
      stalled_.emplace();
      ok_ = stalled_->ok();
      if (!ok_) failure_ = stalled_->failure();
      return;
    }
    if (portal == Portal::FailsLate) {
      // It records when it started, and ends early with the fixture.
      bus_.add_activatable("org.freedesktop.portal.Desktop",
                           "/bin/sh -c \"echo $$ >> '" + (dir_ / "pids").string() +
                               "'; date -u +%Y-%m-%dT%H:%M:%S.%NZ >> '" +
                               (dir_ / "started").string() +
                               "'; trap 'kill $! 2>/dev/null; exit 1' TERM; sleep " +
                               std::to_string(kPortalDelay.count()) + " & wait; exit 1\"");
    }
    if (!bus_.start()) {
      failure_ = bus_.failure();
      return;
    }
    if (portal == Portal::FailsLate) {
      ok_ = true;
      return;
    }
    if (portal == Portal::AnswersLate) {
      portal_.emplace(bus_.address(), "org.freedesktop.portal.Desktop",
                      std::chrono::duration_cast<std::chrono::milliseconds>(kPortalDelay));
    } else {
      portal_.emplace(bus_.address(), "org.freedesktop.portal.Desktop");
    }
    if (!portal_->start()) {
      failure_ = portal_->failure();
      return;
    }
    if (portal == Portal::OwnsItsNameSilentlyBesideASessionManager) {
      session_manager_.emplace(bus_.address(), "org.gnome.SessionManager");
      if (!session_manager_->start()) {
        failure_ = session_manager_->failure();
        return;
      }
    }
    ok_ = true;
  }
  ~SilentPortalBus() {
    bus_.stop();
    std::istringstream in(read_file(dir_ / "pids"));
    pid_t pid = 0;
    while (in >> pid) ::kill(pid, SIGTERM);
  }
  SilentPortalBus(const SilentPortalBus&) = delete;
  SilentPortalBus& operator=(const SilentPortalBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }
  std::string address() const { return stalled_ ? stalled_->address() : bus_.address(); }

  // Each wait for the portal so far, in order.
  std::vector<PortalWait> waits() const {
    std::vector<PortalWait> out;
    if (stalled_) {
      for (const UtcTime at : stalled_->asked("org.freedesktop.portal.Desktop"))
        out.push_back({at, at + kDBusCallTimeout});
    } else if (portal_) {
      for (const auto& c : portal_->calls()) {
        // One still unanswered is answered after the delay, if ever.
        out.push_back({c.at, c.answered.value_or(c.at + kDBusCallTimeout)});
      }
    } else {
      std::istringstream in(read_file(dir_ / "started"));
      std::string line;
      while (std::getline(in, line)) {
        if (line.size() > 27) line = line.substr(0, 26) + "Z";
        if (const auto at = time::parse_rfc3339(line)) out.push_back({*at, *at + kPortalDelay});
      }
    }
    return out;
  }
  // What the portal was asked, one "interface.member first-argument" a line
  // (only a portal that has its name hears the calls).
  std::string asked() const {
    std::string out;
    if (!portal_) return out;
    for (const auto& c : portal_->calls())
      out += c.interface + "." + c.member + " " + c.first_arg + "\n";
    return out;
  }

 private:
  TempDir dir_;
  std::optional<StalledDesktopBus> stalled_;
  test::PrivateBus bus_;
  std::optional<test::SilentName> portal_;
  std::optional<test::SilentName> session_manager_;
  bool ok_ = false;
  std::string failure_;
};

// Prepares `home` for an agent signed in as user-1 on the session bus of
// `session`, the pointer just moved; answers its data directory.
fs::path signed_in_on(Home& home, const SilentPortalBus& session) {
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  home.env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  return dir;
}

UtcTime wall_now() {
  return UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

// The agent's tray menu as a desktop panel reads it: the layout its
// indicator publishes on the session bus `bus`, however long the agent
// takes to answer; empty when it did not.
std::string tray_menu(const std::string& bus) {
  return command_output(
      "DBUS_SESSION_BUS_ADDRESS='" + bus +
      "' gdbus call --session --timeout 120 --dest com.corvane.tallyweave "
      "--object-path /org/ayatana/NotificationItem/com_corvane_tallyweave_main/Menu "
      "--method com.canonical.dbusmenu.GetLayout 0 'int32 -1' '@as []'");
}

// The service knows when the session ended: from its stop, or from the one
// call that creates an ended session. The number of request ids that told
// it: a request repeated under its id (its answer cut short) tells it once.
size_t sessions_ended_at(const test::FakeService& service) {
  std::set<std::string> ids;
  for (const auto& r : service.requests("POST", "/tracker/sessions/srv-1:stop")) {
    ids.insert(r.header("X-Client-Request-Id").value_or(""));
  }
  for (const auto& r : service.requests("POST", "/tracker/sessions")) {
    if (r.body.find("\"ended_at\"") != std::string::npos)
      ids.insert(r.header("X-Client-Request-Id").value_or(""));
  }
  return ids.size();
}

// Whatever state the portal is in, and however slow it is, nothing of the
// agent waits for it: the tray comes up and answers, tracking goes on (the
// first tick, a session of always-on tracking for the sign-in kept in the
// token file), and a signal closes the session as it does later, the agent
// ending with 0. The panel asks for the tray menu, and the signal comes,
// once the first wait for the portal anyone could have begun at start is
// over (a late portal has answered it, a failing one has failed); each
// before any wait for the portal that was going on then would have ended.
TEST_F(Startup, APortalInAnyStateHoldsNeitherTheTrayNorTrackingNorASignal) {
  serve_always_on();
  for (const Portal portal : {Portal::NeverTakesItsName, Portal::OwnsItsNameSilently,
                              Portal::AnswersLate, Portal::FailsLate}) {
    SCOPED_TRACE(named(portal));
    service.clear_requests();
    Home home(service);
    SilentPortalBus session(portal);
    ASSERT_TRUE(session.ok()) << session.failure();
    const fs::path dir = signed_in_on(home, session);
    Agent agent(home, {});
    ASSERT_TRUE(agent.logged("[Tray] event=created")) << agent.output();
    ASSERT_TRUE(agent.logged("[Tracker] event=first_tick")) << agent.output();
    ASSERT_TRUE(eventually(
        [&] { return service.count("POST", "/tracker/sessions") >= 1 || agent.exited(); },
        kStartTimeout))
        << agent.output();
    const auto tray = logged_line(agent.output(), "[Tray] event=created");
    ASSERT_TRUE(tray) << agent.output();
    UtcTime probe = tray->time + kPortalDelay + 3s;
    const auto before = session.waits();
    if (!before.empty()) probe = std::max(probe, before.front().until + 2s);
    ASSERT_TRUE(eventually([&] { return wall_now() >= probe || agent.exited(); }, 120s));
    ASSERT_FALSE(agent.exited()) << agent.output();

    const UtcTime probed = wall_now();
    std::atomic<bool> answered{false};
    std::string menu;
    UtcTime menu_answered;
    std::thread panel([&] {
      menu = tray_menu(session.address());
      menu_answered = wall_now();
      answered = true;
    });
    // The signal comes meanwhile when the menu keeps the panel waiting.
    eventually([&] { return answered.load(); }, kPortalDelay / 3);
    const UtcTime signalled = wall_now();
    agent.signal(SIGTERM);
    const auto status = agent.wait_exit(120s);
    panel.join();
    EXPECT_EQ(status, 0) << agent.output();
    EXPECT_NE(menu.find("'Quit'"), std::string::npos) << "the tray menu did not answer\n"
                                                      << agent.output();

    const std::string out = agent.output();
    const auto closed = logged_line(out, "[App] event=signal_quit signal=15");
    ASSERT_TRUE(closed) << out;
    for (const PortalWait& wait : session.waits()) {
      SCOPED_TRACE("a wait for the portal from " + time::rfc3339_z(wait.from) + " until " +
                   time::rfc3339_z(wait.until));
      EXPECT_LT(tray->time, wait.from) << out;
      if (wait.from <= probed && probed < wait.until) {
        EXPECT_LT(menu_answered, wait.until) << out;
      }
      if (wait.from <= signalled && signalled < wait.until) {
        EXPECT_LT(closed->time, wait.until) << out;
      }
    }
    EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
    EXPECT_LE(sessions_ended_at(service), 1u) << listed(service.requests());
    expect_end_sent_or_kept(service, dir, "srv-1");
  }
}

// The agent does not register with the desktop session, which is what
// asked the portal (GTK, in a call that holds everything else, unless a
// session manager is there): whatever state the portal is in, nothing asks
// it at start, and the window shows at once.
TEST_F(Startup, NothingAsksThePortalAndTheWindowShowsAtOnce) {
  for (const Portal portal :
       {Portal::OwnsItsNameSilentlyBesideASessionManager, Portal::OwnsItsNameSilently,
        Portal::AnswersLate, Portal::FailsLate}) {
    SCOPED_TRACE(named(portal));
    Home home(service);
    home.env["TLW_DATA_DIR"] = (home / "data").string();
    SilentPortalBus session(portal);
    ASSERT_TRUE(session.ok()) << session.failure();
    home.env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
    Agent agent(home, {});
    ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
    // What registering gave the window, the desktop's way to its entry, it
    // has without.
    std::string ids;
    eventually(
        [&] {
          ids = command_output("xdotool search --all --onlyvisible --pid " +
                               std::to_string(agent.pid()) + " --name Tallyweave");
          return !ids.empty();
        },
        60s);
    std::string carried;
    std::istringstream windows(ids);
    for (std::string id; std::getline(windows, id);) {
      if (!id.empty()) carried += command_output("xprop -id " + id + " _GTK_APPLICATION_ID");
    }
    EXPECT_NE(carried.find("_GTK_APPLICATION_ID(UTF8_STRING) = \"com.corvane.tallyweave\""),
              std::string::npos)
        << carried;
    EXPECT_EQ(agent.stop(), 0) << agent.output();
    EXPECT_EQ(session.asked(), "");
    EXPECT_TRUE(session.waits().empty()) << "the portal was started";
  }
}

// A session bus whose keyring (a real gnome-keyring in a home of its own)
// starts only once the test lets it: until then whoever asks for it waits.
// No portal is there at all.
class LateKeyringBus {
 public:
  LateKeyringBus() {
    fs::create_directories(dir_ / "home");
    const std::string go = (dir_ / "go").string();
    bus_.add_activatable(
        "org.freedesktop.secrets",
        "/bin/sh -c \"echo $$ > '" + (dir_ / "pid").string() + "'; while [ ! -e '" + go +
            "' ]; do sleep 0.1; done; printf tlw-test | HOME='" + (dir_ / "home").string() +
            "' XDG_DATA_HOME='" + (dir_ / "home").string() +
            "/data' exec gnome-keyring-daemon --unlock --foreground --components=secrets\"");
    ok_ = bus_.start();
  }
  ~LateKeyringBus() {
    end_keyring();
    bus_.stop();
  }
  LateKeyringBus(const LateKeyringBus&) = delete;
  LateKeyringBus& operator=(const LateKeyringBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& failure() const { return bus_.failure(); }
  std::string address() const { return bus_.address(); }
  void let_start() { std::ofstream(dir_ / "go"); }
  void hold_start() { fs::remove(dir_ / "go"); }
  // Ends the keyring (its entries stay on disk); the next ask starts it
  // again.
  void end_keyring() {
    // The daemon that owns the name (the one started may have handed over
    // to another process), and the one started.
    const std::string owner = command_output(
        "DBUS_SESSION_BUS_ADDRESS='" + address() +
        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets");
    const size_t at = owner.find("uint32 ");
    for (const pid_t pid : {at == std::string::npos ? 0 : std::atoi(owner.c_str() + at + 7),
                            std::atoi(read_file(dir_ / "pid").c_str())}) {
      if (pid <= 1) continue;
      ::kill(pid, SIGTERM);
      eventually([&] { return ::kill(pid, 0) != 0; }, 30s);
    }
    fs::remove(dir_ / "pid");
  }

 private:
  TempDir dir_;
  test::PrivateBus bus_;
  bool ok_ = false;
};

// A keyring slower than the start: the start does not wait for it, and once
// it answers, the sign-in it kept is restored as a start restores one: the
// session a crash left open is closed, the policy is fetched under that
// sign-in, and start at login is switched on.
TEST_F(Startup, ASignInKeptInAKeyringThatAnswersLateIsRestoredWhenItAnswers) {
  if (command_output("command -v gnome-keyring-daemon").empty()) GTEST_SKIP() << "no gnome-keyring";
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  LateKeyringBus session;
  ASSERT_TRUE(session.ok()) << session.failure();
  home.env["DBUS_SESSION_BUS_ADDRESS"] = session.address();
  // An earlier run moved the sign-in into the keyring, and left a session
  // open.
  leave_sign_in(dir, sign_in_of("user-1"));
  session.let_start();
  {
    Agent earlier(home, {}, "earlier.log");
    ASSERT_TRUE(earlier.logged("[Auth] event=token_file_migrated")) << earlier.output();
    EXPECT_EQ(earlier.stop(), 0) << earlier.output();
  }
  ASSERT_FALSE(fs::exists(dir / "auth.json"));
  std::string left_open;
  {
    auto db = store::SqliteStore::open(dir).value();
    store::test::exec(db, "DELETE FROM sessions");
    store::test::exec(db, "DELETE FROM kv WHERE key = 'settings.autostart_choice_made'");
    store::test::SessionSeed open;
    open.user_id = "user-1";
    open.started_at = "2025-03-07T08:00:00+00:00";
    left_open = store::test::add_session(db, open);
    // The earlier run's own marks for the user.
    store::test::exec(db, "DELETE FROM kv WHERE key LIKE 'tracker.last_%'");
    EXPECT_TRUE(db.put("tracker.last_tick:user-1", "2025-03-07T09:30:00+00:00").ok());
  }
  fs::remove_all(home.autostart_entry().parent_path());
  session.end_keyring();
  session.hold_start();
  const size_t fetched_before = service.count("GET", "/desktop/config");

  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("[Auth] event=keyring_not_answering")) << agent.output();
  ASSERT_TRUE(agent.logged("[Tracker] event=first_tick")) << agent.output();
  EXPECT_EQ(agent.output().find("[Recovery]"), std::string::npos) << agent.output();
  EXPECT_EQ(service.count("GET", "/desktop/config"), fetched_before);

  session.let_start();
  ASSERT_TRUE(agent.logged("[Auth] event=sign_in_restored from=keyring")) << agent.output();
  EXPECT_TRUE(agent.logged("[Recovery] event=session_closed session=" + left_open))
      << agent.output();
  ASSERT_TRUE(eventually([&] { return service.count("GET", "/desktop/config") > fetched_before; },
                         kStartTimeout))
      << agent.output();
  EXPECT_EQ(service.requests("GET", "/desktop/config").back().header("Authorization"),
            "Bearer access-user-1");
  EXPECT_EQ(agent.stop(), 0) << agent.output();
  EXPECT_EQ(column(dir, "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE local_id = '" +
                            left_open + "'"),
            "2025-03-07T09:30:00+00:00");
  EXPECT_NE(read_file(home.autostart_entry()).find("--autostart"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "auth.json"));
  EXPECT_EQ(agent.output().find("access-user-1"), std::string::npos) << "a token in the log";
}

// At logout or shutdown the session manager sends SIGTERM: the open session
// is closed at that moment (no comment asked, no relaunch arranged) and
// uploaded before the agent ends with 0. A second signal during that upload
// ends the agent at once; what it had not sent stays queued for the next
// start.
TEST_F(Startup, SigtermClosesTheOpenSessionAndASecondSignalEndsAtOnce) {
  service.on(
      "GET", "/desktop/config",
      Reply::json(200,
                  R"({"refresh_after_sec":900,"idle_threshold_sec":3600,)"
                  R"("policies":{"tracking_mode":"always_on","relaunch_after_quit_minutes":5}})"));
  service.on("POST", "/tracker/time-logs", Reply::json(201, "{}"));
  service.on("POST", "/tracker/activity-logs", Reply::json(201, "{}"));
  service.on("POST", "/tracker/app-usage", Reply::json(201, "{}"));
  serve_own_session_ids(service);
  const auto server_id_of_last = [&] {
    return server_id_of(service.requests("POST", "/tracker/sessions").back());
  };
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  // Always-on tracking starts by itself while the user is not idle.
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  const auto sessions_in_store = [&] { return column(dir, "SELECT count(*) FROM sessions"); };
  const auto time_logs_of = [&](const std::string& server_id) {
    return column(dir,
                  "SELECT count(*) FROM outbox_items o JOIN sessions s ON o.local_session_id = "
                  "s.local_id WHERE o.type = 'time_log' AND s.server_id = '" +
                      server_id + "'");
  };
  std::string first_session;
  bool upload_done = false;

  {
    Agent agent(home, {});
    ASSERT_TRUE(eventually(
        [&] { return service.count("POST", "/tracker/sessions") >= 1 || agent.exited(); },
        kStartTimeout))
        << agent.output();
    ASSERT_FALSE(agent.exited()) << agent.output();
    EXPECT_EQ(service.count("POST", "/tracker/sessions/*"), 0u)
        << "the session ended before the signal";
    first_session = server_id_of_last();
    // Past the flush loop's second pass, 2 s after the first that created
    // the session: the close's own upload then sends what the close wrote.
    ASSERT_TRUE(
        eventually([&] { return service.count("GET", "/health") >= 2 || agent.exited(); }, 60s))
        << agent.output();
    std::this_thread::sleep_for(1s);
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(120s), 0) << agent.output();
    const std::string out = agent.output();
    const auto signalled = logged_line(out, "[Shell] event=signal signal=15");
    const auto quit = logged_line(out, "[App] event=signal_quit signal=15");
    ASSERT_TRUE(signalled && quit) << out;
    EXPECT_EQ(out.find("relaunch_scheduled"), std::string::npos) << out;
    // The upload stops at its bound (2 s) with what it sent by then. Ended
    // within it, as it does unless the machine is very busy, it had sent
    // everything: the stop and the records.
    upload_done = quit->time - signalled->time < Duration(2s);
    if (upload_done) {
      EXPECT_GE(logged_number(out, "[App] event=signal_quit", "sent").value_or(0), 2) << out;
    }
  }
  // The session is closed; its end reached the service once, or waits in
  // the store for the next start.
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
  expect_end_sent_or_kept(service, dir, first_session);
  if (upload_done) {
    EXPECT_EQ(service.count("POST", "/tracker/sessions/" + first_session + ":stop"), 1u);
    EXPECT_GE(service.count("POST", "/tracker/time-logs"), 1u);
    EXPECT_EQ(time_logs_of(first_session), "0");
    // The session's stop and time went out. A session fully sent leaves
    // the store; its other records (activity, apps) may still wait there.
    EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE stop_synced = 0"), "0");
  } else {
    EXPECT_TRUE(service.count("POST", "/tracker/time-logs") >= 1 ||
                time_logs_of(first_session) != "0")
        << listed(service.requests());
  }
  const int left_before = std::stoi(sessions_in_store());
  EXPECT_LE(left_before, 1);

  // Now the upload hangs, and the second signal comes while it does.
  service.on("POST", "/tracker/time-logs", Reply::hang());
  const size_t time_logs_before = service.count("POST", "/tracker/time-logs");
  const size_t opened_before = service.count("POST", "/tracker/sessions");
  command_output("xdotool mousemove 60 60 mousemove 80 80");
  Agent again(home, {}, "again.log");
  ASSERT_TRUE(eventually(
      [&] { return service.count("POST", "/tracker/sessions") > opened_before || again.exited(); },
      kStartTimeout))
      << again.output();
  const std::string second_session = server_id_of_last();
  std::this_thread::sleep_for(2s);
  again.signal(SIGTERM);
  ASSERT_TRUE(eventually(
      [&] {
        return service.count("POST", "/tracker/time-logs") > time_logs_before || again.exited();
      },
      60s))
      << again.output();
  again.signal(SIGTERM);
  // Unless the upload's bound ran out before the second signal came (a
  // busy machine): then the agent had ended as after any upload.
  const auto code = again.wait_exit(60s);
  ASSERT_TRUE(code == 128 + SIGTERM || code == 0) << again.output();
  if (code == 128 + SIGTERM) {
    EXPECT_NE(again.output().find("[Shell] event=exit_at_once code=143"), std::string::npos)
        << again.output();
  }
  // Closed before the upload began, and nothing of it lost.
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE server_id = '" + second_session +
                            "' AND ended_at IS NOT NULL"),
            "1");
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
  EXPECT_NE(time_logs_of(second_session), "0");
}

// At logout the disk is full (a full home directory): the close of the
// session and what waits in memory go into the room the agent kept for it,
// and the agent ends as for any signal, with the session closed at the
// service at that moment.
TEST_F(Startup, SigtermOnAFullDiskClosesTheSessionInTheRoomTheAgentKept) {
  serve_always_on();
  Home home(service);
  test::SmallDisk disk(home / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  command_output("xdotool mousemove 20 20 mousemove 40 40");

  Agent agent(home, {});
  ASSERT_TRUE(
      eventually([&] { return service.count("POST", "/tracker/sessions") >= 1 || agent.exited(); },
                 kStartTimeout))
      << agent.output();
  ASSERT_FALSE(agent.exited()) << agent.output();
  EXPECT_GT(fs::file_size(dir / "tallyweave.reserve"), 0u);
  disk.fill();
  command_output("xdotool mousemove 60 60 mousemove 80 80");
  std::this_thread::sleep_for(2s);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(120s), 0) << agent.output();
  const std::string out = agent.output();
  EXPECT_NE(out.find("[Store] event=reserve_used"), std::string::npos) << out;
  EXPECT_NE(out.find("[App] event=signal_quit signal=15"), std::string::npos) << out;
  EXPECT_EQ(out.find("signal_close_failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("unsaved_at_exit"), std::string::npos) << out;
  // The close is on the disk; its upload may have run out of time.
  disk.free_space();
  expect_end_sent_or_kept(service, dir, "srv-1");
  EXPECT_TRUE(service.count("POST", "/tracker/time-logs") >= 1 ||
              column(dir, "SELECT count(*) FROM outbox_items WHERE type = 'time_log'") != "0")
      << listed(service.requests());
}

// A request id the service may have is only ever repeated as it was.
// A form's boundary is drawn anew for each try and is no part of what it
// says: forms are compared with it left out.
std::string without_boundary(std::string body) {
  if (body.rfind("--", 0) != 0) return body;
  const auto end = body.find("\r\n");
  if (end == std::string::npos) return body;
  const std::string boundary = body.substr(0, end);
  for (auto at = body.find(boundary); at != std::string::npos; at = body.find(boundary, at + 2)) {
    body.replace(at, boundary.size(), "--");
  }
  return body;
}

void expect_repeats_unchanged(const test::FakeService& service) {
  std::map<std::string, std::string> bodies;
  for (const auto& r : service.requests()) {
    const auto id = r.header("X-Client-Request-Id");
    if (!id) continue;
    const auto [it, first] = bodies.emplace(*id, without_boundary(r.body));
    EXPECT_TRUE(first || it->second == without_boundary(r.body))
        << r.method << " " << r.path << " under " << *id << ": " << r.body
        << "\nbefore: " << it->second;
  }
}

// A session as the service holds it, the service giving each session the
// id "srv-" and the request id that created it (`serve_own_session_ids`):
// when it started, when it ended and under which request ids its end went
// (its stop, or the one call that creates an ended session), and the spans
// of its time logs in ms, sorted, each item once however often its request
// went. Time logs count from the `time_logs_from`-th request on: those
// before were never answered.
struct SessionAtTheService {
  std::optional<int64_t> started;
  std::optional<int64_t> ended;
  std::set<std::string> end_ids;
  std::vector<std::pair<int64_t, int64_t>> spans;

  // Its time logs follow each other from its start to its end: a record
  // missing leaves a gap, one sent again under another request id an
  // overlap.
  bool covered() const {
    if (!started || !ended || spans.empty()) return false;
    if (spans.front().first != *started || spans.back().second != *ended) return false;
    for (size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].first != spans[i - 1].second) return false;
    }
    return true;
  }

  std::string describe() const {
    const int64_t zero = started.value_or(0);
    std::string out = "started " + (started ? std::to_string(*started) : "-") + " ms, ended " +
                      (ended ? std::to_string(*ended - zero) : "-") + " ms after, " +
                      std::to_string(end_ids.size()) + " request id(s) of its end; time logs:";
    for (const auto& [from, to] : spans) {
      out += " [" + std::to_string(from - zero) + ", " + std::to_string(to - zero) + "]";
    }
    return out;
  }
};

std::optional<int64_t> ms_at(const json::Value& body, std::string_view key) {
  const auto t = time::parse_rfc3339(json::get_string(body, key).value_or(""));
  if (!t) return std::nullopt;
  return t->secs * 1000 + t->nanos / 1'000'000;
}

SessionAtTheService session_at_the_service(const test::FakeService& service,
                                           const std::string& server_id,
                                           size_t time_logs_from = 0) {
  SessionAtTheService s;
  for (const auto& r : service.requests("POST", "/tracker/sessions")) {
    if (server_id_of(r) != server_id) continue;
    const json::Value body = r.json();
    if (!s.started) s.started = ms_at(body, "started_at");
    if (const auto ended = ms_at(body, "ended_at")) {
      if (!s.ended) s.ended = ended;
      s.end_ids.insert(r.header("X-Client-Request-Id").value_or(""));
    }
  }
  for (const auto& r : service.requests("POST", "/tracker/sessions/" + server_id + ":stop")) {
    if (!s.ended) s.ended = ms_at(r.json(), "ended_at");
    s.end_ids.insert(r.header("X-Client-Request-Id").value_or(""));
  }
  std::map<std::string, std::pair<int64_t, int64_t>> spans;  // by request id and item
  const auto time_logs = service.requests("POST", "/tracker/time-logs");
  for (size_t i = time_logs_from; i < time_logs.size(); ++i) {
    const json::Value body = time_logs[i].json();
    if (json::get_string(body, "session_id") != server_id) continue;
    for (const auto& item : body["items"]) {
      const auto from = ms_at(item, "start_ts");
      const auto to = ms_at(item, "end_ts");
      if (!from || !to) continue;
      spans.emplace(time_logs[i].header("X-Client-Request-Id").value_or("") + json::compact(item),
                    std::pair(*from, *to));
    }
  }
  for (const auto& [key, span] : spans) s.spans.push_back(span);
  std::sort(s.spans.begin(), s.spans.end());
  return s;
}

// The ids at the service of the sessions that started before `before`.
std::set<std::string> sessions_started_before(const test::FakeService& service, UtcTime before) {
  std::set<std::string> ids;
  const int64_t limit = before.secs * 1000 + before.nanos / 1'000'000;
  for (const auto& r : service.requests("POST", "/tracker/sessions")) {
    const auto started = ms_at(r.json(), "started_at");
    if (started && *started < limit) ids.insert(server_id_of(r));
  }
  return ids;
}

// The agent starts again on the data directory the last run left (the disk
// has room again): it logs `logged` and runs until `delivered` holds of
// the service, then ends as at a logout. `delivered` is an outcome, not a
// number of requests: how much the last run sent in its close's bound, and
// so how much is left to this start, depends on how busy the machine was.
// What the last run left open it never closes a second time at a stored
// mark.
void start_again(const Home& home, std::string_view logged,
                 const std::function<bool()>& delivered) {
  Agent again(home, {}, "again.log");
  ASSERT_TRUE(again.logged(logged)) << again.output();
  ASSERT_TRUE(eventually([&] { return delivered() || again.exited(); }, 120s)) << again.output();
  ASSERT_TRUE(delivered()) << "the next start ended first\n" << again.output();
  EXPECT_EQ(again.output().find("[Recovery] event=session_closed"), std::string::npos)
      << again.output();
  EXPECT_EQ(again.stop(), 0) << again.output();
}

// The disk is nearly full before the agent starts: no room for the reserve,
// and soon none for the records either, which wait in memory. At SIGTERM
// they go to the service straight from memory, within the upload's bound.
// How much of them goes out in that bound depends on how busy the machine
// is; what is asserted is that nothing is lost either way: the agent ends
// with 0 once the service has it all, or with 1 and the journal of the
// session left for the next start, which then gives the service the rest.
TEST_F(Startup, SigtermOnADiskWithoutRoomForAReserveSendsWhatWaitsFromMemory) {
  serve_always_on();
  serve_own_session_ids(service);
  service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  Home home(service);
  test::SmallDisk disk(home / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  // Room for the database and a journal of that room's size (two slots of
  // 12 KiB), not for a reserve nor for long.
  disk.fill();
  const auto filler = disk.path() / "filler";
  fs::resize_file(filler, fs::file_size(filler) - (176u << 10) - (24u << 10));
  command_output("xdotool mousemove 20 20 mousemove 40 40");

  {
    Agent agent(home, {});
    ASSERT_TRUE(agent.logged("[Tray] event=created")) << agent.output();
    ASSERT_TRUE(eventually(
        [&] {
          return agent.output().find("[Store] event=write_failed") != std::string::npos ||
                 agent.exited();
        },
        kStartTimeout))
        << agent.output();
    ASSERT_FALSE(agent.exited()) << agent.output();
    agent.signal(SIGTERM);
    const auto code = agent.wait_exit(120s);
    const std::string out = agent.output();
    std::printf("the run after SIGTERM: status %d\n", code.value_or(-1));
    EXPECT_EQ(occurrences(out, "[Store] event=reserve_unavailable") +
                  occurrences(out, "[Store] event=reserve_small"),
              1u)
        << out;
    // Before anything went out, the session's journal was on the disk.
    const auto noted = logged_line(out, "[Recovery] event=close_noted");
    const auto quit = logged_line(out, "[App] event=signal_quit");
    ASSERT_TRUE(noted && quit) << out;
    EXPECT_LT(noted->at, quit->at) << out;
    ASSERT_TRUE(code == 0 || code == 1) << out;
    // 1 only when the end of the run lost records; a close that could not
    // send it all in time leaves them to that end, which may write them.
    EXPECT_EQ(code == 1, out.find("[Store] event=unsaved_at_exit") != std::string::npos) << out;
    if (code == 0 && out.find("signal_close_failed") == std::string::npos) {
      EXPECT_NE(out.find("[Store] event=sent_from_memory"), std::string::npos) << out;
    }
  }

  // The next start, with room: the service has the session once, ended,
  // with its time, however much of it the first run sent itself.
  const UtcTime first_run_over = wall_now();
  disk.free_space();
  const auto first_session_delivered = [&] {
    const auto first = sessions_started_before(service, first_run_over);
    return first.size() == 1 && session_at_the_service(service, *first.begin()).covered();
  };
  // Once its own session is open: the start waits for no portal, so a
  // signal at once could come before it.
  start_again(home, "[Tracker] event=background_started", first_session_delivered);
  const auto first_sessions = sessions_started_before(service, first_run_over);
  ASSERT_EQ(first_sessions.size(), 1u) << listed(service.requests());
  const SessionAtTheService first = session_at_the_service(service, *first_sessions.begin());
  EXPECT_TRUE(first.covered()) << first.describe();
  std::printf("first session at the service: %s\n", first.describe().c_str());
  // Its end reached the service under one request id: from its stop, or
  // from the one call that creates an ended session, repeated as it was.
  EXPECT_EQ(first.end_ids.size(), 1u) << listed(service.requests());
  expect_repeats_unchanged(service);
  // The next start's own session is closed: at the service, or in the
  // store for the start after when its close's upload ran out of time.
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
}

// A start on a nearly full ext4 with 1 KiB blocks (what Debian's mke2fs
// makes of any ext4 under 512 MB), for each amount of room in `kibs`: the
// database's WAL index is made where the disk may have room for only part
// of it. On a first run the data directory holds only the sign-in; else an
// earlier run left it, and the user deleted its reserve to free room. The
// agent is never killed for that, whatever the room. Where the start cannot
// make what it needs, it says so (no room) and waits for its dialog; where
// it can, the agent runs on with its records in memory and SIGTERM ends it,
// both as on any full disk. Answers how many starts ran on.
size_t start_on_small_blocks(const test::FakeService& service, bool first_run,
                             std::initializer_list<uintmax_t> kibs) {
  size_t ran_on = 0;
  for (const uintmax_t kib : kibs) {
    SCOPED_TRACE(std::to_string(kib) + " KiB free");
    Home home(service);
    test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
    if (!disk.mounted()) {
      ADD_FAILURE() << disk.why_not();
      return ran_on;
    }
    const fs::path dir = disk.path() / "data";
    home.env["TLW_DATA_DIR"] = dir.string();
    leave_sign_in(dir, sign_in_of("user-1"));
    if (!first_run) {
      Agent earlier(home, {}, "earlier.log");
      EXPECT_TRUE(earlier.logged("[Tray] event=created")) << earlier.output();
      EXPECT_EQ(earlier.stop(), 0) << earlier.output();
      fs::remove(dir / "tallyweave.reserve");
    }
    disk.fill();
    const auto filler = disk.path() / "filler";
    fs::resize_file(filler, fs::file_size(filler) - (kib << 10));
    command_output("xdotool mousemove 20 20 mousemove 40 40");

    Agent agent(home, {});
    const auto said = [&](std::string_view text) {
      return agent.output().find(text) != std::string::npos;
    };
    EXPECT_TRUE(eventually(
        [&] {
          // The outbox's mark of a send is a write too: with more room the
          // first write the disk refuses may be that one.
          return said("[Store] event=write_failed") || said("[Outbox] event=record_failed") ||
                 said("start-up failed") || agent.exited();
        },
        kStartTimeout))
        << agent.output();
    if (agent.exited()) {
      ADD_FAILURE() << "the agent ended by itself\n" << agent.output();
      continue;
    }
    if (said("start-up failed")) {
      EXPECT_TRUE(said("The disk is full.") || said("No space left on device")) << agent.output();
      const auto dialog = error_dialog(
          agent.pid(), [&] { return agent.exited(); }, kStartTimeout);
      EXPECT_TRUE(dialog) << agent.output();
      if (dialog) close_dialog(*dialog);
      EXPECT_EQ(agent.wait_exit(60s), 1) << agent.output();
      std::printf("%ju KiB free: the start stops for want of room\n", kib);
      continue;
    }
    std::printf("%ju KiB free: the agent runs on\n", kib);
    ++ran_on;
    agent.signal(SIGTERM);
    const auto code = agent.wait_exit(120s);
    const std::string out = agent.output();
    EXPECT_TRUE(code == 0 || code == 1) << out;
    // 1 only where the end of the run lost records.
    EXPECT_EQ(code == 1, out.find("[Store] event=unsaved_at_exit") != std::string::npos) << out;
    EXPECT_NE(out.find("[App] event=signal_quit signal=15"), std::string::npos) << out;
  }
  return ran_on;
}

TEST_F(Startup, AFirstRunOnANearlyFullExt4WithSmallBlocksIsNeverKilled) {
  serve_always_on();
  service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  EXPECT_GT(start_on_small_blocks(service, true, {120, 136, 152, 168, 184, 200, 216, 232}), 0u)
      << "no start ran on";
}

TEST_F(Startup, AStartOnANearlyFullExt4WithSmallBlocksAfterTheReserveWasDeletedIsNeverKilled) {
  serve_always_on();
  service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  EXPECT_GT(start_on_small_blocks(service, false, {24, 32, 40, 48, 56, 64}), 0u)
      << "no start ran on";
}

// Prepares `home` for an agent signed in as user-1 whose data directory is
// on `disk`, with no room kept for leaving: what waits at the end goes from
// memory. Answers the data directory.
fs::path signed_in_without_reserve(Home& home, const test::SmallDisk& disk) {
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  fs::create_directories(dir / "tallyweave.reserve");
  return dir;
}

// How the end of a run on a full disk goes on once SIGTERM came.
enum class AfterSigterm {
  Answered,      // the service answers everything
  SecondSignal,  // the time logs hang, a second SIGTERM ends the agent at once
  Killed,        // the time logs hang, the agent is killed (a session manager's grace is over)
};

// The records of a session whose row the store holds wait in memory (a full
// disk, no reserve) and go to the service from memory at SIGTERM; the
// journal takes its notes first, on ext4 also where the directory takes no
// new name (its blocks are full). The delivery has a bound (2 s): on a busy
// machine, where noting the close alone may take most of it, the bound can
// run out before everything went, and the agent then ends with 1, saying
// what it could neither write nor send. Either way, the next start, on a
// disk with room, gives the service the same end once and the time up to
// it once: every request id it repeats carries the body it carried before.
// `service` serves always-on tracking.
void a_sigterm_on_a_full_disk(test::FakeService& service, test::SmallDisk::Fs fs,
                              AfterSigterm after) {
  service.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  serve_own_session_ids(service);
  if (after != AfterSigterm::Answered) service.on("POST", "/tracker/time-logs", Reply::hang());
  Home home(service);
  test::SmallDisk disk(home / "disk", "16m", "", fs);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = signed_in_without_reserve(home, disk);
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  std::string first_session;  // its id at the service
  {
    Agent agent(home, {});
    ASSERT_TRUE(eventually(
        [&] { return service.count("POST", "/tracker/sessions") >= 1 || agent.exited(); },
        kStartTimeout))
        << agent.output();
    ASSERT_FALSE(agent.exited()) << agent.output();
    first_session = server_id_of(service.requests("POST", "/tracker/sessions").front());
    disk.fill();
    if (fs == test::SmallDisk::Fs::Ext4) {
      // The running agent may give a few blocks back (its log folded into
      // its database): filled until no name fits.
      for (int i = 0; i < 10 && test::SmallDisk::takes_a_new_name(dir); ++i) {
        disk.fill();
        disk.fill_names(dir);
      }
      ASSERT_FALSE(test::SmallDisk::takes_a_new_name(dir));
    }
    command_output("xdotool mousemove 60 60 mousemove 80 80");
    std::this_thread::sleep_for(1s);
    // The close cannot be written: it goes from memory.
    const size_t time_logs_before = service.count("POST", "/tracker/time-logs");
    agent.signal(SIGTERM);
    std::optional<int> code;
    bool second_signal = false;
    if (after == AfterSigterm::Answered) {
      code = agent.wait_exit(120s);
    } else {
      // The stop went out, and the time logs are on their way; unless the
      // delivery's bound ran out before they went.
      ASSERT_TRUE(eventually(
          [&] {
            return service.count("POST", "/tracker/time-logs") > time_logs_before || agent.exited();
          },
          60s))
          << agent.output();
      const int second = after == AfterSigterm::SecondSignal ? SIGTERM : SIGKILL;
      agent.signal(second);
      code = agent.wait_exit(60s);
      second_signal = code == 128 + second;
    }
    const std::string out = agent.output();
    ASSERT_TRUE(code) << out;
    std::printf("the run after SIGTERM: status %d\n", *code);
    if (second_signal) {
      // The delivery sends the stop before the time logs.
      EXPECT_EQ(service.count("POST", "/tracker/sessions/" + first_session + ":stop"), 1u)
          << listed(service.requests());
    } else {
      // 0 once the service has it all; 1 once the bound ran out with records
      // neither written nor sent (time logs that hang never count as sent).
      EXPECT_TRUE(*code == 1 || (*code == 0 && after == AfterSigterm::Answered)) << out;
      EXPECT_EQ(*code == 1, out.find("[Store] event=unsaved_at_exit") != std::string::npos) << out;
      if (*code == 0) {
        EXPECT_NE(out.find("[Store] event=sent_from_memory"), std::string::npos) << out;
      }
    }
    EXPECT_NE(out.find("[Recovery] event=close_noted"), std::string::npos) << out;
    EXPECT_EQ(out.find("close_note_failed"), std::string::npos) << out;
  }

  disk.free_space();
  // Time logs that hung were never answered: the next start must send
  // them again, so they do not count as delivered.
  const size_t answered_from =
      after == AfterSigterm::Answered ? 0 : service.count("POST", "/tracker/time-logs");
  service.on("POST", "/tracker/time-logs", Reply::json(201, "{}"));
  start_again(home, "[Recovery] event=close_note_applied", [&] {
    return session_at_the_service(service, first_session, answered_from).covered();
  });
  expect_repeats_unchanged(service);
  // The first session at the service: its time logs from its start to its
  // end, and one end, under one request id (a stop whose answer the first
  // run could not record goes again, as it went).
  const SessionAtTheService first = session_at_the_service(service, first_session);
  EXPECT_TRUE(first.covered()) << first.describe();
  std::printf("first session at the service: %s\n", first.describe().c_str());
  EXPECT_EQ(first.end_ids.size(), 1u) << listed(service.requests());
}

TEST_F(Startup, ASecondSignalDuringTheDeliveryFromMemoryLeavesTheSameEndToTheNextStart) {
  serve_always_on();
  a_sigterm_on_a_full_disk(service, test::SmallDisk::Fs::Tmpfs, AfterSigterm::SecondSignal);
}

TEST_F(Startup, ASigtermOnAFullExt4WhereNoNewFileFitsSendsTheSessionAndTheNextStartKeepsIt) {
  serve_always_on();
  a_sigterm_on_a_full_disk(service, test::SmallDisk::Fs::Ext4, AfterSigterm::Answered);
}

TEST_F(Startup, AKillAfterASigtermOnAFullExt4WhereNoNewFileFitsCostsTheSessionNothing) {
  serve_always_on();
  a_sigterm_on_a_full_disk(service, test::SmallDisk::Fs::Ext4, AfterSigterm::Killed);
}

// The disk has no room left for the web views' storage directory (the
// database's files fit, then no inode is left), and fills up as the agent
// tracks. The start goes on whole, the window keeping its storage in
// memory; the session's end goes to the service at SIGTERM as on any full
// disk, and the agent ends with 0.
TEST_F(Startup, AStartWithoutRoomForTheWebStorageGoesOnWholeAndItsEndIsDelivered) {
  serve_always_on();
  serve_own_session_ids(service);
  Home home(service);
  test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  {
    // The run that made the data directory.
    Agent first(home, {});
    ASSERT_TRUE(first.logged("event=page_loaded window=main")) << first.output();
    EXPECT_EQ(first.stop(), 0) << first.output();
  }
  ASSERT_TRUE(home.processes_gone(60s)) << "the first run's web processes are still there";
  const size_t creates_before = service.count("POST", "/tracker/sessions");
  fs::remove_all(dir / "webview");
  disk.take_inodes();
  // Names for the database's log and index where the first run left none,
  // none for anything after them.
  int names = 0;
  for (const char* file : {"tallyweave.db-wal", "tallyweave.db-shm"}) {
    if (!fs::exists(dir / file)) fs::remove(disk.path() / "inodes" / std::to_string(names++));
  }

  Agent agent(home, {}, "again.log");
  ASSERT_TRUE(eventually(
      [&] { return service.count("POST", "/tracker/sessions") > creates_before || agent.exited(); },
      kStartTimeout))
      << agent.output();
  ASSERT_FALSE(agent.exited()) << agent.output();
  ASSERT_FALSE(fs::exists(dir / "webview")) << "the storage directory fitted: nothing tried";
  const auto created = service.requests("POST", "/tracker/sessions").back();
  disk.fill();
  command_output("xdotool mousemove 60 60 mousemove 80 80");
  std::this_thread::sleep_for(2s);
  agent.signal(SIGTERM);
  const auto code = agent.wait_exit(120s);
  const std::string out = agent.output();
  EXPECT_EQ(out.find("setup_failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("start-up failed"), std::string::npos) << out;
  EXPECT_NE(out.find("[Shell] event=web_storage_unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("[App] event=signal_quit signal=15"), std::string::npos) << out;
  EXPECT_EQ(out.find("unsaved_at_exit"), std::string::npos) << out;
  EXPECT_EQ(code, 0) << out;
  // The session this run opened was ended at the service, or its end is
  // kept for the next start.
  disk.free_space();
  disk.free_inodes();
  expect_end_sent_or_kept(service, dir, server_id_of(created));
  std::printf("service: %zu session creates, %zu stops, %zu time-log requests\n",
              service.count("POST", "/tracker/sessions"),
              service.count("POST", "/tracker/sessions/*"),
              service.count("POST", "/tracker/time-logs"));
}

// At SIGTERM on a full disk without a reserve, what waits in memory goes
// to the service, which takes the session's stop but holds its time logs
// past the close's bound: the close fails. Room comes back meanwhile, and
// the end of the run writes everything that waited: nothing is lost, so
// the agent ends with 0 (the status says what became of the records, not of
// the close).
TEST_F(Startup, SigtermWhoseCloseFailsEndsWith0WhenTheEndOfTheRunWritesWhatWaited) {
  serve_always_on();
  Home home(service);
  test::SmallDisk disk(home / "disk", "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path dir = signed_in_without_reserve(home, disk);
  // The delivery's time logs: the disk gets its room back as they arrive,
  // and they are never answered.
  service.on("POST", "/tracker/time-logs", [&disk](const test::RecordedRequest&) {
    disk.free_space();
    return Reply::hang();
  });
  command_output("xdotool mousemove 20 20 mousemove 40 40");

  Agent agent(home, {});
  ASSERT_TRUE(
      eventually([&] { return service.count("POST", "/tracker/sessions") >= 1 || agent.exited(); },
                 kStartTimeout))
      << agent.output();
  ASSERT_FALSE(agent.exited()) << agent.output();
  disk.fill();
  command_output("xdotool mousemove 60 60 mousemove 80 80");
  std::this_thread::sleep_for(1s);
  agent.signal(SIGTERM);
  const auto code = agent.wait_exit(120s);
  const std::string out = agent.output();
  const auto failed = logged_line(out, "[App] event=signal_close_failed");
  ASSERT_TRUE(failed) << out;
  const auto written = logged_line(out, "[Store] event=write_recovered", failed->at);
  EXPECT_TRUE(written) << out;
  EXPECT_EQ(out.find("unsaved_at_exit"), std::string::npos) << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(service.count("POST", "/tracker/sessions/srv-1:stop"), 1u);
  // The store holds the close.
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions"), "1");
}

// At logout the session manager gives the agent a few seconds after SIGTERM
// and then kills it. A service that accepts requests but never answers must
// not hold the end: the close's upload stops at its own bound (2 s), and the
// requests still running then (the flush loop's, which also keeps the
// close's upload from starting at all, and the policy loop's) are cancelled.
//
// What is asserted is that order, on the agent's own log, not how soon the
// process is gone: after it, a sanitized GTK / WebKit process takes from a
// second to well over ten to end, as busy as the machine is. The service
// holds the requests for good, so an agent that waited for them would wait
// for its own read timeout (60 s): the close's upload would end far past the
// bound below, and a thread still in a request once the main loop has ended
// would outlast the exit's grace time (`exit_without_waiting`).
TEST_F(Startup, SigtermEndsPromptlyWhileTheServiceHoldsItsRequests) {
  const Reply held = Reply::hang();
  // The first policy fetch answers, so always-on tracking opens a session;
  // the second, which start-up asks for at once, is held.
  service.queue("GET", "/desktop/config",
                Reply::json(200, R"({"refresh_after_sec":900,"idle_threshold_sec":3600,)"
                                 R"("policies":{"tracking_mode":"always_on"}})"));
  service.on("GET", "/desktop/config", held);
  // The health probe still answers, so the first flush pass gets as far as
  // creating that session.
  for (const char* path : {"/tracker/sessions", "/tracker/sessions/*", "/tracker/*", "/auth/*"}) {
    service.on("POST", path, held);
  }
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  leave_sign_in(dir, sign_in_of("user-1"));
  command_output("xdotool mousemove 20 20 mousemove 40 40");

  Agent agent(home, {});
  ASSERT_TRUE(eventually(
      [&] {
        return (service.count("GET", "/desktop/config") >= 2 &&
                service.count("POST", "/tracker/sessions") >= 1) ||
               agent.exited();
      },
      kStartTimeout))
      << agent.output();
  ASSERT_FALSE(agent.exited()) << agent.output();

  agent.signal(SIGTERM);
  // Patience only: the process ends whatever the service does, and what it
  // must do before it ends is checked on its log below.
  EXPECT_EQ(agent.wait_exit(120s), 0) << agent.output();
  const std::string out = agent.output();
  const auto signalled = logged_line(out, "[Shell] event=signal signal=15");
  const auto quit = logged_line(out, "[App] event=signal_quit signal=15");
  ASSERT_TRUE(signalled && quit) << out;
  // Nothing was answered, so nothing was sent; the upload gave up at its
  // bound instead of waiting for the held requests.
  EXPECT_EQ(logged_number(out, "[App] event=signal_quit", "sent"), 0) << out;
  EXPECT_LT(quit->time - signalled->time, Duration(30s))
      << std::chrono::duration<double>(quit->time - signalled->time).count() << " s\n"
      << out;
  // The policy loop's held fetch ended by the cancel, once the upload was
  // over; no thread was still waiting when the exit's grace time ran out.
  const auto cancelled = logged_line(out, "[Config] event=fetch_failed", quit->at);
  EXPECT_TRUE(cancelled && cancelled->text.find(http::kCancelledText) != std::string::npos) << out;
  EXPECT_EQ(out.find("exit_without_waiting"), std::string::npos) << out;
  // The close itself is kept for the next start.
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions WHERE ended_at IS NULL"), "0");
  EXPECT_EQ(column(dir, "SELECT count(*) FROM sessions"), "1");
}

// Without a display (none set, or one that cannot be opened) the agent ends
// with 1 before touching its data directory: nothing created, locked or
// written there. A setting that would refuse the start is still named on
// the console, escaped as in the dialog a display would show; with none,
// the console says the display cannot be opened.
TEST_F(Startup, WithoutADisplayItEndsBeforeTouchingItsDataNamingASettingThatCannotWork) {
  struct Case {
    const char* name;
    std::function<void(Home&, const fs::path& dir)> arrange;
    std::string says;
  };
  const Case cases[] = {
      {"settings that work", [](Home&, const fs::path&) {},
       "error while running Tallyweave desktop: cannot open the display"},
      {"an ftp service address",
       [](Home& h, const fs::path&) {
         h.env["TLW_API_BASE_URL"] = "ftp://tester:not-for-logs@127.0.0.1:9/api/v1/";
       },
       "Tallyweave: start-up failed: the setting api.base_url (or TLW_API_BASE_URL) "
       "\"ftp://127.0.0.1:9/api/v1/\" is not an http or https address. Set it to"},
      {"a page address that is not UTF-8",
       [](Home& h, const fs::path&) {
         h.env["TLW_FRONTEND_URL"] = "http://127.0.0.1:9/\x85" + std::string(kForgedLine);
       },
       "Tallyweave: start-up failed: the setting frontend.url (or TLW_FRONTEND_URL) "
       "\"http://127.0.0.1:9/\\x85" +
           std::string(kForgedLine) + "\" is not valid UTF-8 text."},
      {"an ftp page address in the data directory's configuration file",
       [](Home&, const fs::path& dir) {
         fs::create_directories(dir);
         std::ofstream(dir / "tallyweave.toml") << "[frontend]\nurl = \"ftp://app.example.com/\"\n";
       },
       "Tallyweave: start-up failed: the setting frontend.url (or TLW_FRONTEND_URL) "
       "\"ftp://app.example.com/\" is not an http or https address"},
  };
  // A display whose server is not there.
  int unused = 30999;
  while (fs::exists("/tmp/.X" + std::to_string(unused) + "-lock")) --unused;
  const std::string gone = ":" + std::to_string(unused);
  for (const auto& c : cases) {
    for (const auto& display : {std::optional<std::string>(), std::optional<std::string>(gone)}) {
      SCOPED_TRACE(std::string(c.name) + (display ? ", DISPLAY=" + *display : ", no DISPLAY"));
      Home home(service);
      const fs::path dir = home / "data";
      home.env["TLW_DATA_DIR"] = dir.string();
      home.env.erase("DISPLAY");
      home.env.erase("WAYLAND_DISPLAY");
      if (display) home.env["DISPLAY"] = *display;
      c.arrange(home, dir);
      std::vector<fs::path> before;
      if (fs::exists(dir)) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) before.push_back(e.path());
      }
      Agent agent(home, {});
      const auto code = agent.wait_exit(kStartTimeout);
      const std::string out = agent.output();
      EXPECT_EQ(code, 1) << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << c.says << "\n" << out;
      EXPECT_EQ(out.find("[App] event=start"), std::string::npos) << out;
      EXPECT_EQ(out.find("not-for-logs"), std::string::npos) << out;
      EXPECT_EQ(out.find("\n" + std::string(kForgedLine)), std::string::npos) << out;
      EXPECT_TRUE(text::is_valid_utf8(out)) << out;
      std::vector<fs::path> after;
      if (fs::exists(dir)) {
        for (const auto& e : fs::recursive_directory_iterator(dir)) after.push_back(e.path());
      }
      EXPECT_EQ(after, before) << "the data directory was touched";
      EXPECT_FALSE(fs::exists(home.per_user_dir()));
    }
  }
}

TEST_F(Startup, AStoredSignInIsRestoredTheLeftOpenSessionClosedAndStartAtLoginSwitchedOn) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  const std::string left_open = leave_previous_run(dir, sign_in_of("user-1"));

  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("[Recovery] event=session_closed session=" + left_open))
      << agent.output();
  // The policy loop's first fetch and the one start-up's wake-up asks for.
  ASSERT_TRUE(
      eventually([&] { return service.count("GET", "/desktop/config") >= 2; }, kStartTimeout));
  EXPECT_EQ(service.requests("GET", "/desktop/config")[0].header("Authorization"),
            "Bearer access-user-1");
  // The flush loop sends the closed session 10 s after start.
  ASSERT_TRUE(
      eventually([&] { return service.count("POST", "/tracker/sessions") >= 1; }, kStartTimeout))
      << agent.output();
  ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
  EXPECT_EQ(agent.stop(), 0) << agent.output();

  EXPECT_EQ(column(dir, "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE local_id = '" +
                            left_open + "'"),
            "2025-03-07T09:30:00+00:00");
  EXPECT_EQ(column(dir, "SELECT value FROM kv WHERE key = 'settings.autostart_choice_made'"),
            "true");
  const std::string entry = read_file(home.autostart_entry());
  EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;
}

TEST_F(Startup, AnExpiredSignInIsNotRestored) {
  Home home(service);
  const fs::path dir = home / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  const std::string left_open =
      leave_previous_run(dir, sign_in_of("user-1", /*refresh_expired=*/true));

  Agent agent(home, {});
  ASSERT_TRUE(agent.logged("event=page_loaded window=main")) << agent.output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(agent.stop(), 0) << agent.output();
  EXPECT_EQ(service.count("GET", "/desktop/config"), 0u);
  EXPECT_EQ(agent.output().find("[Recovery]"), std::string::npos);
  EXPECT_EQ(column(dir, "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE local_id = '" +
                            left_open + "'"),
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
  ASSERT_TRUE(
      eventually([&] { return service.count("GET", "/desktop/config") >= 1; }, kStartTimeout));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(agent.output().find("event=page_loaded"), std::string::npos)
      << "the window stays hidden";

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

// ---- Leaving a full disk, as the organisation's service sees it ----
//
// The agent tracks on a full disk, leaves (SIGTERM at logout, perhaps a
// kill after it, or a kill alone) and starts again with room. What counts
// is what the service holds afterwards of that stretch of tracking: one
// session, each of its seconds once, and no request refused on the way.
// The development service keeps every request and record, and takes a
// repeated request id as a strict server does.

// The development service (in this process, on 127.0.0.1, on a database
// of its own) with tracking always on for the demo user: never idle within
// a test's minutes, no relaunch after a quit, no screenshots.
class FullDiskLeaving : public ::testing::Test {
 public:
  FullDiskLeaving() : dev(always_on()) {
    const auto patched = dev.client->post(
        "/_dev/policy",
        {{"idle_threshold_sec", 3600},
         {"policies", {{"relaunch_after_quit_minutes", 0}, {"capture_screenshots", false}}}});
    EXPECT_EQ(patched.status, 200) << patched.body;
  }

  static devsvc::Options always_on() {
    devsvc::Options o;
    o.always_on = true;
    return o;
  }

  std::string api_base_url() const { return dev.service->api_base_url(); }
  devsvc::test::Client& service() { return *dev.client; }

  // The demo user signs in; the agent finds the sign-in in `dir`.
  void sign_in(const fs::path& dir) {
    const json::Value doc = service().sign_in("demo@tallyweave.test");
    ASSERT_TRUE(doc.is_object()) << "the service refused the demo sign-in";
    auto pair = TokenPair::from_json(json::compact(doc));
    ASSERT_TRUE(pair) << pair.error();
    leave_sign_in(dir, *pair);
  }

  json::Value requests() { return service().get("/_dev/requests").json(); }
  // Requests to an API path the service answered with success.
  size_t answered(std::string_view method, std::string_view path) {
    size_t n = 0;
    for (const auto& r : requests()) {
      const int status = r.value("status", 0);
      if (r.value("method", "") == method &&
          r.value("path", "") == "/api/v1/" + std::string(path) && status >= 200 && status < 300)
        ++n;
    }
    return n;
  }
  // The flusher's passes: each begins with a look at the service's health.
  size_t passes() {
    size_t n = 0;
    for (const auto& r : requests())
      if (r.value("method", "") == "GET" && r.value("path", "") == "/api/v1/health") ++n;
    return n;
  }

  // From now on the service stores what is posted as it comes and holds
  // its answer (the network gone at logout, say).
  void hold_answers() {
    const auto added = service().post(
        "/_dev/faults", {{"action", "hold"}, {"method", "POST"}, {"after_store", true}});
    ASSERT_EQ(added.status, 201) << added.body;
  }
  // The next policy the agent asks for waits for answer_again().
  void hold_policy() {
    const auto added = service().post(
        "/_dev/faults",
        {{"action", "hold"}, {"method", "GET"}, {"path", "desktop/config"}, {"times", 1}});
    ASSERT_EQ(added.status, 201) << added.body;
  }
  // Requests the service holds now.
  size_t held() { return service().get("/_dev/held").json().size(); }
  // No fault any more, and what the service held answered.
  void answer_again() {
    EXPECT_EQ(service().send("DELETE", "/_dev/faults", "", "").status, 204);
    EXPECT_EQ(service().post("/_dev/release", json::Value::object()).status, 200);
  }

  devsvc::test::Running dev;
};

// Whether `done` holds within `timeout`; it reads the service, asked four
// times a second.
template <class Done>
bool soon(Done done, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        if (done()) return true;
        std::this_thread::sleep_for(250ms);
        return false;
      },
      timeout);
}

int64_t ms_of(UtcTime t) { return t.secs * 1000 + t.nanos / 1'000'000; }

std::optional<int64_t> ms_of(const json::Value& record, std::string_view key) {
  const auto t = time::parse_rfc3339(json::get_string(record, key).value_or(""));
  if (!t) return std::nullopt;
  return ms_of(*t);
}

// What the service holds of one stretch of tracking: the sessions that
// started between `from` and `until`, their time logs and how those cover
// the stretch; and every request it refused.
struct Stretch {
  struct TimeLog {
    int64_t from = 0;  // ms
    int64_t to = 0;
    std::string text;
  };
  std::vector<std::string> sessions;  // one line each
  std::vector<TimeLog> time_logs;     // in order of their start
  std::optional<int64_t> started;     // the earliest session's start, ms
  std::optional<int64_t> ended;       // the latest end the service holds of them
  int64_t covered = 0;                // ms in at least one time log
  int64_t twice = 0;                  // ms in more than one, each time again
  int64_t reached = 0;                // how far the time logs run from `started` without a gap
  std::vector<std::string> refused;   // every 4xx answer of the service, one line each

  std::string describe() const {
    std::string out = std::to_string(sessions.size()) + " sessions:\n";
    for (const auto& s : sessions) out += "  " + s + "\n";
    out += std::to_string(time_logs.size()) + " time logs:\n";
    for (const auto& t : time_logs) out += "  " + t.text + "\n";
    out += std::to_string(refused.size()) + " answers 4xx:\n";
    for (const auto& r : refused) out += "  " + r + "\n";
    return out;
  }
};

Stretch stretch_at(FullDiskLeaving& t, UtcTime from, UtcTime until) {
  Stretch out;
  const json::Value records = t.service().records();
  std::set<std::string> ids;
  for (const auto& s : records["sessions"]) {
    const auto started = ms_of(s, "started_at");
    if (!started || *started < ms_of(from) || *started >= ms_of(until)) continue;
    ids.insert(s.value("id", ""));
    out.started = std::min(out.started.value_or(*started), *started);
    if (const auto ended = ms_of(s, "ended_at"))
      out.ended = std::max(out.ended.value_or(*ended), *ended);
    out.sessions.push_back(s.value("id", "") + " " + s.value("started_at", "") + " .. " +
                           json::get_string(s, "ended_at").value_or("open") + ", created under " +
                           s.value("request_id", "") + ", stopped under " +
                           json::get_string(s, "stop_request_id").value_or("-"));
  }
  for (const auto& r : records["time_logs"]) {
    if (!ids.contains(json::get_string(r, "session_id").value_or(""))) continue;
    const json::Value& p = r["payload"];
    out.time_logs.push_back({ms_of(p, "start_ts").value_or(0), ms_of(p, "end_ts").value_or(0),
                             p.value("start_ts", "") + " .. " + p.value("end_ts", "") + " in " +
                                 r.value("session_id", "") + " under " +
                                 json::get_string(r, "request_id").value_or("-")});
  }
  std::sort(out.time_logs.begin(), out.time_logs.end(), [](const auto& a, const auto& b) {
    return std::pair(a.from, a.to) < std::pair(b.from, b.to);
  });
  // What a time log holds beyond the furthest end so far is new; what lies
  // before it was counted already.
  std::optional<int64_t> furthest;
  out.reached = out.started.value_or(0);
  for (const auto& log : out.time_logs) {
    const int64_t upto = furthest.value_or(log.from);
    out.covered += std::max<int64_t>(0, log.to - std::max(log.from, upto));
    out.twice += std::max<int64_t>(0, std::min(log.to, upto) - log.from);
    furthest = std::max(upto, log.to);
    if (log.from <= out.reached) out.reached = std::max(out.reached, log.to);
  }
  for (const auto& r : t.requests()) {
    const int status = r.value("status", 0);
    if (status >= 400 && status < 500)
      out.refused.push_back(r.value("method", "") + " " + r.value("path", "") + " " +
                            std::to_string(status) + " under " +
                            json::get_string(r, "request_id").value_or("-"));
  }
  std::printf(
      "service: %zu sessions, %.1f s covered by %zu time logs, %.1f s twice, %zu answers 4xx\n",
      out.sessions.size(), static_cast<double>(out.covered) / 1000, out.time_logs.size(),
      static_cast<double>(out.twice) / 1000, out.refused.size());
  return out;
}

// The last tick a run's store holds (tracker.last_tick, shared or the
// user's own). Read without opening the store, which would tidy the data
// directory before the next start sees it.
std::optional<UtcTime> last_tick_stored(const fs::path& dir) {
  sqlite3* db = nullptr;
  std::optional<UtcTime> out;
  if (sqlite3_open_v2((dir / "tallyweave.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM kv WHERE key LIKE 'tracker.last_tick%'", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto tick = time::parse_rfc3339(text == nullptr ? "" : text);
        if (tick) out = std::max(out.value_or(*tick), *tick);
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Leaves `kib` KiB free on `disk`.
void leave_free(test::SmallDisk& disk, uintmax_t kib) {
  disk.fill();
  const auto filler = disk.path() / "filler";
  fs::resize_file(filler, fs::file_size(filler) - (kib << 10));
}

// How a run on a full disk ends.
enum class Leave {
  Answered,  // SIGTERM, the service answering everything
  Held,      // the service holds its answers, SIGTERM, and a kill a second later
  Killed,    // a kill alone (a power cut), the service answering throughout
};

// One run on a disk that fills, and the next start.
struct RunOnAFullDisk {
  // The disk is filled once this holds of the run's log (and the service).
  std::function<bool(const std::string& log)> fill_when;
  // Runs as soon as the disk is full (an answer the service held, released).
  std::function<void()> filled = [] {};
  // The run counts as tracking on a full disk once this holds of its log,
  // which it does within `full_within` of the disk filling.
  std::function<bool(const std::string& log)> full_when = [](const std::string&) { return true; };
  std::chrono::milliseconds full_within = kStartTimeout;
  std::chrono::seconds tracked{30};
  // The user works all through the run: the pointer moves every few
  // seconds, so that the run's last activity keeps up with its time.
  bool at_work = false;
  Leave leave = Leave::Answered;
  // Leave::Killed: the kill follows the first line holding this that the
  // run logs once `tracked` is over.
  std::string killed_after;
};

// What the run left, and what the next start made of it.
struct LeftBehind {
  UtcTime from;                   // before the run started
  UtcTime until;                  // before the next start
  std::optional<UtcTime> stored;  // the run's last tick in its store
  std::string run;                // the run's log
  std::optional<int> code;        // how the run ended
  std::string next;               // the next start's log
  UtcTime killed;                 // Leave::Killed: just after the kill
  // The run did not start for want of room (and said so): nothing else
  // happened.
  bool refused = false;
};

// The agent runs in `home` (signed in, its data directory on `disk`), the
// disk fills, it tracks on and leaves as `how` says. With room again and
// the service answering, the next start runs until the flusher's first two
// passes are over (the first sends what the run left, 10 s after the
// start) and ends as at a logout. A run that cannot start for want of room
// ends when its dialog is closed, and no next start follows.
LeftBehind run_and_start_again(FullDiskLeaving& t, Home& home, test::SmallDisk& disk,
                               const RunOnAFullDisk& how) {
  LeftBehind out;
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  out.from = wall_now();
  // Across the screen, not to and fro in a small box, which the agent
  // takes for a mouse jiggler.
  auto moved = std::chrono::steady_clock::now();
  size_t corner = 0;
  const auto work = [&] {
    if (!how.at_work || std::chrono::steady_clock::now() - moved < 5s) return;
    static constexpr std::pair<int, int> kCorners[] = {
        {100, 100}, {900, 150}, {850, 650}, {150, 600}};
    const auto [x, y] = kCorners[corner++ % std::size(kCorners)];
    command_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
    moved = std::chrono::steady_clock::now();
  };
  {
    Agent agent(home, {}, "run.log");
    const auto said = [&](std::string_view text) {
      return agent.output().find(text) != std::string::npos;
    };
    const auto reached = [&](const std::function<bool(const std::string&)>& when,
                             std::chrono::milliseconds timeout) {
      return eventually(
                 [&] {
                   work();
                   return when(agent.output()) || said("start-up failed") || agent.exited();
                 },
                 timeout) &&
             !said("start-up failed") && !agent.exited();
    };
    const bool filling = reached(how.fill_when, kStartTimeout);
    if (!filling && said("start-up failed") &&
        (said("The disk is full.") || said("No space left on device"))) {
      const auto dialog = error_dialog(
          agent.pid(), [&] { return agent.exited(); }, kStartTimeout);
      if (dialog) close_dialog(*dialog);
      EXPECT_EQ(agent.wait_exit(60s), 1) << agent.output();
      out.run = agent.output();
      out.refused = true;
      return out;
    }
    if (!filling) {
      ADD_FAILURE() << "the run never got as far as its disk filling\n" << agent.output();
      return out;
    }
    disk.fill();
    how.filled();
    if (!reached(how.full_when, how.full_within)) {
      ADD_FAILURE() << "the run never got as far as tracking on the full disk\n" << agent.output();
      return out;
    }
    for (const auto tracked = std::chrono::steady_clock::now() + how.tracked;
         std::chrono::steady_clock::now() < tracked;) {
      work();
      std::this_thread::sleep_for(250ms);
    }
    EXPECT_FALSE(agent.exited()) << agent.output();
    switch (how.leave) {
      case Leave::Answered:
        agent.signal(SIGTERM);
        out.code = agent.wait_exit(120s);
        // 1 only where the end of the run lost records: on a busy machine
        // the delivery from memory may not send it all within its bound.
        EXPECT_TRUE(out.code == 0 || (out.code == 1 && said("[Store] event=unsaved_at_exit")))
            << agent.output();
        break;
      case Leave::Held:
        t.hold_answers();
        agent.signal(SIGTERM);
        std::this_thread::sleep_for(1s);
        agent.signal(SIGKILL);
        out.code = agent.wait_exit(60s);
        break;
      case Leave::Killed: {
        const size_t tracked = agent.output().size();
        EXPECT_TRUE(soon(
            [&] {
              work();
              return agent.output().find(how.killed_after, tracked) != std::string::npos ||
                     agent.exited();
            },
            300s))
            << "no \"" << how.killed_after << "\" within 5 minutes after " << how.tracked.count()
            << " s on the full disk\n"
            << agent.output();
        EXPECT_FALSE(agent.exited()) << agent.output();
        agent.signal(SIGKILL);
        out.killed = wall_now();
        out.code = agent.wait_exit(60s);
        EXPECT_EQ(out.code, 128 + SIGKILL) << agent.output();
        break;
      }
    }
    out.run = agent.output();
  }
  EXPECT_TRUE(home.processes_gone(60s)) << "the run's processes are still there";
  disk.free_space();
  out.stored = last_tick_stored(disk.path() / "data");
  t.answer_again();

  out.until = wall_now();
  const size_t passes = t.passes();
  command_output("xdotool mousemove 60 60 mousemove 80 80");
  Agent again(home, {}, "next.log");
  EXPECT_TRUE(soon([&] { return t.passes() >= passes + 2 || again.exited(); }, kStartTimeout))
      << again.output();
  EXPECT_EQ(again.stop(), 0) << again.output();
  out.next = again.output();
  return out;
}

// The stretch is one session at the service, and no second of it is in
// two time logs.
void expect_one_session_each_second_once(const Stretch& s) {
  EXPECT_EQ(s.sessions.size(), 1u) << "sessions at the service for one stretch of tracking\n"
                                   << s.describe();
  EXPECT_EQ(s.twice, 0) << "ms covered twice by time logs\n" << s.describe();
}

// The next start gave nothing up: no stop the service refused, no record
// dead. And nothing went twice with another body under one request id
// (422) or as a second end of a session (409), in either run.
void expect_nothing_given_up(const Stretch& s, const LeftBehind& left) {
  for (const auto& r : s.refused) {
    EXPECT_TRUE(r.find(" 409 ") == std::string::npos && r.find(" 422 ") == std::string::npos)
        << "the service refused a request as a repeat: " << r << "\n"
        << s.describe();
  }
  const auto rejected = logged_line(left.next, "[Outbox] event=session_stop_rejected");
  EXPECT_FALSE(rejected) << "the next start: " << rejected->text << "\n" << s.describe();
  for (auto done = logged_line(left.next, "[Outbox] event=flush_done"); done;
       done = logged_line(left.next, "[Outbox] event=flush_done", done->at + done->text.size())) {
    EXPECT_EQ(logged_number(done->text, "[Outbox] event=flush_done", "dead"), 0)
        << "the next start gave records up: " << done->text << "\n"
        << s.describe();
  }
}

// No request refused (a 4xx: its record is lost, or a request id went
// again with another body) and nothing given up.
void expect_nothing_refused(const Stretch& s, const LeftBehind& left) {
  EXPECT_TRUE(s.refused.empty()) << "the service refused requests\n" << s.describe();
  expect_nothing_given_up(s, left);
}

// A first run ever on a 16 MB ext4 with 1 KiB blocks and 300 KiB free:
// room for the database, none for a reserve nor for a journal of full size
// (the database's own first writes take the rest within seconds). The disk
// is filled once the session reached the service. Where the start wants
// more room than that (and says so), the run is made again with more.
LeftBehind a_first_run_on_a_disk_that_fills(FullDiskLeaving& t, Leave leave) {
  for (const uintmax_t kib : {300, 400}) {
    SCOPED_TRACE(std::to_string(kib) + " KiB free");
    Home home(t.api_base_url());
    test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
    if (!disk.mounted()) {
      ADD_FAILURE() << disk.why_not();
      return {};
    }
    const fs::path dir = disk.path() / "data";
    home.env["TLW_DATA_DIR"] = dir.string();
    t.sign_in(dir);
    leave_free(disk, kib);
    const size_t created = t.answered("POST", "tracker/sessions");
    RunOnAFullDisk how;
    how.fill_when = [&](const std::string&) {
      std::this_thread::sleep_for(250ms);
      return t.answered("POST", "tracker/sessions") > created;
    };
    how.leave = leave;
    LeftBehind left = run_and_start_again(t, home, disk, how);
    if (left.refused) continue;
    EXPECT_NE(left.run.find("[Store] event=write_failed"), std::string::npos)
        << "the disk never refused the run a record\n"
        << left.run;
    return left;
  }
  ADD_FAILURE() << "no start had room enough to run";
  return {};
}

TEST_F(FullDiskLeaving, ASigtermOnAFirstRunWhoseDiskFilledLeavesOneSessionEachSecondOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  const LeftBehind left = a_first_run_on_a_disk_that_fills(*this, Leave::Answered);
  if (HasFailure()) return;
  const Stretch s = stretch_at(*this, left.from, left.until);
  expect_one_session_each_second_once(s);
  expect_nothing_refused(s, left);
  // The run ended with all of it at the service: its time up to its end.
  if (left.code == 0) {
    EXPECT_GE(s.reached, s.ended.value_or(0)) << "time logs do not cover the session\n"
                                              << s.describe();
  }
}

// What lived only in memory went with the process; what the run had on
// its disk reaches the service: its last tick as stored, and the end and
// time its journal noted (when it had one) before the end went out. The
// session stays one, and its stop is not given up.
TEST_F(FullDiskLeaving, AKillWhileTheServiceHoldsTheLeavingLeavesOneSessionCoveredAsFarAsStored) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  const LeftBehind left = a_first_run_on_a_disk_that_fills(*this, Leave::Held);
  if (HasFailure()) return;
  const Stretch s = stretch_at(*this, left.from, left.until);
  expect_one_session_each_second_once(s);
  expect_nothing_given_up(s, left);
  int64_t stored = s.started.value_or(0);
  if (left.stored) stored = std::max(stored, ms_of(*left.stored));
  if (left.run.find("[Recovery] event=close_noted") != std::string::npos)
    stored = std::max(stored, s.ended.value_or(0));
  const auto after_start = [&](int64_t ms) {
    return std::to_string((ms - s.started.value_or(0)) / 1000) + " s";
  };
  EXPECT_GE(s.reached, stored) << "time logs cover the session for " << after_start(s.reached)
                               << ", the run had stored " << after_start(stored) << " of it\n"
                               << s.describe();
}

// An earlier run made the data directory; the user deleted its journal and
// reserve to free room, 100 KiB are left, and the disk fills once the next
// run's session is in its store: that session's create goes while the
// disk is full, and the mark of its answer waits in memory. At SIGTERM the
// service holds its answers, and the agent is killed.
TEST_F(FullDiskLeaving, AKillAfterASessionCreatedOnAFullDiskLeavesOneSession) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  Home home(api_base_url());
  test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
  ASSERT_TRUE(disk.mounted()) << disk.why_not();
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  sign_in(dir);
  command_output("xdotool mousemove 20 20 mousemove 40 40");
  {
    const size_t created = answered("POST", "tracker/sessions");
    Agent earlier(home, {}, "earlier.log");
    ASSERT_TRUE(
        soon([&] { return answered("POST", "tracker/sessions") > created || earlier.exited(); },
             kStartTimeout))
        << earlier.output();
    EXPECT_EQ(earlier.stop(), 0) << earlier.output();
  }
  ASSERT_TRUE(home.processes_gone(60s)) << "the earlier run's processes are still there";
  fs::remove(dir / "tallyweave.journal");
  fs::remove(dir / "tallyweave.reserve");
  leave_free(disk, 100);

  RunOnAFullDisk how;
  how.fill_when = [](const std::string& log) {
    return log.find("[Tracker] event=first_tick") != std::string::npos;
  };
  how.full_when = [](const std::string& log) {
    return log.find("[Outbox] event=record_failed op=session") != std::string::npos;
  };
  how.leave = Leave::Held;
  const LeftBehind left = run_and_start_again(*this, home, disk, how);
  ASSERT_FALSE(left.refused) << "no room to start in\n" << left.run;
  if (HasFailure()) return;
  const Stretch s = stretch_at(*this, left.from, left.until);
  expect_one_session_each_second_once(s);
  expect_nothing_refused(s, left);
}

// ---- A kill minutes into a full disk ----
//
// While the disk refuses records and the service answers, what waits in
// memory goes to the service during the run, and each such delivery first
// notes in the journal how far the open session's time reached: a kill (a
// power cut, a session manager that does not wait) costs the last minutes
// at most, not the whole time the disk was full. A first run (with room
// for its journal) tracks about three minutes on a disk that refuses its
// records, the user at work (a crash's close ends a session no later than
// its last activity), and is killed just after a delivery noted its
// session; the next start has room.

enum class SessionBegan {
  BeforeTheDiskFilled,  // created at the service, then the disk filled
  OnTheFullDisk,        // its start the first record the full disk refused
};

LeftBehind a_kill_minutes_into_a_full_disk(FullDiskLeaving& t, SessionBegan began) {
  Home home(t.api_base_url());
  test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
  if (!disk.mounted()) {
    ADD_FAILURE() << disk.why_not();
    return {};
  }
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  t.sign_in(dir);
  RunOnAFullDisk how;
  if (began == SessionBegan::BeforeTheDiskFilled) {
    const size_t created = t.answered("POST", "tracker/sessions");
    how.fill_when = [&t, created](const std::string&) {
      std::this_thread::sleep_for(250ms);
      return t.answered("POST", "tracker/sessions") > created;
    };
    how.full_when = [](const std::string& log) {
      return log.find("[Store] event=write_failed") != std::string::npos;
    };
    // The database's log takes records in the room its file has already
    // until a fold cuts it, every five minutes.
    how.full_within = 600s;
  } else {
    // A first run begins its session once the service's policy says
    // tracking is always on; that answer waits until the disk is full.
    t.hold_policy();
    how.fill_when = [&t](const std::string&) {
      std::this_thread::sleep_for(250ms);
      return t.held() > 0;
    };
    how.filled = [&t] { t.answer_again(); };
    how.full_when = [](const std::string& log) {
      const auto failed = logged_line(log, "[Store] event=write_failed");
      return failed && failed->text.find(" kind=session") != std::string::npos;
    };
  }
  how.tracked = 180s;
  how.at_work = true;
  how.leave = Leave::Killed;
  // Right after a delivery from memory, before which the journal noted
  // what it sends.
  how.killed_after = "[Store] event=sent_while_full";
  LeftBehind left = run_and_start_again(t, home, disk, how);
  const auto refused = logged_line(left.run, "[Store] event=write_failed");
  if (!refused) return left;
  // Records of the run went to the service while the disk refused them.
  EXPECT_NE(left.run.find("[Store] event=sent_while_full", refused->at), std::string::npos)
      << "nothing went to the service from memory during the run\n"
      << left.run;
  std::printf("run: refused from %s on, %zu deliveries from memory\n",
              time::rfc3339_z(refused->time).c_str(),
              occurrences(left.run, "[Store] event=sent_while_full"));
  return left;
}

// The lines of an agent's log that tell what became of its records.
std::string record_lines(const std::string& log) {
  std::string out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    for (const char* area : {"[Store]", "[Outbox]", "[Recovery]", "[Tracker]"}) {
      if (line.find(area) == std::string::npos) continue;
      out += line + "\n";
      break;
    }
  }
  return out;
}

// One session, each second once, nothing refused; its time logs run
// without a gap from its start to within two minutes of the kill, and it
// ends no earlier than they do and no later than the kill.
void expect_only_the_last_minutes_lost(FullDiskLeaving& t, const LeftBehind& left) {
  const Stretch s = stretch_at(t, left.from, left.until);
  expect_one_session_each_second_once(s);
  expect_nothing_refused(s, left);
  if (!s.started) {
    std::printf("session: none at the service, the kill came %lld s after the run began\n",
                static_cast<long long>((ms_of(left.killed) - ms_of(left.from)) / 1000));
    return;
  }
  const int64_t started = *s.started;
  const int64_t logged =
      s.time_logs.empty()
          ? started
          : std::max_element(s.time_logs.begin(), s.time_logs.end(),
                             [](const auto& a, const auto& b) { return a.to < b.to; })
                ->to;
  const auto after_start = [&](int64_t ms) { return std::to_string((ms - started) / 1000) + " s"; };
  std::printf("session: killed %s after its start, time logs reach %s without a gap, end %s\n",
              after_start(ms_of(left.killed)).c_str(), after_start(s.reached).c_str(),
              s.ended ? after_start(*s.ended).c_str() : "none");
  EXPECT_GE(s.reached, ms_of(left.killed) - 120'000)
      << "time logs cover the session for " << after_start(s.reached) << ", the kill came "
      << after_start(ms_of(left.killed)) << " after its start\n"
      << s.describe() << "the run:\n"
      << record_lines(left.run) << "the next start:\n"
      << record_lines(left.next);
  ASSERT_TRUE(s.ended) << "the session was never closed\n" << s.describe();
  EXPECT_GE(*s.ended, logged) << "the session ends before its time logs do\n" << s.describe();
  EXPECT_LE(*s.ended, ms_of(left.killed)) << "the session ends after the kill\n" << s.describe();
}

// The disk fills while a stored always-on session runs and the service
// answers, and for minutes nothing the engine records waits in memory
// (ten-minute activity intervals, the checkpoint five minutes into the
// session): only how far the session's time reached, which the
// crash-recovery marks the disk refuses would say. The agent notes that in
// its journal every half minute; killed right after such a note, before
// the checkpoint, it leaves the next start the session up to that note,
// not only up to the last mark the disk took.
TEST_F(FullDiskLeaving, AKillBeforeAnythingWaitsInMemoryCostsOnlyTheTimeSinceTheLastNote) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  Home home(api_base_url());
  test::SmallDisk disk(home / "disk", "16m", "-b 1024", test::SmallDisk::Fs::Ext4);
  ASSERT_TRUE(disk.mounted()) << disk.why_not();
  const fs::path dir = disk.path() / "data";
  home.env["TLW_DATA_DIR"] = dir.string();
  // The notes made while the disk is full are said at debug level.
  home.env["TLW_LOG"] = "info,tlw::desktop::journal=debug";
  sign_in(dir);
  RunOnAFullDisk how;
  const size_t created = answered("POST", "tracker/sessions");
  how.fill_when = [this, created](const std::string&) {
    std::this_thread::sleep_for(250ms);
    return answered("POST", "tracker/sessions") > created;
  };
  how.full_when = [](const std::string& log) {
    const auto failed = logged_line(log, "[Store] event=write_failed");
    return failed && failed->text.find(" kind=marks") != std::string::npos;
  };
  how.full_within = 120s;
  how.tracked = 60s;
  how.at_work = true;
  how.leave = Leave::Killed;
  how.killed_after = "[Recovery] event=close_noted";
  const LeftBehind left = run_and_start_again(*this, home, disk, how);
  if (HasFatalFailure() || left.run.empty()) return;
  const Stretch s = stretch_at(*this, left.from, left.until);
  expect_one_session_each_second_once(s);
  expect_nothing_refused(s, left);
  ASSERT_TRUE(s.started && s.ended) << "the session has no end\n" << s.describe();
  // The last note before the kill, and how far the disk's marks reached.
  std::optional<LogLine> noted;
  for (auto line = logged_line(left.run, "[Recovery] event=close_noted"); line;
       line = logged_line(left.run, "[Recovery] event=close_noted", line->at + line->text.size())) {
    noted = line;
  }
  ASSERT_TRUE(noted) << left.run;
  const auto after_start = [&](int64_t ms) {
    return std::to_string((ms - *s.started) / 1000) + " s";
  };
  std::printf(
      "session: killed %s after its start, the last note %s, marks on the disk %s, "
      "end at the service %s, time logs to %s\n",
      after_start(ms_of(left.killed)).c_str(), after_start(ms_of(noted->time)).c_str(),
      left.stored ? after_start(ms_of(*left.stored)).c_str() : "none",
      after_start(*s.ended).c_str(), after_start(s.reached).c_str());
  // The note reaches the user's last activity, a few seconds before it.
  EXPECT_GE(*s.ended, ms_of(noted->time) - 10'000)
      << "the session ends before what its last note said\n"
      << s.describe() << "the run:\n"
      << record_lines(left.run) << "the next start:\n"
      << record_lines(left.next);
  EXPECT_LE(*s.ended, ms_of(left.killed)) << "the session ends after the kill\n" << s.describe();
  EXPECT_EQ(s.reached, *s.ended) << "time logs do not cover the session\n" << s.describe();
}

TEST_F(FullDiskLeaving, AKillMinutesIntoAFullDiskCostsASessionStartedBeforeOnlyTheLastMinutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  const LeftBehind left = a_kill_minutes_into_a_full_disk(*this, SessionBegan::BeforeTheDiskFilled);
  if (HasFatalFailure() || left.run.empty()) return;
  expect_only_the_last_minutes_lost(*this, left);
}

// The disk never held the session's start: only the service, from memory,
// and the journal have it.
TEST_F(FullDiskLeaving, AKillMinutesIntoAFullDiskCostsASessionStartedOnItOnlyTheLastMinutes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting ext4 needs root";
  const LeftBehind left = a_kill_minutes_into_a_full_disk(*this, SessionBegan::OnTheFullDisk);
  if (HasFatalFailure() || left.run.empty()) return;
  expect_only_the_last_minutes_lost(*this, left);
}

}  // namespace
}  // namespace tlw
