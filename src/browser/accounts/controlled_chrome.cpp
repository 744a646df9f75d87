#include "src/browser/accounts/controlled_chrome.hpp"

#include <filesystem>
#include <stdexcept>

#include "src/browser/accounts/devtools_raw.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/guards/overlays.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/url.hpp"

namespace korvana::browser {
namespace {

using std::chrono::milliseconds;

auto controlled_chrome_log() { return core::logger("src.browser.accounts.controlled_chrome"); }

void controlled_chrome_wait(milliseconds d) { account_host().sleep(d, core::CancelToken::none()); }

bool controlled_chrome_is_blank(const std::string& url) {
  return url.empty() || url == "about:blank" || url == "chrome://new-tab-page/" ||
         url.rfind("chrome://newtab", 0) == 0;
}

// The host of the cloud web origin, for the message of a process that has
// no browser.
std::string controlled_chrome_server_host() {
  std::string origin = env::get_nonempty("CLOUD_WEB_ORIGIN", "https://app.ai-korvana.com");
  auto u = core::parse_url(origin, {.scheme_optional = true});
  return u ? u->authority() : origin;
}

// The first page target that has a socket; creates a blank background page
// once when there is none.
cdp::TargetInfo controlled_chrome_any_page(const std::string& base, const char* missing) {
  auto first_page = [&]() -> std::optional<cdp::TargetInfo> {
    for (const auto& t : list_targets_of(base)) {
      if (t.type == "page" && !t.ws_url.empty()) return t;
    }
    return std::nullopt;
  };
  if (auto p = first_page()) return *p;
  cdp_send(browser_ws(base), "Target.createTarget", {{"url", "about:blank"}, {"background", true}});
  controlled_chrome_wait(milliseconds(500));
  if (auto p = first_page()) return *p;
  throw std::runtime_error(missing);
}

}  // namespace

std::string login_page_url() { return site_url("/web/user/?ka=header-login"); }

std::string chrome_cdp_log_path() {
  return (config::user_data_root() / "chrome_cdp.log").string();
}

std::vector<std::string> default_chrome_arguments() {
  const std::string port = env::get_nonempty("WEB_PORT", "8765");
  return {"--remote-debugging-port=" + std::to_string(CDP_PORT),
          "--remote-allow-origins=http://localhost:" + port + ",http://127.0.0.1:" + port,
          "--user-data-dir=" + (config::user_data_root() / "chrome-profile").string(),
          "--no-first-run",
          "--no-default-browser-check",
          "--no-proxy-server"};
}

Json ensure_cdp_chrome() {
  if (cdp_online()) return {{"ok", true}, {"msg", "CDP Chrome 已在线"}};
  const AccountHost& host = account_host();
  auto exe = host.find_chrome();
  if (!exe) {
    if (!env::flag("LOCAL_BROWSER_AVAILABLE", true)) {
      return {{"ok", false},
              {"remote", true},
              {"msg", "这里是服务器端（" + controlled_chrome_server_host() +
                          "），本身没有 BOSS 浏览器。请在本机 webapp（http://localhost:8765）上完成 "
                          "BOSS 登录。"}};
    }
    return {{"ok", false}, {"msg", "找不到 Chrome 浏览器，请先安装 Google Chrome"}};
  }
  const std::string log_file = chrome_cdp_log_path();
  try {
    std::filesystem::create_directories(config::user_data_root() / "chrome-profile");
    std::vector<std::string> argv{*exe};
    for (auto& a : default_chrome_arguments()) argv.push_back(std::move(a));
    host.spawn(argv, log_file);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", std::string("启动 Chrome 失败: ") + e.what()}};
  }
  for (int i = 0; i < 16; ++i) {
    controlled_chrome_wait(milliseconds(500));
    if (cdp_online()) return {{"ok", true}, {"msg", "已自动启动 CDP Chrome"}};
  }
  return {{"ok", false}, {"msg", "Chrome 启动了但 CDP 8 秒内未就绪，看 " + log_file}};
}

void activate_chrome_app() {
  switch (current_os()) {
    case HostOs::kMac:
      account_host().fire_and_forget(
          {"osascript", "-e", "tell application \"Google Chrome\" to activate"});
      break;
    case HostOs::kWindows:
      account_host().fire_and_forget(
          {"powershell", "-NoProfile", "-Command",
           "Add-Type -Namespace W -Name U -MemberDefinition '[DllImport(\"user32.dll\")] public "
           "static extern bool ShowWindow(IntPtr h,int c); [DllImport(\"user32.dll\")] public "
           "static extern bool SetForegroundWindow(IntPtr h);'; $p = Get-Process chrome "
           "-ErrorAction SilentlyContinue | Where-Object { $_.MainWindowHandle -ne 0 } | "
           "Select-Object -First 1; if ($p) { [W.U]::ShowWindow($p.MainWindowHandle, 9) | "
           "Out-Null; [W.U]::SetForegroundWindow($p.MainWindowHandle) | Out-Null }"});
      break;
    case HostOs::kLinux:
      break;
  }
}

void inject_overlay_killer_via_cdp(const std::string& page_ws_url) {
  const std::string& script = overlay_killer_js();
  const std::vector<std::pair<std::string, Json>> steps{
      {"Page.enable", Json::object()},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", script}}},
      {"Runtime.evaluate", {{"expression", script}, {"returnByValue", true}}}};
  for (const auto& [method, params] : steps) {
    try {
      cdp_send(page_ws_url, method, params);
    } catch (const std::exception& e) {
      controlled_chrome_log()->debug("[overlay] {} 失败（忽略）: {}", method, e.what());
    }
  }
}

Json open_login_page(const std::string& base_in) {
  std::string base = base_in;
  if (base.empty()) {
    Json started = ensure_cdp_chrome();
    if (!json_bool(started, "ok")) return started;
  } else {
    try {
      cdp::fetch_version(base, core::Deadline::after(milliseconds(2000)));
    } catch (const std::exception& e) {
      std::string what = e.what();
      // A status other than 200 counts as "not ready", anything else as
      // "not started".
      if (what.find(" answered ") != std::string::npos)
        return {{"ok", false}, {"msg", "目标 Chrome CDP 未就绪 (" + base + ")"}};
      return {{"ok", false}, {"msg", "目标 Chrome CDP 未启动 (" + base + "): " + what}};
    }
  }
  const std::string login = login_page_url();
  try {
    std::vector<cdp::TargetInfo> pages;
    for (auto& t : list_targets_of(base)) {
      if (t.type == "page" && !t.ws_url.empty()) pages.push_back(std::move(t));
    }
    const cdp::TargetInfo* chosen = nullptr;
    for (const auto& p : pages) {
      if (is_site_tab(p)) {
        chosen = &p;
        break;
      }
    }
    for (const auto& p : pages) {
      if (chosen) break;
      if (controlled_chrome_is_blank(p.url)) chosen = &p;
    }
    if (!chosen && !pages.empty()) chosen = &pages.front();
    if (chosen) {
      cdp_send(chosen->ws_url, "Page.navigate", {{"url", login}});
      cdp_send(chosen->ws_url, "Page.bringToFront");
      inject_overlay_killer_via_cdp(chosen->ws_url);
    } else {
      Json created = cdp_send(browser_ws(base), "Target.createTarget",
                              {{"url", login}, {"newWindow", false}, {"background", false}});
      const std::string target_id = json_str(created, "targetId");
      if (!target_id.empty()) {
        try {
          controlled_chrome_wait(milliseconds(800));
          for (const auto& t : list_targets_of(base)) {
            if (t.id == target_id && !t.ws_url.empty()) inject_overlay_killer_via_cdp(t.ws_url);
          }
        } catch (const std::exception& e) {
          controlled_chrome_log()->debug("[login] 新 tab 注入拦截器失败（忽略）: {}", e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", std::string("打开失败: ") + e.what()}};
  }
  inject_overlay_killer_to_all_zhipin_tabs(base);
  activate_chrome_app();
  return {{"ok", true}, {"msg", "已在 Chrome 中打开 BOSS 登录页，请扫码登录"}};
}

Json inject_overlay_killer_to_all_zhipin_tabs(const std::string& base) {
  if (base.empty() && !cdp_online()) return {{"ok", false}, {"msg", "CDP 未启动"}};
  try {
    int injected = 0;
    int total = 0;
    for (const auto& t : list_targets_of(base)) {
      if (!is_site_tab(t) || t.ws_url.empty()) continue;
      ++total;
      inject_overlay_killer_via_cdp(t.ws_url);
      ++injected;
    }
    return {{"ok", true}, {"injected", injected}, {"total", total}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", e.what()}};
  }
}

Json reset_overlay_killer() {
  if (!cdp_online()) return {{"ok", false}, {"msg", "CDP 未启动"}};
  try {
    std::vector<cdp::TargetInfo> tabs;
    for (auto& t : list_targets_of("")) {
      if (is_site_tab(t)) tabs.push_back(std::move(t));
    }
    if (tabs.empty())
      return {{"ok", true}, {"closed", 0}, {"opened", 0}, {"msg", "没有 zhipin tab，无需 reset"}};
    std::vector<std::string> urls;
    int closed = 0;
    const std::string ws = browser_ws("");
    for (const auto& t : tabs) {
      urls.push_back(t.url.empty() ? site_url("/") : t.url);
      try {
        cdp_send(ws, "Target.closeTarget", {{"targetId", t.id}});
        ++closed;
      } catch (const std::exception& e) {
        controlled_chrome_log()->debug("[overlay] 关 tab 失败（跳过）: {}", e.what());
      }
    }
    controlled_chrome_wait(milliseconds(600));
    int opened = 0;
    for (const auto& url : urls) {
      try {
        cdp::open_target(cdp_url(), url, core::Deadline::after(milliseconds(8000)));
        ++opened;
      } catch (const std::exception& e) {
        controlled_chrome_log()->debug("[overlay] 重开 tab 失败（跳过）: {}", e.what());
      }
    }
    controlled_chrome_wait(milliseconds(1000));
    inject_overlay_killer_to_all_zhipin_tabs("");
    return {{"ok", true},
            {"closed", closed},
            {"opened", opened},
            {"msg", "已关 " + std::to_string(closed) + " 个旧 tab，重开 " + std::to_string(opened) +
                        " 个新 tab（已注入新版拦截器）"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"msg", e.what()}};
  }
}

Json get_current_cookies(const std::string& base) {
  cdp::TargetInfo page = controlled_chrome_any_page(base, "无法创建 page target");
  Json result = cdp_send(page.ws_url, "Network.getAllCookies");
  return site_cookies_of(result.contains("cookies") ? result["cookies"] : Json::array());
}

std::pair<Json, std::optional<Json>> read_logged_in_cookies_from_any_cdp() {
  const std::string def = cdp_url();
  try {
    Json cookies = get_current_cookies(def);
    if (has_login_cookie(cookies))
      return {cookies, Json{{"scope", "legacy"}, {"cdp_base", def}}};
  } catch (const std::exception& e) {
    controlled_chrome_log()->debug("[cookies] 默认 Chrome 读取失败（跳过）: {}", e.what());
  }
  std::vector<ActiveChrome> entries;
  try {
    entries = account_host().list_pool();
  } catch (const std::exception& e) {
    controlled_chrome_log()->debug("[cookies] Chrome 池列表失败: {}", e.what());
  }
  for (const auto& e : entries) {
    auto base = pool_entry_base(e);
    if (!e.cdp_alive || e.sid == 0 || !base) continue;
    try {
      Json cookies = get_current_cookies(*base);
      if (has_login_cookie(cookies))
        return {cookies,
                Json{{"scope", "chrome_pool"}, {"server_account_id", e.sid}, {"cdp_base", *base}}};
    } catch (const std::exception& ex) {
      controlled_chrome_log()->debug("[cookies] 池 Chrome sid={} 读取失败（跳过）: {}", e.sid,
                                     ex.what());
    }
  }
  return {Json::array(), std::nullopt};
}

}  // namespace korvana::browser
