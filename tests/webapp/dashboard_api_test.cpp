/*
 * Drives the dashboard and metrics routes over a real HTTP server and checks what each viewer may
 * see and what the service indicators work out to. Each test seeds rows and traces straight into
 * storage, then asks the routes as a viewer whose identity travels in a request header, so one
 * server can answer as many users in turn. The expected counts follow from the seeded owner, team
 * and company of each candidate, so changing a seed means recounting them. The indicator test
 * calls the computation directly instead, with a log file it writes itself.
 */
#include "webapp/routers/dashboard_api.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/services/action_trace.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "webapp/routers/metrics_api.hpp"
#include "tests/webapp/test_identity.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace hr = domains::hr;

// The identity as the request header carries it. The role and company come from here, not from a
// users row: the super_admin viewer 9 is used without any test here inserting a row for it.
Json dash_viewer(int64_t id, const std::string& role, const std::string& company) {
  return {{"user_id", id}, {"role", role}, {"email", ""}, {"company_id", company}};
}

// Mounts only the two routers under test on an app of its own, so nothing else of the web
// application takes part in an answer.
class DashboardApiTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // One plain hr user per company, without a team. Tests that need leaders, administrators or
    // more hr users add their own under ids from 11 up.
    for (auto [id, company] : std::vector<std::pair<int, const char*>>{{1, "coA"}, {2, "coB"}}) {
      storage::insert(
          storage::users_table(),
          {{"id", id}, {"company_id", company}, {"password_hash", "x"}, {"role", "hr"}});
      storage::insert(storage::company_products_table(),
                      {{"company_id", company}, {"product", "hr"}, {"status", "active"}});
      storage::insert(
          storage::user_product_roles_table(),
          {{"company_id", company}, {"user_id", id}, {"product", "hr"}, {"role", "hr"}});
    }
    // The identity step and both routers are in place before the server starts taking requests.
    app_.use(test_identity::from_header());
    app_.mount(dashboard_router());
    app_.mount(metrics_router());
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The server goes down before the base fixture takes its storage away, so no request can still
    // be running against it.
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // A null viewer sends no identity header at all, which is how the tests get the 401 answers.
  core::HttpResponse get(const std::string& path, const Json& viewer) {
    core::HttpRequest req;
    req.url = server_->base_url() + path;
    if (!viewer.is_null()) req.headers.emplace_back("X-Test-User", dump_http(viewer));
    return core::http_request(req);
  }
  // A body that is not JSON comes back as null rather than throwing, so the failure shows at the
  // expectation that reads a field from it.
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  // A step of the candidate `name` (data id "<tenant>-<name>", owned by
  // `owner`).
  void trace(const std::string& tenant, const std::string& action, const std::string& name,
             int64_t owner) {
    const std::string data_id = tenant + "-" + name;
    // The candidate row is made on the first step only. Two steps of 甲 in coA therefore share the
    // row "coA-甲" and count as two traces of one candidate.
    if (!domains::hr::repo::get_candidate(data_id, tenant))
      seed(hr::candidates_table(), {{"data_id", data_id},
                                    {"tenant_id", tenant},
                                    {"name", name},
                                    {"owner_user_id", owner}});
    // The record itself has no company field; the scope standing while it is written is what
    // places it in `tenant`.
    context::TenantScope scope(tenant);
    Json rec = {{"source", "scheduler"},
                {"action", action},
                {"candidate_name", name},
                {"candidate_data_id", data_id},
                {"duration_ms", 100},
                {"success", true}};
    hr::trace::write_trace(rec);
  }

  // Declared before the server that is built on it, so it is destroyed after it.
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(DashboardApiTest, EachCompanySeesItsOwnTraces) {
  trace("coA", "open_candidate", "甲", 1);
  trace("coA", "send_message", "甲", 1);
  trace("coB", "open_candidate", "乙", 2);
  Json a = body(get("/api/dashboard/summary", dash_viewer(1, "hr", "coA")));
  // Two steps were written for 甲 and none of coB's may be added: 2 traces, 1 candidate. The 24
  // hours are the window used when the request names none.
  EXPECT_EQ(a["trace_count"], 2);
  EXPECT_EQ(a["candidate_count"], 1);
  EXPECT_EQ(a["hours"], 24);
  Json timings = body(get("/api/dashboard/timings?hours=2", dash_viewer(2, "hr", "coB")));
  EXPECT_EQ(timings["total_traces"], 1);
  EXPECT_EQ(timings["rows"][0]["action_cn"], "打开候选人对话");
  // A super_admin sees across companies, even from coX, which has no rows: 甲 of coA and 乙 of coB
  // make two.
  Json all = body(get("/api/dashboard/candidates", dash_viewer(9, "super_admin", "coX")));
  // The path ends in 乙, percent-encoded as UTF-8; the one below it ends in 甲.
  EXPECT_EQ(all["candidates"].size(), 2u);
  // Another company's candidate has no timeline here.
  auto other = body(get("/api/dashboard/candidate/%E4%B9%99", dash_viewer(1, "hr", "coA")));
  EXPECT_EQ(other["step_count"], 0);
  auto own = body(get("/api/dashboard/candidate/%E7%94%B2", dash_viewer(1, "hr", "coA")));
  EXPECT_EQ(own["step_count"], 2);

  EXPECT_EQ(get("/api/dashboard/summary", nullptr).status, 401);
  EXPECT_EQ(get("/api/dashboard/summary?hours=999999", dash_viewer(1, "hr", "coA")).status, 422);
  Json live = body(get("/api/dashboard/live", dash_viewer(1, "hr", "coA")));
  EXPECT_TRUE(live.contains("current"));
  EXPECT_EQ(live["scheduler"]["scheduler_running"], false);
  EXPECT_TRUE(live.contains("queue"));
}

// Who sees which candidate's traces: an hr user their own candidates, a
// leader their team's, an administrator the company's, and nobody another
// company's. The seeded traces name candidates by data id, two candidates
// share the name 甲, one record names a candidate without an id and one
// names none.
TEST_F(DashboardApiTest, EveryRouteShowsOnlyTheCandidatesInTheViewersOwnSight) {
  struct User {
    int64_t id;
    const char* company;
    const char* role;
    int64_t team;  // 0: none
  };
  // User 12 and leader 13 share team 22, while 11 is alone in team 21, so the leader's sight can
  // be told from that of both hr users.
  for (const User& u : {User{11, "coA", "hr", 21}, User{12, "coA", "hr", 22},
                        User{13, "coA", "hr_leader", 22}, User{14, "coA", "company_admin", 0},
                        User{15, "coB", "company_admin", 0}}) {
    test_identity::insert_product_user(u.id, u.company, u.role, u.team);
  }
  struct Cand {
    const char* data_id;
    const char* tenant;
    const char* name;
    int64_t owner, team;
  };
  // Each row separates one rule. a-3 belongs to user 99, whom no other viewer here shares a team
  // with, so only the administrator sees it. a-4 is owned by 12 but has no team, so the leader of
  // team 22 must not see it although its owner is in that team.
  for (const Cand& c : {Cand{"a-1", "coA", "甲", 11, 21}, Cand{"a-2", "coA", "乙", 12, 22},
                        Cand{"a-3", "coA", "丙", 99, 0}, Cand{"a-4", "coA", "甲", 12, 0},
                        Cand{"b-1", "coB", "戊", 15, 0}})
    seed(hr::candidates_table(), {{"data_id", c.data_id},
                                  {"tenant_id", c.tenant},
                                  {"name", c.name},
                                  {"owner_user_id", c.owner},
                                  {"team_id", c.team ? Json(c.team) : Json()}});
  // Unlike the fixture's trace(), this makes no candidate row, so a record can carry an empty id,
  // an id without a row, or another company's id.
  auto step = [](const std::string& tenant, const std::string& name, const std::string& data_id,
                 bool ok) {
    context::TenantScope scope(tenant);
    Json rec = {{"source", "scheduler"},  {"action", "open_candidate"},
                {"candidate_name", name}, {"candidate_data_id", data_id},
                {"duration_ms", 100},     {"success", ok}};
    hr::trace::write_trace(rec);
  };
  step("coA", "甲", "a-1", true);
  step("coA", "甲", "a-1", false);
  step("coA", "乙", "a-2", true);
  step("coA", "丙", "a-3", true);
  step("coA", "甲", "a-4", true);
  step("coA", "丁", "", true);      // a name without its id
  step("coA", "庚", "a-9", true);   // an id no candidate row holds
  step("coA", "", "", true);        // no candidate: a step of the pass itself
  step("coB", "戊", "b-1", true);
  step("coB", "己", "a-1", true);   // company B's trace under company A's key

  struct Sight {
    const char* who;
    Json viewer;
    std::map<std::string, int> steps;  // name -> steps seen
    int fails;
    int traces;  // every record seen, those naming no candidate included
  };
  // `traces` is the sum of `steps` plus the pass's own step, which coA alone has. For hr A that is
  // 2 + 1 = 3, for the administrator 3 + 1 + 1 + 1 + 1 + 1 = 8, and for company B 2 + 0 = 2. The
  // one failure is the second step of a-1, so only viewers of a-1 count it.
  const Sight sights[] = {
      {"hr A", dash_viewer(11, "hr", "coA"), {{"甲", 2}}, 1, 3},
      {"hr B", dash_viewer(12, "hr", "coA"), {{"甲", 1}, {"乙", 1}}, 0, 3},
      {"leader of B's team", dash_viewer(13, "hr_leader", "coA"), {{"乙", 1}}, 0, 2},
      {"administrator",
       dash_viewer(14, "company_admin", "coA"),
       {{"甲", 3}, {"乙", 1}, {"丙", 1}, {"丁", 1}, {"庚", 1}},
       1,
       8},
      {"another company's administrator",
       dash_viewer(15, "company_admin", "coB"),
       {{"戊", 1}, {"己", 1}},
       0,
       2},
  };
  const std::vector<std::string> every = {"甲", "乙", "丙", "丁", "戊", "己", "庚", "无此人"};
  for (const Sight& s : sights) {
    SCOPED_TRACE(s.who);
    Json list = body(get("/api/dashboard/candidates?hours=2", s.viewer));
    std::map<std::string, int> listed;
    // Candidates are listed by name: for the administrator a-1 with 2 steps and a-4 with 1 must
    // arrive as a single 甲 with 3. Two separate entries would overwrite each other here and fail
    // the comparison.
    for (const Json& c : list["candidates"]) listed[json_str(c, "candidate_name")] = c["step_count"];
    EXPECT_EQ(listed, s.steps);

    Json summary = body(get("/api/dashboard/summary", s.viewer));
    // Names are counted, not ids, and the nameless step adds nothing: the administrator gets 5
    // although 甲 stands for two candidates.
    EXPECT_EQ(summary["candidate_count"], s.steps.size());
    EXPECT_EQ(summary["trace_count"], s.traces);
    EXPECT_EQ(summary["fail_count"], s.fails);
    Json timings = body(get("/api/dashboard/timings", s.viewer));
    EXPECT_EQ(timings["total_traces"], s.traces);
    // Every step seeded has the same action, so the timings form one row and its failures equal
    // the total.
    ASSERT_EQ(timings["rows"].size(), 1u);
    EXPECT_EQ(timings["rows"][0]["fail_count"], s.fails);

    // A name out of sight answers as a name nobody has.
    const Json unknown = body(get("/api/dashboard/candidate/" + core::url_encode("无此人"), s.viewer));
    for (const std::string& name : every) {
      Json line = body(get("/api/dashboard/candidate/" + core::url_encode(name), s.viewer));
      auto it = s.steps.find(name);
      EXPECT_EQ(line["step_count"], it == s.steps.end() ? 0 : it->second) << name;
      if (it == s.steps.end()) {
        // The answer repeats the name asked for, so that field is levelled first. The rest must
        // then match exactly, or the answer would reveal that a hidden candidate exists.
        line["candidate_name"] = unknown["candidate_name"];
        EXPECT_EQ(line, unknown) << name;
      }
    }
  }

  // The live panel names the candidate being worked only to those who see it.
  hr::pipeline::live::begin_candidate(1, "乙", "a-2", std::nullopt);
  struct Live {
    Json viewer;
    const char* name;
  };
  // a-2 belongs to user 12 in team 22, so 12, its leader, coA's administrator and the super_admin
  // get the name. For the others both name and id must be empty strings.
  for (const Live& l : {Live{dash_viewer(11, "hr", "coA"), ""}, Live{dash_viewer(12, "hr", "coA"), "乙"},
                        Live{dash_viewer(13, "hr_leader", "coA"), "乙"},
                        Live{dash_viewer(14, "company_admin", "coA"), "乙"},
                        Live{dash_viewer(15, "company_admin", "coB"), ""},
                        Live{dash_viewer(9, "super_admin", "coX"), "乙"}}) {
    Json live = body(get("/api/dashboard/live", l.viewer));
    EXPECT_EQ(live["current"]["candidate_name"], l.name) << l.viewer.dump();
    EXPECT_EQ(live["current"]["candidate_data_id"], *l.name ? "a-2" : "") << l.viewer.dump();
  }
  // The live state belongs to the process, not to the fixture, so it would otherwise still name 乙
  // in later tests.
  hr::pipeline::live::reset_for_tests();

  // Sight is read at each request: a candidate handed to a colleague leaves
  // the old owner's dashboard and joins the new one's.
  storage::update(hr::candidates_table(), {{"owner_user_id", 12}},
                  storage::Where().eq("data_id", "a-1").eq("tenant_id", "coA"));
  // No cache is cleared between the update and this request. User 11 owned only a-1, so no
  // candidate is left.
  Json a = body(get("/api/dashboard/summary", dash_viewer(11, "hr", "coA")));
  EXPECT_EQ(a["candidate_count"], 0);
  EXPECT_EQ(a["trace_count"], 1);  // the pass's own step
  Json b = body(get("/api/dashboard/candidate/" + core::url_encode("甲"), dash_viewer(12, "hr", "coA")));
  // The two steps of a-1 join the one of a-4, all under the name 甲.
  EXPECT_EQ(b["step_count"], 3);
}

// Sight is asked for in batches: a day of 1,200 candidates of one hr user
// among a colleague's is counted whole.
TEST_F(DashboardApiTest, SightHoldsAcrossMoreCandidatesThanOneBatchOfKeys) {
  test_identity::insert_product_user(11, "coA", "hr");
  context::TenantScope scope("coA");
  for (int i = 0; i < 1200; ++i) {
    const std::string id = "k-" + std::to_string(i);
    // Every third candidate goes to user 1: 400 of the 1,200, which leaves 800 for user 11.
    // Interleaving the owners puts both in any longer run of keys, so a lost or repeated batch
    // would change both counts.
    seed(hr::candidates_table(), {{"data_id", id},
                                  {"tenant_id", "coA"},
                                  {"name", "候选人" + std::to_string(i)},
                                  {"owner_user_id", i % 3 == 0 ? 1 : 11}});
    Json rec = {{"action", "open_candidate"},
                {"candidate_name", "候选人" + std::to_string(i)},
                {"candidate_data_id", id},
                {"duration_ms", 1}};
    hr::trace::write_trace(rec);
  }
  EXPECT_EQ(body(get("/api/dashboard/summary", dash_viewer(11, "hr", "coA")))["candidate_count"], 800);
  EXPECT_EQ(body(get("/api/dashboard/summary", dash_viewer(1, "hr", "coA")))["candidate_count"], 400);
}

TEST_F(DashboardApiTest, MetricsPanelGuardAndWindow) {
  EXPECT_EQ(get("/api/sprint15/metrics", dash_viewer(1, "company_admin", "coA")).status, 403);
  EXPECT_EQ(get("/api/sprint15/metrics", nullptr).status, 401);
  auto sa = dash_viewer(9, "super_admin", "coA");
  // 0 and 31 days are both refused, not clamped to the nearest allowed window.
  EXPECT_EQ(get("/api/sprint15/metrics?days=0", sa).status, 422);
  EXPECT_EQ(get("/api/sprint15/metrics?days=31", sa).status, 422);
  auto r = get("/api/sprint15/metrics?days=7", sa);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["window_days"], 7);
  EXPECT_EQ(body(r)["items"].size(), 8u);
}

TEST_F(DashboardApiTest, IndicatorsOverSeededRows) {
  // m1: 35 transitions in 7 days = 5 a day (pass); the last day alone holds 6.
  for (int i = 0; i < 35; ++i)
    seed(hr::events_table(),
         {{"tenant_id", "coA"},
          {"event_type", "stage_transitioned"},
          {"created_at", core::to_stored_text(now() - std::chrono::hours(i * 4) - 1min)}});
  // m5/m6: five process-now actions with start latency 10, 20, 30, 200, 300 s.
  int k = 0;
  // The middle value is 30 while the mean would be 112, so the expected 30.0 tells a median from
  // an average. Completion comes 400 s after the claim in each row, so the duration is 400
  // whatever the latency.
  for (int latency : {10, 20, 30, 200, 300}) {
    const core::Timestamp req = now() - std::chrono::hours(1) + std::chrono::seconds(k++);
    seed(hr::pending_action_table(),
         {{"tenant_id", "coA"},
          {"data_id", "c"},
          {"action_type", "process_one_candidate"},
          {"priority", 0},
          {"status", "done"},
          {"requested_at", core::to_stored_text(req)},
          {"claimed_at", core::to_stored_text(req + std::chrono::seconds(latency))},
          {"completed_at", core::to_stored_text(req + std::chrono::seconds(latency + 400))}});
  }
  seed(hr::boss_accounts_table(), {{"tenant_id", "coA"},
                                   {"owner_user_id", 1},
                                   {"phone", "1"},
                                   {"is_active", true},
                                   {"status", "ok"}});
  const auto log = iso_->data_root() / "webapp.log";
  // Three startup banners among other lines: the first is the initial start, so 3 lines mean 2
  // restarts.
  std::ofstream(log) << "x\n║  AI Korvana - 本机后台进程  ║\n..\n║  AI Korvana - 本机后台进程  ║\n"
                        "║  AI Korvana - 本机后台进程  ║\n";

  Json week = compute_sla_metrics(7, log);
  Json m = week["items"];
  EXPECT_EQ(m["m1_stage_transitioned"]["value"], 5.0);
  EXPECT_EQ(m["m1_stage_transitioned"]["count"], 35);
  EXPECT_EQ(m["m1_stage_transitioned"]["grade"], "pass");
  // The five finished process-now actions above do not count here, so there is no rate to give:
  // null and "na", not 0.
  EXPECT_EQ(m["m4_dispatch_success"]["value"], nullptr);  // nothing from the dispatchers settled
  EXPECT_EQ(m["m4_dispatch_success"]["grade"], "na");
  EXPECT_EQ(m["m5_dispatch_latency"]["value"], 30.0);
  EXPECT_EQ(m["m5_dispatch_latency"]["samples"], 5);
  EXPECT_EQ(m["m5_dispatch_latency"]["grade"], "pass");
  EXPECT_EQ(m["m6_dispatch_duration"]["value"], 400.0);
  EXPECT_EQ(m["m6_dispatch_duration"]["grade"], "fail");
  EXPECT_EQ(m["m7_boss_cookie"]["value"], 1.0);
  EXPECT_EQ(m["m7_boss_cookie"]["grade"], "pass");
  EXPECT_EQ(m["m8_webapp_restart"]["value"], 2);
  EXPECT_EQ(m["m8_webapp_restart"]["grade"], "fail");
  EXPECT_EQ(m["m8_webapp_restart"]["startup_lines"], 3);
  // A log that does not exist grades the restarts "na" instead of failing the whole computation.
  // m2, with nothing seeded for it, is 0.0 and fails, unlike m4, which has no value without data.
  Json day = compute_sla_metrics(1, iso_->data_root() / "missing.log")["items"];
  EXPECT_EQ(day["m1_stage_transitioned"]["value"], 6.0);
  EXPECT_EQ(day["m2_ai_decision"]["value"], 0.0);
  EXPECT_EQ(day["m2_ai_decision"]["grade"], "fail");
  EXPECT_EQ(day["m8_webapp_restart"]["grade"], "na");

  // Dispatcher actions settle the success rate.
  for (auto [status, n] :
       std::vector<std::pair<const char*, int>>{{"done", 4}, {"failed", 1}, {"pending", 3}})
    for (int i = 0; i < n; ++i)
      seed(hr::pending_action_table(), {{"tenant_id", "coA"},
                                        {"data_id", "p"},
                                        {"action_type", "x"},
                                        {"priority", 50},
                                        {"status", status},
                                        {"requested_at", core::to_stored_text(now() - 1h)}});
  // 4 done of 4 + 1 settled is 0.8. The 3 pending actions are left out, and so are the five
  // process-now ones, which would have made it 9 of 10.
  Json m4 = compute_sla_metrics(1, log)["items"]["m4_dispatch_success"];
  EXPECT_EQ(m4["value"], 0.8);
  EXPECT_EQ(m4["settled_total"], 5);
  EXPECT_EQ(m4["grade"], "pass");

  // The second number matters too: with the first at 4, raising it from 0 to 3 lifts the verdict
  // from "fail" to "partial".
  EXPECT_EQ(sla_verdict(6, 0), "pass");
  EXPECT_EQ(sla_verdict(4, 3), "partial");
  EXPECT_EQ(sla_verdict(4, 0), "fail");
}

}  // namespace
}  // namespace korvana::webapp
