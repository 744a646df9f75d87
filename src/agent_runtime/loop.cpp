/*
 * Drives one agent run: it sends the conversation to the model, runs the tools the reply asks for,
 * appends their results and asks again. `messages` carries the conversation from turn to turn,
 * while `result` gathers the turn records and token totals. The loop goes on only while the status
 * is kRunning; a reply without tool calls normally ends it. A failed model call or an exceeded
 * prompt budget is reported in the returned result, but a cancel leaves as a thrown RunCancelled
 * holding the run so far. Calls get their ids before any tool runs, because results are matched to
 * calls by id.
 */
#include "src/agent_runtime/loop.hpp"

#include <chrono>
#include <map>
#include <set>

#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent_runtime::detail {
namespace {

auto& loop_log() {
  static auto l = core::logger("src.agent_runtime.runner");
  return l;
}

constexpr const char* kLengthReprompt =
    "上一轮输出在调用工具前被长度截断了。请**直接调用所需 tool**，不要再输出分析/表格/论证文字。";

int64_t loop_ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A count that is missing or not an integer adds 0, so a reply without usage data leaves the
// totals as they were.
int64_t loop_usage_count(const Json& usage, const char* key) {
  if (!usage.is_object()) return 0;
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

// Gives every call an id unique within the run: a call without an id (or
// with "tc_unknown", or repeating an id of this turn) gets
// "tc_unknown_<n>", numbered on across the run's turns and never an id the
// model used, so each tool message answers exactly one call and no two
// generated calls of a run share an id.
class LoopCallIds {
 public:
  // The first pass records all of this turn's ids, so a generated id cannot clash with a later
  // call. On a first turn the ids "", "a", "a", "tc_unknown_1" become "tc_unknown_2", "a",
  // "tc_unknown_3", "tc_unknown_1".
  void assign(std::vector<ai::LLMToolCall>& calls) {
    for (const auto& c : calls)
      if (!c.id.empty() && c.id != "tc_unknown") seen_.insert(c.id);
    // Holds this turn's ids only: an id the model repeats from an earlier turn is kept.
    std::set<std::string> used;
    for (auto& c : calls) {
      if (!c.id.empty() && c.id != "tc_unknown" && !used.count(c.id)) {
        used.insert(c.id);
        continue;
      }
      std::string id;
      do {
        id = "tc_unknown_" + std::to_string(next_++);
      } while (seen_.count(id));
      c.id = id;
      seen_.insert(id);
      used.insert(id);
    }
  }

 private:
  std::set<std::string> seen_;  // every id of the run so far
  int next_ = 1;
};

// The request's size as the provider receives it, in characters.
int64_t loop_prompt_chars(const Json& messages, const Json& tools) {
  return static_cast<int64_t>(core::utf8_length(dump_http(messages)) +
                              core::utf8_length(dump_http(tools)));
}

// The model's message as the conversation keeps it. A call that failed
// keeps only the echo of its name and arguments (a refused argument of a
// million characters must not fill every later request).
Json loop_assistant_message(const ai::LLMResponse& reply, const std::set<std::string>& failed) {
  Json calls = Json::array();
  for (const auto& c : reply.tool_calls) {
    const bool cut = failed.count(c.id) > 0;
    const Json args = cut ? agent::echo_arguments(c.arguments) : c.arguments;
    // Arguments that are a bare string are put under "_truncated", so that the stored text decodes
    // to an object and not to a string.
    calls.push_back(
        {{"id", c.id},
         {"type", "function"},
         {"function",
          {{"name", cut ? agent::echo_name(c.name) : c.name},
           {"arguments", dump_stored(args.is_string() ? Json{{"_truncated", args}} : args)}}}});
  }
  return Json{{"role", "assistant"},
              {"content", reply.content ? Json(*reply.content) : Json(nullptr)},
              {"tool_calls", std::move(calls)}};
}

// A successful call with null output is recorded as {}, which keeps it apart from a failed call,
// whose output is null.
Json loop_result_entry(const agent::ToolResult& r) {
  return Json{{"tool_use_id", r.tool_use_id},
              {"name", r.name},
              {"success", r.success},
              {"duration_ms", r.duration_ms},
              {"output", r.success ? (r.output.is_null() ? Json::object() : r.output) : Json()},
              {"error", r.error ? r.error->to_dict()["error"] : Json()},
              {"truncated", r.truncated}};
}

// Text of the calls a cancel stopped or kept from starting.
constexpr const char* kCallCancelledText = "运行已取消";

// The run as it stands when cancelled.
RunCancelled loop_cancelled(AgentResult result, std::chrono::steady_clock::time_point start) {
  // Works on its own copy of the result. Turns already recorded stay in it; only a final response
  // is dropped, since a cancelled run has none.
  result.status = RunStatus::kCancelled;
  result.final_response.reset();
  result.total_duration_ms = loop_ms_since(start);
  return RunCancelled(std::move(result));
}

}  // namespace

AgentResult run_loop(const LoopSpec& spec, const RunnerSettings& settings,
                     const RunRequest& request) {
  agent::Registry& registry = settings.registry ? *settings.registry : agent::default_registry();
  agent::ToolContext ctx = request.ctx;
  // An id given by the caller is kept. It must be set before the loop, as the result and the log
  // lines use it.
  if (!ctx.agent_run_id) ctx.agent_run_id = agent::ToolContext::new_correlation_id();

  AgentResult result;
  result.agent_run_id = *ctx.agent_run_id;
  result.trigger = request.trigger;

  // Exported once, so every turn offers the model the same tools. An empty list only logs a
  // warning and the run goes on.
  Json tools = registry.export_for_llm(request.tools_filter.value_or(agent::ExportFilter{}));
  if (tools.empty())
    loop_log()->warn("{} tools_filter 命中 0 个工具 · agent_run={}", spec.tag, result.agent_run_id);

  Json messages = Json::array({{{"role", "system"}, {"content", request.system_prompt}},
                               {{"role", "user"}, {"content", request.user_query}}});
  const auto run_start = std::chrono::steady_clock::now();

  agent::RunToolsOptions tool_options;
  tool_options.registry = &registry;
  tool_options.policy = settings.permission_policy;
  tool_options.max_concurrency = settings.max_concurrency;
  tool_options.cancel = settings.cancel;
  tool_options.clock = settings.exec_clock;

  LoopCallIds call_ids;
  agent::ToolContext current = ctx;
  // With max_turns at 0 or below the body never runs, and the run ends as kMaxTurnsReached.
  for (int n = 1; n <= settings.max_turns && result.status == RunStatus::kRunning; ++n) {
    if (settings.cancel.cancelled()) throw loop_cancelled(std::move(result), run_start);
    // Each turn's context is the child of the previous turn's, not of the first one, so the turns
    // form a chain.
    agent::ToolContext turn_ctx = current.child(n);
    current = turn_ctx;
    const auto turn_start = std::chrono::steady_clock::now();

    // Checked every turn because the conversation grows. With a budget of 1000, a request of 1000
    // characters is sent and one of 1001 ends the run without a turn record. Zero or less turns
    // the check off.
    if (settings.max_prompt_chars > 0) {
      const int64_t size = loop_prompt_chars(messages, tools);
      if (size > settings.max_prompt_chars) {
        result.status = RunStatus::kFailed;
        result.error = "提示词超出本次运行的预算 " + std::string(kPromptBudgetSetting) + "=" +
                       std::to_string(settings.max_prompt_chars) + "（第 " + std::to_string(n) +
                       " 轮请求 " + std::to_string(size) + " 字符），运行终止";
        loop_log()->warn("{} prompt budget exceeded turn={} size={} budget={} agent_run={}",
                         spec.tag, n, size, settings.max_prompt_chars, result.agent_run_id);
        break;
      }
    }

    ai::LLMResponse reply;
    try {
      reply = spec.call_llm(messages, tools);
    } catch (const core::Cancelled&) {
      // Handled ahead of the general handler, so that a cancel is not reported as an LLM error.
      throw loop_cancelled(std::move(result), run_start);
    } catch (const std::exception& e) {
      loop_log()->error("{} {} turn={} agent_run={}: {}", spec.tag, spec.llm_failure_words, n,
                        result.agent_run_id, e.what());
      // The failed call still gets a turn record, so the turns show where the run stopped.
      AgentTurn failed;
      failed.turn_index = n;
      failed.finish_reason = "error";
      failed.duration_ms = loop_ms_since(turn_start);
      result.turns.push_back(std::move(failed));
      result.status = RunStatus::kLlmError;
      result.error = "LLM error: " + agent::error_type_name(e) + ": " + e.what();
      break;
    }

    // Added before the reply is looked at, so replies cut by length count too.
    result.total_prompt_tokens += loop_usage_count(reply.usage, "prompt_tokens");
    result.total_completion_tokens += loop_usage_count(reply.usage, "completion_tokens");

    AgentTurn turn;
    turn.turn_index = n;
    turn.assistant_content = reply.content;
    turn.finish_reason = reply.finish_reason;
    turn.model = reply.model;

    if (reply.tool_calls.empty()) {
      turn.duration_ms = loop_ms_since(turn_start);
      result.turns.push_back(std::move(turn));
      // A reply cut by length before any tool call is not taken as the answer. Its partial text
      // and a request to call the tool directly go into the conversation, and the status stays
      // kRunning. The retry uses up one of max_turns; without this option the cut text becomes the
      // final response.
      if (spec.reprompt_on_length && reply.finish_reason == "length") {
        messages.push_back({{"role", "assistant"}, {"content", reply.content.value_or("")}});
        messages.push_back({{"role", "user"}, {"content", kLengthReprompt}});
        continue;
      }
      result.final_response = reply.content;
      result.status = RunStatus::kDone;
      break;
    }

    call_ids.assign(reply.tool_calls);
    // Calls past the turn's cap are not run; each still gets its failed
    // tool message.
    const size_t cap = settings.max_tool_calls_per_turn > 0
                           ? static_cast<size_t>(settings.max_tool_calls_per_turn)
                           : reply.tool_calls.size();
    // With a cap of 2 and five calls, two go to `uses` and three get a failed result at once. A
    // cap setting of 0 or less lets all five run.
    std::vector<agent::ToolUse> uses;
    std::vector<agent::ToolResult> results;
    for (size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const auto& c = reply.tool_calls[i];
      if (i < cap) {
        uses.push_back({c.id, c.name, c.arguments});
      } else {
        results.push_back(agent::ToolResult::fail(
            c.id, c.name,
            agent::ToolError{agent::ToolErrorKind::INVALID_INPUT,
                             "本轮工具调用超过上限 " + std::to_string(cap) + "，未执行",
                             Json{{"max_tool_calls_per_turn", cap}}},
            0));
      }
    }
    if (uses.size() < reply.tool_calls.size())
      loop_log()->warn("{} tool calls over the turn cap turn={} calls={} cap={} agent_run={}",
                       spec.tag, n, reply.tool_calls.size(), cap, result.agent_run_id);
    // A cancel keeps the calls that finished; the others fail as cancelled.
    bool cut = false;
    try {
      for (agent::ToolResult& r : agent::run_tools(uses, turn_ctx, tool_options))
        results.push_back(std::move(r));
    } catch (const agent::ToolsCancelled& e) {
      // This kind of cancel brings the finished results along. A plain Cancelled brings none, so
      // every call in `uses` is then filled in as cancelled below.
      results.insert(results.end(), e.finished().begin(), e.finished().end());
      cut = true;
    } catch (const core::Cancelled&) {
      cut = true;
    }
    if (cut) {
      std::set<std::string> ended;
      for (const auto& r : results) ended.insert(r.tool_use_id);
      for (const auto& u : uses)
        if (!ended.count(u.id))
          results.push_back(agent::ToolResult::fail(
              u.id, u.name,
              agent::ToolError{agent::ToolErrorKind::CANCELLED, kCallCancelledText, nullptr}, 0));
    }

    // The map points into `results`, so nothing may be added to that vector from here on. If an id
    // came twice, emplace would keep the first result.
    std::map<std::string, const agent::ToolResult*> by_id;
    std::set<std::string> failed;
    for (const auto& r : results) {
      by_id.emplace(r.tool_use_id, &r);
      if (!r.success) failed.insert(r.tool_use_id);
    }
    // Built only now because it needs the set of failed calls, yet appended before the tool
    // messages, which in the chat format must follow the message that made the calls.
    messages.push_back(loop_assistant_message(reply, failed));
    // Goes by the model's order of calls, not that of `results`, where calls over the cap come
    // first.
    for (const auto& c : reply.tool_calls) {
      auto it = by_id.find(c.id);
      if (it == by_id.end()) {
        // A call left without an answer would make the next request invalid in the chat format, so
        // it gets an error message in place of a result.
        Json error = {{"kind", "internal"}, {"message", "no result for tool_call"}};
        messages.push_back({{"role", "tool"},
                            {"tool_call_id", c.id},
                            {"content", dump_stored(Json{{"error", error}})}});
        turn.tool_results.push_back(
            {{"tool_use_id", c.id}, {"name", c.name}, {"success", false}, {"error", error}});
        continue;
      }
      messages.push_back(it->second->to_llm_message());
      turn.tool_results.push_back(loop_result_entry(*it->second));
    }
    turn.assistant_tool_calls = reply.tool_calls;
    turn.duration_ms = loop_ms_since(turn_start);
    result.turns.push_back(std::move(turn));
    // Thrown only after the turn is recorded, so the cancelled run keeps the results of the tools
    // that finished.
    if (cut) throw loop_cancelled(std::move(result), run_start);
  }

  // Still kRunning here means the turns ran out; an answer on the last allowed turn has already
  // set kDone.
  if (result.status == RunStatus::kRunning) {
    result.status = RunStatus::kMaxTurnsReached;
    result.error = "达到 max_turns=" + std::to_string(settings.max_turns) + " 仍未收敛";
    loop_log()->warn("{} max_turns reached agent_run={}", spec.tag, result.agent_run_id);
  }
  result.total_duration_ms = loop_ms_since(run_start);
  return result;
}

}  // namespace korvana::agent_runtime::detail
