/*
 * Runs the agent path for one candidate (process_one_v2) or one invite session
 * (process_session_tick_v2) with only the model scripted. The fixture installs a services factory;
 * a run puts the matching skills into the system prompt, sends the messages to the scripted model,
 * executes the tool calls it returns and stores a summary when it ends as done. Model requests
 * collect in llm_seen_ and tool runs in tool_calls_, where the tests read them. Guard probes and
 * the memory store outlive a single test, so the fixture resets them before and after.
 */
#include "src/domains/hr/pipeline/skill_mode.hpp"

#include <variant>

#include "src/agent/guards.hpp"
#include "src/agent/registry.hpp"
#include "src/agent_context/cold_memory.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/memory/store.hpp"
#include "src/skills/registry.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::pipeline {
namespace {

using agent::ToolContext;
using ai::LLMResponse;

class SkillModeRecordingTool : public agent::Tool {
 public:
  explicit SkillModeRecordingTool(std::vector<Json>* seen)
      : Tool(agent::ToolDef::from_json({{"name", "cand.note"},
                                        {"description", "记录"},
                                        {"input_schema", {{"type", "object"}}}})),
        seen_(seen) {}
  Json call(const Json& args, const ToolContext& ctx, const agent::ProgressFn&) override {
    seen_->push_back({{"args", args},
                      {"tenant", ctx.tenant_id.value_or("")},
                      {"owner", ctx.owner_user_id ? Json(*ctx.owner_user_id) : Json(nullptr)},
                      {"extras", ctx.extras}});
    return {{"ok", true}};
  }

 private:
  // Not owned: it points at the fixture's tool_calls_, which must be alive whenever the tool is
  // called.
  std::vector<Json>* seen_;
};

LLMResponse skill_mode_reply(std::optional<std::string> text,
                             std::vector<ai::LLMToolCall> calls = {}) {
  LLMResponse r;
  r.content = std::move(text);
  r.tool_calls = std::move(calls);
  // Tests r.tool_calls and not calls, which has been moved from and no longer tells whether there
  // were any.
  r.finish_reason = r.tool_calls.empty() ? "stop" : "tool_calls";
  r.model = "fake-model";
  r.usage = {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
  return r;
}

class SkillModeTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    reset_guards();
    memory::reset_default_memory_store_for_tests();
    // The skill files are written before the registry is built on this directory. Two are system
    // skills; the other three differ in when they apply (a new candidate, stage greeted, stage
    // invited), so the names found in a prompt show which were picked.
    put_skill("_system/persona", "name: system-persona\ndescription: 人格\n", "人格正文PERSONA\n");
    put_skill("_system/guardrails", "name: system-guardrails\ndescription: 护栏\n",
              "护栏正文GUARD\n");
    put_skill("hr/new",
              "name: first-contact\ndescription: 新候选人打招呼\nmetadata:\n  applicable_when: "
              "candidate_new\n");
    put_skill("hr/greeted",
              "name: after-greet\ndescription: 已打招呼后的跟进\nmetadata:\n  applicable_stages: "
              "[greeted]\n  forced_tool_choice: any\n");
    put_skill("hr/invite",
              "name: confirm-time\ndescription: 确认面试时间\nmetadata:\n  applicable_stages: "
              "[invited]\n");
    skills_.emplace(300, skills::SkillRegistry::Clock{}, skills_root_.path());
    tools_.register_tool(std::make_shared<SkillModeRecordingTool>(&tool_calls_));
    set_skill_mode_services_for_tests([this] {
      return SkillModeServices{
          &*skills_, &tools_, [this](const Json& m, const Json&, const Json& k) {
            // Recorded before the script is consulted, so a failing call is counted too and the
            // size is the number of the current call.
            llm_seen_.push_back({{"messages", m}, {"kwargs", k}});
            if (script_.empty()) throw std::runtime_error("provider down");
            // Call n takes entry n, and the last entry repeats once the script runs out: with one
            // entry, call 6 reads index min(6, 1) - 1 = 0.
            const auto& s = script_.at(std::min(llm_seen_.size(), script_.size()) - 1);
            return s;
          }};
    });
    env().set("AGENT_SKILL_MODE", "true");
    env().set("AGENT_SKILL_MODE_JOB_IDS", "*");
    env().unset("AGENT_SKILL_MODE_DRY_RUN");
  }
  void TearDown() override {
    // Removed first, while the fixture still exists: the installed factory captures this and hands
    // out pointers to its members.
    set_skill_mode_services_for_tests(nullptr);
    memory::reset_default_memory_store_for_tests();
    reset_guards();
    RepoTest::TearDown();
  }
  static void reset_guards() {
    agent::set_rpa_pause_probe(nullptr);
    agent::set_active_hours_probe(nullptr);
    agent::set_quota_probe(nullptr);
  }
  // fm must end in a newline, or the closing --- would join its last line and the front matter
  // would have no end.
  void put_skill(const std::string& rel, const std::string& fm,
                 const std::string& body = "正文\n") {
    testing::write_file(skills_root_.path() / "skills" / rel / "SKILL.md",
                        "---\n" + fm + "---\n\n" + body);
  }
  // Dumping the content lets a search work whatever its JSON shape. Quotes and newlines are
  // escaped in a dump, so the parts searched for must not contain them.
  std::string system_text(size_t call) const {
    return llm_seen_.at(call)["messages"][0]["content"].dump();
  }

  testing::TempDir skills_root_;
  std::optional<skills::SkillRegistry> skills_;
  agent::Registry tools_;
  std::vector<Json> tool_calls_;
  std::vector<LLMResponse> script_;
  std::vector<Json> llm_seen_;
};

// The list is split on commas, blanks round an id are dropped, and the x does not keep 12 from
// matching. The mode word may be in capitals, but "on" is not accepted, so even * stays off with
// it. A run without a job id is selected by * but not by a list of ids.
TEST(SkillModeSwitch, JobSelection) {
  testing::EnvGuard env;
  struct Case {
    const char* mode;
    const char* jobs;
    std::optional<int64_t> job;
    bool on;
  };
  const std::vector<Case> cases = {
      {"true", "4, 7 ,x,12", 7, true}, {"TRUE", "4, 7 ,x,12", 12, true},
      {"yes", "4, 7 ,x,12", 5, false}, {"1", "4, 7 ,x,12", std::nullopt, false},
      {"on", "*", 4, false},           {"true", "*", std::nullopt, true},
      {"true", "", 4, false},          {"", "*", 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "|" + c.jobs);
    env.set("AGENT_SKILL_MODE", c.mode);
    env.set("AGENT_SKILL_MODE_JOB_IDS", c.jobs);
    EXPECT_EQ(should_use_skill_mode(c.job), c.on);
  }
  env.set("AGENT_SKILL_MODE_REMOTE", "Yes");
  EXPECT_TRUE(read_skill_mode_remote());
  env.set("AGENT_SKILL_MODE_REMOTE", "on");
  EXPECT_FALSE(read_skill_mode_remote());
}

TEST_F(SkillModeTest, CandidateRunUsesStageSkillsToolsAndColdMemory) {
  // The first reply asks for the tool and the second ends the run, hence two turns. The
  // forced_tool_choice of after-greet becomes the request's tool_choice.
  script_ = {skill_mode_reply(std::nullopt, {{"c1", "cand__note", {{"text", "hi"}}}}),
             skill_mode_reply("已发送跟进消息")};
  const Json cand = {{"name", "张三"}, {"data_id", "d1"}};
  // Has to be stored before the run, for the same tenant and data_id, to appear in the prompt. The
  // run then leaves its own summary for that candidate, which the last check reads.
  agent_context::persist_summary("t1", "d1", "上次：已打招呼");
  Json out = process_one_v2(cand, Json::object(), "greeted", 7, 42, "t1", "Java 岗");

  EXPECT_EQ(out["status"], "processed_by_agent_v2");
  EXPECT_EQ(out["agent_status"], "done");
  EXPECT_EQ(out["turns"], 2);
  EXPECT_EQ(out["final_response"], "已发送跟进消息");
  EXPECT_EQ(out["cold_memory_loaded"], 1);
  EXPECT_GT(out["system_prompt_static_tokens"].get<int64_t>(), 0);

  // Stage skills, persona, guardrails, the per-turn blocks and the memory.
  const std::string sys = system_text(0);
  for (const char* part :
       {"after-greet", "PERSONA", "GUARD", "name=张三 data_id=d1 status=greeted job_id=7",
        "scope_label='Java 岗'", "上次：已打招呼"})
    EXPECT_NE(sys.find(part), std::string::npos) << part;
  EXPECT_EQ(sys.find("first-contact"), std::string::npos);
  EXPECT_EQ(llm_seen_[0]["kwargs"]["tool_choice"], (Json{{"type", "any"}}));
  EXPECT_NE(llm_seen_[0]["messages"].back()["content"].get<std::string>().find(
                "处理候选人 张三 (data_id=d1, 当前状态=greeted, job_id=7)。"),
            std::string::npos);

  // The tool ran through the bus with the candidate's context.
  ASSERT_EQ(tool_calls_.size(), 1u);
  EXPECT_EQ(tool_calls_[0]["tenant"], "t1");
  EXPECT_EQ(tool_calls_[0]["owner"], 42);
  EXPECT_EQ(tool_calls_[0]["extras"], (Json{{"data_id", "d1"},
                                            {"job_id", 7},
                                            {"boss_account_owner_user_id", 42},
                                            {"scope_label", "Java 岗"}}));
  EXPECT_EQ(
      memory::get_default_memory_store()->get(agent_context::candidate_summary_key("d1"), "t1"),
      "[done turns=2] 已发送跟进消息");
}

TEST_F(SkillModeTest, NewCandidateAndRunEndings) {
  struct Case {
    const char* label;
    std::vector<LLMResponse> script;
    Json agent_status;
    Json turns;
    Json summary;  // null: none stored
  };
  // As the only script entry it repeats, so the model keeps asking for the tool until the loop
  // stops after 6 turns.
  const auto tool_turn = skill_mode_reply(std::nullopt, {{"c1", "cand__note", Json::object()}});
  const std::vector<Case> cases = {
      // The loop keeps no final answer when it runs out of turns.
      {"max turns", {tool_turn}, "max_turns_reached", 6, nullptr},
      {"done", {skill_mode_reply("打过招呼了")}, "done", 1, "[done turns=1] 打过招呼了"},
      // A failed run is still the agent's answer, not a fallback.
      {"llm error", {}, "llm_error", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share d2, so the summary stored by the done case would otherwise still be there
    // when the llm error case expects none.
    memory::get_default_memory_store()->remove(agent_context::candidate_summary_key("d2"));
    script_ = c.script;
    // The number of recorded calls picks the reply, and index 0 below must be this case's own
    // first request.
    llm_seen_.clear();
    // With no status given, the skill marked candidate_new is the one that applies.
    Json out = process_one_v2({{"name", "李四"}, {"data_id", "d2"}}, nullptr, std::nullopt);
    EXPECT_EQ(out["status"], "processed_by_agent_v2");
    EXPECT_EQ(out["agent_status"], c.agent_status);
    EXPECT_EQ(out["turns"], c.turns);
    auto stored =
        memory::get_default_memory_store()->get(agent_context::candidate_summary_key("d2"));
    EXPECT_EQ(stored ? Json(*stored) : Json(nullptr), c.summary);
    EXPECT_NE(system_text(0).find("first-contact"), std::string::npos);
    EXPECT_FALSE(llm_seen_[0]["kwargs"].contains("tool_choice"));
  }
}

TEST_F(SkillModeTest, ToolCallsPassTheGuards) {
  // The guard stops the tool but not the run: the model gets another turn, and its second reply
  // ends the run as done.
  agent::set_rpa_pause_probe([] { return true; });
  script_ = {skill_mode_reply(std::nullopt, {{"c1", "cand__note", Json::object()}}),
             skill_mode_reply("自动化已暂停")};
  Json out = process_one_v2({{"name", "赵六"}, {"data_id", "d5"}}, nullptr, "greeted", 7);
  EXPECT_EQ(out["status"], "processed_by_agent_v2");
  EXPECT_EQ(out["agent_status"], "done");
  EXPECT_TRUE(tool_calls_.empty());  // the paused automation stopped the call
}

TEST_F(SkillModeTest, FallbacksAndDryRun) {
  script_ = {skill_mode_reply("x")};
  // A dry run returns before any model call, for a candidate as for a session, and a missing name
  // is reported as "?".
  env().set("AGENT_SKILL_MODE_DRY_RUN", "1");
  EXPECT_EQ(process_one_v2({{"data_id", "d3"}}, nullptr, "greeted"),
            (Json{{"status", "dry_run_completed"},
                  {"step", "v2_dry_run"},
                  {"candidate_name", "?"},
                  {"data_id", "d3"}}));
  Json sess = repo::create_invite_session(std::nullopt, "d3", 7);
  const int64_t sid = json_int(sess, "id");
  Json tick = process_session_tick_v2(sid);
  EXPECT_EQ(tick["action"], "dry_run_completed");
  EXPECT_EQ(tick["session_id"], sid);
  EXPECT_TRUE(llm_seen_.empty());
  env().unset("AGENT_SKILL_MODE_DRY_RUN");

  EXPECT_EQ(process_session_tick_v2(999),
            (Json{{"action", "fallback_to_legacy"}, {"error", "session 999 不存在"}}));
  // The session belongs to job 7, so a list of 8 excludes it. process_one_v2 does not consult the
  // list itself: below, with no job and the list still 8, it gets as far as the failing factory.
  env().set("AGENT_SKILL_MODE_JOB_IDS", "8");
  EXPECT_EQ(process_session_tick_v2(sid),
            (Json{{"action", "fallback_to_legacy"}, {"error", "not in skill mode whitelist"}}));

  // A throwing factory becomes a fallback result with the exception's text, unlike a model
  // failure, which still counts as processed by the agent.
  set_skill_mode_services_for_tests(
      []() -> SkillModeServices { throw std::runtime_error("no runtime"); });
  EXPECT_EQ(process_one_v2({{"data_id", "d3"}}, nullptr, "greeted"),
            (Json{{"status", "fallback_to_legacy"}, {"error", "no runtime"}}));
  EXPECT_EQ(process_session_tick_v2(sid)["action"], "fallback_to_legacy");
  EXPECT_TRUE(llm_seen_.empty());
}

TEST_F(SkillModeTest, SessionTickRunsWithSessionContext) {
  // The tick receives only the session id: owner 5 comes from the candidate row and job 7 from the
  // session, so both rows must exist first.
  Json cand = {{"data_id", "d4"}, {"name", "王五"}, {"owner_user_id", 5}};
  repo::upsert_candidate(cand);
  Json sess = repo::create_invite_session(std::nullopt, "d4", 7);
  const int64_t sid = json_int(sess, "id");
  script_ = {skill_mode_reply(std::nullopt, {{"c1", "cand__note", Json::object()}}),
             skill_mode_reply("已确认时间")};
  Json out = process_session_tick_v2(sid);
  EXPECT_EQ(out["action"], "processed_by_agent_v2");
  EXPECT_EQ(out["agent_status"], "done");
  EXPECT_EQ(out["session_id"], sid);
  EXPECT_EQ(out["final_response"], "已确认时间");
  // Every skill of the tenant is listed, not only one stage's.
  for (const char* name : {"confirm-time", "after-greet", "first-contact"})
    EXPECT_NE(system_text(0).find(name), std::string::npos) << name;
  ASSERT_EQ(tool_calls_.size(), 1u);
  EXPECT_EQ(tool_calls_[0]["owner"], 5);
  EXPECT_EQ(tool_calls_[0]["extras"]["auto_invite_session_id"], sid);
  EXPECT_EQ(tool_calls_[0]["extras"]["job_id"], 7);
  EXPECT_EQ(tool_calls_[0]["extras"]["boss_account_owner_user_id"], 5);
}

}  // namespace
}  // namespace korvana::domains::hr::pipeline
