/*
 * Covers the manifest helpers: semantic-version parsing and precedence, joining
 * content-security-policy directives, and glob matching of window labels. It also covers
 * Manifest::check, which validates the manifest's text constants and fills semver, and may_invoke,
 * which allows calls only from local pages in listed windows.
 */
#include "shell/manifest.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

using shell::SemVer;

TEST(SemVer, ParsesValidAndRefusesInvalid) {
  const auto v = SemVer::parse("0.1.1");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0U);
  EXPECT_EQ(v->minor, 1U);
  EXPECT_EQ(v->patch, 1U);
  const auto full = SemVer::parse("1.2.3-beta.2+build.7");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "beta.2");
  EXPECT_EQ(full->build, "build.7");
  EXPECT_EQ(full->text(), "1.2.3-beta.2+build.7");
  // These are refused: leading zeros in numeric parts or numeric pre-release identifiers, an empty
  // identifier, a separator with nothing after it, a prefix or trailing space, and a major part
  // too large to hold.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "v1.2.3", "1.2.3-", "1.2.3-01",
        "1.2.3-a..b", "1.2.3+", "1.2.3 ", "-1.2.3", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVer::parse(bad)) << bad;
  }
}

TEST(SemVer, OrdersByPrecedence) {
  // Each is lower than the next.
  const char* ordered[] = {"0.1.0",      "0.1.1-alpha",  "0.1.1-alpha.1", "0.1.1-alpha.beta",
                           "0.1.1-beta", "0.1.1-beta.2", "0.1.1-beta.11", "0.1.1-rc.1",
                           "0.1.1",      "0.1.2",        "0.2.0",         "0.10.0",
                           "1.0.0"};
  // Shows that numeric identifiers compare as numbers (beta.2 < beta.11) and rank below
  // alphanumeric ones (alpha.1 < alpha.beta). A longer identifier list ranks higher when the
  // shared part matches (alpha < alpha.1). A pre-release ranks below its release, and 0.10.0 ranks
  // above 0.2.0.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_LT(*SemVer::parse(ordered[i]), *SemVer::parse(ordered[i + 1]))
        << ordered[i] << " < " << ordered[i + 1];
  }
  // Build metadata is ignored in comparison, so differing builds compare equal.
  EXPECT_EQ(*SemVer::parse("1.0.0+a"), *SemVer::parse("1.0.0+b"));
}

TEST(PolicyText, JoinsDirectivesWithoutTrailingSemicolon) {
  EXPECT_EQ(shell::policy_text({{"default-src", {"'self'"}}, {"img-src", {"'self'", "data:"}}}),
            "default-src 'self'; img-src 'self' data:");
  // An empty directive list yields an empty string and no stray separator.
  EXPECT_EQ(shell::policy_text({}), "");
}

TEST(Glob, MatchesWindowLabels) {
  EXPECT_TRUE(shell::glob_match("main", "main"));
  EXPECT_FALSE(shell::glob_match("main", "main2"));
  EXPECT_FALSE(shell::glob_match("main", "Main"));
  EXPECT_TRUE(shell::glob_match("pop*", "popup"));
  EXPECT_TRUE(shell::glob_match("*", "anything"));
  EXPECT_TRUE(shell::glob_match("win-?", "win-1"));
  EXPECT_TRUE(shell::glob_match("win-[0-9]", "win-7"));
  EXPECT_FALSE(shell::glob_match("win-[0-9]", "win-x"));
  // An empty pattern, an unclosed or stray bracket, and a trailing backslash are all invalid. An
  // invalid pattern matches nothing, not even by accident.
  for (const char* bad : {"", "win-[0-9", "a]", "trailing\\"}) {
    EXPECT_FALSE(shell::glob_valid(bad)) << bad;
    EXPECT_FALSE(shell::glob_match(bad, "x")) << bad;
  }
}

shell::Manifest valid_manifest() {
  shell::Manifest m;
  m.identifier = "com.example.app";
  m.version = "1.0.0";
  m.dev_url = "http://localhost:1420/";
  // One capability naming the windows "main" and "popup", which the may_invoke test depends on.
  m.capabilities.push_back({"default", {"main", "popup"}, true, {}, {}});
  return m;
}

TEST(Manifest, CheckParsesItsConstants) {
  auto m = valid_manifest();
  ASSERT_TRUE(m.check().ok());
  EXPECT_EQ(m.semver.text(), "1.0.0");

  struct Case {
    void (*change)(shell::Manifest&);
    const char* mentions;
  };
  const Case cases[] = {
      {[](shell::Manifest& x) { x.version = "1.0"; }, "version"},
      {[](shell::Manifest& x) { x.dev_url = "localhost:1420"; }, "development URL"},
      {[](shell::Manifest& x) { x.dev_url = "http://:1420/"; }, "development URL"},
      {[](shell::Manifest& x) { x.dev_url = "http://localhost:99999/"; }, "development URL"},
      {[](shell::Manifest& x) { x.capabilities[0].windows.push_back("pop[up"); }, "window pattern"},
  };
  for (const auto& c : cases) {
    auto bad = valid_manifest();
    c.change(bad);
    const auto r = bad.check();
    ASSERT_FALSE(r.ok()) << c.mentions;
    EXPECT_NE(r.error().find(c.mentions), std::string::npos) << r.error();
  }
}

TEST(Manifest, OnlyLocalPagesInListedWindowsMayInvoke) {
  auto m = valid_manifest();
  // Calls are allowed only with a true second argument and a label some capability lists. An empty
  // label and a cleared capability list are both refused.
  EXPECT_TRUE(m.may_invoke("main", true));
  EXPECT_TRUE(m.may_invoke("popup", true));
  EXPECT_FALSE(m.may_invoke("main", false));
  EXPECT_FALSE(m.may_invoke("popup", false));
  EXPECT_FALSE(m.may_invoke("other", true));
  EXPECT_FALSE(m.may_invoke("", true));
  m.capabilities.clear();
  EXPECT_FALSE(m.may_invoke("main", true));
}

}  // namespace
}  // namespace tlw
