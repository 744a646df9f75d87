// Session building, reuse, templates, the session list and interview linking.
#include "src/domains/exam/exam_sessions.hpp"

#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_modules.hpp"
#include "src/http/response.hpp"
#include "tests/domains/exam/exam_fixture.hpp"

namespace korvana::domains::exam {
namespace {

using korvana::testing::ExamDbTest;
using korvana::testing::kExamTenant;

// Sets only the tenant and the test type; the other fields keep their defaults, so a test shows
// just the settings it is about.
CreateSessionArgs args(const std::string& type) {
  CreateSessionArgs a;
  a.tenant_id = kExamTenant;
  a.test_type = type;
  return a;
}

// The status and detail of the refusal `fn` throws (0 when it does not).
template <class F>
std::pair<int, std::string> refusal(F&& fn) {
  // Only HttpException is caught. Any other exception leaves the helper and fails the calling
  // test, so a storage or JSON error cannot pass for a refusal.
  try {
    fn();
  } catch (const http::HttpException& e) {
    // A detail that is not a plain string is returned as its JSON text, so structured details can
    // be compared as strings too.
    return {e.status(), e.detail().is_string() ? e.detail().get<std::string>() : e.detail().dump()};
  }
  return {0, ""};
}

class ExamSessionTest : public ExamDbTest {};

// Each type goes through creation, storage and expansion again: the stored number of questions and
// the length of the item list built from the row must agree.
TEST_F(ExamSessionTest, TheShippedBanksCarryEveryTestType) {
  struct Case {
    const char* type;
    // Holds no value when the caller asks for no particular count; `stored` is what the row must
    // then say, which need not be the number asked for.
    std::optional<int64_t> count;
    int64_t stored;
  };
  // A requested count is not simply taken over: combined gives 127 when left open but 72 when 100
  // is asked, and holland with 0 gets its full 90. combined_full adds its parts, 72 + 90 + 90 + 3
  // = 255. The upper-case COMBINED must be accepted as well.
  for (const Case& c :
       {Case{"combined", std::nullopt, 127}, Case{"COMBINED", 100, 72},
        Case{"combined_full", std::nullopt, 72 + 90 + 90 + 3}, Case{"crt", 24, 24},
        Case{"mbti", std::nullopt, 90}, Case{"holland", 0, 90}, Case{"essay", std::nullopt, 3}}) {
    SCOPED_TRACE(c.type);
    CreateSessionArgs a = args(c.type);
    a.question_count = c.count;
    Json r = create_session_internal(a);
    // Checks read the stored row rather than the reply, so they see what later requests will work
    // from.
    const Json row = session_row(r["id"]);
    EXPECT_EQ(row["question_count"], c.stored);
    EXPECT_EQ(items_of(row).size(), static_cast<size_t>(c.stored));
    // The 11-character token is the only variable part of both links, so each is rebuilt here from
    // the token in the same reply.
    EXPECT_EQ(json_str(r, "token").size(), 11u);
    EXPECT_EQ(r["exam_url"], "/exam/s/" + json_str(r, "token"));
    EXPECT_EQ(r["qr_url"], "/api/exam/qr/" + json_str(r, "token"));
    // No ttl_hours was given, so the session has no expiry; without a composition that column
    // stays null too.
    EXPECT_TRUE(row["expires_at"].is_null());
    EXPECT_TRUE(row["composition_json"].is_null());
  }
  // The 127 test of the shipped banks: adult CRT, balanced MBTI and Holland.
  CreateSessionArgs a = args("combined");
  const ItemList items = items_of(session_row(create_session_internal(a)["id"]));
  EXPECT_TRUE(is_crt_adult_form(items));
  EXPECT_EQ(resolve_time_limit_minutes(items), 55);
}

// Every refused request must fail before a session is written. The jobs and papers added first are
// valid rows that are wrong only for the request made with them.
TEST_F(ExamSessionTest, RefusalsStoreNothing) {
  const int64_t other_job = add_job("别家岗位", std::nullopt, "c2");
  const int64_t draft = add_paper("草稿", "draft", 3);
  const int64_t empty = add_paper("空卷", "published", 0);
  const int64_t foreign = add_paper("别家", "published", 3, "c2");
  struct Case {
    const char* name;
    CreateSessionArgs a;
    int status;
    std::string detail;
  };
  // Takes the arguments by value, so each case changes its own copy and the whole table can be
  // written as one expression.
  auto with = [](CreateSessionArgs a, auto fn) {
    fn(a);
    return a;
  };
  // The order of checks shows in the details: a foreign paper is reported as missing or not owned,
  // a draft as unpublished, and only an owned, published paper gets as far as the test for having
  // no questions.
  const std::vector<Case> cases = {
      {"unknown type", args("iq"), 400, "test_type 非法: iq"},
      {"custom without modules", args("custom"), 400, "题量非法或题库为空"},
      {"negative count", with(args("crt"), [](auto& a) { a.question_count = -5; }), 400,
       "题量非法或题库为空"},
      {"job of another tenant", with(args("crt"), [&](auto& a) { a.linked_job_id = other_job; }),
       400, "岗位 " + std::to_string(other_job) + " 不存在"},
      {"promotion without paper", args("promotion"), 400,
       "晋升场次必须指定 paper_id（已发布的题库试卷）"},
      {"draft paper", with(args("promotion"), [&](auto& a) { a.paper_id = draft; }), 400,
       "试卷未发布，不能建场次（请先在校对页确认并发布）"},
      {"foreign paper", with(args("promotion"), [&](auto& a) { a.paper_id = foreign; }), 400,
       "试卷 " + std::to_string(foreign) + " 不存在或不属于本企业"},
      {"empty paper", with(args("promotion"), [&](auto& a) { a.paper_id = empty; }), 400,
       "试卷没有题目"},
      {"unknown module",
       with(args("crt"), [](auto& a) { a.composition = Json::parse(R"([{"key":"iq"}])"); }), 400,
       "未知测评模块: iq"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { create_session_internal(c.a); }),
              (std::pair<int, std::string>{c.status, c.detail}));
  }
  // Counted once after the nine refusals, so a row left behind by any one of them fails the test.
  EXPECT_EQ(storage::count(hr::exam_session_table()), 0);
}

// When a composition is given, its modules and not test_type settle the stored type: crt plus
// promotion is stored as promotion, and mbti plus essay as custom although combined was asked for.
TEST_F(ExamSessionTest, CompositionsDecideTheTypeAndKeepTheirSnapshot) {
  const int64_t job = add_job("前端", 7);
  const int64_t paper = add_paper("晋升卷", "published", 5);
  CreateSessionArgs a = args("crt");
  a.linked_job_id = job;
  a.target_grade = "P6";
  // The paper's id is known only at run time, so it is spliced in between two pieces of JSON text.
  a.composition = Json::parse(R"([{"key":"crt","count":0},{"key":"promotion","paper_id":)" +
                              std::to_string(paper) + "}]");
  Json r = create_session_internal(a);
  Json row = session_row(r["id"]);
  EXPECT_EQ(row["test_type"], "promotion");
  // The request did name a job, but a promotion session drops the link and keeps the paper and
  // target grade instead.
  EXPECT_TRUE(row["linked_job_id"].is_null());
  EXPECT_EQ(row["paper_id"], paper);
  EXPECT_EQ(row["target_grade"], "P6");
  // The composition is stored just as it was passed, count 0 included; the default replaces the 0
  // only when the items are built.
  EXPECT_EQ(row["composition_json"], a.composition);
  const ItemList items = items_of(row);
  ASSERT_EQ(items.size(), 72u + 5);  // count 0 takes the module's default
  // Modules follow each other in composition order and each numbers its own questions: index 71 is
  // the last crt item, 72 the first of the paper, 76 its fifth and last.
  EXPECT_EQ(items[71], (ExamItem{"crt", 72}));
  EXPECT_EQ(items[72], (ExamItem{"promotion", 1}));
  EXPECT_EQ(items[76], (ExamItem{"promotion", 5}));
  // Index 72 is the 73rd question of the whole test, so position "73" maps back to question 1
  // within the paper.
  EXPECT_EQ(promotion_seq_to_gseq(items).at("73"), 1);

  CreateSessionArgs custom = args("combined");
  custom.linked_job_id = job;
  custom.paper_id = paper;  // only promotion sessions keep a paper
  custom.composition = Json::parse(R"([{"key":"mbti","count":8},{"key":"essay"}])");
  row = session_row(create_session_internal(custom)["id"]);
  EXPECT_EQ(row["test_type"], "custom");
  EXPECT_EQ(row["team_id"], 7);  // the job's team
  EXPECT_TRUE(row["paper_id"].is_null());
  // 8 mbti questions as asked, plus the 3 that essay supplies when no count is given, make 11.
  EXPECT_EQ(row["question_count"], 11);
}

// Times below are hours from the start of the test. `older` is made at 0 with two hours to run, so
// at hour 1 it is still live and is handed back.
TEST_F(ExamSessionTest, ReuseHandsBackOnlyTheNewestLiveSessionOfTheJob) {
  const int64_t job = add_job("销售");
  CreateSessionArgs a = args("crt");
  a.linked_job_id = job;
  a.ttl_hours = 2;
  a.reuse_if_active = true;
  const Json older = create_session_internal(a);
  // The reply has a "reused" key only when an existing session is handed back; a new one lacks the
  // key altogether.
  EXPECT_FALSE(older.contains("reused"));
  clock_->advance(std::chrono::hours(1));
  a.ttl_hours = 1;
  const Json newer = create_session_internal(a);  // live: older is handed back
  EXPECT_EQ(newer["id"], older["id"]);
  EXPECT_EQ(newer["reused"], true);

  a.ttl_hours = 3;
  // With reuse off a second session is made for the same job although a live one exists. Created
  // at hour 1 with three hours to run, it ends at hour 4; the clock then moves to hour 5.
  a.reuse_if_active = false;
  const Json third = create_session_internal(a);  // expires an hour after `older`
  clock_->advance(std::chrono::hours(4));         // every session has expired now
  a.reuse_if_active = true;
  const Json fresh = create_session_internal(a);
  EXPECT_NE(fresh["id"], third["id"]);
  EXPECT_FALSE(fresh.contains("reused"));
  // A new session counts its lifetime from the current clock, not from the sessions that went
  // before it.
  EXPECT_EQ(session_row(fresh["id"])["expires_at"],
            core::to_stored_text(core::now_utc() + std::chrono::hours(3)));

  // The newest has expired an hour ago while an older one still runs: a new one.
  CreateSessionArgs live = a;
  live.ttl_hours = 100;
  // `live` is a copy, so turning reuse off here leaves it on in `a`, which makes the reuse
  // requests below.
  live.reuse_if_active = false;
  const Json long_lived = create_session_internal(live);
  a.ttl_hours = 1;
  const Json short_lived = create_session_internal(a);
  // No clock step separates `fresh` from `long_lived`, so the later insert has to count as the
  // newest.
  EXPECT_EQ(short_lived["id"], long_lived["id"]);  // reused: the newest is live
  CreateSessionArgs quick = live;
  quick.ttl_hours = 1;
  const Json newest = create_session_internal(quick);
  clock_->advance(std::chrono::hours(2));
  // Now it is hour 7. `newest` ended at hour 6 while `long_lived` runs until 105, yet neither is
  // returned: only the newest session of the job is considered, with no falling back to older live
  // ones.
  const Json again = create_session_internal(a);
  EXPECT_NE(again["id"], long_lived["id"]);
  EXPECT_NE(again["id"], newest["id"]);

  // Without a job nothing is reused.
  CreateSessionArgs no_job = args("crt");
  no_job.reuse_if_active = true;
  EXPECT_NE(create_session_internal(no_job)["id"], create_session_internal(no_job)["id"]);
}

// Covers a template's life: refusals, the trimmed name, the listing, use in a session and
// deletion.
TEST_F(ExamSessionTest, TemplatesAreValidatedAndSessionsKeepTheirOwnCopy) {
  struct Case {
    const char* name;
    std::string tpl_name;
    Json composition;
    std::string detail;
  };
  // A template is checked when it is saved, so an unknown module or a promotion module without a
  // paper is refused before any session could use it.
  for (const Case& c : {
           Case{"blank name", "   ", Json::parse(R"([{"key":"crt"}])"), "模板名不能为空"},
           Case{"empty", "空", Json::array(), "组合不能为空"},
           Case{"unknown", "未知", Json::parse(R"([{"key":"iq"}])"), "未知测评模块: iq"},
           Case{"paper missing", "晋升", Json::parse(R"([{"key":"promotion"}])"),
                "模块 promotion 需指定 paper_id（已发布的题库试卷）"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal([&] { create_template(kExamTenant, 5, c.tpl_name, c.composition); }),
              (std::pair<int, std::string>{400, c.detail}));
  }

  // Outer blanks go first, then the name is cut to 80 characters: 2 + 90 + 2 becomes 90, then 30 x
  // and 50 y. Cutting before trimming would leave only 48 y.
  const std::string long_name = "  " + std::string(30, 'x') + std::string(60, 'y') + "  ";
  Json brief =
      create_template(kExamTenant, std::nullopt, long_name,
                      Json::parse(R"([{"key":"crt_adult","count":12},{"key":"holland"}])"));
  EXPECT_EQ(json_str(brief, "name"), std::string(30, 'x') + std::string(50, 'y'));
  // The listing adds a label and writes count and paper_id as null where none was given. The J
  // delimiter is needed because the label 智力(成人段) contains a bracket followed by a quote, which
  // would end a plain raw string.
  const Json want1 =
      Json::parse(R"J([{"key":"crt_adult","label":"智力(成人段)","count":12,"paper_id":null},
                                              {"key":"holland","label":"职业兴趣","count":null,"paper_id":null}])J");
  EXPECT_EQ(brief["modules"], want1);
  EXPECT_EQ(brief["created_at"], "2026-12-14T10:00:00");  // China time
  auto row = storage::select_one(hr::exam_template_table(), storage::Where().eq("id", brief["id"]));
  // A template made without a user stores 0 as its creator, not null.
  EXPECT_EQ((*row)["created_by"], 0);

  // The five minutes give the two templates different update times, so their order in the list is
  // settled. The template of tenant c2 must not be counted.
  clock_->advance(std::chrono::minutes(5));
  Json second = create_template(kExamTenant, 5, "第二", Json::parse(R"([{"key":"essay"}])"));
  create_template("c2", 5, "别家", Json::parse(R"([{"key":"essay"}])"));
  Json list = list_templates(kExamTenant);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], second["id"]);  // most recently updated first

  CreateSessionArgs a = args("combined");
  a.composition = template_for_session(kExamTenant, brief["id"])["composition_json"];
  const Json session = create_session_internal(a);
  // Deleting the template after the session exists shows that the session does not look it up
  // again: its stored composition is unchanged.
  delete_template(kExamTenant, brief["id"]);
  EXPECT_EQ(session_row(session["id"])["composition_json"], a.composition);
  // The template is gone, so a second delete is a 404. Looking one up for a session is refused
  // with the same status but its own wording.
  EXPECT_EQ(refusal([&] { delete_template(kExamTenant, brief["id"]); }),
            (std::pair<int, std::string>{404, "模板不存在或不属于本企业"}));
  EXPECT_EQ(refusal([&] { template_for_session(kExamTenant, 999); }),
            (std::pair<int, std::string>{404, "组合模板不存在或不属于本企业"}));
}

// One session of each naming kind is made a minute apart, then the same list is read by viewers
// with different roles and teams.
TEST_F(ExamSessionTest, ListNamesCountsAndVisibility) {
  add_user(2, "hr", 10);
  add_user(3, "hr");  // no team
  const int64_t job = add_job("数据分析师", 10);
  const int64_t paper = add_paper("P7 晋升卷", "published", 2);

  CreateSessionArgs by_job = args("crt");
  by_job.linked_job_id = job;
  const Json s_job = create_session_internal(by_job);
  clock_->advance(std::chrono::minutes(1));
  CreateSessionArgs promo = args("promotion");
  promo.paper_id = paper;
  promo.target_grade = "P7";
  const Json s_promo = create_session_internal(promo);
  clock_->advance(std::chrono::minutes(1));
  CreateSessionArgs custom = args("custom");
  custom.composition = Json::parse(R"([{"key":"crt","count":6},{"key":"mbti","count":4}])");
  const Json s_custom = create_session_internal(custom);  // no team
  clock_->advance(std::chrono::minutes(1));
  const Json s_plain = create_session_internal(args("essay"));
  // One finished and one unfinished attempt, so attempt_count 2 and finished_count 1 cannot be
  // mistaken for each other.
  add_attempt(s_job["id"], "a", true);
  add_attempt(s_job["id"], "b", false);

  const Json admin = list_sessions(viewer(1, "company_admin"), kExamTenant, false)["items"];
  ASSERT_EQ(admin.size(), 4u);
  EXPECT_EQ(admin[0]["id"], s_plain["id"]);  // newest first
  // Without a job, paper or composition there is nothing to name the session by, so the name is
  // null and the token serves as subtitle.
  EXPECT_TRUE(admin[0]["name"].is_null());
  EXPECT_EQ(admin[0]["subtitle"], s_plain["token"]);
  // A custom session gets a fixed name and lists its modules' labels in the subtitle; a promotion
  // session takes the paper's title, with grade and token below.
  EXPECT_EQ(admin[1]["name"], "综合素质测评");
  EXPECT_EQ(admin[1]["subtitle"], "智力 + 性格");
  EXPECT_EQ(admin[2]["name"], "P7 晋升卷");
  EXPECT_EQ(admin[2]["subtitle"], "P7 · " + json_str(s_promo, "token"));
  const Json& first = admin[3];
  EXPECT_EQ(first["name"], "数据分析师");
  EXPECT_EQ(first["linked_job_title"], "数据分析师");
  EXPECT_EQ(first["attempt_count"], 2);
  EXPECT_EQ(first["finished_count"], 1);
  EXPECT_EQ(first["created_at"], "2026-12-14 10:00");
  // The list gives an empty string for a session that never expires, while the stored column is
  // null.
  EXPECT_EQ(first["expires_at"], "");
  EXPECT_TRUE(first["avg_raw_score"].is_null());

  // Comparing plain id lists checks which sessions are visible and their order in one step.
  auto ids = [](const Json& items) {
    std::vector<int64_t> out;
    for (const Json& it : items) out.push_back(it["id"].get<int64_t>());
    return out;
  };
  // hr in team 10: its team's session and the promotion session.
  EXPECT_EQ(ids(list_sessions(viewer(2, "hr"), kExamTenant, false)["items"]),
            (std::vector<int64_t>{s_promo["id"], s_job["id"]}));
  // hr without team: promotion sessions only.
  EXPECT_EQ(ids(list_sessions(viewer(3, "hr"), kExamTenant, false)["items"]),
            (std::vector<int64_t>{s_promo["id"]}));
  EXPECT_TRUE(list_sessions(viewer(4, "interviewer"), kExamTenant, false)["items"].empty());

  // Closing: invisible or foreign sessions are "not found".
  EXPECT_EQ(
      refusal([&] { deactivate_session(viewer(3, "hr"), kExamTenant, s_custom["id"]); }).first,
      404);
  EXPECT_EQ(
      refusal([&] { deactivate_session(viewer(1, "company_admin"), "c2", s_custom["id"]); }).first,
      404);
  deactivate_session(viewer(2, "hr"), kExamTenant, s_job["id"]);
  EXPECT_EQ(session_row(s_job["id"])["is_active"], false);
  // Closing keeps the row and clears is_active. The last argument decides whether closed sessions
  // are listed: three without them, four with them.
  EXPECT_EQ(list_sessions(viewer(1, "admin"), kExamTenant, false)["items"].size(), 3u);
  EXPECT_EQ(list_sessions(viewer(1, "admin"), kExamTenant, true)["items"].size(), 4u);
}

// Of the five interviews of "own" only two qualify: one 3 hours ahead and one 1.5 hours past. Each
// of the others breaks a single condition.
TEST_F(ExamSessionTest, LinkingTakesScheduledInterviewsInTheWindowThatTheCreatorSees) {
  add_user(2, "hr", 10);
  add_candidate("own", {{"name", "张三"}, {"owner_user_id", 2}});
  add_candidate("other", {{"name", "李四"}, {"owner_user_id", 9}});
  const int64_t soon = add_interview("own", 3);
  const int64_t just_past = add_interview("own", -1.5, 2);
  add_interview("own", -3, 3);                       // more than 2 h ago
  add_interview("own", 200, 4);                      // beyond 168 h
  add_interview("own", 5, 5, "completed");           // not scheduled
  const int64_t hidden = add_interview("other", 4);  // not the creator's
  const Json s = create_session_internal(args("crt"));

  // A window of 0 hours does not mean an empty one: the interview 3 hours ahead is still linked
  // and the one 200 hours ahead is not.
  Json linked = link_scheduled_interviews(s["id"], kExamTenant, 0, viewer(2, "hr"));
  ASSERT_EQ(linked.size(), 2u);
  // Results run by scheduled time, so the past interview comes first although it was added second.
  EXPECT_EQ(linked[0]["interview_id"], just_past);
  EXPECT_EQ(linked[1], (Json{{"interview_id", soon},
                             {"data_id", "own"},
                             {"candidate_name", "张三"},
                             {"scheduled_at", "2026-12-14T13:00:00"},
                             {"match_code", "Mown1"}}));
  auto iv = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", soon));
  // The link is kept on the interview's own row, which is how the next session can tell that it is
  // taken.
  EXPECT_EQ((*iv)["exam_session_id"], s["id"]);

  // A second session links only what is still free; the admin sees "other".
  const Json s2 = create_session_internal(args("crt"));
  linked = link_scheduled_interviews(s2["id"], kExamTenant, 2, viewer(1, "company_admin"));
  ASSERT_EQ(linked.size(), 0u);  // "other" is 4 h away, beyond a 2 h window
  // With no window given, the interview 4 hours ahead is in reach again. The two linked to the
  // first session are not taken over, so just this one is left.
  linked = link_scheduled_interviews(s2["id"], kExamTenant, std::nullopt, viewer(1, "admin"));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0]["interview_id"], hidden);
}

}  // namespace
}  // namespace korvana::domains::exam
