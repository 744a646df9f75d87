/*
 * Exercises the job routes end to end: a fixture fills a database with two companies, starts a
 * real HTTP server with both route prefixes mounted, and sends requests whose header names the
 * acting user. Model calls, the sheet sync and background work are replaced by callbacks that
 * record their input or hand back canned text, so a test sets a reply, makes a call, then reads
 * the answer, the recorded values or the stored rows. Publishing and candidate runs end as rows in
 * an action queue, and tests play the desktop client by reporting results for them. Many tests are
 * a chain in which each step relies on what earlier ones stored.
 */
#include "webapp/routers/jobs_api.hpp"

#include <gtest/gtest.h>

#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/services/action_queue.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/events/remote_flags.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
namespace repo = domains::hr::repo;

// Each test gets its own app, server and seeded rows. Both routers are given the same callbacks,
// so the counters and recordings below cover calls under either prefix.
class JobsApiTest : public korvana::testing::RepoTest {
 protected:
  // The base fixture and the tables come first, then the rows, and the server starts last, so no
  // request can arrive before its users and teams exist.
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    for (const char* co : {"coA", "coB"}) {
      storage::insert(storage::companies_table(), {{"id", co}, {"name", co}});
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
    }
    // Users 1 and 2 of coA (2 has no name), 3 of coA inactive, 9 of coB.
    for (const auto& [id, co, name, status] :
         {std::tuple{1, "coA", "王一", "active"}, std::tuple{2, "coA", "", "active"},
          std::tuple{3, "coA", "离职", "disabled"}, std::tuple{9, "coB", "外人", "active"}}) {
      // The id completes the phone number, which keeps the numbers distinct: user 9 gets
      // 13700000009.
      Json row = {{"id", id},
                  {"company_id", co},
                  {"password_hash", "x"},
                  {"status", status},
                  {"phone", "1370000000" + std::to_string(id)}};
      // An empty name is left out of the row, so user 2 has no name value at all instead of an
      // empty string.
      if (std::string(name).size()) row["name"] = name;
      storage::insert(storage::users_table(), row);
      // Every user gets the hr role, the disabled one too, so a refusal of user 3 as owner comes
      // from the status and not from a missing role.
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", co}, {"user_id", id}, {"product", "hr"}, {"role", "hr"}});
    }
    team_a_ = storage::insert(storage::teams_table(), {{"tenant_id", "coA"}, {"name", "一组"}});
    team_b_ = storage::insert(storage::teams_table(), {{"tenant_id", "coB"}, {"name", "外组"}});
    JobsApiDeps deps;
    // The background task is counted and dropped, never run. Tests see that a resync was started
    // without any of its effects.
    deps.spawn = [this](std::function<void()>) { ++resyncs_; };
    // Keeps the job as it was before and after the save. The returned text reaches the client as
    // feishu_msg.
    deps.feishu_sync = [this](const Json& prev, const Json& curr) {
      feishu_calls_.push_back({prev, curr});
      return std::string("飞书ok");
    };
    // Only the first message's content is kept, which is where the tests look for the filled-in
    // prompt.
    deps.ai.chat = [this](const Json& messages, double, int) {
      last_prompt_ = messages[0]["content"];
      return llm_reply_;
    };
    // The reply is empty until a test sets it; the same text serves every grading call.
    deps.ai.grade_chat = [this](const std::string&, const std::string&, int, double) {
      return grade_reply_;
    };
    // Gives the same fields whatever the input, so a test can tell these values from those the
    // rubric step adds.
    deps.ai.parse_jd = [](const Json&) {
      return Json{{"boss_fields", {{"experience", "3-5年"}}}, {"input_quality", "very_sparse"}};
    };
    // The identity step goes in ahead of the routers, since the handlers depend on the user it
    // reads from the header.
    app_.use(test_identity::from_header());
    app_.mount(jobs_router(kJobsPrefix, deps));
    app_.mount(jobs_router(kHrJobsPrefix, deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // Undoes SetUp in reverse: the server is stopped and destroyed before the base fixture is torn
  // down, so no handler outlives what it works on.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // Sends one request as user `as` of company `co`. The two are independent arguments, so a caller
  // acting for coB must pass both 9 and "coB". A null body sends neither content nor a content
  // type, while an empty object is sent as real JSON.
  core::HttpResponse call(const std::string& method, const std::string& path,
                          const Json& body = nullptr, int64_t as = 1,
                          const std::string& prefix = kJobsPrefix, const std::string& co = "coA") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + prefix + path;
    req.headers.emplace_back(
        "X-Test-User",
        dump_http({{"user_id", as}, {"role", "hr"}, {"email", ""}, {"company_id", co}}));
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    return core::http_request(req);
  }
  // An answer that is not JSON becomes null, so a comparison on one of its fields fails as an
  // ordinary mismatch.
  static Json body(const core::HttpResponse& r) { return parse_json_or(r.body, nullptr); }
  // Has every field that publishing asks for, so a test reaches a given refusal by blanking just
  // the fields it is about. The owner is user 1 of coA.
  static Json full_job(const std::string& title) {
    return {{"title", title},   {"description", "职责"}, {"experience", "3-5年"},
            {"education", "本科"}, {"city", "上海"},     {"work_address", "浦东"},
            {"salary_min", 15}, {"salary_max", 20},    {"owner_user_id", 1}};
  }
  // A job of company B, saved by its user 9.
  int64_t save_as_other_company() {
    Json job = full_job("外司岗位");
    // The default owner belongs to coA and would be refused with a 400 when coB saves the job.
    job["owner_user_id"] = 9;
    auto r = call("POST", "", job, 9, kJobsPrefix, "coB");
    EXPECT_EQ(r.status, 200) << r.body;
    return json_int(body(r), "id");
  }
  // Saves as user 1 of coA and returns the id. A job that carries an "id" is updated, one without
  // is created. The status check does not stop the test, so after a failure the returned id means
  // nothing.
  int64_t save(const Json& job) {
    auto r = call("POST", "", job);
    EXPECT_EQ(r.status, 200) << r.body;
    return json_int(body(r), "id");
  }
  // Makes a desktop client of coA look last active `ago` before now, which publishing and
  // candidate runs check. The age is part of the token hash, so calls with different ages add
  // separate rows.
  void client_seen(std::chrono::seconds ago) {
    storage::insert(storage::agent_tokens_table(),
                    {{"company_id", "coA"},
                     {"user_id", 1},
                     {"token_hash", "h" + std::to_string(ago.count())},
                     {"last_seen_at", core::to_stored_text(now() - ago)}});
  }
  // Gives the owner an active recruiting account, without which publishing is refused. The 77 is
  // the value a queued publish reports as boss_account_id.
  void active_account(int64_t owner) {
    seed(domains::hr::boss_accounts_table(), {{"tenant_id", "coA"},
                                              {"owner_user_id", owner},
                                              {"phone", "1380000000" + std::to_string(owner)},
                                              {"is_active", true},
                                              {"server_account_id", 77}});
  }

  int resyncs_ = 0;
  // One pair per sync, previous job first; the previous one is null when the job is new.
  std::vector<std::pair<Json, Json>> feishu_calls_;
  // An empty JSON object by default, so an expansion parses unless a test sets something else.
  std::string llm_reply_ = "{}";
  std::string grade_reply_;
  std::string last_prompt_;
  // Team ids of coA and coB; the second serves as the team a coA job may not use.
  int64_t team_a_ = 0, team_b_ = 0;
  // Declared before the server built on it, so that it is destroyed after the server.
  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// Needs no server, as the parser works on the text alone. An id can come from a query parameter or
// from the last path segment before ".html"; whatever does not qualify gives an empty string, not
// an error.
TEST(JobsPartTimeId, ReadFromUrl) {
  struct Case {
    const char* url;
    const char* id;
  };
  // With two parameters in one address, the jobId value is taken over the nine-character
  // encryptId. Encoded spaces around a value are trimmed. The five-character "short" and a value
  // with "$" in it are not accepted as ids.
  for (const Case& c : {
           Case{"", ""},
           Case{"https://www.zhipin.com/web/chat/job/edit?encryptId=abcdefghij12", "abcdefghij12"},
           Case{"https://x.com/p?encryptId=short1234&jobId=valid_id-123", "valid_id-123"},
           Case{"https://x.com/p?partTimeJobId=%20abcdefghijk%20", "abcdefghijk"},
           Case{"https://www.zhipin.com/job_detail/Abc123XYZ_-9.html?ka=x", "Abc123XYZ_-9"},
           Case{"https://www.zhipin.com/job_detail/short.html", ""},
           Case{"  https://x.com/p?jobId=bad$chars$value  ", ""},
           Case{"not a url", ""},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_part_time_job_id(c.url), c.id);
  }
}

// One job is edited with each address in turn. A refusal must leave the stored address alone, and
// an accepted one is stored in its full form.
TEST_F(JobsApiTest, AJobKeepsOnlyAnAddressOnTheRecruitingSite) {
  Json job = full_job("运营");
  job["boss_job_url"] = "https://www.zhipin.com/job_detail/first.html";
  const int64_t id = save(job);
  struct Case {
    std::string given;
    int status;
    std::string stored;  // after the save ("" with a refusal: the address before it)
  };
  const std::string before = "https://www.zhipin.com/job_detail/first.html";
  // The refused rows each differ from a proper address in one respect: the scheme, the host, a
  // host that merely begins with the right name, a user part, plain http, a port or a space in the
  // path. Of the accepted ones, a bare path gets the site's host put in front, and outer spaces
  // are trimmed while the host keeps its letter case.
  for (const Case& c : {
           Case{"javascript:alert(localStorage.getItem('korvana.access_token'))", 400, before},
           Case{"JavaScript:alert(1)", 400, before},
           Case{" javascript:alert(1)", 400, before},
           Case{"data:text/html,<script>alert(1)</script>", 400, before},
           Case{"https://evil.example/job_detail/1.html", 400, before},
           Case{"//evil.example/x", 400, before},
           Case{"https://www.zhipin.com.evil.example/x", 400, before},
           Case{"https://user@www.zhipin.com/x", 400, before},
           Case{"http://www.zhipin.com/x", 400, before},
           Case{"https://www.zhipin.com:8443/x", 400, before},
           Case{"https://www.zhipin.com/a b", 400, before},
           Case{"/job_detail/2.html", 200, "https://www.zhipin.com/job_detail/2.html"},
           Case{"  https://WWW.ZHIPIN.com/job_detail/3.html  ", 200,
                "https://WWW.ZHIPIN.com/job_detail/3.html"},
           Case{"", 200, ""},
       }) {
    SCOPED_TRACE(c.given);
    Json edited = full_job("运营");
    edited["id"] = id;
    edited["boss_job_url"] = c.given;
    auto r = call("POST", "", edited);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_NE(json_str(body(r), "detail").find("BOSS 岗位链接必须是招聘网站"), std::string::npos);
    }
    // Read from the repository and not from the answer, so a refusal that had still written
    // something would show.
    const Json stored = repo::get_job(id, "coA")->value("boss_job_url", Json());
    // A cleared address may be stored as null or as an empty string; both count as "".
    EXPECT_EQ(stored.is_string() ? stored.get<std::string>() : "", c.status == 200 ? c.stored : before);
    // Puts the first address back after an accepted case, because every refused case compares
    // against it.
    if (c.status == 200) {
      Json back = full_job("运营");
      back["id"] = id;
      back["boss_job_url"] = before;
      save(back);
    }
  }
  // A new job with a foreign address is not made.
  Json fresh = full_job("新岗位");
  fresh["boss_job_url"] = "javascript:alert(1)";
  EXPECT_EQ(call("POST", "", fresh).status, 400);
  // show_all includes closed jobs, so a count of one means the refused job was not stored in any
  // state.
  EXPECT_EQ(body(call("GET", "?show_all=true"))["items"].size(), 1u);
}

// Follows one job through its whole life. The order matters: the list needs both the open and the
// closed job, and the deletion comes last.
TEST_F(JobsApiTest, SaveReadListDuplicateDelete) {
  Json job = full_job("Java 工程师");
  job["keywords"] = {"Java", "Spring"};
  // The save derives boss_part_time_job_id from this address; the job itself does not send one.
  job["boss_job_url"] = "https://www.zhipin.com/p?encryptId=short1234&jobId=valid_id-123";
  job["dynamic_rubric"] = {{"dimensions", {{"skill", {{"name", "技能"}}}}}};
  job["team_id"] = team_a_;
  auto saved = call("POST", "", job);
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json s = body(saved);
  const int64_t id = s["id"];
  EXPECT_EQ(s["feishu_msg"], "飞书ok");
  EXPECT_EQ(s["job"]["boss_part_time_job_id"], "valid_id-123");
  EXPECT_EQ(s["job"]["keywords"], Json({"Java", "Spring"}));
  EXPECT_EQ(s["job"]["dynamic_rubric"]["dimensions"]["skill"]["name"], "技能");
  EXPECT_TRUE(s["job"].contains("supplement_profile"));
  ASSERT_EQ(feishu_calls_.size(), 1u);
  // A new job has no earlier state, so the sync gets null as the previous one.
  EXPECT_TRUE(feishu_calls_[0].first.is_null());

  // Same answer under both prefixes.
  auto one = call("GET", "/" + std::to_string(id));
  // The routers differ only in prefix and share the stored jobs, so an id made under one is
  // readable under the other.
  auto other = call("GET", "/" + std::to_string(id), nullptr, 1, kHrJobsPrefix);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(body(one)["title"], "Java 工程师");
  EXPECT_EQ(body(one), body(other));
  EXPECT_EQ(call("GET", "/999").status, 404);
  EXPECT_EQ(body(call("GET", "/999"))["detail"], "岗位 999 不存在");

  // A pooled resume counts for the open job only.
  seed(domains::hr::interactions_table(), {{"tenant_id", "coA"},
                                           {"data_id", "c1"},
                                           {"status", "resume_pooled"},
                                           {"boss_job_title", " Java 工程师 "}});
  // Has the same title as the open job, so matching the seeded resume by title alone would count
  // it for both. The spaces around the title in that row must not prevent the match.
  Json closed = full_job("Java 工程师");
  closed["is_active"] = false;
  closed["owner_user_id"] = 9;  // another company's user: refused
  EXPECT_EQ(call("POST", "", closed).status, 400);
  // A job may have no owner at all; the list then shows a null owner_name.
  closed["owner_user_id"] = nullptr;
  const int64_t closed_id = save(closed);

  auto list = body(call("GET", "?show_all=true"));
  ASSERT_EQ(list["items"].size(), 2u);
  EXPECT_EQ(list["items"][0]["id"], closed_id);  // newest first
  EXPECT_EQ(list["items"][0]["pooled_resume_count"], 0);
  EXPECT_TRUE(list["items"][0]["owner_name"].is_null());
  // The interaction carries no job id, so this count can only come from the trimmed title.
  EXPECT_EQ(list["items"][1]["pooled_resume_count"], 1);
  EXPECT_EQ(list["items"][1]["owner_name"], "王一");
  EXPECT_TRUE(list["items"][1]["last_publish_task"].is_null());
  EXPECT_EQ(list["items"][1]["has_supplement_profile"], false);
  EXPECT_EQ(body(call("GET", ""))["items"].size(), 1u);  // open jobs only

  // The copy keeps the content but neither the site address nor the site id. Either one marks a
  // job as published, and the copy would otherwise be refused when published.
  auto dup = call("POST", "/" + std::to_string(id) + "/duplicate");
  ASSERT_EQ(dup.status, 200) << dup.body;
  const Json d = body(dup);
  EXPECT_EQ(d["job"]["title"], "Java 工程师 - 副本");
  EXPECT_TRUE(d["job"]["boss_job_url"].is_null());
  EXPECT_TRUE(d["job"]["boss_part_time_job_id"].is_null());
  EXPECT_EQ(d["job"]["keywords"], Json({"Java", "Spring"}));
  // The copy is synced as a new job, with no previous state, and not as a change of its source.
  EXPECT_TRUE(feishu_calls_.back().first.is_null());
  EXPECT_EQ(body(call("POST", "/4242/duplicate"))["detail"], "源岗位 4242 不存在");

  auto del = call("DELETE", "/" + std::to_string(id));
  EXPECT_EQ(body(del)["msg"], "已删除岗位（飞书表保留，可手动删）");
  // The first deletion removed the row, so repeating it finds nothing and must not report success
  // again.
  EXPECT_EQ(call("DELETE", "/" + std::to_string(id)).status, 404);
  EXPECT_EQ(call("GET", "/" + std::to_string(id)).status, 404);
}

// A delete that removed nothing says so: another company's job, an id
// nobody has and a job already deleted are all missing, and the other
// company's job is still there.
TEST_F(JobsApiTest, DeleteOfNoRowIsMissing) {
  const int64_t own = save(full_job("自己的岗位"));
  const int64_t foreign = save_as_other_company();
  struct Case {
    const char* label;
    int64_t id;
    const char* co;
    int64_t as;
    int status;
  };
  // The rows run in order and depend on it: "own job again" needs the deletion just before it, and
  // the last row succeeds only if the first attempt left the other company's job in place.
  for (const Case& c : {Case{"another company's job", foreign, "coA", 1, 404},
                        Case{"an id nobody has", 4242, "coA", 1, 404},
                        Case{"own job", own, "coA", 1, 200},
                        Case{"own job again", own, "coA", 1, 404},
                        Case{"the other company's own, after the attempt", foreign, "coB", 9, 200}}) {
    const auto r = call("DELETE", "/" + std::to_string(c.id), nullptr, c.as, kJobsPrefix, c.co);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    if (c.status == 404) {
      // A foreign job gets the same words as an unknown id, so the answer does not reveal that the
      // job exists.
      EXPECT_EQ(body(r)["detail"], "岗位 " + std::to_string(c.id) + " 不存在") << c.label;
    }
  }
}

// Separates three kinds of refusal: 400 for an owner, team or salary range that does not fit, 404
// for a job of another tenant, and 422 for text over its length limit.
TEST_F(JobsApiTest, SaveChecksOwnerTeamAndTenant) {
  struct Case {
    const char* label;
    Json patch;
    int status;
  };
  // Written straight to the repository, since only the row has to exist, without the fields or
  // owner a routed save would carry.
  const int64_t foreign =
      repo::upsert_job({{"title", "别家岗位"}}, "coB");
  // An upper salary of 0 means no upper bound, so 5000 to 0 is accepted while 5000 to 1 is upside
  // down. The length limits reach into nested objects, to the keys as well as the values.
  for (const Case& c : {Case{"owner of another company", {{"owner_user_id", 9}}, 400},
                        Case{"inactive owner", {{"owner_user_id", 3}}, 400},
                        Case{"unknown owner", {{"owner_user_id", 404}}, 400},
                        Case{"team of another company", {{"team_id", team_b_}}, 400},
                        Case{"job of another tenant", {{"id", foreign}}, 404},
                        Case{"title too long", {{"title", std::string(300, 'x')}}, 422},
                        Case{"weight name too long",
                             {{"dimension_weights", {{std::string(256, 'k'), 1}}}}, 422},
                        Case{"threshold text too long",
                             {{"special_dimensions",
                               {{"city", {{"enabled", true}, {"note", std::string(50001, 'x')}}}}}},
                             422},
                        Case{"threshold key too long",
                             {{"special_dimensions", {{std::string(256, 'k'), true}}}}, 422},
                        Case{"salary range upside down", {{"salary_min", 5000}, {"salary_max", 1}},
                             400},
                        Case{"salary upper bound open", {{"salary_min", 5000}, {"salary_max", 0}},
                             200},
                        Case{"bounded thresholds",
                             {{"special_dimensions",
                               {{"age", {{"enabled", true}, {"mode", "hard_filter"}, {"max", 35}}}}},
                              {"dimension_weights", {{"job_match", 1}}}},
                             200},
                        Case{"good", {{"owner_user_id", 2}, {"team_id", team_a_}}, 200}}) {
    SCOPED_TRACE(c.label);
    Json job = full_job("岗位");
    // Replaces whole top-level fields, so a patch naming an owner overrides user 1 and the
    // remaining fields stay valid.
    job.update(c.patch);
    auto r = call("POST", "", job);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 404) {
      EXPECT_EQ(body(r)["detail"], "岗位 " + std::to_string(foreign) + " 不存在");
    }
  }
  // The refused save carried another title, so the old one proves that the foreign row was not
  // overwritten.
  EXPECT_EQ(repo::get_job(foreign, "coB")->at("title"), "别家岗位");
}

// A save replaces the whole job: a field left out goes back to its default. A resync is started
// only when the score threshold really changes value.
TEST_F(JobsApiTest, ThresholdChangeStartsResyncAndOmittedFieldsReset) {
  Json job = full_job("运营");
  job["priority"] = 9;
  const int64_t id = save(job);
  EXPECT_EQ(resyncs_, 0);  // null -> null
  job["id"] = id;
  job["title"] = "高级运营";
  // Leaving the priority out must give the default of 5, not keep the stored 9.
  job.erase("priority");
  auto r = body(call("POST", "", job));
  EXPECT_EQ(resyncs_, 0);
  EXPECT_EQ(r["job"]["priority"], 5);
  // The sync compares with the state before the save, so it must receive the old title.
  EXPECT_EQ(feishu_calls_.back().first["title"], "运营");
  // From null to 60 is a change and starts one resync; saving the same 60 again below starts none.
  job["invite_min_score"] = 60;
  save(job);
  EXPECT_EQ(resyncs_, 1);
  save(job);
  EXPECT_EQ(resyncs_, 1);
}

// The setting belongs to a user, but its jobs are checked against the company. Deleting jobs also
// edits it, so the later steps build on the one accepted change.
TEST_F(JobsApiTest, MonitoringSetting) {
  // Jobs 1 and 2 of the company, 3 of another, 4 deleted.
  for (const auto& [id, co] : {std::pair{1, "coA"}, std::pair{2, "coA"}, std::pair{3, "coB"},
                               std::pair{4, "coA"}})
    storage::insert(domains::hr::jobs_table(), {{"id", id}, {"tenant_id", co}, {"title", "岗位"}});
  // Leaves an id that once belonged to the company, to be refused below just like one that was
  // never used.
  ASSERT_EQ(call("DELETE", "/4").status, 200);
  auto get = [&] { return body(call("GET", "/auto-process-settings")); };
  // These are defaults for a user who has no stored setting. Reading them creates no row, which
  // the zero counts below rely on.
  EXPECT_EQ(get(), Json({{"enabled", false},
                         {"interval_min", 15},
                         {"job_ids", Json::array()},
                         {"work_hour_start", 8},
                         {"work_hour_end", 22},
                         {"last_dispatched_at", nullptr}}));
  struct Case {
    Json body;
    int status;
    const char* detail;
  };
  // The accepted row must stay last, as every refusal checks that the table is still empty. Hours
  // 9 to 9 fail because the start must be before the end. Job ids are checked even when monitoring
  // is being switched off.
  for (const Case& c : {Case{{{"interval_min", 20}}, 400, "间隔只能是 10/15/30/60 分钟"},
                        Case{{{"work_hour_start", 9}, {"work_hour_end", 9}},
                             400,
                             "工作时间窗口非法（start < end，0-24）"},
                        Case{{{"work_hour_end", 25}}, 400, "工作时间窗口非法（start < end，0-24）"},
                        Case{{{"enabled", true}}, 400, "启用持续监控但没选岗位"},
                        // Only the company's jobs that exist are watched.
                        Case{{{"enabled", true}, {"job_ids", {1, 99999}}}, 404, "岗位 99999 不存在"},
                        Case{{{"enabled", true}, {"job_ids", {3}}}, 404, "岗位 3 不存在"},
                        Case{{{"enabled", false}, {"job_ids", {2, 4}}}, 404, "岗位 4 不存在"},
                        Case{{{"enabled", true}, {"job_ids", {1, 2}}, {"work_hour_start", 0}},
                             200,
                             nullptr}}) {
    auto r = call("PUT", "/auto-process-settings", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.detail) {
      EXPECT_EQ(body(r)["detail"], c.detail);
      EXPECT_EQ(storage::count(domains::hr::auto_process_settings_table()), 0);  // nothing stored
    }
  }
  Json now_set = get();
  // The setting is read back with a separate request, so these values come from storage and not
  // from the answer to the change.
  EXPECT_EQ(now_set["enabled"], true);
  EXPECT_EQ(now_set["job_ids"], Json({1, 2}));
  EXPECT_EQ(now_set["work_hour_start"], 0);  // midnight is kept
  // A watched job deleted leaves the setting; the last one turns it off.
  ASSERT_EQ(call("DELETE", "/2").status, 200);
  // Deleting job 2 shrinks the list from two ids to one, and monitoring stays on because a job is
  // left to watch.
  EXPECT_EQ(get()["job_ids"], Json({1}));
  EXPECT_EQ(get()["enabled"], true);
  ASSERT_EQ(call("DELETE", "/1").status, 200);
  EXPECT_EQ(get()["job_ids"], Json::array());
  // Enabled with no jobs is a state the route itself refuses, so removing the last job has to
  // switch monitoring off too.
  EXPECT_EQ(get()["enabled"], false);
  // Switching off needs no job ids; only enabling requires at least one.
  auto off = call("PUT", "/auto-process-settings", Json{{"enabled", false}});
  EXPECT_EQ(body(off)["msg"], "已关闭持续监控");
  // Still one row: a later change updates the user's setting and does not add another.
  EXPECT_EQ(storage::count(domains::hr::auto_process_settings_table()), 1);
  // Another user's setting is their own.
  EXPECT_EQ(body(call("GET", "/auto-process-settings", nullptr, 2))["enabled"], false);
}

// Each step clears one obstacle to show the next: the job must exist, a client must be online, the
// fields must be filled, and there must be an owner with an active account. Only then is an action
// queued.
TEST_F(JobsApiTest, PublishChecksInOrder) {
  const int64_t id = save(full_job("销售"));
  auto publish = [&](int64_t job, const std::string& q = "") {
    return call("POST", "/" + std::to_string(job) + "/publish-to-boss" + q);
  };
  EXPECT_EQ(body(publish(999))["detail"], "岗位 999 不存在");
  auto offline = publish(id);
  EXPECT_EQ(offline.status, 503);
  // This detail is an object with a code, unlike the plain text of most refusals, so a client can
  // tell the case apart without matching words.
  EXPECT_EQ(body(offline)["detail"]["code"], "scheduler_not_running");
  client_seen(90s);
  EXPECT_EQ(publish(id).status, 503);  // seen too long ago
  // The 90-second row is still there; one recent client is enough.
  client_seen(10s);

  // Blank takes three forms here: a space, an empty string and a zero salary. A minimum of 0 alone
  // makes the range count as missing although the maximum is 20. The message names all gaps at
  // once.
  Json partial = full_job("缺字段");
  partial["work_address"] = " ";
  partial["experience"] = "";
  partial["salary_min"] = 0;
  const int64_t partial_id = save(partial);
  EXPECT_EQ(body(publish(partial_id))["detail"],
            "以下字段未填写，无法发布到 BOSS：经验要求 / 工作地点 / 薪资范围（最低/最高 K）。"
            "请回岗位编辑页补全后再点「发布到 BOSS」。");

  Json no_owner = full_job("无主");
  no_owner["owner_user_id"] = nullptr;
  EXPECT_EQ(publish(save(no_owner)).status, 400);

  auto no_account = publish(id);
  EXPECT_EQ(no_account.status, 400);
  EXPECT_EQ(body(no_account)["detail"]["code"], "missing_active_boss_account");
  EXPECT_EQ(body(no_account)["detail"]["owner_user_id"], 1);
  // None of the refusals so far may have left an action behind.
  EXPECT_EQ(storage::count(domains::hr::pending_action_table()), 0);

  active_account(1);
  auto queued = body(publish(id));
  EXPECT_EQ(queued["status"], "pending");
  EXPECT_EQ(queued["boss_account_id"], 77);
  // The flag appears only when an existing task is returned, so its absence marks a new one.
  EXPECT_FALSE(queued.contains("reused"));
  // While the first task is pending, asking again returns that task, so the job is not published
  // twice.
  auto again = body(publish(id));
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["task_id"], queued["task_id"]);
  // A dry run does not share the real run's key, so the pending real task is not returned for it.
  auto dry = body(publish(id, "?dry_run=true"));
  EXPECT_NE(dry["task_id"], queued["task_id"]);
  auto action = *storage::select_one(domains::hr::pending_action_table(),
                                     storage::Where().eq("id", queued["task_id"]));
  EXPECT_EQ(action["data_id"], "job:" + std::to_string(id));
  // The key joins the job id and the kind of run; for job 1 it would be "publish_job:1:real".
  EXPECT_EQ(action["idempotency_key"], "publish_job:" + std::to_string(id) + ":real");
  EXPECT_EQ(action["payload_json"]["job"]["title"], "销售");

  // The list shows the newest publish action.
  auto listed = body(call("GET", ""));
  for (const Json& j : listed["items"]) {
    if (j["id"] == id) {
      // The dry run was queued after the real one, so it is the newest.
      EXPECT_EQ(j["last_publish_task"]["id"], dry["task_id"]);
    }
  }

  // A failed run frees the key; a published job is refused (dry too).
  domains::hr::services::QueueCaller client{"coA", std::nullopt, nullptr, std::nullopt};
  domains::hr::services::report_result(client, queued["task_id"], {{"success", false}});
  EXPECT_NE(body(publish(id))["task_id"], queued["task_id"]);
  // Goes through the repository because the save route would refuse this host.
  repo::update_job(id, {{"boss_job_url", "https://site/job/1"}}, "coA");
  for (const std::string q : {"", "?dry_run=true"}) {
    auto refused = publish(id, q);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body(refused)["detail"],
              "该岗位已发布到 BOSS (https://site/job/1)。如需重新发布请先清空 boss_job_url 字段。");
  }
  // A site id alone (its address was not kept) still means published.
  repo::update_job(id, {{"boss_job_url", ""}, {"boss_part_time_job_id", "999n"}}, "coA");
  for (const std::string q : {"", "?dry_run=true"}) {
    auto refused = publish(id, q);
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(body(refused)["detail"],
              "该岗位已发布到 BOSS（boss_part_time_job_id=999n）。如需重新发布请先清空 boss_job_url 和 "
              "boss_part_time_job_id 两个字段。");
  }
  // A site id of "0" counts as none. With the address empty as well, the job is unpublished again
  // and can be queued.
  repo::update_job(id, {{"boss_part_time_job_id", "0"}}, "coA");
  EXPECT_EQ(publish(id).status, 200);
}

// Republishing sends only what differs from the snapshot taken at the last successful run, so
// every step here depends on which results have been reported.
TEST_F(JobsApiTest, RepublishDiffsAgainstRecordedSnapshot) {
  client_seen(5s);
  active_account(1);
  const int64_t id = save(full_job("设计师"));
  const std::string path = "/" + std::to_string(id) + "/republish-rpa";
  EXPECT_EQ(call("POST", path).status, 400);  // never published

  auto queued = body(call("POST", "/" + std::to_string(id) + "/publish-to-boss"));
  domains::hr::services::QueueCaller client{"coA", std::nullopt, nullptr, std::nullopt};
  // Stands in for the client. Success stores the site address and id on the job and makes the
  // published content the snapshot for later comparisons.
  domains::hr::services::report_result(client, queued["task_id"],
                                       {{"success", true},
                                        {"boss_job_url", "https://site/job/abc"},
                                        {"boss_part_time_job_id", "abcdefghijk"}});
  auto job = *repo::get_job(id, "coA");
  EXPECT_EQ(job["boss_part_time_job_id"], "abcdefghijk");

  // Nothing was edited since publishing, so the call succeeds without queueing anything.
  EXPECT_EQ(body(call("POST", path)),
            Json({{"ok", true}, {"skipped", true}, {"reason", "无字段变化"}}));
  // A save resets omitted fields, so the address and the site id must be sent again or the job
  // would no longer count as published. The address uses the real host because the save checks it.
  Json edited = full_job("资深设计师");
  edited["id"] = id;
  edited["salary_max"] = 25;
  edited["boss_job_url"] = "https://www.zhipin.com/job/abc";
  edited["boss_part_time_job_id"] = "abcdefghijk";
  save(edited);
  auto edit = body(call("POST", path));
  EXPECT_EQ(edit["status"], "queued");
  // Only the new title and the salary maximum, 20 to 25, are listed. The changed address is not an
  // edit to send to the site.
  EXPECT_EQ(edit["updates_keys"], Json({"title", "salary_max"}));
  // Every call queues; the edit's success moves the snapshot.
  auto second = body(call("POST", path));
  EXPECT_NE(second["action_id"], edit["action_id"]);
  // Reporting the first edit is enough: the snapshot now equals the job, so the next call skips
  // even though the second action has no result yet.
  domains::hr::services::report_result(client, edit["action_id"], {{"success", true}});
  EXPECT_EQ(body(call("POST", path))["skipped"], true);
}

// One run works under one account, so its jobs may not have different owners. Jobs A, B, C and D
// stand for owner 1, owner 2, no owner and closed.
TEST_F(JobsApiTest, ProcessCandidates) {
  Json a = full_job("A");
  const int64_t a_id = save(a);
  Json b = full_job("B");
  b["owner_user_id"] = 2;
  const int64_t b_id = save(b);
  Json c = full_job("C");
  c["owner_user_id"] = nullptr;
  const int64_t c_id = save(c);
  Json closed = full_job("D");
  closed["is_active"] = false;
  const int64_t d_id = save(closed);
  auto run = [&](const Json& ids) { return call("POST", "/process-candidates", {{"job_ids", ids}}); };
  EXPECT_EQ(body(run(Json::array()))["detail"], "请至少选择一个岗位");
  EXPECT_EQ(body(run({a_id, 999}))["detail"], "岗位 999 不存在");
  EXPECT_EQ(body(run({d_id}))["detail"], "岗位「D」已停用，无法处理候选人");
  // Two owners are refused before the online check.
  EXPECT_EQ(body(run({a_id, b_id}))["detail"], "一次处理的岗位归属多个 HR，请按 HR/BOSS 账号分别触发");
  // A job without an owner passes the owner check, so this request gets as far as the missing
  // client.
  EXPECT_EQ(run({c_id}).status, 503);
  client_seen(1s);
  auto first = body(run({c_id, a_id}));
  EXPECT_EQ(first["status"], "pending");
  // The message keeps the order of the request, C before A, whereas the batch key below is sorted.
  EXPECT_EQ(first["msg"], "已派发到本机：处理 2 个岗位（C, A）");
  auto row = *storage::select_one(domains::hr::pending_action_table(),
                                  storage::Where().eq("id", first["task_id"]));
  // Sorting makes the key independent of the order of selection: ids 3 and 1 give "batch:1,3",
  // just as 1 and 3 do.
  const std::string sorted = std::to_string(std::min(a_id, c_id)) + "," + std::to_string(std::max(a_id, c_id));
  EXPECT_EQ(row["data_id"], "batch:" + sorted);
  // C has no owner, so the batch takes the one owner there is, that of A.
  EXPECT_EQ(row["payload_json"]["boss_account_owner_user_id"], 1);
  auto same = body(run({a_id, c_id}));
  EXPECT_EQ(same["reused"], true);
  EXPECT_EQ(same["task_id"], first["task_id"]);
  // C alone is another batch, so it gets a task of its own.
  auto ownerless = body(run({c_id}));
  auto row2 = *storage::select_one(domains::hr::pending_action_table(),
                                   storage::Where().eq("id", ownerless["task_id"]));
  // With no owner among the jobs the field is left out, not stored as null.
  EXPECT_FALSE(row2["payload_json"].contains("boss_account_owner_user_id"));
}

// The flags are not part of the seeded rows, so they are cleared first, to begin from a known
// state, and again at the end so that other tests do not see them.
TEST_F(JobsApiTest, StopAndResumeRaiseTenantFlags) {
  events::clear_stop("coA");
  events::clear_resume("coA");
  EXPECT_EQ(body(call("POST", "/stop-rpa"))["msg"], "已请求停止，本机将在当前候选人处理完后退出");
  EXPECT_EQ(body(call("POST", "/resume-rpa", nullptr, 1, kHrJobsPrefix))["msg"],
            "已下发恢复指令，本机收到后将解除 RPA 暂停");
  EXPECT_TRUE(events::should_stop("coA"));
  EXPECT_TRUE(events::should_resume("coA"));
  // A request from coA must not stop the clients of another company.
  EXPECT_FALSE(events::should_stop("coB"));
  events::clear_stop("coA");
  events::clear_resume("coA");
}

TEST_F(JobsApiTest, AiExpandUnwrapsFencesAndReportsNonJson) {
  // Models often wrap JSON in a code fence; the route has to strip it before parsing.
  llm_reply_ = "```json\n{\"description\": \"• 做事\", \"salary_min\": 10}\n```";
  auto ok = call("POST", "/ai-expand", {{"title", "客服"}, {"city", ""}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["result"]["salary_min"], 10);
  // An empty city is written into the prompt as not filled in, and the recruitment type, which was
  // not sent, falls back to its default.
  EXPECT_NE(last_prompt_.find("城市：（未填）"), std::string::npos);
  EXPECT_NE(last_prompt_.find("招聘类型：社招全职"), std::string::npos);
  // Only a fence is removed. JSON that follows ordinary words is not searched for, so this reply
  // is an error.
  llm_reply_ = "好的，这是结果 {\"a\": 1}";
  auto bad = call("POST", "/ai-expand", {{"title", "客服"}});
  EXPECT_EQ(bad.status, 500);
  const std::string detail = body(bad)["detail"];
  // rfind from position 0 finds the text only at the very start, so this is a prefix check.
  EXPECT_EQ(detail.rfind("AI 输出非 JSON: ", 0), 0u);
  EXPECT_NE(detail.find("\n原始: 好的，这是结果"), std::string::npos);
}

// A failing model step costs only its own part of the answer. Parsing still succeeds without a
// rubric, and the profile route reports a reason in place of an error.
TEST_F(JobsApiTest, AiParseJdAndTargetProfileDegrade) {
  EXPECT_EQ(body(call("POST", "/ai-parse-jd", {{"city", "上海"}}))["detail"],
            "请至少填写岗位标题，或粘贴一段 JD 原文");
  grade_reply_ = "not json";  // the rubric generator fails
  auto parsed = body(call("POST", "/ai-parse-jd", {{"title", "测试工程师"}}));
  EXPECT_EQ(parsed["ok"], true);
  EXPECT_TRUE(parsed["dynamic_rubric"].is_null());
  EXPECT_EQ(parsed["weights"], Json::object());
  // These fields come from the separate parsing callback, so the failed rubric does not touch
  // them.
  EXPECT_EQ(parsed["boss_fields"]["experience"], "3-5年");
  EXPECT_EQ(parsed["input_quality"], "very_sparse");

  // Without dimensions there is nothing to build a profile from, so the reason points to the
  // rubric and not to a failed generation.
  auto degraded = body(call("POST", "/generate-target-profile",
                            {{"title", "x"}, {"dynamic_rubric", {{"dimensions", Json::object()}}}}));
  EXPECT_EQ(degraded["degrade_reason"], "缺少 rubric 维度，请先生成/确认评分维度");
  // Now a dimension exists, but the grading reply is still "not json", so the generation itself
  // fails.
  auto failed = body(call("POST", "/generate-target-profile",
                          {{"title", "x"}, {"dynamic_rubric", {{"dimensions", {{"skill", {{"name", "技能"}}}}}}}}));
  EXPECT_EQ(failed["status"], "degraded");
  EXPECT_EQ(failed["degrade_reason"], "画像生成失败，可重试或手动填写");
  // Input made of spaces counts as missing, both here and in the next call.
  EXPECT_EQ(body(call("POST", "/ai-suggest-salary", {{"title", " "}}))["detail"], "title 必填");
  EXPECT_EQ(body(call("POST", "/ai-format-criteria", {{"raw_input", "  "}}))["detail"],
            "raw_input 为空，没有可格式化的内容");
}

}  // namespace
}  // namespace korvana::webapp
