/*
 * Serves the development service's HTTP requests. DevService::Impl::handle routes each request by
 * path prefix. API paths first pass through Faults::take, whose rule may replace, delay, hold or
 * drop the answer; the request then reaches Api, a per-request object that dispatches on path and
 * method. Each Api handler takes the Impl mutex, authenticates the bearer token by its SHA-256
 * digest and validates the body. Record-creating handlers look up a stored answer for the
 * idempotency key (replay) before writing their rows and that answer (remember) in one
 * transaction. Every API request, answered or not, is logged to the requests table.
 */
#include "tools/dev-service/service.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdio>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "tools/dev-service/impl.hpp"
#include "tools/http-server/multipart.hpp"

namespace tlw::devsvc {

// ---- shared helpers ---------------------------------------------------------

Reply error_reply(int status, std::string_view code, std::string_view message,
                  const json::Value& details) {
  // The "details" key is added only when details is not null, so the default argument leaves it
  // out of the body entirely.
  json::Value body = {{"code", code}, {"message", message}};
  if (!details.is_null()) body["details"] = details;
  return Reply::json_value(status, body);
}

// Validation problems are always answered 422, with the body that Problems builds.
Reply problems_reply(const Problems& p) { return Reply::json_value(422, p.body()); }

Reply storage_failed(const store::SqliteError& e) {
  // The database's message goes only to stderr; the client gets a fixed, generic 500 body with the
  // code storage_error.
  std::fprintf(stderr, "dev-service: database error: %s\n", e.message.c_str());
  return error_reply(500, "storage_error", "The service could not store the request.");
}

std::string now_text() {
  // Wall-clock time in RFC 3339 UTC form, used for stored timestamps and the policy's server_time.
  // Expiry checks on Microsoft flows use the steady clock instead.
  return time::rfc3339_z(UtcTime::from_sys(std::chrono::system_clock::now()));
}

// Unix seconds from the system clock; token expiry times are stored and compared in this unit.
int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 32 digest bytes become 64 lower-case hex digits; the buffer has one more byte for the
// terminating NUL that sodium_bin2hex writes.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// 24 random bytes give 48 hex digits, so every secret is the 7-character mark followed by 48
// digits, 55 characters in all.
std::string new_secret() {
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return std::string(kSecretMark) + hex;
}

// Both quote characters are escaped, so the result can sit inside single- or double-quoted
// attribute values as well as element text.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

using T = FieldType;

// Turns a stored Unix-second expiry back into the RFC 3339 text sent to clients.
std::string iso_at(int64_t unix_secs) { return time::rfc3339_z(UtcTime::from_unix(unix_secs)); }

bool secrets_equal(std::string_view a, std::string_view b) {
  // Digests have one length, so the comparison takes the same time whatever
  // the inputs.
  const std::string da = sha256_hex(a);
  // Both sides are hashed first, so inputs of different lengths still compare in constant time
  // over 64 digits.
  const std::string db = sha256_hex(b);
  // sodium_memcmp compares in constant time; it answers 0 on equality.
  return sodium_memcmp(da.data(), db.data(), da.size()) == 0;
}

json::Value workspace_choice(const Workspace& w) {
  return {{"tenant_id", w.id}, {"tenant_slug", w.slug}, {"tenant_name", w.name}};
}

// Workspace ids with no catalogue entry are skipped, so the list can be shorter than the account's
// workspace_ids.
json::Value workspace_choices(const Catalogue& cat, const Account& a) {
  json::Value out = json::Value::array();
  for (const auto& id : a.workspace_ids) {
    if (const auto* w = cat.workspace(id)) out.push_back(workspace_choice(*w));
  }
  return out;
}

std::string normalise(std::string_view s) { return text::to_lower(text::trim(s)); }

bool is_media_type(const Request& req, std::string_view type) {
  // A missing header becomes "" and never matches. Parameters after ';' are dropped and case is
  // folded: "Application/JSON; charset=utf-8" gives "application/json".
  const std::string ct = req.header("Content-Type").value_or("");
  const std::string media =
      text::ascii_lower(text::trim(std::string_view(ct).substr(0, ct.find(';'))));
  return media == type;
}

// The JSON body of a request: the right content type and strict JSON.
Result<json::Value, Reply> json_body(const Request& req) {
  // The media type is checked before parsing, so a wrong Content-Type is answered 415 even when
  // the body is valid JSON.
  if (!is_media_type(req, "application/json")) {
    return err(error_reply(415, "unsupported_media_type", "The body must be application/json."));
  }
  auto v = parse_body(req.body);
  if (!v) return err(error_reply(400, "invalid_json", v.error()));
  return std::move(*v);
}

// The idempotency key every record-creating request must carry.
Result<std::string, Reply> request_id(const Request& req) {
  // A present but blank header counts as missing (request_id_required); anything else must be a
  // hyphenated UUID. The untrimmed header value is what gets returned and stored.
  const auto id = req.header("X-Client-Request-Id");
  if (!id || text::trim(*id).empty()) {
    return err(error_reply(400, "request_id_required",
                           "The X-Client-Request-Id header is required for this request."));
  }
  if (!uuid::is_hyphenated(*id)) {
    return err(
        error_reply(400, "invalid_request_id", "The X-Client-Request-Id header must be a UUID."));
  }
  return *id;
}

// Maps an absent optional to JSON null, so the key is still sent.
json::Value or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// The session's JSON form, used for both the create and the stop answers and stored as the replay
// answer.
json::Value session_json(const SessionRow& s) {
  return {{"id", s.id},
          {"started_at", s.started_at},
          {"ended_at", or_null(s.ended_at)},
          {"task_id", or_null(s.task_id)},
          {"device_id", or_null(s.device_id)},
          {"source_device", or_null(s.source_device)}};
}

// json::Ordered keeps insertion order, so answers list their keys in the order they were set.
std::string json_text(const json::Ordered& v) { return json::compact(v); }

// "http://127.0.0.1:PORT/microsoft/callback" with a real port.
bool is_loopback_callback(std::string_view uri) {
  constexpr std::string_view head = "http://127.0.0.1:";
  constexpr std::string_view tail = "/microsoft/callback";
  if (uri.substr(0, head.size()) != head || uri.size() <= head.size() + tail.size() ||
      uri.substr(uri.size() - tail.size()) != tail) {
    return false;
  }
  const std::string_view port = uri.substr(head.size(), uri.size() - head.size() - tail.size());
  // A leading zero rejects both "0" and padded forms such as "08080". At most 5 digits keeps stoi
  // well inside int, so "99999" parses and then fails the 65535 bound.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

// Exactly n characters, each 0-9 or a-f; upper-case digits fail.
bool is_lower_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Accepts both letter cases; -1 marks a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One path segment as sent, percent escapes decoded.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded: "a%2Fb" becomes "a/b". A malformed or
    // cut-off escape such as "%zz" or a trailing "%4" is copied literally.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The endpoints of the batched kinds and their record kinds.
struct BatchKind {
  // The endpoint path, relative to the API base.
  std::string_view path;
  // Stored as the record kind and also used as the idempotency scope.
  std::string_view kind;
  // Name of the item field holding the start time.
  std::string_view start;
  // Name of the item field holding the end time.
  std::string_view end;
  bool strictly_before;  // a time log must have a positive length
};
// Api::serve looks these paths up after its fixed routes; batch() takes the field names for the
// time-order check from the matching entry.
constexpr BatchKind kBatchKinds[] = {
    {"tracker/time-logs", "time_log", "start_ts", "end_ts", true},
    {"tracker/idle-events", "idle_event", "started_at", "ended_at", false},
    {"tracker/activity-logs", "activity_log", "bucket_start", "bucket_end", false},
    {"tracker/app-usage", "app_usage", "started_at", "ended_at", false},
};

}  // namespace

// ---- the service ------------------------------------------------------------

DevService::Impl::Impl(Options o, Db d)
    : opts(std::move(o)),
      cat(demo_catalogue()),
      db(std::move(d)),
      server([this](const Request& req) { return handle(req); }) {}

// Works on a copy, so server_time is never written into the stored policy.
json::Value DevService::Impl::policy_document() const {
  json::Value doc = policy;
  doc["server_time"] = now_text();
  return doc;
}

// A missing "policies" object or a missing tracking_mode both read as "", which means
// task_required.
bool DevService::Impl::always_on() const {
  return json::get_string(policy.value("policies", json::Value::object()), "tracking_mode")
             .value_or("") == "always_on";
}

void DevService::Impl::set_always_on(bool on) {
  // A "policies" value that is not an object is replaced before the key is set, since operator[]
  // needs an object there.
  if (!policy["policies"].is_object()) policy["policies"] = json::Value::object();
  policy["policies"]["tracking_mode"] = on ? "always_on" : "task_required";
  save_policy();
}

void DevService::Impl::save_policy() {
  // A failed save is only logged; the policy in memory stays changed for this run.
  if (auto r = db.put_setting("policy", json::compact(policy)); !r) {
    std::fprintf(stderr, "dev-service: cannot save the policy: %s\n", r.error().message.c_str());
  }
}

// API paths go through faults and the request log. Control and page paths bypass both. Anything
// else is 404.
Reply DevService::Impl::handle(const Request& req) {
  const std::string_view path = req.path;
  if (path.substr(0, kApiPrefix.size()) == kApiPrefix) {
    const std::string_view api = path.substr(kApiPrefix.size());
    // take counts the rule as used here, before the request is served, so a rule with times 1
    // affects only this request.
    const auto fault = faults.take(req.method, api);
    Reply reply;
    std::optional<std::string> fault_name;
    // The action's name goes into the request log row and the stderr line.
    if (fault) fault_name = std::string(action_name(fault->action));
    using A = FaultRule::Action;
    if (!fault) {
      reply = serve_api(req, api);
    } else if (fault->action == A::Fail) {
      json::Value body = fault->body;
      // Without a scripted body, the status picks a default: the default 503 gets code
      // "unavailable", while 429, being below 500, gets "scripted_failure".
      if (body.is_null()) {
        body = fault->status >= 500
                   ? json::Value{{"code", "unavailable"},
                                 {"message", "The service is temporarily unavailable."}}
                   : json::Value{{"code", "scripted_failure"},
                                 {"message", "The request failed (scripted)."}};
      }
      reply = Reply::json_value(fault->status, body);
    } else if (fault->action == A::Unauthorized) {
      reply = error_reply(401, "token_expired", "Your access token has expired.");
    } else if (fault->action == A::Redirect) {
      // As a load balancer in front of a moved API answers: no body.
      reply = Reply::empty(fault->status).with_header("Location", fault->location);
    } else if (fault->action == A::Page) {
      // As a captive portal or a proxy's sign-in page answers in the
      // service's place.
      reply = Reply::text(fault->status,
                          "<!doctype html><html><head><title>Sign in to the network</title>"
                          "</head><body><h1>Sign in to the network</h1><p>Accept the terms "
                          "to continue.</p></body></html>",
                          "text/html; charset=utf-8");
    } else {
      // Drop, delay and hold act before the request is served, or with
      // "after_store" between serving it and sending its answer.
      if (fault->after_store) reply = serve_api(req, api);
      // Stays false for Drop, whose answer is always lost.
      bool answer = false;
      if (fault->action == A::Delay) {
        // The wait ends early when the server stops. going by its use here, wait_stopping returns
        // true in that case, so the request is dropped instead of served.
        answer = !server.wait_stopping(fault->ms);
      } else if (fault->action == A::Hold) {
        // Faults::hold returns false only when the service is stopping; a release or the rule's ms
        // limit lets the request be served.
        answer = faults.hold(req.method, api, fault->ms);
      }
      // With after_store the request was already served and stored before this point; only its
      // answer is lost.
      if (!answer) {
        reply = Reply::drop();
      } else if (!fault->after_store) {
        reply = serve_api(req, api);
      }
    }
    // 0 marks a request that got no answer (a drop); the log shows "(no answer)" for it.
    const int status = reply.kind == Reply::Kind::Answer ? reply.status : 0;
    {
      // serve_api has returned by now and its handlers release the Impl mutex on return. This lock
      // cannot self-deadlock, since std::mutex is not recursive.
      std::lock_guard lock(mutex);
      RequestRow row{0,          now_text(),
                     req.method, std::string(path),
                     status,     req.header("X-Client-Request-Id"),
                     fault_name};
      (void)db.insert_request(row);
    }
    // %.*s prints the path view, which need not end in NUL. The to_string temporary lives until
    // fprintf returns.
    if (opts.log_requests) {
      std::fprintf(stderr, "dev-service: %s %.*s %s%s%s\n", req.method.c_str(),
                   static_cast<int>(path.size()), path.data(),
                   status == 0 ? "(no answer)" : std::to_string(status).c_str(),
                   fault_name ? " fault=" : "", fault_name ? fault_name->c_str() : "");
    }
    return reply;
  }
  // Control endpoints get the rest of the path after "/_dev/" and are neither faulted nor logged.
  if (path.substr(0, kControlPrefix.size()) == kControlPrefix) {
    return serve_control(req, path.substr(kControlPrefix.size()));
  }
  if (req.method == "GET" && path == "/") return serve_summary();
  // 13 is the length of "/screenshots/". Requiring more than 4 characters keeps the id non-empty:
  // "/screenshots/abc.jpg" serves id "abc", while "/screenshots/.jpg" falls through to 404.
  if (req.method == "GET" && path.substr(0, 13) == "/screenshots/") {
    std::string_view name = path.substr(13);
    if (name.size() > 4 && name.substr(name.size() - 4) == ".jpg") {
      return serve_screenshot(name.substr(0, name.size() - 4));
    }
  }
  if (req.method == "GET" && path == "/microsoft/authorize") return serve_microsoft_page(req);
  // The same body as an unknown API path gets from Api::serve.
  return Reply::json(404, R"({"detail":"Not Found"})");
}

namespace {

// The per-request work of the API; `s` is the service, its lock not held.
class Api {
 public:
  // Holds references to the service and the request, so an Api must not outlive the handle call
  // that creates it.
  Api(DevService::Impl& s, const Request& req) : s_(s), req_(req) {}

  Reply serve(std::string_view path);

 private:
  // Checks the bearer token; the lock must be held.
  Result<Principal, Reply> authenticate();
  // A new token pair of one sign-in `family`, stored as digests. Lock held.
  store::SqlResult<json::Ordered> issue_tokens(const Account& a, const Workspace& w,
                                               const std::string& family);
  Reply tokens_reply(const Account& a, const Workspace& w);

  Reply health();
  Reply login();
  Reply refresh();
  Reply logout();
  Reply microsoft_start();
  Reply microsoft_exchange();
  Reply my_tenant();
  Reply tasks_mine();
  Reply projects();
  Reply desktop_config();
  Reply desktop_update();
  Reply create_session();
  Reply stop_session(std::string_view id);
  Reply batch(const BatchKind& kind);
  Reply comment();
  Reply screenshot();
  Reply security_events();
  Reply heartbeat();

  // Answers a repeated request as the first time, or refuses a reused id;
  // none when the request is new. Lock held.
  std::optional<Reply> replay(const Principal& p, const std::string& scope, const std::string& rid,
                              const std::string& fingerprint);
  // Stores the answer of a new request. Lock held.
  Result<void, Reply> remember(const Principal& p, const std::string& scope, const std::string& rid,
                               const std::string& fingerprint, int status, const std::string& body);
  // The caller's session, or the reply that refuses it. Lock held.
  Result<SessionRow, Reply> own_session(const Principal& p, std::string_view id);

  DevService::Impl& s_;
  const Request& req_;
};

// Routing order: exact paths, then the batch table, then the ":stop" pattern. A known path with
// the wrong method gets 405; an unknown path gets 404. Method names are compared case-sensitively.
Reply Api::serve(std::string_view path) {
  const bool get = req_.method == "GET";
  const bool post = req_.method == "POST";
  const auto not_allowed = [] { return Reply::json(405, R"({"detail":"Method Not Allowed"})"); };
  if (path == "health") return get ? health() : not_allowed();
  if (path == "auth/login") return post ? login() : not_allowed();
  if (path == "auth/refresh") return post ? refresh() : not_allowed();
  if (path == "auth/logout") return post ? logout() : not_allowed();
  if (path == "auth/microsoft/start") return post ? microsoft_start() : not_allowed();
  if (path == "auth/microsoft/exchange") return post ? microsoft_exchange() : not_allowed();
  if (path == "my-tenant") return get ? my_tenant() : not_allowed();
  if (path == "tasks/mine") return get ? tasks_mine() : not_allowed();
  if (path == "projects") return get ? projects() : not_allowed();
  if (path == "desktop/config") return get ? desktop_config() : not_allowed();
  if (path == "desktop/update") return get ? desktop_update() : not_allowed();
  if (path == "tracker/sessions") return post ? create_session() : not_allowed();
  if (path == "tracker/comments") return post ? comment() : not_allowed();
  if (path == "tracker/screenshots") return post ? screenshot() : not_allowed();
  if (path == "tracker/security-events") return post ? security_events() : not_allowed();
  if (path == "tracker/heartbeat") return post ? heartbeat() : not_allowed();
  for (const auto& b : kBatchKinds) {
    if (b.path == path) return post ? batch(b) : not_allowed();
  }
  // Example: "tracker/sessions/abc:stop" yields segment "abc". The length test demands a non-empty
  // segment, and a segment containing '/' falls through to 404. The segment is still
  // percent-encoded here.
  constexpr std::string_view sessions = "tracker/sessions/";
  constexpr std::string_view stop = ":stop";
  if (path.substr(0, sessions.size()) == sessions && path.size() > sessions.size() + stop.size() &&
      path.substr(path.size() - stop.size()) == stop) {
    const std::string_view segment =
        path.substr(sessions.size(), path.size() - sessions.size() - stop.size());
    if (segment.find('/') == std::string_view::npos) {
      return post ? stop_session(segment) : not_allowed();
    }
  }
  return Reply::json(404, R"({"detail":"Not Found"})");
}

// Callers hold the Impl mutex while this runs, because it reads the database and the catalogue.
Result<Principal, Reply> Api::authenticate() {
  const auto header = req_.header("Authorization");
  // The scheme is matched case-insensitively, and the header must be longer than "bearer ", so
  // "Bearer" alone is refused.
  constexpr std::string_view scheme = "bearer ";
  if (!header || header->size() <= scheme.size() ||
      text::ascii_lower(std::string_view(*header).substr(0, scheme.size())) != scheme) {
    return err(error_reply(401, "not_authenticated", "Authentication required."));
  }
  // Tokens are stored only as SHA-256 digests, so lookup hashes the presented token; surrounding
  // whitespace is trimmed first.
  const std::string token(text::trim(std::string_view(*header).substr(scheme.size())));
  auto row = s_.db.token(sha256_hex(token));
  if (!row) return err(storage_failed(row.error()));
  // Unknown, refresh-kind and revoked tokens all get invalid_token. Expiry is checked afterwards
  // with its own code, token_expired, because the agent treats that one as a cue to refresh.
  if (!*row || (*row)->kind != "access" || (*row)->revoked) {
    return err(error_reply(401, "invalid_token", "Your access token is not valid."));
  }
  // A token expires at its exact second: expires_at equal to now is already expired.
  if ((*row)->expires_at <= now_secs()) {
    return err(error_reply(401, "token_expired", "Your access token has expired."));
  }
  Principal p{s_.cat.account((*row)->user_id), s_.cat.workspace((*row)->workspace_id)};
  // A token whose account or workspace is absent from the catalogue is refused like an unknown
  // one.
  if (p.account == nullptr || p.workspace == nullptr) {
    return err(error_reply(401, "invalid_token", "Your access token is not valid."));
  }
  return p;
}

// Both expiries use one "now": with access_ttl 900, access_exp is now+900. Both rows share
// `family`, so logout can revoke the whole chain. The caller opens the transaction that makes the
// two inserts land together.
store::SqlResult<json::Ordered> Api::issue_tokens(const Account& a, const Workspace& w,
                                                  const std::string& family) {
  const int64_t now = now_secs();
  const int64_t access_exp = now + s_.opts.access_ttl.count();
  const int64_t refresh_exp = now + s_.opts.refresh_ttl.count();
  const std::string access = new_secret();
  const std::string refresh = new_secret();
  if (auto r = s_.db.insert_token(sha256_hex(access),
                                  TokenRow{"access", a.id, w.id, family, access_exp});
      !r) {
    return err(r.error());
  }
  if (auto r = s_.db.insert_token(sha256_hex(refresh),
                                  TokenRow{"refresh", a.id, w.id, family, refresh_exp});
      !r) {
    return err(r.error());
  }
  json::Ordered doc;
  doc["access_token"] = access;
  doc["refresh_token"] = refresh;
  doc["token_type"] = "Bearer";
  doc["access_expires_at"] = iso_at(access_exp);
  doc["refresh_expires_at"] = iso_at(refresh_exp);
  doc["user_id"] = a.id;
  doc["tenant_id"] = w.id;
  // Every issued token pair carries the single role "member".
  doc["roles"] = json::Ordered::array({"member"});
  return doc;
}

Reply Api::tokens_reply(const Account& a, const Workspace& w) {
  // The transaction is opened before issuing, so the access and refresh rows commit together or
  // not at all.
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  // A fresh family per sign-in. Later refreshes keep this family, so one logout ends every token
  // descended from this sign-in.
  auto doc = issue_tokens(a, w, uuid::v4());
  if (!doc) return storage_failed(doc.error());
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(200, json_text(*doc));
}

std::optional<Reply> Api::replay(const Principal& p, const std::string& scope,
                                 const std::string& rid, const std::string& fingerprint) {
  // The key is the account, the workspace id plus scope, and the request id. The same request id
  // in another scope or workspace is a separate entry; for example, stop scopes are "stop <session
  // id>".
  auto prior = s_.db.answer(p.account->id, p.workspace->id + " " + scope, rid);
  // A storage failure comes back as a non-empty optional, so callers return it just like a
  // replayed answer.
  if (!prior) return storage_failed(prior.error());
  if (!*prior) return std::nullopt;
  // Same request id but a different fingerprint (another body) is refused with 422, never served
  // anew.
  if ((*prior)->fingerprint != fingerprint) {
    return error_reply(422, "idempotency_key_reused",
                       "This request id was already used for a different request.");
  }
  // The stored status and body are sent unchanged, with a header that marks the answer as a
  // replay.
  return Reply::json((*prior)->status, (*prior)->body).with_header("Idempotent-Replayed", "true");
}

Result<void, Reply> Api::remember(const Principal& p, const std::string& scope,
                                  const std::string& rid, const std::string& fingerprint,
                                  int status, const std::string& body) {
  // The stored answer holds the fingerprint, status and body that replay compares and returns;
  // callers run this inside their transaction.
  auto r = s_.db.put_answer(p.account->id, p.workspace->id + " " + scope, rid,
                            StoredAnswer{fingerprint, status, body}, now_text());
  if (!r) return err(storage_failed(r.error()));
  return {};
}

Result<SessionRow, Reply> Api::own_session(const Principal& p, std::string_view id) {
  auto row = s_.db.session(id);
  if (!row) return err(storage_failed(row.error()));
  // A missing session and another user's or workspace's session both get the same 404.
  if (!*row || (*row)->user_id != p.account->id || (*row)->workspace_id != p.workspace->id) {
    return err(error_reply(404, "session_not_found", "Session not found."));
  }
  return std::move(**row);
}

// ---- sign-in ------------------------------------------------------------------

Reply Api::health() { return Reply::json(200, R"({"status":"ok"})"); }

// Shape checks run before the lock is taken. Only the lookup and token issue happen under it.
Reply Api::login() {
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"email", T::String}, {"password", T::String}, {"tenant_slug", T::String, false}},
               p);
  if (!p.empty()) return problems_reply(p);
  std::lock_guard lock(s_.mutex);
  // Every account shares the single configured password. An unknown email and a wrong password get
  // the same 401.
  const Account* a = s_.cat.account_by_email(normalise((*body)["email"].get<std::string>()));
  if (a == nullptr || !secrets_equal((*body)["password"].get<std::string>(), s_.opts.password)) {
    return error_reply(401, "invalid_credentials", "Incorrect email or password.");
  }
  const auto slug = json::get_string(*body, "tenant_slug");
  // A blank or whitespace-only tenant_slug counts as absent.
  if (slug && !normalise(*slug).empty()) {
    const Workspace* w = s_.cat.workspace_by_slug(normalise(*slug));
    if (w == nullptr || !s_.cat.is_member(*a, w->id)) {
      return error_reply(403, "workspace_forbidden", "You are not a member of this workspace.");
    }
    return tokens_reply(*a, *w);
  }
  // Zero or several workspaces get 409 with the choices to pick from. Past this check
  // workspace_ids has exactly one entry, so front() below has a value.
  if (a->workspace_ids.size() != 1) {
    return error_reply(
        409, "workspace_required", "Choose the workspace you want to open.",
        {{"reason", "workspace_required"}, {"workspaces", workspace_choices(s_.cat, *a)}});
  }
  return tokens_reply(*a, *s_.cat.workspace(a->workspace_ids.front()));
}

Reply Api::refresh() {
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(), {{"refresh_token", T::String}}, p);
  if (!p.empty()) return problems_reply(p);
  std::lock_guard lock(s_.mutex);
  const std::string digest = sha256_hex((*body)["refresh_token"].get<std::string>());
  auto row = s_.db.token(digest);
  if (!row) return storage_failed(row.error());
  // Account and workspace are looked up only when a token row was found.
  const Account* a = *row ? s_.cat.account((*row)->user_id) : nullptr;
  const Workspace* w = *row ? s_.cat.workspace((*row)->workspace_id) : nullptr;
  // Every reason a refresh can fail (unknown, wrong kind, revoked, expired, or orphaned) gets the
  // same 401.
  if (!*row || (*row)->kind != "refresh" || (*row)->revoked || (*row)->expires_at <= now_secs() ||
      a == nullptr || w == nullptr) {
    return error_reply(401, "invalid_refresh_token",
                       "Your sign-in has ended. Please sign in again.");
  }
  // Refresh tokens are single-use: the new pair replaces this one.
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  // Revocation and the new pair are in one transaction, so a failure between them does not leave
  // the caller with no valid refresh token.
  if (auto r = s_.db.revoke_token(digest); !r) return storage_failed(r.error());
  // The new pair keeps the old family, so the sign-in's chain stays revocable as one.
  auto doc = issue_tokens(*a, *w, (*row)->family);
  if (!doc) return storage_failed(doc.error());
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(200, json_text(*doc));
}

// Needs a refresh token. Revoking its family also ends the access tokens issued with it.
Reply Api::logout() {
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(), {{"refresh_token", T::String}}, p);
  if (!p.empty()) return problems_reply(p);
  std::lock_guard lock(s_.mutex);
  auto row = s_.db.token(sha256_hex((*body)["refresh_token"].get<std::string>()));
  if (!row) return storage_failed(row.error());
  // An access token sent as refresh_token matches a row of the wrong kind and revokes nothing.
  if (*row && (*row)->kind == "refresh") {
    if (auto r = s_.db.revoke_family((*row)->family); !r) return storage_failed(r.error());
  }
  // Signing out an unknown or spent token is not an error: the outcome is
  // the same.
  return Reply::empty(204);
}

// Validates a desktop Microsoft sign-in start and records a flow that the authorize page and the
// code exchange later look up by its id.
Reply Api::microsoft_start() {
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"client", T::Choice, true, false, {"desktop"}},
                {"return_to", T::String, true, true},
                {"desktop_redirect_uri", T::String},
                {"exchange_secret", T::String}},
               p);
  // The p.empty() guard means the field is known to be a present string before get<> reads it; the
  // same holds for the secret check below.
  if (p.empty() && !is_loopback_callback((*body)["desktop_redirect_uri"].get<std::string>())) {
    p.add({"desktop_redirect_uri"}, "must be http://127.0.0.1:PORT/microsoft/callback",
          "value_error.url");
  }
  // The secret is later compared only as a SHA-256 digest, so the raw value is never kept.
  if (p.empty() && !is_lower_hex((*body)["exchange_secret"].get<std::string>(), 64)) {
    p.add({"exchange_secret"}, "must be 64 lower-case hexadecimal digits", "value_error.str");
  }
  if (!p.empty()) return problems_reply(p);
  std::lock_guard lock(s_.mutex);
  // The flow id is itself a fresh secret. It is the key into ms_flows and the "request" parameter
  // of the service's own authorize page, and it lives 10 minutes on the steady clock.
  const std::string flow = new_secret();
  s_.ms_flows[flow] = MsFlow{(*body)["desktop_redirect_uri"].get<std::string>(),
                             sha256_hex((*body)["exchange_secret"].get<std::string>()),
                             std::chrono::steady_clock::now() + kMsFlowLife};
  json::Value answer = {
      {"authorization_url", s_.root_url() + "microsoft/authorize?request=" + flow}};
  return Reply::json_value(200, answer);
}

// Two paths lead to tokens. A one-use code comes from the authorize page, and a selection code is
// handed out when a multi-workspace account still has to choose. Both must present the
// exchange_secret whose digest was stored at start.
Reply Api::microsoft_exchange() {
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"code", T::String, true, true},
                {"selection_code", T::String, true, true},
                {"client", T::Choice, true, false, {"desktop"}},
                {"workspace", T::String, true, true},
                {"exchange_secret", T::String}},
               p);
  if (!p.empty()) return problems_reply(p);
  const auto code = json::get_string(*body, "code");
  const auto selection = json::get_string(*body, "selection_code");
  const auto workspace = json::get_string(*body, "workspace");
  // Only the digest is compared, matching what microsoft_start stored.
  const std::string secret_digest = sha256_hex((*body)["exchange_secret"].get<std::string>());
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s_.mutex);

  const Account* a = nullptr;
  if (code) {
    const auto it = s_.ms_codes.find(*code);
    if (it == s_.ms_codes.end()) {
      return error_reply(400, "invalid_code",
                         "This sign-in code is not valid or was already used.");
    }
    const MsCode c = it->second;
    // The code is erased before any other check, so a wrong secret or expired flow still burns it
    // and a retry gets invalid_code.
    s_.ms_codes.erase(it);  // one use, whatever the outcome
    const auto flow = s_.ms_flows.find(c.flow);
    // Expiry is on the code, not the flow entry; a flow already removed after an earlier success
    // also lands here.
    if (c.expires <= now || flow == s_.ms_flows.end()) {
      return error_reply(400, "expired", "This Microsoft sign-in request expired.");
    }
    if (flow->second.secret_digest != secret_digest) {
      return error_reply(403, "verification_failed", "This sign-in could not be verified.");
    }
    // The flow is erased only after the secret matches, so a mismatch leaves it in ms_flows but
    // without a usable code.
    s_.ms_flows.erase(flow);
    a = s_.cat.account(c.user_id);
    if (a == nullptr) return error_reply(400, "invalid_code", "This sign-in code is not valid.");
    // With no workspace named and an account that has zero or several workspaces, a selection code
    // bound to the same secret digest is issued for 10 minutes (kMsFlowLife).
    if (!workspace && a->workspace_ids.size() != 1) {
      const std::string sel = new_secret();
      s_.ms_selections[sel] = MsSelection{a->id, secret_digest, now + kMsFlowLife};
      return error_reply(409, "workspace_required", "Choose the workspace you want to open.",
                         {{"reason", "workspace_required"},
                          {"workspaces", workspace_choices(s_.cat, *a)},
                          {"selection_code", sel}});
    }
  } else if (selection) {
    // The selection code is not erased here. It is erased only on success further down, so a
    // refused workspace can be retried with it until it expires.
    const auto it = s_.ms_selections.find(*selection);
    if (it == s_.ms_selections.end() || it->second.expires <= now) {
      return error_reply(400, "expired", "This Microsoft sign-in request expired.");
    }
    if (it->second.secret_digest != secret_digest) {
      return error_reply(403, "verification_failed", "This sign-in could not be verified.");
    }
    // A selection code alone cannot pick a workspace, so this path never reaches the front()
    // default below.
    if (!workspace) {
      Problems q;
      q.add({"workspace"}, "is required with a selection code", "value_error.missing");
      return problems_reply(q);
    }
    a = s_.cat.account(it->second.user_id);
    if (a == nullptr) return error_reply(400, "expired", "This Microsoft sign-in request expired.");
  } else {
    // With neither code given, the error has an empty location, meaning the whole body.
    Problems q;
    q.add(json::Value::array(), "either code or selection_code is required", "value_error.missing");
    return problems_reply(q);
  }

  const Workspace* w = nullptr;
  if (workspace) {
    w = s_.cat.workspace_by_slug(normalise(*workspace));
    if (w == nullptr || !s_.cat.is_member(*a, w->id)) {
      return error_reply(403, "workspace_forbidden", "You are not a member of this workspace.");
    }
  } else {
    // Only reached on the code path, and only when the account has exactly one workspace, since
    // the 409 branch above handles the rest.
    w = s_.cat.workspace(a->workspace_ids.front());
  }
  // Reached only after workspace membership passed, so a refused choice keeps the selection code
  // alive.
  if (selection) s_.ms_selections.erase(*selection);
  return tokens_reply(*a, *w);
}

// ---- catalogue and policy -----------------------------------------------------------

Reply Api::my_tenant() {
  // The lock is taken before authenticate, which needs it held.
  std::lock_guard lock(s_.mutex);
  auto p = authenticate();
  if (!p) return p.error();
  json::Ordered t;
  t["id"] = p->workspace->id;
  t["name"] = p->workspace->name;
  t["slug"] = p->workspace->slug;
  t["status"] = "active";
  t["plan"] = p->workspace->plan;
  return Reply::json(200, json_text(t));
}

Reply Api::tasks_mine() {
  std::lock_guard lock(s_.mutex);
  auto p = authenticate();
  if (!p) return p.error();
  // tasks_enabled is read from the policy's top level; when absent it counts as enabled.
  if (!json::get_bool(s_.policy, "tasks_enabled").value_or(true)) {
    return error_reply(403, "feature_disabled", "Tasks are turned off for this workspace.",
                       {{"reason", "feature_disabled"}});
  }
  json::Ordered out = json::Ordered::array();
  // Only tasks of the caller's workspace that list the caller among their assignees are returned.
  for (const auto& t : s_.cat.tasks) {
    if (t.workspace_id != p->workspace->id) continue;
    if (std::find(t.assignee_ids.begin(), t.assignee_ids.end(), p->account->id) ==
        t.assignee_ids.end()) {
      continue;
    }
    json::Ordered o;
    o["id"] = t.id;
    o["title"] = t.title;
    // A task without a project is sent with project_id null rather than without the key.
    o["project_id"] = t.project_id ? json::Ordered(*t.project_id) : json::Ordered();
    o["status"] = t.status;
    o["priority"] = t.priority;
    o["description"] = t.description;
    out.push_back(std::move(o));
  }
  return Reply::json(200, json_text(out));
}

Reply Api::projects() {
  std::lock_guard lock(s_.mutex);
  auto p = authenticate();
  if (!p) return p.error();
  json::Ordered out = json::Ordered::array();
  for (const auto& pr : s_.cat.projects) {
    if (pr.workspace_id != p->workspace->id) continue;
    json::Ordered o;
    o["id"] = pr.id;
    o["name"] = pr.name;
    o["code"] = pr.code;
    o["status"] = "active";
    out.push_back(std::move(o));
  }
  return Reply::json(200, json_text(out));
}

// Query problems are collected before authenticating but returned after it, so a bad token gets
// 401 even when both parameters are missing.
Reply Api::desktop_config() {
  Problems q;
  for (std::string_view key : {"device_id", "agent_version"}) {
    const auto v = req_.query_param(key);
    // A present but blank value counts as missing.
    if (!v || text::trim(*v).empty()) {
      q.add({"query", key}, "field required", "value_error.missing");
    }
  }
  std::lock_guard lock(s_.mutex);
  auto p = authenticate();
  if (!p) return p.error();
  if (!q.empty()) return problems_reply(q);
  return Reply::json_value(200, s_.policy_document());
}

// Needs no authentication. Each missing parameter is reported, but an empty value passes the
// presence check.
Reply Api::desktop_update() {
  Problems q;
  for (std::string_view key : {"format", "os", "arch", "current_version", "channel"}) {
    if (!req_.query_param(key)) q.add({"query", key}, "field required", "value_error.missing");
  }
  const auto channel = req_.query_param("channel");
  // Only channel is checked for its value; the other parameters need only be present.
  if (channel && *channel != "stable" && *channel != "beta") {
    q.add({"query", "channel"}, "must be \"stable\" or \"beta\"", "value_error.const");
  }
  if (!q.empty()) return problems_reply(q);
  // No newer version is ever offered here.
  return Reply::empty(204);
}

// ---- tracking records ------------------------------------------------------------

// Every handler below authenticates first, so that an expired token is
// answered 401 whatever the body holds: the agent's refresh depends on it.

Reply Api::create_session() {
  // Order: authenticate, request id, body, shape, time order, replay, task, insert. Each step's
  // failure is answered before the next runs.
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto rid = request_id(req_);
  if (!rid) return rid.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"started_at", T::Time},
                {"ended_at", T::Time, false},
                {"task_id", T::Uuid, false},
                {"device_id", T::String, false, false, {}, 0, 128},
                {"source_device", T::String, false, false, {}, 0, 100}},
               p);
  if (!p.empty()) return problems_reply(p);
  const auto end_text = json::get_string(*body, "ended_at");
  // Dereferencing the parsed times relies on check_object having accepted both as T::Time. Equal
  // start and end times are allowed.
  if (end_text && *time::parse_rfc3339(*end_text) <
                      *time::parse_rfc3339((*body)["started_at"].get<std::string>())) {
    p.add({"ended_at"}, "must not be before started_at", "value_error.datetime");
    return problems_reply(p);
  }
  // The fingerprint is the digest of the compact body; replay compares it against the one stored
  // with the request id.
  const std::string fingerprint = sha256_hex(json::compact(*body));
  // Replay comes before the task check and the insert, so a repeated request returns the first
  // answer without writing again.
  if (auto r = replay(*who, "sessions", *rid, fingerprint)) return *r;
  const auto task = json::get_string(*body, "task_id");
  if (task && s_.cat.task(who->workspace->id, *task) == nullptr) {
    return error_reply(404, "task_not_found", "Task not found.");
  }
  SessionRow row;
  // Session ids are made here, never taken from the client.
  row.id = uuid::v4();
  row.workspace_id = who->workspace->id;
  row.user_id = who->account->id;
  row.task_id = task;
  row.started_at = (*body)["started_at"].get<std::string>();
  row.ended_at = end_text;
  row.device_id = json::get_string(*body, "device_id");
  row.source_device = json::get_string(*body, "source_device");
  row.request_id = *rid;
  row.created_at = now_text();
  // The answer is built once, so the stored replay body and the sent body are the same string.
  const std::string answer = json::compact(session_json(row));
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  if (auto r = s_.db.insert_session(row); !r) return storage_failed(r.error());
  // The session row and its stored answer share the transaction, so a retry never finds a session
  // without its answer or the reverse.
  if (auto r = remember(*who, "sessions", *rid, fingerprint, 201, answer); !r) return r.error();
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(201, answer);
}

Reply Api::stop_session(std::string_view segment) {
  // The id is decoded before use, so "a%2Fb" names session "a/b". The decoded id is used both in
  // the scope and in the lookup.
  const std::string id = percent_decode(segment);
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto rid = request_id(req_);
  if (!rid) return rid.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(), {{"ended_at", T::Time}}, p);
  if (!p.empty()) return problems_reply(p);
  // The scope includes the session id, so one request id may stop different sessions without
  // counting as reused.
  const std::string scope = "stop " + id;
  const std::string fingerprint = sha256_hex(json::compact(*body));
  // Replay precedes the already-stopped check, so resending the same stop gets the stored 200
  // instead of 409.
  if (auto r = replay(*who, scope, *rid, fingerprint)) return *r;
  auto session = own_session(*who, id);
  if (!session) return session.error();
  if (session->ended_at) {
    return error_reply(409, "session_already_stopped", "This session has already been stopped.");
  }
  const std::string ended = (*body)["ended_at"].get<std::string>();
  // Equal times are allowed; only an end before the session's stored start is refused.
  if (*time::parse_rfc3339(ended) < *time::parse_rfc3339(session->started_at)) {
    p.add({"ended_at"}, "must not be before the session's start", "value_error.datetime");
    return problems_reply(p);
  }
  session->ended_at = ended;
  const std::string answer = json::compact(session_json(*session));
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  // The request id is passed to the stored session update along with the end time.
  if (auto r = s_.db.stop_session(id, ended, *rid); !r) return storage_failed(r.error());
  if (auto r = remember(*who, scope, *rid, fingerprint, 200, answer); !r) return r.error();
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(200, answer);
}

// Serves all batched kinds. The body needs 1 to 500 items and a non-empty session_id. Every item
// is checked before anything is stored, so one bad item refuses the whole batch with every problem
// listed.
Reply Api::batch(const BatchKind& kind) {
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto rid = request_id(req_);
  if (!rid) return rid.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(
      *body, json::Value::array(),
      {{"items", T::Array, true, false, {}, 1, 500}, {"session_id", T::String, true, false, {}, 1}},
      p);
  if (!p.empty()) return problems_reply(p);
  const json::Value& items = (*body)["items"];
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t before = p.size();
    check_batch_item(kind.kind, items[i], {"items", i}, p);
    // An item that failed its shape check skips the time and task checks, which would otherwise
    // read fields that may be missing or malformed.
    if (p.size() != before) continue;
    const UtcTime start = *time::parse_rfc3339(items[i][kind.start].get<std::string>());
    const UtcTime end = *time::parse_rfc3339(items[i][kind.end].get<std::string>());
    // Time logs need start < end; the other kinds need only end >= start. A time log with equal
    // start and end fails, but an idle event with equal times passes.
    if (kind.strictly_before ? !(start < end) : end < start) {
      p.add({"items", i, kind.end},
            kind.strictly_before ? "must be after " + std::string(kind.start)
                                 : "must not be before " + std::string(kind.start),
            "value_error.datetime");
    }
    const auto task = json::get_string(items[i], "task_id");
    if (task && s_.cat.task(who->workspace->id, *task) == nullptr) {
      p.add({"items", i, "task_id"}, "is not a task of this workspace", "value_error.task");
    }
  }
  if (!p.empty()) return problems_reply(p);
  // Each record kind has its own idempotency space, so one request id can be used once per kind.
  const std::string scope(kind.kind);
  const std::string fingerprint = sha256_hex(json::compact(*body));
  // Replay runs after item validation, so an invalid body is answered 422 even when its request id
  // was used before.
  if (auto r = replay(*who, scope, *rid, fingerprint)) return *r;
  const std::string session_id = (*body)["session_id"].get<std::string>();
  auto session = own_session(*who, session_id);
  if (!session) return session.error();
  const std::string at = now_text();
  json::Ordered answer;
  // Every item is stored, so the accepted count is always the full item count.
  answer["accepted"] = items.size();
  answer["session_id"] = session_id;
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  // All rows of one batch share the request id, the session and one creation time.
  for (const auto& item : items) {
    RecordRow row{
        0, std::string(kind.kind), who->workspace->id, who->account->id, session_id, *rid, item,
        at};
    if (auto r = s_.db.insert_record(row); !r) return storage_failed(r.error());
  }
  if (auto r = remember(*who, scope, *rid, fingerprint, 201, json_text(answer)); !r)
    return r.error();
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(201, json_text(answer));
}

// Stores the whole validated body as one comment record. body must be 1 to 10000 characters, and
// session_id must name one of the caller's own sessions.
Reply Api::comment() {
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto rid = request_id(req_);
  if (!rid) return rid.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"body", T::String, true, false, {}, 1, 10000},
                {"task_id", T::Uuid, false},
                {"session_id", T::String, true, false, {}, 1}},
               p);
  if (!p.empty()) return problems_reply(p);
  const std::string fingerprint = sha256_hex(json::compact(*body));
  // As with the other record kinds, replay runs before the session and task checks.
  if (auto r = replay(*who, "comments", *rid, fingerprint)) return *r;
  const std::string session_id = (*body)["session_id"].get<std::string>();
  auto session = own_session(*who, session_id);
  if (!session) return session.error();
  const auto task = json::get_string(*body, "task_id");
  if (task && s_.cat.task(who->workspace->id, *task) == nullptr) {
    return error_reply(404, "task_not_found", "Task not found.");
  }
  json::Ordered answer;
  // The answer's id is a fresh UUID made for the answer; it is stored with the replay answer.
  answer["id"] = uuid::v4();
  answer["session_id"] = session_id;
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  RecordRow row{0,    "comment", who->workspace->id, who->account->id, session_id,
                *rid, *body,     now_text()};
  if (auto r = s_.db.insert_record(row); !r) return storage_failed(r.error());
  if (auto r = remember(*who, "comments", *rid, fingerprint, 201, json_text(answer)); !r) {
    return r.error();
  }
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(201, json_text(answer));
}

// 20 MiB is 20,971,520 bytes. The upload must be multipart with exactly the fields session_id,
// captured_at and file, each given once.
Reply Api::screenshot() {
  constexpr size_t kMaxImage = 20 * 1024 * 1024;
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto rid = request_id(req_);
  if (!rid) return rid.error();
  if (!is_media_type(req_, "multipart/form-data")) {
    return error_reply(415, "unsupported_media_type", "The body must be multipart/form-data.");
  }
  auto parts = httpd::parse_multipart(req_.header("Content-Type").value_or(""), req_.body);
  if (!parts) return error_reply(400, "invalid_multipart", parts.error());
  Problems p;
  const httpd::FormPart* session_part = nullptr;
  const httpd::FormPart* captured_part = nullptr;
  const httpd::FormPart* file_part = nullptr;
  for (const auto& part : *parts) {
    // slot points at whichever of the three part pointers this name fills; an unknown name leaves
    // it null.
    const httpd::FormPart** slot = part.name == "session_id"    ? &session_part
                                   : part.name == "captured_at" ? &captured_part
                                   : part.name == "file"        ? &file_part
                                                                : nullptr;
    if (slot == nullptr) {
      p.add({part.name}, "extra fields not permitted", "value_error.extra");
    } else if (*slot != nullptr) {
      p.add({part.name}, "is given more than once", "value_error.duplicate");
    } else {
      *slot = &part;
    }
  }
  if (session_part == nullptr) p.add({"session_id"}, "field required", "value_error.missing");
  if (captured_part == nullptr) p.add({"captured_at"}, "field required", "value_error.missing");
  if (file_part == nullptr) p.add({"file"}, "field required", "value_error.missing");
  // captured_at is only parsed here; it is stored as the text that was sent.
  if (captured_part != nullptr && !time::parse_rfc3339(captured_part->data)) {
    p.add({"captured_at"}, "must be an RFC 3339 date-time", "value_error.datetime");
  }
  if (file_part != nullptr) {
    const std::string& data = file_part->data;
    if (!file_part->filename || file_part->filename->empty()) {
      p.add({"file"}, "must carry a file name", "value_error.file");
    }
    // Content type first, then the first three and last two bytes against the JPEG markers (data
    // under 4 bytes fails first, keeping both compares in range), and the size limit last.
    if (text::ascii_lower(file_part->content_type) != "image/jpeg") {
      p.add({"file"}, "must be image/jpeg", "value_error.file");
    } else if (data.size() < 4 || data.compare(0, 3, "\xFF\xD8\xFF") != 0 ||
               data.compare(data.size() - 2, 2, "\xFF\xD9") != 0) {
      p.add({"file"}, "is not a JPEG image", "value_error.file");
    } else if (data.size() > kMaxImage) {
      p.add({"file"}, "is larger than 20 MiB", "value_error.file");
    }
  }
  if (!p.empty()) return problems_reply(p);
  // The file enters the fingerprint as its own digest. Newlines separate the three fields, so
  // shifting text between session_id and captured_at changes the result.
  const std::string fingerprint = sha256_hex(session_part->data + "\n" + captured_part->data +
                                             "\n" + sha256_hex(file_part->data));
  if (auto r = replay(*who, "screenshots", *rid, fingerprint)) return *r;
  auto session = own_session(*who, session_part->data);
  if (!session) return session.error();
  // A missing or empty filename was answered 422 above, so *file_part->filename has a value here.
  ScreenshotRow row{uuid::v4(),
                    who->workspace->id,
                    who->account->id,
                    session_part->data,
                    captured_part->data,
                    *rid,
                    *file_part->filename,
                    static_cast<int64_t>(file_part->data.size()),
                    now_text()};
  json::Ordered answer;
  answer["id"] = row.id;
  answer["session_id"] = row.session_id;
  answer["captured_at"] = row.captured_at;
  answer["size"] = row.size;
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  // The image bytes are passed to the database with the row, so screenshots are kept in the
  // service's SQLite file.
  if (auto r = s_.db.insert_screenshot(row, file_part->data); !r) return storage_failed(r.error());
  if (auto r = remember(*who, "screenshots", *rid, fingerprint, 201, json_text(answer)); !r) {
    return r.error();
  }
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  return Reply::json(201, json_text(answer));
}

// Takes no request id and no idempotency record, so a resent batch is stored again. Answers 202
// with the count of accepted events.
Reply Api::security_events() {
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(), {{"items", T::Array, true, false, {}, 1, 100}}, p);
  if (!p.empty()) return problems_reply(p);
  const json::Value& items = (*body)["items"];
  for (size_t i = 0; i < items.size(); ++i) {
    const json::Value loc = {"items", i};
    const size_t before = p.size();
    check_object(items[i], loc,
                 {{"kind",
                   T::Choice,
                   true,
                   false,
                   {"key_flood", "mouse_jiggler", "clock_drift", "blocked_process"}},
                  {"occurred_at", T::Time},
                  {"detail", T::Object}},
                 p);
    // An item with shape problems skips its detail check, because kind or detail may be missing or
    // of the wrong type.
    if (p.size() != before) continue;
    const std::string kind = items[i]["kind"].get<std::string>();
    const json::Value& detail = items[i]["detail"];
    const json::Value dloc = {"items", i, "detail"};
    if (kind == "key_flood") {
      // key_flood lists no detail fields.
      check_object(detail, dloc, {}, p);
    } else if (kind == "mouse_jiggler") {
      check_object(detail, dloc, {{"window_sec", T::Count}, {"box_px", T::Count}}, p);
    } else if (kind == "clock_drift") {
      check_object(detail, dloc, {{"drift_sec", T::Integer}}, p);
    } else {
      check_object(detail, dloc, {{"process", T::String, true, false, {}, 1}}, p);
    }
  }
  if (!p.empty()) return problems_reply(p);
  auto tx = s_.db.begin();
  if (!tx) return storage_failed(tx.error());
  const std::string at = now_text();
  for (const auto& item : items) {
    RecordRow row{
        0, "security_event", who->workspace->id, who->account->id, std::nullopt, std::nullopt, item,
        at};
    if (auto r = s_.db.insert_record(row); !r) return storage_failed(r.error());
  }
  if (auto r = tx->commit(); !r) return storage_failed(r.error());
  json::Ordered answer;
  answer["accepted"] = items.size();
  return Reply::json(202, json_text(answer));
}

// No request id or idempotency: every heartbeat is stored as its own record.
Reply Api::heartbeat() {
  std::lock_guard lock(s_.mutex);
  auto who = authenticate();
  if (!who) return who.error();
  auto body = json_body(req_);
  if (!body) return body.error();
  Problems p;
  check_object(*body, json::Value::array(),
               {{"state", T::Choice, true, false, {"active", "idle"}},
                {"app_name", T::String, true, true},
                {"url", T::String, true, true},
                {"window_title", T::String, true, true},
                {"task_title", T::String, true, true},
                {"activity_score", T::Score, true, true}},
               p);
  // Every field except state may be null.
  if (!p.empty()) return problems_reply(p);
  RecordRow row{
      0,     "heartbeat", who->workspace->id, who->account->id, std::nullopt, std::nullopt,
      *body, now_text()};
  if (auto r = s_.db.insert_record(row); !r) return storage_failed(r.error());
  // The capture_next flag is read and reset under the Impl mutex, so exactly one heartbeat sees
  // capture_now true per time the flag is set.
  const bool capture = std::exchange(s_.capture_next, false);
  return Reply::json(200, capture ? R"({"capture_now":true})" : R"({"capture_now":false})");
}

}  // namespace

// A new Api per request; its references live only for this call.
Reply DevService::Impl::serve_api(const Request& req, std::string_view path) {
  return Api(*this, req).serve(path);
}

}  // namespace tlw::devsvc
