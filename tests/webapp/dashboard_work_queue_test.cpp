/*
 * Runs the dashboard's read endpoints (the work queue, the screened candidates of a day and the
 * interview schedule) over a loopback HTTP server and compares their JSON with rows put straight
 * into the test database. The fixture sets up one company with two HR users, an active and an
 * inactive job, and a server whose caller is named by a request header. A test seeds candidates,
 * interview records and profiles first, then calls get(), which checks the status and hands back
 * the parsed body. Candidate times are mostly written relative to now(), so recency and staleness
 * follow the fixture's clock. Calendar dates are literals around 2026-12-14, the day the schedule
 * route takes as today.
 */
#include <gtest/gtest.h>

#include <set>

#include "src/core/http_client.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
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

// The handlers read the database the base fixture provides, so the setup order matters: base
// first, then schema and rows, then routes, then the server. Teardown goes the other way round.
// The helpers write rows directly and bypass the repository code, which lets a test store
// combinations such as an unknown status.
class WorkQueueTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    storage::init_db();
    // Both users belong to coA and hold the same hr role, so a difference in what they see comes
    // from who owns the candidate.
    storage::insert(storage::companies_table(), {{"id", "coA"}, {"name", "甲"}});
    storage::insert(storage::company_products_table(), {{"company_id", "coA"}, {"product", "hr"}});
    for (int64_t id : {1, 2}) {
      // The id ends the phone number, which keeps the two users' numbers distinct: 13700000001 and
      // 13700000002.
      storage::insert(storage::users_table(), {{"id", id},
                                               {"company_id", "coA"},
                                               {"password_hash", "x"},
                                               {"phone", "1370000000" + std::to_string(id)}});
      storage::insert(storage::user_product_roles_table(),
                      {{"company_id", "coA"}, {"user_id", id}, {"product", "hr"}, {"role", "hr"}});
    }
    // Job 1 is open and is what candidate() links to by default. Job 2 is inactive and serves the
    // cases where a candidate's job has gone offline.
    repo::upsert_job_sync({{"id", 1}, {"title", "在招"}, {"is_active", true}}, "coA");
    repo::upsert_job_sync({{"id", 2}, {"title", "下线"}, {"is_active", false}}, "coA");
    // Routes are registered before the router is moved into the app, because the local router must
    // not be used after the move.
    http::Router router(kDashboardPrefix);
    register_dashboard_work_queue_routes(router);
    // Turns the X-Test-User header that get() sends into the caller's identity, so one server can
    // answer for either user.
    app_.use(test_identity::from_header());
    app_.mount(std::move(router));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The server is stopped and destroyed before the base teardown, so no handler is still running
  // when the base class takes down its part.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    RepoTest::TearDown();
  }
  // The status check is a non-fatal EXPECT, so a mismatch is reported with path and body and the
  // test goes on. A body that isn't JSON comes back as null. Pass `as` = 2 to read as the second
  // user; the role stays hr.
  Json get(const std::string& path, int expect = 200, int64_t as = 1) {
    core::HttpRequest req;
    req.url = server_->base_url() + kDashboardPrefix + path;
    req.headers.emplace_back(
        "X-Test-User",
        dump_http({{"user_id", as}, {"role", "hr"}, {"email", ""}, {"company_id", "coA"}}));
    auto r = core::http_request(req);
    EXPECT_EQ(r.status, expect) << path << " " << r.body;
    return parse_json_or(r.body, nullptr);
  }
  // Gives the moment `ago` before now() in the text form the time columns hold, so that ages stay
  // exact on the fixture's clock.
  std::string stored(std::chrono::seconds ago) { return core::to_stored_text(now() - ago); }
  // A candidate of user 1 with an interaction (fields over job 1, status
  // "evaluated", changed an hour ago).
  void candidate(const std::string& id, const std::vector<std::pair<std::string, Json>>& inter,
                 int64_t owner = 1) {
    seed(domains::hr::candidates_table(),
         {{"tenant_id", "coA"}, {"data_id", id}, {"name", "人" + id}, {"owner_user_id", owner}});
    // These are defaults only. The loop below assigns the caller's fields over them, so {"job_id",
    // 2} replaces job 1 and {"updated_at", ...} replaces the hour-old change.
    Json row = {{"tenant_id", "coA"}, {"data_id", id}, {"job_id", 1}, {"status", "evaluated"},
                {"updated_at", stored(3600s)}};
    for (const auto& [k, v] : inter) row[k] = v;
    seed(domains::hr::interactions_table(), row);
  }
  // Adds a first-round interview record. A candidate's stage comes from this row together with the
  // interaction, so a test usually calls candidate() first and record() second with the same id.
  int64_t record(const std::string& id, const std::vector<std::pair<std::string, Json>>& fields) {
    Json row = {{"tenant_id", "coA"}, {"data_id", id}, {"round", 1}};
    for (const auto& [k, v] : fields) row[k] = v;
    return seed(domains::hr::interview_record_table(), row);
  }

  http::App app_;
  // Declared after app_, from which it is built, so it would also be destroyed before it.
  std::unique_ptr<http::Server> server_;
};

// Seeds one candidate or more for each of the thirteen stages, plus several that must not show,
// and reads the whole queue once. The candidate ids name the stage or the reason for absence, so a
// failure traced by id says which rule broke.
TEST_F(WorkQueueTest, ThirteenStagesAlertsAndOrder) {
  // A finished analysis with a recommendation. Stored on "final", it is what moves that candidate
  // past the awaiting_stage3 stage.
  const Json stage3 = {{"status", "done"}, {"final_recommendation", "hire"}, {"final_score", 88}};
  candidate("followup", {{"status", "needs_human_followup"}, {"greeted_at", stored(7200s)}});
  // The interaction's awaiting_hr wins over the record's exam_done. "decision" below has the same
  // record status without that interaction status and lands in awaiting_decision instead.
  candidate("hr", {{"status", "awaiting_hr"}});
  record("hr", {{"status", "exam_done"}});
  candidate("drift", {{"status", "redirected_to_real_job"}});
  candidate("attention", {});
  // A record status the classifier doesn't know must surface as needs_attention rather than drop
  // the candidate from the queue.
  record("attention", {{"status", "weird"}});
  candidate("resume", {{"status", "greeted"}});
  candidate("eval", {{"status", "resume_received"}});
  candidate("booking", {});
  // Non-empty signals mean the candidate has been profiled. With no interview record yet, the next
  // step is a booking.
  seed(domains::hr::candidate_profile_v2_table(),
       {{"tenant_id", "coA"}, {"data_id", "booking"}, {"signals_json", "{\"a\": 1}"}});
  candidate("exam", {});
  candidate("decision", {});
  candidate("transcript", {});
  // An active interview without transcript text waits for the transcript. "final" has the same
  // record status, but with a transcript and a finished analysis it goes on to the final decision.
  record("transcript", {{"status", "interview_active"}, {"match_code", "ABC123"}});
  candidate("stage3", {});
  record("stage3", {{"status", "completed"}});
  candidate("final", {{"stage3_analysis_json", dump_stored(stage3)}});
  record("final", {{"status", "interview_active"}, {"transcript_text", "你好"}});
  // An explicit pending decision puts the candidate in pending_review, although its completed
  // record without an analysis would otherwise read as awaiting_stage3, as it does for "stage3".
  candidate("pending", {{"hr_final_decision", "pending"}});
  record("pending", {{"status", "completed"}});
  // Closed, stale, hidden and invisible ones.
  candidate("hired", {{"hr_final_decision", "hire"}});
  // A pooled resume and a cancelled interview record both take the candidate out of the queue,
  // even though neither carries a final decision.
  candidate("pooled", {{"status", "resume_pooled"}});
  candidate("cancelled", {});
  record("cancelled", {{"status", "cancelled"}});
  // This one does stay in the queue: a needs_review record is passed over, and the interaction's
  // greeted status makes it awaiting_resume.
  candidate("review_only", {{"status", "greeted"}});
  record("review_only", {{"status", "needs_review"}});
  // Last changed 61 days ago, which is past the age at which the queue lets a candidate go.
  candidate("stale", {{"updated_at", stored(61 * 24 * 3600s)}});
  // Both are linked to the inactive job. The first is hidden and only counted in a system alert.
  // The second waits for HR, so it stays visible and isn't part of that count.
  candidate("offline", {{"job_id", 2}});
  candidate("offline_blocked", {{"job_id", 2}, {"status", "awaiting_hr"}});
  candidate("other", {}, 2);
  // Exam session with two booked candidates tomorrow (China time).
  seed(domains::hr::exam_session_table(), {{"id", 40},
                                           {"tenant_id", "coA"},
                                           {"token", "tok40"},
                                           {"question_ids_json", "[]"},
                                           {"linked_job_id", 1}});
  const std::string tomorrow = "2026-12-15 10:00:00.000000";
  // Two records share session 40, at 10:00 and 09:00. The later time is stored first, so the
  // session's minimum can't come from insertion order.
  record("exam", {{"status", "scheduled"}, {"exam_session_id", 40}, {"scheduled_at", tomorrow}});
  record("decision", {{"status", "exam_done"}, {"exam_session_id", 40},
                      {"scheduled_at", "2026-12-15 09:00:00.000000"}});
  // Last seen 7500 seconds ago, that is 2 * 3600 + 5 * 60, which the alert has to show as 2h5min.
  storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                  {"user_id", 1},
                                                  {"token_hash", "h1"},
                                                  {"last_seen_at", stored(7500s)}});

  Json q = get("/work-queue");
  std::map<std::string, Json> by_id;
  for (const Json& item : q["items"]) by_id[item["data_id"]] = item;
  const std::map<std::string, std::string> expected = {
      {"followup", "needs_followup"},   {"hr", "awaiting_hr"},
      {"drift", "drift"},               {"attention", "needs_attention"},
      {"resume", "awaiting_resume"},    {"eval", "awaiting_eval"},
      {"booking", "awaiting_booking"},  {"exam", "awaiting_exam"},
      {"decision", "awaiting_decision"}, {"transcript", "awaiting_transcript"},
      {"stage3", "awaiting_stage3"},    {"final", "awaiting_final_decision"},
      {"pending", "pending_review"},    {"review_only", "awaiting_resume"},
      {"offline_blocked", "awaiting_hr"}};
  // Equal size together with the lookups below shows that the closed, stale, hidden and foreign
  // candidates are absent, without naming them one by one.
  EXPECT_EQ(by_id.size(), expected.size());
  for (const auto& [id, stage] : expected) {
    SCOPED_TRACE(id);
    // Fatal on purpose: operator[] on the next line would otherwise insert an empty entry for a
    // missing id.
    ASSERT_TRUE(by_id.count(id));
    EXPECT_EQ(by_id[id]["stage"], stage);
  }
  // flow_stage tells where in the process a blocked candidate stands, apart from the queue stage
  // that says it is blocked.
  EXPECT_EQ(by_id["followup"]["flow_stage"], "打招呼后等回复");
  EXPECT_EQ(by_id["hr"]["flow_stage"], "澄清/邀约环节");
  EXPECT_EQ(by_id["transcript"]["match_code"], "ABC123");
  EXPECT_EQ(by_id["exam"]["exam_session_token"], "tok40");
  EXPECT_EQ(by_id["final"]["stage3"]["final_score"], 88);
  EXPECT_EQ(by_id["pending"]["action_keys"], Json({"mark_hire", "mark_reject", "view_candidate"}));
  // The funnel has one entry per stage. Entry 1 counts two candidates, "hr" and "offline_blocked",
  // so candidates kept despite an inactive job are included.
  ASSERT_EQ(q["funnel"].size(), 13u);
  EXPECT_EQ(q["funnel"][1], Json({{"stage", "awaiting_hr"}, {"label", "待 HR 介入"},
                                  {"priority", "urgent"}, {"count", 2}}));
  // Urgent first, then pending, then waiting.
  std::vector<int> ranks;
  // Maps the priorities to 1, 2 and 3 so that a non-decreasing sequence proves the order of the
  // classes. Order inside a class is tested separately.
  for (const Json& item : q["items"]) {
    const std::string p = item["priority"];
    ranks.push_back(p == "urgent" ? 1 : p == "pending" ? 2 : 3);
  }
  EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
  // The hidden-candidate alert comes first and counts just "offline". The alert for the silent
  // client follows.
  ASSERT_EQ(q["system_alerts"].size(), 2u);
  EXPECT_EQ(q["system_alerts"][0]["label"], "1 个在途候选人因岗位已下线被隐藏");
  EXPECT_EQ(q["system_alerts"][1]["label"], "本机 RPA 离线 2h5min");
  // The last sight of a client is told on the China wall clock, naming no device.
  const core::CivilTime seen = core::civil(now() - 7500s + 8h);
  char hms[16];
  std::snprintf(hms, sizeof hms, "%02d:%02d:%02d", seen.hour, seen.minute, seen.second);
  const std::string offline = json_str(q["system_alerts"][1], "value");
  EXPECT_NE(offline.find(std::string("最后在线 ") + hms + "，北京时间"), std::string::npos) << offline;
  EXPECT_EQ(offline.find("#"), std::string::npos) << offline;
  ASSERT_EQ(q["upcoming_sessions"].size(), 1u);
  // The count includes the candidate whose exam is already done. The earliest time is 09:00, given
  // in ISO form with a T and without the stored fraction.
  EXPECT_EQ(q["upcoming_sessions"][0]["candidate_count"], 2);
  EXPECT_EQ(q["upcoming_sessions"][0]["linked_job_title"], "在招");
  EXPECT_EQ(q["upcoming_sessions"][0]["scheduled_at_min"], "2026-12-15T09:00:00");
  EXPECT_EQ(get("/work-queue?limit=3")["items"].size(), 3u);
  EXPECT_EQ(get("/work-queue", 200, 2)["items"].size(), 1u);  // user 2 sees their own
}

// The queue classifies from a few columns read for every candidate and
// reads whole rows only for the page: blank texts read as empty as they do
// in a whole row, a candidate without an interaction is still in flight.
TEST_F(WorkQueueTest, NarrowFactsClassifyEveryCandidateAsTheWholeRowsWould) {
  // Seeded directly because candidate() would also write an interaction, and this case is about a
  // candidate that has none.
  seed(domains::hr::candidates_table(),
       {{"tenant_id", "coA"}, {"data_id", "noint"}, {"name", "人noint"}, {"owner_user_id", 1}});
  // An analysis made of a space, a newline and a tab counts as no analysis, so the completed
  // interview still waits for stage 3. A transcript of blanks is treated the same way below.
  candidate("blank3", {{"stage3_analysis_json", " \n\t"}});
  record("blank3", {{"status", "completed"}});
  candidate("blanktx", {});
  record("blanktx", {{"status", "interview_active"}, {"transcript_text", "  "}});
  // The two greeted candidates differ only in their signals. An empty object counts as not
  // profiled, while an object with one key does count, even if that key holds an empty radar.
  candidate("emptysig", {{"status", "greeted"}});
  seed(domains::hr::candidate_profile_v2_table(),
       {{"tenant_id", "coA"}, {"data_id", "emptysig"}, {"signals_json", "{}"}});
  candidate("sig", {{"status", "greeted"}});
  seed(domains::hr::candidate_profile_v2_table(),
       {{"tenant_id", "coA"}, {"data_id", "sig"}, {"signals_json", "{\"radar_data\": {}}"}});
  const std::map<std::string, std::string> expected = {{"noint", "awaiting_resume"},
                                                       {"blank3", "awaiting_stage3"},
                                                       {"blanktx", "awaiting_transcript"},
                                                       {"emptysig", "awaiting_resume"},
                                                       {"sig", "awaiting_booking"}};
  const Json q = get("/work-queue?limit=200");
  std::map<std::string, std::string> got;
  for (const Json& item : q["items"]) got[json_str(item, "data_id")] = json_str(item, "stage");
  // Comparing whole maps also fails on a candidate that should not be listed.
  EXPECT_EQ(got, expected);
  for (const Json& item : q["items"]) {
    if (item["data_id"] == "noint") {
      EXPECT_EQ(item["candidate_name"], "人noint");
    }
  }
  // A page of one stage holds only its page's rows, with the stage's total.
  const Json page = get("/work-queue?limit=1&stage=awaiting_resume");
  // Two candidates await a resume, "noint" and "emptysig". The total reports both although the
  // page holds one.
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 1u);
}

// The newer candidate has the far lower score, 10 against 99, and still comes first, so the score
// can't outrank recency among candidates of one priority.
TEST_F(WorkQueueTest, SortWithinClassByRecencyThenScore) {
  candidate("old_high", {{"status", "greeted"}, {"updated_at", stored(7200s)}, {"ai_score", 99}});
  candidate("new_low", {{"status", "greeted"}, {"updated_at", stored(3600s)}, {"ai_score", 10}});
  Json items = get("/work-queue")["items"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["data_id"], "new_low");
}

TEST_F(WorkQueueTest, AStageIsPagedOnTheServerAndEveryCandidateOfItIsReached) {
  // 25 greeted candidates and 3 handed to HR: the greeted stage holds more
  // than any one page of the queue.
  for (int i = 0; i < 25; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "g%02d", i);
    // Ages run from 100 to 124 seconds, so g00 is the newest and g24 the oldest. The paging checks
    // below depend on this strict order.
    candidate(id, {{"status", "greeted"}, {"updated_at", stored(std::chrono::seconds(100 + i))}});
  }
  // A second stage in the data shows that the stage filter and its total leave other candidates
  // out.
  for (const char* id : {"e1", "e2", "e3"}) candidate(id, {{"status", "awaiting_hr"}});
  const Json all = get("/work-queue?limit=200");
  std::string greeted;  // the stage a greeted candidate is in
  // The stage name is read from the answer rather than written here, so the paging test doesn't
  // depend on how greeted candidates are classified.
  for (const Json& item : all["items"])
    if (item["data_id"] == "g00") greeted = json_str(item, "stage");
  ASSERT_FALSE(greeted.empty()) << all.dump();

  std::set<std::string> reached;
  // Offsets 0, 10 and 20 give pages of 10, 10 and 5 rows.
  for (size_t offset = 0; offset < 25; offset += 10) {
    const Json page = get("/work-queue?limit=10&stage=" + greeted + "&offset=" + std::to_string(offset));
    EXPECT_EQ(page["total"], 25);
    EXPECT_EQ(page["items"].size(), std::min<size_t>(10, 25 - offset));
    for (const Json& item : page["items"]) {
      EXPECT_EQ(item["stage"], greeted);
      // insert() reports false for an id already seen, so a candidate repeated on two pages fails
      // here. The final size of 25 shows that none was skipped.
      EXPECT_TRUE(reached.insert(json_str(item, "data_id")).second) << item.dump();
    }
    // The funnel counts every stage whatever the page.
    EXPECT_EQ(page["funnel"], all["funnel"]);
  }
  EXPECT_EQ(reached.size(), 25u);
  // The newest first across pages.
  EXPECT_EQ(get("/work-queue?limit=1&stage=" + greeted)["items"][0]["data_id"], "g00");
  // Offset 24 is the last row and must be the oldest candidate. An offset past the end, such as
  // 30, is an empty page and not an error.
  EXPECT_EQ(get("/work-queue?limit=1&offset=24&stage=" + greeted)["items"][0]["data_id"], "g24");
  EXPECT_EQ(get("/work-queue?limit=10&offset=30&stage=" + greeted)["items"].size(), 0u);

  struct Case {
    const char* query;
    int status;
  };
  // An unknown stage, the name "closed", a negative offset and a non-numeric offset are refused
  // with 422. An empty stage parameter is accepted.
  for (const Case& c : {Case{"?stage=nope", 422}, Case{"?stage=closed", 422}, Case{"?offset=-1", 422},
                        Case{"?offset=x", 422}, Case{"?stage=", 200}}) {
    SCOPED_TRACE(c.query);
    get(std::string("/work-queue") + c.query, c.status);
  }
}

TEST_F(WorkQueueTest, TheScreenedDayIsPagedOnTheServer) {
  for (int i = 0; i < 7; ++i) {
    // The profiles are extracted from 17:00 to 17:06 UTC on the 13th, which is 01:00 to 01:06 on
    // the 14th in China, so all seven belong to the requested day.
    const std::string id = "s" + std::to_string(i);
    candidate(id, {});
    seed(domains::hr::candidate_profile_v2_table(),
         {{"tenant_id", "coA"}, {"data_id", id}, {"summary", std::string(300, 'x')},
          {"extracted_at", "2026-12-13 17:0" + std::to_string(i) + ":00.000000"}});
  }
  const Json whole = get("/screened-candidates?date=2026-12-14");
  EXPECT_EQ(whole["count"], 7);
  EXPECT_EQ(whole["items"].size(), 7u);
  std::vector<std::string> paged;
  // Pages of 3, 3 and 1 rows, joined, must equal the unpaged list, which also shows that the order
  // is the same from request to request. The count stays 7 on each page.
  for (int offset : {0, 3, 6}) {
    const Json page = get("/screened-candidates?date=2026-12-14&limit=3&offset=" + std::to_string(offset));
    EXPECT_EQ(page["count"], 7);
    for (const Json& item : page["items"]) paged.push_back(json_str(item, "data_id"));
  }
  std::vector<std::string> all;
  for (const Json& item : whole["items"]) all.push_back(json_str(item, "data_id"));
  EXPECT_EQ(paged, all);
  // The limit is clamped rather than refused: a huge one returns what there is, and zero returns
  // one row. A negative offset, in contrast, is a 422.
  EXPECT_EQ(get("/screened-candidates?date=2026-12-14&limit=100000")["items"].size(), 7u);
  EXPECT_EQ(get("/screened-candidates?date=2026-12-14&limit=0")["items"].size(), 1u);
  get("/screened-candidates?date=2026-12-14&offset=-1", 422);
  // Pages and counts hold only the reader's candidates; a colleague's
  // candidate among them moves nothing into another's page.
  candidate("theirs", {}, 2);
  // Extracted between s3 and s4, so it would fall on the second page of three in either direction
  // of sorting. If ownership were applied after paging, that page would change.
  seed(domains::hr::candidate_profile_v2_table(),
       {{"tenant_id", "coA"}, {"data_id", "theirs"}, {"extracted_at", "2026-12-13 17:03:30.000000"}});
  const Json mine = get("/screened-candidates?date=2026-12-14&limit=3&offset=3");
  EXPECT_EQ(mine["count"], 7);
  std::vector<std::string> ids;
  for (const Json& item : mine["items"]) ids.push_back(json_str(item, "data_id"));
  EXPECT_EQ(ids, std::vector<std::string>(all.begin() + 3, all.begin() + 6));
  const Json theirs = get("/screened-candidates?date=2026-12-14&limit=3", 200, 2);
  EXPECT_EQ(theirs["count"], 1);
  EXPECT_EQ(theirs["items"][0]["data_id"], "theirs");
  // An offset of 10^12 exceeds 32 bits and must still give an empty page, not a wrapped value or
  // an error.
  EXPECT_EQ(get("/screened-candidates?date=2026-12-14&limit=3&offset=1000000000000", 200, 2)["items"].size(), 0u);
}

TEST_F(WorkQueueTest, ScreenedDayAndScheduleBounds) {
  candidate("a", {});
  candidate("b", {});
  // The day is a China day over UTC times: 16:30 on the 13th is 00:30 on the 14th and counts. The
  // same time one day later is already the 15th and doesn't.
  seed(domains::hr::candidate_profile_v2_table(), {{"tenant_id", "coA"}, {"data_id", "a"},
                                                   {"summary", "早"},
                                                   {"extracted_at", "2026-12-13 16:30:00.000000"}});
  seed(domains::hr::candidate_profile_v2_table(), {{"tenant_id", "coA"}, {"data_id", "b"},
                                                   {"summary", "晚"},
                                                   {"extracted_at", "2026-12-14 16:30:00.000000"}});
  Json day = get("/screened-candidates?date=2026-12-14");
  EXPECT_EQ(day["count"], 1);
  EXPECT_EQ(day["items"][0]["data_id"], "a");
  EXPECT_EQ(day["items"][0]["job_title"], "在招");
  // A month of 13 has the right shape but is no date. It gets a 400 with a message, unlike the 422
  // for bad paging values.
  EXPECT_EQ(get("/screened-candidates?date=2026-13-01", 400)["detail"],
            "date 非法: 2026-13-01（应为 YYYY-MM-DD）");

  struct Case {
    const char* query;
    int status;
    const char* detail;
  };
  // The limit of 92 days is the difference between the dates. From January 1 to April 3 it is 30 +
  // 28 + 31 + 3 = 92 and passes; April 4 makes it 93. A null detail means that only the status is
  // checked.
  for (const Case& c :
       {Case{"?start=2026-07-10&end=2026-07-08", 400, "end 不能早于 start"},
        Case{"?start=2026-01-01&end=2026-04-04", 400, "区间最长 92 天"},
        Case{"?start=2026-01-01&end=2026-04-03", 200, nullptr},
        Case{"?start=2026/01/01", 400, "日期非法: start=2026/01/01 end=（应为 YYYY-MM-DD）"}}) {
    SCOPED_TRACE(c.query);
    Json r = get(std::string("/interview-schedule") + c.query, c.status);
    if (c.detail) {
      EXPECT_EQ(r["detail"], c.detail);
    }
  }
  // Both fall inside the default range, but the cancelled record is left out, so one candidate
  // remains.
  record("a", {{"status", "completed"}, {"scheduled_at", "2026-12-14 15:00:00.000000"}});
  record("b", {{"status", "cancelled"}, {"scheduled_at", "2026-12-14 16:00:00.000000"}});
  Json sched = get("/interview-schedule");
  // Without parameters the schedule runs from today to two days later, both in China dates.
  EXPECT_EQ(sched["start"], "2026-12-14");
  EXPECT_EQ(sched["end"], "2026-12-16");
  EXPECT_EQ(sched["candidate_count"], 1);
  // The record was made outside any exam session, so its group is listed with a null session id.
  EXPECT_TRUE(sched["sessions"][0]["session_id"].is_null());
}

}  // namespace
}  // namespace korvana::webapp
