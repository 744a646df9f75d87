// The HR API's interview records, console and score review, decisions and
// exam binding against the real route table on loopback.
#include "src/auth/authz.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/http.hpp"
#include "tests/domains/interview/interview_fixture.hpp"
#include "webapp/routers/hr_api.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::InterviewTest;
using korvana::testing::kExamTenant;
namespace hri = domains::hr::interview;

// Drives the HR interview routes over real HTTP: each test seeds rows in storage, sends requests
// through `call`, and checks both the reply and the rows left behind. `call` names the acting user
// in a header, which the app's middleware turns into the viewer that the permission checks see.
// The fixture stubs the queue, the background runner and the chat model, so a reply depends on the
// seeded rows and the request alone. Setup has to mount the router before the server starts, and
// teardown stops the server before the shared state goes.
struct Reply {
  int status = 0;
  Json body;
};

class HrInterviewApiTest : public InterviewTest {
 protected:
  // Users 1 and 2 get the same "hr" role, so where user 2 is refused and user 1 is not, the role
  // cannot be the reason: what differs is their access to the candidate.
  void SetUp() override {
    InterviewTest::SetUp();
    // Cleared before the users are added and again in TearDown, so a permission cached for user 1
    // or 2 in one test cannot answer for the same id in the next.
    auth::clear_authz_cache();
    add_user(1, "hr");
    add_user(2, "hr");
    app_.use(viewer_from_header());
    HrApiDeps deps;
    deps.enqueue = [](std::string_view, std::string, Json) { return std::string("t"); };
    // Runs the handed-over work on the calling thread, so it has finished by the time `spawn`
    // returns and a test needs no waiting.
    deps.spawn = [](std::function<void()> fn) { fn(); };
    deps.chat = [](const std::string&, const std::string&, int, double) { return std::string("{}"); };
    app_.mount(hr_api_router(deps));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The server goes first because it was built on `app_` and its handlers use the storage and
  // settings that the base class then takes down.
  void TearDown() override {
    server_.reset();
    auth::clear_authz_cache();
    InterviewTest::TearDown();
  }
  // `who` is "id:role" and defaults to user 1. A null `body` sends neither content nor a
  // Content-Type, which is how the GET and DELETE calls, and POSTs without input, are made.
  Reply call(const std::string& method, const std::string& target, const Json& body = nullptr,
             const std::string& who = "1:hr") {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + target;
    req.headers.emplace_back("X-Test-User", who);
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    core::HttpResponse res = core::http_request(req);
    // An answer that is not JSON gives a null body instead of an exception, so the status can
    // still be checked.
    return {static_cast<int>(res.status), parse_json_or(res.body, nullptr)};
  }
  static std::string iv_path(int64_t iv, const std::string& rest = "") {
    return "/api/interviews/" + std::to_string(iv) + rest;
  }
  // Reads the row past the API, to prove what was stored and not just what was answered. The
  // candidate must have been seeded, since the result is dereferenced without a check.
  static Json interaction(const std::string& data_id) {
    return *storage::select_one(domains::hr::interactions_table(), storage::Where().eq("data_id", data_id));
  }
  // Writes the columns directly, so a test can put a candidate in a given state without walking
  // through the steps that lead there.
  static void set_interaction(const std::string& data_id, const Json& fields) {
    storage::update(domains::hr::interactions_table(), fields, storage::Where().eq("data_id", data_id));
  }

  http::App app_;
  // Declared after `app_`, so it is also destroyed before it should TearDown not have reset it.
  std::unique_ptr<http::Server> server_;
};

// Walks through creation: the time conversion first, then the refusals, and last the count that
// shows the refusals stored nothing.
TEST_F(HrInterviewApiTest, CreateConvertsTimesAndRefusesRepeatsAndBadStatuses) {
  seed_candidate("c1");
  // Seeding brings an interview for round 1 with it. It is removed here so that the first POST
  // finds that round free.
  storage::remove(domains::hr::interview_record_table(), storage::Where().eq("data_id", "c1"));
  Reply zoned = call("POST", "/api/candidates/c1/interviews", {{"scheduled_at", "2026-07-08T06:00:00Z"}});
  ASSERT_EQ(zoned.status, 200);
  // The time is kept as China time without an offset: 06:00 UTC plus 8 hours is 14:00.
  EXPECT_EQ(zoned.body["interview"]["scheduled_at"], "2026-07-08T14:00:00");
  EXPECT_EQ(zoned.body["interview"]["match_code"].get<std::string>().size(), 6u);
  EXPECT_EQ(zoned.body["interview"]["created_by"], 1);
  // The first POST named no round and was given round 1, so asking for round 1 now is a repeat and
  // answers 409.
  Reply again = call("POST", "/api/candidates/c1/interviews", {{"round", 1}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["detail"], "第 1 轮面试已存在");
  Reply bad_time = call("POST", "/api/candidates/c1/interviews", {{"round", 2}, {"scheduled_at", "tomorrow"}});
  EXPECT_EQ(bad_time.status, 400);
  EXPECT_EQ(bad_time.body["detail"], "时间格式错误（ISO 8601）: tomorrow");
  Reply bad_status = call("POST", "/api/candidates/c1/interviews", {{"round", 2}, {"status", "done"}});
  EXPECT_EQ(bad_status.status, 400);
  Reply round2 = call("POST", "/api/candidates/c1/interviews",
                      {{"round", 2}, {"scheduled_at", "2026-07-08T14:00:00"}});
  // A time without an offset is taken as China time already, so 14:00 stays 14:00 where the UTC
  // input above moved by 8 hours.
  EXPECT_EQ(round2.body["interview"]["scheduled_at"], "2026-07-08T14:00:00");
  Reply list = call("GET", "/api/candidates/c1/interviews");
  // Two rows, the first POST and round 2. The repeat, the bad time and the bad status added none.
  EXPECT_EQ(list.body["interviews"].size(), 2u);
  EXPECT_EQ(call("GET", "/api/candidates/c1/interviews", nullptr, "2:hr").status, 403);
  EXPECT_EQ(call("POST", "/api/candidates/c1/interviews", {{"round", 3}}, "2:hr").status, 403);
  EXPECT_EQ(call("POST", "/api/candidates/zz/interviews", {{"round", 1}}).status, 404);
}

// Goes through one record's life: refused and accepted changes, the access checks, then deletion
// and the 404 that follows it.
TEST_F(HrInterviewApiTest, UpdateReadDeleteAndTheirGuards) {
  const int64_t iv = seed_candidate("c1");
  // The status is checked against a fixed set, and the refusal lists the allowed values in
  // alphabetical order, so a new status changes this text.
  Reply bad = call("PATCH", iv_path(iv), {{"status", "done"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"],
            "非法面试状态: done（允许: cancelled, completed, exam_done, interview_active, "
            "needs_review, rejected_after_exam, scheduled）");
  // One change mixes three kinds of field: text, an explicit null, which is accepted for
  // `location`, and a time with an offset.
  Reply ok = call("PATCH", iv_path(iv), {{"transcript_text", "全文"}, {"location", nullptr},
                                        {"started_at", "2026-07-08T10:00:00+08:00"}});
  ASSERT_EQ(ok.status, 200);
  // The request did not send this field. Saving a transcript text stamps the time as a side
  // effect.
  EXPECT_FALSE(ok.body["interview"]["transcript_pulled_at"].is_null());
  // An offset of +08:00 is already China time, so the clock reading stays 10:00 and just the
  // offset is dropped.
  EXPECT_EQ(ok.body["interview"]["started_at"], "2026-07-08T10:00:00");
  EXPECT_EQ(call("GET", iv_path(iv)).body["transcript_text"], "全文");
  // Notes are text with no width: 100,000 characters; a pasted transcript
  // may be longer.
  EXPECT_EQ(call("PATCH", iv_path(iv), {{"notes", std::string(100001, 'n')}}).status, 422);
  EXPECT_EQ(call("PATCH", iv_path(iv), {{"notes", std::string(100000, 'n')}}).status, 200);
  EXPECT_EQ(call("PATCH", iv_path(iv), {{"transcript_text", std::string(150000, 't')}}).status,
            200);
  EXPECT_EQ(call("GET", iv_path(iv), nullptr, "2:hr").status, 403);
  // The row belongs to another tenant but carries the same `data_id` as the visible candidate, so
  // a lookup that forgot the tenant would find it. The answer is that the record does not exist,
  // not that access is denied.
  const int64_t foreign = storage::insert(domains::hr::interview_record_table(),
                                          {{"tenant_id", "other"}, {"data_id", "c1"}, {"match_code", "OTHER1"}});
  EXPECT_EQ(call("GET", iv_path(foreign)).body["detail"], "面试记录不存在");
  EXPECT_EQ(call("DELETE", iv_path(iv), nullptr, "2:hr").status, 403);
  // That this succeeds also shows the refused DELETE just before it left the record in place.
  EXPECT_EQ(call("DELETE", iv_path(iv)).body["ok"], true);
  EXPECT_EQ(call("GET", iv_path(iv)).status, 404);
  Reply accepted = call("POST", "/api/candidates/c1/mark-invite-accepted", {{"location", "会议室"}});
  EXPECT_EQ(accepted.status, 400);
  EXPECT_EQ(accepted.body["detail"], "scheduled_at 必填（ISO 8601 时间）");
}

// A batch answers 200 even when some candidates fail: each one lands in `items` or in `failed`,
// and one exam session is shared by those booked.
TEST_F(HrInterviewApiTest, BatchReportsPerCandidateAndReusesANearbySession) {
  seed_candidate("c1");  // already has round 1
  add_candidate("c2", {{"name", "李四"}, {"owner_user_id", 1}, {"phone", "138"}, {"job", "后端"}});
  // A session created at 12:30 China time (04:30 UTC) for a 14:00 booking.
  const int64_t near = storage::insert(domains::hr::exam_session_table(),
                                       {{"tenant_id", kExamTenant}, {"token", "tok-near"},
                                        {"test_type", "crt"}, {"question_ids_json", "[]"}, {"is_active", true},
                                        {"created_at", "2026-07-08 04:30:00.000000"}});
  // The order matters to the checks below: "nobody" is unknown, "c1" already has its round, and
  // "c2" alone can be booked, which gives a count of 1 and 2 failures.
  Reply r = call("POST", "/api/interviews/batch",
                 {{"data_ids", {"nobody", "c1", "c2"}}, {"scheduled_at", "2026-07-08T14:00:00"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["count"], 1);
  EXPECT_EQ(r.body["failed_count"], 2);
  // Failures are listed in the order of the request, so index 0 is the unknown candidate.
  EXPECT_EQ(r.body["failed"][0], (Json{{"data_id", "nobody"}, {"error", "候选人不存在"}}));
  EXPECT_EQ(r.body["failed"][1]["error"], "第 1 轮面试已存在（跳过）");
  EXPECT_EQ(r.body["items"][0]["candidate_phone"], "138");
  // The session was created 90 minutes before the booked time, which is near enough to be reused,
  // so none is created.
  EXPECT_EQ(r.body["auto_reused_session"]["id"], near);
  EXPECT_TRUE(r.body["auto_created_session"].is_null());
  // Read back through the API to show that the session was saved on the new interview and not just
  // named in the batch reply.
  const Json made = call("GET", iv_path(r.body["items"][0]["interview_id"].get<int64_t>())).body;
  EXPECT_EQ(made["exam_session_id"], near);

  // Far from any session: a new combined session with a life of 168 hours.
  add_candidate("c3", {{"name", "王五"}, {"owner_user_id", 1}});
  Reply fresh = call("POST", "/api/interviews/batch",
                     {{"data_ids", {"c3"}}, {"scheduled_at", "2026-09-01T10:00:00"}});
  EXPECT_EQ(fresh.body["auto_created_session"]["test_type"], "combined");
  EXPECT_TRUE(fresh.body["auto_reused_session"].is_null());

  // A given session must be the tenant's.
  const int64_t foreign = storage::insert(domains::hr::exam_session_table(),
                                          {{"tenant_id", "other"}, {"token", "tok-x"}, {"test_type", "crt"}, {"question_ids_json", "[]"}});
  EXPECT_EQ(call("POST", "/api/interviews/batch",
                 {{"data_ids", {"c2"}}, {"scheduled_at", "2026-07-08T14:00:00"}, {"exam_session_id", foreign}})
                .status,
            404);
  EXPECT_EQ(call("POST", "/api/interviews/batch", {{"data_ids", Json::array()}, {"scheduled_at", "x"}}).status,
            400);
}

// Builds a score history for one interview and checks that a correction by HR outranks AI scores,
// including ones that arrive later, in the review, the console and the export.
TEST_F(HrInterviewApiTest, ScoreReviewAndCorrectionLetHrWin) {
  const int64_t iv = seed_candidate("c1");
  // The card for round 2 supplies the question text that the review later shows beside the score
  // event from round 2.
  storage::update(domains::hr::interview_record_table(),
                  {{"assist_cards_json", R"({"kind": "scores", "list": [{"round": 2, "question": "系统设计"}]})"}},
                  storage::Where().eq("id", iv));
  // Appends a score as the AI would. The clock moves on by one after each event, so the events
  // have distinct times and a definite order.
  auto ai = [&](const std::string& slot, int score, const std::string& evidence, std::optional<int64_t> round) {
    hri::ScoreEventInput in;
    in.interview_id = iv;
    in.data_id = "c1";
    in.slot = slot;
    in.score = score;
    in.evidence = evidence;
    in.source_round = round;
    in.actor = "ai";
    hri::append_event(in, kExamTenant);
    advance(1);
  };
  // No source round marks this as the baseline from the résumé, unlike the next event, which came
  // from round 2 of the talk.
  ai("A", 40, "简历基线", std::nullopt);
  ai("B", 75, "讲了分库分表", 2);

  // The seeded interview is still scheduled, and scores can be corrected once it is completed. The
  // same request is accepted further down, after the status has changed.
  Reply early = call("POST", iv_path(iv, "/score-correction"), {{"slot", "B"}, {"score", 60}});
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(early.body["detail"], "仅面试结束后(completed)可纠正");
  storage::update(domains::hr::interview_record_table(), {{"status", "completed"}}, storage::Where().eq("id", iv));
  // One above the top of the 0 to 100 range.
  EXPECT_EQ(call("POST", iv_path(iv, "/score-correction"), {{"slot", "B"}, {"score", 101}}).body["detail"],
            "score 必须 0-100");
  EXPECT_EQ(call("POST", iv_path(iv, "/score-correction"), {{"slot", "Z"}, {"score", 50}}).body["detail"],
            "非法维度 slot: Z（不在 rubric 集 ['A', 'B', 'C']）");
  Reply fixed = call("POST", iv_path(iv, "/score-correction"), {{"slot", "B"}, {"score", 60}, {"reason", "复核"}});
  ASSERT_EQ(fixed.status, 200);
  EXPECT_EQ(fixed.body["new_score"], 60);
  advance(1);
  // This AI score is newer than the correction, so picking the latest event would give 80. The
  // checks below expect 60.
  ai("B", 80, "后来又说", 2);

  Reply review = call("GET", iv_path(iv, "/score-review"));
  const Json& b = review.body["dimensions"]["B"];
  EXPECT_EQ(b["current_score"], 60);
  EXPECT_EQ(b["current_actor"], "hr");
  EXPECT_EQ(b["label"], "技术");
  // The résumé score is reported on its own and is changed neither by the AI scores nor by the
  // correction.
  EXPECT_EQ(b["resume_score"], 70);
  // The AI's 75, the correction to 60 and the AI's later 80: the overruled event stays in the
  // history.
  ASSERT_EQ(b["events"].size(), 3u);
  // Found by matching the event's source round, 2, with the round of the card saved at the start.
  EXPECT_EQ(b["events"][0]["question"], "系统设计");
  EXPECT_EQ(b["events"][1]["actor"], "hr");
  // The baseline event is left out of the timeline but still counts.
  EXPECT_TRUE(review.body["dimensions"]["A"]["events"].empty());
  EXPECT_EQ(review.body["dimensions"]["A"]["current_score"], 40);
  // Weights A1 B1 C2 over A 40, B 60, C 80.
  EXPECT_EQ(review.body["live_score"], 65);

  Reply console = call("GET", iv_path(iv, "/console"));
  ASSERT_EQ(console.status, 200);
  EXPECT_EQ(console.body["interview_dimensions"]["B"]["interview_score"], 60);
  // The console agrees with the review: (40 × 1 + 60 × 1 + 80 × 2) / 4 = 65. Had the AI's later 80
  // counted for B, the result would be 70.
  EXPECT_EQ(console.body["interview_live_score"], 65);
  // No exam session has been attached to this interview, and the console gives null for it instead
  // of failing.
  EXPECT_TRUE(console.body["exam_session"].is_null());
  EXPECT_EQ(console.body["candidate"]["name"], "张三");
  EXPECT_EQ(console.body["assist_cards"]["kind"], "scores");
  EXPECT_EQ(call("GET", iv_path(iv, "/console"), nullptr, "2:hr").body["detail"], "你没有权限查看该候选人");

  // The export holds all four events, A's baseline among them, which the review timeline leaves
  // out.
  const Json exported = call("GET", iv_path(iv, "/score-events")).body["events"];
  EXPECT_EQ(exported.size(), 4u);
  // An unknown event id gives an empty trace, not an error.
  Reply trace = call("GET", iv_path(iv, "/score-events/999/trace"));
  EXPECT_TRUE(trace.body["scoring_trace"].empty());
}

TEST_F(HrInterviewApiTest, ConsoleBuildsExamLinksWithoutDoubleSlash) {
  const int64_t iv = seed_candidate("c1");
  // The base ends in a slash and the path begins with one, so plain joining would give two in a
  // row.
  env().set("EXAM_PUBLIC_BASE_URL", "https://exam.example.com/");
  const int64_t session = storage::insert(domains::hr::exam_session_table(),
                                          {{"tenant_id", kExamTenant}, {"token", "tokA"}, {"test_type", "crt"}, {"question_ids_json", "[]"}});
  storage::update(domains::hr::interview_record_table(), {{"exam_session_id", session}}, storage::Where().eq("id", iv));
  const Json s = call("GET", iv_path(iv, "/console")).body["exam_session"];
  // The exam link is absolute because the candidate opens it from outside; the QR and leaderboard
  // links below stay relative to the server.
  EXPECT_EQ(s["exam_url"], "https://exam.example.com/exam/s/tokA");
  EXPECT_EQ(s["qr_url"], "/api/exam/qr/tokA");
  EXPECT_EQ(s["leaderboard_url"], "/exam/leaderboard/tokA");
}

// Covers what a final decision does to a blocked candidate, then repeats the writes in dry-run
// mode, where nothing may change.
TEST_F(HrInterviewApiTest, FinalDecisionClosesBlockedCandidates) {
  const int64_t iv = seed_candidate("c1");
  set_interaction("c1", {{"status", "needs_human_followup"}, {"wait_action", "escalate"}});
  Reply bad = call("POST", "/api/candidates/c1/final-decision", {{"decision", "offer"}});
  EXPECT_EQ(bad.body["detail"], "decision 非法: offer（hire|reject|pending|dropped）");
  Reply ok = call("POST", "/api/candidates/c1/final-decision", {{"decision", "reject"}, {"reason", "不合适"}});
  ASSERT_EQ(ok.status, 200);
  const Json i = interaction("c1");
  EXPECT_EQ(i["status"], "rejected");
  EXPECT_EQ(i["hr_final_decision"], "reject");
  // The reviewer is user 1, stored as text and not as a number.
  EXPECT_EQ(i["hr_reviewer"], "1");
  EXPECT_TRUE(i["wait_action"].is_null());
  // Rejecting the candidate also cancels the interview that was still scheduled.
  EXPECT_EQ(record(iv)["status"], "cancelled");

  seed_candidate("c2");
  set_interaction("c2", {{"status", "evaluated"}, {"wait_action", "escalate"}});
  call("POST", "/api/candidates/c2/final-decision", {{"decision", "dropped"}});
  // Unlike a rejection, "dropped" leaves the status alone. It still clears the wait, so the
  // candidate no longer counts as blocked.
  EXPECT_EQ(interaction("c2")["status"], "evaluated");
  EXPECT_TRUE(interaction("c2")["wait_action"].is_null());

  // Dry-run: the decision is not saved, and the answer says so.
  env().set("DRY_RUN", "1");
  Reply dry = call("POST", "/api/candidates/c2/final-decision", {{"decision", "hire"}});
  EXPECT_EQ(dry.status, 409);
  // Still the decision saved before dry-run was switched on, so "hire" did not overwrite it.
  EXPECT_EQ(interaction("c2")["hr_final_decision"], "dropped");
  // Puts the candidate back into a blocked status, so that the release has something to do and its
  // 409 comes from dry-run.
  set_interaction("c2", {{"status", "awaiting_hr"}});
  EXPECT_EQ(call("POST", "/api/candidates/c2/resolve-block").status, 409);
  EXPECT_EQ(interaction("c2")["status"], "awaiting_hr");
  // Seeding c2 discarded the interview id, so it is looked up by candidate here.
  const int64_t iv2 = *domains::hr::repo::as_int(
      storage::select_one(domains::hr::interview_record_table(), storage::Where().eq("data_id", "c2"))->at("id"));
  EXPECT_EQ(call("POST", iv_path(iv2, "/decide"), {{"decision", "pass"}}).status, 409);
  EXPECT_EQ(record(iv2)["status"], "scheduled");
  // Nothing to write: the record is answered as read.
  EXPECT_EQ(call("POST", iv_path(iv2, "/decide"), {{"decision", "skip"}}).status, 200);
}

// Releasing a block works out the status to return to from what the row proves: a greeting gives
// "replied", a received résumé "resume_requested", and a score "evaluated".
TEST_F(HrInterviewApiTest, ReleaseRestoresTheFurthestProvenStep) {
  struct Case {
    const char* data_id;
    Json fields;
    int status;
    // Compared just for the cases that answer 200; r5 is refused and restores nothing.
    const char* restored;
  } cases[] = {
      {"r1", {{"status", "awaiting_hr"}, {"greeted_at", "2026-07-01 00:00:00.000000"}}, 200, "replied"},
      {"r2", {{"status", "needs_human_followup"}, {"resume_received_at", "2026-07-01 00:00:00.000000"}}, 200,
       "resume_requested"},
      {"r3", {{"status", "needs_human_followup"}, {"ai_score", 0.0}}, 200, "evaluated"},
      {"r4", {{"status", "evaluated"}, {"wait_action", "escalate"}}, 200, "evaluated"},
      {"r5", {{"status", "evaluated"}}, 400, ""},
  };
  for (const auto& c : cases) {
    seed_candidate(c.data_id);
    Json fields = c.fields;
    // Cases without a score get an explicit null, which overwrites any score from seeding that
    // would prove a further step than the case means to. In r3 the score is 0.0, and zero still
    // counts as a score.
    fields["ai_score"] = c.fields.value("ai_score", Json());
    set_interaction(c.data_id, fields);
    Reply r = call("POST", std::string("/api/candidates/") + c.data_id + "/resolve-block", {{"reason", "核实"}});
    EXPECT_EQ(r.status, c.status) << c.data_id;
    if (c.status == 200) {
      EXPECT_EQ(r.body["restored_to"], c.restored) << c.data_id;
      EXPECT_EQ(interaction(c.data_id)["status"], c.restored) << c.data_id;
      EXPECT_TRUE(interaction(c.data_id)["wait_action"].is_null());
    } else {
      // This is r5: "evaluated" alone is not blocked. r4 has the same status but also a pending
      // escalation, and that makes the difference.
      EXPECT_EQ(r.body["detail"], "当前状态 evaluated 不是阻塞态，无需解除");
    }
  }
}

// First the examiner's decision on an interview, then the binding of an exam attempt to it and the
// lookups from both sides.
TEST_F(HrInterviewApiTest, ExaminerDecisionAndExamBinding) {
  const int64_t iv = seed_candidate("c1");
  Reply skip = call("POST", iv_path(iv, "/decide"), {{"decision", "skip"}});
  EXPECT_EQ(skip.body["interview"]["status"], "scheduled");
  EXPECT_EQ(call("POST", iv_path(iv, "/decide"), {{"decision", "maybe"}}).status, 400);
  Reply fail = call("POST", iv_path(iv, "/decide"), {{"decision", "fail"}});
  EXPECT_EQ(fail.body["interview"]["status"], "rejected_after_exam");
  // The failing decision reaches past the interview and leaves its reason on the candidate's row
  // too.
  EXPECT_EQ(interaction("c1")["hr_override_reason"], "测评后淘汰");
  // A failed interview can still be passed: the status moves from "rejected_after_exam" to
  // "interview_active". The note is stored behind a tag naming the decision.
  Reply pass = call("POST", iv_path(iv, "/decide"), {{"decision", "pass"}, {"note", "表现好"}});
  EXPECT_EQ(pass.body["interview"]["status"], "interview_active");
  EXPECT_EQ(pass.body["interview"]["notes"], "[决策 pass] 表现好");

  const int64_t session = storage::insert(domains::hr::exam_session_table(),
                                          {{"tenant_id", kExamTenant}, {"token", "tokB"}, {"test_type", "crt"}, {"question_ids_json", "[]"}});
  const int64_t attempt = add_attempt(session, "c1", true);
  // This attempt hangs on the same session but belongs to another tenant, so a check of the
  // session alone would let it through.
  const int64_t foreign = storage::insert(domains::hr::exam_attempt_table(),
                                          {{"tenant_id", "other"}, {"session_id", session}, {"candidate_name", "x"}});
  Reply refused = call("POST", "/api/exam-attempts/" + std::to_string(foreign) + "/bind-interview",
                       {{"interview_id", iv}});
  EXPECT_EQ(refused.status, 404);
  // One message covers a missing attempt, a missing interview and a foreign tenant, so the caller
  // cannot tell them apart.
  EXPECT_EQ(refused.body["detail"], "attempt 或 interview 不存在 / 跨租户");
  Reply bound = call("POST", "/api/exam-attempts/" + std::to_string(attempt) + "/bind-interview",
                     {{"interview_id", iv}});
  ASSERT_EQ(bound.status, 200);
  EXPECT_EQ(bound.body["interview"]["id"], iv);
  // The binding can be followed from the attempt to the interview and, two checks down, from the
  // interview to the attempt.
  EXPECT_EQ(call("GET", "/api/interviews/by-attempt/" + std::to_string(attempt)).body["interview"]["id"], iv);
  EXPECT_EQ(call("GET", "/api/interviews/by-attempt/" + std::to_string(attempt), nullptr, "2:hr").status, 403);
  EXPECT_EQ(call("GET", iv_path(iv, "/exam-attempt")).body["attempt"]["id"], attempt);
  // An interview id that does not exist gives a null attempt, not an error body.
  EXPECT_TRUE(call("GET", iv_path(iv + 99, "/exam-attempt")).body["attempt"].is_null());
}

}  // namespace
}  // namespace korvana::webapp
