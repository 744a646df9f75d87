// The HR API's candidate cards, progress records and feedback routes against
// the real route table on loopback.
#include "webapp/routers/hr_api.hpp"

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/http/http.hpp"
#include "tests/exam/exam_fixture.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;
namespace progress = domains::hr::ops_progress;

// One HTTP answer reduced to what the tests compare; body is null when the response text does not
// parse as JSON.
struct HrReply {
  int status = 0;
  Json body;
};

class HrApiTest : public ExamDbTest {
 protected:
  void SetUp() override {
    ExamDbTest::SetUp();
    // "X-Test-User" is "<user id>:<role>[:<tenant>]".
    app_.use([](http::Request& req, const http::Next& next) {
      // A request without the header passes through with no current user set. A header that is
      // present must start with a number and a colon, because the id goes through std::stoll.
      const std::string who = req.header("X-Test-User");
      if (!who.empty()) {
        const auto first = who.find(':');
        const auto second = who.find(':', first + 1);
        const std::string role = who.substr(first + 1, second - first - 1);
        // With "9:super_admin:c2" the colons are at 1 and 13, giving role "super_admin" and tenant
        // "c2". With "2:hr" the second find returns npos, the oversized length makes substr stop
        // at the end of the string, and the tenant falls back to kExamTenant.
        const std::string tenant =
            second == std::string::npos ? kExamTenant : who.substr(second + 1);
        Json v = viewer(std::stoll(who.substr(0, first)), role);
        v["company_id"] = tenant;
        req.context().current_user = v;
        req.context().current_company_id = tenant;
      }
      // The scope must outlive the handler, so next runs inside the return statement while the
      // scope is still open.
      context::TenantScope scope(req.context().current_company_id);
      return next(req);
    });
    app_.mount(hr_api_router());
  }
  void TearDown() override {
    // The server goes before the base fixture is torn down, so no route is being served while the
    // test's surroundings are dismantled.
    server_.reset();
    ExamDbTest::TearDown();
  }

  HrReply call(const std::string& method, const std::string& target, const std::string& who,
               const Json& body = nullptr) {
    // The server starts with the first call and is reused by later ones, so a test that only uses
    // the progress functions never opens a port.
    if (!server_) {
      server_ = std::make_unique<http::Server>(app_);
      server_->start();
    }
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    req.headers.emplace_back("X-Test-User", who);
    // A null body means no body and no Content-Type header, which is how the GET calls use it; a
    // literal JSON null therefore cannot be sent through this helper.
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }

  // A candidate with a profile of `job` extracted `minute` minutes past 02:00.
  static void add_profiled(const std::string& data_id, int64_t job, int minute, Json radar,
                           std::optional<int64_t> owner, std::optional<int64_t> team,
                           std::optional<double> ai_score = std::nullopt, int tags = 0) {
    Json cand = {{"name", "site_" + data_id}};
    // An absent owner or team is left out of the candidate instead of being written as null.
    if (owner) cand["owner_user_id"] = *owner;
    if (team) cand["team_id"] = *team;
    add_candidate(data_id, cand);
    Json tag_list = Json::array();
    for (int i = 0; i < tags; ++i) tag_list.push_back("t" + std::to_string(i));
    storage::insert(domains::hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant},
                     {"data_id", data_id},
                     {"job_id", job},
                     {"signals_json", Json{{"radar_data", radar}}},
                     {"tags", tag_list},
                     {"summary", "s"},
                     {"extracted_at", core::to_stored_text(
                                          core::make_timestamp(2026, 12, 14, 2, minute, 0))}});
    // Without a score no interaction row is written at all, which is different from a row with a
    // low score.
    if (ai_score)
      storage::insert(domains::hr::interactions_table(),
                      {{"tenant_id", kExamTenant}, {"data_id", data_id}, {"ai_score", *ai_score}});
  }
  // The labels double as slots, and nothing forces both vectors to the same length, so a test can
  // pass fewer scores than labels.
  static Json radar(std::vector<std::string> labels, std::vector<int> scores) {
    return {{"slots", labels}, {"labels", labels}, {"scores", scores}};
  }
  // Keeps the page order, so comparing the result checks sorting as well as filtering.
  static std::vector<std::string> ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& item : page["items"]) out.push_back(item["data_id"]);
    return out;
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(HrApiTest, ProgressRecordsFollowTheirRun) {
  const std::string key = "test_task";
  progress::clear(key);
  EXPECT_EQ(progress::status(key), (Json{{"status", "unknown"}, {"task", key}}));
  progress::start(key, 10, "note");
  progress::step(key, 3, "甲");
  // A step without an item name moves the counter but keeps the last name, so "甲" is still
  // reported below.
  progress::step(key, 7);
  clock_->advance(std::chrono::milliseconds(2349));
  Json s = progress::status(key);
  EXPECT_EQ(s["current_item"], "甲");
  EXPECT_EQ(s["elapsed"], 2.3);
  // try_start refuses while the record is running; after done it succeeds, as the later call with
  // a total of 0 shows.
  EXPECT_FALSE(progress::try_start(key, 5));
  progress::done(key, {{"n", 1}});
  // Time passing after done must not count: elapsed stays at 2.3, while current jumps from the
  // last step, 7, to the total of 10.
  clock_->advance(std::chrono::seconds(30));
  s = progress::status(key);
  EXPECT_EQ(s["status"], "done");
  EXPECT_EQ(s["current"], 10);
  EXPECT_EQ(s["elapsed"], 2.3);
  EXPECT_EQ(s["result"], (Json{{"n", 1}}));
  EXPECT_TRUE(progress::try_start(key, 0));
  progress::done(key);
  EXPECT_EQ(progress::status(key)["current"], 0);
  progress::start(key, 4);
  progress::fail(key, "boom");
  EXPECT_EQ(progress::status(key)["error"], "boom");
  EXPECT_FALSE(progress::is_running(key));
  progress::clear(key);
  // A step on a cleared key must not bring the record back.
  progress::step(key, 1);
  EXPECT_EQ(progress::status(key)["status"], "unknown");
}

// Rescore records are stored under "rescore:<tenant>", but the route takes and returns the bare
// name "rescore" and picks the record from the caller's tenant. That is why the c2 viewer gets
// "unknown" while the exam tenant's run exists. The sync_now key has no tenant part, and hr is
// refused it.
TEST_F(HrApiTest, ProgressRouteKeepsRescoreRecordsPerTenant) {
  add_user(2, "hr");
  progress::start("rescore:" + kExamTenant, 3, "mine");
  progress::start("sync_now", 1, "sync");
  const HrReply own = call("GET", "/api/ops/progress?task=rescore", "2:hr");
  EXPECT_EQ(own.body["note"], "mine");
  EXPECT_EQ(own.body["task"], "rescore");
  const HrReply other = call("GET", "/api/ops/progress?task=rescore", "9:super_admin:c2");
  EXPECT_EQ(other.body, (Json{{"status", "unknown"}, {"task", "rescore"}}));
  EXPECT_EQ(call("GET", "/api/ops/progress?task=sync_now", "2:hr").status, 403);
  EXPECT_EQ(call("GET", "/api/ops/progress?task=sync_now", "9:super_admin").body["note"], "sync");
  EXPECT_EQ(call("GET", "/api/ops/progress", "9:super_admin").status, 422);
  progress::clear("rescore:" + kExamTenant);
  progress::clear("sync_now");
}

TEST_F(HrApiTest, ProfileListAppliesVisibilityActiveJobsAndSort) {
  // Users 2 and 3 share team 10, while user 4 leads no team and must see nothing, not even
  // candidate c, which has no team either.
  add_user(2, "hr", 10);
  add_user(3, "hr_leader", 10);
  add_user(4, "hr_leader");
  add_user(7, "admin");
  const int64_t job = add_job("后端");
  const int64_t closed = add_job("旧岗");
  storage::update(domains::hr::jobs_table(), {{"is_active", false}},
                  storage::Where().eq("id", closed));
  const std::vector<std::string> labels = {"经验", "技能", "稳定", "沟通", "学历", "岗位匹配"};
  // Job fit: truncated ai_score; 0.4 falls back to the 岗位匹配 score, then to the average.
  add_profiled("a", job, 1, radar({"x", "y"}, {70, 75}), 2, 10, 72.9, 12);  // fit 72, avg 72
  // The score 0.4 truncates to 0 and counts as missing, so fit is 90, while the average is 390 / 6
  // = 65. This puts b first by fit and last by average.
  add_profiled("b", job, 2, radar(labels, {60, 60, 60, 60, 60, 90}), 5, 10, 0.4);  // fit 90
  // The average 73.5 becomes 74, whereas 72.5 for a and f becomes 72, so halves go to the even
  // number here.
  add_profiled("c", job, 3, radar({"x", "y"}, {70, 77}), 2, std::nullopt);  // fit 74 = avg
  add_profiled("d", job, 4, radar(labels, {70, 70, 70, 70, 70}), 5, 11);  // short scores: fit 70
  add_profiled("e", closed, 5, radar({"x"}, {99}), 2, 10);                 // inactive job
  add_profiled("f", job, 6, radar({"x", "y"}, {70, 75}), 2, 10, 72.0);     // ties a, newer

  struct Case {
    std::string query, who;
    std::vector<std::string> ids;
  };
  // An hr user sees candidates they own whatever the team, and a leader sees those of their team
  // whoever owns them. Equal scores put the newer profile first, hence f before a.
  for (const Case& c : {
           Case{"", "1:super_admin", {"b", "c", "f", "a", "d"}},
           Case{"?sort=weird", "7:admin", {"b", "c", "f", "a", "d"}},
           Case{"?sort=avg", "7:admin", {"c", "f", "a", "d", "b"}},
           Case{"?sort=recent&limit=3", "7:admin", {"f", "d", "c"}},
           Case{"", "2:hr", {"c", "f", "a"}},
           Case{"", "3:hr_leader", {"b", "f", "a"}},
           Case{"", "4:hr_leader", {}},
           Case{"?job_id=" + std::to_string(closed), "1:super_admin", {}},
           Case{"?job_id=0&limit=0", "1:super_admin", {}},
       }) {
    SCOPED_TRACE(c.query + " as " + c.who);
    const HrReply r = call("GET", "/api/profiles/list" + c.query, c.who);
    // Stops the test on an error status, since the checks below need a body with items.
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ids(r.body), c.ids);
    // The count is the length of the returned page: with limit=3 it is 3, although five profiles
    // qualify.
    EXPECT_EQ(r.body["count"], c.ids.size());
  }
  const HrReply weird = call("GET", "/api/profiles/list?sort=weird", "7:admin");
  EXPECT_EQ(weird.body["sort"], "weird");
  // An unknown sort value is echoed back but orders by fit, so index 3 is a, whose 12 tags are cut
  // to 8.
  const Json& first = weird.body["items"][3];
  EXPECT_EQ(first["data_id"], "a");
  EXPECT_EQ(first["tags"].size(), 8u);
  EXPECT_EQ(first["job_title"], "后端");
  EXPECT_EQ(first["name"], "site_a");
  EXPECT_EQ(first["extracted_at"], "2026-12-14T02:01:00");
  // Index 1 is c, which has no interaction row to take a decision from.
  EXPECT_EQ(weird.body["items"][1]["hr_final_decision"], nullptr);
  EXPECT_EQ(call("GET", "/api/profiles/list?limit=-1", "7:admin").status, 422);
  EXPECT_EQ(call("GET", "/api/profiles/list", "8:intern").status, 403);

  const HrReply jobs = call("GET", "/api/profiles/jobs", "2:hr");
  // The profiled number ignores ownership: user 2 can list only three of these five candidates.
  // The closed job is left out.
  EXPECT_EQ(jobs.body, (Json{{"jobs", {{{"id", job}, {"title", "后端"}, {"profiled", 5}}}}}));
}

TEST_F(HrApiTest, FeedbackKeepsOneRowAndTheLastAnswer) {
  add_user(2, "hr");
  add_user(1, "admin");
  add_user(5, "admin");
  add_profiled("a", add_job("后端"), 1, radar({"x"}, {80}), 2, std::nullopt, 81.5);
  // Removing the owner makes the candidate unassigned, and an hr user may not act on it. Its
  // interaction row exists, so the 403 can only come from the permission check.
  storage::update(domains::hr::candidates_table(), {{"owner_user_id", nullptr}},
                  storage::Where().eq("data_id", "a"));
  // Owned by user 2 but without an interaction, so this request gets past permission and fails
  // with the 404.
  add_candidate("own", {{"owner_user_id", 2}});
  struct Case {
    std::string target, who;
    int status;
    std::string detail;
  };
  for (const Case& c : {
           Case{"/api/candidates/zz/hr-feedback", "2:hr", 404, "候选人 zz 不存在"},
           Case{"/api/candidates/a/hr-feedback", "2:hr", 403, "你没有权限操作该候选人"},
           Case{"/api/candidates/own/hr-feedback", "2:hr", 404, "候选人 own 没有 interaction"},
       }) {
    SCOPED_TRACE(c.target);
    const HrReply r = call("POST", c.target, c.who, {{"agree", true}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  EXPECT_EQ(call("GET", "/api/candidates/a/hr-feedback", "1:admin").body["feedback"], nullptr);
  ASSERT_EQ(call("POST", "/api/candidates/a/hr-feedback", "1:admin", {{"agree", true}}).status, 200);
  // A different admin answers for the same candidate; this replaces the first answer, leaving one
  // row per candidate and not one per user.
  const HrReply second = call("POST", "/api/candidates/a/hr-feedback", "5:admin",
                              {{"agree", false}, {"correction_text", "偏高"}});
  EXPECT_EQ(second.body, (Json{{"ok", true}, {"data_id", "a"}, {"agree", false}}));
  EXPECT_EQ(storage::count(domains::hr::hr_feedback_table()), 1);
  const Json fb = call("GET", "/api/candidates/a/hr-feedback", "1:admin").body["feedback"];
  EXPECT_EQ(fb["agree"], false);
  EXPECT_EQ(fb["correction_text"], "偏高");
  // The snapshot keeps the fraction of the score, unlike the fit value in the profile list.
  EXPECT_EQ(fb["ai_score_snapshot"], 81.5);
  // The unfiltered select is unambiguous because the table was just shown to hold one row, now
  // credited to the last person who answered.
  EXPECT_EQ(storage::select_one(domains::hr::hr_feedback_table())->at("hr_user_id"), 5);
}

}  // namespace
}  // namespace korvana::webapp
