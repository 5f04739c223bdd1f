#include "platform/token_store.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace tlw::platform {
namespace {

constexpr std::string_view kTarget = "tlw::platform::token_store";

// How long the Secret Service may take before it counts as late. One that
// is there answers in a fraction of a second; one that hangs, or whose
// start does not complete (at login, among many programs starting; a
// keyring waiting to be unlocked), holds each call for D-Bus's 25 s. `open`
// counts it as no keyring beyond this, as a locked one; a store opened
// pending goes on asking in the background.
constexpr std::chrono::seconds kKeyringAnswerBound{5};

// Entries are found by these two attributes alone, whatever schema name
// another tool stored them under.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.corvane.tallyweave.Token",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  return &s;
}

std::string take_error(GError*& e) {
  std::string text = e != nullptr && e->message != nullptr ? e->message : "unknown keyring failure";
  g_clear_error(&e);
  return text;
}

std::string errno_text(int e) { return std::strerror(e); }

// Without this check GLib would try to autolaunch a bus through X11.
bool session_bus_configured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  const std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels `cancel` once `bound` has passed, unless it goes out of scope
// first.
class CancelAfter {
 public:
  CancelAfter(GCancellable* cancel, std::chrono::milliseconds bound)
      : thread_([cancel = static_cast<GCancellable*>(g_object_ref(cancel)),
                 bound](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, stop, bound, [&] { return stop.stop_requested(); })) {
            g_cancellable_cancel(cancel);
          }
          g_object_unref(cancel);
        }) {}

 private:
  std::jthread thread_;
};

// None: nothing heard before the call was cancelled. Late: D-Bus gave up
// waiting for an answer (the keyring still starting), worth asking again.
enum class KeyringAnswer { Unlocked, Unusable, None, Late };

bool timed_out(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

// What the Secret Service says of its default collection; every call gives
// up once `cancel` is cancelled.
KeyringAnswer ask_default_collection(GCancellable* cancel) {
  const auto failed = [](GError*& e) {
    if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_clear_error(&e);
      return KeyringAnswer::None;
    }
    if (timed_out(e)) {
      g_clear_error(&e);
      return KeyringAnswer::Late;
    }
    log::debug(kTarget, "[Auth] event=keyring_unavailable",
               {{"error", e != nullptr ? take_error(e) : std::string("no default collection")}});
    return KeyringAnswer::Unusable;
  };
  GError* e = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &e);
  if (service == nullptr) return failed(e);
  // Storing into a missing or locked collection would raise a desktop
  // prompt; without one the call could wait for minutes.
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &e);
  g_object_unref(service);
  if (collection == nullptr) return failed(e);
  const bool locked = secret_collection_get_locked(collection) != FALSE;
  g_object_unref(collection);
  if (locked) log::info(kTarget, "[Auth] event=keyring_locked");
  return locked ? KeyringAnswer::Unusable : KeyringAnswer::Unlocked;
}

// Asks until the keyring answers, `patience` has passed or `stop` is
// requested (None for both). Past kKeyringAnswerBound the log says once
// that it has not answered, and `late` is set.
KeyringAnswer await_keyring(std::stop_token stop, std::chrono::milliseconds patience, bool& late) {
  using Clock = std::chrono::steady_clock;
  if (!session_bus_configured()) return KeyringAnswer::Unusable;
  const auto began = Clock::now();
  const auto ask_within = [&](std::chrono::milliseconds bound) {
    GCancellable* cancel = g_cancellable_new();
    KeyringAnswer answer = KeyringAnswer::None;
    {
      const std::stop_callback on_stop(stop, [cancel] { g_cancellable_cancel(cancel); });
      const CancelAfter deadline(cancel, bound);
      answer = ask_default_collection(cancel);
    }
    g_object_unref(cancel);
    return answer;
  };
  const auto unanswered = [](KeyringAnswer a) {
    return a == KeyringAnswer::None || a == KeyringAnswer::Late;
  };
  KeyringAnswer answer =
      ask_within(std::min<std::chrono::milliseconds>(patience, kKeyringAnswerBound));
  if (unanswered(answer) && !stop.stop_requested()) {
    late = true;
    log::warn(kTarget, "[Auth] event=keyring_not_answering",
              {{"waited_ms", std::chrono::milliseconds(kKeyringAnswerBound).count()}});
  }
  // Asked again, the bus waits on the same start of the keyring: nothing
  // is started twice.
  while (unanswered(answer) && !stop.stop_requested()) {
    const auto left =
        patience - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    if (left <= std::chrono::milliseconds::zero()) break;
    if (answer == KeyringAnswer::Late) {
      // D-Bus answered with its time-out: not a keyring that answers at once.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    answer = ask_within(left);
  }
  return answer == KeyringAnswer::Late ? KeyringAnswer::None : answer;
}

// Whether the spare's pair `kept` is taken over `stored`: unless the stored
// one was issued later, its access token expiring later. Two pairs issued
// within the same second tie; the spare's stands then: it holds a pair only
// when the storage refused the last one set, or when a pair stored since
// could not clear it, which takes a disk that refuses a write into blocks
// the spare already has.
bool spare_stands(const TokenPair& kept, const std::optional<TokenPair>& stored) {
  return !stored || !(kept.access_expires_at < stored->access_expires_at);
}

}  // namespace

// ---- token meta ---------------------------------------------------------------

std::string token_meta_json(const TokenPair& pair) { return json::compact(pair.meta_to_json()); }

Result<TokenPair, std::string> pair_from_meta(std::string access, std::string refresh,
                                              std::string_view meta) {
  auto parsed = json::parse_strict(meta);
  if (!parsed) return err(std::string("token meta is not valid JSON"));
  const json::Value& obj = parsed->value;
  if (!obj.is_object()) return err(std::string("token meta is not a JSON object"));
  for (std::string_view f :
       {"access_expires_at", "refresh_expires_at", "token_type", "user_id", "tenant_id", "roles"}) {
    if (parsed->occurrences({f}) > 1) return err(json::duplicate_field(f));
  }
  return TokenPair::from_meta(std::move(access), std::move(refresh), obj);
}

// ---- KeyringSecretStore ---------------------------------------------------------

KeyringSecretStore::KeyringSecretStore(std::string service, std::string prefix,
                                       std::optional<std::filesystem::path> file)
    : service_(std::move(service)), prefix_(std::move(prefix)), file_(std::move(file)) {
  if (file_) spare_.emplace(file_->parent_path() / TokenSpare::kFileName);
}

bool KeyringSecretStore::keyring_available() {
  bool late = false;
  return await_keyring(std::stop_token(), kKeyringAnswerBound, late) == KeyringAnswer::Unlocked;
}

std::shared_ptr<KeyringSecretStore> KeyringSecretStore::open(
    const std::filesystem::path& data_dir) {
  auto store = open_pending(data_dir);
  store->settle_keyring(std::stop_token(), kKeyringAnswerBound);
  return store;
}

std::shared_ptr<KeyringSecretStore> KeyringSecretStore::open_pending(
    const std::filesystem::path& data_dir) {
  auto store = std::make_shared<KeyringSecretStore>(std::string(kService), std::string(kPrefix),
                                                    data_dir / kFileName);
  // Without a bus there is nothing to wait for.
  if (session_bus_configured()) {
    store->pending_ = true;
    store->pending_since_ = std::chrono::steady_clock::now();
  }
  return store;
}

KeyringSecretStore::Settled KeyringSecretStore::settle_keyring(std::stop_token stop,
                                                               std::chrono::milliseconds patience) {
  const auto began = std::chrono::steady_clock::now();
  bool late = false;
  const KeyringAnswer answer = await_keyring(stop, patience, late);
  std::unique_lock io(io_mutex_);
  Settled out;
  const auto finish = [&] {
    pending_ = false;
    settled_.notify_all();
    return out;
  };
  if (!pending_ || !file_) return finish();
  if (answer != KeyringAnswer::Unlocked) {
    // The token file stays: a pair a start left in the spare goes into it.
    if (!touched_) {
      if (auto kept = newer_spare_locked(load_file())) restore_spare_locked(*kept);
    }
    return finish();
  }
  if (late) {
    log::info(kTarget, "[Auth] event=keyring_answered",
              {{"waited_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - began)
                                 .count()}});
  }
  const std::filesystem::path file = *file_;
  std::error_code ec;
  const bool file_there = std::filesystem::exists(file, ec);
  // A sign-in saved while no keyring answered (this run's, or an earlier
  // one's): it is newer than what the keyring kept.
  const std::optional<TokenPair> from_file = file_there ? load_file() : std::nullopt;
  const std::optional<TokenPair> from_keyring =
      touched_ || from_file ? std::nullopt : load_keyring();
  // Kept aside because the storage refused it, unless the file or the
  // keyring holds a newer pair. A pair set or deleted meanwhile has
  // replaced or cleared it.
  const std::optional<TokenPair> from_spare =
      touched_ ? std::nullopt : newer_spare_locked(from_file ? from_file : from_keyring);
  std::optional<std::optional<TokenPair>> current;
  {
    std::shared_lock lock(cache_mutex_);
    current = cache_;
  }
  file_.reset();
  if (touched_ && current) {
    // Set or deleted while the keyring was awaited: that decision stands,
    // and a sign-out must not come back from the keyring at the next start.
    if (*current) {
      if (!store_keyring(**current)) {
        log::warn(kTarget, "[Auth] event=token_migration_failed");
        file_ = file;
        return finish();
      }
      stored_locked();
    } else {
      erase_storage();
    }
  } else if (from_spare) {
    if (!store_keyring(*from_spare)) {
      log::warn(kTarget, "[Auth] event=token_migration_failed");
      file_ = file;
      return finish();
    }
    stored_locked();
    log::info(kTarget, "[Auth] event=token_spare_stored");
    // A start that read it has it already; the token file is older and
    // goes.
    if (!current || *current != from_spare) out.found = from_spare;
    std::unique_lock lock(cache_mutex_);
    cache_ = from_spare;
  } else if (from_file) {
    if (!store_keyring(*from_file)) {
      log::warn(kTarget, "[Auth] event=token_migration_failed");
      file_ = file;
      return finish();
    }
    log::info(kTarget, "[Auth] event=token_file_migrated");
  } else {
    // Nothing newer here (an unreadable file is left alone): what the
    // keyring kept is the sign-in.
    out.found = from_keyring;
    std::unique_lock lock(cache_mutex_);
    cache_ = out.found;
  }
  if (file_there && (touched_ || from_spare || from_file) && !std::filesystem::remove(file, ec) &&
      ec) {
    log::warn(kTarget, "[Auth] event=token_delete_failed", {{"error", ec.message()}});
  }
  out.keyring = true;
  return finish();
}

Result<std::optional<TokenPair>, SecretStoreError> KeyringSecretStore::get_tokens() {
  {
    std::shared_lock lock(cache_mutex_);
    if (cache_) return *cache_;
  }
  std::lock_guard io(io_mutex_);
  {
    std::shared_lock lock(cache_mutex_);
    if (cache_) return *cache_;  // loaded, set or deleted while we waited
  }
  std::optional<TokenPair> loaded = load_locked();
  std::unique_lock lock(cache_mutex_);
  cache_ = std::move(loaded);
  return *cache_;
}

Result<void, SecretStoreError> KeyringSecretStore::set_tokens(const TokenPair& pair) {
  std::lock_guard io(io_mutex_);
  if (pending_) touched_ = true;
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = std::optional<TokenPair>(pair);
  }
  if (store(pair)) {
    stored_locked();
  } else {
    refused_locked(pair);
  }
  return {};
}

Result<void, SecretStoreError> KeyringSecretStore::delete_tokens() {
  std::lock_guard io(io_mutex_);
  if (pending_) touched_ = true;
  {
    std::unique_lock lock(cache_mutex_);
    cache_ = std::optional<TokenPair>();
  }
  erase_storage();
  if (std::string error; spare_ && !spare_->clear(error)) {
    log::warn(kTarget, "[Auth] event=token_delete_failed", {{"entry", "spare"}, {"error", error}});
  }
  return {};
}

Result<bool, SecretStoreError> KeyringSecretStore::stored_pair_remains() {
  std::unique_lock io(io_mutex_);
  // A keyring that answers soon may still keep a pair: wait for it as long
  // as `open` would have. One that has not answered by then counts as none,
  // as it does for a start.
  if (pending_) {
    settled_.wait_until(io, pending_since_ + kKeyringAnswerBound, [&] { return !pending_; });
  }
  if (spare_) {
    auto kept = spare_->read();
    if (!kept) return err(SecretStoreError{"the spare token file cannot be read: " + kept.error()});
    if (kept->has_value()) return true;
  }
  if (file_) return load_file().has_value();
  std::optional<std::string> entries[3];
  const std::string_view names[3] = {"access", "refresh", "meta"};
  for (size_t i = 0; i < 3; ++i) {
    auto r = read(names[i]);
    if (!r) return err(std::move(r).error());
    entries[i] = std::move(r).value();
  }
  if (!entries[0] || !entries[1] || !entries[2]) return false;
  return pair_from_meta(std::move(*entries[0]), std::move(*entries[1]), *entries[2]).ok();
}

std::optional<TokenPair> KeyringSecretStore::load_locked() {
  std::optional<TokenPair> stored = file_ ? load_file() : load_keyring();
  if (auto kept = newer_spare_locked(stored)) {
    // Until the keyring answers, what it keeps is not known: settle_keyring
    // stores the spare's unless the keyring's is newer.
    if (!pending_) restore_spare_locked(*kept);
    return kept;
  }
  // A run signed in before the spare was made gets one while there is room.
  if (stored && spare_) (void)spare_->make();
  return stored;
}

std::optional<TokenPair> KeyringSecretStore::newer_spare_locked(
    const std::optional<TokenPair>& stored) {
  auto kept = spare_pair_locked();
  if (!kept || spare_stands(*kept, stored)) return kept;
  // A pair stored since, whose clearing failed: never taken for the newest.
  log::info(kTarget, "[Auth] event=token_spare_outdated");
  if (std::string error; !spare_->clear(error)) {
    log::warn(kTarget, "[Auth] event=token_spare_clear_failed", {{"error", error}});
  }
  return std::nullopt;
}

void KeyringSecretStore::restore_spare_locked(const TokenPair& kept) {
  // A refresh retired the pair it replaced: what the storage holds no
  // longer signs in.
  const bool now_stored = store(kept);
  log::info(kTarget, "[Auth] event=token_spare_restored", {{"stored", now_stored}});
  if (now_stored) stored_locked();
}

std::optional<TokenPair> KeyringSecretStore::spare_pair_locked() {
  if (!spare_) return std::nullopt;
  auto kept = spare_->read();
  if (!kept) {
    log::warn(kTarget, "[Auth] event=token_spare_unreadable", {{"error", kept.error()}});
    return std::nullopt;
  }
  return std::move(kept).value();
}

void KeyringSecretStore::stored_locked() {
  if (!spare_) return;
  if (std::string error; !spare_->clear(error)) {
    // The next start would take the older pair there for the newest.
    log::warn(kTarget, "[Auth] event=token_spare_clear_failed", {{"error", error}});
  }
  (void)spare_->make();
}

void KeyringSecretStore::refused_locked(const TokenPair& pair) {
  if (!spare_) {
    log::warn(kTarget, "[Auth] event=token_spare_unavailable", {{"reason", "no_file"}});
    return;
  }
  std::string error;
  const TokenSpare::Kept kept = spare_->keep(pair, error);
  if (kept == TokenSpare::Kept::Written) {
    log::info(kTarget, "[Auth] event=token_spare_written");
    return;
  }
  if (kept == TokenSpare::Kept::NoFile) {
    log::warn(kTarget, "[Auth] event=token_spare_unavailable", {{"reason", "no_file"}});
  } else if (kept == TokenSpare::Kept::TooLarge) {
    log::warn(kTarget, "[Auth] event=token_spare_unavailable", {{"reason", "too_large"}});
  } else {
    log::warn(kTarget, "[Auth] event=token_spare_unavailable",
              {{"reason", "write"}, {"error", error}});
  }
  // What it held is older than this pair: never read as the newest.
  if (std::string cleared; !spare_->clear(cleared)) {
    log::warn(kTarget, "[Auth] event=token_spare_clear_failed", {{"error", cleared}});
  }
}

std::optional<TokenPair> KeyringSecretStore::load_file() const {
  std::error_code ec;
  if (!std::filesystem::exists(*file_, ec)) return std::nullopt;
  std::ifstream in(*file_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto pair = TokenPair::from_json(text.str());
  if (!pair) return std::nullopt;
  return std::move(pair).value();
}

std::optional<TokenPair> KeyringSecretStore::load_keyring() const {
  const auto entry = [&](std::string_view name) -> std::optional<std::string> {
    auto r = read(name);
    return r ? std::move(r).value() : std::nullopt;  // a failed read counts as missing
  };
  auto access = entry("access");
  auto refresh = entry("refresh");
  auto meta = entry("meta");
  if (!access || !refresh || !meta) return std::nullopt;
  auto pair = pair_from_meta(std::move(*access), std::move(*refresh), *meta);
  if (!pair) return std::nullopt;
  return std::move(pair).value();
}

bool KeyringSecretStore::store_file(const TokenPair& pair) const {
  const std::filesystem::path& path = *file_;
  const std::string text = pair.to_pretty_json();
  const auto fail = [&](std::string_view step, int e) {
    log::warn(kTarget, "[Auth] event=token_write_failed",
              {{"step", step}, {"error", errno_text(e)}});
    return false;
  };
  const std::filesystem::path dir = path.parent_path();
  if (auto ec = files::create_private_dirs(dir)) return fail("create_dir", ec.value());

  // Written beside the file and renamed over it, so a crash leaves either
  // the old pair or the new one, never a torn file.
  // Appended, not "." + ...: GCC 12 at -O3 reports a false -Wrestrict inside
  // operator+(const char*, std::string&&).
  std::string name = ".";
  name += path.filename().string();
  name += ".XXXXXX";
  std::string tmp = (dir / name).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("create", errno);
  bool ok = ::fchmod(fd, 0600) == 0 && files::write_all(fd, text) && ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return fail("write", write_errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail("rename", e);
  }
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

bool KeyringSecretStore::store_keyring(const TokenPair& pair) const {
  bool all = true;
  const std::pair<std::string_view, std::string> entries[] = {
      {"access", pair.access_token},
      {"refresh", pair.refresh_token},
      {"meta", token_meta_json(pair)},
  };
  for (const auto& [name, secret] : entries) {
    if (auto r = write(name, secret); !r) {
      all = false;
      log::warn(kTarget, "[Auth] event=token_write_failed",
                {{"entry", name}, {"error", r.error().message}});
    }
  }
  return all;
}

void KeyringSecretStore::erase_storage() const {
  if (file_) {
    if (::unlink(file_->c_str()) != 0 && errno != ENOENT) {
      log::warn(kTarget, "[Auth] event=token_delete_failed", {{"error", errno_text(errno)}});
    }
    return;
  }
  for (std::string_view name : {"access", "refresh", "meta"}) {
    if (auto r = remove(name); !r) {
      log::warn(kTarget, "[Auth] event=token_delete_failed",
                {{"entry", name}, {"error", r.error().message}});
    }
  }
}

std::string KeyringSecretStore::account(std::string_view entry) const {
  return prefix_ + "." + std::string(entry);
}

Result<std::optional<std::string>, SecretStoreError> KeyringSecretStore::read(
    std::string_view entry) const {
  const std::string acc = account(entry);
  GError* e = nullptr;
  // Searched without unlocking: the plain lookup asks the desktop to unlock
  // a locked item, a dialog that would hold the caller (start-up restoring
  // the sign-in on the main thread) until the user answers it.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e);
  if (service == nullptr) return err(SecretStoreError{take_error(e)});
  GHashTable* attributes = secret_attributes_build(schema(), "service", service_.c_str(), "account",
                                                   acc.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, schema(), attributes,
                                            SECRET_SEARCH_LOAD_SECRETS, nullptr, &e);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (e != nullptr) {
    g_list_free_full(items, g_object_unref);
    return err(SecretStoreError{take_error(e)});
  }
  Result<std::optional<std::string>, SecretStoreError> out = std::optional<std::string>();
  bool locked = false;
  for (GList* l = items; l != nullptr; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item) != FALSE) {
      locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    out = std::optional<std::string>(std::string(text, length));
    secret_value_unref(value);
    break;
  }
  g_list_free_full(items, g_object_unref);
  if (out && !out->has_value() && locked) {
    log::info(kTarget, "[Auth] event=keyring_entry_locked", {{"entry", entry}});
    return err(SecretStoreError{"the keyring entry is locked"});
  }
  return out;
}

Result<void, SecretStoreError> KeyringSecretStore::write(std::string_view entry,
                                                         std::string_view secret) const {
  const std::string acc = account(entry);
  const std::string label = service_ + " " + acc;
  const std::string value(secret);
  GError* e = nullptr;
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                 value.c_str(), nullptr, &e, "service",
                                                 service_.c_str(), "account", acc.c_str(), nullptr);
  if (!ok || e != nullptr)
    return err(SecretStoreError{e != nullptr ? take_error(e) : "cannot store the secret"});
  return {};
}

Result<void, SecretStoreError> KeyringSecretStore::remove(std::string_view entry) const {
  const std::string acc = account(entry);
  GError* e = nullptr;
  secret_password_clear_sync(schema(), nullptr, &e, "service", service_.c_str(), "account",
                             acc.c_str(), nullptr);
  if (e != nullptr) return err(SecretStoreError{take_error(e)});
  return {};
}

}  // namespace tlw::platform
