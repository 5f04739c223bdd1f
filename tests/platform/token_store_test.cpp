/*
 * Checks the file side of KeyringSecretStore and the token metadata JSON helpers. A store reads
 * its file once and keeps the result, so later changes to the file show only to a new store, which
 * is how the tests model the next start. A write goes to a private file through a rename, and a
 * write or erase that fails is logged while the in-memory pair still changes. stored_pair_remains
 * looks at the disk rather than at memory. The last tests run the store under concurrent use,
 * check the fallback of open without a session bus, and round-trip the non-secret fields.
 */
#include "platform/token_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/immutable_dir.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform {
namespace {

namespace fs = std::filesystem;

// Builds a fully filled pair. The defaults make separate calls compare equal, and the half second
// in the access expiry checks that fractional seconds survive, as .500Z in the expected JSON.
TokenPair sample(std::string access = "access-secret-1", std::string refresh = "refresh-secret-1") {
  TokenPair p;
  p.access_token = std::move(access);
  p.refresh_token = std::move(refresh);
  p.access_expires_at = UtcTime::from_unix(1'893'456'000, 500'000'000);
  p.refresh_expires_at = UtcTime::from_unix(1'896'048'000);
  p.user_id = "u1";
  p.tenant_id = "t1";
  p.roles = {"employee", "lead"};
  return p;
}

// Each call makes a new store with nothing read yet, so a second call over the same path sees the
// disk as the next start would.
KeyringSecretStore file_store(const fs::path& file) {
  return KeyringSecretStore(std::string(KeyringSecretStore::kService),
                            std::string(KeyringSecretStore::kPrefix), file);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Masking with 07777 keeps the setuid, setgid and sticky bits, so an exact compare with 0600 also
// fails on any of those. A failed stat is reported but still yields the zeroed mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TokenFile, MissingFileReadsAsNoneAndIsNotReadAgain) {
  test::TempDir dir;
  const fs::path file = dir / "auth.json";
  auto store = file_store(file);
  // There is no file yet: this must be a successful read of no pair, not an error.
  auto first = store.get_tokens();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
  dir.write("auth.json", sample().to_pretty_json());
  EXPECT_FALSE(store.get_tokens()->has_value());  // noticed only at the next start
  // A fresh store does its own first read and so finds the file written after the other store's
  // read.
  EXPECT_TRUE(file_store(file).get_tokens()->has_value());
}

TEST(TokenFile, UnusableFilesReadAsNone) {
  const std::string good = sample().to_pretty_json();
  // The cases are an empty object, non-JSON, half a pair, empty text, an array, trailing garbage,
  // and an added field whose number overflows a double. Each must be ok with no pair, never an
  // error.
  for (const std::string& content :
       {std::string("{}"), std::string("not json"), good.substr(0, good.size() / 2),
        std::string(""), std::string("[1,2]"), good + "x",
        "{\"extra\": 1e999," + good.substr(1)}) {
    test::TempDir dir;
    dir.write("auth.json", content);
    auto got = file_store(dir / "auth.json").get_tokens();
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value()) << content;
  }
  test::TempDir dir;
  fs::create_directory(dir / "auth.json");  // a directory where the file should be
  EXPECT_FALSE(file_store(dir / "auth.json").get_tokens()->has_value());
}

TEST(TokenFile, SetWritesThePrettyPairPrivatelyAndAtomically) {
  test::TempDir dir;
  // The data directory does not exist, so set_tokens has to create it (mode checked below).
  const fs::path file = dir / "data" / "auth.json";
  auto store = file_store(file);
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  EXPECT_EQ(*store.get_tokens().value(), sample());

  EXPECT_EQ(read_file(file), sample().to_pretty_json());
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"access_token\": \"access-secret-1\",\n"
            "  \"refresh_token\": \"refresh-secret-1\",\n"
            "  \"access_expires_at\": \"2030-01-01T00:00:00.500Z\",\n"
            "  \"refresh_expires_at\": \"2030-01-31T00:00:00Z\",\n"
            "  \"token_type\": \"Bearer\",\n"
            "  \"user_id\": \"u1\",\n"
            "  \"tenant_id\": \"t1\",\n"
            "  \"roles\": [\n    \"employee\",\n    \"lead\"\n  ]\n"
            "}");
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(mode_of(file.parent_path()), 0700);
  // Nothing but the file and the spare made beside it is left behind.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"auth.json", "auth.spare"}));

  // A second write replaces the file (a new inode: written beside it and renamed).
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(store.set_tokens(sample("access-secret-2")).ok());
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // A different inode shows that the file was replaced by a rename, not rewritten in place.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(file_store(file).get_tokens().value()->access_token, "access-secret-2");
}

TEST(TokenFile, AnExistingFileWithLooseModeIsReplacedByAPrivateOne) {
  test::TempDir dir;
  const fs::path file = dir.write("auth.json", "{}");
  ::chmod(file.c_str(), 0644);
  auto store = file_store(file);
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  EXPECT_EQ(mode_of(file), 0600);
}

TEST(TokenFile, FailedWriteKeepsThePairForThisRunAndLogsNoSecret) {
  test::LogCapture logs;
  test::TempDir dir;
  // A plain file stands where a directory is needed, so every attempt to write auth.json fails.
  dir.write("blocker", "a file where the directory should be");
  const fs::path file = dir / "blocker" / "auth.json";
  auto store = file_store(file);
  // The failure is not reported to the caller; the pair is still served from memory for this run.
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  EXPECT_EQ(*store.get_tokens().value(), sample());
  EXPECT_FALSE(file_store(file).get_tokens()->has_value());  // after a restart: nothing
  ASSERT_EQ(logs.find("[Auth] event=token_write_failed").size(), 1U);
  EXPECT_EQ(logs.find("[Auth] event=token_write_failed")[0].level, log::Level::Warn);
  // Every sample token contains "secret", so its absence from all logged text shows that no token
  // value was logged.
  EXPECT_EQ(logs.all_text().find("secret"), std::string::npos) << logs.all_text();
}

TEST(TokenFile, DeleteForgetsThePairAndTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "auth.json";
  {
    auto store = file_store(file);
    // Erasing when neither memory nor disk holds a pair still succeeds.
    ASSERT_TRUE(store.delete_tokens().ok());  // nothing stored: still fine
    EXPECT_FALSE(store.get_tokens()->has_value());
  }
  auto store = file_store(file);
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  ASSERT_TRUE(fs::exists(file));
  ASSERT_TRUE(store.delete_tokens().ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(store.get_tokens()->has_value());
  EXPECT_FALSE(file_store(file).get_tokens()->has_value());
}

// A sign-out asks the storage itself: a failed erase is only logged, and
// the memory of this run says nothing about the next start.
TEST(TokenFile, TellsWhetherThePairRemainsOnDisk) {
  test::TempDir dir;
  const fs::path file = dir / "auth.json";
  auto store = file_store(file);
  EXPECT_FALSE(store.stored_pair_remains().value());
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  EXPECT_TRUE(store.stored_pair_remains().value());
  dir.write("auth.json", "{ not a pair");  // the next start would read nothing
  // Memory still holds a pair here, so a false answer shows the check reads the file and finds it
  // unusable.
  EXPECT_FALSE(store.stored_pair_remains().value());
  ASSERT_TRUE(store.set_tokens(sample()).ok());

  test::LogCapture logs;
  // The erase below can only fail if the directory cannot be changed; where that cannot be
  // arranged the rest is skipped.
  test::ImmutableDir frozen(dir.path());
  if (!frozen.ok()) GTEST_SKIP() << frozen.why();
  ASSERT_TRUE(store.delete_tokens().ok());
  EXPECT_FALSE(store.get_tokens()->has_value());  // forgotten for this run
  // Memory is cleared, but the file survived the failed erase, so the answer is true.
  EXPECT_TRUE(store.stored_pair_remains().value());
  EXPECT_EQ(logs.find("[Auth] event=token_delete_failed").size(), 1U);
  frozen.release();
  ASSERT_TRUE(store.delete_tokens().ok());
  EXPECT_FALSE(store.stored_pair_remains().value());
}

TEST(TokenFile, ARemovedDataDirectoryIsCreatedAgain) {
  test::TempDir dir;
  const fs::path file = dir / "app" / "auth.json";
  auto store = file_store(file);
  ASSERT_TRUE(store.set_tokens(sample()).ok());
  // The whole directory goes, so the next write must create it again with 0700, not only the file.
  fs::remove_all(dir / "app");
  ASSERT_TRUE(store.set_tokens(sample("access-secret-3")).ok());
  EXPECT_EQ(file_store(file).get_tokens().value()->access_token, "access-secret-3");
  EXPECT_EQ(mode_of(dir / "app"), 0700);
}

TEST(TokenFile, TheLastPairSetIsTheOneStored) {
  test::TempDir dir;
  const fs::path file = dir / "auth.json";
  dir.write("auth.json", sample("from-last-run").to_pretty_json());
  auto store = file_store(file);
  std::vector<std::thread> threads;
  // Eight threads take ten steps each; a step with (i + k) % 3 == 0 reads, any other writes.
  // Thread 0, for example, reads at k = 0, 3, 6, 9 and writes at the other six.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        if ((i + k) % 3 == 0) {
          (void)store.get_tokens();
        } else {
          (void)store.set_tokens(sample("a-" + std::to_string(i) + "-" + std::to_string(k)));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto in_memory = store.get_tokens().value();
  ASSERT_TRUE(in_memory.has_value());
  EXPECT_NE(in_memory->access_token, "from-last-run");
  // Whichever write came last, disk and memory must hold the same pair, so writes reach the file
  // in the order they reach memory.
  EXPECT_EQ(file_store(file).get_tokens().value(), in_memory);
}

TEST(TokenFile, OpenFallsBackToTheFileWithoutASessionBus) {
  test::TempDir dir;
  // With the bus address variable given no value and the runtime directory pointed at the temp
  // dir, no keyring can be found, and open must fall back to auth.json under the data directory.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
  EXPECT_FALSE(KeyringSecretStore::keyring_available());
  auto store = KeyringSecretStore::open(dir / "data");
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->uses_keyring());
  EXPECT_EQ(store->file(), dir / "data" / "auth.json");
}

TEST(TokenMeta, WritesTheNonSecretFieldsAndReadsThemBack) {
  TokenPair p = sample();
  // The metadata is compact JSON carrying every field but the two tokens, which pair_from_meta
  // takes as separate arguments.
  EXPECT_EQ(
      token_meta_json(p),
      R"({"access_expires_at":"2030-01-01T00:00:00.500Z","refresh_expires_at":"2030-01-31T00:00:00Z",)"
      R"("token_type":"Bearer","user_id":"u1","tenant_id":"t1","roles":["employee","lead"]})");
  auto back = pair_from_meta(p.access_token, p.refresh_token, token_meta_json(p));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);

  // Optional fields left out must still round-trip, with roles coming back as an empty list.
  TokenPair bare = sample();
  bare.refresh_expires_at.reset();
  bare.user_id.reset();
  bare.tenant_id.reset();
  bare.roles.clear();
  EXPECT_EQ(*pair_from_meta(bare.access_token, bare.refresh_token, token_meta_json(bare)), bare);
  EXPECT_EQ(pair_from_meta("a", "r",
                           R"({"access_expires_at":"2030-01-01T00:00:00Z","token_type":"Bearer"})")
                ->roles,
            std::vector<std::string>{});

  // In order: no access expiry, no token type, a duplicated key, null roles, null token type,
  // empty text, non-JSON; each must be an error.
  for (
      const char* bad : {
          R"({"token_type":"Bearer"})",
          R"({"access_expires_at":"2030-01-01T00:00:00Z"})",
          R"({"access_expires_at":"2030-01-01T00:00:00Z","token_type":"Bearer","user_id":"a","user_id":"b"})",
          R"({"access_expires_at":"2030-01-01T00:00:00Z","token_type":"Bearer","roles":null})",
          R"({"access_expires_at":"2030-01-01T00:00:00Z","token_type":null})",
          "",
          "not json",
      }) {
    EXPECT_FALSE(pair_from_meta("a", "r", bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tlw::platform
