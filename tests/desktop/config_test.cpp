#include "desktop/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/text.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;

// Runs each test in a fresh working directory with none of the agent's
// variables set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::create_directories(cwd_ / "work");
    std::filesystem::current_path(cwd_ / "work");
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  TempDir cwd_;
  TempDir data_;
  ScopedEnv config_{"TLW_CONFIG", nullptr};
  ScopedEnv api_{"TLW_API_BASE_URL", nullptr};
  ScopedEnv web_{"TLW_FRONTEND_URL", nullptr};
  ScopedEnv channel_{"TLW_UPDATE_CHANNEL", nullptr};
  ScopedEnv to_file_{"TLW_LOG_TO_FILE", nullptr};
  std::filesystem::path old_cwd_;
};

TEST_F(ConfigTest, DefaultsWithNoFileAndNoVariables) {
  const auto cfg = AppConfig::load(data_.path());
  EXPECT_EQ(cfg.api_base_url, kDefaultApiBaseUrl);
  EXPECT_EQ(cfg.frontend_url, kDefaultFrontendUrl);
  EXPECT_EQ(cfg.update_channel, "stable");
  EXPECT_TRUE(cfg.log_to_file);
  EXPECT_EQ(cfg.api_base_url.rfind("https://", 0), 0U);
  EXPECT_TRUE(cfg.api_base_url.ends_with("/api/v1/"));
}

TEST_F(ConfigTest, VariablesWinOverTheFileAndAreTrimmed) {
  cwd_.write("work/tallyweave.toml",
             "frontend.url = \"  https://file.example/web  \"\n"
             "[api]\nbase_url = \"https://file.example/api\"\n");
  {
    ScopedEnv api("TLW_API_BASE_URL", " http://127.0.0.1:8080/api/v1 ");
    const auto cfg = AppConfig::load(data_.path());
    EXPECT_EQ(cfg.api_base_url, "http://127.0.0.1:8080/api/v1/");
    EXPECT_EQ(cfg.frontend_url, "https://file.example/web/");
  }
  {
    ScopedEnv blank("TLW_API_BASE_URL", "   ");
    EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://file.example/api/");
  }
}

TEST_F(ConfigTest, ChannelAndFileLoggingValues) {
  struct Case {
    const char* channel_env;
    const char* to_file_env;
    const char* file;
    std::string channel;
    bool log_to_file;
  };
  const Case cases[] = {
      {"beta", nullptr, "", "beta", true},
      {"Beta", nullptr, "", "stable", true},
      {" beta ", nullptr, "", "beta", true},
      {nullptr, nullptr, "update.channel = \"beta\"\n", "beta", true},
      {nullptr, "false", "", "stable", false},
      {nullptr, "FALSE", "", "stable", true},
      {nullptr, "0", "", "stable", true},
      {nullptr, "no", "", "stable", true},
      {nullptr, nullptr, "[log]\nto_file = false\n", "stable", false},
      {nullptr, nullptr, "[log]\nto_file = \"false\"\n", "stable", false},
      {nullptr, nullptr, "[log]\nto_file = 0\n", "stable", true},
      {nullptr, "true", "[log]\nto_file = false\n", "stable", true},
      {nullptr, nullptr, "update = \"beta\"\n", "stable", true},
  };
  for (const auto& c : cases) {
    cwd_.write("work/tallyweave.toml", c.file);
    ScopedEnv channel("TLW_UPDATE_CHANNEL", c.channel_env);
    ScopedEnv to_file("TLW_LOG_TO_FILE", c.to_file_env);
    const auto cfg = AppConfig::load(data_.path());
    EXPECT_EQ(cfg.update_channel, c.channel) << c.file;
    EXPECT_EQ(cfg.log_to_file, c.log_to_file) << c.file;
  }
}

TEST_F(ConfigTest, CandidateOrderAndUnusableFiles) {
  data_.write("tallyweave.toml", "api.base_url = \"https://data.example/\"\n");
  EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://data.example/");

  // TLW_CONFIG naming a missing file falls through to the working directory.
  cwd_.write("work/tallyweave.toml", "api.base_url = \"https://cwd.example\"\n");
  {
    ScopedEnv missing("TLW_CONFIG", (cwd_ / "missing.toml").c_str());
    EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://cwd.example/");
  }
  // TLW_CONFIG naming a readable file comes first.
  const auto explicit_file = cwd_.write("mine.toml", "api.base_url = \"https://mine.example/\"\n");
  {
    ScopedEnv mine("TLW_CONFIG", explicit_file.c_str());
    EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://mine.example/");
  }
  // A file that does not parse means no file values at all: the later valid
  // file is not tried instead.
  cwd_.write("work/tallyweave.toml", "api.base_url = \"unterminated\n");
  EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, kDefaultApiBaseUrl);
  // So does a file that is not UTF-8 (the parser refuses it); a directory
  // is skipped.
  cwd_.write("work/tallyweave.toml", "api.base_url = \"https://cwd.example/\xFF\"\n");
  EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, kDefaultApiBaseUrl);
  std::filesystem::remove(cwd_ / "work/tallyweave.toml");
  std::filesystem::create_directory(cwd_ / "work/tallyweave.toml");
  EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://data.example/");
}

// A file with a syntax error gives no values and stops the search, as
// before; what is wrong, and where, is kept for the log, which starts only
// after the configuration is read.
TEST_F(ConfigTest, AFileThatDoesNotParseIsNamedWithTheLineAndTheParsersMessage) {
  data_.write("tallyweave.toml", "api.base_url = \"https://data.example/\"\n");
  cwd_.write("work/tallyweave.toml",
             "# ours\n[api]\nbase_url = \"https://cwd.example/\"\nfrontend.url = "
             "\"https://unterminated\n");
  const auto cfg = AppConfig::load(data_.path());
  EXPECT_EQ(cfg.api_base_url, kDefaultApiBaseUrl);
  ASSERT_TRUE(cfg.unparsable_file);
  const config::FileError& e = *cfg.unparsable_file;
  EXPECT_EQ(e.path, std::filesystem::current_path() / "tallyweave.toml");
  EXPECT_EQ(e.line, 4);
  EXPECT_NE(e.error.find("string"), std::string::npos) << e.error;

  LogCapture log;
  config::warn_unparsable(e);
  const auto warned = log.find("[Config] event=file_unparsable");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("path"), e.path.string());
  EXPECT_EQ(warned[0].field("line"), "4");
  EXPECT_EQ(warned[0].field("error"), e.error);

  // Nothing to tell for a valid file.
  cwd_.write("work/tallyweave.toml", "api.base_url = \"https://cwd.example/\"\n");
  EXPECT_FALSE(AppConfig::load(data_.path()).unparsable_file);
  // Text that is not UTF-8, in a value or a comment, is named like any
  // other error, with its line.
  for (const char* text : {"# ours\n[api]\nbase_url = \"https://cwd.example/\xFF\"\n",
                           "# ours\n\n# caf\xE9\nbase_url = \"https://cwd.example/\"\n"}) {
    cwd_.write("work/tallyweave.toml", text);
    const auto not_utf8 = AppConfig::load(data_.path());
    EXPECT_EQ(not_utf8.api_base_url, kDefaultApiBaseUrl) << text;
    ASSERT_TRUE(not_utf8.unparsable_file) << text;
    EXPECT_EQ(not_utf8.unparsable_file->path, std::filesystem::current_path() / "tallyweave.toml");
    EXPECT_EQ(not_utf8.unparsable_file->line, 3) << text;
    EXPECT_FALSE(not_utf8.unparsable_file->error.empty()) << text;
  }
  // The first line counts as line 1.
  cwd_.write("work/tallyweave.toml", "= broken\n");
  ASSERT_TRUE(AppConfig::load(data_.path()).unparsable_file);
  EXPECT_EQ(AppConfig::load(data_.path()).unparsable_file->line, 1);
}

// A variable holding bytes that are not UTF-8 is not passed over for the
// file's value or the default (which would send the agent elsewhere without
// a word): start-up refuses it, naming the setting and quoting the value as
// given, an address without its user information. The same text in UTF-8 is
// an ordinary value.
TEST_F(ConfigTest, AVariableThatIsNotUtf8StopsTheStartNamingTheSetting) {
  cwd_.write("work/tallyweave.toml",
             "[api]\nbase_url = \"https://file.example/api/\"\n[frontend]\nurl = "
             "\"https://file.example/\"\n");
  struct Case {
    const char* variable;
    std::string value;
    std::string says;  // empty: accepted
  };
  const Case cases[] = {
      {"TLW_API_BASE_URL",
       " http://127.0.0.1:9/\x85"
       "api/ ",
       "the setting api.base_url (or TLW_API_BASE_URL) \"http://127.0.0.1:9/\x85"
       "api/\" is not valid UTF-8 text. Set the environment variable TLW_API_BASE_URL to the "
       "http:// or https:// address your organisation gave you (for example "
       "https://app.tallyweave.com/api/v1/) in UTF-8, or unset it, and start Tallyweave again."},
      {"TLW_API_BASE_URL", "https://corp.example/b\xC3\xBCro/", ""},
      {"TLW_API_BASE_URL",
       "https://me:s\xE9"
       "cret@corp.example/",
       "(or TLW_API_BASE_URL) \"https://corp.example/\" is not valid UTF-8 text."},
      {"TLW_FRONTEND_URL", "\x9B",
       "the setting frontend.url (or TLW_FRONTEND_URL) \"\x9B\" is not valid UTF-8 text. Set the "
       "environment variable TLW_FRONTEND_URL to the http:// or https:// address your "
       "organisation gave you (for example https://app.tallyweave.com/)"},
      {"TLW_UPDATE_CHANNEL", "b\xEAta",
       "the setting update.channel (or TLW_UPDATE_CHANNEL) \"b\xEAta\" is not valid UTF-8 text. "
       "Set the environment variable TLW_UPDATE_CHANNEL to stable or beta in UTF-8, or unset it"},
      {"TLW_UPDATE_CHANNEL", "b\xC3\xAAta", ""},
      {"TLW_LOG_TO_FILE", "fals\xE9",
       "the setting log.to_file (or TLW_LOG_TO_FILE) \"fals\xE9\" is not valid UTF-8 text. Set "
       "the environment variable TLW_LOG_TO_FILE to true or false in UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(text::escape_controls(c.value));
    ScopedEnv set(c.variable, c.value.c_str());
    const auto checked = AppConfig::load(data_.path()).check();
    if (c.says.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find(c.says), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find("and start Tallyweave again."), std::string::npos);
    EXPECT_EQ(checked.error().find("cret"), std::string::npos) << checked.error();
  }
}

TEST_F(ConfigTest, AFileOverTheLimitIsSkippedForTheNextCandidate) {
  cwd_.write("work/tallyweave.toml", "api.base_url = \"https://cwd.example/\"\n");
  // Valid TOML up to the limit: a comment line padding the setting.
  const std::string setting = "api.base_url = \"https://mine.example/\"\n";
  const auto padded = [&](size_t total) {
    return "#" + std::string(total - setting.size() - 2, 'x') + "\n" + setting;
  };
  const auto at_limit = cwd_.write("at-limit.toml", padded(config::kMaxConfigBytes));
  const auto over_limit = cwd_.write("over-limit.toml", padded(config::kMaxConfigBytes + 1));
  ASSERT_EQ(std::filesystem::file_size(at_limit), config::kMaxConfigBytes);
  // A gigabyte (sparse: it takes no disk) is not read at all.
  const auto huge = cwd_.write("huge.toml", setting);
  std::filesystem::resize_file(huge, uint64_t{1} << 30);

  const struct {
    std::filesystem::path file;
    const char* api;
  } cases[] = {
      {at_limit, "https://mine.example/"},
      {over_limit, "https://cwd.example/"},
      {huge, "https://cwd.example/"},
  };
  for (const auto& c : cases) {
    ScopedEnv named("TLW_CONFIG", c.file.c_str());
    EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, c.api) << c.file;
  }
  EXPECT_FALSE(config::load_config_file({over_limit, huge}));
}

TEST_F(ConfigTest, ResolveReadsOnlyTextAndBooleans) {
  const auto parsed = config::parse_config(
      "num = 3\narr = [\"a\"]\nblank = \"  \"\nwhen = 1979-05-27\n[deep.er]\nkey = \"v\"\n"
      "[t]\nflag = true\n");
  ASSERT_TRUE(parsed);
  const config::FileValues& file = *parsed;
  EXPECT_EQ(config::resolve(file, "num", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "arr", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "blank", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "when", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "deep", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "deep.er.key", "TLW_TEST_UNSET_VAR", "d"), "v");
  EXPECT_EQ(config::resolve(file, "num.x", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_EQ(config::resolve(file, "t.flag", "TLW_TEST_UNSET_VAR", "d"), "true");
  EXPECT_EQ(config::resolve(nullptr, "t.flag", "TLW_TEST_UNSET_VAR", "d"), "d");
  EXPECT_FALSE(config::parse_config("= broken"));
}

TEST_F(ConfigTest, AnOversizedFileCountsAsUnreadableInsteadOfOverflowingTheParser) {
  // One dotted key of 150,000 parts: parsed, it would recurse that deep.
  std::string deep = "a";
  for (int i = 0; i < 150'000; ++i) deep += ".a";
  deep += " = 1\n";
  EXPECT_FALSE(config::parse_config(deep));
  cwd_.write("work/tallyweave.toml", "[api]\n" + deep);
  EXPECT_EQ(AppConfig::load(data_.path()).api_base_url, "https://app.tallyweave.com/api/v1/");

  // A real file with a long comment is still read, up to the limit.
  std::string commented = "# " + std::string(config::kMaxConfigBytes - 64, 'x') + "\n";
  commented += "[api]\nbase_url = \"https://big.example/\"\n";
  ASSERT_LE(commented.size(), config::kMaxConfigBytes);
  const auto file = config::parse_config(commented);
  ASSERT_TRUE(file);
  EXPECT_EQ(config::resolve(*file, "api.base_url", "TLW_TEST_UNSET_VAR", "d"),
            "https://big.example/");
}

}  // namespace
}  // namespace tlw

namespace tlw {
namespace {

// Both addresses must be http(s) addresses with a server; anything else is
// refused at start-up with the setting's name, the address without its
// user information, and what is wrong.
TEST(ConfigAddresses, OnlyHttpAndHttpsAddressesWithAServerPass) {
  struct Case {
    std::string api;
    std::string frontend;
    std::string says;  // empty: accepted
  };
  const std::string ok_api(kDefaultApiBaseUrl);
  const std::string ok_page(kDefaultFrontendUrl);
  const std::vector<Case> cases = {
      {ok_api, ok_page, ""},
      {"http://127.0.0.1:8080/api/v1/", "HTTPS://app.example.com/", ""},
      {"ftp://user:secret@files.example.com/api/", ok_page,
       "the setting api.base_url (or TLW_API_BASE_URL) \"ftp://files.example.com/api/\" is not an "
       "http or "
       "https address."},
      {"127.0.0.1:8080/api/v1/", ok_page,
       "the setting api.base_url (or TLW_API_BASE_URL) \"127.0.0.1:8080/api/v1/\" has no http:// "
       "or https:// in "
       "front."},
      {"localhost:8080/", ok_page, "has no http:// or https:// in front"},
      {"https://exa mple.com/", ok_page, "is not a valid address"},
      {ok_api, "mailto://someone@example.com/", "the setting frontend.url (or TLW_FRONTEND_URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.api + " " + c.frontend);
    AppConfig config;
    config.api_base_url = c.api;
    config.frontend_url = c.frontend;
    const auto checked = config.check_addresses();
    if (c.says.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      continue;
    }
    ASSERT_FALSE(checked.ok());
    EXPECT_NE(checked.error().find(c.says), std::string::npos) << checked.error();
    EXPECT_NE(checked.error().find("and start Tallyweave again."), std::string::npos)
        << checked.error();
    EXPECT_EQ(checked.error().find("secret"), std::string::npos) << checked.error();
  }
}

}  // namespace
}  // namespace tlw
