/*
 * Turns the attachments of new resume mails into stored candidate resumes and returns counts of
 * what happened. A run fetches the mails, flattens them into mail and attachment pairs, examines
 * these in threaded batches and then stores the good ones one by one on the calling thread.
 * Examination looks up records and tests the text without storing a candidate, so database writes
 * for candidates stay in the sequential step. The results point into the fetched mail list, which
 * therefore has to stay in place until storing is over.
 */
#include "src/site_pipeline/mailbox_job.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "src/context/tenant.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/mail/imap_client.hpp"
#include "src/domains/hr/mail/sync.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/documents/resume_text.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/object_storage/resume_object.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;

auto& mailbox_log() {
  static auto l = core::logger("src.site_pipeline.mailbox_job");
  return l;
}


// One attachment's outcome, carried from the worker to the storing step. `mail` is borrowed from
// the list held by job_mailbox_poll.
struct MailboxResult {
  std::string status{};  // ok, skipped_already_downloaded, skipped_empty_pdf, error
  const ResumeMail* mail = nullptr;
  std::string att{};
  std::string job_title{};
  std::optional<int64_t> job_id{};
  std::string key{};
  std::string error{};
};

bool mailbox_has_resume_file(const std::optional<Json>& inter) {
  if (!inter) return false;
  std::string path = json_str(*inter, "resume_pdf_path");
  if (path.empty()) return false;
  // A storage address counts as present without asking the storage, whereas a local path must
  // still exist on disk; if that file is gone, the mail is processed again.
  if (storage::object_storage::is_storage_uri(path)) return true;
  std::error_code ec;
  // The error_code overload does not throw for file system errors; such an error reads as no file.
  return std::filesystem::exists(path, ec);
}

// A name and a job id are both needed to join an existing record. Otherwise uid "42" gives
// "mail:42-unknown" without a name, or the name in place of "unknown" with one.
std::string mailbox_key(const ResumeMail& mail, std::optional<int64_t> job_id) {
  std::string name = mail.candidate_name ? std::string(core::trim(*mail.candidate_name)) : std::string();
  if (!name.empty() && job_id) {
    if (auto id = repo::find_data_id_by_name_and_job(name, job_id)) return *id;
  }
  return "mail:" + mail.uid + "-" + (name.empty() ? std::string("unknown") : name);
}

MailboxResult mailbox_examine(const ResumeMail& mail, const std::string& att,
                              const MailboxServices& s) {
  // Starts as an error, so a result has to reach a decision below to count as anything else.
  MailboxResult r{.status = "error", .mail = &mail, .att = att};
  try {
    r.job_title = extract_job_title_from_subject(mail.subject);
    if (!r.job_title.empty()) {
      if (auto job = repo::find_job_by_title(r.job_title)) r.job_id = json_int(*job, "id");
    }
    r.key = mailbox_key(mail, r.job_id);
    // Tested before parsing, so a mail whose resume is already stored costs a lookup and no
    // document work.
    if (mailbox_has_resume_file(repo::get_interaction(r.key))) {
      r.status = "skipped_already_downloaded";
      return r;
    }
    // The text only answers whether the file is readable and non-blank; it is not kept. With no
    // parser set the text is empty and the file is skipped.
    std::string text = s.parse_resume ? s.parse_resume(att) : std::string();
    if (core::trim(text).empty()) {
      r.status = "skipped_empty_pdf";
      return r;
    }
    r.status = "ok";
  } catch (const std::exception& e) {
    mailbox_log()->error("[mailbox] 附件处理失败 {}: {}", att, e.what());
    r.status = "error";
    r.error = e.what();
  }
  return r;
}

void mailbox_persist(const MailboxResult& r, const MailboxServices& s) {
  std::string name =
      r.mail->candidate_name ? std::string(core::trim(*r.mail->candidate_name)) : std::string();
  if (name.empty()) {
    // With no name the key is the generated form, so "mail:42-unknown" yields the display name
    // "42-unknown".
    auto colon = r.key.find(':');
    name = colon == std::string::npos ? r.key : r.key.substr(colon + 1);
  }
  Json cand{{"data_id", r.key},
            {"name", name},
            {"source", "mail"},
            {"job", r.job_title},
            {"job_id", r.job_id ? Json(*r.job_id) : Json()}};
  repo::upsert_candidate(cand);
  // If persisting throws, the interaction has not been given a resume path yet, and the caller
  // counts an error.
  std::string stored = s.persist ? s.persist(r.att, r.key) : r.att;
  Json f{{"job_id", r.job_id ? Json(*r.job_id) : Json()},
         {"resume_received_at", storage::stored_from_text(Json(r.mail->date))},
         {"resume_pdf_path", stored}};
  // Left out when the subject gave no title, so an empty text is not sent over a title already
  // stored.
  if (!r.job_title.empty()) f["boss_job_title"] = r.job_title;
  repo::move_interaction_status(r.key, domains::hr::status::kResumeReceived, f);
}

}  // namespace

std::vector<ResumeMail> read_imap_resume_mails(int* refused) {
  std::vector<domains::hr::mail::ResumeMail> found;
  try {
    domains::hr::mail::ScanCounts counts;
    std::tie(found, counts) = domains::hr::mail::fetch_resumes_classified();
    if (refused) *refused = counts.refused;
  } catch (const domains::hr::mail::MailConfigError& e) {
    // Translated so that the job can tell a missing configuration, logged as a warning, from a
    // real fetch failure.
    throw MailboxNotConfigured(e.what());
  }
  std::vector<ResumeMail> out;
  out.reserve(found.size());
  for (auto& m : found) {
    ResumeMail r;
    // The UID as every mail key names it: with its mailbox generation
    // unless that is the company's plain one.
    r.uid = domains::hr::mail::mail_uid_text(m.mailbox, m.uid, context::current_tenant());
    r.subject = std::move(m.subject);
    // When the mail server received it, else the sender's Date.
    if (m.received_utc)
      r.date = core::to_iso(*m.received_utc);
    else if (m.date_known)
      r.date = core::to_iso(m.date_utc);
    r.candidate_name = std::move(m.candidate_name);
    r.attachments = std::move(m.attachments);
    r.attachments_skipped = m.attachments_skipped;
    out.push_back(std::move(r));
  }
  return out;
}

std::string extract_resume_text(const std::string& path) { return documents::parse_resume(path); }

// Cuts at every bar but reads just the second part: "A|李四应聘后端|B" gives "后端". The last marker wins,
// so "应聘顾问应聘经理" in that part gives "经理". A subject without a bar gives an empty title.
std::string extract_job_title_from_subject(const std::string& subject) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bar = subject.find('|', start);
    parts.push_back(subject.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  if (parts.size() < 2) return "";
  const std::string& second = parts[1];
  size_t at = second.rfind("应聘");
  if (at == std::string::npos) return "";
  return std::string(core::trim(second.substr(at + std::string("应聘").size())));
}

MailboxServices default_mailbox_services() {
  MailboxServices s;
  // Shared by the two lambdas, and by copies of the services, so the count written by a fetch can
  // be read afterwards. It must be asked for after the fetch it concerns.
  auto refused = std::make_shared<std::atomic<int>>(0);
  s.fetch_new_resumes = [refused] {
    int n = 0;
    auto mails = read_imap_resume_mails(&n);
    *refused = n;
    return mails;
  };
  s.refused_mails = [refused] { return refused->load(); };
  s.parse_resume = extract_resume_text;
  s.persist = [](const std::string& path, const std::string& key) {
    return storage::object_storage::persist_resume_pdf(path, key);
  };
  return s;
}

Json job_mailbox_poll(const MailboxServices& s) {
  Json summary{{"stored", 0}, {"skipped", 0}, {"errors", 0}, {"attachments", 0},
               {"attachments_skipped", 0}};
  std::vector<ResumeMail> mails;
  try {
    mails = s.fetch_new_resumes();
  } catch (const MailboxNotConfigured& e) {
    mailbox_log()->warn("邮箱未配置: {}", e.what());
    return summary;
  } catch (const std::exception& e) {
    mailbox_log()->error("[mailbox] 拉取邮件失败: {}", e.what());
    return summary;
  }
  // Read after the fetch, and booked before the early returns so that refused mails are reported
  // even when no mail came through.
  const int refused = s.refused_mails ? s.refused_mails() : 0;
  summary["errors"] = refused;
  if (mails.empty()) {
    mailbox_log()->info("邮箱：无新 BOSS 简历");
    return summary;
  }
  // Holds pointers into `mails`, which must not grow or be moved from after this point.
  std::vector<std::pair<const ResumeMail*, std::string>> items;
  int over_bound = 0;
  for (const auto& m : mails) {
    for (const auto& a : m.attachments) items.emplace_back(&m, a);
    over_bound += m.attachments_skipped;
  }
  summary["attachments_skipped"] = over_bound;
  if (over_bound > 0)
    mailbox_log()->warn("[mailbox] {} 个附件超过单封邮件上限，未保存", over_bound);
  if (items.empty()) {
    mailbox_log()->info("邮箱：所有邮件无附件");
    return summary;
  }
  domains::hr::pipeline::live::begin_mail(static_cast<int>(items.size()));

  // Examine concurrently, at most MAIL_AI_CONCURRENCY at once, in batches.
  const size_t width = static_cast<size_t>(std::max<long long>(1, env::get_int("MAIL_AI_CONCURRENCY", 5)));
  std::vector<MailboxResult> results(items.size());
  // With 12 items and a width of 5 the batches hold 5, 5 and 2; a batch waits for its slowest item
  // before the next one starts.
  for (size_t begin = 0; begin < items.size(); begin += width) {
    std::vector<std::thread> workers;
    for (size_t i = begin; i < std::min(items.size(), begin + width); ++i) {
      // The index is captured by value because the loop changes it. Each worker writes its own
      // slot of the presized vector, so no lock is needed.
      workers.push_back(context::spawn([&, i] {
        try {
          results[i] = mailbox_examine(*items[i].first, items[i].second, s);
        } catch (const core::Cancelled& e) {
          // Nothing may leave the worker thread: a stop counts as this mail's error.
          results[i] = MailboxResult{.status = "error", .mail = items[i].first,
                                     .att = items[i].second, .error = e.what()};
        } catch (const std::exception& e) {
          results[i] = MailboxResult{.status = "error", .mail = items[i].first,
                                     .att = items[i].second, .error = e.what()};
        }
      }));
    }
    // The workers refer to locals of this function, so they must be joined before the results are
    // read or the function returns.
    for (auto& w : workers) w.join();
  }

  // Starts from the refused mails: 2 refused and 1 failed attachment give 3 errors.
  int stored = 0, skipped = 0, errors = refused;
  for (const auto& r : results) {
    if (r.status == "ok") {
      // Caught per item, so one failed store does not keep the remaining results from being
      // stored.
      try {
        mailbox_persist(r, s);
        ++stored;
      } catch (const std::exception& e) {
        mailbox_log()->error("落库失败: {}", e.what());
        ++errors;
      }
    } else if (r.status == "error") {
      ++errors;
    } else {
      ++skipped;
    }
  }
  mailbox_log()->info("邮箱轮询完成：新处理 {}，跳过 {}，错误 {}，总附件 {}", stored, skipped, errors,
                      items.size());
  summary = {{"stored", stored},           {"skipped", skipped},
             {"errors", errors},           {"attachments", items.size()},
             {"attachments_skipped", over_bound}};
  return summary;
}

}  // namespace korvana::site_pipeline
