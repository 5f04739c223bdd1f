// The tray icon. Desktops show tray icons through the StatusNotifier
// protocol, which the application-indicator libraries speak; they are
// loaded at run time, so the agent also starts where neither is installed,
// and then falls back to GTK's own (XEmbed) status icon.

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/log.hpp"
#include "shell/state.hpp"
#include "shell/testing.hpp"

namespace tlw::shell::detail {

// The few entry points of libayatana-appindicator3 / libappindicator3 we use;
// both libraries share them.
struct IndicatorApi {
  // Declared with void* and int instead of the library's own types, so no header of either library
  // is needed. The object it returns is released by TrayRec's destructor with g_object_unref.
  void* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(void* indicator, int status) = nullptr;
  void (*set_menu)(void* indicator, GtkMenu* menu) = nullptr;
  void (*set_icon_theme_path)(void* indicator, const char* path) = nullptr;
  void (*set_title)(void* indicator, const char* title) = nullptr;
  // Either "ayatana" or "appindicator". build_tray copies it into TrayRec::backend, which is what
  // tray_backend reports.
  std::string library;
};

namespace {

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

const IndicatorApi* load_indicator_api() {
  // The lambda runs once per process and its result, including nullptr, is cached. So a missing
  // library is looked up only on the first call, not once per tray.
  static const IndicatorApi* api = []() -> const IndicatorApi* {
    // Order decides preference: the legacy library is used only when the Ayatana one cannot be
    // opened or lacks an entry point.
    const std::pair<const char*, const char*> candidates[] = {
        {"libayatana-appindicator3.so.1", "ayatana"},
        {"libappindicator3.so.1", "appindicator"},
    };
    for (const auto& [file, name] : candidates) {
      // Never closed: the library registers GObject types.
      void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) continue;
      auto* a = new IndicatorApi();
      a->create = reinterpret_cast<decltype(a->create)>(::dlsym(handle, "app_indicator_new"));
      a->set_status =
          reinterpret_cast<decltype(a->set_status)>(::dlsym(handle, "app_indicator_set_status"));
      a->set_menu =
          reinterpret_cast<decltype(a->set_menu)>(::dlsym(handle, "app_indicator_set_menu"));
      a->set_icon_theme_path = reinterpret_cast<decltype(a->set_icon_theme_path)>(
          ::dlsym(handle, "app_indicator_set_icon_theme_path"));
      a->set_title =
          reinterpret_cast<decltype(a->set_title)>(::dlsym(handle, "app_indicator_set_title"));
      a->library = name;
      // A library missing any one of the five symbols is rejected as a whole, and the next
      // candidate is tried.
      if (a->create != nullptr && a->set_status != nullptr && a->set_menu != nullptr &&
          a->set_icon_theme_path != nullptr && a->set_title != nullptr) {
        // The struct is never freed; callers keep the pointer in TrayRec::api for the rest of the
        // run.
        return a;
      }
      delete a;
    }
    return nullptr;
  }();
  return api;
}

// A private directory for the icon file that indicators need: the runtime
// directory when there is one, else the cache.
std::filesystem::path icon_dir(const Manifest& m) {
  // The runtime directory counts only when it is set and absolute. For example, an empty value or
  // "run/user" falls back to the cache directory.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path base =
      runtime != nullptr && runtime[0] == '/' ? runtime : g_get_user_cache_dir();
  // One folder per manifest identifier. build_tray creates it and restricts it to mode 0700 before
  // it writes icons there.
  return base / m.identifier;
}

// The indicator library, once it falls back to a status icon of its own (no
// StatusNotifier host on the session bus), looks for its theme path in GTK's
// default icon theme with a loop that reads past the end of the search path
// list unless it finds the path there (libayatana-appindicator 0.5.92).
// Usually the bytes beyond happen to end the loop; under AddressSanitizer's
// allocator they are zeros and the process dies. Adding the path first is
// what the library would do itself, and leaves it nothing to search for.
void add_icon_search_path(const std::string& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  // Without a default theme there is no search path to extend.
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  // The array is newly allocated and NULL-terminated, which is why g_strfreev releases it.
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], dir.c_str()) == 0;
  g_strfreev(paths);
  // Appending only when absent keeps a second tray in the same folder from adding a duplicate
  // entry.
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

// Hiding the status icon before dropping the reference removes it from the tray even if GTK still
// holds the object. The menu is both destroyed and unreferenced, because build_tray sank its
// floating reference and owns one of its own.
TrayRec::~TrayRec() {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon != nullptr) {
    gtk_status_icon_set_visible(status_icon, FALSE);
    g_object_unref(status_icon);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (indicator != nullptr) g_object_unref(indicator);
  if (menu != nullptr) {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
}

namespace {

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* tray = static_cast<TrayRec*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tlw-item-id"));
  // Items without an id, and trays created without a callback, are ignored.
  if (id == nullptr || !tray->on_menu) return;
  // The copy stays valid even if on_menu removes the tray, which destroys the item and frees its
  // g_strdup'd id.
  const std::string item_id = id;
  tray->on_menu(item_id);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void on_status_popup(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  // Every status icon shares its tray's one menu and is placed next to the icon by GTK's
  // positioning function.
  auto* tray = static_cast<TrayRec*>(data);
  gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 button, time);
}

void on_status_activate(GtkStatusIcon* icon, gpointer data) {
  // A left click opens the same menu as a right click, passed as button 1 with the current event's
  // time.
  on_status_popup(icon, 1, gtk_get_current_event_time(), data);
}
G_GNUC_END_IGNORE_DEPRECATIONS

Result<void, std::string> build_tray(Shell& s, TrayConfig c) {
  // A duplicate id fails and leaves the existing tray untouched.
  if (s.trays.count(c.id) != 0) return err("a tray icon `" + c.id + "` exists");
  auto tray = std::make_unique<TrayRec>();
  tray->id = c.id;
  tray->on_menu = std::move(c.on_menu);
  tray->tooltip = c.tooltip;

  tray->menu = gtk_menu_new();
  // gtk_menu_new returns a floating reference. Sinking it gives TrayRec a full reference, which
  // its destructor releases.
  g_object_ref_sink(tray->menu);
  for (const auto& item : c.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled ? TRUE : FALSE);
    // The id lives on the widget and is freed with g_free when the item is destroyed.
    g_object_set_data_full(G_OBJECT(mi), "tlw-item-id", g_strdup(item.id.c_str()), g_free);
    // tray.get() stays valid after the unique_ptr moves into s.trays, because the TrayRec itself
    // never moves.
    g_signal_connect(mi, "activate", G_CALLBACK(on_item_activate), tray.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), mi);
    // Kept so testing::activate_tray_item can find the widget by its id.
    tray->items.emplace_back(item.id, mi);
  }
  gtk_widget_show_all(tray->menu);

  const RgbaImage icon = c.icon.value_or(s.manifest->default_icon);
  // No pixels means no image. pixbuf_of also returns nullptr when the size and the buffer
  // disagree.
  GdkPixbuf* pixbuf = icon.pixels.empty() ? nullptr : pixbuf_of(icon);

  // Only the value "status-icon" skips the indicator libraries; any other forced value leaves the
  // normal choice.
  const IndicatorApi* api = s.forced_tray_backend == "status-icon" ? nullptr : load_indicator_api();
  // Indicators load icons from a file by name, so without a pixbuf only the status icon can show
  // the tray.
  if (api != nullptr && pixbuf != nullptr) {
    // Indicators take icons by name from a folder.
    const auto dir = icon_dir(*s.manifest);
    std::error_code ec;
    // A failure here is not checked; it shows up when the icon is saved below.
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    // Named per tray so several trays keep separate files: tray "main" becomes "tray-main.png" in
    // the folder.
    const std::string name = "tray-" + c.id;
    const std::string file = (dir / (name + ".png")).string();
    GError* error = nullptr;
    if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr) == FALSE) {
      log::warn(kTarget, "[Tray] event=icon_not_written", {{"error", error->message}});
      g_clear_error(&error);
      // Clearing api sends this tray to the status-icon fallback.
      api = nullptr;
    } else {
      // For example, identifier "app" and tray "main" give "app.main".
      const std::string indicator_id = s.manifest->identifier + "." + c.id;
      tray->indicator = api->create(indicator_id.c_str(), name.c_str(), kCategoryApplicationStatus);
      if (tray->indicator != nullptr) {
        // Must come before set_icon_theme_path, so the library finds the path already in the theme
        // (see above).
        add_icon_search_path(dir.string());
        api->set_icon_theme_path(tray->indicator, dir.c_str());
        api->set_title(tray->indicator, c.tooltip.c_str());
        api->set_menu(tray->indicator, GTK_MENU(tray->menu));
        api->set_status(tray->indicator, kStatusActive);
        // Kept so set_tray_tooltip can later call set_title through the same library.
        tray->api = api;
        tray->backend = api->library;
      }
    }
  }
  // Reached when no library loaded, the backend is forced, there is no pixbuf, the icon could not
  // be saved, or create returned null.
  if (tray->indicator == nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray->status_icon =
        pixbuf != nullptr ? gtk_status_icon_new_from_pixbuf(pixbuf) : gtk_status_icon_new();
    gtk_status_icon_set_title(tray->status_icon, s.manifest->product_name.c_str());
    gtk_status_icon_set_tooltip_text(tray->status_icon, c.tooltip.c_str());
    g_signal_connect(tray->status_icon, "popup-menu", G_CALLBACK(on_status_popup), tray.get());
    g_signal_connect(tray->status_icon, "activate", G_CALLBACK(on_status_activate), tray.get());
    gtk_status_icon_set_visible(tray->status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    tray->backend = "status-icon";
  }
  // build_tray's own reference is dropped here. The status icon takes its own reference, and an
  // indicator reads the saved file instead.
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  log::info(kTarget, "[Tray] event=created", {{"id", c.id}, {"backend", tray->backend}});
  s.trays.emplace(c.id, std::move(tray));
  return {};
}

// Returns nullptr when the shell is not running or the id is unknown. Callers run it inside
// invoke_sync.
TrayRec* find_tray(std::string_view id) {
  Shell* s = shell();
  if (s == nullptr) return nullptr;
  const auto it = s->trays.find(id);
  return it == s->trays.end() ? nullptr : it->second.get();
}

}  // namespace

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // Multiplied in size_t so large sizes do not overflow int. For example, 32×32 pixels needs 4096
  // bytes.
  const auto expected = static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on the image's lifetime. The
  // pixbuf holds its own reference to the bytes.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  // Four bytes per pixel with alpha, 8 bits per channel, so each row is width*4 bytes.
  GdkPixbuf* p = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                           image.height, image.width * 4);
  g_bytes_unref(bytes);
  return p;
}

// Clearing the map runs each TrayRec destructor, which removes its icon and menu.
void destroy_all_trays(Shell& s) { s.trays.clear(); }

}  // namespace tlw::shell::detail

namespace tlw::shell {

Result<void, std::string> create_tray(TrayConfig config) {
  // This error stays in place when no shell exists by the time the lambda runs.
  Result<void, std::string> result = err(std::string("the shell is not running"));
  invoke_sync([&] {
    if (detail::Shell* s = detail::shell()) result = detail::build_tray(*s, std::move(config));
  });
  return result;
}

void set_tray_tooltip(std::string_view tray_id, std::string_view text) {
  invoke_sync([id = std::string(tray_id), t = std::string(text)] {
    detail::TrayRec* tray = detail::find_tray(id);
    // Unchanged text skips the backend call.
    if (tray == nullptr || tray->tooltip == t) return;
    tray->tooltip = t;
    // The backend chosen in build_tray decides which call updates the text.
    if (tray->indicator != nullptr) {
      tray->api->set_title(tray->indicator, t.c_str());
    } else if (tray->status_icon != nullptr) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gtk_status_icon_set_tooltip_text(tray->status_icon, t.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  });
}

std::string tray_backend(std::string_view tray_id) {
  std::string backend;
  invoke_sync([&] {
    // An unknown tray yields an empty string.
    if (const detail::TrayRec* tray = detail::find_tray(tray_id)) backend = tray->backend;
  });
  return backend;
}

namespace testing {

bool activate_tray_item(std::string_view tray_id, std::string_view item_id) {
  bool found = false;
  invoke_sync([&] {
    detail::TrayRec* tray = detail::find_tray(tray_id);
    if (tray == nullptr) return;
    // The loop continues after a match, so every item that shares the id is activated. Activation
    // reaches on_item_activate through the signal.
    for (auto& [id, widget] : tray->items) {
      if (id == item_id) {
        found = true;
        gtk_menu_item_activate(GTK_MENU_ITEM(widget));
      }
    }
  });
  return found;
}

std::string tray_tooltip(std::string_view tray_id) {
  std::string text;
  invoke_sync([&] {
    if (const detail::TrayRec* tray = detail::find_tray(tray_id)) text = tray->tooltip;
  });
  return text;
}

void force_tray_backend(std::string_view backend) {
  invoke_sync([b = std::string(backend)] {
    // Read by build_tray, so it affects only trays created afterward.
    if (detail::Shell* s = detail::shell()) s->forced_tray_backend = b;
  });
}

bool remove_tray(std::string_view tray_id) {
  bool removed = false;
  invoke_sync([&] {
    detail::Shell* s = detail::shell();
    if (s == nullptr) return;
    const auto it = s->trays.find(tray_id);
    if (it == s->trays.end()) return;
    // Erasing runs TrayRec's destructor, which takes the icon off the desktop.
    s->trays.erase(it);
    removed = true;
  });
  return removed;
}

}  // namespace testing
}  // namespace tlw::shell
