#pragma once

// The development service's own SQLite file: issued tokens (as SHA-256
// digests, never the tokens themselves), idempotency answers, sessions, the
// records the agent sent, screenshots, settings and a log of requests. One
// connection; the service serialises every call under its own lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "store/sqlite.hpp"

namespace tlw::devsvc {

using store::SqlResult;

struct TokenRow {
  std::string kind;  // "access" or "refresh"
  std::string user_id;
  std::string workspace_id;
  std::string family;      // one per sign-in; refreshes keep it, logout revokes it
  int64_t expires_at = 0;  // Unix seconds
  bool revoked = false;
};

struct StoredAnswer {
  std::string fingerprint;
  int status = 0;
  std::string body;
};

struct SessionRow {
  std::string id;
  std::string workspace_id;
  std::string user_id;
  std::optional<std::string> task_id;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> device_id;
  std::optional<std::string> source_device;
  std::string request_id;
  std::optional<std::string> stop_request_id;
  std::string created_at;
};

struct RecordRow {
  int64_t id = 0;
  std::string kind;
  std::string workspace_id;
  std::string user_id;
  std::optional<std::string> session_id;
  std::optional<std::string> request_id;
  json::Value payload;
  std::string received_at;
};

struct ScreenshotRow {
  std::string id;
  std::string workspace_id;
  std::string user_id;
  std::string session_id;
  std::string captured_at;
  std::string request_id;
  std::string file_name;
  int64_t size = 0;
  std::string received_at;
};

struct RequestRow {
  int64_t seq = 0;
  std::string at;
  std::string method;
  std::string path;
  int status = 0;  // 0: no answer was sent
  std::optional<std::string> request_id;
  std::optional<std::string> fault;
};

class Db {
 public:
  static SqlResult<Db> open(const std::string& path);

  // One transaction around several writes.
  SqlResult<store::Transaction> begin() { return store::Transaction::begin(conn_); }

  SqlResult<std::optional<std::string>> setting(std::string_view key);
  SqlResult<void> put_setting(std::string_view key, std::string_view value);

  SqlResult<void> insert_token(std::string_view digest, const TokenRow& t);
  SqlResult<std::optional<TokenRow>> token(std::string_view digest);
  SqlResult<void> revoke_token(std::string_view digest);
  SqlResult<void> revoke_family(std::string_view family);
  // Every access token expires at `now`; answers how many were live.
  SqlResult<int64_t> expire_access_tokens(int64_t now);
  SqlResult<int64_t> revoke_all_tokens();

  SqlResult<std::optional<StoredAnswer>> answer(std::string_view user_id, std::string_view scope,
                                                std::string_view request_id);
  SqlResult<void> put_answer(std::string_view user_id, std::string_view scope,
                             std::string_view request_id, const StoredAnswer& a,
                             std::string_view at);

  SqlResult<void> insert_session(const SessionRow& s);
  SqlResult<std::optional<SessionRow>> session(std::string_view id);
  SqlResult<void> stop_session(std::string_view id, std::string_view ended_at,
                               std::string_view request_id);
  // Newest first.
  SqlResult<std::vector<SessionRow>> sessions(size_t limit);

  SqlResult<void> insert_record(const RecordRow& r);
  // Oldest first; all kinds when `kind` is empty.
  SqlResult<std::vector<RecordRow>> records(std::string_view kind);
  SqlResult<std::vector<RecordRow>> session_records(std::string_view session_id);

  SqlResult<void> insert_screenshot(const ScreenshotRow& s, std::string_view jpeg);
  SqlResult<std::vector<ScreenshotRow>> screenshots();
  SqlResult<std::optional<std::string>> screenshot_bytes(std::string_view id);

  SqlResult<void> insert_request(const RequestRow& r);
  // The last `limit` requests, oldest first.
  SqlResult<std::vector<RequestRow>> requests(size_t limit);

 private:
  explicit Db(store::Connection conn) : conn_(std::move(conn)) {}
  store::Connection conn_;
};

}  // namespace tlw::devsvc
