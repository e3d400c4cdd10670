#include "account/service.hpp"

#include <sys/random.h>

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <span>
#include <nlohmann/json.hpp>

#include "account/address.hpp"
#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/diagnostics.hpp"
#include "base/panic.hpp"
#include "base/sha256.hpp"
#include "dispatch/dispatch.hpp"
#include "signature.hpp"

namespace bv::account {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::size_t kMaxPendingCodes = 16;
constexpr std::size_t kMaxSessions = 20;
constexpr std::size_t kMaxDevices = 50;
constexpr std::size_t kMaxConsents = 200;
constexpr std::size_t kMaxTokenChars = 200;
constexpr std::size_t kMaxCodeChars = 128;
constexpr std::size_t kMaxSignatureChars = 512;
constexpr std::size_t kMaxKeyChars = 1024;
constexpr std::size_t kMaxFieldChars = 512;
// Letters and digits that cannot be misread for one another.
constexpr std::string_view kUserCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

constexpr std::string_view kDeniedText = "This sign-in was not approved.";
constexpr std::string_view kExpiredText = "This code expired. Get a new one to try again.";
constexpr std::string_view kStoreResetText =
    "The account kept on this computer couldn't be read, so it was set aside and a new one was started. "
    "Get a new code to sign in.";
constexpr std::string_view kNotAvailableText =
    "This needs a Brisvander account online. The account on this computer doesn't offer it.";

// Services that only a remote account can give, by path prefix: answered at
// once as not available so each page takes its own fallback.
constexpr std::string_view kRemoteOnly[] = {
    "/knowledge",  "/transcript-repair", "/live",     "/prep",        "/session-files", "/practice",
    "/questions",  "/question-check",    "/screenshots", "/cloud-reading", "/ocr",        "/answers",
    "/realtime/ws", "/interviews",       "/debriefs", "/prompts",     "/exports",
};

// From the operating system's random source.
void fill_random(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) bv::panic("the system's random source failed");
    got += static_cast<std::size_t>(n);
  }
}

std::string random_token(std::string_view prefix) {
  std::uint8_t raw[32];
  fill_random(raw);
  return std::string(prefix) + base64url_encode(raw);
}

std::string random_id(std::string_view prefix) {
  std::uint8_t raw[12];
  fill_random(raw);
  return std::string(prefix) + to_hex(raw);
}

std::string random_user_code() {
  std::uint8_t raw[8];
  fill_random(raw);
  std::string code;
  for (auto b : raw) code += kUserCodeAlphabet[b % kUserCodeAlphabet.size()];
  return code;
}

// "ABCD-EFGH", "abcdefgh" and " abcd efgh " are one code; anything else none.
std::optional<std::string> normal_user_code(std::string_view text) {
  if (text.size() > 32) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c == '-' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (kUserCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    out += c;
  }
  if (out.size() != 8) return std::nullopt;
  return out;
}

std::string shown_user_code(std::string_view code) {
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string iso_time(WallTime t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::int64_t unix_seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

RouteResponse json_response(int status, const Json& body) {
  RouteResponse r;
  r.status = status;
  r.body = body.dump();
  return r;
}

RouteResponse error_response(int status, std::string_view code, std::string_view message, Json extra = Json::object()) {
  Json body = std::move(extra);
  body["error"] = Json{{"code", code}, {"message", message}};
  return json_response(status, body);
}

RouteResponse invalid_field(std::string_view key) {
  return error_response(400, "request.invalid", fmt::format("The request's {} is missing or not valid.", key));
}

// A text field of at most max characters, or nothing.
std::optional<std::string> text_field(const Json& body, std::string_view key, std::size_t max = kMaxFieldChars) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > max) return std::nullopt;
  return s;
}

std::string text_or_empty(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_array_of_objects(const Json& v) {
  if (!v.is_array()) return false;
  return std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_object(); });
}

// A store read back must have the shape it was written with; anything else
// is a damaged file.
bool well_formed_store(const Json& s) {
  if (!s.is_object() || s.value("version", 0) != 1) return false;
  for (const char* key : {"workspace", "user"}) {
    if (!s.contains(key)) return false;
    const Json& v = s.at(key);
    if (!v.is_null() && !(v.is_object() && v.contains("id") && v.at("id").is_string())) return false;
  }
  for (const char* key : {"devices", "sessions", "consents"})
    if (!s.contains(key) || !is_array_of_objects(s.at(key))) return false;
  return true;
}

Json empty_store() {
  return Json{{"version", 1},
              {"workspace", nullptr},
              {"user", nullptr},
              {"devices", Json::array()},
              {"sessions", Json::array()},
              {"consents", Json::array()}};
}

template <typename Pred>
Json* find_in(Json& list, Pred pred) {
  for (auto& e : list)
    if (pred(e)) return &e;
  return nullptr;
}

template <typename Pred>
std::size_t remove_from(Json& list, Pred pred) {
  Json kept = Json::array();
  std::size_t removed = 0;
  for (auto& e : list) {
    if (pred(e)) {
      ++removed;
    } else {
      kept.push_back(std::move(e));
    }
  }
  list = std::move(kept);
  return removed;
}

void keep_newest(Json& list, std::size_t max) {
  while (list.size() > max) list.erase(list.begin());
}

struct Code {
  bool enroll = false;
  std::string device_code;
  std::string user_code;
  std::vector<std::uint8_t> public_key;
  Json computer;  // platform, hostname, appVersion, osVersion, publicKey, keyAlg
  Instant expires{};
  WallTime created{};
  bool approved = false;  // enrollment: approved by a signed-in call
};

}  // namespace

struct BuiltInService::State {
  fs::path folder;
  fs::path file;
  Clock* clock = nullptr;
  std::string scheme;
  Json store = empty_store();
  bool reset_pending = false;
  std::optional<fs::path> set_aside;
  std::vector<Code> codes;
};

namespace {

using State = BuiltInService::State;

struct Call {
  const RouteRequest& request;
  Json body = Json::object();
  Json* session = nullptr;  // the signed-in session, when the path needs one
  std::string rest;         // what follows the path of a prefix entry
};

// Never writes a store that the next start would refuse to read.
Result<void> save_text(State& st, const Json& next, const std::string& text) {
  if (text.size() > kStoreFileLimit) return fail(fmt::format("the account store would pass {} bytes", kStoreFileLimit));
  // Within the data folder only: one deleted under the program is not made
  // again around the store.
  if (auto ec = make_dirs_within(st.folder.parent_path(), st.folder))
    return fail("cannot create folder " + st.folder.string() + ": " + ec.message());
  if (auto written = write_file_atomic(st.file, text, kPrivateFileMode); !written) return written;
  st.store = next;
  return {};
}

Result<void> save(State& st, const Json& next) { return save_text(st, next, next.dump()); }

RouteResponse store_failed(const std::string& why) {
  emit_diag("AC-02", {{"store", "write failed"}, {"error", why}});
  return error_response(500, "account.store_failed",
                        "Brisvander couldn't keep your sign-in on this computer. Free some disk space and try again.");
}

void drop_expired_codes(State& st) {
  const Instant now = st.clock->now();
  std::erase_if(st.codes, [&](const Code& c) { return c.expires <= now; });
}

Code* find_code(State& st, bool enroll, std::string_view device_code) {
  drop_expired_codes(st);
  for (auto& c : st.codes)
    if (c.enroll == enroll && c.device_code == device_code) return &c;
  return nullptr;
}

Code* find_user_code(State& st, bool enroll, std::string_view user_code) {
  drop_expired_codes(st);
  for (auto& c : st.codes)
    if (c.enroll == enroll && c.user_code == user_code) return &c;
  return nullptr;
}

Json computer_view(const Code& c) {
  return Json{{"userCode", shown_user_code(c.user_code)},
              {"hostname", text_or_empty(c.computer, "hostname")},
              {"platform", text_or_empty(c.computer, "platform")},
              {"appVersion", text_or_empty(c.computer, "appVersion")},
              {"osVersion", text_or_empty(c.computer, "osVersion")},
              {"createdAt", iso_time(c.created)}};
}

// Makes the one local workspace and user on first use.
void ensure_account(State& st, Json& next) {
  const std::string now = iso_time(st.clock->wall_now());
  if (next["workspace"].is_null())
    next["workspace"] = Json{{"id", random_id("ws_")}, {"name", "This computer"}, {"createdAt", now}};
  if (next["user"].is_null()) next["user"] = Json{{"id", random_id("usr_")}, {"name", "You"}, {"createdAt", now}};
}

// A new signed-in session; answers its tokens, keeps only their hashes.
Json new_session(State& st, Json& next) {
  const std::string access = random_token("bva_");
  const std::string refresh = random_token("bvr_");
  const WallTime now = st.clock->wall_now();
  next["sessions"].push_back(Json{{"id", random_id("ses_")},
                                  {"accessTokenHash", sha256_hex(access)},
                                  {"refreshTokenHash", sha256_hex(refresh)},
                                  {"createdAt", iso_time(now)}});
  keep_newest(next["sessions"], kMaxSessions);
  return Json{{"accessToken", access}, {"refreshToken", refresh}, {"workspaceId", next["workspace"]["id"]}};
}

// Registers (or renews) the computer of a code; answers its id and its new
// refresh token, keeping only the token's hash.
std::pair<std::string, std::string> register_device(State& st, Json& next, const Code& code) {
  const std::string token = random_token("bvd_");
  const std::string now = iso_time(st.clock->wall_now());
  const std::string key = text_or_empty(code.computer, "publicKey");
  Json* device = find_in(next["devices"], [&](const Json& d) { return text_or_empty(d, "publicKey") == key; });
  if (!device) {
    next["devices"].push_back(Json{{"id", random_id("dev_")}, {"createdAt", now}});
    device = &next["devices"].back();
  }
  for (const char* k : {"hostname", "platform", "appVersion", "osVersion", "publicKey", "keyAlg"})
    (*device)[k] = text_or_empty(code.computer, k);
  (*device)["lastSeenAt"] = now;
  (*device)["refreshTokenHash"] = sha256_hex(token);
  std::string id = (*device)["id"].get<std::string>();
  keep_newest(next["devices"], kMaxDevices);
  return {id, token};
}

// The computer's details at start; the key must be a P-256 key for ES256.
Result<Code> read_start(const Json& body, bool enroll) {
  Code c;
  c.enroll = enroll;
  for (const char* k : {"platform", "hostname", "appVersion", "osVersion"}) {
    auto v = text_field(body, k);
    c.computer[k] = v.value_or("");
  }
  auto key_alg = text_field(body, "keyAlg");
  if (!key_alg || *key_alg != "ES256") return fail("keyAlg");
  auto key = text_field(body, "publicKey", kMaxKeyChars);
  if (!key) return fail("publicKey");
  auto der = base64url_decode(*key);
  if (!der) {
    der = base64_decode(*key);
    if (!der) return fail("publicKey");
  }
  if (!detail::is_p256_public_key(*der)) return fail("publicKey");
  c.public_key = std::move(*der);
  c.computer["publicKey"] = *key;
  c.computer["keyAlg"] = *key_alg;
  return c;
}

bool signature_verifies(const Code& code, const Json& body) {
  auto signature = text_field(body, "signature", kMaxSignatureChars);
  if (!signature || signature->empty()) return false;
  auto der = base64url_decode(*signature);
  if (!der) {
    der = base64_decode(*signature);
    if (!der) return false;
  }
  return detail::verify_es256(code.public_key, code.device_code, *der);
}

RouteResponse start_code(State& st, const Call& call, bool enroll) {
  auto code = read_start(call.body, enroll);
  if (!code) return invalid_field(code.error());
  drop_expired_codes(st);
  if (st.codes.size() >= kMaxPendingCodes) st.codes.erase(st.codes.begin());
  code->device_code = random_token("");
  do {
    code->user_code = random_user_code();
  } while (find_user_code(st, enroll, code->user_code));
  code->created = st.clock->wall_now();
  code->expires = st.clock->now() + kCodeLifetime;
  const std::string shown = shown_user_code(code->user_code);
  Json answer{{"deviceCode", code->device_code},
              {"userCode", shown},
              {"verificationUriComplete", st.scheme + "://localhost/connect?code=" + shown},
              {"expiresIn", kCodeLifetime.count()},
              {"interval", kPollInterval.count()}};
  st.codes.push_back(std::move(*code));
  return json_response(200, answer);
}

// A poll answer, as an approver's refusal is: the page ends the wait with
// its own text and stops polling.
RouteResponse denied() { return json_response(200, Json{{"status", "denied"}}); }

RouteResponse expired() {
  return error_response(410, "device.enrollment_not_found", kExpiredText, Json{{"status", "expired"}});
}

// ---- handlers -----------------------------------------------------------------

RouteResponse device_start(State& st, Call& call) {
  if (st.reset_pending) {
    st.reset_pending = false;
    return error_response(409, "account.store_reset", kStoreResetText);
  }
  return start_code(st, call, false);
}

RouteResponse device_poll(State& st, Call& call) {
  auto device_code = text_field(call.body, "deviceCode", kMaxCodeChars);
  Code* code = device_code ? find_code(st, false, *device_code) : nullptr;
  if (!code) return expired();
  if (!signature_verifies(*code, call.body)) return denied();
  Json next = st.store;
  ensure_account(st, next);
  Json session = new_session(st, next);
  auto [device_id, device_token] = register_device(st, next, *code);
  if (auto saved = save(st, next); !saved) return store_failed(saved.error());
  std::erase_if(st.codes, [&](const Code& c) { return &c == code; });
  return json_response(200, Json{{"status", "completed"},
                                 {"session", session},
                                 {"deviceId", device_id},
                                 {"workspaceId", session["workspaceId"]},
                                 {"deviceRefreshToken", device_token}});
}

std::optional<std::string> code_of(const Json& body) {
  for (const char* k : {"userCode", "code"})
    if (auto v = text_field(body, k, 64))
      if (auto n = normal_user_code(*v)) return n;
  return std::nullopt;
}

RouteResponse device_pending(State& st, Call& call) {
  auto user_code = code_of(call.body);
  Code* code = user_code ? find_user_code(st, false, *user_code) : nullptr;
  if (!code) return expired();
  return json_response(200, computer_view(*code));
}

RouteResponse device_approve(State& st, Call& call) {
  auto user_code = code_of(call.body);
  Code* code = user_code ? find_user_code(st, false, *user_code) : nullptr;
  if (!code) return expired();
  code->approved = true;
  return json_response(200, Json{{"approved", true}});
}

RouteResponse refresh(State& st, Call& call) {
  auto token = text_field(call.body, "refreshToken", kMaxTokenChars);
  if (!token || token->empty()) return error_response(401, "auth.invalid_token", "Your sign-in has ended. Sign in again.");
  Json next = st.store;
  const std::string hash = sha256_hex(*token);
  Json* session = find_in(next["sessions"], [&](const Json& s) { return text_or_empty(s, "refreshTokenHash") == hash; });
  if (!session || next["workspace"].is_null())
    return error_response(401, "auth.invalid_token", "Your sign-in has ended. Sign in again.");
  const std::string access = random_token("bva_");
  (*session)["accessTokenHash"] = sha256_hex(access);
  if (auto saved = save(st, next); !saved) return store_failed(saved.error());
  return json_response(200, Json{{"accessToken", access}, {"refreshToken", *token}, {"workspaceId", next["workspace"]["id"]}});
}

RouteResponse logout(State& st, Call& call) {
  Json next = st.store;
  const std::string id = text_or_empty(*call.session, "id");
  remove_from(next["sessions"], [&](const Json& s) { return text_or_empty(s, "id") == id; });
  if (auto saved = save(st, next); !saved) return store_failed(saved.error());
  return json_response(200, Json::object());
}

RouteResponse enroll_start(State& st, Call& call) { return start_code(st, call, true); }

RouteResponse enroll_approve(State& st, Call& call) {
  auto workspace = text_field(call.body, "workspaceId", 128);
  if (!workspace || *workspace != text_or_empty(st.store["workspace"], "id"))
    return error_response(403, "workspace.forbidden", "This computer can't be connected to that workspace.");
  auto user_code = code_of(call.body);
  Code* code = user_code ? find_user_code(st, true, *user_code) : nullptr;
  if (!code) return error_response(410, "device.enrollment_not_found", "This code expired. Try again.");
  code->approved = true;
  return json_response(200, Json{{"approved", true}});
}

RouteResponse enroll_poll(State& st, Call& call) {
  auto device_code = text_field(call.body, "deviceCode", kMaxCodeChars);
  Code* code = device_code ? find_code(st, true, *device_code) : nullptr;
  if (!code) return error_response(410, "device.enrollment_not_found", "This code expired. Try again.",
                                   Json{{"status", "expired"}});
  if (!signature_verifies(*code, call.body)) return denied();
  if (!code->approved) return json_response(200, Json{{"status", "pending"}});
  Json next = st.store;
  auto [device_id, device_token] = register_device(st, next, *code);
  if (auto saved = save(st, next); !saved) return store_failed(saved.error());
  std::erase_if(st.codes, [&](const Code& c) { return &c == code; });
  return json_response(200, Json{{"status", "completed"},
                                 {"deviceId", device_id},
                                 {"workspaceId", next["workspace"]["id"]},
                                 {"refreshToken", device_token}});
}

Json workspace_view(const State& st) {
  const Json& w = st.store["workspace"];
  return Json{{"id", w["id"]}, {"name", w.value("name", "This computer")}, {"role", "owner"}, {"permissions", Json::array()}};
}

RouteResponse me(State& st, Call&) {
  const Json& u = st.store["user"];
  return json_response(200, Json{{"user", Json{{"id", u["id"]}, {"name", u.value("name", "You")}, {"email", nullptr}}},
                                 {"workspace", workspace_view(st)},
                                 {"workspaces", Json::array({workspace_view(st)})}});
}

RouteResponse workspaces(State& st, Call& call) {
  if (call.rest.empty() || call.rest == "/")
    return json_response(200, Json{{"workspaces", Json::array({workspace_view(st)})}});
  if (call.rest.substr(1) != text_or_empty(st.store["workspace"], "id"))
    return error_response(404, "workspace.not_found", "That workspace is not on this computer.");
  return json_response(200, workspace_view(st));
}

RouteResponse devices(State& st, Call& call) {
  const std::string_view method = call.request.method;
  if (method == "GET" && (call.rest.empty() || call.rest == "/")) {
    Json list = Json::array();
    for (const auto& d : st.store["devices"]) {
      Json shown = d;
      shown.erase("refreshTokenHash");
      shown["name"] = text_or_empty(d, "hostname");
      list.push_back(std::move(shown));
    }
    return json_response(200, Json{{"devices", list}});
  }
  if (method == "DELETE" && call.rest.size() > 1) {
    const std::string id = call.rest.substr(1);
    Json next = st.store;
    if (remove_from(next["devices"], [&](const Json& d) { return text_or_empty(d, "id") == id; }) == 0)
      return error_response(404, "device.not_found", "That computer is not connected to this account.");
    if (auto saved = save(st, next); !saved) return store_failed(saved.error());
    return json_response(200, Json{{"removed", true}});
  }
  return error_response(405, "method_not_allowed", "The account service on this computer doesn't take that request.");
}

RouteResponse active_session(State&, Call&) { return json_response(200, Json{{"active", false}}); }

RouteResponse consents(State& st, Call& call) {
  if (call.request.method == "GET") {
    if (call.rest.size() > 1) {
      const std::string id = call.rest.substr(1);
      for (const auto& c : st.store["consents"])
        if (text_or_empty(c, "consentId") == id) return json_response(200, c);
      return error_response(404, "consent.not_found", "That consent record is not on this computer.");
    }
    return json_response(200, Json{{"consents", st.store["consents"]}});
  }
  if (call.request.method != "POST" || call.rest.size() > 1)
    return error_response(405, "method_not_allowed", "The account service on this computer doesn't take that request.");
  Json record = call.body;
  record["consentId"] = random_id("cns_");
  record["recordedAt"] = iso_time(st.clock->wall_now());
  Json next = st.store;
  next["consents"].push_back(record);
  keep_newest(next["consents"], kMaxConsents);
  const std::string text = next.dump();
  if (text.size() > kConsentsStoreLimit)
    return error_response(413, "consent.no_room",
                          "This computer's account has no room for another consent record this large.");
  if (auto saved = save_text(st, next, text); !saved) return store_failed(saved.error());
  return json_response(201, record);
}

// ---- the table ----------------------------------------------------------------

using Handler = RouteResponse (*)(State&, Call&);

struct Endpoint {
  std::string_view path;
  std::initializer_list<std::string_view> methods;
  bool prefix;     // also every path beneath it
  bool signed_in;  // needs a valid access token
  Handler handler;
};

const Endpoint kEndpoints[] = {
    {"/auth/device/start", {"POST"}, false, false, device_start},
    {"/auth/device/poll", {"POST"}, false, false, device_poll},
    {"/auth/device/pending", {"POST", "GET"}, false, true, device_pending},
    {"/auth/device/approve", {"POST"}, false, true, device_approve},
    {"/auth/refresh", {"POST"}, false, false, refresh},
    {"/auth/logout", {"POST"}, false, true, logout},
    {"/devices/enroll/start", {"POST"}, false, true, enroll_start},
    {"/devices/enroll/approve", {"POST"}, false, true, enroll_approve},
    {"/devices/enroll/poll", {"POST"}, false, false, enroll_poll},
    {"/devices", {"GET", "DELETE"}, true, true, devices},
    {"/me", {"GET"}, false, true, me},
    {"/workspaces", {"GET"}, true, true, workspaces},
    {"/realtime/sessions/active", {"GET", "POST"}, false, true, active_session},
    {"/consents", {"GET", "POST"}, true, true, consents},
};

bool under(std::string_view path, std::string_view prefix) {
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

RouteResponse unauthenticated(std::string_view code) {
  return error_response(401, code,
                        code == "auth.missing_token" ? "Sign in to continue." : "Your sign-in has ended. Sign in again.");
}

// The signed-in session of the call's bearer token, or the Parts' answer.
std::variant<Json*, RouteResponse> signed_in(State& st, const RouteRequest& request) {
  auto header = request.headers.get("authorization");
  if (!header || header->empty()) return unauthenticated("auth.missing_token");
  std::string_view value = *header;
  if (value.size() < 7 || value.size() > kMaxTokenChars + 7) return unauthenticated("auth.invalid_token");
  std::string scheme(value.substr(0, 7));
  for (auto& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (scheme != "bearer ") return unauthenticated("auth.invalid_token");
  const std::string hash = sha256_hex(value.substr(7));
  Json* session =
      find_in(st.store["sessions"], [&](const Json& s) { return text_or_empty(s, "accessTokenHash") == hash; });
  if (!session || st.store["workspace"].is_null()) return unauthenticated("auth.invalid_token");
  return session;
}

RouteResponse dispatch(State& st, const RouteRequest& request) {
  if (request.body_too_large)
    return error_response(413, "request.too_large", "The request is larger than the account service takes.");
  const std::string& path = request.path;
  if (under(path, "/telemetry")) {
    RouteResponse accepted = json_response(202, Json::object());
    return accepted;
  }
  for (auto prefix : kRemoteOnly)
    if (under(path, prefix)) return error_response(503, "service.not_available", kNotAvailableText);

  const Endpoint* endpoint = nullptr;
  for (const auto& e : kEndpoints)
    if (e.prefix ? under(path, e.path) : path == e.path) {
      endpoint = &e;
      break;
    }
  if (!endpoint) return error_response(404, "not_found", "The account service on this computer has no such path.");
  if (std::find(endpoint->methods.begin(), endpoint->methods.end(), request.method) == endpoint->methods.end())
    return error_response(405, "method_not_allowed", "The account service on this computer doesn't take that request.");

  Call call{request, Json::object(), nullptr, {}};
  call.rest = path.substr(endpoint->path.size());
  if (!request.body.empty()) {
    call.body = Json::parse(request.body.begin(), request.body.end(), nullptr, false);
    if (call.body.is_discarded()) return error_response(400, "request.invalid_json", "The request was not valid JSON.");
    if (!call.body.is_object()) return error_response(400, "request.invalid", "The request must be a JSON object.");
  }
  if (endpoint->signed_in) {
    auto who = signed_in(st, request);
    if (auto* refused = std::get_if<RouteResponse>(&who)) return std::move(*refused);
    call.session = std::get<Json*>(who);
  }
  return endpoint->handler(st, call);
}

}  // namespace

BuiltInService::BuiltInService(fs::path data_dir, Clock& clock, std::string scheme)
    : state_(std::make_unique<Guarded<State>>("built-in account lock")) {
  auto st = state_->lock();
  if (!st) bv::panic(st.error());
  State& s = **st;
  s.folder = data_dir / kStoreFolderName;
  s.file = s.folder / kStoreFileName;
  s.clock = &clock;
  s.scheme = std::move(scheme);
  std::error_code ec;
  if (!fs::exists(s.file, ec)) return;
  auto text = read_file(s.file, kStoreFileLimit);
  Json loaded = text ? Json::parse(*text, nullptr, false) : Json();
  if (text && well_formed_store(loaded)) {
    s.store = std::move(loaded);
    return;
  }
  // Kept aside for whoever wants to look at it; a fresh store begins.
  fs::path aside = s.file;
  aside += fmt::format(".damaged-{}", unix_seconds(clock.wall_now()));
  for (int n = 2; fs::exists(aside, ec) && n < 1000; ++n) {
    aside = s.file;
    aside += fmt::format(".damaged-{}-{}", unix_seconds(clock.wall_now()), n);
  }
  fs::rename(s.file, aside, ec);
  if (ec) {
    emit_diag("AC-02", {{"store", "damaged"}, {"set_aside", "failed"}, {"error", ec.message()}});
  } else {
    s.set_aside = aside;
    emit_diag("AC-02", {{"store", "damaged"}, {"set_aside", aside.filename().string()}});
  }
  s.reset_pending = true;
}

BuiltInService::~BuiltInService() = default;

RouteResponse BuiltInService::handle(const RouteRequest& request) {
  auto st = state_->lock();
  if (!st) return error_response(500, "internal", st.error());
  return dispatch(**st, request);
}

fs::path BuiltInService::store_file() const {
  auto st = state_->lock();
  return st ? (*st)->file : fs::path();
}

std::optional<fs::path> BuiltInService::set_aside_file() const {
  auto st = state_->lock();
  return st ? (*st)->set_aside : std::nullopt;
}

webview_shell::Route built_in_route(std::shared_ptr<BuiltInService> service) {
  webview_shell::Route route;
  route.prefix = std::string(kBuiltInPrefix);
  route.max_body_bytes = kMaxBodyBytes;
  route.handler = [service](const RouteRequest& request) { return service->handle(request); };
  // Its store is a file in the data folder, kept under the service's lock.
  // A refusal has a code of its own: the pages read "service.not_available"
  // as a service this account lacks and leave its part out without a word.
  const dispatch::DriveLane lane = *dispatch::drive_lane(dispatch::RunMode::DataFolder);
  route.lane = std::string(lane.name);
  route.lane_limit = dispatch::kDriveLaneLimit;
  route.refused = error_response(503, "data_folder.not_answering", lane.full_text);
  return route;
}

}  // namespace bv::account
