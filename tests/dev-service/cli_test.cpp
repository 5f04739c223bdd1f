// The development service as the program `make run` starts: it says where it
// listens, keeps its data across restarts, stops cleanly on SIGTERM and never
// prints a secret it issued.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dev-service/client.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tlw::devsvc::test {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The program with its output in files of `dir`; the API base URL once it
// listens.
class Program {
 public:
  Program(const tlw::test::TempDir& dir, const std::string& name, std::vector<std::string> args)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")), ready_(dir / (name + ".ready")) {
    args.insert(args.begin(), TLW_DEV_SERVICE_BIN);
    args.push_back("--ready-file");
    args.push_back(ready_.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TLW_DEV_PASSWORD=" + std::string(kPassword)};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).rfind("TLW_DEV_PASSWORD=", 0) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The API base URL from the ready file; empty when it never came.
  std::string wait_ready() {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      const std::string text = read_file(ready_);
      if (!text.empty()) return text.substr(0, text.find('\n'));
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  // Sends SIGTERM and answers the exit status (-1 when it did not exit).
  int terminate() {
    ::kill(pid_, SIGTERM);
    return wait_exit();
  }
  // Waits for the program to end by itself; its exit status.
  int wait_exit() {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string output() const { return read_file(out_) + read_file(err_); }
  std::string stdout_text() const { return read_file(out_); }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  std::filesystem::path ready_;
  pid_t pid_ = -1;
};

uint16_t port_of(const std::string& base) {
  const size_t colon = base.rfind(':');
  return static_cast<uint16_t>(std::stoi(base.substr(colon + 1)));
}

TEST(DevServiceProgram, ListensSaysWhereKeepsItsDataAndStopsOnSigterm) {
  tlw::test::TempDir dir;
  const std::string db = (dir / "service.db").string();
  std::string access;
  std::string logs;
  {
    Program p(dir, "first", {"--db", db, "--policy", "always-on"});
    const std::string base = p.wait_ready();
    ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << p.output();
    ASSERT_EQ(base.substr(base.size() - 8), "/api/v1/");
    Client c(port_of(base));
    access = c.access_token();
    ASSERT_FALSE(access.empty());
    EXPECT_EQ(c.get("/_dev/info").json()["tracking_mode"], "always_on");
    EXPECT_EQ(
        c.api_post("tracker/sessions", {{"started_at", "2026-03-02T09:00:00Z"}}, access, uuid::v4())
            .status,
        201);
    const std::string banner = p.stdout_text();
    EXPECT_NE(banner.find("summary   " + base.substr(0, base.size() - 7)), std::string::npos)
        << banner;
    EXPECT_NE(banner.find("demo@tallyweave.test"), std::string::npos);
    // The file holds screenshots and window titles.
    EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(p.terminate(), 0);
    logs += p.output();
  }
  {
    // Started again on the same file: the sign-in, the records and the
    // policy are still there.
    Program p(dir, "second", {"--db", db, "--quiet"});
    const std::string base = p.wait_ready();
    ASSERT_FALSE(base.empty()) << p.output();
    Client c(port_of(base));
    EXPECT_EQ(c.api_get("my-tenant", access).status, 200);
    EXPECT_EQ(c.records()["sessions"].size(), 1u);
    EXPECT_EQ(c.get("/_dev/info").json()["tracking_mode"], "always_on");
    EXPECT_EQ(p.terminate(), 0);
    logs += p.output();
  }
  // The request lines name the paths, never a token or the password.
  EXPECT_NE(logs.find("POST /api/v1/auth/login 200"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("tlwdev_"), std::string::npos) << logs;
  EXPECT_EQ(logs.find(kPassword), std::string::npos) << logs;
}

TEST(DevServiceProgram, RefusesABadCommandLineAndABusyPort) {
  tlw::test::TempDir dir;
  Program bad(dir, "bad", {"--policy", "sometimes"});
  EXPECT_EQ(bad.wait_exit(), 2);
  EXPECT_NE(bad.output().find("--policy is task-required or always-on"), std::string::npos);

  Running taken;
  Program busy(dir, "busy",
               {"--db", (dir / "b.db").string(), "--port", std::to_string(taken.service->port())});
  EXPECT_EQ(busy.wait_exit(), 1);
  EXPECT_NE(busy.output().find("cannot bind 127.0.0.1:"), std::string::npos) << busy.output();
}

}  // namespace
}  // namespace tlw::devsvc::test
