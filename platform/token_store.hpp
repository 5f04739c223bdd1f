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
//
// A pair the storage refuses (a full disk: the token file is written anew
// and renamed, and a keyring kept in the home directory needs room too)
// goes into the spare, "auth.spare" beside the token file
// (token_spare.hpp), which takes it in place. A refresh retires the pair it
// replaces at the service, so the refused pair is the only one that still
// signs in: a start takes the spare's pair unless the stored pair's access
// token expires later, and stores it as soon as the storage (the keyring,
// once it answers) takes it. A pair stored, a deletion and any
// pair set after it clear the spare, so it never brings back a pair signed
// out of or replaced; one whose clearing failed is older than the pair
// stored since, and is cleared at the next start. The spare is made with
// the journal (desktop/sign_in_spare.hpp), and here once a pair is stored
// or read; without one (or for a pair too large for it) a refused pair
// lives in memory only, as said.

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
#include "platform/token_spare.hpp"

namespace tlw::platform {

class KeyringSecretStore {
 public:
  static constexpr std::string_view kService = "tallyweave-desktop";
  static constexpr std::string_view kPrefix = "auth";
  static constexpr std::string_view kFileName = "auth.json";

  // With a file path: the file form, with the spare beside the file;
  // without: the keyring form, without a spare.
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
  // Without a pair set or deleted meanwhile, a pair in the spare goes into
  // the form the run keeps, unless the token file's (or, without one, the
  // keyring's) is newer.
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

  // Whether the storage itself (or the spare) still holds a pair that the
  // next start would read, whatever this run keeps in memory: a sign-out
  // asks it after deleting, since a failed erase is only logged. A keyring
  // entry or a spare that cannot be read is a failure here, not a missing
  // one.
  Result<bool, SecretStoreError> stored_pair_remains();

  bool uses_keyring() const {
    std::lock_guard io(io_mutex_);
    return !file_.has_value();
  }
  std::optional<std::filesystem::path> file() const {
    std::lock_guard io(io_mutex_);
    return file_;
  }
  // Where a pair the storage refuses is kept; none in the keyring form
  // made without a file.
  std::optional<std::filesystem::path> spare_file() const {
    std::lock_guard io(io_mutex_);
    return spare_ ? std::optional(spare_->path()) : std::nullopt;
  }

  // Keyring entries by name ("access", "refresh", "meta"). A missing entry
  // reads as none and removes successfully.
  Result<std::optional<std::string>, SecretStoreError> read(std::string_view entry) const;
  Result<void, SecretStoreError> write(std::string_view entry, std::string_view secret) const;
  Result<void, SecretStoreError> remove(std::string_view entry) const;

 private:
  // What a start reads: the spare's pair unless the storage's is newer,
  // the spare's stored unless the keyring has yet to answer. Under the
  // storage lock, as are the ones after it.
  std::optional<TokenPair> load_locked();
  // After the storage took a pair: the spare holds none, and is made when
  // missing.
  void stored_locked();
  // After the storage refused `pair`: it goes into the spare.
  void refused_locked(const TokenPair& pair);
  // The spare's pair unless `stored` is newer (its access token expires
  // later), when the spare's is cleared.
  std::optional<TokenPair> newer_spare_locked(const std::optional<TokenPair>& stored);
  // Stores the spare's pair over the storage's, and clears the spare once
  // stored.
  void restore_spare_locked(const TokenPair& kept);
  // The spare's pair; one that cannot be read counts as none.
  std::optional<TokenPair> spare_pair_locked();
  std::optional<TokenPair> load_file() const;
  std::optional<TokenPair> load_keyring() const;
  // Each answers whether everything was stored.
  bool store(const TokenPair& pair) const { return file_ ? store_file(pair) : store_keyring(pair); }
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
  // Under the storage lock too.
  std::optional<TokenSpare> spare_;
};

static_assert(SecretStore<KeyringSecretStore>);

// Compact JSON of the pair without its tokens (the keyring's "meta" entry),
// and its reader.
std::string token_meta_json(const TokenPair& pair);
Result<TokenPair, std::string> pair_from_meta(std::string access, std::string refresh,
                                              std::string_view meta);

}  // namespace tlw::platform
