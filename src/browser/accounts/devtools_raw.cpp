/*
 * Sends single DevTools commands and discovery requests to a Chrome address, and tells whether a
 * Chrome is online. Before an HTTP request an empty address becomes the default one; the WebSocket
 * address found in the answer is what a command then connects to, and that connection is closed
 * again after the one command. Program starts, pool listings and waits come from one shared host
 * object: the real one, built on first use, or an override that a mutex guards. The online test
 * asks the default address first and the pool second.
 */
#include "src/browser/accounts/devtools_raw.hpp"

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/browser/cdp/session/connection.hpp"
#include "src/browser/pool/chrome_process.hpp"
#include "src/browser/rpa/site_origin.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace korvana::browser {
namespace {

constexpr std::chrono::seconds kDevtoolsRawAnswerLimit{10};
constexpr std::chrono::seconds kDevtoolsRawListLimit{5};
std::mutex devtools_raw_host_mu;
std::optional<AccountHost> devtools_raw_host_override;

#ifndef _WIN32
// posix_spawn in a new session, stdin from /dev/null, stdout and stderr
// appended to the log (owner-only), the child reaped by a waiting thread.
void devtools_raw_spawn_logged(const std::vector<std::string>& argv, const std::string& log_file) {
  // The failure message below reads argv[0], so an empty command is refused before anything is
  // created on disk.
  if (argv.empty()) throw std::runtime_error("nothing to start");
  if (!log_file.empty()) {
    // The error code takes a failed directory creation in place of an exception, so the start is
    // still attempted.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(log_file).parent_path(), ec);
  }
  long long pid = -1;
  // A non-zero result is an errno value, which strerror turns into the reason shown after the
  // program's name.
  if (int rc = spawn_in_new_session(argv, log_file, pid); rc != 0)
    throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  // Without a wait the ended child would stay a zombie for as long as this program runs. The
  // thread is detached so the caller returns at once, and it holds its own copy of the pid because
  // the local one is gone by then.
  std::thread([child = static_cast<pid_t>(pid)] { waitpid(child, nullptr, 0); }).detach();
}
#endif

std::optional<std::string> devtools_raw_find_chrome() {
  std::vector<std::string> candidates;
  switch (current_os()) {
    case HostOs::kMac:
      candidates = {"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                    "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary"};
      break;
    case HostOs::kWindows:
      candidates = {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
                    R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"};
      break;
    case HostOs::kLinux:
      candidates = {"/usr/bin/google-chrome", "/usr/bin/chromium-browser", "/usr/bin/chromium"};
      break;
  }
  // The first existing path wins, so list order is preference: on Linux with both google-chrome
  // and chromium installed, google-chrome is taken. A path that cannot be examined counts as
  // absent, since the error code overload does not throw.
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(c, ec)) return c;
  }
  return std::nullopt;
}

}  // namespace

AccountHost AccountHost::real() {
  AccountHost h;
  h.list_pool = [] { return list_active(); };
  h.sleep = core::real_sleep();
  h.find_chrome = devtools_raw_find_chrome;
#ifndef _WIN32
  h.spawn = devtools_raw_spawn_logged;
#else
  h.spawn = [](const std::vector<std::string>& argv, const std::string&) {
    ProcessOps::for_host().spawn_detached(argv);
  };
#endif
  h.fire_and_forget = [](const std::vector<std::string>& argv) {
    try {
      ProcessOps::for_host().spawn_detached(argv);
    } catch (const std::exception&) {
      // Raising a window is a courtesy; a missing program changes nothing.
    }
  };
  return h;
}

const AccountHost& account_host() {
  static const AccountHost real_host = AccountHost::real();
  // The override is replaced only by tests, between operations.
  std::lock_guard lock(devtools_raw_host_mu);
  return devtools_raw_host_override ? *devtools_raw_host_override : real_host;
}

void set_account_host_for_tests(std::optional<AccountHost> host) {
  std::lock_guard lock(devtools_raw_host_mu);
  if (host) {
    // Calling an empty std::function throws, so gaps are filled before the host is installed. A
    // test may therefore set just list_pool and keep the rest real. online_probe is not filled
    // here because its member default of 2 s already applies.
    AccountHost real = AccountHost::real();
    if (!host->list_pool) host->list_pool = real.list_pool;
    if (!host->sleep) host->sleep = real.sleep;
    if (!host->find_chrome) host->find_chrome = real.find_chrome;
    if (!host->spawn) host->spawn = real.spawn;
    if (!host->fire_and_forget) host->fire_and_forget = real.fire_and_forget;
  }
  devtools_raw_host_override = std::move(host);
}

std::string cdp_url() {
  std::string url = env::get_nonempty("CHROME_CDP_URL", "http://localhost:9222");
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string resolve_cdp_base(const std::string& base) { return base.empty() ? cdp_url() : base; }

Json cdp_send(const std::string& ws_url, const std::string& method, const Json& params,
              const std::string& session_id) {
  auto deadline = core::Deadline::after(kDevtoolsRawAnswerLimit);
  // Opened outside the try block: if this throws, there is no connection to close.
  auto conn = cdp::Connection::open(ws_url, deadline, core::CancelToken::none());
  try {
    auto session = session_id.empty() ? conn->browser_session() : conn->session(session_id);
    // The command gets a fresh 10 s that starts once the connection is open, so opening and
    // answering together may take close to 20 s. Null parameters are sent as an empty object.
    Json result = session->call(method, params.is_null() ? Json::object() : params,
                                core::Deadline::after(kDevtoolsRawAnswerLimit));
    conn->close();
    return result.is_null() ? Json::object() : result;
  } catch (const cdp::ProtocolError& e) {
    // Only a protocol error is reworded to name the method; the branch below closes too but
    // rethrows the original, so callers can still tell a timeout by its type.
    conn->close();
    throw std::runtime_error("CDP " + method + " 失败: " + e.message());
  } catch (...) {
    conn->close();
    throw;
  }
}

std::string browser_ws(const std::string& base) {
  auto v = cdp::fetch_version(resolve_cdp_base(base), core::Deadline::after(kDevtoolsRawListLimit));
  // An answer without the address is an error here, while endpoint_answers does not look at that
  // field.
  if (v.ws_url.empty()) throw std::runtime_error("CDP 返回缺 webSocketDebuggerUrl");
  return v.ws_url;
}

std::vector<cdp::TargetInfo> list_targets_of(const std::string& base) {
  return cdp::list_targets(resolve_cdp_base(base), core::Deadline::after(kDevtoolsRawListLimit));
}

bool endpoint_answers(const std::string& base, std::chrono::milliseconds limit) {
  try {
    cdp::fetch_version(resolve_cdp_base(base), core::Deadline::after(limit));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool cdp_online() {
  // The pool is listed only when the default address stays silent, so a running default Chrome
  // spares the probing of every entry.
  if (endpoint_answers(cdp_url(), account_host().online_probe)) return true;
  try {
    for (const auto& e : account_host().list_pool()) {
      // Both flags are needed: a process whose port no longer answers cannot be driven.
      if (e.cdp_alive && e.pid_alive) return true;
    }
  } catch (const std::exception& e) {
    core::logger("src.browser.accounts.devtools_raw")
        ->debug("[cdp] Chrome 池列表失败: {}", e.what());
  }
  return false;
}

bool is_site_tab(const cdp::TargetInfo& target) {
  // The type is checked as well because frames and workers are targets too and can carry a URL of
  // the same site.
  return target.type == "page" && target.url.find(site_domain()) != std::string::npos;
}

std::optional<std::string> pool_entry_base(const ActiveChrome& entry) {
  // Must stay nullopt and not become an empty string, which resolve_cdp_base would take for the
  // default Chrome.
  if (!entry.entry.port) return std::nullopt;
  return devtools_address(*entry.entry.port);
}

}  // namespace korvana::browser
