#include "base/url.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace tlw {
namespace {

TEST(Url, DomainOfKeepsOnlyTheBareHost) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://WWW.Example.COM:8443/path/x?q=1#frag", "example.com"},
      {"http://user:secret@mail.example.org/inbox", "mail.example.org"},
      {"https://a@b@host.example/", "host.example"},
      {"https://example.com./", "example.com"},
      {"https://example.com...", "example.com"},
      {"  https://docs.example.com  ", "docs.example.com"},
      {"example.com/some/page", "example.com"},
      {"example.com:8080/x", "example.com"},
      {"localhost:3000", "localhost"},
      {"http://localhost/", "localhost"},
      {"192.168.1.10", "192.168.1.10"},
      {"http://10.0.0.1:8080/admin", "10.0.0.1"},
      {"www.example.com?x=www", "example.com"},
      {"ftp://files.example.com/", std::nullopt},
      {"chrome://settings", std::nullopt},
      {"javascript://example.com/%0Aalert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"example.com:abc/x", std::nullopt},
      {"example.com:/x", std::nullopt},
      {"http://[::1]:8080/", std::nullopt},
      {"http://[2001:db8::1]/", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"intranet", std::nullopt},
      {"www.", std::nullopt},
      {"https://www./", std::nullopt},
      {"https://.example.com", std::nullopt},
      {"https://a..b.com", std::nullopt},
      {"https://b\xC3\xBC" "cher.de/", std::nullopt},
      {"https://xn--bcher-kva.de/", "xn--bcher-kva.de"},
      {"https://under_score.example/", std::nullopt},
      {"https://exa%6dple.com/", std::nullopt},
      {"https://" + std::string(250, 'a') + ".com", std::nullopt},
      {"https://" + std::string(249, 'a') + ".com", std::string(249, 'a') + ".com"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"HTTPS://EXAMPLE.COM", "example.com"},
      {"https://", std::nullopt},
      {"https://@", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::domain_of(in), want) << in;
}

TEST(Url, WithoutUserinfoLeavesNoCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:secret@app.example.com/api/v1/", "https://app.example.com/api/v1/"},
      {"http://user@127.0.0.1:8080/api/v1/", "http://127.0.0.1:8080/api/v1/"},
      {"https://a@b:c@host.example", "https://host.example"},
      {"https://:secret@host.example/?q=1", "https://host.example/?q=1"},
      {"HTTPS://user:pw@host.example#frag", "HTTPS://host.example#frag"},
      {"user:secret@host.example/api/", "host.example/api/"},
      {"//user:secret@host.example/", "//host.example/"},
      // Passwords with characters that should have been escaped.
      {"https://user:pa/ss@host.example/api/", "https://host.example/api/"},
      {"https://user:pa?s#s@host.example/api/", "https://host.example/api/"},
      // Safe rather than exact: a later "@" takes what comes before it too.
      {"https://host.example/users/@me/", "https://me/"},
      {"https://app.example.com/api/v1/", "https://app.example.com/api/v1/"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(url::without_userinfo(in), out) << in;
}

TEST(Url, IsBrowserIsASubstringTest) {
  const std::pair<const char*, bool> cases[] = {
      {"Firefox-ESR", true},      {"google-chrome-stable", true}, {"file-roller-archive", true},
      {"MSEdge", true},           {"chromium-browser", true},     {"Brave", true},
      {"gnome-terminal", false},  {"code", false},                {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(url::is_browser(name), want) << name;
}

// The three encoders differ exactly where their uses need it: "~", " ",
// "*" and the dot-segments.
TEST(Encode, EachEncoderKeepsItsOwnSet) {
  struct Case {
    std::string in;
    std::string percent;
    std::string segment;
    std::string form;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"9c1d2e3f-aaaa-4bbb", "9c1d2e3f-aaaa-4bbb", "9c1d2e3f-aaaa-4bbb", "9c1d2e3f-aaaa-4bbb"},
      {"a b", "a%20b", "a%20b", "a+b"},
      {"~_.-", "~_.-", "~_.-", "%7E_.-"},
      {"*", "%2A", "%2A", "*"},
      {"a/../b?c#d", "a%2F..%2Fb%3Fc%23d", "a%2F..%2Fb%3Fc%23d", "a%2F..%2Fb%3Fc%23d"},
      {"x:y%z&w=v+u", "x%3Ay%25z%26w%3Dv%2Bu", "x%3Ay%25z%26w%3Dv%2Bu", "x%3Ay%25z%26w%3Dv%2Bu"},
      {".", ".", "%2E", "."},
      {"..", "..", "%2E%2E", ".."},
      {"...", "...", "...", "..."},
      {"\xC3\xA9", "%C3%A9", "%C3%A9", "%C3%A9"},
      {"\x7f\x01", "%7F%01", "%7F%01", "%7F%01"},
      // Not UTF-8: the bytes themselves, or U+FFFD in a form.
      {"\xFF", "%FF", "%FF", "%EF%BF%BD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url::percent_encode(c.in), c.percent) << c.in;
    EXPECT_EQ(url::encode_path_segment(c.in), c.segment) << c.in;
    EXPECT_EQ(url::form_encode(c.in), c.form) << c.in;
  }
}

TEST(Encode, EveryAsciiByteComesOutInTheEncodersAlphabet) {
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  const auto only = [](const std::string& encoded, std::string_view kept) {
    for (char c : encoded) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && kept.find(c) == std::string_view::npos) return false;
    }
    return true;
  };
  // Only kept characters, "%" and upper-case hex digits appear.
  EXPECT_TRUE(only(url::percent_encode(all), "-._~%"));
  EXPECT_TRUE(only(url::form_encode(all), "*-._+%"));
  EXPECT_EQ(url::form_decode(url::form_encode(all)), all);
}

TEST(FormDecode, PlusEscapesAndMalformedEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a+b", "a b"},
      {"%41%2f%2F", "A//"},
      {"code%3Dx%26y", "code=x&y"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"50%", "50%"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xFF"},  // bytes, not checked as UTF-8
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::form_decode(in), want) << in;
}

TEST(FormFields, SplitsAndDecodesInOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<std::string, Fields>> cases = {
      {"", {}},
      {"code=a%2Bb+c&state=s", {{"code", "a+b c"}, {"state", "s"}}},
      {"&&a=1&&", {{"a", "1"}}},
      {"flag&empty=&x=y=z", {{"flag", ""}, {"empty", ""}, {"x", "y=z"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      {"n%61me=v", {{"name", "v"}}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(url::form_fields(in), want) << in;
}

}  // namespace
}  // namespace tlw
