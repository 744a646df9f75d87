// Resume intake from the recruiting mailbox over IMAP (TLS from the first
// byte): resume mails classified as forwarded by the recruiting site
// ("boss_forward") or written by candidates ("self_apply"), their resume
// files saved in the resume folder; and the replies of known candidates.
//
// Blocking; each call opens its own session, selects the folder, searches
// SINCE the configured date and logs out before returning. No fetch
// changes a message's read state (only `mark_seen` adds \Seen).
//
// Saved files live in <resume folder>[/<tenant> when the folder is shared]
// /<mailbox>_<UIDVALIDITY>/<UID>_<name>, so one message's files never
// collide with another mailbox's; a file already there is taken as saved
// (never rewritten). <name> is the attachment's safe name cut to 60
// characters (180 bytes), with "_<n>" added for the n-th resume part of a
// mail when an earlier part has the same name.
//
// A message past the parser's bounds (mime.hpp) is skipped with an
// error line and remembered in that folder (.refused/<UID>), so later scans
// neither fetch nor parse it again; the mail server is not written to.
//
//   auto [mails, counts] = fetch_resumes_classified();
//   for (const ResumeMail& m : mails) use(m.attachments);
#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/mail/rules.hpp"

namespace korvana::domains::hr::mail {

inline constexpr const char* kImapNotConfigured = "IMAP_USER / IMAP_PASSWORD 未配置（.env）";
// The same on the server, where each company fills in its own mailbox.
inline constexpr const char* kImapNotConfiguredCompany =
    "IMAP_USER / IMAP_PASSWORD 未配置（请到「系统设置 → 邮箱」填写本公司的收件邮箱与授权码）";
inline constexpr const char* kImapNotConfiguredReplies = "IMAP_USER / IMAP_PASSWORD 未配置";
// What a sync says when the mail server refused the account.
inline constexpr const char* kImapLoginRefused =
    "邮箱登录被拒：账号或授权码不正确（如是 QQ 邮箱，确认用「授权码」不是登录密码）";

// The mailbox is not configured; callers tell it apart from other failures.
class MailConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a UID counts: the server, the account and the folder, and the
// folder's UIDVALIDITY. The same UID in another generation (another
// mailbox, or this one deleted and made again) is another mail.
struct MailboxGeneration {
  std::string host;
  std::string user;
  std::string folder;
  unsigned long uid_validity = 0;
};

struct ResumeMail {
  long long uid = 0;
  MailboxGeneration mailbox;
  // The folder's UIDVALIDITY: within one value a higher UID arrived later.
  unsigned long uid_validity = 0;
  std::string subject;
  std::string from_addr;  // the From field decoded, as shown; never read for the sender
  // The one mailbox of the one From field; nothing when the mail has none,
  // several, or a From the grammar does not read.
  std::optional<MailSender> sender;
  std::string date_iso;  // with "+HH:MM" when the Date header had a zone
  core::Timestamp date_utc;
  bool date_known = false;  // false: the Date header was missing or unreadable
  // When the mail server received it (its INTERNALDATE), in UTC; nothing
  // when the server did not say. Unlike the Date, the sender cannot set it.
  std::optional<core::Timestamp> received_utc;
  std::optional<std::string> candidate_name;
  std::vector<std::string> attachments;  // saved file paths, message order
  int attachments_skipped = 0;  // resume files past MAIL_MAX_ATTACHMENTS, not written
  std::string subtype = "boss_forward";
  // For a mail of the recruiting site's domain: whether the receiving
  // server vouched for the sender (its Authentication-Results, dmarc or
  // dkim pass for the From domain). Checked only when the company set
  // IMAP_AUTHSERV_ID; without it no such header can be trusted.
  enum class SenderCheck { kNotChecked, kVouched, kUnvouched };
  SenderCheck sender_check = SenderCheck::kNotChecked;
  std::string body_text;  // self_apply only: trimmed, at most 4000 characters
};

// The largest mail the scan fetches whole: a larger one (by the server's
// RFC822.SIZE) is refused before its bytes are asked for, and one whose
// bytes pass it as they arrive (whatever size was stated) is cut off
// there and refused.
inline constexpr long long kMailMaxMessageBytes = 100ll << 20;

struct ScanCounts {
  int boss_forward = 0;
  int self_apply = 0;
  int total = 0;
  int scanned = 0;
  int ignored = 0;
  // Mails refused this scan: larger than kMailMaxMessageBytes by the size
  // the server states (never fetched) or by the bytes it sent (cut off at
  // the bound, headers or whole message), past the parser's bounds (nesting,
  // parts, memory, time), or not read three times. Each is remembered and not
  // fetched again. `refused_before`: candidates left out as refused by an
  // earlier scan. `unread`: mails whose read failed this time for a reason
  // outside them (reader killed from outside, no reader free); the next
  // sync tries again. None of these is in `ignored` (nor in to_json: the
  // five counts above are the scan's record).
  int refused = 0;
  int refused_before = 0;
  int unread = 0;
  int attachments_skipped = 0;  // over all mails kept
  Json to_json() const;
};

struct CandidateReply {
  std::string data_id;
  std::string from_email;  // lower case
  std::string subject;
  std::string body;  // quoted history removed, at most 8000 characters
  // When the mail server received it (its INTERNALDATE, never later than
  // the scan), in UTC; the Date the sender wrote (capped likewise) only
  // when the server did not say. The order of a reply follows this time.
  core::Timestamp date;
  std::optional<core::Timestamp> header_date;  // the Date header, shown only
  std::string message_id;
  std::string in_reply_to;
  std::string references;
  // The receiving server's Authentication-Results vouch for the sender.
  bool sender_authenticated = false;
  long long uid = 0;
  MailboxGeneration mailbox;
};

// Throws MailConfigError (kImapNotConfigured; kImapNotConfiguredCompany on
// the server) when the mailbox is not configured; connection, login,
// folder, search and attachment-write failures pass through, and so does a
// connection lost during a fetch (the mails not fetched are left for the
// next scan). One bad message never ends a scan.
std::pair<std::vector<ResumeMail>, ScanCounts> fetch_resumes_classified(bool mark_seen = false);
std::vector<ResumeMail> fetch_new_resumes(bool mark_seen = false);
// Test seam: the largest mail fetched whole (0 restores kMailMaxMessageBytes).
void set_mail_max_message_bytes_for_tests(long long bytes);

// `known_emails`: lower-case sender address → data_id. Throws
// MailConfigError (kImapNotConfiguredReplies) first; an empty map gives an
// empty list without connecting.
std::vector<CandidateReply> fetch_candidate_replies(
    const std::map<std::string, std::string>& known_emails);

// A failure as "<kind>: <text>" (the mail library's error name when it is
// one of its errors). A refused login gets kImapLoginRefused as its text;
// the connection's failures the mailbox test's words: "无法连接邮件服务器",
// "TLS 握手失败", "连接超时", and "连接中断" for a connection cut later.
std::string describe_mail_error(const std::exception& e);

}  // namespace korvana::domains::hr::mail
