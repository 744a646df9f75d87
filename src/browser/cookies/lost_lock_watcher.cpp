/*
 * Asks the server which account locks this device has lost and undoes the local use of those
 * accounts. poll_lost_locks returns the notice list, reducing failures to an empty one.
 * handle_lost_locks takes that list, uses lost_lock_account_id to identify each account, forgets
 * the browser's recorded owner, stops the lock heartbeat and pushes one alert. Nothing is stored
 * here between the two calls, so a polled list must be handed on by the caller.
 */
#include "src/browser/cookies/lost_lock_watcher.hpp"

#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/config/config.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/link/device.hpp"
#include "src/link/event_pusher.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::browser {
namespace {

auto lost_lock_log() { return core::logger("src.browser.cookies.lost_lock_watcher"); }

constexpr std::chrono::milliseconds kLostLockPollLimit{5000};

// A notice value as alert text shows it (text as is, else its JSON form).
std::string lost_lock_text(const Json& notice, const char* key) {
  // Expects an object. On another JSON type value() throws, which handle_lost_locks catches while
  // building its alert.
  const Json& v = notice.value(key, Json());
  if (v.is_string()) return v.get<std::string>();
  return v.is_null() ? "None" : dump_http(v);
}

}  // namespace

std::optional<int64_t> lost_lock_account_id(const Json& notice) {
  if (!notice.is_object()) return std::nullopt;
  // A key whose value is null or not an integer falls through to the next, so {"boss_account_id":
  // null, "sid": " 42 "} gives 42.
  for (const char* key : {"boss_account_id", "server_account_id", "sid"}) {
    const Json& v = notice.value(key, Json());
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_string()) {
      if (auto n = core::parse_int(core::trim(v.get<std::string>()))) return *n;
    }
  }
  return std::nullopt;
}

Json poll_lost_locks() {
  try {
    link::ServerAuth auth = link::server_auth();
    if (auth.base_url.empty() || auth.headers.empty()) return Json::array();
    auto device = link::get_local_device_id();
    if (!device) return Json::array();
    core::HttpRequest req;
    req.method = "GET";
    req.url = auth.base_url + "/api/sync/boss-accounts/my-lost-locks?" +
              core::url_query({{"device_id", std::to_string(*device)}});
    req.headers = auth.headers;
    req.timeout = kLostLockPollLimit;
    req.connect_timeout = kLostLockPollLimit;
    req.use_env_proxy = false;
    auto resp = core::http_request(req);
    if (resp.status >= 400) {
      lost_lock_log()->warn("[lock-watcher] HTTP {}: {}", resp.status,
                            core::utf8_prefix(resp.body, 120));
      return Json::array();
    }
    // A body that is not JSON becomes null here, and so ends as an empty list like a reply without
    // `items`.
    Json reply = parse_json_or(resp.body, Json());
    Json items = reply.is_object() ? reply.value("items", Json::array()) : Json::array();
    return items.is_array() ? items : Json::array();
  } catch (const std::exception& e) {
    lost_lock_log()->warn("[lock-watcher] poll failed: {}", e.what());
    return Json::array();
  }
}

void handle_lost_locks(const Json& notices) {
  if (!notices.is_array() || notices.empty()) return;
  lost_lock_log()->warn("[lock-watcher] {} lost-lock notice(s) received", notices.size());

  // The first failed invalidation turns further ones off for the rest of the list, but the
  // heartbeats of the remaining accounts are still stopped.
  bool invalidating = true;
  for (const Json& notice : notices) {
    auto sid = lost_lock_account_id(notice);
    if (invalidating) {
      try {
        std::string address = sid ? get_cdp_url_for_account(*sid) : "";
        // Used both for a notice without an account id and for an account the pool gives no
        // address for.
        if (address.empty()) address = config::config().chrome_cdp_url;
        invalidate(address, "cloud_lock_lost");
      } catch (const std::exception& e) {
        lost_lock_log()->warn("[lock-watcher] cookie_state.invalidate 异常：{}", e.what());
        invalidating = false;
      }
    }
    // Only the named account stops renewing; others keep their lease.
    if (sid) {
      try {
        auto lock = account_lock();
        lock->stop_heartbeat(*sid);
        lock->clear_lock_lost(*sid);
      } catch (const std::exception&) {
        // The renewal ends on its own at its next refused heartbeat.
      }
    }
  }

  // Three notices still give one alert, which names only the first account; for account 42 its key
  // is "boss_account_taken_42".
  const Json& first = notices.front();
  auto first_sid = lost_lock_account_id(first);
  try {
    std::string message = "账号 #" + lost_lock_text(first, "boss_account_id") +
                          " 已被主管（user_id=" + lost_lock_text(first, "taken_by_user_id") +
                          ", role=" + lost_lock_text(first, "by_role") + "）在 " +
                          lost_lock_text(first, "taken_at") +
                          " 强制接管。当前 RPA 已停止使用此账号。";
    link::push_alert("warning", "BOSS 账号被主管强制接管", message, "boss_account_taken",
                     "boss_account_taken_" + (first_sid ? std::to_string(*first_sid) : "None"));
  } catch (const std::exception& e) {
    lost_lock_log()->warn("[lock-watcher] alert push failed: {}", e.what());
  }
}

}  // namespace korvana::browser
