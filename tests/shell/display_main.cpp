// The display test program. It runs the shell's main loop on the main
// thread, as the agent does, and the test cases on a thread of their own,
// which reaches the shell only through its any-thread API: the same way the
// application core will. Two extra modes serve the cases that need a second
// process: "--second-instance ARGS..." (a later launch) and
// "--restart-probe DIR" (a process that restarts itself); the probes below
// serve a few more.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/lock_file.hpp"
#include "shell/application.hpp"
#include "shell/testing.hpp"
#include "tests/shell/display_harness.hpp"
#include "tests/support/children.hpp"

namespace tlw::test {
const shell::AssetTable& shell_test_page();
const shell::RgbaImage& shell_test_icon();
}  // namespace tlw::test

namespace tlw::gui {
namespace {

std::mutex g_mutex;
std::filesystem::path g_storage;
std::vector<Recorded> g_invocations;
std::vector<SecondLaunch> g_launches;
std::vector<std::string> g_close_requests;

shell::Manifest make_manifest(std::string identifier, bool with_window) {
  shell::Manifest m;
  m.product_name = "Tallyweave";
  m.version = "0.1.1";
  m.identifier = std::move(identifier);
  m.package_name = "Tallyweave";
  if (with_window) {
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Tallyweave";
    main.width = 600;
    main.height = 800;
    main.min_width = 450;
    main.min_height = 640;
    m.windows.push_back(main);
  }
  m.security_policy =
      shell::policy_text({{"default-src", {"'self'"}},
                          {"connect-src", {"'self'", "ipc:", "http://ipc.localhost"}},
                          {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:"}},
                          {"style-src", {"'self'", "'unsafe-inline'"}}});
  m.dev_url = "http://localhost:1420/";
  m.capabilities.push_back({"default", {"main", "popup"}, true, {}, {}});
  m.assets = &test::shell_test_page();
  m.default_icon = test::shell_test_icon();
  if (!m.check().ok()) std::abort();
  return m;
}

bool handle(const shell::Invocation& inv, const shell::Responder& reply) {
  {
    std::lock_guard lock(g_mutex);
    g_invocations.push_back({inv.command, inv.args, inv.window});
  }
  if (inv.command == "echo") {
    reply.resolve(inv.args);
  } else if (inv.command == "fail") {
    reply.reject(json::get_string(inv.args, "text").value_or(""));
  } else if (inv.command == "later") {
    // Answers from another thread after a while.
    const auto ms = json::get_i64(inv.args, "ms").value_or(0);
    const json::Value value = inv.args.contains("value") ? inv.args["value"] : json::Value();
    std::thread([reply, ms, value] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      reply.resolve(value);
    }).detach();
  } else if (inv.command == "twice") {
    reply.resolve("first");
    std::thread([reply] { reply.resolve("second"); }).join();
  } else if (inv.command == "drop") {
    // Takes the call and never answers.
  } else if (inv.command == "throw") {
    throw std::runtime_error("handler bug");
  } else {
    return false;
  }
  return true;
}

int run_tests(int argc, char** argv) {
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest", true);
  char storage[] = "/tmp/tlw-gui-XXXXXX";
  if (::mkdtemp(storage) == nullptr) return 2;
  g_storage = storage;
  const int status = test::run_and_outlive([&] {
    std::atomic<int> result{1};
    std::thread runner;
    shell::AppOptions options;
    options.storage_dir = storage;
    options.developer_tools = false;
    options.autostart_args = {"--autostart"};
    // The shell knows no event of its own; the cases hold back the agent's
    // latest-only events as the agent does.
    options.latest_only_events = {"tracker://tick", "outbox://changed", "policy://changed",
                                  "update://available"};
    // A name of its own, so that a lasting state one case sets does not
    // reach the pages of the others.
    options.replayed_events = {"test://lasting"};
    shell::Application app(manifest, options);
    app.on_invoke(&handle);
    app.on_second_instance([](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(g_mutex);
      g_launches.push_back({std::move(args), std::move(cwd)});
    });
    app.on_close_requested([](const std::string& label) {
      std::lock_guard lock(g_mutex);
      g_close_requests.push_back(label);
      return label != "main";
    });
    app.on_setup([&]() -> Result<void, std::string> {
      runner = std::thread([&] {
        result = RUN_ALL_TESTS();
        shell::exit(result);
      });
      return {};
    });
    const int rc = app.run(argc, argv);
    if (runner.joinable()) runner.join();
    if (rc != result) return rc != 0 ? rc : 1;
    return result.load();
  });
  std::error_code ec;
  std::filesystem::remove_all(storage, ec);
  return status;
}

int run_second_instance(int argc, char** argv) {
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest", true);
  shell::Application app(manifest);
  // Reaching setup would mean this copy did not hand the launch over.
  app.on_setup(
      []() -> Result<void, std::string> { return err(std::string("became the primary")); });
  return app.run(argc, argv);
}

int run_restart_probe(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[2];
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest.restart", false);
  shell::AppOptions options;
  options.storage_dir = dir / "webview";
  shell::Application app(manifest, options);
  const char* generation = std::getenv("TLW_PROBE_GENERATION");
  if (generation != nullptr && std::string(generation) == "2") {
    app.on_setup([dir]() -> Result<void, std::string> {
      // The locks the program before held went with it.
      const bool locked =
          files::LockFile::acquire(dir / "app.lock").ok() && files::LockFile::acquire_dir(dir).ok();
      std::ofstream(dir / "restarted") << ::getpid() << (locked ? " locked" : " lock held");
      shell::exit(0);
      return {};
    });
    return app.run(argc, argv);
  }
  // Held for good, as the agent holds its data directory's locks.
  static auto lock = files::LockFile::acquire(dir / "app.lock");
  static auto dir_lock = files::LockFile::acquire_dir(dir);
  if (!lock || !dir_lock) return 3;
  app.on_before_restart([dir] {
    std::ofstream(dir / "hook") << "ran";
    ::setenv("TLW_PROBE_GENERATION", "2", 1);
  });
  static std::atomic<bool> main_blocked{false};
  app.on_setup([]() -> Result<void, std::string> {
    // The main loop gets stuck for good; the restart must still happen.
    shell::post([] {
      main_blocked = true;
      for (;;) ::pause();
    });
    std::thread([] {
      while (!main_blocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      shell::restart();
    }).detach();
    return {};
  });
  return app.run(argc, argv);
}

// Writes (or reads back) the page's local storage in a web-view storage
// folder, then ends: two such processes show that storage survives.
int run_storage_probe(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string action = argv[2];
  const std::filesystem::path dir = argv[3];
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest.storage", true);
  shell::AppOptions options;
  options.storage_dir = dir / "webview";
  shell::Application app(manifest, options);
  std::thread worker;
  app.on_setup([&]() -> Result<void, std::string> {
    worker = std::thread([&] {
      int rc = 1;
      if (page_ready("main")) {
        if (action == "write") {
          eval("main", "localStorage.setItem('always-on-disclosure:local', 'seen'); return true;");
          // WebKit writes local storage out a moment after a change.
          const bool written = eventually(
              [&] { return stored_on_disk(options.storage_dir, "always-on-disclosure"); });
          rc = written ? 0 : 1;
        } else {
          const json::Value v =
              eval("main", "return localStorage.getItem('always-on-disclosure:local');");
          std::ofstream(dir / "read")
              << (v.is_string() ? v.get<std::string>() : std::string("(none)"));
          rc = 0;
        }
      }
      shell::exit(rc);
    });
    return {};
  });
  const int rc = app.run(argc, argv);
  if (worker.joinable()) worker.join();
  return rc;
}

// Replaces its own program file, as a package upgrade does while the agent
// runs, then writes the start-at-login entry it would register.
int run_autostart_probe(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[2];
  const shell::Manifest manifest =
      make_manifest("com.corvane.tallyweave.shelltest.autostart", false);
  shell::AppOptions options;
  options.storage_dir = dir / "webview";
  options.autostart_args = {"--autostart"};
  shell::Application app(manifest, options);
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 3;
  const std::filesystem::path upgraded = self.string() + ".new";
  std::ofstream(upgraded) << "the upgraded program";
  std::filesystem::rename(upgraded, self, ec);
  if (ec) return 4;
  const auto text = shell::autostart().entry_text();
  std::ofstream(dir / "entry") << (text ? *text : "error: " + text.error());
  return 0;
}

// Starts as the agent does with --autostart: the setup step hides the main
// window. Writes what it saw before and after showing it, then ends.
int run_hidden_probe(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[2];
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest.hidden", true);
  shell::AppOptions options;
  options.storage_dir = dir / "webview";
  shell::Application app(manifest, options);
  std::thread worker;
  app.on_setup([&]() -> Result<void, std::string> {
    shell::hide_window("main");
    worker = std::thread([&] {
      // Two rounds through the main loop: the setup's posts and the first
      // showing of the manifest's windows have run by then.
      shell::invoke_sync([] {});
      shell::invoke_sync([] {});
      // GTK and WebKit load no GL driver either while nothing is drawn.
      std::ifstream maps("/proc/self/maps");
      int gl = 0;
      for (std::string line; std::getline(maps, line);) {
        if (line.find("/dri/") != std::string::npos || line.find("libLLVM") != std::string::npos) {
          ++gl;
        }
      }
      std::ofstream out(dir / "seen");
      out << "gl=" << gl << " visible=" << shell::window_visible("main")
          << " view=" << shell::testing::has_web_view("main")
          << " web=" << helper_processes(kWebProcess).size()
          << " network=" << helper_processes(kNetworkProcess).size() << "\n";
      shell::show_window("main");
      out << "shown page=" << page_ready("main") << " web=" << helper_processes(kWebProcess).size()
          << "\n";
      shell::exit(0);
    });
    return {};
  });
  const int rc = app.run(argc, argv);
  if (worker.joinable()) worker.join();
  return rc;
}

// Waits on a thread of its own for the error dialog and writes down what it
// says, with whether the main window exists then; then ends the program with
// `end`.
std::thread record_error_dialog(const std::filesystem::path& dir, std::function<void()> end) {
  return std::thread([dir, end = std::move(end)] {
    std::optional<std::string> shown;
    eventually([&] {
      shown = shell::testing::error_dialog_text();
      return shown.has_value();
    });
    std::ofstream(dir / "dialog") << shown.value_or("(no dialog)");
    std::ofstream(dir / "window") << shell::window_exists("main");
    end();
  });
}

// What a failed setup or prepare step shows: the step fails with a text
// that quotes a value holding control characters; the probe writes down
// what the error dialog says, and whether the other step ran. The setup
// probe ends through exit(), the prepare probe through SIGTERM.
int run_failed_step_probe(int argc, char** argv, bool in_prepare) {
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[2];
  const shell::Manifest manifest = make_manifest("com.corvane.tallyweave.shelltest.failed", true);
  shell::Application app(manifest);
  std::thread worker;
  auto fail = [&]() -> Result<void, std::string> {
    worker = record_error_dialog(dir, [in_prepare] {
      if (in_prepare) {
        ::kill(::getpid(), SIGTERM);
      } else {
        shell::exit(0);
      }
    });
    return err(std::string(kFailedSetupText));
  };
  auto pass = [&]() -> Result<void, std::string> {
    std::ofstream(dir / "ran") << (in_prepare ? "setup" : "prepare");
    return {};
  };
  app.on_prepare(in_prepare ? std::function(fail) : std::function(pass));
  app.on_setup(in_prepare ? std::function(pass) : std::function(fail));
  const int rc = app.run(argc, argv);
  if (worker.joinable()) worker.join();
  return rc;
}

}  // namespace

const std::filesystem::path& storage_dir() { return g_storage; }

const shell::Manifest& test_manifest() {
  static const shell::Manifest m = make_manifest("com.corvane.tallyweave.shelltest", true);
  return m;
}

std::vector<Recorded> invocations() {
  std::lock_guard lock(g_mutex);
  return g_invocations;
}

void clear_invocations() {
  std::lock_guard lock(g_mutex);
  g_invocations.clear();
}

std::vector<SecondLaunch> second_launches() {
  std::lock_guard lock(g_mutex);
  return g_launches;
}

std::vector<std::string> close_requests() {
  std::lock_guard lock(g_mutex);
  return g_close_requests;
}

}  // namespace tlw::gui

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "--second-instance") return tlw::gui::run_second_instance(argc, argv);
  if (mode == "--restart-probe") return tlw::gui::run_restart_probe(argc, argv);
  if (mode == "--storage-probe") return tlw::gui::run_storage_probe(argc, argv);
  if (mode == "--autostart-probe") return tlw::gui::run_autostart_probe(argc, argv);
  if (mode == "--hidden-probe") return tlw::gui::run_hidden_probe(argc, argv);
  if (mode == "--failed-setup-probe") return tlw::gui::run_failed_step_probe(argc, argv, false);
  if (mode == "--failed-prepare-probe") return tlw::gui::run_failed_step_probe(argc, argv, true);
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  return tlw::gui::run_tests(argc, argv);
}
