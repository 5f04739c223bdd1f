#pragma once

// The embedded page's scheme: every address under kAppOrigin is answered
// from the manifest's assets, and only pages from there count as the
// application's own (they may invoke commands and get events).

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace tlw::shell::detail {

struct WindowRec;

// Serves the assets under kScheme in `context`, registered secure and
// CORS-enabled: module scripts with `crossorigin` load only from such a
// scheme.
void register_app_scheme(WebKitWebContext* context);

// Whether `uri` lies under the application's origin.
bool is_app_uri(std::string_view uri);
// Whether the window has a view that shows a page of the application's origin.
bool shows_app_page(const WindowRec& w);
// The address of the embedded page `page` ("index.html?popup=1").
std::string app_url(std::string_view page);

}  // namespace tlw::shell::detail
