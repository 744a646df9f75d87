// The five-layer compaction and the token budget over a long agent
// conversation: 400 messages with tool exchanges on the 200,000-token model
// row, sized so that every layer acts, with an instant summarizer.
//
//   out/bench/context_compaction_bench
#include <benchmark/benchmark.h>

#include "src/agent_context/budget.hpp"
#include "src/agent_context/compaction.hpp"
#include "src/agent_context/llm_middleware.hpp"
#include "src/memory/store.hpp"

namespace {

using korvana::Json;
namespace ctx = korvana::agent_context;

constexpr const char* kBenchModel = "claude-haiku-4.5";

std::string cjk(size_t n, int seed) {
  static const char* const pool[] = {"候", "选", "人", "简", "历", "岗",
                                     "位", "面", "试", "沟", "通", "薪"};
  std::string s;
  s.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) s += pool[(i * 7 + static_cast<size_t>(seed)) % 12];
  return s;
}

Json bench_call(const std::string& id) {
  return Json{
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls", Json::array({Json{{"id", id},
                                       {"type", "function"},
                                       {"function",
                                        {{"name", "hr__get_candidate"},
                                         {"arguments", R"({"data_id": "geek:)" + id + "\"}"}}}}})}};
}

// 400 messages: the system message and a repeat of it, 129 exchanges of
// user / calling assistant / tool result (every fourth result 7,000
// characters long), then 11 recent messages of which three hold 570,000
// characters, so the estimate stays above every layer's threshold after the
// layers before it.
Json bench_conversation() {
  const Json system{{"role", "system"}, {"content", cjk(400, 0)}};
  Json m = Json::array({system, system});
  for (int i = 0; i < 129; ++i) {
    const std::string id = "call_" + std::to_string(i);
    m.push_back(Json{{"role", "user"}, {"content", cjk(200, i)}});
    m.push_back(bench_call(id));
    m.push_back(
        Json{{"role", "tool"}, {"tool_call_id", id}, {"content", cjk(i % 4 == 0 ? 7000 : 900, i)}});
  }
  auto say = [&](const char* role, size_t n, int seed) {
    m.push_back(Json{{"role", role}, {"content", cjk(n, seed)}});
  };
  say("assistant", 300, 1);
  say("user", 190000, 2);
  say("assistant", 190000, 3);
  say("user", 190000, 4);
  m.push_back(bench_call("call_last"));
  m.push_back(Json{{"role", "tool"}, {"tool_call_id", "call_last"}, {"content", cjk(4000, 1)}});
  say("assistant", 2000, 5);
  say("user", 500, 6);
  say("assistant", 500, 7);
  say("user", 300, 8);
  say("assistant", 300, 9);
  return m;
}

const Json& conversation() {
  static const Json c = bench_conversation();
  return c;
}

ctx::CompactOptions bench_options(std::shared_ptr<korvana::memory::MemoryStore> store) {
  ctx::CompactOptions o;
  o.token_budget = ctx::build_token_budget(kBenchModel);
  o.memory_store = std::move(store);
  o.tenant_id = "bench";
  o.run_id = "run";
  o.summarizer = [](const ctx::MessageList&, const std::string&) { return std::string("摘要"); };
  return o;
}

void report(benchmark::State& state, const ctx::CompactionResult& r) {
  state.counters["messages_in"] = static_cast<double>(conversation().size());
  state.counters["messages_out"] = static_cast<double>(r.messages.size());
  state.counters["layers"] = static_cast<double>(r.layers_triggered().size());
  state.counters["tokens_in"] = static_cast<double>(r.total_tokens_before);
  state.counters["tokens_out"] = static_cast<double>(r.total_tokens_after);
}

// The pass over a list the caller already holds: no message is copied
// unless a layer changes it.
void BM_CompactionPass(benchmark::State& state) {
  const ctx::MessageList list = ctx::to_message_list(conversation());
  const auto options = bench_options(std::make_shared<korvana::memory::InMemoryStore>());
  ctx::CompactionResult r;
  for (auto _ : state) {
    r = ctx::compact_context_async(list, options);
    benchmark::DoNotOptimize(r.messages.data());
  }
  report(state, r);
}
BENCHMARK(BM_CompactionPass)->Unit(benchmark::kMillisecond);

// The same starting from the JSON the loop holds: its one copy included.
void BM_CompactionPassFromJson(benchmark::State& state) {
  const auto options = bench_options(std::make_shared<korvana::memory::InMemoryStore>());
  ctx::CompactionResult r;
  for (auto _ : state) {
    r = ctx::compact_context_async(ctx::to_message_list(conversation()), options);
    benchmark::DoNotOptimize(r.messages.data());
  }
  report(state, r);
}
BENCHMARK(BM_CompactionPassFromJson)->Unit(benchmark::kMillisecond);

// What the middleware asks before every call: the estimate, the budget and
// the decision.
void BM_TokenBudget(benchmark::State& state) {
  int64_t usage = 0;
  for (auto _ : state) {
    usage = ctx::estimate_messages_tokens(conversation());
    benchmark::DoNotOptimize(ctx::build_token_budget(kBenchModel));
    benchmark::DoNotOptimize(ctx::should_auto_compact(usage, kBenchModel));
  }
  state.counters["tokens"] = static_cast<double>(usage);
}
BENCHMARK(BM_TokenBudget)->Unit(benchmark::kMillisecond);

// One wrapped LLM call end to end: filter, estimate, decision, the pass
// with summaries from a fake LLM, and the list handed to the inner call.
void BM_MiddlewareCall(benchmark::State& state) {
  korvana::ai::LLMCall instant = [](const Json&, const Json&, const Json&) {
    korvana::ai::LLMResponse r;
    r.content = "摘要";
    return r;
  };
  auto wrapped =
      ctx::wrap_llm_call(instant, kBenchModel,
                         ctx::make_default_compact_callback(
                             {.model_id = kBenchModel,
                              .memory_store = std::make_shared<korvana::memory::InMemoryStore>(),
                              .llm_call = instant,
                              .run_id = "run"}));
  for (auto _ : state)
    benchmark::DoNotOptimize((*wrapped)(conversation(), Json::array(), Json::object()));
}
BENCHMARK(BM_MiddlewareCall)->Unit(benchmark::kMillisecond);

}  // namespace
