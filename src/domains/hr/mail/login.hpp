// Mail account login probes: connect to an IMAP or SMTP server, secure
// the connection, log in, and leave without reading or sending anything.
//
// TLS is always used (implicit, or STARTTLS that must succeed) and the
// server's certificate is verified against the system store or `ca_file`.
// Credentials and the protocol lines that carry them are never logged.
//
//   MailLogin probe{MailProtocol::kSmtp, "smtp.example.com", 587, MailTls::kStartTls,
//                   "me@example.com", "app-password"};
//   mail_login(probe);  // throws MailLoginError("Login denied: 535 ...")
#pragma once
#include <chrono>
#include <stdexcept>
#include <string>

namespace korvana::domains::hr::mail {

enum class MailProtocol { kImap, kSmtp };
enum class MailTls { kImplicit, kStartTls };

struct MailLogin {
  MailProtocol protocol = MailProtocol::kImap;
  std::string host;
  int port = 0;
  MailTls tls = MailTls::kImplicit;
  std::string user;
  std::string password;
  // IMAP: the folder selected after login, which proves the session works.
  std::string imap_folder = "INBOX";
  // Whole exchange, connection included.
  std::chrono::milliseconds timeout{10000};
  // PEM file (or folder of hashed certificates) of trusted CAs; empty: the
  // system store.
  std::string ca_file;
  // Refuse to connect to an internal address (core::is_internal_address):
  // each address is checked as the socket for it is opened, so the address
  // connected to is the one checked.
  bool refuse_internal_hosts = false;
};

// The probe failed; what() is the cause, with the server's last reply when
// there was one. kind() sorts it for people: no connection, TLS, the
// account refused, a time-out, or a host the probe may not reach.
class MailLoginError : public std::runtime_error {
 public:
  enum class Kind { kConnect, kTls, kLogin, kTimeout, kRefusedHost };
  explicit MailLoginError(const std::string& what, Kind kind = Kind::kConnect)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// Returns when the login (and, for IMAP, selecting the folder) succeeded.
// An SMTP server that offers no AUTH counts as a failure: nothing was
// proven. Throws MailLoginError; also for a host that is not a plain name
// or address, or a port outside 1..65535.
void mail_login(const MailLogin& probe);

}  // namespace korvana::domains::hr::mail
