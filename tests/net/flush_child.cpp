// A flusher in a process of its own: one pass over the store in the given
// data directory, against the given server. The crash test kills it while
// the server holds its request.

#include <cstdio>
#include <memory>

#include "net/sync/flusher.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/memory_secret_store.hpp"

int main(int argc, char** argv) {
  using namespace tlw;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tlw_flush_child DATA_DIR BASE_URL\n");
    return 2;
  }
  auto store = store::SqliteStore::open(argv[1]);
  if (!store) return 3;
  auto api = ApiClient::create(argv[2]);
  if (!api) return 4;

  TokenPair pair;
  pair.access_token = "access-1";
  pair.refresh_token = "refresh-1";
  pair.access_expires_at = UtcTime::from_unix(4'102'444'800);
  pair.refresh_expires_at = UtcTime::from_unix(4'102'444'800);
  pair.user_id = "user-1";
  pair.tenant_id = "tenant-1";

  auto secrets = std::make_shared<test::MemorySecretStore>(pair);
  Flusher<test::MemorySecretStore, store::SqliteStore> flusher(
      AuthenticatedApiClient<test::MemorySecretStore>(std::move(*api), secrets), *store, nullptr);
  const FlushReport r = flusher.flush_once(false);
  std::printf("sent=%llu dead=%llu\n", static_cast<unsigned long long>(r.sent),
              static_cast<unsigned long long>(r.dead));
  return 0;
}
