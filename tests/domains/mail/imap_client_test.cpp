#include "src/domains/hr/mail/imap_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "src/context/tenant.hpp"
#include "src/paths/paths.hpp"
#include "tests/domains/mail/mail_fixture.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace mr = domains::hr::mail;

const std::string kLongApplication =
    "您好，我是李雷，今年刚毕业于南京大学市场营销专业。我在校期间负责过学生会的新媒体运营，"
    "熟悉小红书和抖音的内容策划，也在跨境电商公司实习过三个月。看到贵司正在招聘运营岗位，"
    "非常希望能加入，期待您的回复。作品集链接：https://example.cn/works 谢谢！";

class ImapIntakeTest : public MailboxTest {};

TEST_F(ImapIntakeTest, ClassifiesSavesAndCounts) {
  // 1: site forward with a PDF whose name is RFC 2047 GBK.
  deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "张三|3年|应聘运营|南京|8-12K", "见附件",
                   {{"=?gb2312?B?1cXI/bzywPo=?=.pdf", "%PDF-zs"}}));
  // 2: site sender without a resume attachment.
  deliver(raw_mail("BOSS直聘 <notice@mail.zhipin.com>", "每周报告", "x", {{"a.png", "png"}}));
  // 3: company billing mail, dropped in pass 1.
  deliver(raw_mail("billing@vendor.cn", "Your invoice 简历", "x", {{"i.pdf", "%PDF-inv"}}));
  // 4: personal webmail, name and full-width comma, PDF.
  deliver(raw_mail("王五 <wangwu@qq.com>", "王五，想来贵司", "你好", {{"cv.pdf", "%PDF-ww"}}));
  // 5: personal webmail, resume keyword, long application body, no attachment.
  deliver(raw_mail("李雷 <lilei@163.com>", "求职简历", kLongApplication));
  // 6: personal webmail, resume keyword, short body.
  deliver(raw_mail("x <short@163.com>", "简历", "您好，我想应聘运营岗位，谢谢。"));
  // 7: personal webmail, ideographs without keyword or separator, PDF.
  deliver(raw_mail("y <y@qq.com>", "周末见面聊聊", "x", {{"plan.pdf", "%PDF-plan"}}));
  // Before the since-date: never found.
  deliver(raw_mail("old <old@qq.com>", "简历", "x", {{"o.pdf", "%PDF-old"}}),
          "Mon, 6 Apr 2026 10:00:00 +0800");

  auto [mails, counts] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts.to_json().dump(),
            R"({"boss_forward":1,"self_apply":2,"total":7,"scanned":7,"ignored":4,)"
            R"("attachments_skipped":0})");
  ASSERT_EQ(mails.size(), 3u);

  EXPECT_EQ(mails[0].subtype, "boss_forward");
  EXPECT_EQ(mails[0].candidate_name, "张三");
  EXPECT_EQ(mails[0].date_iso, "2026-06-01T10:00:00+08:00");
  EXPECT_EQ(mails[0].body_text, "");
  ASSERT_EQ(mails[0].attachments.size(), 1u);
  fs::path zs = mails[0].attachments[0];
  EXPECT_EQ(zs.filename().string(), std::to_string(mails[0].uid) + "_张三简历.pdf");
  EXPECT_EQ(read_file(zs), "%PDF-zs");
  // Mailbox and UIDVALIDITY name the folder; the tenant's resume folder holds it.
  EXPECT_EQ(zs.parent_path().filename().string().rfind("hr_corp.cn_INBOX_", 0), 0u);
  EXPECT_EQ(zs.parent_path().parent_path(), paths::resume_dir());

  EXPECT_EQ(mails[1].subtype, "self_apply");
  EXPECT_EQ(mails[1].candidate_name, "王五");
  EXPECT_EQ(mails[1].from_addr, "王五 <wangwu@qq.com>");
  EXPECT_EQ(mails[1].body_text, "你好");

  EXPECT_EQ(mails[2].subtype, "self_apply");
  EXPECT_EQ(mails[2].candidate_name, std::nullopt);
  ASSERT_EQ(mails[2].attachments.size(), 1u);
  fs::path doc = mails[2].attachments[0];
  EXPECT_EQ(doc.filename().string(),
            std::to_string(mails[2].uid) + "_" + std::to_string(mails[2].uid) + "_自投正文.html");
  EXPECT_NE(read_file(doc).find("<a href=\"https://example.cn/works\" target=\"_blank\" "
                                "rel=\"noopener\">"),
            std::string::npos);

  // The ignored mail's PDF stays saved.
  bool plan_saved = false;
  for (const auto& e : fs::directory_iterator(zs.parent_path()))
    plan_saved |= e.path().filename().string().find("_plan.pdf") != std::string::npos;
  EXPECT_TRUE(plan_saved);

  // A second scan gives the same mails and paths and rewrites nothing.
  auto before = fs::last_write_time(zs);
  auto again = mr::fetch_new_resumes();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[0].attachments, mails[0].attachments);
  EXPECT_EQ(again[2].attachments, mails[2].attachments);
  EXPECT_EQ(fs::last_write_time(zs), before);

  // Read flags untouched.
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;
}

// Each mail carries the time the mail server received it (its
// INTERNALDATE), whatever Date its sender wrote.
TEST_F(ImapIntakeTest, EachMailCarriesTheServersReceivingTimeNotItsDate) {
  deliver(raw_mail("申请人 <a1@qq.com>", "应聘运营", "x", {{"a.pdf", "%PDF-a"}},
                   "Mon, 1 Jan 2035 09:00:00 +0800"),
          "Mon, 1 Jun 2026 10:00:00 +0800");
  deliver(raw_mail("申请人 <a1@qq.com>", "应聘运营", "x", {{"b.pdf", "%PDF-b"}},
                   "Mon, 1 Jun 2026 11:00:00 +0800"),
          "Mon, 1 Jun 2026 03:30:00 +0000");
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(core::to_stored_text(mails[0].date_utc), "2035-01-01 01:00:00.000000");
  ASSERT_TRUE(mails[0].received_utc);
  EXPECT_EQ(core::to_stored_text(*mails[0].received_utc), "2026-06-01 02:00:00.000000");
  ASSERT_TRUE(mails[1].received_utc);
  EXPECT_EQ(core::to_stored_text(*mails[1].received_utc), "2026-06-01 03:30:00.000000");
}

// A file of that name already there is taken as saved: neither rewritten
// nor read again (it is the only de-duplication of the intake).
TEST_F(ImapIntakeTest, ExistingFileOfTheSameNameIsKeptAndSharedFolderKeepsTenants) {
  TempDir shared;
  env().set("RESUME_SAVE_DIR", shared.path().string());
  deliver(raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|应聘运营", "x", {{"r.pdf", "%PDF-new"}}));
  auto first = mr::fetch_new_resumes();
  ASSERT_EQ(first.size(), 1u);
  fs::path p = first[0].attachments[0];
  EXPECT_EQ(p.parent_path().parent_path(), shared.path() / context::current_tenant());
  write_file(p, "other bytes");
  auto second = mr::fetch_new_resumes();
  EXPECT_EQ(second[0].attachments[0], p.string());
  EXPECT_EQ(read_file(p), "other bytes");
}

// Resume files past MAIL_MAX_ATTACHMENTS are not written, and are counted.
TEST_F(ImapIntakeTest, AttachmentsPastTheBoundAreSkippedAndCounted) {
  env().set("MAIL_MAX_ATTACHMENTS", "2");
  std::vector<RawAttachment> files;
  for (int i = 1; i <= 5; ++i)
    files.push_back({"r" + std::to_string(i) + ".pdf", "%PDF-" + std::to_string(i)});
  files.push_back({"photo.png", "png"});  // no resume file: neither written nor counted
  deliver(raw_mail("BOSS直聘 <n@mail.zhipin.com>", "张三|应聘运营", "x", files));
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 1u);
  ASSERT_EQ(mails[0].attachments.size(), 2u);
  EXPECT_EQ(fs::path(mails[0].attachments[1]).filename().string(),
            std::to_string(mails[0].uid) + "_r2.pdf");
  EXPECT_EQ(mails[0].attachments_skipped, 3);
  EXPECT_EQ(counts.attachments_skipped, 3);
  size_t on_disk = 0;
  for (const auto& e : fs::directory_iterator(fs::path(mails[0].attachments[0]).parent_path()))
    on_disk += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(on_disk, 2u);
}

TEST_F(ImapIntakeTest, ScanLimitKeepsTheNewestAndMarkSeenFlags) {
  env().set("MAIL_SCAN_LIMIT", "2");
  for (const char* n : {"甲一", "乙二", "丙三"})
    deliver(
        raw_mail("b <n@mail.zhipin.com>", std::string(n) + "|应聘运营", "x", {{"r.pdf", "%PDF"}}));
  auto [mails, counts] = mr::fetch_resumes_classified(/*mark_seen=*/true);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.scanned, 2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].candidate_name, "乙二");
  EXPECT_EQ(mails[1].candidate_name, "丙三");
  int seen = 0;
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    seen += name.find(":2,S") != std::string::npos ? 1 : 0;
  EXPECT_EQ(seen, 2);
}

TEST_F(ImapIntakeTest, NotConfiguredIsItsOwnError) {
  struct Case {
    const char* user;
    const char* password;
  };
  for (const Case& c : {Case{"", "x"}, Case{"hr@corp.cn", ""}, Case{"hr@corp.cn", "<授权码>"}}) {
    env().set("IMAP_USER", c.user);
    env().set("IMAP_PASSWORD", c.password);
    try {
      mr::fetch_resumes_classified();
      ADD_FAILURE() << "no error for " << c.user << "/" << c.password;
    } catch (const mr::MailConfigError& e) {
      EXPECT_STREQ(e.what(), "IMAP_USER / IMAP_PASSWORD 未配置（.env）");
    }
    try {
      mr::fetch_candidate_replies({});
      ADD_FAILURE() << "no error";
    } catch (const mr::MailConfigError& e) {
      EXPECT_STREQ(e.what(), "IMAP_USER / IMAP_PASSWORD 未配置");
    }
  }
}

TEST_F(ImapIntakeTest, OnTheServerTheMissingMailboxPointsAtTheCompanysSettings) {
  env().set("DEPLOY_MODE", "remote");  // the environment's mailbox is no company's
  try {
    mr::fetch_resumes_classified();
    ADD_FAILURE() << "no error";
  } catch (const mr::MailConfigError& e) {
    EXPECT_STREQ(e.what(), mr::kImapNotConfiguredCompany);
    EXPECT_EQ(std::string(e.what()).find(".env"), std::string::npos);
  }
}

TEST_F(ImapIntakeTest, WrongPasswordIsNotAConfigError) {
  env().set("IMAP_PASSWORD", "wrong");
  EXPECT_THROW(
      {
        try {
          mr::fetch_resumes_classified();
        } catch (const mr::MailConfigError&) {
          FAIL() << "login failure reported as configuration";
        } catch (const std::exception& e) {
          // What the sync shows: the error's kind and what to do about it.
          EXPECT_EQ(mr::describe_mail_error(e),
                    std::string("authentication_error: ") + mr::kImapLoginRefused);
          throw;
        }
      },
      std::exception);
  // An empty map never connects.
  EXPECT_TRUE(mr::fetch_candidate_replies({}).empty());
}

TEST_F(ImapIntakeTest, RepliesOfKnownSenders) {
  deliver(raw_mail("张三 <ZhangSan@qq.com>", "回复：面试邀请",
                   "好的，我准时到\n\n------------------ 原始邮件 ------------------\n发件人: HR\n"
                   "7月1日(周三) 09:00",
                   {}, "Mon, 1 Jun 2026 10:00:00 +0800",
                   "Message-ID: <r1@qq.com>\r\nIn-Reply-To: <inv1@corp.cn>\r\n"
                   "References: <inv0@corp.cn> <inv1@corp.cn>\r\n"
                   "Authentication-Results: mx.corp.cn; dkim=pass header.d=qq.com\r\n"));
  deliver(raw_mail("stranger <s@qq.com>", "hi", "x"));
  auto replies = mr::fetch_candidate_replies({{"zhangsan@qq.com", "mail:sa:zhangsan@qq.com"}});
  ASSERT_EQ(replies.size(), 1u);
  const auto& r = replies[0];
  EXPECT_EQ(r.data_id, "mail:sa:zhangsan@qq.com");
  EXPECT_EQ(r.from_email, "zhangsan@qq.com");
  EXPECT_EQ(r.subject, "回复：面试邀请");
  EXPECT_EQ(r.body, "好的，我准时到");
  EXPECT_EQ(core::to_stored_text(r.date), "2026-06-01 02:00:00.000000");
  EXPECT_EQ(r.message_id, "<r1@qq.com>");
  EXPECT_EQ(r.in_reply_to, "<inv1@corp.cn>");
  EXPECT_EQ(r.references, "<inv0@corp.cn> <inv1@corp.cn>");
  EXPECT_FALSE(r.sender_authenticated);  // no receiving server named yet
  EXPECT_GT(r.uid, 0);
  env().set("IMAP_AUTHSERV_ID", "mx.corp.cn");
  EXPECT_TRUE(mr::fetch_candidate_replies({{"zhangsan@qq.com", "x"}}).at(0).sender_authenticated);
}

TEST_F(ImapIntakeTest, ASendersOwnAuthenticationHeaderVouchesForNothing) {
  env().set("IMAP_AUTHSERV_ID", "mx.corp.cn");
  struct Case {
    const char* name;
    std::string headers;
    bool authenticated;
  };
  const Case cases[] = {
      {"the sender's own header",
       "Authentication-Results: mx.qq.com; dmarc=pass header.from=qq.com\r\n", false},
      // The receiving server's header is on top; one written below it by the
      // sender does not count.
      {"a pass below the receiving server's fail",
       "Authentication-Results: mx.corp.cn; dmarc=fail header.from=qq.com\r\n"
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=qq.com\r\n",
       false},
      {"the receiving server's pass for another domain",
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=evil.example\r\n", false},
      {"the receiving server's pass naming no domain",
       "Authentication-Results: mx.corp.cn; dmarc=pass\r\n", false},
      {"the receiving server's pass",
       "Authentication-Results: mx.corp.cn; dmarc=pass header.from=qq.com\r\n", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "cand" + std::to_string(n++) + "@qq.com";
    deliver(raw_mail("候选人 <" + from + ">", "回复：面试邀请", "可以", {},
                     "Mon, 1 Jun 2026 10:00:00 +0800", c.headers));
    auto replies = mr::fetch_candidate_replies({{from, "d"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].sender_authenticated, c.authenticated);
  }
}

}  // namespace
}  // namespace korvana::testing
