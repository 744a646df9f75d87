/*
 * Checks how the mailer resolves its SMTP and IMAP settings, which CA source it trusts, and what a
 * send reports on success and on failure. The sending tests put an account and a loopback server
 * into the environment, send, then parse the raw mail the server received and compare it with what
 * was asked for. Settings and hooks are process-wide state, so they must be in place before a
 * send, and the fixture undoes the hooks after each test. Failures are expected as results
 * carrying a reason, not as exceptions. Two small socket peers play servers that stay silent or
 * refuse, so that each stage of a failed connection can be told apart.
 */
#include "src/domains/hr/mail/mailer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/mime.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/mail_servers.hpp"

namespace korvana::testing {
namespace {

namespace mr = domains::hr::mail;

class MailerTest : public RepoTest {
 protected:
  static constexpr const char* kUser = "hr@corp.cn";
  static constexpr const char* kPass = "app-pass";

  void SetUp() override {
    RepoTest::SetUp();
    // Mail variables inherited from the shell or an earlier test would change which fallback is
    // taken, so each test starts without them.
    for (const char* k : {"SMTP_USER", "SMTP_PASSWORD", "SMTP_HOST", "SMTP_PORT", "IMAP_HOST",
                          "IMAP_USER", "IMAP_PASSWORD"})
      env().unset(k);
    // Pauses are recorded instead of slept. The lambda holds this fixture's pointer, so TearDown
    // has to remove it before the fixture is destroyed.
    mr::set_mailer_sleep_for_tests([this](double s) { pauses_.push_back(s); });
  }
  void TearDown() override {
    mr::set_mailer_sleep_for_tests(nullptr);
    mr::set_mailer_timeout_for_tests(0);
    mr::set_implicit_tls_port_for_tests(0);
    mr::set_mail_ca_file("");
    RepoTest::TearDown();
  }
  // Points the SMTP settings at `server` (account reused from IMAP).
  void use(const AiosmtpdServer& server, bool implicit) {
    // The test server's certificate verifies only against its own CA file, so this must be set
    // before the first send.
    mr::set_mail_ca_file(server.ca_file());
    // No SMTP_USER or SMTP_PASSWORD is set here: the sender account has to come from the IMAP
    // pair.
    env().set("IMAP_USER", kUser);
    env().set("IMAP_PASSWORD", kPass);
    env().set("SMTP_HOST", "127.0.0.1");
    env().set("SMTP_PORT", std::to_string(server.port()));
    // The port decides between implicit TLS and STARTTLS. The test server's port is not a fixed
    // one, so the hook names it as the implicit TLS port; without the hook the mailer uses
    // STARTTLS on it.
    if (implicit) mr::set_implicit_tls_port_for_tests(server.port());
  }
  static std::string body_of(const std::string& raw) {
    auto mail = mr::parse_mail(raw);
    return mr::body_text_of(mail);
  }

  // Seconds the mailer asked to wait, in order of the requests.
  std::vector<double> pauses_;
};

TEST_F(MailerTest, SettingsFallBackToTheMailbox) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host;
    int port;
    std::string account;
  };
  // imap.qq.com gives smtp.qq.com, while mail.corp.cn is used unchanged. An SMTP_PORT that is no
  // number ("x") falls back to 465, and a missing user leaves the account empty.
  const Case cases[] = {
      {{{"IMAP_HOST", "imap.qq.com"}, {"IMAP_USER", "a@qq.com"}, {"IMAP_PASSWORD", "p"}},
       "smtp.qq.com",
       465,
       "a@qq.com"},
      {{{"IMAP_HOST", "mail.corp.cn"}, {"SMTP_USER", "b@corp.cn"}, {"SMTP_PORT", "587"}},
       "mail.corp.cn",
       587,
       "b@corp.cn"},
      {{{"SMTP_HOST", "relay.cn"}, {"SMTP_PORT", "x"}}, "relay.cn", 465, ""},
      {{}, "smtp.qq.com", 465, ""},
  };
  // The environment outlives a row, so it is cleared each time; otherwise the relay.cn of the
  // third row would still be the host in the fourth, which expects the default.
  for (const auto& c : cases) {
    for (const char* k :
         {"SMTP_USER", "SMTP_HOST", "SMTP_PORT", "IMAP_HOST", "IMAP_USER", "IMAP_PASSWORD"})
      env().unset(k);
    for (const auto& [k, v] : c.env) env().set(k, v);
    auto s = mr::read_smtp_settings();
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.account, c.account);
  }
}

TEST_F(MailerTest, PasswordsAreTenantSecretsBeforeTheEnvironment) {
  storage::init_db();
  env().set("APP_MASTER_KEY", "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=");
  storage::reset_master_key_for_tests();
  env().set("IMAP_PASSWORD", "from-env");
  // No secret is stored yet, so the environment answers. The same call after write_secret must
  // return the secret, which shows that the earlier answer is not held on to.
  EXPECT_EQ(mr::read_imap_settings().password, "from-env");
  storage::write_secret("IMAP_PASSWORD", "from-secret", context::current_tenant());
  storage::write_secret("SMTP_PASSWORD", "smtp-secret", context::current_tenant());
  EXPECT_EQ(mr::read_imap_settings().password, "from-secret");
  EXPECT_EQ(mr::read_smtp_settings().password, "smtp-secret");
  {
    // A tenant without a secret of its own falls back to the environment and never sees the first
    // tenant's. The block's end restores the previous tenant.
    context::TenantScope other("t2");
    EXPECT_EQ(mr::read_imap_settings().password, "from-env");
  }
  storage::reset_master_key_for_tests();
}

TEST_F(MailerTest, OnTheServerACompanyReadsOnlyItsOwnMailbox) {
  storage::init_db();
  env().set("APP_MASTER_KEY", "MDVwSqX3Smd4QFVyR4UkKvOzCfO5EHW1BKtgQvIoDXV=");
  storage::reset_master_key_for_tests();
  env().set("IMAP_USER", "shared@corp.cn");
  env().set("IMAP_PASSWORD", "from-env");
  env().set("SMTP_HOST", "relay.corp.cn");
  // In this mode the environment's account belongs to no company, so the variables set above must
  // not reach a tenant's settings.
  env().set("DEPLOY_MODE", "remote");
  context::TenantScope own("t1");
  mr::save_company_mailbox("t1", {{"IMAP_USER", "a@corp.cn"}, {"IMAP_PASSWORD", "pa"}}, "***");
  EXPECT_EQ(mr::read_imap_settings().user, "a@corp.cn");
  EXPECT_EQ(mr::read_smtp_settings().host, "smtp.qq.com");  // not the process relay
  {
    // t2 has saved nothing, so it counts as unconfigured although the environment holds a complete
    // IMAP account.
    context::TenantScope bare("t2");
    EXPECT_FALSE(mr::read_imap_settings().configured());
    EXPECT_FALSE(mr::read_smtp_settings().configured());
  }
  // The desktop client keeps the environment fallback.
  env().set("DEPLOY_MODE", "local");
  // The same tenant as in the block above, with only DEPLOY_MODE changed, so the different answer
  // comes from the mode alone. The mode must therefore be read at each call.
  context::TenantScope bare("t2");
  EXPECT_EQ(mr::read_imap_settings().user, "shared@corp.cn");
  EXPECT_EQ(mr::read_imap_settings().password, "from-env");
  storage::reset_master_key_for_tests();
}

TEST_F(MailerTest, TrustedCasFollowTheStandardVariables) {
  TempDir dir;
  // The content is no real certificate: the source is chosen by path, without parsing the file.
  write_file(dir / "ca.pem", "pem");
  std::filesystem::create_directories(dir / "certs");
  struct Case {
    const char* what;
    std::string hook, file, folder, source;
  };
  const std::string file = (dir / "ca.pem").string(), folder = (dir / "certs").string();
  // Each row removes the winner of an earlier one. The hook's path is returned although the test
  // never creates it, whereas an SSL_CERT_FILE that does not exist gives way to the folder.
  for (const Case& c : {
           Case{"the hook first", "/x/hook.pem", file, folder, "/x/hook.pem"},
           Case{"then SSL_CERT_FILE", "", file, folder, file},
           Case{"a missing file is passed over", "", "/nonexistent.pem", folder, folder},
           Case{"then SSL_CERT_DIR", "", "", folder, folder},
           Case{"else the system bundle", "", "", "", mr::kSystemCaBundle},
       }) {
    SCOPED_TRACE(c.what);
    mr::set_mail_ca_file(c.hook);
    // An empty column unsets the variable, so a value from the previous row cannot win.
    c.file.empty() ? env().unset("SSL_CERT_FILE") : env().set("SSL_CERT_FILE", c.file);
    c.folder.empty() ? env().unset("SSL_CERT_DIR") : env().set("SSL_CERT_DIR", c.folder);
    EXPECT_EQ(mr::mail_trust_source(), c.source);
  }
}

TEST_F(MailerTest, SendsOverStartTlsWithEncodedHeaders) {
  AiosmtpdServer server(AiosmtpdServer::Mode::kStartTls, kUser, kPass);
  use(server, /*implicit=*/false);
  ASSERT_TRUE(mr::smtp_configured());
  auto r = mr::send_email(
      {"cand@qq.com", "面试邀请：运营岗", "张三你好，\n请于周三 09:00 到场。", "<inv-1@corp.cn>"},
      "星河科技");
  ASSERT_TRUE(r.ok) << r.reason;
  // A success carries no reason key at all.
  EXPECT_EQ(r.to_json().dump(), R"({"ok":true})");
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  auto mail = mr::parse_mail(got[0]);
  EXPECT_EQ(mr::decode_header_text(mail.header("From")), "星河科技 <hr@corp.cn>");
  EXPECT_EQ(mr::decode_header_text(mail.header("Subject")), "面试邀请：运营岗");
  EXPECT_EQ(mail.header("Message-Id"), "<inv-1@corp.cn>");
  EXPECT_NE(mail.header("To").find("cand@qq.com"), std::string::npos);
  // Trimmed because line ends added around the body in transport are not part of the text being
  // compared.
  EXPECT_EQ(core::trim(mr::body_text_of(mail)), "张三你好，\n请于周三 09:00 到场。");
  // Every header line is plain ASCII: the library encoded the Chinese.
  auto head_end = got[0].find("\r\n\r\n");
  // The stored mail may use CRLF or bare LF line ends, so both forms of the blank line after the
  // headers are tried.
  if (head_end == std::string::npos) head_end = got[0].find("\n\n");
  ASSERT_NE(head_end, std::string::npos);
  auto head = got[0].substr(0, head_end);
  for (const auto& line : core::split(head, "\n")) {
    // The parameter is unsigned char on purpose: where char is signed, a byte such as 0xE6 would
    // be negative, pass the test for less than 0x80 and hide unencoded Chinese.
    bool ascii = std::all_of(line.begin(), line.end(), [](unsigned char ch) { return ch < 0x80; });
    EXPECT_TRUE(ascii) << line;
  }
}

TEST_F(MailerTest, ImplicitTlsEmptySubjectAndRefusedHeaders) {
  AiosmtpdServer server(AiosmtpdServer::Mode::kImplicitTls, kUser, kPass);
  use(server, /*implicit=*/true);
  auto r = mr::send_email("cand@qq.com", "", "hi");
  ASSERT_TRUE(r.ok) << r.reason;
  auto mail = mr::parse_mail(server.received().at(0));
  // An empty subject is replaced by a placeholder, and the sender name left out of the call takes
  // the default.
  EXPECT_EQ(mr::decode_header_text(mail.header("Subject")), "（无主题）");
  EXPECT_EQ(mr::decode_header_text(mail.header("From")), "招聘团队 <hr@corp.cn>");

  struct Case {
    std::string to, subject, from, reason;
  };
  // A line break in any of the three fields could start a header of its own, here a Bcc, and a
  // bare LF is enough. The address reason quotes its input with the breaks escaped; the other
  // reason does not repeat the value.
  const Case cases[] = {
      {"cand@qq.com\r\nBcc: x@y.cn", "s", "招聘团队",
       "收件邮箱无效：'cand@qq.com\\r\\nBcc: x@y.cn'"},
      {"cand@qq.com", "s\r\nBcc: x@y.cn", "招聘团队", "邮件标题或发件人含换行符，已拒绝"},
      {"cand@qq.com", "s", "HR\nBcc: x@y.cn", "邮件标题或发件人含换行符，已拒绝"},
      {"", "s", "招聘团队", "收件邮箱无效：''"},
      {"no-at", "s", "招聘团队", "收件邮箱无效：'no-at'"},
  };
  for (const auto& c : cases) {
    auto bad = mr::send_email(c.to, c.subject, "x", c.from);
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.reason, c.reason);
  }
  // Still just the first mail: none of the refused ones reached the server.
  EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(MailerTest, BulkSharesOneConnectionAndPausesBetweenMails) {
  AiosmtpdServer server(AiosmtpdServer::Mode::kStartTls, kUser, kPass);
  use(server, /*implicit=*/false);
  auto results = mr::send_bulk(
      {{"a@qq.com", "s1", "b1", ""}, {"broken", "s2", "b2", ""}, {"c@qq.com", "s3", "b3", ""}});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[1].to_json().dump(), R"({"ok":false,"reason":"收件邮箱无效：'broken'"})");
  EXPECT_TRUE(results[2].ok);
  // Three entries, one pause: the refused address costs none, and there is none before the first
  // mail or after the last.
  EXPECT_EQ(pauses_, std::vector<double>{1.2});
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  // The second mail received is the third entry, so a refused entry does not stop those after it.
  EXPECT_EQ(core::trim(body_of(got[1])), "b3");
}

TEST_F(MailerTest, FailuresBecomeReasons) {
  // Not configured.
  EXPECT_EQ(mr::send_email("a@qq.com", "s", "b").reason, "未配置发件邮箱（IMAP/SMTP 账号缺失）");
  // A batch answers with one result per entry even when nothing can be sent, and its text is
  // shorter than the single send's.
  auto none = mr::send_bulk({{"a@qq.com", "s", "b", ""}, {"b@qq.com", "s", "b", ""}});
  ASSERT_EQ(none.size(), 2u);
  for (const auto& r : none) EXPECT_EQ(r.reason, "未配置发件邮箱");

  // A refused login: single send names the error, a batch says the account
  // or code was refused (not the rate-limit text).
  AiosmtpdServer server(AiosmtpdServer::Mode::kStartTls, kUser, "other");
  // The server expects the password "other" while use() supplies kPass, so the login fails after a
  // working connection.
  use(server, /*implicit=*/false);
  auto single = mr::send_email("a@qq.com", "s", "b");
  EXPECT_FALSE(single.ok);
  EXPECT_NE(single.reason.find(": "), std::string::npos);
  auto batch = mr::send_bulk(
      {{"a@qq.com", "s", "b", ""}, {"b@qq.com", "s", "b", ""}, {"c@qq.com", "s", "b", ""}});
  ASSERT_EQ(batch.size(), 3u);
  for (const auto& r : batch) EXPECT_EQ(r.reason, mr::kSmtpAuthReason);
  EXPECT_TRUE(server.received().empty());
}

// A peer that accepts connections and never answers (its backlog completes
// the TCP handshake), on loopback.
class SilentPeer {
 public:
  // The address is zeroed, so port 0 lets the kernel pick a free port, which getsockname then
  // reads back.
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("silent peer: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A plain SMTP peer on loopback that greets every connection with a
// refusal ("421 ... too many connections", a provider's rate limit) and
// hangs up.
class RefusingPeer {
 public:
  RefusingPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("refusing peer: bind/listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses fd_, which must be bound and listening by then.
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is the signal to stop; the destructor brings it about.
        if (c < 0) return;
        // MSG_NOSIGNAL keeps a client that has already hung up from killing the test process with
        // SIGPIPE.
        const std::string line = "421 4.7.0 too many connections, try again later\r\n";
        ::send(c, line.data(), line.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // On Linux, shutdown wakes the blocked accept, which a close alone need not do. The descriptor
  // is closed after the join, so the thread cannot accept on a number that has been reused.
  ~RefusingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(MailerTest, ABatchThatCannotConnectSaysWhy) {
  env().set("IMAP_USER", kUser);
  env().set("IMAP_PASSWORD", kPass);
  env().set("SMTP_HOST", "127.0.0.1");
  // The time limit is the budget a silent server gets; 1 s keeps the test short.
  mr::set_mailer_timeout_for_tests(1);
  SilentPeer silent;
  RefusingPeer refusing;
  const int closed = free_loopback_port();  // nothing listens there
  struct Case {
    const char* what;
    int port;
    bool implicit;
    std::string reason;
  };
  // The refusing peer speaks plain text, so its row leaves implicit TLS off: the 421 line is then
  // read as a greeting and not as a broken handshake.
  for (const Case& c : {
           // Nothing listens: the connection was never made (not a refusal
           // by the mail server, which would be its rate limit).
           Case{"connection refused", closed, true, mr::kSmtpConnectReason},
           // Connected, and the mail server itself said no: its rate limit.
           Case{"greeting refused", refusing.port(), false, mr::kSmtpRefusedReason},
           Case{"TLS handshake never answered", silent.port(), true, mr::kSmtpTlsReason},
           Case{"greeting never sent", silent.port(), false, mr::kSmtpTlsReason},
       }) {
    SCOPED_TRACE(c.what);
    env().set("SMTP_PORT", std::to_string(c.port));
    // The last two rows share the silent peer's port. Without the 0, the fourth would still be
    // treated as implicit TLS and would repeat the third instead of waiting for a greeting.
    mr::set_implicit_tls_port_for_tests(c.implicit ? c.port : 0);
    auto batch = mr::send_bulk({{"a@qq.com", "s", "b", ""}, {"b@qq.com", "s", "b", ""}});
    ASSERT_EQ(batch.size(), 2u);
    for (const auto& r : batch) EXPECT_EQ(r.reason, c.reason);
  }
  mr::set_mailer_timeout_for_tests(0);
}

}  // namespace
}  // namespace korvana::testing
