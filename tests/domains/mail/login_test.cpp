// Mail login probes against real servers on loopback: dovecot (IMAPS) and
// aiosmtpd (implicit TLS, STARTTLS, and implicit TLS without AUTH).
#include "src/domains/hr/mail/login.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/mail_servers.hpp"

namespace korvana::domains::hr::mail {
namespace {
using korvana::testing::AiosmtpdServer;
using korvana::testing::DovecotImap;

// Both constants go into every server's constructor and every probe uses this user, so a case can
// vary only the password, the host, the port or the trust.
constexpr const char* kUser = "hr@example.com";
// The first test also searches error texts for this exact string, so it should stay something no
// ordinary error message would contain.
constexpr const char* kPassword = "app-pass-1";

// The four servers are shared by the whole suite. The tests only read their ports and CA files, so
// one test cannot disturb another through them.
class MailLoginTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test, without a fixture object, which is
  // why the server pointers are static.
  static void SetUpTestSuite() {
    imap_ = new DovecotImap(kUser, kPassword);
    smtps_ = new AiosmtpdServer(AiosmtpdServer::Mode::kImplicitTls, kUser, kPassword);
    starttls_ = new AiosmtpdServer(AiosmtpdServer::Mode::kStartTls, kUser, kPassword);
    no_auth_ = new AiosmtpdServer(AiosmtpdServer::Mode::kImplicitTlsNoAuth, kUser, kPassword);
  }
  // The suite owns the servers through raw pointers, and this is where they are released. Deleting
  // a pointer that is still null does nothing.
  static void TearDownTestSuite() {
    delete imap_;
    delete smtps_;
    delete starttls_;
    delete no_auth_;
  }
  static DovecotImap* imap_;
  static AiosmtpdServer* smtps_;
  static AiosmtpdServer* starttls_;
  static AiosmtpdServer* no_auth_;
};
// These stay null until SetUpTestSuite runs, so the case tables, which call port() on them, have
// to be built inside the test bodies.
DovecotImap* MailLoginTest::imap_ = nullptr;
AiosmtpdServer* MailLoginTest::smtps_ = nullptr;
AiosmtpdServer* MailLoginTest::starttls_ = nullptr;
AiosmtpdServer* MailLoginTest::no_auth_ = nullptr;

TEST_F(MailLoginTest, LogsInOrSaysWhy) {
  // Kept in a variable because the same number is both the port to probe and part of the expected
  // text, "port " followed by the number.
  int closed = korvana::testing::free_loopback_port();
  struct Case {
    std::string name;
    MailProtocol protocol;
    std::string host;
    int port;
    MailTls tls;
    std::string password;
    // False leaves ca_file unset, so the server's certificate is expected to fail verification
    // even though the password is right.
    bool trust_test_ca;
    // Each listed part must occur somewhere in the exception's text; the rest of the wording is
    // free to change.
    std::vector<std::string> error_has;  // empty: success
  };
  const std::vector<Case> cases = {
      {"imap ok",
       MailProtocol::kImap,
       "127.0.0.1",
       imap_->port(),
       MailTls::kImplicit,
       kPassword,
       true,
       {}},
      {"imap by name",
       MailProtocol::kImap,
       "localhost",
       imap_->port(),
       MailTls::kImplicit,
       kPassword,
       true,
       {}},
      {"imap wrong password",
       MailProtocol::kImap,
       "127.0.0.1",
       imap_->port(),
       MailTls::kImplicit,
       "wrong",
       true,
       {"AUTHENTICATIONFAILED"}},
      {"imap untrusted certificate",
       MailProtocol::kImap,
       "127.0.0.1",
       imap_->port(),
       MailTls::kImplicit,
       kPassword,
       false,
       {"certificate"}},
      {"smtps ok",
       MailProtocol::kSmtp,
       "127.0.0.1",
       smtps_->port(),
       MailTls::kImplicit,
       kPassword,
       true,
       {}},
      {"smtps wrong password",
       MailProtocol::kSmtp,
       "127.0.0.1",
       smtps_->port(),
       MailTls::kImplicit,
       "wrong",
       true,
       {"535"}},
      {"starttls ok",
       MailProtocol::kSmtp,
       "127.0.0.1",
       starttls_->port(),
       MailTls::kStartTls,
       kPassword,
       true,
       {}},
      {"starttls untrusted certificate",
       MailProtocol::kSmtp,
       "127.0.0.1",
       starttls_->port(),
       MailTls::kStartTls,
       kPassword,
       false,
       {"certificate"}},
      {"server without AUTH",
       MailProtocol::kSmtp,
       "127.0.0.1",
       no_auth_->port(),
       MailTls::kImplicit,
       kPassword,
       true,
       {"SMTP AUTH extension not supported by server"}},
      {"nothing listening",
       MailProtocol::kSmtp,
       "127.0.0.1",
       closed,
       MailTls::kImplicit,
       kPassword,
       true,
       {"port " + std::to_string(closed)}},
      {"host that would bend the URL",
       MailProtocol::kImap,
       "evil.example/x@127.0.0.1",
       imap_->port(),
       MailTls::kImplicit,
       kPassword,
       true,
       {"invalid mail host"}},
      {"port out of range",
       MailProtocol::kImap,
       "127.0.0.1",
       70000,
       MailTls::kImplicit,
       kPassword,
       true,
       {"invalid port"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailLogin probe;
    probe.protocol = c.protocol;
    probe.host = c.host;
    probe.port = c.port;
    probe.tls = c.tls;
    probe.user = kUser;
    probe.password = c.password;
    // Bounds each probe, so a server that stops answering should fail its case instead of hanging
    // the run.
    probe.timeout = std::chrono::seconds(10);
    // This is the final choice for IMAP rows only; SMTP rows replace it below. The "nothing
    // listening" row matches no server's port and keeps this file, which does not matter because
    // no TLS session is ever reached.
    if (c.trust_test_ca) probe.ca_file = imap_->ca_file();
    // Every server has its own CA: use the one of the server asked.
    if (c.trust_test_ca && c.protocol == MailProtocol::kSmtp) {
      // The port identifies the server, since all of them listen on loopback and the host is the
      // same.
      if (c.port == smtps_->port()) probe.ca_file = smtps_->ca_file();
      if (c.port == starttls_->port()) probe.ca_file = starttls_->ca_file();
      if (c.port == no_auth_->port()) probe.ca_file = no_auth_->ca_file();
    }
    if (c.error_has.empty()) {
      EXPECT_NO_THROW(mail_login(probe));
      continue;
    }
    try {
      mail_login(probe);
      // A non-fatal failure, so the remaining rows still run. An exception of another type is not
      // caught here and ends the test as failed.
      ADD_FAILURE() << "logged in";
    } catch (const MailLoginError& e) {
      for (const auto& part : c.error_has)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
      // The error text must not reveal the password. This matters in rows that send the real one
      // and fail for another reason, such as an untrusted certificate or a closed port.
      EXPECT_EQ(std::string(e.what()).find(kPassword), std::string::npos);
    }
  }
}

// Each failure has a kind people are shown instead of the library's text;
// a probe told to refuse internal addresses opens no socket to one.
TEST_F(MailLoginTest, FailuresAreSortedByKind) {
  using Kind = MailLoginError::Kind;
  const int closed = korvana::testing::free_loopback_port();
  struct Case {
    const char* name;
    MailProtocol protocol;
    std::string host;
    int port;
    std::string password;
    bool trusted;
    bool refuse_internal;
    // The one property compared here; the message text is only printed when the kind differs.
    Kind kind;
  };
  // The last two rows use a running server, the right password and a trusted CA, so the refusal
  // can come only from refuse_internal. One gives the address and the other a name, so a check on
  // literal addresses alone would not pass.
  const std::vector<Case> cases = {
      {"imap wrong password", MailProtocol::kImap, "127.0.0.1", imap_->port(), "wrong", true,
       false, Kind::kLogin},
      {"smtp wrong password", MailProtocol::kSmtp, "127.0.0.1", smtps_->port(), "wrong", true,
       false, Kind::kLogin},
      {"untrusted certificate", MailProtocol::kImap, "127.0.0.1", imap_->port(), kPassword, false,
       false, Kind::kTls},
      {"nothing listening", MailProtocol::kImap, "127.0.0.1", closed, kPassword, true, false,
       Kind::kConnect},
      {"internal address refused", MailProtocol::kImap, "127.0.0.1", imap_->port(), kPassword,
       true, true, Kind::kRefusedHost},
      {"internal name refused", MailProtocol::kImap, "localhost", imap_->port(), kPassword, true,
       true, Kind::kRefusedHost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MailLogin probe;
    probe.protocol = c.protocol;
    probe.host = c.host;
    probe.port = c.port;
    // Fixed for all rows, because the only servers used here, imap_ and smtps_, both speak TLS
    // from the first byte.
    probe.tls = MailTls::kImplicit;
    probe.user = kUser;
    probe.password = c.password;
    probe.timeout = std::chrono::seconds(10);
    probe.refuse_internal_hosts = c.refuse_internal;
    if (c.trusted)
      probe.ca_file = c.protocol == MailProtocol::kImap ? imap_->ca_file() : smtps_->ca_file();
    try {
      mail_login(probe);
      ADD_FAILURE() << "logged in";
    } catch (const MailLoginError& e) {
      // The casts make a mismatch print as two plain numbers.
      EXPECT_EQ(static_cast<int>(e.kind()), static_cast<int>(c.kind)) << e.what();
    }
  }
}

}  // namespace
}  // namespace korvana::domains::hr::mail
