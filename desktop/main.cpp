// The agent's entry point. Until the application core is assembled this is
// a small stand-in: it starts the desktop shell with the embedded page, the
// tray icon and single instance, and answers the few window commands a page
// needs to close or hide its window. Tracking, sign-in and uploads are not
// wired in yet.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/private_dirs.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "desktop/config.hpp"
#include "desktop/logging.hpp"
#include "desktop/manifest.hpp"
#include "shell/application.hpp"

namespace tlw {
const shell::AssetTable& page_assets();
const shell::RgbaImage& default_window_icon();
}  // namespace tlw

namespace {

using namespace tlw;

constexpr std::string_view kTarget = "tlw::desktop::main";

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// TLW_DATA_DIR when set and not blank (used unchanged), else the per-user
// application data directory.
std::filesystem::path data_dir(const shell::Manifest& m) {
  if (const char* v = std::getenv("TLW_DATA_DIR"); v != nullptr && !text::trim(v).empty()) return v;
  return shell::app_data_dir(m);
}

void show_main() {
  shell::unminimize_window("main");
  shell::show_window("main");
  shell::focus_window("main");
}

// Stand-in for the command router: only what the page needs to leave.
bool demo_commands(const shell::Invocation& inv, const shell::Responder& reply) {
  if (inv.command == "ping") {
    reply.resolve({{"version", TLW_VERSION}});
  } else if (inv.command == "exit_app" || inv.command == "quit_app") {
    log::info(kTarget, "[App] event=exit");
    reply.resolve(nullptr);
    shell::exit(0);
  } else if (inv.command == "hide_main") {
    shell::hide_window("main");
    reply.resolve(nullptr);
  } else if (inv.command == "restart_app") {
    log::warn(kTarget, "[App] event=restart_requested");
    shell::restart();
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (has_arg(args, "--version")) {
    std::printf("tallyweave %s\n", TLW_VERSION);
    return 0;
  }
  const shell::Manifest app_manifest =
      manifest::build_or_exit(page_assets(), default_window_icon());
  const auto dir = data_dir(app_manifest);
  std::optional<logging::WriterGuard> log_writer;

  shell::AppOptions options;
  options.storage_dir = dir / "webview";
  options.autostart_args = {"--autostart"};
  shell::Application app(app_manifest, options);
  app.on_setup([&]() -> Result<void, std::string> {
    if (auto ec = files::create_private_dirs(dir)) return err(ec.message());
    const AppConfig config = AppConfig::load(dir);
    log_writer = logging::init(dir, config.log_to_file);
    log::info(kTarget, "[App] event=start",
              {{"version", TLW_VERSION}, {"api", url::without_userinfo(config.api_base_url)}});
    auto tray = shell::create_tray({
        .id = "main",
        .tooltip = "Tallyweave",
        .menu = {{"open", "Open Tallyweave"}, {"stop", "Stop tracking"}, {"quit", "Quit"}},
        .on_menu =
            [](const std::string& id) {
              if (id != "open" && id != "stop" && id != "quit") return;
              show_main();
              if (id == "stop") shell::emit_to("main", "tray://stop");
              if (id == "quit") shell::emit_to("main", "app://close-requested");
            },
        .icon = std::nullopt,
    });
    if (!tray) return err(tray.error());
    if (has_arg(args, "--autostart")) shell::hide_window("main");
    return {};
  });
  app.on_second_instance([](const std::vector<std::string>& forwarded, const std::string&) {
    if (has_arg(forwarded, "--scheduled-restart")) return;
    show_main();
  });
  app.on_close_requested([](const std::string& label) {
    if (label != "main") return true;
    // Until the page can decide (it needs the application core to know the
    // tracking mode), closing hides the window to the tray, as it does in
    // always-on mode; the tray's "Quit" still ends the stand-in.
    shell::hide_window("main");
    return false;
  });
  app.on_invoke(demo_commands);
  app.on_before_restart([] { logging::flush(); });
  return app.run(argc, argv);
}
