// The agent's site tools (boss.*) inside real agent runs against the fake
// provider: what reaches the action queue, what a retried call gets, and
// the refusals the hard rules promise (pending resume card, degraded
// scene, greeting gate, another tenant's candidate).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/agent/guards.hpp"
#include "src/agent/orchestrator.hpp"
#include "src/agent/registry.hpp"
#include "src/agent_service/agent_runner.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/agent_tools/site_action_queue.hpp"
#include "src/domains/hr/agent_tools/site_tools.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/agent_service/agent_run_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::agent_service {
namespace {

using testing::FakeLlmReply;
namespace hr = domains::hr;
namespace tools = domains::hr::agent_tools;

Json site_call(const std::string& id, const std::string& exported_name, const Json& args) {
  return Json{{"id", id}, {"name", exported_name}, {"arguments", args.dump()}};
}

class SiteToolsTest : public testing::AgentRunTest {
 protected:
  void SetUp() override {
    AgentRunTest::SetUp();
    for (const auto& make : tools::site_tool_factories()) tools_.register_tool(make());
    // The users table registers on first use: make sure it exists here too.
    storage::users_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // The HR user who starts the ad-hoc runs; a company admin sees every
    // candidate of the company.
    seed(storage::users_table(), {{"id", 12},
                                  {"company_id", "acme"},
                                  {"password_hash", "x"},
                                  {"role", "company_admin"}});
    use_tools();
  }

  // HR's ad-hoc run: tenant acme, started by user 12, on owner 3's account.
  agent::ToolContext adhoc_ctx(const std::string& run_id) {
    agent::ToolContext ctx;
    ctx.agent_run_id = run_id;
    ctx.tenant_id = "acme";
    ctx.owner_user_id = 12;
    ctx.extras = Json{{"boss_account_owner_user_id", 3}};
    return ctx;
  }
  void run_adhoc(const std::string& run_id, std::vector<FakeLlmReply> script) {
    llm_.script(std::move(script));
    PromptRunRequest r;
    r.agent_run_id = run_id;
    r.ctx = adhoc_ctx(run_id);
    r.trigger = "hr_adhoc";
    r.system_prompt = "系统提示";
    r.user_query = "给候选人发消息";
    r.max_turns = 6;
    r.tenant_id = "acme";
    run_agent_with_prompt(r);
  }
  // A candidate run of the inbound tick for `data_id`.
  void run_candidate(const std::string& run_id, const std::string& data_id,
                     std::vector<FakeLlmReply> script) {
    llm_.script(std::move(script));
    CandidateRunRequest r;
    r.agent_run_id = run_id;
    r.candidate = {{"data_id", data_id}, {"name", "张三"}};
    r.owner_user_id = 12;
    r.tenant_id = "acme";
    r.trigger = "inbound";
    r.max_turns = 4;
    run_agent_for_candidate(r);
  }
  // One call straight through the tool bus.
  agent::ToolResult call_tool(const agent::ToolContext& ctx, const std::string& name,
                              const Json& args, const std::string& id = "call_1") {
    agent::RunToolsOptions o;
    o.registry = &tools_;
    agent::PermissionPolicy policy;
    policy.always_allow_destructive = true;
    o.policy = policy;
    return agent::run_tools({agent::ToolUse{id, name, args}}, ctx, o).at(0);
  }

  std::vector<Json> queued(const std::string& data_id = "") {
    storage::SelectOptions o;
    o.order_by = "id";
    storage::Where w;
    if (!data_id.empty()) w.eq("data_id", data_id);
    return storage::select(hr::pending_action_table(), w, o);
  }
  // The content of the last tool message for `call_id` that the model saw
  // in request `n` (0-based).
  Json tool_reply(size_t n, const std::string& call_id) {
    const std::vector<Json> bodies = llm_.bodies();
    EXPECT_GT(bodies.size(), n);
    if (bodies.size() <= n) return Json();
    Json found;
    for (const Json& m : bodies[n]["messages"]) {
      if (json_str(m, "role") == "tool" && json_str(m, "tool_call_id") == call_id)
        found = parse_json_or(json_str(m, "content"), Json());
    }
    return found;
  }

  // The idempotency key of a call of run `run_id`.
  static std::string key_of(const std::string& run_id, const std::string& call_id) {
    agent::ToolContext ctx;
    ctx.tenant_id = "acme";
    ctx.agent_run_id = run_id;
    ctx.tool_use_id = call_id;
    return tools::call_idempotency_key(tools::RunView::from(ctx));
  }

};

TEST_F(SiteToolsTest, AdhocRunQueuesOneGreetingAndARetriedCallGetsTheSameAction) {
  seed_candidate("c1");
  const Json args = {{"data_id", "c1"}, {"text", "  您好，方便聊聊这个岗位吗？ "}};
  run_adhoc("adhoc1",
            {FakeLlmReply::tool_calls({site_call("call_1", "boss__send_message", args)}),
             // The same call again (a retry), then a new follow-up.
             FakeLlmReply::tool_calls({site_call("call_1", "boss__send_message", args)}),
             FakeLlmReply::tool_calls({site_call(
                 "call_2", "boss__send_message", {{"data_id", "c1"}, {"text", "在吗？"}})}),
             FakeLlmReply::text("已给候选人发消息")});

  const std::vector<Json> rows = queued();
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  EXPECT_EQ(row["tenant_id"], "acme");
  EXPECT_EQ(row["data_id"], "c1");
  EXPECT_EQ(row["action_type"], "send_greeting");
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["payload_json"], (Json{{"text", "您好，方便聊聊这个岗位吗？"},
                                       {"__candidate_name", "张三"},
                                       {"boss_account_owner_user_id", 3}}));
  const std::string key = json_str(row, "idempotency_key");
  EXPECT_EQ(key, key_of("adhoc1", "call_1"));
  EXPECT_LE(key.size(), 64u);
  EXPECT_NE(key, key_of("adhoc2", "call_1"));
  EXPECT_EQ(row["requested_by"], "agent_run:adhoc1");

  const Json first = tool_reply(1, "call_1");
  EXPECT_EQ(first["success"], true) << first;
  EXPECT_EQ(first["action_id"], row["id"]);
  EXPECT_EQ(first["status"], "pending");
  EXPECT_EQ(first["reused"], false);
  const Json retried = tool_reply(2, "call_1");
  EXPECT_EQ(retried["action_id"], row["id"]) << retried;
  EXPECT_EQ(retried["reused"], true);
  // Our queued message is the latest one: a follow-up waits for the
  // candidate's answer.
  const Json follow_up = tool_reply(3, "call_2");
  EXPECT_EQ(follow_up["error"]["kind"], "permission_denied") << follow_up;
  EXPECT_NE(json_str(follow_up["error"], "message").find("already_replied_to_latest_msg"),
            std::string::npos);
}

TEST_F(SiteToolsTest, CandidateRunsRefuseOutwardWorkTheSceneForbids) {
  // c2: the candidate offers a resume card that nobody accepted yet.
  seed_candidate("c2");
  seed_message("c2", "candidate", "对方想发送附件简历给您，您是否同意");
  run_candidate("run_c2", "c2",
                {FakeLlmReply::tool_calls(
                     {site_call("m1", "boss__send_message", {{"text", "您好，请问方便发下简历吗"}})}),
                 FakeLlmReply::text("完成")});
  Json refused = tool_reply(1, "m1");
  EXPECT_EQ(refused["error"]["kind"], "permission_denied") << refused;
  EXPECT_NE(json_str(refused["error"], "message").find("has_pending_encrypted"), std::string::npos);
  EXPECT_NE(json_str(refused["error"], "message").find("boss.accept_encrypted_resume"),
            std::string::npos);
  EXPECT_TRUE(queued("c2").empty());

  // c3: the database holds nothing on the candidate, so the scene is
  // degraded: nothing outward, but a scan may be queued.
  seed_candidate("c3");
  // The provider keeps the requests of both runs: c3's second one follows c2's two.
  const size_t c3_first = llm_.count();
  run_candidate("run_c3", "c3",
                {FakeLlmReply::tool_calls(
                     {site_call("m1", "boss__send_message", {{"text", "您好"}}),
                      site_call("i1", "boss__send_invite", Json::object()),
                      site_call("a1", "boss__accept_encrypted_resume", Json::object()),
                      site_call("s1", "boss__scan_state_bundle", Json::object())}),
                 FakeLlmReply::text("完成")});
  ASSERT_EQ((*run_row("run_c3"))["degrade_reason"], "scene_db_empty");
  for (const char* id : {"m1", "i1", "a1"}) {
    SCOPED_TRACE(id);
    Json r = tool_reply(c3_first + 1, id);
    EXPECT_EQ(r["error"]["kind"], "permission_denied") << r;
    EXPECT_NE(json_str(r["error"], "message").find("现场态获取失败"), std::string::npos);
  }
  EXPECT_EQ(tool_reply(c3_first + 1, "s1")["success"], true);
  const std::vector<Json> rows = queued("c3");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["action_type"], "scan_state_bundle");
  EXPECT_EQ(rows[0]["payload_json"], (Json{{"tenant_id", "acme"}, {"__candidate_name", "张三"}}));
}

TEST_F(SiteToolsTest, GreetingGateLetsAFollowUpThroughOnlyAfterTheCandidateWrote) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> conversation;  // role, text
    std::string text;
    const char* refusal;  // reason word, or null when queued
  };
  const std::vector<Case> cases = {
      {"first message", {}, "您好，我们在招聘专员", nullptr},
      {"candidate wrote last",
       {{"bot", "您好，我们在招聘专员"}, {"candidate", "具体做什么？"}},
       "主要负责招聘全流程",
       nullptr},
      {"ours is the latest",
       {{"candidate", "你好"}, {"bot", "您好，我们在招聘专员"}},
       "在吗？",
       "already_replied_to_latest_msg"},
      {"same text already sent",
       {{"bot", "您好，我们在招聘专员岗位"}, {"candidate", "嗯"}},
       "您好，我们在招聘专员岗位，欢迎了解",
       "manual_or_self_text_present"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "g" + std::to_string(++n);
    seed_candidate(id);
    for (const auto& [role, text] : c.conversation) seed_message(id, role, text);
    agent::ToolResult r = call_tool(adhoc_ctx("gate" + id), "boss.send_message",
                                    {{"data_id", id}, {"text", c.text}});
    if (c.refusal) {
      ASSERT_FALSE(r.success);
      EXPECT_EQ(r.error->kind, agent::ToolErrorKind::PERMISSION_DENIED);
      EXPECT_NE(r.error->message.find(c.refusal), std::string::npos) << r.error->message;
      EXPECT_TRUE(queued(id).empty());
    } else {
      ASSERT_TRUE(r.success) << r.to_llm_message();
      EXPECT_EQ(queued(id).size(), 1u);
    }
  }
}

TEST_F(SiteToolsTest, InvitesTakeTheRecommendedSlotWhenNoTimeIsGiven) {
  // Monday 2026-12-14 12:00 China time: today's 14:30 is less than 6 h away.
  seed(hr::jobs_table(), {{"id", 7}, {"tenant_id", "acme"}, {"title", "招聘专员"}});
  struct Case {
    const char* label;
    Json args;
    Json expect;       // date, start_time, end_time; null when refused
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"no time", Json::object(),
       {{"date", "2026-12-15"}, {"start_time", "10:00"}, {"end_time", "11:00"}}, nullptr},
      {"start only", {{"date", "2026-12-16"}, {"start_time", "14:00"}},
       {{"date", "2026-12-16"}, {"start_time", "14:00"}, {"end_time", "15:00"}}, nullptr},
      {"past", {{"date", "2026-12-14"}, {"start_time", "09:00"}}, nullptr, "已过"},
      {"date without start", {{"date", "2026-12-16"}}, nullptr, "需同时给出"},
      {"no such day", {{"date", "2026-02-30"}, {"start_time", "10:00"}}, nullptr, "日期不存在"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "v" + std::to_string(++n);
    seed_candidate(id, {{"job_id", 7}});
    Json args = c.args;
    args["data_id"] = id;
    agent::ToolResult r = call_tool(adhoc_ctx("inv" + id), "boss.send_invite", args);
    if (c.refusal) {
      ASSERT_FALSE(r.success);
      EXPECT_EQ(r.error->kind, agent::ToolErrorKind::INVALID_INPUT);
      EXPECT_NE(r.error->message.find(c.refusal), std::string::npos) << r.error->message;
      EXPECT_TRUE(queued(id).empty());
      continue;
    }
    ASSERT_TRUE(r.success) << r.to_llm_message();
    const std::vector<Json> rows = queued(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["action_type"], "send_invite_interview_rpa");
    Json want = {{"date", c.expect["date"]},
                 {"start_time", c.expect["start_time"]},
                 {"end_time", c.expect["end_time"]},
                 {"job_title", "招聘专员"},
                 {"location", ""},
                 {"note", ""},
                 {"online", false},
                 {"dry_run", false},
                 {"keep_open_for_manual", false},
                 {"prepare_only", false},
                 {"__candidate_name", "张三"},
                 {"boss_account_owner_user_id", 3}};
    EXPECT_EQ(rows[0]["payload_json"], want);
    EXPECT_EQ(r.output["action_id"], rows[0]["id"]);
  }
}

TEST_F(SiteToolsTest, AnotherTenantsCandidateReadsAsMissing) {
  seed_candidate("x1", Json::object(), "other");
  for (const char* tool : {"boss.send_message", "boss.send_invite", "boss.accept_encrypted_resume",
                           "boss.scan_state_bundle"}) {
    SCOPED_TRACE(tool);
    Json args = {{"data_id", "x1"}};
    if (std::string(tool) == "boss.send_message") args["text"] = "您好";
    agent::ToolResult r = call_tool(adhoc_ctx("tenant1"), tool, args);
    ASSERT_FALSE(r.success);
    EXPECT_EQ(r.error->kind, agent::ToolErrorKind::NOT_FOUND) << r.to_llm_message();
    EXPECT_EQ(r.error->message, "候选人 x1 不存在或无权查看");
  }
  // A candidate run works on its own candidate only.
  seed_candidate("c9");
  agent::ToolContext per_candidate = adhoc_ctx("tenant2");
  per_candidate.extras["data_id"] = "c9";
  agent::ToolResult other = call_tool(per_candidate, "boss.scan_state_bundle", {{"data_id", "x1"}});
  ASSERT_FALSE(other.success);
  EXPECT_EQ(other.error->kind, agent::ToolErrorKind::PERMISSION_DENIED);
  EXPECT_TRUE(queued().empty());
}

}  // namespace
}  // namespace korvana::agent_service
