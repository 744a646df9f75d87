// One recruiting hand-in (72-item CRT, scored with its adult percentile)
// on a server already holding 1,000 or 20,000 finished attempts spread over
// twenty companies, their reference rows filled as the start-up migration
// does. The time per hand-in should not grow with the attempts stored:
// the pool is read as the company's counts per score (a few rows),
// outside the writer. Beside it, the check a hand-in makes before it posts
// each follow-up.
//
//   exam_handin_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>
#include <map>
#include <string>

#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/config/config_io.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace {

namespace fs = std::filesystem;
namespace exam = korvana::domains::exam;
namespace hr = korvana::domains::hr;
using korvana::Json;

constexpr int kCompanies = 20;

// A database of `attempts` finished attempts; the session of the first
// company, its items and the CRT keys.
struct Seeded {
  int64_t session = 0;
  exam::ItemList items;
  std::map<int64_t, int64_t> keys;
};

Json answers_of(const Seeded& s, int right) {
  Json answers = Json::object();
  int n = 0;
  for (size_t i = 0; i < s.items.size(); ++i) {
    const exam::ExamItem& it = s.items[i];
    const int64_t key = s.keys.at(it.qid);
    answers[std::to_string(i + 1)] = {
        {"bank", it.bank}, {"qid", it.qid}, {"answer", n++ % 36 < right ? key : key % 6 + 1}};
  }
  return answers;
}

// The one database of the run, topped up to `attempts` seeded attempts
// (the benchmark's arguments come in increasing order).
Seeded& seed(int attempts) {
  static Seeded s;
  static int seeded = 0;
  static std::vector<int64_t> sessions;
  if (sessions.empty()) {
    const fs::path dir =
        fs::temp_directory_path() / ("korvana_handin_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    korvana::env::set("USER_DATA_ROOT", dir.string());
    korvana::env::set("DB_PATH", (dir / "bench.db").string());
    korvana::config::reload_for_tests();
    hr::register_hr_tables();
    korvana::storage::db().transaction(
        [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
    const fs::path exam_dir = fs::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "exam";
    exam::load_crt_questions(exam_dir);
    exam::load_mbti_holland_questions(exam_dir);
    for (const Json& q : korvana::storage::select(hr::crt_question_table()))
      s.keys[q["id"].get<int64_t>()] = q["correct_answer"].get<int64_t>();
    for (int c = 0; c < kCompanies; ++c) {
      exam::CreateSessionArgs a;
      a.tenant_id = "co" + std::to_string(c);
      a.test_type = "crt";
      a.question_count = 72;
      sessions.push_back(exam::create_session_internal(a)["id"].get<int64_t>());
    }
    s.session = sessions[0];
    s.items = exam::items_of(*korvana::storage::select_one(
        hr::exam_session_table(), korvana::storage::Where().eq("id", s.session)));
  }
  const auto started = korvana::core::now_utc() - std::chrono::minutes(30);
  korvana::storage::db().transaction([&](korvana::storage::Connection& c) {
    for (int i = seeded; i < attempts; ++i) {
      const int company = i % kCompanies;
      korvana::storage::insert(
          c, hr::exam_attempt_table(),
          {{"tenant_id", "co" + std::to_string(company)},
           {"session_id", sessions[static_cast<size_t>(company)]},
           {"data_id", "d" + std::to_string(i)},
           {"candidate_name", "考生"},
           {"answers_json", korvana::dump_stored(answers_of(s, 10 + i % 25))},
           {"started_at", korvana::core::to_stored_text(started)},
           {"finished_at", korvana::core::to_stored_text(started + std::chrono::minutes(20) +
                                                         std::chrono::milliseconds(i))},
           {"duration_sec", 1200}});
    }
  });
  seeded = std::max(seeded, attempts);
  exam::backfill_crt_references();
  return s;
}

void BM_HandIn(benchmark::State& state) {
  korvana::core::set_logger_level("src.domains.exam.exam_scoring", spdlog::level::warn);
  const Seeded& s = seed(static_cast<int>(state.range(0)));
  const auto started = korvana::core::now_utc() - std::chrono::minutes(15);
  auto finished = [] {
    return static_cast<double>(korvana::storage::count(
        hr::exam_attempt_table(), korvana::storage::Where().not_null("finished_at")));
  };
  // The sizes the run actually held: the seeded attempts plus the earlier
  // runs' hand-ins at its start, and its own hand-ins at its end.
  state.counters["finished_at_start"] = finished();
  int next = 0;
  static int handed_in = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const int64_t id = korvana::storage::insert(
        hr::exam_attempt_table(),
        {{"tenant_id", "co0"},
         {"session_id", s.session},
         {"data_id", "new" + std::to_string(++handed_in)},
         {"candidate_name", "考生"},
         {"answers_json", korvana::dump_stored(answers_of(s, 12 + ++next % 20))},
         {"started_at", korvana::core::to_stored_text(started)}});
    state.ResumeTiming();
    const exam::HandIn h = exam::hand_in(id, 0);
    benchmark::DoNotOptimize(h);
    if (!h.scored_now) state.SkipWithError("not scored");
  }
  state.counters["finished_at_end"] = finished();
}
// A fixed number of hand-ins per size, so that the sizes printed are the
// sizes measured (no calibration runs adding attempts before them).
BENCHMARK(BM_HandIn)->Arg(1000)->Arg(20000)->Iterations(100)->Unit(benchmark::kMillisecond);

// What a hand-in adds to ask whether the installation has Feishu settings
// and a model before it posts each follow-up (both files present, neither
// changed between the asks).
void BM_FollowUpServiceCheck(benchmark::State& state) {
  seed(0);
  const fs::path home = fs::path(korvana::env::get_or("USER_DATA_ROOT")) / "home";
  korvana::env::set("HOME", home.string());
  fs::create_directories(home / ".ai-korvana");
  std::ofstream(home / ".ai-korvana" / "config.env")
      << "FEISHU_APP_ID=cli_bench\nFEISHU_BITABLE_APP_TOKEN=bench\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(hr::feishu::summary_configured());
    benchmark::DoNotOptimize(korvana::ai::model_configured());
  }
}
BENCHMARK(BM_FollowUpServiceCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
