// Mail past the parser's bounds: refused on its raw bytes before any parser
// sees it, or by the parser's own limits in the reader program; the program
// stays up and its memory hardly moves. Through a real mailbox, a refused
// mail is counted, remembered and not fetched again, and the mail server
// keeps it unread.
#include <gtest/gtest.h>
#include <utf8.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/reader_process.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/mail/imap_client.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "tests/domains/mail/mail_fixture.hpp"
#include "tests/support/linear_cost.hpp"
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
  EXPECT_EQ(mr::leaf_payload(m.leaves[1]), "%PDF-1");
  EXPECT_EQ(m.leaves[2].filename, "cv.docx");
  EXPECT_EQ(m.leaves[0].charset, "utf-8");
}

// The reader's work is linear in the mail, whatever its shape: at 4 MB no
// shape costs the reader (its own CPU time) more than three times plain
// text of the same size. Parsed as one tree, nested parts were read again
// at every level and every header field parsed by the reader too: 40
// levels cost some twelve times the plain text, a text holding its
// boundary within its lines or a To: field of many addresses fourteen.
TEST(MailMimeBounds, NoShapeCostsTheReaderMuchMoreThanPlainTextOfItsSize) {
  const size_t n = size_t{4} << 20;
  auto fill = [&](std::string_view unit) {
    std::string s;
    s.reserve(n + unit.size());
    while (s.size() < n) s += unit;
    return s;
  };
  const std::string head = "From: a@qq.com\r\nSubject: x\r\nMIME-Version: 1.0\r\n";
  std::string nested = head;
  for (int i = 0; i < 40; ++i)
    nested += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
              std::to_string(i) + "\r\n";
  nested += "Content-Type: text/plain\r\n\r\n" + fill("filler text\r\n");
  for (int i = 39; i >= 0; --i) nested += "\r\n--b" + std::to_string(i) + "--\r\n";
  std::string parts = head + "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n";
  for (int i = 0; i < 4900; ++i)
    parts += "--XX\r\nContent-Type: text/plain\r\n\r\n" + std::string(n / 4900, 'f') + "\r\n";
  parts += "--XX--\r\n";
  struct Shape {
    const char* name;
    std::string raw;
    size_t leaves;
  };
  const Shape shapes[] = {
      {"many short lines", head + "Content-Type: text/plain\r\n\r\n" + fill("filler text\r\n"), 1},
      {"one long line", head + "Content-Type: text/plain\r\n\r\n" + fill("filler text "), 1},
      {"base64",
       head + "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           fill(std::string(76, 'Q') + "\r\n"),
       1},
      {"quoted-printable",
       head + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
           fill("filler=20text=\r\n"),
       1},
      {"4,900 parts", parts, 4900},
      {"40 levels of nesting", nested, 1},
      {"its boundary within lines",
       head + "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
              "Content-Type: text/plain\r\n\r\n" +
           fill("a --XX\r\n") + "\r\n--XX--\r\n",
       1},
      {"a To: field of many addresses",
       "From: a@qq.com\r\nTo: " + fill("a@b.cn, ") + "\r\nSubject: x\r\n\r\nbody\r\n", 1},
      {"many header lines", head + fill("X-Filler: filler text\r\n") + "\r\nbody\r\n", 1},
  };
  // The reader's CPU time (a child reaped by the read), the least of two.
  auto reader_cpu = [](const Shape& s) {
    auto seconds = [](const rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    double least = 1e9;
    for (int i = 0; i < 2; ++i) {
      rusage before{}, after{};
      ::getrusage(RUSAGE_CHILDREN, &before);
      const mr::ParsedMail m = mr::parse_mail(s.raw);
      ::getrusage(RUSAGE_CHILDREN, &after);
      EXPECT_EQ(m.leaves.size(), s.leaves) << s.name;
      least = std::min(least, seconds(after) - seconds(before));
    }
    return least;
  };
  const double plain = reader_cpu(shapes[0]);
  for (const Shape& s : shapes) {
    const double cpu = reader_cpu(s);
    std::printf("[mime reader] %-30s %zu bytes: %.3f s of CPU (plain text %.3f s)\n", s.name,
                s.raw.size(), cpu, plain);
    EXPECT_LT(cpu, 3 * plain + 0.05) << s.name;
  }
}

// The body reader over hostile bodies, each one linear in the body's
// length (8n costs under 16 times n), within memory a few times the body:
// HTML of many tags, "<" never closed, long runs of blanks, and a plain
// part of blanks that falls back to the HTML.
TEST(MailBodyText, HostileBodiesAreReadInLinearTime) {
  struct Case {
    std::string name;
    std::string plain_unit, html_unit;
    size_t n;
    std::string expected_start;
  };
  const Case cases[] = {
      {"400,000-tag HTML", "", "<b>简</b>", 10000, " 简 "},
      // A "<" before another "<" opens no tag and is text; the tag "<a..."
      // is never closed, so all past it is markup.
      {"\"<\" never closed", "", "<<<<a", 100000, "<<<"},
      {"tags after \"<\"", "", "<<x>y", 100000, "< y< y"},
      {"blank plain part, HTML of blanks", " \t\u3000", "<p>  \u3000</p>", 10000, " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto mail_of = [&](size_t k) {
      mr::ParsedMail m;
      if (!c.plain_unit.empty())
        m.leaves.push_back({.content_type = "text/plain",
                            .charset = "utf-8",
                            .payload = repeat_text(c.plain_unit, c.n * k)});
      m.leaves.push_back({.content_type = "text/html",
                          .charset = "utf-8",
                          .payload = repeat_text(c.html_unit, c.n * k)});
      return m;
    };
    const mr::ParsedMail one = mail_of(1), eight = mail_of(8);
    std::string body;
    PeakMemory peak;
    EXPECT_TRUE(costs_linearly([&](size_t k) { body = mr::body_text_of(k == 1 ? one : eight); }));
    EXPECT_EQ(body.substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_LT(peak.growth(), 8 * mr::leaf_payload_size(eight.leaves.back()) + (16u << 20));
  }
}

// An HTML body's text is its text, whatever markup comes before it: an
// inline picture's data, a style block longer than the text kept, a script,
// a comment, and a tag, entity or character cut between two pieces of the
// read. Each keeps the letter's opening and turns no markup into text.
TEST(MailBodyText, MarkupBeforeTheLetterNeverTakesItsPlace) {
  const std::string opening = "您好，我是张三，想应聘贵公司的运营岗位。";
  const std::string letter = "<p>" + opening + "</p>\r\n" +
                             repeat_text("<p>我有三年店铺运营经验。</p>\r\n", 100);
  // A comment that fills the read up to `n` bytes before its first piece ends.
  const auto filler_to = [](size_t before_end) {
    return "<!--" + std::string(mr::kMailBodyPieceBytes - before_end - 7, 'x') + "-->";
  };
  struct Case {
    std::string name;
    std::string html;
  };
  const Case cases[] = {
      {"an inline picture of 80 KB",
       "<html><body><img src=\"data:image/png;base64," + std::string(80000, 'Q') + "\"><br>" +
           letter},
      // Markup of any size before the letter is read over, a piece at a time.
      {"an inline picture of 5 MB",
       "<html><body><img src=\"data:image/png;base64," + std::string(5 << 20, 'Q') + "\"><br>" + letter},
      {"90 KB of style", "<html><head><style>" + repeat_text(".c{color:red}\r\n", 6000) +
                             "</style></head><body>" + letter},
      {"a head with a title and meta",
       "<HTML><HEAD><TITLE>cv</TITLE><meta charset=\"utf-8\"></HEAD><BODY>" + letter},
      {"a head never closed", "<html><head><title>cv</title><p>" + opening + "</p>"},
      {"a script holding tags", "<script>if (a<b && c>d) document.write(\"<p>x</p>\")</script>" +
                                    letter},
      {"a comment holding tags", "<!-- <p>old</p> -- > -->" + letter},
      {"a tag cut between two pieces", filler_to(6) + "<p class=\"lead > x\">" + opening},
      {"an entity cut between two pieces",
       filler_to(10) + "您好&#65292;我是张三，想应聘贵公司的运营岗位。"},
      {"a character cut between two pieces", filler_to(1) + opening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mr::ParsedMail m;
    m.leaves.emplace_back();
    m.leaves.back().content_type = "text/html";
    m.leaves.back().charset = "utf-8";
    m.leaves.back().payload = c.html;
    const std::string text = mr::body_text_of(m, 64 << 10);
    EXPECT_EQ(std::string(core::trim_unicode(text)).rfind(opening, 0), 0u) << text.substr(0, 200);
    EXPECT_EQ(text.find_first_of("<>=\"{"), std::string::npos) << text.substr(0, 200);
    EXPECT_TRUE(utf8::is_valid(text.begin(), text.end()));
  }
}

// A cut at the bound never splits a character nor makes another of its
// bytes: a plain part cut inside a UTF-8 or a GB18030 sequence keeps what
// came before it, and HTML's text is cut between characters.
TEST(MailBodyText, ACutNeverSplitsACharacter) {
  struct Case {
    std::string name, type, charset, payload;
    size_t most;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF-8 plain, cut after one byte of three", "text/plain", "utf-8", "ab张三", 3, "ab"},
      {"UTF-8 plain, cut after two bytes of three", "text/plain", "utf-8", "ab张三", 4, "ab"},
      {"GB18030 plain, cut after three bytes of four", "text/plain", "gb18030",
       "ab\x81\x30\x81\x30", 5, "ab"},
      {"HTML text cut inside a character", "text/html", "utf-8", "<p>ab张三</p>", 4, " ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mr::ParsedMail m;
    m.leaves.emplace_back();
    m.leaves.back().content_type = c.type;
    m.leaves.back().charset = c.charset;
    m.leaves.back().payload = c.payload;
    EXPECT_EQ(mr::body_text_of(m, c.most, 4 << 20), c.expected);
  }
}

class MailRefusalTest : public MailboxTest {};

TEST_F(MailRefusalTest, ARefusedMailIsCountedRememberedAndNotFetchedAgain) {
  deliver(nested_resume_mail(10000));
  deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "x", {{"cv.pdf", "%PDF-ok"}}));

  auto [mails, counts] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts.refused, 1);
  EXPECT_EQ(counts.ignored, 0);  // not read is no noise
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachments.size(), 1u);
  fs::path folder = fs::path(mails[0].attachments[0]).parent_path();
  // Remembered under the mailbox generation's folder by UID (the first one).
  EXPECT_TRUE(fs::exists(folder / ".refused" / std::to_string(mails[0].uid - 1)));

  auto [again, counts_again] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts_again.refused, 0);  // not fetched, not parsed
  EXPECT_EQ(counts_again.refused_before, 1);
  EXPECT_EQ(counts_again.ignored, 0);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(counts_again.scanned, 2);

  // Nothing was written to the mail server: both stay unread.
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;
}

// A reader killed from outside (an operator, the OOM killer) says nothing
// of the mail: it is left for the next sync, which reads it; only a mail
// whose read fails three times is remembered as refused.
TEST_F(MailRefusalTest, AReaderKilledFromOutsideLeavesTheMailForTheNextSync) {
  TempDir scripts;
  const fs::path killed = scripts.path() / "killed";
  std::ofstream(killed) << "#!/bin/sh\nkill -KILL $$\n";
  fs::permissions(killed, fs::perms::owner_all);
  struct ReaderReset {
    ~ReaderReset() { core::set_reader_program_for_tests(""); }
  } reset;
  deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "x", {{"cv.pdf", "%PDF-ok"}}));

  core::set_reader_program_for_tests(killed);
  auto [none, counts] = mr::fetch_resumes_classified();
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(counts.unread, 1);
  EXPECT_EQ(counts.refused, 0);
  EXPECT_EQ(counts.ignored, 0);
  core::set_reader_program_for_tests("");
  auto [read, counts_read] = mr::fetch_resumes_classified();
  ASSERT_EQ(read.size(), 1u);  // nothing lost
  EXPECT_EQ(counts_read.unread, 0);

  // A second mail whose reader is always killed: two more tries, then it
  // is remembered and no longer fetched.
  deliver(raw_mail("韩梅梅 <hmm@qq.com>", "简历", "x", {{"cv2.pdf", "%PDF-ok"}}));
  core::set_reader_program_for_tests(killed);
  std::vector<std::pair<int, int>> unread_refused;
  for (int round = 0; round < 4; ++round) {
    auto [mails, c] = mr::fetch_resumes_classified();
    EXPECT_TRUE(mails.empty());
    EXPECT_EQ(c.ignored, 0);
    unread_refused.emplace_back(c.unread, c.refused + c.refused_before);
  }
  // The first mail's count started again when it was read.
  EXPECT_EQ(unread_refused,
            (std::vector<std::pair<int, int>>{{2, 0}, {2, 0}, {0, 2}, {0, 2}}));
}

// Only what a mail costs refuses it after three failed reads: a reader
// killed from outside (the OOM killer) counts, a busy machine (no reader
// free; as a wall clock passed with little CPU is marked busy by the
// reader) never does, however often, and the mail is read once a reader
// is free.
TEST_F(MailRefusalTest, ABusyMachineNeverCountsTowardsRefusingAMail) {
  TempDir scripts;
  const fs::path killed = scripts.path() / "killed";
  std::ofstream(killed) << "#!/bin/sh\nkill -KILL $$\n";
  fs::permissions(killed, fs::perms::owner_all);
  struct ReaderReset {
    ~ReaderReset() { core::set_reader_program_for_tests(""); }
  } reset;
  struct Row {
    const char* name;
    bool busy;  // else the reader is killed from outside
    // Per sync: unread, refused by it (a refused mail is not fetched again).
    std::vector<std::pair<int, int>> unread_refused;
    size_t read_after;  // mails read by a sync with a free, working reader
  };
  const Row rows[] = {
      {"killed from outside", false, {{1, 0}, {1, 0}, {0, 1}, {0, 0}}, 0},
      // The mail above stays refused, not fetched again.
      {"no reader free", true, {{1, 0}, {1, 0}, {1, 0}, {1, 0}}, 1},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string name = "cv" + std::to_string(n++) + ".pdf";
    deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "x", {{name, "%PDF-ok"}}));
    std::vector<std::pair<int, int>> unread_refused;
    for (int round = 0; round < 4; ++round) {
      std::optional<context::TenantScope> other;
      std::optional<core::ReaderSlot> held;
      if (r.busy) {
        env().set("READER_CHILDREN", "1");
        env().set("READER_SLOT_WAIT_MS", "0");
        other.emplace("another-company");
        held.emplace("mail");
        other.reset();
      } else {
        core::set_reader_program_for_tests(killed);
      }
      auto [mails, c] = mr::fetch_resumes_classified();
      held.reset();
      env().unset("READER_CHILDREN");
      env().unset("READER_SLOT_WAIT_MS");
      core::set_reader_program_for_tests("");
      EXPECT_TRUE(mails.empty());
      EXPECT_EQ(c.ignored, 0);
      unread_refused.emplace_back(c.unread, c.refused);
    }
    EXPECT_EQ(unread_refused, r.unread_refused);
    auto [mails, c] = mr::fetch_resumes_classified();
    EXPECT_EQ(mails.size(), r.read_after);
    EXPECT_EQ(c.refused_before, 1);
  }
}

// A mail larger than the bound is refused on the size the server states:
// never fetched (the program's memory does not see it), counted with the
// refusals, remembered, and left unread on the server. One at the bound
// is read.
TEST_F(MailRefusalTest, AMailOverTheSizeBoundIsRefusedBeforeItIsFetched) {
  struct Reset {
    ~Reset() { mr::set_mail_max_message_bytes_for_tests(0); }
  } reset;
  const std::string big =
      raw_mail("李雷 <lilei@qq.com>", "简历", "x", {{"cv.pdf", "%PDF-" + std::string(6 << 20, 'a')}});
  const std::string small =
      raw_mail("韩梅梅 <hmm@qq.com>", "简历", "x", {{"cv2.pdf", "%PDF-ok"}});
  deliver(big);
  deliver(small);
  mr::set_mail_max_message_bytes_for_tests(static_cast<long long>(big.size()) / 2);
  PeakMemory peak;
  auto [mails, counts] = mr::fetch_resumes_classified();
  EXPECT_LT(peak.growth(), size_t{4} << 20);  // the 8 MB mail was never fetched
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].attachments.size(), 1u);
  EXPECT_EQ(counts.refused, 1);
  EXPECT_EQ(counts.ignored, 0);
  auto [again, counts_again] = mr::fetch_resumes_classified();
  EXPECT_EQ(counts_again.refused, 0);
  EXPECT_EQ(counts_again.refused_before, 1);
  for (const auto& name : imap_->seen_flags_of_inbox(kUser))
    EXPECT_EQ(name.find(":2,S"), std::string::npos) << name;

  // The same mail again under a bound it fits: read.
  deliver(big);
  mr::set_mail_max_message_bytes_for_tests(2 * static_cast<long long>(big.size()));
  auto [read, counts_read] = mr::fetch_resumes_classified();
  EXPECT_EQ(read.size(), 2u);
  EXPECT_EQ(counts_read.refused, 0);
  EXPECT_EQ(counts_read.refused_before, 1);
}

// A self-application without a file is told by its greeting within the
// 4,000 characters kept with the mail: a body of a megabyte is not read
// whole at every sync, and a greeting past the kept text does not count.
TEST_F(MailRefusalTest, ASelfApplicationIsToldByItsKeptOpening) {
  std::string filler;
  while (filler.size() < (1u << 20)) filler += "我有三年店铺运营经验。";
  deliver(raw_mail("张三 <zhangsan@qq.com>", "简历", "您好，我是张三，想应聘贵公司的运营岗位。" + filler));
  deliver(raw_mail("李四 <lisi@qq.com>", "简历",
                   filler.substr(0, 33 * 500) + "您好，我是李四，想应聘贵公司的运营岗位。"));
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].subtype, "self_apply");
  EXPECT_NE(mails[0].from_addr.find("zhangsan@qq.com"), std::string::npos);
  EXPECT_EQ(counts.self_apply, 1);
  EXPECT_EQ(counts.ignored, 1);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two resume parts of one name and one name of 300 characters: each part
// gets its own file (the second by its position), the long name is cut to
// 60 characters keeping its extension, and a later scan finds the same
// files without rewriting them.
TEST_F(MailRefusalTest, SameAndOverLongAttachmentNamesEachGetTheirFile) {
  const std::string long_name = std::string(300, 'b') + ".pdf";
  deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "x",
                   {{"resume.pdf", "%PDF-first"}, {"resume.pdf", "%PDF-second"},
                    {long_name, "%PDF-long"}}));
  auto [mails, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(mails.size(), 1u);
  const std::string uid = std::to_string(mails[0].uid);
  ASSERT_EQ(mails[0].attachments.size(), 3u);
  const fs::path first = mails[0].attachments[0], second = mails[0].attachments[1],
                 third = mails[0].attachments[2];
  EXPECT_EQ(first.filename(), uid + "_resume.pdf");
  EXPECT_EQ(second.filename(), uid + "_resume_2.pdf");
  EXPECT_EQ(third.filename(), uid + "_" + std::string(50, 'b') + ".pdf");
  EXPECT_EQ(file_bytes(first), "%PDF-first");
  EXPECT_EQ(file_bytes(second), "%PDF-second");
  EXPECT_EQ(file_bytes(third), "%PDF-long");

  // A file of that name already there is taken as saved: never rewritten.
  std::ofstream(first, std::ios::binary | std::ios::trunc) << "kept";
  auto [again, counts_again] = mr::fetch_resumes_classified();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attachments, mails[0].attachments);
  EXPECT_EQ(file_bytes(first), "kept");
}

// A mail near the bound (nine tenths of it, one PDF attached) costs the
// program about one bound while it is read, in the intake and in the
// reply pass alike: its bytes are freed once the reader has them, and the
// reader's answer goes to a file, the PDF copied from there to its own
// file (it was three bounds: the bytes, the answer and its frames).
TEST_F(MailRefusalTest, AMailNearTheBoundCostsTheProgramAboutOneBound) {
  struct Reset {
    ~Reset() { mr::set_mail_max_message_bytes_for_tests(0); }
  } reset;
  // MAIL_NEAR_BOUND_TEST_MB runs it at another bound (the real one: 100).
  const size_t bound = static_cast<size_t>(korvana::env::get_int("MAIL_NEAR_BOUND_TEST_MB", 16)) << 20;
  std::string pdf = "%PDF-1.4\n";
  for (uint32_t x = 7; pdf.size() < bound * 9 / 10 * 3 / 4; x = x * 1664525u + 1013904223u)
    pdf += static_cast<char>(x >> 24);
  const std::string raw = raw_mail("李雷 <lilei@qq.com>", "简历", "您好", {{"cv.pdf", pdf}});
  ASSERT_GT(raw.size(), bound * 85 / 100);
  ASSERT_LT(raw.size(), bound);
  mr::set_mail_max_message_bytes_for_tests(static_cast<long long>(bound));
  // What any sync costs once (its connections, the libraries' first use)
  // is paid first, on a small mail.
  deliver(raw_mail("李雷 <lilei@qq.com>", "简历", "您好", {{"cv0.pdf", "%PDF-1.4"}}));
  EXPECT_EQ(mr::fetch_resumes_classified().first.size(), 1u);
  EXPECT_EQ(mr::fetch_candidate_replies({{"lilei@qq.com", "d-1"}}).size(), 1u);
  // A Subject of short encoded words, folded over as many lines as the
  // mail may hold: only the field's start is kept and decoded (it was
  // eleven bounds: every line, word match and word's bytes held at once;
  // now 1.2 to 1.35 bounds measured at a 16 MiB bound: the header
  // block's bytes in pass 1, then the mail's).
  std::string worded = raw_mail("李雷 <lilei@qq.com>", "简历", "您好");
  {
    const size_t at = worded.find("Subject: ") + 9;
    const size_t end = worded.find("\r\n", at);
    std::string subject = "=?UTF-8?B?566A5Y6G?=";
    while (subject.size() < bound * 8 / 10) subject += "\r\n =?UTF-8?B?566A5Y6G?=";
    worded.replace(at, end - at, subject);
  }
  struct Shape {
    const char* name;
    std::string raw;
    std::string body;  // the reply's stored text
    std::string attachment;  // the one file kept; "" when none
    double most;             // bounds the program may grow by
    bool intake = true;      // read by the intake too (else the replies only)
    bool replies = true;     // read by the reply pass too (else the intake only)
    std::string opening = "";  // a self-application's: how its kept text starts
    // The folder it is delivered to and read from: one of its own measures
    // that mail alone, not the inbox's others read again.
    std::string folder = "INBOX";
  };
  // A reply of plain text near the bound: the stored message keeps its
  // start, and only that much of the body is read (1.85 bounds when the
  // body was decoded whole; 1.0 to 1.26 measured now, the mail's own bytes and
  // the reader's answer).
  std::string long_reply = "可以，周三见。\r\n";
  while (long_reply.size() < bound * 6 / 10) long_reply += std::string(76, 'x') + "\r\n";
  // A self-application whose body (plain text, or HTML) fills nine
  // tenths of the bound: its kept text and its body document come from
  // the start of the text part, never the body read whole (read whole for
  // the body document and again for the kept text, it was 4.5 to 5 bounds
  // at a 16 MiB bound: the body, its decoded text and the document's
  // copies held at once; 1.03 to 1.15 measured now, 0.91 at 100 MiB).
  const std::string opening = "您好，我是张三，想应聘贵公司的运营岗位。";
  const auto self_application = [&](bool html, const std::string& markup_first = "") {
    std::string body =
        html ? "<html><body>" + markup_first + "<p>" + opening + "</p>\r\n" : opening + "\r\n";
    const std::string line =
        html ? "<p>我有三年店铺运营经验。</p>\r\n" : "我有三年店铺运营经验。\r\n";
    while (body.size() < bound * 9 / 10 * 3 / 4 - line.size()) body += line;
    std::string m = raw_mail("张三 <zhangsan@qq.com>", "简历", body);
    if (html) {
      const std::string plain = "Content-Type: text/plain;", rich = "Content-Type: text/html;";
      m.replace(m.find(plain), plain.size(), rich);
    }
    return m;
  };
  const Shape shapes[] = {
      {"a PDF of nine tenths", raw, "您好", pdf, 1.2},
      {"a Subject of encoded words", worded, "您好", "", 1.6},
      {"a reply of plain text", raw_mail("李雷 <lilei@qq.com>", "回复：面试邀请", long_reply),
       "", "", 1.5, false},
      {"90%-of-bound text/plain body", self_application(false), "", "", 1.3, true, false, opening,
       "Plain"},
      {"90%-of-bound text/html body", self_application(true), "", "", 1.3, true, false, opening,
       "Html"},
      {"90%-of-bound text/html body behind an inline picture of 80 KB",
       self_application(true, "<img src=\"data:image/png;base64," + std::string(80000, 'Q') +
                                  "\"><br>"),
       "", "", 1.3, true, false, opening, "HtmlPicture"},
      {"90%-of-bound text/html body behind 90 KB of style",
       self_application(true, "<style>" + repeat_text(".c{color:red}\r\n", 6000) + "</style>"),
       "", "", 1.3, true, false, opening, "HtmlStyle"},
  };
  size_t delivered = 1;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    ASSERT_LT(shape.raw.size(), bound);
    deliver(shape.raw, "Mon, 1 Jun 2026 10:00:00 +0800", shape.folder);
    if (shape.replies) ++delivered;
    struct Pass {
      const char* name;
      std::function<void()> read;
    };
    const Pass passes[] = {
        {"intake",
         [&] {
           env().set("IMAP_FOLDER", shape.folder);
           auto [mails, counts] = mr::fetch_resumes_classified();
           env().unset("IMAP_FOLDER");
           EXPECT_EQ(counts.refused, 0);
           EXPECT_EQ(counts.unread, 0);
           ASSERT_FALSE(mails.empty());
           if (!shape.attachment.empty()) {
             ASSERT_EQ(mails.back().attachments.size(), 1u);
             EXPECT_EQ(fs::file_size(mails.back().attachments[0]), shape.attachment.size());
           }
           if (!shape.opening.empty()) {
             // Its 4,000 characters are kept, and its body document (what HR
             // reads) holds the start of the body, not all of it.
             EXPECT_EQ(mails.back().subtype, "self_apply");
             EXPECT_EQ(mails.back().body_text.rfind(shape.opening, 0), 0u);
             EXPECT_EQ(core::utf8_length(mails.back().body_text), 4000u);
             ASSERT_EQ(mails.back().attachments.size(), 1u);
             const auto document = fs::file_size(mails.back().attachments[0]);
             std::ifstream in(mails.back().attachments[0], std::ios::binary);
             const std::string html{std::istreambuf_iterator<char>(in), {}};
             EXPECT_NE(html.find(shape.opening), std::string::npos);
             EXPECT_EQ(html.find("color:red"), std::string::npos);
             EXPECT_EQ(html.find("QQQQ"), std::string::npos);
             EXPECT_GT(document, size_t{32} << 10);
             EXPECT_LT(document, size_t{256} << 10);
           }
         }},
        {"replies",
         [&] {
           auto replies = mr::fetch_candidate_replies({{"lilei@qq.com", "d-1"}});
           ASSERT_EQ(replies.size(), delivered);
           if (!shape.body.empty()) {
             EXPECT_EQ(replies.back().body, shape.body);
           } else {
             EXPECT_EQ(core::utf8_length(replies.back().body), 8000u);
             EXPECT_EQ(replies.back().body.rfind("可以，周三见。", 0), 0u);
           }
         }},
    };
    for (const Pass& p : passes) {
      SCOPED_TRACE(p.name);
      if (!shape.intake && std::string_view(p.name) == "intake") continue;
      if (!shape.replies && std::string_view(p.name) == "replies") continue;
      ::malloc_trim(0);  // what earlier work freed is touched afresh
      PeakMemory peak;
      p.read();
      const double bounds = static_cast<double>(peak.growth()) / static_cast<double>(bound);
      std::printf("[mail bound] %s, %s, a mail of %.2f bounds: peak +%.2f bounds\n", p.name,
                  shape.name, static_cast<double>(shape.raw.size()) / static_cast<double>(bound),
                  bounds);
      EXPECT_LT(bounds, shape.most);
    }
  }
}

// Whole messages are fetched in chunks bounded by the fetch budget (by the
// sizes pass 1 read), and each chunk is parsed and its files saved before
// the next is fetched: ten mails of 3 MB under a 1 MB budget cost the
// program about one mail at a time, not the ten together.
TEST_F(MailRefusalTest, WholeMessagesAreFetchedWithinTheByteBudget) {
  env().set("MAIL_FETCH_BUDGET_MB", "1");
  const int mails = 10;
  const size_t size = size_t{3} << 20;
  for (int i = 0; i < mails; ++i)
    deliver(raw_mail("李雷" + std::to_string(i) + " <l" + std::to_string(i) + "@qq.com>", "简历",
                     "x",
                     {{"cv" + std::to_string(i) + ".pdf",
                       "%PDF-" + std::string(size, static_cast<char>('a' + i))}}));
  PeakMemory peak;
  auto [got, counts] = mr::fetch_resumes_classified();
  ASSERT_EQ(got.size(), static_cast<size_t>(mails));
  for (const auto& m : got) EXPECT_EQ(m.attachments.size(), 1u);
  // Ten mails held at once would be over 40 MB (base64 makes 4 MB of each).
  EXPECT_LT(peak.growth(), size_t{24} << 20);
}

}  // namespace
}  // namespace korvana::testing
