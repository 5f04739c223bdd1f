// The keyring form of the token store against a real Secret Service. Runs
// only inside the private session of run-with-keyring.sh.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/token_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `later`: issued that many hours after the others, its access token
// expires as much later.
TokenPair sample(std::string access = "kr-access-1", int later = 0) {
  TokenPair p;
  p.access_token = std::move(access);
  p.refresh_token = "kr-refresh-1";
  p.access_expires_at = UtcTime::from_unix(1'893'456'000 + later * 3600);
  p.user_id = "u1";
  p.tenant_id = "t1";
  p.roles = {"employee"};
  return p;
}

std::unique_ptr<KeyringSecretStore> keyring_store(std::string prefix = "auth") {
  return std::make_unique<KeyringSecretStore>(std::string(KeyringSecretStore::kService),
                                              std::move(prefix), std::nullopt);
}

// The process that owns the Secret Service's name on the session bus.
std::optional<pid_t> keyring_daemon() {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (bus == nullptr) {
    g_clear_error(&e);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &e);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&e);
    return std::nullopt;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (pid <= 1 || static_cast<pid_t>(pid) == ::getpid()) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// A daemon that answers nothing for as long as this lives: it is stopped,
// as a hung one or one on a machine that swaps hard would be.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { ::kill(pid_, SIGCONT); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;

 private:
  pid_t pid_;
};

class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TLW_PRIVATE_KEYRING") == nullptr) {
      GTEST_SKIP() << "runs only through ctest (run-with-keyring.sh), never against a real keyring";
    }
    if (!KeyringSecretStore::keyring_available()) {
      GTEST_SKIP()
          << "no Secret Service answers in the private session (gnome-keyring could not start)";
    }
    // Each test starts from an empty keyring.
    ASSERT_TRUE(keyring_store()->delete_tokens().ok());
  }
};

TEST_F(Keyring, SetPairSurvivesARestartAsThreeEntries) {
  ASSERT_TRUE(keyring_store()->set_tokens(sample()).ok());
  auto fresh = keyring_store();
  EXPECT_TRUE(fresh->uses_keyring());
  auto got = fresh->get_tokens();
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, sample());

  EXPECT_EQ(fresh->read("access").value(), "kr-access-1");
  EXPECT_EQ(fresh->read("refresh").value(), "kr-refresh-1");
  EXPECT_EQ(fresh->read("meta").value(), token_meta_json(sample()));
  // Other prefixes are other entries.
  EXPECT_FALSE(keyring_store("elsewhere")->get_tokens()->has_value());
}

TEST_F(Keyring, MissingMetaReadsAsNoTokens) {
  ASSERT_TRUE(keyring_store()->set_tokens(sample()).ok());
  ASSERT_TRUE(keyring_store()->remove("meta").ok());
  auto fresh = keyring_store();
  EXPECT_TRUE(fresh->read("access")->has_value());
  EXPECT_FALSE(fresh->get_tokens()->has_value());
}

TEST_F(Keyring, DeleteRemovesEveryEntry) {
  auto store = keyring_store();
  ASSERT_TRUE(store->set_tokens(sample()).ok());
  ASSERT_TRUE(store->delete_tokens().ok());
  EXPECT_FALSE(store->get_tokens()->has_value());
  for (const char* entry : {"access", "refresh", "meta"}) {
    auto r = store->read(entry);
    ASSERT_TRUE(r.ok()) << entry;
    EXPECT_FALSE(r->has_value()) << entry;
    EXPECT_TRUE(store->remove(entry).ok()) << entry;  // missing entries remove fine
  }
  EXPECT_FALSE(keyring_store()->get_tokens()->has_value());
}

TEST_F(Keyring, OpenMovesATokenFileIntoTheKeyring) {
  test::LogCapture logs;
  test::TempDir dir;
  dir.write("auth.json", sample("from-file").to_pretty_json());
  auto store = KeyringSecretStore::open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->uses_keyring());
  EXPECT_FALSE(fs::exists(dir / "auth.json"));
  EXPECT_EQ(store->get_tokens().value()->access_token, "from-file");
  EXPECT_EQ(keyring_store()->get_tokens().value()->access_token, "from-file");
  EXPECT_EQ(logs.find("[Auth] event=token_file_migrated").size(), 1U);
  EXPECT_EQ(logs.all_text().find("from-file"), std::string::npos);
}

// A keyring that does not answer must not hold the start: after a few
// seconds it counts as none, as a locked one does, and the token file serves
// the run. Once it answers again, the next start moves the file over.
TEST_F(Keyring, OpenUsesTheTokenFileWhileTheKeyringDoesNotAnswer) {
  const auto daemon = keyring_daemon();
  ASSERT_TRUE(daemon) << "no process owns org.freedesktop.secrets";
  test::TempDir dir;
  dir.write("auth.json", sample("from-file").to_pretty_json());
  {
    test::LogCapture logs;
    const Stopped stopped(*daemon);
    const auto began = std::chrono::steady_clock::now();
    auto store = KeyringSecretStore::open(dir.path());
    // D-Bus alone waits 25 s for each call left unanswered.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    EXPECT_FALSE(store->uses_keyring());
    EXPECT_TRUE(fs::exists(dir / "auth.json"));
    EXPECT_EQ(store->get_tokens().value()->access_token, "from-file");
    EXPECT_EQ(logs.find("[Auth] event=keyring_not_answering").size(), 1U);
  }
  auto store = KeyringSecretStore::open(dir.path());
  EXPECT_TRUE(store->uses_keyring());
  EXPECT_FALSE(fs::exists(dir / "auth.json"));
  EXPECT_EQ(store->get_tokens().value()->access_token, "from-file");
}

// A store opened without waiting serves the token file until the keyring
// answers. What happened meanwhile decides what the keyring holds then: a
// sign-in made meanwhile replaces the kept one, a sign-out removes it, and
// with neither the kept one is handed back to be restored.
TEST_F(Keyring, AStoreOpenedPendingKeepsWhatWasSetOrDeletedBeforeTheKeyringAnswered) {
  const struct {
    const char* name;
    std::function<void(KeyringSecretStore&)> meanwhile;
    std::optional<std::string> kept;   // what the keyring holds then
    std::optional<std::string> found;  // what settle hands back
  } cases[] = {
      {"nothing", [](KeyringSecretStore&) {}, "kept", "kept"},
      {"a sign-in",
       [](KeyringSecretStore& s) { ASSERT_TRUE(s.set_tokens(sample("by-hand")).ok()); }, "by-hand",
       std::nullopt},
      {"a sign-out", [](KeyringSecretStore& s) { ASSERT_TRUE(s.delete_tokens().ok()); },
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    ASSERT_TRUE(keyring_store()->set_tokens(sample("kept")).ok());
    test::TempDir dir;
    auto store = KeyringSecretStore::open_pending(dir.path());
    EXPECT_FALSE(store->uses_keyring());
    EXPECT_FALSE(store->get_tokens()->has_value()) << "no token file";
    c.meanwhile(*store);
    const auto settled = store->settle_keyring(std::stop_token());
    EXPECT_TRUE(settled.keyring);
    EXPECT_TRUE(store->uses_keyring());
    EXPECT_FALSE(fs::exists(dir / "auth.json"));
    EXPECT_EQ(settled.found ? std::optional(settled.found->access_token) : std::nullopt, c.found);
    const auto held = keyring_store()->get_tokens().value();
    EXPECT_EQ(held ? std::optional(held->access_token) : std::nullopt, c.kept);
    EXPECT_EQ(store->stored_pair_remains().value(), c.kept.has_value());
    const auto served = store->get_tokens().value();
    EXPECT_EQ(served ? std::optional(served->access_token) : std::nullopt, c.kept);
    for (const char* secret : {"kept", "by-hand"}) {
      EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << secret;
    }
  }
}

// A pair the storage refused in an earlier run (the disk was full) waits in
// the spare: it is newer than the token file and the keyring, which hold
// the pair a refresh retired. The keyring gets it when it answers, whether
// the start read it first or not, and neither the token file nor the spare
// keeps a pair afterwards.
TEST_F(Keyring, APairKeptInTheSpareIsTheOneTheKeyringGets) {
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read at start first" : "the keyring answers first");
    test::LogCapture logs;
    ASSERT_TRUE(keyring_store()->set_tokens(sample("k-older")).ok());
    test::TempDir dir;
    dir.write("auth.json", sample("f-older").to_pretty_json());
    TokenSpare spare(dir / std::string(TokenSpare::kFileName));
    ASSERT_TRUE(spare.make());
    std::string error;
    ASSERT_EQ(spare.keep(sample("s-newest"), error), TokenSpare::Kept::Written) << error;

    auto store = KeyringSecretStore::open_pending(dir.path());
    if (read_first) {
      EXPECT_EQ(store->get_tokens().value()->access_token, "s-newest");
    }
    const auto settled = store->settle_keyring(std::stop_token());
    EXPECT_TRUE(settled.keyring);
    EXPECT_EQ(settled.found ? std::optional(settled.found->access_token) : std::nullopt,
              read_first ? std::nullopt : std::optional<std::string>("s-newest"));
    EXPECT_EQ(keyring_store()->get_tokens().value()->access_token, "s-newest");
    EXPECT_EQ(store->get_tokens().value()->access_token, "s-newest");
    EXPECT_FALSE(fs::exists(dir / "auth.json"));
    EXPECT_FALSE(TokenSpare(spare.path()).read().value().has_value());
    EXPECT_TRUE(store->stored_pair_remains().value());
    for (const char* secret : {"k-older", "f-older", "s-newest"}) {
      EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << secret;
    }
  }
}

// A spare whose clearing failed once the keyring took a newer pair holds
// the older one: once the keyring answers, its pair is the sign-in, whether
// the start read the spare's first (no token file to weigh it against) or
// not, and the spare is cleared.
TEST_F(Keyring, AnOlderPairLeftInTheSpareNeverReplacesTheKeyrings) {
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "read at start first" : "the keyring answers first");
    test::LogCapture logs;
    ASSERT_TRUE(keyring_store()->set_tokens(sample("k-newer", 1)).ok());
    test::TempDir dir;
    TokenSpare spare(dir / std::string(TokenSpare::kFileName));
    ASSERT_TRUE(spare.make());
    std::string error;
    ASSERT_EQ(spare.keep(sample("s-older"), error), TokenSpare::Kept::Written) << error;

    auto store = KeyringSecretStore::open_pending(dir.path());
    if (read_first) (void)store->get_tokens();
    const auto settled = store->settle_keyring(std::stop_token());
    EXPECT_TRUE(settled.keyring);
    EXPECT_EQ(settled.found ? std::optional(settled.found->access_token) : std::nullopt, "k-newer");
    EXPECT_EQ(keyring_store()->get_tokens().value()->access_token, "k-newer");
    EXPECT_EQ(store->get_tokens().value()->access_token, "k-newer");
    EXPECT_FALSE(fs::exists(dir / "auth.json"));
    EXPECT_FALSE(TokenSpare(spare.path()).read().value().has_value());
    EXPECT_EQ(KeyringSecretStore::open(dir.path())->get_tokens().value()->access_token, "k-newer");
    for (const char* secret : {"k-newer", "s-older"}) {
      EXPECT_EQ(logs.all_text().find(secret), std::string::npos) << secret;
    }
  }
}

TEST_F(Keyring, OpenLeavesAnUnreadableTokenFileAlone) {
  test::TempDir dir;
  dir.write("auth.json", "{ torn");
  auto store = KeyringSecretStore::open(dir.path());
  EXPECT_TRUE(store->uses_keyring());
  EXPECT_TRUE(fs::exists(dir / "auth.json"));
  EXPECT_FALSE(store->get_tokens()->has_value());
}

}  // namespace
}  // namespace tlw::platform
