// The server's own cost of an agent turn: one ad-hoc agent run of 10 tool
// turns (each queues a message for another candidate through
// boss.send_message: argument check, candidate read, greeting gate, one
// queued action), then a final answer, against an in-process model that
// answers at once. The model's time is measured inside its call and taken
// out; what remains is the loop, the tool bus, the tools' database work and
// the run's row writes.
//
//   agent_tool_turns_bench [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "src/agent/registry.hpp"
#include "src/agent_service/agent_runner.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/agent_tools/site_tools.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace {

namespace fs = std::filesystem;
using korvana::Json;
using Clock = std::chrono::steady_clock;

// Times whole agent runs against a scripted model and works out the server's share per turn. The
// first call builds one shared world: a temporary database with one user and 2000 candidates, plus
// the registered tools. Each iteration then installs its own model callback, starts a run and
// subtracts the time the callback counted for itself. The run counter gives the iterations
// separate run ids and candidates, while the database is kept from one iteration to the next.
constexpr const char* kTurnsTenant = "bench";
constexpr int kToolTurns = 10;

struct TurnsBenchWorld {
  fs::path dir;
  korvana::agent::Registry tools;
  TurnsBenchWorld() {
    // The process id keeps two benches running at once apart; the removal below clears what an
    // earlier process with the same id left.
    dir = fs::temp_directory_path() / ("korvana_agent_turns_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // These have to be set before the configuration reload and the first db() call, so that both
    // see the temporary paths.
    korvana::env::set("USER_DATA_ROOT", dir.string());
    korvana::env::set("DB_PATH", (dir / "bench.db").string());
    korvana::env::set("DRY_RUN", "false");
    korvana::config::reload_for_tests();
    // Both registrations come before create_all, which is handed no table list of its own.
    korvana::storage::register_platform_tables();
    korvana::domains::hr::register_hr_tables();
    korvana::storage::db().transaction(
        [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
    korvana::storage::db().transaction([](korvana::storage::Connection& c) {
      // The HR user who asks; a company admin sees every candidate.
      korvana::storage::insert(c, korvana::storage::users_table(),
                               {{"id", 1},
                                {"company_id", kTurnsTenant},
                                {"password_hash", "x"},
                                {"role", "company_admin"}});
      // The count must match the modulo in the scripted model, or some calls would name a
      // candidate that has no row.
      for (int i = 0; i < 2000; ++i) {
        korvana::storage::insert(c, korvana::domains::hr::candidates_table(),
                                 {{"tenant_id", kTurnsTenant},
                                  {"data_id", "cand" + std::to_string(i)},
                                  {"name", "候选人" + std::to_string(i)}});
      }
    });
    for (const auto& make : korvana::domains::hr::agent_tools::site_tool_factories())
      tools.register_tool(make());
  }
  ~TurnsBenchWorld() { fs::remove_all(dir); }
};

TurnsBenchWorld& turns_world() {
  // Built on the first call, which comes before the timed loop, and destroyed at program exit.
  static TurnsBenchWorld w;
  return w;
}

void BM_AgentRunTenToolTurns(benchmark::State& state) {
  TurnsBenchWorld& w = turns_world();
  std::atomic<int64_t> model_ns{0};
  int run = 0;
  int64_t server_ns_total = 0;
  for (auto _ : state) {
    ++run;
    const std::string run_id = "bench" + std::to_string(run);
    // Lives outside both lambdas, so the script keeps its place even if make_llm_call is used more
    // than once in a run.
    int call = 0;
    korvana::agent_service::AgentRunCollaborators collab;
    collab.tools = &w.tools;
    collab.make_llm_call = [&](const korvana::core::CancelToken&) {
      return [&, run_id](const Json&, const Json&, const Json&) {
        const auto start = Clock::now();
        korvana::ai::LLMResponse r;
        if (call < kToolTurns) {
          // Run 1 takes candidates 10 to 19 and run 20 takes 200 to 209, so no candidate repeats
          // within the 20 iterations.
          const int n = (run * kToolTurns + call) % 2000;
          r.tool_calls.push_back({"call_" + std::to_string(call), "boss__send_message",
                                  Json{{"data_id", "cand" + std::to_string(n)},
                                       {"text", "您好，方便聊聊这个岗位吗？" + std::to_string(n)}}});
          r.finish_reason = "tool_calls";
          r.content = std::nullopt;
        } else {
          r.content = "已完成";
        }
        ++call;
        model_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        return r;
      };
    };
    // Needs a name: an unnamed temporary would be destroyed before the run starts.
    korvana::agent_service::ScopedAgentRunCollaborators scoped(collab);
    korvana::agent_service::PromptRunRequest req;
    req.agent_run_id = run_id;
    req.ctx.agent_run_id = run_id;
    req.ctx.tenant_id = kTurnsTenant;
    req.ctx.owner_user_id = 1;
    req.trigger = "hr_adhoc";
    req.system_prompt = "bench";
    req.user_query = "bench";
    // Ten tool turns and the final answer make 11.
    req.max_turns = kToolTurns + 1;
    req.tenant_id = kTurnsTenant;
    model_ns = 0;
    const auto start = Clock::now();
    auto result = korvana::agent_service::run_agent_with_prompt(req);
    const int64_t total =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    // A run that ended early would make the division by 11 turns wrong.
    if (result.turns.size() != kToolTurns + 1) state.SkipWithError("run did not take 11 turns");
    server_ns_total += total - model_ns.load();
  }
  // Nanoseconds to milliseconds, then per turn: 440 ms over 20 runs is 440 / 220 = 2 ms.
  state.counters["server_ms_per_turn"] =
      static_cast<double>(server_ns_total) / 1e6 / (static_cast<double>(run) * (kToolTurns + 1));
}
BENCHMARK(BM_AgentRunTenToolTurns)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
