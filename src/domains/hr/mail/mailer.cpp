/*
 * Sends mail from the configured account over an SmtpLink, one connection per single mail or one
 * shared by a batch. A mail first passes the header check, then mailer_build fills in defaults and
 * the Message-ID, and mailer_send hands it to the link. Exceptions from connecting and sending are
 * caught and become a SendResult with a reason. The time limit, implicit TLS port and pause
 * function are process-wide state, read at each connect or pause, so a setter call also affects a
 * batch already running.
 */
#include "src/domains/hr/mail/mailer.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/imap_client.hpp"
#include "src/domains/hr/mail/rules.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/mail/transport.hpp"

namespace korvana::domains::hr::mail {
namespace {

std::atomic<int>& mailer_timeout_override() {
  static std::atomic<int> seconds{0};
  return seconds;
}
int mailer_timeout(int seconds) {
  // Only a positive override counts: 5 replaces both the 20 and the 25 second limit, 0 or a
  // negative number leaves the caller's value.
  const int set = mailer_timeout_override().load();
  return set > 0 ? set : seconds;
}
constexpr int kMailerSingleSeconds = 20;
constexpr int kMailerBulkSeconds = 25;
constexpr const char* kMailerNotConfigured = "未配置发件邮箱（IMAP/SMTP 账号缺失）";
constexpr const char* kMailerBulkNotConfigured = "未配置发件邮箱";

std::atomic<int>& mailer_implicit_port() {
  static std::atomic<int> port{465};
  return port;
}

std::shared_ptr<spdlog::logger> mailer_log() { return core::logger("src.domains.hr.mailer"); }

std::mutex& mailer_sleep_mutex() {
  static std::mutex m;
  return m;
}
std::function<void(double)>& mailer_sleep_fn() {
  static std::function<void(double)> fn;
  return fn;
}

void mailer_pause(double seconds) {
  std::function<void(double)> fn;
  {
    // The function is copied under the lock and called after its release, so a long pause does not
    // block the setter and a function that calls the setter does not deadlock.
    std::lock_guard<std::mutex> lock(mailer_sleep_mutex());
    fn = mailer_sleep_fn();
  }
  if (fn) return fn(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The address written as a quoted text literal, as the invalid-address
// reason shows it.
std::string mailer_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    // CR and LF are spelled out as two characters so they cannot break the reason into several
    // lines.
    if (c == '\r') {
      out += "\\r";
      continue;
    }
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// One logged-in SMTP connection (transport.hpp).
std::unique_ptr<SmtpLink> mailer_connect(const SmtpSettings& s, int timeout_seconds) {
  bool implicit = s.port == mailer_implicit_port().load();
  return open_smtp(
      {s.host, s.port, s.account, s.password, mail_trust_source(), timeout_seconds, implicit});
}

// The mail as the link sends it: sender name and subject defaulted, the
// Message-ID without its angle brackets.
struct MailerMessage {
  std::string from_name, subject, message_id;
};
// A from_name of blanks alone gets the default, while a subject is replaced only when truly empty.
MailerMessage mailer_build(const OutgoingMail& m, const std::string& from_name) {
  MailerMessage out;
  out.from_name = core::trim(from_name).empty() ? kDefaultSenderName : from_name;
  out.subject = m.subject.empty() ? "（无主题）" : m.subject;
  std::string id = m.message_id.empty() ? new_message_id() : m.message_id;
  // "<a@b>" becomes "a@b"; the size check leaves "<>" as it is.
  if (id.size() > 2 && id.front() == '<' && id.back() == '>') id = id.substr(1, id.size() - 2);
  out.message_id = id;
  return out;
}

void mailer_send(SmtpLink& link, const SmtpSettings& s, const OutgoingMail& m,
                 const MailerMessage& built) {
  link.send(built.from_name, s.account, std::string(core::trim(m.to)), built.subject, m.body,
            built.message_id);
}

// The refusal of a header value that could break out of its header.
std::optional<std::string> mailer_header_refusal(const OutgoingMail& m,
                                                 const std::string& from_name) {
  // Trimmed the same way as in mailer_send, so the address checked is the address sent.
  std::string to(core::trim(m.to));
  if (to.find('@') == std::string::npos || !is_header_safe(to))
    return "收件邮箱无效：" + mailer_quoted(to);
  if (!is_header_safe(m.subject) || !is_header_safe(from_name) || !is_header_safe(m.message_id))
    return std::string("邮件标题或发件人含换行符，已拒绝");
  return std::nullopt;
}

}  // namespace

std::string smtp_connect_failure_reason(const std::exception& e) {
  // The mail module has already classified the library's error chain.
  if (const auto* te = dynamic_cast<const MailTransportError*>(&e)) {
    switch (te->kind()) {
      case MailTransportError::Kind::kAuth:
        return kSmtpAuthReason;
      case MailTransportError::Kind::kTlsOrTimeout:
        return kSmtpTlsReason;
      case MailTransportError::Kind::kConnectFailed:
        return kSmtpConnectReason;
      case MailTransportError::Kind::kConnection:
      case MailTransportError::Kind::kOverBound:
      case MailTransportError::Kind::kOther:
        break;
    }
  }
  return kSmtpRefusedReason;
}

Json SendResult::to_json() const {
  if (ok) return Json{{"ok", true}};
  return Json{{"ok", false}, {"reason", reason}};
}

bool smtp_configured() { return read_smtp_settings().configured(); }

std::string new_message_id() {
  std::string account = read_smtp_settings().account;
  auto at = account.rfind('@');
  std::string domain = at == std::string::npos ? "korvana.local" : account.substr(at + 1);
  char buf[40];
  // 64 plus 32 bits print as 16 + 8 = 24 hex digits, which with the terminator take 25 of the 40
  // bytes.
  const uint64_t high = core::random_bits(), low = core::random_bits() & 0xffffffffULL;
  std::snprintf(buf, sizeof buf, "%016llx%08llx", static_cast<unsigned long long>(high),
                static_cast<unsigned long long>(low));
  return "<" + std::string(buf) + "@" + domain + ">";
}

SendResult send_email(const OutgoingMail& mail, const std::string& from_name) {
  SmtpSettings s = read_smtp_settings();
  if (!s.configured()) return {false, kMailerNotConfigured};
  if (auto refusal = mailer_header_refusal(mail, from_name)) return {false, *refusal};
  try {
    MailerMessage msg = mailer_build(mail, from_name);
    auto link = mailer_connect(s, mailer_timeout(kMailerSingleSeconds));
    mailer_send(*link, s, mail, msg);
    link->close();
    mailer_log()->info("[mailer] sent to {} subject={} via {}", core::trim(mail.to), mail.subject,
                       s.host);
    return {true, ""};
  } catch (const std::exception& e) {
    std::string reason = describe_mail_error(e);
    mailer_log()->warn("[mailer] send to {} failed: {}", core::trim(mail.to), reason);
    return {false, reason};
  }
}

SendResult send_email(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& from_name) {
  return send_email(OutgoingMail{to, subject, body, ""}, from_name);
}

std::vector<SendResult> send_bulk(const std::vector<OutgoingMail>& messages,
                                  const std::string& from_name, double delay) {
  // Read once, so the whole batch and its reconnects use the same account and server.
  SmtpSettings s = read_smtp_settings();
  if (!s.configured())
    return std::vector<SendResult>(messages.size(), SendResult{false, kMailerBulkNotConfigured});
  std::unique_ptr<SmtpLink> link;
  try {
    link = mailer_connect(s, mailer_timeout(kMailerBulkSeconds));
  } catch (const std::exception& e) {
    mailer_log()->warn("[mailer] bulk login to {} failed: {}", s.host, describe_mail_error(e));
    // The first login is not retried: each message gets the same reason, which keeps one result
    // per message.
    return std::vector<SendResult>(messages.size(),
                                   SendResult{false, smtp_connect_failure_reason(e)});
  }
  std::vector<SendResult> results;
  int sent = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const OutgoingMail& m = messages[i];
    if (auto refusal = mailer_header_refusal(m, from_name)) {
      results.push_back({false, *refusal});
      // A refused mail skips the pause and leaves the connection untouched.
      continue;
    }
    if (i > 0) mailer_pause(delay);
    // Declared outside the try so the retry reuses the built mail: if the first attempt was
    // delivered before the error, the second copy has the same Message-ID.
    std::optional<MailerMessage> msg;
    try {
      msg = mailer_build(m, from_name);
      // link is empty when the reconnect for an earlier mail failed. Throwing here leads into the
      // retry path below, so a later mail still gets its own connection attempt.
      if (!link) throw std::runtime_error("no connection");
      mailer_send(*link, s, m, *msg);
      results.push_back({true, ""});
      ++sent;
      continue;
    } catch (const std::exception& e) {
      mailer_log()->warn("[mailer] bulk send to {} failed, reconnecting: {}", core::trim(m.to),
                         describe_mail_error(e));
    }
    // Dropped before reconnecting: if mailer_connect throws, link stays empty instead of pointing
    // to the failed connection.
    link.reset();
    // Comes on top of delay: with the default 1.2, a failed mail after the first waits 3.2 seconds
    // in all.
    mailer_pause(2.0);
    try {
      link = mailer_connect(s, mailer_timeout(kMailerBulkSeconds));
      // msg is empty only if mailer_build itself threw on the first attempt.
      if (!msg) msg = mailer_build(m, from_name);
      mailer_send(*link, s, m, *msg);
      results.push_back({true, ""});
      ++sent;
    } catch (const std::exception& e) {
      // The second failure is final for this mail, and the loop goes on with the next.
      results.push_back({false, describe_mail_error(e)});
    }
  }
  if (link) link->close();
  mailer_log()->info("[mailer] bulk sent {} of {}", sent, messages.size());
  return results;
}

void set_mailer_timeout_for_tests(int seconds) { mailer_timeout_override() = seconds; }

void set_implicit_tls_port_for_tests(int port) { mailer_implicit_port() = port == 0 ? 465 : port; }

void set_mailer_sleep_for_tests(std::function<void(double)> sleep) {
  std::lock_guard<std::mutex> lock(mailer_sleep_mutex());
  mailer_sleep_fn() = std::move(sleep);
}

}  // namespace korvana::domains::hr::mail
