// The daily quota of the server's agent: the cloud server queues site
// actions for the clients, which keep the action log on their machines, so
// its quota counts what it queued today. A client reports each action
// through the action queue's /result route; a failed action frees its
// place, a done or still unreported one keeps it.
#include <gtest/gtest.h>

#include "src/agent/guards.hpp"
#include "src/agent/orchestrator.hpp"
#include "src/agent/registry.hpp"
#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/agent_tools/site_action_queue.hpp"
#include "src/domains/hr/agent_tools/site_tools.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "webapp/app.hpp"
#include "webapp/middleware.hpp"
#include "webapp/routers/action_queue_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;

// Runs the agent's tool side and the client's HTTP side against one database in one process.
// message() and call_tool() queue actions through the guarded tools, report() then claims and ends
// them over the real routes with the client's token, and the next tool call shows whether the
// place was kept or freed. The guards' probes and the quota policies are process-wide, so
// TearDown() has to undo what SetUp() installs or they would leak into other tests.
class AgentQuotaTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("ACTIVE_HOURS_ALWAYS_ON", "true");
    // With a limit of 1 a single queued message fills the day, which is the "1/1" that
    // expect_quota_refusal() looks for.
    env().set("DAILY_SEND_MESSAGE_LIMIT", "1");
    env().unset("SYNC_TOKEN");
    // Comes after the environment changes above, so that the reloaded configuration reflects them.
    config::reload_for_tests();
    auth::reset_credentials_for_tests();
    storage::init_db();
    storage::insert(storage::users_table(),
                    {{"id", 1}, {"company_id", "coA"}, {"password_hash", "x"}, {"role", "company_admin"}});
    storage::insert(storage::devices_table(),
                    {{"id", 11}, {"tenant_id", "coA"}, {"uuid", "u11"}, {"primary_user_id", 1}});
    const auth::AgentToken t = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", 1},
                                                    {"token_hash", t.token_hash},
                                                    {"token_prefix", t.display_prefix},
                                                    {"device_id", 11}});
    // The table row gets just the hash and the display prefix, so the plain token must be kept
    // here for client() to send.
    client_token_ = t.plain;
    for (const char* id : {"c1", "c2", "c3", "c4"})
      seed(hr::candidates_table(),
           {{"tenant_id", "coA"}, {"data_id", id}, {"name", "张三"}, {"owner_user_id", 1}});

    for (const auto& make : hr::agent_tools::site_tool_factories()) tools_.register_tool(make());
    // Both action names get a policy of their own. Messages and invitations are checked under
    // "send_message".
    agent::register_quota_policies({"send_message", "request_resume"});
    wire_agent_guards();

    app_.use(tenant_middleware(true, default_identity_source()));
    app_.mount(action_queue_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The server stops before the probes, policies and database go, so that no request is served
    // while they are being taken down.
    server_->stop(1s);
    server_.reset();
    agent::set_rpa_pause_probe(nullptr);
    agent::set_active_hours_probe(nullptr);
    agent::set_quota_probe(nullptr);
    agent::clear_quota_policies();
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  // One call of a new ad-hoc run, through the tool bus and its guards.
  agent::ToolResult call_tool(const std::string& tool, const Json& args) {
    agent::ToolContext ctx;
    // Each call gets a fresh run id ("run1", "run2", ...), so a refusal on a later call must come
    // from a count that spans runs.
    ctx.agent_run_id = "run" + std::to_string(++runs_);
    ctx.tenant_id = "coA";
    ctx.owner_user_id = 1;
    agent::RunToolsOptions o;
    o.registry = &tools_;
    agent::PermissionPolicy policy;
    // Sending is not held back for want of approval, which leaves the quota as the expected cause
    // of a PERMISSION_DENIED.
    policy.always_allow_destructive = true;
    o.policy = policy;
    // The run's store of what it read is open while the run goes on.
    const hr::agent_tools::RunReadScope reads("coA", *ctx.agent_run_id);
    // One ToolUse goes in, so its result is at index 0; at() throws if the list comes back empty.
    return agent::run_tools({agent::ToolUse{"call_1", tool, args}}, ctx, o).at(0);
  }
  agent::ToolResult message(const std::string& data_id) {
    return call_tool("boss.send_message", {{"data_id", data_id}, {"text", "您好，方便聊聊吗"}});
  }
  // The client claims the action and reports its outcome through the routes.
  void report(int64_t action_id, bool success) {
    // The action is claimed first, since a result is reported on a claimed action. A failed ASSERT
    // here leaves report() but not the calling test, which goes on with its next line.
    ASSERT_EQ(client("POST", "/" + std::to_string(action_id) + "/claim").status, 200);
    auto r = client("POST", "/" + std::to_string(action_id) + "/result",
                    {{"success", success}, {"error", success ? Json() : Json("聊天窗口未找到")}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  core::HttpResponse client(const std::string& method, const std::string& path,
                            const Json& body = nullptr) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + "/api/action-queue" + path;
    req.headers = {{"Authorization", "Bearer " + client_token_}};
    // A null body, the default, sends neither body nor content type, as for the claim. An empty
    // object is not null and would be sent as JSON.
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  static void expect_quota_refusal(const agent::ToolResult& r) {
    // Has to be an ASSERT: on a successful result it returns before the lines below dereference
    // r.error.
    ASSERT_FALSE(r.success) << r.to_llm_message();
    EXPECT_EQ(r.error->kind, agent::ToolErrorKind::PERMISSION_DENIED);
    EXPECT_EQ(r.error->message, "日配额已满（action=send_message 已用 1/1）。明天 0 点重置。");
  }

  agent::Registry tools_;
  int runs_ = 0;
  std::string client_token_;
  http::App app_;
  // Declared after app_, so even without the reset in TearDown() it would be destroyed before the
  // application it was built from.
  std::unique_ptr<http::Server> server_;
};

TEST_F(AgentQuotaTest, QueuedActionsUseUpTheDailyQuotaUntilTheyFail) {
  // Queued but not yet reported: it holds the day's only place.
  agent::ToolResult first = message("c1");
  ASSERT_TRUE(first.success) << first.to_llm_message();
  expect_quota_refusal(message("c2"));
  // An invitation counts towards "send_message" as well.
  expect_quota_refusal(call_tool("boss.send_invite", {{"data_id", "c2"}}));

  // The client could not send it: the place is free again.
  report(first.output["action_id"].get<int64_t>(), false);
  // The same candidate was refused above. Had either refused call left a queued row behind, the
  // count would still be 1 and this message would be refused too.
  agent::ToolResult second = message("c2");
  ASSERT_TRUE(second.success) << second.to_llm_message();

  // Sent and reported done: it counts until China midnight.
  report(second.output["action_id"].get<int64_t>(), true);
  expect_quota_refusal(message("c3"));
  expect_quota_refusal(call_tool("boss.send_invite", {{"data_id", "c4"}}));

  // The next China day starts with a free place.
  const core::CivilTime cn = core::civil(core::now_cn());
  // Midnight of the current China date plus 24 h and 1 min is 00:01 of the next day, whatever time
  // the test runs. The second message was both queued and done before that midnight, so it no
  // longer counts.
  at_utc(core::to_utc_from_cn(core::make_timestamp(cn.year, cn.month, cn.day) + 24h + 1min));
  agent::ToolResult tomorrow = message("c3");
  EXPECT_TRUE(tomorrow.success) << tomorrow.to_llm_message();
}

// Seeds queue rows directly and asks the counting functions, without the tool bus, so that
// statuses and types the tools would not produce here can be covered.
TEST_F(AgentQuotaTest, TheServerCountsOnlyTheQuotasQueuedTypes) {
  struct Row {
    const char* type;
    const char* status;
    Json payload;
  };
  const std::vector<Row> rows = {
      {"send_greeting", "pending", Json::object()},
      {"send_invite_interview_rpa", "running", {{"prepare_only", false}}},
      {"send_invite_interview_rpa", "done", {{"prepare_only", true}}},  // only prepared
      {"confirm_prepared_invite_rpa", "done", Json::object()},
      {"send_rejection", "pending", Json::object()},
      {"send_greeting", "failed", Json::object()},
      {"send_greeting", "needs_payment", Json::object()},
      {"scan_state_bundle", "done", Json::object()},
      {"request_resume", "pending", Json::object()},
  };
  for (const Row& r : rows) {
    Json row = {{"tenant_id", "coA"},
                {"data_id", "c1"},
                {"action_type", r.type},
                {"status", r.status},
                {"payload_json", r.payload}};
    // Finished rows are dated by their completion, so a done row needs one within today to hold
    // its place.
    if (std::string(r.status) == "done") row["completed_at"] = core::to_stored_text(now());
    seed(hr::pending_action_table(), row);
  }
  // Another company's queue and yesterday's rows do not count.
  seed(hr::pending_action_table(), {{"tenant_id", "coB"},
                                    {"data_id", "b1"},
                                    {"action_type", "send_greeting"},
                                    {"status", "done"}});
  // Requested at 23:58 and completed at 23:59 of the previous China day, computed from China
  // midnight and then stored as UTC.
  seed(hr::pending_action_table(),
       {{"tenant_id", "coA"},
        {"data_id", "c1"},
        {"action_type", "send_greeting"},
        {"status", "done"},
        {"requested_at", core::to_stored_text(core::to_utc_from_cn(core::make_timestamp(
                             core::civil(core::now_cn()).year, core::civil(core::now_cn()).month,
                             core::civil(core::now_cn()).day)) -
                         2min)},
        {"completed_at", core::to_stored_text(core::to_utc_from_cn(core::make_timestamp(
                             core::civil(core::now_cn()).year, core::civil(core::now_cn()).month,
                             core::civil(core::now_cn()).day)) -
                         1min)}});
  // The four are the pending greeting, the running invitation, the confirmed prepared invitation
  // and the pending rejection. The prepare-only invitation, the failed and needs_payment greetings
  // and the scan take no place.
  EXPECT_EQ(hr::agent_tools::queued_today_count("send_message", "coA"), 4);
  EXPECT_EQ(hr::agent_tools::queued_today_count("request_resume", "coA"), 1);
  // The send_greeting rows belong to "send_message" and must not show up under this name.
  EXPECT_EQ(hr::agent_tools::queued_today_count("active_greeting", "coA"), 0);
  // The limit changes without another reload_for_tests(), and the answer must follow it: 4 used of
  // 5 leaves a place, while 4 of 4 below is full.
  env().set("DAILY_SEND_MESSAGE_LIMIT", "5");
  EXPECT_EQ(hr::agent_tools::server_quota_ok("send_message", "coA"),
            (hr::repo::QuotaAnswer{true, 4, 5}));
  env().set("DAILY_SEND_MESSAGE_LIMIT", "4");
  EXPECT_EQ(hr::agent_tools::server_quota_ok("send_message", "coA"),
            (hr::repo::QuotaAnswer{false, 4, 4}));
}

// Rows queued before China midnight that can still go out today keep
// their places in today's count; rows done before midnight, failed rows and
// prepared invitations free theirs. The run comes just after midnight and
// asks for six messages against a cap of five.
TEST_F(AgentQuotaTest, TheCapCountsEverySendThatCanGoOutToday) {
  env().set("DAILY_SEND_MESSAGE_LIMIT", "5");
  at_cn(2026, 12, 14, 23, 59);
  const core::Timestamp yesterday = now();
  // Half a minute after midnight: already the new day, yet before the 00:01 at which the run asks,
  // so the completion is not in the future.
  const core::Timestamp done_today = core::to_utc_from_cn(core::make_timestamp(2026, 12, 15, 0, 0, 30));
  // One kind of leftover row, inserted `rows` times. An empty `completed` leaves the completed_at
  // column out.
  struct Yesterday {
    const char* label;
    const char* tenant;
    const char* type;
    const char* status;
    std::optional<core::Timestamp> completed;
    Json payload;
    int rows;
  };
  struct Case {
    std::vector<Yesterday> rows;
    // The cap of 5 less the leftovers that still count. In the mixed case the invitation, the
    // confirmed one, the rejection and the greeting done today make 4, the two done yesterday are
    // free, so 5 - 4 = 1.
    int may_queue;
  };
  // The fixture has c1 to c4; the six messages below each go to a different candidate.
  for (const char* id : {"c5", "c6"})
    seed(hr::candidates_table(),
         {{"tenant_id", "coA"}, {"data_id", id}, {"name", "张三"}, {"owner_user_id", 1}});
  const Json plain = Json::object();
  const Json prepared = {{"prepare_only", true}};
  const std::vector<Case> cases = {
      {{{"pending", "coA", "send_greeting", "pending", {}, plain, 5}}, 0},
      {{{"claimed", "coA", "send_greeting", "running", {}, plain, 5}}, 0},
      {{{"done today", "coA", "send_greeting", "done", done_today, plain, 5}}, 0},
      {{{"done yesterday", "coA", "send_greeting", "done", yesterday, plain, 5}}, 5},
      {{{"failed", "coA", "send_greeting", "failed", yesterday, plain, 5}}, 5},
      {{{"prepared invitations", "coA", "send_invite_interview_rpa", "pending", {}, prepared, 5}}, 5},
      {{{"another company", "coB", "send_greeting", "pending", {}, plain, 5}}, 5},
      {{{"invitation", "coA", "send_invite_interview_rpa", "pending", {}, plain, 1},
        {"prepared one confirmed", "coA", "confirm_prepared_invite_rpa", "running", {}, plain, 1},
        {"rejection", "coA", "send_rejection", "pending", {}, plain, 1},
        {"done yesterday", "coA", "send_greeting", "done", yesterday, plain, 2},
        {"done today", "coA", "send_greeting", "done", done_today, plain, 1}},
       1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.front().label + std::string(" (case ") + std::to_string(++n) + ")");
    // Also removes what the previous case's own messages queued, which would otherwise count in
    // this one.
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM pending_action"); });
    // The previous case left the clock at 00:01 on the 15th, so it is set back before the
    // leftovers are seeded.
    at_cn(2026, 12, 14, 23, 59);
    for (const Yesterday& y : c.rows)
      for (int i = 0; i < y.rows; ++i) {
        // The ids y0, y1, ... differ from the candidates messaged below, so a refusal cannot stem
        // from an earlier action on the same candidate.
        Json row = {{"tenant_id", y.tenant},
                    {"data_id", "y" + std::to_string(i)},
                    {"action_type", y.type},
                    {"status", y.status},
                    {"payload_json", y.payload},
                    {"requested_at", core::to_stored_text(yesterday)}};
        if (y.completed) row["completed_at"] = core::to_stored_text(*y.completed);
        seed(hr::pending_action_table(), row);
      }
    at_cn(2026, 12, 15, 0, 1);
    int queued = 0;
    // Six is one more than the cap, so even a case with all five places free must end in a
    // refusal.
    for (int i = 0; i < 6; ++i) {
      const std::string id = "c" + std::to_string(1 + i);
      agent::ToolResult r = call_tool("boss.send_message", {{"data_id", id}, {"text", "您好" + std::to_string(i)}});
      if (r.success) {
        ++queued;
      } else {
        // Every refusal reads 5/5, whether leftovers filled the cap at once or this run's own
        // messages took the last places. A refusal for another reason fails here.
        EXPECT_NE(r.error->message.find("日配额已满（action=send_message 已用 5/5）"), std::string::npos)
            << r.error->message;
      }
    }
    EXPECT_EQ(queued, c.may_queue);
  }
}

}  // namespace
}  // namespace korvana::webapp
