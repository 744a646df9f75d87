// The mailbox job: resume mails (forwarded by the recruiting site, or
// applications) from the HR mailbox become the candidates' resume files.
// Attachments are examined concurrently (MAIL_AI_CONCURRENCY, 5) and the
// results stored one after the other. A mail is recognised as done by its
// candidate's stored resume file, so unseen mails are examined again and
// skipped. Profiling is not done here.
//
// A mail joins an existing candidate only on a match by name and job; a
// name alone makes a fresh "mail:<uid>-<name>" record. A mailed resume
// moves the status to "resume_received" by the rank rule (never down from
// a later status); the file path and receipt time are stored either way.
//
//   Json summary = job_mailbox_poll();  // IMAP intake, document text
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::site_pipeline {

struct ResumeMail {
  // The UID as mail keys name it (with its mailbox generation unless that
  // is the company's plain one, domains::hr::mail::mail_uid_text).
  std::string uid;
  std::string subject;
  std::string date;  // any parseable time text
  std::optional<std::string> candidate_name;
  std::vector<std::string> attachments;  // local file paths
  int attachments_skipped = 0;  // resume files past the per-mail bound, not written
};

// The mailbox reader reports a missing configuration with this error.
class MailboxNotConfigured : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MailboxServices {
  // New resume mails, not marked seen. Default: read_imap_resume_mails.
  std::function<std::vector<ResumeMail>()> fetch_new_resumes;
  // The text of an attachment ("" when it holds none). Default:
  // extract_resume_text.
  std::function<std::string(const std::string& path)> parse_resume;
  // The value stored as the resume path (persist_resume_pdf).
  std::function<std::string(const std::string& path, const std::string& key)> persist;
  // Mails the last fetch refused (past the mail parser's bounds), counted
  // as errors; unset counts none.
  std::function<int()> refused_mails;
};
MailboxServices default_mailbox_services();

// The default reader: the IMAP intake's new resume mails (not marked
// seen), dates as UTC ISO text: when the mail server received the mail,
// else its Date ("" when it had none). A mailbox
// without configuration throws MailboxNotConfigured; other failures pass
// through.
// `refused`, when given, receives the number of mails the parser refused.
std::vector<ResumeMail> read_imap_resume_mails(int* refused = nullptr);
// The default extractor: the document text of a mailed file
// (documents::parse_resume). A file that is no supported document (a
// body-only application saved as "…_自投正文.html" among them) raises
// documents::ResumeFormatError ("不支持的文档格式…"): the job counts it as an
// error and makes no candidate of it.
std::string extract_resume_text(const std::string& path);

// The job title of a resume mail's subject: the text after the last "应聘"
// of the second "|" part (trimmed), else "".
std::string extract_job_title_from_subject(const std::string& subject);

// One run; never raises for mailbox trouble. {stored, skipped, errors,
// attachments, attachments_skipped} (all 0 when there was nothing to do);
// `attachments_skipped` counts the files past the per-mail bound that the
// reader did not write.
Json job_mailbox_poll(const MailboxServices& services = default_mailbox_services());

}  // namespace korvana::site_pipeline
