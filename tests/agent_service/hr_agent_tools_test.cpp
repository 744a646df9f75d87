// The HR product's agent tools inside real runs: the fake provider answers
// with tool calls, the runner executes them through the tool bus with the
// product's guards, prefixes and quota policies, and the test reads what
// reached the model and what was written.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "src/agent/guards.hpp"
#include "src/agent/registry.hpp"
#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/ai/llm_client.hpp"
#include "src/auth/product_host.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/interview/dimension_scoring.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/event_bus.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/agent_service/agent_run_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"

namespace korvana::agent_service {
namespace {

using testing::FakeLlmReply;
namespace hr = domains::hr;
namespace tools = domains::hr::agent_tools;

// A stand-in for a site tool declared the way the HR tools declare
// themselves (so it carries the product's quota action); counts its calls.
Json call(const std::string& id, const std::string& exported, const Json& args = Json::object()) {
  // The arguments travel as JSON text inside the call, hence the dump. `exported` is the name the
  // model uses, with a double underscore where the registry has a dot: "boss__send_message" here
  // is "boss.send_message" in `tools_`.
  return Json{{"id", id}, {"name", exported}, {"arguments", args.dump()}};
}

// Each test goes the same way: `adhoc` or `candidate_run` scripts one model reply full of tool
// calls, lets the runner execute it, and returns the tool results read back from the stored run;
// `pool` and `escalations` then show what the tools wrote.
class HrAgentToolsTest : public testing::AgentRunTest {
 protected:
  // Order matters here: the product is installed before the host is built from the installed
  // factories, and the tools are registered before `use_tools()`.
  void SetUp() override {
    AgentRunTest::SetUp();

    // The product as the host sees it: its tools, prefixes and quotas.
    hr::product::install_hr_product();
    auth::ProductHost host(auth::PRODUCT_ENTRYPOINTS, auth::installed_product_factories());
    for (const auto& product_tools : host.collect_tools())
      for (const auto& make : product_tools.tool_classes) tools_.register_tool(make());
    agent::register_read_only_prefixes(host.collect_read_only_prefixes());
    // Only the action names are handed over. How much of a quota is left comes from the quota
    // probe, which the guard test sets itself.
    std::vector<std::string> actions;
    for (const auto& policy : host.collect_quota_policies()) actions.push_back(policy.action);
    agent::register_quota_policies(actions);
    use_tools();

    // The users table registers on first use: make sure it exists here too.
    storage::users_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    // Users 12 and 13 are plain HR and own c1 and c2; 14 is the admin who sees the whole company.
    // The reach cases below depend on exactly this split.
    seed_user(12, "hr");
    seed_user(13, "hr");
    seed_user(14, "admin");
    seed_candidate("c1", {{"name", "李雷"}, {"owner_user_id", 12}, {"job_id", 7}});
    seed_candidate("c2", {{"name", "韩梅梅"}, {"owner_user_id", 13}});
    // Owned by user 12 but in another tenant, so only the tenant check can hide it from that user.
    seed_candidate("x1", {{"name", "外租户"}, {"owner_user_id", 12}}, "other");
    // c1 is the one candidate given a pool row, with no blocked reason and no next action, so a
    // test can tell a later write from the seeded state.
    seed_pool("c1", {{"current_stage", "evaluated"}});
  }
  void seed_user(int64_t id, const std::string& role, const std::string& company = "acme") {
    seed(storage::users_table(), {{"id", id},
                                  {"company_id", company},
                                  {"email", "u" + std::to_string(id) + "@x.cn"},
                                  {"password_hash", "x"},
                                  {"role", role}});
  }

  // An ad-hoc run (extras without a candidate) whose model makes `calls`
  // and then answers; the run's tool results.
  Json adhoc(const std::string& run_id, std::optional<int64_t> owner, const std::vector<Json>& calls) {
    // Two replies make the whole run: the first carries every call in a single turn, the second is
    // plain text and ends it. The tool results therefore go out with the second request.
    llm_.script({FakeLlmReply::tool_calls(calls), FakeLlmReply::text("已完成")});
    RunRow row;
    row.id = run_id;
    row.trigger = "hr_adhoc";
    row.owner_user_id = owner;
    row.tenant_id = "acme";
    // The run's row has to exist before the run, under the same id that `results` looks up. EXPECT
    // is used because ASSERT does not compile in a function that returns a value.
    EXPECT_TRUE(persist_started(row));
    PromptRunRequest p;
    p.agent_run_id = run_id;
    // Run id, tenant and owner are given twice, in the request and in its context; keep both in
    // step with the row above.
    p.ctx.agent_run_id = run_id;
    p.ctx.tenant_id = "acme";
    p.ctx.owner_user_id = owner;
    p.trigger = "hr_adhoc";
    p.system_prompt = "系统提示";
    p.user_query = "看看候选人";
    p.tenant_id = "acme";
    agent::PermissionPolicy policy;
    // Lets the writing tools past the permission policy, so that a refusal in an ad-hoc run comes
    // from the tool itself or from a guard. `candidate_run` sets no such policy, and its writing
    // calls end in "policy_deny".
    policy.always_allow_destructive = true;
    p.permission_policy = policy;
    run_agent_with_prompt(p);
    return results(run_id);
  }
  // A per-candidate run of c1 whose model makes `calls`; its tool results.
  Json candidate_run(const std::string& run_id, const std::vector<Json>& calls) {
    // Unlike `adhoc`, this persists no started row and passes no permission policy: the runner is
    // called with the candidate alone, always c1 on behalf of user 12.
    llm_.script({FakeLlmReply::tool_calls(calls), FakeLlmReply::text("已处理")});
    CandidateRunRequest r;
    r.agent_run_id = run_id;
    r.candidate = {{"data_id", "c1"}, {"name", "李雷"}, {"job_id", 7}};
    r.owner_user_id = 12;
    r.tenant_id = "acme";
    r.trigger = "inbound";
    run_agent_for_candidate(r);
    return results(run_id);
  }
  // The run's tool results by call id (query tools run in parallel and
  // finish in any order).
  Json results(const std::string& run_id) {
    auto row = run_row(run_id);
    Json out = Json::object();
    // A run without a row gives an empty object, which the tests catch by asserting the number of
    // results before they index them.
    if (!row) return out;
    // Results of all turns are merged into one object, so call ids must be unique within a run: a
    // repeated id would keep only its last result.
    for (const Json& turn : (*row)["turns_json"])
      for (const Json& r : turn["tool_results"]) out[r["tool_use_id"].get<std::string>()] = r;
    return out;
  }
  // The tool messages the model received on its second call, by call id.
  std::map<std::string, std::string> tool_messages_seen() {
    std::map<std::string, std::string> out;
    const auto bodies = llm_.bodies();
    // Fewer than two requests means that no tool result was sent back to the model. Index 1 is the
    // second request recorded, so this suits a test that makes a single run.
    if (bodies.size() < 2) return out;
    for (const Json& m : bodies[1]["messages"])
      if (m["role"] == "tool") out[m["tool_call_id"].get<std::string>()] = m["content"].get<std::string>();
    return out;
  }
  std::vector<Json> escalations(const std::string& data_id) {
    return hr::repo::list_events({.data_id = data_id, .event_type = "escalated_to_hr"}, "acme");
  }
  // Empty when the candidate has no pool row. The tests dereference it unchecked, which holds for
  // c1 only because SetUp seeds that row.
  std::optional<Json> pool(const std::string& data_id) {
    return storage::select_one(hr::candidate_work_pool_table(),
                               storage::Where().eq("tenant_id", "acme").eq("data_id", data_id));
  }

};

TEST_F(HrAgentToolsTest, AnAdhocRunReadsACandidateAndTheModelSeesIt) {
  const Json r = adhoc("a1", 12, {call("t1", "db__get_candidate", {{"data_id", "c1"}}),
                                  call("t2", "db__get_pool_row", {{"data_id", "c1"}})});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["t1"]["success"], true) << r;
  EXPECT_EQ(r["t1"]["output"]["candidate"]["name"], "李雷");
  // The tenant is internal to the product and must not show up in what the model reads.
  EXPECT_FALSE(r["t1"]["output"]["candidate"].contains("tenant_id"));
  EXPECT_EQ(r["t2"]["output"]["pool"]["current_stage"], "evaluated");
  auto seen = tool_messages_seen();
  ASSERT_EQ(seen.size(), 2u);
  // The message content is text, not an object, so the name is searched for in it.
  EXPECT_NE(seen["t1"].find("李雷"), std::string::npos) << seen["t1"];
}

// Out of the tenant, out of the starter's sight, or no starter at all: the
// candidate reads as missing, in the same words.
TEST_F(HrAgentToolsTest, CandidatesOutOfReachReadAsMissing) {
  struct Case {
    const char* label;
    std::optional<int64_t> owner;
    const char* data_id;
    bool found;
  };
  // The misses each fail for a different reason: x1 has the right owner but the wrong tenant, c1
  // the right tenant but the wrong owner (13), and "nobody" has no row. User 14 owns nothing and
  // still finds c2 through the role.
  const std::vector<Case> cases = {{"own candidate", 12, "c1", true},
                                   {"another tenant's candidate", 12, "x1", false},
                                   {"another HR's candidate", 13, "c1", false},
                                   {"company-wide role sees it", 14, "c2", true},
                                   {"no starting user", std::nullopt, "c1", false},
                                   {"unknown candidate", 12, "nobody", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case persists a row of its own, so the run ids must differ: m1 to m6.
    const Json r = adhoc("m" + std::to_string(++n), c.owner,
                         {call("t1", "db__get_interaction", {{"data_id", c.data_id}})});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r["t1"]["success"], c.found) << r;
    if (!c.found) {
      EXPECT_EQ(r["t1"]["error"]["kind"], "not_found");
      EXPECT_EQ(r["t1"]["error"]["message"],
                std::string("候选人 ") + c.data_id + " 不存在或无权查看");
    }
  }
}

TEST_F(HrAgentToolsTest, ThePerCandidateRunFixesTheDataId) {
  // t1 names no candidate and falls back to the run's own c1; t2 names c2 and is refused instead
  // of being redirected.
  const Json r = candidate_run("p1", {call("t1", "db__get_candidate"),
                                      call("t2", "db__get_candidate", {{"data_id", "c2"}})});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r["t1"]["success"], true) << r;
  EXPECT_EQ(r["t1"]["output"]["data_id"], "c1");
  EXPECT_EQ(r["t2"]["success"], false);
  // This differs from the ad-hoc case, where a candidate out of reach reads as "not_found": here
  // the refusal says openly which candidate the run is bound to.
  EXPECT_EQ(r["t2"]["error"]["kind"], "permission_denied");
  EXPECT_EQ(r["t2"]["error"]["message"], "本次运行只处理候选人 c1，不能操作候选人 c2");
}

TEST_F(HrAgentToolsTest, AnAdhocCallWithoutDataIdIsRefused) {
  // An ad-hoc run has no candidate of its own to fall back on, so the same omission that works in
  // a per-candidate run is an input error here.
  const Json r = adhoc("n1", 12, {call("t1", "db__get_pool_row")});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["t1"]["error"]["kind"], "invalid_input");
  EXPECT_EQ(r["t1"]["error"]["message"], "请提供候选人 data_id");
}

TEST_F(HrAgentToolsTest, APerCandidateRunCannotEscalateAndWritesNothing) {
  const Json r = candidate_run(
      "p2", {call("t1", "schedule__escalate_to_hr", {{"reason", "态度不明"}}),
             call("t2", "interview__propose_dimension_update",
                  {{"interview_id", 1}, {"dimension_slot", "A"}, {"score", 90}, {"reason", "x"}})});
  ASSERT_EQ(r.size(), 2u);
  // Both calls must fail with the policy's denial and not with an error of their own, although
  // interview 1 was never seeded.
  for (const auto& [id, one] : r.items()) {
    EXPECT_EQ(one["success"], false);
    EXPECT_EQ(one["error"]["kind"], "permission_denied");
    EXPECT_EQ(one["error"]["message"], "policy_deny") << one;
  }
  // No interaction is seeded for c1, so any row found here would have been written by the refused
  // call.
  EXPECT_FALSE(hr::repo::get_interaction("c1", "acme"));
  EXPECT_TRUE((*pool("c1"))["blocked_reason"].is_null());
  EXPECT_TRUE(escalations("c1").empty());
}

TEST_F(HrAgentToolsTest, AnAdhocEscalationBlocksTheCandidateAndAlertsOnce) {
  // Subscribed before the run, so the alert raised during it is waiting when `try_next` looks.
  auto sub = events::subscribe("acme");
  Json r = adhoc("e1", 12, {call("t1", "schedule__escalate_to_hr",
                                 {{"data_id", "c1"}, {"reason", "候选人要求线下面试"}})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["t1"]["success"], true) << r;
  EXPECT_EQ(r["t1"]["output"]["alerted"], true);
  // One call leaves its reason in two places: as given in the pool row, and behind a prefix in the
  // interaction's text.
  EXPECT_EQ((*pool("c1"))["blocked_reason"], "候选人要求线下面试");
  EXPECT_EQ((*hr::repo::get_interaction("c1", "acme"))["status"], "needs_human_followup");
  EXPECT_EQ((*hr::repo::get_interaction("c1", "acme"))["rejection_text"], "AI 转人工：候选人要求线下面试");
  auto alert = sub.try_next();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->record["type"], "alert");
  // The key names the candidate and not the reason or the run.
  EXPECT_EQ(alert->record["data"]["dedup_key"], "agent_escalate:c1");

  // The same escalation again changes nothing and raises no second alert.
  r = adhoc("e2", 12, {call("t1", "schedule__escalate_to_hr",
                            {{"data_id", "c1"}, {"reason", "候选人要求线下面试"}})});
  EXPECT_EQ(r["t1"]["output"]["alerted"], false);
  EXPECT_FALSE(sub.try_next());
  EXPECT_EQ(escalations("c1").size(), 1u);
}

TEST_F(HrAgentToolsTest, FollowupSetsTheNextWakeUpWithinBounds) {
  Json r = adhoc("f1", 12, {call("t1", "schedule__followup_in", {{"data_id", "c1"}, {"hours", 24}}),
                            call("t2", "schedule__followup_in", {{"data_id", "c1"}, {"hours", 500}}),
                            call("t3", "schedule__followup_in", {{"data_id", "c2"}, {"hours", 2}})});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r["t1"]["success"], true) << r;
  // t2 asked for 500 hours on the same candidate, so finding exactly 24 hours here also shows that
  // the refused call did not overwrite the accepted one.
  EXPECT_EQ((*pool("c1"))["next_action_at"],
            core::to_stored_text(now() + std::chrono::hours(24)));
  EXPECT_EQ(r["t2"]["error"]["kind"], "invalid_input");  // beyond 168 hours
  EXPECT_EQ(r["t3"]["error"]["kind"], "not_found");      // not the starter's candidate
}

// The guards stand between the model and every writing tool; query tools
// pass the working-hours and pause guards. A denial reaches the model as a
// failed tool result and nothing is written or queued.
TEST_F(HrAgentToolsTest, GuardDenialsAreToolResultsAndWriteNothing) {
  // The quota guard goes by this action, so the tool must carry it for the third case to mean
  // anything.
  ASSERT_EQ(tools_.get("boss.send_message")->def().quota_action, "send_message");
  struct Case {
    const char* label;
    bool active;
    bool paused;
    bool quota_left;
    const char* guard;  // for the writing tools; nullptr: they run
  };
  // Each case trips a single condition, so the guard named in the denial is unambiguous. The quota
  // case must stay last: its follow-up succeeds and sets c1's `next_action_at`, which the other
  // two expect to be null.
  const std::vector<Case> cases = {{"outside working hours", false, false, true, "active_hours"},
                                   {"automation paused", true, true, true, "rpa_pause"},
                                   {"quota reached", true, false, false, nullptr}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    agent::set_active_hours_probe([&] { return c.active; });
    agent::set_rpa_pause_probe([&] { return c.paused; });
    agent::set_quota_probe([&](const std::string& action, const std::string& tenant) {
      EXPECT_EQ(tenant, "acme");
      // Only "send_message" can run out. In the third case it gets false while any other action
      // still gets true; the two 50s come back as "50/50" in the denial's message.
      return agent::QuotaState{action != "send_message" || c.quota_left, 50, 50};
    });
    // Taken anew in each round, so the check at the end compares this run's own effect on the
    // queue.
    const size_t pending = storage::count(hr::pending_action_table());
    const Json r = adhoc("g" + std::to_string(++n), 12,
                         {call("t1", "db__get_candidate", {{"data_id", "c1"}}),
                          call("t2", "schedule__followup_in", {{"data_id", "c1"}, {"hours", 24}}),
                          call("t3", "boss__send_message", {{"data_id", "c1"}, {"text", "您好"}})});
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r["t1"]["success"], true) << r["t1"];
    if (c.guard) {
      EXPECT_EQ(r["t2"]["error"]["detail"]["guard"], c.guard) << r["t2"];
      EXPECT_TRUE((*pool("c1"))["next_action_at"].is_null());
    } else {
      EXPECT_EQ(r["t2"]["success"], true) << r["t2"];  // no quota on scheduling
    }
    // The message is refused in all three cases; only the guard that refuses it changes.
    EXPECT_EQ(r["t3"]["success"], false);
    EXPECT_EQ(r["t3"]["error"]["detail"]["guard"], c.guard ? c.guard : "quota") << r["t3"];
    if (!c.guard) {
      EXPECT_EQ(r["t3"]["error"]["message"],
                "日配额已满（action=send_message 已用 50/50）。明天 0 点重置。");
    }
    EXPECT_EQ(storage::count(hr::pending_action_table()), static_cast<int64_t>(pending));
  }
}

TEST_F(HrAgentToolsTest, ADimensionProposalIsRecordedButNeverApplied) {
  // c1 has no profile in this test, hence no rubric, and slot "A" is accepted as it is.
  const int64_t interview =
      seed(hr::interview_record_table(), {{"data_id", "c1"}, {"tenant_id", "acme"}, {"round", 1}});
  const Json r = adhoc("d1", 12, {call("t1", "interview__propose_dimension_update",
                                       {{"data_id", "c1"},
                                        {"interview_id", interview},
                                        {"dimension_slot", "A"},
                                        {"score", 88},
                                        {"reason", "回答深入"}})});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r["t1"]["success"], true) << r;
  const Json stored = hr::interview::list_events(interview, "acme");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["status"], "proposed");
  EXPECT_EQ(stored[0]["score"], 88);
  // The event is stored, yet projecting the stored events yields no dimension: a proposal alone
  // does not change a score.
  EXPECT_TRUE(hr::interview::project_dimensions(stored).empty());
}

// A proposal names a slot of the interview's rubric (the candidate's
// radar), as HR's correction does; an interview without one takes any slot.
TEST_F(HrAgentToolsTest, ADimensionProposalNamesASlotOfTheRubric) {
  const int64_t interview =
      seed(hr::interview_record_table(), {{"data_id", "c1"}, {"tenant_id", "acme"}, {"round", 1}});
  // The radar's slots A and B form the rubric against which the proposals below are checked.
  seed(hr::candidate_profile_v2_table(),
       {{"data_id", "c1"},
        {"tenant_id", "acme"},
        {"signals_json", {{"radar_data", {{"slots", {"A", "B"}}, {"scores", {70, 80}}}}}}});
  // Each proposal is a run of its own and needs a fresh run id; all but the slot stays the same,
  // so the slot alone decides the outcome.
  auto propose = [&](const std::string& run, const std::string& slot) {
    return adhoc(run, 12, {call("t1", "interview__propose_dimension_update",
                                {{"data_id", "c1"},
                                 {"interview_id", interview},
                                 {"dimension_slot", slot},
                                 {"score", 88},
                                 {"reason", "回答深入"}})})["t1"];
  };
  const Json outside = propose("d2", "ZZ");
  EXPECT_EQ(outside["success"], false);
  EXPECT_EQ(outside["error"]["message"], "非法维度 slot: ZZ（不在 rubric 集 ['A', 'B']）");
  // The refused proposal leaves no event behind, which is why the single event counted at the end
  // must be the one for slot B.
  EXPECT_TRUE(hr::interview::list_events(interview, "acme").empty());
  EXPECT_EQ(propose("d3", "B")["success"], true);
  EXPECT_EQ(hr::interview::list_events(interview, "acme").size(), 1u);
}

}  // namespace
}  // namespace korvana::agent_service
