// The automation switches name only jobs that exist: a job's removal takes
// its id off every owner's full-auto and outreach lists at once, a full-auto
// mode left with no job goes off and tells its owner why, and lists stored
// before (naming jobs removed long ago) are mended the same way once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/switch_jobs.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/routers/dashboard_api.hpp"

namespace korvana::webapp {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;

class AutoModeTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    for (const char* co : {"coA", "coB"}) {
      storage::insert(storage::companies_table(), {{"id", co}, {"name", co}});
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
    }
    test_identity::insert_product_user(1, "coA", "hr");
    test_identity::insert_product_user(2, "coA", "hr");
    test_identity::insert_product_user(7, "coB", "hr");
    for (int64_t id : {3, 5}) {
      repo::upsert_job_sync({{"id", id}, {"title", "岗位" + std::to_string(id)}, {"owner_user_id", 1}},
                            "coA");
    }
    repo::upsert_job_sync({{"id", 8}, {"title", "二号的岗位"}, {"owner_user_id", 2}}, "coA");
    repo::upsert_job_sync({{"id", 9}, {"title", "别家"}, {"owner_user_id", 7}}, "coB");
    http::Router router(kDashboardPrefix);
    DashboardSwitchDeps deps;
    deps.spawn = [](std::function<void()>) {};
    register_dashboard_switch_routes(router, deps);
    app_.use(test_identity::from_header());
    app_.mount(router);
  }

  Json auto_mode(int64_t user, const std::string& company = "coA") {
    http::Request req("GET", std::string(kDashboardPrefix) + "/auto-mode",
                      {{"X-Test-User", dump_http({{"user_id", user},
                                                  {"role", "hr"},
                                                  {"email", ""},
                                                  {"company_id", company}})}});
    const http::Response r = app_.handle(req);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json_or(r.body, nullptr);
  }
  static std::vector<int64_t> ids(const Json& stored) {
    Json list = stored.is_string() ? parse_json_or(stored.get<std::string>(), Json()) : stored;
    std::vector<int64_t> out;
    if (list.is_array())
      for (const Json& id : list) out.push_back(id.get<int64_t>());
    return out;
  }
  // The stored job list of the owner's switch row (rule or setting).
  static std::vector<int64_t> stored_ids(const storage::Table& t, const std::string& tenant,
                                         int64_t owner, std::string_view name) {
    auto row = storage::select_one(t, storage::Where()
                                          .eq("tenant_id", tenant)
                                          .eq("owner_user_id", owner)
                                          .eq("name", std::string(name)));
    return row ? ids((*row)["job_ids"]) : std::vector<int64_t>{99999};
  }

  http::App app_;
};

TEST_F(AutoModeTest, TheStateFollowsItsJobs) {
  repo::set_owner_auto_mode(1, true, "[3]", std::nullopt, "coA");
  repo::set_owner_auto_mode(2, true, "[3, 8]", std::nullopt, "coA");
  repo::set_owner_active_greeting(1, true, "[3, 5]", "coA");
  // Another company's list naming the same number is not coA's job.
  repo::set_owner_auto_mode(7, true, "[9, 3]", std::nullopt, "coB");
  ASSERT_TRUE(auto_mode(1)["enabled"]);
  EXPECT_EQ(auto_mode(1)["jobs"], Json::parse(R"([{"id":3,"title":"岗位3"}])"));

  ASSERT_TRUE(repo::delete_job(3, "coA"));

  struct Expect {
    const char* label;
    int64_t owner;
    bool enabled;
    std::vector<int64_t> job_ids;
    bool noticed;
  };
  for (const Expect& e : {Expect{"its only job gone", 1, false, {}, true},
                          Expect{"one of two gone", 2, true, {8}, false}}) {
    SCOPED_TRACE(e.label);
    const Json state = auto_mode(e.owner);
    EXPECT_EQ(state["enabled"], e.enabled);
    EXPECT_EQ(ids(state["job_ids"]), e.job_ids);
    EXPECT_EQ(state["_detail"]["invite_enabled"], e.enabled);
    EXPECT_EQ(state["jobs"].size(), e.job_ids.size());
    EXPECT_EQ(state["notice"].is_string(), e.noticed) << state["notice"];
    EXPECT_EQ(stored_ids(hr::auto_invite_rules_table(), "coA", e.owner, repo::kAutoModeRuleName),
              e.job_ids);
  }
  EXPECT_EQ(json_str(auto_mode(1), "notice"),
            "岗位「岗位3」已删除，端到端全自动已自动关闭；请重新选择岗位后再启用。");
  // The outreach switch keeps its other job and stays on; the other
  // company's list is untouched.
  EXPECT_EQ(stored_ids(hr::auto_process_settings_table(), "coA", 1, repo::kActiveGreetingRuleName),
            (std::vector<int64_t>{5}));
  EXPECT_TRUE(repo::active_greeting_setting(1, "coA").value_or(false));
  EXPECT_EQ(ids(auto_mode(7, "coB")["job_ids"]), (std::vector<int64_t>{9, 3}));
  EXPECT_TRUE(auto_mode(7, "coB")["enabled"]);
  // Every reader of the mode reads it off.
  EXPECT_EQ(repo::local_auto_mode_job_ids_union("coA").job_ids, (repo::JobIdSet{8}));

  // Turned on again with a job: the note is old news.
  repo::set_owner_auto_mode(1, true, "[5]", std::nullopt, "coA");
  EXPECT_TRUE(auto_mode(1)["notice"].is_null());

  // Lists stored before the removal followed its jobs: job 5 removed behind
  // the switches' back, and a list naming a job no company has.
  storage::remove(hr::jobs_table(), storage::Where().eq("id", 5));
  repo::set_owner_auto_mode(2, true, "[8, 4242]", std::nullopt, "coA");
  const int mended = storage::db().transaction(
      [](storage::Connection& c) { return repo::mend_switch_job_lists(c); });
  EXPECT_GT(mended, 0);
  const Json one = auto_mode(1);
  EXPECT_FALSE(one["enabled"]);
  EXPECT_EQ(json_str(one, "notice"), "所选岗位已删除，端到端全自动已自动关闭；请重新选择岗位后再启用。");
  const Json two = auto_mode(2);
  EXPECT_TRUE(two["enabled"]);
  EXPECT_EQ(ids(two["job_ids"]), (std::vector<int64_t>{8}));
  EXPECT_EQ(ids(auto_mode(7, "coB")["job_ids"]), (std::vector<int64_t>{9}));
  // A second pass finds nothing left to mend.
  EXPECT_EQ(storage::db().transaction(
                [](storage::Connection& c) { return repo::mend_switch_job_lists(c); }),
            0);
}

}  // namespace
}  // namespace korvana::webapp
