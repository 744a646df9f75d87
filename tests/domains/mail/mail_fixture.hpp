// Mail test helpers: raw RFC 5322 messages and a mailbox on a real dovecot
// with the intake's settings pointed at it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "src/domains/hr/mail/settings.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/support/mail_servers.hpp"

namespace korvana::testing {

// header_name is placed between double quotes without escaping, so a caller must supply any
// escapes or encoding itself.
struct RawAttachment {
  std::string header_name;  // the filename parameter as written
  std::string bytes;
};

// A message with a base64 UTF-8 text body and base64 attachments.
inline std::string raw_mail(const std::string& from, const std::string& subject,
                            const std::string& body, const std::vector<RawAttachment>& files = {},
                            const std::string& date = "Mon, 1 Jun 2026 10:00:00 +0800",
                            const std::string& extra_headers = "") {
  auto b64 = [](const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Writing i + 2 < size rather than i < size - 2 avoids unsigned wraparound for inputs shorter
    // than two bytes.
    for (; i + 2 < in.size(); i += 3) {
      // The casts stop UTF-8 bytes above 0x7F from being sign-extended and spoiling the higher
      // bits. "Man" becomes 0x4D616E, whose four 6-bit groups give "TWFu".
      unsigned n =
          (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
      out += a[n >> 18 & 63];
      out += a[n >> 12 & 63];
      out += a[n >> 6 & 63];
      out += a[n & 63];
    }
    // One or two bytes may be left over: "M" gives "TQ==" and "Ma" gives "TWE=". With none left,
    // as for empty input, neither branch runs.
    if (i + 1 == in.size()) {
      unsigned n = (unsigned char)in[i] << 16;
      out += a[n >> 18 & 63];
      out += a[n >> 12 & 63];
      out += "==";
    } else if (i + 2 == in.size()) {
      unsigned n = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
      out += a[n >> 18 & 63];
      out += a[n >> 12 & 63];
      out += a[n >> 6 & 63];
      out += "=";
    }
    return out;
  };
  // from, date and extra_headers go in unencoded, so a test can inject a second From line or an
  // empty Date. Each extra header must end with CRLF, because MIME-Version follows directly.
  // Base64 has no "-", so encoded content can never contain the "--XX" delimiter.
  std::string m = "From: " + from + "\r\nTo: hr@corp.cn\r\nSubject: =?UTF-8?B?" + b64(subject) +
                  "?=\r\nDate: " + date + "\r\n" + extra_headers +
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                  "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n"
                  "Content-Transfer-Encoding: base64\r\n\r\n" +
                  b64(body) + "\r\n";
  for (const auto& f : files) {
    m += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"" +
         f.header_name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(f.bytes) + "\r\n";
  }
  return m + "--XX--\r\n";
}

// A dovecot mailbox and the tenant's mail settings pointing at it.
class MailboxTest : public RepoTest {
 protected:
  static constexpr const char* kUser = "hr@corp.cn";
  static constexpr const char* kPass = "app-pass";

  // The server must be running before its CA file and port can be read into the settings.
  void SetUp() override {
    RepoTest::SetUp();
    imap_ = std::make_unique<DovecotImap>(kUser, kPass);
    domains::hr::mail::set_mail_ca_file(imap_->ca_file());
    env().set("IMAP_HOST", "127.0.0.1");
    env().set("IMAP_PORT", std::to_string(imap_->port()));
    env().set("IMAP_USER", kUser);
    env().set("IMAP_PASSWORD", kPass);
    env().set("RESUME_SINCE_DATE", "2026-05-01");
    // Tests start without these settings, and one that needs them sets them itself.
    env().unset("RESUME_SAVE_DIR");
    env().unset("MAIL_SCAN_LIMIT");
    env().unset("BOSS_MAIL_FROM");
    env().unset("IMAP_FOLDER");
  }
  // The CA setting lives outside the fixture, so it is cleared here for later tests.
  void TearDown() override {
    domains::hr::mail::set_mail_ca_file("");
    imap_.reset();
    RepoTest::TearDown();
  }
  // The receiving time is separate from the message's Date header, so the two can disagree.
  void deliver(const std::string& raw, const std::string& when = "Mon, 1 Jun 2026 10:00:00 +0800",
               const std::string& folder = "INBOX") {
    imap_->append(kUser, kPass, raw, when, folder);
  }

  // A test may replace this server, but must then set the CA file and IMAP_PORT again.
  std::unique_ptr<DovecotImap> imap_;
};

}  // namespace korvana::testing
