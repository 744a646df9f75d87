// The resume library: tabs and counts, filters in the URL, an upload found
// again with its PDF shown, and the mail sync's progress and result.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "src/ai/llm_client.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/mail/mailer.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/services/resume_library.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_llm_provider.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/webui/webui_fixture.hpp"

namespace korvana::webui {
namespace {

namespace hr = domains::hr;

// Drives the resume library from the stored file to the page: browsing, uploading, viewing, mail
// and AI profiling. Fixtures build on each other, from two stored resumes to a mail server and a
// fake model, then to a running task queue, and last to a set of files that cannot be profiled.
// Tests act in the page, wait for its text and then look at the rows, the mail received or the
// number of model requests. Configuration is changed before it is reloaded, and process-wide
// settings are put back after each test.
const std::string kPdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";

// Two stored resumes shared by the tests below, one attached to an active candidate and one
// waiting in the pool, so that each filter has a row to keep and a row to drop.
class LibraryTest : public WebUiTest {
 protected:
  void seed_world() override {
    WebUiTest::seed_world();
    // 张三's resume came from the site's chat; 王五's waits in the pool.
    for (const char* f : {"zhang.pdf", "wang.pdf"})
      korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA" / f, kPdf);
    storage::update(hr::interactions_table(),
                    {{"resume_pdf_path", "local://resumes/coA/zhang.pdf"},
                     {"resume_received_at", core::to_stored_text(core::now_utc())}},
                    storage::Where().eq("data_id", "c-zhang"));
    // The pool status and the rejection text go together: the status makes the pooled filter find
    // the row, and the text is the reason shown in it.
    storage::update(hr::interactions_table(),
                    {{"resume_pdf_path", "local://resumes/coA/wang.pdf"},
                     {"status", "resume_pooled"},
                     {"rejection_text", "岗位已下架"},
                     {"boss_job_title", "产品经理"}},
                    storage::Where().eq("data_id", "c-wang"));
  }
};

// A file chosen in the page's file input, as a user would pick it.
const char* kPickFile =
    "(name, text) => { const input = document.querySelector('[data-test=upload-input]');"
    " const dt = new DataTransfer(); dt.items.add(new File([text], name, { type: 'application/pdf' }));"
    " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); return true }";

// The filter is tested in both directions: an address sets the page's controls, and a click on a
// tab changes the address.
TEST_F(LibraryTest, TabsCountsAndFiltersLiveInTheUrl) {
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  wait_text("[data-test=library-table]", "王五");
  wait_text("[data-test=library-counts]", "本类共 2 份");
  // Both seeded resumes count as automatic, since neither was uploaded by hand.
  EXPECT_EQ(text("[data-test=tab-count-auto]"), "2");
  EXPECT_EQ(text("[data-test=tab-count-manual]"), "0");

  go("/app/resume-library?pooled=only");
  wait_text("[data-test=library-table]", "岗位已下架");
  EXPECT_EQ(text("[data-test=library-table]").find("张三"), std::string::npos);

  // The query is the UTF-8 bytes of the character, percent-encoded, as a browser would write them.
  go("/app/resume-library?q=%E5%BC%A0");  // 张
  wait_text("[data-test=library-table]", "张三");
  EXPECT_EQ(text("[data-test=library-table]").find("王五"), std::string::npos);
  EXPECT_EQ(eval("() => document.querySelector('[data-test=library-search]').value"), "张");

  click_text("[data-test=library-tabs] .el-tabs__item", "手动上传");
  wait_for("() => new URLSearchParams(location.search).get('category') === 'manual'");
  wait_text("[data-test=library-table]", "暂无简历");
}

TEST_F(LibraryTest, AnUploadedResumeIsFoundWithItsPdf) {
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  click("[data-test=upload-open]");
  wait_for("() => !!document.querySelector('[data-test=upload-input]')");
  // Two picks in a row, each replacing the input's own file list; the page has to collect them,
  // since both are uploaded by one start.
  eval(kPickFile, Json::array({"孙七的简历.pdf", kPdf}));
  // The script gives this file the PDF type too, so the refusal cannot rest on the type the
  // browser reports.
  eval(kPickFile, Json::array({"notes.txt", "plain text"}));
  // The refused file answers with status 400, which the browser logs; without this the log would
  // count against the test.
  allow_console_error("status of 400");
  click("[data-test=upload-start]");
  // Each file has its own result: the PDF stored, the text file refused.
  wait_text("[data-test=upload-results]", "已上传");
  wait_text("[data-test=upload-failed]", "仅支持 .pdf/.doc/.docx");
  click_text("[data-test=upload-dialog] button", "完成");

  // Closing the dialog moves the library to the category of manual uploads, where the new row is.
  wait_for("() => new URLSearchParams(location.search).get('category') === 'manual'");
  wait_text("[data-test=library-table]", "孙七的简历");
  EXPECT_NE(text("[data-test=library-table]").find("可预览"), std::string::npos);
  // The candidate is named after the file without its extension, as nothing else is known yet.
  click_text("[data-test=library-name]", "孙七的简历");
  wait_for("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')?.dataset.state === 'ready'");
  // The document is shown from a blob made in the page, not from an address of the server.
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-doc]').src.startsWith('blob:')"),
            true);
  // The byte count must equal the file's size, which shows that the PDF came back whole.
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]').dataset.bytes"),
            std::to_string(kPdf.size()));
}

// The stored page carries a script that would rename the top window. The text must be shown while
// the script does not run.
TEST_F(LibraryTest, AMailsHtmlIsShownWithoutRunningIt) {
  korvana::testing::write_file(iso_->data_root() / "data/storage/resumes/coA/body.html",
                               "<p>求职信：应聘产品经理</p><script>top.document.title = 'ran'</script>");
  storage::insert(hr::candidates_table(), {{"tenant_id", World::kCompanyA},
                                           {"data_id", "mail:sa:sun@qq.com"},
                                           {"name", "孙七"},
                                           {"source", "mail"},
                                           {"owner_user_id", seeded(Who::kHr).id}});
  // The subtype places the row in the self_apply category, which the test opens.
  storage::insert(hr::interactions_table(), {{"tenant_id", World::kCompanyA},
                                             {"data_id", "mail:sa:sun@qq.com"},
                                             {"resume_pdf_path", "local://resumes/coA/body.html"},
                                             {"resume_ingest_channel", "mail_imap"},
                                             {"mail_subtype", "self_apply"}});
  // The browser reports the script it blocked as a console error, so this message is expected.
  allow_console_error("Blocked script execution");
  open(Who::kHr, "/app/resume-library?category=self_apply");
  click_text("[data-test=library-name]", "孙七");
  wait_for("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')?.dataset.state === 'ready'");
  // An empty sandbox attribute applies every restriction, scripts included; a missing attribute
  // would apply none and would read as null here.
  EXPECT_EQ(eval("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-doc]').getAttribute('sandbox')"),
            "");
  // The sandbox gives the frame an origin of its own, so the page cannot reach into it and
  // contentDocument is null.
  wait_for("() => { const el = document.querySelector('[data-test=resume-drawer] [data-test=resume-doc]'); return !!el && el.contentDocument === null }");
  EXPECT_NE(eval("() => document.title"), "ran");
}

TEST_F(LibraryTest, AMailSyncShowsItsProgressAndItsResult) {
  // No mailbox is configured here: the sync ends at once with its alert.
  for (const char* k : {"IMAP_USER", "IMAP_PASSWORD", "IMAP_HOST"}) iso_->env().unset(k);
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  click("[data-test=mail-sync]");
  click("[data-test=mail-sync-start]");
  wait_text("[data-test=mail-sync-result]", "邮箱同步失败");
  EXPECT_NE(text("[data-test=mail-sync-result]").find("IMAP 未配置"), std::string::npos)
      << text("[data-test=mail-sync-result]");
  // The running mark must give way to the result; otherwise a failed sync would look as if it were
  // still at work.
  EXPECT_FALSE(exists("[data-test=mail-sync-running]"));
}

// Invitations by mail through a real SMTP server on loopback.
class LibraryMailTest : public LibraryTest {
 protected:
  // Prepares sending in the order the parts need each other: the key before the mailbox is stored,
  // and the model's address before the configuration is reloaded.
  void SetUp() override {
    LibraryTest::SetUp();
    namespace mail = domains::hr::mail;
    // The test server uses STARTTLS with a certificate from its own authority, which the mailer
    // has to be told about.
    mail::set_mail_ca_file(smtp_.ca_file());
    // Pauses of the mailer become empty calls, so the tests do not wait for them.
    mail::set_mailer_sleep_for_tests([](double) {});
    auto& env = iso_->env();
    // On the server each company sends from its own mailbox.
    env.set("APP_MASTER_KEY", "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=");
    env.set("MAIL_ALLOW_PRIVATE_HOSTS", "true");  // the test mail server is on loopback
    // Reset after the key is set and before the mailbox is saved, so that the password is stored
    // under this test's key.
    storage::reset_master_key_for_tests();
    // The user and password are those the server member below accepts, and the port is the one it
    // was given.
    mail::save_company_mailbox(World::kCompanyA,
                               {{"IMAP_USER", "hr@xinghe.cn"},
                                {"IMAP_PASSWORD", "pw"},
                                {"SMTP_HOST", "127.0.0.1"},
                                {"SMTP_PORT", std::to_string(smtp_.port())}},
                               "***");
    env.set("INVITE_WECHAT_NAME", "星河招聘");
    env.set("INVITE_CONTACT_NAME", "李经理");
    env.set("INVITE_CONTACT_PHONE", "13800000000");
    // Only this candidate gets an address; the other stays without one, which the invitation test
    // relies on.
    storage::update(hr::candidates_table(), {{"email", "zhang@example.com"}},
                    storage::Where().eq("data_id", "c-zhang"));
    env.set("DEEPSEEK_API_KEY", "sk-test");
    env.set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
  }
  // The key, certificate file, sleep function and model state outlive the fixture, so each is put
  // back here. A later test would otherwise meet a certificate file of a stopped server.
  void TearDown() override {
    LibraryTest::TearDown();
    storage::reset_master_key_for_tests();
    domains::hr::mail::set_mail_ca_file("");
    domains::hr::mail::set_mailer_sleep_for_tests(nullptr);
    ai::reset_llm_state_for_tests();
  }
  korvana::testing::FakeLlmProvider llm_;
  // Started as a member, before SetUp, because its port and certificate file are needed there.
  korvana::testing::AiosmtpdServer smtp_{korvana::testing::AiosmtpdServer::Mode::kStartTls,
                                         "hr@xinghe.cn", "pw"};
};

// Invites both resumes at once. One goes out by mail and the other is left to HR with a text to
// copy, and the result has to tell the two apart.
TEST_F(LibraryMailTest, AnInvitationGoesOutByMailAndIsRecorded) {
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "王五");
  // The checkbox in the header selects all rows shown.
  click("[data-test=library-table] .el-table__header .el-checkbox");
  click("[data-test=bulk-invite]");
  // The dialog's data and each candidate's intended position.
  wait_text("[data-test=invite-dialog]", "Java 后端工程师");
  wait_text("[data-test=invite-dialog]", "无邮箱（可微信手动邀约）");
  EXPECT_EQ(eval("() => document.querySelector('[data-test=invite-contact]').value"), "李经理");
  // Without an address the invitation is sent by hand: its text is shown.
  wait_text("[data-test=invite-dialog]", "产品经理");
  click(".el-table__body [data-test=chat-text-open]");
  // The textarea is made only when the text is opened, so a missing one reads as an empty string
  // until then.
  wait_for("() => (document.querySelector('[data-test=chat-text] textarea')?.value || '')"
           ".startsWith('王五您好：\\n\\n感谢您投递我们的“产品经理”岗位')");
  click("[data-test=invite-send]");
  // One of two: the candidate without an address is named in the result and not silently dropped.
  wait_text("[data-test=invite-result]", "已发送 1 / 2");
  EXPECT_NE(text("[data-test=invite-result]").find("王五：无邮箱（可微信手动邀约）"), std::string::npos);
  auto sent = smtp_.received();
  ASSERT_EQ(sent.size(), 1u);
  // The mail is parsed before it is searched, because the Chinese text may be encoded for
  // transport in the raw message.
  const std::string body = domains::hr::mail::body_text_of(domains::hr::mail::parse_mail(sent[0]));
  EXPECT_NE(body.find("感谢您投递我们的“Java 后端工程师”岗位"), std::string::npos) << body;
  // No interview time was entered, so the mail states that it is still to be agreed and does not
  // leave a gap.
  EXPECT_NE(body.find("面试时间：【待商定】"), std::string::npos) << body;

  click_text("[data-test=invite-dialog] button", "关闭");
  wait_text("[data-test=library-table]", "已邀约");
  click("[data-test=invite-records-open]");
  wait_text("[data-test=invite-records]", "zhang@example.com");
}

// Follows a candidate's question from the mark in the list to the reply sent by mail. The drafted
// text only fills the reply box; sending it is a separate click.
TEST_F(LibraryMailTest, HrAnswersACandidatesMailWithADraftedReply) {
  storage::insert(hr::candidate_messages_table(), {{"tenant_id", World::kCompanyA},
                                                   {"data_id", "c-zhang"},
                                                   {"role", "candidate"},
                                                   {"text", "请问面试在几楼？"},
                                                   {"msg_hash", "r1"},
                                                   {"boss_ts", core::to_stored_text(core::now_utc())}});
  // The message alone is one row in another table; this time on the interaction goes with it, and
  // the list shows the new-reply mark.
  storage::update(hr::interactions_table(), {{"last_reply_at", core::to_stored_text(core::now_utc())}},
                  storage::Where().eq("data_id", "c-zhang"));
  llm_.script(korvana::testing::FakeLlmReply::text("您好，请到 5 楼前台报到。"));
  open(Who::kHr, "/app/resume-library");
  wait_text("[data-test=library-table]", "新回复");
  click_text("[data-test=library-name]", "张三");
  // The drawer opens on the resume: the tab is changed once its document
  // has loaded, not while the viewer is still being set up under the pointer.
  wait_for("() => document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')?.dataset.state === 'ready'");
  click_text("[data-test=resume-drawer] .el-tabs__item", "邮件往来");
  wait_text("[data-test=conversation]", "请问面试在几楼？");
  click("[data-test=reply-draft]");
  wait_for("() => document.querySelector('[data-test=reply-text]')?.value === '您好，请到 5 楼前台报到。'");
  click("[data-test=reply-send]");
  // The candidate's question and the reply make two; the sent text joins the conversation without
  // a reload.
  wait_for("() => document.querySelectorAll('[data-test=mail-message]').length === 2");
  EXPECT_NE(text("[data-test=conversation]").find("您好，请到 5 楼前台报到。"), std::string::npos);
  // The page could show a reply that never left, so the mail server's own record is checked as
  // well.
  auto sent = smtp_.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(domains::hr::mail::body_text_of(domains::hr::mail::parse_mail(sent[0])).find("5 楼前台"),
            std::string::npos);
  // Reading the conversation cleared the new-reply mark.
  wait_no_text("[data-test=library-table]", "新回复");
}

// Profiling as on a server: the task queue's workers, the reader child for
// the stored file and the model (a fake answering every call alike).
class LibraryProfilingTest : public LibraryTest {
 protected:
  // The workers are started last, when the configuration points to the fake model and its answer
  // is in place; a job taken earlier could run without them.
  void SetUp() override {
    LibraryTest::SetUp();
    auto& env = iso_->env();
    env.set("DEEPSEEK_API_KEY", "sk-test");
    env.set("DEEPSEEK_BASE_URL", llm_.base_url());
    config::reload_for_tests();
    ai::reset_llm_state_for_tests();
    // A usable profile: three dimensions with scores, a tag and a summary.
    llm_.script(korvana::testing::FakeLlmReply::text(
        R"({"dimensions":[{"slot":"skill","label":"技能","score":82},)"
        R"({"slot":"job_match","label":"岗位匹配","score":78},{"slot":"growth","label":"成长","score":70}],)"
        R"("tags":["Java"],"summary":"五年 Java 后端"})"));
    serve_task_queue();
  }
  void TearDown() override {
    LibraryTest::TearDown();
    ai::reset_llm_state_for_tests();
  }
  // The bytes of a one-page PDF with these lines in its text layer.
  std::string text_pdf(const std::vector<std::string>& lines) {
    // Each call writes to the same path. That does no harm because the bytes are read back and
    // returned before the next call.
    const auto path = iso_->data_root() / "made.pdf";
    korvana::testing::write_text_pdf(path, {lines});
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  korvana::testing::FakeLlmProvider llm_;
};

TEST_F(LibraryProfilingTest, AnUploadedPdfIsProfiledAndAResumeWithoutTextIsCountedAsFailed) {
  // Requests are counted from here, so that the last check sees only those caused by this test.
  const size_t asked = llm_.requests().size();
  open(Who::kHr, "/app/resume-library?category=manual");
  wait_text("[data-test=library-table]", "暂无简历");
  click("[data-test=upload-open]");
  wait_for("() => !!document.querySelector('[data-test=upload-input]')");
  choose("[data-test=upload-dialog] .el-select", "Java 后端工程师");
  eval(kPickFile, Json::array({"孙七的简历.pdf",
                               text_pdf({"Sun Qi  Java backend engineer", "Five years of Spring Boot and MySQL"})}));
  // No lines give a page without text: a valid PDF that can be stored, but with nothing to
  // profile.
  eval(kPickFile, Json::array({"空白简历.pdf", text_pdf({})}));
  click("[data-test=upload-start]");
  // Both uploads succeed. The blank resume fails only later, when its text is read.
  wait_for("() => document.querySelectorAll('[data-test=upload-ok]').length === 2");
  click_text("[data-test=upload-dialog] button", "完成");
  wait_text("[data-test=library-table]", "空白简历");
  wait_text("[data-test=library-table]", "孙七的简历");

  click("[data-test=library-table] .el-table__header .el-checkbox");
  click("[data-test=bulk-profile]");
  // Queued is not done: the page follows the run until each profile ran.
  wait_text("[data-test=profile-progress] [data-test=progress-summary]", "已完成 1/2，失败 1：空白简历：");
  const std::string summary = text("[data-test=profile-progress] [data-test=progress-summary]");
  EXPECT_NE(summary.find("没有可识别的文字"), std::string::npos) << summary;
  // A row with the name but without the mark for a missing profile shows that the list was
  // refreshed after the run.
  wait_for("() => [...document.querySelectorAll('[data-test=library-table] tbody tr')]"
           ".some((tr) => tr.innerText.includes('孙七的简历') && !tr.innerText.includes('未画像'))");

  // The profile holds the document's text; the empty one is HR's to follow up.
  auto sun = storage::select_one(hr::candidates_table(), storage::Where().eq("name", "孙七的简历"));
  ASSERT_TRUE(sun);
  auto profile = storage::select_one(hr::candidate_profile_v2_table(),
                                     storage::Where().eq("data_id", json_str(*sun, "data_id")));
  ASSERT_TRUE(profile);
  // A phrase from the PDF's second line shows that the text was read from the file and not made up
  // by the model.
  EXPECT_NE(json_str(*profile, "resume_text").find("Spring Boot"), std::string::npos);
  auto blank = storage::select_one(hr::candidates_table(), storage::Where().eq("name", "空白简历"));
  ASSERT_TRUE(blank);
  auto blank_inter = storage::select_one(hr::interactions_table(),
                                         storage::Where().eq("data_id", json_str(*blank, "data_id")));
  ASSERT_TRUE(blank_inter);
  // A file without text will not improve by a retry, so the row is handed to a person.
  EXPECT_EQ(json_str(*blank_inter, "status"), "needs_human_followup");
  // Exactly one request more: the resume with text is sent to the model, the blank one is turned
  // away before it.
  EXPECT_EQ(llm_.requests().size(), asked + 1);
}

// Resumes that can never be profiled, each stored as an upload of HR's,
// and a model whose answer holds no dimension: every one ends held for HR,
// and the library, the candidate page and the work queue show why.
class HoldReasonTest : public LibraryProfilingTest {
 protected:
  // One resume and what the page must say about it. The file name ties the row to the file written
  // in seed_world, and the reason is searched for as a part of the shown text.
  struct Held {
    const char* data_id;
    const char* name;
    const char* file;
    const char* reason;
    const char* shown;  // the file's state in the library
  };
  static constexpr const char* kUnreadable = "文件无法读取";
  // The first two files open as PDFs and stay previewable although their profiles fail: one has
  // text but gets no usable answer, the other has no text. The remaining seven cannot be read, and
  // their reasons tell encryption, a bad PDF and a bad Word document apart.
  static constexpr Held kHeld[] = {
      {"upload:held-text", "文字简历", "text.pdf", "AI 画像失败：模型输出无有效维度", "可预览"},
      {"upload:held-blank", "空白页简历", "blank.pdf", "简历文件中没有可识别的文字", "可预览"},
      {"upload:held-damaged", "损坏的简历", "damaged.pdf", "简历文件无法读取（文件损坏或不是 PDF）",
       kUnreadable},
      {"upload:held-locked", "加密的简历", "locked.pdf", "简历文件无法读取（文件已加密）", kUnreadable},
      {"upload:held-empty", "空文件简历", "empty.pdf", "简历文件无法读取（文件损坏或不是 PDF）",
       kUnreadable},
      {"upload:held-renamed", "改名的文本", "renamed.pdf", "简历文件无法读取（文件损坏或不是 PDF）",
       kUnreadable},
      {"upload:held-cut", "截断的简历", "cut.pdf", "简历文件无法读取（文件损坏或不是 PDF）",
       kUnreadable},
      {"upload:held-stream", "乱码流简历", "stream.pdf", "简历文件无法读取（文件损坏或不是 PDF）",
       kUnreadable},
      {"upload:held-word", "损坏的 Word", "corrupt.docx", "简历文件无法读取（文件损坏或不是 Word 文档）",
       kUnreadable},
  };

  void SetUp() override {
    LibraryProfilingTest::SetUp();
    // Nine files are read at once: on a loaded machine a read waits for its
    // reader instead of being put off to the next round.
    iso_->env().set("READER_SLOT_WAIT_MS", "600000");
    // Valid JSON with an empty list of dimensions, scripted after the parent's usable answer; this
    // is what the resume with text has to fail on.
    llm_.script(korvana::testing::FakeLlmReply::text(R"({"dimensions":[],"tags":[],"summary":""})"));
  }
  void seed_world() override {
    LibraryProfilingTest::seed_world();
    const auto dir = iso_->data_root() / "data/storage/resumes/coA";
    korvana::testing::write_text_pdf(dir / "text.pdf", {{"Sun Qi  Java backend engineer"}});
    korvana::testing::write_text_pdf(dir / "blank.pdf", {{}});
    // A PDF header followed by bytes from 0x80 to 0xFE. None of them is ASCII, so no PDF keyword
    // can occur by chance; i = 7 gives (259 + 1) % 127 = 6, hence 0x86.
    std::string noise = "%PDF-1.4\n";
    for (unsigned i = 0; i < 4096; ++i) noise += static_cast<char>(0x80 + (i * 37 + i / 7) % 0x7F);
    korvana::testing::write_file(dir / "damaged.pdf", noise);
    korvana::testing::write_locked_pdf(dir / "locked.pdf");
    korvana::testing::write_file(dir / "empty.pdf", "");
    korvana::testing::write_file(dir / "renamed.pdf", "孙七 Java 后端 五年经验\n");
    // A text PDF cut short; one whose only content stream does not decode;
    // a Word document's name on bytes that are none.
    const std::string whole = korvana::testing::read_file(dir / "text.pdf");
    // Half of the file is kept, which drops its end, where a PDF has its cross-reference table and
    // trailer.
    korvana::testing::write_file(dir / "cut.pdf", whole.substr(0, whole.size() / 2));
    std::string garbage;
    // A fixed pattern, the same in every run. It starts with 11, whose low four bits are 11 and
    // not the 8 that marks deflate in a zlib header, so the stream cannot be decoded.
    for (unsigned i = 0; i < 400; ++i) garbage += static_cast<char>((i * 73 + 11) % 256);
    // The objects around the stream are well formed and /Length matches the 400 bytes, so only the
    // content itself is at fault.
    korvana::testing::write_pdf_objects(
        dir / "stream.pdf",
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
         "<< /Length 400 /Filter /FlateDecode >>\nstream\n" + garbage + "\nendstream"});
    // A Word document is a ZIP archive, which begins with PK; these bytes do not.
    korvana::testing::write_file(dir / "corrupt.docx", garbage);
    // Every file becomes an upload owned by HR for the same job, under the fixed data_id from the
    // table, by which the test finds it again.
    for (const Held& held : kHeld)
      domains::hr::services::add_uploaded_resume({{"user_id", seeded(Who::kHr).id}}, World::kCompanyA,
                                                 held.data_id, held.name, World::kJobBackend,
                                                 std::string("local://resumes/coA/") + held.file);
  }
  // The text at `css` in the library's row of `name`.
  std::string library_cell(const std::string& name, const std::string& css) {
    // Gives an empty string when the row or the element is missing, so a comparison fails with a
    // readable text and the script does not throw.
    return eval("(name, css) => { const tr = [...document.querySelectorAll('[data-test=library-table] tbody tr')]"
                ".find((r) => r.innerText.includes(name)); const el = tr && tr.querySelector(css);"
                " return el ? el.innerText : '' }",
                Json::array({name, css}))
        .get<std::string>();
  }
  // The reason the library's row of `name` shows.
  std::string library_reason(const std::string& name) {
    return library_cell(name, "[data-test=hold-reason]");
  }
};

// Runs all nine at once, then compares one reason in four places: the library row, the candidate's
// timeline, the work queue and, for one file, the candidate page.
TEST_F(HoldReasonTest, EveryFailureForGoodShowsItsReason) {
  open(Who::kHr, "/app/resume-library?category=manual");
  wait_text("[data-test=library-table]", "改名的文本");
  click("[data-test=library-table] .el-table__header .el-checkbox");
  click("[data-test=bulk-profile]");
  // All nine have to fail; the wait ends only when the last of them has been counted.
  wait_text("[data-test=profile-progress] [data-test=progress-summary]", "失败 9");

  // After a reload, from what the server stored.
  open(Who::kHr, "/app/resume-library?category=manual");
  wait_text("[data-test=library-table]", "改名的文本");
  wait_for("() => document.querySelectorAll('[data-test=library-table] [data-test=hold-reason]').length === 9");
  // The limit is well above nine, so no item is lost to paging.
  const Reply queue = call(Who::kHr, "GET", "/api/dashboard/work-queue?stage=needs_followup&limit=200");
  ASSERT_EQ(queue.status, 200) << queue.body;
  for (const Held& held : kHeld) {
    SCOPED_TRACE(held.name);
    auto inter = storage::select_one(hr::interactions_table(), storage::Where().eq("data_id", held.data_id));
    ASSERT_TRUE(inter);
    EXPECT_EQ(json_str(*inter, "status"), "needs_human_followup");
    EXPECT_NE(library_reason(held.name).find(held.reason), std::string::npos) << library_reason(held.name);
    // A file that cannot be read is not offered as previewable.
    EXPECT_EQ(library_cell(held.name, "[data-test=resume-status]"), held.shown);
    const Reply timeline = call(Who::kHr, "GET", std::string("/api/candidates/") + held.data_id + "/timeline");
    ASSERT_EQ(timeline.status, 200) << timeline.body;
    EXPECT_NE(json_str(timeline.body["candidate"]["hold"], "reason").find(held.reason), std::string::npos)
        << timeline.body["candidate"];
    Json item;
    // The item stays null when the queue does not hold the candidate, which the assertion after
    // the loop catches.
    for (const Json& i : queue.body["items"])
      if (i["data_id"] == held.data_id) item = i;
    ASSERT_TRUE(item.is_object()) << queue.body;
    // The whole hold object is compared, not only its reason, so the queue and the candidate page
    // cannot tell different stories.
    EXPECT_EQ(item["hold"], timeline.body["candidate"]["hold"]);
  }

  // The candidate page: the reason beside the release, a new profile run
  // offered for a file that could not be profiled, and no internal key.
  allow_console_error("404");  // no profile to read
  open(Who::kHr, "/app/candidates/upload:held-damaged");
  wait_text("[data-test=decision-card] [data-test=hold-reason]", "文件损坏或不是 PDF");
  EXPECT_TRUE(exists("[data-test=resolve-block]"));
  EXPECT_TRUE(exists("[data-test=hold-reprofile]"));
  wait_text("[data-test=profile-empty]", "还没有 AI 画像");
  // The data_id begins with "upload:", so finding that in the card would mean an internal key is
  // shown to HR.
  EXPECT_EQ(text("[data-test=profile-card]").find("upload:"), std::string::npos);
}

TEST_F(LibraryTest, AViewerSeesNoEditingControl) {
  open(Who::kViewer, "/app/resume-library");
  wait_text("[data-test=library-table]", "张三");
  // The table has loaded by now, so a control that is missing here is withheld and not late.
  for (const char* css : {"[data-test=upload-open]", "[data-test=mail-sync]", "[data-test=bulk-profile]",
                          "[data-test=bulk-invite]"})
    EXPECT_FALSE(exists(css)) << css;
  click_text("[data-test=library-name]", "张三");
  wait_for("() => !!document.querySelector('[data-test=resume-drawer] [data-test=resume-frame]')");
  // A viewer may open the resume in the drawer, but is offered no tab for editing.
  EXPECT_EQ(count_visible(".el-tabs__item", "编辑"), 0);
}

}  // namespace
}  // namespace korvana::webui
