#include "src/browser/accounts/cookie_capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "src/browser/accounts/controlled_chrome.hpp"
#include "src/browser/accounts/devtools_raw.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/cookies/cookie_sources.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/truthy.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/link/device.hpp"

namespace korvana::browser {
namespace {

namespace repo = domains::hr::repo;

auto cookie_capture_log() { return core::logger("src.browser.accounts.cookie_capture"); }

// A number from a number or numeric text; 0 when unreadable.
double cookie_capture_number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) return core::parse_double(core::trim(v.get<std::string>())).value_or(0.0);
  return 0.0;
}

std::string cookie_capture_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The key cookie names present, sorted.
Json cookie_capture_key_tokens(const Json& records) {
  std::set<std::string> present;
  for (const auto& r : records) {
    const std::string name = json_str(r, "name");
    for (const auto& key : key_cookies()) {
      if (name == key) present.insert(name);
    }
  }
  Json out = Json::array();
  for (const auto& n : present) out.push_back(n);
  return out;
}

void cookie_capture_owner_only(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::permissions(
      p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
}

void cookie_capture_write_whole(const std::filesystem::path& p, const std::string& bytes) {
  const auto tmp = p.string() + ".tmp";
  {
    // Created owner-only before any byte is written.
    mode_t old = ::umask(077);
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    ::umask(old);
    if (!out) throw std::runtime_error("cannot write " + tmp);
    out << bytes;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + tmp);
  }
  cookie_capture_owner_only(tmp);
  std::error_code ec;
  std::filesystem::rename(tmp, p, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    throw std::runtime_error("cannot replace " + p.string());
  }
}

// The character position of a parse error, counted in code points.
size_t cookie_capture_char_pos(const std::string& text, size_t byte) {
  size_t n = 0;
  for (size_t i = 0; i < byte && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

Json to_cookie_md_format(const Json& browser_cookies) {
  Json out = Json::array();
  if (!browser_cookies.is_array()) return out;
  for (const auto& c : browser_cookies) {
    if (!c.is_object()) continue;
    const double expires = c.contains("expires") ? cookie_capture_number(c["expires"]) : 0.0;
    std::string path = json_str(c, "path");
    Json rec = {{"domain", json_str(c, "domain")},
                {"name", json_str(c, "name")},
                {"path", c.contains("path") && c["path"].is_string() ? path : "/"},
                {"value", json_str(c, "value")},
                {"secure", core::nonzero_or_nonempty(c.value("secure", Json(false)))},
                {"httpOnly", core::nonzero_or_nonempty(c.value("httpOnly", Json(false)))},
                {"session", !(expires > 0)},
                {"hostOnly", false},
                {"storeId", "0"},
                {"sameSite", "unspecified"}};
    if (expires > 0) rec["expirationDate"] = c["expires"].is_number() ? c["expires"] : Json(expires);
    out.push_back(std::move(rec));
  }
  return out;
}

Json normalize_imported_cookies(const Json& items) {
  Json out = Json::array();
  if (!items.is_array()) return out;
  for (const auto& it : items) {
    if (!it.is_object()) continue;
    std::string domain = json_str(it, "domain");
    if (domain.empty()) domain = json_str(it, "Host raw");
    const std::string name = it.contains("name") ? cookie_capture_text(it["name"]) : "";
    if (name.empty() || !it.contains("value") || domain.empty()) continue;
    if (!is_site_domain(domain)) continue;
    std::string path = json_str(it, "path");
    std::string store = json_str(it, "storeId");
    std::string same_site = json_str(it, "sameSite");
    Json rec = {{"domain", domain},
                {"name", name},
                {"path", path.empty() ? "/" : path},
                {"value", cookie_capture_text(it["value"])},
                {"secure", core::nonzero_or_nonempty(it.value("secure", Json(false)))},
                {"httpOnly", it.value("httpOnly", Json(false)) == Json(true) ||
                                 it.value("HttpOnly", Json(false)) == Json(true)},
                {"session", core::nonzero_or_nonempty(it.value("session", Json(false)))},
                {"hostOnly", core::nonzero_or_nonempty(it.value("hostOnly", Json(false)))},
                {"storeId", store.empty() ? "0" : store},
                {"sameSite", same_site.empty() ? "unspecified" : same_site}};
    Json raw_exp = it.contains("expirationDate") && !it["expirationDate"].is_null()
                       ? it["expirationDate"]
                       : (it.contains("expires") && !it["expires"].is_null() ? it["expires"]
                                                                              : Json(0));
    const double exp = cookie_capture_number(raw_exp);
    if (exp > 0) {
      rec["expirationDate"] = raw_exp.is_number() ? raw_exp : Json(exp);
      rec["session"] = false;
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::optional<std::string> cut_cookie_array(std::string_view text) {
  auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    size_t j = i + 1;
    while (j < text.size() && blank(text[j])) ++j;
    if (j < text.size() && text[j] == '{') {
      start = i;
      break;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  for (size_t i = text.size(); i-- > start;) {
    if (text[i] != ']') continue;
    size_t j = i;
    while (j > start && blank(text[j - 1])) --j;
    if (j > start && text[j - 1] == '}') return std::string(text.substr(start, i - start + 1));
  }
  return std::nullopt;
}

void write_cookie_file(const Json& records, const std::filesystem::path& file_in) {
  const std::filesystem::path file = file_in.empty() ? default_cookie_file() : file_in;
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::stringstream buf;
    buf << in.rdbuf();
    cookie_capture_write_whole(file.string() + ".bak", buf.str());
  }
  cookie_capture_write_whole(file, records.dump(2));
}

Json push_cookies_to_chrome(const Json& records) {
  if (!cdp_online()) {
    return {{"ok", false},
            {"skipped", true},
            {"msg", "Chrome CDP 未启动，跳过注入（cookie.md 已写入，下次启动 Chrome 后会自动用）"}};
  }
  try {
    Json params = Json::array();
    for (const auto& r : records) {
      for (const char* k : {"name", "value", "domain"}) {
        if (!r.contains(k)) throw std::runtime_error(std::string("cookie 缺少 ") + k);
      }
      std::string path = json_str(r, "path");
      Json c = {{"name", cookie_capture_text(r["name"])},
                {"value", cookie_capture_text(r["value"])},
                {"domain", cookie_capture_text(r["domain"])},
                {"path", path.empty() ? "/" : path},
                {"secure", core::nonzero_or_nonempty(r.value("secure", Json(false)))},
                {"httpOnly", core::nonzero_or_nonempty(r.value("httpOnly", Json(false)))}};
      std::string same = core::lower(core::trim(json_str(r, "sameSite")));
      if (same == "strict" || same == "lax" || same == "none") {
        same[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(same[0])));
        c["sameSite"] = same;
      }
      if (r.contains("expirationDate") && r["expirationDate"].is_number() &&
          r["expirationDate"].get<double>() > 0)
        c["expires"] = r["expirationDate"];
      params.push_back(std::move(c));
    }
    std::optional<cdp::TargetInfo> page;
    for (auto& t : list_targets_of("")) {
      if (t.type == "page" && !t.ws_url.empty()) {
        page = std::move(t);
        break;
      }
    }
    if (!page) {
      cdp_send(browser_ws(""), "Target.createTarget", {{"url", "about:blank"}, {"background", true}});
      account_host().sleep(std::chrono::milliseconds(500), core::CancelToken::none());
      for (auto& t : list_targets_of("")) {
        if (t.type == "page" && !t.ws_url.empty()) {
          page = std::move(t);
          break;
        }
      }
    }
    if (!page) return {{"ok", false}, {"msg", "无法创建 page target 注入 cookie"}};
    cdp_send(page->ws_url, "Network.setCookies", {{"cookies", params}});
    int reloaded = 0;
    for (const auto& t : list_targets_of("")) {
      if (!is_site_tab(t) || t.ws_url.empty()) continue;
      try {
        cdp_send(t.ws_url, "Page.reload", {{"ignoreCache", true}});
        ++reloaded;
      } catch (const std::exception& e) {
        cookie_capture_log()->debug("[cookies] reload 失败（跳过）: {}", e.what());
      }
    }
    const auto count = static_cast<int64_t>(params.size());
    return {{"ok", true},
            {"count", count},
            {"reloaded", reloaded},
            {"msg", "已注入 " + std::to_string(count) + " 条 cookie 到 Chrome；reload " +
                        std::to_string(reloaded) + " 个 zhipin tab"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", std::string("注入 Chrome 失败: ") + e.what()}};
  }
}

Json import_cookies_from_json(const Json& input) {
  Json data;
  if (input.is_string()) {
    std::string text(core::trim(input.get<std::string>()));
    if (text.empty()) return {{"ok", false}, {"msg", "粘贴内容为空"}};
    if (auto cut = cut_cookie_array(text)) text = *cut;
    try {
      data = Json::parse(text);
    } catch (const Json::parse_error& e) {
      std::string what = e.what();
      if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != what.npos)
        what = what.substr(close + 2);
      const size_t pos = cookie_capture_char_pos(text, e.byte > 0 ? e.byte - 1 : 0);
      return {{"ok", false},
              {"msg", "JSON 解析失败：" + what + "（位置 " + std::to_string(pos) + "）"}};
    }
  } else {
    data = input;
  }
  if (data.is_object()) {
    if (data.contains("cookies"))
      data = data["cookies"];
    else if (data.contains("data"))
      data = data["data"];
    else
      data = Json::array();
  }
  if (!data.is_array())
    return {{"ok", false}, {"msg", "格式错误：顶层应为 JSON 数组（cookies 列表）"}};
  Json records = normalize_imported_cookies(data);
  if (records.empty()) {
    return {{"ok", false},
            {"msg", "未找到 " + site_domain() + " 域名的有效 cookie，请确认导出来源是 BOSS 站点"}};
  }
  Json tokens = cookie_capture_key_tokens(records);
  if (tokens.empty()) {
    std::vector<std::string> keys = key_cookies();
    std::sort(keys.begin(), keys.end());
    return {{"ok", false},
            {"msg", "缺少登录态 cookie（" + core::join(keys, "/") + " 至少需要一个），请确认导出时已登录"}};
  }
  try {
    write_cookie_file(records);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", std::string("写入 cookie.md 失败: ") + e.what()}};
  }
  Json inject = push_cookies_to_chrome(records);
  // Whoever the default Chrome was recorded as holding, it holds the
  // imported login now: the next ensure infers its owner afresh.
  invalidate(cdp_url(), "cookie_import");
  std::vector<std::string> token_list;
  for (const auto& t : tokens) token_list.push_back(t.get<std::string>());
  std::string msg = "已导入 " + std::to_string(records.size()) + " 条 cookie（含登录态 " +
                    core::join(token_list, ",") + "）";
  if (json_bool(inject, "ok")) {
    msg += "；并已注入到 Chrome，BOSS 登录态立即生效";
  } else if (json_bool(inject, "skipped")) {
    msg += "；Chrome CDP 未启动，下次开 Chrome 时会自动用 cookie.md";
  } else {
    std::string why = json_str(inject, "msg");
    msg += "；但注入 Chrome 失败：" + (why.empty() ? std::string("未知原因") : why);
  }
  return {{"ok", true},
          {"msg", msg},
          {"count", static_cast<int64_t>(records.size())},
          {"key_tokens", tokens},
          {"chrome_inject", inject}};
}

Json save_cookies() {
  try {
    Json cookies = get_current_cookies("");
    if (cookies.empty()) {
      return {{"ok", false},
              {"msg", "Chrome 中未找到 " + site_domain() + " 的 cookies，请先在 Chrome 里登录"}};
    }
    Json tokens = cookie_capture_key_tokens(cookies);
    if (tokens.empty()) {
      std::vector<std::string> quoted;
      for (const auto& k : key_cookies()) quoted.push_back("'" + k + "'");
      return {{"ok", false},
              {"msg", "未检测到登录态 cookies（{" + core::join(quoted, ", ") +
                          "}），请确认已扫码登录成功"}};
    }
    Json records = to_cookie_md_format(cookies);
    write_cookie_file(records);
    bool db_written = false;
    try {
      // No recorded primary user means the single-user install: owner 1.
      // A lookup that fails leaves the account alone (cookie.md only).
      const int64_t owner = link::get_local_primary_user_id().value_or(1);
      if (auto account = repo::get_active_boss_account(owner)) {
        db_written = repo::update_boss_account_cookies(json_int(*account, "id"), cookies, owner,
                                                       true, "save_cookies_ui");
      }
    } catch (const std::exception& e) {
      cookie_capture_log()->warn("[save_cookies] 写 DB 失败（cookie.md 已写，不致命）: {}",
                                 e.what());
    }
    const auto count = static_cast<int64_t>(records.size());
    return {{"ok", true},
            {"msg", "已保存 " + std::to_string(count) + " 条 cookies 到 cookie.md" +
                        (db_written ? " + DB" : "")},
            {"count", count},
            {"key_tokens", tokens},
            {"db_written", db_written}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", std::string("保存失败: ") + e.what()}};
  }
}

}  // namespace korvana::browser
