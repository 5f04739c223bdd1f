#include "net/secret_store.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

struct FakeSecrets {
  std::optional<TokenPair> pair;
  Result<std::optional<TokenPair>, SecretStoreError> get_tokens() { return pair; }
  Result<void, SecretStoreError> set_tokens(const TokenPair& p) {
    pair = p;
    return {};
  }
  Result<void, SecretStoreError> delete_tokens() {
    pair.reset();
    return {};
  }
};

// The authenticated client is a template over the token store; a fake
// with the right shape must be accepted at build time.
static_assert(SecretStore<FakeSecrets>);

}  // namespace
}  // namespace tlw
