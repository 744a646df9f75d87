// Mail past the parser's bounds: refused on its raw bytes before any parser
// sees it, or by the parser's own limits in the reader program; the program
// stays up and its memory hardly moves. Through a real mailbox, a refused
// mail is counted, remembered and not fetched again, and the mail server
// keeps it unread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "src/domains/hr/mail/imap_client.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "tests/domains/mail/mail_fixture.hpp"
#include "tests/support/peak_memory.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;
namespace mr = domains::hr::mail;

// `depth` nested multipart levels around one text part, `extra` more text
// parts at the top level.
std::string nested_resume_mail(int depth, int extra = 0) {
  std::string m =
      "From: =?UTF-8?B?5Yqg5a6a?= <anyone@qq.com>\r\nSubject: =?UTF-8?B?566A5Y6G?=\r\n"
      "Date: Mon, 1 Jun 2026 10:00:00 +0800\r\nMIME-Version: 1.0\r\n";
  for (int i = 0; i < depth; ++i) {
    m += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n";
    if (i == 0)
      for (int k = 0; k < extra; ++k) m += "--b0\r\nContent-Type: text/plain\r\n\r\npart\r\n";
    m += "--b" + std::to_string(i) + "\r\n";
  }
  m += "Content-Type: text/plain; charset=utf-8\r\n\r\ninnermost\r\n";
  for (int i = depth - 1; i >= 0; --i) m += "--b" + std::to_string(i) + "--\r\n";
  return m;
}

TEST(MailMimeBounds, NestingAndPartsAreRefusedOrParsed) {
  struct Case {
    std::string name, raw;
    std::string refusal;  // "" when it parses
    size_t leaves;
  };
  const Case cases[] = {
      {"10,000 levels", nested_resume_mail(10000), "MIME parts nested deeper than 40 levels", 0},
      {"41 levels", nested_resume_mail(41), "MIME parts nested deeper than 40 levels", 0},
      {"40 levels", nested_resume_mail(40), "", 1},
      {"5,001 parts", nested_resume_mail(1, 5000), "more than 5000 MIME parts", 0},
      {"200 parts", nested_resume_mail(1, 199), "", 200},
  };
  for (const auto& c : cases) {
    PeakMemory peak;
    try {
      mr::ParsedMail m = mr::parse_mail(c.raw);
      EXPECT_EQ(c.refusal, "") << c.name;
      EXPECT_EQ(m.leaves.size(), c.leaves) << c.name;
      EXPECT_EQ(mr::decode_header_text(m.header("Subject")), "简历") << c.name;
    } catch (const mr::MailRefused& e) {
      EXPECT_EQ(std::string(e.what()), c.refusal) << c.name;
    }
    // The raw message is held a few times over; never a parse tree of it.
    EXPECT_LT(static_cast<long>(peak.growth() / 1024), 16 * 1024 + 4 * static_cast<long>(c.raw.size() / 1024))
        << c.name;
  }
}

TEST(MailMimeBounds, LeavesKeepTheirNamesAndPayloads) {
  std::string raw = raw_mail("a <a@qq.com>", "简历", "正文",
                             {{"=?UTF-8?B?5byg5LiJLnBkZg==?=", "%PDF-1"}, {"cv.docx", "PK"}});
  mr::ParsedMail m = mr::parse_mail(raw);
  ASSERT_EQ(m.leaves.size(), 3u);
  EXPECT_EQ(mr::body_text_of(m), "正文");
  EXPECT_EQ(m.leaves[1].filename, "张三.pdf");
  EXPECT_EQ(m.leaves[1].payload, "%PDF-1");
  EXPECT_EQ(m.leaves[2].filename, "cv.docx");
  EXPECT_EQ(m.leaves[0].charset, "utf-8");
}

class MailRefusalTest : public MailboxTest {};

TEST_F(MailRefusalTest, ARefusedMailIsCountedRememberedAndNotFetchedAgain) {
  deliver(nested_resume_mail(10000));
  deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "x", {{"cv.pdf", "%PDF-ok"}}));

  auto [mails, counts] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts.refused, 1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachments.size(), 1u);
  fs::path folder = fs::path(mails[0].attachments[0]).parent_path();
  // Remembered under the mailbox generation's folder by UID (the first one).
  EXPECT_TRUE(fs::exists(folder / ".refused" / std::to_string(mails[0].uid - 1)));

  auto [again, counts_again] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts_again.refused, 0);  // not fetched, not parsed
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(counts_again.scanned, 2);

  // Nothing was written to the mail server: both stay unread.
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;
}

}  // namespace
}  // namespace korvana::testing
