#include "tests/gui/harness.hpp"

#include "shell/testing.hpp"

namespace tlw::gui {

json::Value eval(std::string_view label, std::string_view body, std::string* error) {
  auto r = shell::testing::evaluate(label, body);
  if (!r) {
    if (error != nullptr) *error = r.error();
    return nullptr;
  }
  return *r;
}

bool page_ready(std::string_view label) {
  return eventually([&] { return eval(label, "return window.__ready === true;") == true; });
}

}  // namespace tlw::gui
