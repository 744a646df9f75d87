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

// Test seam: the port that means TLS from the first byte (465; 0 restores).
void set_implicit_tls_port_for_tests(int port);

// Test seam: the pause between mails and before a retry (nullptr: a real
// sleep).
void set_mailer_sleep_for_tests(std::function<void(double)> sleep);

}  // namespace korvana::domains::hr::mail
