#pragma once

// An in-memory token store for client tests: holds one pair, counts the
// calls, and fails on demand.
//
//   auto store = std::make_shared<test::MemorySecretStore>(pair);
//   AuthenticatedApiClient client(api, store);
//   store->fail_set = true;                 // the next set_tokens fail
//   EXPECT_EQ(store->sets(), 1);

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "net/secret_store.hpp"
#include "net/token_pair.hpp"

namespace tlw::test {

class MemorySecretStore {
 public:
  MemorySecretStore() = default;
  explicit MemorySecretStore(TokenPair pair) : pair_(std::move(pair)) {}

  Result<std::optional<TokenPair>, SecretStoreError> get_tokens() {
    ++gets_;
    if (fail_get) return err(SecretStoreError{"keyring is locked"});
    std::lock_guard lock(mutex_);
    return pair_;
  }
  Result<void, SecretStoreError> set_tokens(const TokenPair& pair) {
    ++sets_;
    if (fail_set) return err(SecretStoreError{"keyring is read-only"});
    std::lock_guard lock(mutex_);
    pair_ = pair;
    return {};
  }
  Result<void, SecretStoreError> delete_tokens() {
    ++deletes_;
    if (fail_delete) return err(SecretStoreError{"keyring went away"});
    std::lock_guard lock(mutex_);
    pair_.reset();
    return {};
  }

  // Direct access, bypassing the counters and failures.
  std::optional<TokenPair> pair() const {
    std::lock_guard lock(mutex_);
    return pair_;
  }
  void put(std::optional<TokenPair> pair) {
    std::lock_guard lock(mutex_);
    pair_ = std::move(pair);
  }

  int gets() const { return gets_; }
  int sets() const { return sets_; }
  int deletes() const { return deletes_; }

  std::atomic<bool> fail_get{false};
  std::atomic<bool> fail_set{false};
  std::atomic<bool> fail_delete{false};

 private:
  mutable std::mutex mutex_;
  std::optional<TokenPair> pair_;
  std::atomic<int> gets_{0};
  std::atomic<int> sets_{0};
  std::atomic<int> deletes_{0};
};

static_assert(SecretStore<MemorySecretStore>);

}  // namespace tlw::test
