// Behaviour that needs a second process: a later launch, and a restart.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/shell/display_harness.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace tlw::gui {
namespace {

namespace fs = std::filesystem;

int spawn(const fs::path& program, std::vector<std::string> args, const fs::path& cwd,
          pid_t* pid_out = nullptr, const fs::path& stderr_to = {}) {
  const std::string self = program.string();
  args.insert(args.begin(), self);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  if (!stderr_to.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_to.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (pid_out != nullptr) *pid_out = pid;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int spawn_self(std::vector<std::string> args, const fs::path& cwd, pid_t* pid_out = nullptr,
               const fs::path& stderr_to = {}) {
  return spawn(fs::read_symlink("/proc/self/exe"), std::move(args), cwd, pid_out, stderr_to);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndExitsZero) {
  const size_t before = second_launches().size();
  test::TempDir cwd;
  EXPECT_EQ(
      spawn_self({"--second-instance", "--scheduled-restart", "two words", "zoë"}, cwd.path()), 0);
  ASSERT_TRUE(eventually([&] { return second_launches().size() == before + 1; }));
  const auto launch = second_launches().back();
  EXPECT_EQ(launch.args, (std::vector<std::string>{"--second-instance", "--scheduled-restart",
                                                   "two words", "zoë"}));
  EXPECT_EQ(launch.cwd, cwd.path().string());

  EXPECT_EQ(spawn_self({"--second-instance"}, "/"), 0);
  ASSERT_TRUE(eventually([&] { return second_launches().size() == before + 2; }));
  EXPECT_EQ(second_launches().back().args, (std::vector<std::string>{"--second-instance"}));
}

// The probe blocks its own main loop for good, then restarts from another
// thread: the process is replaced in place (same process id), the hook ran
// first, and the new program owns the single-instance name again, and the
// locks on a file and on the directory the old one held (as the agent holds
// its data directory's).
TEST(Restart, ReplacesTheProcessEvenWithTheMainLoopBlocked) {
  test::TempDir dir;
  pid_t pid = 0;
  EXPECT_EQ(spawn_self({"--restart-probe", dir.path().string()}, dir.path(), &pid), 0);
  EXPECT_EQ(read_file(dir / "hook"), "ran");
  EXPECT_EQ(read_file(dir / "restarted"), std::to_string(pid) + " locked");
}

// The page's local storage lives in the storage folder and outlives the
// process that wrote it.
TEST(WebViewStorage, LocalStorageSurvivesARestart) {
  test::TempDir dir;
  ASSERT_EQ(spawn_self({"--storage-probe", "write", dir.path().string()}, dir.path()), 0);
  ASSERT_EQ(spawn_self({"--storage-probe", "read", dir.path().string()}, dir.path()), 0);
  EXPECT_EQ(read_file(dir / "read"), "seen");
}

// Started hidden in the tray, the agent starts no web process (nor loads a
// GL driver) until its window is first shown.
TEST(WebViewStorage, AWindowHiddenBySetupNeverHadAPage) {
  test::TempDir dir;
  ASSERT_EQ(spawn_self({"--hidden-probe", dir.path().string()}, dir.path()), 0);
  EXPECT_EQ(read_file(dir / "seen"),
            "gl=0 visible=0 view=0 web=0 network=0\n"
            "shown page=1 web=1\n");
}

// A setup or prepare step that fails with a text quoting a value with a line
// break in it: on the console and in the error dialog each control character,
// and each byte that is not UTF-8, shows escaped, as the log shows it, so the
// value cannot add a line of its own. The process ends with 1 once the
// dialog goes, whether by exit() or by a signal. A failed prepare step ends
// the start before the application exists: no window, no setup step.
TEST(StartUpFailure, ControlCharactersInTheTextShowEscaped) {
  const struct {
    const char* probe;
    const char* window;
    const char* ran;
  } cases[] = {
      {"--failed-setup-probe", "1", "prepare"},
      {"--failed-prepare-probe", "0", ""},
  };
  const std::string shown =
      "the setting \"http://a.example/\\n2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\\x85"
      "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\\u2028"
      "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\\x85"
      "2026-01-01T00:00:00.000000Z ERROR [Auth] event=forged\" is not valid.\\tTry\\x1b[31m "
      "again\\x9b31m";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe);
    test::TempDir dir;
    EXPECT_EQ(spawn_self({c.probe, dir.path().string()}, dir.path(), nullptr, dir / "stderr"), 1);
    EXPECT_EQ(read_file(dir / "dialog"), shown);
    const std::string console = read_file(dir / "stderr");
    EXPECT_NE(console.find("Tallyweave: start-up failed: " + shown + "\n"), std::string::npos)
        << console;
    EXPECT_EQ(console.find("\n2026-01-01T00:00:00.000000Z"), std::string::npos) << console;
    EXPECT_EQ(read_file(dir / "window"), c.window);
    EXPECT_EQ(read_file(dir / "ran"), c.ran);
  }
}

TEST(StartAtLogin, RegisteredUnderThePackageNameWithTheLaunchArguments) {
  test::TempDir config;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
  test::ScopedEnv no_appimage("APPIMAGE", nullptr);
  const auto& autostart = shell::autostart();
  EXPECT_EQ(*autostart.entry_path(), config / "autostart/Tallyweave.desktop");
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  const std::string entry = read_file(config / "autostart/Tallyweave.desktop");
  EXPECT_NE(entry.find("\nExec=" + fs::read_symlink("/proc/self/exe").string() + " --autostart\n"),
            std::string::npos)
      << entry;
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(*autostart.is_enabled());
}

// A package upgrade replaces the program file while the agent runs; an
// entry written afterwards must still name the program's path, not the
// kernel's "<path> (deleted)" for the replaced file.
TEST(StartAtLogin, EntryNamesTheProgramPathAfterItsFileWasReplaced) {
  test::TempDir dir;
  test::ScopedEnv no_appimage("APPIMAGE", nullptr);
  const fs::path program = dir / "tallyweave agent";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), program);
  ASSERT_EQ(spawn(program, {"--autostart-probe", dir.path().string()}, dir.path()), 0);
  const std::string entry = read_file(dir / "entry");
  EXPECT_NE(entry.find("\nExec=\"" + program.string() + "\" --autostart\n"), std::string::npos)
      << entry;
  EXPECT_EQ(entry.find("deleted"), std::string::npos) << entry;
}

}  // namespace
}  // namespace tlw::gui
