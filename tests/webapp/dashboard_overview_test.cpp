/*
 * Drives the dashboard overview, the work-pool monitor and the running-action banner over real
 * HTTP and checks the JSON they return. For each test the fixture prepares storage, mounts the
 * routes behind an identity middleware and starts a server. The test then seeds rows straight into
 * the tables and sends requests as a chosen user, whose identity travels in a header. Expected
 * ages and counts follow from the seeded rows, so changing a default in a seeding helper changes
 * what the tests expect.
 */
#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "webapp/routers/dashboard_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace repo = domains::hr::repo;
using Fields = std::vector<std::pair<std::string, Json>>;

// Takes the current user from a JSON header, or null when that does not parse. The tenant scope is
// a local object, so it stays in force while next runs the handler and ends once the response is
// returned.
http::Middleware overview_test_identity() {
  return [](http::Request& req, const http::Next& next) {
    req.context().current_user = parse_json_or(req.header("X-Test-User"), nullptr);
    req.context().current_company_id = "coA";
    context::TenantScope scope("coA");
    return next(req);
  };
}

class OverviewTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    // User 3 is stored as screener and the others as hr. A request header can still claim hr for
    // user 3, which lets a test tell the stored role from the claimed one.
    for (int64_t id : {1, 2, 3, 5}) {
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"password_hash", "x"},
                                               {"phone", "1370000000" + std::to_string(id)}});
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", "coA"},
                       {"user_id", id},
                       {"product", "hr"},
                       {"role", id == 3 ? "screener" : "hr"}});
    }
    // User 3 may read candidates but not interviews.
    storage::insert(storage::role_permissions_table(), {{"company_id", "coA"},
                                                        {"product", "hr"},
                                                        {"role", "screener"},
                                                        {"feature", "candidate"},
                                                        {"action", "read"}});
    repo::upsert_job_sync({{"id", 1}, {"title", "在招"}, {"is_active", true}}, "coA");
    repo::upsert_job_sync({{"id", 2}, {"title", "下线"}, {"is_active", false}}, "coA");
    // Routes are registered before the routers are moved into the app, and the server starts once
    // everything is mounted.
    http::Router dash(kDashboardPrefix);
    register_dashboard_work_queue_routes(dash);
    register_dashboard_overview_routes(dash);
    http::Router api("/api");
    register_work_pool_routes(api);
    app_.use(overview_test_identity());
    app_.mount(std::move(dash));
    app_.mount(std::move(api));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The server goes first, so that requests are not being served while the base class takes
  // storage down.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // Passing 0 for as leaves the identity header out, which makes the call anonymous. The role goes
  // into the header alone and does not alter the stored roles.
  core::HttpResponse call(const std::string& method, const std::string& path, int64_t as,
                          const std::string& role = "hr") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + path;
    if (as != 0) {
      req.headers.emplace_back(
          "X-Test-User",
          dump_http({{"user_id", as}, {"role", role}, {"email", ""}, {"company_id", "coA"}}));
    }
    return core::http_request(req);
  }
  // A status other than 200 is recorded but does not stop the test, because ASSERT_EQ cannot be
  // used in a function that returns a value.
  Json get(const std::string& path, int64_t as = 1) {
    auto r = call("GET", path, as);
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return parse_json_or(r.body, nullptr);
  }
  std::string stored(std::chrono::seconds ago) { return core::to_stored_text(now() - ago); }
  // Seeds a candidate on job 1 with its interaction row. Entries of inter are assigned after the
  // defaults and replace them: a status of awaiting_hr overrides evaluated, while updated_at stays
  // 600 seconds ago.
  void candidate(const std::string& id, const Fields& inter, int64_t owner = 1) {
    seed(domains::hr::candidates_table(), {{"tenant_id", "coA"},
                                           {"data_id", id},
                                           {"name", "人" + id},
                                           {"job_id", 1},
                                           {"owner_user_id", owner}});
    Json row = {{"tenant_id", "coA"}, {"data_id", id}, {"job_id", 1}, {"status", "evaluated"},
                {"updated_at", stored(600s)}};
    for (const auto& [k, v] : inter) row[k] = v;
    seed(domains::hr::interactions_table(), row);
  }
  void record(const std::string& id, const std::string& status) {
    seed(domains::hr::interview_record_table(),
         {{"tenant_id", "coA"}, {"data_id", id}, {"round", 1}, {"status", status}});
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(OverviewTest, UrgentTasksPerCategoryAndFinalDecisionContext) {
  for (int i = 0; i < 20; ++i) {
    const std::string id = "d" + std::to_string(i);
    candidate(id, {});
    record(id, "exam_done");
  }
  for (int i = 0; i < 3; ++i) candidate("x" + std::to_string(i), {{"status", "awaiting_hr"}});
  Json out = get("/api/dashboard/overview-v2");
  // Of the 20 decisions 15 are listed, followed by the 3 exceptions, which makes 18. Index 14 is
  // thus the last decision and 15 the first exception, while the totals still count all 20.
  ASSERT_EQ(out["urgent_tasks"].size(), 18u);
  EXPECT_EQ(out["urgent_tasks"][14]["category"], "decision");
  EXPECT_EQ(out["urgent_tasks"][15]["kind"], "awaiting_hr");
  // The default age of 600 seconds makes 10 minutes.
  EXPECT_EQ(out["urgent_tasks"][0]["since_minutes"], 10);
  EXPECT_EQ(out["totals"]["decision"], 20);
  EXPECT_EQ(out["totals"]["exception"], 3);
  EXPECT_FALSE(out.contains("status"));
}

TEST_F(OverviewTest, FinalDecisionContextFromStage3) {
  // The analysis is stored as JSON text inside the row. A complete one gives an urgent task whose
  // text carries the recommendation and the score; a degraded one gives a warning.
  candidate("f", {{"stage3_analysis_json",
                   dump_stored({{"status", "complete"}, {"final_recommendation", "yes"},
                                {"final_score", 82}})},
                  {"updated_at", stored(1s)}});
  record("f", "completed");
  candidate("g", {{"stage3_analysis_json", dump_stored(Json::object({{"status", "degraded"}}))},
                  {"updated_at", stored(1s)}});
  record("g", "completed");
  // Keyed by candidate, so the checks do not depend on the order of the list.
  std::map<std::string, Json> tasks;
  // The response needs a name: looping directly over a member of the temporary that get returns
  // could leave the range referring to a destroyed object.
  const Json out = get("/api/dashboard/overview-v2");
  for (const Json& t : out["urgent_tasks"]) {
    tasks[t["candidate_data_id"]] = t;
  }
  EXPECT_EQ(tasks["f"]["context_text"],
            "面试 + AI 综合分析已完成，AI 建议「推荐」 · 82分，请做最终决定（录用 / 拒绝 / 待定）");
  EXPECT_EQ(tasks["f"]["level"], "urgent");
  EXPECT_EQ(tasks["g"]["level"], "warning");
  EXPECT_EQ(tasks["g"]["stage3_status"], "degraded");
}

TEST_F(OverviewTest, DegradesWithoutInterviewPermissionAndListsDialogues) {
  candidate("c1", {}, 3);
  candidate("c2", {}, 3);
  // One dialogue is still open and the other has ended; the single communication expected below is
  // the open one.
  for (const auto& [data_id, status] :
       {std::pair{"c1", "time_proposed"}, std::pair{"c2", "ended_completed"}}) {
    seed(domains::hr::auto_invite_sessions_table(),
         {{"tenant_id", "coA"},
          {"data_id", data_id},
          {"job_id", 1},
          {"status", status},
          {"transcript", dump_stored(Json::array({{{"role", "candidate"}, {"text", "好的"}}}))}});
  }
  // The header claims hr, but the stored screener role lacks interview read. The answer is still
  // 200, with reduced content and the missing permission named.
  auto r = call("GET", "/api/dashboard/overview-v2", 3, "hr");
  ASSERT_EQ(r.status, 200) << r.body;
  Json out = parse_json_or(r.body, nullptr);
  EXPECT_EQ(out["status"], "degraded");
  EXPECT_EQ(out["missing_permissions"], Json({"interview:read"}));
  EXPECT_EQ(out["degrade_reason"], "当前角色缺少：interview:read");
  // Withheld interview data comes back as an empty array, not a missing key, and the funnel keeps
  // its 13 entries.
  EXPECT_EQ(out["upcoming_sessions"], Json::array());
  EXPECT_EQ(out["funnel"].size(), 13u);
  ASSERT_EQ(out["communications"].size(), 1u);
  EXPECT_EQ(out["communications"][0]["status_label"], "等候选人确认时间");
  EXPECT_EQ(out["communications"][0]["status_color"], "warning");
  EXPECT_EQ(out["communications"][0]["last_message_text"], "好的");
  EXPECT_EQ(out["communications"][0]["mode"], "quick");
  EXPECT_EQ(call("GET", "/api/dashboard/overview-v2", 0, "").status, 401);
}

TEST_F(OverviewTest, PoolMonitorCountsVisibleRowsOfActiveJobs) {
  // The owner is stored on the candidate and not on the pool row, so both rows are needed to test
  // visibility.
  auto pool = [&](const std::string& id, int64_t job, const Fields& fields, int64_t owner = 1) {
    seed(domains::hr::candidates_table(),
         {{"tenant_id", "coA"}, {"data_id", id}, {"owner_user_id", owner}});
    Json row = {{"tenant_id", "coA"}, {"data_id", id}, {"job_id", job}, {"candidate_name", id}};
    for (const auto& [k, v] : fields) row[k] = v;
    seed(domains::hr::candidate_work_pool_table(), row);
  };
  // Rows a, b and c are on the active job and owned by the caller. The row off sits on the
  // inactive job and theirs belongs to user 2, so both are left out and the total is 3.
  pool("a", 1, {{"current_stage", "evaluated"}, {"priority_tier", "P1"}, {"priority_score", 80.26},
                {"next_action", "invite"}, {"hr_intent", "interested"}});
  pool("b", 1, {{"current_stage", "greeted"}, {"blocked_reason", "awaiting_hr"},
                {"blocked_at", stored(90s)}, {"next_action", "none"}});
  pool("c", 1, {{"current_stage", "closed"}, {"closed_at", stored(1800s)}});
  pool("off", 2, {{"current_stage", "evaluated"}});
  pool("theirs", 1, {{"current_stage", "evaluated"}}, 2);
  Json m = get("/api/work-pool/dashboard");
  EXPECT_EQ(m["total"], 3);
  // Row c is closed, so it counts in total and by_stage but not in active or by_tier. Row b has no
  // tier and is filed under "-".
  EXPECT_EQ(m["active"], 2);
  EXPECT_EQ(m["by_stage"], Json({{"evaluated", 1}, {"greeted", 1}, {"closed", 1}}));
  EXPECT_EQ(m["by_tier"], Json({{"P1", 1}, {"-", 1}}));
  EXPECT_EQ(m["throughput"], Json({{"closed_last_1h", 1}, {"closed_last_24h", 1}}));
  ASSERT_EQ(m["blocked"].size(), 1u);
  // 90 seconds are reported as 1.5 minutes, and the score 80.26 below is rounded to 80.3.
  EXPECT_EQ(m["blocked"][0]["since_minutes"], 1.5);
  ASSERT_EQ(m["top_priority"].size(), 1u);
  EXPECT_EQ(m["top_priority"][0]["score"], 80.3);
  EXPECT_EQ(m["top_priority"][0]["job_title"], "在招");
  ASSERT_EQ(m["by_job"].size(), 1u);
  EXPECT_EQ(m["by_job"][0]["total"], 3);
  // Asking for the inactive job by id does not bring its row back.
  EXPECT_EQ(get("/api/work-pool/dashboard?job_id=2")["total"], 0);

  auto refused = call("POST", "/api/work-pool/backfill", 1);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse_json_or(refused.body, nullptr)["detail"], "需要 admin 权限");
}

TEST_F(OverviewTest, ActivityBannerShowsTheRunningAction) {
  EXPECT_TRUE(get("/api/dashboard/active-rpa")["active"].is_null());
  // An action that finished 90 seconds ago must leave the banner empty.
  seed(domains::hr::pending_action_table(), {{"tenant_id", "coA"},
                                             {"data_id", "c9"},
                                             {"action_type", "send_greeting"},
                                             {"status", "done"},
                                             {"completed_at", stored(90s)}});
  EXPECT_TRUE(get("/api/dashboard/active-rpa")["active"].is_null());
  // This action covers two jobs instead of one candidate. The scope becomes the first title plus
  // the count, and a batch text stands in for the candidate's name.
  seed(domains::hr::pending_action_table(),
       {{"tenant_id", "coA"},
        {"data_id", "batch:1,2"},
        {"action_type", "process_candidates"},
        {"status", "running"},
        {"claimed_at", stored(5s)},
        {"payload_json", Json({{"job_titles", {"在招", "下线"}}})}});
  Json a = get("/api/dashboard/active-rpa")["active"];
  EXPECT_EQ(a["scope"], "在招 等 2 岗位");
  EXPECT_EQ(a["candidate_name"], "批量处理中 (2 岗位)");
  EXPECT_EQ(a["current_node_idx"], 4);
  EXPECT_EQ(a["status"], "running");
}

}  // namespace
}  // namespace korvana::webapp
