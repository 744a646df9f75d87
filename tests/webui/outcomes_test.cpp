// What a page says happened did happen: an address with nothing behind it,
// or a page the role may not read, offers no action, a mailbox save the server
// must refuse reaches the server and shows its refusal at the field, and
// the exam board counts the rows that were handed in.
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

using OutcomesTest = WebUiTest;

TEST_F(OutcomesTest, AnAddressWithNothingBehindItShowsNotFoundAndNoForm) {
  struct Case {
    const char* path;
    const char* missing;  // the not-found state
    const char* form;     // what must not be offered
  };
  const Case cases[] = {
      {"/app/jobs/99999", "[data-test=job-missing]", "[data-test=job-form], [data-test=job-save]"},
      // Another company's job reads as missing too.
      {"/app/jobs/3", "[data-test=job-missing]", "[data-test=job-form], [data-test=job-save]"},
      {"/app/candidates/does-not-exist", "[data-test=candidate-missing]",
       "[data-test=resume-card], [data-test=reprofile]"},
      {"/app/candidates/c-zhao", "[data-test=candidate-missing]",
       "[data-test=resume-card], [data-test=reprofile]"},
  };
  allow_console_error("404");
  allow_console_error("403");
  const int64_t jobs_before = storage::count(hr::jobs_table());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    open(Who::kHr, c.path);
    wait_for("(css) => !!document.querySelector(css)", Json::array({c.missing}));
    EXPECT_FALSE(exists(c.form));
  }
  EXPECT_EQ(storage::count(hr::jobs_table()), jobs_before);

  // A job that exists still opens its form after a missing one.
  open(Who::kHr, "/app/jobs/" + std::to_string(World::kJobBackend));
  wait_for("() => !!document.querySelector('[data-test=job-form]')");
  EXPECT_FALSE(exists("[data-test=job-missing]"));
}

// A page for one record (a 场次, a paper, an interview, a job, a candidate)
// whose record is gone, never was or is another company's, and a page the
// role may not read, shows that state and offers none of its actions, for
// every role; the same page for a record that is there offers them.
TEST_F(OutcomesTest, RecordPagesOfferNoActionWhenMissingOrNotAllowed) {
  const auto session = [](const char* company, const char* token) {
    return std::to_string(storage::insert(hr::exam_session_table(), {{"tenant_id", company},
                                                                     {"token", token},
                                                                     {"test_type", "combined"},
                                                                     {"question_ids_json", "[]"}}));
  };
  const std::string mine = session(World::kCompanyA, "record-page-mine");
  const std::string theirs = session(World::kCompanyB, "record-page-theirs");
  const std::string board_actions =
      "[data-test=exam-reload], [data-test=exam-export], [data-test=exam-share], "
      "[data-test=exam-unshare], [data-test=exam-board-view]";
  const std::string candidate_actions =
      "[data-test=reprofile], [data-test=decision-save], [data-test=resolve-block], "
      "[data-test=resume-card]";
  struct Page {
    std::string path;
    std::string actions;  // none may be offered
  };
  const Page pages[] = {
      {"/app/exam/sessions/99999", board_actions},
      {"/app/exam/sessions/" + theirs, board_actions},
      {"/app/promotion-papers/99999",
       "[data-test=paper-reparse], [data-test=paper-publish], [data-test=paper-delete], "
       "[data-test=paper-save], [data-test=paper-form]"},
      {"/app/interviews/99999",
       "[data-test=record-delete], [data-test=record-interviewer], [data-test=score-review]"},
      {"/app/jobs/99999", "[data-test=job-save], [data-test=job-form]"},
      {"/app/jobs/" + std::to_string(World::kJobOther), "[data-test=job-save], [data-test=job-form]"},
      {"/app/candidates/does-not-exist", candidate_actions},
      {"/app/candidates/c-zhao", candidate_actions},
      {"/app/logs", "[data-test=logs-follow], [data-test=logs-level], [data-test=logs-tail]"},
  };
  allow_console_error("404");
  allow_console_error("403");
  for (Who who : {Who::kHr, Who::kLeader, Who::kViewer, Who::kAdmin}) {
    for (const Page& page : pages) {
      SCOPED_TRACE(std::string(seeded(who).role) + " " + page.path);
      open(who, page.path);
      wait_for("() => !!document.querySelector('[data-state=missing], [data-state=forbidden]')");
      EXPECT_FALSE(exists(page.actions));
    }
    // The logs are the installation's: no company role reads them.
    open(who, "/app/logs");
    wait_for("() => !!document.querySelector('[data-state=forbidden]')");
  }

  // A 场次 that is there offers its actions once read.
  open(Who::kAdmin, "/app/exam/sessions/" + mine);
  wait_for("() => !!document.querySelector('[data-test=exam-export]')");
  EXPECT_FALSE(exists("[data-state]"));
}

// A record deleted while its page is open: the next write the page sends is
// refused as missing, and the page goes to its missing state with none of
// its actions left. Full automation shown on the workbench follows the
// deletion of its only job without a reload.
TEST_F(OutcomesTest, ARecordDeletedWhileItsPageIsOpenOffersNoActionOnceAWriteIsRefused) {
  const int64_t hr_id = seeded(Who::kHr).id;
  const std::string job = std::to_string(storage::insert(
      hr::jobs_table(),
      {{"tenant_id", World::kCompanyA}, {"title", "将被删除的岗位"}, {"owner_user_id", hr_id}}));
  const std::string interview = std::to_string(
      storage::insert(hr::interview_record_table(), {{"tenant_id", World::kCompanyA},
                                                     {"data_id", "c-zhang"},
                                                     {"round", 7},
                                                     {"status", "scheduled"}}));
  struct Page {
    std::string path;
    std::string save;     // the write the page sends after the delete
    std::string actions;  // none may be offered then
    std::string removal;  // the delete made elsewhere
  };
  const Page pages[] = {
      {"/app/jobs/" + job, "[data-test=job-save]", "[data-test=job-save], [data-test=job-form]",
       "/api/jobs/" + job},
      {"/app/interviews/" + interview, "[data-test=record-save]",
       "[data-test=record-save], [data-test=record-delete], [data-test=record-interviewer]",
       "/api/interviews/" + interview},
  };
  allow_console_error("404");
  for (const Page& page : pages) {
    SCOPED_TRACE(page.path);
    open(Who::kAdmin, page.path);
    wait_for("(css) => !!document.querySelector(css)", Json::array({page.save}));
    ASSERT_EQ(call(Who::kAdmin, "DELETE", page.removal).status, 200);
    click(page.save);
    wait_for("() => !!document.querySelector('[data-state=missing]')");
    EXPECT_FALSE(exists(page.actions));
    EXPECT_EQ(count_visible(".el-message--success"), 0);
  }

  // The workbench: full automation on one job reads 「已暂停」 once the job
  // is deleted, with the reason, while the page stays open.
  const std::string only_job = std::to_string(storage::insert(
      hr::jobs_table(),
      {{"tenant_id", World::kCompanyA}, {"title", "唯一的全自动岗位"}, {"owner_user_id", hr_id}}));
  Reply on = call(Who::kHr, "POST", "/api/dashboard/auto-mode",
                  {{"enabled", true}, {"job_ids", Json::array({std::stoll(only_job)})}});
  ASSERT_EQ(on.status, 200) << on.body.dump();
  open(Who::kHr, "/app/workspace");
  wait_text("[data-test=auto-state]", "已启用");
  ASSERT_EQ(call(Who::kAdmin, "DELETE", "/api/jobs/" + only_job).status, 200);
  wait_text("[data-test=auto-state]", "已暂停");
  wait_text("[data-test=auto-notice]", "唯一的全自动岗位");
}

class MailboxRefusalTest : public WebUiTest {
 protected:
  void SetUp() override {
    WebUiTest::SetUp();
    iso_->env().set("MAIL_ALLOW_PRIVATE_HOSTS", "true");
    iso_->env().unset("APP_MASTER_KEY_FILE");
    iso_->env().set("APP_MASTER_KEY", std::string(43, 'B') + "=");
    storage::reset_master_key_for_tests();
    Reply saved = call(Who::kAdmin, "POST", "/api/config/mailbox",
                       {{"updates",
                         {{"IMAP_HOST", "127.0.0.1"},
                          {"IMAP_PORT", "993"},
                          {"IMAP_USER", "hr@xinghe.cn"},
                          {"IMAP_PASSWORD", "old-pass"}}}});
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
  }
};

TEST_F(MailboxRefusalTest, AChangedServerWithTheCodeLeftEmptyIsRefusedAtTheCodeField) {
  struct Case {
    const char* field;
    const char* value;
  };
  allow_console_error("422");
  for (const Case& c : {Case{"IMAP_HOST", "localhost"}, Case{"IMAP_PORT", "143"},
                        Case{"IMAP_USER", "jobs@xinghe.cn"}}) {
    SCOPED_TRACE(c.field);
    open(Who::kAdmin, "/app/co");
    wait_for("() => !!document.querySelector('[data-test=mail-stored-IMAP_PASSWORD]')");
    fill(std::string("[data-test=mail-") + c.field + "]", c.value);
    click("[data-test=mail-save]");
    wait_text(".el-form-item__error", "请重新输入授权码");
    EXPECT_EQ(count_visible(".el-message--success"), 0);
    // Nothing was stored: the old server and its code stand together.
    EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "old-pass");
    Reply now = call(Who::kAdmin, "GET", "/api/config/mailbox");
    EXPECT_EQ(now.body["config"]["IMAP_HOST"], "127.0.0.1");
    EXPECT_EQ(now.body["config"]["IMAP_USER"], "hr@xinghe.cn");
  }

  // With the code typed again the same change is saved, and both together.
  fill("[data-test=mail-IMAP_PASSWORD]", "new-pass");
  click("[data-test=mail-save]");
  wait_text(".el-message--success", "已保存 2 项");
  EXPECT_EQ(storage::read_secret("IMAP_PASSWORD", World::kCompanyA), "new-pass");
  wait_for("() => !document.querySelector('.el-form-item__error')");
}

TEST_F(OutcomesTest, TheExamBoardCountsEveryHandedInRow) {
  const int64_t sid = storage::insert(hr::exam_session_table(),
                                      {{"tenant_id", World::kCompanyA},
                                       {"token", "board-count-token"},
                                       {"test_type", "combined"},
                                       {"question_ids_json", "[]"}});
  const std::string now = core::to_stored_text(core::now_utc());
  // Handed in without an adult-section score, handed in with one, and one
  // still answering.
  for (const Json& row : {Json{{"candidate_name", "无分者"}, {"finished_at", now}},
                          Json{{"candidate_name", "有分者"}, {"finished_at", now}, {"raw_score", 20}},
                          Json{{"candidate_name", "作答中"}}}) {
    Json r = row;
    r["tenant_id"] = World::kCompanyA;
    r["session_id"] = sid;
    storage::insert(hr::exam_attempt_table(), r);
  }
  open(Who::kAdmin, "/app/exam/sessions/" + std::to_string(sid));
  wait_text("[data-test=exam-board-table]", "无分者");
  wait_text("[data-test=exam-board-view]", "已交卷 2 人");
}

}  // namespace
}  // namespace korvana::webui
