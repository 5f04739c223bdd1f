#include "desktop/manifest.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#ifndef TLW_UPDATER_PUBKEY
#error "TLW_UPDATER_PUBKEY must name the updater's public key"
#endif

namespace tlw::manifest {
namespace {

constexpr const char* kDevServer = "localhost:1420";

}  // namespace

std::string security_policy(bool with_dev_server) {
  std::vector<std::string> connect{"'self'", "ipc:", "http://ipc.localhost"};
  if (with_dev_server) {
    connect.push_back(std::string("http://") + kDevServer);
    connect.push_back(std::string("ws://") + kDevServer);
  }
  return shell::policy_text({
      {"default-src", {"'self'"}},
      {"connect-src", connect},
      {"img-src", {"'self'", "asset:", "http://asset.localhost", "data:"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
  });
}

Result<shell::Manifest, std::string> build(const shell::AssetTable& assets,
                                           const shell::RgbaImage& icon) {
  shell::Manifest m;
  m.product_name = "Tallyweave";
  m.version = TLW_VERSION;
  m.identifier = "com.corvane.tallyweave";
  m.package_name = "Tallyweave";
  m.source_package_name = "tallyweave-desktop";

  shell::WindowConfig main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tallyweave";
  main.width = 600;
  main.height = 800;
  main.min_width = 450;
  main.min_height = 640;
  m.windows.push_back(main);

  m.security_policy = security_policy(false);
  m.dev_url = std::string("http://") + kDevServer + "/";
  m.frontend_dist = "../ui/dist";
  m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};

  m.updater.public_key = TLW_UPDATER_PUBKEY;
  m.updater.require_signed_version = true;
  m.updater.windows_install_mode = "passive";
  m.updater.allow_insecure_endpoints = false;

  // Pages the agent serves itself, in its two windows. The page uses none of
  // the shell's own commands (event subscriptions live in the page), and the
  // updater and start at login are reached only through the agent's own
  // commands.
  shell::Capability cap;
  cap.identifier = "default";
  cap.windows = {"main", "popup"};
  cap.local_pages_only = true;
  cap.permissions = {"core:default", "opener:default"};
  cap.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  m.capabilities.push_back(cap);

  m.assets = &assets;
  m.default_icon = icon;
  if (auto ok = m.check(); !ok) return err(ok.error());
  return m;
}

shell::Manifest build_or_exit(const shell::AssetTable& assets, const shell::RgbaImage& icon) {
  struct Job {
    const shell::AssetTable* assets;
    const shell::RgbaImage* icon;
    std::optional<Result<shell::Manifest, std::string>> result;
  } job{&assets, &icon, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kBuildStackBytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->result.emplace(build(*j->assets, *j->icon));
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result || !job.result->ok()) {
    std::fprintf(stderr, "error: the generated application manifest failed during creation: %s\n",
                 job.result ? job.result->error().c_str() : "no result");
    std::exit(101);
  }
  return std::move(*job.result).value();
}

}  // namespace tlw::manifest
