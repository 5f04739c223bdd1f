// Runs the shell's main loop on the main thread, as the agent does, and the
// test cases on a thread of their own, which reaches the windows only the
// way the application core does: through desktop/windows.hpp. The agent's
// window-close hook is attached.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "desktop/events.hpp"
#include "desktop/startup.hpp"
#include "desktop/windows.hpp"
#include "shell/application.hpp"
#include "tests/support/children.hpp"

namespace tlw::test {
const shell::AssetTable& shell_test_page();
const shell::RgbaImage& shell_test_icon();
}  // namespace tlw::test

namespace {

tlw::shell::Manifest make_manifest() {
  tlw::shell::Manifest m;
  m.product_name = "Tallyweave";
  m.version = "0.1.1";
  m.identifier = "com.corvane.tallyweave.desktoptest";
  m.package_name = "Tallyweave";
  tlw::shell::WindowConfig main;
  main.label = "main";
  main.title = "Tallyweave";
  main.width = 600;
  main.height = 800;
  m.windows.push_back(main);
  m.security_policy = tlw::shell::policy_text({{"default-src", {"'self'"}}});
  m.dev_url = "http://localhost:1420/";
  m.capabilities.push_back({"default", {"main", "popup"}, true, {}, {}});
  m.assets = &tlw::test::shell_test_page();
  m.default_icon = tlw::test::shell_test_icon();
  if (!m.check().ok()) std::abort();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const tlw::shell::Manifest manifest = make_manifest();
  char storage[] = "/tmp/tlw-desktop-display-XXXXXX";
  if (::mkdtemp(storage) == nullptr) return 2;
  const int status = tlw::test::run_and_outlive([&] {
    std::atomic<int> result{1};
    std::thread runner;
    int rc = 0;
    tlw::shell::AppOptions options;
    options.storage_dir = storage;
    options.developer_tools = false;
    // The agent's event delivery, as main.cpp sets it.
    options.latest_only_events = tlw::events::latest_only_names();
    options.replayed_events = tlw::events::lasting_names();
    tlw::shell::Application app(manifest, options);
    // The agent's window-close hook, as main.cpp attaches it.
    auto ui = std::make_shared<tlw::ShellUi>();
    app.on_close_requested(
        [ui](const std::string& label) { return tlw::startup::allow_close(label, *ui); });
    app.on_setup([&]() -> tlw::Result<void, std::string> {
      runner = std::thread([&] {
        result = RUN_ALL_TESTS();
        tlw::shell::exit(result);
      });
      return {};
    });
    rc = app.run(argc, argv);
    if (runner.joinable()) runner.join();
    return rc != 0 ? rc : result.load();
  });
  std::error_code ec;
  std::filesystem::remove_all(storage, ec);
  return status;
}
