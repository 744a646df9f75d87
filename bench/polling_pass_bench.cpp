// The polling pass's own work per candidate, on the chat-page fixture with
// 200 conversations in headless chromium: pacing sleeps at zero, the server
// snapshot from a loopback fake, the texts the LLM would write scripted.
// One pass; the time of each candidate runs from taking its list row to the
// end of its decision (the next row's start, or the pass's end). Counters:
// median and p99 per candidate (ms); the same outside the page's own time
// (per candidate, the wall time of its raw page evaluations: the scripts'
// in-page waits, the page's work and the round trip); the mean time of each
// traced step; the driver's counts (raw evaluations per candidate, sockets
// opened and reused, full list scans run and answered from the last one).
//
//   out/bench/polling_pass_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "bench/bench_size.hpp"
#include "src/browser/cdp/page/browser.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/site_pipeline/polling_pass.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/site_pipeline/chat_page_agent.hpp"
#include "tests/support/chromium_harness.hpp"
#include "tests/support/fake_http_server.hpp"

namespace {

namespace fs = std::filesystem;
namespace sp = korvana::site_pipeline;
using korvana::Json;
using Clock = std::chrono::steady_clock;

// 200 conversations (5 in the smoke run).
int bench_conversations() {
  // Worked out on the first call and kept, so the rows built from it and any later caller agree on
  // one size.
  static const int n = korvana::bench::bench_size(200, 5);
  return n;
}

// Hands the pass the one ChatPageAgent the benchmark built. Both wrappers keep only a reference,
// so the agent must outlive them, and destroying them leaves the page open.
class PassBenchScope : public sp::ScopePage {
 public:
  explicit PassBenchScope(sp::test::ChatPageAgent& a) : a_(a) {}
  korvana::browser::BrowserAgent& agent() override { return a_; }
  Json last_fetch_meta() const override { return a_.last_fetch_meta(); }

 private:
  sp::test::ChatPageAgent& a_;
};
class PassBenchBrowser : public sp::OwnerBrowser {
 public:
  explicit PassBenchBrowser(sp::test::ChatPageAgent& a) : a_(a) {}
  std::unique_ptr<sp::ScopePage> scope_page() override { return std::make_unique<PassBenchScope>(a_); }

 private:
  sp::test::ChatPageAgent& a_;
};

// Reads the whole fixture into a string. A file that cannot be opened gives an empty string, which
// then fails at the SETUP replacement in the benchmark.
std::string pass_bench_fixture() {
  std::ifstream in(fs::path(KORVANA_SOURCE_ROOT) / "tests/browser/fixtures/chat_page.html");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every tenth conversation is new (greeting and resume request); the rest
// wait for the resume.
Json pass_bench_rows() {
  Json waiting = Json::array({{{"role", "self"}, {"text", "您好，看到您的经历很匹配"}},
                              {{"role", "system"}, {"text", "简历请求已发送"}}});
  Json rows = Json::array();
  // i % 10 == 1 picks 1, 11, ... 191, so 20 of 200 rows start with an empty conversation, and only
  // the first of 5 in the smoke run. Ids run from 5001.
  for (int i = 1; i <= bench_conversations(); ++i) {
    rows.push_back({{"id", std::to_string(5000 + i)},
                    {"name", "候选人" + std::to_string(i)},
                    {"job", "销售"},
                    {"msg", "你好"},
                    {"detail", "候选人" + std::to_string(i) + " 28岁 5年销售经验 期望：上海·销售"},
                    {"conversation", i % 10 == 1 ? Json::array() : waiting}});
  }
  return rows;
}

// Nearest-rank percentile: the result is a measured value, never an interpolated one. The vector
// is taken by value because sorting must not disturb the caller's candidate order. With 200
// values, p = 0.5 gives index 100 and p = 0.99 gives 197.51, cut to 197. An empty list gives 0.
double pass_bench_pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_PollingPassPerCandidate(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("korvana_pass_bench_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  korvana::testing::FakeHttpServer site, server;
  // The paths must be set before the config reload and the first storage::db() call below, so that
  // the run works on its own temporary database.
  korvana::env::set("USER_DATA_ROOT", dir.string());
  korvana::env::set("DB_PATH", (dir / "bench.db").string());
  korvana::env::set("DRY_RUN", "false");
  korvana::env::set("BOSS_WEB_ORIGIN", site.base_url());
  korvana::env::set("SYNC_SERVER_URL", server.base_url());
  korvana::env::set("AGENT_TOKEN", "agt_bench");
  korvana::env::set("BOSS_SCOPE_MAX_PER_ROUND", "0");
  // Both limits are 1000 against 200 conversations, which leaves room for the whole list in one
  // pass.
  korvana::env::set("DAILY_SEND_MESSAGE_LIMIT", "1000");
  korvana::env::set("DAILY_REQUEST_RESUME_LIMIT", "1000");
  korvana::config::reload_for_tests();
  korvana::domains::hr::register_hr_tables();
  korvana::storage::db().transaction(
      [](korvana::storage::Connection& c) { korvana::storage::create_all(c); });
  Json rows = pass_bench_rows();
  // The stored status has to agree with the page: rows whose conversation already shows the resume
  // request are marked resume_requested, and the new ones get no interaction.
  for (const auto& r : rows)
    if (!r["conversation"].empty())
      korvana::domains::hr::repo::update_interaction(r["id"].get<std::string>(),
                                                     {{"status", "resume_requested"}});
  // An empty items object means the server reports no state for any candidate, so the snapshot
  // costs a round trip and adds nothing to the decisions.
  server.on("POST", "/api/sync/candidate-state-batch",
            korvana::testing::FakeAnswer::json({{"ok", true}, {"items", Json::object()}}));

  std::string html = pass_bench_fixture();
  Json unread = Json::array();
  for (const auto& r : rows) unread.push_back(r["id"]);
  Json setup{{"rows", rows}, {"jobs", {"全部职位", "销售"}}, {"job", "全部职位"}, {"unread", unread}};
  html.replace(html.find("/*SETUP*/"), 9, "window.SETUP = " + korvana::dump_http(setup) + ";");
  site.on("GET", "/web/chat/index", korvana::testing::FakeAnswer::text(html, 200, "text/html; charset=utf-8"));
  // A lambda rather than one value, so that each call starts a fresh 20 seconds instead of sharing
  // a single deadline.
  auto limit = [] { return korvana::core::Deadline::after(std::chrono::seconds(20)); };
  auto browser = korvana::browser::cdp::Browser::connect(korvana::testing::Chromium::shared().endpoint(), limit());
  auto page = browser.new_page("about:blank", limit());
  page.set_default_timeout(std::chrono::seconds(10));
  page.go_to(site.base_url() + "/web/chat/index", limit(), korvana::core::CancelToken::none(),
             korvana::browser::cdp::LoadState::kDomContentLoaded);

  // The pacer's sleep function does nothing. The options below hold its address, so it must live
  // as long as the chat page.
  korvana::browser::Pacer pacer{5, [](std::chrono::milliseconds, const korvana::core::CancelToken&) {}};
  korvana::browser::chat::ChatPageOptions o;
  o.cdp_url = korvana::testing::Chromium::shared().endpoint();
  o.pacer = &pacer;
  // Answers by list name; a name not tested here gets the greeting word.
  o.keywords = {[](const std::string& name) -> std::vector<std::string> {
    if (name == "rejection_keywords") return {"很遗憾"};
    if (name == "invite_interview_keywords") return {"面试邀请"};
    if (name == "screening_keywords") return {"请简单回复"};
    return {"您好"};
  }};
  korvana::browser::chat::ChatPage chat(page, o);
  sp::test::ChatPageAgent agent(chat);

  // These two vectors grow together: entry i of each belongs to the same candidate, one holding
  // its start time and the other the page time accumulated up to then.
  std::vector<Clock::time_point> starts;
  std::vector<double> page_ms_at;
  // Per traced action: the summed duration and the number of traces.
  std::map<std::string, std::pair<double, int>> steps;
  sp::PollServices ps = sp::default_poll_services();
  ps.open_browser = [&](int64_t, const std::optional<Json>&) -> std::unique_ptr<sp::OwnerBrowser> {
    return std::make_unique<PassBenchBrowser>(agent);
  };
  ps.active_account = [](int64_t) { return std::nullopt; };
  ps.should_stop = [] { return false; };
  ps.ack_stop = [] {};
  ps.pause_info = [] { return std::nullopt; };
  ps.in_active_hours = [] { return true; };
  // The progress callback doubles as the stopwatch. The exact action text marks the moment a list
  // row is taken, so if the pass words it differently, no start is recorded and the per-candidate
  // counters read 0. raw_eval_ms is a running total, hence the sample at each start; the loop
  // below takes differences.
  ps.update_progress = [&](const Json& p) {
    if (p.is_object() && p.value("action", "") == "定位候选人中") {
      starts.push_back(Clock::now());
      page_ms_at.push_back(chat.stats().raw_eval_ms);
    }
  };
  ps.sleep = [](double) {};
  ps.sleep_between = [](double, double) {};
  ps.natural_pause_delay = [] {};
  ps.pass.push_event = [](std::string_view, Json) {};
  ps.pass.push_alert = [](std::string_view, std::string_view, std::string_view, std::string_view) {};
  // A trace without duration_ms adds 0 but still counts, which lowers the mean of its step.
  ps.pass.trace = [&](const Json& t) {
    auto& s = steps[t.value("action", "?")];
    s.first += t.value("duration_ms", 0.0);
    s.second += 1;
  };
  // A reference into ps, so the assignments through h change the services handed to the pass.
  auto& h = ps.decision.handlers;
  h.gates.pause = [](double, double) {};
  h.greeting = [](std::string_view, std::string_view, const Json&) {
    return std::string("您好，我们在招销售，您考虑吗？");
  };
  h.prompt_version = [] { return std::string("bench"); };
  h.mirror = nullptr;
  ps.decision.skill_mode_selects = [](std::optional<int64_t>) { return false; };
  ps.decision.resolve_job = nullptr;

  // The counters are assigned, not added, so a further iteration would overwrite them, while steps
  // would go on accumulating.
  for (auto _ : state) {
    starts.clear();
    page_ms_at.clear();
    auto stats0 = chat.stats();
    auto t0 = Clock::now();
    // The target title equals the job of every row, so the job choice leaves no fixture row out.
    sp::job_boss_poll({.force = true,
                       .target_jobs = std::vector<Json>{{{"title", "销售"}}},
                       .include_read = true},
                      ps);
    auto end = Clock::now();
    auto stats1 = chat.stats();
    std::vector<double> per, page_part, outside;
    // Each candidate ends where the next begins, and the last at the end of the pass. Starts at
    // 100 and 130 ms with an end at 170 give 30 and 40. If the page totals read 10, 22 and finally
    // 40, the page parts are 12 and 18, leaving 18 and 22 outside.
    for (size_t i = 0; i < starts.size(); ++i) {
      auto next = i + 1 < starts.size() ? starts[i + 1] : end;
      double next_page = i + 1 < starts.size() ? page_ms_at[i + 1] : stats1.raw_eval_ms;
      per.push_back(std::chrono::duration<double, std::milli>(next - starts[i]).count());
      page_part.push_back(next_page - page_ms_at[i]);
      outside.push_back(per.back() - page_part.back());
    }
    // At least 1, so that a pass without candidates does not divide by zero.
    double n = std::max<double>(1, static_cast<double>(per.size()));
    // Each median is taken over its own sorted list, so the page and outside medians need not add
    // up to median_ms.
    state.counters["page_median_ms"] = pass_bench_pct(page_part, 0.5);
    state.counters["outside_median_ms"] = pass_bench_pct(outside, 0.5);
    state.counters["outside_p99_ms"] = pass_bench_pct(outside, 0.99);
    // The first snapshot precedes the pass, so evaluations made before the first candidate are
    // spread over this figure too.
    state.counters["evals_per_cand"] = static_cast<double>(stats1.raw_evals - stats0.raw_evals) / n;
    state.counters["sockets_opened"] = static_cast<double>(stats1.raw_opened - stats0.raw_opened);
    state.counters["sockets_reused"] = static_cast<double>(stats1.raw_reused - stats0.raw_reused);
    state.counters["full_scans"] = static_cast<double>(stats1.full_scans - stats0.full_scans);
    state.counters["candidates"] = static_cast<double>(per.size());
    state.counters["median_ms"] = pass_bench_pct(per, 0.5);
    state.counters["p99_ms"] = pass_bench_pct(per, 0.99);
    // Time from the start of the pass to the first candidate, which no per-candidate figure
    // includes.
    state.counters["list_ms"] =
        starts.empty() ? 0 : std::chrono::duration<double, std::milli>(starts.front() - t0).count();
  }
  for (const auto& [step, s] : steps)
    state.counters["step_" + step + "_ms"] = s.second ? s.first / s.second : 0;
  page.close(limit());
  // Connections are dropped before the directory holding the database file is removed.
  korvana::storage::reset_connections_for_tests();
  fs::remove_all(dir);
}
// Wall time, because chromium works in another process whose CPU time would not show here.
BENCHMARK(BM_PollingPassPerCandidate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
