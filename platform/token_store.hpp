#pragma once

// Keeps the signed-in user's token pair between runs and serves it from
// memory after the first read.
//
// Two storage forms: the desktop's Secret Service keyring (three entries,
// "<prefix>.access", "<prefix>.refresh" and "<prefix>.meta" under the
// service name), or the token file "auth.json" (the pair's pretty JSON, mode
// 0600, replaced atomically). `open` picks the keyring when one answers on
// the session bus and the file otherwise; `open_pending` starts on the file
// and moves to the keyring once `settle_keyring` hears from it.
//
// Storage failures never reach the caller: an unreadable or malformed store
// reads as no tokens, and a failed write or delete is logged (without any
// secret) while the in-memory state stays in force for the rest of the run.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "net/secret_store.hpp"
#include "net/token_pair.hpp"

namespace tlw::platform {

class KeyringSecretStore {
 public:
  static constexpr std::string_view kService = "tallyweave-desktop";
  static constexpr std::string_view kPrefix = "auth";
  static constexpr std::string_view kFileName = "auth.json";

  // With a file path: the file form; without: the keyring form.
  KeyringSecretStore(std::string service, std::string prefix,
                     std::optional<std::filesystem::path> file);

  // The store start-up uses. When a Secret Service with an unlocked default
  // collection answers on the session bus, the keyring form, and a token
  // file left in `data_dir` is moved into the keyring (the file is removed
  // once all three entries are written; should that fail, the file form is
  // kept). Otherwise the file form over `data_dir`/"auth.json".
  static std::shared_ptr<KeyringSecretStore> open(const std::filesystem::path& data_dir);

  // The store a start uses that must not wait for the keyring: at once the
  // file form over `data_dir`/"auth.json" (what a start without a keyring
  // reads), waiting for settle_keyring() when a session bus is there to
  // ask. Touches no bus.
  static std::shared_ptr<KeyringSecretStore> open_pending(const std::filesystem::path& data_dir);

  struct Settled {
    // The keyring holds the sign-in from now on.
    bool keyring = false;
    // The pair the keyring kept, when nothing in this run had set or
    // deleted one before it answered, and no token file was there to move.
    std::optional<TokenPair> found;
  };
  // Asks the keyring of a store opened pending, for as long as it takes to
  // answer (a keyring started at login may take long) up to `patience`, or
  // until `stop`; "[Auth] event=keyring_not_answering" once it has not
  // answered within a few seconds. Once an unlocked default collection
  // answers, the store moves to the keyring: a token file is moved into it
  // (a sign-in made meanwhile, or an earlier run's), a pair set meanwhile
  // replaces the kept one and a deletion meanwhile removes it, and with
  // none of these the kept pair is read. A locked keyring, or none, leaves
  // the file form for the run, as does one that has not answered by then.
  Settled settle_keyring(std::stop_token stop,
                         std::chrono::milliseconds patience = kKeyringPatience);
  static constexpr std::chrono::milliseconds kKeyringPatience{std::chrono::minutes(5)};

  // Whether a Secret Service with an unlocked default collection answers on
  // the session bus. One that has not answered within a few seconds counts
  // as none ("[Auth] event=keyring_not_answering"). Never starts a bus of its
  // own.
  static bool keyring_available();

  Result<std::optional<TokenPair>, SecretStoreError> get_tokens();
  Result<void, SecretStoreError> set_tokens(const TokenPair& pair);
  Result<void, SecretStoreError> delete_tokens();

  // Whether the storage itself still holds a pair that the next start would
  // read, whatever this run keeps in memory: a sign-out asks it after
  // deleting, since a failed erase is only logged. A keyring entry that
  // cannot be read is a failure here, not a missing entry.
  Result<bool, SecretStoreError> stored_pair_remains();

  bool uses_keyring() const {
    std::lock_guard io(io_mutex_);
    return !file_.has_value();
  }
  std::optional<std::filesystem::path> file() const {
    std::lock_guard io(io_mutex_);
    return file_;
  }

  // Keyring entries by name ("access", "refresh", "meta"). A missing entry
  // reads as none and removes successfully.
  Result<std::optional<std::string>, SecretStoreError> read(std::string_view entry) const;
  Result<void, SecretStoreError> write(std::string_view entry, std::string_view secret) const;
  Result<void, SecretStoreError> remove(std::string_view entry) const;

 private:
  std::optional<TokenPair> load();
  std::optional<TokenPair> load_file() const;
  std::optional<TokenPair> load_keyring() const;
  // Each answers whether everything was stored.
  bool store_file(const TokenPair& pair) const;
  bool store_keyring(const TokenPair& pair) const;
  void erase_storage() const;
  std::string account(std::string_view entry) const;

  std::string service_;
  std::string prefix_;
  std::optional<std::filesystem::path> file_;

  // Outer: not loaded; inner: loaded, with or without a pair. Copies are
  // taken under the shared lock, changes under the exclusive one, and
  // neither is held across storage I/O.
  std::shared_mutex cache_mutex_;
  std::optional<std::optional<TokenPair>> cache_;
  // Orders storage I/O, so the stored copy always ends as the last one set
  // or deleted, and a first load never puts back an older pair. Also holds
  // the form (`file_`) and the two below.
  mutable std::mutex io_mutex_;
  // Opened pending: settle_keyring() has not finished yet.
  bool pending_ = false;
  std::chrono::steady_clock::time_point pending_since_;
  std::condition_variable settled_;
  // A pair was set or deleted while pending: what the keyring kept is old.
  bool touched_ = false;
};

static_assert(SecretStore<KeyringSecretStore>);

// Compact JSON of the pair without its tokens (the keyring's "meta" entry),
// and its reader.
std::string token_meta_json(const TokenPair& pair);
Result<TokenPair, std::string> pair_from_meta(std::string access, std::string refresh,
                                              std::string_view meta);

}  // namespace tlw::platform
