/*
 * Keeps the dev service's state in one SQLite file: open prepares the file and schema, and every
 * other method prepares one statement, binds its arguments, steps it and maps the columns into the
 * row structs declared in the header. Single-row lookups return an empty optional when nothing
 * matches, which is distinct from an error. List readers hand a per-row reader to collect, whose
 * column indexes must follow the SELECT order. Each prepare, bind or step failure comes back as
 * the SqlResult error. Screenshot inserts alone bypass the statement layer and use the SQLite C
 * API directly.
 */
#include "tools/dev-service/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

namespace tlw::devsvc {
namespace {

// Every table and index uses IF NOT EXISTS, so the whole script can run on each open against an
// existing file without harm. WAL journaling lets readers continue while a write is in progress.
// The answers table is keyed by user, scope and request id, so storing a second answer for the
// same triple fails. In records and requests, the INTEGER PRIMARY KEY column is the rowid, which
// SQLite fills in when an insert leaves it out.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  user_id TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  family TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS tokens_family ON tokens(family);
CREATE TABLE IF NOT EXISTS answers(
  user_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  request_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  status INTEGER NOT NULL,
  body TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY(user_id, scope, request_id)
);
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  task_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  device_id TEXT,
  source_device TEXT,
  request_id TEXT NOT NULL,
  stop_request_id TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS records(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT,
  request_id TEXT,
  payload TEXT NOT NULL,
  received_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS records_session ON records(session_id);
CREATE TABLE IF NOT EXISTS screenshots(
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  captured_at TEXT NOT NULL,
  request_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  size INTEGER NOT NULL,
  jpeg BLOB NOT NULL,
  received_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS requests(
  seq INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  method TEXT NOT NULL,
  path TEXT NOT NULL,
  status INTEGER NOT NULL,
  request_id TEXT,
  fault TEXT
);
)sql";

// Shared by session() and sessions(): read_session reads indexes 0 to 10 in exactly this order, so
// a column added here must be added there at the same position.
constexpr std::string_view kSessionColumns =
    "id, workspace_id, user_id, task_id, started_at, ended_at, device_id, source_device, "
    "request_id, stop_request_id, created_at";

// The columns read with opt_text are the ones the schema leaves nullable, so a stored NULL comes
// back as an empty optional.
SessionRow read_session(const store::Statement& st) {
  SessionRow s;
  s.id = st.text(0);
  s.workspace_id = st.text(1);
  s.user_id = st.text(2);
  s.task_id = st.opt_text(3);
  s.started_at = st.text(4);
  s.ended_at = st.opt_text(5);
  s.device_id = st.opt_text(6);
  s.source_device = st.opt_text(7);
  s.request_id = st.text(8);
  s.stop_request_id = st.opt_text(9);
  s.created_at = st.text(10);
  return s;
}

// A payload that fails to parse becomes a default json::Value instead of failing the whole list.
RecordRow read_record(const store::Statement& st) {
  RecordRow r;
  r.id = st.int64(0);
  r.kind = st.text(1);
  r.workspace_id = st.text(2);
  r.user_id = st.text(3);
  r.session_id = st.opt_text(4);
  r.request_id = st.opt_text(5);
  r.payload = json::parse(st.text(6)).value_or(json::Value());
  r.received_at = st.text(7);
  return r;
}

// step yields an error, false at the end, or true with the statement positioned on a row; a step
// error discards the rows already gathered. Three matching rows give three reads, then false ends
// the loop.
template <class Row, class Read>
SqlResult<std::vector<Row>> collect(store::Statement& st, Read read) {
  std::vector<Row> out;
  for (;;) {
    auto row = st.step();
    if (!row) return err(row.error());
    if (!*row) break;
    out.push_back(read(st));
  }
  return out;
}

}  // namespace

SqlResult<Db> Db::open(const std::string& path) {
  auto conn = store::Connection::open(path);
  if (!conn) return err(conn.error());
  // It holds screenshots and window titles: readable by its owner only.
  // SQLite gives its journal files the same mode.
  ::chmod(path.c_str(), 0600);
  // Set before the schema runs, so a lock held by another connection makes these statements wait
  // up to five seconds instead of failing at once as busy.
  if (auto r = conn->set_busy_timeout_ms(5000); !r) return err(r.error());
  if (auto r = conn->exec(kSchema); !r) return err(r.error());
  return Db(std::move(*conn));
}

SqlResult<std::optional<std::string>> Db::setting(std::string_view key) {
  auto st = conn_.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!st) return err(st.error());
  st->bind(1, key);
  auto row = st->step();
  if (!row) return err(row.error());
  // An absent key is an empty optional, not an error.
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

SqlResult<void> Db::put_setting(std::string_view key, std::string_view value) {
  // OR REPLACE overwrites an existing value, so put_setting serves as both create and update.
  auto st = conn_.prepare("INSERT OR REPLACE INTO settings(key, value) VALUES(?1, ?2)");
  if (!st) return err(st.error());
  return st->bind_all(key, value).run();
}

SqlResult<void> Db::insert_token(std::string_view digest, const TokenRow& t) {
  auto st = conn_.prepare(
      "INSERT INTO tokens(digest, kind, user_id, workspace_id, family, expires_at, revoked) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return err(st.error());
  // A plain INSERT: a digest that is already stored fails on the primary key and returns an error.
  return st->bind_all(digest, t.kind, t.user_id, t.workspace_id, t.family, t.expires_at, t.revoked)
      .run();
}

SqlResult<std::optional<TokenRow>> Db::token(std::string_view digest) {
  auto st = conn_.prepare(
      "SELECT kind, user_id, workspace_id, family, expires_at, revoked FROM tokens "
      "WHERE digest = ?1");
  if (!st) return err(st.error());
  st->bind(1, digest);
  auto row = st->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<TokenRow>();
  // revoked is stored as an integer and turned back into a bool by comparing with zero.
  return std::optional<TokenRow>(TokenRow{st->text(0), st->text(1), st->text(2), st->text(3),
                                          st->int64(4), st->int64(5) != 0});
}

SqlResult<void> Db::revoke_token(std::string_view digest) {
  // An unknown digest updates no rows and still reports success.
  auto st = conn_.prepare("UPDATE tokens SET revoked = 1 WHERE digest = ?1");
  if (!st) return err(st.error());
  return st->bind(1, digest).run();
}

SqlResult<void> Db::revoke_family(std::string_view family) {
  // Revokes every token of the family, access and refresh alike.
  auto st = conn_.prepare("UPDATE tokens SET revoked = 1 WHERE family = ?1");
  if (!st) return err(st.error());
  return st->bind(1, family).run();
}

// Only unrevoked access tokens whose expiry lies after now are changed, so changes() counts just
// the ones that were still live. With now = 1000 and expiries 900, 1000 and 1500, only the 1500
// row changes and the result is 1. changes() reflects this connection's latest statement, which
// relies on calls being serialised.
SqlResult<int64_t> Db::expire_access_tokens(int64_t now) {
  auto st = conn_.prepare(
      "UPDATE tokens SET expires_at = ?1 WHERE kind = 'access' AND revoked = 0 AND expires_at > "
      "?1");
  if (!st) return err(st.error());
  if (auto r = st->bind(1, now).run(); !r) return err(r.error());
  return conn_.changes();
}

SqlResult<int64_t> Db::revoke_all_tokens() {
  // The revoked = 0 filter keeps tokens that were already revoked out of the returned count.
  auto st = conn_.prepare("UPDATE tokens SET revoked = 1 WHERE revoked = 0");
  if (!st) return err(st.error());
  if (auto r = st->run(); !r) return err(r.error());
  return conn_.changes();
}

SqlResult<std::optional<StoredAnswer>> Db::answer(std::string_view user_id, std::string_view scope,
                                                  std::string_view request_id) {
  auto st = conn_.prepare(
      "SELECT fingerprint, status, body FROM answers "
      "WHERE user_id = ?1 AND scope = ?2 AND request_id = ?3");
  if (!st) return err(st.error());
  st->bind_all(user_id, scope, request_id);
  auto row = st->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<StoredAnswer>();
  return std::optional<StoredAnswer>(
      StoredAnswer{st->text(0), static_cast<int>(st->int64(1)), st->text(2)});
}

// A plain insert, so a second answer for the same user, scope and request id fails with a
// constraint error instead of replacing the first.
SqlResult<void> Db::put_answer(std::string_view user_id, std::string_view scope,
                               std::string_view request_id, const StoredAnswer& a,
                               std::string_view at) {
  auto st = conn_.prepare(
      "INSERT INTO answers(user_id, scope, request_id, fingerprint, status, body, created_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return err(st.error());
  return st
      ->bind_all(user_id, scope, request_id, a.fingerprint, static_cast<int64_t>(a.status), a.body,
                 at)
      .run();
}

SqlResult<void> Db::insert_session(const SessionRow& s) {
  auto st = conn_.prepare(
      "INSERT INTO sessions(id, workspace_id, user_id, task_id, started_at, ended_at, device_id, "
      "source_device, request_id, stop_request_id, created_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return err(st.error());
  return st
      ->bind_all(s.id, s.workspace_id, s.user_id, s.task_id, s.started_at, s.ended_at, s.device_id,
                 s.source_device, s.request_id, s.stop_request_id, s.created_at)
      .run();
}

SqlResult<std::optional<SessionRow>> Db::session(std::string_view id) {
  auto st = conn_.prepare(std::string("SELECT ") + std::string(kSessionColumns) +
                          " FROM sessions WHERE id = ?1");
  if (!st) return err(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<SessionRow>();
  return std::optional<SessionRow>(read_session(*st));
}

// Overwrites ended_at and stop_request_id even when the session has already stopped; an unknown id
// changes nothing and still succeeds.
SqlResult<void> Db::stop_session(std::string_view id, std::string_view ended_at,
                                 std::string_view request_id) {
  auto st = conn_.prepare("UPDATE sessions SET ended_at = ?2, stop_request_id = ?3 WHERE id = ?1");
  if (!st) return err(st.error());
  return st->bind_all(id, ended_at, request_id).run();
}

SqlResult<std::vector<SessionRow>> Db::sessions(size_t limit) {
  // started_at and created_at are TEXT, so the order is lexicographic, which is chronological only
  // while all stamps share one fixed-width format; created_at breaks ties between equal start
  // times.
  auto st = conn_.prepare(std::string("SELECT ") + std::string(kSessionColumns) +
                          " FROM sessions ORDER BY started_at DESC, created_at DESC LIMIT ?1");
  if (!st) return err(st.error());
  st->bind(1, static_cast<int64_t>(limit));
  return collect<SessionRow>(*st, read_session);
}

SqlResult<void> Db::insert_record(const RecordRow& r) {
  // id is left out, so SQLite assigns the next rowid, and records() uses that order as arrival
  // order. The payload is stored as compact JSON text.
  auto st = conn_.prepare(
      "INSERT INTO records(kind, workspace_id, user_id, session_id, request_id, payload, "
      "received_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  if (!st) return err(st.error());
  return st
      ->bind_all(r.kind, r.workspace_id, r.user_id, r.session_id, r.request_id,
                 json::compact(r.payload), r.received_at)
      .run();
}

SqlResult<std::vector<RecordRow>> Db::records(std::string_view kind) {
  auto st = conn_.prepare(
      "SELECT id, kind, workspace_id, user_id, session_id, request_id, payload, received_at "
      "FROM records WHERE ?1 = '' OR kind = ?1 ORDER BY id");
  if (!st) return err(st.error());
  st->bind(1, kind);
  return collect<RecordRow>(*st, read_record);
}

SqlResult<std::vector<RecordRow>> Db::session_records(std::string_view session_id) {
  auto st = conn_.prepare(
      "SELECT id, kind, workspace_id, user_id, session_id, request_id, payload, received_at "
      "FROM records WHERE session_id = ?1 ORDER BY id");
  if (!st) return err(st.error());
  st->bind(1, session_id);
  return collect<RecordRow>(*st, read_record);
}

SqlResult<void> Db::insert_screenshot(const ScreenshotRow& s, std::string_view jpeg) {
  // The image is a blob, which the thin statement layer does not bind: this
  // one statement goes through the C API.
  constexpr std::string_view sql =
      "INSERT INTO screenshots(id, workspace_id, user_id, session_id, captured_at, request_id, "
      "file_name, size, jpeg, received_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
  sqlite3_stmt* raw = nullptr;
  // On failure no statement is created, so nothing needs to be finalized on this early return.
  int rc = sqlite3_prepare_v2(conn_.raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return err(conn_.last_error(rc));
  const auto text = [&](int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes while binding, so the string_views only need to
    // stay valid until each bind call returns.
    sqlite3_bind_text(raw, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  };
  text(1, s.id);
  text(2, s.workspace_id);
  text(3, s.user_id);
  text(4, s.session_id);
  text(5, s.captured_at);
  text(6, s.request_id);
  text(7, s.file_name);
  sqlite3_bind_int64(raw, 8, s.size);
  sqlite3_bind_blob64(raw, 9, jpeg.data(), jpeg.size(), SQLITE_TRANSIENT);
  text(10, s.received_at);
  rc = sqlite3_step(raw);
  SqlResult<void> out;
  // The error is captured while the statement still exists; finalize then runs on both the success
  // and failure paths, so the statement is always released.
  if (rc != SQLITE_DONE) out = err(conn_.last_error(rc));
  sqlite3_finalize(raw);
  return out;
}

SqlResult<std::vector<ScreenshotRow>> Db::screenshots() {
  // The jpeg column is left out, so listing screenshots never loads image bytes; use
  // screenshot_bytes for one image.
  auto st = conn_.prepare(
      "SELECT id, workspace_id, user_id, session_id, captured_at, request_id, file_name, size, "
      "received_at FROM screenshots ORDER BY captured_at, id");
  if (!st) return err(st.error());
  return collect<ScreenshotRow>(*st, [](const store::Statement& q) {
    return ScreenshotRow{q.text(0), q.text(1), q.text(2),  q.text(3), q.text(4),
                         q.text(5), q.text(6), q.int64(7), q.text(8)};
  });
}

SqlResult<std::optional<std::string>> Db::screenshot_bytes(std::string_view id) {
  // Column text is read as its bytes, so a blob comes back whole.
  auto st = conn_.prepare("SELECT jpeg FROM screenshots WHERE id = ?1");
  if (!st) return err(st.error());
  st->bind(1, id);
  auto row = st->step();
  if (!row) return err(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

SqlResult<void> Db::insert_request(const RequestRow& r) {
  auto st = conn_.prepare(
      "INSERT INTO requests(at, method, path, status, request_id, fault) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return err(st.error());
  return st->bind_all(r.at, r.method, r.path, static_cast<int64_t>(r.status), r.request_id, r.fault)
      .run();
}

SqlResult<std::vector<RequestRow>> Db::requests(size_t limit) {
  auto st = conn_.prepare(
      "SELECT seq, at, method, path, status, request_id, fault FROM "
      "(SELECT * FROM requests ORDER BY seq DESC LIMIT ?1) ORDER BY seq");
  if (!st) return err(st.error());
  st->bind(1, static_cast<int64_t>(limit));
  return collect<RequestRow>(*st, [](const store::Statement& q) {
    return RequestRow{
        q.int64(0),    q.text(1),    q.text(2), q.text(3), static_cast<int>(q.int64(4)),
        q.opt_text(5), q.opt_text(6)};
  });
}

}  // namespace tlw::devsvc
