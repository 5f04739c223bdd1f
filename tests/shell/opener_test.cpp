/*
 * Tests the URL checks and the real browser launch. is_openable_url accepts only absolute http and
 * https addresses, and open_url refuses the rest with one fixed message. is_secure_url accepts
 * https, and plain http only to a loopback host. The launch test re-runs itself in a child process
 * whose environment points at a fake desktop. That desktop's default http and https handler is a
 * shell script that records the address and four environment variables, and the parent then reads
 * what it wrote.
 */
#include "shell/opener.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/temp_dir.hpp"

// Read to copy the parent's environment, filtered, into the child.
extern char** environ;

namespace tlw {
namespace {

namespace fs = std::filesystem;

TEST(Opener, AcceptsOnlyAbsoluteHttpAndHttps) {
  // An uppercase scheme, a port, and an encoded path with a query and fragment all pass, so the
  // scheme test ignores case.
  for (const char* ok : {"https://app.tallyweave.com/tasks/42", "http://127.0.0.1:8080/",
                         "HTTPS://Example.com", "https://app.tallyweave.com/tasks/a%2Fb?x=1#f"}) {
    EXPECT_TRUE(shell::is_openable_url(ok)) << ok;
  }
  for (const char* bad : {"", "example.com", "/tasks/42", "file:///etc/passwd",
                          "javascript:alert(1)", "mailto:a@b.c", "ftp://example.com/", "https://",
                          "https:///path", "-https://example.com", "tlw://localhost/index.html"}) {
    EXPECT_FALSE(shell::is_openable_url(bad)) << bad;
    // open_url must refuse the same inputs itself, with the same text, rather than rely on callers
    // checking first.
    const auto r = shell::open_url(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "not an http or https address");
  }
}

TEST(Opener, SecureMeansHttpsOrPlainHttpToThisMachine) {
  for (const char* ok : {"https://login.example.com/authorize?x=1", "HTTPS://Example.com",
                         "http://127.0.0.1:8080/authorize", "http://127.1.2.3/", "http://[::1]:9/a",
                         "http://localhost:3000/", "http://LocalHost/"}) {
    EXPECT_TRUE(shell::is_secure_url(ok)) << ok;
  }
  for (const char* bad : {"http://login.example.com/authorize", "http://128.0.0.1/",
                          "http://localhost.example.com/", "http://0.0.0.0/", "http://[::2]/",
                          "file:///etc/passwd", "javascript:alert(1)", "", "https://",
                          "ftp://127.0.0.1/"}) {
    EXPECT_FALSE(shell::is_secure_url(bad)) << bad;
  }
}

// The real launch runs in a child copy of this test program, so that GIO
// reads the fake desktop set up for it from its first use on. The browser
// gets the user's environment, less what the shell set for its own drawing.
TEST(Opener, OpensTheDefaultBrowserWithTheAddress) {
  // Child branch, taken only when the parent set this variable. It writes "ok" or the error text
  // to "<out>.result" and returns, so the child's gtest run passes.
  if (const char* out = std::getenv("TLW_OPENER_CHILD_OUT")) {
    const auto r = shell::open_url("https://app.tallyweave.com/tasks/42?x=1&y=2");
    std::ofstream(std::string(out) + ".result") << (r.ok() ? std::string("ok") : r.error());
    return;
  }
  test::TempDir dir;
  const fs::path apps = dir / "data/applications";
  fs::create_directories(apps);
  fs::create_directories(dir / "config");
  const fs::path out = dir / "opened";
  const fs::path browser = dir / "browser.sh";
  // The script writes the four variables joined by "|" to "<out>.env". It writes the address to a
  // temp file and renames it, so the parent's existence poll never sees a half-written file.
  std::ofstream(browser)
      << "#!/bin/sh\nprintf '%s' "
         "\"$GDK_GL|$WEBKIT_DISABLE_COMPOSITING_MODE|$WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR|$GTK_THEME\" "
         "> \""
      << out.string() << ".env\"\nprintf '%s' \"$1\" > \"" << out.string() << ".tmp\" && mv \""
      << out.string() << ".tmp\" \"" << out.string() << "\"\n";
  ::chmod(browser.c_str(), 0755);
  // Registers the script as a handler for both schemes; %u passes the address as its first
  // argument.
  std::ofstream(apps / "fake-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  // Makes the script the default handler for http and https.
  std::ofstream(dir / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n"
         "x-scheme-handler/http=fake-browser.desktop\n";

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    // Drops inherited desktop, display, bus, browser and rendering variables, so the child sees
    // only the fake desktop and the values set below.
    if (v.rfind("XDG_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
        v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 ||
        v.rfind("BROWSER=", 0) == 0 || v.rfind("GDK_GL=", 0) == 0 ||
        v.rfind("WEBKIT_DISABLE_COMPOSITING_MODE=", 0) == 0 ||
        v.rfind("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=", 0) == 0 || v.rfind("GTK_THEME=", 0) == 0) {
      continue;
    }
    env.push_back(v);
  }
  // Data and config lookups, both user and system, all resolve inside the temp directory.
  env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  env.push_back("XDG_DATA_DIRS=" + (dir / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  env.push_back("XDG_CONFIG_DIRS=" + (dir / "config").string());
  // GDBus's "disabled:" address keeps GIO off any real session bus.
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  env.push_back("TLW_OPENER_CHILD_OUT=" + out.string());
  // What the shell sets for its own web views stays with it; the user's own
  // settings pass on.
  env.push_back("GDK_GL=disable");
  // Set as the shell would set them. The browser must not see the first three; GTK_THEME counts as
  // a user setting and passes.
  env.push_back("WEBKIT_DISABLE_COMPOSITING_MODE=1");
  env.push_back("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR=1");
  env.push_back("GTK_THEME=Adwaita:dark");
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // The running test binary, spawned again below.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Runs only this test in the child, which then takes the branch at the top.
  std::string filter = "--gtest_filter=Opener.OpensTheDefaultBrowserWithTheAddress";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The child must exit normally with status 0, meaning its own run of this test passed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream result(out.string() + ".result");
  std::string answer((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  ASSERT_EQ(answer, "ok");
  // The browser starts on its own; wait for it generously.
  for (int i = 0; i < 600 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // After 600 polls of 50 ms (30 s) with no file, this reads nothing and the next check fails.
  std::ifstream opened(out);
  const std::string url((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  // The "&" in the query reaches the script intact as one argument.
  EXPECT_EQ(url, "https://app.tallyweave.com/tasks/42?x=1&y=2");
  std::ifstream env_file(out.string() + ".env");
  const std::string seen((std::istreambuf_iterator<char>(env_file)),
                         std::istreambuf_iterator<char>());
  // Three empty fields for the stripped variables, then the theme that passed through: "" "" ""
  // "Adwaita:dark".
  EXPECT_EQ(seen, "|||Adwaita:dark");
}

}  // namespace
}  // namespace tlw
