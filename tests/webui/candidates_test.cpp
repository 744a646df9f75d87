// The candidate list and a candidate's page: profiles by job paged on the
// server, rescoring with its progress, the profile, resume and timeline of
// one candidate, and HR's agreement and final decision.
#include <gtest/gtest.h>

#include "src/auth/authz.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// A one-page PDF that a PDF reader opens.
std::string tiny_pdf(const std::string& line) {
  // Position fixes the object number: entry i is written as object i + 1, so references such as "4
  // 0 R" hold only while this order stands. The fourth entry stays empty until its stream, whose
  // length it must state, has been built.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  // The line goes between the parentheses unescaped, so it must hold no backslash or unbalanced
  // parenthesis. The text is drawn at 20,100, inside the 300 by 200 page.
  const std::string stream = "BT /F1 18 Tf 20 100 Td (" + line + ") Tj ET";
  // /Length counts the stream's bytes alone, without the newline before endstream. For "Zhang San
  // resume" that is 24 bytes before the text, 16 of text and 7 after it: 47.
  objects[3] = "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream";
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken before the object is appended, so it points at the object's own number.
    // The header is 9 bytes, so the first offset is 9; the first object takes 49 bytes, so the
    // second is 58.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Taken before the table is appended, because startxref at the end must give the byte where the
  // word xref begins.
  const size_t xref = pdf.size();
  // The table has one entry more than there are objects, since entry 0 is the head of the free
  // list: five objects give "0 6".
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[24];
    // A cross-reference entry must be exactly 20 bytes: ten digits, a space, five digits, a space,
    // n, a space and the newline. Offset 9 becomes 0000000009. The 24-byte buffer leaves room for
    // the terminating zero.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    pdf += buf;
  }
  // /Size is again the object count plus the free entry, and /Root names object 1, the catalog.
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Fills out 张三 so that each card of the candidate page has something to show. The fixtures for the
// model tests and for a colleague's candidate build on this one, so a change to its rows reaches
// their tests too.
class CandidatesTest : public WebUiTest {
 protected:
  // Waits for a success message containing `t` (older ones may still show).
  void wait_toast(const std::string& t) {
    // Looks through all success messages on the page and not just the first, which may be left
    // from an earlier action.
    wait_for("(t) => [...document.querySelectorAll('.el-message--success')].some(m => m.innerText.includes(t))",
             Json::array({t}));
  }
  void seed_world() override {
    // The base rows must come first: the updates below match 张三's existing rows by data_id, and an
    // update that matches no row would leave nothing for the tests to find.
    WebUiTest::seed_world();
    // 张三: a radar of six dimensions, a resume the server keeps itself, and
    // a line of events and messages.
    const Json radar = {{"slots", {"A", "B", "C", "D", "E", "F"}},
                        {"labels", {"经验", "技能", "稳定", "沟通", "学历", "岗位匹配"}},
                        {"scores", {80, 90, 70, 60, 75, 86}}};
    // Slots, labels and scores are matched by position, so the sixth label, 岗位匹配, has the score
    // 86. The three lists must keep the same length.
    storage::update(hr::candidate_profile_v2_table(),
                    {{"signals_json", Json{{"radar_data", radar}}}},
                    storage::Where().eq("data_id", "c-zhang"));
    korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA/zhang.pdf",
                                 tiny_pdf("Zhang San resume"));
    storage::update(hr::interactions_table(),
                    {{"resume_pdf_path", "local://resumes/coA/zhang.pdf"}},
                    storage::Where().eq("data_id", "c-zhang"));
    // The timeline test reads this row back as 收到简历 and 已打招呼 → 已收到简历, and checks that the stored
    // keys themselves do not appear.
    storage::insert(hr::events_table(), {{"tenant_id", World::kCompanyA},
                                         {"data_id", "c-zhang"},
                                         {"event_type", "resume_received"},
                                         {"from_stage", "greeted"},
                                         {"to_stage", "resume_received"},
                                         {"success", true}});
    storage::insert(hr::candidate_messages_table(), {{"tenant_id", World::kCompanyA},
                                                     {"data_id", "c-zhang"},
                                                     {"role", "candidate"},
                                                     {"text", "您好，这是我的简历"},
                                                     {"msg_hash", "m1"}});
  }
};

TEST_F(CandidatesTest, TheListShowsProfilesByJobAndPagesOnTheServer) {
  open(Who::kHr, "/app/eval");
  wait_text("[data-test=candidate-table]", "张三");
  wait_text("[data-test=candidate-table]", "李四");
  EXPECT_NE(text("[data-test=candidate-table]").find("技术扎实"), std::string::npos);
  EXPECT_NE(text("[data-test=candidate-table]").find("86"), std::string::npos);

  // Twenty profiles with a higher job fit fill the first page of 20; the
  // next page, from the server, holds 张三 then 李四.
  for (int i = 0; i < 20; ++i) {
    // Both buffers hold the longest value: the id takes 8 bytes, and the name takes 9 bytes of
    // UTF-8 for its three characters plus 2 digits, each with a terminating zero.
    char id[16], name[16];
    std::snprintf(id, sizeof id, "c-fill%02d", i);
    std::snprintf(name, sizeof name, "候选人%02d", i);
    // Each filler candidate needs three rows sharing one data_id: the candidate, the interaction
    // with its score, and the profile.
    storage::insert(hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                             {"data_id", id},
                                             {"name", name},
                                             {"job_id", World::kJobBackend},
                                             {"owner_user_id", 1}});
    // The scores run from 90 to 98 and start again at 90 when i is 9, so each one is above the 86
    // shown for 张三 and he is pushed to the second page.
    storage::insert(hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                               {"data_id", id},
                                               {"job_id", World::kJobBackend},
                                               {"status", "evaluated"},
                                               {"ai_score", 90 + i % 9}});
    storage::insert(hr::candidate_profile_v2_table(), {{"tenant_id", World::kCompanyA},
                                                       {"data_id", id},
                                                       {"job_id", World::kJobBackend},
                                                       {"signals_json", Json::object()},
                                                       {"signal_version", "v2"},
                                                       {"avg_score", 90}});
  }
  const std::string rows = "() => document.querySelectorAll('[data-test=candidate-table] .el-table__body tr').length";
  // The rows were inserted after the page had loaded its list, so it is loaded anew.
  go("/app/eval");
  wait_text("[data-test=candidate-table]", "候选人00");
  EXPECT_EQ(eval(rows), 20);
  // The absence is checked only after 候选人00 has appeared; on a table still loading it would prove
  // nothing.
  EXPECT_EQ(text("[data-test=candidate-table]").find("张三"), std::string::npos);
  // The page number goes into the URL with this click, and that history entry is what the back
  // step below relies on.
  click("[data-test=pager] .btn-next");
  wait_text("[data-test=candidate-table]", "张三");
  wait_text("[data-test=candidate-table]", "李四");
  wait_for("() => new URLSearchParams(location.search).get('page') === '2'");
  // The back button returns to the first page.
  eval("() => { history.back(); return true }");
  wait_text("[data-test=candidate-table]", "候选人00");
  // Waits for the name to go instead of checking once, since rows of the second page may still be
  // there for a moment.
  wait_no_text("[data-test=candidate-table]", "张三");

  // A page size from the URL is one of the selector's sizes; any other
  // asks the server for the default page.
  struct SizeCase {
    const char* query;
    // With a size of 50 the whole list fits: twenty fillers plus 张三 and 李四 make 22 rows. With the
    // default size only 20 are shown.
    int rows;
    const char* asked;  // the limit the page asked for (one more, to know of a next page)
  };
  // The two bad sizes fall back to 20 and so ask for 21. In the last case the size is valid and
  // the page is not, so the limit stays 51 and the offset must be 0, not a negative number.
  for (const SizeCase& c : {SizeCase{"?page_size=20000", 20, "limit=21"},
                            SizeCase{"?page_size=-1", 20, "limit=21"},
                            SizeCase{"?page_size=50", 22, "limit=51"},
                            SizeCase{"?page_size=50&page=-4", 22, "limit=51"}}) {
    SCOPED_TRACE(c.query);
    go(std::string("/app/eval") + c.query);
    wait_text("[data-test=candidate-table]", "候选人00");
    // 候选人00 appears whatever the size, so the row count is what tells that this case's list has
    // been drawn.
    wait_for("(n) => document.querySelectorAll('[data-test=candidate-table] .el-table__body tr').length === n",
             Json::array({c.rows}));
    // The browser's own record of requests shows what was asked of the server. Entries belong to
    // the loaded document, so each case needs a full page load: a request left from a case with
    // another limit would make every() false.
    EXPECT_EQ(eval("(asked) => performance.getEntriesByType('resource').filter(e => e.name.includes('/api/profiles/list'))"
                   ".every(e => e.name.includes(asked) && e.name.includes('offset=0'))",
                   Json::array({c.asked})),
              true);
  }

  // Another job's filter is kept in the URL; its list is empty.
  go("/app/eval?job_id=2");
  wait_text("[data-test=candidate-table]", "暂无候选人画像");
}

TEST_F(CandidatesTest, ACandidatePageShowsProfileResumeAndTimeline) {
  open(Who::kHr, "/app/eval");
  click_text("[data-test=candidate-name]", "张三");
  wait_for("() => location.pathname === '/app/candidates/c-zhang'");
  wait_text("[data-test=profile-summary]", "五年后端经验");
  wait_text("[data-test=profile-card]", "技术扎实");
  // The radar is drawn on a canvas, which has no text to read, so only its presence is checked.
  wait_for("() => !!document.querySelector('[data-test=radar] canvas')");
  // The resume is fetched with the bearer header and shown from a blob.
  wait_for("() => document.querySelector('[data-test=resume-frame]')?.dataset.state === 'ready'");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-doc]').src.startsWith('blob:')"), true);
  // A data attribute is text, hence the conversion to a number. The lower bound tells the
  // generated PDF from an empty body.
  EXPECT_GT(std::stoi(eval("() => document.querySelector('[data-test=resume-frame]').dataset.bytes")
                          .get<std::string>()),
            200);
  wait_text("[data-test=timeline]", "您好，这是我的简历");
  // Events and stages in HR's words, not the stored keys.
  const std::string timeline = text("[data-test=timeline]");
  EXPECT_NE(timeline.find("收到简历"), std::string::npos) << timeline;
  EXPECT_NE(timeline.find("已打招呼 → 已收到简历"), std::string::npos) << timeline;
  // The Chinese words being there does not rule out the raw keys standing beside them, so the keys
  // are looked for as well.
  for (const char* key : {"resume_received", "greeted"})
    EXPECT_EQ(timeline.find(key), std::string::npos) << key;
  wait_text("[data-test=recent-actions]", "暂无动作");
}

TEST_F(CandidatesTest, HrRecordsAgreementAndAFinalDecision) {
  open(Who::kHr, "/app/candidates/c-zhang");
  wait_text("[data-test=feedback]", "AI 分 86");
  click_text("[data-test=feedback-agree] label", "认同");
  fill("[data-test=feedback-text]", "技能评分准确");
  click("[data-test=feedback-save]");
  wait_text("[data-test=feedback-current]", "技能评分准确");
  // Read back through the route, so the test sees what the server stored and not only what the
  // page displays.
  Reply fb = call(Who::kHr, "GET", "/api/candidates/c-zhang/hr-feedback");
  EXPECT_EQ(fb.body["feedback"]["agree"], true);

  click_text("[data-test=decision-choice] label", "录用");
  fill("[data-test=decision-reason]", "技术面通过");
  // Saving is followed by a wait for the page to show the decision; without it the request below
  // could overtake the save.
  click("[data-test=decision-save]");
  wait_text("[data-test=decision-current]", "录用");
  Reply detail = call(Who::kHr, "GET", "/api/profiles/c-zhang");
  // The choice 录用 is stored as hire, and the typed reason is kept on the interaction as
  // hr_override_reason.
  EXPECT_EQ(detail.body["hr_final_decision"], "hire");
  EXPECT_EQ(detail.body["interaction"]["hr_override_reason"], "技术面通过");
}

TEST_F(CandidatesTest, ABlockedCandidateIsReleased) {
  open(Who::kHr, "/app/candidates/c-li");
  wait_text("[data-test=block]", "待 HR 介入");
  click("[data-test=resolve-block]");
  // The message shows that the server has answered, so the timeline read next already has the new
  // status.
  wait_toast("已解除");
  Reply tl = call(Who::kHr, "GET", "/api/candidates/c-li/timeline");
  EXPECT_EQ(tl.body["candidate"]["status"], "replied");  // greeted: the conversation goes on
  wait_no_text("[data-test=candidate-detail]", "自动流程已交给 HR");
}

// No model is configured here: the profile fails, and the run says so.
TEST_F(CandidatesTest, ARescoringRunsToItsEndAndCountsAFailureAsAFailure) {
  // Called before the rescoring is started, because this test follows the run to its end.
  serve_task_queue();
  open(Who::kHr, "/app/eval?job_id=1");
  wait_text("[data-test=candidate-table]", "张三");
  click("[data-test=rescore]");
  click_text(".el-message-box__btns button", "确定");
  // The one candidate of the run fails, so the count reads 0 done of 1 with 1 failure, followed by
  // the name and the reason.
  wait_text("[data-test=rescore-done]", "已完成 0/1，失败 1：张三：模型暂不可用");
  Reply progress = call(Who::kHr, "GET", "/api/ops/progress?task=rescore");
  // The status done means that the run has ended, not that it succeeded: it is done here with its
  // only candidate failed.
  EXPECT_EQ(progress.body["status"], "done");
  EXPECT_EQ(progress.body["note"], "重新 AI 画像 · 仅岗位「Java 后端工程师」");
}

TEST_F(CandidatesTest, AJobsProfilesAreRedrawnAndItsScoresRecomputed) {
  open(Who::kHr, "/app/eval");
  wait_text("[data-test=candidate-table]", "张三");
  EXPECT_FALSE(exists("[data-test=recompute]"));  // these work on one job
  go("/app/eval?job_id=1");
  wait_text("[data-test=candidate-table]", "张三");
  click("[data-test=recompute]");
  wait_text(".el-alert", "已按最新权重重算 1 名候选人的 AI 分（不调用模型）");
  click("[data-test=reprofile-all]");
  // This entry limits the run to profiles of an old version, and the notice awaited below repeats
  // that choice in its last brackets.
  click_text(".el-dropdown-menu__item", "只重画旧版本画像");
  click_text(".el-message-box__btns button", "确定");
  wait_text(".el-alert", "已开始为 1 位候选人重画画像（岗位无权重，按默认 100% 岗位匹配）（只重画旧版本画像）");
  // This test does not call serve_task_queue(), so it checks that the progress display appears and
  // does not wait for the run to finish.
  wait_for("() => !!document.querySelector('[data-test=rescore-progress]')");
}

TEST_F(CandidatesTest, SiteActionsAreQueuedAndListed) {
  storage::update(hr::interactions_table(), {{"boss_job_title", "Java 后端工程师"}},
                  storage::Where().eq("data_id", "c-zhang"));
  open(Who::kHr, "/app/candidates/c-zhang");
  wait_text("[data-test=recent-actions]", "暂无动作");
  // Only the queue's candidate types are offered, never its browser primitives.
  click("[data-test=enqueue-type]");
  // The options appear some time after the click, and reading them at once could give an empty
  // string.
  wait_for("() => document.querySelectorAll('.el-select-dropdown__item').length > 0");
  // Joining the labels checks their number and order as well as their words: a fifth type or a
  // changed order fails here.
  EXPECT_EQ(eval("() => [...document.querySelectorAll('.el-select-dropdown__item')].map(e => e.innerText).join('|')"),
            "发送消息|索要简历|发送面试邀请卡|确认待发送的邀请卡");
  click_text(".el-select-dropdown__item", "发送消息");
  fill("[data-test=enqueue-text]", "您好，方便发一份最新简历吗？");
  click("[data-test=enqueue-submit]");
  wait_text("[data-test=recent-actions]", "发送消息");
  click("[data-test=dispatch-one]");
  wait_text("[data-test=recent-actions]", "立即处理");
  const Json items = call(Who::kHr, "GET", "/api/action-queue/status/c-zhang").body["items"];
  // Stops the test if the count is wrong, since the lines below index into the list. The newest
  // action comes first: the dispatch is item 0 and the message queued before it is item 1.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["action_type"], "send_greeting");
  EXPECT_EQ(items[0]["action_type"], "process_one_candidate");
  EXPECT_EQ(items[0]["status"], "pending");
}

// The stage-3 analysis and the interview questions against a model on loopback.
class CandidateAiTest : public CandidatesTest {
 protected:
  void SetUp() override {
    // The base set-up runs first because the lines after it use iso_. The environment is then set
    // before the configuration is reloaded, so that the reload picks up the loopback address.
    CandidatesTest::SetUp();
    iso_->env().set("DEEPSEEK_API_KEY", "sk-test");
    iso_->env().set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  void TearDown() override {
    CandidatesTest::TearDown();
    // Clears the model state again so that nothing from this test's provider carries over into the
    // next one.
    ai::reset_llm_state_for_tests();
  }
  korvana::testing::FakeLlmProvider llm_;
};

TEST_F(CandidateAiTest, TheStageThreeAnalysisRunsAndAFailedQuestionListSaysWhy) {
  // The replies are listed in the order the test asks for them: the analysis first, then the
  // question list. Swapping them would give each button the other's answer.
  llm_.script({korvana::testing::FakeLlmReply::text(
                   R"({"sub_scores":{"resume":82,"interview":null,"screening":null},)"
                   R"("strengths":["Java 基础扎实"],"risks":["近两年跳槽两次"],"summary":"可进入面试",)"
                   R"("evidence_missing":false})"),
               korvana::testing::FakeLlmReply::text(R"({"questions": []})")});
  open(Who::kHr, "/app/candidates/c-zhang");
  wait_text("[data-test=stage3-card]", "尚未做综合分析");
  click("[data-test=stage3-run]");
  wait_text("[data-test=stage3-analysis]", "近两年跳槽两次");
  // Only the resume has a sub-score, 82, and the other two are null. The total shown is 82 as
  // well, so the missing parts are not counted as zeros.
  EXPECT_NE(text("[data-test=stage3-analysis]").find("综合分 82"), std::string::npos);
  EXPECT_NE(text("[data-test=stage3-analysis]").find("尚无面试记录"), std::string::npos);
  click("[data-test=questions-run]");
  // The second reply is valid JSON with an empty list, and the page must report that as a failure
  // with its reason instead of showing no questions.
  wait_text("[data-test=questions-error]", "模型未给出有效问题");
}

TEST_F(CandidatesTest, AViewerSeesNoEditingControl) {
  open(Who::kViewer, "/app/eval");
  wait_text("[data-test=candidate-table]", "张三");
  EXPECT_FALSE(exists("[data-test=rescore]"));
  go("/app/candidates/c-zhang");
  wait_text("[data-test=profile-summary]", "五年后端经验");
  // Both waits come before the checks for absent controls, so that these are made on a page that
  // has loaded its data.
  wait_text("[data-test=recent-actions]", "暂无动作");
  for (const char* css : {"[data-test=feedback-save]", "[data-test=decision-save]", "[data-test=reprofile]",
                          "[data-test=dispatch-one]", "[data-test=enqueue-form]", "[data-test=stage3-run]",
                          "[data-test=questions-run]"})
    EXPECT_FALSE(exists(css)) << css;
  // Hiding the buttons is only half of the rule: the route itself must also refuse a viewer who
  // calls it directly.
  EXPECT_EQ(call(Who::kViewer, "POST", "/api/candidates/c-zhang/final-decision", {{"decision", "hire"}}).status,
            403);
}

// A candidate of the hr user's colleague (the team leader), with a profile,
// a resume and an interview of its own.
class ColleagueCandidateTest : public CandidatesTest {
 protected:
  void seed_world() override {
    CandidatesTest::seed_world();
    // The owner is the team leader, and this is what puts the candidate out of the hr user's
    // reach, although both are in the same company and the job is the same.
    storage::insert(hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                             {"data_id", "c-colleague"},
                                             {"name", "钱七"},
                                             {"job_id", World::kJobBackend},
                                             {"owner_user_id", seeded(Who::kLeader).id}});
    // Points at the PDF that the parent fixture writes for 张三, so the candidate has a resume that
    // can be opened without a second file.
    storage::insert(hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                               {"data_id", "c-colleague"},
                                               {"job_id", World::kJobBackend},
                                               {"status", "awaiting_hr"},
                                               {"ai_score", 77},
                                               {"resume_pdf_path", "local://resumes/coA/zhang.pdf"}});
    storage::insert(hr::candidate_profile_v2_table(), {{"tenant_id", World::kCompanyA},
                                                       {"data_id", "c-colleague"},
                                                       {"job_id", World::kJobBackend},
                                                       {"summary", "钱七：同事的候选人"},
                                                       {"signal_version", "v2"},
                                                       {"avg_score", 77}});
    // The id is kept because the test builds the record's page address and its routes from it.
    interview_id_ = storage::insert(hr::interview_record_table(), {{"tenant_id", World::kCompanyA},
                                                                   {"data_id", "c-colleague"},
                                                                   {"round", 1},
                                                                   {"status", "scheduled"},
                                                                   {"interviewer", "钱面试官"}});
  }
  int64_t interview_id_ = 0;
};

TEST_F(ColleagueCandidateTest, AnHrUserGetsNoControlAndNoAnswerForAColleaguesCandidate) {
  allow_console_error("403");
  allow_console_error("404");
  // The company administrator sees the candidate: the fixture shows on a page.
  open(Who::kAdmin, "/app/candidates/c-colleague");
  // Proves that the text and the controls do appear for someone allowed to see them. Without this,
  // the checks for their absence below would also pass if the fixture were broken.
  wait_text("[data-test=profile-summary]", "同事的候选人");
  ASSERT_TRUE(exists("[data-test=decision-save]"));

  // The hr user, by the candidate's address and by the old address; another
  // company's administrator likewise.
  const std::pair<Who, const char*> visits[] = {{Who::kHr, "/app/candidates/c-colleague"},
                                                {Who::kHr, "/app/eval/c-colleague"},
                                                {Who::kOtherAdmin, "/app/candidates/c-colleague"}};
  for (const auto& [who, path] : visits) {
    open(who, path);
    // The missing notice marks the end of loading; the texts and controls are looked for only
    // after it.
    wait_for("() => !!document.querySelector('[data-test=candidate-missing]')");
    EXPECT_EQ(text("[data-test=candidate-detail]").find("同事的候选人"), std::string::npos) << path;
    EXPECT_EQ(text("[data-test=candidate-detail]").find("钱七"), std::string::npos) << path;
    for (const char* css : {"[data-test=feedback-save]", "[data-test=decision-save]", "[data-test=reprofile]",
                            "[data-test=dispatch-one]", "[data-test=enqueue-form]", "[data-test=stage3-run]",
                            "[data-test=questions-run]", "[data-test=resume-card]"})
      EXPECT_FALSE(exists(css)) << path << " " << css;
  }

  // The candidate's interview record, by its address.
  const std::string record = "/api/interviews/" + std::to_string(interview_id_);
  open(Who::kHr, "/app/interviews/" + std::to_string(interview_id_));
  wait_for("() => !!document.querySelector('[data-test=record-error]')");
  for (const char* css : {"[data-test=record-delete]", "[data-test=record-interviewer]", "[data-test=record-feedback]"})
    EXPECT_FALSE(exists(css)) << css;
  // One character covers both names: the candidate 钱七 and the interviewer 钱面试官 begin with it.
  EXPECT_EQ(text("[data-test=interview-record]").find("钱"), std::string::npos);

  // Every route the page's controls call refuses the hr user, and nothing changes.
  struct Row {
    const char* method;
    std::string path;
    Json body;
  };
  // The DELETE stands after the other calls on the record, so a 404 from those cannot come from
  // the record being already gone.
  const std::vector<Row> rows = {
      {"GET", "/api/profiles/c-colleague", nullptr},
      {"GET", "/api/profiles/c-colleague/pdf-url", nullptr},
      {"GET", "/api/candidates/c-colleague/timeline", nullptr},
      {"POST", "/api/candidates/c-colleague/reprofile", Json::object()},
      {"POST", "/api/candidates/c-colleague/hr-feedback", {{"agree", false}, {"note", "x"}}},
      {"POST", "/api/candidates/c-colleague/final-decision", {{"decision", "reject"}}},
      {"POST", "/api/candidates/c-colleague/resolve-block", {{"action", "release"}}},
      {"POST", "/api/candidates/c-colleague/stage3-analyze", Json::object()},
      {"POST", "/api/candidates/c-colleague/pre-interview-questions", Json::object()},
      {"POST", "/api/action-queue/dispatch-one", {{"data_id", "c-colleague"}}},
      {"GET", record + "/console", nullptr},
      {"PATCH", record, {{"interviewer", "韩梅"}}},
      {"POST", record + "/decide", {{"decision", "pass"}}},
      {"POST", "/api/candidates/c-colleague/mark-invite-accepted", Json::object()},
      {"DELETE", record, nullptr},
      {"POST", "/api/action-queue/enqueue", {{"data_id", "c-colleague"}, {"action_type", "send_greeting"}, {"payload", {{"text", "你好"}}}}},
  };
  for (const Row& r : rows) {
    const Reply reply = call(Who::kHr, r.method, r.path, r.body);
    // Either status counts as a refusal. Any other fails, including a 400, which would mean that
    // the body was judged rather than the access.
    EXPECT_TRUE(reply.status == 403 || reply.status == 404)
        << r.method << " " << r.path << " -> " << reply.status << " " << reply.body.dump();
  }
  // The queue's status answers as for a candidate it has never seen.
  const Reply status = call(Who::kHr, "GET", "/api/action-queue/status/c-colleague");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body["items"], Json::array());
  // The administrator may see this candidate, so an empty list here shows that the refused enqueue
  // and dispatch left nothing behind. The hr user's empty list alone could also mean that items
  // were hidden.
  EXPECT_EQ(call(Who::kAdmin, "GET", "/api/action-queue/status/c-colleague").body["items"], Json::array());
  const auto row = storage::select_one(hr::interactions_table(), storage::Where().eq("data_id", "c-colleague"));
  ASSERT_TRUE(row);
  // The status would have changed had the release gone through, and the decision field would no
  // longer be empty had the rejection been stored.
  EXPECT_EQ(json_str(*row, "status"), "awaiting_hr");
  EXPECT_EQ(json_str(*row, "hr_final_decision"), "");
  const auto kept = storage::select_one(hr::interview_record_table(), storage::Where().eq("id", interview_id_));
  // The row still being there answers the DELETE, the interviewer's name answers the PATCH, and
  // the scheduled status answers the decide call.
  ASSERT_TRUE(kept);
  EXPECT_EQ(json_str(*kept, "interviewer"), "钱面试官");
  EXPECT_EQ(json_str(*kept, "status"), "scheduled");
}

TEST_F(CandidatesTest, AChangeTheServerRefusesShowsItsText) {
  open(Who::kHr, "/app/candidates/c-zhang");
  // The page must have loaded with the old role first, so that its decision controls are there to
  // be used after the role drops.
  wait_text("[data-test=final-decision]", "尚未决定");
  // The user's role drops to viewer while the page is open.
  storage::update(storage::user_product_roles_table(), {{"role", "viewer"}},
                  storage::Where().eq("user_id", seeded(Who::kHr).id));
  // The role was changed directly in the table, so cached permissions have to be dropped for the
  // next request to be judged by the new role.
  auth::clear_authz_cache();
  allow_console_error("403");
  click_text("[data-test=decision-choice] label", "待定");
  click("[data-test=decision-save]");
  // The page was not reloaded and still offers the button, so the refusal comes from the server
  // and its text, naming the missing permission, must reach the user.
  wait_text(".api-error", "无「hr:candidate:update」权限");
}

}  // namespace
}  // namespace korvana::webui
