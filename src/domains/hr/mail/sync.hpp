// The recruiting mailbox, in the order a mail travels through this folder:
//   settings.hpp      which mailbox (IMAP and SMTP servers, account, secret
//                     password), per company on the server;
//   imap_client.hpp   fetches resume mails and candidates' replies over IMAP,
//                     through transport.hpp: the connections live in the
//                     loadable module ai-korvana-mail.so (src/mail_transport),
//                     opened on the first connection;
//   mime.hpp          reads each fetched message (headers, charsets, parts)
//                     in the reader program, within its bounds;
//   rules.hpp         decides which mails are resumes, whose they are, how
//                     their files are named (pure text rules);
//   sync.hpp          (this file) files the mails under candidates on the
//                     server; the desktop client's mailbox job
//                     (src/site_pipeline/mailbox_job.hpp) does the same from
//                     imap_client.hpp on its own;
//   orphan_merge.hpp  folds the candidates that came in by mail ("mail:"
//                     keys) into their site candidates;
//   mailer.hpp        sends mail over SMTP, through the same module.
// login.hpp only proves an account can log in (the setup checks).
//
// The server's mail sync for one tenant: every resume mail of the mailbox
// is filed under a candidate (forwarded resumes by name, self-applications
// by sender address), its file stored and the candidate's AI profile queued
// when a job matches; then the replies of candidates invited by mail are
// captured and an accepting reply books the first-round interview. The run
// ends with one "alert" event to the tenant's live feed.
//
// Blocking; run it on its own thread. Every outside step goes through
// MailSyncDeps, so tests replace the mailbox, the file store, the profile
// queue and the LLM.
//
//   Json alert = run_mail_sync("t1", "a1b2c3d4e5f6", std::nullopt, deps);
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/mail/imap_client.hpp"

namespace korvana::domains::hr::mail {

struct MailSyncDeps {
  // The intake scan (fetch_resumes_classified(false) by default).
  std::function<std::pair<std::vector<mail::ResumeMail>, mail::ScanCounts>()> fetch_resumes;
  // The reply scan (fetch_candidate_replies by default).
  std::function<std::vector<mail::CandidateReply>(const std::map<std::string, std::string>&)>
      fetch_replies;
  // (local path, data_id) → the value kept in resume_pdf_path. Required.
  std::function<std::string(const std::string&, const std::string&)> store_file;
  // Queues the candidate's AI profile (current tenant); throws on failure.
  // Empty: queueing fails.
  std::function<void(const std::string& data_id)> queue_profile;
  // The intended position of a text (infer_position_from_text by default).
  std::function<std::optional<std::string>(std::string_view)> infer_position;
  // (messages, temperature, max_tokens, json_mode) → answer; ai::chat by default.
  std::function<std::string(const Json&, double, int, bool)> chat;
  // Publishes an event to a tenant's feed (the server wires the event bus).
  std::function<void(const std::string& tenant, const Json& event)> publish;
};

// The defaults named above; store_file, queue_profile and publish stay
// empty.
MailSyncDeps default_mail_sync_deps();

// The candidate key for `key` (a mail key form: "mail:" + name,
// "mail:sa:" + address, "mail:u" + UID ...) in `tenant`: `key` itself unless
// another tenant already holds it, else `key` + "#" + tenant.
std::string tenant_mail_key(const std::string& key, const std::string& tenant);

// A mail's UID as keys name it: the UID alone for mails of the company's
// plain generation (the first mailbox generation its mail was filed from
// since keys name their generation: keys stored before stay found), else
// "<UID>@<generation tag>". Every key made from a UID is made from this
// text ("mail:u" + it, "mail:sa:u" + it, a reply's data_id + ":" + it, the
// desktop job's "mail:" + it + "-" + name), so the same UID in another
// mailbox or a new UIDVALIDITY never names a mail already filed.
std::string mail_uid_text(const mail::MailboxGeneration& mailbox, long long uid,
                          const std::string& tenant);

// The short tag naming a mailbox generation (host, account, folder,
// UIDVALIDITY), 16 hexadecimal characters.
std::string mailbox_generation_tag(const mail::MailboxGeneration& mailbox);

// The name of the folder a mailbox generation's saved files and refusal
// markers live in, below the company's resume folder: the company's plain
// generation keeps "<account>_<folder>_<UIDVALIDITY>" (folded to safe
// characters), any other is named by its tag. Every reader and writer of
// that folder takes the name from here.
std::string mailbox_folder_name(const mail::MailboxGeneration& mailbox, const std::string& tenant);

// Files one attachment of one mail: {status "ok"|"skipped", key, reason,
// triggered_profile, job_id?, team_id?, submissions?}. The interaction
// moves to "resume_received" by the rank rule: a candidate already further
// on keeps the status and gains the file. Throws on failure.
Json process_mail_attachment(const mail::ResumeMail& mail, const std::string& file,
                             const std::string& tenant, const MailSyncDeps& deps);

// Captures the replies of invited candidates and tries to book each new
// one; returns the number of new replies.
int capture_mail_replies(const std::string& tenant, const std::string& task_id,
                         const MailSyncDeps& deps);

// Books round 1 when the reply accepts the invitation's proposed time and
// the reply is trusted (it answers the invitation's Message-ID, or the
// receiving server authenticated the sender). True when booked.
bool try_auto_book(const std::string& tenant, const mail::CandidateReply& reply,
                   const MailSyncDeps& deps);

// "7月1日(周三) 09:00" → that China wall-clock time in the current year
// (the next year when it lies more than two days before `now_cn`).
std::optional<core::Timestamp> parse_proposed_time(std::string_view text, core::Timestamp now_cn);

// The whole sync; returns the alert it published. One company's syncs run
// one at a time: a second one waits for the first, then finds its mails
// already filed. A scan that fails (the mailbox not configured, the
// connection lost) ends the sync with the error alert "邮箱同步失败".
Json run_mail_sync(const std::string& tenant, const std::string& task_id,
                   std::optional<int64_t> priority_job_id, const MailSyncDeps& deps);

}  // namespace korvana::domains::hr::mail
