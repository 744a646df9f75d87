/*
 * Runs the candidate agent from request to stored row and checks what it leaves in the database,
 * what it hands to tools and what it sends to the model. A run takes a slot for its owner, claims
 * the candidate, builds its prompt from stored state, calls the model and writes its end once. The
 * tests steer this through scoped collaborators, which replace the model factory, tools and
 * skills, through environment settings, and through hooks around the end write. Most outcomes are
 * read back from the run's row, since the candidate entry point returns nothing the tests use.
 */
#include "src/agent_service/agent_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "src/agent/guards.hpp"
#include "src/agent/registry.hpp"
#include "src/agent_service/candidate_context.hpp"
#include "src/agent_service/candidate_prompt.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/core/concurrency.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "tests/agent_service/agent_run_fixture.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent_service {
namespace {

using testing::FakeLlmReply;
namespace repo = domains::hr::repo;

// Counts its calls and keeps the extras of the latest one, which shows what a run hands to its
// tools, or that a refused tool was never reached.
class RecordingTool : public agent::Tool {
 public:
  // The destructive flag goes into the definition, where the permission check can see it; the body
  // is the same either way.
  RecordingTool(std::string name, bool destructive)
      : agent::Tool(agent::ToolDef::from_json({{"name", name},
                                               {"description", name},
                                               {"input_schema", {{"type", "object"}}},
                                               {"is_destructive", destructive}})) {}
  Json call(const Json&, const agent::ToolContext& ctx, const agent::ProgressFn&) override {
    std::lock_guard<std::mutex> lock(mu);
    ++calls;
    extras = ctx.extras;
    return Json{{"ok", true}};
  }
  std::mutex mu;
  int calls = 0;
  // Overwritten by each call, so after several calls only the last context remains.
  Json extras;
};

// The provider's form of a call: arguments are JSON text, and the name is the exported one, with a
// double underscore for the dot.
Json tool_call(const std::string& id, const std::string& exported_name) {
  return Json{{"id", id}, {"name", exported_name}, {"arguments", "{}"}};
}

// Offers one harmless and one destructive tool. The shared pointers stay with the fixture, so a
// test can read the counters after the registry has used the tools.
class AgentRunnerTest : public testing::AgentRunTest {
 protected:
  // The base set-up comes first because it prepares the environment, the provider address and the
  // skills that use_tools() passes on.
  void SetUp() override {
    AgentRunTest::SetUp();
    peek_ = std::make_shared<RecordingTool>("db.peek", false);
    escalate_ = std::make_shared<RecordingTool>("schedule.escalate_to_hr", true);
    tools_.register_tool(peek_);
    tools_.register_tool(escalate_);
    use_tools();
  }

  // The job in the candidate matches the one entry of target_jobs, which is where the stored job
  // title is expected to come from. The owner, tenant and trigger set here are checked again in
  // the stored row.
  CandidateRunRequest request(const std::string& run_id, const std::string& data_id,
                              const std::string& trigger = "inbound") {
    CandidateRunRequest r;
    r.agent_run_id = run_id;
    r.candidate = {{"data_id", data_id}, {"name", "张三"}, {"job_id", 7}};
    r.target_jobs = Json::array({Json{{"id", 7}, {"title", "招聘专员"}}});
    r.owner_user_id = 12;
    r.tenant_id = "acme";
    r.trigger = trigger;
    return r;
  }

  std::shared_ptr<RecordingTool> peek_;
  std::shared_ptr<RecordingTool> escalate_;
};

// ---- Whole runs against the fake provider ----

// A model that never stops calling tools, five at a time, each answer
// 10,000 characters: the per-turn cap runs three and answers the rest, the
// prompt budget ends the run before its requests grow past it, and the
// stored turns keep the results cut.
TEST_F(AgentRunnerTest, ARunStaysWithinItsBudgets) {
  struct BigTool : agent::Tool {
    BigTool()
        : agent::Tool(agent::ToolDef::from_json({{"name", "db.big"},
                                                 {"description", "big"},
                                                 {"input_schema", {{"type", "object"}}}})) {}
    Json call(const Json&, const agent::ToolContext&, const agent::ProgressFn&) override {
      ++calls;
      return Json{{"blob", std::string(10000, 'x')}};
    }
    // Atomic, so the count holds even if several calls of one turn run on different threads.
    std::atomic<int> calls{0};
  };
  auto big = std::make_shared<BigTool>();
  // Added after use_tools() and still visible to the run, because the collaborators hold a pointer
  // to the registry and not a copy.
  tools_.register_tool(big);
  // With these limits each turn runs three calls of 10,000 characters. Two turns bring 60,000
  // characters of blob text alone, so with the prompt around them the budget is gone long before
  // 16 turns.
  env().set("AGENT_MAX_TOOL_CALLS_PER_TURN", "3");
  env().set("AGENT_MAX_PROMPT_CHARS", "60000");
  std::vector<Json> calls;
  for (int i = 1; i <= 5; ++i) calls.push_back(tool_call("b" + std::to_string(i), "db__big"));
  llm_.script({FakeLlmReply::tool_calls(calls)});  // repeats for ever

  PromptRunRequest r;
  r.agent_run_id = "budget1";
  r.ctx.tenant_id = "acme";
  r.trigger = "hr_adhoc";
  r.system_prompt = "系统";
  r.user_query = "问题";
  r.max_turns = 16;
  r.tenant_id = "acme";
  RunRow row;
  row.id = "budget1";
  row.trigger = "hr_adhoc";
  row.tenant_id = "acme";
  // This lower entry point works on a row that already exists, so the test stores the started row
  // itself.
  ASSERT_TRUE(persist_started(row));
  const agent_runtime::AgentResult result = run_agent_with_prompt(r);

  const Json stored = *run_row("budget1");
  EXPECT_EQ(stored["status"], "failed");
  EXPECT_NE(json_str(stored, "error_message").find("AGENT_MAX_PROMPT_CHARS=60000"),
            std::string::npos)
      << stored["error_message"];
  const Json turns = stored["turns_json"];
  ASSERT_GE(turns.size(), 2u);
  // Fewer than max_turns, so the prompt budget and not the turn limit ended the run.
  EXPECT_LT(turns.size(), 16u);
  // No request after the budget ran out: one per stored turn.
  EXPECT_EQ(llm_.count(), turns.size());
  // Three of the five requested calls reach the tool in each turn.
  EXPECT_EQ(big->calls.load(), static_cast<int>(3 * turns.size()));
  for (const Json& turn : turns) {
    // All five calls have a stored result, including the two that were not run.
    ASSERT_EQ(turn["tool_results"].size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const Json& entry = turn["tool_results"][i];
      // The cap follows the model's order: the first three calls run and the last two are answered
      // with an error.
      if (i < 3) {
        EXPECT_EQ(entry["success"], true);
        // Stored cut; the model saw the whole output.
        EXPECT_EQ(entry["output"]["_truncated"], true) << entry;
        EXPECT_EQ(entry["output"]["_max"], 4000);
      } else {
        EXPECT_EQ(entry["success"], false);
        EXPECT_EQ(entry["error"]["message"], "本轮工具调用超过上限 3，未执行");
      }
    }
  }
  // Every call of the model got its tool message, run or not.
  const Json last = llm_.bodies().back()["messages"];
  size_t tool_messages = 0;
  for (const Json& m : last) tool_messages += m["role"] == "tool" ? 1 : 0;
  // The last request was built before its own turn's calls existed, so it holds results of the
  // earlier turns only. With two stored turns that makes 5 tool messages, not 10.
  EXPECT_EQ(tool_messages, 5 * (turns.size() - 1));
  // Looks for one complete 10,000-character output in the last request, which shows that the cut
  // applies to storage and not to what the model reads.
  bool whole = false;
  for (const Json& m : last)
    if (m["role"] == "tool" && json_str(m, "content").find(std::string(10000, 'x')) != std::string::npos)
      whole = true;
  EXPECT_TRUE(whole);
  EXPECT_EQ(result.status, agent_runtime::RunStatus::kFailed);
}

// Takes three endings through the full path and checks the row each leaves, including the fields
// copied from the request.
TEST_F(AgentRunnerTest, WholeRunsLeaveOneRowEach) {
  struct Case {
    const char* label;
    std::vector<FakeLlmReply> script;
    int max_turns;
    const char* status;
    Json final_response;
    // Null means the row must have no error message. Otherwise only the start is compared, since
    // the rest of a provider error can vary.
    const char* error_prefix;
    size_t turns;
  };
  const std::vector<Case> cases = {
      {"done", {FakeLlmReply::text("已回复候选人")}, 6, "done", "已回复候选人", nullptr, 1},
      {"llm_error", {FakeLlmReply::status(400)}, 6, "llm_error", nullptr, "LLM error: ", 1},
      {"max_turns_reached",
       {FakeLlmReply::tool_calls({tool_call("t1", "db__peek")})},
       2,
       "max_turns_reached",
       nullptr,
       "达到 max_turns=2 仍未收敛",
       2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    llm_.script(c.script);
    const std::string run_id = "run" + std::to_string(++n);
    // Each run has its own data id, so the claim of one run cannot make the next one look like a
    // repeat.
    CandidateRunRequest r = request(run_id, "c" + std::to_string(n));
    r.max_turns = c.max_turns;
    r.correlation_id = "corr" + std::to_string(n);
    run_agent_for_candidate(r);
    auto row = run_row(run_id);
    ASSERT_TRUE(row);
    EXPECT_EQ((*row)["status"], c.status);
    EXPECT_EQ((*row)["final_response"], c.final_response);
    if (c.error_prefix) {
      EXPECT_TRUE(json_str(*row, "error_message").starts_with(c.error_prefix))
          << (*row)["error_message"];
    } else {
      EXPECT_TRUE((*row)["error_message"].is_null());
    }
    EXPECT_EQ((*row)["turns_json"].size(), c.turns);
    EXPECT_EQ((*row)["trigger"], "inbound");
    EXPECT_EQ((*row)["tenant_id"], "acme");
    EXPECT_EQ((*row)["owner_user_id"], 12);
    EXPECT_EQ((*row)["job_id"], 7);
    EXPECT_EQ((*row)["job_title"], "招聘专员");
    EXPECT_EQ((*row)["candidate_name"], "张三");
    EXPECT_EQ((*row)["correlation_id"], "corr" + std::to_string(n));
    EXPECT_FALSE((*row)["ended_at"].is_null());
    EXPECT_TRUE(json_str(*row, "system_prompt").starts_with(kCandidateBasePrompt));
    EXPECT_TRUE(
        json_str(*row, "user_query").starts_with("处理候选人 张三 (data_id=c" + std::to_string(n)));
  }
  // No run left a second row behind, for instance one for its start and another for its end.
  EXPECT_EQ(run_rows().size(), cases.size());
  // The model settings of every call.
  const Json body = llm_.bodies().front();
  EXPECT_EQ(body["temperature"], 0.3);
  EXPECT_EQ(body["max_tokens"], 1500);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");
}

// ---- Claim and debounce ----

TEST_F(AgentRunnerTest, SecondRunInsideTheWindowIsSkipped) {
  // The claim is kept in the candidate's pool row, so that row has to exist for its columns to be
  // checked afterwards.
  seed_pool("c1");
  llm_.script(FakeLlmReply::text("好的"));
  run_agent_for_candidate(request("r1", "c1"));
  ASSERT_EQ(llm_.count(), 1u);
  auto pool = storage::select_one(domains::hr::candidate_work_pool_table(),
                                  storage::Where().eq("data_id", "c1"));
  // Ending the run clears the in-flight mark but leaves last_agent_run_at, and that time is what
  // the debounce window is measured from.
  EXPECT_TRUE((*pool)["agent_run_inflight_since"].is_null());
  EXPECT_FALSE((*pool)["last_agent_run_at"].is_null());
  EXPECT_EQ((*pool)["agent_run_started_at"], core::to_stored_text(now()));  // the claim's time

  // Ten seconds later is still inside the 30-second window. The second run uses another trigger,
  // which shows that the window is shared between triggers.
  at_utc(now() + std::chrono::seconds(10));
  run_agent_for_candidate(request("r2", "c1", "boss_poll_remote"));
  EXPECT_EQ(llm_.count(), 1u);
  auto skipped = run_row("r2");
  ASSERT_TRUE(skipped);
  EXPECT_EQ((*skipped)["status"], "skipped_debounce");
  EXPECT_EQ((*skipped)["error_message"], "cross-path debounce(30s): 已有近窗 run 占用");
  EXPECT_EQ((*skipped)["degraded"], true);
  EXPECT_EQ((*skipped)["degrade_reason"], "skipped_debounce");
  // A skipped run does no work, so its row opens and closes at the same moment and no prompt is
  // stored.
  EXPECT_EQ((*skipped)["started_at"], (*skipped)["ended_at"]);
  EXPECT_TRUE((*skipped)["system_prompt"].is_null());

  // The window follows the setting, read at each run.
  env().set("AGENT_DEBOUNCE_SECONDS", "5");
  // The clock has not moved: the same 10 seconds now lie outside a window of 5, so this run goes
  // ahead.
  run_agent_for_candidate(request("r3", "c1", "scheduled"));
  EXPECT_EQ((*run_row("r3"))["status"], "done");
  EXPECT_EQ(llm_.count(), 2u);
}

// A run that ended without clearing its in-flight mark must not block the candidate for good. The
// ages of 899 and 901 seconds stand on either side of the 900-second limit.
TEST_F(AgentRunnerTest, InFlightMarkLapsesAfterNineHundredSeconds) {
  struct Case {
    int age_seconds;
    const char* status;
  };
  llm_.script(FakeLlmReply::text("好的"));
  int n = 0;
  for (const Case& c : {Case{899, "skipped_debounce"}, Case{901, "done"}}) {
    SCOPED_TRACE(c.age_seconds);
    const std::string data_id = "s" + std::to_string(++n);
    const std::string since = core::to_stored_text(now() - std::chrono::seconds(c.age_seconds));
    // Both times are far older than the 30-second debounce, so only the in-flight mark can cause
    // the skip in the first case.
    seed_pool(data_id, {{"agent_run_inflight_since", since}, {"last_agent_run_at", since}});
    run_agent_for_candidate(request("stale" + std::to_string(n), data_id, "scheduled"));
    EXPECT_EQ((*run_row("stale" + std::to_string(n)))["status"], c.status);
  }
}

// A malformed number such as "30s" is neither read as 30 nor replaced by a default. The run stops
// before it stores a row or calls the model, and check_agent_settings() reports the same kind of
// problem by the setting's name.
TEST_F(AgentRunnerTest, NonIntegerSettingsEndTheRunBeforeAnyRow) {
  llm_.script(FakeLlmReply::text("好的"));
  env().set("AGENT_DEBOUNCE_SECONDS", "30s");
  run_agent_for_candidate(request("bad", "c1"));
  EXPECT_FALSE(run_row("bad"));
  EXPECT_EQ(llm_.count(), 0u);

  struct Case {
    const char* debounce;
    const char* concurrency;
    // The setting the message must name; null where the values are acceptable.
    const char* mentions;
  };
  // Empty strings count as acceptable, while a fraction and a word are refused. Each refused case
  // has only one bad value, so the message can be tied to it.
  for (const Case& c :
       {Case{"30", "2", nullptr}, Case{"", "", nullptr}, Case{"1.5", "2", "AGENT_DEBOUNCE_SECONDS"},
        Case{"30", "two", "AGENT_SPAWN_CONCURRENCY_PER_OWNER"}}) {
    env().set("AGENT_DEBOUNCE_SECONDS", c.debounce);
    env().set("AGENT_SPAWN_CONCURRENCY_PER_OWNER", c.concurrency);
    auto message = check_agent_settings();
    if (c.mentions) {
      ASSERT_TRUE(message);
      EXPECT_NE(message->find(c.mentions), std::string::npos) << *message;
    } else {
      EXPECT_FALSE(message) << *message;
    }
  }
}

// ---- What the run reads and hands to the tools ----

TEST_F(AgentRunnerTest, ExtrasCarryTheCorrectedStateAndTheScene) {
  seed_pool("c1", {{"current_stage", "screening"}, {"next_action", "invite"}});
  seed_candidate("c1", {{"via_active_sourcing", true}});
  seed_interaction("c1", {{"status", "resume_received"},
                          {"resume_pdf_path", "local://acme/c1.pdf"},
                          {"ai_score", 81.5}});
  seed_message("c1", "system", "对方想发送附件简历给您");
  llm_.script(
      {FakeLlmReply::tool_calls({tool_call("t1", "db__peek")}), FakeLlmReply::text("完成")});
  CandidateRunRequest r = request("x1", "c1", "boss_poll_remote");
  // Deliberately out of date. The interaction row says resume_received, and that stored value has
  // to win over the one the request brings.
  r.candidate["db_status"] = "greeted";
  // Differs from the request's owner 12, so the extras show which of the two ids was passed on.
  r.boss_account_owner_user_id = 77;
  run_agent_for_candidate(r);

  ASSERT_EQ(peek_->calls, 1);
  const Json& x = peek_->extras;
  EXPECT_EQ(x["data_id"], "c1");
  EXPECT_EQ(x["job_id"], 7);
  EXPECT_EQ(x["target_jobs"][0]["title"], "招聘专员");
  // Derived from the trigger: a run started by boss_poll_remote gets this scope label.
  EXPECT_EQ(x["scope_label"], "remote-process-candidates");
  EXPECT_EQ(x["pool_stage"], "screening");
  EXPECT_EQ(x["db_status"], "resume_received");
  EXPECT_EQ(x["boss_account_owner_user_id"], 77);
  EXPECT_EQ(x["boss_scene_interview_state"], "none");
  // The message log contains an attachment request, but a stored resume path means it has been
  // dealt with. That makes pending false and handled true.
  EXPECT_EQ(x["has_pending_encrypted"], false);
  EXPECT_EQ(x["encrypted_card_handled"], true);
  EXPECT_EQ(x["scene_has_resume"], true);
  // This candidate has no invitation session, so the key is left out and not set to null.
  EXPECT_FALSE(x.contains("auto_invite_session_id"));

  auto row = run_row("x1");
  EXPECT_EQ((*row)["degraded"], false);
  EXPECT_TRUE((*row)["degrade_reason"].is_null());
  // The prompt uses the same corrected state as the extras, so the model and the tools work from
  // one view of the candidate.
  const std::string sys = json_str(*row, "system_prompt");
  EXPECT_NE(sys.find("Interaction.status=resume_received"), std::string::npos);
  EXPECT_NE(sys.find("Interaction.ai_score=81.5"), std::string::npos);
  EXPECT_NE(sys.find("via_active_sourcing=True("), std::string::npos);
  EXPECT_NE(sys.find("Pool.next_action=invite"), std::string::npos);
  // The system message the model got is the stored one.
  EXPECT_EQ(llm_.bodies()[0]["messages"][0]["content"], sys);
}

// An empty data id gives an empty object, while an id with no rows gives a degraded marker with a
// reason. Callers can thus tell "nothing to look up" from "looked up and found nothing".
TEST_F(AgentRunnerTest, SceneFromTheDatabase) {
  EXPECT_EQ(dispatch_pre_assembly_scan("", "acme"), Json::object());
  EXPECT_EQ(dispatch_pre_assembly_scan("nobody", "acme"),
            (Json{{"scan_degraded", true}, {"degrade_reason", "scene_db_empty"}}));
  // The two candidates have the same system message and differ only in the resume path, so the
  // path alone must turn the pending flag around.
  seed_interaction("with", {{"resume_pdf_path", "local://acme/a.pdf"}});
  seed_message("with", "system", "对方想发送附件简历给您");
  seed_message("without", "system", "对方想发送附件简历给您");
  EXPECT_EQ(dispatch_pre_assembly_scan("with", "acme"),
            (Json{{"boss_scene_interview_state", "none"},
                  {"has_pending_encrypted", false},
                  {"encrypted_card_handled", true},
                  {"scene_has_resume", true}}));
  const Json without = dispatch_pre_assembly_scan("without", "acme");
  EXPECT_EQ(without["has_pending_encrypted"], true);
  EXPECT_EQ(without["scene_has_resume"], false);
  // Another tenant's rows are not this tenant's scene.
  EXPECT_EQ(dispatch_pre_assembly_scan("with", "other")["degrade_reason"], "scene_db_empty");
}

// Finding no scene does not stop a run. It finishes as done, but the row is marked degraded and
// the prompt tells the model that the scene is not available.
TEST_F(AgentRunnerTest, EmptyDatabaseGivesADegradedRunWithoutSceneExtras) {
  llm_.script(
      {FakeLlmReply::tool_calls({tool_call("t1", "db__peek")}), FakeLlmReply::text("未操作")});
  run_agent_for_candidate(request("d1", "ghost"));
  auto row = run_row("d1");
  EXPECT_EQ((*row)["status"], "done");
  EXPECT_EQ((*row)["degraded"], true);
  EXPECT_EQ((*row)["degrade_reason"], "scene_db_empty");
  EXPECT_NE(json_str(*row, "system_prompt")
                .find("⚠️ 现场态获取失败(降级 · scene_db_empty)"),
            std::string::npos);
  ASSERT_EQ(peek_->calls, 1);
  // The scene keys are absent, not filled with false or "none", so a tool cannot take an unknown
  // scene for a known one.
  EXPECT_FALSE(peek_->extras.contains("has_pending_encrypted"));
  EXPECT_FALSE(peek_->extras.contains("boss_scene_interview_state"));
}

// Without a data id there is nothing to claim. The second run follows at once for the same empty
// candidate and still ends as done, where a claimed candidate would have been skipped.
TEST_F(AgentRunnerTest, EmptyDataIdTakesNoClaimSceneOrHistory) {
  llm_.script(FakeLlmReply::text("无"));
  CandidateRunRequest r = request("e1", "");
  r.candidate = Json::object();
  r.target_jobs = Json::array();
  run_agent_for_candidate(r);
  // Builds a copy of the request with a new run id in place, so r itself stays unchanged.
  run_agent_for_candidate([&] {
    CandidateRunRequest again = r;
    again.agent_run_id = "e2";
    return again;
  }());
  for (const char* id : {"e1", "e2"}) {
    auto row = run_row(id);
    ASSERT_TRUE(row) << id;
    EXPECT_EQ((*row)["status"], "done");
    EXPECT_EQ((*row)["candidate_name"], "?");
    EXPECT_TRUE((*row)["data_id"].is_null());
    EXPECT_TRUE((*row)["job_title"].is_null());
    // Not degraded: no scene was looked up, so none failed to load.
    EXPECT_EQ((*row)["degraded"], false);
    const std::string sys = json_str(*row, "system_prompt");
    EXPECT_EQ(sys.find("boss_scene_state"), std::string::npos);
    EXPECT_EQ(sys.find("agent_run_history"), std::string::npos);
    EXPECT_EQ(json_str(*row, "user_query").find(kCandidateDataBegin), std::string::npos);
  }
}

// The request allows destructive tools, yet the escalation tool is still refused by policy. Both
// the untouched call counter and the stored result are checked, so a refusal recorded after the
// tool ran would fail.
TEST_F(AgentRunnerTest, EscalationIsRefusedEvenWithDestructiveToolsAllowed) {
  llm_.script({FakeLlmReply::tool_calls({tool_call("t1", "schedule__escalate_to_hr")}),
               FakeLlmReply::text("已处理")});
  CandidateRunRequest r = request("p1", "c1");
  r.allow_destructive = true;
  run_agent_for_candidate(r);
  EXPECT_EQ(escalate_->calls, 0);
  auto row = run_row("p1");
  const Json result = (*row)["turns_json"][0]["tool_results"][0];
  EXPECT_EQ(result["success"], false);
  EXPECT_NE(result.dump().find("policy_deny"), std::string::npos) << result;
}

// ---- Invitation state and mode ----

TEST_F(AgentRunnerTest, InvitationStateAndExpiry) {
  // A fixed time passed into the function, so expiry does not depend on the real clock.
  const core::Timestamp now_cn = core::make_timestamp(2026, 12, 14, 12, 0);
  struct Case {
    const char* label;
    int confirmed_hours_ago;
    bool expired;
  };
  int n = 0;
  // One hour on either side of the 48-hour limit: a time confirmed 47 hours ago expires in one
  // hour, one confirmed 49 hours ago expired an hour ago.
  for (const Case& c : {Case{"47 h ago", 47, false}, Case{"49 h ago", 49, true}}) {
    SCOPED_TRACE(c.label);
    const std::string data_id = "inv" + std::to_string(++n);
    Json s = repo::create_invite_session(std::nullopt, data_id, 7, "acme");
    const std::string confirmed = core::to_iso(now_cn - std::chrono::hours(c.confirmed_hours_ago));
    repo::update_invite_session(
        json_int(s, "id"),
        {{"status", "confirmed"}, {"confirmed_time", confirmed}, {"reschedule_attempts", 1}},
        "acme");
    const Json state = resolve_invite_state(data_id, "acme", now_cn);
    EXPECT_EQ(state["auto_invite_session_id"], s["id"]);
    EXPECT_EQ(state["source"], "session");
    EXPECT_EQ(state["status"], "confirmed");
    EXPECT_EQ(state["confirmed_time"], confirmed);
    EXPECT_EQ(state["expires_at"], core::to_iso(now_cn - std::chrono::hours(c.confirmed_hours_ago) +
                                                std::chrono::hours(48)));
    EXPECT_EQ(state["is_confirmed_expired"], c.expired);
    EXPECT_EQ(state["reschedule_attempts"], 1);
  }

  // These candidates have no invitation session, so the state has to come from an interview
  // record. A record counts only if it has a time and is not already completed.
  struct RecordCase {
    const char* label;
    Json fields;
    bool has_state;
  };
  const std::vector<RecordCase> records = {
      {"scheduled", {{"scheduled_at", "2026-12-15 10:00:00"}}, true},
      {"completed", {{"scheduled_at", "2026-12-15 10:00:00"}, {"status", "completed"}}, false},
      {"no time", Json::object(), false},
  };
  for (const RecordCase& c : records) {
    SCOPED_TRACE(c.label);
    const std::string data_id = std::string("iv_") + c.label;
    // Copied because the table is const; the round and match code are added to every record.
    Json fields = c.fields;
    fields["round"] = 1;
    fields["match_code"] = repo::generate_match_code(12, "acme");
    Json record = repo::create_interview(data_id, fields, "acme");
    const Json state = resolve_invite_state(data_id, "acme", now_cn);
    if (!c.has_state) {
      EXPECT_EQ(state, Json::object());
      continue;
    }
    // A state taken from a record has the same shape as one from a session apart from its id key.
    // Expiry and reschedule attempts are null, since the 48-hour limit is applied to sessions
    // here.
    EXPECT_EQ(state, (Json{{"interview_record_id", record["id"]},
                           {"source", "interview_record"},
                           {"status", "scheduled"},
                           {"confirmed_time", "2026-12-15T10:00:00"},
                           {"expires_at", nullptr},
                           {"is_confirmed_expired", false},
                           {"reschedule_attempts", nullptr}}));
  }
}

// The mode is looked up in order: the session itself, the rule the session came from, the owner's
// rule for the job, the owner's global rule, then the default. The source is checked too, because
// several steps give the same mode.
TEST_F(AgentRunnerTest, InvitationModeFirstMatchWins) {
  // Owner 5: a rule for job 7 (slow), a global rule (quick), a disabled one.
  repo::create_auto_invite_rule(5, "off", {{"enabled", false}, {"mode", "slow"}}, "acme");
  // An empty job list makes the rule global. Its mode differs from that of the job 7 rule, so the
  // two can be told apart.
  repo::create_auto_invite_rule(
      5, "global", {{"enabled", true}, {"mode", "quick"}, {"job_ids", Json::array()}}, "acme");
  repo::create_auto_invite_rule(
      5, "job7", {{"enabled", true}, {"mode", "slow"}, {"job_ids", Json::array({7})}}, "acme");
  // Belongs to owner 6, although the lookups below pass owner 5. The session for m2 must reach it
  // through its own rule id and not through the owner.
  Json rule = repo::create_auto_invite_rule(6, "r", {{"enabled", true}, {"mode", "slow"}}, "acme");
  Json with_mode = repo::create_invite_session(std::nullopt, "m1", 7, "acme");
  repo::update_invite_session(json_int(with_mode, "id"), {{"mode", "slow"}}, "acme");
  Json by_rule = repo::create_invite_session(json_int(rule, "id"), "m2", 7, "acme");
  // Clears the session's mode so that the lookup has to go on to the rule behind it.
  repo::update_invite_session(json_int(by_rule, "id"), {{"mode", nullptr}}, "acme");

  struct Case {
    const char* data_id;
    std::optional<int64_t> job;
    std::optional<int64_t> owner;
    const char* mode;
    const char* source;
  };
  // No session exists for m3, so the owner's rules decide. Job 8 has no rule of its own and falls
  // to the global one. Without a job the answer is the default, even though owner 5 has a global
  // rule.
  const std::vector<Case> cases = {
      {"m1", 7, 5, "slow", "session"},
      {"m2", 7, 5, "slow", "session_rule"},
      {"m3", 7, 5, "slow", "rule"},
      {"m3", 8, 5, "quick", "rule_global"},
      {"m3", std::nullopt, 5, "quick", "default"},
      {"m3", 7, std::nullopt, "quick", "default"},
      {"m3", 7, 99, "quick", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data_id) + " " + c.source);
    auto [mode, source] = resolve_invite_mode(c.data_id, c.job, c.owner, "acme");
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(source, c.source);
  }
}

// ---- Per-owner run slots ----

// A model call that blocks until its run's data id is released, counting
// who entered.
struct GateModel {
  std::mutex mu;
  std::condition_variable cv;
  // Only ever grows, so waiting for a count means "this many have entered so far", not "this many
  // are inside now".
  std::vector<std::string> entered;
  std::set<std::string> released;

  // The closure points back to this object, so the model must outlive every thread that runs with
  // it.
  agent_runtime::LLMCall call() {
    return [this](const Json& messages, const Json&, const Json&) {
      const std::string query = json_str(messages[1], "content");
      // Nine is the length of "(data_id=". From "(data_id=a1, ..." the text after it up to the
      // comma gives "a1", which ties the call to its run.
      const auto at = query.find("(data_id=") + 9;
      const std::string id = query.substr(at, query.find(',', at) - at);
      std::unique_lock<std::mutex> lock(mu);
      entered.push_back(id);
      cv.notify_all();
      // Has no time limit: a run whose id is never released keeps its thread, and the join on it,
      // waiting for good.
      cv.wait(lock, [&] { return released.count(id) > 0; });
      ai::LLMResponse r;
      r.content = "ok";
      return r;
    };
  }
  // Returns false when the time runs out, so a run that never reaches the model fails the
  // assertion instead of hanging the test.
  bool wait_entered(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return entered.size() >= n; });
  }
  size_t entered_count() {
    std::lock_guard<std::mutex> lock(mu);
    return entered.size();
  }
  // Released ids are remembered, so releasing a run before it has entered works too.
  void release(const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mu);
    released.insert(ids.begin(), ids.end());
    cv.notify_all();
  }
};

// Four runs share one requesting user but use two site accounts. The first account has two slots,
// so its third run has to wait while the run of the other account goes straight through.
TEST_F(AgentRunnerTest, ThirdRunOfAnOwnerWaitsForASlot) {
  GateModel model;
  // Takes the place of the fixture's collaborators while in scope, so these runs use the gate and
  // not the fake provider.
  ScopedAgentRunCollaborators gated(
      AgentRunCollaborators{.make_llm_call = [&](const core::CancelToken&) { return model.call(); },
                            .tools = &tools_,
                            .skills = skills_.get()});
  const auto run_for = [&](const std::string& id, int64_t owner) {
    CandidateRunRequest r = request(id, id, "manual");
    r.owner_user_id = 1;
    r.boss_account_owner_user_id = owner;  // the site-account owner is the key
    // The request is copied into the thread because the local one is gone once run_for returns.
    return std::thread([r] { run_agent_for_candidate(r); });
  };
  std::vector<std::thread> threads;
  threads.push_back(run_for("a1", 9101));
  threads.push_back(run_for("a2", 9101));
  ASSERT_TRUE(model.wait_entered(2));
  threads.push_back(run_for("a3", 9101));
  threads.push_back(run_for("b1", 9102));
  ASSERT_TRUE(model.wait_entered(3));  // the other owner is not held up
  // Both slots are held by a1 and a2, and the third entry counted above is b1.
  EXPECT_EQ(owner_spawn_sem(9101).available(), 0u);
  EXPECT_EQ(model.entered_count(), 3u);
  EXPECT_FALSE(run_row("a3"));  // a run waiting for its slot has no row yet

  // Frees exactly one slot. The fourth entry can then only be a3, since nothing else is waiting.
  model.release({"a1"});
  ASSERT_TRUE(model.wait_entered(4));
  model.release({"a2", "a3", "b1"});
  for (auto& t : threads) t.join();
  for (const char* id : {"a1", "a2", "a3", "b1"}) EXPECT_EQ((*run_row(id))["status"], "done") << id;
  // Both slots are back once all threads have been joined, so neither a run's end nor the wait for
  // a slot lost one.
  EXPECT_EQ(owner_spawn_sem(9101).available(), 2u);
  EXPECT_EQ(owner_spawn_sem(0).scope(), "owner=0");
}

// ---- Cancellation and failures ----

TEST_F(AgentRunnerTest, CancelledRunsKeepTheCancelRoutesNote) {
  seed_pool("c1");
  seed_pool("c2");
  struct Case {
    const char* data_id;
    bool marked_by_route;
    const char* note;
  };
  // In the first case the row already carries a note when the run ends, and that note must
  // survive. In the second nobody has marked it, so the run writes its own.
  for (const Case& c : {Case{"c1", true, "cancelled by HR"}, Case{"c2", false, "task cancelled"}}) {
    SCOPED_TRACE(c.data_id);
    const std::string run_id = std::string("k_") + c.data_id;
    // Made anew for each case, because the lambdas refer to the case and the run id of this pass.
    ScopedAgentRunCollaborators cancelling(AgentRunCollaborators{
        .make_llm_call = [&](const core::CancelToken&) -> agent_runtime::LLMCall {
          return [&](const Json&, const Json&, const Json&) -> ai::LLMResponse {
            if (c.marked_by_route) {
              storage::update(domains::hr::agent_runs_table(),
                              {{"status", "cancelled"},
                               {"error_message", "cancelled by HR"},
                               {"ended_at", core::to_stored_text(core::now_utc())}},
                              storage::Where().eq("id", run_id));
            }
            throw core::Cancelled("cancelled");
          };
        },
        .tools = &tools_,
        .skills = skills_.get()});
    // Cancellation is passed on to the caller, but only after the row has been closed and the
    // claim given back, as the checks below show.
    EXPECT_THROW(run_agent_for_candidate(request(run_id, c.data_id)), core::Cancelled);
    auto row = run_row(run_id);
    EXPECT_EQ((*row)["status"], "cancelled");
    EXPECT_EQ((*row)["error_message"], c.note);
    EXPECT_FALSE((*row)["ended_at"].is_null());
    auto pool = storage::select_one(domains::hr::candidate_work_pool_table(),
                                    storage::Where().eq("data_id", c.data_id));
    EXPECT_TRUE((*pool)["agent_run_inflight_since"].is_null());  // claim released
  }
}

// The model still returns a full answer although the cancel came first. The run must end as
// cancelled and yet keep that answer and its turn, so the row shows what was done.
TEST_F(AgentRunnerTest, CancelDuringTheLastModelCallEndsCancelledWithItsTrace) {
  core::CancelToken token;
  ScopedAgentRunCollaborators late(AgentRunCollaborators{
      .make_llm_call = [&](const core::CancelToken&) -> agent_runtime::LLMCall {
        return [&](const Json&, const Json&, const Json&) {
          token.cancel();  // the cancel arrives while the model answers
          ai::LLMResponse r;
          r.content = "已发送邀约";
          return r;
        };
      },
      .tools = &tools_,
      .skills = skills_.get()});
  CandidateRunRequest r = request("late", "c1");
  // Copies of a token share their state: cancelling the local one inside the model call also stops
  // the run that holds this copy.
  r.cancel = token;
  EXPECT_THROW(run_agent_for_candidate(r), core::Cancelled);
  auto row = run_row("late");
  EXPECT_EQ((*row)["status"], "cancelled");
  EXPECT_EQ((*row)["error_message"], "task cancelled");
  EXPECT_EQ((*row)["final_response"], "已发送邀约");
  EXPECT_EQ((*row)["turns_json"].size(), 1u);
}

// Here the factory throws before there is any model to call. The candidate entry point records the
// failure in the row and returns normally, and the claim is given back.
TEST_F(AgentRunnerTest, UnavailableChatClientGivesAFailedRow) {
  ScopedAgentRunCollaborators broken(AgentRunCollaborators{
      .make_llm_call = [](const core::CancelToken&) -> agent_runtime::LLMCall {
        throw std::runtime_error("no provider configured");
      },
      .tools = &tools_,
      .skills = skills_.get()});
  seed_pool("c1");
  run_agent_for_candidate(request("f1", "c1"));
  auto row = run_row("f1");
  EXPECT_EQ((*row)["status"], "failed");
  EXPECT_EQ((*row)["error_message"], "runtime_error: no provider configured");
  auto pool = storage::select_one(domains::hr::candidate_work_pool_table(),
                                  storage::Where().eq("data_id", "c1"));
  EXPECT_TRUE((*pool)["agent_run_inflight_since"].is_null());

  // The lower entry on a row that exists: a failed result, not a throw.
  PromptRunRequest p;
  p.agent_run_id = "f1";
  p.trigger = "hr_adhoc";
  auto result = run_agent_with_prompt(p);
  EXPECT_EQ(result.status, agent_runtime::RunStatus::kFailed);
  EXPECT_EQ(result.error, "runtime_error: no provider configured");
}

// The run's end is written once. A cancel lands in the seam between the
// run's end and its write, as the cancel route does it (the mark, then the
// registry): the cancel wins, the row stays "cancelled" with the route's
// note and gains the run's trace. A cancel after the end changes nothing
// (the route counts 0). A cancel that reached no task of this process lets
// the run's real outcome replace its mark. Every kind of end.
TEST_F(AgentRunnerTest, ARunsFinalStatusIsWrittenOnce) {
  struct Kind {
    const char* label;
    const char* status;  // when nothing cancels
    // Zero only for "failed", where the model factory throws before the first turn can start.
    int turns;           // stored turns
  };
  const std::vector<Kind> kinds = {{"done", "done", 1},
                                   {"max turns", "max_turns_reached", 1},
                                   {"model error", "llm_error", 1},
                                   {"failed", "failed", 0},
                                   {"cancelled", "cancelled", 1}};
  // The moments differ in whether the cancel finds the row still open and whether the registry
  // knows the run. In the seam both hold; after the end the row is closed; unreached means the row
  // is marked but no task was told.
  enum class Cancel { kInTheSeam, kAfterTheEnd, kUnreached };
  int n = 0;
  for (const Kind& kind : kinds) {
    for (Cancel when : {Cancel::kInTheSeam, Cancel::kAfterTheEnd, Cancel::kUnreached}) {
      // Run id and data id are new for each of the 15 combinations, so neither rows nor claims
      // carry over.
      const std::string run_id = "once" + std::to_string(++n);
      SCOPED_TRACE(std::string(kind.label) + " " + run_id);
      const std::string label = kind.label;
      core::CancelToken token;
      ScopedAgentRunCollaborators model(AgentRunCollaborators{
          .make_llm_call = [&](const core::CancelToken&) -> agent_runtime::LLMCall {
            if (label == "failed") throw std::runtime_error("no provider configured");
            return [&](const Json&, const Json&, const Json&) {
              if (label == "model error") throw std::runtime_error("upstream 500");
              // Cancels and then answers as usual, so this ending still leaves one stored turn.
              if (label == "cancelled") token.cancel();
              ai::LLMResponse r;
              if (label == "max turns") {
                // With max_turns at 1, a tool call uses the only turn and leaves none for an
                // answer.
                r.tool_calls = {ai::LLMToolCall{"t1", "db__peek", Json::object()}};
              } else {
                r.content = "已给 e63 发消息";
              }
              return r;
            };
          },
          .tools = &tools_,
          .skills = skills_.get()});
      // The route's cancel, at the end write's first attempt.
      std::optional<bool> counted;
      EndWriteSeams seams;
      seams.before = [&](const std::string& id) {
        // The hook runs before each write attempt, so a cancel already placed must not be placed
        // again. The after-the-end case makes its mark later, outside the hook.
        if (counted || when == Cancel::kAfterTheEnd) return;
        counted = repo::mark_agent_run_cancelled(id, "cancelled by HR", std::string("acme"));
        // The registry is asked only in the seam case. The unreached case skips it and reports
        // below that its mark reached no task, which allows the run's real outcome to replace the
        // mark.
        const bool reached = when == Cancel::kInTheSeam && run_registry().cancel(id);
        if (*counted && !reached) repo::note_agent_run_cancel_unreached(id);
      };
      set_end_write_seams_for_tests(seams);
      CandidateRunRequest r = request(run_id, "c" + std::to_string(n));
      r.max_turns = 1;
      r.cancel = token;
      seed_pool(r.candidate["data_id"].get<std::string>());
      {
        // The entry lives only as long as this block, so the run is registered while it works and
        // gone before the late cancel. The unreached case never registers.
        std::optional<RunRegistry::Entry> entry;
        if (when != Cancel::kUnreached) entry.emplace(run_registry(), run_id, token);
        // Some endings throw Cancelled and others return. The test reads the outcome from the row,
        // so the exception itself is dropped.
        try {
          run_agent_for_candidate(r);
        } catch (const core::Cancelled&) {
        }
      }
      // The hook refers to locals of this pass, so it has to be taken out before they go away.
      set_end_write_seams_for_tests({});
      if (when == Cancel::kAfterTheEnd)
        counted = repo::mark_agent_run_cancelled(run_id, "cancelled by HR", std::string("acme"));
      const Json row = *run_row(run_id);
      EXPECT_EQ(row["turns_json"].size(), static_cast<size_t>(kind.turns));
      EXPECT_FALSE(row["ended_at"].is_null());
      switch (when) {
        case Cancel::kInTheSeam:
          // The mark changed the row, so the route counts this cancel and its status and note
          // stay. The run's turns, and for "done" its answer, are still added.
          EXPECT_EQ(counted, true);
          EXPECT_EQ(row["status"], "cancelled");
          EXPECT_EQ(row["error_message"], "cancelled by HR");
          if (label == "done") {
            EXPECT_EQ(row["final_response"], "已给 e63 发消息");
          }
          break;
        case Cancel::kAfterTheEnd:
          // The row was already closed, so the mark changes nothing and the original status
          // stands.
          EXPECT_EQ(counted, false);
          EXPECT_EQ(row["status"], kind.status);
          break;
        case Cancel::kUnreached:
          EXPECT_EQ(counted, true);
          // The cancel was counted, but no task was stopped, so the status is that of the run's
          // own ending. Even a cancelled ending comes from the run here and not from the mark.
          EXPECT_EQ(row["status"], kind.status);
          break;
      }
    }
  }
}

// An end write that fails (the database busy past its wait) is tried again
// on a steady back-off until it lands.
TEST_F(AgentRunnerTest, AFailedEndWriteIsRetriedUntilItLands) {
  ScopedAgentRunCollaborators model(AgentRunCollaborators{
      .make_llm_call = [](const core::CancelToken&) -> agent_runtime::LLMCall {
        return [](const Json&, const Json&, const Json&) {
          ai::LLMResponse r;
          r.content = "好的";
          return r;
        };
      },
      .tools = &tools_,
      .skills = skills_.get()});
  // Counts the calls of the hook, one for each write attempt, whether or not it throws.
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  // The wait hook notes each pause instead of sleeping, so the back-off can be compared exactly
  // and takes no real time.
  set_end_write_seams_for_tests(
      {.before =
           [&](const std::string&) {
             // Fails attempts 1 to 4 and lets the fifth through.
             if (++attempts <= 4) throw std::runtime_error("database is locked");
           },
       .wait = [&](std::chrono::milliseconds d) { pauses.push_back(d); }});
  seed_pool("c1");
  run_agent_for_candidate(request("busy", "c1"));
  set_end_write_seams_for_tests({});
  EXPECT_EQ(attempts, 5);
  // One pause after each of the four failures, each twice as long as the one before: 1, 2, 4 and 8
  // times the first.
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{
                        kEndWriteRetryFirst, kEndWriteRetryFirst * 2, kEndWriteRetryFirst * 4,
                        kEndWriteRetryFirst * 8}));
  EXPECT_EQ((*run_row("busy"))["status"], "done");
  EXPECT_EQ((*run_row("busy"))["final_response"], "好的");
}

}  // namespace
}  // namespace korvana::agent_service
