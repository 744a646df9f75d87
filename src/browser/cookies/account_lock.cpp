#include "src/browser/cookies/account_lock.hpp"

#include <mutex>

#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/sync/server_auth.hpp"

namespace korvana::browser {
namespace {

auto lock_client_log() { return core::logger("src.browser.cookies.account_lock"); }

constexpr std::chrono::milliseconds kLockCallLimit{15000};

// The server address and credential when cookies may travel there.
std::optional<sync::ServerAuth> lock_server() {
  sync::ServerAuth auth = sync::server_auth();
  if (auth.base_url.empty() || auth.headers.empty()) return std::nullopt;
  if (!cookie_safe_server_address(auth.base_url)) {
    lock_client_log()->warn(
        "[boss_lock] server address is neither https nor loopback; lock calls skipped");
    return std::nullopt;
  }
  return auth;
}

core::HttpResponse post_lock_route(const sync::ServerAuth& auth, int64_t sid,
                                   const std::string& action, const Json& body,
                                   const std::string& query = "") {
  core::HttpRequest req;
  req.method = "POST";
  req.url = auth.base_url + "/api/sync/boss-accounts/" + std::to_string(sid) + "/" + action +
            (query.empty() ? "" : "?" + query);
  req.headers = auth.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = dump_http(body);
  req.timeout = kLockCallLimit;
  req.connect_timeout = kLockCallLimit;
  return core::http_request(req);
}

std::mutex lock_client_mu;
std::shared_ptr<AccountLockClient>& lock_client_slot() {
  static std::shared_ptr<AccountLockClient> client = std::make_shared<HttpAccountLockClient>();
  return client;
}

}  // namespace

bool cookie_safe_server_address(const std::string& base_url) {
  std::string url = core::lower(core::trim(base_url));
  if (url.rfind("https://", 0) == 0) return true;
  if (url.rfind("http://", 0) != 0) return false;
  std::string host = url.substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

std::optional<Json> HttpAccountLockClient::claim(int64_t server_account_id, int64_t device_id,
                                                 bool force, std::optional<int64_t> user_id) {
  auto auth = lock_server();
  if (!auth) return std::nullopt;
  Json body{{"device_id", device_id}};
  if (user_id) body["user_id"] = *user_id;
  core::HttpResponse resp;
  for (int attempt = 0;; ++attempt) {
    try {
      resp = post_lock_route(*auth, server_account_id, "claim", body, force ? "force=true" : "");
      break;
    } catch (const core::HttpError& e) {
      if (attempt == 0 && e.kind() == core::HttpError::kNetwork) {
        core::sleep_for(std::chrono::seconds(1));
        continue;
      }
      throw BossAccountLockError("network_error", e.what());
    } catch (const std::exception& e) {
      throw BossAccountLockError("network_error", e.what());
    }
  }
  Json reply = parse_json_or(resp.body, Json());
  if (resp.status == 409) {
    Json detail = reply.is_object() && reply.contains("detail") ? reply["detail"] : Json();
    if (!detail.is_object()) detail = Json{{"message", detail.is_string() ? detail : Json("")}};
    throw BossAccountLockError("locked", json_str(detail, "message", "locked"), detail, 409);
  }
  if (resp.status >= 400) {
    throw BossAccountLockError(
        "http_error",
        "HTTP " + std::to_string(resp.status) + ": " + core::utf8_prefix(resp.body, 200),
        Json::object(), static_cast<int>(resp.status));
  }
  if (reply.is_object() && reply.contains("cookies")) return reply["cookies"];
  if (reply.is_array()) return reply;
  return std::nullopt;
}

bool HttpAccountLockClient::release(int64_t server_account_id, int64_t device_id) {
  try {
    auto auth = lock_server();
    if (!auth) return false;
    auto resp = post_lock_route(*auth, server_account_id, "release", {{"device_id", device_id}});
    return resp.status < 400;
  } catch (const std::exception& e) {
    lock_client_log()->warn("[boss_lock] release failed sid={}: {}", server_account_id, e.what());
    return false;
  }
}

bool HttpAccountLockClient::push_cookies(int64_t server_account_id, int64_t device_id,
                                         const Json& cookies) {
  if (!cookies.is_array() || cookies.empty()) return false;
  try {
    auto auth = lock_server();
    if (!auth) return false;
    auto resp = post_lock_route(*auth, server_account_id, "cookies",
                                {{"device_id", device_id}, {"cookies", cookies}});
    return resp.status < 400;
  } catch (const std::exception& e) {
    lock_client_log()->warn("[boss_lock] push cookies failed sid={}: {}", server_account_id,
                            e.what());
    return false;
  }
}

std::shared_ptr<AccountLockClient> account_lock() {
  std::lock_guard g(lock_client_mu);
  return lock_client_slot();
}

std::shared_ptr<AccountLockClient> set_account_lock(std::shared_ptr<AccountLockClient> client) {
  std::lock_guard g(lock_client_mu);
  auto previous = lock_client_slot();
  lock_client_slot() = client ? std::move(client) : std::make_shared<HttpAccountLockClient>();
  return previous;
}

}  // namespace korvana::browser
