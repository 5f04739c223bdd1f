/*
 * Tests the start-at-login entry writer. desktop_exec_value turns an argument vector into a
 * Desktop Entry Exec value, and Autostart places, reads and removes an entry under
 * $XDG_CONFIG_HOME/autostart. read_exec is a separate reader that parses Exec values back into
 * arguments, so the round-trip checks do not lean on the writer's own code. The fixture points
 * XDG_CONFIG_HOME at its TempDir, so each case starts with no entry. read_file and exec_line pull
 * the written text and its Exec value back for comparison.
 */
#include "shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

namespace fs = std::filesystem;

// Reads an Exec value back the way a desktop would: string escapes first,
// then the quoting rules, then "%%". Written from the Desktop Entry rules,
// independently of the writer.
std::vector<std::string> read_exec(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char n = value[++i];
      unescaped.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
    } else {
      unescaped.push_back(value[i]);
    }
  }
  // Second pass splits on spaces. in_arg records that an argument has begun even when it is empty,
  // so a quoted "" still yields an empty argument, while a run of spaces yields none.
  std::vector<std::string> args;
  std::string cur;
  bool in_arg = false;
  for (size_t i = 0; i < unescaped.size(); ++i) {
    const char c = unescaped[i];
    if (c == '"') {
      in_arg = true;
      // Inside quotes a backslash makes the next character literal. The loop stops with i on the
      // closing quote, and the outer ++i steps past it. cur is not cleared at a quote, so quoted
      // and unquoted text that touch join into one argument. Example: the file text "/a\\"b"
      // becomes "/a\"b" after the first pass and /a"b here.
      for (++i; i < unescaped.size() && unescaped[i] != '"'; ++i) {
        if (unescaped[i] == '\\' && i + 1 < unescaped.size()) ++i;
        cur.push_back(unescaped[i]);
      }
    } else if (c == ' ') {
      if (in_arg) args.push_back(cur);
      cur.clear();
      in_arg = false;
    } else {
      in_arg = true;
      cur.push_back(c);
    }
  }
  if (in_arg) args.push_back(cur);
  // Last pass collapses the field-code escape %% to %; a single % is kept. Example: /100%%/x
  // becomes /100%/x.
  for (auto& a : args) {
    std::string out;
    for (size_t i = 0; i < a.size(); ++i) {
      out.push_back(a[i]);
      if (a[i] == '%' && i + 1 < a.size() && a[i + 1] == '%') ++i;
    }
    a = out;
  }
  return args;
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the failed stream yields no characters.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns the text between "\nExec=" and the next newline; the + 6 skips that key's length.
// Searching after a newline works because the header line always comes first.
std::string exec_line(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  const auto end = entry.find('\n', start + 1);
  return entry.substr(start + 6, end - start - 6);
}

TEST(DesktopExec, QuotesOnlyWhereNeeded) {
  EXPECT_EQ(shell::desktop_exec_value({"/usr/bin/tallyweave", "--autostart"}),
            "/usr/bin/tallyweave --autostart");
  EXPECT_EQ(shell::desktop_exec_value({"/opt/My Apps/tallyweave", "--autostart"}),
            "\"/opt/My Apps/tallyweave\" --autostart");
  // Inside quotes: \" \` \$ \\ ; then the string escape doubles each backslash.
  EXPECT_EQ(shell::desktop_exec_value({"/a\"b"}), "\"/a\\\\\"b\"");
  EXPECT_EQ(shell::desktop_exec_value({"/a$b"}), "\"/a\\\\$b\"");
  EXPECT_EQ(shell::desktop_exec_value({"/a\\b"}), "\"/a\\\\\\\\b\"");
  // A % is doubled without needing quotes. An empty argument is written as a pair of quotes, so it
  // is not lost between spaces.
  EXPECT_EQ(shell::desktop_exec_value({"/100%/x"}), "/100%%/x");
  EXPECT_EQ(shell::desktop_exec_value({"/x", ""}), "/x \"\"");
}

TEST(DesktopExec, EveryReservedCharacterSurvivesTheRoundTrip) {
  // Each path mixes characters the Exec rules reserve: spaces, quotes, backslash, dollar,
  // backtick, shell punctuation, percent, tab, newline, non-ASCII letters and a leading blank.
  // read_exec must return exactly the argv that was encoded.
  const std::vector<std::string> paths = {
      "/usr/bin/tallyweave",
      "/home/zoë/Apps/Tally Weave/tallyweave",
      "/opt/it's \"quoted\"/tw",
      "/opt/a\\b/$HOME/`x`/tw",
      "/opt/(1) & 2; 3|4 <5> ~6 *7 ?8 #9/tw",
      "/opt/100% sure/tw",
      "/opt/tab\there/new\nline/tw",
      " /leading blank",
  };
  for (const auto& p : paths) {
    const std::vector<std::string> argv{p, "--autostart"};
    EXPECT_EQ(read_exec(shell::desktop_exec_value(argv)), argv) << p;
  }
}

// dir is declared before config, so the directory exists when config reads its path, and config is
// destroyed first. While the fixture lives, entry_path resolves to dir/autostart.
class AutostartEntry : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::ScopedEnv config{"XDG_CONFIG_HOME", dir.path().c_str()};
};

TEST_F(AutostartEntry, EnableIsEnabledDisableRoundTrip) {
  // The path holds a space and quotes, so the Exec value must be quoted and escaped to read back
  // as one argument. The file is never created, and enable succeeds anyway.
  const fs::path exe = dir / "My \"Tally\" Apps/tallyweave";
  const shell::Autostart autostart("Tallyweave", {"--autostart"}, exe);
  const fs::path entry = dir / "autostart/Tallyweave.desktop";
  ASSERT_EQ(*autostart.entry_path(), entry);

  // A missing entry is reported as an ok result holding false, not as an error.
  ASSERT_TRUE(autostart.is_enabled().ok());
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());

  const std::string text = read_file(entry);
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0U);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Tallyweave\n"), std::string::npos);
  EXPECT_EQ(read_exec(exec_line(text)), (std::vector<std::string>{exe.string(), "--autostart"}));
  // The autostart directory that enable creates must have mode 0700, owner only.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  // Enabling again rewrites the same entry; no temporary file is left.
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_EQ(read_file(entry), text);
  // Counting the directory's entries shows that the rewrite left only the entry itself.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "autostart")) ++files;
  EXPECT_EQ(files, 1U);

  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok());  // nothing to remove is fine
}

TEST_F(AutostartEntry, EntrySwitchedOffByTheDesktopCountsAsDisabled) {
  const shell::Autostart autostart("Tallyweave", {"--autostart"}, "/usr/bin/tallyweave");
  // An existing entry with Hidden=true or X-GNOME-Autostart-enabled=false counts as off. enable
  // must then turn it back on.
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    dir.write(
        "autostart/Tallyweave.desktop",
        std::string("[Desktop Entry]\nType=Application\nExec=/usr/bin/tallyweave\n") + line + "\n");
    EXPECT_FALSE(*autostart.is_enabled()) << line;
    ASSERT_TRUE(autostart.enable().ok());
    EXPECT_TRUE(*autostart.is_enabled()) << line;
  }
}

// The first failure comes from a regular file where the autostart directory should be. It must
// give an error result with a non-empty text.
TEST_F(AutostartEntry, FailuresAreErrorTexts) {
  // The autostart directory's place is taken by a file.
  dir.write("autostart", "not a directory");
  const shell::Autostart autostart("Tallyweave", {"--autostart"}, "/usr/bin/tallyweave");
  const auto r = autostart.enable();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  const shell::Autostart bad_exe("Tallyweave", {"--autostart"}, "/usr/bin/\x01tw");
  // The blocking file is removed first, so the second failure comes from the control character in
  // the executable path. No entry may be left behind.
  fs::remove(dir / "autostart");
  EXPECT_FALSE(bad_exe.enable().ok());
  EXPECT_FALSE(fs::exists(dir / "autostart/Tallyweave.desktop"));
}

// With no explicit path, the entry names the running program as /proc/self/exe resolves it. The
// first scope holds APPIMAGE to nullptr; when APPIMAGE is set, its value becomes the first
// argument instead.
TEST_F(AutostartEntry, DefaultsToTheRunningExecutable) {
  const shell::Autostart autostart("Tallyweave", {"--autostart"});
  {
    test::ScopedEnv no_appimage("APPIMAGE", nullptr);
    const auto text = autostart.entry_text();
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(read_exec(exec_line(*text))[0], fs::read_symlink("/proc/self/exe").string());
  }
  test::ScopedEnv appimage("APPIMAGE", "/home/u/Tallyweave.AppImage");
  EXPECT_EQ(read_exec(exec_line(*autostart.entry_text())),
            (std::vector<std::string>{"/home/u/Tallyweave.AppImage", "--autostart"}));
}

// Eight threads each call enable and is_enabled twenty times on one shared const Autostart. Every
// call must succeed, and the final file must still parse to the expected two arguments.
TEST_F(AutostartEntry, UsableFromManyThreadsAtOnce) {
  const shell::Autostart autostart("Tallyweave", {"--autostart"}, "/usr/bin/tallyweave");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&autostart] {
      for (int j = 0; j < 20; ++j) {
        EXPECT_TRUE(autostart.enable().ok());
        EXPECT_TRUE(autostart.is_enabled().ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(*autostart.is_enabled());
  const std::string text = read_file(dir / "autostart/Tallyweave.desktop");
  EXPECT_EQ(read_exec(exec_line(text)),
            (std::vector<std::string>{"/usr/bin/tallyweave", "--autostart"}));
}

}  // namespace
}  // namespace tlw
