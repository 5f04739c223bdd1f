// The page's update commands against an https update service whose
// authority only the test trusts, with packages signed by the real minisign
// tool and installed over an "AppImage" in a temporary directory.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "desktop/commands/bodies.hpp"
#include "desktop/events.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/minisign_tool.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tls_service.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::AppOptions;
using test::CommandFixture;
using test::with_policy;

using test::kTask;

// The shape of an AppImage: an ELF header whose padding carries "AI" and
// the type.
std::string appimage_bytes(std::string_view content) {
  return std::string(
             "\x7f"
             "ELF\x02\x01\x01\x00"
             "AI\x02\x00\x00\x00\x00\x00",
             16) +
         std::string(content);
}

// One agent with its update service, publisher key and installed AppImage.
class UpdateCommands : public ::testing::Test {
 public:  // the cases' arrange functions reach in
  void make_app(AppOptions options = {}) {
    app = std::make_unique<CommandFixture>(std::move(options));
    app->state().config.api_base_url = svc.url("/api/");
    commands::UpdaterSetup setup;
    setup.settings.public_key = keys.public_key_base64();
    setup.download.trust.ca_file = ca.ca_file();
    setup.check.trust.ca_file = ca.ca_file();
    app->handle->update_setup = setup;
  }

  // The endpoint offers `version` with a package signed for `signed_for`.
  void offer(const std::string& version, const std::string& signed_for,
             std::optional<std::string> notes = "Faster uploads.") {
    json::Value doc = {{"version", version},
                       {"notes", notes ? json::Value(*notes) : json::Value(nullptr)},
                       {"url", svc.url("/pkg/Tallyweave.AppImage")},
                       {"signature", keys.sign(package, "timestamp:1\tversion:" + signed_for)}};
    svc.serve_json("/api/desktop/update", 200, json::compact(doc));
    svc.serve("/pkg/Tallyweave.AppImage", 200, package);
  }

  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path == "/pkg/Tallyweave.AppImage" ? 1 : 0;
    return n;
  }

  bool paused() {
    auto rt = app->state().tracking.lock();
    return rt->engine.paused_by_user();
  }
  bool tracking() {
    auto rt = app->state().tracking.lock();
    return rt->engine.is_tracking();
  }

  test::TestAuthority ca;
  test::TlsService svc{ca};
  test::MinisignKeys keys;
  test::TempDir dir;
  const std::string old_program = appimage_bytes("version 0.1.1");
  const std::string package = appimage_bytes("version 0.2.0");
  const std::filesystem::path installed = dir.write("Tallyweave.AppImage", old_program);
  test::ScopedEnv appimage{"APPIMAGE", installed.c_str()};
  std::unique_ptr<CommandFixture> app;
};

TEST_F(UpdateCommands, CheckAnswersTheNewerVersionOrNull) {
  make_app();
  offer("0.2.0", "0.2.0");
  EXPECT_EQ(app->invoke("check_update").envelope,
            R"({"ok":{"version":"0.2.0","notes":"Faster uploads."}})");
  const auto sent = svc.requests().back();
  EXPECT_EQ(sent.path, "/api/desktop/update");

  offer("0.2.0", "0.2.0", std::nullopt);
  EXPECT_EQ(app->invoke("check_update").envelope, R"({"ok":{"version":"0.2.0","notes":null}})");

  svc.serve("/api/desktop/update", 204, "");
  EXPECT_EQ(app->invoke("check_update").envelope, R"({"ok":null})");

  // Unreachable, or served with a certificate the agent does not trust:
  // null, and the failure is logged.
  for (const bool trusted : {true, false}) {
    SCOPED_TRACE(trusted);
    test::LogCapture logs;
    if (trusted) {
      app->state().config.api_base_url = "https://127.0.0.1:1/api/";
    } else {
      app->state().config.api_base_url = svc.url("/api/");
      app->handle->update_setup.check.trust = {};
    }
    EXPECT_EQ(app->invoke("check_update").envelope, R"({"ok":null})");
    EXPECT_EQ(logs.find("[Update] event=check_failed").size(), 1u);
  }
  EXPECT_EQ(downloads(), 0u);
}

// No session in task-required mode: checked, uploaded, downloaded, verified
// and installed over the AppImage, then restarted without an answer.
TEST_F(UpdateCommands, InstallsTheSignedPackageAndRestarts) {
  make_app(with_policy(false));
  offer("0.2.0", "0.2.0");
  app->sign_in("user-1");
  test::LogCapture logs;
  EXPECT_THROW((void)commands::install_update(*app->handle, app->state()), test::RestartRequested);
  EXPECT_EQ(app->handle->restarts.load(), 1);
  EXPECT_EQ(test::read_whole_file(installed), package);
  EXPECT_EQ(downloads(), 1u);
  const auto installed_lines = logs.find("[Update] event=installed");
  ASSERT_EQ(installed_lines.size(), 1u);
  EXPECT_EQ(installed_lines[0].field("version"), "0.2.0");
  // The last upload ran before the download.
  EXPECT_GE(app->service.count("GET", "/health"), 1u);
  EXPECT_FALSE(paused());
}

TEST_F(UpdateCommands, TaskRequiredModeWithATaskRefusesAndTouchesNothing) {
  make_app(with_policy(false));
  offer("0.2.0", "0.2.0");
  app->sign_in("user-1");
  app->start_session(kTask);
  const auto r = app->invoke("install_update");
  EXPECT_EQ(r.error, "Stop tracking before installing the update.");
  EXPECT_TRUE(tracking());
  EXPECT_TRUE(app->ui->events(events::kStopped).empty());
  EXPECT_TRUE(svc.requests().empty());
}

// Always-on: the session closes with "close" and tracking pauses before the
// download; every refusal after that lifts the pause, keeps the agent running
// and leaves the AppImage as it was.
TEST_F(UpdateCommands, AlwaysOnRefusalsResumeTrackingAndInstallNothing) {
  test::MinisignKeys stranger("stranger");
  struct Case {
    const char* name;
    std::function<void(UpdateCommands&)> arrange;
    std::string error;  // the whole text, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"missing package",
       [](UpdateCommands& t) {
         t.offer("0.2.0", "0.2.0");
         t.svc.serve("/pkg/Tallyweave.AppImage", 404, "gone");
       },
       "Download request failed with status: 404 Not Found"},
      {"tampered package",
       [](UpdateCommands& t) {
         t.offer("0.2.0", "0.2.0");
         std::string tampered = t.package;
         tampered.back() ^= 1;
         t.svc.serve("/pkg/Tallyweave.AppImage", 200, tampered);
       },
       "The update package does not match its signature."},
      {"wrong key",
       [&stranger](UpdateCommands& t) {
         t.offer("0.2.0", "0.2.0");
         t.app->handle->update_setup.settings.public_key = stranger.public_key_base64();
       },
       "The update is signed with another key", true},
      {"signed for another version", [](UpdateCommands& t) { t.offer("0.2.0", "0.1.9"); },
       "The update signature names version 0.1.9, but the update server announced 0.2.0."},
      {"no version in the signature",
       [](UpdateCommands& t) {
         t.offer("0.2.0", "0.2.0");
         json::Value doc = {{"version", "0.2.0"},
                            {"notes", nullptr},
                            {"url", t.svc.url("/pkg/Tallyweave.AppImage")},
                            {"signature", t.keys.sign(t.package, "timestamp:1\tfile:x")}};
         t.svc.serve_json("/api/desktop/update", 200, json::compact(doc));
       },
       "The update signature names no version."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("APPIMAGE", installed.c_str(), 1);
    make_app(with_policy(true));
    app->sign_in("user-1");
    app->start_session(std::nullopt);
    c.arrange(*this);
    const auto r = app->invoke("install_update");
    ASSERT_FALSE(r.ok);
    if (c.prefix) {
      EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    const auto stopped = app->ui->events(events::kStopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].payload, R"("close")");
    EXPECT_FALSE(paused());
    EXPECT_EQ(app->handle->restarts.load(), 0);
    EXPECT_EQ(test::read_whole_file(installed), old_program);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
}

// What is settled before anything is installed is answered with the
// session untouched: a copy that cannot replace itself (the .deb or .tar.gz
// install), an update no longer offered and an update service out of reach
// neither close the session nor upload nor download anything.
TEST_F(UpdateCommands, AnswersWhatNeedsNoInstallationWithTheSessionUntouched) {
  struct Case {
    const char* name;
    std::function<void(UpdateCommands&)> arrange;
    std::string envelope;  // the whole answer, or the start of its error when `prefix`
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"installed by the package manager",
       [](UpdateCommands& t) {
         t.offer("0.2.0", "0.2.0");
         ::unsetenv("APPIMAGE");
       },
       R"({"err":"This copy of Tallyweave was not installed as an AppImage and cannot replace )"
       R"(itself. Please install version 0.2.0 through your system's package manager."})"},
      {"no longer offered", [](UpdateCommands& t) { t.svc.serve("/api/desktop/update", 204, ""); },
       R"({"ok":null})"},
      {"update service unreachable",
       [](UpdateCommands& t) { t.app->state().config.api_base_url = "https://127.0.0.1:1/api/"; },
       "Unable to reach the update server: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("APPIMAGE", installed.c_str(), 1);
    make_app(with_policy(true));
    app->service.on("GET", "/health", test::Reply::json(200, R"({"status":"ok"})"));
    app->sign_in("user-1");
    app->start_session(std::nullopt);
    c.arrange(*this);
    const auto r = app->invoke("install_update");
    if (c.prefix) {
      EXPECT_TRUE(r.error.starts_with(c.envelope)) << r.envelope;
    } else {
      EXPECT_EQ(r.envelope, c.envelope);
    }
    EXPECT_TRUE(tracking());
    EXPECT_FALSE(paused());
    EXPECT_TRUE(app->ui->events(events::kStopped).empty());
    EXPECT_EQ(app->service.count("GET", "/health"), 0u) << "uploaded";
    EXPECT_EQ(downloads(), 0u);
    EXPECT_EQ(app->handle->restarts.load(), 0);
    EXPECT_EQ(test::read_whole_file(installed), old_program);
  }
}

// A pause the user made stays when the installation fails.
TEST_F(UpdateCommands, AFailedInstallationKeepsTheUsersPause) {
  make_app(with_policy(true));
  app->sign_in("user-1");
  {
    auto rt = app->state().tracking.lock();
    rt->engine.set_paused_by_user(true);
  }
  svc.serve("/api/desktop/update", 500, "");
  EXPECT_FALSE(app->invoke("install_update").ok);
  EXPECT_TRUE(paused());

  offer("0.2.0", "0.2.0");
  svc.serve("/pkg/Tallyweave.AppImage", 404, "gone");
  EXPECT_EQ(app->invoke("install_update").error,
            "Download request failed with status: 404 Not Found");
  EXPECT_TRUE(paused());
  EXPECT_FALSE(tracking());
  EXPECT_EQ(downloads(), 1u);
}

// A second installation while one runs is refused at once; the first goes on.
TEST_F(UpdateCommands, OneInstallationAtATime) {
  make_app(with_policy(false));
  // The first installation waits in its last upload, which meets a health
  // probe that is not answered until the second has been refused.
  offer("0.2.0", "0.2.0");
  app->sign_in("user-1");
  std::promise<void> release;
  app->service.on("GET", "/health", [held = release.get_future().share()](const test::RecordedRequest&) {
    held.wait();
    return test::Reply::json(200, R"({"status":"ok"})");
  });
  auto first = std::async(std::launch::async, [&] {
    try {
      (void)commands::install_update(*app->handle, app->state());
    } catch (const test::RestartRequested&) {
      return true;
    }
    return false;
  });
  for (int i = 0; i < 2000 && app->service.count("GET", "/health") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(app->invoke("install_update").error, "An update is already being installed.");
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(downloads(), 1u);
}

}  // namespace
}  // namespace tlw
