// The update check: the per-channel address with its placeholders, the
// https rule, the request, and the endpoint's answer read into an offer.

#include "desktop/updater.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using test::FakeService;
using test::LogCapture;
using test::Reply;
using updater::CheckOptions;
using updater::Target;

const Target kTarget{"linux", "x86_64", "0.1.1"};
const shell::SemVer kCurrent = *shell::SemVer::parse("0.1.1");

// Plain http, for the loopback fake service.
CheckOptions loopback_options() {
  CheckOptions o;
  o.allow_insecure = true;
  return o;
}

std::string offer_json(std::string version, json::Value notes = nullptr) {
  json::Value doc = {{"version", std::move(version)},
                     {"notes", std::move(notes)},
                     {"pub_date", "2025-03-01T12:00:00Z"},
                     {"url", "https://downloads.example.test/tallyweave_0.2.0_amd64.tar.gz"},
                     {"signature", "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ=="}};
  return json::compact(doc);
}

TEST(UpdateAddress, IsTheBaseUrlWithTheQueryAndItsPlaceholdersUntouched) {
  auto address = updater::endpoint("https://svc.example.test/api/v1/", "beta");
  ASSERT_TRUE(address.ok()) << address.error();
  EXPECT_EQ(*address,
            "https://svc.example.test/api/v1/desktop/update?format=json&os={{target}}&arch={{arch}}"
            "&current_version={{current_version}}&channel=beta");

  AppConfig config;
  config.api_base_url = "https://svc.example.test/";
  config.update_channel = "stable";
  EXPECT_EQ(updater::endpoint(config).value(),
            "https://svc.example.test/desktop/update?format=json&os={{target}}&arch={{arch}}"
            "&current_version={{current_version}}&channel=stable");

  // Not an absolute address: the parser's own text.
  auto relative = updater::endpoint("no scheme here/", "stable");
  ASSERT_FALSE(relative.ok());
  EXPECT_FALSE(relative.error().empty());
}

TEST(UpdateAddress, PlaceholdersAreFilledPercentEncoded) {
  const std::string address =
      "https://s.test/desktop/update?format=json&os={{target}}&arch={{arch}}"
      "&current_version={{current_version}}&channel=stable";
  EXPECT_EQ(updater::fill(address, kTarget),
            "https://s.test/desktop/update?format=json&os=linux&arch=x86_64&current_version=0.1.1"
            "&channel=stable");
  EXPECT_EQ(updater::fill(address, Target{"linux", "armv7", "1.0.0+build 7&x=1"}),
            "https://s.test/desktop/update?format=json&os=linux&arch=armv7"
            "&current_version=1.0.0%2Bbuild%207%26x%3D1&channel=stable");

  const auto running = updater::running_target();
  EXPECT_EQ(running.os, "linux");
  EXPECT_EQ(running.current_version, "0.1.1");
  EXPECT_TRUE(running.arch == "x86_64" || running.arch == "aarch64" || running.arch == "armv7" ||
              running.arch == "i686");
}

TEST(UpdateAnswer, ReadsAnOfferNewerThanTheRunningVersionOnly) {
  struct Case {
    const char* name;
    uint16_t status;
    std::string body;
    std::optional<std::string> version;  // the offered version, or none
  };
  const Case cases[] = {
      {"no update", 204, "", std::nullopt},
      {"newer", 200, offer_json("0.2.0", "Faster uploads."), "0.2.0"},
      {"leading v", 200, offer_json("v0.1.2"), "0.1.2"},
      {"same", 200, offer_json("0.1.1"), std::nullopt},
      {"older", 200, offer_json("0.1.0"), std::nullopt},
      {"pre-release of the running one", 200, offer_json("0.1.1-rc.1"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updater::read_answer(c.status, c.body, kCurrent);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->has_value(), c.version.has_value());
    if (c.version) {
      EXPECT_EQ((*r)->version, *c.version);
    }
  }

  const auto offer = updater::read_answer(200, offer_json("0.2.0", "Faster uploads."), kCurrent).value().value();
  EXPECT_EQ(offer.notes, "Faster uploads.");
  EXPECT_EQ(offer.url, "https://downloads.example.test/tallyweave_0.2.0_amd64.tar.gz");
  EXPECT_EQ(offer.signature, "dW50cnVzdGVkIGNvbW1lbnQ6IHNpZ25hdHVyZQ==");
  EXPECT_EQ(offer.pub_date, time::parse_rfc3339("2025-03-01T12:00:00Z"));
  EXPECT_EQ(json::compact(offer.info().to_json()), R"({"version":"0.2.0","notes":"Faster uploads."})");

  // Release notes may be absent or null; the record always has the key.
  json::Value bare = json::parse(offer_json("0.2.0")).value();
  bare.erase("notes");
  bare.erase("pub_date");
  const auto plain = updater::read_answer(200, json::compact(bare), kCurrent).value().value();
  EXPECT_EQ(json::compact(plain.info().to_json()), R"({"version":"0.2.0","notes":null})");
}

TEST(UpdateAnswer, AnyOtherStatusOrAMalformedBodyIsAnError) {
  const auto with = [](std::string_view key, json::Value value) {
    json::Value doc = json::parse(offer_json("0.2.0")).value();
    doc[std::string(key)] = std::move(value);
    return json::compact(doc);
  };
  const auto without = [](std::string_view key) {
    json::Value doc = json::parse(offer_json("0.2.0")).value();
    doc.erase(std::string(key));
    return json::compact(doc);
  };
  struct Case {
    const char* name;
    uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"server error", 500, ""},
      {"not found", 404, R"({"detail":"Not Found"})"},
      {"200 without a body", 200, ""},
      {"not JSON", 200, "<html>"},
      {"a list", 200, "[]"},
      {"repeated key", 200, R"({"version":"0.2.0","version":"0.3.0"})"},
      {"no version", 200, without("version")},
      {"version not semver", 200, with("version", "2025.1")},
      {"version a number", 200, with("version", 2)},
      {"notes a number", 200, with("notes", 7)},
      {"pub_date not a time", 200, with("pub_date", "yesterday")},
      {"no url", 200, without("url")},
      {"url not https", 200, with("url", "http://downloads.example.test/p.tar.gz")},
      {"url not a URL", 200, with("url", "::")},
      {"no signature", 200, without("signature")},
      {"empty signature", 200, with("signature", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = updater::read_answer(c.status, c.body, kCurrent);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_TRUE(updater::read_answer(200, with("url", "http://127.0.0.1:1/p"), kCurrent,
                                   loopback_options())
                  .ok());
}

class UpdateRequest : public ::testing::Test {
 protected:
  std::string address() const {
    return updater::endpoint(svc.base_url(), "beta").value();
  }
  FakeService svc;
  LogCapture logs;
};

TEST_F(UpdateRequest, AnAddressWithoutHttpsIsRefusedBeforeAnythingIsSent) {
  AppConfig config;
  config.api_base_url = svc.base_url();
  config.update_channel = "stable";
  auto built = updater::UpdateCheck::build(address(), kTarget);
  ASSERT_FALSE(built.ok());
  auto checked = updater::check(config, kTarget);
  ASSERT_FALSE(checked.ok());
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_TRUE(logs.events().empty());
}

TEST_F(UpdateRequest, AskedWithoutATokenAndTheFilledAddress) {
  svc.on("GET", "/desktop/update", Reply::json(200, offer_json("0.2.0")));
  auto check = updater::UpdateCheck::build(address(), kTarget, loopback_options());
  ASSERT_TRUE(check.ok()) << check.error();
  auto found = check->run();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");

  const auto reqs = svc.requests("GET", "/desktop/update");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "format=json&os=linux&arch=x86_64&current_version=0.1.1&channel=beta");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
}

TEST_F(UpdateRequest, OnlyAFailedRequestOrAnswerIsLogged) {
  AppConfig config;
  config.api_base_url = svc.base_url();
  config.update_channel = "stable";
  const CheckOptions loopback = loopback_options();

  svc.queue("GET", "/desktop/update", Reply::empty(204));
  auto none = updater::check(config, kTarget, loopback);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(logs.find("[Update] event=check_failed").empty());

  svc.queue("GET", "/desktop/update", Reply::json(503, ""));
  EXPECT_FALSE(updater::check(config, kTarget, loopback).ok());
  ASSERT_EQ(logs.find("[Update] event=check_failed").size(), 1u);
  EXPECT_EQ(logs.find("[Update] event=check_failed")[0].level, log::Level::Info);

  config.api_base_url = "http://127.0.0.1:9/";
  auto unreachable = updater::check(config, kTarget, loopback);
  ASSERT_FALSE(unreachable.ok());
  const auto failed = logs.find("[Update] event=check_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1].field("error"), unreachable.error());
}

}  // namespace
}  // namespace tlw
