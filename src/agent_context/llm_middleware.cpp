/*
 * Wraps a model call so that the message list is filtered, measured and, when the budget decision
 * asks for it, compacted before it is sent. CompactedLLMCall does this on each call and keeps two
 * things between calls, the failure count and the last decision, both guarded by mu_. Compaction
 * itself is delegated to a callback; make_default_compact_callback supplies one that runs the five
 * layers, with make_llm_summarizer writing the summaries when a model call is configured. The
 * outcome of the wrapped call then resets or raises the failure count that the next decision
 * receives.
 */
#include "src/agent_context/llm_middleware.hpp"

#include "src/agent_context/budget.hpp"
#include "src/agent_context/filter_incomplete.hpp"
#include "src/agent_context/text_units.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::agent_context {
namespace {

auto middleware_log() { return core::logger("src.agent_context.llm_middleware"); }

// Keep new entries in lower case: they are searched for in a lower-cased message, so a capital
// letter here would never match.
constexpr const char* kPromptTooLongPhrases[] = {
    "prompt is too long",     "context length",  "context_length_exceeded",
    "maximum context length", "string too long", "too many tokens",
};

constexpr int64_t kSummaryLineChars = 500;

// Yields the text one message contributes to the summary prompt, cut to kSummaryLineChars. Missing
// or null content gives an empty string, and blocks without a string "text", such as tool uses,
// add nothing. For block lists the cut applies to the joined text, not to each block.
std::string summary_line_text(const Json& message) {
  if (!message.is_object()) return {};
  auto c = message.find("content");
  if (c == message.end() || c->is_null()) return {};
  if (c->is_string())
    return std::string(cp_prefix(c->get_ref<const std::string&>(), kSummaryLineChars));
  std::string joined;
  if (c->is_array())
    for (const auto& block : *c)
      if (block.is_object() && block.contains("text") && block["text"].is_string()) {
        if (!joined.empty()) joined += "\n";
        joined += block["text"].get<std::string>();
      }
  return std::string(cp_prefix(joined, kSummaryLineChars));
}

}  // namespace

// Matches by substring, so wording around a phrase does not matter: "Error 400: Prompt is too
// long" is folded to lower case and hits the first entry.
bool is_prompt_too_long_error(std::string_view message) {
  const std::string folded = core::lower(message);
  for (const char* phrase : kPromptTooLongPhrases)
    if (folded.find(phrase) != std::string::npos) return true;
  return false;
}

bool is_prompt_too_long_error(const std::exception& error) {
  return is_prompt_too_long_error(error.what());
}

CompactedLLMCall::CompactedLLMCall(ai::LLMCall inner, std::string model_id,
                                   CompactCallback on_compact_needed, bool auto_filter_incomplete)
    : inner_(std::move(inner)),
      model_id_(std::move(model_id)),
      on_compact_needed_(std::move(on_compact_needed)),
      auto_filter_incomplete_(auto_filter_incomplete) {}

// Takes mu_ itself, so operator() calls it before opening its own locked block.
int CompactedLLMCall::consecutive_failures() const {
  std::lock_guard lock(mu_);
  return consecutive_failures_;
}

// Returns a copy. When several threads share the wrapper, this may be the decision of another
// thread's call.
std::optional<CompactDecision> CompactedLLMCall::last_decision() const {
  std::lock_guard lock(mu_);
  return last_decision_;
}

// The caller's list is never modified. A std::exception from the compaction callback is logged and
// counted, and the call goes on with the uncompacted list; an exception from the wrapped call
// reaches the caller.
ai::LLMResponse CompactedLLMCall::operator()(const Json& messages, const Json& tools,
                                             const Json& kwargs) {
  // The list this call sends: the caller's own until filtering or
  // compaction makes a new one (each message is copied at most once).
  const Json* current = &messages;
  // Declared at function scope because current may point to it until the wrapped call has
  // returned.
  Json replaced;

  std::vector<char> keep;
  size_t dropped = 0;
  if (auto_filter_incomplete_ && messages.is_array() && !messages.empty()) {
    keep = incomplete_call_keep_flags(messages);
    dropped = static_cast<size_t>(std::count(keep.begin(), keep.end(), 0));
    if (dropped > 0)
      middleware_log()->info("[llm-middleware] filter_incomplete 剔除 {} 条孤儿 message", dropped);
  }
  // An empty keep means that no filtering took place, so every message counts as kept.
  auto kept = [&](size_t i) { return keep.empty() || keep[i]; };

  // Stores each estimate and adds it to the total in one expression. Dropped messages keep 0 and
  // are left out: estimates of 40, 60 and 25 with the second message dropped give a usage of 65.
  // Tools and kwargs are not part of the figure.
  int64_t usage = 0;
  std::vector<int64_t> tokens;  // per message, for the list compaction builds
  if (messages.is_array()) {
    tokens.resize(messages.size());
    for (size_t i = 0; i < messages.size(); ++i)
      if (kept(i)) usage += tokens[i] = estimate_message_tokens(messages[i]);
  }

  int failures = consecutive_failures();
  const CompactDecision decision = should_auto_compact(usage, model_id_, failures);
  {
    // The lock covers just this assignment. The callback and the model call below run without it,
    // so slow calls do not block each other and a callback may read the accessors without
    // deadlocking.
    std::lock_guard lock(mu_);
    last_decision_ = decision;
  }

  bool compacted = false;
  if (decision.should_compact) {
    middleware_log()->warn(
        "[llm-middleware] autoCompact triggered: usage={} threshold={} failures={}",
        decision.token_usage, decision.threshold, decision.consecutive_failures);
    if (on_compact_needed_) {
      try {
        MessageList list;
        list.reserve(messages.size() - dropped);
        for (size_t i = 0; i < messages.size(); ++i)
          if (kept(i)) list.push_back(make_message(messages[i], tokens[i]));
        auto result = on_compact_needed_(list, decision);
        // An empty optional means the callback declined: the list stays as it was and no failure
        // is counted. An empty list, by contrast, is a result and replaces the messages.
        if (result) {
          middleware_log()->info(
              "[llm-middleware] compact 后 messages 长度 {} → {} (token {} → {})", list.size(),
              result->size(), decision.token_usage, estimate_messages_tokens(*result));
          replaced = to_json(*result);
          compacted = true;
        }
      } catch (const std::exception& e) {
        middleware_log()->error("[llm-middleware] on_compact_needed callback 失败: {}", e.what());
        // This increment lasts only if the wrapped call then fails too. From 0, a throwing
        // callback gives 1; a successful reply sets it back to 0, while a prompt-too-long error
        // makes it 2 within the same call.
        std::lock_guard lock(mu_);
        ++consecutive_failures_;
      }
    } else {
      middleware_log()->warn(
          "[llm-middleware] 未配 on_compact_needed callback；继续直接调 LLM（可能触发 "
          "prompt_too_long）");
    }
  }
  // Needed only without a compacted list, since that one was built from the kept messages already.
  if (!compacted && dropped > 0) {
    replaced = Json::array();
    for (size_t i = 0; i < messages.size(); ++i)
      if (kept(i)) replaced.push_back(messages[i]);
  }
  if (compacted || dropped > 0) current = &replaced;

  try {
    ai::LLMResponse reply = inner_(*current, tools, kwargs);
    // Taken after the reply has arrived, so the mutex is not held while the model works.
    std::lock_guard lock(mu_);
    if (consecutive_failures_ > 0)
      middleware_log()->info("[llm-middleware] LLM 调用成功，重置 consecutive_failures={} → 0",
                             consecutive_failures_);
    consecutive_failures_ = 0;
    return reply;
  } catch (const std::exception& e) {
    // Other errors leave the count unchanged, neither raising nor resetting it. The bare throw
    // below passes the original exception on with its type intact, and nothing is retried here.
    if (is_prompt_too_long_error(e)) {
      std::lock_guard lock(mu_);
      ++consecutive_failures_;
      middleware_log()->warn("[llm-middleware] prompt_too_long 错误 (consecutive={}/{}): {}",
                             consecutive_failures_, MAX_CONSECUTIVE_FAILURES, e.what());
    }
    throw;
  }
}

std::shared_ptr<CompactedLLMCall> wrap_llm_call(ai::LLMCall inner, std::string model_id,
                                                CompactCallback on_compact_needed,
                                                bool auto_filter_incomplete) {
  return std::make_shared<CompactedLLMCall>(std::move(inner), std::move(model_id),
                                            std::move(on_compact_needed), auto_filter_incomplete);
}

// The lambda shares ownership of the wrapper, so it outlives the caller's pointer. A caller who
// keeps that pointer can still read the count and decision that calls through the lambda update.
ai::LLMCall as_llm_call(std::shared_ptr<CompactedLLMCall> wrapped) {
  return
      [wrapped = std::move(wrapped)](const Json& messages, const Json& tools, const Json& kwargs) {
        return (*wrapped)(messages, tools, kwargs);
      };
}

// Renders the messages as one "[role] text" line each, with "?" for an empty role, and sends them
// as a single user message without tools. The model named by the layer travels in kwargs, so one
// llm_call serves both the cheap and the strong summary.
Summarizer make_llm_summarizer(ai::LLMCall llm_call) {
  return [llm_call = std::move(llm_call)](const MessageList& middle, const std::string& model_id) {
    std::string prompt =
        "请把下面的对话历史压成 5-section summary (markdown):\n- goal: 整体目标\n- steps_done: "
        "已完成步骤\n"
        "- state: 当前状态\n- tools_used: 调用过的 tool 列表\n- next: "
        "接下来该做什么\n\n对话历史:\n";
    for (size_t i = 0; i < middle.size(); ++i) {
      if (i > 0) prompt += "\n";
      const std::string& role = middle[i]->role();
      prompt += "[" + (role.empty() ? std::string("?") : role) + "] " +
                summary_line_text(middle[i]->json());
    }
    Json messages = Json::array({Json{{"role", "user"}, {"content", std::move(prompt)}}});
    try {
      ai::LLMResponse reply = llm_call(messages, Json::array(), Json{{"model", model_id}});
      // A reply without content becomes an empty summary, not an error.
      return reply.content.value_or("");
    } catch (const std::exception& e) {
      middleware_log()->warn("[llm-middleware] _llm_summarizer 调用 LLM 失败: {}", e.what());
      // Rethrown because the layers recognise a failed summary by the exception and then keep
      // their input; returning a string here would be taken for a summary.
      throw;
    }
  };
}

// The settings move into the closure and fresh options are built on each run, so runs share no
// option state. The decision is used only for logging; the layers measure against the budget built
// from the settings' model_id.
CompactCallback make_default_compact_callback(DefaultCompactSettings settings) {
  return [s = std::move(settings)](const MessageList& messages,
                                   const CompactDecision& decision) -> std::optional<MessageList> {
    CompactOptions options;
    options.token_budget = build_token_budget(s.model_id);
    options.memory_store = s.memory_store;
    options.max_tool_output_tokens = s.max_tool_output_tokens;
    options.max_tool_result_keep_chars = s.max_tool_result_keep_chars;
    options.cheap_model_id = s.cheap_model_id;
    options.summary_model_id = s.summary_model_id;
    options.tenant_id = s.tenant_id;
    options.run_id = s.run_id;
    CompactionResult result;
    // Without a model call the summarizer stays unset, which turns L3 and L5 into no-ops.
    if (!s.llm_call) {
      middleware_log()->info(
          "[llm-middleware] default_compact_callback (no LLM): L1+L2+L4 (usage={} threshold={})",
          decision.token_usage, decision.threshold);
      result = compact_context(messages, options);
    } else {
      middleware_log()->info(
          "[llm-middleware] default_compact_callback (with LLM): L1-L5 async (usage={} "
          "threshold={})",
          decision.token_usage, decision.threshold);
      options.summarizer = make_llm_summarizer(s.llm_call);
      result = compact_context_async(messages, options);
    }
    std::vector<std::string> layers;
    for (auto layer : result.layers_triggered())
      layers.push_back(std::string("'") + layer_value(layer) + "'");
    middleware_log()->info(
        "[llm-middleware] compact 结果: layers_triggered=[{}] tokens {}→{} saved={} cost=${:.4f}",
        core::join(layers, ", "), result.total_tokens_before, result.total_tokens_after,
        result.tokens_saved(), result.total_cost_usd);
    // Moved last, after the log has read the result. The optional returned always holds a list, so
    // the middleware treats each completed run as compacted even if no layer changed anything.
    return std::move(result.messages);
  };
}

}  // namespace korvana::agent_context
