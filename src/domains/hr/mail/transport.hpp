// IMAP and SMTP connections of the mail modules, through the mail library
// (vmime) in its own shared object, ai-korvana-mail.so, beside the
// executable: it is loaded when the first connection is opened, so the
// mail library and the TLS, SASL and Unicode libraries it needs stay off
// the start path. Only plain records cross this boundary.
//
//   auto imap = open_imap({host, 993, user, password, ca_file, 60}, "INBOX");
//   for (long long uid : imap->search("SINCE 01-Apr-2026")) ...
//
// Failures of the mail library arrive as MailTransportError, whose what()
// is "<kind>: <text>" (the library's error name, the cause in brackets);
// other failures as std::runtime_error.
#pragma once
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvana::domains::hr::mail {

struct MailEndpoint {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string ca_file;  // "" : the system's trusted CAs
  int timeout_seconds = 60;
  bool implicit_tls = true;  // false: STARTTLS required (SMTP)
  // Connect only to an address that is not internal
  // (core::is_internal_address); open_imap and open_smtp set it wherever
  // mail_refuses_internal_hosts() holds (a company's mailbox on the server).
  bool refuse_internal_hosts = false;
};

struct ImapFetchedItem {
  long long uid = 0;
  std::string data;  // the first body section, header block or whole message
  long long size = -1;  // RFC822.SIZE when the fetch asked for it
};

// When the server received a message: its INTERNALDATE as the server
// wrote it ("16-Dec-2026 06:00:00 +0800").
struct ImapInternalDate {
  long long uid = 0;
  std::string text;
};

// One IMAP session: logged in, the folder selected.
class ImapLink {
 public:
  virtual ~ImapLink() = default;
  virtual unsigned long uid_validity() const = 0;
  // False once the connection was closed (an answer left unread is never
  // read on): open a new link to go on.
  virtual bool connected() const = 0;
  // UID SEARCH with `criteria`; sorted, no duplicates.
  virtual std::vector<long long> search(const std::string& criteria) = 0;
  // UID FETCH of `items` (the UID is always asked too); response order.
  // The whole answer may bring at most `max_answer_bytes`, counted as they
  // arrive: past it the connection is closed at once and the call throws
  // MailTransportError of kind kOverBound (the link is unusable after it).
  virtual std::vector<ImapFetchedItem> fetch(const std::vector<long long>& uids,
                                             const std::string& items,
                                             long long max_answer_bytes) = 0;
  virtual void add_seen(long long uid) = 0;
  // UID FETCH (UID INTERNALDATE): the receiving time of each message the
  // server answered for, in response order.
  virtual std::vector<ImapInternalDate> internal_dates(const std::vector<long long>& uids) = 0;
};

// One logged-in SMTP connection.
class SmtpLink {
 public:
  virtual ~SmtpLink() = default;
  // A plain-text UTF-8 mail; every header MIME-encoded. `message_id`
  // without angle brackets.
  virtual void send(const std::string& from_name, const std::string& from_addr,
                    const std::string& to, const std::string& subject, const std::string& body,
                    const std::string& message_id) = 0;
  virtual void close() noexcept = 0;
};

class MailTransportError : public std::runtime_error {
 public:
  // What the library's error chain says happened, as far as a reader needs:
  // the account refused, or TLS (handshake, certificate) or a time-out; the
  // connection could not be made at all (no TCP connection: refused,
  // unreachable, unknown host); or the connection failed later (closed,
  // reset, a refusing greeting): nothing more can be asked on it.
  // kOverBound: the server sent more than the answer's bound; the
  // connection was closed.
  enum class Kind { kOther, kAuth, kTlsOrTimeout, kConnectFailed, kConnection, kOverBound };
  explicit MailTransportError(const std::string& what, Kind kind = Kind::kOther)
      : std::runtime_error(what), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

std::unique_ptr<ImapLink> open_imap(const MailEndpoint& endpoint, const std::string& folder);
std::unique_ptr<SmtpLink> open_smtp(const MailEndpoint& endpoint);

// The module's entry: a table of the two openers (for the loader).
struct MailTransportTable {
  int version;
  std::unique_ptr<ImapLink> (*open_imap)(const MailEndpoint&, const std::string&);
  std::unique_ptr<SmtpLink> (*open_smtp)(const MailEndpoint&);
};
inline constexpr int kMailTransportVersion = 4;
inline constexpr const char* kMailModuleName = "ai-korvana-mail.so";
inline constexpr const char* kMailModuleEntry = "korvana_mail_transport";

}  // namespace korvana::domains::hr::mail
