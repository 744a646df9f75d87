/*
 * Pins down how hiring mail is read, by running the readers for subjects, senders, authentication
 * results, dates, MIME parts and IMAP lines on literal input. Most tests are tables: a loop feeds
 * one row at a time to a reader and compares the result with the row's expected value, where
 * nullopt, false or an empty string stands for "nothing read". The rows are independent, so their
 * order carries no meaning, though neighbours often differ in one detail that flips the result.
 * The closing test checks cost instead of results, and it changes process-wide regex settings that
 * it must put back.
 */
#include "src/domains/hr/mail/rules.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "src/domains/hr/mail/sync.hpp"
#include "src/mail_transport/imap_lines.hpp"
#include "tests/support/linear_cost.hpp"

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;

// The name is either the leading piece of the subject, ended by a half-width or full-width bar, a
// comma or a blank, or it is taken out of a fixed phrase around it. An underscore belongs to the
// name. A subject about a post with nobody named in it gives no name.
TEST(MailRules, CandidateNameFromSubject) {
  struct Case {
    const char* subject;
    // Compared as an optional, so a reader that returned an empty string where nullopt is expected
    // would fail the row.
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"张三|3年|应聘跨境电商运营|南京|8-12K", "张三"},
      {"  Li_Lei ｜ 应聘 Java", "Li_Lei"},
      {"【BOSS直聘】牛人王小明的简历", "王小明"},
      {"李四给您发来了简历", "李四"},
      {"新消息：候选人赵六", "赵六"},
      {"来自孙七的附件简历", "孙七"},
      {"周八，应聘运营", "周八"},
      {"周八 应聘运营", "周八"},
      {"运营岗位投递", std::nullopt},
      {"Invoice #123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mr::extract_candidate_name(c.subject), c.name) << c.subject;
}

// The rows show which signal wins. A site domain with an attachment is a forward whatever the
// subject says, and without an attachment it is ignored even if the subject reads like an
// application. For other domains an invoice word beats a resume word; otherwise the subject or the
// attachment's name can make it a self-application. The two personal-mailbox rows differ only in
// the comma after the name: with it the mail counts, without it the mail is ignored.
TEST(MailRules, Classification) {
  const std::vector<std::string> markers = {"zhipin.com"};
  struct Case {
    const char* domain;
    bool attachment;
    const char* subject;
    const char* files;
    mr::MailClass expected;
  };
  const Case cases[] = {
      {"mail.zhipin.com", true, "whatever", "1_a.pdf", mr::MailClass::kBossForward},
      {"mail.zhipin.com", false, "张三|应聘运营", "", mr::MailClass::kIgnored},
      {"company.cn", true, "Your invoice 简历", "1_a.pdf", mr::MailClass::kIgnored},
      {"company.cn", true, "应聘运营", "1_a.pdf", mr::MailClass::kSelfApply},
      {"company.cn", true, "hello", "1_张三简历.pdf", mr::MailClass::kSelfApply},
      {"qq.com", true, "王五，想来贵司", "1_a.pdf", mr::MailClass::kSelfApply},
      {"qq.com", true, "王五想来贵司", "1_a.pdf", mr::MailClass::kIgnored},
      {"company.cn", true, "hello", "1_a.pdf", mr::MailClass::kIgnored},
  };
  for (const auto& c : cases) {
    // The braces fill the input by position. Subject and file names are both text, so swapping
    // them would still compile and only change results.
    EXPECT_EQ(mr::classify_mail({c.domain, c.attachment, c.subject, markers, c.files}), c.expected)
        << c.domain << " " << c.subject;
  }
}

// The site's domain is the marker itself or a subdomain of it; a domain
// that merely contains the marker's text is somebody else's, and a marker
// without a dot matches nothing.
TEST(MailRules, ASiteMarkerMatchesWholeDomainLabelsOnly) {
  // One matching marker in the list is enough, wherever it stands. A marker that begins or ends
  // with a dot matches nothing, just like one with no dot inside.
  struct Case {
    const char* domain;
    std::vector<std::string> markers;
    bool site;
  };
  const Case cases[] = {
      {"zhipin.com", {"zhipin.com"}, true},
      {"mail.zhipin.com", {"zhipin.com"}, true},
      {"a.b.zhipin.com", {"boss.cn", "zhipin.com"}, true},
      {"zhipin.com.attacker.example", {"zhipin.com"}, false},
      {"zhipin.com.x.example", {"zhipin.com"}, false},
      {"evilzhipin.com", {"zhipin.com"}, false},
      {"mail-zhipin.com", {"zhipin.com"}, false},
      {"zhipin.co", {"zhipin.com"}, false},
      {"", {"zhipin.com"}, false},
      {"mail.zhipin.com", {"zhipin"}, false},
      {"anything.com", {"com"}, false},
      {"mail.zhipin.com", {".zhipin.com"}, false},
      {"mail.zhipin.com", {"zhipin.com."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " / " + core::join(c.markers, ","));
    EXPECT_EQ(mr::domain_has_site_marker(c.domain, c.markers), c.site);
    // Classification follows the same rule: a look-alike with a resume
    // subject is at most a self-application, never the site's forward.
    EXPECT_EQ(mr::classify_mail({c.domain, true, "张三|应聘运营", c.markers, "1_a.pdf"}),
              c.site ? mr::MailClass::kBossForward : mr::MailClass::kSelfApply);
  }
  // The rejected markers come back in the order they were given, so a caller can name them; the
  // usable ones are left out.
  EXPECT_EQ(mr::unusable_site_markers({"zhipin.com", "zhipin", "com", ".x.cn", "boss.cn"}),
            (std::vector<std::string>{"zhipin", "com", ".x.cn"}));
}

TEST(MailRules, HeaderPrefilterAndPatterns) {
  // A receipt word refuses the mail although the subject also has a resume word and the sender's
  // domain is a personal one, so the refusal has to be tested before the two reasons to accept.
  EXPECT_FALSE(mr::header_prefilter_accepts("你的收据 简历", "qq.com"));
  EXPECT_TRUE(mr::header_prefilter_accepts("应聘运营", "company.cn"));
  // The same subject is accepted from a personal mail domain and refused from a company's. The
  // prefilter is thus looser than classification, which can still ignore mail from a personal
  // domain.
  EXPECT_TRUE(mr::header_prefilter_accepts("hi", "163.com"));
  EXPECT_FALSE(mr::header_prefilter_accepts("hi", "company.cn"));
  // The short English word counts only as a whole word: one more letter behind it and the subject
  // no longer matches.
  EXPECT_TRUE(mr::matches_resume_subject("My CV attached"));
  EXPECT_FALSE(mr::matches_resume_subject("CVS receipt"));
  // The applying phrase stands on the second line, so the match must not stop at the first line
  // break.
  EXPECT_TRUE(mr::matches_body_apply("您好，\n我是一名应届生，想应聘贵司运营岗位"));
  EXPECT_FALSE(mr::matches_body_apply("明天开会"));
  // Personal domains are compared whole. A subdomain of one is not personal, unlike site markers,
  // where subdomains do match.
  EXPECT_FALSE(mr::is_personal_mail_domain("mail.qq.com"));
  // Markers are split at commas, trimmed and lowercased, and a blank entry is dropped instead of
  // becoming an empty marker.
  EXPECT_EQ(mr::parse_site_markers(" Zhipin.com, ,boss.cn "),
            (std::vector<std::string>{"zhipin.com", "boss.cn"}));
}

// The sender is the one mailbox of the one From field, read by the RFC
// 5322 grammar: never a comment's, a quoted string's, a display name's or
// an encoded word's address. Nothing for no From, two From fields, several
// mailboxes or a group.
TEST(MailRules, TheSenderIsTheOneAddressOfTheOneFrom) {
  struct Case {
    const char* why;
    // An empty vector means the mail has no From field at all; a vector holding one empty string
    // means the field is there without a value. Both must give no sender.
    std::vector<std::string> from_fields;  // raw values, in order
    std::optional<std::string> address;
    // Defaults to empty, so rows without a display name leave it out. Text in a comment never
    // becomes the display name, which is why the rows with a trailing comment expect it empty.
    std::string display_name = "";
  };
  // Decodes to something that looks like a complete mailbox. The grammar has to be applied to the
  // raw field and the encoded word decoded afterwards; the other way round, the decoded angle
  // brackets would take part in the parse.
  const std::string forged_word = "=?UTF-8?B?5p6X5LiZIDxsaW5iaW5nQHFxLmNvbT4=?=";  // 林丙 <linbing@qq.com>
  for (const Case& c : std::vector<Case>{
           {"quoted name", {"\"张三\" <ZS@QQ.com>"}, "zs@qq.com", "张三"},
           {"bare address", {"zs@qq.com"}, "zs@qq.com"},
           {"raw UTF-8 name", {"张三 <zs@Mail.QQ.com>"}, "zs@mail.qq.com", "张三"},
           {"encoded name", {"=?UTF-8?B?5p6X5LiZ?= <LinBing@qq.com>"}, "linbing@qq.com", "林丙"},
           {"phrase with a dot", {"John Q. Public <jqp@x.example>"}, "jqp@x.example", "John Q. Public"},
           {"comma inside quotes", {"\"Lin, Bing\" <linbing@qq.com>"}, "linbing@qq.com", "Lin, Bing"},
           {"comment after the address", {"linbing@qq.com (林丙)"}, "linbing@qq.com"},
           {"folded with comments", {"林丙 (a (nested) comment)\t<linbing @ qq.com> (x)"},
            "linbing@qq.com", "林丙"},
           {"dot-atom local part", {"lin.bing@qq.com"}, "lin.bing@qq.com"},
           {"quoted local part", {"\"linbing@qq.com\"@evil.example"}, "\"linbing@qq.com\"@evil.example"},
           {"domain literal", {"a@[192.0.2.1]"}, "a@[192.0.2.1]"},
           {"empty list elements", {", linbing@qq.com ,"}, "linbing@qq.com"},
           {"the address in a comment", {"attacker@evil.example (林丙 <linbing@qq.com>)"},
            "attacker@evil.example"},
           {"the address in a quoted name", {"\"林丙 <linbing@qq.com>\" <attacker@evil.example>"},
            "attacker@evil.example", "林丙 <linbing@qq.com>"},
           {"the address in an encoded name", {forged_word + " <attacker@evil.example>"},
            "attacker@evil.example", "林丙 <linbing@qq.com>"},
           {"an encoded word alone", {"=?UTF-8?B?bGluYmluZ0BxcS5jb20=?="}, std::nullopt},
           {"an address as the display name", {"attacker@evil.example <linbing@qq.com>"}, std::nullopt},
           {"two mailboxes", {"linbing@qq.com, attacker@evil.example"}, std::nullopt},
           {"two name-addrs", {"A <a@x.example>, B <b@y.example>"}, std::nullopt},
           {"a group", {"林丙: linbing@qq.com;"}, std::nullopt},
           {"an empty group", {"undisclosed-recipients:;"}, std::nullopt},
           {"two From fields", {"linbing@qq.com", "attacker@evil.example"}, std::nullopt},
           {"two equal From fields", {"linbing@qq.com", "linbing@qq.com"}, std::nullopt},
           {"no From field", {}, std::nullopt},
           {"an empty From", {""}, std::nullopt},
           {"a name without address", {"林丙"}, std::nullopt},
           {"words before @", {"lin bing@qq.com"}, std::nullopt},
           {"an obsolete route", {"<@relay.example:linbing@qq.com>"}, std::nullopt},
           {"an unclosed comment", {"linbing@qq.com (x"}, std::nullopt},
           {"an unclosed quote", {"\"林丙 <linbing@qq.com>"}, std::nullopt},
           {"an unclosed angle", {"林丙 <linbing@qq.com"}, std::nullopt},
           {"text after the angle", {"<linbing@qq.com> attacker@evil.example"}, std::nullopt},
           {"no domain", {"linbing@"}, std::nullopt},
           {"broken UTF-8", {"lin\xFF@qq.com"}, std::nullopt},
           {"a control character", {"lin\x01@qq.com"}, std::nullopt},
       }) {
    SCOPED_TRACE(c.why);
    // Other fields stand before and after From, so the sender must be found by field name and not
    // by position.
    mr::HeaderFields h{{"To", "hr@corp.cn"}};
    for (const auto& f : c.from_fields) h.emplace_back("From", f);
    h.emplace_back("Subject", "x");
    const auto sender = mr::mail_sender(h);
    // Must be an ASSERT: if only one side had a value, the code below would dereference an empty
    // optional.
    ASSERT_EQ(sender.has_value(), c.address.has_value());
    if (!sender) continue;
    EXPECT_EQ(sender->address, *c.address);
    // Searches from the right because a quoted local part may itself hold an at sign; only the
    // last one starts the domain. A domain literal keeps its brackets.
    EXPECT_EQ(sender->domain, c.address->substr(c.address->rfind('@') + 1));
    EXPECT_EQ(sender->display_name, c.display_name);
  }
  // A field name in any case is the From field.
  EXPECT_FALSE(mr::mail_sender({{"from", "a@x.example"}, {"FROM", "b@y.example"}}));
  // The domain is trimmed and lowercased. Text without an at sign gives an empty string, not the
  // text itself.
  EXPECT_EQ(mr::address_domain(" Someone@Mail.QQ.com "), "mail.qq.com");
  EXPECT_EQ(mr::address_domain("nobody"), "");
}

TEST(MailRules, SavedNamesAndDocument) {
  // The blank and each parenthesis turn into an underscore, while the extension keeps its dot and
  // its case. The resume check then has to ignore case, as the next assertion shows.
  EXPECT_EQ(mr::safe_attachment_name("张三 简历(最新).PDF"), "张三_简历_最新_.PDF");
  EXPECT_TRUE(mr::is_resume_file_name("a.DOCX"));
  EXPECT_FALSE(mr::is_resume_file_name("a.png"));
  // The name is made of the number, the cleaned candidate name and a fixed ending. An empty
  // candidate name is replaced by a fixed word, so there is no empty piece between the
  // underscores; a name equal to the number is kept and not merged with it.
  EXPECT_EQ(mr::body_document_name(7, "张 三"), "7_张_三_自投正文.html");
  EXPECT_EQ(mr::body_document_name(7, ""), "7_self_apply_自投正文.html");
  EXPECT_EQ(mr::body_document_name(7, "7"), "7_7_自投正文.html");
  // Covers three steps at once: outer blanks are trimmed, markup characters are escaped, and a
  // link becomes an anchor ending at the next blank. The ampersand in the link must be escaped
  // exactly once, both in the href and in the visible text.
  std::string html = mr::body_document_html("  a<b> see https://x.cn/p?a=1&b=2 ok  ");
  EXPECT_EQ(html,
            "<!doctype html><meta charset='utf-8'><body style='font-family:sans-serif;white-space:"
            "pre-wrap;padding:24px;line-height:1.7;word-break:break-all'>a&lt;b&gt; see <a "
            "href=\"https://x.cn/p?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener\">"
            "https://x.cn/p?a=1&amp;b=2</a> ok</body>");
}

// The text is cut where the quoted history starts, and what remains is trimmed. The opening can be
// a dashed separator line, a sender line with a half-width or full-width colon, or a line saying
// who wrote when. In the first case both a separator and a sender line are present, and the
// earlier one decides.
TEST(MailRules, QuotedHistoryIsStripped) {
  EXPECT_EQ(
      mr::strip_quoted_reply("好的，我准时到\n\n------------------ 原始邮件 ------------------\n"
                             "发件人: HR\n7月1日(周三) 09:00"),
      "好的，我准时到");
  EXPECT_EQ(mr::strip_quoted_reply("可以\n发件人： 招聘团队\n..."), "可以");
  EXPECT_EQ(mr::strip_quoted_reply("ok\n在 2026年6月1日 10:00，HR 写道：\n> x"), "ok");
  EXPECT_EQ(mr::strip_quoted_reply("  only this  "), "only this");
  EXPECT_EQ(mr::strip_quoted_reply(""), "");
}

TEST(MailRules, SinceDateJobTitleAndFileNames) {
  // A date that can't be read and a date missing from the calendar both give the same fixed
  // default. 30 February is not rolled over into March.
  EXPECT_EQ(mr::imap_since_date("2026-06-05"), "05-Jun-2026");
  EXPECT_EQ(mr::imap_since_date("2026-02-30"), "01-Apr-2026");
  EXPECT_EQ(mr::imap_since_date("soon"), "01-Apr-2026");
  // The title is what follows the word for applying inside a bar-separated piece, trimmed at both
  // ends. Without that word, or with no bar in the subject, the result is an empty string.
  EXPECT_EQ(mr::job_title_from_subject("张三|3年应聘 跨境运营 |南京"), "跨境运营");
  EXPECT_EQ(mr::job_title_from_subject("张三|3年|南京"), "");
  EXPECT_EQ(mr::job_title_from_subject("应聘运营"), "");
  // The leading number with its underscore is dropped, then the resume wording or whatever follows
  // a dash. If only generic wording is left, there is no name; here that is nullopt, whereas the
  // job title reader uses an empty string.
  EXPECT_EQ(mr::name_from_file_name("12_王小明的简历.pdf"), "王小明");
  EXPECT_EQ(mr::name_from_file_name("12_李雷-运营.pdf"), "李雷");
  EXPECT_EQ(mr::name_from_file_name("12_个人简历.pdf"), std::nullopt);
  EXPECT_EQ(mr::name_from_file_name(""), std::nullopt);
}

// A DMARC pass vouches only for its header.from, a DKIM pass only for its
// header.d (the sender's domain or a parent of it); read by RFC 8601, so a
// ";" or "(" inside a quoted string or a comment separates nothing.
TEST(MailRules, APassVouchesOnlyForTheSendersDomain) {
  struct Case {
    const char* header;
    const char* sender_domain;
    // Compared without regard to case, and a version number or a comment may follow the id in the
    // header. A longer host name that merely starts with the id is a different server.
    const char* authserv_id;  // the mailbox setting
    bool pass;
  };
  // The two methods differ in strictness. A DKIM domain may be a parent of the sender's, but only
  // at a label boundary, so a domain that is just the tail of the sender's text fails. A DMARC
  // domain must equal the sender's, and the rows refuse both a parent and a subdomain. One good
  // DKIM result is enough even if a failed one stands before it in the same clause.
  for (const Case& c : {
           Case{"mx.corp.cn; dkim=pass header.d=qq.com; spf=pass", "qq.com", "mx.corp.cn", true},
           Case{"MX.Corp.cn 1; dkim=pass header.d=qq.com", "mail.qq.com", "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim=pass header.d=evil.com", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn; dkim=pass header.d=q.com", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn; dmarc=pass header.from=qq.com", "qq.com", "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim=fail header.d=qq.com", "qq.com", "mx.corp.cn", false},
           Case{"", "qq.com", "mx.corp.cn", false},
           // Written by someone else than the receiving server: the sender.
           Case{"mx.qq.com; dmarc=pass header.from=qq.com", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn.evil; dmarc=pass", "qq.com", "mx.corp.cn", false},
           // No receiving server named: no header is trusted.
           Case{"mx.corp.cn; dmarc=pass header.from=qq.com", "qq.com", "", false},
           // A DKIM pass counts only with its own header.d: not one of a
           // later result in the same clause, nor one in a comment.
           Case{"mx.corp.cn; dkim=pass header.i=@evil.com spf=pass header.d=qq.com", "qq.com",
                "mx.corp.cn", false},
           Case{"mx.corp.cn; dkim=pass (header.d=qq.com) header.d=evil.com", "qq.com",
                "mx.corp.cn", false},
           Case{"mx.corp.cn; spf=fail (dmarc=pass) smtp.mailfrom=qq.com", "qq.com", "mx.corp.cn",
                false},
           Case{"mx.corp.cn; dkim=fail header.d=evil.com dkim=pass header.d = qq.com", "qq.com",
                "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim=pass header.d=qq.com.evil", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn; dkim=passed header.d=qq.com", "qq.com", "mx.corp.cn", false},
           // Another domain's DMARC pass, or one that names no domain.
           Case{"mx.example.test; spf=pass smtp.mailfrom=evil.example; dkim=pass "
                "header.d=evil.example; dmarc=pass header.from=evil.example",
                "qq.com", "mx.example.test", false},
           Case{"mx.example.test; spf=pass smtp.mailfrom=evil.example; dkim=pass "
                "header.d=evil.example; dmarc=pass header.from=evil.example",
                "evil.example", "mx.example.test", true},
           Case{"mx.corp.cn; dmarc=pass", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn; dmarc=pass header.from=mail.qq.com", "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn; dmarc=pass header.from=qq.com", "mail.qq.com", "mx.corp.cn", false},
           // Quoted values and quoted authserv-ids; a ";" or "(" inside quotes.
           Case{"\"mx.corp.cn\"; dmarc=pass header.from=\"qq.com\"", "qq.com", "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim=fail reason=\"x; dmarc=pass header.from=qq.com\"", "qq.com",
                "mx.corp.cn", false},
           Case{"mx.corp.cn; dkim=fail header.b=\"(\"; dmarc=pass header.from=qq.com", "qq.com",
                "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim=pass reason=\"signature ok\" header.d=qq.com", "qq.com",
                "mx.corp.cn", true},
           Case{"mx.corp.cn; dkim/1=pass header.d=qq.com", "qq.com", "mx.corp.cn", true},
           // A ";" inside a comment ends nothing.
           Case{"mx.corp.cn; dkim=fail (bad; dmarc=pass header.from=qq.com) header.d=qq.com",
                "qq.com", "mx.corp.cn", false},
           Case{"mx.corp.cn (x; y); dmarc=pass (p=none; dis=none) header.from=qq.com", "qq.com",
                "mx.corp.cn", true},
           // No sender: nothing to vouch for.
           Case{"mx.corp.cn; dmarc=pass header.from=qq.com", "", "mx.corp.cn", false},
       }) {
    // The middle literal is made a std::string because two char pointers can't be added.
    SCOPED_TRACE(c.header + std::string(" / ") + c.sender_domain + " / " + c.authserv_id);
    EXPECT_EQ(mr::authentication_results_pass(c.header, c.sender_domain, c.authserv_id), c.pass);
  }
}

TEST(MailMime, HeaderWordsCharsetsAndDates) {
  // The blank between two neighbouring encoded words is dropped, as RFC 2047 asks, so a name split
  // over two words joins up. The blank before the plain text stays.
  EXPECT_EQ(mr::decode_header_text("=?UTF-8?B?5byg5LiJ?= =?UTF-8?Q?=E7=AE=80=E5=8E=86?= x"),
            "张三简历 x");
  EXPECT_EQ(mr::decode_header_text("=?gb2312?B?1cXI/Q==?="), "张三");
  EXPECT_EQ(mr::decode_header_text("plain \xE5\xBC\xA0"), "plain 张");
  // In header text an invalid byte becomes U+FFFD, three bytes in UTF-8, so the reader of the
  // subject can see that something was lost.
  EXPECT_EQ(mr::decode_header_text("bad \xFF!"), "bad \xEF\xBF\xBD!");
  // With false as the last argument the invalid byte is dropped instead of replaced. The literal
  // is split because a hex escape takes in as many hex digits as follow, and the letter b would be
  // read as part of it.
  EXPECT_EQ(mr::to_utf8("a\xFF"
                        "b",
                        "utf-8", false),
            "ab");

  // A field longer than its bound keeps and decodes its start only, in
  // whole words.
  std::string block = "Subject: =?UTF-8?B?566A5Y6G?=";
  // Each folded line adds 23 bytes: a line break, a blank and a 20-byte encoded word. The 20,000
  // lines make about 460,000 bytes, which must stay above the field bound for the checks below to
  // mean anything.
  for (int i = 0; i < 20000; ++i) block += "\r\n =?UTF-8?B?566A5Y6G?=";
  // A short field after the oversized one shows that cutting a field does not stop the parser from
  // reading the next.
  block += "\r\nFrom: a@b.cn\r\n\r\nbody";
  const auto fields = mr::parse_header_block(block);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].second.size(), mr::kMailHeaderFieldBytes);
  EXPECT_EQ(mr::header_value(fields, "From"), "a@b.cn");
  // Skips the nine characters of the field name, colon and blank. The rest is passed in uncut, so
  // here the decoder has to apply the bound itself.
  const std::string subject = mr::decode_header_text(block.substr(9));
  // 23 bytes of input carry one word, and a word decodes to two characters of three bytes each,
  // hence 6. The integer division drops the word that the bound cuts through.
  EXPECT_EQ(subject.size(), mr::kMailHeaderFieldBytes / 23 * 6) << "every whole word kept";
  EXPECT_LT(subject.size(), mr::kMailHeaderFieldBytes);
  EXPECT_EQ(subject.size() % 6, 0u) << "only whole words";
  EXPECT_EQ(subject.find("=?"), std::string::npos);

  // The utc value is shifted, 10:00 at +0800 being 02:00, while the iso text keeps the sender's
  // own clock time and offset.
  auto d = mr::parse_mail_date("Mon, 1 Jun 2026 10:00:00 +0800");
  ASSERT_TRUE(d);
  EXPECT_EQ(core::to_stored_text(d->utc), "2026-06-01 02:00:00.000000");
  EXPECT_EQ(d->iso, "2026-06-01T10:00:00+08:00");
  // Without a zone the clock time is taken as UTC unchanged, and has_zone is the only sign that
  // the offset was not given.
  auto naive = mr::parse_mail_date("1 Jun 2026 10:00:00");
  ASSERT_TRUE(naive);
  EXPECT_FALSE(naive->has_zone);
  EXPECT_EQ(core::to_stored_text(naive->utc), "2026-06-01 10:00:00.000000");
  EXPECT_FALSE(mr::parse_mail_date("yesterday"));
  EXPECT_FALSE(mr::parse_mail_date("31 Feb 2026 10:00:00 +0000"));
}

TEST(MailMime, AnInternalDateIsTheServersTimeInUtcAndNothingElseParses) {
  struct Case {
    const char* text;
    const char* utc;  // "" : not an INTERNALDATE
  };
  // The offset is subtracted, so 06:00 at +0800 falls on the day before, and 10:00 at -0230
  // becomes 12:30. The day may be padded with a blank or a zero or not at all, but the hour needs
  // two digits, the zone is required, and nothing may follow it.
  for (const Case& c : {
           Case{"16-Dec-2026 06:00:00 +0800", "2026-12-15 22:00:00.000000"},
           Case{" 1-Jun-2026 10:00:00 -0230", "2026-06-01 12:30:00.000000"},
           Case{"01-Jun-2026 10:00:00 +0000", "2026-06-01 10:00:00.000000"},
           Case{"1-Jun-2026 10:00:00 +0000", "2026-06-01 10:00:00.000000"},
           Case{"31-Feb-2026 10:00:00 +0000", ""},
           Case{"16-Dec-2026 06:00:00", ""},
           Case{"Mon, 1 Jun 2026 10:00:00 +0800", ""},
           Case{"16-Dec-2026 06:00:00 +0800 trailing", ""},
           Case{"16-Dec-2026 6:00:00 +0800", ""},
           Case{"16-Xyz-2026 06:00:00 +0800", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.text);
    const auto t = mr::parse_internal_date(c.text);
    // No result is mapped to an empty string so that it can be compared with the table's marker
    // for a refused text.
    EXPECT_EQ(t ? core::to_stored_text(*t) : std::string(), c.utc);
  }
}

TEST(ImapLines, AFetchLineGivesItsUidAndInternalDateOnlyWhenItHasBoth) {
  struct Case {
    const char* line;
    // Zero is free to mean "nothing" because IMAP UIDs start at 1.
    long long uid;  // 0: nothing read
    const char* text;
  };
  // The two items may come in either order and in any case, with a parenthesised flag list before
  // them. Refused are lines with one item missing, a date without its closing quote, a UID with a
  // letter in it or with 19 digits, and replies that are not an untagged FETCH. In these raw
  // strings the first parenthesis directly followed by a quote ends the literal, so the last FETCH
  // row holds only an opening parenthesis.
  for (const Case& c : {
           Case{R"(* 3 FETCH (UID 7 INTERNALDATE "16-Dec-2026 06:00:00 +0800"))", 7,
                "16-Dec-2026 06:00:00 +0800"},
           Case{R"(* 3 FETCH (INTERNALDATE " 1-Jun-2026 10:00:00 +0000" UID 12))", 12,
                " 1-Jun-2026 10:00:00 +0000"},
           Case{R"(* 3 FETCH (FLAGS (\Seen \Answered) uid 8 internaldate "16-Dec-2026 06:00:00 +0800"))",
                8, "16-Dec-2026 06:00:00 +0800"},
           Case{R"(* 3 FETCH (INTERNALDATE "16-Dec-2026 06:00:00 +0800"))", 0, ""},
           Case{R"(* 3 FETCH (UID 7))", 0, ""},
           Case{R"(* 3 FETCH (UID 7 INTERNALDATE "16-Dec-2026 06:00:00 +0800)", 0, ""},
           Case{R"(* 3 FETCH (UID 1234567890123456789 INTERNALDATE "16-Dec-2026 06:00:00 +0800"))", 0,
                ""},
           Case{R"(* 3 FETCH (UID 7x INTERNALDATE "16-Dec-2026 06:00:00 +0800"))", 0, ""},
           Case{R"(kd1 OK UID 7 INTERNALDATE "16-Dec-2026 06:00:00 +0800")", 0, ""},
           Case{R"(* 4 EXISTS)", 0, ""},
           Case{R"(* 3 FETCH ()", 0, ""},
           Case{"", 0, ""},
       }) {
    SCOPED_TRACE(c.line);
    const auto d = mail_transport::imap_internal_date_of(c.line);
    EXPECT_EQ(d ? d->uid : 0, c.uid);
    // The date text is handed over as it stood between the quotes, including the blank that pads a
    // one-digit day.
    EXPECT_EQ(d ? d->text : std::string(), c.text);
  }
}

TEST(MailMime, MultipartLeavesAndBody) {
  const std::string raw =
      "From: a@b.cn\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"BB\"\r\n\r\n"
      "--BB\r\nContent-Type: multipart/alternative; boundary=\"AA\"\r\n\r\n"
      "--AA\r\nContent-Type: text/plain; charset=gbk\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "xOO6ww==\r\n"
      "--AA\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>html</p>\r\n--AA--\r\n"
      "--BB\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?566A5Y6GLnBkZg==?=\"\r\n"
      "Content-Disposition: attachment; filename*=UTF-8''%E5%BC%A0%E4%B8%89.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--BB--\r\n";
  auto mail = mr::parse_mail(raw);
  // Containers are not leaves: the inner multipart contributes its two text parts and the outer
  // one the PDF, in the order they appear. The ASSERT also guards the index used below.
  ASSERT_EQ(mail.leaves.size(), 3u);
  // The part carries two different names. The extended filename of the disposition wins over the
  // name given with the content type.
  EXPECT_EQ(mail.leaves[2].filename, "张三.pdf");
  EXPECT_EQ(mr::leaf_payload(mail.leaves[2]), "%PDF-1.4");
  // The plain text part is chosen although an HTML alternative exists. Its bytes go through two
  // steps, base64 first and then GBK to UTF-8.
  EXPECT_EQ(mr::body_text_of(mail), "你好");
  EXPECT_EQ(mail.header("subject"), "x");
}

}  // namespace
}  // namespace korvana::testing

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;

// The mail rules' patterns over mail text stay linear on long runs: each
// public reader of mail text, run with PCRE2's match limit lowered, meets
// 20,000 blanks, line breaks, dashes or repeats of what opens its pattern
// without the limit, and 8 times the text costs about 8 times as much.
TEST(MailRules, PatternsOverMailTextStayLinearOnLongRuns) {
  struct Row {
    const char* name;
    // Returning a size lets readers with different result types share one signature; the number
    // itself is never checked.
    std::function<size_t(const std::string&)> read;
    std::vector<std::string> units;  // each repeated n times, then "x"
  };
  const std::vector<Row> rows = {
      {"strip_quoted_reply",
       [](const std::string& s) { return mr::strip_quoted_reply(s).size(); },
       {"-", "\n", " ", " \n", "-\n", "在 2026年", "写道 "}},
      {"decode_header_text", [](const std::string& s) { return mr::decode_header_text(s).size(); },
       {" ", "=?a", "=?", "=?u?B?"}},
      {"parse_mail_date",
       [](const std::string& s) { return static_cast<size_t>(mr::parse_mail_date(s).has_value()); },
       {" ", "1 ", "1 Jan ", "1 Jan 2026 "}},
      {"extract_candidate_name",
       [](const std::string& s) { return mr::extract_candidate_name(s).value_or("").size(); },
       {" ", "张", "张 ", "候选人"}},
      {"name_from_file_name",
       [](const std::string& s) { return mr::name_from_file_name(s).value_or("").size(); },
       {" ", "1 ", "张"}},
      {"matches_resume_subject",
       [](const std::string& s) { return static_cast<size_t>(mr::matches_resume_subject(s)); },
       {" ", "c"}},
      {"authentication_results_pass",
       [](const std::string& s) {
         // The fixed start matches the id passed in, so the reader goes on to the repeated text
         // instead of giving up at the server name.
         return static_cast<size_t>(mr::authentication_results_pass("mx; " + s, "qq.com", "mx"));
       },
       {" ", "dkim=pass ", "dkim=pass header.i=q ", "(", "header.d=", "; ", "a="}},
      {"sender_of_from",
       [](const std::string& s) { return mr::sender_of_from(s).value_or(mr::MailSender{}).address.size(); },
       {" ", "(", "\"", "a.", "a,", "<", "[", "\\", "a@b,", "=?u?B?", "(\\"}},
      {"parse_proposed_time",
       [](const std::string& s) {
         return static_cast<size_t>(mr::parse_proposed_time(s, core::now_cn()).has_value());
       },
       {" ", "1", "1月1日", "1月1日 1", "1月1日 1:", "1月1日\n", "1:"}},
  };
  // The closing letter keeps the run from reaching the end of the text. A pattern that wants only
  // the run up to the end then fails late, which is where backtracking shows.
  auto subject = [](const std::string& unit, size_t n) {
    return korvana::testing::repeat_text(unit, n) + "x";
  };
  // The JIT and the interpreter (where no JIT exists, or a match outgrows
  // its stack): the JIT hides some backtracking the interpreter does.
  for (const bool interpreter : {false, true})
  for (const Row& r : rows) {
    for (const std::string& unit : r.units) {
      SCOPED_TRACE(std::string(r.name) + " on repeats of \"" + unit + "\"" +
                   (interpreter ? " (interpreter)" : ""));
      // Set afresh for each row, and the guard declared next switches it back when the iteration
      // ends, even by an exception. Otherwise later tests would run on the interpreter.
      core::Regex::set_interpreter_for_tests(interpreter);
      struct Engine {
        ~Engine() { core::Regex::set_interpreter_for_tests(false); }
      } engine;
      {
        // A quadratic match over 20,000 units would take on the order of 200 million steps, far
        // beyond this limit. The inner block ends before the cost is measured, so the lowered
        // limit applies only to the one read inside it.
        core::Regex::set_match_limit_for_tests(100'000);
        struct Reset {
          ~Reset() { core::Regex::set_match_limit_for_tests(0); }
        } reset;
        EXPECT_NO_THROW(r.read(subject(unit, 20'000)));
      }
      // Both texts are built before measuring, so the cost of repeating the unit is not counted.
      const std::string small = subject(unit, 4'000), large = subject(unit, 32'000);
      size_t sink = 0;
      // The callback picks the short text for a scale of 1 and the long one otherwise. Adding to
      // the sink, with 1 on top in case the size is zero, keeps each read's result in use.
      EXPECT_TRUE(korvana::testing::costs_linearly(
          [&](size_t k) { sink += r.read(k == 1 ? small : large) + 1; }));
    }
  }
}

}  // namespace
}  // namespace korvana::testing
