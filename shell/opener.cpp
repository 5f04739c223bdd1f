/*
 * Checks and opens web addresses with GIO. is_openable_url parses with GUri and accepts only http
 * or https with a non-empty host. is_secure_url narrows that to https, or to http on a loopback
 * host. open_url launches the default handler in a launch context that drops the environment
 * settings this process made for itself.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include "shell/environment.hpp"

namespace tlw::shell {

// The address is copied because g_uri_parse needs a NUL-terminated string; e.g. "mailto:a@b"
// parses but has no host, so it is refused.
bool is_openable_url(std::string_view url) {
  const std::string text(url);
  GError* error = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  const bool ok =
      scheme != nullptr &&
      (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
      host != nullptr && host[0] != '\0';
  g_uri_unref(uri);
  return ok;
}

bool is_secure_url(std::string_view url) {
  if (!is_openable_url(url)) return false;
  const std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return false;
  // The scheme cannot be null here: is_openable_url already required it.
  const bool https = g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0;
  bool loopback = false;
  if (!https) {
    const char* host = g_uri_get_host(uri);
    if (g_ascii_strcasecmp(host, "localhost") == 0) {
      loopback = true;
    } else if (GInetAddress* address = g_inet_address_new_from_string(host)) {
      loopback = g_inet_address_get_is_loopback(address) != FALSE;
      g_object_unref(address);
    }
  }
  g_uri_unref(uri);
  return https || loopback;
}

Result<void, std::string> open_url(std::string_view url) {
  if (!is_openable_url(url)) return err(std::string("not an http or https address"));
  const std::string text(url);
  GAppLaunchContext* context = g_app_launch_context_new();
  // A variable is unset only when its value equals the shell's own setting, so a different value
  // the user exported still reaches the browser.
  const auto drop_own = [context](const EnvSetting& e) {
    const char* value = std::getenv(e.name);
    if (value != nullptr && std::strcmp(value, e.value) == 0) {
      g_app_launch_context_unsetenv(context, e.name);
    }
  };
  for (const auto& e : kSoftwareDrawingEnv) drop_own(e);
  for (const auto& e : kShellEnv) drop_own(e);
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  g_object_unref(context);
  if (launched == FALSE) {
    // A failure without a GError still gets a readable reason.
    std::string why = error != nullptr ? error->message : "no application can open the address";
    g_clear_error(&error);
    return err("cannot open the address: " + why);
  }
  return {};
}

}  // namespace tlw::shell
