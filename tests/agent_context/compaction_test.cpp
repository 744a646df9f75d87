/*
 * Checks the five layers that shorten a conversation, one by one and then as a pass. reduce_budget
 * drops repeats and expired results, snip_long_outputs cuts long tool outputs, microcompact folds
 * the middle into a summary, collapse moves long results to a store, and auto_compact summarises
 * nearly everything. compact_context and its async twin run them in that order, each on the output
 * of the one before, and report one event per layer. Throughout, a tool call must keep its
 * results, and the input list must stay as it was.
 */
#include "src/agent_context/compaction.hpp"

#include <gtest/gtest.h>

#include "src/agent_context/budget.hpp"
#include "src/agent_context/filter_incomplete.hpp"
#include "src/context/tenant.hpp"
#include "src/memory/store.hpp"
#include "tests/agent_context/chat_fixtures.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::agent_context {
namespace {

// Effective window 1000: the layers start at 700, 800, 850 and 930 tokens.
TokenBudget small_budget() {
  TokenBudget b;
  b.model_id = "test";
  b.effective_window = 1000;
  return b;
}

using fixtures::calling;
using fixtures::msg;
using fixtures::result;

// Gives an empty string for a message without text, so a comparison fails instead of reading
// through null.
std::string text_of(const MessagePtr& m) { return m->text_content() ? *m->text_content() : ""; }

// A summarizer that records what it was asked.
struct FakeSummarizer {
  std::vector<std::pair<size_t, std::string>> calls;  // (messages, model)
  // The returned function holds a pointer to this object, so the FakeSummarizer must outlive the
  // options it is passed in.
  Summarizer fn() {
    return [this](const MessageList& middle, const std::string& model) {
      calls.emplace_back(middle.size(), model);
      return std::string("摘要");
    };
  }
};

const std::string kBig(3000, 'b');  // 1000 tokens: above every layer

// The inputs here are far below 700 tokens, so this layer is shown to act without a threshold.
// Only neighbouring equal system messages are merged.
TEST(CompactionL1, RepeatedSystemMessagesAndExpiredResults) {
  struct Case {
    std::string label;
    Json in;
    std::unordered_set<std::string> expired;
    Json out;
    std::string reason;
  };
  // The calling message as it should look once the call "a" is taken out of it.
  Json a_trimmed = calling({"b"});
  // The two counts differ in kind. "deleted" counts whole messages, so a calling message that only
  // loses one of its calls is not included, while "expired_tool" counts the ids passed in, even
  // "zz", which matches nothing.
  const std::vector<Case> cases = {
      {"three equal system",
       Json::array({msg("system", "s"), msg("system", "s"), msg("system", "s"), msg("user", "u")}),
       {},
       Json::array({msg("system", "s"), msg("user", "u")}),
       "deleted 2 (expired_tool=0)"},
      {"equal system apart",
       Json::array({msg("system", "s"), msg("user", "u"), msg("system", "s")}),
       {},
       Json::array({msg("system", "s"), msg("user", "u"), msg("system", "s")}),
       "nothing_to_reduce"},
      {"one expired result: its call goes too",
       Json::array({msg("user", "u"), calling({"a", "b"}), result("a", "x"), result("b", "y")}),
       {"a", "zz"},
       Json::array({msg("user", "u"), a_trimmed, result("b", "y")}),
       "deleted 1 (expired_tool=2)"},
      {"all results expired: the bare call goes",
       Json::array({msg("user", "u"), calling({"a"}), result("a", "x"), msg("user", "v")}),
       {"a"},
       Json::array({msg("user", "u"), msg("user", "v")}),
       "deleted 2 (expired_tool=1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const MessageList in = to_message_list(c.in);
    auto [out, event] =
        reduce_budget(in, {.token_budget = small_budget(), .expired_tool_call_ids = c.expired});
    EXPECT_EQ(to_json(out), c.out);
    EXPECT_EQ(event.reason, c.reason);
    EXPECT_EQ(event.triggered, c.reason != "nothing_to_reduce");
    EXPECT_EQ(event.metadata["expired_tool_ids_count"], c.expired.size());
    // The trimmed calling message must be a new one; the caller's list still shows both calls.
    EXPECT_EQ(to_json(in), c.in);
  }
}

// At 3 characters per token, 6003 characters are 2001 tokens and get cut, while 6002 round down to
// 2000 and stay. The user message is longer than both and stays too, as it is not a tool output.
TEST(CompactionL2, SnipsOnlyToolOutputsAboveTheLimit) {
  std::string output;
  // Changing letters make a cut that is off by one visible, which a run of one letter would hide.
  for (int i = 0; i < 6003; ++i) output += static_cast<char>('a' + i % 26);
  const MessageList in =
      to_message_list(Json::array({msg("user", std::string(9000, 'u')), result("c1", output),
                                   result("c2", output.substr(0, 6002))}));
  auto [out, event] = snip_long_outputs(in, {.token_budget = small_budget()});
  ASSERT_TRUE(event.triggered);
  EXPECT_EQ(event.reason, "snipped 1 tool outputs (max=2000)");
  EXPECT_EQ(
      event.metadata,
      Json::parse(R"({"snipped_count": 1, "max_tool_output_tokens": 2000, "threshold": 700})"));
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[2], in[2]);
  // The first 4000 and the last 2000 characters are kept, so 3 of the 6003 go.
  EXPECT_EQ(text_of(out[1]), output.substr(0, 4000) +
                                 "\n\n...[L2 snip: 3 字符 / ≈2 tokens 截断]...\n\n" +
                                 output.substr(4003));
  EXPECT_EQ(out[1]->tool_call_id(), "c1");
  EXPECT_EQ(event.token_usage_after, estimate_messages_tokens(out));
}

// Besides the system message and the last 10, more than one message must be left to fold, so 12
// messages are too few and 13 are enough.
TEST(CompactionL3, FoldsTheMiddleKeepingHeadAndRecentMessages) {
  FakeSummarizer summarizer;
  Json twelve = Json::array({msg("system", "s"), msg("user", kBig)});
  for (int i = 0; i < 10; ++i)
    twelve.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  auto few = microcompact(to_message_list(twelve),
                          {.token_budget = small_budget(), .summarizer = summarizer.fn()});
  EXPECT_EQ(few.event.reason, "too_few_messages (12 <= 12)");

  Json thirteen = twelve;
  // Placed after the system message, so the middle becomes "older" and the large message, and the
  // tail starts at index 3.
  thirteen.insert(thirteen.begin() + 1, msg("user", "older"));
  const MessageList in = to_message_list(thirteen);
  auto [out, event] =
      microcompact(in, {.token_budget = small_budget(), .summarizer = summarizer.fn()});
  ASSERT_TRUE(event.triggered) << event.reason;
  EXPECT_EQ(event.reason, "compacted 2 messages -> 1 summary");
  EXPECT_EQ(
      event.metadata,
      Json::parse(
          R"({"cheap_model_id": "deepseek/deepseek-v4", "compacted_count": 2, "kept_recent": 10})"));
  EXPECT_DOUBLE_EQ(event.cost_usd, 0.01);
  // The system message, one summary and the 10 kept messages.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1]->json(), msg("system", "[L3 microcompact: 折叠 2 条历史消息]\n\n摘要"));
  EXPECT_EQ(out[2], in[3]);
  // Checked before the async call below, which would add a second entry. The single entry also
  // shows that the run with 12 messages did not ask for a summary.
  EXPECT_EQ(summarizer.calls,
            (std::vector<std::pair<size_t, std::string>>{{2, "deepseek/deepseek-v4"}}));
  EXPECT_EQ(microcompact_async(in, {.token_budget = small_budget(), .summarizer = summarizer.fn()})
                .event.reason,
            "async compacted 2 messages -> 1 summary");
}

TEST(CompactionL3, CutMovesSoAToolExchangeStaysWhole) {
  // Keeping the last 3 would start the tail at the second result of the call.
  FakeSummarizer summarizer;
  const MessageList in = to_message_list(Json::array(
      {msg("system", "s"), msg("user", kBig), msg("user", "q"), calling({"x", "y", "z"}),
       result("x", "1"), result("y", "2"), result("z", "3")}));
  auto [out, event] = microcompact(
      in, {.token_budget = small_budget(), .keep_recent_n = 3, .summarizer = summarizer.fn()});
  ASSERT_TRUE(event.triggered);
  // Of seven messages the last 3 start at index 4, just behind the calling message at 3. The cut
  // moves back by one, so 4 are kept and the middle is indexes 1 and 2.
  EXPECT_EQ(event.metadata["kept_recent"], 4);
  EXPECT_EQ(summarizer.calls[0].first, 2u);
  EXPECT_EQ(out[2], in[3]);  // the calling message heads the tail
  // The filter finds nothing to remove, so no call is without its results and no result without
  // its call.
  EXPECT_EQ(filter_incomplete_tool_calls(out), out);
}

// An exception in the summarizer must not reach the caller or lose messages. Both layers hand back
// the input, put the exception's type in the reason and its text in the log.
TEST(CompactionL3L5, FailingSummarizerKeepsTheInput) {
  const MessageList in =
      to_message_list(Json::array({msg("system", "s"), msg("user", kBig), msg("user", "a"),
                                   msg("user", "b"), msg("user", "c")}));
  const Summarizer failing = [](const MessageList&, const std::string&) -> std::string {
    throw std::runtime_error("provider down");
  };
  testing::LogCapture logs;
  // keep_recent_n is 1 so that five messages leave a middle to fold and the summarizer is really
  // called.
  auto l3 =
      microcompact(in, {.token_budget = small_budget(), .keep_recent_n = 1, .summarizer = failing});
  auto l5 = auto_compact_async(in, {.token_budget = small_budget(), .summarizer = failing});
  for (const auto* o : {&l3, &l5}) {
    EXPECT_FALSE(o->event.triggered);
    EXPECT_EQ(o->event.reason, "summarizer_failed: runtime_error");
    EXPECT_EQ(o->messages, in);
    EXPECT_EQ(o->event.token_usage_after, o->event.token_usage_before);
  }
  EXPECT_TRUE(logs.has("[l3_microcompact] summarizer 调用失败: provider down"));
  EXPECT_TRUE(logs.has("[l5_auto_compact_async] summarizer 失败: provider down"));
}

// The using line keeps the other put overloads visible, which the override below would otherwise
// hide.
class FailingStore : public memory::InMemoryStore {
 public:
  using memory::InMemoryStore::put;
  void put(const std::string&, const std::string&, const memory::PutOptions&) override {
    throw std::runtime_error("disk full");
  }
};

// A result is collapsed above 300 characters, whether or not it can be stored. The marker left in
// its place says what became of the full text.
TEST(CompactionL4, CollapsesLongResultsAndKeepsThemUnderTheRunsTenant) {
  // One multi-byte character at the front makes the text 303 bytes but 301 characters, so a count
  // or a cut in bytes would show. The preview is the first 300 characters.
  const std::string long_text = "长" + std::string(300, 'x');  // 301 characters
  const std::string preview = "长" + std::string(299, 'x') + "...";
  const MessageList in = to_message_list(
      Json::array({msg("user", kBig), result("c1", long_text), result("c2", std::string(300, 'y')),
                   Json{{"role", "tool"}, {"content", long_text}}}));
  struct Case {
    std::string label;
    std::shared_ptr<memory::MemoryStore> store;
    std::string mark_c1, mark_no_id;
    int stored;
  };
  auto good = std::make_shared<memory::InMemoryStore>();
  // The rows cover a working store, one that throws and none at all. The fourth message has no
  // tool_call_id and so no key to store under, which is why the working store ends with 1 of 2.
  const std::vector<Case> cases = {
      {"store", good, "✓", "(无 tool_call_id 未存 数据丢)", 1},
      {"failing store", std::make_shared<FailingStore>(), "(memory_store 写入失败 数据丢)",
       "(无 tool_call_id 未存 数据丢)", 0},
      {"no store", nullptr, "(memory_store=None 数据丢)", "(memory_store=None 数据丢)", 0},
  };
  // The options below leave tenant_id out, so the tenant must come from this scope.
  context::TenantScope tenant("t1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [out, event] =
        collapse(in, {.token_budget = small_budget(), .memory_store = c.store, .run_id = "run9"});
    ASSERT_TRUE(event.triggered);
    EXPECT_EQ(event.reason, "collapsed 2 tool results (stored=" + std::to_string(c.stored) + ")");
    EXPECT_EQ(event.metadata["stored_count"], c.stored);
    EXPECT_EQ(text_of(out[1]), "[L4 collapse: tool_call_id=c1 原文 301 字符 已存 memory_store " +
                                   c.mark_c1 + "]\n\n" + preview);
    EXPECT_EQ(out[2], in[2]);  // 300 characters stay
    EXPECT_EQ(text_of(out[3]), "[L4 collapse: tool_call_id= 原文 301 字符 已存 memory_store " +
                                   c.mark_no_id + "]\n\n" + preview);
  }
  // The key joins run id and call id, and the value is the full text, not the preview.
  EXPECT_EQ(good->get("run9:c1", "t1"), std::optional<std::string>(long_text));
  // Nothing may land under the default tenant while a scope is active.
  EXPECT_EQ(good->count("default"), 0);
}

// Covers which messages go into the summary, what forcing skips and what it does not.
TEST(CompactionL5, TailMiddleAndForcing) {
  FakeSummarizer summarizer;
  const Json four =
      Json::array({msg("system", "s"), msg("user", kBig), msg("user", "a"), msg("user", "b")});
  auto [out, event] = auto_compact(to_message_list(four),
                                   {.token_budget = small_budget(), .summarizer = summarizer.fn()});
  ASSERT_TRUE(event.triggered);
  // Only three messages follow the system one, so no tail is kept and all three are summarised.
  // The longer conversation in EveryLayerActsAndTheInputIsUntouched keeps its last 3.
  EXPECT_EQ(to_json(out),
            Json::array({msg("system", "s"),
                         msg("system",
                             "[L5 auto-compact: 完整 session 历史 3 条已 5-section summary "
                             "(last_resort)]\n\n摘要")}));
  EXPECT_EQ(event.reason, "full-summary 3 messages -> 1 summary");
  EXPECT_EQ(event.metadata,
            Json::parse(R"({"summary_model_id": "anthropic/claude-opus-4-7", "summarized_count": 3,
                                            "kept_tail": 0, "forced": false})"));
  EXPECT_DOUBLE_EQ(event.cost_usd, 0.1);

  const MessageList only_system = to_message_list(Json::array({msg("system", "s")}));
  // Forcing does not help when there is nothing but the system message.
  EXPECT_EQ(auto_compact(
                only_system,
                {.token_budget = small_budget(), .force_l5 = true, .summarizer = summarizer.fn()})
                .event.reason,
            "no_middle_to_summarize");
  const MessageList tiny = to_message_list(Json::array({msg("user", "a"), msg("user", "b")}));
  // Forcing skips the threshold but still needs a summarizer.
  EXPECT_EQ(auto_compact(tiny, {.token_budget = small_budget(), .force_l5 = true}).event.reason,
            "no_summarizer_provided (forced)");
  auto forced = auto_compact_async(
      tiny, {.token_budget = small_budget(), .force_l5 = true, .summarizer = summarizer.fn()});
  EXPECT_EQ(forced.event.reason, "async forced full-summary 2 msgs");
  EXPECT_EQ(forced.event.metadata["async"], true);
  // The input has no system message, so the summary comes first.
  EXPECT_NE(text_of(forced.messages[0]).find("(last_resort, async)"), std::string::npos);
  // The same two messages without forcing are about 10 tokens and are left alone, even with a
  // summarizer at hand.
  EXPECT_EQ(auto_compact(tiny, {.token_budget = small_budget(), .summarizer = summarizer.fn()})
                .event.reason,
            "below_threshold (" + std::to_string(estimate_messages_tokens(tiny)) + " < 930)");
}

// A layer that does nothing still reports an event with its reason, so the list has five entries
// in layer order.
TEST(CompactionPass, BelowEveryThresholdNothingChanges) {
  const Json json =
      Json::array({msg("system", "s"), msg("user", "u"), calling({"a"}), result("a", "r")});
  const MessageList in = to_message_list(json);
  FakeSummarizer summarizer;
  const CompactionResult r =
      compact_context(in, {.token_budget = small_budget(), .summarizer = summarizer.fn()});
  EXPECT_EQ(r.messages, in);
  ASSERT_EQ(r.events.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(r.events[i].layer, static_cast<CompactionLayer>(i));
    EXPECT_FALSE(r.events[i].triggered);
  }
  EXPECT_EQ(r.events[0].reason, "nothing_to_reduce");
  EXPECT_EQ(r.events[1].reason,
            "below_threshold (" + std::to_string(r.total_tokens_before) + " < 700)");
  EXPECT_EQ(r.total_cost_usd, 0.0);
  EXPECT_TRUE(r.layers_triggered().empty());
  // The summarizer costs money in real use, so it must not be called when nothing needs folding.
  EXPECT_TRUE(summarizer.calls.empty());
}

// A conversation on which every layer acts in turn.
Json every_layer_conversation() {
  // The repeated system message is for L1 and the 7000 characters, 2333 tokens, for L2. The
  // messages from "start" to "more" are the middle for L3. The large message and the 400-character
  // result fall in the last 10, so L3 leaves them: the first keeps the total above the later
  // thresholds, the second is there for L4.
  Json m =
      Json::array({msg("system", "s"), msg("system", "s"), msg("user", "start"), calling({"c1"}),
                   result("c1", std::string(7000, 'a')), msg("user", "more"), msg("user", kBig),
                   msg("assistant", "ok"), calling({"c2"}), result("c2", std::string(400, 'c'))});
  for (int i = 0; i < 6; ++i)
    m.push_back(msg(i % 2 ? "assistant" : "user", "t" + std::to_string(i)));
  return m;
}

TEST(CompactionPass, EveryLayerActsAndTheInputIsUntouched) {
  const Json json = every_layer_conversation();
  const MessageList in = to_message_list(json);
  const MessageList before = in;
  FakeSummarizer summarizer;
  auto store = std::make_shared<memory::InMemoryStore>();
  const CompactionResult r = compact_context_async(in, {.token_budget = small_budget(),
                                                        .memory_store = store,
                                                        .tenant_id = "t7",
                                                        .run_id = "r1",
                                                        .summarizer = summarizer.fn()});
  std::vector<std::string> reasons;
  for (const auto& e : r.events) reasons.push_back(e.reason);
  // The counts follow from 16 messages. L1 leaves 15, and L3 folds the 4 between the system
  // message and the last 10, leaving 12. L4 finds only c2, since c1 was folded. L5 keeps the
  // system message and the last 3 and summarises the other 8, L3's summary among them.
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "deleted 1 (expired_tool=0)", "snipped 1 tool outputs (max=2000)",
                         "async compacted 4 messages -> 1 summary",
                         "collapsed 1 tool results (stored=1)", "async full-summary 8 msgs"}));
  EXPECT_EQ(r.layers_triggered().size(), 5u);
  // One L3 summary at 0.01 and one L5 summary at 0.1.
  EXPECT_DOUBLE_EQ(r.total_cost_usd, 0.11);
  EXPECT_EQ(r.total_tokens_before, estimate_messages_tokens(in));
  EXPECT_EQ(r.total_tokens_after, estimate_messages_tokens(r.messages));
  ASSERT_EQ(r.messages.size(), 5u);  // system, L5 summary, last 3
  EXPECT_EQ(r.messages[0], in[0]);
  EXPECT_EQ(r.messages[4], in.back());
  EXPECT_EQ(filter_incomplete_tool_calls(r.messages), r.messages);
  // Stored under the tenant given in the options.
  EXPECT_EQ(store->get("r1:c2", "t7"), std::optional<std::string>(std::string(400, 'c')));
  // Neither the list nor a message of it changed.
  EXPECT_EQ(in, before);
  EXPECT_EQ(to_json(in), json);
}

// Without a summarizer L3 and L5 step aside but the pass goes on. The first result is then still
// there for L4, so two are collapsed instead of one.
TEST(CompactionPass, WithoutSummarizerL4KeepsTheSnippedText) {
  auto store = std::make_shared<memory::InMemoryStore>();
  const CompactionResult r =
      compact_context(to_message_list(every_layer_conversation()),
                      {.token_budget = small_budget(), .memory_store = store, .tenant_id = "t7"});
  EXPECT_EQ(r.events[2].reason, "no_summarizer_provided");
  EXPECT_EQ(r.events[4].reason, "no_summarizer_provided");
  EXPECT_EQ(r.events[3].reason, "collapsed 2 tool results (stored=2)");
  // With no run_id the key is the bare call id.
  const auto kept = store->get("c1", "t7");
  ASSERT_TRUE(kept);
  // L4 stores what L2 left, not the original: of 7000 characters 4000 and 2000 were kept, so the
  // note speaks of 1000.
  EXPECT_NE(kept->find("[L2 snip: 1000 字符"), std::string::npos);
}

}  // namespace
}  // namespace korvana::agent_context
