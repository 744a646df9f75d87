// 500 takers through the exam's public routes on the real server over
// loopback: each starts an attempt, answers 20 items with a think time of
// 2 s before each answer, and hands in. Takers arrive spread over the first
// think time. Reports the answer latency (p50, p99, max, as the client sees
// it; apart for the answers that met a hand-in in flight), whether every
// answer was stored and whether every attempt was scored exactly once. A
// refused request is counted, never timed, and fails the run.
//
// With a class size, the takers sit in classes of that many: a class starts
// together (each taker a little apart, so its answers stay spread), its
// classes are spread over the exam's length, and each class hands in at one
// moment (every taker waits for the last of its class, then all send their
// hand-ins at once) while the other classes go on answering.
//
//   exam_takers_bench [takers=500] [answers=20] [think_ms=2000] [class_size=0]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/http/request_phases.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "webapp/routers/exam_api.hpp"

namespace {

namespace fs = std::filesystem;
using korvana::Json;
using Clock = std::chrono::steady_clock;

struct Reply {
  long status = 0;
  Json body;
};

Reply post(const std::string& url, const Json& body, const std::string& secret = "") {
  korvana::core::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  if (!secret.empty()) req.headers.emplace_back("X-Attempt-Secret", secret);
  req.body = korvana::dump_http(body);
  req.timeout = std::chrono::seconds(30);
  const auto res = korvana::core::http_request(req);
  return {res.status, korvana::parse_json_or(res.body, nullptr)};
}

}  // namespace

int main(int argc, char** argv) {
  const int takers = argc > 1 ? std::atoi(argv[1]) : 500;
  const int answers = argc > 2 ? std::atoi(argv[2]) : 20;
  const int think_ms = argc > 3 ? std::atoi(argv[3]) : 2000;
  const int class_size = argc > 4 ? std::max(0, std::atoi(argv[4])) : 0;
  const int classes = class_size > 0 ? (takers + class_size - 1) / class_size : 0;
  // One latch per class: its hand-ins leave together once all have answered.
  std::vector<std::unique_ptr<std::latch>> class_done;
  for (int g = 0; g < classes; ++g)
    class_done.push_back(std::make_unique<std::latch>(std::min(class_size, takers - g * class_size)));

  // The summary goes to Feishu only where Feishu is set up: set it, so each
  // hand-in posts its follow-up (a counted stand-in below).
  ::setenv("FEISHU_APP_ID", "bench", 1);
  ::setenv("FEISHU_BITABLE_APP_TOKEN", "bench", 1);
  // One info line per hand-in about the interview link would drown the report.
  korvana::core::set_logger_level("src.domains.hr.services.exam_interview_link",
                                  spdlog::level::warn);
  const fs::path dir = fs::temp_directory_path() / ("korvana_exam_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  // Every taker starts from this one loopback address, which the per-address
  // start limit would otherwise cut to its first minute's worth.
  korvana::env::set("EXAM_START_RATE_PER_MINUTE", std::to_string(std::max(takers, 1)));
  korvana::config::reload_for_tests();
  korvana::domains::hr::register_hr_tables();
  korvana::storage::db().transaction(
      [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
  const fs::path exam_dir = fs::path(KORVANA_SOURCE_ROOT) / "webapp" / "static" / "exam";
  korvana::domains::exam::load_crt_questions(exam_dir);
  korvana::domains::exam::load_mbti_holland_questions(exam_dir);

  korvana::domains::exam::CreateSessionArgs args;
  args.tenant_id = "bench";
  args.test_type = "crt";
  args.question_count = 72;
  const std::string token = korvana::domains::exam::create_session_internal(args)["token"];

  // The writers' turn, per place a transaction is opened: how often, how
  // long each waited for the turn and held it, and the statements it ran.
  struct Holds {
    std::vector<double> waited_ms, held_ms;
    uint64_t most_statements = 0;
  };
  std::mutex holds_mu;
  std::map<std::string, Holds> holds;
  korvana::storage::observe_writer_holds([&](const korvana::storage::WriterHold& h) {
    std::string file = h.where.file_name();
    if (auto cut = file.rfind('/'); cut != std::string::npos) file = file.substr(cut + 1);
    const std::string key = file + ":" + std::to_string(h.where.line());
    std::lock_guard lock(holds_mu);
    Holds& mine = holds[key];
    mine.waited_ms.push_back(std::chrono::duration<double, std::milli>(h.waited).count());
    mine.held_ms.push_back(std::chrono::duration<double, std::milli>(h.held).count());
    mine.most_statements = std::max(mine.most_statements, h.statements);
  });

  // Each answer and hand-in as the server saw it: where its time went.
  std::mutex phases_mu;
  std::vector<korvana::http::RequestPhases> answer_phases, finish_phases;
  korvana::http::observe_request_phases([&](const korvana::http::RequestPhases& p) {
    const bool is_answer = p.path.ends_with("/answer"), is_finish = p.path.ends_with("/finish");
    if (!is_answer && !is_finish) return;
    std::lock_guard lock(phases_mu);
    (is_answer ? answer_phases : finish_phases).push_back(p);
  });

  std::atomic<int> follow_ups{0};
  korvana::http::App app;
  app.use([](korvana::http::Request& req, const korvana::http::Next& next) {
    korvana::context::TenantScope scope("default");
    return next(req);
  });
  korvana::webapp::ExamApiDeps deps;
  deps.public_deps.follow_ups.feishu_summary = [&](int64_t) { ++follow_ups; };
  deps.public_deps.after_response = [](const std::string&, const std::string&,
                                       std::function<void()> fn) {
    fn();
    return true;
  };
  app.mount(korvana::webapp::exam_router(deps));
  korvana::http::ServerOptions opts;
  opts.workers = 64;
  korvana::http::Server server(app, opts);
  server.start();
  const std::string base = server.base_url() + "/api/exam/public";

  std::mutex mu;
  std::vector<double> latencies_ms;
  // The answers that met a hand-in in flight (scoring writes the attempt and
  // the company's reference rows) and those that did not, apart: the slow
  // tail shows which of them it comes from.
  std::vector<double> beside_hand_in_ms, alone_ms;
  latencies_ms.reserve(static_cast<size_t>(takers * answers));
  std::atomic<int> failed_answers{0}, scored{0}, already{0}, failed_starts{0};
  std::atomic<int> finishing{0};
  std::vector<int64_t> attempt_ids(static_cast<size_t>(takers), 0);

  const auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < takers; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      int64_t start_ms = rng() % std::max(1, think_ms);
      if (classes > 0)
        start_ms += static_cast<int64_t>(i / class_size) * answers * think_ms / classes;
      std::this_thread::sleep_for(std::chrono::milliseconds(start_ms));
      const std::string phone = "139" + std::to_string(10000000 + i);
      const Reply started =
          post(base + "/attempts", {{"token", token}, {"name", "考生"}, {"phone", phone}});
      if (started.status != 200) {
        ++failed_starts;
        if (classes > 0) class_done[static_cast<size_t>(i / class_size)]->count_down();
        return;
      }
      const int64_t aid = started.body["attempt_id"];
      const std::string secret = started.body["attempt_secret"];
      attempt_ids[static_cast<size_t>(i)] = aid;
      const std::string attempt = base + "/attempts/" + std::to_string(aid);
      const std::string query = "?token=" + token;
      for (int seq = 1; seq <= answers; ++seq) {
        std::this_thread::sleep_for(std::chrono::milliseconds(think_ms));
        const bool busy_before = finishing.load() > 0;
        const auto t0 = Clock::now();
        const Reply r = post(attempt + "/answer" + query,
                             {{"seq", seq}, {"answer", 1 + (seq + i) % 6}}, secret);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r.status != 200) {
          // A refused answer is no timing.
          ++failed_answers;
          continue;
        }
        const bool beside = busy_before || finishing.load() > 0;
        std::lock_guard lock(mu);
        latencies_ms.push_back(ms);
        (beside ? beside_hand_in_ms : alone_ms).push_back(ms);
      }
      if (classes > 0) class_done[static_cast<size_t>(i / class_size)]->arrive_and_wait();
      ++finishing;
      const Reply done = post(attempt + "/finish" + query, {{"paused_sec", 0}}, secret);
      --finishing;
      if (done.body.contains("already_finished")) ++already;
      else if (done.status == 200) ++scored;
    });
  }
  for (auto& t : threads) t.join();
  const double wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  server.stop();
  korvana::storage::observe_writer_holds({});
  korvana::http::observe_request_phases({});

  // Every answer stored, every attempt finished.
  int64_t stored = 0, finished = 0;
  for (const Json& a : korvana::storage::select(korvana::domains::hr::exam_attempt_table())) {
    if (!a["finished_at"].is_null()) ++finished;
    const Json ans = korvana::parse_json_or(a.value("answers_json", Json("")).is_string()
                                                ? a["answers_json"].get<std::string>()
                                                : "",
                                            Json::object());
    stored += static_cast<int64_t>(ans.size());
  }
  auto pct_of = [](std::vector<double>& v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[k];
  };
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto pct = [&](double p) { return pct_of(latencies_ms, p); };
  std::printf("takers %d, answers each %d, think %d ms, classes handing in at one moment %d of %d, "
              "wall %.1f s\n",
              takers, answers, think_ms, classes, class_size, wall_s);
  std::printf("answer latency ms: p50 %.2f  p99 %.2f  max %.2f  (%zu answers)\n", pct(0.50),
              pct(0.99), latencies_ms.empty() ? 0.0 : latencies_ms.back(), latencies_ms.size());
  std::printf("  beside a hand-in: p50 %.2f  p99 %.2f  (%zu answers)\n",
              pct_of(beside_hand_in_ms, 0.50), pct_of(beside_hand_in_ms, 0.99),
              beside_hand_in_ms.size());
  std::printf("  no hand-in in flight: p50 %.2f  p99 %.2f  (%zu answers)\n", pct_of(alone_ms, 0.50),
              pct_of(alone_ms, 0.99), alone_ms.size());
  if (!alone_ms.empty() && !beside_hand_in_ms.empty())
    std::printf("  beside / no hand-in, p50: %.2fx (bound 2x)\n",
                pct_of(beside_hand_in_ms, 0.50) / std::max(1e-9, pct_of(alone_ms, 0.50)));
  std::printf("failed starts %d, failed answers %d, answers stored %lld of %d\n",
              failed_starts.load(), failed_answers.load(), static_cast<long long>(stored),
              takers * answers);
  std::printf("hand-ins scored %d, already finished %d, attempts finished %lld, follow-up runs %d\n",
              scored.load(), already.load(), static_cast<long long>(finished), follow_ups.load());
  std::printf("writer holds by place: count, waited p50/p99 ms, held p50/p99/max ms, most statements\n");
  for (auto& [place, h] : holds) {
    std::sort(h.held_ms.begin(), h.held_ms.end());
    std::printf("  %-34s %6zu  %7.2f %7.2f  %7.3f %7.3f %7.2f  %3llu\n", place.c_str(),
                h.held_ms.size(), pct_of(h.waited_ms, 0.50), pct_of(h.waited_ms, 0.99),
                pct_of(h.held_ms, 0.50), pct_of(h.held_ms, 0.99),
                h.held_ms.empty() ? 0.0 : h.held_ms.back(),
                static_cast<unsigned long long>(h.most_statements));
  }
  // Inside the server: an answer is beside a hand-in when its time there
  // overlaps a hand-in's (read to answered).
  {
    using P = korvana::http::RequestPhases;
    std::vector<std::pair<P::Time, P::Time>> spans;
    for (const P& f : finish_phases) spans.emplace_back(f.read, f.answered);
    std::sort(spans.begin(), spans.end());
    // The latest end among spans starting at or before each start.
    std::vector<P::Time> reach(spans.size());
    for (size_t i = 0; i < spans.size(); ++i)
      reach[i] = i == 0 ? spans[i].second : std::max(reach[i - 1], spans[i].second);
    auto overlaps = [&](const P& a) {
      auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(a.answered, a.answered));
      if (it == spans.begin()) return false;
      return reach[static_cast<size_t>(it - spans.begin()) - 1] >= a.read;
    };
    struct Cols {
      std::vector<double> wait, route, cpu, runnable, turn, answer, total;
    };
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto add = [&](Cols& c, const P& p) {
      c.wait.push_back(ms(p.started - p.read));
      c.route.push_back(ms(p.handled - p.started));
      c.cpu.push_back(ms(p.cpu));
      c.runnable.push_back(ms(p.runnable));
      c.turn.push_back(ms(p.waited_on_others));
      c.answer.push_back(ms(p.answered - p.handled));
      c.total.push_back(ms(p.answered - p.read));
    };
    Cols beside, apart, hand_ins;
    for (const P& a : answer_phases) add(overlaps(a) ? beside : apart, a);
    for (const P& f : finish_phases) add(hand_ins, f);
    std::printf("inside the server, ms p50/p99: wait for a thread, handler (on CPU, waiting for a CPU, "
                "for the writers' turn), to the socket, total\n");
    auto row = [&](const char* name, Cols& c) {
      std::printf("  %-16s %5zu  %6.2f %6.2f  %7.2f %7.2f (%5.2f %5.2f, %5.2f %6.2f, %6.2f %6.2f)  "
                  "%5.2f %5.2f  %7.2f %7.2f\n",
                  name, c.total.size(), pct_of(c.wait, 0.5), pct_of(c.wait, 0.99),
                  pct_of(c.route, 0.5), pct_of(c.route, 0.99), pct_of(c.cpu, 0.5),
                  pct_of(c.cpu, 0.99), pct_of(c.runnable, 0.5), pct_of(c.runnable, 0.99),
                  pct_of(c.turn, 0.5), pct_of(c.turn, 0.99),
                  pct_of(c.answer, 0.5), pct_of(c.answer, 0.99), pct_of(c.total, 0.5),
                  pct_of(c.total, 0.99));
    };
    row("answers beside", beside);
    row("answers apart", apart);
    row("hand-ins", hand_ins);
  }
  fs::remove_all(dir);
  const bool ok = failed_starts == 0 && failed_answers == 0 && stored == takers * answers &&
                  scored == takers && follow_ups == takers;
  return ok ? 0 : 1;
}
