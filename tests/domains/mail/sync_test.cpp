/*
 * Drives the mail sync end to end against a test repository: scanned mails go in through fake
 * dependencies, and the checks read back candidates, interactions, submissions, events and the
 * alert the sync returns. The two mail builders and the fixture's recording lambdas replace
 * mailbox, file store, profile queue and chat model, so a test sets fixture fields first, runs the
 * sync or one attachment, then inspects rows and recorded calls. A second fixture seeds an invited
 * candidate and covers replies: which are captured, and when one books an interview. The last test
 * needs no fixture and checks how a proposed time is read from text.
 */
#include "src/domains/hr/mail/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;
namespace repo = domains::hr::repo;

// Leaves subtype and sender_check at their defaults. Tests rely on this: such a mail is stored
// with subtype "boss_forward" and may still reach an existing candidate, so changing either
// default shifts many expectations below.
mr::ResumeMail forwarded(long long uid, const std::string& subject, std::vector<std::string> files,
                         std::optional<std::string> name) {
  mr::ResumeMail m;
  m.uid = uid;
  m.subject = subject;
  m.from_addr = "BOSS直聘 <notice@mail.zhipin.com>";
  m.sender = mr::sender_of_from(m.from_addr);
  m.date_iso = "2026-06-01T10:00:00+08:00";
  // The same instant as date_iso: 10:00 at +08:00 is 02:00 UTC. The two fields have to be kept in
  // step by hand, because nothing here derives one from the other.
  m.date_utc = core::make_timestamp(2026, 6, 1, 2, 0);
  m.date_known = true;
  m.candidate_name = std::move(name);
  m.attachments = std::move(files);
  return m;
}

mr::ResumeMail self_apply(long long uid, const std::string& subject, const std::string& file,
                          int day, const std::string& body = "") {
  mr::ResumeMail m;
  m.uid = uid;
  m.subject = subject;
  m.from_addr = "小王 <Wang@QQ.com>";
  m.sender = mr::sender_of_from(m.from_addr);
  m.date_iso = "2026-06-0" + std::to_string(day) + "T10:00:00+08:00";
  m.date_utc = core::make_timestamp(2026, 6, day, 2, 0);
  m.date_known = true;
  m.attachments = {file};
  m.subtype = "self_apply";
  m.body_text = body;
  return m;
}

// Holds the fakes and everything they record. Each lambda captures this and reads or writes the
// members when it is called, so a test can fill mails_, counts_, replies_ or chat_answer_ after
// SetUp and before it starts the sync.
class MailSyncTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Returns copies, so a second sync in the same test sees the same mailbox again; the tests for
    // already filed mails depend on that.
    deps_.fetch_resumes = [this] { return std::make_pair(mails_, counts_); };
    deps_.fetch_replies = [this](const std::map<std::string, std::string>& known) {
      // Keeps the address book the sync passed in, e-mail to data_id, so that tests can check
      // whose mail would be looked for.
      known_ = known;
      return replies_;
    };
    deps_.store_file = [](const std::string& path, const std::string& data_id) {
      return "store://" + data_id + "/" + path.substr(path.rfind('/') + 1);
    };
    deps_.queue_profile = [this](const std::string& data_id) { queued_.push_back(data_id); };
    // Gives the same position for any text, so what matters to the tests is the recorded input,
    // not the answer.
    deps_.infer_position = [this](std::string_view text) -> std::optional<std::string> {
      inferred_from_.push_back(std::string(text));
      return std::string("新媒体运营");
    };
    // Records each conversation, which lets a test prove that the model was not asked at all. The
    // reply must be requested in JSON mode, since the answer is parsed for its intent.
    deps_.chat = [this](const Json& messages, double, int, bool json_mode) {
      chats_.push_back(messages);
      EXPECT_TRUE(json_mode);
      return chat_answer_;
    };
    // The event has to be published under the tenant that is current where the publishing happens.
    deps_.publish = [this](const std::string& tenant, const Json& event) {
      EXPECT_EQ(tenant, context::current_tenant());
      published_.push_back(event);
    };
  }
  // Runs one whole sync and returns only the alert's data part. The scope is built from the task
  // id given here, "abc123abc123", so the two literals must change together.
  Json sync() {
    Json alert = mr::run_mail_sync(context::current_tenant(), "abc123abc123", std::nullopt, deps_);
    EXPECT_EQ(alert["type"], "alert");
    EXPECT_EQ(alert["data"]["scope"], "mail_sync:abc123abc123");
    return alert["data"];
  }
  // Spells out the scan summary that ends the alert message. The wording is repeated here rather
  // than taken from the code under test, so a change of the alert text has to be made in both
  // places.
  std::string counts_text(int scanned, int boss, int self, int ignored) {
    return "｜邮件：扫描 " + std::to_string(scanned) + " 封，BOSS转发 " + std::to_string(boss) +
           " / 自投 " + std::to_string(self) + "，忽略 " + std::to_string(ignored) + " 封干扰/通知";
  }

  mr::MailSyncDeps deps_;
  std::vector<mr::ResumeMail> mails_;
  mr::ScanCounts counts_;
  std::vector<mr::CandidateReply> replies_;
  std::map<std::string, std::string> known_;
  std::vector<std::string> queued_;
  std::vector<std::string> inferred_from_;
  std::vector<Json> chats_;
  std::vector<Json> published_;
  // Accepting is the default, so a reply test books an interview unless it sets another answer or
  // an earlier condition stops the booking.
  std::string chat_answer_ = R"({"intent": "accept"})";
};

TEST_F(MailSyncTest, EmptyMailboxWarns) {
  Json a = sync();
  EXPECT_EQ(a["level"], "warning");
  EXPECT_EQ(a["title"], "邮箱同步完成");
  EXPECT_EQ(a["message"], "新增 0 份简历，0 个已入队画像（0s）" + counts_text(0, 0, 0, 0));
  // One sync publishes one event, even when there was nothing to file.
  EXPECT_EQ(published_.size(), 1u);
}

TEST_F(MailSyncTest, ForwardedResumesFileQueueAndSkipOnTheSecondRun) {
  // The only job in the system. Mail 1 names it in its subject ("3年应聘跨境运营"), while mails 2 and 3
  // match nothing and so are filed without a profile being queued.
  int64_t job = repo::upsert_job({{"title", "跨境运营"}, {"status", "active"}});
  // Three mails with four files cover three ways to a key: a given name leads to "mail:张三", no
  // name at all falls back to the UID as "mail:u2", and a name found in the file name
  // "3_李四的简历.pdf" leads to "mail:李四".
  mails_ = {forwarded(1, "张三|3年应聘跨境运营|南京", {"/r/1_a.pdf", "/r/1_b.pdf"}, "张三"),
            forwarded(2, "无名|应聘不存在的岗位", {"/r/2_x.pdf"}, std::nullopt),
            forwarded(3, "转发简历", {"/r/3_李四的简历.pdf"}, std::nullopt)};
  // With these counts the alert is expected to say 3 scanned, 3 forwarded, 0 self-applied and 2
  // ignored.
  counts_ = {3, 0, 5, 3, 2};
  Json a = sync();
  EXPECT_EQ(a["level"], "success");
  EXPECT_EQ(a["message"],
            "新增 3 份简历，1 个已入队画像（0s）；2 份简历的应聘岗位在系统里没找到（先去岗位页建"
            "对应岗位再重新同步会自动画像）" +
                counts_text(3, 3, 0, 2));
  EXPECT_EQ(queued_, std::vector<std::string>{"mail:张三"});
  auto inter = repo::get_interaction("mail:张三");
  ASSERT_TRUE(inter);
  // Mail 1 carries two files, yet the first one stays the resume; 1_b.pdf neither replaces it nor
  // counts as new, which is why the alert says 3 and not 4.
  EXPECT_EQ((*inter)["resume_pdf_path"], "store://mail:张三/1_a.pdf");
  EXPECT_EQ((*inter)["job_id"], job);
  EXPECT_EQ((*inter)["boss_job_title"], "跨境运营");
  EXPECT_EQ((*inter)["resume_ingest_channel"], "mail_imap");
  EXPECT_EQ((*inter)["mail_subtype"], "boss_forward");
  EXPECT_EQ((*inter)["status"], "resume_received");
  auto cand = repo::get_candidate("mail:张三");
  // The sender of a forwarded resume is the site, not the candidate.
  EXPECT_TRUE((*cand)["email"].is_null());
  EXPECT_EQ((*cand)["source"], "mail");
  // A candidate without a recognizable name still gets a row, with a placeholder in the name
  // column.
  EXPECT_EQ((*repo::get_candidate("mail:u2"))["name"], "（待识别）");
  EXPECT_TRUE(repo::get_candidate("mail:李四"));

  Json again = sync();
  EXPECT_EQ(again["level"], "warning");
  // The second run counts files, not mails: all four attachments are reported as present although
  // the mailbox holds three mails. With nothing new the level drops to warning.
  EXPECT_EQ(again["message"], "没有新简历（4 封已存在）" + counts_text(3, 3, 0, 2));
}

// A name alone is weak evidence, so it leads to an existing candidate only if exactly one row
// bears it.
TEST_F(MailSyncTest, ForwardedNameReusesOnlyAUniqueCandidate) {
  Json one{{"data_id", "boss:1"}, {"name", "王五"}, {"source", "boss"}};
  repo::upsert_candidate(one);
  Json twin1{{"data_id", "boss:2"}, {"name", "赵六"}, {"source", "boss"}};
  Json twin2{{"data_id", "boss:3"}, {"name", "赵六"}, {"source", "boss"}};
  repo::upsert_candidate(twin1);
  repo::upsert_candidate(twin2);
  struct Case {
    long long uid;
    std::string name, key;
  };
  // 王五 exists once, so the mail joins boss:1. 赵六 exists twice, so neither is picked and the UID
  // makes the key mail:u12. 孙七 is unknown and gets a key from the name.
  for (const Case& c :
       {Case{11, "王五", "boss:1"}, Case{12, "赵六", "mail:u12"}, Case{13, "孙七", "mail:孙七"}}) {
    Json r =
        mr::process_mail_attachment(forwarded(c.uid, c.name + "|应聘运营", {"/r/f.pdf"}, c.name),
                                    "/r/f.pdf", context::current_tenant(), deps_);
    EXPECT_EQ(r["key"], c.key) << c.name;
    EXPECT_EQ(r["status"], "ok");
    // No job was created in this test, so none can match; the file is stored all the same, and the
    // missing job is a reason given beside status "ok", not a failure.
    EXPECT_EQ(r["reason"], "no_job_match");
  }
  // The twins keep their own rows untouched.
  EXPECT_FALSE(repo::get_interaction("boss:2"));
}

// A mailed resume never sets a candidate further on back to
// "resume_received": the file is stored and the status stays.
TEST_F(MailSyncTest, AMailFromACandidateFurtherOnKeepsTheStatus) {
  const std::string t = context::current_tenant();
  struct Case {
    std::string status;
    bool self_applied;
    std::string expected;
  };
  long long uid = 40;
  // The statuses "greeted" and "resume_requested" come before a resume, so a mail moves them to
  // "resume_received"; the three later ones must survive. Both ways of filing, by name and by
  // sender address, are covered because they reach the row through different keys.
  for (const Case& c : std::vector<Case>{{"screening_pass", false, "screening_pass"},
                                         {"evaluated", false, "evaluated"},
                                         {"awaiting_hr", false, "awaiting_hr"},
                                         {"greeted", false, "resume_received"},
                                         {"screening_pass", true, "screening_pass"},
                                         {"resume_requested", true, "resume_received"}}) {
    SCOPED_TRACE(c.status + (c.self_applied ? " self-applied" : " forwarded"));
    // A fresh UID per case also gives a fresh name and address, so no case can match a candidate
    // left by an earlier one.
    ++uid;
    const std::string name = "候选人" + std::to_string(uid);
    std::string key;
    Json r;
    if (c.self_applied) {
      auto mail = self_apply(uid, "应聘运营", "/r/cv.pdf", 2);
      mail.from_addr = name + " <c" + std::to_string(uid) + "@qq.com>";
      mail.sender = mr::sender_of_from(mail.from_addr);
      key = "mail:sa:c" + std::to_string(uid) + "@qq.com";
      repo::update_interaction(key, {{"status", c.status}});
      r = mr::process_mail_attachment(mail, "/r/cv.pdf", t, deps_);
    } else {
      key = "boss:" + std::to_string(uid);
      Json cand{{"data_id", key}, {"name", name}, {"source", "boss"}};
      repo::upsert_candidate(cand);
      repo::update_interaction(key, {{"status", c.status}});
      r = mr::process_mail_attachment(forwarded(uid, name + "|应聘运营", {"/r/cv.pdf"}, name),
                                       "/r/cv.pdf", t, deps_);
    }
    ASSERT_EQ(r["key"], key);
    EXPECT_EQ(r["status"], "ok");
    auto inter = repo::get_interaction(key);
    ASSERT_TRUE(inter);
    EXPECT_EQ((*inter)["status"], c.expected);
    EXPECT_EQ((*inter)["resume_pdf_path"], "store://" + key + "/cv.pdf");
    // The received time is taken from the mail even when the status stays. The builders date
    // self-applications here on June 2 and forwarded mails on June 1, both at 10:00 +08:00, which
    // is stored as 02:00 UTC.
    EXPECT_EQ((*inter)["resume_received_at"],
              "2026-06-0" + std::string(c.self_applied ? "2" : "1") + " 02:00:00.000000");
  }
}

// All mails from one address are collected under one candidate, one submission per mail. The steps
// build on each other, so the order of the calls and the day numbers matter for the list checked
// below.
TEST_F(MailSyncTest, SelfApplicationsCollectSubmissions) {
  const std::string t = context::current_tenant();
  auto first = self_apply(21, "应聘运营", "/r/21_cv1.pdf", 1, "我想应聘运营");
  Json r1 = mr::process_mail_attachment(first, "/r/21_cv1.pdf", t, deps_);
  EXPECT_EQ(r1["key"], "mail:sa:wang@qq.com");
  EXPECT_EQ(r1["submissions"], 1);
  EXPECT_EQ(r1["reason"], "no_job_match");
  auto second = self_apply(22, "应聘运营（更新版）", "/r/22_cv2.pdf", 3);
  EXPECT_EQ(mr::process_mail_attachment(second, "/r/22_cv2.pdf", t, deps_)["submissions"], 2);
  // This file is the mail's own text saved as HTML, not an attached resume. It counts as a third
  // submission, but must not displace a real resume.
  auto body_only = self_apply(23, "补充说明 简历", "/r/23_23_自投正文.html", 5, "补充");
  EXPECT_EQ(
      mr::process_mail_attachment(body_only, "/r/23_23_自投正文.html", t, deps_)["submissions"], 3);

  auto inter = repo::get_interaction("mail:sa:wang@qq.com");
  // The body-only mail of June 5 is newer, yet the path stays on the file of June 3.
  EXPECT_EQ((*inter)["resume_pdf_path"], "store://mail:sa:wang@qq.com/22_cv2.pdf");
  EXPECT_EQ((*inter)["mail_subtype"], "self_apply");
  EXPECT_EQ((*inter)["intended_position"], "新媒体运营");
  Json subs = (*inter)["mail_submissions"];
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0]["uid"], 23);  // newest first
  EXPECT_EQ(subs[2]["uid"], 21);
  // The submission keeps the Date text with its own offset for display, while the interaction's
  // received time is stored in UTC.
  EXPECT_EQ(subs[2]["received_at"], "2026-06-01T10:00:00+08:00");
  EXPECT_EQ(subs[2]["body_text"], "我想应聘运营");
  auto cand = repo::get_candidate("mail:sa:wang@qq.com");
  EXPECT_EQ((*cand)["name"], "小王");
  EXPECT_EQ((*cand)["email"], "wang@qq.com");
  ASSERT_FALSE(inferred_from_.empty());
  // The position is inferred from subject and body joined by a line break, so an intent written in
  // only one of them is still seen.
  EXPECT_EQ(inferred_from_[0], "应聘运营\n我想应聘运营");

  // The same mail again: already filed; a copy now carrying text fills it in.
  EXPECT_EQ(mr::process_mail_attachment(second, "/r/22_cv2.pdf", t, deps_)["reason"],
            "该投递已处理");
  // The UID stays 22, so the mail is recognized as the stored submission and only the empty text
  // is filled in; no fourth entry appears.
  second.body_text = "后补的求职意向";
  Json filled = mr::process_mail_attachment(second, "/r/22_cv2.pdf", t, deps_);
  EXPECT_EQ(filled["status"], "ok");
  EXPECT_EQ(filled["reason"], "回填求职意向");
  // Entry 1 is UID 22, because UID 23 is newer and stands before it.
  EXPECT_EQ((*repo::get_interaction("mail:sa:wang@qq.com"))["mail_submissions"][1]["body_text"],
            "后补的求职意向");

  // A follow-up subject is never an application.
  auto followup = self_apply(24, "回复：面试时间", "/r/24_x.pdf", 6);
  // The mail has an attachment and a known sender, so only the subject "回复：面试时间" can be what stops
  // it. The submission count checked below stays at 3.
  Json r = mr::process_mail_attachment(followup, "/r/24_x.pdf", t, deps_);
  EXPECT_EQ(r["status"], "skipped");
  EXPECT_EQ(r["reason"], "reply_or_followup_not_application");
  EXPECT_EQ((*repo::get_interaction("mail:sa:wang@qq.com"))["mail_submissions"].size(), 3u);
}

// A mail through classification and filing, as the intake hands it over:
// the class decides the subtype; `check` is what the receiving server's
// Authentication-Results said.
mr::ResumeMail classified(long long uid, const std::string& from, const std::string& subject,
                          const std::string& name, const std::string& file,
                          mr::ResumeMail::SenderCheck check) {
  // Starts as a forwarded mail with the candidate's name already set, then replaces the sender.
  // Even a look-alike thus carries a name that matches an existing candidate, which is what the
  // filing has to resist.
  mr::ResumeMail m = forwarded(uid, subject, {file}, name);
  m.from_addr = from;
  m.sender = mr::sender_of_from(m.from_addr);
  const mr::MailClass cls = mr::classify_mail(
      {mr::sender_of_from(from)->domain, true, subject, {"zhipin.com"}, file.substr(file.rfind('/') + 1)});
  m.subtype = mr::mail_class_name(cls);
  // The check is set only for mail classed as the site's own. For a look-alike the kVouched in the
  // case table is dropped here, so a result can't come from a vouched flag on a foreign domain.
  if (cls == mr::MailClass::kBossForward) m.sender_check = check;
  return m;
}

// A look-alike of the site's sender, or a site mail the receiving server
// did not vouch for, never files its file under an existing candidate nor
// changes the candidate's e-mail; the site's own mail still brings the
// site candidate its file.
TEST_F(MailSyncTest, OnlyTheSitesOwnVouchedMailReachesAnExistingCandidate) {
  using Check = mr::ResumeMail::SenderCheck;
  const std::string t = context::current_tenant();
  struct Case {
    const char* name;
    std::string from;
    Check check;
    std::string source;  // of the existing candidate
    bool reaches_existing;
    std::string key_if_not;  // "" : any key other than the existing one
  };
  long long uid = 100;
  // The domains differ only in where "zhipin.com" stands: as the front of a longer domain, as the
  // tail of another name, or as the real parent of "mail.zhipin.com". The first two are filed as
  // self-applications under the full sender address; unvouched site mail goes under its UID.
  for (const Case& c : std::vector<Case>{
           {"look-alike suffix", "BOSS直聘 <notice@zhipin.com.x.example>", Check::kVouched, "boss",
            false, "mail:sa:notice@zhipin.com.x.example"},
           {"look-alike suffix, uploaded candidate", "BOSS直聘 <notice@zhipin.com.attacker.example>",
            Check::kVouched, "upload", false, "mail:sa:notice@zhipin.com.attacker.example"},
           {"look-alike prefix", "BOSS直聘 <notice@evilzhipin.com>", Check::kVouched, "boss", false,
            "mail:sa:notice@evilzhipin.com"},
           {"site, vouched", "BOSS直聘 <notice@mail.zhipin.com>", Check::kVouched, "boss", true, ""},
           {"site, vouched, uploaded candidate", "BOSS直聘 <notice@mail.zhipin.com>",
            Check::kVouched, "upload", true, ""},
           {"site, no receiving server named", "BOSS直聘 <notice@mail.zhipin.com>",
            Check::kNotChecked, "boss", true, ""},
           {"site, unvouched", "BOSS直聘 <notice@mail.zhipin.com>", Check::kUnvouched, "boss", false,
            "mail:u"},
       }) {
    SCOPED_TRACE(c.name);
    ++uid;
    // The UID in the name makes each candidate unique. With a shared name the rule against twins
    // would file the mail apart, and the negative cases would pass for the wrong reason.
    const std::string name = std::string("张") + (uid % 2 ? "甲" : "乙") + std::to_string(uid);
    const std::string existing = c.source + ":" + std::to_string(uid);
    Json cand{{"data_id", existing},
              {"name", name},
              {"source", c.source},
              {"email", "zhangsan@real.example"}};
    repo::upsert_candidate(cand);
    // "greeted" is a status that a filed resume changes, so an unchanged value proves that the
    // mail did not touch this row.
    repo::update_interaction(existing, {{"status", "greeted"}});
    const std::string file = "/r/" + std::to_string(uid) + "_cv.pdf";
    mr::ResumeMail m =
        classified(uid, c.from, name + " | 5年经验应聘销售经理 | 上海 | 20K", name, file, c.check);
    Json r = mr::process_mail_attachment(m, file, t, deps_);
    EXPECT_EQ(r["status"], "ok") << r;
    const Json after = *repo::get_candidate(existing);
    EXPECT_EQ(after["email"], "zhangsan@real.example");
    EXPECT_EQ(after["source"], c.source);
    EXPECT_EQ(after["name"], name);
    const Json inter = *repo::get_interaction(existing);
    if (c.reaches_existing) {
      EXPECT_EQ(r["key"], existing);
      EXPECT_EQ(inter["resume_pdf_path"], "store://" + existing + "/" + std::to_string(uid) + "_cv.pdf");
      EXPECT_EQ(inter["status"], "resume_received");
    } else {
      EXPECT_NE(r["key"], existing);
      const std::string key = r["key"];
      // A bare "mail:u" in the table stands for a key that ends in the case's own UID, so the last
      // case expects "mail:u107".
      const std::string expected =
          c.key_if_not == "mail:u" ? "mail:u" + std::to_string(uid) : c.key_if_not;
      EXPECT_EQ(key, expected);
      EXPECT_TRUE(inter["resume_pdf_path"].is_null() || inter["resume_pdf_path"] == "");
      EXPECT_EQ(inter["status"], "greeted");
      // The filed-apart candidate never carries the site's address.
      if (c.key_if_not == "mail:u") {
        EXPECT_TRUE((*repo::get_candidate(key))["email"].is_null());
      }
    }
  }
}

// The sync's alert counts the site mails filed apart and asks HR to check
// them; the mail's file is kept under its own key, nothing merged.
TEST_F(MailSyncTest, UnvouchedSiteMailsAreCountedInTheAlert) {
  Json cand{{"data_id", "boss:zs1"}, {"name", "张三"}, {"source", "boss"}};
  repo::upsert_candidate(cand);
  // Mail 8 has two files, but the alert must say 2, not 3: it counts mails that were filed apart,
  // not attachments.
  mails_ = {forwarded(7, "张三|应聘运营", {"/r/7_a.pdf"}, "张三"),
            forwarded(8, "李四|应聘运营", {"/r/8_a.pdf", "/r/8_b.pdf"}, "李四")};
  for (auto& m : mails_) m.sender_check = mr::ResumeMail::SenderCheck::kUnvouched;
  counts_ = {2, 0, 2, 2, 0};
  Json a = sync();
  // New files were stored, which alone would give success; the unvouched mails lower the level to
  // warning.
  EXPECT_EQ(a["level"], "warning");
  const std::string message = a["message"];
  EXPECT_NE(message.find("｜2 封站点邮件未通过发件验证，已单独存放，请核对"), std::string::npos)
      << message;
  EXPECT_TRUE(repo::get_interaction("mail:u7"));
  // 李四 has no earlier row to protect, yet the key is still the UID and not "mail:李四", so an
  // unvouched mail can't claim a name for later mails either.
  EXPECT_TRUE(repo::get_interaction("mail:u8"));
  EXPECT_FALSE(repo::get_interaction("boss:zs1"));
}

// On a candidate the mail did not create, the mail fills the job only
// while it is empty and shows a different one on the timeline; a candidate
// the mail itself keyed moves to the newer application's job.
TEST_F(MailSyncTest, AMailFillsOnlyWhatASiteCandidateLacks) {
  const std::string t = context::current_tenant();
  const int64_t sales = repo::upsert_job({{"title", "销售经理"}, {"status", "active"}});
  const int64_t ops = repo::upsert_job({{"title", "跨境运营"}, {"status", "active"}});
  struct Case {
    const char* name;
    std::string key, source;
    Json stored_job_id;  // null: none
    std::string stored_job;
    int64_t expected_job_id;
    bool difference_noted;
  };
  long long uid = 300;
  // Every mail applies for 跨境运营. An empty job is filled, a different one on a site candidate is
  // kept and noted, an equal one causes no note, and the candidate keyed by mail moves from 销售经理
  // to the new job without a note.
  for (const Case& c : std::vector<Case>{
           {"site candidate without a job", "boss:j1", "boss", nullptr, "", ops, false},
           {"site candidate with another job", "boss:j2", "boss", sales, "销售经理", sales, true},
           {"site candidate with the same job", "boss:j3", "boss", ops, "跨境运营", ops, false},
           {"a candidate the mail keyed", "mail:王j4", "mail", sales, "销售经理", ops, false},
       }) {
    SCOPED_TRACE(c.name);
    ++uid;
    // Both prefixes, "mail:" and "boss:", are five characters long, so one substr serves both. For
    // the mail-keyed case the name must equal the rest of the key, or the mail would not lead back
    // to that row.
    const std::string name = c.key.rfind("mail:", 0) == 0 ? c.key.substr(5) : "王" + c.key.substr(5);
    Json cand{{"data_id", c.key}, {"name", name}, {"source", c.source}, {"job", c.stored_job},
              {"job_id", c.stored_job_id}};
    repo::upsert_candidate(cand);
    // The job is kept on the candidate and on the interaction. Both are seeded alike and both are
    // checked afterwards, so the two can't drift apart unnoticed.
    repo::update_interaction(c.key, {{"status", "greeted"},
                                     {"job_id", c.stored_job_id},
                                     {"boss_job_title", c.stored_job.empty() ? Json() : Json(c.stored_job)}});
    Json r = mr::process_mail_attachment(
        forwarded(uid, name + "|3年应聘跨境运营|南京", {"/r/x.pdf"}, name), "/r/x.pdf", t, deps_);
    ASSERT_EQ(r["key"], c.key);
    const Json after = *repo::get_candidate(c.key);
    EXPECT_EQ(after["job_id"], c.expected_job_id);
    EXPECT_EQ(after["source"], c.source);
    EXPECT_EQ((*repo::get_interaction(c.key))["job_id"], c.expected_job_id);
    const auto events = repo::list_events({.data_id = c.key, .event_type = "mail_record_mismatch"});
    ASSERT_EQ(events.size(), c.difference_noted ? 1u : 0u);
    if (c.difference_noted) {
      EXPECT_EQ(events[0]["payload"]["message"],
                "邮件中的岗位/邮箱与记录不同：岗位 销售经理（邮件：跨境运营）");
    }
  }
}

// Which mailed resume is the latest follows the receiving side: UID order
// within one mailbox, else the Date converted to UTC, never later than the
// sync; a forged Date never pins a resume.
TEST_F(MailSyncTest, TheLatestResumeFollowsTheReceivingSideNotTheDateText) {
  const std::string t = context::current_tenant();
  struct Mail {
    long long uid;
    // Compared with UIDs, because UID order means something only within one numbering of a
    // mailbox. 0 stands for no known numbering, and then UIDs are not used.
    unsigned long validity;
    std::string date_iso;
    core::Timestamp date_utc;
    std::optional<core::Timestamp> received = std::nullopt;  // the server's INTERNALDATE
  };
  struct Case {
    const char* why;
    std::string address;
    Mail first, second;
    long long latest_uid;
  };
  const auto at = [](int y, int mo, int d, int h, int mi) { return core::make_timestamp(y, mo, d, h, mi); };
  // The server's times come first: UID 81 received at 02:31 beats UID 82 received at 02:00. If
  // they are equal, the higher UID wins, 102 over 101. Without them the UIDs decide under the same
  // validity, so 32 beats the Date of 2035. With validity 0 the UTC dates decide: 02:30 beats
  // 02:00, although the texts "02:30" and "10:00" sort the other way.
  for (const Case& c : std::vector<Case>{
           {"a forged Date in 2035, then the applicant's own mail", "a1@qq.com",
            {31, 7, "2035-01-01T09:00:00+08:00", at(2035, 1, 1, 1, 0)},
            {32, 7, "2026-06-01T11:00:00+08:00", at(2026, 6, 1, 3, 0)}, 32},
           {"+0800 then +0000, half an hour apart", "a2@qq.com",
            {41, 7, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0)},
            {42, 7, "2026-06-01T02:30:00+00:00", at(2026, 6, 1, 2, 30)}, 42},
           {"the same without a mailbox number: the Date in UTC", "a3@qq.com",
            {51, 0, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0)},
            {52, 0, "2026-06-01T02:30:00+00:00", at(2026, 6, 1, 2, 30)}, 52},
           {"the later mail read first", "a4@qq.com",
            {62, 7, "2026-06-01T02:30:00+00:00", at(2026, 6, 1, 2, 30)},
            {61, 7, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0)}, 62},
           {"the server's times: a forged Date in 2035 first, then the applicant's own",
            "a5@qq.com",
            {71, 7, "2035-01-01T09:00:00+08:00", at(2035, 1, 1, 1, 0), at(2026, 6, 1, 2, 0)},
            {72, 7, "2026-06-01T11:00:00+08:00", at(2026, 6, 1, 3, 0), at(2026, 6, 1, 3, 1)}, 72},
           {"the server's times decide over UIDs (a mail moved in later, received earlier)",
            "a6@qq.com",
            {82, 7, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0), at(2026, 6, 1, 2, 0)},
            {81, 7, "2026-06-01T02:30:00+00:00", at(2026, 6, 1, 2, 30), at(2026, 6, 1, 2, 31)}, 81},
           {"the server's times of one second: the mailbox's numbering", "a8@qq.com",
            {102, 7, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0), at(2026, 6, 1, 2, 0)},
            {101, 7, "2026-06-01T10:30:00+08:00", at(2026, 6, 1, 2, 30), at(2026, 6, 1, 2, 0)}, 102},
           {"a mail stored without the server's time, then one with it", "a7@qq.com",
            {91, 7, "2026-06-01T10:00:00+08:00", at(2026, 6, 1, 2, 0)},
            {92, 7, "2026-06-01T10:30:00+08:00", at(2026, 6, 1, 2, 30), at(2026, 6, 1, 2, 31)}, 92},
       }) {
    SCOPED_TRACE(c.why);
    // Processed strictly in table order, since several cases are about the later mail being read
    // first.
    for (const Mail& mail : {c.first, c.second}) {
      auto m = self_apply(mail.uid, "应聘运营", "/r/" + std::to_string(mail.uid) + "_cv.pdf", 1);
      // One address per case keeps the submissions of the cases in separate candidates.
      m.from_addr = "申请人 <" + c.address + ">";
      m.sender = mr::sender_of_from(m.from_addr);
      m.uid_validity = mail.validity;
      m.date_iso = mail.date_iso;
      m.date_utc = mail.date_utc;
      m.received_utc = mail.received;
      ASSERT_EQ(mr::process_mail_attachment(m, "/r/" + std::to_string(mail.uid) + "_cv.pdf", t,
                                            deps_)["status"],
                "ok");
    }
    const std::string key = "mail:sa:" + c.address;
    const Json inter = *repo::get_interaction(key);
    // The UID is part of the file name, so the stored path shows which mail won.
    EXPECT_EQ(inter["resume_pdf_path"],
              "store://" + key + "/" + std::to_string(c.latest_uid) + "_cv.pdf");
    EXPECT_EQ(inter["mail_submissions"][0]["uid"], c.latest_uid);
    // The library's time is the latest resume's, never ahead of the sync.
    const Mail& latest = c.first.uid == c.latest_uid ? c.first : c.second;
    // For UID 72 this is the server's 03:01, not the Date's 03:00; for UID 32, which has no server
    // time, it is the Date in UTC.
    EXPECT_EQ(inter["resume_received_at"],
              core::to_stored_text(latest.received.value_or(latest.date_utc)));
    // The Date is only shown.
    EXPECT_EQ(inter["mail_submissions"][0]["received_at"], latest.date_iso);
    // Compared as text, which works because the stored form puts the year first and pads each
    // part. The clock must stand after these June 2026 times, or the check above and this one
    // could not both hold.
    EXPECT_LE(json_str(inter, "resume_received_at"), core::to_stored_text(core::now_utc()));
  }
}

TEST_F(MailSyncTest, ScanFailuresBecomeErrorAlerts) {
  deps_.fetch_resumes = []() -> std::pair<std::vector<mr::ResumeMail>, mr::ScanCounts> {
    // A missing mailbox setup gets its own lead-in in the alert, while any other exception, as in
    // the second half, is shown as "Error: " plus its text. Neither escapes the sync.
    throw mr::MailConfigError(mr::kImapNotConfigured);
  };
  Json a = sync();
  EXPECT_EQ(a["level"], "error");
  EXPECT_EQ(a["title"], "邮箱同步失败");
  EXPECT_EQ(a["message"], "IMAP 未配置：IMAP_USER / IMAP_PASSWORD 未配置（.env）");
  deps_.fetch_resumes = []() -> std::pair<std::vector<mr::ResumeMail>, mr::ScanCounts> {
    throw std::runtime_error("connection refused");
  };
  EXPECT_EQ(sync()["message"], "Error: connection refused");
}

TEST_F(MailSyncTest, TwoSyncsOfOneCompanyRunOneAfterTheOther) {
  mails_ = {forwarded(1, "张三|3年应聘运营|南京", {"/r/1_a.pdf"}, "张三")};
  counts_ = {1, 0, 1, 1, 0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> fetches{0}, inside{0}, most{0};
  // A copy taken before the replacement; calling deps_.fetch_resumes from inside the new lambda
  // would call the lambda itself.
  auto plain = deps_.fetch_resumes;
  deps_.fetch_resumes = [&] {
    const int now = ++inside;
    // Records the highest number of syncs seen inside the scan at once; 1 at the end means they
    // never overlapped there.
    most = std::max(most.load(), now);
    // Only the first scan blocks. The second must run straight through once it gets its turn, or
    // joining it could hang.
    if (++fetches == 1) released.wait();  // the first sync holds its scan
    --inside;
    return plain();
  };
  LogCapture logs;
  const std::string tenant = context::current_tenant();
  Json first, second;
  std::thread a([&] { first = mr::run_mail_sync(tenant, "aaaaaaaaaaaa", std::nullopt, deps_); });
  ASSERT_TRUE(wait_until([&] { return fetches.load() == 1; }));
  std::thread b([&] { second = mr::run_mail_sync(tenant, "bbbbbbbbbbbb", std::nullopt, deps_); });
  // The result is kept and asserted only after both joins. A fatal assertion here would leave the
  // test with the first scan still blocked and two threads unjoined, which ends the whole program.
  const bool waiting = wait_until([&] { return logs.has("task bbbbbbbbbbbb: waiting"); });
  EXPECT_EQ(fetches.load(), 1);  // the second has not scanned
  release.set_value();
  a.join();
  b.join();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(json_str(first["data"], "message").rfind("新增 1 份简历，", 0), 0u) << first;
  EXPECT_EQ(second["data"]["level"], "warning");
  // The second sync finds the file the first one stored, which shows that it scanned and filed
  // after the first had finished.
  EXPECT_EQ(second["data"]["message"], "没有新简历（1 封已存在）" + counts_text(1, 1, 0, 0));
}

// An exception while storing one file is caught and counted; the sync still ends with an alert, at
// level error and with a message that lists new, skipped, failed and queued.
TEST_F(MailSyncTest, FailingAttachmentCountsAsError) {
  deps_.store_file = [](const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("disk full");
  };
  mails_ = {forwarded(1, "张三|应聘运营", {"/r/1_a.pdf"}, "张三")};
  counts_ = {1, 0, 1, 1, 0};
  Json a = sync();
  EXPECT_EQ(a["level"], "error");
  EXPECT_EQ(a["title"], "邮箱同步完成（含错误）");
  EXPECT_EQ(a["message"], "新增 0 / 跳过 0 / 失败 1 / 入队画像 0（0s）" + counts_text(1, 1, 0, 0));
}

// Mails the scan could not read (refused now or before, or left for the
// next sync) are no noise and no attachment error: the alert counts them
// apart.
TEST_F(MailSyncTest, MailsNotReadAreCountedApart) {
  // The three unread mails split into 超限 2, which is refused 1 plus refused_before 1, and 稍后重试 1,
  // which is unread. They stay in the scanned total of 3 but not among the ignored ones.
  counts_ = {0, 0, 3, 3, 0};
  counts_.refused = 1;
  counts_.refused_before = 1;
  counts_.unread = 1;
  Json a = sync();
  EXPECT_EQ(a["level"], "warning");
  EXPECT_EQ(a["message"], "新增 0 份简历，0 个已入队画像（0s）" + counts_text(3, 0, 0, 0) +
                              "，未读取 3 封（超限 2 / 稍后重试 1）");
}

class MailReplyTest : public MailSyncTest {
 protected:
  void SetUp() override {
    MailSyncTest::SetUp();
    Json cand{
        {"data_id", "c1"}, {"name", "张三"}, {"email", " ZhangSan@QQ.com "}, {"source", "mail"}};
    repo::upsert_candidate(cand);
    repo::update_interaction("c1", {{"invite_sent_at", "2026-06-18 02:00:00.000000"}});
    // The booking reads this event: the message_id ties a reply to the invitation, time_text is
    // the time that gets booked, and location and contact_name end up in the interview row.
    repo::write_event({.event_type = "interview_invite_email",
                       .data_id = "c1",
                       .payload = {{"time_text", "7月1日(周三) 09:00"},
                                   {"message_id", "<inv-1@corp.cn>"},
                                   {"location", "南京市鼓楼区"},
                                   {"contact_name", "李经理"}}});
    at_cn(2026, 6, 20, 12, 0);
  }
  // By default the reply answers the seeded invitation. The UID also makes the Message-ID, so two
  // replies with the same UID count as the same mail.
  mr::CandidateReply reply(long long uid, int day, const std::string& body,
                           const std::string& in_reply_to = "<inv-1@corp.cn>") {
    mr::CandidateReply r;
    r.data_id = "c1";
    r.from_email = "zhangsan@qq.com";
    r.body = body;
    r.date = core::make_timestamp(2026, 6, day, 3, 0);
    r.message_id = "<r" + std::to_string(uid) + "@qq.com>";
    r.in_reply_to = in_reply_to;
    r.uid = uid;
    return r;
  }
};

TEST_F(MailReplyTest, CapturesNewRepliesOnceAndBooksAnAcceptance) {
  // The application came before the invitation and names none.
  replies_ = {reply(1, 10, "我投递了简历", ""), reply(2, 19, "好的，我准时到")};
  // Of the two replies only the one of June 19 counts. The other is dated June 10, before the
  // invitation of June 18, and has no In-Reply-To that could tie it to the invitation.
  EXPECT_EQ(mr::capture_mail_replies(context::current_tenant(), "t", deps_), 1);
  EXPECT_EQ(known_, (std::map<std::string, std::string>{{"zhangsan@qq.com", "c1"}}));
  auto msgs = repo::list_candidate_messages("c1");
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["role"], "candidate");
  EXPECT_EQ(msgs[0]["text"], "好的，我准时到");
  EXPECT_EQ(msgs[0]["msg_hash"], "7ecb7e90d5223fb37ec403e3fee69242");  // MD5 of the Message-ID
  auto inter = repo::get_interaction("c1");
  // The reply's own date, not the time of the scan.
  EXPECT_EQ((*inter)["last_reply_at"], "2026-06-19 03:00:00.000000");

  ASSERT_EQ(chats_.size(), 1u);
  // The first message quotes the proposed time for the model, the second is the candidate's text
  // unchanged. The model judges the intent only; the time booked comes from the invitation.
  EXPECT_NE(chats_[0][0]["content"].get<std::string>().find("「7月1日(周三) 09:00」"),
            std::string::npos);
  EXPECT_EQ(chats_[0][1]["content"], "好的，我准时到");
  auto iv = repo::get_interview_by_round("c1", 1);
  ASSERT_TRUE(iv);
  EXPECT_EQ((*iv)["location"], "南京市鼓楼区");
  EXPECT_EQ((*iv)["interviewer"], "李经理");
  EXPECT_EQ((*iv)["invitation_channel"], "email");
  EXPECT_EQ((*iv)["invitation_status"], "sent");
  EXPECT_EQ((*iv)["status"], "scheduled");
  EXPECT_NE(json_str(*iv, "scheduled_at").find("2026-07-01"), std::string::npos);
  auto booked = repo::list_events({.data_id = "c1", .event_type = "interview_auto_booked"});
  ASSERT_EQ(booked.size(), 1u);
  // The booked time is the local wall time of the invitation, written without an offset.
  EXPECT_EQ(booked[0]["payload"], (Json{{"source", "email_confirm"},
                                        {"scheduled_at", "2026-07-01T09:00:00"},
                                        {"proposed", "7月1日(周三) 09:00"}}));

  // The same reply again: nothing new, no second booking attempt.
  EXPECT_EQ(mr::capture_mail_replies(context::current_tenant(), "t", deps_), 0);
  // The known message is dropped before the model is asked, so repeated scans cost no further chat
  // calls.
  EXPECT_EQ(chats_.size(), 1u);
}

// An address on the site's own domain (written by older forwarded
// resumes) is nobody's: the reply scan does not look for its mail.
TEST_F(MailReplyTest, AStoredAddressOnTheSitesDomainIsNoCandidatesAddress) {
  struct Case {
    const char* email;
    bool known;
  };
  int n = 0;
  // The domain itself and its subdomains are left out, whatever the case of the letters. A name
  // that merely starts or ends with the same text belongs to someone else and stays in the address
  // book.
  for (const Case& c : {Case{"notice@mail.zhipin.com", false}, Case{"NOTICE@zhipin.com", false},
                        Case{"notice@zhipin.com.attacker.example", true},
                        Case{"someone@evilzhipin.com", true}}) {
    SCOPED_TRACE(c.email);
    const std::string id = "site" + std::to_string(++n);
    Json cand{{"data_id", id}, {"name", "站点" + std::to_string(n)}, {"email", c.email},
              {"source", "boss"}};
    repo::upsert_candidate(cand);
    repo::update_interaction(id, {{"invite_sent_at", "2026-06-18 02:00:00.000000"}});
    replies_.clear();
    mr::capture_mail_replies(context::current_tenant(), "t", deps_);
    EXPECT_EQ(known_.count(core::lower(c.email)), c.known ? 1u : 0u);
    // The real candidate must remain in the book in each round, so an address left out is not
    // explained by an empty book.
    EXPECT_EQ(known_.count("zhangsan@qq.com"), 1u);
    storage::remove(domains::hr::candidates_table(), storage::Where().eq("data_id", id));
  }
}

// A reply scan that fails is said in the alert, which is then no success.
TEST_F(MailReplyTest, AFailedReplyScanIsInTheAlert) {
  // The resume part succeeds, so that the failure of the reply scan is the only thing that can
  // lower the level.
  mails_ = {forwarded(1, "张三|应聘运营", {"/r/1_a.pdf"}, "张三")};
  counts_ = {1, 0, 1, 1, 0};
  deps_.fetch_replies =
      [](const std::map<std::string, std::string>&) -> std::vector<mr::CandidateReply> {
    throw std::runtime_error("connection reset");
  };
  Json a = sync();
  EXPECT_EQ(a["level"], "warning");
  EXPECT_EQ(a["title"], "邮箱同步完成");
  const std::string message = a["message"];
  // The failure stands between the resume summary and the scan counts; the check below makes sure
  // that the summary still leads the message.
  EXPECT_NE(message.find("；回信扫描失败（Error: connection reset）｜邮件：扫描"), std::string::npos)
      << message;
  EXPECT_EQ(message.rfind("新增 1 份简历，", 0), 0u) << message;
}

TEST_F(MailReplyTest, BookingTrustsOnlyRepliesToOurInvitationOrAuthenticatedSenders) {
  struct Case {
    std::string in_reply_to, references;
    bool authenticated;
    bool booked;
  };
  // One tie is enough: the invitation's id in In-Reply-To, the same id anywhere in References, or
  // an authenticated sender. The first case has none, as it answers some other mail.
  const Case cases[] = {
      {"<other@corp.cn>", "", false, false},
      {"", "<x@a> <inv-1@corp.cn>", false, true},
      {"", "", true, true},
      {"<inv-1@corp.cn>", "", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A booked interview blocks the next booking, so the row made by the previous case has to go
    // first.
    storage::remove(domains::hr::interview_record_table(), storage::Where().eq("data_id", "c1"));
    chats_.clear();
    auto r = reply(100 + n++, 19, "可以");
    r.in_reply_to = c.in_reply_to;
    r.references = c.references;
    r.sender_authenticated = c.authenticated;
    EXPECT_EQ(mr::try_auto_book(context::current_tenant(), r, deps_), c.booked) << c.in_reply_to;
    // An untrusted reply is turned away before its text reaches the model.
    EXPECT_EQ(chats_.size(), c.booked ? 1u : 0u);
  }
}

TEST_F(MailReplyTest, NoBookingWithoutClearAcceptanceOrWithAnInterview) {
  chat_answer_ = R"({"intent": "reschedule"})";
  EXPECT_FALSE(mr::try_auto_book(context::current_tenant(), reply(1, 19, "能改到周五吗"), deps_));
  // An answer that can't be parsed counts as no acceptance and does not throw.
  chat_answer_ = "not json";
  EXPECT_FALSE(mr::try_auto_book(context::current_tenant(), reply(2, 19, "谢谢"), deps_));
  EXPECT_FALSE(repo::get_interview_by_round("c1", 1));
  chat_answer_ = R"({"intent": "accept"})";
  chats_.clear();
  repo::create_interview("c1", {{"round", 1}});
  EXPECT_FALSE(mr::try_auto_book(context::current_tenant(), reply(3, 19, "可以"), deps_));
  // An interview for round 1 already exists, so the attempt ends before the model is asked, even
  // though its answer would have been an acceptance.
  EXPECT_TRUE(chats_.empty());
}

// The text has no year, so it is chosen from now. On July 2 the date of July 1 is one day past and
// stays in 2026; on July 10 it is taken as 2027. The weekday in brackets plays no part, since July
// 1, 2027 is a Thursday. An impossible date such as February 30 gives no result.
TEST(MailSyncTime, ProposedTimes) {
  auto at = [](int y, int mo, int d) { return core::make_timestamp(y, mo, d, 12, 0); };
  struct Case {
    std::string text;
    core::Timestamp now;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"7月1日(周三) 09:00", at(2026, 6, 20), "2026-07-01T09:00:00"},
      {"7月1日(周三) 09:00", at(2026, 7, 10), "2027-07-01T09:00:00"},
      {"7月1日(周三) 09:00", at(2026, 7, 2), "2026-07-01T09:00:00"},
      {"2月30日 09:00", at(2026, 1, 1), std::nullopt},
      {"下周三上午", at(2026, 1, 1), std::nullopt},
      // The time follows its date on the same line.
      {"7月1日(周三)\n09:00", at(2026, 6, 20), std::nullopt},
      {"7月1日 待定\n8月2日 10:30", at(2026, 6, 20), "2026-08-02T10:30:00"},
      {"7月1日 8月2日 10:30", at(2026, 6, 20), "2026-07-01T10:30:00"},
  };
  for (const auto& c : cases) {
    auto t = mr::parse_proposed_time(c.text, c.now);
    EXPECT_EQ(t ? std::optional<std::string>(core::to_iso(*t)) : std::nullopt, c.expected)
        << c.text;
  }
}

}  // namespace
}  // namespace korvana::testing
