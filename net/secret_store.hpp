#pragma once

// Where the signed-in user's token pair is kept between runs. The core only
// states what a store must offer; the platform layer implements it (token
// file or keyring) and tests substitute in-memory fakes. Bound at build time:
// the authenticated client is a template over its store.
//
// Every operation is a plain blocking call made from a worker thread; none
// may be called with the tracking lock held.

#include <concepts>
#include <optional>
#include <string>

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

}  // namespace tlw
