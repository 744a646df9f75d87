// One more sentence of a live transcript (stored, then the live assistant's
// window read) with 10 or 6,000 sentences already held by the interview.
// The time per sentence should not grow with the sentences held: a row, a
// key in a set, and the last few sentences for the window.
//
//   transcript_append_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/interview/asr/transcript_store.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace {

namespace fs = std::filesystem;
namespace hr = korvana::domains::hr;
namespace asr = korvana::domains::hr::interview::asr;
using korvana::Json;

constexpr const char* kTenant = "co";
// Sentences appended to one interview before the next one is taken: the
// held count stays within this of the argument.
constexpr int64_t kPerInterview = 500;

void open_database() {
  static bool open = false;
  if (open) return;
  const fs::path dir =
      fs::temp_directory_path() / ("korvana_transcript_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::config::reload_for_tests();
  hr::register_hr_tables();
  korvana::storage::db().transaction(
      [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
  open = true;
}

// A new interview holding `held` sentences of two speakers, in memory.
int64_t interview_holding(int64_t held) {
  static int interviews = 0;
  const int64_t iv = korvana::storage::insert(
      hr::interview_record_table(),
      {{"tenant_id", kTenant}, {"data_id", "d" + std::to_string(++interviews)}});
  korvana::storage::db().transaction([&](korvana::storage::Connection& c) {
    for (int64_t i = 0; i < held; ++i)
      korvana::storage::insert(c, hr::interview_transcript_segment_table(),
                               {{"tenant_id", kTenant},
                                {"interview_id", iv},
                                {"voice_id", "v"},
                                {"sentence_index", i},
                                {"speaker_id", i % 2},
                                {"text", "我之前在一家物流公司做了三年仓储主管。"}});
  });
  asr::ensure(iv, kTenant);
  return iv;
}

void BM_AppendSentence(benchmark::State& state) {
  korvana::core::set_logger_level("src.domains.hr.interview.asr.transcript_store",
                                  spdlog::level::warn);
  open_database();
  const int64_t held = state.range(0);
  int64_t iv = interview_holding(held);
  int64_t next = held;
  for (auto _ : state) {
    if (next - held >= kPerInterview) {
      state.PauseTiming();
      asr::finalize(iv, kTenant);
      iv = interview_holding(held);
      next = held;
      state.ResumeTiming();
    }
    asr::Segment seg{"v", next, next % 2, "好的，那您说说为什么想换工作。", std::nullopt,
                     std::nullopt};
    benchmark::DoNotOptimize(asr::append(iv, seg));
    const auto window = asr::tail(iv, 30);
    benchmark::DoNotOptimize(asr::build_transcript(window->segments, window->roles));
    ++next;
  }
  state.counters["held"] = static_cast<double>(held);
}
BENCHMARK(BM_AppendSentence)->Arg(10)->Arg(6000)->Unit(benchmark::kMicrosecond);

}  // namespace
