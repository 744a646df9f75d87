// The results board for HR, the board behind share links, the resume
// preview and the CSV export, through the real routes.
#include <array>

#include "tests/domains/exam/exam_public_fixture.hpp"

namespace korvana::webapp {
namespace {

using korvana::testing::ExamPublicTest;
using korvana::testing::kExamTenant;
using korvana::testing::PublicReply;
namespace hr = domains::hr;

// Writes attempts straight into the database at chosen ages and states, then reads them back
// through the HR board, the shared board, the resume preview and the CSV export. Times are
// relative to a test clock that stands at 10:00 China time on 2026-12-14, so exact timestamps can
// be compared and link or cache expiry is reached by advancing it. Feishu is replaced by two
// functions, one listing a job table's rows and one downloading a file by its token. Tests that
// need resumes first give the job a table id, then bind takers to rows by data_id or name. The
// admin header set here marks HR requests; leaving it out gives the anonymous view.
const std::vector<std::pair<std::string, std::string>> kAdmin = {{"X-Test-User", "1:super_admin"}};

// Supplies attempts in states that would take hours to reach through the taker routes, plus the
// share links and Feishu rows the board combines with them.
class ExamBoardTest : public ExamPublicTest {
 protected:
  // An attempt started `minutes_ago`, with the given fields.
  int64_t taker(int64_t sid, const std::string& name, int64_t minutes_ago, Json fields = Json::object()) {
    // The tenant, session, name and start time are written over whatever the caller passed, so the
    // extra fields can add to an attempt but not move it elsewhere.
    fields["tenant_id"] = kExamTenant;
    fields["session_id"] = sid;
    fields["candidate_name"] = name;
    fields["started_at"] =
        core::to_stored_text(core::now_utc() - std::chrono::minutes(minutes_ago));
    return storage::insert(hr::exam_attempt_table(), fields);
  }
  // Uses the same clock as the start time, so an attempt started 60 minutes ago and finished 30
  // minutes ago lasted exactly half an hour.
  static std::string finished_ago(int64_t minutes) {
    return core::to_stored_text(core::now_utc() - std::chrono::minutes(minutes));
  }
  std::string share(int64_t sid) {
    const PublicReply r =
        call("POST", "/api/exam/sessions/" + std::to_string(sid) + "/share", nullptr, kAdmin);
    // A non-fatal check, since gtest's ASSERT macros can't be used in a function that returns a
    // value. The reply text is printed to explain a failure.
    EXPECT_EQ(r.status, 200) << r.raw;
    return json_str(r.body, "share_token");
  }
  // The job table's rows, as (姓名, BOSS_DATA_ID, resume file token).
  static std::function<domains::exam::FeishuRows(const std::string&)> table_rows(
      std::vector<std::array<std::string, 3>> rows, const std::string& only_table = "") {
    // Captures by value, because the returned function is stored in the fixture and outlives the
    // arguments.
    return [rows, only_table](const std::string& table) {
      domains::exam::FeishuRows out;
      // With a table named, other tables look empty, which shows that the board asked for the
      // job's own table. Without one, each table gets the same rows.
      if (!only_table.empty() && table != only_table) return out;
      int n = 0;
      for (const auto& [name, data_id, token] : rows)
        out.rows.push_back({"rec" + std::to_string(++n), name, data_id, token});
      return out;
    };
  }
  // Returns the first row with the name, or null when there is none. Tests whose takers share a
  // name look rows up by attempt id instead.
  static Json row_named(const Json& board, const std::string& name) {
    for (const Json& r : board["attempts"])
      if (r["candidate_name"] == name) return r;
    return nullptr;
  }
};

// Of the unfinished takers, the one from 2 hours ago is listed and the one from 4 hours ago is
// not. The finished one stays although it started 10 hours ago, so age counts against unfinished
// attempts only.
TEST_F(ExamBoardTest, TheBoardListsRecentAndFinishedTakers) {
  const int64_t job = add_job("店长");
  // The table id ties the job to its Feishu rows, which is where the board gets has_resume from.
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl1"}}, storage::Where().eq("id", job));
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  taker(sid, "两小时", 120, {{"phone", "13800001111"}, {"data_id", "d1"}});
  taker(sid, "四小时", 240);
  taker(sid, "已交卷", 600,
        {{"data_id", "d3"},
         {"finished_at", finished_ago(500)},
         {"raw_score", 30},
         {"mbti_result_json", R"({"type": "INTJ", "tendency": {"EI": "I"}})"},
         {"ai_analysis_json", R"({"overall_score": 82, "recommendation": "yes"})"},
         {"answers_json", "{}"}});
  // The second row carries a taker's name but no file token, so being listed in the table is not
  // enough to count as having a resume.
  feishu_.rows = table_rows({{"已交卷", "d3", "t3"}, {"两小时", "", ""}}, "tbl1");

  const PublicReply r = call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr, kAdmin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["linked_job_title"], "店长");
  EXPECT_EQ(r.body["exam_url"], "/exam/s/" + json_str(r.body, "token"));
  ASSERT_EQ(r.body["attempts"].size(), 2u);
  EXPECT_EQ(r.body["attempts"][0]["candidate_name"], "两小时");  // newest start first
  const Json done = row_named(r.body, "已交卷");
  // The type and the AI score are lifted out of JSON stored as text in the attempt's columns.
  EXPECT_EQ(done["mbti_type"], "INTJ");
  EXPECT_EQ(done["ai_overall_score"], 82);
  EXPECT_EQ(done["has_resume"], true);
  EXPECT_EQ(done["incomplete"], true);  // nothing answered of 36
  EXPECT_EQ(done["crt_total"], 36);
  EXPECT_EQ(done["started_at"], "2026-12-14 00:00");  // China time of 16:00 UTC the day before
  EXPECT_EQ(row_named(r.body, "两小时")["has_resume"], false);

  // Another tenant's HR, and a missing session.
  EXPECT_EQ(call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr,
                 {{"X-Test-User", "5:super_admin@c2"}})
                .body["detail"],
            "场次不存在");
  EXPECT_EQ(call("GET", "/api/exam/sessions/9999", nullptr, kAdmin).status, 404);
}

// The six takers cover the grading states. They differ in whether they finished, how long ago,
// whether they answered, and whether an evaluation or a failure was stored.
TEST_F(ExamBoardTest, PromotionRowsCarryGradingAndStatus) {
  const int64_t paper = add_paper("晋升", "published", 2);
  const int64_t sid =
      open_session(Json::array({{{"key", "promotion"}, {"paper_id", paper}}}))["id"].get<int64_t>();
  const Json employee = {{"subject_type", "employee"}};
  // Copies the employee marker before merging, so one case's fields do not leak into the next.
  auto with = [&](Json extra) {
    Json f = employee;
    f.update(extra);
    return f;
  };
  // The evaluation lists question 2 before question 1, and only question 2 has an answer. This
  // sets apart matching by seq from matching by position.
  taker(sid, "已评分", 30,
        with({{"finished_at", finished_ago(20)},
              {"promotion_answers_json", R"({"2": "第二题的答案"})"},
              {"promotion_evaluation_json",
               R"({"overall": {"total_score": 80, "max_score": 100}, "per_question": [{"seq": 2}, {"seq": 1}]})"}}));
  taker(sid, "刚交卷", 30, with({{"finished_at", finished_ago(2)}, {"promotion_answers_json", R"({"1": "x"})"}}));
  taker(sid, "交卷很久", 30, with({{"finished_at", finished_ago(10)}, {"promotion_answers_json", R"({"1": "x"})"}}));
  taker(sid, "失败", 30,
        with({{"finished_at", finished_ago(10)},
              {"promotion_answers_json", R"({"1": "x"})"},
              {"promotion_eval_failed_at", finished_ago(5)}}));
  taker(sid, "空卷", 30, with({{"finished_at", finished_ago(10)}}));
  taker(sid, "作答中", 30, employee);

  const Json board =
      call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr, kAdmin).body;
  struct Case {
    std::string name, status;
  };
  // Answers handed in 2 minutes ago without a grade are still "evaluating", after 10 minutes they
  // are "stale_pending". A recorded failure wins over that age, and a finished attempt without
  // answers is "no_answer" instead of waiting.
  for (const Case& c : {Case{"已评分", "graded"}, Case{"刚交卷", "evaluating"},
                        Case{"交卷很久", "stale_pending"}, Case{"失败", "eval_failed"},
                        Case{"空卷", "no_answer"}, Case{"作答中", "answering"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row_named(board, c.name)["promotion_status"], c.status);
  }
  const Json graded = row_named(board, "已评分");
  EXPECT_EQ(graded["promotion_score"], 80);
  EXPECT_EQ(graded["promotion_max"], 100);
  // Index 0 is seq 2, which receives the answer stored under "2". Seq 1 has none and gets an empty
  // string, not null.
  EXPECT_EQ(graded["promotion_evaluation"]["per_question"][0]["user_answer"], "第二题的答案");
  EXPECT_EQ(graded["promotion_evaluation"]["per_question"][1]["user_answer"], "");

  // The shared board of a promotion session shows nobody.
  const Json shared = call("GET", "/api/exam/sessions/by-token/" + share(sid)).body;
  EXPECT_EQ(shared["attempts"], Json::array());
  EXPECT_EQ(shared["promotion_public_hidden"], true);
}

// Follows one share link through anonymous reading, different viewers, session expiry and
// revocation, and compares it with the session's own token, which opens the taker's side.
TEST_F(ExamBoardTest, ShareLinksGiveAMaskedRevocableView) {
  const int64_t sid = open_typed("crt", 36)["id"].get<int64_t>();
  const std::string session_token = json_str(session_row(sid), "token");
  taker(sid, "甲", 10, {{"phone", "13812345678"}, {"data_id", "d-a"}});
  taker(sid, "乙", 10, {{"phone", ""}, {"data_id", "d-b"}});
  const std::string link = share(sid);
  ASSERT_FALSE(link.empty());
  EXPECT_NE(link, session_token);

  const PublicReply anon = call("GET", "/api/exam/sessions/by-token/" + link);
  ASSERT_EQ(anon.status, 200) << anon.raw;
  EXPECT_EQ(anon.body["public_view"], true);
  EXPECT_EQ(anon.body["share_token"], link);
  // The first three and last four digits stay, so 13812345678 becomes 138****5678. An empty phone
  // stays empty and gets no stars.
  EXPECT_EQ(row_named(anon.body, "甲")["phone"], "138****5678");
  EXPECT_EQ(row_named(anon.body, "乙")["phone"], "");
  EXPECT_FALSE(row_named(anon.body, "甲").contains("data_id"));
  // A read-only link never carries the taker link: it could start attempts.
  for (const char* key : {"token", "exam_url", "qr_url"}) EXPECT_FALSE(anon.body.contains(key)) << key;
  // Searching the raw text also catches the token inside a nested field or a URL, which the key
  // checks above would miss.
  EXPECT_EQ(anon.raw.find(session_token), std::string::npos);

  struct Case {
    const char* name;
    std::string token, who;
    int status;
    // True when the reply must be HR's own view with full phones and the taker link; false with
    // status 200 means the masked view.
    bool full_rows;
  };
  // The viewer and the token are judged together. HR with access gets full rows from either token,
  // a colleague without it gets what an anonymous reader of the link gets, and another tenant's
  // viewer gets 404 even with a working link.
  for (const Case& c : {
           Case{"tenant HR with the session token", session_token, "1:super_admin", 200, true},
           Case{"tenant HR with the share link", link, "1:super_admin", 200, true},
           Case{"another tenant", link, "5:super_admin@c2", 404, false},
           // A colleague who may not view the session is an outsider.
           Case{"tenant hr outside the session with the session token", session_token, "2:hr",
                404, false},
           Case{"tenant hr outside the session with the share link", link, "2:hr", 200, false},
           Case{"the session token is no share link", session_token, "", 404, false},
           Case{"unknown", "nope", "", 404, false},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.who.empty()) h.emplace_back("X-Test-User", c.who);
    const PublicReply r = call("GET", "/api/exam/sessions/by-token/" + c.token, nullptr, h);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200 && !c.full_rows) {
      EXPECT_EQ(r.body["public_view"], true);
      EXPECT_EQ(row_named(r.body, "甲")["phone"], "138****5678");
      EXPECT_FALSE(r.body.contains("token"));
    } else if (c.status == 200) {
      EXPECT_EQ(row_named(r.body, "甲")["phone"], "13812345678");
      EXPECT_FALSE(r.body.contains("public_view"));
      EXPECT_EQ(r.body["token"], session_token);
      EXPECT_TRUE(r.body.contains("exam_url") && r.body.contains("qr_url"));
    } else {
      // The refused cases share one message, so a caller can't tell an unknown token from a real
      // one used in the wrong place.
      EXPECT_EQ(r.body["detail"], "场次不存在或链接已失效");
    }
  }

  // Expiry of the session, then revocation of the link.
  storage::update(hr::exam_session_table(), {{"expires_at", finished_ago(1)}},
                  storage::Where().eq("id", sid));
  EXPECT_EQ(call("GET", "/api/exam/sessions/by-token/" + link).body["detail"],
            "分享链接已过期，请联系发起方");
  // A null expiry removes the time limit again, so the 410 that follows is due to the revocation
  // and not to the date.
  storage::update(hr::exam_session_table(), {{"expires_at", nullptr}}, storage::Where().eq("id", sid));
  const PublicReply revoked =
      call("DELETE", "/api/exam/sessions/" + std::to_string(sid) + "/share", nullptr, kAdmin);
  EXPECT_EQ(revoked.body["revoked"], 1);
  const PublicReply gone = call("GET", "/api/exam/sessions/by-token/" + link);
  // A revoked link gives 410 with its own message, unlike the 404 for a token that was not handed
  // out as a link.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body["detail"], "分享链接已被关闭，请联系发起方");
  // Revoking closes the existing link, not sharing as such: the session can be shared again under
  // a fresh token.
  EXPECT_EQ(call("GET", "/api/exam/sessions/by-token/" + share(sid)).status, 200);
}

// Two takers typed the same name but are bound to different ids. Only the binding may decide which
// file, if any, is served.
TEST_F(ExamBoardTest, AWalkInsTypedNameOpensNobodysResume) {
  const int64_t job = add_job("收银");
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl"}}, storage::Where().eq("id", job));
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  // A walk-in who typed the name of a candidate in the job's table; the
  // candidate's own attempt, found by data_id before the name; a taker of
  // the job without a data_id entry, found by name.
  const int64_t walk_in = taker(sid, "张三", 5, {{"data_id", "exam:0123456789ab"}});
  const int64_t own = taker(sid, "张三", 6, {{"data_id", "rec:zhang"}});
  const int64_t by_name = taker(sid, "李四", 7, {{"data_id", "rec:li"}});
  add_candidate("rec:li", {{"name", "李四"}});
  // The row without an id comes first on purpose: a lookup by name before id would serve f-name to
  // the second taker, who must get f-zhang.
  feishu_.rows =
      table_rows({{"张三", "", "f-name"}, {"张三", "rec:zhang", "f-zhang"}, {"李四", "", "f-li"}});
  // The file's content is its own token, so the reply body tells which row was chosen.
  feishu_.download = [](const std::string& file_token) {
    return domains::exam::FeishuAttachment{file_token, "", "x.pdf"};
  };
  const Json board = call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr, kAdmin).body;
  const std::string link = share(sid);
  std::map<int64_t, bool> has;
  // Keyed by attempt id because two of the takers have the same name.
  for (const Json& r : board["attempts"]) has[r["id"].get<int64_t>()] = json_bool(r, "has_resume");
  struct Case {
    int64_t attempt;
    bool has_resume;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{walk_in, false, 404, ""}, Case{own, true, 200, "f-zhang"},
                        Case{by_name, true, 200, "f-li"}}) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(has[c.attempt], c.has_resume);
    // The request is made as HR, so no signature is needed and the status depends on the match
    // alone.
    const PublicReply r = call(
        "GET", "/api/exam/public/attempts/" + std::to_string(c.attempt) + "/resume?token=" + link,
        nullptr, kAdmin);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.status == 200) {
      EXPECT_EQ(r.raw, c.body);
    } else {
      EXPECT_EQ(r.body["detail"], "候选人尚未上传简历");
    }
  }
}

// Walks through the ways to ask for a preview: a signed URL from the shared board, the same path
// without or with a foreign signature, and a signed-in viewer, for whom the remaining errors
// concern the attempt or its file.
TEST_F(ExamBoardTest, ResumePreviewNeedsASignedLinkOrASignedInViewer) {
  const int64_t job = add_job("导购");
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl"}}, storage::Where().eq("id", job));
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  const int64_t with_cv = taker(sid, "有简历", 5, {{"data_id", "d-yes"}});
  const int64_t without_cv = taker(sid, "没简历", 5, {{"data_id", "d-no"}});
  const int64_t broken = taker(sid, "下载失败", 5, {{"data_id", "d-bad"}});
  // Belongs to a second session, so the share link of the first must not reach it.
  const int64_t elsewhere = taker(open_typed("crt", 36)["id"].get<int64_t>(), "别场", 5);
  feishu_.rows = table_rows({{"有简历", "d-yes", "ftok"}, {"下载失败", "d-bad", "bad"}});
  // One token fails on download while its row still promises a file, which separates "no resume"
  // (404) from "Feishu did not deliver" (502).
  feishu_.download = [](const std::string& file_token) {
    if (file_token == "bad") throw std::runtime_error("boom");
    return domains::exam::FeishuAttachment{"%PDF-1.4 fake", "", "x.pdf"};
  };
  const std::string link = share(sid);
  const Json board = call("GET", "/api/exam/sessions/by-token/" + link).body;
  // The board is read anonymously, so this URL carries its own expiry and signature and works
  // without a signed-in viewer.
  const std::string url = json_str(row_named(board, "有简历"), "resume_url");
  ASSERT_FALSE(url.empty());
  EXPECT_FALSE(row_named(board, "没简历").contains("resume_url"));

  const PublicReply pdf = call("GET", url);
  ASSERT_EQ(pdf.status, 200) << pdf.raw;
  EXPECT_EQ(pdf.raw, "%PDF-1.4 fake");
  EXPECT_EQ(pdf.res.header("Content-Type"), "application/pdf");
  // The encoded name is the taker's name followed by "_简历.pdf", with a plain ASCII fallback before
  // it. The attachment's own name x.pdf is not used.
  EXPECT_EQ(pdf.res.header("Content-Disposition"),
            "inline; filename=\"resume.pdf\"; filename*=UTF-8''"
            "%E6%9C%89%E7%AE%80%E5%8E%86_%E7%AE%80%E5%8E%86.pdf");
  EXPECT_EQ(pdf.res.header("Cache-Control"), "private, max-age=300");

  const std::string base = "/api/exam/public/attempts/";
  const std::string q = "/resume?token=" + link;
  // A signed link for one attempt does not open another.
  const std::string other_sig = url.substr(url.find("&exp="));
  struct Case {
    const char* name;
    std::string target;
    bool signed_in;
    int status;
    std::string detail;
  };
  // The foreign signature gives 403 although that taker has no resume, so the signature is checked
  // before the file is looked up. An unknown share token gives 404 even without a signature, so
  // the token is checked first of all.
  for (const Case& c : {
           Case{"unsigned", base + std::to_string(with_cv) + q, false, 403, "预览链接无效或已过期"},
           Case{"signature of another attempt", base + std::to_string(without_cv) + q + other_sig,
                false, 403, "预览链接无效或已过期"},
           Case{"signed-in HR", base + std::to_string(with_cv) + q, true, 200, ""},
           Case{"another session's taker", base + std::to_string(elsewhere) + q, true, 404,
                "候选人不属于该测评场次"},
           Case{"no resume", base + std::to_string(without_cv) + q, true, 404, "候选人尚未上传简历"},
           Case{"download fails", base + std::to_string(broken) + q, true, 502,
                "飞书附件下载失败: boom"},
           Case{"unknown token", base + std::to_string(with_cv) + "/resume?token=x", false, 404,
                "分享链接无效"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> h;
    if (c.signed_in) h = kAdmin;
    const PublicReply r = call("GET", c.target, nullptr, h);
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (!c.detail.empty()) {
      // The text of the thrown error is passed on after the prefix, as in "飞书附件下载失败: boom".
      EXPECT_EQ(r.body["detail"], c.detail);
    }
  }
  // The signed link lapses after ten minutes; a revoked share link closes it.
  clock_->advance(std::chrono::minutes(11));
  // Eleven minutes is just past the ten the link lives; the share link itself is still open here,
  // so the signature's age is what refuses it.
  EXPECT_EQ(call("GET", url).status, 403);
  call("DELETE", "/api/exam/sessions/" + std::to_string(sid) + "/share", nullptr, kAdmin);
  // The URL has lapsed and its share link is closed. The message names the closed link, since the
  // share token is checked before the signature.
  EXPECT_EQ(call("GET", url).body["detail"], "分享链接已关闭");
}

// A signed resume link is bound to the share link it was handed out under:
// once that link is revoked, neither the session's own token (in every
// taker's link) nor another share link of the session opens it.
TEST_F(ExamBoardTest, ASignedResumeLinkOpensOnlyWithItsOwnShareToken) {
  const int64_t job = add_job("理货");
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl"}}, storage::Where().eq("id", job));
  const Json session = open_typed("crt", 36, job);
  const int64_t sid = session["id"].get<int64_t>();
  // The session's own token is what takers hold, so it must not be able to stand in for the share
  // token inside a signed URL.
  const std::string taker_token = json_str(session, "token");
  ASSERT_FALSE(taker_token.empty());
  taker(sid, "有简历", 5, {{"data_id", "d-yes"}});
  feishu_.rows = table_rows({{"有简历", "d-yes", "ftok"}});
  feishu_.download = [](const std::string&) {
    return domains::exam::FeishuAttachment{"%PDF-1.4 fake", "", "x.pdf"};
  };
  const std::string link = share(sid);
  const std::string url =
      json_str(row_named(call("GET", "/api/exam/sessions/by-token/" + link).body, "有简历"),
               "resume_url");
  // The replacement below relies on the URL containing the share token in plain form right after
  // "token=".
  ASSERT_NE(url.find("token=" + link), std::string::npos) << url;
  auto with_token = [&](const std::string& token) {
    std::string u = url;
    // Skips the 6 characters of "token=" and swaps the token alone, leaving attempt, expiry and
    // signature as they were issued.
    u.replace(u.find("token=") + 6, link.size(), token);
    return u;
  };
  EXPECT_EQ(call("GET", url).status, 200);
  // Made while the first link is still open, so both are valid share tokens of the session and the
  // 403 can come only from the signature's binding.
  const std::string second = share(sid);
  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"the session's taker token", with_token(taker_token), 403},
                        Case{"another share link of the session", with_token(second), 403}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call("GET", c.target).status, c.status);
  }
  call("DELETE", "/api/exam/sessions/" + std::to_string(sid) + "/share", nullptr, kAdmin);
  for (const std::string& target : {url, with_token(taker_token), with_token(second)}) {
    SCOPED_TRACE(target);
    const int status = call("GET", target).status;
    // Either status is accepted, because a closed share link and a signature that does not fit are
    // refused at different steps. What matters is that none of the three URLs opens the file.
    EXPECT_TRUE(status == 403 || status == 410) << status;
  }
}

// A taker bound by the typed name alone may be somebody else: the shared
// view opens no resume of theirs until HR confirms the match, which only
// such an attempt needs.
TEST_F(ExamBoardTest, ANameOnlyMatchOpensNoResumeUntilHrConfirmsIt) {
  const int64_t job = add_job("陈列");
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl"}}, storage::Where().eq("id", job));
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  add_candidate("cv:wang", {{"name", "王五"}, {"job_id", job}});
  add_candidate("cv:zhao", {{"name", "赵六"}, {"phone", "13900000009"}, {"job_id", job}});
  const int64_t by_name =
      taker(sid, "王五", 5, {{"data_id", "cv:wang"}, {"matched_by", "name"}});
  const int64_t by_phone = taker(sid, "赵六", 5, {{"data_id", "cv:zhao"}});
  feishu_.rows = table_rows({{"王五", "cv:wang", "t1"}, {"赵六", "cv:zhao", "t2"}});
  const std::string link = share(sid);
  // Reads the shared board anew on each call, so the same question can be asked before and after
  // the confirmation.
  auto shared_url = [&](const std::string& name) {
    return json_str(row_named(call("GET", "/api/exam/sessions/by-token/" + link).body, name),
                    "resume_url");
  };
  EXPECT_EQ(shared_url("王五"), "");
  EXPECT_NE(shared_url("赵六"), "");
  const Json board = call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr, kAdmin).body;
  // HR's board shows how the taker was bound, which is what tells HR that a confirmation is
  // needed.
  EXPECT_EQ(row_named(board, "王五")["matched_by"], "name");

  auto confirm = [&](int64_t aid) {
    return call("POST", "/api/exam/attempts/" + std::to_string(aid) + "/confirm-match",
                Json::object(), kAdmin);
  };
  // An attempt bound by something stronger than the name has nothing to confirm and gets 400,
  // while an unknown attempt gets 404.
  const PublicReply not_needed = confirm(by_phone);
  EXPECT_EQ(not_needed.status, 400) << not_needed.raw;
  EXPECT_EQ(confirm(999999).status, 404);
  const PublicReply ok = confirm(by_name);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["data_id"], "cv:wang");
  // The confirmation writes the Feishu rows the hand-in held back.
  const auto followed = ran();
  EXPECT_NE(std::find(followed.begin(), followed.end(),
                      "feishu:" + std::to_string(by_name) + "@" + kExamTenant),
            followed.end());
  // The link appears on the next view of the same share link; no new one has to be made.
  EXPECT_NE(shared_url("王五"), "");
  EXPECT_EQ(confirm(by_name).status, 400);  // once is enough
}

// What the board, HR's preview and the shared view show for an attempt is
// the resume of the candidate it is bound to: the Feishu row of its id,
// else the one row of the record's own real name that names no other
// candidate; never the name the taker typed.
TEST_F(ExamBoardTest, AnAttemptShowsAndWritesOnlyItsBoundCandidate) {
  const int64_t job = add_job("收银");
  storage::update(hr::jobs_table(), {{"feishu_table_id", "tbl"}}, storage::Where().eq("id", job));
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  // One row has an id, one has a name alone, and two share a name without ids. The last pair is
  // ambiguous, so a name match must give up instead of taking the first.
  feishu_.rows = table_rows({{"李四", "boss:ls9", "f-ls9"},
                             {"王五", "", "f-ww"},
                             {"张三", "", "f-zs1"},
                             {"张三", "", "f-zs2"}});
  feishu_.download = [](const std::string& file_token) {
    return domains::exam::FeishuAttachment{file_token, "", "x.pdf"};
  };
  // Same name as the first row but another id. That row names boss:ls9, so it can't be used for
  // this candidate even though the names agree.
  add_candidate("boss:ls1", {{"name", "李四"}, {"phone", "13900000044"}, {"job_id", job}});
  // The record's display name matches no row, but its real name matches the 王五 row. The next
  // record has the same display name and no real name, so it finds nothing.
  add_candidate("boss:ww", {{"name", "王先生"}, {"real_name", "王五"}, {"job_id", job}});
  add_candidate("boss:w2", {{"name", "王先生"}, {"job_id", job}});
  add_candidate("boss:zs", {{"name", "张三"}, {"job_id", job}});
  // A walk-in's record carries the name the taker typed, so it must not lead to the row the way a
  // real name does.
  add_candidate("exam:0123456789ab", {{"name", "王五"}, {"source", "exam_walk_in"}});
  struct Case {
    const char* why;
    std::string typed, data_id;
    std::string resume;  // the file served; "" for none
  };
  const std::string link = share(sid);
  for (const Case& c : std::vector<Case>{
           {"another 李四 bound by phone, without a resume", "李四", "boss:ls1", ""},
           {"the 李四 of the row", "李四", "boss:ls9", "f-ls9"},
           {"a masked record's real name", "王五", "boss:ww", "f-ww"},
           {"a masked record without a real name", "王五", "boss:w2", ""},
           {"a walk-in typing a row's name", "王五", "exam:0123456789ab", ""},
           {"two rows of one name", "张三", "boss:zs", ""},
           {"a renamed taker bound to the row's candidate", "李小四", "boss:ls9", "f-ls9"},
       }) {
    SCOPED_TRACE(c.why);
    const int64_t aid = taker(sid, c.typed, 1, {{"data_id", c.data_id}});
    const Json board =
        call("GET", "/api/exam/sessions/" + std::to_string(sid), nullptr, kAdmin).body;
    Json row, shared_row;
    // Looked up by id, since the typed names repeat from case to case.
    for (const Json& r : board["attempts"])
      if (r["id"] == aid) row = r;
    const Json shared = call("GET", "/api/exam/sessions/by-token/" + link).body;
    for (const Json& r : shared["attempts"])
      if (r["id"] == aid) shared_row = r;
    EXPECT_EQ(json_bool(row, "has_resume"), !c.resume.empty());
    EXPECT_EQ(shared_row.contains("resume_url"), !c.resume.empty());
    // Asked as HR without a signature, so this path is tested for takers who have no signed URL as
    // well.
    const PublicReply preview = call(
        "GET", "/api/exam/public/attempts/" + std::to_string(aid) + "/resume?token=" + link,
        nullptr, kAdmin);
    if (c.resume.empty()) {
      EXPECT_EQ(preview.status, 404) << preview.raw;
    } else {
      EXPECT_EQ(preview.raw, c.resume);
      // The same file must come out of the anonymous signed URL, or the two views would show
      // different people's resumes.
      EXPECT_EQ(call("GET", json_str(shared_row, "resume_url")).raw, c.resume);
    }
    // Removes the attempt at the end of the turn, so the board of the next case holds that case's
    // taker alone.
    storage::remove(hr::exam_attempt_table(), storage::Where().eq("id", aid));
  }
}

// Views of a shared board search Feishu at most once a minute per company
// and table; a failed search is asked again next time.
TEST_F(ExamBoardTest, ResumeKeysAreSearchedOnceAMinutePerCompanyAndTable) {
  std::map<std::string, int> searches;  // "<tenant>/<table>" -> count
  bool failing = false;
  domains::exam::FeishuResumes inner;
  // The counter and the failure flag are captured by reference, so they keep working after the
  // source is moved into the wrapper. The count goes up before the throw, which makes failed
  // searches visible too.
  inner.rows = [&](const std::string& table) {
    ++searches[context::current_tenant() + "/" + table];
    if (failing) throw std::runtime_error("feishu down");
    return domains::exam::FeishuRows{{{"r1", "", "k-" + table, "t"}}};
  };
  const domains::exam::FeishuResumes cached =
      domains::exam::with_cached_resume_keys(std::move(inner));
  auto view = [&](const std::string& tenant, const std::string& table) {
    // The tenant is set for the length of this call, so the same table can be asked for on behalf
    // of two companies.
    context::TenantScope scope(tenant);
    return cached.rows(table).rows.at(0).data_id;
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(view("c1", "tblA"), "k-tblA");
  view("c1", "tblB");
  view("c2", "tblA");
  // Ten views of the first key cost one search. Another table, and the same table under another
  // tenant, cost one more each, so both parts belong to the cache key.
  EXPECT_EQ(searches, (std::map<std::string, int>{{"c1/tblA", 1}, {"c1/tblB", 1}, {"c2/tblA", 1}}));
  // 59 seconds after the search the stored rows still serve; the 2 more seconds below bring it to
  // 61 and cause a second search.
  clock_->advance(std::chrono::seconds(59));
  view("c1", "tblA");
  EXPECT_EQ(searches["c1/tblA"], 1);
  clock_->advance(std::chrono::seconds(2));
  view("c1", "tblA");
  EXPECT_EQ(searches["c1/tblA"], 2);
  // A failure is not kept: the next view asks again.
  clock_->advance(std::chrono::seconds(61));
  failing = true;
  EXPECT_THROW(view("c1", "tblA"), std::runtime_error);
  failing = false;
  EXPECT_EQ(view("c1", "tblA"), "k-tblA");
  // The count is made up of the first search, the refresh after 61 seconds, the one that failed
  // and the successful retry.
  EXPECT_EQ(searches["c1/tblA"], 4);
}

// The takers are inserted as 25 points, no score, 30 points, and come out as 30, 25, no score. The
// order therefore comes from the score, with an unscored attempt last.
TEST_F(ExamBoardTest, ExportListsEveryAttemptByScore) {
  const int64_t job = add_job("店员, 早班");
  // The job title contains a comma on purpose, so the export has to quote it.
  const int64_t sid = open_typed("crt", 36, job)["id"].get<int64_t>();
  taker(sid, "乙", 60, {{"raw_score", 25}, {"finished_at", finished_ago(30)}, {"duration_sec", 1500}});
  taker(sid, "丙", 300, {{"phone", "13800000000"}});  // unfinished, off the board
  taker(sid, "甲", 60,
        {{"raw_score", 30},
         {"finished_at", finished_ago(30)},
         {"data_id", "d1"},
         {"holland_result_json", R"({"code": "IAS", "top3": ["I", "A", "S"]})"}});
  const PublicReply r =
      call("GET", "/api/exam/sessions/" + std::to_string(sid) + "/export", nullptr, kAdmin);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.res.header("Content-Type"), "text/csv; charset=utf-8");
  // The name holds Chinese characters, so it is sent percent-encoded in the UTF-8 form of the
  // header, with the session id and the clock's date in it.
  EXPECT_EQ(r.res.header("Content-Disposition"),
            "attachment; filename*=UTF-8''" + core::url_encode("CRT测评_第" + std::to_string(sid) +
                                                               "场_20261214.csv"));
  // Starts with the UTF-8 byte order mark, by which spreadsheet programs recognise the encoding,
  // and ends lines with CRLF. Fields holding a comma, such as "I,A,S", are quoted. 1500 seconds
  // become 25.0 minutes, while a missing duration stays blank although start and finish are known.
  // A start 60 minutes before 10:00 China time reads 09:00.
  const std::string expected =
      "\xEF\xBB\xBF"
      "姓名,手机号,CRT原始分,认知档位,认知描述,MBTI类型,霍兰德代码,霍兰德Top3,用时(分钟),"
      "开始时间,交卷时间,状态,关联岗位,候选人源ID\r\n"
      "甲,,30,,,,IAS,\"I,A,S\",,2026-12-14 09:00,2026-12-14 09:30,已完成,\"店员, 早班\",d1\r\n"
      "乙,,25,,,,,,25.0,2026-12-14 09:00,2026-12-14 09:30,已完成,\"店员, 早班\",\r\n"
      "丙,13800000000,,,,,,,,2026-12-14 05:00,,进行中,\"店员, 早班\",\r\n";
  EXPECT_EQ(r.raw, expected);
  EXPECT_EQ(call("GET", "/api/exam/sessions/9999/export", nullptr, kAdmin).status, 404);
}

}  // namespace
}  // namespace korvana::webapp
