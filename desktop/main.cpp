// The agent's entry point: builds the manifest, assembles the desktop shell
// (single instance, start at login with "--autostart", the prepare and setup
// steps, the window-close hook and the page's command router) and runs its
// main loop until the agent exits.
//
// The prepare step, on the main thread before any window exists, holds
// every check that can refuse the start: the data directory and its lock,
// the configuration, logging and the configured addresses, then the store,
// the server clients, the sensors, the policy, the engine and the device
// identity (AppState). The setup step, once the main window exists: the
// restore of a sign-in kept in the token file, the tray icon, every
// background thread (a sign-in kept in the keyring is restored by one of
// them once the keyring answers), and with "--autostart" the main window
// hidden. A failure ends the process with the step's text, shown in a
// dialog. The agent does not register with the desktop session and asks
// no portal anything, so nothing here waits on one.
//
// SIGTERM, SIGINT and SIGHUP close the open session before the process
// ends (shutdown.hpp).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/url.hpp"
#include "desktop/commands/router.hpp"
#include "desktop/config.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/events.hpp"
#include "desktop/logging.hpp"
#include "desktop/loops.hpp"
#include "desktop/manifest.hpp"
#include "desktop/shutdown.hpp"
#include "desktop/startup.hpp"
#include "desktop/state.hpp"
#include "desktop/windows.hpp"
#include "net/http.hpp"
#include "shell/application.hpp"

namespace tlw {
const shell::AssetTable& page_assets();
const shell::RgbaImage& default_window_icon();
}  // namespace tlw

namespace {

using namespace tlw;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "tlw::desktop::main";
// How long the end of the process waits for the background threads once
// the main loop has ended. Their server requests are cancelled by then; this
// bounds whatever else could hold a thread (a display server that never
// answers). The store's writes are transactions, so ending without it loses
// nothing.
constexpr auto kExitGrace = 5s;

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (startup::has_arg(args, "--version")) {
    std::printf("tallyweave %s\n", TLW_VERSION);
    return 0;
  }
  const shell::Manifest app_manifest = manifest::build_or_exit(page_assets(), default_window_icon());
  const auto dir = startup::data_dir(std::getenv("TLW_DATA_DIR"), shell::app_data_dir(app_manifest));

  shell::AppOptions options;
  if (dir) options.storage_dir = *dir / "webview";
  options.autostart_args = {std::string(startup::kAutostartArg)};
  options.latest_only_events = events::latest_only_names();
  options.replayed_events = events::lasting_names();
  shell::Application app(app_manifest, options);

  auto ui = std::make_shared<ShellUi>();
  auto handle = std::make_shared<commands::ShellAppHandle>(ui);
  commands::Router router(handle);
  // Held until the process ends; never released early, never removed.
  std::optional<startup::DataDirLock> data_lock;
  std::optional<AppConfig> app_config;
  std::optional<logging::WriterGuard> log_writer;
  std::unique_ptr<AppState> state;
  std::unique_ptr<runtime::Background> background;
  shutdown::OnTerminate closing(ui);

  // Before any window: a second agent on the directory, a configuration
  // that cannot work or a store that cannot open is refused at once.
  app.on_prepare([&]() -> Result<void, std::string> {
    if (!dir) return err(dir.error());
    // Before anything is written into the directory: a second agent on it
    // must leave the logs, the store and the web view's storage alone.
    auto lock = startup::claim_data_dir(*dir);
    if (!lock) return err(std::move(lock).error());
    data_lock = std::move(*lock);
    app_config = AppConfig::load(*dir);
    log_writer = logging::init(*dir, app_config->log_to_file);
    log::info(kTarget, "[App] event=start",
              {{"version", TLW_VERSION}, {"api", url::without_userinfo(app_config->api_base_url)}});
    if (app_config->unparsable_file) config::warn_unparsable(*app_config->unparsable_file);
    if (const std::error_code ec = data_lock->dir_unavailable) {
      log::warn(kTarget, "[App] event=dir_lock_unavailable", {{"error", ec.message()}});
    }
    if (auto checked = app_config->check(); !checked) return checked;
    startup::Inputs inputs;
    inputs.platform = [] { return start_system_platform(); };
    // The keyring is asked later, by a thread of its own: it may take long
    // to answer (at login), and must hold neither the start nor a refusal.
    inputs.secrets = [](const std::filesystem::path& d) {
      return platform::KeyringSecretStore::open_pending(d);
    };
    inputs.ui = ui;
    auto built = startup::build(*dir, std::move(*app_config), std::move(inputs));
    if (!built) return err(std::move(built).error());
    state = std::move(*built);
    return {};
  });
  // Without a display nothing of the prepare step runs, and no dialog can
  // show: a setting that would refuse the start is still named, as read
  // from the environment and the configuration file, without creating,
  // locking or writing anything in the data directory.
  app.on_check_without_display([&]() -> Result<void, std::string> {
    if (!dir) return err(dir.error());
    return AppConfig::load(*dir).check();
  });
  app.on_setup([&]() -> Result<void, std::string> {
    router.attach(*state);
    // Subscribed before anything can refresh a token: a refresh refused by
    // the first policy fetch must reach the sign-in-loss loop.
    AuthEventReceiver lost = state->api.subscribe();
    startup::restore_and_default(*state, *handle);
    if (auto tray = windows::setup_tray(); !tray) return tray;
    runtime::BackgroundOptions options;
    options.keyring = [&s = *state, handle](std::stop_token stop) {
      startup::restore_from_keyring(s, *handle, stop);
    };
    background = std::make_unique<runtime::Background>(*state, std::move(lost), std::move(options));
    if (startup::has_arg(args, startup::kAutostartArg)) ui->hide_main();
    return {};
  });
  app.on_second_instance([ui](const std::vector<std::string>& forwarded, const std::string&) {
    startup::on_second_launch(forwarded, *ui);
  });
  app.on_close_requested([ui](const std::string& label) { return startup::allow_close(label, *ui); });
  app.on_invoke([&router](const shell::Invocation& inv, const shell::Responder& reply) {
    return router.route(inv, reply);
  });
  app.on_terminate([&](int signo) { closing.begin(state.get(), signo); });
  app.on_before_restart([] { logging::flush(); });

  const int code = app.run(argc, argv);

  // The loops, the tick and the pools stop before what they use goes away.
  // Should one of them be stuck, the process ends without it once the grace
  // time is over.
  // The guard ends the process only while the clean-up is still running: once
  // it is over, the process's own exit (static destructors, the sanitizers'
  // end-of-run checks) may take longer than the grace time, and the guard must
  // then touch nothing.
  struct ExitGuard {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto guard = std::make_shared<ExitGuard>();
  std::thread([guard, code] {
    std::unique_lock lock(guard->m);
    if (guard->cv.wait_for(lock, kExitGrace, [&] { return guard->done; })) return;
    log::warn(kTarget, "[App] event=exit_without_waiting");
    logging::flush();
    ::_exit(code);
  }).detach();
  closing.finish();
  // The last uploads (a signal's close, a quit, an update's install) are over
  // by now: every request still under way, and any a thread would still
  // start, ends at once instead of holding the exit until its server
  // answers.
  http::cancel_all();
  background.reset();
  // What a signal's close could neither write nor send has its last try
  // here: only what is lost then makes the status 1.
  const bool kept = state == nullptr || state->write_at_exit();
  state.reset();
  {
    std::lock_guard lock(guard->m);
    guard->done = true;
  }
  guard->cv.notify_all();
  log_writer.reset();
  return shutdown::exit_status(code, kept);
}
