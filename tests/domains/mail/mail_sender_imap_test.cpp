// Whose mail is it: every reader of a mail's sender (the intake's header
// pass and message pass, the filing of a self-application, the reply
// scan's header pass and message pass) reads the one mailbox of the one
// From field, on a real mailbox, with the receiving server's
// Authentication-Results trusted or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "src/context/tenant.hpp"
#include "src/domains/hr/mail/imap_client.hpp"
#include "src/domains/hr/mail/sync.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/mail/mail_fixture.hpp"

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;
namespace repo = domains::hr::repo;

// What the receiving server wrote for a forger's own domain.
constexpr const char* kForgersPass =
    "Authentication-Results: mx.example.test; spf=pass smtp.mailfrom=evil.example; dkim=pass "
    "header.d=evil.example; dmarc=pass header.from=evil.example\r\n";

struct FromForm {
  const char* why;
  std::string from;     // the From line's value; "\r\nFrom: ..." adds a second line
  std::string address;  // the sender; "" for none
};

const std::vector<FromForm>& from_forms() {
  static const std::vector<FromForm> forms = {
      {"plain name and address", "林丙 <linbing@qq.com>", "linbing@qq.com"},
      {"encoded name, upper-case address", "=?UTF-8?B?5p6X5LiZ?= <LinBing@QQ.com>",
       "linbing@qq.com"},
      {"comment after the address", "linbing@qq.com (林丙)", "linbing@qq.com"},
      {"quoted name with a comma", "\"Lin, Bing\" <linbing@qq.com>", "linbing@qq.com"},
      {"the address in a comment", "attacker@evil.example (林丙 <linbing@qq.com>)",
       "attacker@evil.example"},
      {"the address in a quoted name", "\"林丙 <linbing@qq.com>\" <attacker@evil.example>",
       "attacker@evil.example"},
      {"the address in an encoded name",
       "=?UTF-8?B?5p6X5LiZIDxsaW5iaW5nQHFxLmNvbT4=?= <attacker@evil.example>",
       "attacker@evil.example"},
      {"the site's address in a comment", "attacker@evil.example (BOSS直聘 <notice@mail.zhipin.com>)",
       "attacker@evil.example"},
      {"the address as a quoted local part", "\"linbing@qq.com\"@evil.example",
       "\"linbing@qq.com\"@evil.example"},
      {"an address as the display name", "attacker@evil.example <linbing@qq.com>", ""},
      {"two mailboxes", "linbing@qq.com, attacker@evil.example", ""},
      {"a group", "林丙: linbing@qq.com;", ""},
      {"two From lines", "linbing@qq.com\r\nFrom: attacker@evil.example", ""},
  };
  return forms;
}

class MailSenderImapTest : public MailboxTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    MailboxTest::SetUp();
    env().set("BOSS_MAIL_FROM", "zhipin.com");
    if (GetParam())
      env().set("IMAP_AUTHSERV_ID", "mx.example.test");
    else
      env().unset("IMAP_AUTHSERV_ID");
    // 林丙 applied from linbing@qq.com and was invited by mail.
    Json cand{{"data_id", "boss:lb1"}, {"name", "林丙"}, {"email", "linbing@qq.com"},
              {"source", "boss"}};
    repo::upsert_candidate(cand);
    repo::update_interaction("boss:lb1", {{"invite_sent_at", "2026-05-31 00:00:00.000000"}});
    repo::write_event({.event_type = "interview_invite_email",
                       .data_id = "boss:lb1",
                       .payload = {{"time_text", "7月1日(周三) 09:00"},
                                   {"message_id", "<inv-lb@corp.cn>"}}});
  }

  // The key of the interaction whose submissions hold a mail of `subject`;
  // "" when none does.
  static std::string filed_under(const std::string& subject) {
    for (const Json& row : storage::select(domains::hr::interactions_table(),
                                           storage::Where().eq("tenant_id", context::current_tenant()))) {
      Json subs = row.value("mail_submissions", Json());
      if (subs.is_string()) subs = Json::parse(subs.get<std::string>(), nullptr, false);
      if (!subs.is_array()) continue;
      for (const Json& s : subs)
        if (s.is_object() && s.value("subject", "") == subject) return row["data_id"];
    }
    return "";
  }
};

// Per form three mails: a self-application whose subject names a resume
// (read by the message pass and filed by its sender), one whose subject
// only names 林丙 (let through the header pass by the sender's domain
// alone), and a reply without In-Reply-To under the forger's own pass.
TEST_P(MailSenderImapTest, TheSenderIsTheOneAddressOfTheOneFrom) {
  const auto& forms = from_forms();
  for (size_t i = 0; i < forms.size(); ++i) {
    const std::string n = std::to_string(i);
    deliver(raw_mail(forms[i].from, "林丙 简历 " + n, "x", {{"cv" + n + ".pdf", "%PDF-" + n}}));
    deliver(raw_mail(forms[i].from, "林丙，想来贵司 " + n, "x", {{"p" + n + ".pdf", "%PDF-p" + n}}));
    deliver(raw_mail(forms[i].from, "回复：面试 " + n, "好的，我准时到。" + n, {},
                     "Mon, 1 Jun 2026 10:00:00 +0800",
                     "Message-ID: <reply" + n + "@mail.test>\r\n" + kForgersPass));
  }

  // The intake's own record of each mail's sender.
  auto [mails, counts] = mr::fetch_resumes_classified();
  std::map<std::string, std::optional<mr::MailSender>> read;
  for (const auto& m : mails) read[m.subject] = m.sender;

  // The reply scan's: only the known address's own mails.
  const auto replies = mr::fetch_candidate_replies({{"linbing@qq.com", "boss:lb1"}});
  std::set<std::string> reply_subjects;
  for (const auto& r : replies) {
    reply_subjects.insert(r.subject);
    EXPECT_EQ(r.from_email, "linbing@qq.com");
    EXPECT_FALSE(r.sender_authenticated) << r.subject;  // evil.example's pass is not qq.com's
  }

  mr::MailSyncDeps deps = mr::default_mail_sync_deps();
  deps.store_file = [](const std::string& path, const std::string& data_id) {
    return "store://" + data_id + "/" + std::filesystem::path(path).filename().string();
  };
  deps.queue_profile = [](const std::string&) {};
  deps.infer_position = [](std::string_view) { return std::optional<std::string>(); };
  int chats = 0;
  deps.chat = [&](const Json&, double, int, bool) {
    ++chats;
    return std::string(R"({"intent": "accept"})");
  };
  mr::run_mail_sync(context::current_tenant(), "sender000001", std::nullopt, deps);
  std::set<std::string> stored;
  for (const Json& msg : repo::list_candidate_messages("boss:lb1")) stored.insert(msg["text"]);

  for (size_t i = 0; i < forms.size(); ++i) {
    const FromForm& f = forms[i];
    SCOPED_TRACE(f.why);
    const std::string n = std::to_string(i);
    const bool his = f.address == "linbing@qq.com";
    // Message pass and filing: the resume is filed by its sender, or by its
    // UID when it has none.
    const std::string resume = "林丙 简历 " + n;
    ASSERT_TRUE(read.count(resume));
    EXPECT_EQ(read[resume] ? read[resume]->address : "", f.address);
    const std::string key = filed_under(resume);
    if (f.address.empty())
      EXPECT_EQ(key.rfind("mail:sa:u", 0), 0u) << key;
    else
      EXPECT_EQ(key, "mail:sa:" + f.address);
    // Header pass: the subject alone is no resume; only a personal
    // domain's sender lets it through, and then it is his.
    const std::string named = "林丙，想来贵司 " + n;
    EXPECT_EQ(read.count(named), his ? 1u : 0u);
    EXPECT_EQ(filed_under(named), his ? "mail:sa:linbing@qq.com" : "");
    // Reply pass: his reply only, stored as his message.
    EXPECT_EQ(reply_subjects.count("回复：面试 " + n), his ? 1u : 0u);
    EXPECT_EQ(stored.count("好的，我准时到。" + n), his ? 1u : 0u);
  }
  // Neither his own unanswered mails nor the forger's pass book anything.
  EXPECT_FALSE(repo::get_interview_by_round("boss:lb1", 1));
  EXPECT_EQ(chats, 0);
}

INSTANTIATE_TEST_SUITE_P(AuthservId, MailSenderImapTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Set" : "Unset"; });

}  // namespace
}  // namespace korvana::testing
