/*
 * Serves the application's embedded assets over its own URI scheme. register_app_scheme installs
 * on_scheme_request, which maps an address under kAppOrigin to an asset of the running shell's
 * manifest, decompresses it and answers through finish. is_app_uri, shows_app_page and app_url
 * give the rest of the shell one prefix test and one way to build addresses, both on kAppOrigin
 * followed by "/".
 */
#include "shell/scheme.hpp"

#include <libsoup/soup.h>

#include <utility>

#include "base/log.hpp"
#include "shell/assets.hpp"
#include "shell/state.hpp"

namespace tlw::shell::detail {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view type,
            std::string body) {
  const Shell* s = shell();
  // The size is taken before body is moved from.
  const auto size = static_cast<gint64>(body.size());
  // The heap string is owned by the GBytes, whose free function deletes it when the last reference
  // goes, so the data lives on for WebKit after this function drops its own references at the end.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
  const std::string content_type(type);
  // Once a header map is set the content type must be in it: WebKit then
  // ignores set_content_type and refuses scripts and stylesheets without it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The policy header is sent only when a shell is running and its manifest has a policy.
  if (s != nullptr && !s->manifest->security_policy.empty()) {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                s->manifest->security_policy.c_str());
  }
  // no-cache makes WebKit revalidate instead of reusing a stored copy of an asset.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const Shell* s = shell();
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin(kAppOrigin);
  const Asset* asset = nullptr;
  // After the origin must come the end, '/', '?' or '#', so an origin followed by more host
  // characters finds no asset; e.g. origin + "/index.html" looks up "/index.html", and the bare
  // origin looks up "".
  if (s != nullptr && s->manifest->assets != nullptr && uri.substr(0, origin.size()) == origin &&
      (uri.size() == origin.size() ||
       std::string_view("/?#").find(uri[origin.size()]) != std::string_view::npos)) {
    asset = s->manifest->assets->find(uri.substr(origin.size()));
  }
  if (asset == nullptr) {
    finish(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  // A failure to decompress is logged and answered with 500 instead of a body.
  auto body = decompress(*asset);
  if (!body) {
    log::error(kTarget, "[Shell] event=asset_unreadable", {{"error", body.error()}});
    finish(request, 500, "Internal Server Error", "text/plain; charset=utf-8", "unreadable");
    return;
  }
  finish(request, 200, "OK", mime_type(asset->path), std::move(*body));
}

}  // namespace

// The handler gets no user data and reads the running shell at each request.
void register_app_scheme(WebKitWebContext* context) {
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// The trailing slash is required: the bare origin, or the origin followed by "?", is no app
// address here, although on_scheme_request serves it.
bool is_app_uri(std::string_view uri) {
  const std::string prefix = std::string(kAppOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

bool shows_app_page(const WindowRec& w) {
  if (w.view == nullptr) return false;
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri != nullptr && is_app_uri(uri);
}

std::string app_url(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(page);
}

}  // namespace tlw::shell::detail
