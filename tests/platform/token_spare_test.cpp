// The spare the token store keeps a refused pair in: its file as made and
// written in place, what a write cut short or damage leaves readable, and
// the token store around it, with its storage refusing writes (a directory
// at the token file's name) or on a real full disk (a small tmpfs, and a
// 1 KiB-block ext4 image).

#include "platform/token_spare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/token_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/temp_dir.hpp"

// Its own namespace: the folder's test files are compiled together.
namespace tlw::platform::spare_tests {
namespace {

namespace fs = std::filesystem;
using test::SmallDisk;

TokenPair pair_of(std::string name, std::string user = "u1") {
  TokenPair p;
  p.access_token = "access-secret-" + name;
  p.refresh_token = "refresh-secret-" + name;
  p.access_expires_at = UtcTime::from_unix(1'893'456'000);
  p.refresh_expires_at = UtcTime::from_unix(1'896'048'000);
  p.user_id = std::move(user);
  p.tenant_id = "t1";
  p.roles = {"member"};
  return p;
}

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

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool zeros(const std::string& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

std::optional<TokenPair> spare_pair(const fs::path& file) {
  TokenSpare spare(file);
  auto got = spare.read();
  EXPECT_TRUE(got.ok()) << got.error();
  return got ? *got : std::nullopt;
}

// The files below `root` (but `except`) that hold either token of `pair`.
std::vector<std::string> files_holding(const fs::path& root, const TokenPair& pair,
                                       const std::vector<std::string>& except = {}) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (std::find(except.begin(), except.end(), name) != except.end()) continue;
    const std::string bytes = read_file(e.path());
    if (bytes.find(pair.access_token) != std::string::npos ||
        bytes.find(pair.refresh_token) != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

TEST(TokenSpare, IsMadeAsZerosPrivatelyAndKeepsOnePairInPlace) {
  test::TempDir dir;
  const fs::path file = dir / "auth.spare";
  TokenSpare spare(file);
  ASSERT_TRUE(spare.make());
  EXPECT_EQ(fs::file_size(file), TokenSpare::kFileBytes);
  EXPECT_TRUE(zeros(read_file(file)));
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_FALSE(spare.read()->has_value());

  struct stat made {};
  ASSERT_EQ(::stat(file.c_str(), &made), 0);
  std::string error;
  for (const char* name : {"one", "two", "three"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(spare.keep(pair_of(name), error), TokenSpare::Kept::Written) << error;
    EXPECT_EQ(spare_pair(file), pair_of(name));
    // One pair at rest, written in place: the file is the one made.
    const std::string bytes = read_file(file);
    EXPECT_EQ(bytes.size(), TokenSpare::kFileBytes);
    for (const char* other : {"one", "two", "three"}) {
      if (std::string(other) == name) continue;
      EXPECT_EQ(bytes.find(pair_of(other).refresh_token), std::string::npos) << other;
    }
    struct stat now {};
    ASSERT_EQ(::stat(file.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, made.st_ino);
  }

  // Making it again leaves what it holds alone, and makes it private.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(TokenSpare(file).make());
  EXPECT_EQ(mode_of(file), 0600);
  EXPECT_EQ(spare_pair(file), pair_of("three"));

  ASSERT_TRUE(spare.clear(error)) << error;
  EXPECT_TRUE(zeros(read_file(file)));
  EXPECT_FALSE(spare_pair(file).has_value());
}

// What the next start reads when a write was cut short (a kill between the
// new slot and the zeros over the old one, or in the middle of the new
// slot), or bytes were damaged: the newest slot that passes its check, and
// never a pair from a slot that does not.
TEST(TokenSpare, AWriteCutShortOrDamageNeverTearsTheOnlyCopy) {
  test::TempDir dir;
  const fs::path file = dir / "auth.spare";
  TokenSpare spare(file);
  ASSERT_TRUE(spare.make());
  std::string error;
  ASSERT_EQ(spare.keep(pair_of("older"), error), TokenSpare::Kept::Written);
  const std::string first = read_file(file);  // slot 0: "older"
  ASSERT_EQ(spare.keep(pair_of("newer"), error), TokenSpare::Kept::Written);
  const std::string second = read_file(file);  // slot 1: "newer", slot 0 zeros
  const size_t slot = TokenSpare::kSlotBytes;
  ASSERT_TRUE(zeros(second.substr(0, slot)));
  ASSERT_TRUE(zeros(first.substr(slot)));

  const std::string both = first.substr(0, slot) + second.substr(slot);
  const auto with = [&](size_t at, std::string bytes) {
    std::string out = both;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> reads;
  };
  const Case cases[] = {
      {"both slots whole (killed before the older was zeroed)", both, "newer"},
      {"the newer slot cut short", with(slot + 200, std::string(slot - 200, '\0')), "older"},
      {"a byte of the newer payload changed", with(slot + 60, "X"), "older"},
      {"the newer header torn", with(slot, std::string(12, '\0')), "older"},
      {"a length beyond the slot", with(slot + 4, std::string("\xff\xff\x00\x00", 4)), "older"},
      {"generation zero", with(slot + 8, std::string(8, '\0')), "older"},
      {"garbage in both", std::string(TokenSpare::kFileBytes, 'g'), std::nullopt},
      {"another size", second.substr(0, 6000), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file, c.bytes);
    const auto got = spare_pair(file);
    EXPECT_EQ(got.has_value(), c.reads.has_value());
    if (got && c.reads) {
      EXPECT_EQ(*got, pair_of(*c.reads));
    }
    // The next pair goes over whatever the damage left, and reads back.
    TokenSpare again(file);
    ASSERT_TRUE(again.make());
    ASSERT_EQ(again.keep(pair_of("next"), error), TokenSpare::Kept::Written) << error;
    EXPECT_EQ(spare_pair(file), pair_of("next"));
    EXPECT_EQ(fs::file_size(file), TokenSpare::kFileBytes);
  }
}

// Tokens go into the spare's own file only: never through a link at its
// name, never into something else standing there, and never a pair too
// large for a slot, in part.
TEST(TokenSpare, WritesNoOtherFileAndNoPairTooLargeForASlot) {
  test::TempDir dir;
  const fs::path file = dir / "auth.spare";
  const fs::path elsewhere = dir.write("elsewhere", std::string(TokenSpare::kFileBytes, '\0'));
  fs::create_symlink(elsewhere, file);
  std::string error;
  {
    TokenSpare spare(file);
    EXPECT_FALSE(spare.make());
    EXPECT_EQ(spare.keep(pair_of("a"), error), TokenSpare::Kept::NoFile);
    EXPECT_FALSE(spare.read()->has_value());
    EXPECT_TRUE(zeros(read_file(elsewhere)));
    EXPECT_TRUE(fs::is_symlink(file));
  }
  fs::remove(file);
  fs::create_directory(file);
  {
    TokenSpare spare(file);
    EXPECT_FALSE(spare.make());
    EXPECT_EQ(spare.keep(pair_of("a"), error), TokenSpare::Kept::NoFile);
  }
  fs::remove(file);

  TokenSpare spare(file);
  ASSERT_TRUE(spare.make());
  TokenPair large = pair_of("large");
  large.access_token = std::string(TokenSpare::kPayloadBytes, 'a');
  EXPECT_EQ(spare.keep(large, error), TokenSpare::Kept::TooLarge);
  EXPECT_TRUE(zeros(read_file(file)));
}

// The token store's storage refuses writes: a directory stands at the
// token file's name, so the new file cannot be renamed over it.
class RefusingStorage {
 public:
  RefusingStorage() { refuse(); }
  void refuse() {
    fs::remove(file);
    fs::create_directories(file / "in-the-way");
  }
  void take() { fs::remove_all(file); }

  test::TempDir dir;
  const fs::path file = dir / "auth.json";
  const fs::path spare = dir / "auth.spare";
};

TEST(TokenStoreSpare, APairTheStorageRefusesIsTheOneTheNextStartReads) {
  RefusingStorage storage;
  storage.take();
  auto store = file_store(storage.file);
  ASSERT_TRUE(store.set_tokens(pair_of("1")).ok());
  ASSERT_EQ(store.spare_file(), storage.spare);
  ASSERT_TRUE(fs::exists(storage.spare)) << "made once a pair was stored";
  EXPECT_EQ(mode_of(storage.spare), 0600);

  storage.refuse();
  test::LogCapture log;
  ASSERT_TRUE(store.set_tokens(pair_of("2")).ok());
  EXPECT_EQ(log.find("[Auth] event=token_write_failed").size(), 1u);
  EXPECT_EQ(log.find("[Auth] event=token_spare_written").size(), 1u);
  EXPECT_EQ(*store.get_tokens().value(), pair_of("2"));
  EXPECT_TRUE(store.stored_pair_remains().value());
  {
    // A start while the storage still refuses it: the pair stays there.
    auto next = file_store(storage.file);
    EXPECT_EQ(*next.get_tokens().value(), pair_of("2"));
    ASSERT_EQ(log.find("[Auth] event=token_spare_restored").size(), 1u);
    EXPECT_EQ(log.find("[Auth] event=token_spare_restored")[0].field("stored"), "false");
    EXPECT_EQ(spare_pair(storage.spare), pair_of("2"));
  }
  storage.take();
  {
    // A start that can store it: stored, and the spare cleared in place.
    auto next = file_store(storage.file);
    EXPECT_EQ(*next.get_tokens().value(), pair_of("2"));
    EXPECT_EQ(log.find("[Auth] event=token_spare_restored").back().field("stored"), "true");
    EXPECT_EQ(*TokenPair::from_json(read_file(storage.file)), pair_of("2"));
    EXPECT_TRUE(zeros(read_file(storage.spare)));
  }
  EXPECT_EQ(*file_store(storage.file).get_tokens().value(), pair_of("2"));
  EXPECT_EQ(log.all_text().find("secret"), std::string::npos) << log.all_text();
}

// Whatever comes after a pair kept in the spare, the next start reads the
// last pair set or none, never the one kept: a sign-out, a pair stored, a
// pair of another user refused as well, a pair too large for the spare.
TEST(TokenStoreSpare, WhatComesAfterAKeptPairReplacesOrClearsIt) {
  struct Case {
    const char* what;
    std::function<void(KeyringSecretStore&, RefusingStorage&)> then;
    std::optional<TokenPair> next_start;
    bool spare_cleared;
  };
  TokenPair large = pair_of("large", "u2");
  large.refresh_token = std::string(TokenSpare::kPayloadBytes, 'r');
  const Case cases[] = {
      {"a sign-out",
       [](KeyringSecretStore& s, RefusingStorage&) { ASSERT_TRUE(s.delete_tokens().ok()); },
       std::nullopt, true},
      {"a pair stored",
       [](KeyringSecretStore& s, RefusingStorage& st) {
         st.take();
         ASSERT_TRUE(s.set_tokens(pair_of("3")).ok());
       },
       pair_of("3"), true},
      {"another user's pair refused",
       [](KeyringSecretStore& s, RefusingStorage&) {
         ASSERT_TRUE(s.set_tokens(pair_of("other", "u2")).ok());
       },
       pair_of("other", "u2"), false},
      {"a pair too large for the spare refused",
       [&](KeyringSecretStore& s, RefusingStorage&) { ASSERT_TRUE(s.set_tokens(large).ok()); },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RefusingStorage storage;
    storage.take();
    auto store = file_store(storage.file);
    ASSERT_TRUE(store.set_tokens(pair_of("1")).ok());
    storage.refuse();
    ASSERT_TRUE(store.set_tokens(pair_of("kept")).ok());
    ASSERT_EQ(spare_pair(storage.spare), pair_of("kept"));

    test::LogCapture log;
    c.then(store, storage);
    if (c.spare_cleared) {
      EXPECT_TRUE(zeros(read_file(storage.spare)));
    }
    EXPECT_TRUE(files_holding(storage.dir.path(), pair_of("kept")).empty());
    EXPECT_EQ(file_store(storage.file).get_tokens().value(), c.next_start);
    EXPECT_EQ(store.stored_pair_remains().value(), c.next_start.has_value());
    EXPECT_EQ(log.all_text().find("secret"), std::string::npos) << log.all_text();
  }
}

// A pair stored after the spare kept one, whose clearing of the spare
// failed, leaves an older pair there. A start takes the spare's pair unless
// the stored pair's access token expires later, and then clears it; the
// spare's is stored. Started as the agent starts without a keyring too:
// the token file at once, and the keyring asked (none answers here).
TEST(TokenStoreSpare, AStartTakesTheNewerOfTheStoredPairAndTheSpares) {
  // Issued `hours` after the others: its access token expires that much
  // later.
  const auto issued = [](const char* name, int hours) {
    TokenPair p = pair_of(name);
    p.access_expires_at = UtcTime::from_unix(p.access_expires_at.secs + hours * 3600);
    return p;
  };
  struct Case {
    const char* what;
    TokenPair stored;
    TokenPair kept;
    TokenPair reads;
  };
  const Case cases[] = {
      {"a newer pair stored since, the spare not cleared", issued("3", 2), issued("2", 1),
       issued("3", 2)},
      {"the spare newer", issued("2", 1), issued("3", 2), issued("3", 2)},
      // Issued within the same second: the storage refused the later one.
      {"both expire together", pair_of("2"), pair_of("3"), pair_of("3")},
  };
  for (const bool pending : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pending ? ", the keyring asked" : ""));
      test::LogCapture log;
      test::TempDir dir;
      const fs::path file = dir / "auth.json";
      write_file(file, c.stored.to_pretty_json());
      TokenSpare spare(dir / "auth.spare");
      ASSERT_TRUE(spare.make());
      std::string error;
      ASSERT_EQ(spare.keep(c.kept, error), TokenSpare::Kept::Written) << error;

      if (pending) {
        // A bus address, but no keyring answers before the start gives up.
        test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        auto store = KeyringSecretStore::open_pending(dir.path());
        EXPECT_EQ(*store->get_tokens().value(), c.reads);
        std::stop_source gave_up;
        gave_up.request_stop();
        EXPECT_FALSE(store->settle_keyring(gave_up.get_token()).keyring);
        EXPECT_EQ(*store->get_tokens().value(), c.reads);
      } else {
        EXPECT_EQ(*file_store(file).get_tokens().value(), c.reads);
      }
      EXPECT_EQ(*TokenPair::from_json(read_file(file)), c.reads);
      EXPECT_TRUE(zeros(read_file(dir / "auth.spare")));
      EXPECT_EQ(*file_store(file).get_tokens().value(), c.reads);
      EXPECT_EQ(log.all_text().find("secret"), std::string::npos) << log.all_text();
    }
  }
}

// On a real full disk: the token file cannot be written anew, the spare
// takes each refreshed pair in place, a start while the disk is still full
// reads the last one, and a start with room stores it. A sign-out on the
// full disk clears it. No other file ever holds a token, and a start on a
// full disk makes no spare.
TEST(TokenStoreSpare, ARefreshOnAFullDiskSurvivesTheNextStart) {
  for (const SmallDisk::Fs fs_kind : {SmallDisk::Fs::Tmpfs, SmallDisk::Fs::Ext4}) {
    test::TempDir work;
    SmallDisk disk(work / "disk", fs_kind == SmallDisk::Fs::Tmpfs ? "2m" : "4m", "", fs_kind);
    SCOPED_TRACE(disk.fs_name());
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    const fs::path file = data / "auth.json";
    const fs::path spare = data / "auth.spare";

    auto store = file_store(file);
    ASSERT_TRUE(store.set_tokens(pair_of("1")).ok());
    ASSERT_TRUE(fs::exists(spare));
    disk.fill();

    test::LogCapture log;
    for (const char* name : {"2", "3"}) {
      ASSERT_TRUE(store.set_tokens(pair_of(name)).ok());
      EXPECT_EQ(spare_pair(spare), pair_of(name));
    }
    EXPECT_EQ(log.find("[Auth] event=token_write_failed").size(), 2u);
    EXPECT_EQ(log.find("[Auth] event=token_spare_written").size(), 2u);
    EXPECT_EQ(*TokenPair::from_json(read_file(file)), pair_of("1"));
    for (const char* name : {"2", "3"})
      EXPECT_EQ(files_holding(disk.path(), pair_of(name), {"auth.spare"}),
                std::vector<std::string>{})
          << name;
    EXPECT_EQ(*file_store(file).get_tokens().value(), pair_of("3"));

    disk.free_space();
    EXPECT_EQ(*file_store(file).get_tokens().value(), pair_of("3"));
    EXPECT_EQ(*TokenPair::from_json(read_file(file)), pair_of("3"));
    EXPECT_TRUE(zeros(read_file(spare)));

    disk.fill();
    ASSERT_TRUE(store.set_tokens(pair_of("4")).ok());
    ASSERT_EQ(spare_pair(spare), pair_of("4"));
    ASSERT_TRUE(store.delete_tokens().ok());
    EXPECT_FALSE(store.stored_pair_remains().value());
    EXPECT_TRUE(zeros(read_file(spare)));
    EXPECT_FALSE(file_store(file).get_tokens()->has_value());

    // A run signed in before the spare existed starts on the full disk: no
    // spare is made, nothing is left of a try; with room it is.
    disk.free_space();
    ASSERT_TRUE(store.set_tokens(pair_of("5")).ok());
    fs::remove(spare);
    disk.fill();
    EXPECT_EQ(*file_store(file).get_tokens().value(), pair_of("5"));
    EXPECT_FALSE(fs::exists(spare));
    disk.free_space();
    EXPECT_EQ(*file_store(file).get_tokens().value(), pair_of("5"));
    EXPECT_TRUE(fs::exists(spare));
    EXPECT_EQ(log.all_text().find("secret"), std::string::npos) << log.all_text();
  }
}

}  // namespace
}  // namespace tlw::platform::spare_tests
