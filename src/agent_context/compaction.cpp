/*
 * Shrinks a conversation by passing it through five layers, each taking the list the one before it
 * left. The first removes messages by rule; the later ones act only when the estimated tokens
 * reach their share of the effective window, so early savings can spare the costlier summaries.
 * Untouched messages are passed on as pointers, and changed ones are built anew, so the caller's
 * list stays as it was. Every layer returns a list and an event, even when it does nothing. A
 * summarizer or store that throws a standard exception is logged, and the pass goes on.
 */
#include "src/agent_context/compaction.hpp"

#include <chrono>

#include "src/agent/orchestrator.hpp"
#include "src/agent_context/budget.hpp"
#include "src/agent_context/text_units.hpp"
#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/log.hpp"
#include "src/memory/store.hpp"

namespace korvana::agent_context {
namespace {

// Flat amounts booked for each successful summary, not measured from the model call.
constexpr double kL3CostUsd = 0.01;
constexpr double kL5CostUsd = 0.1;
// The tail length aimed at; it can end up longer or shorter once the cut moves to a boundary.
constexpr size_t kL5KeptTail = 3;

auto compaction_log() { return core::logger("src.agent_context.compaction"); }

int64_t cc_layer_threshold(const CompactOptions& o, double pct) {
  // Drops the fraction. With an effective window of 191808 and a pct of 0.5 the threshold is
  // 95904, and a usage equal to it lets the layer run.
  return static_cast<int64_t>(static_cast<double>(o.token_budget.effective_window) * pct);
}

std::string cc_below_reason(int64_t before, int64_t threshold) {
  return "below_threshold (" + std::to_string(before) + " < " + std::to_string(threshold) + ")";
}

// The bookkeeping every layer shares: the estimate and length before, the
// time taken, and the two ways out.
class LayerFrame {
 public:
  // Members are initialized in the order they are declared, so the clock starts after the first
  // estimate and the reported duration leaves that estimate out.
  LayerFrame(CompactionLayer layer, const MessageList& in)
      : layer_(layer),
        in_(in),
        before_(estimate_messages_tokens(in)),
        start_(std::chrono::steady_clock::now()) {}

  int64_t before() const { return before_; }

  // Hands back the input list with equal counts before and after and no cost, so a skipped layer
  // still leaves an event that says why.
  LayerOutcome unchanged(std::string reason, Json metadata = Json::object()) const {
    return {in_, event(false, before_, in_.size(), 0.0, std::move(reason), std::move(metadata))};
  }
  LayerOutcome changed(MessageList out, std::string reason, Json metadata,
                       double cost = 0.0) const {
    // The estimate and the size must be taken while `out` still holds the messages; the return
    // below moves them away.
    const int64_t after = estimate_messages_tokens(out);
    CompactionEvent e =
        event(true, after, out.size(), cost, std::move(reason), std::move(metadata));
    return {std::move(out), std::move(e)};
  }

 private:
  CompactionEvent event(bool triggered, int64_t after, size_t count_after, double cost,
                        std::string reason, Json metadata) const {
    CompactionEvent e;
    e.layer = layer_;
    e.triggered = triggered;
    e.token_usage_before = before_;
    e.token_usage_after = after;
    e.messages_before = static_cast<int64_t>(in_.size());
    e.messages_after = static_cast<int64_t>(count_after);
    e.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    e.cost_usd = cost;
    e.reason = std::move(reason);
    e.metadata = std::move(metadata);
    return e;
  }

  CompactionLayer layer_;
  // A reference, not a copy: the input list must outlive the frame, since unchanged() copies from
  // it and event() reads its size.
  const MessageList& in_;
  int64_t before_;
  std::chrono::steady_clock::time_point start_;
};

// A copy of `m` with `key` set to `value`, keys kept in order; the old
// value is never copied.
MessagePtr cc_message_with(const ChatMessage& m, const char* key, Json value) {
  Json out = Json::object();
  bool placed = false;
  // Walks the original keys so that a replaced value keeps its place; a key the message did not
  // have goes last. The original message is left alone, since other lists may still point to it.
  for (auto it = m.json().begin(); it != m.json().end(); ++it) {
    if (it.key() == key) {
      out[it.key()] = std::move(value);
      placed = true;
    } else {
      out[it.key()] = it.value();
    }
  }
  if (!placed) out[key] = std::move(value);
  return make_message(std::move(out));
}

MessagePtr cc_system_message(std::string text) {
  return make_message(Json{{"role", "system"}, {"content", std::move(text)}});
}

// Whether cutting before message i would part a tool-calling assistant
// message (or an earlier result of it) from a result that follows.
bool cc_cut_splits_exchange(const MessageList& m, size_t i) {
  // The two ends of the list part nothing. In [assistant with calls, tool, tool, user], cuts at 1
  // and 2 split the exchange, while a cut at 3 does not. A tool message that follows neither a
  // call nor another result may be cut off freely.
  if (i == 0 || i >= m.size() || m[i]->role() != "tool") return false;
  return m[i - 1]->role() == "tool" || m[i - 1]->calls_tools();
}

// The cut position nearest to `cut` within [lo, hi] that parts no
// exchange; the earlier one on a tie.
size_t cc_nearest_boundary(const MessageList& m, size_t cut, size_t lo, size_t hi) {
  // Looks d steps to each side, the earlier side first. Take system, user, assistant with calls,
  // tool, tool, assistant, with a cut at 4 in [1, 6]: 4 and 3 both split, so the answer is 5. Both
  // callers pass the list size as `hi`, which never splits, so the search can end there and leave
  // no tail at all.
  for (size_t d = 0;; ++d) {
    bool in_range = false;
    // Written as an addition because cut - d would wrap around for unsigned values.
    if (cut >= lo + d) {
      in_range = true;
      if (!cc_cut_splits_exchange(m, cut - d)) return cut - d;
    }
    if (cut + d <= hi) {
      in_range = true;
      if (!cc_cut_splits_exchange(m, cut + d)) return cut + d;
    }
    if (!in_range) return cut;
  }
}

// Only a system message in first place counts as the head. The summarizing layers leave it out of
// the text they fold and put it back at the front.
size_t cc_head_size(const MessageList& m) { return !m.empty() && m[0]->role() == "system" ? 1 : 0; }

// Calls the summarizer; on failure logs `warning` and gives the error's
// type name in `failure`.
std::optional<std::string> cc_summarize(const Summarizer& summarizer, const MessageList& middle,
                                        const std::string& model, const char* warning,
                                        std::string& failure) {
  try {
    return summarizer(middle, model);
  } catch (const std::exception& e) {
    // The format text arrives as a variable, so fmt::runtime is needed to skip the compile-time
    // check of the format string.
    compaction_log()->warn(fmt::runtime(warning), e.what());
    failure = agent::error_type_name(e);
    // An empty optional, unlike an empty summary, tells the layer to hand back its input
    // unchanged, so no history is lost to a failed call.
    return std::nullopt;
  }
}

// Replaces the messages between the head and the recent tail with one summary from the cheap
// model. `async_form` changes only the log text, the reason and the metadata; the summarizer is
// called and waited for in the same way.
LayerOutcome microcompact_impl(const MessageList& messages, const CompactOptions& o,
                               bool async_form) {
  LayerFrame frame(CompactionLayer::kL3Microcompact, messages);
  const int64_t threshold = cc_layer_threshold(o, L3_MICROCOMPACT_THRESHOLD_PCT);
  if (frame.before() < threshold)
    return frame.unchanged(cc_below_reason(frame.before(), threshold));
  if (!o.summarizer) return frame.unchanged("no_summarizer_provided");
  const size_t n = messages.size();
  // A negative setting must become 0 before the cast, or it would turn into a huge unsigned count.
  const size_t keep = static_cast<size_t>(std::max(0, o.keep_recent_n));
  // At least three messages must lie before the tail, the head included. With keep 10, a list of
  // 12 is refused and one of 13 goes on. This also keeps n - keep from wrapping below zero.
  if (n <= keep + 2)
    return frame.unchanged("too_few_messages (" + std::to_string(n) +
                           " <= " + std::to_string(keep + 2) + ")");
  const size_t head = cc_head_size(messages);
  const size_t tail_start = cc_nearest_boundary(messages, n - keep, head, n);
  // The search for a boundary may slide back to the head when one long tool exchange fills the
  // middle.
  if (tail_start <= head) return frame.unchanged("no_middle_to_compact");

  const MessageList middle(messages.begin() + head, messages.begin() + tail_start);
  std::string failure;
  auto summary = cc_summarize(o.summarizer, middle, o.cheap_model_id,
                              async_form ? "[l3_microcompact_async] summarizer 失败: {}"
                                         : "[l3_microcompact] summarizer 调用失败: {}",
                              failure);
  if (!summary) return frame.unchanged("summarizer_failed: " + failure);

  MessageList out(messages.begin(), messages.begin() + head);
  // The summary takes the place of the middle as a system message, so the order stays head,
  // summary, tail.
  out.push_back(cc_system_message("[L3 microcompact: 折叠 " + std::to_string(middle.size()) +
                                  " 条历史消息]\n\n" + *summary));
  out.insert(out.end(), messages.begin() + tail_start, messages.end());
  // kept_recent is the real tail length, which differs from keep_recent_n when the cut moved.
  Json meta{{"cheap_model_id", o.cheap_model_id},
            {"compacted_count", middle.size()},
            {"kept_recent", n - tail_start}};
  if (async_form) meta["async"] = true;
  const std::string reason = std::string(async_form ? "async " : "") + "compacted " +
                             std::to_string(middle.size()) + " messages -> 1 summary";
  return frame.changed(std::move(out), reason, std::move(meta), kL3CostUsd);
}

// The last resort: summarizes everything but the head and a short tail, using the summary model.
// The layer's own steps match microcompact_impl, but a short list is summarized whole instead of
// being refused.
LayerOutcome auto_compact_impl(const MessageList& messages, const CompactOptions& o,
                               bool async_form) {
  LayerFrame frame(CompactionLayer::kL5AutoCompact, messages);
  const int64_t threshold = cc_layer_threshold(o, L5_AUTOCOMPACT_THRESHOLD_PCT);
  const bool forced = o.force_l5;
  // Forcing skips only the usage test; a summarizer and something to summarize are still needed.
  if (!forced && frame.before() < threshold)
    return frame.unchanged(cc_below_reason(frame.before(), threshold));
  if (!o.summarizer)
    return frame.unchanged(std::string("no_summarizer_provided") + (forced ? " (forced)" : ""));
  const size_t n = messages.size();
  const size_t head = cc_head_size(messages);
  // With head 1 and 10 messages the cut is sought from 7. With head 1 and 4 messages there is no
  // room for a tail of three, so all three messages after the head are summarized and none is
  // kept.
  const size_t tail_start =
      n > head + kL5KeptTail ? cc_nearest_boundary(messages, n - kL5KeptTail, head, n) : n;
  // True for an empty list or one that holds nothing but the system message.
  if (tail_start <= head) return frame.unchanged("no_middle_to_summarize");

  const MessageList middle(messages.begin() + head, messages.begin() + tail_start);
  std::string failure;
  auto summary = cc_summarize(o.summarizer, middle, o.summary_model_id,
                              async_form ? "[l5_auto_compact_async] summarizer 失败: {}"
                                         : "[l5_auto_compact] summarizer 调用失败: {}",
                              failure);
  if (!summary) return frame.unchanged("summarizer_failed: " + failure);

  MessageList out(messages.begin(), messages.begin() + head);
  out.push_back(cc_system_message("[L5 auto-compact: 完整 session 历史 " +
                                  std::to_string(middle.size()) + " 条已 5-section summary " +
                                  (async_form ? "(last_resort, async)" : "(last_resort)") +
                                  "]\n\n" + *summary));
  out.insert(out.end(), messages.begin() + tail_start, messages.end());
  Json meta{{"summary_model_id", o.summary_model_id},
            {"summarized_count", middle.size()},
            {"kept_tail", n - tail_start},
            {"forced", forced}};
  if (async_form) meta["async"] = true;
  const std::string count = std::to_string(middle.size());
  std::string reason = async_form ? std::string("async ") + (forced ? "forced " : "") +
                                        "full-summary " + count + " msgs"
                                  : std::string(forced ? "forced " : "") + "full-summary " + count +
                                        " messages -> 1 summary";
  return frame.changed(std::move(out), reason, std::move(meta), kL5CostUsd);
}

CompactionResult cc_run_pass(const MessageList& messages, const CompactOptions& o,
                             bool async_form) {
  using Layer = std::function<LayerOutcome(const MessageList&)>;
  // The order is part of the behaviour: rule-based trimming comes before the first summary, and
  // the full summary comes last. The lambdas hold references to the options and live only for this
  // call.
  const Layer layers[] = {
      [&](const MessageList& m) { return reduce_budget(m, o); },
      [&](const MessageList& m) { return snip_long_outputs(m, o); },
      [&](const MessageList& m) { return microcompact_impl(m, o, async_form); },
      [&](const MessageList& m) { return collapse(m, o); },
      [&](const MessageList& m) { return auto_compact_impl(m, o, async_form); },
  };
  CompactionResult result;
  result.total_tokens_before = estimate_messages_tokens(messages);
  result.events.reserve(std::size(layers));
  MessageList current = messages;  // pointers only
  for (const auto& layer : layers) {
    LayerOutcome step = layer(current);
    // The cost must be read before the event is moved into the result on the next line.
    result.total_cost_usd += step.event.cost_usd;
    result.events.push_back(std::move(step.event));
    current = std::move(step.messages);
  }
  result.messages = std::move(current);
  result.total_tokens_after = estimate_messages_tokens(result.messages);
  return result;
}

}  // namespace

std::string collapse_memory_key(const std::string& run_id, const std::string& tool_call_id) {
  // For run "r1" and call "c9" the key is "r1:c9". Whoever reads a collapsed text back must build
  // the key the same way; without a run id, equal call ids from different runs share one key.
  return run_id.empty() ? tool_call_id : run_id + ":" + tool_call_id;
}

// Runs at any usage. It removes expired tool results together with the calls they answer, and
// system messages that repeat the one kept just before them.
LayerOutcome reduce_budget(const MessageList& messages, const CompactOptions& o) {
  LayerFrame frame(CompactionLayer::kL1BudgetReduction, messages);
  const auto& expired = o.expired_tool_call_ids;
  // Collected in a pass of its own, because a call comes before its result. Only ids whose result
  // is in the list are taken, so a call still waiting for its result is not touched.
  std::unordered_set<std::string> dropped_ids;
  if (!expired.empty())
    for (const auto& m : messages)
      if (m->role() == "tool")
        if (auto id = m->tool_call_id(); !id.empty() && expired.count(id)) dropped_ids.insert(id);

  MessageList out;
  out.reserve(messages.size());
  int64_t deleted = 0;
  for (const auto& m : messages) {
    if (m->role() == "tool" && dropped_ids.count(m->tool_call_id())) {
      ++deleted;
      continue;
    }
    if (!dropped_ids.empty() && m->calls_tools()) {
      // The calls whose results went go too, so no call is left unanswered.
      Json kept_calls = Json::array();
      for (const auto& call : m->json()["tool_calls"])
        if (!(call.is_object() && call.contains("id") && call["id"].is_string() &&
              dropped_ids.count(call["id"].get<std::string>())))
          kept_calls.push_back(call);
      // Equal sizes mean that none of this message's calls expired; it then falls through and the
      // original pointer is kept.
      if (kept_calls.size() != m->json()["tool_calls"].size()) {
        if (!kept_calls.empty()) {
          out.push_back(cc_message_with(*m, "tool_calls", std::move(kept_calls)));
          continue;
        }
        // With no calls left, the message stays only if it has text to show. For a message that
        // made calls a and b with a expired, this point is not reached: it was kept above with b
        // alone.
        const std::string* text = m->text_content();
        if (!text || text->empty()) {
          ++deleted;
          continue;
        }
        Json bare = Json::object();
        for (auto it = m->json().begin(); it != m->json().end(); ++it)
          if (it.key() != "tool_calls") bare[it.key()] = it.value();
        out.push_back(make_message(std::move(bare)));
        continue;
      }
    }
    if (m->role() == "system" && !out.empty() && out.back()->role() == "system") {
      const Json& a = out.back()->json();
      const Json& b = m->json();
      // Stands in for absent content, so two neighbouring system messages without content compare
      // as equal.
      const Json none;
      const Json& ca = a.contains("content") ? a["content"] : none;
      const Json& cb = b.contains("content") ? b["content"] : none;
      // The comparison is with the last message kept, not the last one read. Three equal system
      // messages in a row become one, and so do two that were parted only by removed messages.
      if (ca == cb) {
        ++deleted;
        continue;
      }
    }
    out.push_back(m);
  }
  Json meta{{"expired_tool_ids_count", expired.size()}, {"deleted_messages", deleted}};
  // Testing `deleted` is enough, because calls are trimmed only when at least one tool result has
  // been removed.
  if (deleted == 0) return frame.unchanged("nothing_to_reduce", std::move(meta));
  return frame.changed(std::move(out),
                       "deleted " + std::to_string(deleted) +
                           " (expired_tool=" + std::to_string(expired.size()) + ")",
                       std::move(meta));
}

// Shortens each oversized tool result to its beginning and end, with a marker between them that
// states how much was cut.
LayerOutcome snip_long_outputs(const MessageList& messages, const CompactOptions& o) {
  LayerFrame frame(CompactionLayer::kL2Snip, messages);
  const int64_t threshold = cc_layer_threshold(o, L2_SNIP_THRESHOLD_PCT);
  if (frame.before() < threshold)
    return frame.unchanged(cc_below_reason(frame.before(), threshold));
  const int64_t limit = std::max<int64_t>(0, o.max_tool_output_tokens);
  MessageList out;
  out.reserve(messages.size());
  int64_t snipped = 0;
  for (const auto& m : messages) {
    // Messages of other roles, and tool messages without text, take the null path and pass through
    // as they are.
    const std::string* text = m->role() == "tool" ? m->text_content() : nullptr;
    if (!text || estimate_tokens(*text) <= limit) {
      out.push_back(m);
      continue;
    }
    // Keeps 2 * limit characters in front and limit behind, 3 * limit in all, which the
    // 3-characters-per-token estimate counts as about limit tokens. With limit 1000 and a text of
    // 10000 characters, 2000 and 1000 stay and 7000 are cut; the token figure is 3333 - 666 - 333
    // = 2334.
    const std::string_view head = cp_prefix(*text, 2 * limit);
    const std::string_view tail = cp_suffix(*text, limit);
    // Cannot be negative: an estimate above the limit means that the text has more than 3 * limit
    // characters.
    const int64_t chars_cut = code_points(*text) - 3 * limit;
    const int64_t tokens_cut =
        estimate_tokens(*text) - estimate_tokens(head) - estimate_tokens(tail);
    std::string snipped_text;
    snipped_text.reserve(head.size() + tail.size() + 80);
    snipped_text.append(head);
    snipped_text += "\n\n...[L2 snip: " + std::to_string(chars_cut) + " 字符 / ≈" +
                    std::to_string(tokens_cut) + " tokens 截断]...\n\n";
    snipped_text.append(tail);
    out.push_back(cc_message_with(*m, "content", std::move(snipped_text)));
    ++snipped;
  }
  Json meta{
      {"snipped_count", snipped}, {"max_tool_output_tokens", limit}, {"threshold", threshold}};
  if (snipped == 0) return frame.unchanged("no_oversize_tool_output", std::move(meta));
  return frame.changed(
      std::move(out),
      "snipped " + std::to_string(snipped) + " tool outputs (max=" + std::to_string(limit) + ")",
      std::move(meta));
}

LayerOutcome microcompact(const MessageList& messages, const CompactOptions& o) {
  return microcompact_impl(messages, o, false);
}

LayerOutcome microcompact_async(const MessageList& messages, const CompactOptions& o) {
  return microcompact_impl(messages, o, true);
}

// Moves long tool results into the memory store and leaves a short preview in the conversation.
// The size limit here counts characters, not tokens as in snip_long_outputs.
LayerOutcome collapse(const MessageList& messages, const CompactOptions& o) {
  LayerFrame frame(CompactionLayer::kL4ContextCollapse, messages);
  const int64_t threshold = cc_layer_threshold(o, L4_COLLAPSE_THRESHOLD_PCT);
  if (frame.before() < threshold)
    return frame.unchanged(cc_below_reason(frame.before(), threshold));
  const int64_t keep_chars = std::max<int64_t>(0, o.max_tool_result_keep_chars);
  std::string tenant;
  // The current tenant is looked up only when there is a store to write to and the options name
  // none; one value serves all writes of this call.
  if (o.memory_store) tenant = o.tenant_id.empty() ? context::current_tenant() : o.tenant_id;
  MessageList out;
  out.reserve(messages.size());
  int64_t collapsed = 0, stored = 0;
  for (const auto& m : messages) {
    const std::string* text = m->role() == "tool" ? m->text_content() : nullptr;
    if (!text) {
      out.push_back(m);
      continue;
    }
    const int64_t length = code_points(*text);
    if (length <= keep_chars) {
      out.push_back(m);
      continue;
    }
    const std::string call_id = m->tool_call_id();
    // The mark is written into the preview, so a reader of the conversation can tell whether the
    // full text was stored. Without a store or a call id there is no key to write under.
    const char* mark = "(memory_store=None 数据丢)";
    if (o.memory_store && call_id.empty()) mark = "(无 tool_call_id 未存 数据丢)";
    if (o.memory_store && !call_id.empty()) {
      try {
        // Stores the text this layer was given; within a full pass that is the text as the earlier
        // layers left it.
        o.memory_store->put(collapse_memory_key(o.run_id, call_id), *text,
                            memory::PutOptions{.tenant_id = tenant});
        ++stored;
        mark = "✓";
      } catch (const std::exception& e) {
        // A failed write does not stop the collapse: the message is still cut and the mark reports
        // the loss. This is why stored_count can be lower than collapsed_count.
        compaction_log()->warn("[l4_collapse] memory_store.put 失败 {}: {}", call_id, e.what());
        mark = "(memory_store 写入失败 数据丢)";
      }
    }
    std::string preview = "[L4 collapse: tool_call_id=" + call_id + " 原文 " +
                          std::to_string(length) + " 字符 已存 memory_store " + mark + "]\n\n";
    // Cuts by whole code points, so a multi-byte character is not split. With a limit of 500, a
    // 2000-character result keeps its first 500 after a header that gives the length as 2000.
    preview.append(cp_prefix(*text, keep_chars));
    preview += "...";
    out.push_back(cc_message_with(*m, "content", std::move(preview)));
    ++collapsed;
  }
  Json meta{
      {"collapsed_count", collapsed}, {"stored_count", stored}, {"max_keep_chars", keep_chars}};
  if (collapsed == 0) return frame.unchanged("no_oversize_tool_result", std::move(meta));
  return frame.changed(std::move(out),
                       "collapsed " + std::to_string(collapsed) +
                           " tool results (stored=" + std::to_string(stored) + ")",
                       std::move(meta));
}

LayerOutcome auto_compact(const MessageList& messages, const CompactOptions& o) {
  return auto_compact_impl(messages, o, false);
}

LayerOutcome auto_compact_async(const MessageList& messages, const CompactOptions& o) {
  return auto_compact_impl(messages, o, true);
}

// Runs the pass on the caller's thread and returns one event per layer, in layer order, with the
// summed cost and the token totals before and after.
CompactionResult compact_context(const MessageList& messages, const CompactOptions& options) {
  return cc_run_pass(messages, options, false);
}

// Blocks the caller just as compact_context does; the difference is in the labels of the two
// summarizing layers.
CompactionResult compact_context_async(const MessageList& messages, const CompactOptions& options) {
  return cc_run_pass(messages, options, true);
}

}  // namespace korvana::agent_context
