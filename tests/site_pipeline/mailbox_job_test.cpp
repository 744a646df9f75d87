/*
 * Tests the mailbox job, which turns mailed resumes into candidates and interactions. The first
 * tests feed it mails from memory through MailboxServices, with a fake parser and store, and check
 * the summary counts and the rows left in the database. The later ones deliver raw mails to an
 * IMAP server and go through default_mailbox_services(), replacing just the steps a test does not
 * need. Across both groups, a mail either joins a known candidate or gets a key of its own
 * beginning with "mail:".
 */
#include "src/site_pipeline/mailbox_job.hpp"

#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/domains/mail/mail_fixture.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/documents/doc_fixtures.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace hr = domains::hr;

// The title is what follows the last 应聘 in the second part between bars. In "我想应聘 客服 应聘 运营专员" that
// gives 运营专员, not 客服. Without a bar, without 应聘, or with nothing after it, the title is empty; it
// is never guessed from the rest of the subject.
TEST(MailSubject, JobTitleFromTheSecondPart) {
  struct Case {
    std::string subject, title;
  };
  const std::vector<Case> cases = {
      {"张三 | 应聘 销售经理 | 上海 8-12K", "销售经理"},
      {"张三|应聘Java开发|北京", "Java开发"},
      {"张三 | 我想应聘 客服 应聘 运营专员 |", "运营专员"},
      {"张三 应聘 销售经理", ""},  // no "|"
      {"张三 | 销售经理 | 上海", ""},
      {"张三 | 应聘", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_job_title_from_subject(c.subject), c.title) << c.subject;
}

// Runs the job on mails held in memory. The services read mails_ at the moment of the poll, so a
// test fills it after SetUp.
class MailboxTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    s_.fetch_new_resumes = [this] { return mails_; };
    // A path containing "empty" stands for a document without text; other paths give a short
    // resume.
    s_.parse_resume = [](const std::string& path) {
      return path.find("empty") != std::string::npos ? std::string() : std::string("5年销售经验");
    };
    // Joins key and path so that a stored resume_pdf_path shows both which candidate the file was
    // filed under and which attachment it was.
    s_.persist = [](const std::string& path, const std::string& key) { return key + "|" + path; };
    // The title must equal the one in the mail subjects, because a mail is matched to a candidate
    // by name and job.
    job_ = seed(hr::jobs_table(), {{"title", "销售经理"}});
  }
  Json inter(const std::string& key) { return repo::get_interaction(key).value_or(Json::object()); }

  MailboxServices s_;
  std::vector<ResumeMail> mails_;
  int64_t job_ = 0;
};

// Covers the ways a mail finds its candidate: geek1 and geek2 match by name and job, while geek3
// shares only the name with mail 13, whose subject gives no job. Mails 13 and 14 therefore get new
// "mail:" candidates, and geek3 stays without an interaction.
TEST_F(MailboxTest, StoresResumesByNameAndJob) {
  Json known{{"data_id", "geek1"}, {"name", "张三"}, {"job_id", job_}, {"source", "boss"}};
  repo::upsert_candidate(known);
  repo::update_interaction("geek1", {{"status", "greeted"}, {"job_id", job_}});
  Json failed{{"data_id", "geek2"}, {"name", "李四"}, {"job_id", job_}, {"source", "boss"}};
  repo::upsert_candidate(failed);
  repo::update_interaction("geek2", {{"status", "screening_fail"}, {"job_id", job_}});
  Json namesake{{"data_id", "geek3"}, {"name", "王五"}, {"source", "boss"}};
  repo::upsert_candidate(namesake);

  mails_ = {
      {.uid = "11", .subject = "张三 | 应聘 销售经理 | 上海", .date = "2026-12-14 10:00:00",
       .candidate_name = "张三", .attachments = {"/tmp/a.pdf"}},
      {.uid = "12", .subject = "李四 | 应聘 销售经理", .date = "2026-12-14 10:05:00",
       .candidate_name = "李四", .attachments = {"/tmp/b.pdf", "/tmp/empty.pdf"}},
      // A name alone never joins an existing candidate.
      {.uid = "13", .subject = "王五的简历", .date = "2026-12-14 10:06:00", .candidate_name = "王五",
       .attachments = {"/tmp/c.pdf"}},
      {.uid = "14", .subject = "简历", .date = "2026-12-14 10:07:00", .candidate_name = std::nullopt,
       .attachments = {"/tmp/d.pdf"}},
      {.uid = "15", .subject = "无附件", .date = "2026-12-14 10:08:00", .candidate_name = "赵六",
       .attachments = {}},
  };
  Json summary = job_mailbox_poll(s_);
  // The mails carry 1 + 2 + 1 + 1 + 0 = 5 attachments. Four are stored and empty.pdf is skipped
  // for having no text; the mail without attachments adds to none of the counts.
  EXPECT_EQ(summary, (Json{{"stored", 4},
                            {"skipped", 1},
                            {"errors", 0},
                            {"attachments", 5},
                            {"attachments_skipped", 0}}));

  EXPECT_EQ(inter("geek1")["status"], "resume_received");  // an early status moves on
  EXPECT_EQ(inter("geek1")["resume_pdf_path"], "geek1|/tmp/a.pdf");
  EXPECT_EQ(inter("geek2")["status"], "screening_fail");  // a later one keeps, path stored
  // The second attachment had no text, so it must not replace the path of the first.
  EXPECT_EQ(inter("geek2")["resume_pdf_path"], "geek2|/tmp/b.pdf");
  EXPECT_FALSE(repo::get_interaction("geek3").has_value());
  EXPECT_EQ(inter("mail:13-王五")["status"], "resume_received");
  EXPECT_EQ(repo::get_candidate("mail:13-王五").value()["source"], "mail");
  // Without a candidate name, "unknown" takes its place in the key, and the key without its
  // "mail:" prefix becomes the candidate's name.
  EXPECT_EQ(repo::get_candidate("mail:14-unknown").value()["name"], "14-unknown");
}

// A resume moves a candidate to resume_received only from an earlier status such as replied or
// resume_requested. Later ones, such as awaiting_hr, stay as they are, so that a mail cannot undo
// progress. The file path is stored in both cases.
TEST_F(MailboxTest, AMailedResumeNeverLowersTheStatus) {
  struct Case {
    std::string name, status, expected;
  };
  const std::vector<Case> cases = {{"甲", "screening_pass", "screening_pass"},
                                   {"乙", "evaluated", "evaluated"},
                                   {"丙", "awaiting_hr", "awaiting_hr"},
                                   {"丁", "replied", "resume_received"},
                                   {"戊", "resume_requested", "resume_received"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "geek-" + cases[i].name;
    Json cand{{"data_id", key}, {"name", cases[i].name}, {"job_id", job_}, {"source", "boss"}};
    repo::upsert_candidate(cand);
    repo::update_interaction(key, {{"status", cases[i].status}, {"job_id", job_}});
    mails_.push_back({.uid = std::to_string(30 + i),
                      .subject = cases[i].name + " | 应聘 销售经理",
                      .date = "2026-12-14 11:00:00",
                      .candidate_name = cases[i].name,
                      .attachments = {"/tmp/" + std::to_string(i) + ".pdf"}});
  }
  // Stored counts files, not status changes, so it is 5 although only two of the candidates move
  // on.
  EXPECT_EQ(job_mailbox_poll(s_)["stored"], 5);
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string key = "geek-" + cases[i].name;
    EXPECT_EQ(inter(key)["status"], cases[i].expected) << cases[i].status;
    EXPECT_EQ(inter(key)["resume_pdf_path"], key + "|/tmp/" + std::to_string(i) + ".pdf");
  }
}

TEST_F(MailboxTest, AlreadyStoredResumesAreSkipped) {
  testing::TempDir dir;
  auto file = dir / "kept.pdf";
  testing::write_file(file, "%PDF");
  // The key is built from the uid and name of the mail below, so the poll meets an interaction
  // that already has a resume. The path it holds names a file that exists on disk.
  repo::update_interaction("mail:20-张三", {{"status", "resume_received"}, {"resume_pdf_path", file.string()}});
  mails_ = {{.uid = "20", .subject = "简历", .date = "2026-12-14 10:00:00", .candidate_name = "张三",
             .attachments = {"/tmp/new.pdf"}}};
  EXPECT_EQ(job_mailbox_poll(s_)["skipped"], 1);
  // The fake store would have written "mail:20-张三|/tmp/new.pdf", so the old path shows that the
  // stored resume was not replaced.
  EXPECT_EQ(inter("mail:20-张三")["resume_pdf_path"], file.string());
}

// A fetch that throws, whether for missing settings or a failed login, still ends in a normal
// summary with no attachments. Callers can therefore run the job on a schedule without catching
// anything.
TEST_F(MailboxTest, MailboxTroubleNeverRaises) {
  s_.fetch_new_resumes = []() -> std::vector<ResumeMail> { throw MailboxNotConfigured("IMAP_HOST 未配置"); };
  EXPECT_EQ(job_mailbox_poll(s_)["attachments"], 0);
  s_.fetch_new_resumes = []() -> std::vector<ResumeMail> { throw std::runtime_error("login failed"); };
  EXPECT_EQ(job_mailbox_poll(s_)["attachments"], 0);
  // A failing attachment is counted and never stops the others.
  s_.fetch_new_resumes = [] {
    return std::vector<ResumeMail>{{.uid = "30", .subject = "简历", .date = "2026-12-14 10:00:00",
                                    .candidate_name = "甲", .attachments = {"/tmp/x.pdf", "/tmp/y.pdf"}}};
  };
  s_.parse_resume = [](const std::string& p) -> std::string {
    if (p == "/tmp/x.pdf") throw std::runtime_error("corrupt");
    return "text";
  };
  Json summary = job_mailbox_poll(s_);
  // x.pdf throws while being parsed and y.pdf, from the same mail, is still stored: one error and
  // one stored.
  EXPECT_EQ(summary["errors"], 1);
  EXPECT_EQ(summary["stored"], 1);
}

// Refused mails never appear among the fetched ones, so their number comes from a separate service
// and is added to the job's own errors: 2 refused alone give 2, and with one corrupt attachment 2
// + 1 = 3.
TEST_F(MailboxTest, MailsTheParserRefusedAreErrors) {
  s_.refused_mails = [] { return 2; };
  s_.fetch_new_resumes = [] { return std::vector<ResumeMail>{}; };
  EXPECT_EQ(job_mailbox_poll(s_)["errors"], 2);
  s_.fetch_new_resumes = [] {
    return std::vector<ResumeMail>{{.uid = "31", .subject = "简历", .date = "2026-12-14 10:00:00",
                                    .candidate_name = "乙", .attachments = {"/tmp/z.pdf"}}};
  };
  s_.parse_resume = [](const std::string&) -> std::string { throw std::runtime_error("corrupt"); };
  EXPECT_EQ(job_mailbox_poll(s_)["errors"], 3);
}

// The job's defaults: the IMAP intake on a real dovecot and the document
// text extraction.
class MailboxJobImapTest : public testing::MailboxTest {};

// The base class here is the one from the mail fixture in testing, not the MailboxTest above.
// Three mails go through the default parser, one for each outcome: a document with text, a
// document without text, and a mail whose body is its only content.
TEST_F(MailboxJobImapTest, DefaultsReadTheMailboxAndTheDocumentText) {
  const int64_t job = seed(hr::jobs_table(), {{"title", "销售经理"}});
  testing::TempDir dir;
  testing::write_docx(dir / "cv.docx", {"个人简历", "五年销售经验"});
  const std::string docx = testing::read_file(dir / "cv.docx");
  testing::write_docx(dir / "blank.docx", {});
  const std::string blank = testing::read_file(dir / "blank.docx");
  deliver(testing::raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|应聘销售经理|上海|8-12K",
                            "见附件", {{"cv.docx", docx}}));
  deliver(testing::raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "李四|应聘销售经理|上海|8-12K",
                            "见附件", {{"blank.docx", blank}}));
  // A written application: its body is saved as an HTML page, no document.
  deliver(testing::raw_mail(
      "李雷 <lilei@163.com>", "求职简历",
      "您好，我是李雷，今年刚毕业于南京大学市场营销专业。我在校期间负责过学生会的新媒体运营，"
      "熟悉小红书和抖音的内容策划，也在跨境电商公司实习过三个月。看到贵司正在招聘运营岗位，"
      "非常希望能加入，期待您的回复。作品集链接：https://example.cn/works 谢谢！"));

  MailboxServices s = default_mailbox_services();
  // Keeps the path as it is instead of storing the file, which also lets the test look for cv.docx
  // in the saved path.
  s.persist = [](const std::string& path, const std::string&) { return path; };
  testing::LogCapture logs;
  Json summary = job_mailbox_poll(s);
  // Two documents and the saved body page make 3 attachments, which end as one stored, one skipped
  // and one error.
  EXPECT_EQ(summary["attachments"], 3) << summary.dump();
  EXPECT_EQ(summary["stored"], 1) << summary.dump();
  // The empty document is skipped; the saved body page is no document the
  // reader handles: an error, with its reason in the log, and no candidate.
  EXPECT_EQ(summary["skipped"], 1) << summary.dump();
  EXPECT_EQ(summary["errors"], 1) << summary.dump();
  EXPECT_TRUE(logs.has("不支持的文档格式")) << logs.text();
  EXPECT_TRUE(storage::select(hr::candidates_table(), storage::Where().eq("name", "李雷")).empty());
  auto rows = storage::select(hr::candidates_table(), storage::Where().eq("name", "张三"));
  ASSERT_EQ(rows.size(), 1u);
  const std::string key = json_str(rows[0], "data_id");
  // rfind with start position 0 can match only at the beginning, so this checks the prefix.
  EXPECT_EQ(key.rfind("mail:", 0), 0u) << key;
  EXPECT_EQ(rows[0]["job_id"], job);
  auto stored = repo::get_interaction(key);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["status"], "resume_received");
  EXPECT_NE(json_str(*stored, "resume_pdf_path").find("cv.docx"), std::string::npos);
  EXPECT_EQ((*stored)["resume_received_at"], "2026-06-01 02:00:00.000000");
}

// Files past MAIL_MAX_ATTACHMENTS are never written; the run counts them.
TEST_F(MailboxJobImapTest, AttachmentsPastTheBoundAreSkippedAndCounted) {
  // With a bound of 1 and three files in the mail, a.pdf is taken and the other two are counted as
  // skipped. They do not appear in the attachments count.
  env().set("MAIL_MAX_ATTACHMENTS", "1");
  deliver(testing::raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|应聘销售经理|上海|8-12K",
                            "见附件",
                            {{"a.pdf", "%PDF-a"}, {"b.pdf", "%PDF-b"}, {"c.pdf", "%PDF-c"}}));
  MailboxServices s = default_mailbox_services();
  s.persist = [](const std::string& path, const std::string&) { return path; };
  s.parse_resume = [](const std::string&) { return std::string("五年销售经验"); };
  Json summary = job_mailbox_poll(s);
  EXPECT_EQ(summary["attachments"], 1) << summary.dump();
  EXPECT_EQ(summary["attachments_skipped"], 2) << summary.dump();
  // Reading the mailbox again still returns the mail after the poll, so a poll does not use mails
  // up; what is already stored has to be recognised by its key.
  const auto mails = read_imap_resume_mails();
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  // Saved files carry the uid in front of their name, so b.pdf would lie beside the first
  // attachment as uid_b.pdf had it been written.
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::path(mails[0].attachments[0]).parent_path() / (mails[0].uid + "_b.pdf")));
}

// A resume's time in the library is when the mail server received it: a
// Date in 2035 is only the sender's word.
TEST_F(MailboxJobImapTest, AResumesTimeIsWhenTheServerReceivedItNotItsDate) {
  seed(hr::jobs_table(), {{"title", "销售经理"}});
  // The two times differ on purpose: the mail's own Date header says 2035, and the last argument
  // gives the delivery time in 2026.
  deliver(testing::raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|应聘销售经理|上海|8-12K",
                            "见附件", {{"a.pdf", "%PDF-a"}}, "Mon, 1 Jan 2035 09:00:00 +0800"),
          "Mon, 1 Jun 2026 10:00:00 +0800");
  MailboxServices s = default_mailbox_services();
  s.persist = [](const std::string& path, const std::string&) { return path; };
  s.parse_resume = [](const std::string&) { return std::string("五年销售经验"); };
  EXPECT_EQ(job_mailbox_poll(s)["stored"], 1);
  auto rows = storage::select(hr::candidates_table(), storage::Where().eq("name", "张三"));
  ASSERT_EQ(rows.size(), 1u);
  auto stored = repo::get_interaction(json_str(rows[0], "data_id"));
  ASSERT_TRUE(stored);
  // 10:00 at +0800 is 02:00 in UTC, the form in which the time is stored.
  EXPECT_EQ((*stored)["resume_received_at"], "2026-06-01 02:00:00.000000");
}

// The same UID in another folder is another mail: its resume is stored
// under its own key, once; the first folder's keys stay plain.
TEST_F(MailboxJobImapTest, AMailboxSwitchOrNewUidValidityFilesTheNewMail) {
  // Each folder gets one mail with the same sender, subject and name, so only the folder and the
  // attachment tell the two apart.
  for (const char* folder : {"hra", "hrb"})
    deliver(testing::raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|应聘厨师|上海|8-12K",
                              "见附件", {{std::string(folder) + ".pdf", "%PDF-" + std::string(folder)}}),
            "Mon, 1 Jun 2026 10:00:00 +0800", folder);
  MailboxServices s = default_mailbox_services();
  s.persist = [](const std::string& path, const std::string&) { return path; };
  s.parse_resume = [](const std::string&) { return std::string("五年厨师经验"); };
  struct Step {
    const char* folder;
    int stored, skipped;
  };
  // Each folder's first poll stores its mail. The repeat in hrb and the return to hra both skip,
  // which shows that switching folders does not make the job forget what it filed earlier.
  for (const Step& step : {Step{"hra", 1, 0}, Step{"hrb", 1, 0}, Step{"hrb", 0, 1},
                           Step{"hra", 0, 1}}) {
    SCOPED_TRACE(step.folder);
    env().set("IMAP_FOLDER", step.folder);
    const Json summary = job_mailbox_poll(s);
    EXPECT_EQ(summary["stored"], step.stored) << summary.dump();
    EXPECT_EQ(summary["skipped"], step.skipped) << summary.dump();
  }
  auto rows = storage::select(hr::candidates_table(), storage::Where().eq("name", "张三"));
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> keys = {json_str(rows[0], "data_id"), json_str(rows[1], "data_id")};
  // Sorting makes the check independent of row order. "-" comes before "@" in ASCII, so the plain
  // key "mail:1-张三" is first and the key starting with "mail:1@" second.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys[0], "mail:1-张三");  // the first folder keeps the plain key
  EXPECT_EQ(keys[1].rfind("mail:1@", 0), 0u) << keys[1];
}

// The reading function throws a type of its own for missing settings, while the job, called here
// with its default services, catches it and returns a summary.
TEST_F(MailboxJobImapTest, AnUnconfiguredMailboxIsReportedAsSuch) {
  env().unset("IMAP_USER");
  EXPECT_THROW(read_imap_resume_mails(), MailboxNotConfigured);
  EXPECT_EQ(job_mailbox_poll()["attachments"], 0);
}

}  // namespace
}  // namespace korvana::site_pipeline
