// The service's life cycle, its control endpoints under "/_dev/", the
// Microsoft authorization stand-in and the screenshot images.

#include <sodium.h>

#include <cstdio>

#include "base/text.hpp"
#include "base/time.hpp"
#include "tools/dev-service/impl.hpp"

namespace tlw::devsvc {
namespace {

// The policy used when the database stores none, or stores text that is not a JSON object. The
// nested "policies" object holds per-feature switches, next to top-level intervals in seconds.
json::Value default_policy() {
  return {{"work_mode", "task_based"},
          {"tasks_enabled", true},
          {"refresh_after_sec", 300},
          {"screenshot_interval_sec", 600},
          {"idle_threshold_sec", 300},
          {"timezone", nullptr},
          {"policies",
           {{"tracking_mode", "task_required"},
            {"capture_window_titles", true},
            {"capture_urls", true},
            {"anticheat_action", "detect"},
            {"blocked_processes", json::Value::array()},
            {"relaunch_after_quit_minutes", 60},
            {"start_on_os_login", false},
            {"allow_user_pause", true},
            {"background_time_billable", false},
            {"capture_app_usage", true},
            {"capture_screenshots", true},
            {"live_status_enabled", true}}}};
}

// Turns an absent optional into JSON null instead of an empty string, so readers of the dump can
// tell the two apart.
json::Value or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

// Falls back to the raw id when the catalogue has no such account, so rows from unknown users
// still show an identifier.
std::string email_of(const Catalogue& cat, const std::string& user_id) {
  const Account* a = cat.account(user_id);
  return a != nullptr ? a->email : user_id;
}

// Same fallback for workspaces: the slug when known, otherwise the id unchanged.
std::string slug_of(const Catalogue& cat, const std::string& workspace_id) {
  const Workspace* w = cat.workspace(workspace_id);
  return w != nullptr ? w->slug : workspace_id;
}

// no-store keeps browsers from caching pages whose content depends on a short-lived sign-in flow.
Reply html(int status, std::string body) {
  return Reply::text(status, std::move(body), "text/html; charset=utf-8")
      .with_header("Cache-Control", "no-store");
}

// Appends "?key=value" or "&key=value" to an address; the value is form-encoded.
std::string with_query(std::string url, std::string_view key, std::string_view value) {
  // Picks the separator by whether a '?' is already present. For example, with_query("x?a=1", "b",
  // "c") gives "x?a=1&b=c". The key is appended unencoded.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += key;
  url += '=';
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    // Unreserved characters pass through unchanged. Every other byte, including spaces and UTF-8
    // bytes, becomes %XX in upper-case hex, so "a@b" is written as "a%40b".
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      url.push_back(static_cast<char>(c));
    } else {
      url.push_back('%');
      // The high four bits of the byte, then the low four, each looked up in the hex table.
      url.push_back(hex[c >> 4]);
      url.push_back(hex[c & 15]);
    }
  }
  return url;
}

// An empty 302 marked no-store, so the browser follows it and does not cache the answer.
Reply redirect(const std::string& location) {
  return Reply::empty(302)
      .with_header("Location", location)
      .with_header("Cache-Control", "no-store");
}

// Stylesheet inlined into every page built by serve_microsoft_page, so the pages need no other
// request.
constexpr std::string_view kPageStyle = R"css(
  body { margin: 0; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif;
         background: #f3f2f1; color: #1b1b1b; }
  main { max-width: 440px; margin: 8vh auto; background: #fff; padding: 32px 36px;
         box-shadow: 0 2px 6px rgba(0,0,0,.2); }
  .brand { font-weight: 600; color: #5e5e5e; margin-bottom: 20px; }
  h1 { font-size: 24px; font-weight: 600; margin: 0 0 8px; }
  p { color: #4a4a4a; }
  a.account { display: block; padding: 12px 14px; margin: 10px 0; border: 1px solid #c8c6c4;
              color: inherit; text-decoration: none; }
  a.account:hover { background: #f3f2f1; }
  a.account small { display: block; color: #605e5c; }
  a.cancel { color: #0067b8; }
  .note { font-size: 12px; color: #8a8886; margin-top: 24px; }
)css";

}  // namespace

// ---- life cycle --------------------------------------------------------------

DevService::DevService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destruction stops the service, so a DevService that goes out of scope also shuts down its
// server.
DevService::~DevService() { stop(); }

// The order of steps matters. libsodium is initialised before anything can draw secrets, the
// database is opened before Impl takes ownership of it, and the policy is settled before the
// server starts taking requests. Each failure returns a message instead of a partly started
// service.
Result<std::unique_ptr<DevService>, std::string> DevService::start(Options options) {
  if (sodium_init() < 0) return err(std::string("cannot initialise libsodium"));
  if (options.password.empty()) return err(std::string("the demo password must not be empty"));
  auto db = Db::open(options.db_path);
  if (!db) return err("cannot open " + options.db_path + ": " + db.error().message);
  auto impl = std::make_unique<Impl>(std::move(options), std::move(*db));
  {
    std::lock_guard lock(impl->mutex);
    // A read error aborts start. A missing setting falls back to the default, and so does a stored
    // value that does not parse or is not an object.
    auto stored = impl->db.setting("policy");
    if (!stored) return err("cannot read the policy: " + stored.error().message);
    impl->policy = default_policy();
    if (*stored) {
      if (auto v = json::parse(**stored); v && v->is_object()) impl->policy = *v;
    }
    // An always_on option overrides the stored mode. Otherwise a database without a policy gets
    // the default written, so later starts read it back.
    if (impl->opts.always_on) {
      impl->set_always_on(*impl->opts.always_on);
    } else if (!*stored) {
      impl->save_policy();
    }
  }
  // A failure to start the server ends start with the server's own message.
  auto port = impl->server.start(impl->opts.port);
  if (!port) return err(port.error());
  return std::unique_ptr<DevService>(new DevService(std::move(impl)));
}

// Returns at once when impl_ is empty. Otherwise it shuts down the fault machinery first and then
// stops the server.
void DevService::stop() {
  if (!impl_) return;
  impl_->faults.shutdown();
  impl_->server.stop();
}

uint16_t DevService::port() const { return impl_->server.port(); }
std::string DevService::root_url() const { return impl_->root_url(); }
std::string DevService::api_base_url() const { return impl_->api_base_url(); }

// ---- control ---------------------------------------------------------------------

namespace {

// One stored record as JSON. User and workspace ids become the e-mail and slug when the catalogue
// knows them, missing ids become null, and the payload passes through unchanged.
json::Value record_json(const Catalogue& cat, const RecordRow& r) {
  return {{"record_id", r.id},
          {"user", email_of(cat, r.user_id)},
          {"workspace", slug_of(cat, r.workspace_id)},
          {"session_id", or_null(r.session_id)},
          {"request_id", or_null(r.request_id)},
          {"received_at", r.received_at},
          {"payload", r.payload}};
}

// The record kinds by their key in the read-back document.
constexpr std::pair<std::string_view, std::string_view> kRecordKeys[] = {
    {"time_logs", "time_log"},         {"idle_events", "idle_event"},
    {"activity_logs", "activity_log"}, {"app_usage", "app_usage"},
    {"comments", "comment"},           {"security_events", "security_event"},
    {"heartbeats", "heartbeat"},
};

}  // namespace

// Dispatches a control request on its method and its path relative to the control prefix. Any
// combination not matched below falls through to a 404 in the API's error shape. Endpoints that
// touch the database, the policy or the capture flag take the service mutex; the fault endpoints
// call faults without taking it.
Reply DevService::Impl::serve_control(const Request& req, std::string_view path) {
  const bool get = req.method == "GET";
  const bool post = req.method == "POST";
  const bool del = req.method == "DELETE";
  // A body, when one is given, must be a JSON object.
  json::Value body = json::Value::object();
  // An empty or whitespace-only POST body counts as an empty object, so parameterless POST
  // endpoints need no body at all.
  if (post && !text::trim(req.body).empty()) {
    auto v = parse_body(req.body);
    if (!v || !v->is_object()) {
      return error_reply(400, "invalid_json", "The body must be a JSON object.");
    }
    body = std::move(*v);
  }

  // Dumps everything the service has stored: sessions, one array per record kind, and screenshot
  // metadata. Any storage error aborts the whole reply.
  if (get && path == "records") {
    std::lock_guard lock(mutex);
    json::Value out = json::Value::object();
    auto sessions = db.sessions(100000);
    if (!sessions) return storage_failed(sessions.error());
    json::Value list = json::Value::array();
    // Walks from the back, so sessions come out in the reverse of the order db.sessions returns
    // them.
    for (auto it = sessions->rbegin(); it != sessions->rend(); ++it) {
      list.push_back({{"id", it->id},
                      {"user", email_of(cat, it->user_id)},
                      {"workspace", slug_of(cat, it->workspace_id)},
                      {"task_id", or_null(it->task_id)},
                      {"started_at", it->started_at},
                      {"ended_at", or_null(it->ended_at)},
                      {"device_id", or_null(it->device_id)},
                      {"source_device", or_null(it->source_device)},
                      {"request_id", it->request_id},
                      {"stop_request_id", or_null(it->stop_request_id)},
                      {"created_at", it->created_at}});
    }
    out["sessions"] = std::move(list);
    // One array per record kind, keyed by its plural name; rows of kind "idle_event" go under
    // "idle_events", for example.
    for (const auto& [key, kind] : kRecordKeys) {
      auto rows = db.records(kind);
      if (!rows) return storage_failed(rows.error());
      json::Value items = json::Value::array();
      for (const auto& r : *rows) items.push_back(record_json(cat, r));
      out[std::string(key)] = std::move(items);
    }
    auto shots = db.screenshots();
    if (!shots) return storage_failed(shots.error());
    json::Value images = json::Value::array();
    // Each image carries a URL under root_url()/screenshots/<id>.jpg that points at its bytes.
    for (const auto& sh : *shots) {
      images.push_back({{"id", sh.id},
                        {"user", email_of(cat, sh.user_id)},
                        {"workspace", slug_of(cat, sh.workspace_id)},
                        {"session_id", sh.session_id},
                        {"captured_at", sh.captured_at},
                        {"request_id", sh.request_id},
                        {"file_name", sh.file_name},
                        {"size", sh.size},
                        {"received_at", sh.received_at},
                        {"url", root_url() + "screenshots/" + sh.id + ".jpg"}});
    }
    out["screenshots"] = std::move(images);
    return Reply::json_value(200, out);
  }
  // The logged API requests with the fault applied to each one, if any; up to 100000 rows are
  // asked for.
  if (get && path == "requests") {
    std::lock_guard lock(mutex);
    auto rows = db.requests(100000);
    if (!rows) return storage_failed(rows.error());
    json::Value out = json::Value::array();
    for (const auto& r : *rows) {
      out.push_back({{"seq", r.seq},
                     {"at", r.at},
                     {"method", r.method},
                     {"path", r.path},
                     {"status", r.status},
                     {"request_id", or_null(r.request_id)},
                     {"fault", or_null(r.fault)}});
    }
    return Reply::json_value(200, out);
  }
  // GET lists the rules and DELETE clears all of them. POST adds one rule from the body and
  // answers its id with 201, or 422 with the reason when the rule is rejected. Any other method
  // falls through to the later checks and ends in 404.
  if (path == "faults") {
    if (get) return Reply::json_value(200, faults.rules());
    if (del) {
      faults.clear();
      return Reply::empty(204);
    }
    if (post) {
      auto id = faults.add(body);
      if (!id) return error_reply(422, "invalid_fault", id.error());
      return Reply::json_value(201, {{"id", *id}});
    }
  }
  // DELETE faults/<n> removes one rule. A non-numeric id makes stoll throw, and catching it gives
  // the same 404 as an unknown id.
  if (del && path.substr(0, 7) == "faults/") {
    try {
      if (faults.remove(std::stoll(std::string(path.substr(7))))) return Reply::empty(204);
    } catch (const std::exception&) {
    }
    return error_reply(404, "not_found", "No such fault.");
  }
  // Lists the requests that fault rules are currently holding.
  if (get && path == "held") return Reply::json_value(200, faults.held());
  // Takes the id from the body's "id" field and answers whatever faults.release returns for it
  // under "released".
  if (post && path == "release") {
    const auto id = json::get_i64(body, "id");
    return Reply::json_value(200, {{"released", faults.release(id)}});
  }
  // POST merges the body into the current policy, resets it to an empty object if the result is
  // not an object, and saves it. Both methods answer the policy as it now stands.
  if (path == "policy" && (get || post)) {
    std::lock_guard lock(mutex);
    if (post) {
      policy.merge_patch(body);
      if (!policy.is_object()) policy = json::Value::object();
      save_policy();
    }
    return Reply::json_value(200, policy);
  }
  // One handler for both paths: always-on is set for the first, task-required for the second.
  if (post && (path == "policy/always-on" || path == "policy/task-required")) {
    std::lock_guard lock(mutex);
    set_always_on(path == "policy/always-on");
    return Reply::json_value(200, policy);
  }
  // Expires access tokens as of the current time and answers the count the database reports.
  if (post && path == "tokens/expire") {
    std::lock_guard lock(mutex);
    auto n = db.expire_access_tokens(now_secs());
    if (!n) return storage_failed(n.error());
    return Reply::json_value(200, {{"expired", *n}});
  }
  // Revokes every stored token and answers the count the database reports.
  if (post && path == "tokens/revoke") {
    std::lock_guard lock(mutex);
    auto n = db.revoke_all_tokens();
    if (!n) return storage_failed(n.error());
    return Reply::json_value(200, {{"revoked", *n}});
  }
  // Sets a one-shot flag under the mutex; the reply only confirms that the flag is set.
  if (post && path == "capture") {
    std::lock_guard lock(mutex);
    capture_next = true;
    return Reply::json_value(200, {{"capture_now", true}});
  }
  // Describes the demo setup: the two base URLs, the two sign-in accounts with their workspace
  // slugs, and the current tracking mode.
  if (get && path == "info") {
    std::lock_guard lock(mutex);
    json::Value accounts = json::Value::array();
    for (std::string_view email : {kPlainEmail, kChooserEmail}) {
      const Account* a = cat.account_by_email(email);
      json::Value ws = json::Value::array();
      for (const auto& id : a->workspace_ids) ws.push_back(slug_of(cat, id));
      accounts.push_back({{"email", a->email}, {"workspaces", ws}});
    }
    return Reply::json_value(200, {{"api_base_url", api_base_url()},
                                   {"summary_url", root_url()},
                                   {"accounts", accounts},
                                   {"tracking_mode", always_on() ? "always_on" : "task_required"}});
  }
  // Same body shape as the API's own 404, so clients parse both alike.
  return Reply::json(404, R"({"detail":"Not Found"})");
}

// ---- pages ---------------------------------------------------------------------------

Reply DevService::Impl::serve_screenshot(std::string_view id) {
  // Three outcomes: storage_failed for a read error, a 404 when no screenshot has this id, and the
  // raw JPEG bytes otherwise.
  std::lock_guard lock(mutex);
  auto bytes = db.screenshot_bytes(id);
  if (!bytes) return storage_failed(bytes.error());
  if (!*bytes) return Reply::json(404, R"({"detail":"Not Found"})");
  return Reply::text(200, std::move(**bytes), "image/jpeg");
}

// Serves the authorization page for one pending flow, named by the "request" query parameter.
// Depending on the query it ends the flow as expired or cancelled, issues a code for the chosen
// account, or shows the account picker. Only the picker and the error pages stay on this site;
// every other outcome redirects to the flow's redirect_uri.
Reply DevService::Impl::serve_microsoft_page(const Request& req) {
  const std::string flow_id = req.query_param("request").value_or("");
  std::lock_guard lock(mutex);
  const auto flow = ms_flows.find(flow_id);
  // Wraps the inner HTML in a full page carrying the shared stylesheet and the given title.
  const auto page = [](std::string_view title, const std::string& inner) {
    return "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>" +
           std::string(title) + "</title><style>" + std::string(kPageStyle) +
           "</style></head><body><main><div class=\"brand\">Microsoft (development "
           "stand-in)</div>" +
           inner + "</main></body></html>";
  };
  // With no flow there is no redirect_uri to return to, so the answer is a 404 page.
  if (flow == ms_flows.end()) {
    return html(404, page("Sign-in request not found",
                          "<h1>This sign-in request is unknown</h1><p>It has expired or was "
                          "already used. Start Microsoft sign-in again from the desktop app.</p>"));
  }
  // Copied before the erases below, because erasing the flow would leave a reference into it
  // dangling.
  const std::string redirect_uri = flow->second.redirect_uri;
  // Expiry is checked before cancel or account selection, so an expired flow is dropped and always
  // answers error=expired.
  if (flow->second.expires <= std::chrono::steady_clock::now()) {
    ms_flows.erase(flow);
    return redirect(with_query(redirect_uri, "error", "expired"));
  }
  if (req.query_param("cancel")) {
    ms_flows.erase(flow);
    return redirect(with_query(redirect_uri, "error", "cancelled"));
  }
  // The new code records the flow, the account id and an expiry kMsCodeLife from now. The client
  // receives it as the "code" parameter on its redirect_uri.
  if (const auto email = req.query_param("account")) {
    const Account* a = cat.account_by_email(*email);
    if (a == nullptr) return html(400, page("Unknown account", "<h1>Unknown account</h1>"));
    const std::string code = new_secret();
    ms_codes[code] = MsCode{flow_id, a->id, std::chrono::steady_clock::now() + kMsCodeLife};
    return redirect(with_query(redirect_uri, "code", code));
  }
  // Picker links point back at this page with "request" plus either "account" or "cancel" added,
  // so the next load takes one of the branches above.
  const std::string self = root_url() + "microsoft/authorize";
  std::string inner = "<h1>Pick an account</h1><p>to continue to Tallyweave</p>";
  for (std::string_view email : {kPlainEmail, kChooserEmail}) {
    const Account* a = cat.account_by_email(email);
    std::string workspaces;
    for (const auto& id : a->workspace_ids) {
      if (!workspaces.empty()) workspaces += ", ";
      workspaces += cat.workspace(id)->name;
    }
    // Every inserted value is HTML-escaped, the built URL included, because names and e-mails land
    // in both attributes and text.
    inner += "<a class=\"account\" href=\"" +
             html_escape(with_query(with_query(self, "request", flow_id), "account", a->email)) +
             "\">" + html_escape(a->name) + "<small>" + html_escape(a->email) + " &middot; " +
             html_escape(workspaces) + "</small></a>";
  }
  inner += "<p><a class=\"cancel\" href=\"" +
           html_escape(with_query(with_query(self, "request", flow_id), "cancel", "1")) +
           "\">Cancel</a></p><p class=\"note\">This page stands in for Microsoft's sign-in on "
           "the Tallyweave development service. Choosing an account returns to the desktop "
           "app.</p>";
  // The account picker is the only outcome answered with 200.
  return html(200, page("Sign in to your account", inner));
}

}  // namespace tlw::devsvc
