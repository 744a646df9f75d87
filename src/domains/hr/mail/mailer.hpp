// Plain-text mail from the recruiting mailbox over SMTP: single mails and
// batches on one connection. Port 465 is TLS from the first byte; any
// other port must upgrade with STARTTLS. The account and password fall back
// to the IMAP ones, the server to the IMAP server with "imap." → "smtp.".
//
// Nothing raises: every failure is a result with a reason. Addresses,
// subjects and sender names holding CR or LF are refused; every header is
// MIME-encoded by the mail library.
//
//   SendResult r = send_email("a@b.com", "面试邀请", text);
//   if (!r.ok) degrade(r.reason);
#pragma once
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::mail {

inline constexpr const char* kDefaultSenderName = "招聘团队";

struct SendResult {
  bool ok = false;
  std::string reason;    // empty when ok
  Json to_json() const;  // {"ok": true} or {"ok": false, "reason": ...}
};

struct OutgoingMail {
  std::string to;
  std::string subject;
  std::string body;
  // "<...@...>"; empty: one is made up. Callers that match replies keep it.
  std::string message_id;
};

bool smtp_configured();

// A fresh Message-ID "<random@domain of the sending account>".
std::string new_message_id();

// Each network operation limited to 20 s.
SendResult send_email(const OutgoingMail& mail, const std::string& from_name = kDefaultSenderName);
SendResult send_email(const std::string& to, const std::string& subject, const std::string& body,
                      const std::string& from_name = kDefaultSenderName);

// One result per message, same order; `delay` seconds between sends, one
// reconnect-and-retry per failed mail; each network operation limited to 25 s.
std::vector<SendResult> send_bulk(const std::vector<OutgoingMail>& messages,
                                  const std::string& from_name = kDefaultSenderName,
                                  double delay = 1.2);

// What a batch whose connect or login failed tells the HR user:
// kSmtpRefusedReason when the server refused the connection, greeted with a
// refusal or rate-limited (the common case with personal mailboxes);
// kSmtpAuthReason when it refused the account or authorisation code;
// kSmtpTlsReason for a TLS failure (handshake, untrusted certificate) or a
// time-out; kSmtpConnectReason only when no TCP connection could be made
// (nothing listens on the port, the host is unknown or unreachable).
// Nested causes are looked through.
inline constexpr const char* kSmtpRefusedReason =
    "邮箱被临时限频/连接被拒，请过几分钟再发（QQ 个人邮箱发信频率有限）";
inline constexpr const char* kSmtpAuthReason =
    "发件邮箱登录被拒：账号或授权码不正确（QQ/163 用「授权码」，不是登录密码）";
inline constexpr const char* kSmtpTlsReason =
    "连接发件服务器超时或 TLS 握手失败：请检查 SMTP 主机与端口（465 直连 TLS，其他端口 "
    "STARTTLS）及证书";
inline constexpr const char* kSmtpConnectReason =
    "无法连接发件服务器：请检查 SMTP 主机与端口是否正确、服务器是否可达";
std::string smtp_connect_failure_reason(const std::exception& e);

// Test seam: the port that means TLS from the first byte (465; 0 restores).
void set_implicit_tls_port_for_tests(int port);

// Test seam: the time limit of each network operation (0 restores 20 s
// and 25 s).
void set_mailer_timeout_for_tests(int seconds);

// Test seam: the pause between mails and before a retry (nullptr: a real
// sleep).
void set_mailer_sleep_for_tests(std::function<void(double)> sleep);

}  // namespace korvana::domains::hr::mail
