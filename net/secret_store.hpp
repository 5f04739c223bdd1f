#pragma once

// Where the signed-in user's token pair is kept between runs. The network
// layer only states what a store must offer; the platform layer implements
// it (token file or keyring) and tests substitute in-memory fakes. The
// authenticated client is a template over its store, which it reaches
// through `AnySecretStore`, so that its own code is compiled once.
//
// Every operation is a plain blocking call made from a worker thread; none
// may be called with the tracking lock held.

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "net/token_pair.hpp"

namespace tlw {

// A failure of the storage itself. The message is shown to nobody but the
// log and must never contain a token.
struct SecretStoreError {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const SecretStoreError&, const SecretStoreError&) = default;
};

template <class S>
concept SecretStore = requires(S& store, const TokenPair& pair) {
  // The stored pair, or none when nothing usable is stored.
  { store.get_tokens() } -> std::same_as<Result<std::optional<TokenPair>, SecretStoreError>>;
  // Replaces the stored pair; the store keeps its own copy.
  { store.set_tokens(pair) } -> std::same_as<Result<void, SecretStoreError>>;
  // Forgets the stored pair; succeeds when none is stored.
  { store.delete_tokens() } -> std::same_as<Result<void, SecretStoreError>>;
};

// Any SecretStore behind one small virtual interface.
class AnySecretStore {
 public:
  virtual ~AnySecretStore() = default;
  virtual Result<std::optional<TokenPair>, SecretStoreError> get_tokens() = 0;
  virtual Result<void, SecretStoreError> set_tokens(const TokenPair& pair) = 0;
  virtual Result<void, SecretStoreError> delete_tokens() = 0;
};

template <SecretStore S>
class SecretStoreOf final : public AnySecretStore {
 public:
  explicit SecretStoreOf(std::shared_ptr<S> store) : store_(std::move(store)) {}
  Result<std::optional<TokenPair>, SecretStoreError> get_tokens() override { return store_->get_tokens(); }
  Result<void, SecretStoreError> set_tokens(const TokenPair& pair) override { return store_->set_tokens(pair); }
  Result<void, SecretStoreError> delete_tokens() override { return store_->delete_tokens(); }

 private:
  std::shared_ptr<S> store_;
};

}  // namespace tlw
