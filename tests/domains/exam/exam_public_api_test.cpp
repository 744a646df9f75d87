// The taker's routes on the real server: the name and phone rules, the
// flow from the link to the hand-in, the refusals, and the guarantees of
// the public side (attempt secrets, no identity writes, limited matching,
// resuming, the consent address, one scoring per attempt).
#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "src/config/config_io.hpp"
#include "src/domains/exam/company_work_queue.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/exam_takers.hpp"
#include "src/domains/hr/feishu/feishu_crt_sync.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/exam/exam_public_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamPublicTest;
using korvana::testing::kExamTenant;
using korvana::testing::PublicReply;
using korvana::testing::Taker;
namespace exam = domains::exam;

TEST(ExamNameRules, FirstFailingRuleGivesItsMessage) {
  const std::string cn = "中文姓名仅含汉字（2-15 字），可含「·」";
  const std::string en = "英文姓名仅含字母 / 空格 / - / '（2-30 字符）";
  struct Case {
    std::string name, error;
  };
  for (const Case& c : {
           Case{"买买提·艾力", ""},
           Case{"张·三", ""},
           Case{"  李四  ", ""},
           Case{"Mary Ann-Lee", ""},
           Case{"", "姓名必填"},
           Case{"   ", "姓名必填"},
           Case{"A", "姓名至少 2 个字符"},
           Case{std::string(31, 'a') + "b", "姓名不能超过 30 个字符"},
           Case{"O'Brien", "姓名含不允许的特殊字符"},
           Case{"张三(HR)", "姓名含不允许的特殊字符"},
           Case{"张3", cn},
           Case{"张三abc", cn},
           Case{"一二三四五六七八九十一二三四五六", cn},
           Case{"Jose2", en},
           Case{"aaaa", "姓名不能为单一重复字符"},
           Case{"哈 哈", "姓名不能为单一重复字符"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exam::taker_name_error(c.name), c.error);
  }
}

class ExamPublicApiTest : public ExamPublicTest {};

TEST_F(ExamPublicApiTest, SessionInformationFollowsTheSessionKind) {
  const int64_t job = add_job("运营");
  const Json combined = open_typed("combined", 127);
  const Json with_job = open_typed("crt", 36, job);
  const int64_t paper = add_paper("晋升卷", "published", 3);
  storage::update(domains::hr::promotion_paper_table(), {{"duration_min", 45}},
                  storage::Where().eq("id", paper));
  const Json promo = open_session(Json::array({{{"key", "crt"}, {"count", 36}},
                                               {{"key", "promotion"}, {"paper_id", paper}}}));
  struct Case {
    std::string token;
    int64_t items, limit;
    bool phone_required, promotion;
    std::string title;
  };
  for (const Case& c : {
           Case{json_str(combined, "token"), 127, 55, false, false, "综合测评"},
           Case{json_str(with_job, "token"), 36, 20, true, false, "入职测试"},
           // The paper's 45 minutes plus the 20 of the CRT part.
           Case{json_str(promo, "token"), 39, 65, false, true, "晋升考核"},
       }) {
    SCOPED_TRACE(c.title);
    const PublicReply r = call("GET", "/api/exam/public/session/" + c.token);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["question_count"], c.items);
    EXPECT_EQ(r.body["time_limit_minutes"], c.limit);
    EXPECT_EQ(r.body["phone_required"], c.phone_required);
    EXPECT_EQ(r.body["is_promotion"], c.promotion);
    EXPECT_EQ(r.body["display_title"], c.title);
    EXPECT_EQ(r.body["employee_required"], false);
  }

  // Closed and expired sessions refuse the information and new starts.
  const Json closed = open_typed("crt", 36);
  storage::update(domains::hr::exam_session_table(), {{"is_active", false}},
                  storage::Where().eq("id", closed["id"]));
  const Json expired = open_typed("crt", 36);
  storage::update(domains::hr::exam_session_table(),
                  {{"expires_at", core::to_stored_text(core::now_utc() - std::chrono::minutes(1))}},
                  storage::Where().eq("id", expired["id"]));
  struct Refusal {
    std::string token;
    int status;
    std::string detail;
  };
  for (const Refusal& c : {
           Refusal{"nosuchtoken", 404, "测验链接无效"},
           Refusal{json_str(closed, "token"), 403, "该测验已关闭"},
           Refusal{json_str(expired, "token"), 403, "该测验已过期"},
       }) {
    SCOPED_TRACE(c.token);
    PublicReply r = call("GET", "/api/exam/public/session/" + c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body["detail"], c.detail);
    r = call("POST", "/api/exam/public/attempts", {{"token", c.token}, {"name", "张三"}});
    EXPECT_EQ(r.status, c.status);
  }
}

TEST_F(ExamPublicApiTest, ATakerGoesFromTheLinkToTheHandIn) {
  add_candidate("prof", {{"name", "陈一"}, {"job_id", 1}});
  storage::insert(domains::hr::candidate_profile_v2_table(),
                  {{"tenant_id", kExamTenant},
                   {"data_id", "prof"},
                   {"signals_json",
                    Json::parse(R"({"signal_map":{"work_experience":{"verification_questions":
                      ["  讲讲你做过的项目 ", "", "第二题"]}}})")}});
  const int64_t booked = add_interview("prof", 3);
  const Json s = open_session(Json::array({{{"key", "crt"}, {"count", 2}},
                                           {{"key", "mbti"}, {"count", 2}},
                                           {{"key", "holland"}, {"count", 2}},
                                           {{"key", "essay"}, {"count", 3}}}));
  const std::string token = json_str(s, "token");
  const Taker t = start(token, "陈一");
  ASSERT_GT(t.id, 0);
  EXPECT_EQ(attempt_row(t.id)["data_id"], "prof");

  // Consent: the first event of a kind keeps its time; every event is logged.
  EXPECT_EQ(on(t, "POST", "/consent-event", {{"event", "opened"}}).body,
            (Json{{"ok", true}, {"event", "opened"}}));
  const Json first = attempt_row(t.id)["consent_opened_at"];
  clock_->advance(std::chrono::seconds(5));
  on(t, "POST", "/consent-event", {{"event", "opened"}});
  on(t, "POST", "/consent-event", {{"event", "submitted"}});
  Json row = attempt_row(t.id);
  EXPECT_EQ(row["consent_opened_at"], first);
  EXPECT_FALSE(row["consent_submitted_at"].is_null());
  ASSERT_EQ(row["consent_log"].size(), 3u);
  EXPECT_EQ(row["consent_log"][2]["event"], "submitted");
  EXPECT_EQ(row["consent_log"][0]["ip"], "127.0.0.1");

  // Items: CRT, MBTI, Holland, then essays (two texts for three places).
  const Json crt = on(t, "GET", "/question/1").body;
  EXPECT_EQ(crt["bank"], "crt");
  EXPECT_EQ(crt["total"], 9);
  EXPECT_TRUE(crt["image_url"].get<std::string>().find("/static/exam/questions/") == 0);
  EXPECT_GT(crt["options_count"].get<int>(), 0);
  EXPECT_TRUE(on(t, "GET", "/question/3").body.contains("option_a"));
  EXPECT_TRUE(on(t, "GET", "/question/5").body.contains("text"));
  Json essay = on(t, "GET", "/question/7").body;
  EXPECT_EQ(essay["stem"], "讲讲你做过的项目");
  EXPECT_EQ(essay["essay_total"], 2);
  EXPECT_EQ(on(t, "GET", "/question/9").body["skip_essay"], true);

  for (int seq = 1; seq <= 6; ++seq)
    ASSERT_EQ(on(t, "POST", "/answer", {{"seq", seq}, {"answer", 1}}).status, 200);
  on(t, "POST", "/answer", {{"seq", 1}, {"answer", 2}});  // a later answer replaces
  EXPECT_EQ(on(t, "GET", "/question/1").body["selected"], 2);
  ASSERT_EQ(on(t, "POST", "/answer", {{"seq", 7}, {"text", " 做过推荐系统 "}}).status, 200);
  EXPECT_EQ(on(t, "GET", "/question/7").body["selected"], "做过推荐系统");
  const PublicReply mark = on(t, "POST", "/checkpoint", {{"bank", "crt"}});
  EXPECT_EQ(mark.body["bank"], "crt");
  clock_->advance(std::chrono::seconds(30));
  EXPECT_EQ(on(t, "POST", "/checkpoint", {{"bank", "crt"}}).body["checkpointed_at"],
            mark.body["checkpointed_at"]);

  clock_->advance(std::chrono::seconds(100));
  const PublicReply done = on(t, "POST", "/finish", {{"paused_sec", 35}});
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["crt_total"], 2);
  EXPECT_TRUE(done.body["raw_score"].is_number_integer());
  EXPECT_EQ(done.body["iq_band"], "");
  row = attempt_row(t.id);
  EXPECT_EQ(row["duration_sec"], 100);  // 135 s since the start, 35 paused
  EXPECT_FALSE(row["essay_finished_at"].is_null());
  EXPECT_EQ(row["answers_json"].get<std::string>().find("\"7\": {\"bank\": \"essay\"") !=
                std::string::npos,
            true);
  // Bound to the taker's interview within the session's tenant.
  const Json iv = *storage::select_one(domains::hr::interview_record_table(),
                                       storage::Where().eq("id", booked));
  EXPECT_EQ(iv["exam_attempt_id"], t.id);
  EXPECT_EQ(iv["status"], "exam_done");
  // The follow-ups ran in the session's tenant.
  EXPECT_EQ(ran(), (std::vector<std::string>{"feishu:" + std::to_string(t.id) + "@c1",
                                             "essay:" + std::to_string(t.id) + "@c1",
                                             "analysis:" + std::to_string(t.id) + "@c1"}));

  // After the hand-in: no items, no answers, the same answer to a second hand-in.
  EXPECT_EQ(on(t, "GET", "/question/1").body["detail"], "已交卷");
  EXPECT_EQ(on(t, "POST", "/answer", {{"seq", 1}, {"answer", 1}}).body["detail"], "已交卷");
  EXPECT_EQ(on(t, "POST", "/finish", Json::object()).body,
            (Json{{"ok", true}, {"already_finished", true}}));
  EXPECT_EQ(ran().size(), 3u);
}

TEST_F(ExamPublicApiTest, RefusalsCarryTheirTexts) {
  const int64_t job = add_job("客服");
  const Json with_job = open_typed("crt", 36, job);
  const std::string jt = json_str(with_job, "token");
  struct StartCase {
    Json body;
    int status;
    std::string detail;
  };
  for (const StartCase& c : {
           StartCase{{{"name", "张三"}}, 400, "本场测试关联岗位，手机号必填"},
           StartCase{{{"name", "张三"}, {"phone", "138 0000 0000"}}, 400, "请输入正确的手机号"},
           StartCase{{{"name", "张三"}, {"phone", "1234567890123456"}}, 400, "请输入正确的手机号"},
           StartCase{{{"name", "张三"}, {"phone", "12345678a0"}}, 400, "请输入正确的手机号"},
           StartCase{{{"name", "A"}, {"phone", "1380000000"}}, 400, "姓名至少 2 个字符"},
           StartCase{{{"name", "张三"}, {"phone", "1380000000"}}, 200, ""},
       }) {
    Json body = c.body;
    body["token"] = jt;
    SCOPED_TRACE(body.dump());
    const PublicReply r = call("POST", "/api/exam/public/attempts", body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.detail.empty()) {
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }

  const Json other = open_typed("crt", 36);
  const Taker t = start(jt, "李四", "13800000001");
  Taker wrong_token = t;
  wrong_token.token = json_str(other, "token");
  Taker wrong_secret = t;
  wrong_secret.secret = "not-the-secret";
  Taker no_secret = t;
  no_secret.secret = "";
  struct RouteCase {
    const char* name;
    Taker who;
    std::string method, tail;
    Json body;
    int status;
    std::string detail;
  };
  for (const RouteCase& c : {
           RouteCase{"other session", wrong_token, "GET", "/question/1", nullptr, 404, "Not Found"},
           RouteCase{"other session consent", wrong_token, "POST", "/consent-event",
                     {{"event", "opened"}}, 404, "attempt 不存在"},
           RouteCase{"wrong secret", wrong_secret, "GET", "/question/1", nullptr, 403, "答题凭证无效"},
           RouteCase{"no secret", no_secret, "POST", "/finish", Json::object(), 403, "答题凭证无效"},
           RouteCase{"seq 0", t, "GET", "/question/0", nullptr, 400, "题号越界"},
           RouteCase{"seq past the end", t, "GET", "/question/37", nullptr, 400, "题号越界"},
           RouteCase{"answer out of range", t, "POST", "/answer", {{"seq", 37}, {"answer", 1}}, 400,
                     "题号越界"},
           RouteCase{"no answer", t, "POST", "/answer", {{"seq", 1}}, 400, "answer 必填"},
           RouteCase{"bad event", t, "POST", "/consent-event", {{"event", "maybe"}}, 400,
                     "event 必须是 opened/general/sensitive/submitted"},
           RouteCase{"bad bank", t, "POST", "/checkpoint", {{"bank", "iq"}}, 400, "bank 非法: iq"},
       }) {
    SCOPED_TRACE(c.name);
    const PublicReply r = on(c.who, c.method, c.tail, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["detail"], c.detail);
  }
  // Text items want text.
  const Json essays = open_session(Json::array({{{"key", "essay"}, {"count", 1}}}));
  const Taker e = start(json_str(essays, "token"), "王五");
  EXPECT_EQ(on(e, "POST", "/answer", {{"seq", 1}, {"text", "  "}}).body["detail"], "答案文本不能为空");
}

TEST_F(ExamPublicApiTest, StartingNeverRewritesACandidatesIdentity) {
  const int64_t job = add_job("销售");
  const std::string token = json_str(open_typed("crt", 36, job), "token");
  const Json profile = {{"signal_map", {{"x", 1}}}};
  auto with_profile = [&](const std::string& id) {
    storage::insert(domains::hr::candidate_profile_v2_table(),
                    {{"tenant_id", kExamTenant}, {"data_id", id}, {"signals_json", profile}});
  };
  // A mail candidate of the job, found by phone under another name.
  add_candidate("mail:a", {{"name", "王五"}, {"phone", "13800000002"}, {"job_id", job}});
  // A profiled candidate outside the job without an interview.
  add_candidate("outside", {{"name", "钱七"}});
  with_profile("outside");
  // A profiled candidate with a scheduled interview, no phone yet.
  add_candidate("booked", {{"name", "孙八"}});
  with_profile("booked");
  add_interview("booked", 5);
  // A walk-in under a phone that a profiled job candidate's taker now uses.
  add_candidate("exam:old", {{"name", "周九"},
                             {"phone", "13800000004"},
                             {"source", "exam_walk_in"},
                             {"job_id", job}});
  add_candidate("real", {{"name", "吴十"}, {"job_id", job}});
  with_profile("real");

  struct Case {
    std::string name, phone, matched;
  };
  for (const Case& c : {
           // A phone on record under another name makes a walk-in HR may merge.
           Case{"赵六", "13800000002", "exam:"},
           Case{"孙八", "13800000003", "booked"},
           Case{"吴十", "13800000004", "real"},
           Case{"钱七", "13800000005", "exam:"},  // a new walk-in, not "outside"
       }) {
    SCOPED_TRACE(c.name);
    const Taker t = start(token, c.name, c.phone);
    EXPECT_EQ(json_str(attempt_row(t.id), "data_id").rfind(c.matched, 0), 0u);
  }
  struct Kept {
    std::string id;
    Json name, phone;
  };
  for (const Kept& k : {
           Kept{"mail:a", "王五", "13800000002"},
           Kept{"booked", "孙八", nullptr},
           Kept{"real", "吴十", nullptr},
           Kept{"outside", "钱七", nullptr},
       }) {
    SCOPED_TRACE(k.id);
    const Json row = *storage::select_one(domains::hr::candidates_table(),
                                          storage::Where().eq("data_id", k.id));
    EXPECT_EQ(row["name"], k.name);
    EXPECT_EQ(row["phone"], k.phone);
  }
  const auto walk_ins = storage::select(domains::hr::candidates_table(),
                                        storage::Where().eq("source", "exam_walk_in").eq("name", "钱七"));
  ASSERT_EQ(walk_ins.size(), 1u);
  EXPECT_EQ(walk_ins[0]["phone"], "13800000005");
  EXPECT_EQ(walk_ins[0]["job_id"], job);
}

TEST_F(ExamPublicApiTest, AnUnfinishedAttemptResumesOnlyWithItsSecretOrPhone) {
  const std::string open = json_str(open_typed("crt", 36), "token");
  // By name alone: a new attempt each time.
  const Taker a1 = start(open, "郑一");
  const Taker a2 = start(open, "郑一");
  EXPECT_NE(a1.id, a2.id);
  on(a1, "POST", "/answer", {{"seq", 1}, {"answer", 3}});
  // With the secret: the same attempt, answers kept.
  PublicReply r = call("POST", "/api/exam/public/attempts",
                       {{"token", open}, {"name", "郑一"}, {"attempt_id", a1.id},
                        {"attempt_secret", a1.secret}});
  EXPECT_EQ(r.body["attempt_id"], a1.id);
  EXPECT_EQ(r.body["resumed"], true);
  EXPECT_EQ(on(a1, "GET", "/question/1").body["selected"], 3);
  // What a resume types never renames the attempt nor gives it a phone.
  r = call("POST", "/api/exam/public/attempts",
           {{"token", open}, {"name", "另一人"}, {"phone", "13900000077"}, {"attempt_id", a1.id},
            {"attempt_secret", a1.secret}});
  EXPECT_EQ(r.body["resumed"], true);
  EXPECT_EQ(attempt_row(a1.id)["candidate_name"], "郑一");
  EXPECT_NE(attempt_row(a1.id)["phone"], "13900000077");
  // Someone else's attempt id without its secret: a new attempt.
  r = call("POST", "/api/exam/public/attempts",
           {{"token", open}, {"name", "郑一"}, {"attempt_id", a1.id}, {"attempt_secret", a2.secret}});
  EXPECT_NE(r.body["attempt_id"], a1.id);
  EXPECT_FALSE(r.body.contains("resumed"));

  // By phone: resumed with a secret of its own; the first device's stays.
  const Taker b1 = start(open, "冯二", "13900000001");
  // (Past the answering window: the start is the first device at work.)
  clock_->advance(std::chrono::seconds(121));
  const Taker b2 = start(open, "冯二", "13900000001");
  EXPECT_EQ(b1.id, b2.id);
  EXPECT_NE(b1.secret, b2.secret);
  EXPECT_EQ(on(b1, "GET", "/question/1").status, 200);
  EXPECT_EQ(on(b2, "GET", "/question/1").status, 200);
  // After the hand-in the same phone opens a new attempt.
  on(b2, "POST", "/finish", Json::object());
  EXPECT_NE(start(open, "冯二", "13900000001").id, b1.id);

  // Employees: the employee number alone does not resume.
  const int64_t paper = add_paper("晋升", "published", 2);
  const Json promo =
      open_session(Json::array({{{"key", "promotion"}, {"paper_id", paper}}}));
  const std::string pt = json_str(promo, "token");
  const Taker e1 = start(pt, "褚三", "", {{"employee_id", "E01"}});
  const Taker e2 = start(pt, "褚三", "", {{"employee_id", "E01"}});
  EXPECT_NE(e1.id, e2.id);
  const Json row = attempt_row(e1.id);
  EXPECT_EQ(row["subject_type"], "employee");
  EXPECT_EQ(row["employee_id"], "E01");
  EXPECT_TRUE(row["data_id"].is_null());
  EXPECT_EQ(row["promotion_paper_id"], paper);
  // A promotion hand-in answers briefly and starts the grading only.
  EXPECT_EQ(on(e1, "POST", "/answer", {{"seq", 1}, {"text", "我的分析"}}).status, 200);
  EXPECT_EQ(on(e1, "GET", "/question/1").body["selected"], "我的分析");
  EXPECT_EQ(on(e1, "POST", "/finish", Json::object()).body,
            (Json{{"ok", true}, {"promotion", true}}));
  EXPECT_EQ(ran().back(), "promotion:" + std::to_string(e1.id) + "@c1");
}

TEST_F(ExamPublicApiTest, TheConsentLogTrustsForwardingOnlyFromConfiguredProxies) {
  const std::string token = json_str(open_typed("crt", 36), "token");
  struct Case {
    const char* name;
    std::optional<std::string> proxies;
    std::string forwarded, recorded;
  };
  for (const Case& c : {
           Case{"no proxies configured", std::nullopt, "1.2.3.4", "127.0.0.1"},
           Case{"peer is a trusted proxy", "10.0.0.9, 127.0.0.1", " 1.2.3.4 , 10.0.0.9", "1.2.3.4"},
           // The entry the proxy wrote (the rightmost untrusted one), not what
           // the taker put in front of it.
           Case{"taker-written entry", "127.0.0.1", "198.51.100.7, 203.0.113.5", "203.0.113.5"},
           Case{"peer is not the proxy", "10.0.0.9", "1.2.3.4", "127.0.0.1"},
           Case{"trusted proxy without header", "127.0.0.1", "", "127.0.0.1"},
       }) {
    SCOPED_TRACE(c.name);
    korvana::testing::EnvGuard env;
    if (c.proxies)
      env.set("EXAM_TRUSTED_PROXIES", *c.proxies);
    else
      env.unset("EXAM_TRUSTED_PROXIES");
    const Taker t = start(token, "蒋四");
    std::vector<std::pair<std::string, std::string>> headers = {{"X-Attempt-Secret", t.secret}};
    if (!c.forwarded.empty()) headers.emplace_back("X-Forwarded-For", c.forwarded);
    call("POST",
         "/api/exam/public/attempts/" + std::to_string(t.id) + "/consent-event?token=" + token,
         {{"event", "general"}}, headers);
    EXPECT_EQ(attempt_row(t.id)["consent_log"][0]["ip"], c.recorded);
  }
}

TEST_F(ExamPublicApiTest, TheConsentLogIsBoundedPerAttempt) {
  iso_->env().set("EXAM_CONSENT_LOG_MAX", "3");
  korvana::testing::LogCapture logs;
  const std::string token = json_str(open_typed("crt", 36), "token");
  const Taker t = start(token, "杨六");
  for (const char* event : {"opened", "opened", "general", "opened", "sensitive"})
    EXPECT_EQ(on(t, "POST", "/consent-event", {{"event", event}}).status, 200) << event;
  Json row = attempt_row(t.id);
  ASSERT_EQ(row["consent_log"].size(), 3u);
  EXPECT_EQ(row["consent_log"][2]["event"], "general");
  // Past the bound the consent times still follow each first event.
  EXPECT_FALSE(row["consent_sensitive_at"].is_null());
  // Also after the hand-in.
  on(t, "POST", "/finish", Json::object());
  EXPECT_EQ(on(t, "POST", "/consent-event", {{"event", "submitted"}}).status, 200);
  row = attempt_row(t.id);
  EXPECT_FALSE(row["consent_submitted_at"].is_null());
  EXPECT_TRUE(row["consent_log"].is_array());
  EXPECT_EQ(row["consent_log"].size(), 3u);
  EXPECT_EQ(logs.count("同意记录已达上限"), 1);
}

TEST_F(ExamPublicApiTest, WalkInsAreCappedPerSessionAndStartsPerAddress) {
  iso_->env().set("EXAM_MAX_ATTEMPTS_PER_SESSION", "2");
  const std::string token = json_str(open_typed("crt", 36), "token");
  const Taker first = start(token, "张三");
  start(token, "李四");
  auto walk_ins = [] {
    return storage::count(domains::hr::candidates_table(),
                          storage::Where().eq("source", "exam_walk_in"));
  };
  const int64_t before = walk_ins();
  PublicReply full = call("POST", "/api/exam/public/attempts", {{"token", token}, {"name", "王五"}});
  EXPECT_EQ(full.status, 403);
  EXPECT_EQ(full.body["detail"], "该测验人数已满，请联系 HR");
  EXPECT_EQ(walk_ins(), before);  // nobody was recorded for the refused start
  // A taker already in the session still resumes; another session has room.
  PublicReply resumed = call("POST", "/api/exam/public/attempts",
                             {{"token", token},
                              {"name", "张三"},
                              {"attempt_id", first.id},
                              {"attempt_secret", first.secret}});
  EXPECT_EQ(resumed.status, 200) << resumed.raw;
  EXPECT_EQ(resumed.body["resumed"], true);
  const std::string other = json_str(open_typed("crt", 36), "token");
  start(other, "王五");

  // Starts per client address within a minute.
  iso_->env().set("EXAM_MAX_ATTEMPTS_PER_SESSION", "1000");
  iso_->env().set("EXAM_START_RATE_PER_MINUTE", "2");
  iso_->env().set("EXAM_TRUSTED_PROXIES", "127.0.0.1");
  domains::exam::reset_attempt_start_counts();
  const std::string open = json_str(open_typed("crt", 36), "token");
  auto start_from = [&](const std::string& name, const std::string& address) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!address.empty()) h.emplace_back("X-Forwarded-For", address);
    return call("POST", "/api/exam/public/attempts", {{"token", open}, {"name", name}}, h);
  };
  EXPECT_EQ(start_from("赵六", "").status, 200);
  EXPECT_EQ(start_from("钱七", "").status, 200);
  PublicReply limited = start_from("孙八", "");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.res.header("retry-after"), "60");
  EXPECT_EQ(start_from("孙八", "203.0.113.9").status, 200);  // another taker behind the proxy
  clock_->advance(std::chrono::seconds(61));
  EXPECT_EQ(start_from("孙八", "").status, 200);
}

TEST_F(ExamPublicApiTest, BehindATrustedProxyATakerCannotPickTheirAddress) {
  iso_->env().set("EXAM_TRUSTED_PROXIES", "127.0.0.1");
  iso_->env().set("EXAM_MAX_ATTEMPTS_PER_SESSION", "1000");
  domains::exam::reset_attempt_start_counts();
  const std::string token = json_str(open_typed("crt", 36), "token");
  // One client behind the proxy writing a new first entry every time.
  auto start_as = [&](int i) {
    return call("POST", "/api/exam/public/attempts", {{"token", token}, {"name", "陆一"}},
                {{"X-Forwarded-For", "198.51.100." + std::to_string(i % 250) + ", 203.0.113.5"}});
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(start_as(i).status, 200) << i;
  const PublicReply limited = start_as(60);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body["detail"], "请求过于频繁，请稍后再试");
  // Another client of the same proxy still starts.
  EXPECT_EQ(call("POST", "/api/exam/public/attempts", {{"token", token}, {"name", "陆二"}},
                 {{"X-Forwarded-For", "203.0.113.6"}})
                .status,
            200);
}

// A taker's own X-Forwarded-For line sent above the proxy's line changes
// nothing: the lines read as one list, from the right.
TEST_F(ExamPublicApiTest, ATakersOwnForwardedLineAboveTheProxysIsNotTheirAddress) {
  iso_->env().set("EXAM_TRUSTED_PROXIES", "127.0.0.1");
  iso_->env().set("EXAM_MAX_ATTEMPTS_PER_SESSION", "1000");
  domains::exam::reset_attempt_start_counts();
  const std::string token = json_str(open_typed("crt", 36), "token");
  auto start_as = [&](int i) {
    return call("POST", "/api/exam/public/attempts", {{"token", token}, {"name", "陆三"}},
                {{"X-Forwarded-For", "198.51.100." + std::to_string(i % 250)},
                 {"X-Forwarded-For", "203.0.113.7"}});
  };
  for (int i = 0; i < 60; ++i) ASSERT_EQ(start_as(i).status, 200) << i;
  EXPECT_EQ(start_as(60).status, 429);
  // The consent log records the proxy's entry too.
  const std::string other = json_str(open_typed("crt", 36), "token");
  domains::exam::reset_attempt_start_counts();
  const Taker t = start(other, "陆四");
  call("POST",
       "/api/exam/public/attempts/" + std::to_string(t.id) + "/consent-event?token=" + other,
       {{"event", "general"}},
       {{"X-Attempt-Secret", t.secret},
        {"X-Forwarded-For", "198.51.100.77"},
        {"X-Forwarded-For", "203.0.113.8"}});
  EXPECT_EQ(attempt_row(t.id)["consent_log"][0]["ip"], "203.0.113.8");
}

TEST_F(ExamPublicApiTest, APhoneResumesOnlyUnderTheFirstName) {
  const std::string token = json_str(open_typed("crt", 36, add_job("前台")), "token");
  const Taker holder = start(token, "何一", "13700000001");
  on(holder, "POST", "/answer", {{"seq", 1}, {"answer", 2}});
  korvana::testing::LogCapture logs;
  const PublicReply other = call("POST", "/api/exam/public/attempts",
                                 {{"token", token}, {"name", "冒名者"}, {"phone", "13700000001"}});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body["detail"], "该手机号已有未完成的测验，请用首次填写的姓名继续作答");
  EXPECT_EQ(logs.count("同一手机号以另一姓名开始测验"), 1);
  // The holder's attempt, name and secret are untouched.
  EXPECT_EQ(attempt_row(holder.id)["candidate_name"], "何一");
  EXPECT_EQ(on(holder, "GET", "/question/1").body["selected"], 2);
  // The same name continues from another device once no answer came in for
  // two minutes, trimmed, answers kept.
  clock_->advance(std::chrono::minutes(2));
  const Taker again = start(token, " 何一 ", "13700000001");
  EXPECT_EQ(again.id, holder.id);
  EXPECT_EQ(on(again, "GET", "/question/1").body["selected"], 2);
}

// Whoever knows a taker's name and phone cannot take over an attempt in
// progress: a resume by phone waits while answers come in, and gets a
// secret of its own that leaves the first device's valid.
TEST_F(ExamPublicApiTest, AResumeByPhoneNeverLocksOutTheDeviceAnswering) {
  const std::string token = json_str(open_typed("crt", 36, add_job("理货员")), "token");
  const Taker first = start(token, "柏一", "13700000021");
  ASSERT_EQ(on(first, "POST", "/answer", {{"seq", 1}, {"answer", 2}}).status, 200);
  auto resume = [&] {
    return call("POST", "/api/exam/public/attempts",
                {{"token", token}, {"name", "柏一"}, {"phone", "13700000021"}});
  };
  struct Case {
    const char* why;
    int seconds_after_answer;
    int status;
  };
  for (const Case& c : {Case{"at once", 0, 409}, Case{"a minute later", 60, 409},
                        Case{"just inside two minutes", 119, 409}}) {
    SCOPED_TRACE(c.why);
    clock_->advance(std::chrono::seconds(c.seconds_after_answer));
    const PublicReply r = resume();
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body["detail"], "该测验正在作答中，请稍后再试");
    clock_->advance(-std::chrono::seconds(c.seconds_after_answer));
  }
  // The first device answers on; each answer restarts the window.
  clock_->advance(std::chrono::seconds(100));
  ASSERT_EQ(on(first, "POST", "/answer", {{"seq", 2}, {"answer", 1}}).status, 200);
  clock_->advance(std::chrono::seconds(100));
  EXPECT_EQ(resume().status, 409);
  // Two quiet minutes later the resume goes ahead with a secret of its
  // own; both devices go on.
  clock_->advance(std::chrono::seconds(21));
  const PublicReply later = resume();
  ASSERT_EQ(later.status, 200) << later.raw;
  EXPECT_EQ(later.body["attempt_id"], first.id);
  Taker second = first;
  second.secret = json_str(later.body, "attempt_secret");
  EXPECT_NE(second.secret, first.secret);
  EXPECT_EQ(on(first, "GET", "/question/1").body["selected"], 2);
  EXPECT_EQ(on(second, "GET", "/question/2").body["selected"], 1);
  // Resumes past the kept number retire the oldest later secret only: the
  // device that began keeps its own.
  // (Two quiet minutes first: the question fetches above were the devices
  // at work.)
  iso_->env().set("EXAM_PHONE_RESUMES_MAX", std::to_string(domains::exam::kAttemptSecretsKept + 2));
  clock_->advance(std::chrono::seconds(121));
  std::vector<Taker> devices = {first, second};
  for (size_t i = 2; i < domains::exam::kAttemptSecretsKept + 1; ++i) {
    const PublicReply r = resume();
    ASSERT_EQ(r.status, 200) << r.raw;
    Taker t = first;
    t.secret = json_str(r.body, "attempt_secret");
    devices.push_back(t);
  }
  EXPECT_EQ(on(devices[0], "GET", "/question/1").status, 200);
  EXPECT_EQ(on(devices[1], "GET", "/question/1").status, 403);
  for (size_t i = 2; i < devices.size(); ++i)
    EXPECT_EQ(on(devices[i], "GET", "/question/1").status, 200) << i;
}

// Whoever knows a taker's name and phone, from one address or many, one
// after another or all at once, gets at most the bound of resumes; the
// device that began answers on through all of them and hands in.
TEST_F(ExamPublicApiTest, TheHolderKeepsTheAttemptThroughAnyBurstOfResumes) {
  iso_->env().set("EXAM_TRUSTED_PROXIES", "127.0.0.1");
  const int64_t bound = domains::exam::phone_resumes_bound();
  ASSERT_EQ(bound, domains::exam::kPhoneResumesMaxDefault);
  struct Case {
    const char* why;
    bool at_once;
    int addresses;
    int tries;
    bool holder_paused;  // answered five items, then quiet past the window
  };
  int n = 0;
  for (const Case& c : {Case{"one after another, one address", false, 1, 9, true},
                        Case{"one after another, nine addresses", false, 9, 9, true},
                        Case{"all at once, nine addresses", true, 9, 9, true},
                        Case{"ten at once right after the start, before the holder acts", true,
                             10, 10, false}}) {
    SCOPED_TRACE(c.why);
    const std::string phone = "1390000010" + std::to_string(++n);
    const std::string token = json_str(open_typed("crt", 36, add_job("岗位" + phone)), "token");
    const Taker holder = start(token, "张三", phone);
    if (c.holder_paused) {
      for (int seq = 1; seq <= 5; ++seq)
        ASSERT_EQ(on(holder, "POST", "/answer", {{"seq", seq}, {"answer", 1}}).status, 200);
      clock_->advance(std::chrono::seconds(130));
    }
    const int tries = c.tries;
    std::vector<PublicReply> replies(tries);
    auto resume = [&](int i) {
      replies[i] = call("POST", "/api/exam/public/attempts",
                        {{"token", token}, {"name", "张三"}, {"phone", phone}},
                        {{"X-Forwarded-For", "198.51.100." + std::to_string(1 + i % c.addresses)}});
    };
    if (c.at_once) {
      // Every start waits until all are ready, then all go together.
      std::latch ready(tries + 1);
      std::vector<std::thread> threads;
      for (int i = 0; i < tries; ++i)
        threads.emplace_back([&, i] {
          ready.arrive_and_wait();
          resume(i);
        });
      ready.arrive_and_wait();
      for (auto& t : threads) t.join();
    } else {
      for (int i = 0; i < tries; ++i) {
        resume(i);
        EXPECT_EQ(on(holder, "POST", "/answer", {{"seq", 6}, {"answer", 2}}).status, 200) << i;
        clock_->advance(std::chrono::seconds(130));
      }
    }
    int granted = 0;
    for (const PublicReply& r : replies) {
      if (r.status == 200) {
        ++granted;
        EXPECT_EQ(r.body["attempt_id"], holder.id);
      } else {
        EXPECT_EQ(r.status, 409) << r.raw;
        EXPECT_EQ(r.body["detail"], "该测验正在作答中，请稍后再试");
      }
    }
    if (c.holder_paused)
      EXPECT_EQ(granted, bound);
    else
      EXPECT_LE(granted, bound);
    EXPECT_EQ(on(holder, "GET", "/question/1").status, 200);
    EXPECT_EQ(on(holder, "POST", "/answer", {{"seq", 7}, {"answer", 1}}).status, 200);
    const PublicReply done = on(holder, "POST", "/finish", Json::object());
    EXPECT_EQ(done.status, 200) << done.raw;
  }
  {
    // Starts that all arrive first, before any attempt exists, make one
    // attempt between them; the others resume it within the bound.
    SCOPED_TRACE("ten first starts at once");
    const std::string phone = "13977770001";
    const std::string token = json_str(open_typed("crt", 36, add_job("岗位" + phone)), "token");
    std::vector<PublicReply> replies(10);
    std::latch ready(11);
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i)
      threads.emplace_back([&, i] {
        ready.arrive_and_wait();
        replies[i] = call("POST", "/api/exam/public/attempts",
                          {{"token", token}, {"name", "张三"}, {"phone", phone}},
                          {{"X-Forwarded-For", "198.51.100." + std::to_string(1 + i)}});
      });
    ready.arrive_and_wait();
    for (auto& t : threads) t.join();
    std::set<int64_t> attempts;
    int granted = 0;
    for (const PublicReply& r : replies)
      if (r.status == 200) {
        ++granted;
        attempts.insert(r.body["attempt_id"].get<int64_t>());
      } else {
        EXPECT_EQ(r.status, 409) << r.raw;
      }
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_LE(granted, bound + 1);
    EXPECT_EQ(storage::count(domains::hr::exam_attempt_table(), storage::Where().eq("phone", phone)),
              1);
  }
  // A holder that has not answered yet is at work all the same: any
  // request with its secret keeps a start by name and phone out.
  struct Active {
    const char* why;
    std::vector<std::tuple<std::string, std::string, Json>> requests;  // method, path, body
  };
  for (const Active& c :
       {Active{"only the consent events",
               {{"POST", "/consent-event", Json{{"event", "opened"}}},
                {"POST", "/consent-event", Json{{"event", "general"}}}}},
        Active{"only a question fetch", {{"GET", "/question/1", Json()}}},
        Active{"a second device right after the start", {}}}) {
    SCOPED_TRACE(c.why);
    const std::string phone = "1395555000" + std::to_string(++n);
    const std::string token = json_str(open_typed("crt", 36, add_job("岗位" + phone)), "token");
    const Taker holder = start(token, "郑八", phone);
    for (const auto& [method, path, body] : c.requests)
      ASSERT_EQ(on(holder, method, path, body).status, 200) << path;
    const PublicReply r = call("POST", "/api/exam/public/attempts",
                               {{"token", token}, {"name", "郑八"}, {"phone", phone}},
                               {{"X-Forwarded-For", "198.51.100.77"}});
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body["detail"], "该测验正在作答中，请稍后再试");
    EXPECT_EQ(on(holder, "POST", "/answer", {{"seq", 1}, {"answer", 1}}).status, 200);
    EXPECT_EQ(on(holder, "POST", "/finish", Json::object()).status, 200);
  }
}

TEST_F(ExamPublicApiTest, ANameNeverBindsATakerWithAnotherPhone) {
  const int64_t job = add_job("仓管");
  const std::string token = json_str(open_typed("crt", 36, job), "token");
  add_candidate("cv:zhang", {{"name", "张三"}, {"phone", "13600000001"}, {"job_id", job}});
  add_candidate("cv:li", {{"name", "李四"}, {"job_id", job}});  // no phone on record
  struct Case {
    std::string name, phone, matched;
  };
  for (const Case& c : {
           Case{"张三", "13600000009", "exam:"},     // someone else typing the name
           Case{"张三", "13600000001", "cv:zhang"},  // the candidate's own phone
           Case{"李四", "13600000002", "cv:li"},     // no phone to contradict the name
       }) {
    SCOPED_TRACE(c.name + c.phone);
    const Taker t = start(token, c.name, c.phone);
    EXPECT_EQ(json_str(attempt_row(t.id), "data_id").rfind(c.matched, 0), 0u)
        << attempt_row(t.id)["data_id"];
  }
}

// A phone binds a taker to a candidate only together with the name; the
// name alone binds only the one candidate of that name without a phone on
// record, and marks the attempt as bound by name. Rows run in order: an
// earlier row's unfinished attempt holds its phone for the next.
TEST_F(ExamPublicApiTest, APhoneBindsOnlyWithTheNameAndANameOnlyTheOnlyPhonelessNamesake) {
  const int64_t job = add_job("导购员");
  const std::string token = json_str(open_typed("crt", 36, job), "token");
  add_candidate("boss:zs1", {{"name", "张三"}, {"phone", "13900000001"}, {"job_id", job}});
  add_candidate("boss:li", {{"name", "李先生"}, {"phone", "13900000002"}, {"job_id", job}});
  add_candidate("cv:lina", {{"name", "Li Na"}, {"phone", "13900000003"}, {"job_id", job}});
  add_candidate("mail:wang", {{"name", "王五"}, {"job_id", job}});
  add_candidate("mail:zhao1", {{"name", "赵六"}, {"job_id", job}});
  add_candidate("mail:zhao2", {{"name", "赵六"}, {"job_id", job}});
  add_candidate("mail:sun", {{"name", "孙七"}, {"phone", "13900000004"}, {"job_id", job}});
  add_candidate("mail:zhou", {{"name", "周八"}, {"real_name", "周 八"}, {"job_id", job}});
  add_candidate("boss:m2", {{"name", "周女士"}, {"job_id", job}});
  add_candidate("boss:m3",
                {{"name", "吴先生"}, {"real_name", "吴大伟"}, {"phone", "13900000011"}, {"job_id", job}});
  add_candidate("boss:m4", {{"name", "郑女士"}, {"job_id", job}});
  add_candidate("mail:zheng", {{"name", "郑 爽"}, {"job_id", job}});
  add_candidate("boss:m5", {{"name", "冯先生"}, {"phone", "13900000013"}, {"job_id", job}});
  struct Case {
    const char* why;
    std::string name, phone, matched;
    Json matched_by;
  };
  for (const Case& c : {
           Case{"a phone under another name, started first", "冒名顶替", "13900000001", "exam:",
                nullptr},
           Case{"name and phone agree, the phone held by that walk-in", "张三", "13900000001",
                "boss:zs1", nullptr},
           Case{"masked record, another first character", "王明", "13900000002", "exam:",
                nullptr},
           Case{"masked record, the same first character", "李明", "13900000002", "boss:li",
                nullptr},
           Case{"blanks and case", "li  NA", "13900000003", "cv:lina", nullptr},
           Case{"another case resumes the same attempt", "LINA", "13900000003",
                "cv:lina", nullptr},
           Case{"no phone on record, blanks in the name", "王　五", "13900000005", "mail:wang",
                "name"},
           Case{"no phone on record, by the real name", "周八", "13900000008", "mail:zhou",
                "name"},
           Case{"two candidates of the name", "赵六", "13900000006", "exam:", nullptr},
           Case{"a masked record without a phone: the surname binds nothing", "周杰伦",
                "13900000010", "exam:", nullptr},
           Case{"the masked name typed whole binds nothing", "周女士", "13900000014", "exam:",
                nullptr},
           Case{"a masked record with a real name: that name decides", "吴明", "13900000011",
                "exam:", nullptr},
           Case{"the real name behind the masked one", "吴大伟", "13900000011", "boss:m3",
                nullptr},
           Case{"a masked record is no namesake of a real one", "郑爽", "13900000012",
                "mail:zheng", "name"},
           Case{"masked with blanks and full width, by phone", "冯　明", "13900000013", "boss:m5",
                nullptr},
           Case{"another phone on record", "孙七", "13900000007", "exam:", nullptr},
       }) {
    SCOPED_TRACE(c.why);
    // A start is its device at work on the attempt: each case comes after
    // the answering window, so a resume by name and phone may go ahead.
    clock_->advance(std::chrono::seconds(121));
    const Taker t = start(token, c.name, c.phone);
    const Json row = attempt_row(t.id);
    EXPECT_EQ(json_str(row, "data_id").rfind(c.matched, 0), 0u) << row["data_id"];
    EXPECT_EQ(row["matched_by"], c.matched_by);
  }
  // A candidate bound by name does not take the taker's phone.
  EXPECT_TRUE((*storage::select_one(domains::hr::candidates_table(),
                                    storage::Where().eq("data_id", "mail:wang")))["phone"]
                  .is_null());
  // The genuine 张三 was not locked out by the attempt the other name began.
  EXPECT_EQ(storage::count(domains::hr::exam_attempt_table(),
                           storage::Where().eq("phone", "13900000001").is_null("finished_at")),
            2);
}

// A start refused by the phone-held rule writes nothing: no walk-in, no
// attempt.
TEST_F(ExamPublicApiTest, ARefusedStartLeavesNoWalkIn) {
  const int64_t job = add_job("收货员");
  const std::string token = json_str(open_typed("crt", 36, job), "token");
  add_candidate("boss:q1", {{"name", "钱一"}, {"phone", "13900000011"}, {"job_id", job}});
  const Taker own = start(token, "钱一", "13900000011");
  const int64_t attempts = storage::count(domains::hr::exam_attempt_table(), storage::Where());
  for (const char* other : {"冒名者甲", "冒名者乙"}) {
    const PublicReply r = call("POST", "/api/exam/public/attempts",
                               {{"token", token}, {"name", other}, {"phone", "13900000011"}});
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(storage::count(domains::hr::candidates_table(), storage::Where().eq("name", other)),
              0);
  }
  EXPECT_EQ(storage::count(domains::hr::exam_attempt_table(), storage::Where()), attempts);
  EXPECT_EQ(attempt_row(own.id)["data_id"], "boss:q1");
}

TEST_F(ExamPublicApiTest, ARetakeWithoutAJobIsTheSameWalkIn) {
  const std::string first = json_str(open_typed("crt", 36), "token");
  const Taker t1 = start(first, "秦一", "13500000001");
  on(t1, "POST", "/finish", Json::object());
  const std::string walk_in = json_str(attempt_row(t1.id), "data_id");
  ASSERT_EQ(walk_in.rfind("exam:", 0), 0u);
  // Again in the same session after the hand-in, and in another session
  // of the company tied to a job: the same candidate each time.
  const Taker t2 = start(first, "秦一", "13500000001");
  const Taker t3 =
      start(json_str(open_typed("crt", 36, add_job("司机")), "token"), "秦一", "13500000001");
  EXPECT_NE(t2.id, t1.id);
  EXPECT_EQ(attempt_row(t2.id)["data_id"], walk_in);
  EXPECT_EQ(attempt_row(t3.id)["data_id"], walk_in);
  EXPECT_EQ(storage::count(domains::hr::candidates_table(),
                           storage::Where().eq("source", "exam_walk_in").eq("name", "秦一")),
            1);
}

// The hand-in answers once it is scored, whatever Feishu does: the summary
// runs after the answer in the company's own lane; a full lane is kept on
// the attempt; another company's summaries go on meanwhile.
TEST_F(ExamPublicApiTest, AHangingFeishuHoldsNeitherTheHandInNorAnotherCompany) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> hanging{0};
  // Four workers shared by all companies, two at most for one, and a
  // backlog of three per company.
  domains::exam::CompanyWorkQueue queue("exam_test", 4, 3);
  // Declared after the queue: whatever happens, Feishu answers before the
  // queue waits for its jobs.
  testing::ReleaseAtExit guard{release};
  after_hook_ = [&](const std::string& kind, const std::string& company,
                    std::function<void()> job) {
    if (kind != "feishu") {
      job();
      return true;
    }
    return queue.post(company, std::move(job));
  };
  feishu_hook_ = [&](int64_t) {
    if (context::current_tenant() != kExamTenant) return;
    ++hanging;
    released.wait();  // Feishu does not answer until the test says so
  };

  const std::string token = json_str(open_typed("crt", 36), "token");
  std::vector<Taker> takers;
  for (const char* name : {"甲一", "乙二", "丙三", "丁四", "戊五", "己六", "庚七", "辛八"})
    takers.push_back(start(token, name));
  for (const Taker& t : takers) {
    const PublicReply r = on(t, "POST", "/finish", Json::object());
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["ok"], true) << r.raw;
  }
  // Two summaries hang, three wait; the three beyond the lane say so.
  ASSERT_TRUE(korvana::testing::wait_until([&] { return hanging.load() == 2; }));
  EXPECT_EQ(queue.pending(kExamTenant), 5u);
  int refused = 0;
  for (const Taker& t : takers)
    if (json_str(attempt_row(t.id), "feishu_sync_error") ==
        domains::hr::feishu::kSummaryQueueFull)
      ++refused;
  EXPECT_EQ(refused, 3);

  // Another company hands in meanwhile: answered, and its summary runs.
  const std::string other = other_company_session();
  const Taker o = start(other, "外司");
  EXPECT_EQ(on(o, "POST", "/finish", Json::object()).status, 200);
  const std::string other_ran = "feishu:" + std::to_string(o.id) + "@other-co";
  EXPECT_TRUE(korvana::testing::wait_until([&] {
    const auto r = ran();
    return std::find(r.begin(), r.end(), other_ran) != r.end();
  }));

  guard.done = true;
  release.set_value();
  ASSERT_TRUE(korvana::testing::wait_until([&] { return queue.pending(kExamTenant) == 0; }));
  const auto r = ran();
  EXPECT_EQ(std::count_if(r.begin(), r.end(),
                          [](const std::string& s) {
                            return s.rfind("feishu:", 0) == 0 &&
                                   s.size() > 3 && s.substr(s.size() - 3) == "@c1";
                          }),
            5);
}

// Ten hand-ins at once in two companies: their follow-up work runs on the
// shared workers only, never more at once than there are, one company at
// most its share; every summary runs in the end.
TEST_F(ExamPublicApiTest, FollowUpThreadsStayBoundedAcrossCompanies) {
  constexpr size_t kWorkers = 4, kShare = 2;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::map<std::string, int> now, most;  // per company; "" is every company
  domains::exam::CompanyWorkQueue queue("exam_test", kWorkers, 100);
  testing::ReleaseAtExit guard{release};
  after_hook_ = [&](const std::string& kind, const std::string& company,
                    std::function<void()> job) {
    if (kind != "feishu") {
      job();
      return true;
    }
    return queue.post(company, std::move(job));
  };
  feishu_hook_ = [&](int64_t) {
    const std::string company = context::current_tenant();
    {
      std::lock_guard lock(mu);
      for (const std::string& k : {company, std::string()}) most[k] = std::max(most[k], ++now[k]);
    }
    released.wait();
    std::lock_guard lock(mu);
    for (const std::string& k : {company, std::string()}) --now[k];
  };

  const std::string other = other_company_session();
  const std::string own = json_str(open_typed("crt", 36), "token");
  const std::vector<std::string> names = {"甲一", "乙二", "丙三", "丁四", "戊五",
                                          "己六", "庚七", "辛八", "壬九", "癸十"};
  std::vector<Taker> takers;
  for (size_t i = 0; i < names.size(); ++i) takers.push_back(start(i % 2 ? other : own, names[i]));
  std::vector<std::thread> hand_ins;
  std::atomic<int> answered{0};
  for (const Taker& t : takers)
    hand_ins.emplace_back([&, t] {
      if (on(t, "POST", "/finish", Json::object()).status == 200) ++answered;
    });
  for (auto& h : hand_ins) h.join();
  EXPECT_EQ(answered.load(), 10);
  // Both companies hold their share; the rest waits for a worker.
  ASSERT_TRUE(korvana::testing::wait_until([&] { return queue.running() == kWorkers; }));
  EXPECT_EQ(queue.pending(kExamTenant), 5u);
  EXPECT_EQ(queue.pending("other-co"), 5u);
  EXPECT_LE(queue.threads(), kWorkers);

  guard.done = true;
  release.set_value();
  ASSERT_TRUE(korvana::testing::wait_until(
      [&] { return queue.pending(kExamTenant) == 0 && queue.pending("other-co") == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(most[""], static_cast<int>(kWorkers));
  EXPECT_EQ(most[kExamTenant], static_cast<int>(kShare));
  EXPECT_EQ(most["other-co"], static_cast<int>(kShare));
  const auto r = ran();
  EXPECT_EQ(std::count_if(r.begin(), r.end(),
                          [](const std::string& s) { return s.rfind("feishu:", 0) == 0; }),
            10);
  EXPECT_LE(queue.threads(), kWorkers);
}

// Follow-up work queued but not run when the process stopped (here: a
// queue that never runs it) is remembered; the next start runs each piece
// once, in its company, and a later start finds nothing left.
TEST_F(ExamPublicApiTest, FollowUpWorkSurvivesARestart) {
  std::vector<std::pair<std::string, std::string>> lost;  // kind, company
  after_hook_ = [&](const std::string& kind, const std::string& company, std::function<void()>) {
    lost.emplace_back(kind, company);
    return true;
  };
  const Taker o = start(other_company_session(), "外司");
  const Taker t = start(json_str(open_typed("crt", 36), "token"), "本司");
  for (const Taker* x : {&o, &t}) EXPECT_EQ(on(*x, "POST", "/finish", Json::object()).status, 200);
  ASSERT_EQ(lost.size(), 4u);
  EXPECT_EQ(domains::exam::pending_follow_ups().size(), 4u);
  EXPECT_TRUE(ran().empty());

  // A restart without the model (nor Feishu) keeps the work for a later
  // start: nothing queued or run, nothing dropped, no attempt marked.
  services(false, false);
  std::vector<std::string> queued_without;
  const webapp::ExamAfterResponse note_only = [&](const std::string& kind, const std::string&,
                                                  std::function<void()>) {
    queued_without.push_back(kind);
    return true;
  };
  EXPECT_EQ(webapp::resume_exam_follow_ups(note_only, follow_ups()), 0u);
  EXPECT_TRUE(queued_without.empty());
  EXPECT_EQ(domains::exam::pending_follow_ups().size(), 4u);
  EXPECT_TRUE(ran().empty());
  for (int64_t aid : {o.id, t.id}) {
    const auto row = storage::select_one(domains::hr::exam_attempt_table(),
                                         storage::Where().eq("id", aid));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->value("feishu_sync_error", Json()).is_null());
  }
  services(true, true);

  // The start after the restart: the shared queue's stand-in runs at once.
  const webapp::ExamAfterResponse inline_run = [](const std::string&, const std::string&,
                                                  std::function<void()> job) {
    job();
    return true;
  };
  EXPECT_EQ(webapp::resume_exam_follow_ups(inline_run, follow_ups()), 4u);
  auto r = ran();
  std::sort(r.begin(), r.end());
  const std::string oid = std::to_string(o.id), tid = std::to_string(t.id);
  std::vector<std::string> want = {"analysis:" + oid + "@other-co", "analysis:" + tid + "@c1",
                                   "essay:" + oid + "@other-co",    "essay:" + tid + "@c1",
                                   "feishu:" + oid + "@other-co",   "feishu:" + tid + "@c1"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r, want);
  EXPECT_TRUE(domains::exam::pending_follow_ups().empty());
  EXPECT_EQ(webapp::resume_exam_follow_ups(inline_run, follow_ups()), 0u);
  EXPECT_EQ(ran().size(), want.size());

  // A restart whose own first hand-ins took the company's places before the
  // pass reached its stored work: the stored work is queued all the same.
  domains::exam::CompanyWorkQueue queue("exam_test", 2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::ReleaseAtExit guard{release};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(queue.post("c1", [released] { released.wait(); }));
  ASSERT_FALSE(queue.post("c1", [] {}));
  for (int64_t aid : {t.id, o.id}) {
    context::TenantScope scope("c1");
    domains::exam::remember_follow_up({"c1", aid, "analysis"});
  }
  const webapp::ExamAfterResponse into_queue = [&](const std::string&, const std::string& company,
                                                   std::function<void()> job) {
    return queue.post(company, std::move(job));
  };
  EXPECT_EQ(webapp::resume_exam_follow_ups(into_queue, follow_ups()), 2u);
  EXPECT_EQ(queue.pending("c1"), 4u);
  EXPECT_EQ(domains::exam::pending_follow_ups().size(), 2u);
  EXPECT_FALSE(queue.post("c1", [] {}));  // new work is still bounded
}

// A follow-up is recorded, queued and given a thread only when the
// installation has the service it calls: the summary Feishu settings, the
// analysis and the promotion grading a model. A company on a server with
// neither posts nothing; the start-up pass keeps the same rule; a settings
// file written while the server runs counts from the next hand-in.
TEST_F(ExamPublicApiTest, AFollowUpIsPostedOnlyWhenTheServiceItCallsIsSet) {
  using Work = std::pair<std::string, std::string>;  // kind, company
  struct Case {
    const char* why;
    bool feishu, model;  // in the environment
    const char* file;    // config.env, when written
    std::vector<std::string> kinds;  // posted after a recruiting hand-in
  };
  const std::string other = other_company_session();
  const std::string own = json_str(open_typed("crt", 36), "token");
  const std::vector<std::string> names = {"赵一", "钱二", "孙三", "李四", "周五", "吴六",
                                          "郑七", "王八", "冯九", "陈十", "褚十一", "卫十二"};
  size_t next = 0;
  for (const Case& c :
       {Case{"Feishu and a model", true, true, nullptr, {"analysis", "feishu"}},
        Case{"Feishu only", true, false, nullptr, {"feishu"}},
        Case{"a model only", false, true, nullptr, {"analysis"}},
        Case{"neither", false, false, nullptr, {}},
        Case{"Feishu in the settings file",
             false,
             false,
             "FEISHU_APP_ID=cli_app\nFEISHU_BITABLE_APP_TOKEN=base_token\n",
             {"feishu"}},
        Case{"the settings file written again without the bitable",
             false,
             false,
             "FEISHU_APP_ID=cli_app\nFEISHU_BITABLE_APP_TOKEN=\n",
             {}}}) {
    SCOPED_TRACE(c.why);
    services(c.feishu, c.model);
    if (c.file) korvana::testing::write_file(config::config_io::config_env_path(), c.file);
    std::map<std::string, std::unique_ptr<domains::exam::CompanyWorkQueue>> queues;
    for (const char* kind : {"feishu", "analysis", "promotion"})
      queues[kind] =
          std::make_unique<domains::exam::CompanyWorkQueue>(std::string("exam_test_") + kind, 2, 10);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    testing::ReleaseAtExit guard{release};  // after the queues: held jobs end before a queue waits
    after_hook_ = [&](const std::string& kind, const std::string& company,
                      std::function<void()> job) {
      return queues.at(kind)->post(company, [released, job = std::move(job)] {
        released.wait();
        job();
      });
    };

    // One hand-in in each company; the posted work is held on its queue.
    std::map<std::string, int64_t> handed;  // company → attempt
    for (const auto& [company, token] : {Work{kExamTenant, own}, Work{"other-co", other}}) {
      const Taker t = start(token, names.at(next++));
      ASSERT_EQ(on(t, "POST", "/finish", Json::object()).status, 200);
      handed[company] = t.id;
    }
    std::vector<Work> want, recorded;
    for (const std::string& kind : c.kinds)
      for (const auto& [company, aid] : handed) want.emplace_back(kind, company);
    for (const domains::exam::PendingFollowUp& w : domains::exam::pending_follow_ups())
      recorded.emplace_back(w.kind, w.company);
    std::sort(want.begin(), want.end());
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, want);
    size_t threads = 0;
    for (const auto& [kind, q] : queues) {
      const bool posted = std::find(c.kinds.begin(), c.kinds.end(), kind) != c.kinds.end();
      for (const auto& [company, aid] : handed)
        EXPECT_EQ(q->pending(company), posted ? 1u : 0u) << kind << " " << company;
      if (!posted) EXPECT_EQ(q->threads(), 0u) << kind;
      threads += q->threads();
    }
    if (c.kinds.empty()) EXPECT_EQ(threads, 0u);

    guard.done = true;
    release.set_value();
    ASSERT_TRUE(korvana::testing::wait_until([&] {
      for (const auto& [kind, q] : queues)
        for (const auto& [company, aid] : handed)
          if (q->pending(company) > 0) return false;
      return true;
    }));
    EXPECT_TRUE(domains::exam::pending_follow_ups().empty());
    std::vector<std::string> ran_here, ran_want;
    for (const std::string& r : ran())
      for (const auto& [company, aid] : handed)
        if (r.find(":" + std::to_string(aid) + "@" + company) != std::string::npos)
          ran_here.push_back(r);
    for (const std::string& kind : c.kinds)
      for (const auto& [company, aid] : handed)
        for (const std::string& what :
             kind == "analysis" ? std::vector<std::string>{"essay", "analysis"}
                                : std::vector<std::string>{kind})
          ran_want.push_back(what + ":" + std::to_string(aid) + "@" + company);
    std::sort(ran_here.begin(), ran_here.end());
    std::sort(ran_want.begin(), ran_want.end());
    EXPECT_EQ(ran_here, ran_want);
    after_hook_ = nullptr;

    // Work a stop left recorded, of every kind: the start-up pass queues
    // only what has its service and keeps the rest recorded for a later
    // start.
    for (const auto& [company, aid] : handed)
      for (const char* kind : {"feishu", "analysis", "promotion"})
        domains::exam::remember_follow_up({company, aid, kind});
    std::vector<Work> requeued;
    const webapp::ExamAfterResponse inline_run = [&](const std::string& kind,
                                                     const std::string& company,
                                                     std::function<void()> job) {
      requeued.emplace_back(kind, company);
      job();
      return true;
    };
    std::vector<Work> requeue_want;
    for (const auto& [company, aid] : handed) {
      if (std::find(c.kinds.begin(), c.kinds.end(), "feishu") != c.kinds.end())
        requeue_want.emplace_back("feishu", company);
      if (std::find(c.kinds.begin(), c.kinds.end(), "analysis") != c.kinds.end())
        for (const char* kind : {"analysis", "promotion"}) requeue_want.emplace_back(kind, company);
    }
    EXPECT_EQ(webapp::resume_exam_follow_ups(inline_run, follow_ups()), requeue_want.size());
    std::sort(requeued.begin(), requeued.end());
    std::sort(requeue_want.begin(), requeue_want.end());
    EXPECT_EQ(requeued, requeue_want);
    std::vector<Work> kept, kept_want;
    for (const domains::exam::PendingFollowUp& w : domains::exam::pending_follow_ups())
      kept.emplace_back(w.kind, w.company);
    for (const auto& [company, aid] : handed)
      for (const char* kind : {"feishu", "analysis", "promotion"}) {
        const std::string needs = std::string(kind) == "feishu" ? "feishu" : "analysis";
        if (std::find(c.kinds.begin(), c.kinds.end(), needs) == c.kinds.end())
          kept_want.emplace_back(kind, company);
      }
    std::sort(kept.begin(), kept.end());
    std::sort(kept_want.begin(), kept_want.end());
    EXPECT_EQ(kept, kept_want);
    for (const domains::exam::PendingFollowUp& w : domains::exam::pending_follow_ups())
      domains::exam::forget_follow_up(w);
  }
}

TEST_F(ExamPublicApiTest, ConcurrentHandInsScoreOnce) {
  const std::string token = json_str(open_typed("crt", 36), "token");
  const Taker t = start(token, "韩五");
  for (int seq = 1; seq <= 10; ++seq) on(t, "POST", "/answer", {{"seq", seq}, {"answer", 1}});
  constexpr int kCallers = 8;
  std::atomic<int> scored{0}, already{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      const PublicReply r = on(t, "POST", "/finish", Json::object());
      if (r.body.contains("already_finished")) ++already;
      else if (r.status == 200) ++scored;
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(scored.load(), 1);
  EXPECT_EQ(already.load(), kCallers - 1);
  EXPECT_EQ(ran().size(), 3u);  // one run of the follow-ups
}

TEST_F(ExamPublicApiTest, AnAnswerCompletesWhileAnotherTakersHandInIsHeld) {
  // One I/O thread, and every route allowed on it after one run however
  // long: a hand-in run there would hold every other taker's connection.
  server_options_.io_threads = 1;
  server_options_.inline_after_runs = 1;
  server_options_.inline_budget = std::chrono::seconds(60);
  const std::string token = json_str(open_typed("crt", 36), "token");
  const Taker first = start(token, "甲一"), other = start(token, "丙三");
  // Each route has run once before the hold.
  ASSERT_EQ(on(first, "POST", "/answer", {{"seq", 1}, {"answer", 1}}).status, 200);
  ASSERT_EQ(on(first, "POST", "/finish", Json::object()).status, 200);

  // Rows: how many other takers hand in while the answer comes; as many as
  // hand in at once are held in their handlers (each on a thread of its
  // own), the others wait for their turn.
  static const char* const kNames[] = {"乙一", "乙二", "乙三", "乙四", "乙五", "乙六", "乙七"};
  int seq = 2;
  for (const size_t held_count : {size_t{1}, size_t{7}}) {
    SCOPED_TRACE(held_count);
    std::set<int64_t> held_ids;
    std::vector<Taker> held;
    for (size_t i = 0; i < held_count; ++i) {
      held.push_back(start(token, std::string(kNames[i]) + (held_count == 1 ? "" : "甲")));
      held_ids.insert(held.back().id);
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<size_t> holding{0};
    feishu_hook_ = [&](int64_t aid) {
      if (!held_ids.count(aid)) return;
      ++holding;
      released.wait();  // the hand-in stays in its handler until the test says so
    };
    std::atomic<size_t> handed_in{0};
    std::vector<std::thread> hand_ins;
    // Whatever happens, the hand-ins are let go and joined.
    struct Release {
      std::promise<void>& p;
      std::vector<std::thread>& t;
      ~Release() {
        p.set_value();
        for (auto& th : t)
          if (th.joinable()) th.join();
      }
    };
    {
      Release guard{release, hand_ins};
      for (const Taker& t : held)
        hand_ins.emplace_back([&, t] {
          EXPECT_EQ(on(t, "POST", "/finish", Json::object()).status, 200);
          ++handed_in;
        });
      const size_t in_handlers = std::min(held_count, domains::exam::hand_ins_at_once());
      ASSERT_TRUE(korvana::testing::wait_until([&] { return holding.load() == in_handlers; }));
      const PublicReply r = on(other, "POST", "/answer", {{"seq", seq}, {"answer", 3}});
      EXPECT_EQ(r.status, 200) << r.raw;
      EXPECT_EQ(handed_in.load(), 0u);  // answered while every hand-in was held
    }
    EXPECT_EQ(handed_in.load(), held_count);
    feishu_hook_ = nullptr;
    const Json answers = parse_json_or(json_str(attempt_row(other.id), "answers_json"), nullptr);
    EXPECT_TRUE(answers.is_object() && answers.contains(std::to_string(seq))) << answers.dump();
    ++seq;
  }
}

// An answer takes the writers' turn once: storing it stamps the attempt
// active. A refused answer still stamps it. Counted in holds.
TEST_F(ExamPublicApiTest, AnAnswerIsOneWriteAndARefusedOneStillStampsTheAttempt) {
  const Taker t = start(json_str(open_typed("crt", 36), "token"), "戊一");
  std::mutex mu;
  std::vector<std::string> holds;
  struct Stop {
    ~Stop() { storage::observe_writer_holds({}); }
  } stop;
  struct Case {
    int64_t seq;
    int status;
  };
  for (const Case& c : {Case{1, 200}, Case{99, 400}}) {
    SCOPED_TRACE(c.seq);
    storage::update(domains::hr::exam_attempt_table(), {{"last_answer_at", nullptr}},
                    storage::Where().eq("id", t.id));
    {
      std::lock_guard lock(mu);
      holds.clear();
    }
    storage::observe_writer_holds([&](const storage::WriterHold& h) {
      std::lock_guard lock(mu);
      holds.push_back(h.where.function_name());
    });
    EXPECT_EQ(on(t, "POST", "/answer", {{"seq", c.seq}, {"answer", 1}}).status, c.status);
    storage::observe_writer_holds({});
    EXPECT_FALSE(attempt_row(t.id)["last_answer_at"].is_null());
    std::lock_guard lock(mu);
    EXPECT_EQ(holds.size(), c.status == 200 ? 1u : 2u);  // a refusal: the rolled-back try and the stamp
  }
}

// The writers' turn per caller, with a hand-in beside answers: each hold,
// wherever its transaction is opened, is that caller's own short write. An
// answer reads and writes its attempt; a hand-in closes its attempt with its
// reference row and notes its follow-ups; what it looks up or scores (the
// keys, the pool, the interview it may bind to) is read before the turn is
// taken. Counted in statements run inside each hold, not timed.
TEST_F(ExamPublicApiTest, EachWriterHoldBesideAHandInIsItsCallersOwnShortWrite) {
  struct Row {
    const char* paper;
    int64_t count;
    const char* phone;  // a taker known by phone is looked up for an interview to bind
    const char* candidate;  // a candidate of that phone, or none
  };
  std::mutex mu;
  std::vector<storage::WriterHold> holds;
  struct Stop {
    ~Stop() { storage::observe_writer_holds({}); }
  } stop;
  {
    // The pool's schema is made once per database, at its first hand-in.
    const Taker first = start(json_str(open_typed("crt", 36), "token"), "丁一");
    ASSERT_EQ(on(first, "POST", "/finish", Json::object()).status, 200);
  }
  int n = 0;
  for (const Row& row : {Row{"crt", 36, "", ""}, Row{"combined", 127, "", ""},
                         Row{"crt", 36, "13911110001", ""},
                         Row{"crt", 36, "13911110002", "hold-cand"}}) {
    SCOPED_TRACE(std::string(row.paper) + " " + row.phone);
    if (*row.candidate)
      storage::insert(domains::hr::candidates_table(),
                      {{"tenant_id", kExamTenant}, {"data_id", row.candidate}, {"phone", row.phone}});
    const std::string token = json_str(open_typed(row.paper, row.count), "token");
    static const char* const kNumbers[] = {"一", "二", "三", "四"};
    const Taker handing = start(token, std::string("甲") + kNumbers[n], row.phone);
    const Taker answering = start(token, std::string("乙") + kNumbers[n]);
    ++n;
    ASSERT_EQ(on(handing, "POST", "/answer", {{"seq", 1}, {"answer", 1}}).status, 200);
    {
      std::lock_guard lock(mu);
      holds.clear();
    }
    storage::observe_writer_holds([&](const storage::WriterHold& h) {
      std::lock_guard lock(mu);
      holds.push_back(h);
    });
    std::thread hand_in([&] { EXPECT_EQ(on(handing, "POST", "/finish", Json::object()).status, 200); });
    for (int seq = 1; seq <= 5; ++seq)
      EXPECT_EQ(on(answering, "POST", "/answer", {{"seq", seq}, {"answer", 2}}).status, 200);
    hand_in.join();
    storage::observe_writer_holds({});
    std::lock_guard lock(mu);
    int answers = 0;
    for (const storage::WriterHold& h : holds) {
      const std::string place = h.where.function_name();
      if (place.find("store_answer") != std::string::npos) ++answers;
      // The attempt's read and its update; the delete of a follow-up note;
      // one bind. The close: its update and the reference row, then a look
      // and an insert for each of its two follow-up notes.
      const uint64_t bound = place.find("scoring_hand_in_once") != std::string::npos ? 6u : 2u;
      EXPECT_LE(h.statements, bound) << place << " at line " << h.where.line();
    }
    EXPECT_EQ(answers, 5);
  }
}

}  // namespace
// A hand-in is one write: the close stamps the attempt active, writes its
// reference row and notes each follow-up the installation runs, in one
// transaction; handing the same attempt in again writes nothing. Each
// follow-up forgets its note once it has run. Counted in holds, not timed.
TEST_F(ExamPublicApiTest, AHandInIsOneWriteWithTheNotesOfItsFollowUps) {
  struct Row {
    bool feishu, model;
    size_t notes;
  };
  std::mutex mu;
  size_t holds = 0;
  struct Stop {
    ~Stop() { storage::observe_writer_holds({}); }
  } stop;
  std::vector<std::function<void()>> jobs;
  after_hook_ = [&](const std::string&, const std::string&, std::function<void()> job) {
    jobs.push_back(std::move(job));
    return true;
  };
  {
    // The pool's schema is made once per database, at its first hand-in.
    const Taker first = start(json_str(open_typed("crt", 36), "token"), "丁一");
    ASSERT_EQ(on(first, "POST", "/finish", Json::object()).status, 200);
    for (auto& job : jobs) job();
    jobs.clear();
  }
  const std::string token = json_str(open_typed("crt", 36), "token");
  static const char* const kNumbers[] = {"一", "二", "三"};
  int n = 0;
  for (const Row& row : {Row{true, true, 2}, Row{true, false, 1}, Row{false, false, 0}}) {
    SCOPED_TRACE(std::to_string(row.notes) + " follow-ups");
    services(row.feishu, row.model);
    const Taker t = start(token, std::string("庚") + kNumbers[n++]);
    ASSERT_EQ(on(t, "POST", "/answer", {{"seq", 1}, {"answer", 1}}).status, 200);
    storage::update(domains::hr::exam_attempt_table(), {{"last_answer_at", nullptr}},
                    storage::Where().eq("id", t.id));
    for (size_t writes : {1u, 0u}) {  // the hand-in, then the same hand-in again
      {
        std::lock_guard lock(mu);
        holds = 0;
      }
      storage::observe_writer_holds([&](const storage::WriterHold&) {
        std::lock_guard lock(mu);
        ++holds;
      });
      ASSERT_EQ(on(t, "POST", "/finish", Json::object()).status, 200);
      storage::observe_writer_holds({});
      std::lock_guard lock(mu);
      EXPECT_EQ(holds, writes);
    }
    const Json row_after = attempt_row(t.id);
    EXPECT_FALSE(row_after["finished_at"].is_null());
    EXPECT_EQ(row_after["last_answer_at"], row_after["finished_at"]);
    EXPECT_EQ(exam::pending_follow_ups().size(), row.notes);
    EXPECT_EQ(jobs.size(), row.notes);
    for (auto& job : jobs) job();
    jobs.clear();
    EXPECT_TRUE(exam::pending_follow_ups().empty());
  }
}

}  // namespace korvana::webapp
