// The text rules of resume mail: which mails are resumes, which subjects
// name a candidate, how saved files are named, how a reply loses its quoted
// history. Pure functions over decoded text; no I/O.
//
//   auto name = extract_candidate_name("张三|3年|应聘运营|南京");  // "张三"
//   MailClass c = classify_mail({domain, true, subject, markers, file_names});
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/storage/object_storage/resume_object.hpp"

namespace korvana::domains::hr::mail {

enum class MailClass { kIgnored, kBossForward, kSelfApply };
// "ignored", "boss_forward", "self_apply".
const char* mail_class_name(MailClass c);

// Pattern tests (Unicode-aware, searched anywhere).
bool matches_resume_subject(std::string_view text);
bool matches_billing_subject(std::string_view text);
bool matches_body_apply(std::string_view text);

// The thirteen public free-mail domains; exact match only.
bool is_personal_mail_domain(std::string_view domain);

// The sender of a mail: the one mailbox of its one From field, read by the
// RFC 5322 grammar (comments, quoted strings, obsolete forms). The address
// is never taken from a comment, a quoted string, a display name or an
// encoded word; encoded words are decoded in the display name only, after
// the address was taken.
struct MailSender {
  std::string address;       // "local@domain", ASCII lower case
  std::string domain;        // the part after the "@", lower case
  std::string display_name;  // encoded words decoded, trimmed; "" when none
};
// One From field's raw value: nothing for no mailbox, several mailboxes, a
// group, or anything the grammar does not read.
std::optional<MailSender> sender_of_from(std::string_view raw_value);
// A header block's sender: nothing unless it has exactly one From field.
std::optional<MailSender> mail_sender(const std::vector<std::pair<std::string, std::string>>& headers);
// The part after the last "@" of a stored address, lower case; "" without
// one. For addresses already read, never for a From header.
std::string address_domain(std::string_view address);

// BOSS_MAIL_FROM: comma-separated markers, trimmed, lower case, empties
// dropped.
std::vector<std::string> parse_site_markers(std::string_view setting);
// A sender domain is the site's when it equals a marker or ends with "."
// and the marker. A marker without an inner dot ("zhipin", "com") would
// take in look-alike domains, so it matches nothing.
bool domain_has_site_marker(std::string_view domain, const std::vector<std::string>& markers);
// A marker that can match: it holds a dot, neither first nor last.
bool is_usable_site_marker(std::string_view marker);
// The markers that match nothing (named in a warning at every scan).
std::vector<std::string> unusable_site_markers(const std::vector<std::string>& markers);

// Pass-1 filter for mail that is not from the recruiting site.
bool header_prefilter_accepts(std::string_view subject, std::string_view domain);

// The candidate's name named by a subject; nothing when no rule matches.
std::optional<std::string> extract_candidate_name(std::string_view subject);

struct ClassifyInput {
  std::string domain;
  bool has_attachment = false;
  std::string subject;
  std::vector<std::string> markers;
  std::string file_names;  // saved file names joined by blanks
};
MailClass classify_mail(const ClassifyInput& in);

// "<uid>_<name>" part of a saved attachment: every character other than a
// letter or digit of any script, "_", "." or "-" becomes "_".
std::string safe_attachment_name(std::string_view decoded_name);
// True for ".pdf", ".doc", ".docx", ".rtf" (any case).
bool is_resume_file_name(std::string_view decoded_name);
// The ending that marks a body-only application's document wherever it is
// stored (file names, object names, submissions' pdf_uri): such a document
// is never taken for a resume file. Object storage names resumes by it.
inline constexpr const char* kBodyDocumentSuffix = storage::object_storage::kBodyDocumentSuffix;
bool is_body_document(std::string_view path);
// File name of a body-only application: "<uid>_<safe>_自投正文.html".
std::string body_document_name(long long uid, std::string_view candidate_name);
// The UTF-8 HTML document of a body-only application (body trimmed,
// escaped, links opened in a new window).
std::string body_document_html(std::string_view body);

// Text before the first quoted-history marker, trimmed.
std::string strip_quoted_reply(std::string_view text);

// RESUME_SINCE_DATE (YYYY-MM-DD) as an IMAP date ("01-Apr-2026"); an
// unreadable value gives 2026-04-01.
std::string imap_since_date(std::string_view setting);

// The job a forwarded resume's subject names: the text after the last
// "应聘" of the second "|" part, trimmed; "" otherwise.
std::string job_title_from_subject(std::string_view subject);

// The candidate name a saved resume file name carries, or nothing.
std::optional<std::string> name_from_file_name(std::string_view file_name);
// True for the words that are never a name ("个人", "简历", ...).
bool is_name_stop_word(std::string_view name);

// An Authentication-Results header (RFC 8601) vouches for the sender only
// when the receiving server wrote it: its authserv-id (the first token or
// quoted string) equals `authserv_id`, any case. An empty `authserv_id`
// trusts nothing (without the receiving server's own header, the sender
// could have written one). Then "dmarc=pass" whose header.from is
// `sender_domain`, or "dkim=pass" whose header.d is `sender_domain` or a
// parent of it; another domain's pass vouches for nothing. Quoted strings
// and comments are read as such: a ";" or "(" inside them separates
// nothing. Give it the topmost header of the mail only: the receiving
// server adds its own on top.
bool authentication_results_pass(std::string_view header, std::string_view sender_domain,
                                 std::string_view authserv_id);

// Only CR/LF-free values may go into a mail header.
bool is_header_safe(std::string_view value);

}  // namespace korvana::domains::hr::mail
