/*
 * Exercises two switches, full-auto mode and active greeting, through a live server and checks who
 * may set them and for which jobs. The fixture seeds jobs that differ in owner and tenant, so that
 * the filters and refusals have jobs to act on. Callers are identified by a header, and background
 * work is replaced by a counter. Within a test the requests build on each other: later
 * expectations rest on settings saved by earlier calls, so their order matters.
 */
#include <gtest/gtest.h>

#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/routers/dashboard_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace repo = domains::hr::repo;

class DashboardSwitchTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    // All three users are stored as hr; user 5 acts as administrator through the role that call
    // puts in the header.
    for (int64_t id : {1, 2, 5}) {
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"password_hash", "x"},
                                               {"phone", "1370000000" + std::to_string(id)}});
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", "coA"}, {"user_id", id}, {"product", "hr"}, {"role", "hr"}});
    }
    for (int64_t id : {2, 3, 5, 7}) {
      // Jobs 3, 5 and 7 are user 1's; job 2 has no owner.
      repo::upsert_job_sync({{"id", id}, {"title", "岗位" + std::to_string(id)},
                             {"owner_user_id", id == 2 ? Json() : Json(1)}},
                            "coA");
    }
    repo::upsert_job_sync({{"id", 8}, {"title", "二号的岗位"}, {"owner_user_id", 2}}, "coA");
    // Names owner 1 but lives in coB, so a check on the owner alone would let it through.
    repo::upsert_job_sync({{"id", 9}, {"title", "别家"}, {"owner_user_id", 1}}, "coB");
    DashboardSwitchDeps deps;
    // Counts the work handed over without running it, so a test can see whether a resync was
    // requested.
    deps.spawn = [this](std::function<void()>) { ++resyncs_; };
    http::Router router(kDashboardPrefix);
    register_dashboard_switch_routes(router, deps);
    app_.use(test_identity::from_header());
    app_.mount(std::move(router));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // The path is relative to the dashboard prefix. A null body sends neither content nor content
  // type, as the GET calls here do.
  core::HttpResponse call(const std::string& method, const std::string& path, const Json& body,
                          int64_t as) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + kDashboardPrefix + path;
    req.headers.emplace_back("X-Test-User",
                             dump_http({{"user_id", as},
                                        {"role", as == 5 ? "company_admin" : "hr"},
                                        {"email", ""},
                                        {"company_id", "coA"}}));
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }

  int resyncs_ = 0;
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(DashboardSwitchTest, FullAutoModeRowsAndThreshold) {
  auto first = body(call("GET", "/auto-mode", nullptr, 1));
  EXPECT_EQ(first["enabled"], false);
  EXPECT_TRUE(first["rule_id"].is_null());
  EXPECT_EQ(first["min_ai_score"], 75);  // the tenant's fallback threshold

  // Only whole ids of the caller's own jobs of this tenant are kept.
  auto set = call("POST", "/auto-mode",
                  {{"enabled", true}, {"job_ids", {3, "7", "x", 2.5, -1, 8, 9, 2}}}, 1);
  ASSERT_EQ(set.status, 200) << set.body;
  // 3 is kept and the string "7" is read as 7. "x", 2.5 and -1 are not usable ids, 8 belongs to
  // user 2, 9 to another tenant, and 2 has no owner.
  EXPECT_EQ(body(set)["job_ids"], Json({3, 7}));
  // With no score in the request 70 is saved, not the 75 read before. This first save requests no
  // resync.
  EXPECT_EQ(body(set)["min_ai_score"], 70);
  EXPECT_EQ(body(set)["msg"], "已启用端到端全自动：每 15 分钟抓 BOSS 候选人 + 实时邀约已画像高分候选人");
  EXPECT_EQ(resyncs_, 0);
  EXPECT_EQ(repo::get_invite_score_threshold(std::nullopt, "coA"), 70);
  auto read = body(call("GET", "/auto-mode", nullptr, 1));
  EXPECT_EQ(read["enabled"], true);
  EXPECT_EQ(read["job_ids"], Json({3, 7}));
  EXPECT_EQ(read["_detail"], Json({{"invite_enabled", true}, {"process_enabled", true}}));

  call("POST", "/auto-mode", {{"enabled", true}, {"job_ids", {3}}, {"min_ai_score", 70}}, 1);
  EXPECT_EQ(resyncs_, 0);  // unchanged score
  // A numeric string is accepted as a score. Going from 70 to 80 requests one resync even though
  // the same call turns the mode off, and turning it off needs no job_ids.
  auto changed = body(call("POST", "/auto-mode", {{"enabled", false}, {"min_ai_score", "80"}}, 1));
  EXPECT_EQ(changed["min_ai_score"], 80);
  EXPECT_EQ(changed["msg"], "全自动模式已暂停（候选人抓取 + 邀约都停）");
  EXPECT_EQ(resyncs_, 1);
  // Three saves by user 1 have reused one row in each table.
  EXPECT_EQ(storage::count(domains::hr::auto_invite_rules_table()), 1);
  EXPECT_EQ(storage::count(domains::hr::auto_process_settings_table()), 1);

  // An administrator may name any job of the tenant; rows stay their own.
  auto admin = body(call("POST", "/auto-mode", {{"enabled", true}, {"job_ids", {8, 9}}}, 5));
  // Job 8 is allowed despite its owner, but 9 drops out because the administrator's reach ends at
  // the tenant.
  EXPECT_EQ(admin["job_ids"], Json({8}));
  EXPECT_NE(admin["rule_id"], changed["rule_id"]);

  struct Case {
    Json body;
    const char* detail;
  };
  // A job list that is not an array is refused, whereas unusable entries inside an array are
  // dropped. When dropping leaves nothing, the answer is the same as for naming no job.
  for (const Case& c : {Case{{{"min_ai_score", "abc"}}, "min_ai_score 必须是数字"},
                        Case{{{"job_ids", "3,7"}}, "job_ids 必须是数组"},
                        // An enable that would scan nothing: no job, or only
                        // jobs the caller may not name.
                        Case{{{"enabled", true}}, "请至少选择一个岗位"},
                        Case{{{"enabled", true}, {"job_ids", Json::array()}}, "请至少选择一个岗位"},
                        Case{{{"enabled", true}, {"job_ids", {8, 9, "x"}}}, "请至少选择一个岗位"}}) {
    auto r = call("POST", "/auto-mode", c.body, 1);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body(r)["detail"], c.detail);
  }
  // The refused requests changed nothing: user 1 still reads the values of the last accepted save.
  EXPECT_EQ(body(call("GET", "/auto-mode", nullptr, 1))["min_ai_score"], 80);
  EXPECT_EQ(body(call("GET", "/auto-mode", nullptr, 1))["enabled"], false);
}

TEST_F(DashboardSwitchTest, OutreachBelongsToTheJobOwner) {
  struct Case {
    const char* label;
    Json body;
    int64_t as;
    int status;
    // Null means that the status alone is checked.
    const char* detail;
  };
  for (const Case& c :
       {Case{"unknown job", {{"job_id", 404}}, 1, 404, "岗位不存在"},
        Case{"job of another tenant", {{"job_id", 9}}, 1, 404, "岗位不存在"},
        Case{"job without owner", {{"job_id", 2}}, 5, 400,
             "该岗位未指定负责 HR（owner_user_id 为空），请先在岗位设置里绑定负责人"},
        Case{"someone else's job", {{"job_id", 3}}, 2, 403,
             "无权操作该岗位的主动外联开关（需为岗位负责人或企业管理员）"},
        Case{"bad job id", {{"job_id", "x"}}, 1, 400, nullptr}}) {
    SCOPED_TRACE(c.label);
    auto r = call("POST", "/active-greeting", c.body, c.as);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(body(r)["detail"], c.detail);
    }
  }
  // The single job_id and the job_ids list are merged, here 5 and 3 into [3, 5].
  auto own = body(call("POST", "/active-greeting", {{"enabled", true}, {"job_id", 5}, {"job_ids", {3}}}, 1));
  EXPECT_EQ(own["job_ids"], Json({3, 5}));
  EXPECT_EQ(own["owner_user_id"], 1);
  EXPECT_EQ(own["msg"], "主动外联已开启");
  // The administrator's change lands in the owner's setting, with the same setting_id, so user 1
  // then reads the switch as off.
  auto by_admin =
      body(call("POST", "/active-greeting", {{"enabled", false}, {"job_id", 3}}, 5));
  EXPECT_EQ(by_admin["owner_user_id"], 1);
  EXPECT_EQ(by_admin["setting_id"], own["setting_id"]);
  EXPECT_EQ(repo::active_greeting_setting(1, "coA"), false);
  auto read = body(call("GET", "/active-greeting?job_id=3", nullptr, 1));
  EXPECT_EQ(read["enabled"], false);
  EXPECT_EQ(read["job_ids"], Json({3}));
  // User 2 has saved nothing, and user 1's setting must not show up here.
  EXPECT_EQ(body(call("GET", "/active-greeting", nullptr, 2))["setting_id"], nullptr);
}

}  // namespace
}  // namespace korvana::webapp
