// The landing page's two reads over a seeded company: their answers are
// the recorded ones (funnel counts, order, items, flow stages), whatever
// the page asked, for viewers of every sight; and the work a request does
// per candidate does not grow with the page or the company beyond the
// page's own rows.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "src/context/tenant.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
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
namespace hr = domains::hr;

// Seeds two companies with a fixed pattern of candidates, serves the dashboard routes on a real
// HTTP server and checks both what they answer and how much work they do. `get()` puts the viewer
// in the X-Test-User header, and this middleware turns it into the request's user, company and
// tenant scope before the route runs. `SetUp` creates the jobs, users and server; a test then
// calls `seed_company`, whose rows refer to those job ids, before its first read. One test
// compares the answers with a recorded text, so a change to the seeding pattern changes what that
// text must hold. The other compares the work counters before and after each request.
http::Middleware answers_identity() {
  return [](http::Request& req, const http::Next& next) {
    req.context().current_user = parse_json_or(req.header("X-Test-User"), nullptr);
    const std::string company = json_str(req.context().current_user, "company_id");
    req.context().current_company_id = company;
    // Lives until the function returns, so the scope still covers the route while `next` runs.
    context::TenantScope scope(company);
    return next(req);
  };
}

class WorkQueueAnswersTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    for (const char* company : {"coA", "coB"}) {
      // The open jobs get ids 1 and 11 and the offline ones 2 and 12, so the companies share no
      // job id.
      const int64_t job = job_base(company);
      storage::insert(storage::companies_table(), {{"id", company}, {"name", company}});
      storage::insert(storage::company_products_table(),
                      {{"company_id", company}, {"product", "hr"}});
      repo::upsert_job_sync({{"id", job}, {"title", "在招"}, {"is_active", true}}, company);
      repo::upsert_job_sync({{"id", job + 1}, {"title", "下线"}, {"is_active", false}}, company);
    }
    // coA: an admin (all), an hr (own candidates), an hr leader (team 1).
    const std::vector<std::pair<int64_t, const char*>> users = {
        {1, "admin"}, {2, "hr"}, {3, "hr_leader"}, {4, "hr"}};
    // The id is the last digit of the phone number, which keeps the numbers distinct and 11 digits
    // long as long as ids have one digit.
    for (const auto& [id, role] : users) {
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"password_hash", "x"},
                                               {"role", role},
                                               {"phone", "1370000000" + std::to_string(id)}});
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", "coA"}, {"user_id", id}, {"product", "hr"}, {"role", role}});
    }
    storage::insert(storage::users_table(), {{"id", 9},
                                             {"company_id", "coB"},
                                             {"password_hash", "x"},
                                             {"role", "admin"},
                                             {"phone", "13700000009"}});
    storage::insert(storage::user_product_roles_table(),
                    {{"company_id", "coB"}, {"user_id", 9}, {"product", "hr"}, {"role", "admin"}});
    // Team 1 has users 3 and 2 as members, while the seeded candidates of team 1 belong to owners
    // 1 and 2. The leader's own candidates carry team 2, so sight by team and sight by owner give
    // different lists.
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", "coA"}, {"team_id", 1}, {"user_id", 3}});
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", "coA"}, {"team_id", 1}, {"user_id", 2}});
    http::Router dash(kDashboardPrefix);
    register_dashboard_work_queue_routes(dash);
    register_dashboard_overview_routes(dash);
    app_.use(answers_identity());
    app_.mount(std::move(dash));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // The server goes before the base fixture is torn down, so no request is left running against
    // a store that is being taken away.
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  std::string get(const std::string& path, int64_t as, const std::string& role,
                  const std::string& company = "coA") {
    core::HttpRequest req;
    req.url = server_->base_url() + kDashboardPrefix + path;
    Json user = {{"user_id", as}, {"role", role}, {"email", ""}, {"company_id", company}};
    req.headers.emplace_back("X-Test-User", dump_http(user));
    auto r = core::http_request(req);
    // A non-fatal check: the body is still returned, so the caller's comparison goes on and shows
    // what the route answered.
    EXPECT_EQ(r.status, 200) << path << " " << r.body;
    return r.body;
  }
  // A negative `ago` gives a time ahead of now, which is how the bookings below are placed in the
  // future.
  std::string stored(std::chrono::seconds ago) { return core::to_stored_text(now() - ago); }
  // The company's open job; the next id is its offline one.
  static int64_t job_base(const std::string& company) { return company == "coA" ? 1 : 11; }

  // `n` candidates of `company` in every shape the queue tells apart: each
  // stage, closed, stale, on an offline job, without an interaction, with
  // several interview records; ties in time and score; owners 1 to 4 in
  // teams 1 and 2; an exam session with bookings this week.
  void seed_company(const std::string& company, int n) {
    // One transaction for the whole company, so thousands of inserts share a single commit.
    storage::db().transaction([&](storage::Connection& c) {
      storage::insert(c, hr::exam_session_table(), {{"tenant_id", company},
                                                    {"token", "tok-" + company},
                                                    {"question_ids_json", "[]"},
                                                    {"linked_job_id", job_base(company)}});
      // Read straight after the session's insert, since the next insert would replace the value.
      const int64_t session = c.last_insert_rowid();
      // Everything about a candidate follows from `i`, so each run seeds the same company. The
      // traits use different prime moduli, so they drift across the shapes: `i` = 3 is shape 3 on
      // the offline job, and `i` = 41 is shape 18 on it.
      for (int i = 0; i < n; ++i) {
        const std::string id = company + "-" + std::to_string(i);
        // Owners cycle through 1 to 4: `i` = 5 gives owner 2 in team 1, and `i` = 6 gives owner 3
        // in team 2.
        const int owner = i % 4 + 1;
        storage::insert(c, hr::candidates_table(), {{"tenant_id", company},
                                                    {"data_id", id},
                                                    {"name", i % 17 == 0 ? "" : "人" + id},
                                                    {"job", i % 5 == 0 ? "" : "岗位"},
                                                    {"phone", "139" + std::to_string(i)},
                                                    {"owner_user_id", owner},
                                                    {"team_id", owner <= 2 ? 1 : 2}});
        const int shape = i % 23;
        // Skips the profile insert at the end of the loop as well: `i` = 91 is a multiple of 13
        // but has shape 22, so it gets no profile.
        if (shape == 22) continue;  // no interaction
        // The score is a multiple of 10 from 0 to 90, and the age is one of 50 steps of ten
        // minutes. Both repeat after 50: `i` = 1 and `i` = 51 each score 70 and were updated
        // 22,200 seconds ago, so their order needs a further tie-break. The offline job is tested
        // before the null one, so `i` = 440, which meets both conditions, is on the offline job.
        Json inter = {{"tenant_id", company},
                      {"data_id", id},
                      {"job_id", i % 19 == 3   ? Json(job_base(company) + 1)
                                 : i % 29 == 5 ? Json()
                                               : Json(job_base(company))},
                      {"status", "evaluated"},
                      {"ai_score", (i * 7) % 10 * 10},
                      {"ai_recommendation", i % 3 == 0 ? "推荐" : "待定"},
                      {"updated_at", i % 31 == 7   ? Json(stored(61 * 24 * 3600s))
                                     : i % 11 == 0 ? Json()
                                                   : Json(stored((i * 37 % 50) * 600s))}};
        std::vector<Json> records;
        // Only collects the row; the interaction goes in first and the records follow in the order
        // of these calls. Keys in `more` are added to the base fields or replace them.
        auto record = [&](const char* status, int round, const Json& more = Json::object()) {
          Json r = {{"tenant_id", company}, {"data_id", id}, {"round", round}, {"status", status}};
          for (const auto& [k, v] : more.items()) r[k] = v;
          records.push_back(r);
        };
        // Between 2 and 10 hours ahead: `i` = 8 gives 8 + 2 = 10 hours, `i` = 31 gives 4 + 2 = 6.
        const Json when = stored(-((i % 9) * 3600s + 7200s));
        // A shape that does not set the status keeps "evaluated" from above, so its records,
        // decision or profile are what tell it apart.
        switch (shape) {
          case 0:
            inter["status"] = "needs_human_followup";
            // The two dates vary independently: `i` = 0 has only the resume, 23 only the greeting,
            // 46 neither and 69 both.
            if (i % 2) inter["greeted_at"] = stored(7200s);
            if (i % 3 == 0) inter["resume_received_at"] = stored(3600s);
            break;
          case 1: inter["status"] = "awaiting_hr"; record("exam_done", 1); break;
          case 2: inter["status"] = "redirected_to_real_job"; break;
          case 3: record("weird", 1); break;
          case 4: inter["status"] = "greeted"; break;
          case 5: inter["status"] = "resume_received"; break;
          case 6: case 7: break;  // profiled below: booking
          case 8: record("scheduled", 1, {{"exam_session_id", session}, {"scheduled_at", when}}); break;
          case 9: record("exam_done", 1, {{"exam_session_id", session}, {"scheduled_at", when}}); break;
          case 10: record("interview_active", 1, {{"match_code", "M" + std::to_string(i)}}); break;
          case 11: record("completed", 1); break;
          case 12:
            // Even `i` is still in progress and odd `i` is done: 12 is in progress with score 12,
            // 35 is done with score 35.
            inter["stage3_analysis_json"] =
                dump_stored({{"status", i % 2 ? "done" : "in_progress"},
                             {"final_recommendation", "hire"},
                             {"final_score", i % 100},
                             {"in_progress_reason", "等转写"}});
            record("interview_active", 1, {{"transcript_text", "你好"}});
            break;
          case 13: inter["hr_final_decision"] = "pending"; record("completed", 1); break;
          // Odd `i` is hired and even `i` rejected, so 37 is a hire and 14 a reject.
          case 14: inter["hr_final_decision"] = i % 2 ? "hire" : "reject"; break;
          case 15: inter["status"] = "resume_pooled"; break;
          case 16: record("cancelled", 1); break;
          case 17: inter["status"] = "greeted"; record("needs_review", 1); break;
          case 18: record("exam_done", 1); record("needs_review", 2); break;
          // Round 2 is inserted before round 1 here and in the next shape, so the row added last
          // is not the one with the highest round.
          case 19: record("scheduled", 2); record("completed", 1); break;
          // The transcript holds only spaces, a value that is neither missing nor empty, unlike
          // the real text in shape 12.
          case 20: record("completed", 2, {{"transcript_text", "  "}}); record("interview_active", 1); break;
          case 21: inter["status"] = "awaiting_hr"; inter["hr_final_decision"] = "dropped"; break;
        }
        storage::insert(c, hr::interactions_table(), inter);
        for (const Json& r : records) storage::insert(c, hr::interview_record_table(), r);
        // Multiples of 13 give some of the other shapes a profile too, such as `i` = 13. In shape
        // 7 an odd `i` gets an empty signals object: 7 has "{}", 30 has a signal.
        if (shape == 6 || shape == 7 || i % 13 == 0)
          storage::insert(c, hr::candidate_profile_v2_table(),
                          {{"tenant_id", company},
                           {"data_id", id},
                           {"signals_json", shape == 7 && i % 2 ? "{}" : "{\"a\": 1}"},
                           {"extracted_at", stored((i % 5) * 3600s)},
                           {"summary", "画像" + id}});
      }
    });
  }

  http::App app_;
  std::unique_ptr<http::Server> server_;
};

// What both routes answer, over the pages a viewer may ask, for viewers
// who see the whole company, their own candidates or their team's.
std::string all_answers(WorkQueueAnswersTest& t,
                        const std::function<std::string(const std::string&, int64_t,
                                                        const std::string&)>& get) {
  std::ostringstream out;
  // The offsets include one that is no multiple of its limit and one far past the end of the
  // company. With the 13 stages below that makes 19 paths, so three viewers give 57 requests.
  std::vector<std::string> paths = {"/work-queue",
                                    "/work-queue?limit=200",
                                    "/work-queue?limit=50&offset=37",
                                    "/work-queue?limit=200&offset=150",
                                    "/work-queue?limit=10&offset=100000",
                                    "/overview-v2"};
  for (const char* stage : {"needs_followup", "awaiting_hr", "drift", "needs_attention",
                            "awaiting_resume", "awaiting_eval", "awaiting_booking", "awaiting_exam",
                            "awaiting_decision", "awaiting_transcript", "awaiting_stage3",
                            "awaiting_final_decision", "pending_review"})
    paths.push_back(std::string("/work-queue?limit=7&offset=2&stage=") + stage);
  const std::vector<std::pair<int64_t, std::string>> viewers = {
      {1, "admin"}, {2, "hr"}, {3, "hr_leader"}};
  // Each request writes a header line and then its body; the comparison relies on this two-line
  // rhythm to name the request.
  for (const auto& [as, role] : viewers)
    for (const std::string& path : paths) out << role << " " << path << "\n" << get(path, as, role) << "\n";
  (void)t;
  return out.str();
}

TEST_F(WorkQueueAnswersTest, BothReadsAnswerAsRecordedForEveryPageAndViewer) {
  seed_company("coA", 700);
  // No viewer here belongs to coB; its rows are present so that any that leaked into coA's answers
  // would show as a difference.
  seed_company("coB", 300);
  // The lambda lends out `get()`, which is protected and so out of reach of a free function.
  const std::string answers = all_answers(
      *this, [&](const std::string& path, int64_t as, const std::string& role) {
        return get(path, as, role);
      });
  const std::filesystem::path recorded =
      std::filesystem::path(KORVANA_SOURCE_ROOT) / "tests/webapp/fixtures/work_queue_answers.txt";
  std::ifstream in(recorded);
  ASSERT_TRUE(in) << recorded;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so a difference names its request.
  std::istringstream got_lines(answers), expected_lines(expected.str());
  std::string got_line, expected_line, request;
  int line = 0;
  // The recorded text drives the loop and the first difference ends the test. Answers that stop
  // early fail inside the loop, and surplus answers are caught by the check after it.
  while (std::getline(expected_lines, expected_line)) {
    ++line;
    ASSERT_TRUE(std::getline(got_lines, got_line)) << "answers end early at line " << line;
    if (line % 2 == 1) request = expected_line;
    ASSERT_EQ(got_line, expected_line) << "line " << line << " (" << request << ")";
  }
  EXPECT_FALSE(std::getline(got_lines, got_line)) << "more answers than recorded";
}

// The work of both reads at n and 10n candidates: every candidate the
// viewer sees is classified as its row goes by (that work is counted, and
// grows with the company), while the candidates kept for the order, the
// items built and the rows read by key for them follow the page
// (work-queue) or what the lists show (overview), not the company.
TEST_F(WorkQueueAnswersTest, ItemsBuiltAndRowsReadFollowThePageNotTheCompany) {
  // Ten full rounds of the 23 shapes, so coA has each shape 10 times and coB 100 times, and the
  // two companies differ in size but not in mix.
  constexpr int kN = 230;
  seed_company("coA", kN);
  seed_company("coB", 10 * kN);
  struct Row {
    const char* path;
    uint64_t most_items;
    uint64_t reach;  // offset + limit: the most candidates the order keeps
  };
  // For the second row the reach is 30 + 20 = 50, though only 20 items may be built. The
  // overview's 1000 lies below coB's 2,300 candidates, so it limits the larger company and not
  // just the smaller one.
  for (const Row& row : {Row{"/work-queue?limit=50", 50, 50},
                         Row{"/work-queue?limit=20&offset=30", 20, 50},
                         Row{"/work-queue?limit=200&stage=awaiting_booking", 200, 200},
                         Row{"/overview-v2", 30, 1000}}) {
    SCOPED_TRACE(row.path);
    std::vector<WorkQueueWork> work;
    for (const char* company : {"coA", "coB"}) {
      // The counters run on from request to request, so one request's work is the difference
      // between two readings. Nothing else may read the routes in between.
      const WorkQueueWork before = work_queue_work();
      get(row.path, std::string(company) == "coA" ? 1 : 9, "admin", company);
      const WorkQueueWork after = work_queue_work();
      // Filled by position, so the order must match the fields of `WorkQueueWork`: classified,
      // kept, items built, rows by key.
      work.push_back({after.classified - before.classified, after.kept - before.kept,
                      after.items_built - before.items_built, after.rows_by_key - before.rows_by_key});
    }
    const WorkQueueWork& n = work[0];
    const WorkQueueWork& ten_n = work[1];
    EXPECT_LE(n.kept, row.reach);
    EXPECT_LE(ten_n.kept, row.reach);
    EXPECT_LE(n.items_built, row.most_items);
    EXPECT_LE(ten_n.items_built, row.most_items);
    // The bound is tied to the items built, not to the company: a page of 50 items may read at
    // most 150 rows by key.
    EXPECT_LE(n.rows_by_key, 3 * n.items_built);
    EXPECT_LE(ten_n.rows_by_key, 3 * ten_n.items_built);
    // A stage of a tenth of the company fills the larger page only.
    if (row.most_items != 200) {
      // Both companies can fill these pages, so ten times the candidates must not change the
      // number of items built.
      EXPECT_EQ(n.items_built, ten_n.items_built);
    }
    // Without this, a counter stuck at zero would satisfy the upper bound below.
    EXPECT_GT(n.classified, 0u);
    // At most linear growth with a little slack: 200 classified in coA would allow 2,010 in coB.
    EXPECT_LE(ten_n.classified, 10 * n.classified + 10);
  }
}

}  // namespace
}  // namespace korvana::webapp
