#pragma once

// Shared by the sign-in and sign-out command tests: the token documents the
// fake service issues and quick looks at the agent's state.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "tests/support/command_fixture.hpp"

namespace tlw::test {

// The tokens the service issues: distinctive, so that a leak shows in a
// grep for "SECRET".
inline json::Value token_doc(std::optional<json::Value> user_id, std::string_view n = "1") {
  json::Value doc = {{"access_token", "SECRET-ACCESS-" + std::string(n)},
                     {"refresh_token", "SECRET-REFRESH-" + std::string(n)},
                     {"expires_at", "2030-01-01T00:00:00Z"},
                     {"tenant_id", "t-1"}};
  if (user_id) doc["user_id"] = *user_id;
  return doc;
}

inline std::optional<std::string> setting(CommandFixture& app, std::string_view key) {
  auto v = app.store().get(key);
  EXPECT_TRUE(v.ok());
  return v ? *v : std::nullopt;
}

inline std::optional<std::string> runtime_user(CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  return rt->user_id;
}

}  // namespace tlw::test
