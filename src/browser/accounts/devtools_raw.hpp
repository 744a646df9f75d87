// Plain DevTools access for the site-account code: one WebSocket connection
// per command, the HTTP discovery endpoints, and the online test of the
// default Chrome and the pooled ones. The login page, cookie capture and
// the health checks are built on these calls only.
//
// A DevTools base is an HTTP address ("http://127.0.0.1:9223"); an empty
// base means the default Chrome (`cdp_url()`). Only `cdp_send`,
// `browser_ws` and `list_page_targets` throw; the tests answer false.
//
// What touches the machine (the pool listing, waits, starting a program)
// goes through `AccountHost`, which tests replace as a whole.
//
//   auto targets = list_page_targets(base);
//   Json r = cdp_send(targets.at(0).ws_url, "Network.getAllCookies");
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/cdp/transport/transport.hpp"
#include "src/browser/pool/chrome_pool.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {

// The remote-debugging port of the default Chrome started by this program.
inline constexpr int CDP_PORT = 9222;

// The seams of the machine.
struct AccountHost {
  // Every pool entry, probed (`list_active`).
  std::function<std::vector<ActiveChrome>()> list_pool;
  // Waits (interruptible by the token).
  core::SleepFn sleep;
  // The Chrome program to start, or nothing.
  std::function<std::optional<std::string>()> find_chrome;
  // Starts argv detached with standard output and error appended to
  // `log_file`; throws std::runtime_error when it cannot start.
  std::function<void(const std::vector<std::string>& argv, const std::string& log_file)> spawn;
  // Starts a command without waiting; failures ignored.
  std::function<void(const std::vector<std::string>& argv)> fire_and_forget;
  // How long a Chrome's DevTools port has to answer to count as online.
  std::chrono::milliseconds online_probe{2000};

  static AccountHost real();
};
// The host in use (real until replaced).
const AccountHost& account_host();
// Installs `host` (members left empty take the real ones); nullopt restores.
void set_account_host_for_tests(std::optional<AccountHost> host);

// CHROME_CDP_URL, else "http://localhost:9222"; without trailing "/".
std::string cdp_url();
// `base`, or the default Chrome's address when empty.
std::string resolve_cdp_base(const std::string& base);

// Sends one command over a fresh connection to `ws_url` and answers its
// `result` (an empty map when absent). With `session_id`, the command goes
// to that flat target session. Throws std::runtime_error
// "CDP <method> 失败: <error>" on a DevTools error, and the transport's
// errors on a closed connection or after 10 s without the answer.
Json cdp_send(const std::string& ws_url, const std::string& method,
              const Json& params = Json::object(), const std::string& session_id = "");

// The browser-wide WebSocket address (GET /json/version, 5 s).
std::string browser_ws(const std::string& base = "");
// The targets of GET /json/list (5 s), every type.
std::vector<cdp::TargetInfo> list_targets_of(const std::string& base = "");

// True when GET /json/version of `base` answers within `limit`.
bool endpoint_answers(const std::string& base, std::chrono::milliseconds limit);
// The default Chrome answers within the host's `online_probe` (2 s), or a
// pooled Chrome is alive (both
// its endpoint and its process).
bool cdp_online();

// A page target whose URL contains the site's domain.
bool is_site_tab(const cdp::TargetInfo& target);
// "http://127.0.0.1:" + port for a pool entry that has one.
std::optional<std::string> pool_entry_base(const ActiveChrome& entry);

}  // namespace korvana::browser
