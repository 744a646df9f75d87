/*
 * Manages stored BOSS accounts together with the Chrome login belonging to each. Operations on a
 * given account mostly start from its row, found for an owner or for the current tenant. A row
 * with a server_account_id has a Chrome of its own, reached through the session pool or its port;
 * without one, the shared Chrome at cdp_url() is used. Logins travel from Chrome to the local row
 * and then to the sync server, and a failed sync after the local save changes just the message.
 * Expected failures come back as ok false with a msg.
 */
#include "src/browser/accounts/account_ops.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "src/browser/accounts/cloud_accounts.hpp"
#include "src/browser/accounts/controlled_chrome.hpp"
#include "src/browser/accounts/cookie_capture.hpp"
#include "src/browser/accounts/cookie_health.hpp"
#include "src/browser/accounts/devtools_raw.hpp"
#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/cookies/cookie_sources.hpp"
#include "src/browser/guards/site_errors.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/browser/session/browser_session.hpp"
#include "src/browser/takeover/chrome_takeover.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"
#include "src/link/server_auth.hpp"

namespace korvana::browser {
namespace {

namespace repo = domains::hr::repo;
using std::chrono::milliseconds;

auto account_ops_log() { return core::logger("src.browser.accounts.account_ops"); }

Json account_ops_refuse(const std::string& msg) { return {{"ok", false}, {"msg", msg}}; }

Json account_ops_not_found(int64_t id) {
  return account_ops_refuse("账号 #" + std::to_string(id) + " 不存在");
}

// An explicit owner narrows the search to that owner's rows; without one the current tenant sets
// the limit. Callers that go on to write mostly take the owner from the row found, not from their
// argument.
std::optional<Json> account_ops_find(int64_t id, std::optional<int64_t> owner) {
  if (owner) return repo::get_boss_account(id, *owner);
  return repo::get_tenant_boss_account(id, context::current_tenant());
}

// A missing, non-integer or zero id all count as "no server account", so callers can treat a
// present value as usable.
std::optional<int64_t> account_ops_sid(const Json& row) {
  if (!row.contains("server_account_id") || !row["server_account_id"].is_number_integer())
    return std::nullopt;
  int64_t sid = row["server_account_id"].get<int64_t>();
  return sid == 0 ? std::nullopt : std::optional<int64_t>(sid);
}

// A row without an owner is attributed to the default owner. Code that must not touch that owner's
// data by accident has to test the field first, as prepare_account_login does.
int64_t account_ops_owner(const Json& row) { return json_int(row, "owner_user_id", DEFAULT_OWNER_USER_ID); }

// The phone, or "#" and the id.
std::string account_ops_name(const Json& row) {
  std::string phone = json_str(row, "phone");
  return phone.empty() ? "#" + std::to_string(json_int(row, "id")) : phone;
}

std::string account_ops_key_names() {
  // Sorts a copy, so the message text does not depend on the order of the configured names.
  std::vector<std::string> keys = key_cookies();
  std::sort(keys.begin(), keys.end());
  return core::join(keys, "/");
}

Json account_ops_key_tokens(const Json& cookies) {
  // The set reports each key cookie once, in sorted order, even if several cookies share the name.
  // Callers read an empty result as "not logged in".
  std::set<std::string> present;
  for (const auto& c : cookies) {
    for (const auto& k : key_cookies()) {
      if (json_str(c, "name") == k) present.insert(k);
    }
  }
  Json out = Json::array();
  for (const auto& k : present) out.push_back(k);
  return out;
}

// Gives the reply a stable error name; an exception of no listed type is reported as RuntimeError.
std::string account_ops_kind(const std::exception& e) {
  if (dynamic_cast<const BossCookieExpired*>(&e)) return "BossCookieExpired";
  if (dynamic_cast<const OwnerMismatchError*>(&e)) return "OwnerMismatchError";
  if (dynamic_cast<const core::DeadlineExceeded*>(&e)) return "TimeoutError";
  return "RuntimeError";
}

// Whether the page is on the site's login or verification page.
bool account_ops_on_login_page(const cdp::Page& page) {
  // Several signs are tried in turn: an expiry thrown by ensure_boss_chat, a missing login cookie,
  // a login address, and login captions in the page text. A sign that cannot be read is passed
  // over, so a page that yields nothing counts as not being the login page.
  try {
    ensure_boss_chat(page);
  } catch (const BossCookieExpired&) {
    return true;
  } catch (const std::exception& e) {
    account_ops_log()->debug("[restore_account_session] ensure_boss_chat: {}", e.what());
  }
  // Gives a late redirect time to show in the address and text. Each call therefore takes at least
  // 2.5 s unless the expiry was already reported above.
  account_host().sleep(milliseconds(2500), core::CancelToken::none());
  std::string url;
  std::string body;
  try {
    url = page.url();
    Json text = page.evaluate(
        "() => (document.body && document.body.innerText || '').slice(0, 800)", Json::array(),
        core::Deadline::after(milliseconds(3000)));
    if (text.is_string()) body = text.get<std::string>();
  } catch (const std::exception&) {
    // The address may have been read before the evaluation failed; it is kept and still tested
    // below.
    body.clear();
  }
  try {
    Json cookies = page.cookies(core::Deadline::after(milliseconds(3000)));
    if (!has_login_cookie(cookies)) return true;
  } catch (const std::exception& e) {
    account_ops_log()->debug("[restore_account_session] 读 cookie 失败（跳过此项）: {}", e.what());
  }
  // Either address is enough by itself, but the text counts only if both captions appear, so a
  // single mention on an ordinary page is no proof.
  return url.find("/user/?ka=bticket") != std::string::npos ||
         url.find("/web/user/login") != std::string::npos ||
         (body.find("APP扫码登录") != std::string::npos && body.find("验证码登录") != std::string::npos);
}

}  // namespace

// The anchors make contains test the whole text. The full form is "1" and ten digits; the masked
// form is "1", two digits, at least one "*" and two to four digits, as in "138****5678".
bool valid_account_phone(const std::string& phone) {
  static const core::Regex full("^1[0-9]{10}$");
  static const core::Regex masked("^1[0-9]{2}\\*+[0-9]{2,4}$");
  return full.contains(phone) || masked.contains(phone);
}

Json list_accounts(std::optional<int64_t> owner_user_id) {
  try {
    // Runs before the rows are read, so accounts it brings in can appear in this same reply. It is
    // best effort: on failure the local rows are still listed.
    sync_my_cloud_accounts(false);
  } catch (const std::exception& e) {
    account_ops_log()->debug("[boss-accounts] 云端拉取失败（忽略）: {}", e.what());
  }
  std::vector<Json> rows = repo::list_boss_accounts(owner_user_id);
  std::set<int64_t> in_use = probe_in_use_sids();
  Json accounts = Json::array();
  Json active_id;
  for (const auto& row : rows) {
    Json rec = repo::boss_account_to_dict(row);
    auto sid = account_ops_sid(row);
    // An account without a server id is reported as not in use, because the probe knows accounts
    // by that id alone.
    rec["in_use"] = sid && in_use.count(*sid) > 0;
    // The first active row wins if there are several; with none, active_id stays null.
    if (active_id.is_null() && json_bool(row, "is_active")) active_id = row["id"];
    accounts.push_back(std::move(rec));
  }
  return {{"ok", true},
          {"cdp_online", cdp_online()},
          {"business_jobs_running", Json::array()},
          {"scheduler_running", false},
          {"accounts", accounts},
          {"active_id", active_id}};
}

// Saves the login now present in the shared Chrome. Nothing is written until the cookies have been
// read and hold at least one key token. Once the row is stored and activated, a failure to write
// the cookie file or to upload is reported or logged, but the account stays and ok remains true.
Json add_account_from_current_chrome(std::optional<int64_t> owner_in,
                                     std::optional<std::string> label_in) {
  const int64_t owner = owner_in ? *owner_in : default_owner_user_id();
  if (!cdp_online()) return account_ops_refuse("Chrome CDP 未启动，请先打开 BOSS 登录页");
  Json cookies;
  try {
    cookies = get_current_cookies("");
  } catch (const std::exception& e) {
    return account_ops_refuse(std::string("读取 Chrome cookies 失败: ") + e.what());
  }
  if (cookies.empty())
    return account_ops_refuse("Chrome 中未找到 " + site_domain() + " cookies，请先扫码登录");
  Json tokens = account_ops_key_tokens(cookies);
  if (tokens.empty())
    return account_ops_refuse("未检测到登录态 token（" + account_ops_key_names() +
                              " 至少 1 个），请确认已扫码登录成功");
  Json records = to_cookie_md_format(cookies);
  PersonalInfo info = extract_personal_info_via_page("");
  std::string phone = info.phone;
  // The page is asked first and the API only when the page gave no phone.
  if (phone.empty()) phone = extract_phone_via_api();
  const bool extracted = !phone.empty();
  // The seconds since the epoch make a stand-by name such as "待识别_1700000000", so a login whose
  // phone cannot be read is still stored, and saves in different seconds get different names.
  // phone_extracted tells the caller which case applied.
  if (!extracted) phone = "待识别_" + std::to_string(static_cast<int64_t>(core::epoch_seconds()));
  // A label passed by the caller wins over the name from the page, even if it is empty. An empty
  // label goes to the row as no value.
  std::string label = label_in ? *label_in : info.name;
  Json row = repo::upsert_boss_account(owner, phone, dump_stored(records),
                                       label.empty() ? std::nullopt : std::optional<std::string>(label));
  const int64_t id = json_int(row, "id");
  repo::set_boss_account_active(id, owner);
  // The stored copy now matches the Chrome's login: the owner record is
  // inferred afresh instead of answering from what it knew before.
  invalidate(cdp_url(), "new_account");
  try {
    write_cookie_file(records);
  } catch (const std::exception& e) {
    account_ops_log()->debug("[add_account] 写 cookie.md 失败（忽略）: {}", e.what());
  }
  // Comes after the row is saved because a successful upload writes the server's id back into the
  // row with this id.
  Json upload = upload_account_to_cloud(id, owner, phone, label, records);
  std::string msg = "已保存账号 " + phone + (info.name.empty() ? "" : " / " + info.name) + "（" +
                    std::to_string(cookies.size()) + " 条 cookies），已激活";
  if (json_bool(upload, "ok"))
    msg += "；已上云 server#" + std::to_string(json_int(upload, "server_account_id"));
  else
    msg += "；⚠️ 云同步失败：" + json_str(upload, "error");
  return {{"ok", true},
          {"account_id", id},
          {"server_account_id", json_bool(upload, "ok") ? upload["server_account_id"] : Json()},
          {"phone", phone},
          {"name", info.name},
          {"phone_extracted", extracted},
          {"count", static_cast<int64_t>(cookies.size())},
          {"key_tokens", tokens},
          {"cloud_upload", upload},
          {"msg", msg}};
}

// Sends the cookies to the sync server and links the local row to the id it returns. Missing
// configuration, a refused address, an HTTP error and an unusable answer all come back as ok false
// with an error text, which callers can add to their own message.
Json upload_account_to_cloud(int64_t account_id, int64_t owner, const std::string& phone,
                             const std::string& label, const Json& records) {
  link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty())
    return {{"ok", false}, {"error", "SYNC_SERVER_URL / AGENT_TOKEN 未配置（跳过云同步）"}};
  // Cookies amount to a login, so the address is checked before any request is built.
  if (!cookie_safe_server_address(auth.base_url))
    return {{"ok", false}, {"error", "服务器地址不是 https，拒绝上传 cookie"}};
  std::string bearer;
  // Just the Authorization header is carried over; any other header in auth.headers is left out of
  // this request.
  for (const auto& [k, v] : auth.headers) {
    if (k == "Authorization") bearer = v;
  }
  // This is a warning and no refusal: the upload goes on with the default owner.
  if (owner == DEFAULT_OWNER_USER_ID) {
    account_ops_log()->warn(
        "[cloud-upload] owner_user_id={} 看起来是本机默认（legacy）；server 端可能不存在 user_id={} "
        "用户，要管理员后续手动 PUT /owner 调整",
        owner, owner);
  }
  try {
    core::HttpRequest req;
    req.method = "POST";
    req.url = auth.base_url + "/api/sync/boss-accounts/upload";
    req.headers = {{"Authorization", bearer.empty() ? "Bearer " : bearer},
                   {"Content-Type", "application/json"}};
    req.body = dump_http(Json{{"owner_user_id", owner},
                              {"phone", phone},
                              {"label", label},
                              {"cookies", records},
                              {"status", "ok"}});
    req.timeout = milliseconds(20000);
    auto resp = core::http_request(req);
    // At most 200 bytes of the server's answer are quoted, so a long error page does not fill the
    // message.
    if (resp.status >= 400)
      return {{"ok", false},
              {"error", "server HTTP " + std::to_string(resp.status) + ": " +
                            core::utf8_prefix(resp.body, 200)}};
    // An answer that is not JSON throws here and becomes the error text in the handler below.
    Json body = Json::parse(resp.body);
    // server_account_id is preferred; "id" is used when that field is absent or null. Anything but
    // an integer is then refused.
    Json sid = body.contains("server_account_id") && !body["server_account_id"].is_null()
                   ? body["server_account_id"]
                   : body.value("id", Json());
    if (!sid.is_number_integer()) return {{"ok", false}, {"error", "server 未返 id: " + body.dump()}};
    // The server already holds the account at this point, so a failed local write is logged and
    // the upload still counts as done.
    try {
      repo::set_boss_account_server_id(account_id, sid.get<int64_t>());
    } catch (const std::exception& e) {
      account_ops_log()->warn("[cloud-upload] 写回 server_account_id 失败: {}", e.what());
    }
    account_ops_log()->info("[cloud-upload] ✓ local#{} → server#{}", account_id, sid.get<int64_t>());
    return {{"ok", true}, {"server_account_id", sid}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

// Makes an account the one in use, in one of two ways. With a server id its own Chrome is
// restarted and its session opened again; without one the stored cookies replace those in the
// shared Chrome. An account already active is left alone unless reactivate is set.
Json activate_account(int64_t account_id, std::optional<int64_t> owner_in, bool reactivate) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  const int64_t owner = account_ops_owner(*row);
  const std::string phone = json_str(*row, "phone");
  if (json_bool(*row, "is_active") && !reactivate)
    return {{"ok", true},
            {"already_active", true},
            {"msg", (phone.empty() ? std::string("账号") : phone) + " 已是激活状态"}};
  auto sid = account_ops_sid(*row);
  // An account without a server id gets in here only through reactivate and is refused at once, so
  // sid can be dereferenced from there on.
  if (sid || reactivate) {
    if (!sid)
      return account_ops_refuse(
          "无 server_account_id（老 cookie.md 单 Chrome 路径不支持重启激活，请手动重启 launcher.command）");
    try {
      repo::set_boss_account_active(account_id, owner);
      // The session is closed before its Chrome is killed, so that the session fetched afterwards
      // is not one tied to the ended process.
      session_pool().close_for_account(*sid);
      auto killed = kill_chrome_for_account(*sid);
      account_ops_log()->info("[reactivate] account={} sid={} kill_chrome={}", account_id, *sid,
                              killed.reason);
      auto session = session_pool().get_for_account(*sid);
      // The lease is not used by name but must stay in scope: it holds the session while
      // ensure_account works, until this block ends.
      auto lease = session->acquire("console:activate");
      session->ensure_account(owner);
      return {{"ok", true},
              {"account_id", account_id},
              {"phone", phone},
              {"msg", "Chrome 已重启，BOSS 聊天页已打开。若仍提示登录请扫码。"}};
    } catch (const std::exception& e) {
      account_ops_log()->error("[reactivate] account={} 失败: {}", account_id, e.what());
      return account_ops_refuse("重启 Chrome 失败: " + account_ops_kind(e) + ": " + e.what());
    }
  }
  if (!cdp_online()) return account_ops_refuse("Chrome CDP 未启动");
  // Text that does not parse becomes null and is treated like an empty list: the account is marked
  // expired, and Chrome's present login is left untouched.
  Json cookies = parse_json_or(json_str(*row, "cookie_json"), Json());
  if (!cookies.is_array() || cookies.empty()) {
    repo::mark_boss_account_status(account_id, "expired", owner);
    return account_ops_refuse("账号 cookies 为空，请重新扫码登录");
  }
  // The old cookies go first so that two accounts' cookies do not mix. If the push then fails,
  // Chrome stays cleared and the active mark is not moved.
  const int cleared = clear_zhipin_cookies_in_chrome("");
  Json pushed = push_cookies_to_chrome(cookies);
  if (!json_bool(pushed, "ok")) {
    std::string why = json_str(pushed, "msg");
    return account_ops_refuse("注入 Chrome 失败: " + (why.empty() ? std::string("未知") : why));
  }
  // Set after the cookies are in place, so a failed injection does not make this account the
  // active one.
  repo::set_boss_account_active(account_id, owner);
  const int64_t injected = json_int(pushed, "count");
  const int64_t reloaded = json_int(pushed, "reloaded");
  return {{"ok", true},
          {"account_id", account_id},
          {"phone", phone},
          {"cleared", cleared},
          {"injected", injected},
          {"reloaded", reloaded},
          {"msg", "已切换到账号 " + account_ops_name(*row) + "（清旧 " + std::to_string(cleared) +
                      " 条，注入 " + std::to_string(injected) + " 条，reload " +
                      std::to_string(reloaded) + " 个 tab）"}};
}

// Signs the shared Chrome out and opens the login page for a different account. The stored rows
// keep their cookies; what changes in them is the owner's active mark. A login page that fails to
// open shows in open_login, while ok stays true.
Json prepare_new_login(std::optional<int64_t> owner_in) {
  if (!cdp_online()) return account_ops_refuse("Chrome CDP 未启动，请先启动 Chrome（双击 launcher）");
  const int64_t owner = owner_in ? *owner_in : default_owner_user_id();
  // Must precede opening the page, or the site would still see the former login.
  const int deleted = clear_zhipin_cookies_in_chrome("");
  const int cleared = repo::clear_boss_account_active(owner);
  Json opened = open_login_page("");
  return {{"ok", true},
          {"deleted", deleted},
          {"cleared_active", cleared},
          {"open_login", opened},
          {"msg", "已退出当前账号（清 " + std::to_string(deleted) +
                      " 条 Chrome cookies），请在 Chrome 用新账号扫码登录"}};
}

// Opens the login page in the Chrome that belongs to the account, starting that Chrome if the
// account has a server id. The new cookies are not saved here; after scanning, the caller saves
// them in a separate step.
Json prepare_account_login(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  auto sid = account_ops_sid(*row);
  std::string base;
  // Stays null for the shared Chrome, where cdp_url alone tells the caller where to look.
  Json port;
  bool managed = false;
  if (sid) {
    // The first non-empty of label, phone and a made-up name is used; account 12 with neither
    // becomes "BossAccount#12".
    std::string label = json_str(*row, "label");
    if (label.empty()) label = json_str(*row, "phone");
    if (label.empty()) label = "BossAccount#" + std::to_string(account_id);
    try {
      ChromeInfo info = ensure_chrome_for_account(*sid, label);
      // A port of zero or less means that no usable Chrome was obtained, so no address is built
      // from it.
      if (info.port <= 0)
        return account_ops_refuse("账号 #" + std::to_string(account_id) + " 未拿到 Chrome 端口");
      base = devtools_address(info.port);
      port = info.port;
      managed = info.managed_by_pool;
    } catch (const std::exception& e) {
      account_ops_log()->error("[prepare_login] account={} 启动 Chrome 失败: {}", account_id, e.what());
      return account_ops_refuse("启动账号专属 Chrome 失败: " + account_ops_kind(e) + ": " + e.what());
    }
  } else {
    if (!cdp_online()) return account_ops_refuse("Chrome CDP 未启动，请先启动 Chrome（双击 launcher）");
    base = cdp_url();
  }
  const int deleted = clear_zhipin_cookies_in_chrome(base);
  // Without this test a row lacking an owner would fall back to the default owner and take away
  // that owner's active mark.
  if (row->contains("owner_user_id") && !(*row)["owner_user_id"].is_null())
    repo::clear_boss_account_active(account_ops_owner(*row));
  Json opened = open_login_page(base);
  return {{"ok", true},
          {"account_id", account_id},
          {"server_account_id", sid ? Json(*sid) : Json()},
          {"cdp_url", base},
          {"port", port},
          {"managed_by_pool", managed},
          {"deleted", deleted},
          {"open_login", json_bool(opened, "ok")},
          {"open_login_msg", json_str(opened, "msg")},
          {"msg", "已打开「" + account_ops_name(*row) + "」专属 BOSS 登录页，请扫码后保存 cookies"}};
}

// Brings an account back in steps of rising force: a normal ensure_account, a forced one if the
// login page still shows, and finally marking the account expired and giving up its lock. It needs
// a server id because the forced step depends on the cloud copy of the cookies.
Json restore_account_session(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  auto sid = account_ops_sid(*row);
  if (!sid)
    return account_ops_refuse("该账号没有 server_account_id，无法走云端 cookie 恢复，请重新扫码登录");
  const int64_t owner = account_ops_owner(*row);
  const std::string phone = json_str(*row, "phone");
  const std::string shown = phone.empty() ? "BOSS 账号" : phone;
  std::string status = json_str(*row, "status");
  // Taken from the row as first read. A status that is neither empty nor "ok" asks for the cookies
  // to be saved again once the session works.
  const bool stale = !status.empty() && status != "ok";
  bool cloud_retried = false;
  try {
    repo::set_boss_account_active(account_id, owner);
    auto session = session_pool().get_for_account(*sid);
    {
      // The inner block limits the lease, so it has been given back by the time
      // refresh_account_cookies reads the same Chrome below.
      auto lease = session->acquire("console:restore");
      try {
        session->ensure_account(owner);
      } catch (const OwnerMismatchError& e) {
        account_ops_log()->warn("[restore_account_session] {}，强制切换", e.what());
        // A failure of this forced switch is not handled here; it goes to the outer handler and
        // ends the restore.
        session->ensure_account(owner, true);
      }
      if (account_ops_on_login_page(lease.page())) {
        // Set before the attempt, so the reply reports a cloud retry even if the forced claim
        // throws.
        cloud_retried = true;
        try {
          session->ensure_account(owner, true);
        } catch (const std::exception& e) {
          // Logged without giving up, because the second look at the page decides whether the
          // login works.
          account_ops_log()->warn("[restore_account_session] 强制 cloud claim 失败 account={}: {}",
                                  account_id, e.what());
        }
        // Reaching the login page again means neither copy of the cookies works, and a new scan is
        // the remaining way.
        if (account_ops_on_login_page(lease.page())) {
          repo::mark_boss_account_status(account_id, "expired", owner);
          try {
            // The heartbeat stops before the lock is released, so it does not go on renewing a
            // lock this device is giving up. The release needs the local device id and is left out
            // when there is none.
            account_lock()->stop_heartbeat(*sid);
            if (auto device = link::get_local_device_id()) account_lock()->release(*sid, *device);
          } catch (const std::exception& e) {
            account_ops_log()->warn("[restore_account_session] 释放锁失败（不致命）: {}", e.what());
          }
          return {{"ok", false},
                  {"code", "boss_cookie_expired"},
                  {"account_id", account_id},
                  {"server_account_id", *sid},
                  {"cloud_retried", true},
                  {"msg", "本地 + 云端 cookies 均已失效，BOSS 跳到登录验证页，请重新扫码刷新 cookies。"}};
        }
      }
    }
    if (stale) {
      // Saves what the working Chrome now holds. If that fails, the session is open all the same,
      // so the code falls through to the ordinary success reply, without auto_persisted.
      Json refreshed = refresh_account_cookies(account_id, owner_in);
      if (json_bool(refreshed, "ok")) {
        return {{"ok", true},
                {"account_id", account_id},
                {"server_account_id", *sid},
                {"phone", phone},
                {"cloud_retried", cloud_retried},
                {"auto_persisted", true},
                {"msg", "已恢复并自动同步 " + shown + "（本地 + 云端）"}};
      }
      account_ops_log()->warn("[restore_account_session] 自动刷新 cookies 未成功: {}",
                              json_str(refreshed, "msg"));
    }
    return {{"ok", true},
            {"account_id", account_id},
            {"server_account_id", *sid},
            {"phone", phone},
            {"cloud_retried", cloud_retried},
            {"msg", cloud_retried ? "已从云端恢复 " + shown + "（本地已失效）" : "已打开 / 恢复 " + shown}};
  } catch (const std::exception& e) {
    account_ops_log()->error("[restore_account_session] account={} 失败: {}", account_id, e.what());
    return account_ops_refuse("恢复 BOSS 登录失败: " + account_ops_kind(e) + ": " + e.what());
  }
}

// Having no active account is a success, marked already_idle, so the call can be repeated without
// harm.
Json stop_active_account(std::optional<int64_t> owner_in) {
  const int64_t owner = owner_in ? *owner_in : default_owner_user_id();
  auto active = repo::get_active_boss_account(owner);
  if (!active) return {{"ok", true}, {"already_idle", true}, {"msg", "当前没有激活账号"}};
  const int deleted = clear_zhipin_cookies_in_chrome("");
  // Open tabs are reloaded after the cookies are gone, so they stop showing the former login.
  const int reloaded = reload_zhipin_tabs("");
  repo::clear_boss_account_active(owner);
  const std::string phone = json_str(*active, "phone");
  return {{"ok", true},
          {"stopped_id", (*active)["id"]},
          {"stopped_phone", phone},
          {"cookies_deleted", deleted},
          {"tabs_reloaded", reloaded},
          {"msg", "已停止账号 " + phone + "，清空 Chrome 端 " + std::to_string(deleted) + " 条 cookies"}};
}

Json delete_account(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  const int64_t owner = account_ops_owner(*row);
  // Has to come before the deletion: stop_active_account finds the account through its stored
  // active mark. Its result is not examined, so the row is deleted whatever the reply was.
  if (json_bool(*row, "is_active")) stop_active_account(owner);
  if (!repo::delete_boss_account(account_id, owner)) return account_ops_refuse("删除失败");
  return {{"ok", true}, {"deleted_id", account_id}, {"msg", "已删除账号 " + json_str(*row, "phone")}};
}

// Changes the phone shown for an account. The owner is passed on as given, without looking the row
// up first, and a false result from the update is reported as an unknown account.
Json set_account_phone(int64_t account_id, const std::string& phone_in,
                       std::optional<int64_t> owner_in) {
  const std::string phone(core::trim(phone_in));
  if (phone.empty()) return account_ops_refuse("手机号不能为空");
  if (!valid_account_phone(phone))
    return account_ops_refuse("手机号格式不对：需 11 位完整号 (13812345678) 或 mask 格式 (138****5678)");
  if (!repo::update_boss_account_phone(account_id, phone, owner_in))
    return account_ops_refuse("账号不存在");
  return {{"ok", true}, {"phone", phone}, {"msg", "已更新账号显示为 " + phone}};
}

Json update_account_info(int64_t account_id, std::optional<std::string> phone,
                         std::optional<std::string> label, std::optional<int64_t> owner_in) {
  // An absent field stays absent and is answered with null, whereas blanks alone become an empty
  // text, which is passed on as such.
  if (phone) phone = std::string(core::trim(*phone));
  if (label) label = std::string(core::trim(*label));
  // An empty phone skips the format test, unlike in set_account_phone, where it is refused.
  if (phone && !phone->empty() && !valid_account_phone(*phone))
    return account_ops_refuse("手机号格式不对：需 11 位完整号 (13812345678) 或 mask 格式 (138****5678)");
  if (!repo::update_boss_account_info(account_id, owner_in, phone, label))
    return account_ops_refuse("账号不存在");
  return {{"ok", true},
          {"phone", phone ? Json(*phone) : Json()},
          {"label", label ? Json(*label) : Json()},
          {"msg", "已更新账号信息"}};
}

// Records the expiry and, if the account was in use, also removes the owner's active mark. The
// cookies in the row and in Chrome are not touched.
Json mark_account_expired(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  const int64_t owner = account_ops_owner(*row);
  repo::mark_boss_account_status(account_id, "expired", owner);
  if (json_bool(*row, "is_active")) repo::clear_boss_account_active(owner);
  return {{"ok", true},
          {"msg", "已标 " + account_ops_name(*row) + " 为 cookie 失效；请重新登录刷新"}};
}

Json clear_account_status(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  std::string status = json_str(*row, "status");
  // An empty status counts as "ok", so there is nothing to write. Otherwise the status alone is
  // reset; the cookies are not tested.
  if (status.empty() || status == "ok")
    return {{"ok", true}, {"noop", true}, {"msg", "账号状态已是 ok，无需重置"}};
  repo::mark_boss_account_status(account_id, "ok", account_ops_owner(*row));
  return {{"ok", true}, {"msg", "已重置账号 " + account_ops_name(*row) + " 状态为 ok"}};
}

// Saves the cookies now in the account's Chrome to its row and then to the sync server. Until the
// row is stored, a problem ends the call with a refusal; from the server step on, request failures
// are put into the note at the end of the message, and ok stays true.
Json refresh_account_cookies(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  const int64_t owner = account_ops_owner(*row);
  std::optional<std::string> base;
  try {
    std::vector<ActiveChrome> pool;
    // The pool is listed only for accounts with a server id; for others the lookup gets an empty
    // list.
    if (account_ops_sid(*row)) pool = account_host().list_pool();
    base = account_chrome_base(*row, pool);
  } catch (const std::exception& e) {
    // No address is set in this case, so the reading loop is skipped and the caller is told that
    // no cookies were found.
    account_ops_log()->warn("[refresh_cookies] account={} 查 Chrome 池失败: {}", account_id, e.what());
  }
  Json cookies = Json::array();
  if (base) {
    // Gives a scan in progress time to finish: up to 12 reads with 11 pauses of one second between
    // them. A read that throws ends the call at once, without another try.
    for (int i = 0; i < 12; ++i) {
      try {
        cookies = get_current_cookies(*base);
      } catch (const std::exception& e) {
        return account_ops_refuse(std::string("读取 Chrome cookies 失败: ") + e.what());
      }
      // After the last read the loop ends with whatever was found, and the two checks below tell
      // "no cookies" from "cookies but no login".
      if (has_login_cookie(cookies)) break;
      if (i < 11) account_host().sleep(milliseconds(1000), core::CancelToken::none());
    }
  }
  if (cookies.empty()) {
    account_ops_log()->warn("[refresh_cookies] account={} 无 cookies", account_id);
    return account_ops_refuse("Chrome 中未找到 " + site_domain() + " cookies，请先扫码登录");
  }
  Json tokens = account_ops_key_tokens(cookies);
  if (tokens.empty()) {
    account_ops_log()->warn("[refresh_cookies] account={} 未扫码完成", account_id);
    return account_ops_refuse("未检测到登录态 token（" + account_ops_key_names() +
                              " 至少需要一个），请确认已扫码");
  }
  Json records = to_cookie_md_format(cookies);
  std::optional<int64_t> sid;
  std::string phone;
  std::string label;
  const auto current = repo::store_boss_account_login(account_id, owner, dump_stored(records));
  // The wait above can take seconds, in which the row may have been deleted. The server id, phone
  // and label are taken from the row returned by the store, not from the one read at the start.
  if (!current) return account_ops_refuse("账号不存在");
  sid = account_ops_sid(*current);
  phone = json_str(*current, "phone");
  label = json_str(*current, "label");
  repo::set_boss_account_active(account_id, owner);
  // The login in this Chrome may have changed, so what was known about its owner must not be used
  // again.
  if (base) invalidate(*base, "cookies_rescanned");

  std::string note;
  link::ServerAuth auth = link::server_auth();
  // Without a server configuration the sync is skipped and the note stays empty.
  if (!auth.base_url.empty() && !auth.headers.empty()) {
    try {
      std::optional<int64_t> push_sid = sid;
      // A row not yet linked is looked up on the server by owner and phone. The id found serves
      // this one push; it is not written to the row.
      if (!push_sid) {
        try {
          core::HttpRequest req;
          req.url = auth.base_url + "/api/sync/boss-accounts/mine";
          req.headers = auth.headers;
          req.timeout = milliseconds(10000);
          auto resp = core::http_request(req);
          Json body = parse_json_or(resp.body, Json());
          // An error status or an answer that is not an object leaves push_sid empty, which leads
          // to the "not found" note.
          if (resp.status < 400 && body.is_object()) {
            for (const auto& it : body.value("items", Json::array())) {
              // The default of -1 keeps an item without an owner from matching an ordinary owner
              // id.
              if (json_int(it, "owner_user_id", -1) == owner && json_str(it, "phone") == phone &&
                  it.contains("server_account_id") && it["server_account_id"].is_number_integer()) {
                push_sid = it["server_account_id"].get<int64_t>();
                break;
              }
            }
          }
        } catch (const std::exception& e) {
          account_ops_log()->debug("[refresh_cookies] 查 server 账号失败: {}", e.what());
        }
      }
      if (!push_sid) {
        note = "server 未找到同 owner+phone 账号，跳过云同步";
      } else if (!cookie_safe_server_address(auth.base_url)) {
        note = "server 同步异常: 服务器地址不是 https，拒绝上传 cookie";
      } else {
        core::HttpRequest req;
        req.method = "POST";
        req.url = auth.base_url + "/api/sync/boss-accounts/" + std::to_string(*push_sid) +
                  "/refresh-cookies";
        req.headers = auth.headers;
        // Added to the request's own copy of the headers, so auth.headers stays as it was.
        req.headers.emplace_back("Content-Type", "application/json");
        req.body = dump_http(Json{{"phone", phone}, {"cookies", records}});
        req.timeout = milliseconds(20000);
        auto resp = core::http_request(req);
        note = resp.status < 400 ? "已同步 server" : "server 同步失败 HTTP " + std::to_string(resp.status);
      }
    } catch (const std::exception& e) {
      note = std::string("server 同步异常: ") + e.what();
    }
  }
  std::string shown = phone.empty() ? "#" + std::to_string(account_id) : phone;
  return {{"ok", true},
          {"account_id", account_id},
          {"phone", phone},
          {"label", label},
          {"count", static_cast<int64_t>(cookies.size())},
          {"key_tokens", tokens},
          {"msg", "已刷新「" + shown + "」cookies" + (note.empty() ? "" : "；" + note)}};
}

// Reads phone and name from the personal page in the account's Chrome and stores what it finds. It
// is limited to the active account because the page shows whoever is logged in, and another
// account's data could otherwise end up in this row.
Json refresh_account_phone(int64_t account_id, std::optional<int64_t> owner_in) {
  auto row = account_ops_find(account_id, owner_in);
  if (!row) return account_ops_not_found(account_id);
  if (!json_bool(*row, "is_active"))
    return account_ops_refuse(
        "只能在「使用中」的账号上刷新手机号（确保 Chrome 端就是它的登录态）。请先「切换激活」到这个账号。");
  std::string base;
  if (auto sid = account_ops_sid(*row)) {
    try {
      std::optional<int> port;
      for (const auto& e : account_host().list_pool()) {
        if (e.sid == *sid && e.entry.port) port = *e.entry.port;
      }
      // A port already listed in the pool is preferred; Chrome is started only when there is none.
      if (!port) port = ensure_chrome_for_account(*sid, json_str(*row, "phone")).port;
      base = devtools_address(*port);
    } catch (const std::exception& e) {
      account_ops_log()->warn("[refresh_phone] account={} 找不到专属 Chrome: {}", account_id, e.what());
      return account_ops_refuse(std::string("找不到账号专属 Chrome: ") + e.what());
    }
  } else {
    base = cdp_url();
  }
  try {
    // A quick probe of at most 2 s, so an unreachable Chrome is reported as such and not as a page
    // without data.
    cdp::fetch_version(base, core::Deadline::after(milliseconds(2000)));
  } catch (const std::exception& e) {
    std::string what = e.what();
    // Depends on the wording of fetch_version's error: " answered " marks an endpoint that replied
    // but was not ready, and any other text is reported as Chrome not running. Changing that
    // wording changes which message the user sees.
    if (what.find(" answered ") != std::string::npos)
      return account_ops_refuse("目标 Chrome CDP 未就绪 (" + base + ")");
    return account_ops_refuse("Chrome CDP 未启动 (" + base + "): " + what);
  }
  PersonalInfo info = extract_personal_info_via_page(base);
  // One of the two values is enough to go on; the call is refused when both are missing.
  if (info.phone.empty() && info.name.empty())
    return account_ops_refuse("未能从 BOSS 个人信息页抓到手机号或姓名。可能页面没渲染，或 BOSS 改版了 DOM。");
  const int64_t owner = account_ops_owner(*row);
  // Each value is saved separately and only if found, so a missing one does not overwrite what is
  // stored. The name goes into the label field.
  if (!info.phone.empty()) repo::update_boss_account_phone(account_id, info.phone, owner);
  if (!info.name.empty()) repo::update_boss_account_info(account_id, owner, std::nullopt, info.name);
  std::vector<std::string> parts;
  if (!info.phone.empty()) parts.push_back("手机号 " + info.phone);
  if (!info.name.empty()) parts.push_back("姓名 " + info.name);
  return {{"ok", true},
          {"phone", info.phone},
          {"name", info.name},
          {"msg", "已更新：" + core::join(parts, " / ")}};
}

Json cookie_status() {
  std::error_code ec;
  // The error_code form reports a file system error as "no file" instead of throwing.
  const bool file_exists = std::filesystem::exists(default_cookie_file(), ec);
  if (!cdp_online())
    return {{"cdp_online", false},
            {"cookie_file_exists", file_exists},
            {"logged_in", false},
            {"msg", "CDP Chrome 未启动（点「打开 BOSS 登录页」会自动拉起）"}};
  try {
    auto [cookies, source] = read_logged_in_cookies_from_any_cdp();
    // Having any cookies is the test here, since the reader is expected to return a set only from
    // a Chrome that is logged in.
    const bool logged_in = !cookies.empty();
    return {{"cdp_online", true},
            {"cookie_file_exists", file_exists},
            {"logged_in", logged_in},
            {"cookie_count", static_cast<int64_t>(cookies.size())},
            {"key_tokens", account_ops_key_tokens(cookies)},
            {"cookie_source", source ? *source : Json()},
            {"msg", logged_in ? "已登录（" + std::to_string(cookies.size()) + " 条 cookies）"
                              : "已启动 Chrome，但 legacy 9222 和多账号池端口均未检测到 BOSS 登录态"}};
  } catch (const std::exception& e) {
    // A failed read is answered as "not logged in" with the reason in msg, while cdp_online stays
    // true because Chrome did respond above.
    return {{"cdp_online", true},
            {"cookie_file_exists", file_exists},
            {"logged_in", false},
            {"msg", std::string("读取 cookies 失败: ") + e.what()}};
  }
}

}  // namespace korvana::browser
