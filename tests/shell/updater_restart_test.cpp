// A program running as an AppImage updates itself and restarts into the new
// file in place; a refused update leaves it running and its file untouched.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "tests/support/minisign_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_service.hpp"

// Read to copy the test's environment into the probe.
extern char** environ;

namespace tlw {
namespace {

namespace fs = std::filesystem;

// A program marked as an AppImage.
std::string as_appimage(const char* program) {
  // Takes the built program and sets bytes 8 to 10 of its header to the marker that appimage_bytes
  // in the updater tests also uses, so the copy is accepted as an AppImage.
  std::string bytes = test::read_whole_file(program);
  EXPECT_GT(bytes.size(), 16u);
  bytes[8] = 'A';
  bytes[9] = 'I';
  bytes[10] = 2;
  return bytes;
}

// One probe run: its pid, its exit code (-1 if it did not exit normally) and the result file's
// text.
struct Run {
  pid_t pid = 0;
  int status = -1;
  std::string result;
};

// Spawns the file at app with the given variables and waits for it to end; the result file is read
// after the exit.
Run run_probe(const fs::path& app, const std::vector<std::pair<std::string, std::string>>& vars,
              const fs::path& result) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // Inherited APPIMAGE and TLW_PROBE_ values are dropped, so only the ones passed here reach the
    // probe.
    if (kv.starts_with("APPIMAGE=") || kv.starts_with("TLW_PROBE_")) continue;
    env.emplace_back(kv);
  }
  env.push_back("APPIMAGE=" + app.string());
  env.push_back("TLW_PROBE_RESULT=" + result.string());
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = app.string();
  char* argv[] = {path.data(), nullptr};
  Run run;
  // On a spawn failure the returned Run keeps pid 0, status -1 and an empty result.
  if (::posix_spawn(&run.pid, path.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
    ADD_FAILURE() << "cannot start the probe";
    return run;
  }
  int status = 0;
  ::waitpid(run.pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.result = test::read_whole_file(result);
  return run;
}

class SelfUpdate : public ::testing::Test {
 protected:
  // ca is declared before svc, so it is built first and can be handed to the service.
  SelfUpdate() : svc(ca) {}

  // Installs the probe as the running "AppImage".
  fs::path install_probe() {
    // Rewrites the same file on every call, so each case starts from the old program.
    const fs::path app = dir.write("Tallyweave.AppImage", old_program);
    fs::permissions(app, fs::perms(0755));
    return app;
  }

  std::vector<std::pair<std::string, std::string>> release_vars(const std::string& signature,
                                                                const std::string& version) {
    return {{"TLW_PROBE_KEY", keys.public_key_base64()},
            {"TLW_PROBE_CA", ca.ca_file()},
            {"TLW_PROBE_URL", svc.url("/pkg/Tallyweave.AppImage")},
            {"TLW_PROBE_SIGNATURE", signature},
            {"TLW_PROBE_VERSION", version}};
  }

  test::TestAuthority ca;
  test::TlsService svc;
  test::MinisignKeys keys;
  test::TempDir dir;
  // Both programs are read once, with the marker applied, when the fixture is built.
  const std::string old_program = as_appimage(TLW_UPDATE_PROBE);
  const std::string new_program = as_appimage(TLW_UPDATE_PROBE_NEXT);
};

TEST_F(SelfUpdate, InstallsAndRestartsIntoTheNewProgramInPlace) {
  const fs::path app = install_probe();
  svc.serve("/pkg/Tallyweave.AppImage", 200, new_program);
  const auto run =
      run_probe(app, release_vars(keys.sign(new_program, "timestamp:1\tversion:1.2.3"), "1.2.3"),
                dir / "result");
  EXPECT_EQ(run.status, 0);
  // The same process, now running the new file.
  EXPECT_EQ(run.result, "installed " + std::to_string(run.pid) + "\nrestarted " +
                            std::to_string(run.pid) + "\n");
  EXPECT_EQ(test::read_whole_file(app), new_program);
}

TEST_F(SelfUpdate, ARefusedUpdateLeavesTheProgramRunningAndUntouched) {
  test::MinisignKeys stranger("stranger");
  std::string tampered = new_program;
  // Flips one bit in the middle of the package, which was signed before the change.
  tampered[tampered.size() / 2] ^= 0x20;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered package", tampered, keys.sign(new_program, "version:1.2.3"),
       "The update package does not match its signature."},
      {"wrong key", new_program, stranger.sign(new_program, "version:1.2.3"),
       "The update is signed with another key"},
      {"another version", new_program, keys.sign(new_program, "version:1.2.4"),
       "The update signature names version 1.2.4, but the update server announced 1.2.3."},
      {"no version", new_program, keys.sign(new_program, "timestamp:1\tfile:Tallyweave.AppImage"),
       "The update signature names no version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path app = install_probe();
    svc.serve("/pkg/Tallyweave.AppImage", 200, c.served);
    // The probe appends to the result file, so an earlier case's text is removed first.
    fs::remove(dir / "result");
    const auto run = run_probe(app, release_vars(c.signature, "1.2.3"), dir / "result");
    // Exit status 3: the probe carried on after the refusal.
    EXPECT_EQ(run.status, 3);
    // A prefix match, because the wrong-key text goes on past the part given here.
    EXPECT_TRUE(run.result.starts_with("refused: " + c.error)) << run.result;
    // A refusal must leave the installed file byte for byte as it was.
    EXPECT_EQ(test::read_whole_file(app), old_program);
  }
}

}  // namespace
}  // namespace tlw
