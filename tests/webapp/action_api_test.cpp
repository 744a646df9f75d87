// The atomic action API on the real server over loopback, with the default
// browser session replaced by a scripted agent.
#include "webapp/routers/action_api.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_browser_agent.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
using korvana::testing::FakeBrowserAgent;
using korvana::testing::IsolatedConfig;

struct ActionReply {
  long status;
  Json body;
  std::string raw;
  std::string content_type;
};

class ActionApiTest : public ::testing::Test {
 protected:
  void SetUp() override { start("local"); }
  void start(const std::string& mode) {
    storage::reset_connections_for_tests();
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", mode}, {"DRY_RUN", "false"}});
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    ActionApiDeps deps;
    deps.with_agent = [this](const std::string&, const std::function<Json(browser::BrowserAgent&)>& fn) {
      return fn(agent_);
    };
    deps.connect = [] { return Json{{"logged_in", true}, {"url", "https://www.zhipin.com/web/chat/index"}}; };
    deps.close_session = [this] { active_ = false; };
    deps.session_active = [this] { return active_; };
    deps.screenshot = [](const std::string& path) {
      std::ofstream(path, std::ios::binary) << "\x89PNG\r\n\x1a\n";
      return true;
    };
    app_.emplace();
    app_->mount(action_api_router(std::move(deps)));
    server_ = std::make_unique<http::Server>(*app_);
    server_->start();
  }
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    app_.reset();
    iso_.reset();
    storage::reset_connections_for_tests();
  }
  ActionReply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                   core::Headers headers = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + kActionApiPrefix + path;
    req.headers = std::move(headers);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    auto r = core::http_request(req);
    std::string ct;
    for (const auto& [k, v] : r.headers)
      if (k == "content-type" || k == "Content-Type") ct = v;
    return {r.status, parse_json_or(r.body, nullptr), r.body, ct};
  }

  std::optional<IsolatedConfig> iso_;
  std::optional<http::App> app_;
  std::unique_ptr<http::Server> server_;
  FakeBrowserAgent agent_;
  bool active_ = true;
};

TEST_F(ActionApiTest, ListDescribesEveryOtherRoute) {
  const auto r = call("GET", "/list");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["count"], 14);
  ASSERT_EQ(r.body["actions"].size(), 14u);
  for (const auto& a : r.body["actions"]) EXPECT_NE(a["path"], "/api/action/list");
  EXPECT_EQ(r.body["actions"][0]["path"], "/api/action/session/connect");
  EXPECT_EQ(r.body["actions"][0]["methods"], Json::array({"POST"}));
  EXPECT_EQ(r.body["actions"][1]["summary"], "");
  EXPECT_EQ(r.body["actions"][2]["summary"], "");
  EXPECT_EQ(r.body["actions"][13]["name"], "recent_traces");
}

TEST_F(ActionApiTest, SuccessIsTracedAndHasNoScreenshot) {
  agent_.script_one("dismiss_not_fit_popup", true);
  const auto r = call("POST", "/dismiss_popup", Json::object());
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["success"].get<bool>());
  EXPECT_EQ(r.body["data"], Json({{"dismissed", true}}));
  EXPECT_EQ(r.body["action"], "");
  EXPECT_FALSE(r.body.contains("ts"));
  const std::string id = r.body["trace_id"];
  EXPECT_EQ(id.size(), 12u);
  const auto t = call("GET", "/trace/" + id);
  ASSERT_EQ(t.status, 200);
  EXPECT_TRUE(t.body["success"].get<bool>());
  EXPECT_EQ(t.body["data"]["dismissed"], true);
  EXPECT_TRUE(t.body.contains("ts"));
  EXPECT_TRUE(t.body.contains("ts_human"));
  const auto shot = call("GET", "/screenshot/" + id);
  EXPECT_EQ(shot.status, 404);
  EXPECT_EQ(shot.body["detail"], "截图未找到（仅失败 action 才会截）");
  const auto recent = call("GET", "/traces?limit=5");
  EXPECT_EQ(recent.body["limit"], 5);
  EXPECT_EQ(recent.body["traces"].size(), 1u);
}

TEST_F(ActionApiTest, FailureLeavesScreenshotAndTrace) {
  agent_.fail_next("open_candidate", "未找到元素：c9");
  const auto r = call("POST", "/open_candidate", Json{{"data_id", "c9"}, {"name", nullptr}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_FALSE(r.body["success"].get<bool>());
  EXPECT_EQ(r.body["reason"], "未找到元素：c9");
  const std::string id = r.body["trace_id"];
  EXPECT_EQ(r.body["screenshot_url"], "/api/action/screenshot/" + id);
  EXPECT_TRUE(r.body.contains("ts_human"));
  const auto shot = call("GET", "/screenshot/" + id);
  EXPECT_EQ(shot.status, 200);
  EXPECT_EQ(shot.content_type, "image/png");
  EXPECT_EQ(call("GET", "/trace/" + id).body["success"], false);
}

TEST_F(ActionApiTest, TraceAndScreenshotIdsAreChecked) {
  for (const std::string bad : {"ABCDEF123456", "..%2F..%2Fapp", "abc", "0123456789abcd", "zzzzzzzzzzzz"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("GET", "/trace/" + bad).status, 404);
    EXPECT_EQ(call("GET", "/screenshot/" + bad).status, 404);
  }
  const auto r = call("GET", "/trace/0123456789ab");
  EXPECT_EQ(r.body["detail"], "trace 0123456789ab 未找到（仅保留近 7 天）");
}

TEST_F(ActionApiTest, SendMessageInDryRunTypesNothing) {
  iso_->env().set("DRY_RUN", "true");
  agent_.open_candidate("c1", std::nullopt);
  const auto r = call("POST", "/send_message", Json{{"data_id", "c1"}, {"text", "您好"}, {"step", "greeting"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_TRUE(r.body["success"].get<bool>());
  EXPECT_EQ(r.body["data"], Json({{"sent", false}}));
  EXPECT_EQ(agent_.count("send_message"), 0u);
}

// A candidate held for a person gets nothing from the console's write
// routes: nothing is opened or clicked, and the answer is the skip answer
// every write gives a held candidate, beside the route's own key.
TEST_F(ActionApiTest, AHeldCandidateReceivesNothingFromTheWriteRoutes) {
  struct Case {
    std::string path;
    Json body;
    std::string key;
    std::string op;
  };
  const std::vector<Case> cases = {
      {"/send_message", {{"data_id", "c1"}, {"text", "很抱歉，您的背景与岗位要求不太匹配"}, {"step", "rejection"}}, "sent",
       "send_message"},
      {"/request_resume", {{"data_id", "c1"}, {"name", "张三"}}, "requested", "request_resume"},
      {"/accept_encrypted_resume", {{"data_id", "c1"}, {"name", "张三"}}, "accepted", "accept_encrypted_resume"},
  };
  domains::hr::repo::update_interaction("c1", {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
  const std::string mark = json_str(domains::hr::repo::get_interaction("c1").value(), "hold_mark");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto r = call("POST", c.path, c.body);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["success"], true) << r.raw;
    const Json& d = r.body["data"];
    EXPECT_EQ(d[c.key], false);
    EXPECT_EQ(d["sent"], false);
    EXPECT_EQ(d["skip_reason"], "held_for_human_review");
    EXPECT_EQ(d["needs_human_review"], true);
    EXPECT_EQ(d["held_data_id"], "c1");
    EXPECT_EQ(d["hold_mark"], mark);
    EXPECT_EQ(agent_.count(c.op), 0u);
    EXPECT_EQ(agent_.count("open_candidate"), 0u);
  }
  EXPECT_EQ(json_str(domains::hr::repo::get_interaction("c1").value(), "status"), "needs_human_followup");
}

TEST_F(ActionApiTest, ScanStateOpensTheCandidateFirst) {
  agent_.open_candidate("other", std::nullopt);
  const auto r = call("POST", "/scan_state", Json{{"data_id", "c1"}});
  ASSERT_TRUE(r.body["success"].get<bool>()) << r.raw;
  EXPECT_EQ(agent_.current_candidate(), "c1");
  EXPECT_EQ(r.body["data"]["data_id"], "c1");
  EXPECT_TRUE(r.body["data"]["steps_done"].contains("greeting"));
}

TEST_F(ActionApiTest, BodiesAreValidated) {
  EXPECT_EQ(call("POST", "/open_candidate", Json::object()).status, 422);
  EXPECT_EQ(call("POST", "/send_message", Json{{"data_id", "c1"}}).status, 422);
  EXPECT_EQ(call("POST", "/send_message", Json{{"data_id", "c1"}, {"text", std::string(4001, 'a')}}).status, 422);
}

TEST_F(ActionApiTest, SessionRoutes) {
  EXPECT_EQ(call("GET", "/session/status").body, Json({{"active", true}}));
  const auto c = call("POST", "/session/connect", Json::object());
  EXPECT_EQ(c.body["data"]["logged_in"], true);
  EXPECT_EQ(call("POST", "/session/close", Json::object()).body["data"]["closed"], true);
  EXPECT_EQ(call("GET", "/session/status").body, Json({{"active", false}}));
}

TEST_F(ActionApiTest, OnlyThisComputersCallersPass) {
  EXPECT_EQ(call("GET", "/list", nullptr, {{"X-Forwarded-For", "1.2.3.4"}}).status, 403);
  EXPECT_EQ(call("GET", "/list", nullptr, {{"Host", "korvana.example.com"}}).status, 403);
}

TEST_F(ActionApiTest, RemoteModeAnswers503AndLeavesNoTrace) {
  TearDown();
  start("remote");
  const auto r = call("POST", "/dismiss_popup", Json::object());
  EXPECT_EQ(r.status, 503);
  const std::string detail = r.body["detail"];
  EXPECT_EQ(detail.rfind("此操作需要本机 BOSS 浏览器。当前是远程部署（", 0), 0u);
  EXPECT_EQ(agent_.count("dismiss_not_fit_popup"), 0u);
  EXPECT_EQ(call("GET", "/list").status, 503);
}

}  // namespace
}  // namespace korvana::webapp
