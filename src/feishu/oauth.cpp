/*
 * Runs the user side of the OAuth flow for one server-wide Feishu binding. build_auth_url
 * remembers the app values under a random state, consume_state hands them back once, exchange_code
 * turns the returned code into tokens, and save_tokens writes the record that status and
 * get_valid_user_access_token read later. Pending states live in process memory under their own
 * mutex, so a restart drops them, while the token record lives in the secrets store. A second
 * mutex makes load, refresh and save one step.
 */
#include "src/feishu/oauth.hpp"

#include <map>
#include <mutex>

#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/secrets.hpp"

namespace korvana::feishu {
namespace {

auto& oauth_log() {
  static auto l = core::logger("src.feishu.oauth");
  return l;
}

// Seconds a pending state stays usable; applied both when old states are pruned and when a state
// is consumed.
constexpr double kOauthStateTtl = 600;
constexpr const char* kOauthSecretName = "feishu_user_token";
// The binding belongs to the server, not to a company.
constexpr const char* kOauthSecretOwner = "__server__";
// offline_access is the scope that asks for a refresh token; get_valid_user_access_token needs one
// to renew the access token.
constexpr const char* kOauthScope = "bitable:app drive:drive wiki:wiki:readonly offline_access";

struct OauthPending {
  // Includes the app secret, which the code exchange needs after the redirect; it is kept here and
  // left out of the authorisation address.
  Json values;
  double created = 0;
};

struct OauthStates {
  std::mutex mu;
  std::map<std::string, OauthPending> pending;
};

OauthStates& oauth_states() {
  static OauthStates s;
  return s;
}

// Serialises refreshes: a refresh token is good for one use only.
std::mutex& oauth_refresh_mutex() {
  static std::mutex mu;
  return mu;
}

// 24 random bytes become 48 hex characters, which need no escaping in a query. Throws when the
// random source fails, so no predictable state is ever handed out.
std::string oauth_random_state() {
  unsigned char buf[24];
  if (!core::secure_random(buf, sizeof buf)) throw FeishuError("随机数生成失败");
  return core::to_hex(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// Nothing stored, a record that is not a JSON object and a failed read all give nullopt, so
// callers treat each of them as not authorised; only the failed read is logged.
std::optional<Json> oauth_load() {
  try {
    auto text = storage::read_secret(kOauthSecretName, kOauthSecretOwner);
    if (!text) return std::nullopt;
    Json rec = parse_json_or(*text, nullptr);
    if (!rec.is_object()) return std::nullopt;
    return rec;
  } catch (const std::exception& e) {
    oauth_log()->warn("[feishu_oauth] 读取授权失败: {}", e.what());
    return std::nullopt;
  }
}

// The token fields of a token answer: at the top (v2) or under `data`.
const Json& oauth_token_fields(const FeishuReply& r) {
  if (r.body.contains("access_token")) return r.body;
  return r.data();
}

// Both conditions are needed: code 0 without an access token is still a failure, and a body
// without a numeric `code` reads as -1 and is refused. The error text prefers `msg` and falls back
// to the OAuth field `error_description`.
Json oauth_token_answer(const FeishuReply& r) {
  const Json& t = oauth_token_fields(r);
  std::string access = json_str(t, "access_token");
  if (!r.ok() || access.empty()) {
    std::string why = r.msg();
    if (why.empty()) why = json_str(r.body, "error_description");
    throw FeishuError("code=" + std::to_string(r.code()) + " " + why);
  }
  return Json{{"access_token", access},
              {"refresh_token", json_str(t, "refresh_token")},
              {"expires_in", json_int(t, "expires_in", 7200)},
              {"refresh_token_expires_in", json_int(t, "refresh_token_expires_in", 2592000)},
              {"scope", json_str(t, "scope")}};
}

}  // namespace

std::pair<std::string, std::string> build_auth_url(const std::string& app_id,
                                                   const std::string& app_secret,
                                                   const std::string& redirect_uri) {
  std::string state = oauth_random_state();
  OauthStates& s = oauth_states();
  {
    std::lock_guard lock(s.mu);
    double now = core::epoch_seconds();
    // Abandoned logins are dropped here, on each new one; there is no timer, so this keeps the map
    // from growing with states that nobody brings back.
    std::erase_if(s.pending,
                  [&](const auto& kv) { return now - kv.second.created > kOauthStateTtl; });
    s.pending[state] = {
        Json{{"app_id", app_id}, {"app_secret", app_secret}, {"redirect_uri", redirect_uri}}, now};
  }
  std::string url = open_base() + "/open-apis/authen/v1/authorize?" +
                    core::url_query({{"app_id", app_id},
                                     {"redirect_uri", redirect_uri},
                                     {"scope", kOauthScope},
                                     {"state", state}});
  return {url, state};
}

std::optional<Json> consume_state(const std::string& state) {
  OauthStates& s = oauth_states();
  std::lock_guard lock(s.mu);
  auto it = s.pending.find(state);
  if (it == s.pending.end()) return std::nullopt;
  // Moved out and erased before the age check, so a state is gone after its first use even when it
  // turns out to be expired. Lookup and erase share one lock, so two callbacks with the same state
  // cannot both succeed.
  OauthPending p = std::move(it->second);
  s.pending.erase(it);
  if (core::epoch_seconds() - p.created > kOauthStateTtl) return std::nullopt;
  return p.values;
}

// redirect_uri must equal the one sent in the authorisation address, which is why it is kept under
// the state. The answer carries lifetimes in seconds, not points in time.
Json exchange_code(const std::string& app_id, const std::string& app_secret,
                   const std::string& code, const std::string& redirect_uri) {
  FeishuReply r = call("POST", "/open-apis/authen/v2/oauth/token",
                       Json{{"grant_type", "authorization_code"},
                            {"client_id", app_id},
                            {"client_secret", app_secret},
                            {"code", code},
                            {"redirect_uri", redirect_uri}},
                       CallOptions{.bearer = "", .timeout = std::chrono::seconds(15)});
  return oauth_token_answer(r);
}

// Copies a fixed set of fields and drops the rest. The answer of exchange_code does not fit as it
// is: the caller adds app_id and turns the lifetimes into `expires_at` and `refresh_expires_at`,
// in epoch seconds.
void save_tokens(const Json& record) {
  Json rec = {{"app_id", json_str(record, "app_id")},
              {"access_token", json_str(record, "access_token")},
              {"refresh_token", json_str(record, "refresh_token")},
              {"expires_at", json_num(record, "expires_at")},
              {"refresh_expires_at", json_num(record, "refresh_expires_at")},
              {"scope", json_str(record, "scope")}};
  storage::write_secret(kOauthSecretName, dump_stored(rec), kOauthSecretOwner);
  oauth_log()->info("[feishu_oauth] 已保存用户授权 app_id={}", json_str(rec, "app_id"));
}

void clear_tokens() { storage::delete_secret(kOauthSecretName, kOauthSecretOwner); }

Json status() {
  auto rec = oauth_load();
  if (!rec) {
    return Json{{"authorized", false},
                {"app_id", ""},
                {"scope", ""},
                {"user_access_token_expires_at", 0},
                {"refresh_token_expires_at", 0},
                {"has_refresh_token", false}};
  }
  double now = core::epoch_seconds();
  double expires = json_num(*rec, "expires_at");
  double refresh_expires = json_num(*rec, "refresh_expires_at");
  bool has_refresh = !json_str(*rec, "refresh_token").empty();
  // An expired access token still counts as authorised while an unexpired refresh token is stored,
  // since the next get_valid_user_access_token can renew it. This is judged from the stored times
  // alone, without asking the platform.
  return Json{{"authorized", expires > now || (has_refresh && refresh_expires > now)},
              {"app_id", json_str(*rec, "app_id")},
              {"scope", json_str(*rec, "scope")},
              {"user_access_token_expires_at", static_cast<long long>(expires)},
              {"refresh_token_expires_at", static_cast<long long>(refresh_expires)},
              {"has_refresh_token", has_refresh}};
}

std::string get_valid_user_access_token(const std::string& app_id, const std::string& app_secret) {
  try {
    // Held across the platform call, so other callers may wait for its whole length. Once they get
    // the lock they load the record again and find the token just saved, instead of spending the
    // same refresh token twice.
    std::lock_guard lock(oauth_refresh_mutex());
    auto rec = oauth_load();
    if (!rec || json_str(*rec, "app_id") != app_id) return "";
    double now = core::epoch_seconds();
    // The 60 s margin leaves the caller time to use the token: with expires_at 8200 it is returned
    // while now is below 8140, and from 8140 on it is refreshed.
    if (json_num(*rec, "expires_at") - 60 > now) return json_str(*rec, "access_token");
    std::string refresh = json_str(*rec, "refresh_token");
    // Without a live refresh token or the app secret a refresh cannot succeed, so no call is made.
    if (refresh.empty() || json_num(*rec, "refresh_expires_at") <= now || app_secret.empty())
      return "";
    FeishuReply r = call("POST", "/open-apis/authen/v2/oauth/token",
                         Json{{"grant_type", "refresh_token"},
                              {"client_id", app_id},
                              {"client_secret", app_secret},
                              {"refresh_token", refresh}},
                         CallOptions{.bearer = "", .timeout = std::chrono::seconds(15)});
    Json t = oauth_token_answer(r);
    // Taken again because the call may have lasted seconds; the new lifetimes count from the
    // answer.
    now = core::epoch_seconds();
    std::string new_refresh = json_str(t, "refresh_token");
    // When the answer brings no new refresh token, the old one is kept together with its old
    // expiry; pairing it with a fresh expiry would make status report it as valid for too long.
    // The scope is carried over in the same way.
    Json next = {
        {"app_id", app_id},
        {"access_token", json_str(t, "access_token")},
        {"refresh_token", new_refresh.empty() ? refresh : new_refresh},
        {"expires_at", now + static_cast<double>(json_int(t, "expires_in", 7200))},
        {"refresh_expires_at",
         new_refresh.empty()
             ? json_num(*rec, "refresh_expires_at")
             : now + static_cast<double>(json_int(t, "refresh_token_expires_in", 2592000))},
        {"scope", json_str(t, "scope").empty() ? json_str(*rec, "scope") : json_str(t, "scope")}};
    // Saved before the token is returned, while the mutex is still held, so the next caller reads
    // the new refresh token and not the spent one.
    save_tokens(next);
    oauth_log()->info("[feishu_oauth] user_access_token 已刷新");
    return json_str(next, "access_token");
  } catch (const std::exception& e) {
    oauth_log()->warn("[feishu_oauth] user_access_token 刷新失败: {}", e.what());
    return "";
  }
}

void reset_oauth_states_for_tests() {
  OauthStates& s = oauth_states();
  std::lock_guard lock(s.mu);
  s.pending.clear();
}

}  // namespace korvana::feishu
