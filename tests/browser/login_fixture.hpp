// The site-login world of one test: an isolated configuration with a fresh
// HR database, a loopback fake of the recruiting site and of the cloud
// server, this device registered as device 5, and the shared headless
// chromium's cookie store emptied.
#pragma once
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "src/browser/cookies/account_lock.hpp"
#include "src/browser/cookies/cookie_context.hpp"
#include "src/browser/cookies/cookie_owner.hpp"
#include "src/browser/cookies/cookie_sources.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/link/device.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {

// The HTTP lock client, noting which heartbeats were started.
class RecordingLockClient : public browser::HttpAccountLockClient {
 public:
  void start_heartbeat(int64_t sid, int64_t device) override {
    heartbeats.push_back({sid, device});
  }
  void stop_heartbeat(int64_t) override { ++heartbeat_stops; }
  std::vector<std::pair<int64_t, int64_t>> heartbeats;
  int heartbeat_stops = 0;
};

class SiteLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_.emplace(
        std::map<std::string, std::string>{{"AI_KORVANA_PROJECT_ROOT", root_.path().string()},
                                           {"BOSS_WEB_ORIGIN", site.base_url()},
                                           {"SYNC_SERVER_URL", server.base_url()},
                                           {"AGENT_TOKEN", "akt_test_token"}});
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    link::reset_device_caches_for_tests();
    write_file(iso_->data_root() / "device_id", "5");
    browser::reset_owner_records_for_tests();
    browser::set_swap_sleep_for_tests([](std::chrono::milliseconds, const core::CancelToken&) {});
    lock_client = std::make_shared<RecordingLockClient>();
    browser::set_account_lock(lock_client);
    server.on("POST", "/api/sync/rpa-event", FakeAnswer::json({{"ok", true}}));
    ctx.emplace(shared_browser());
    ctx->clear_cookies(patience());
  }
  void TearDown() override {
    ctx->clear_cookies(patience());
    browser::set_account_lock(nullptr);
    browser::set_swap_sleep_for_tests(nullptr);
    browser::reset_owner_records_for_tests();
    link::reset_device_caches_for_tests();
    storage::reset_connections_for_tests();
    iso_.reset();
  }

  // A site login cookie as the browser extension exports it.
  Json cookie(const std::string& name, const std::string& value) const {
    return {{"domain", "127.0.0.1"}, {"name", name}, {"path", "/"}, {"value", value}};
  }
  Json login(const std::string& token) const { return Json::array({cookie("wt2", token)}); }

  // A site-account row of `owner` holding `cookies` as its local copy.
  int64_t account(int64_t owner, const Json& cookies, std::optional<int64_t> sid = std::nullopt,
                  bool active = true) {
    Json row{{"owner_user_id", owner},
             {"phone", "138" + std::to_string(owner)},
             {"is_active", active},
             {"cookie_json", cookies.empty() ? Json(nullptr) : Json(dump_stored(cookies))}};
    if (sid) row["server_account_id"] = *sid;
    return storage::insert(domains::hr::boss_accounts_table(), row);
  }
  Json stored_copy(int64_t id) {
    auto row =
        storage::select_one(domains::hr::boss_accounts_table(), storage::Where().eq("id", id));
    return parse_json_or(json_str(*row, "cookie_json"), Json());
  }

  // Puts exactly `cookies` into the browser.
  void browser_holds(const Json& cookies) {
    ctx->clear_cookies(patience());
    if (!cookies.empty())
      ctx->add_cookies(browser::to_browser_cookies(cookies),
                       patience());
  }
  // The browser's value of a site cookie, "" when absent.
  std::string browser_value(const std::string& name = "wt2") {
    for (const auto& c : ctx->cookies(patience())) {
      if (json_str(c, "name") == name && browser::is_site_cookie(c)) return json_str(c, "value");
    }
    return "";
  }
  // The alerts the fake server received with this scope.
  std::vector<Json> alerts(const std::string& scope) {
    std::vector<Json> out;
    for (const auto& r : server.requests("POST", "/api/sync/rpa-event")) {
      Json body = r.json();
      if (json_str(body, "type") == "alert" && json_str(body["data"], "scope") == scope)
        out.push_back(body["data"]);
    }
    return out;
  }
  // Waits for an alert of `scope` whose message contains `text` (false
  // only after the hung-test guard).
  bool wait_alert(const std::string& scope, const std::string& text = "") {
    return wait_until([&] {
      for (const auto& a : alerts(scope))
        if (json_str(a, "message").find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::string address() const { return Chromium::shared().endpoint(); }
  // The deadline of the fixture's own browser calls: a guard against a hung
  // chromium, which a loaded machine does not outrun.
  static core::Deadline patience() { return core::Deadline::after(std::chrono::minutes(1)); }

  TempDir root_;
  FakeHttpServer site;
  FakeHttpServer server;
  std::optional<IsolatedConfig> iso_;
  std::shared_ptr<RecordingLockClient> lock_client;
  std::optional<browser::BrowserCookieContext> ctx;
};

}  // namespace korvana::testing
