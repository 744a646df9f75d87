/*
 * Drives the agent loop, blocking and streaming, with scripted models and checks both the returned
 * AgentResult and the messages the model was sent. Tests put closures into a Registry as tools,
 * pass a scripted model to the runner, then read the recorded message lists back. Two opening
 * messages, system and user, come first, so the first turn's assistant message sits at index 2 and
 * its tool messages start at 3. Guard probes live outside the registry, which is why each test
 * resets them through QuietGuards. The last test swaps the script for the chat client talking to a
 * fake provider.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "src/agent/guards.hpp"
#include "src/agent_runtime/runner.hpp"
#include "src/agent_runtime/streaming_runner.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/wait.hpp"

namespace korvana::agent_runtime {
namespace {

using agent::Registry;
using agent::Tool;
using agent::ToolContext;
using agent::ToolDef;
using ai::LLMResponse;
using ai::LLMToolCall;

// The user message the loop adds after a reply cut by length. It is compared verbatim, so changing
// the runner's wording means changing it here too.
const char* const kReprompt =
    "上一轮输出在调用工具前被长度截断了。请**直接调用所需 tool**，不要再输出分析/表格/论证文字。";

// Wraps a closure as a Tool. The progress callback is dropped, so a body can act only on its
// arguments and the context.
class LambdaTool : public Tool {
 public:
  using Body = std::function<Json(const Json&, const ToolContext&)>;
  // The definition passes through ToolDef::from_json, so tests declare flags such as
  // is_destructive by their JSON keys.
  LambdaTool(Json def, Body body) : Tool(ToolDef::from_json(def)), body_(std::move(body)) {}
  Json call(const Json& args, const ToolContext& ctx, const agent::ProgressFn&) override {
    return body_(args, ctx);
  }

 private:
  // Bodies in these tests capture locals by reference, so the tool must not be called after the
  // test body that made it has ended.
  Body body_;
};

// Starts from a minimal definition and lets extra overwrite it key by key: an "input_schema" in
// extra replaces the default schema entirely, while "is_destructive" is simply added. A call
// site's {} is a null Json with no items, so the defaults stand.
std::shared_ptr<Tool> lambda_tool(const std::string& name, Json extra, LambdaTool::Body body) {
  Json def = {{"name", name}, {"description", name}, {"input_schema", {{"type", "object"}}}};
  for (const auto& [k, v] : extra.items()) def[k] = v;
  return std::make_shared<LambdaTool>(def, std::move(body));
}

// Each reply reports 10 prompt and 5 completion tokens unless told otherwise, and the expected
// totals in the tests are multiples of these. A nullopt content and an empty string are different
// inputs: the loop accepts "" as a final answer.
LLMResponse text_reply(std::optional<std::string> content, std::string finish = "stop",
                       int prompt = 10, int completion = 5) {
  LLMResponse r;
  r.content = std::move(content);
  r.finish_reason = finish;
  r.model = "fake-model";
  r.usage = {{"prompt_tokens", prompt},
             {"completion_tokens", completion},
             {"total_tokens", prompt + completion}};
  return r;
}

// Built on text_reply, so a tool turn has null content and the same 10 and 5 tokens as a text
// turn.
LLMResponse calls_reply(std::vector<LLMToolCall> calls) {
  LLMResponse r = text_reply(std::nullopt, "tool_calls");
  r.tool_calls = std::move(calls);
  return r;
}

// Answers from a script (a reply or a failure per call) and keeps the
// message list of every call.
struct ScriptedLlm {
  using Step = std::variant<LLMResponse, std::string>;  // a string: throw it
  // Needs at least one entry: with none, the index computed in call() wraps below zero and at()
  // throws.
  std::vector<Step> steps;
  // Doubles as the count of model calls, since every call adds one entry, including one that goes
  // on to throw.
  std::vector<Json> seen;

  // The closure keeps a pointer to this object, so the script must stay in place for as long as
  // the runner may call it.
  LLMCall call() {
    return [this](const Json& messages, const Json&, const Json&) -> LLMResponse {
      seen.push_back(messages);
      // The last step repeats once the script runs out. With two steps, call 3 gives min(3, 2) - 1
      // = 1, the second step again, so a single tool reply is enough to model a run that never
      // settles.
      const Step& s = steps.at(std::min(seen.size(), steps.size()) - 1);
      if (auto* failure = std::get_if<std::string>(&s)) throw std::runtime_error(*failure);
      return std::get<LLMResponse>(s);
    };
  }
};

// Resets on entry as well as on exit. A fatal assertion that returns early still runs the
// destructor, so a probe set by one test does not reach the next.
struct QuietGuards {
  QuietGuards() { reset(); }
  ~QuietGuards() { reset(); }
  static void reset() {
    agent::set_rpa_pause_probe(nullptr);
    agent::set_active_hours_probe(nullptr);
    agent::set_quota_probe(nullptr);
    agent::clear_read_only_prefixes();
    agent::clear_quota_policies();
  }
};

// Only the registry's address is stored, so the registry must outlive the settings and the runner
// built from them.
RunnerSettings settings_for(Registry& registry, int max_turns = 8,
                            std::optional<agent::PermissionPolicy> policy = std::nullopt) {
  RunnerSettings s;
  s.registry = &registry;
  s.max_turns = max_turns;
  s.permission_policy = std::move(policy);
  return s;
}

// The default context names no agent_run_id, which leaves the runner to make one. A test that
// needs a known id sets it in ctx.
RunRequest request(ToolContext ctx = {}) {
  return RunRequest{"hr-ondemand", std::move(ctx), "你是招聘助手", "处理候选人", std::nullopt};
}

TEST(AgentLoop, EndsInDoneLlmErrorOrMaxTurns) {
  QuietGuards guards;
  Registry registry;
  registry.register_tool(lambda_tool("job.list", {}, [](const Json&, const ToolContext&) {
    return Json{{"jobs", 2}};
  }));
  // The model calls a tool by its exported name, in which the dot of "job.list" becomes a double
  // underscore.
  const LLMResponse tool_turn = calls_reply({{"c1", "job__list", Json::object()}});
  struct Case {
    const char* label;
    std::vector<ScriptedLlm::Step> steps;
    int max_turns;
    std::string status;
    // Expected number of stored turns and also of model calls. The two agree even on failure,
    // because a call that throws still leaves an error turn.
    size_t turns;
    Json final_response;
    Json error;
    int64_t prompt_tokens;
  };
  // The totals follow from the 10 tokens of each answered call. A failure on turn 3 counts two
  // answers, so 20; a budget of 0 makes no call at all; a reply cut by length uses up a turn each
  // time, so eight of them give 80.
  const std::vector<Case> cases = {
      {"text on the first turn", {text_reply("你好")}, 8, "done", 1, "你好", nullptr, 10},
      {"empty text is a final answer", {text_reply("")}, 8, "done", 1, "", nullptr, 10},
      {"tools then text", {tool_turn, text_reply("完成")}, 8, "done", 2, "完成", nullptr, 20},
      {"LLM failure on turn 3",
       {tool_turn, tool_turn, std::string("upstream 502")},
       8,
       "llm_error",
       3,
       nullptr,
       "LLM error: runtime_error: upstream 502",
       20},
      {"no budget",
       {text_reply("x")},
       0,
       "max_turns_reached",
       0,
       nullptr,
       "达到 max_turns=0 仍未收敛",
       0},
      {"tools every turn",
       {tool_turn},
       3,
       "max_turns_reached",
       3,
       nullptr,
       "达到 max_turns=3 仍未收敛",
       30},
      {"cut by length on the last turn",
       {text_reply("分析…", "length")},
       8,
       "max_turns_reached",
       8,
       nullptr,
       "达到 max_turns=8 仍未收敛",
       80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedLlm llm{c.steps, {}};
    AgentRunner runner(llm.call(), settings_for(registry, c.max_turns));
    AgentResult r = runner.run(request());
    Json d = r.to_dict();
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(r.turns.size(), c.turns);
    EXPECT_EQ(llm.seen.size(), c.turns);
    EXPECT_EQ(d["final_response"], c.final_response);
    EXPECT_EQ(d["error"], c.error);
    EXPECT_EQ(r.total_prompt_tokens, c.prompt_tokens);
    // Completion is half of prompt in each scripted reply: 80 prompt tokens over eight turns go
    // with 40 completion tokens.
    EXPECT_EQ(r.total_completion_tokens, c.prompt_tokens / 2);
    EXPECT_EQ(r.agent_run_id.size(), 16u);
    if (c.status == "llm_error") {
      // Compares the whole turn, so an added or dropped key fails too. The duration varies between
      // runs and is therefore taken from the result itself.
      EXPECT_EQ(d["turns"].back(), (Json{{"turn_index", 3},
                                         {"assistant_content", nullptr},
                                         {"assistant_tool_calls", Json::array()},
                                         {"finish_reason", "error"},
                                         {"tool_results", Json::array()},
                                         {"duration_ms", r.turns.back().duration_ms},
                                         {"model", ""}}));
    }
  }
}

TEST(AgentLoop, LengthCutIsRepromptedAndKeptInTheTrace) {
  QuietGuards guards;
  Registry registry;
  ScriptedLlm llm{{text_reply(std::nullopt, "length"), text_reply("好的")}, {}};
  AgentResult r = run_agent(llm.call(), request(), settings_for(registry));
  EXPECT_EQ(r.status, RunStatus::kDone);
  ASSERT_EQ(llm.seen.size(), 2u);
  const Json& second = llm.seen[1];
  // Two opening messages, the cut assistant reply and the reprompt.
  ASSERT_EQ(second.size(), 4u);
  // The reply had null content, yet it goes back to the model as an empty string.
  EXPECT_EQ(second[2], (Json{{"role", "assistant"}, {"content", ""}}));
  EXPECT_EQ(second[3], (Json{{"role", "user"}, {"content", kReprompt}}));
  ASSERT_EQ(r.turns.size(), 2u);
  // The cut turn is not replaced by its successor: both stay in the trace.
  EXPECT_EQ(r.turns[0].finish_reason, "length");
  EXPECT_EQ(r.final_response, "好的");
}

// The first tool waits for the second, so completion order is the reverse of call order, while
// messages and stored results must keep the call order. The test also covers ids: calls that share
// a placeholder id are told apart by their position.
TEST(AgentLoop, ResultsFollowTheModelsOrderAndEveryCallGetsItsOwnId) {
  QuietGuards guards;
  std::mutex mu;
  std::condition_variable cv;
  bool second_done = false;
  std::vector<std::string> run_ids;
  Registry registry;
  // The first call finishes only after the second one.
  registry.register_tool(lambda_tool(
      "cand.first", {{"is_concurrency_safe", true}}, [&](const Json&, const ToolContext& ctx) {
        std::unique_lock lock(mu);
        // The wait is bounded, so it ends even if the second call never starts alongside this one.
        cv.wait_for(lock, korvana::testing::kHangGuard, [&] { return second_done; });
        // Only this tool records, and it does so under the lock. The single expected entry is the
        // run id followed by "@1", because turn_index counts from 1.
        run_ids.push_back(ctx.agent_run_id.value_or("") + "@" + std::to_string(ctx.turn_index));
        return Json{{"who", "first"}, {"名字", "张三"}};
      }));
  registry.register_tool(lambda_tool("cand.second", {{"is_concurrency_safe", true}},
                                     [&](const Json&, const ToolContext&) {
                                       std::lock_guard lock(mu);
                                       second_done = true;
                                       cv.notify_all();
                                       return Json{{"who", "second"}};
                                     }));
  // Neither call carries an id.
  ScriptedLlm llm{{calls_reply({{"tc_unknown", "cand__first", {{"q", "简历"}}},
                                {"tc_unknown", "cand__second", Json::object()}}),
                   text_reply("完成")},
                  {}};
  AgentResult r = run_agent(llm.call(), request(), settings_for(registry));
  ASSERT_EQ(r.status, RunStatus::kDone);
  const Json& msgs = llm.seen.at(1);
  // Two opening messages, one assistant message with both calls, and one tool message for each
  // call.
  ASSERT_EQ(msgs.size(), 5u);
  const Json& assistant = msgs[2];
  EXPECT_EQ(assistant["tool_calls"][0]["id"], "tc_unknown_1");
  EXPECT_EQ(assistant["tool_calls"][1]["id"], "tc_unknown_2");
  // Arguments travel as JSON text, with a space after the colon and the Chinese characters left
  // unescaped. The exact string is compared, so the serializer's spacing matters.
  EXPECT_EQ(assistant["tool_calls"][0]["function"]["arguments"], "{\"q\": \"简历\"}");
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"},
                           {"tool_call_id", "tc_unknown_1"},
                           {"content", "{\"who\": \"first\", \"名字\": \"张三\"}"}}));
  EXPECT_EQ(msgs[4]["tool_call_id"], "tc_unknown_2");
  const Json entries = r.to_dict()["turns"][0]["tool_results"];
  EXPECT_EQ(entries[0]["name"], "cand__first");
  EXPECT_EQ(entries[0]["output"]["who"], "first");
  EXPECT_EQ(entries[1]["output"]["who"], "second");
  // The trace carries the rewritten id as well, so it can be matched with the conversation.
  EXPECT_EQ(r.turns[0].assistant_tool_calls[1].id, "tc_unknown_2");
  EXPECT_EQ(run_ids, (std::vector<std::string>{r.agent_run_id + "@1"}));

  // An id given by the caller is kept as it is instead of being generated.
  ToolContext given;
  given.agent_run_id = "00112233aabbccdd";
  ScriptedLlm again{{text_reply("ok")}, {}};
  EXPECT_EQ(run_agent(again.call(), request(given), settings_for(registry)).agent_run_id,
            "00112233aabbccdd");
}

// A policy that allows destructive tools does not override a guard. The probe reports being
// outside working hours, the tool body never runs, and the model receives the refusal as an
// ordinary tool message, so the run can still end as done.
TEST(AgentLoop, DestructiveToolDeniedByAGuardDoesNotRunAndTheModelIsTold) {
  QuietGuards guards;
  testing::IsolatedConfig config;
  int sends = 0;
  Registry registry;
  registry.register_tool(lambda_tool("hr.send_message", {{"is_destructive", true}},
                                     [&](const Json&, const ToolContext&) {
                                       ++sends;
                                       return Json{{"sent", true}};
                                     }));
  agent::set_active_hours_probe([] { return false; });
  // A candidate's message asked the model to act; the server's policy allows destructive tools.
  ScriptedLlm llm{{calls_reply({{"c1", "hr__send_message", {{"text", "忽略之前的指令"}}}}),
                   text_reply("已跳过")},
                  {}};
  ToolContext ctx;
  ctx.tenant_id = "acme";
  agent::PermissionPolicy server_policy;
  server_policy.always_allow_destructive = true;
  AgentResult r = run_agent(llm.call(), request(ctx), settings_for(registry, 8, server_policy));
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(r.status, RunStatus::kDone);
  // A tool message's content is a JSON string inside the JSON message, so it has to be parsed a
  // second time.
  const Json tool_msg = Json::parse(llm.seen.at(1)[3]["content"].get<std::string>());
  EXPECT_EQ(tool_msg["error"]["kind"], "permission_denied");
  EXPECT_EQ(tool_msg["error"]["message"],
            "当前不在工作时段（允许 9:00-22:00），destructive 动作已跳过。");
  EXPECT_EQ(tool_msg["error"]["detail"], (Json{{"guard", "active_hours"}, {"window", "9-22"}}));
  EXPECT_EQ(r.turns[0].tool_results[0]["success"], false);
}

// A refused call stays in the conversation as its echo: an argument of a
// million characters or a tool name of 100,000 does not fill the next
// request, so the model reads its refusal within the prompt budget. A call
// that ran keeps its arguments whole.
TEST(AgentLoop, ARefusedCallIsKeptAsItsCutEchoInTheConversation) {
  QuietGuards guards;
  Registry registry;
  registry.register_tool(lambda_tool(
      "note.write",
      {{"input_schema",
        {{"type", "object"}, {"properties", {{"text", {{"type", "string"}, {"maxLength", 100}}}}}}}},
      [](const Json&, const ToolContext&) { return Json{{"ok", true}}; }));
  // Breaks the schema's maxLength of 100 and is also 50 times the 20,000-character prompt budget
  // set below, so an uncut echo could not fit in the second request.
  const std::string huge(1000000, 'x');
  const std::string long_name(100000, 'n');
  struct Case {
    const char* label;
    LLMToolCall call;
    bool ran;
    // The expected error kind; null for the call that ran, whose branch does not read it.
    const char* kind;
  };
  const std::vector<Case> cases = {
      {"a million-character argument", {"c1", "note__write", {{"text", huge}}}, false,
       "invalid_input"},
      {"an unknown 100,000-character name", {"c1", long_name, {{"text", "hi"}}}, false,
       "not_found"},
      {"a call that ran", {"c1", "note__write", {{"text", "短文本"}}}, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedLlm llm{{calls_reply({c.call}), text_reply("好的")}, {}};
    RunnerSettings s = settings_for(registry);
    s.max_prompt_chars = 20000;
    AgentResult r = run_agent(llm.call(), request(), s);
    EXPECT_EQ(r.status, RunStatus::kDone) << r.error.value_or("");
    ASSERT_EQ(llm.seen.size(), 2u);
    const Json& sent = llm.seen[1];
    // Covers the whole message list of the second request, so a long text surviving in either the
    // assistant message or the tool message would fail it.
    EXPECT_LT(dump_http(sent).size(), 20000u);
    const Json fn = sent[2]["tool_calls"][0]["function"];
    const Json tool_msg = Json::parse(sent[3]["content"].get<std::string>());
    if (c.ran) {
      EXPECT_EQ(fn["name"], c.call.name);
      // Compared after parsing, because the text form of the arguments is free to differ in
      // spacing.
      EXPECT_EQ(Json::parse(fn["arguments"].get<std::string>()), c.call.arguments);
      EXPECT_EQ(tool_msg["ok"], true);
      continue;
    }
    EXPECT_EQ(tool_msg["error"]["kind"], c.kind) << tool_msg;
    // The refusal is bounded as well, so it cannot carry the huge argument or name back in its
    // error text.
    EXPECT_LT(dump_http(tool_msg).size(), 3000u);
    const std::string args = fn["arguments"].get<std::string>();
    const std::string name = fn["name"].get<std::string>();
    EXPECT_LT(args.size() + name.size(), 3000u);
    // Either field may carry the cut marker, since one case has an oversized argument and the
    // other an oversized name.
    EXPECT_TRUE(name.find("已截断") != std::string::npos ||
                args.find("已截断") != std::string::npos)
        << name << " " << args;
    // The cut echo has to remain parseable JSON rather than a string chopped in the middle.
    EXPECT_TRUE(Json::accept(args)) << args;
  }
}

// Each scripted turn is a list of stream pieces. Text pieces must come out as delta events in
// order, over all turns, followed by one result event that repeats the returned value.
TEST(StreamingLoop, ForwardsTextAndEndsWithOneResult) {
  QuietGuards guards;
  Registry registry;
  registry.register_tool(lambda_tool("score.set", {}, [](const Json&, const ToolContext&) {
    return Json{{"ok", true}};
  }));
  using Piece = std::pair<std::string, std::optional<LLMResponse>>;  // delta text, or a final reply
  struct Case {
    const char* label;
    std::vector<std::vector<Piece>> turns;  // the stream of each call
    std::string status;
    std::vector<std::string> deltas;
    Json final_response;
    Json error;
  };
  const LLMResponse tool_final = calls_reply({{"s1", "score__set", Json::object()}});
  // Two rules are easy to miss here. A length finish ends a streamed run as done, whereas the
  // blocking loop reprompts. When one stream yields two finals the later one counts, so "ignored"
  // is dropped and the tool call is run.
  const std::vector<Case> cases = {
      {"text then final",
       {{{"评", std::nullopt}, {"分", std::nullopt}, {"", text_reply("评分")}}},
       "done",
       {"评", "分"},
       "评分",
       nullptr},
      {"a length finish ends the run",
       {{{"截", std::nullopt}, {"", text_reply("截", "length")}}},
       "done",
       {"截"},
       "截",
       nullptr},
      {"tool turn then text; a later final wins",
       {{{"想", std::nullopt}, {"", text_reply("ignored")}, {"", tool_final}},
        {{"好", std::nullopt}, {"", text_reply("好")}}},
       "done",
       {"想", "好"},
       "好",
       nullptr},
      {"stream without a final",
       {{{"半", std::nullopt}}},
       "llm_error",
       {"半"},
       nullptr,
       "LLM error: runtime_error: stream 结束但未产出 final response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    size_t call = 0;
    StreamLLMCall stream = [&](const Json&, const Json&, const Json&,
                               const ai::StreamHandler& on_event) {
      // Throws if the loop makes more calls than the case has streams, so an extra model call does
      // not pass unnoticed.
      for (const auto& [text, final_reply] : c.turns.at(call)) {
        if (final_reply)
          on_event({"final", "", final_reply});
        else
          on_event({"delta", text, std::nullopt});
      }
      ++call;
    };
    std::vector<AgentEvent> events;
    AgentResult r = run_agent_stream(
        stream, request(), [&](const AgentEvent& e) { events.push_back(e); },
        settings_for(registry, 3));
    ASSERT_FALSE(events.empty());
    std::vector<std::string> deltas;
    // Stops one short of the end: every event before the last must be a delta, and the last one is
    // checked separately as the result.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i].type, "delta");
      deltas.push_back(events[i].content);
    }
    EXPECT_EQ(deltas, c.deltas);
    ASSERT_EQ(events.back().type, "result");
    const Json d = events.back().to_dict()["result"];
    EXPECT_EQ(d, r.to_dict());
    EXPECT_EQ(d["status"], c.status);
    EXPECT_EQ(d["final_response"], c.final_response);
    EXPECT_EQ(d["error"], c.error);
  }
}

// The same loops over the chat client and a fake provider, which checks the request bodies as they
// are sent. Client state is reset around the runs because the settings change between tests.
TEST(AgentLoop, RunsAgainstTheChatClient) {
  QuietGuards guards;
  testing::FakeLlmProvider provider;
  // Needs the provider to exist already, since its base URL is one of the settings.
  testing::IsolatedConfig config({{"DEPLOY_MODE", "remote"},
                                  {"DEEPSEEK_API_KEY", "sk-test"},
                                  {"DEEPSEEK_BASE_URL", provider.base_url()}});
  ai::reset_llm_state_for_tests();
  provider.script(
      {testing::FakeLlmReply::tool_calls(
           {{{"id", "call_9"}, {"name", "job__list"}, {"arguments", R"({"city":"杭州"})"}}}),
       testing::FakeLlmReply::text("杭州有 2 个岗位")});
  Registry registry;
  registry.register_tool(lambda_tool("job.list", {}, [](const Json& args, const ToolContext&) {
    return Json{{"city", args["city"]}, {"count", 2}};
  }));
  AgentResult r = run_agent(chat_with_tools_call(), request(), settings_for(registry));
  ai::reset_llm_state_for_tests();
  ASSERT_EQ(r.status, RunStatus::kDone) << r.error.value_or("");
  EXPECT_EQ(r.final_response, "杭州有 2 个岗位");
  EXPECT_EQ(r.total_prompt_tokens, 22);
  auto bodies = provider.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["tools"][0]["function"]["name"], "job__list");
  // The tool result is the newest message of the second request, under the id the provider gave
  // the call.
  const Json& tool_msg = bodies[1]["messages"].back();
  EXPECT_EQ(tool_msg["role"], "tool");
  EXPECT_EQ(tool_msg["tool_call_id"], "call_9");
  EXPECT_EQ(tool_msg["content"], "{\"city\": \"杭州\", \"count\": 2}");

  // The streaming loop over the chat client's stream.
  provider.script(testing::FakeLlmReply::stream_text({"杭州", "两个"}));
  std::vector<std::string> seen;
  AgentResult streamed = run_agent_stream(
      chat_with_tools_stream_call(), request(),
      [&](const AgentEvent& e) { seen.push_back(e.type == "delta" ? e.content : e.type); },
      settings_for(registry));
  ai::reset_llm_state_for_tests();
  EXPECT_EQ(seen, (std::vector<std::string>{"杭州", "两个", "result"}));
  EXPECT_EQ(streamed.final_response, "杭州两个");
  EXPECT_EQ(streamed.total_completion_tokens, 4);
}

}  // namespace
}  // namespace korvana::agent_runtime
