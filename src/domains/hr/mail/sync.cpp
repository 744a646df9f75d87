/*
 * Turns the mails of a recruiting mailbox into candidates, interactions and interview bookings.
 * run_mail_sync holds the company's gate, fetches the resume mails, and passes their files one by
 * one to process_mail_attachment, which files them as a direct application or a forwarded resume.
 * The key chosen there decides which candidate row a mail lands on, so a repeated sync finds its
 * earlier work and skips it. Candidate replies are captured afterwards and may book an interview.
 * Network, storage, queue and model access come in through MailSyncDeps, and the result is the
 * alert event shown to HR.
 */
#include "src/domains/hr/mail/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "src/ai/llm_client.hpp"
#include "src/context/tenant.hpp"
#include "src/core/concurrency.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"
#include "src/domains/hr/mail/rules.hpp"
#include "src/domains/hr/mail/settings.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/services/intended_position.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::mail {
namespace {

namespace mr = mail;

// Stands in for a name nobody could read. The self-apply path treats a stored name equal to this
// text as no name, so a later mail can still supply a better one; changing the text would make
// rows already stored look properly named.
constexpr const char* kMailSyncUnnamed = "自投待识别";
// The {time} mark is replaced with the invitation's time text before the prompt is sent. The four
// intent words form a contract with try_auto_book, which books on exactly "accept"; the other
// three words all leave the booking undone.
constexpr const char* kMailSyncBookingSystem =
    "你是招聘助理。我们给候选人发了面试邀请，约定的面试时间是「{time}"
    "」。请判断候选人这封回信的意图，"
    "严格判断：只有明确表示会在这个时间来面试才算 "
    "accept（例如：可以、方便、好的我准时到、没问题）；"
    "只是感谢或客气、没有明确答应的算 other；想换时间、当天没空、要求改期的算 reschedule；"
    "明确表示不来的算 decline。只输出 JSON，格式为 {\"intent\": "
    "\"accept|other|reschedule|decline\"}。";

std::shared_ptr<spdlog::logger> mail_sync_log() {
  return core::logger("src.domains.hr.services.mail_sync");
}

std::string mail_sync_trim(std::string_view s) { return std::string(core::trim_unicode(s)); }

// The column may come back as an array or as JSON text holding one. The parse is told not to
// throw, so broken text, an object or a missing field all end as an empty array. The caller gets
// its own copy and may append to it.
Json mail_sync_submissions(const std::optional<Json>& inter) {
  if (!inter || !inter->contains("mail_submissions")) return Json::array();
  const Json& v = (*inter)["mail_submissions"];
  if (v.is_array()) return v;
  if (v.is_string()) {
    Json parsed = Json::parse(v.get<std::string>(), nullptr, false);
    if (parsed.is_array()) return parsed;
  }
  return Json::array();
}

// Missing, null and non-text values all read as "", so callers test for emptiness alone and cannot
// tell an absent field from an empty one.
std::string mail_sync_text(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

// The UID may be stored as a number or as text: 42 and "42" both match UID 42, while "042" does
// not because texts are compared exactly.
bool mail_sync_same_uid(const Json& sub, long long uid) {
  if (!sub.is_object() || !sub.contains("uid")) return false;
  const Json& v = sub["uid"];
  if (v.is_number_integer()) return v.get<long long>() == uid;
  if (v.is_string()) return v.get<std::string>() == std::to_string(uid);
  return false;
}

// A mail's UID as this sync names it: the key text, the generation's tag,
// and whether the generation is the company's plain one.
struct MailUid {
  // "42" in the plain generation, "42@" followed by the tag in another one. Keys are built from
  // this text, so a change in its form would file known mails again.
  std::string text;
  // Stored with a submission as its "mailbox" value, in the plain generation too, so that later
  // comparisons need not work out which generation was plain.
  std::string tag;
  bool plain = false;
};

// The stored submission is this mail: the same UID of the same generation.
// A submission stored before submissions named their generation is of the
// plain one (and of its UIDVALIDITY, when it kept one).
bool mail_sync_same_mail(const Json& sub, const mr::ResumeMail& m, const MailUid& id) {
  if (!mail_sync_same_uid(sub, m.uid)) return false;
  // A stored tag settles the question alone, whether it matches or not. The checks below are
  // reached just for submissions without one.
  const Json& tag = sub.value("mailbox", Json());
  if (tag.is_string()) return tag.get<std::string>() == id.tag;
  if (!id.plain) return false;
  const Json& validity = sub.value("uid_validity", Json());
  // UIDVALIDITY is compared when both sides know it. If either is missing or zero, the equal UID
  // within the plain generation is taken as enough.
  if (validity.is_number_integer() && validity.get<long long>() > 0 && m.uid_validity > 0)
    return validity.get<unsigned long long>() == m.uid_validity;
  return true;
}

// Two tests: a reply or forward prefix at the start, in any letter case and with an ASCII or
// full-width colon, or a rescheduling phrase anywhere. "Re: 简历" matches by its prefix, "申请改期" by
// its phrase, and "应聘 产品经理" by neither.
bool mail_sync_is_followup_subject(const std::string& subject) {
  static const core::Regex re("(?i)^\\s*(回复|答复|re|fw|fwd|转发)\\s*[:：]");
  if (re.contains(subject)) return true;
  for (std::string_view w :
       {"调整面试", "改约", "面试时间", "改期", "重新安排", "申请调整", "确认面试"})
    if (subject.find(w) != std::string::npos) return true;
  return false;
}

// Both conditions are needed: a status beyond intake and at least one filed mail submission. A
// candidate with such a status but no submission can therefore still file a first mail.
bool mail_sync_past_application(const std::optional<Json>& inter) {
  if (!inter) return false;
  static const std::set<std::string> statuses = {"closed",
                                                 "rejected",
                                                 "evaluated",
                                                 "invite_sent",
                                                 "interview_done",
                                                 "invite_replied",
                                                 "screening_sent",
                                                 "interview_scheduled",
                                                 "needs_human_followup"};
  std::string status = mail_sync_text(*inter, "status");
  return statuses.count(status) > 0 && !mail_sync_submissions(inter).empty();
}

// The tenant job a mail subject names: (job_id, team_id), each null when none.
std::pair<Json, Json> mail_sync_job(const std::string& job_title, const std::string& tenant) {
  // An empty title is not looked up, so a subject that names no job gives two nulls, the same
  // answer as a title without a matching job.
  if (job_title.empty()) return {nullptr, nullptr};
  auto job = repo::find_job_by_title(job_title, tenant);
  if (!job) return {nullptr, nullptr};
  Json id = job->contains("id") ? (*job)["id"] : Json(nullptr);
  Json team = job->contains("team_id") ? (*job)["team_id"] : Json(nullptr);
  return {id, team};
}

// (triggered, reason): queues the profile when the candidate has a job.
std::pair<bool, Json> mail_sync_queue(const std::string& key, const Json& job_id,
                                      const MailSyncDeps& deps) {
  // This reason word is read again by run_mail_sync, which counts such resumes as unmatched and
  // tells HR to create the job. The spelling must stay the same in both places.
  if (job_id.is_null()) return {false, "no_job_match"};
  try {
    if (!deps.queue_profile) throw std::runtime_error("no profile queue");
    deps.queue_profile(key);
    return {true, nullptr};
  } catch (const std::exception& e) {
    // The resume is already filed when queueing fails, so the failure is logged and not thrown on.
    // The null reason keeps it out of the unmatched count.
    mail_sync_log()->warn("[mail_sync] profile of {} not queued: {}", key, e.what());
    return {false, nullptr};
  }
}

// When the receiving side got a mail: the mail server's receiving time
// when it said, else the sender's Date; never later than the sync (a
// future Date is anybody's to write).
core::Timestamp mail_sync_received(const mr::ResumeMail& m) {
  // Taking the earlier of the mail's time and now keeps a mail dated next year from staying on top
  // of the candidate's submissions.
  return std::min(m.received_utc.value_or(m.date_utc), core::now_utc());
}

// A submission whose time is the mail server's own.
bool mail_sync_server_timed(const Json& sub) { return mail_sync_text(sub, "received_by") == "imap"; }

// A stored submission's receiving time: the one stored with it, else its
// Date text converted to UTC; a time after `now` counts as `now`.
std::optional<core::Timestamp> mail_sync_submission_time(const Json& sub, core::Timestamp now) {
  std::string text = mail_sync_text(sub, "received_utc");
  // The fallback applies when received_utc is absent or empty. If neither field holds a time that
  // parses, the result is empty and the submission sorts last.
  if (text.empty()) text = mail_sync_text(sub, "received_at");
  auto t = core::parse_timestamp(text);
  if (!t) return std::nullopt;
  return std::min(*t, now);
}

// Newest first by receiving time (unknown ones last). Submissions of one
// mailbox (the same UIDVALIDITY) without the server's own time keep UID
// order among themselves, since the mail server numbers them as they
// arrive.
Json mail_sync_ordered(const Json& subs) {
  // One clock reading serves the whole list. Reading it per element would give several
  // future-dated submissions slightly different capped times and an order that depends on their
  // position.
  const core::Timestamp now = core::now_utc();
  std::vector<size_t> order(subs.size());
  // Times are worked out once, before sorting, because the comparison below asks for them
  // repeatedly and would otherwise parse the same text each time.
  std::vector<std::optional<core::Timestamp>> when(subs.size());
  for (size_t i = 0; i < subs.size(); ++i) {
    order[i] = i;
    when[i] = mail_sync_submission_time(subs[i], now);
  }
  auto uid_of = [&](size_t i) {
    const Json& v = subs[i].is_object() ? subs[i].value("uid", Json()) : Json();
    if (v.is_number_integer()) return v.get<long long>();
    // Text that is no number counts as UID 0, which places it after real UIDs in a tie instead of
    // failing the sort.
    if (v.is_string()) return core::parse_int(v.get<std::string>()).value_or(0LL);
    return 0LL;
  };
  auto validity_of = [&](size_t i) {
    const Json& v = subs[i].is_object() ? subs[i].value("uid_validity", Json()) : Json();
    return v.is_number_integer() ? v.get<long long>() : 0LL;
  };
  // Times count in seconds: two mails of one second keep the order their
  // mailbox numbered them in.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (when[a].has_value() != when[b].has_value()) return when[a].has_value();
    // Two unknown times must compare as equal. This keeps the comparison a valid ordering for
    // std::stable_sort and leaves such submissions in their stored order.
    if (!when[a]) return false;
    if (*when[a] != *when[b]) return *when[a] > *when[b];
    return std::make_pair(validity_of(a), uid_of(a)) > std::make_pair(validity_of(b), uid_of(b));
  });
  // mailbox generation -> places in `order`
  std::map<std::string, std::vector<size_t>> by_mailbox;
  // The second pass corrects order within a mailbox. Submissions without a UIDVALIDITY, or with
  // the server's own receiving time, keep the place the first sort gave them.
  for (size_t place = 0; place < order.size(); ++place) {
    const Json& sub = subs[order[place]];
    const long long validity = validity_of(order[place]);
    if (validity <= 0 || mail_sync_server_timed(sub)) continue;
    const std::string tag = mail_sync_text(sub, "mailbox");
    // Submissions stored without a tag are grouped by their UIDVALIDITY instead; the "v" prefix
    // keeps that group name apart from a hexadecimal tag.
    by_mailbox[tag.empty() ? "v" + std::to_string(validity) : tag].push_back(place);
  }
  for (auto& [validity, places] : by_mailbox) {
    std::vector<size_t> members;
    // The group keeps the places it holds and just exchanges its members among them. If places 0
    // and 2 hold UIDs 5 and 9 of one mailbox, UID 9 moves to place 0 and UID 5 to place 2, while
    // place 1, which belongs to another group or to none, stays as it was.
    for (size_t place : places) members.push_back(order[place]);
    std::stable_sort(members.begin(), members.end(),
                     [&](size_t a, size_t b) { return uid_of(a) > uid_of(b); });
    for (size_t k = 0; k < places.size(); ++k) order[places[k]] = members[k];
  }
  Json out = Json::array();
  for (size_t i : order) out.push_back(subs[i]);
  return out;
}

// The "skipped" status is what run_mail_sync counts; the reason travels in the result for the
// caller of process_mail_attachment.
Json mail_sync_skipped(const std::string& key, const std::string& reason) {
  return Json{
      {"status", "skipped"}, {"key", key}, {"reason", reason}, {"triggered_profile", false}};
}

}  // namespace

// Both tables are searched, since an interaction can hold a key as well as a candidate. Rows of
// this tenant do not count, so a key held by nobody else comes back unchanged. For tenant t2,
// "mail:u42" held by another tenant becomes "mail:u42#t2". The prefix stays in front, which
// mail_sync_guarded relies on.
std::string tenant_mail_key(const std::string& key, const std::string& tenant) {
  // Candidate keys are unique across tenants. The plain form belongs to the
  // first tenant that holds it (stored rows rely on it); any other tenant
  // gets the same key with "#" and its own id appended, the same on every
  // sync, so its applicant is filed too.
  for (const storage::Table* t : {&candidates_table(), &interactions_table()})
    if (storage::count(*t, storage::Where().eq("data_id", key).ne("tenant_id", tenant)) > 0)
      return key + "#" + tenant;
  return key;
}

// An IMAP UID identifies a message just within one folder and one UIDVALIDITY, so both go into the
// hash along with host and user. Host case and surrounding spaces are ignored; user and folder are
// taken as written. The first 16 hexadecimal digits, 64 bits, are kept. Tags are stored in rows
// and folder names, so changing any part of this input would cut existing mails off from their
// keys.
std::string mailbox_generation_tag(const mr::MailboxGeneration& mailbox) {
  const std::string host = core::lower(std::string(core::trim(mailbox.host)));
  return core::sha256_hex(host + "\n" + mailbox.user + "\n" + mailbox.folder + "\n" +
                          std::to_string(mailbox.uid_validity))
      .substr(0, 16);
}

namespace {

// The company's plain generation; the first one asked for becomes it.
std::string mail_sync_plain_generation(const std::string& tenant, const std::string& tag) {
  // One row per tenant records which generation uses bare UIDs. Nothing here updates it: a mailbox
  // configured later gets tagged keys, and its UID 42 cannot be taken for the first mailbox's UID
  // 42.
  const storage::Table& t = mail_key_mailboxes_table();
  const auto where = storage::Where().eq("tenant_id", tenant);
  // The usual case ends here without opening a transaction.
  if (auto row = storage::select_one(t, where)) return mail_sync_text(*row, "mailbox");
  return storage::db().transaction([&](storage::Connection& c) {
    // The row is read again inside the transaction because another caller may have inserted it
    // since the first read. Without this, two mailboxes could both believe they are the plain one.
    if (auto row = storage::select_one(c, t, where)) return mail_sync_text(*row, "mailbox");
    storage::insert(c, t, Json{{"tenant_id", tenant}, {"mailbox", tag}});
    mail_sync_log()->info("[mail_sync] mail keys of {} stay plain for mailbox {}", tenant, tag);
    return tag;
  });
}

MailUid mail_sync_uid(const mr::MailboxGeneration& mailbox, long long uid,
                      const std::string& tenant) {
  MailUid id;
  id.tag = mailbox_generation_tag(mailbox);
  // This call can write: the first mail named for a tenant makes its generation the plain one. The
  // tag must be set before it, since it is both the value offered and the value compared.
  id.plain = mail_sync_plain_generation(tenant, id.tag) == id.tag;
  id.text = id.plain ? std::to_string(uid) : std::to_string(uid) + "@" + id.tag;
  return id;
}

std::string mail_sync_key_by_name(const std::string& name, const MailUid& uid,
                                  const std::string& tenant) {
  auto rows = storage::select(
      candidates_table(), storage::Where().eq("tenant_id", tenant).eq("name", name), {{}, "", 2});
  // Exactly one match is taken as the same person, whatever form its key has. The key may then
  // belong to a candidate that did not come from mail, which is why the caller asks
  // mail_sync_guarded before writing.
  if (rows.size() == 1) return rows[0]["data_id"].get<std::string>();
  // A new name gets a key made from the name, so the next forwarded mail for that person leads to
  // the same candidate.
  if (rows.empty()) return tenant_mail_key("mail:" + name, tenant);
  // Several candidates share the name: none of them is taken for this mail.
  return tenant_mail_key("mail:u" + uid.text, tenant);
}

// Null and whitespace-only text count as blank. A number does not, not even 0, so a stored numeric
// id is not overwritten as if it were missing.
bool mail_sync_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return core::trim_unicode(v.get_ref<const std::string&>()).empty();
  return false;
}

// Text is returned as it is, because dump() would put JSON quotes around it in the message HR
// reads.
std::string mail_sync_shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A candidate the mail did not create (found by name, or a key that is no
// mail key): the mail only fills what it lacks.
bool mail_sync_guarded(const std::optional<Json>& cand, const std::string& key) {
  // All three conditions must hold: the row exists, its key does not start with "mail:", and its
  // source is not mail. When one fails, the caller writes the full record from the mail.
  return cand && key.rfind("mail:", 0) != 0 && mail_sync_text(*cand, "source") != "mail";
}

// What a mail would write on a candidate and its interaction.
struct MailWrite {
  Json email;  // null: the mail gives no address
  // Empty when the mail names no job; neither a fill nor a difference comes from it then.
  std::string job;
  // Null when no job of the tenant matched the title, even if the mail did name one.
  Json job_id;
  Json team_id;
};

// For a guarded candidate: the fields to write (each only while the stored
// one is empty: an address on the site's own domain counts as empty) and
// the differences the mail shows, one text each.
struct MailFill {
  Json candidate = Json::object();
  Json interaction = Json::object();
  std::vector<std::string> differences;
};

MailFill mail_sync_fill(const Json& cand, const std::optional<Json>& inter, const MailWrite& w) {
  // Nothing is written here: the function sorts the mail's values into fields to fill and
  // differences to report, and mail_sync_fill_existing stores both.
  MailFill f;
  if (w.email.is_string()) {
    const std::string stored = core::lower(mail_sync_trim(mail_sync_text(cand, "email")));
    const bool stored_empty =
        stored.empty() ||
        mr::domain_has_site_marker(mr::address_domain(stored), mr::read_imap_settings().markers);
    if (stored_empty)
      f.candidate["email"] = w.email;
    else if (stored != w.email.get<std::string>())
      f.differences.push_back("邮箱 " + stored + "（邮件：" + w.email.get<std::string>() + "）");
  }
  // Read once before the title is handled, because the title branch and the id branch both decide
  // by what was stored, not by what this fill is about to add.
  const Json stored_job_id = cand.value("job_id", Json());
  if (!w.job.empty()) {
    const std::string stored = mail_sync_trim(mail_sync_text(cand, "job"));
    if (stored.empty()) {
      f.candidate["job"] = w.job;
      // Keeps the title lookup of the upsert from replacing a job id.
      if (!mail_sync_blank(stored_job_id)) f.candidate["job_id"] = stored_job_id;
    } else if (stored != w.job) {
      // A stored title wins over the mail's. The mismatch becomes text for the timeline, and the
      // record keeps its own value.
      f.differences.push_back("岗位 " + stored + "（邮件：" + w.job + "）");
    }
  }
  if (!w.job_id.is_null()) {
    // A missing id is filled even when the titles differ. The difference is already noted above,
    // so HR sees the mismatch next to the newly linked job.
    if (mail_sync_blank(stored_job_id)) {
      f.candidate["job_id"] = w.job_id;
      // The owner and team of a row that already has them stay.
      for (const char* k : {"owner_user_id", "team_id"})
        if (!mail_sync_blank(cand.value(k, Json()))) f.candidate[k] = cand[k];
      // The job's team is used just when the stored row brought none in the loop above; otherwise
      // filling a job id would move the candidate to another team.
      if (!f.candidate.contains("team_id") && !w.team_id.is_null())
        f.candidate["team_id"] = w.team_id;
    } else if (stored_job_id != w.job_id && w.job.empty()) {
      f.differences.push_back("岗位编号 " + mail_sync_shown(stored_job_id) + "（邮件：" +
                              mail_sync_shown(w.job_id) + "）");
    }
  }
  // An existing interaction gains the two job fields where they are blank. Without one there is
  // nothing to protect, so whatever the mail names is written.
  if (inter) {
    if (!w.job_id.is_null() && mail_sync_blank(inter->value("job_id", Json())))
      f.interaction["job_id"] = w.job_id;
    if (!w.job.empty() && mail_sync_blank(inter->value("boss_job_title", Json())))
      f.interaction["boss_job_title"] = w.job;
  } else {
    if (!w.job_id.is_null()) f.interaction["job_id"] = w.job_id;
    if (!w.job.empty()) f.interaction["boss_job_title"] = w.job;
  }
  return f;
}

// The timeline event HR sees when a mail names another job or address
// than the candidate's record.
void mail_sync_note_differences(const std::string& key, const mr::ResumeMail& m,
                                const std::vector<std::string>& differences,
                                const std::string& tenant) {
  // No difference means no event, which keeps ordinary mails off the timeline.
  if (differences.empty()) return;
  const std::string text = "邮件中的岗位/邮箱与记录不同：" + core::join(differences, "；");
  repo::write_event({.event_type = "mail_record_mismatch",
                     .data_id = key,
                     .payload = Json{{"message", text}, {"uid", m.uid}, {"subject", m.subject}}},
                    tenant);
  mail_sync_log()->info("[mail_sync] {}: {}", key, text);
}

// A mail about a candidate it did not create: the record and the
// interaction gain only what they lack, and a difference goes on the
// timeline.
void mail_sync_fill_existing(const std::string& key, const mr::ResumeMail& m, const Json& cand,
                             const std::optional<Json>& inter, const MailWrite& w,
                             Json& interaction, const std::string& tenant) {
  MailFill fill = mail_sync_fill(cand, inter, w);
  // The caller has already put the mail's job fields into the interaction. They are removed first
  // and then just the permitted ones merged back; merging without the erase would overwrite the
  // stored job. The resume path and receiving time stay, and the caller writes them when it moves
  // the status.
  interaction.erase("job_id");
  interaction.erase("boss_job_title");
  interaction.update(fill.interaction);
  Json record = fill.candidate;
  record["data_id"] = key;
  repo::upsert_candidate(record, tenant);
  mail_sync_note_differences(key, m, fill.differences, tenant);
}

Json mail_sync_self_apply(const mr::ResumeMail& m, const std::string& file,
                          const std::string& tenant, const std::string& job_title,
                          const std::string& address, const std::string& display_name,
                          const std::optional<std::string>& real_name, const Json& job_id,
                          const Json& team_id, const MailSyncDeps& deps) {
  // An address gives one key for all applications sent from it, so repeated mails gather on one
  // candidate. Without an address the mail's own UID text makes the key, and two such mails stay
  // separate candidates.
  const MailUid uid = mail_sync_uid(m.mailbox, m.uid, tenant);
  std::string key =
      tenant_mail_key(address.empty() ? "mail:sa:u" + uid.text : "mail:sa:" + address, tenant);
  auto inter = repo::get_interaction(key, tenant);
  // This check comes before the file is stored and before any candidate or interaction is written,
  // so a reply with an attachment does not reset a candidate who is further along to "resume
  // received".
  if (mail_sync_is_followup_subject(m.subject) || mail_sync_past_application(inter))
    return mail_sync_skipped(key, "reply_or_followup_not_application");

  // The whole list is loaded, changed and written back. Saving just the new submission would lose
  // the earlier ones.
  Json subs = mail_sync_submissions(inter);
  for (auto& sub : subs) {
    // The match is per mail and not per file, so a further attachment of an already filed mail
    // also ends in this branch.
    if (!mail_sync_same_mail(sub, m, uid)) continue;
    // A submission stored without its body text is completed from the mail read again. File, time
    // and order stay as they are, and no profile is queued. The "ok" status makes it count as
    // processed, and its reason keeps it out of the unmatched count.
    if (!m.body_text.empty() && mail_sync_text(sub, "body_text").empty()) {
      sub["body_text"] = m.body_text;
      repo::update_interaction(key, Json{{"mail_submissions", subs}}, tenant);
      return Json{
          {"status", "ok"}, {"key", key}, {"reason", "回填求职意向"}, {"triggered_profile", false}};
    }
    return mail_sync_skipped(key, "该投递已处理");
  }

  // The file is stored before the rows that point to it. If storing throws, no submission has been
  // recorded, so the next sync does not take the mail for a known one.
  std::string uri = deps.store_file(file, key);
  // The Date is only shown; the order follows the receiving side.
  subs.push_back(Json{{"uid", m.uid},
                      {"uid_validity", m.uid_validity > 0 ? Json(m.uid_validity) : Json()},
                      {"mailbox", uid.tag},
                      {"subject", m.subject},
                      {"received_at", m.date_known ? Json(m.date_iso) : Json(nullptr)},
                      {"received_utc", core::to_stored_text(mail_sync_received(m))},
                      {"received_by", m.received_utc ? Json("imap") : Json(nullptr)},
                      {"job_title", job_title},
                      {"pdf_uri", uri},
                      {"body_text", m.body_text}});
  // Mails may arrive here out of order, for example with a priority job moved to the front, so the
  // list is sorted again after the append and position 0 means newest from here on.
  subs = mail_sync_ordered(subs);

  // These pointers lead into subs. From here until the last use of latest and job_sub, subs must
  // not be reassigned or grown, or they would dangle.
  std::vector<const Json*> resumes;
  for (const auto& sub : subs) {
    std::string p = mail_sync_text(sub, "pdf_uri");
    // Submissions whose file is a body document are left out, so a later mail without a real
    // attachment does not displace an attached resume.
    if (!p.empty() && !mr::is_body_document(p)) resumes.push_back(&sub);
  }
  // The newest attached resume, else the newest submission of any kind. subs holds at least the
  // entry just appended, so element 0 exists.
  const Json& latest = resumes.empty() ? subs[0] : *resumes[0];
  // File and job title may come from different mails. If the newest resume names no job but an
  // older one says "产品经理", the newest gives the file and time and the older one the title. Resumes
  // are searched first, then all submissions; if none has a title, the latest stands in with an
  // empty one.
  const Json* job_sub = nullptr;
  for (const Json* r : resumes)
    if (!mail_sync_text(*r, "job_title").empty()) {
      job_sub = r;
      break;
    }
  if (!job_sub)
    for (const auto& sub : subs)
      if (!mail_sync_text(sub, "job_title").empty()) {
        job_sub = &sub;
        break;
      }
  if (!job_sub) job_sub = &latest;
  std::string sub_title = mail_sync_text(*job_sub, "job_title");

  // The sources are tried from most to least reliable: the name read from mail or file, a stored
  // name that is no placeholder, the sender's display name, then the part of the address before
  // the "@". A name that was read replaces the stored one, but a display name does not.
  std::string name;
  if (real_name) {
    name = *real_name;
  } else if (auto cand = repo::get_candidate(key, tenant);
             cand && !mail_sync_text(*cand, "name").empty() &&
             mail_sync_text(*cand, "name") != kMailSyncUnnamed) {
    name = mail_sync_text(*cand, "name");
  } else if (!display_name.empty()) {
    name = display_name;
  } else if (!address.empty()) {
    name = address.substr(0, address.find('@'));
  }
  if (name.empty()) name = kMailSyncUnnamed;

  // The library orders by the latest resume's receiving time.
  const auto latest_time = mail_sync_submission_time(latest, core::now_utc());
  // resume_received_at follows the chosen resume, so filing an older mail late does not make the
  // candidate look newly arrived. This mail's own time is used when the stored one cannot be read.
  Json interaction{{"job_id", job_id},
                   {"boss_job_title", sub_title.empty() ? Json(nullptr) : Json(sub_title)},
                   {"resume_received_at",
                    core::to_stored_text(latest_time ? *latest_time : mail_sync_received(m))},
                   {"resume_pdf_path", mail_sync_text(latest, "pdf_uri")},
                   {"resume_ingest_channel", "mail_imap"},
                   {"mail_subtype", "self_apply"},
                   {"mail_submissions", subs}};
  if (auto cand = repo::get_candidate(key, tenant); mail_sync_guarded(cand, key)) {
    mail_sync_fill_existing(
        key, m, *cand, inter,
        {address.empty() ? Json(nullptr) : Json(address), sub_title, job_id, team_id}, interaction,
        tenant);
  } else {
    Json record{{"data_id", key},
                {"name", name},
                {"real_name", real_name ? Json(*real_name) : Json(nullptr)},
                {"source", "mail"},
                {"email", address.empty() ? Json(nullptr) : Json(address)},
                {"job", sub_title},
                {"job_id", job_id},
                {"team_id", team_id}};
    repo::upsert_candidate(record, tenant);
  }
  // The candidate row is written before the interaction moves, and both before the profile is
  // queued, so the queued work can find them.
  repo::move_interaction_status(key, status::kResumeReceived, interaction, tenant);
  // Without a matching job, the subject, body and title are handed over to guess the wanted
  // position. This is an extra on a resume already filed: a missing function skips it and a
  // failure is just logged.
  if (job_id.is_null()) {
    try {
      std::vector<std::string> parts;
      for (const std::string& p : {m.subject, m.body_text, job_title})
        if (!p.empty()) parts.push_back(p);
      if (deps.infer_position) {
        if (auto pos = deps.infer_position(core::join(parts, "\n")))
          repo::update_interaction(key, Json{{"intended_position", *pos}}, tenant);
      }
    } catch (const std::exception& e) {
      mail_sync_log()->warn("[mail_sync] intended position of {} failed: {}", key, e.what());
    }
  }
  // Queued by key and just when this mail's own title matched a job; a title borrowed from an
  // older submission does not set job_id.
  auto [triggered, reason] = mail_sync_queue(key, job_id, deps);
  return Json{{"status", "ok"},
              {"key", key},
              {"job_id", job_id},
              {"team_id", team_id},
              {"triggered_profile", triggered},
              {"reason", reason},
              {"submissions", subs.size()}};
}

Json mail_sync_forwarded(const mr::ResumeMail& m, const std::string& file,
                         const std::string& tenant, const std::string& job_title,
                         const std::optional<std::string>& real_name, const Json& job_id,
                         const Json& team_id, const MailSyncDeps& deps) {
  // A site mail the receiving server did not vouch for is kept apart under
  // its own key: it may come from anyone who can write the site's name.
  const bool unvouched = m.sender_check == mr::ResumeMail::SenderCheck::kUnvouched;
  const MailUid uid = mail_sync_uid(m.mailbox, m.uid, tenant);
  // A readable name leads to a shared candidate just when the mail is not unvouched. Otherwise the
  // key is built from the UID, so a forged site mail cannot attach a resume to an existing
  // candidate.
  std::string key = real_name && !unvouched ? mail_sync_key_by_name(*real_name, uid, tenant)
                                            : tenant_mail_key("mail:u" + uid.text, tenant);
  std::string display = real_name ? *real_name : "（待识别）";
  auto inter = repo::get_interaction(key, tenant);
  // The first stored resume stays. A later forwarded mail that leads to the same key is skipped
  // before its file is stored, as is the same mail on the next sync.
  if (inter && !mail_sync_text(*inter, "resume_pdf_path").empty())
    return mail_sync_skipped(key, "PDF 已存在");
  std::string uri = deps.store_file(file, key);
  // The sender of a forwarded resume is the site, never the candidate: no
  // e-mail is written.
  Json interaction{{"job_id", job_id},
                   {"boss_job_title", job_title.empty() ? Json(nullptr) : Json(job_title)},
                   {"resume_received_at", core::to_stored_text(mail_sync_received(m))},
                   {"resume_pdf_path", uri},
                   {"resume_ingest_channel", "mail_imap"},
                   {"mail_subtype", m.subtype}};
  // A candidate found by name may have been entered by other means. Then just its gaps are filled;
  // a new key or one created by mail takes the full record below.
  if (auto cand = repo::get_candidate(key, tenant); mail_sync_guarded(cand, key)) {
    mail_sync_fill_existing(key, m, *cand, inter, {Json(nullptr), job_title, job_id, team_id},
                            interaction, tenant);
  } else {
    Json record{{"data_id", key},   {"name", display},   {"source", "mail"},
                {"job", job_title}, {"job_id", job_id}, {"team_id", team_id}};
    repo::upsert_candidate(record, tenant);
  }
  repo::move_interaction_status(key, status::kResumeReceived, interaction, tenant);
  auto [triggered, reason] = mail_sync_queue(key, job_id, deps);
  if (reason == "no_job_match")
    mail_sync_log()->info("[mail_sync] {} stored without a matching job", key);
  return Json{{"status", "ok"},
              {"key", key},
              {"job_id", job_id},
              {"team_id", team_id},
              {"triggered_profile", triggered},
              {"reason", reason}};
}

// The intent word of the model's JSON answer, or "".
std::string mail_sync_intent(const std::string& answer) {
  // The model may answer with anything. Text that is no JSON, an array, or an object without a
  // text intent all become "", which books nothing.
  Json parsed = Json::parse(answer, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("intent") || !parsed["intent"].is_string()) return "";
  return parsed["intent"].get<std::string>();
}

// The gate of one company's syncs: one at a time, so two never file the
// same mails twice; a second one waits and then finds them filed.
core::LoopAgnosticSemaphore& mail_sync_company_gate(const std::string& tenant) {
  // The mutex protects the map alone and is released on return; waiting happens later on the
  // semaphore. Entries are not removed, and a map entry does not move, so the returned reference
  // stays valid. Dropping an entry while a sync holds its gate would break that.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<core::LoopAgnosticSemaphore>> gates;
  std::lock_guard lock(guard);
  auto& gate = gates[tenant];
  if (!gate) gate = std::make_unique<core::LoopAgnosticSemaphore>(1, "mail_sync:" + tenant);
  return *gate;
}

// The reply names the invitation `invite_message_id` in its In-Reply-To
// or References.
bool mail_sync_answers(const mr::CandidateReply& reply, const std::string& invite_message_id) {
  std::string id = mail_sync_trim(invite_message_id);
  // Without this test an invitation stored with no message id would equal a reply's empty
  // In-Reply-To, and such a reply would pass as an answer.
  if (id.empty()) return false;
  if (mail_sync_trim(reply.in_reply_to) == id) return true;
  // References lists the ids of the whole thread, separated by spaces, so a reply to a later mail
  // of the conversation still matches the invitation further up.
  for (const auto& ref : core::split(reply.references, " "))
    if (mail_sync_trim(ref) == id) return true;
  return false;
}

// The reply answers the invitation we sent, or its sender was vouched for.
bool mail_sync_trusted(const mr::CandidateReply& reply, const std::string& invite_message_id) {
  return reply.sender_authenticated || mail_sync_answers(reply, invite_message_id);
}

}  // namespace

// Sets the mailbox readers, the position guess and the chat call. store_file, queue_profile and
// publish are not set here: filing calls store_file without a check, so the caller must provide
// it, while a missing queue leaves resumes unqueued and a missing publish sends no live alert.
MailSyncDeps default_mail_sync_deps() {
  MailSyncDeps d;
  d.fetch_resumes = [] { return mr::fetch_resumes_classified(false); };
  d.fetch_replies = [](const std::map<std::string, std::string>& known) {
    return mr::fetch_candidate_replies(known);
  };
  d.infer_position = [](std::string_view text) { return services::infer_position_from_text(text); };
  d.chat = [](const Json& messages, double temperature, int max_tokens, bool json_mode) {
    ai::ChatOptions o;
    o.temperature = temperature;
    o.max_tokens = max_tokens;
    o.json_mode = json_mode;
    return ai::chat(messages, o);
  };
  return d;
}

Json process_mail_attachment(const mr::ResumeMail& m, const std::string& file,
                             const std::string& tenant, const MailSyncDeps& deps) {
  // Sender, name and job are worked out here once for both filing paths. Exceptions are left to
  // the caller, which counts them per attachment.
  std::string job_title = mr::job_title_from_subject(m.subject);
  // The sender the intake read from the one From field; none, or the
  // site's own address, is no applicant's address.
  std::string address, display;
  if (m.sender && !mr::domain_has_site_marker(m.sender->domain, mr::read_imap_settings().markers)) {
    address = m.sender->address;
    display = m.sender->display_name;
  }
  static const core::Regex wordish("\\w");
  // A display name made of punctuation or symbols alone is dropped here, so it cannot become the
  // candidate's name.
  if (!wordish.contains(display)) display.clear();
  // The name the intake found in the mail goes before the one in the file name, which is tried
  // just when there is none.
  std::optional<std::string> real_name = m.candidate_name;
  if (!real_name)
    real_name = mr::name_from_file_name(std::filesystem::path(file).filename().string());
  auto [job_id, team_id] = mail_sync_job(job_title, tenant);
  // Any subtype other than "self_apply" is filed as forwarded, so a new subtype would go that way
  // unless a branch is added here.
  if (m.subtype == "self_apply")
    return mail_sync_self_apply(m, file, tenant, job_title, address, display, real_name, job_id,
                                team_id, deps);
  return mail_sync_forwarded(m, file, tenant, job_title, real_name, job_id, team_id, deps);
}

// Gives code outside this unit the same UID text the candidate keys use. Like them, it can
// register the tenant's first generation as the plain one.
std::string mail_uid_text(const mr::MailboxGeneration& mailbox, long long uid,
                          const std::string& tenant) {
  return mail_sync_uid(mailbox, uid, tenant).text;
}

std::string mailbox_folder_name(const mr::MailboxGeneration& mailbox, const std::string& tenant) {
  // The plain generation keeps the name its files and refusals were
  // written under; any other is named by its tag, so two accounts whose
  // names fold alike never share a folder.
  const std::string tag = mailbox_generation_tag(mailbox);
  if (mail_sync_plain_generation(tenant, tag) != tag) return "g_" + tag;
  static const core::Regex unsafe("[^\\w.\\-]");
  // Characters other than word characters, dots and hyphens become "_". User "hr+a", folder
  // "INBOX" and UIDVALIDITY 7 give "hr_a_INBOX_7".
  return unsafe.replace_all(mailbox.user + "_" + mailbox.folder, "_") + "_" +
         std::to_string(mailbox.uid_validity);
}

std::optional<core::Timestamp> parse_proposed_time(std::string_view text, core::Timestamp now_cn) {
  // The first date followed on its line by a time, and the first such
  // time. A date without a time after it on its line has no later date of
  // that line with one either; each line is its own subject, so the whole
  // read stays linear.
  static const core::Regex date_re("(\\d{1,2})月(\\d{1,2})日");
  static const core::Regex time_re("(\\d{1,2}):(\\d{2})");
  std::optional<core::RegexMatch> date, time;
  // The search stops at the first line holding a date with a time after it. "<=" lets an empty
  // text or an empty last line run once; line_end + 1 then moves past the end and finishes the
  // loop.
  for (size_t from = 0; from <= text.size() && !time;) {
    const size_t line_end = std::min(text.find('\n', from), text.size());
    const std::string_view line = text.substr(from, line_end - from);
    date = date_re.search(line);
    // The search starts behind the date, so in "14:00 3月5日" the earlier time is not paired with
    // it.
    if (date) time = time_re.search(line, date->end);
    from = line_end + 1;
  }
  if (!date || !time) return std::nullopt;
  // The patterns allow at most two digits per group, so these conversions cannot overflow.
  int month = std::stoi(date->group(1)), day = std::stoi(date->group(2));
  int hour = std::stoi(time->group(1)), minute = std::stoi(time->group(2));
  auto build = [&](int year) -> std::optional<core::Timestamp> {
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59) return std::nullopt;
    auto t = core::make_timestamp(year, month, day, hour, minute);
    // Converting back catches days the month does not have: 2月30日 does not come back as month 2,
    // day 30, and is refused instead of being booked on another date.
    auto c = core::civil(t);
    if (c.month != month || c.day != day) return std::nullopt;
    return t;
  };
  int year = core::civil(now_cn).year;
  auto t = build(year);
  if (!t) return std::nullopt;
  // The text carries no year. A time more than 48 hours past is read as next year's: on 30
  // December 2026, "1月5日 14:00" becomes 5 January 2027. One from yesterday stays in this year, so
  // a late answer is not moved a year ahead.
  if (*t < now_cn - std::chrono::hours(48)) return build(year + 1);
  return t;
}

bool try_auto_book(const std::string& tenant, const mr::CandidateReply& reply,
                   const MailSyncDeps& deps) {
  const std::string& data_id = reply.data_id;
  // A first-round interview found here ends the attempt, so a second accepting reply does not
  // create another booking.
  if (repo::get_interview_by_round(data_id, 1, {"rpa_failed"}, tenant)) return false;
  auto events = repo::list_events(
      {.data_id = data_id, .event_type = "interview_invite_email", .limit = 1}, tenant);
  Json payload =
      !events.empty() && events[0]["payload"].is_object() ? events[0]["payload"] : Json::object();
  std::string time_text = mail_sync_text(payload, "time_text");
  auto when = parse_proposed_time(time_text, core::now_cn());
  // Without a time that can be read there is nothing to book, and the model is not asked.
  if (!when) return false;
  // Checked before the model sees the text: an accepting sentence alone proves nothing about who
  // wrote it. A refused reply is already stored as a message, so HR can still act on it.
  if (!mail_sync_trusted(reply, mail_sync_text(payload, "message_id"))) {
    mail_sync_log()->info(
        "[mail_sync] reply of {} answers no invitation we sent and is not authenticated; "
        "booking left to HR",
        data_id);
    return false;
  }
  std::string system = core::replace_all(kMailSyncBookingSystem, "{time}", time_text);
  // The reply goes in as the user message, apart from the instructions, and is cut to a prefix of
  // 1000 so a long quoted thread does not swell the request.
  Json messages =
      Json::array({Json{{"role", "system"}, {"content", system}},
                   Json{{"role", "user"}, {"content", core::utf8_prefix(reply.body, 1000)}}});
  std::string intent;
  try {
    intent = mail_sync_intent(deps.chat(messages, 0.1, 30, true));
  } catch (const std::exception& e) {
    mail_sync_log()->warn("[mail_sync] intent of {} not read: {}", data_id, e.what());
    // A failed model call books nothing and is not passed on; the other replies of this sync go
    // ahead.
    return false;
  }
  if (intent != "accept") return false;
  // The booked time is the one from our invitation, not one read out of the reply, which is why
  // the prompt counts a wish for another time as reschedule and not as accept.
  repo::create_interview(data_id,
                         Json{{"round", 1},
                              {"scheduled_at", core::to_stored_text(*when)},
                              {"location", mail_sync_text(payload, "location")},
                              {"interviewer", mail_sync_text(payload, "contact_name")},
                              {"match_code", repo::generate_match_code(12, tenant)},
                              {"status", "scheduled"},
                              {"invitation_channel", "email"},
                              {"invitation_status", "sent"}},
                         tenant);
  repo::write_event({.event_type = "interview_auto_booked",
                     .data_id = data_id,
                     .payload = Json{{"source", "email_confirm"},
                                     {"scheduled_at", core::to_iso(*when)},
                                     {"proposed", time_text}},
                     .success = true},
                    tenant);
  mail_sync_log()->info("[mail_sync] {} booked for {} from an accepting reply", data_id,
                        core::to_iso(*when));
  return true;
}

int capture_mail_replies(const std::string& tenant, const std::string& task_id,
                         const MailSyncDeps& deps) {
  // Just candidates with an address and an invitation are read, since no other mail can count as a
  // reply. Row order matters: when two candidates share an address, the later row takes it in the
  // map below.
  auto rows = storage::db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT c.data_id AS data_id, c.email AS email, i.invite_sent_at AS invite_sent_at "
        "FROM candidates c JOIN interactions i ON i.data_id = c.data_id AND i.tenant_id = "
        "c.tenant_id "
        "WHERE c.tenant_id = ? AND i.invite_sent_at IS NOT NULL AND c.email IS NOT NULL "
        "ORDER BY c.rowid",
        {tenant});
  });
  std::map<std::string, std::string> known;
  std::map<std::string, core::Timestamp> invited_at;
  const std::vector<std::string> markers = mr::read_imap_settings().markers;
  for (const auto& r : rows) {
    std::string email = core::lower(mail_sync_trim(mail_sync_text(r, "email")));
    std::string data_id = mail_sync_text(r, "data_id");
    if (email.find('@') == std::string::npos) continue;
    // An address on the site's own domain is the site's, not the
    // candidate's: its mail is nobody's reply.
    if (mr::domain_has_site_marker(mr::address_domain(email), markers)) continue;
    known[email] = data_id;
    // An invitation time that does not parse leaves no entry, and the age check below then lets
    // that candidate's replies through.
    if (auto t = core::parse_timestamp(mail_sync_text(r, "invite_sent_at")))
      invited_at[data_id] = *t;
  }
  // With nobody to hear from, the mailbox is not opened for replies.
  if (known.empty()) return 0;
  auto replies = deps.fetch_replies(known);

  // A reply that names the invitation (In-Reply-To or References) came
  // after it whatever the clocks say; any other counts by when the mail
  // server received it.
  std::map<std::string, std::string> invitation_ids;
  // The invitation's message id is looked up once per candidate and kept, an empty one included,
  // so several replies of one person cost one event query.
  auto answers_invitation = [&](const mr::CandidateReply& reply) {
    auto it = invitation_ids.find(reply.data_id);
    if (it == invitation_ids.end()) {
      auto events = repo::list_events(
          {.data_id = reply.data_id, .event_type = "interview_invite_email", .limit = 1}, tenant);
      const Json payload = !events.empty() && events[0]["payload"].is_object()
                               ? events[0]["payload"]
                               : Json::object();
      it = invitation_ids.emplace(reply.data_id, mail_sync_text(payload, "message_id")).first;
    }
    return mail_sync_answers(reply, it->second);
  };
  // Points into replies, which stays unchanged until the function returns.
  std::vector<const mr::CandidateReply*> fresh;
  // Messages and last_reply_at are stored together, so a failure midway does not leave a message
  // without its time on the interaction.
  storage::db().transaction([&](storage::Connection& c) {
    for (const auto& reply : replies) {
      auto inv = invited_at.find(reply.data_id);
      // Drops mail received at or before the invitation unless it names it. Evaluated last, the
      // event lookup runs just for mails that look too old.
      if (inv != invited_at.end() && reply.date <= inv->second && !answers_invitation(reply))
        continue;
      std::string body = mail_sync_trim(reply.body);
      if (body.empty()) continue;
      // The hash must come out the same on each sync for a repeated mail to be recognised. The
      // Message-ID serves when present; otherwise candidate and UID text do, the latter tagged so
      // another mailbox's UID does not collide.
      std::string key =
          reply.message_id.empty()
              ? reply.data_id + ":" + mail_sync_uid(reply.mailbox, reply.uid, tenant).text
              : reply.message_id;
      auto id = repo::append_candidate_message(c,
                                               {.data_id = reply.data_id,
                                                .role = "candidate",
                                                .text = body,
                                                .msg_hash = core::md5_hex(key),
                                                .boss_ts = core::to_stored_text(reply.date)},
                                               tenant);
      // No id means no new message was stored; the reply is then neither counted as new nor
      // considered for booking again.
      if (!id) continue;
      auto inter =
          c.query_one("SELECT last_reply_at FROM interactions WHERE tenant_id = ? AND data_id = ?",
                      {tenant, reply.data_id});
      std::optional<core::Timestamp> last;
      if (inter && (*inter)["last_reply_at"].is_string())
        last = core::parse_timestamp((*inter)["last_reply_at"].get<std::string>());
      // The time just moves forward, so replies read out of order do not set it back.
      if (!last || reply.date > *last)
        repo::update_interaction(c, reply.data_id,
                                 Json{{"last_reply_at", core::to_stored_text(reply.date)}}, tenant);
      fresh.push_back(&reply);
    }
  });
  int booked = 0;
  // Booking runs after the transaction because it waits for the model, which would otherwise hold
  // the database. An error in one booking is logged and the next reply is tried.
  for (const auto* reply : fresh) {
    try {
      booked += try_auto_book(tenant, *reply, deps) ? 1 : 0;
    } catch (const std::exception& e) {
      mail_sync_log()->warn("[mail_sync] booking of {} failed: {}", reply->data_id, e.what());
    }
  }
  mail_sync_log()->info("[mail_sync] task {}: {} replies scanned, {} new, {} booked", task_id,
                        replies.size(), fresh.size(), booked);
  // The number of newly stored replies, not of those scanned.
  return static_cast<int>(fresh.size());
}

Json run_mail_sync(const std::string& tenant, const std::string& task_id,
                   std::optional<int64_t> priority_job_id, const MailSyncDeps& deps) {
  // Set before anything else, because mailbox settings are read for the current tenant and not
  // passed as arguments.
  context::TenantScope scope(tenant);
  auto started = std::chrono::steady_clock::now();
  // Builds the event, logs it when it is an error, publishes it when a publisher is set, and hands
  // it back. Each outcome that reports to HR returns through it, so the function's result is the
  // same alert the page receives.
  auto alert = [&](const std::string& level, const std::string& title, const std::string& message) {
    Json event{{"type", "alert"},
               {"ts", static_cast<int64_t>(core::epoch_seconds())},
               {"data", Json{{"level", level},
                             {"title", title},
                             {"message", message},
                             {"scope", "mail_sync:" + task_id}}}};
    // A failure is written to the log too: the live alert reaches only
    // whoever has the page open.
    if (level == "error")
      mail_sync_log()->error("[mail_sync] task {} ({}): {} — {}", task_id, tenant, title, message);
    if (deps.publish) deps.publish(tenant, event);
    return event;
  };

  core::LoopAgnosticSemaphore& gate = mail_sync_company_gate(tenant);
  // The attempt without waiting exists for the log line: a task held up by another sync says so
  // before it blocks.
  if (!gate.try_acquire()) {
    mail_sync_log()->info("[mail_sync] task {}: waiting for the company's running sync", task_id);
    gate.acquire();
  }
  // Releases the gate on each way out, early returns and exceptions included; a gate left closed
  // would block the company's later syncs for good. It is created after the gate is taken, so it
  // cannot release one it never held.
  struct GateRelease {
    core::LoopAgnosticSemaphore& gate;
    ~GateRelease() { gate.release(); }
  } release{gate};
  started = std::chrono::steady_clock::now();  // the sync's own time, not the wait

  std::vector<mr::ResumeMail> mails;
  mr::ScanCounts counts;
  try {
    // A failed fetch ends the sync with an error alert, and the reply scan is not tried on the
    // same mailbox.
    std::tie(mails, counts) = deps.fetch_resumes();
  } catch (const mr::MailConfigError& e) {
    mail_sync_log()->warn("[mail_sync] task {}: mailbox not configured", task_id);
    return alert("error", "邮箱同步失败", std::string("IMAP 未配置：") + e.what());
  } catch (const std::exception& e) {
    return alert("error", "邮箱同步失败", mr::describe_mail_error(e));
  }
  size_t attachments = 0;
  for (const auto& m : mails) attachments += m.attachments.size();
  mail_sync_log()->info("[mail_sync] task {}: scan {} · {} attachments", task_id,
                        counts.to_json().dump(), attachments);

  if (priority_job_id) {
    try {
      if (auto job = repo::get_job(*priority_job_id, tenant)) {
        std::string title = mail_sync_trim(mail_sync_text(*job, "title"));
        // An empty title would be found in every subject, so it is ruled out. The partition moves
        // matching mails to the front and keeps the order within both groups; if the job cannot be
        // read, the mails are filed in fetched order.
        if (!title.empty()) {
          std::stable_partition(mails.begin(), mails.end(), [&](const mr::ResumeMail& m) {
            return m.subject.find(title) != std::string::npos;
          });
        }
      }
    } catch (const std::exception& e) {
      mail_sync_log()->warn("[mail_sync] priority job {} not read: {}", *priority_job_id, e.what());
    }
  }

  // Mails not read (refused, or left for the next sync) are counted apart
  // in the scan line below, not among the attachments' errors.
  int processed = 0, queued = 0, unmatched = 0, skipped = 0, errors = 0, unvouched = 0;
  for (const auto& m : mails) {
    // Counted per mail, before its files, so a mail with three attachments adds one.
    if (m.sender_check == mr::ResumeMail::SenderCheck::kUnvouched) ++unvouched;
    for (const auto& file : m.attachments) {
      // One bad file is logged and counted, and the remaining files and mails still get their
      // turn.
      try {
        Json r = process_mail_attachment(m, file, tenant, deps);
        std::string status = mail_sync_text(r, "status");
        if (status == "ok") {
          ++processed;
          // An "ok" result can be neither queued nor unmatched, as with a backfilled body text or
          // a failed queue call, so the two counts need not add up to processed.
          if (r.value("triggered_profile", false))
            ++queued;
          else if (r["reason"] == "no_job_match")
            ++unmatched;
        } else if (status == "skipped") {
          ++skipped;
        } else {
          ++errors;
        }
      } catch (const std::exception& e) {
        mail_sync_log()->error("[mail_sync] UID {} attachment failed: {}", m.uid, e.what());
        ++errors;
      }
    }
  }
  // Measured before the reply scan, so the seconds shown to HR cover fetching and filing resumes.
  double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  mail_sync_log()->info("[mail_sync] task {}: new {} skipped {} errors {} queued {} in {:.1f}s",
                        task_id, processed, skipped, errors, queued, elapsed);

  int replies = 0;
  std::string reply_failure;
  // The resumes are already filed, so a failure here is kept as text for the message and does not
  // turn the whole sync into an error.
  try {
    replies = capture_mail_replies(tenant, task_id, deps);
  } catch (const std::exception& e) {
    mail_sync_log()->warn("[mail_sync] task {}: reply capture failed: {}", task_id, e.what());
    reply_failure = mr::describe_mail_error(e);
  }

  // Any attachment error gives "error"; otherwise at least one processed file gives "success", and
  // none gives "warning". Three skipped files alone are thus a warning with the text "没有新简历（3
  // 封已存在）".
  std::string level = errors == 0 && processed > 0 ? "success" : errors == 0 ? "warning" : "error";
  std::string d = std::to_string(static_cast<long long>(std::llround(elapsed)));
  std::string title, message;
  if (processed == 0 && skipped > 0 && errors == 0) {
    title = "邮箱同步完成";
    message = "没有新简历（" + std::to_string(skipped) + " 封已存在）";
  } else if (errors > 0) {
    title = "邮箱同步完成（含错误）";
    message = "新增 " + std::to_string(processed) + " / 跳过 " + std::to_string(skipped) +
              " / 失败 " + std::to_string(errors) + " / 入队画像 " + std::to_string(queued) + "（" +
              d + "s）";
  } else {
    // Also reached when no attachment was found at all; the message then reports 0 new resumes at
    // warning level.
    title = "邮箱同步完成";
    message = "新增 " + std::to_string(processed) + " 份简历，" + std::to_string(queued) +
              " 个已入队画像（" + d + "s）";
    if (unmatched > 0)
      message += "；" + std::to_string(unmatched) +
                 " 份简历的应聘岗位在系统里没找到（先去岗位页建对应岗位再重新同步会自动画像）";
  }
  // Replies not scanned are no finished sync: HR is told, and the alert
  // is a warning at least.
  if (!reply_failure.empty()) {
    message += "；回信扫描失败（" + reply_failure + "）";
    // Just success is lowered; an error stays an error.
    if (level == "success") level = "warning";
  }
  message += "｜邮件：扫描 " + std::to_string(counts.scanned) + " 封，BOSS转发 " +
             std::to_string(counts.boss_forward) + " / 自投 " + std::to_string(counts.self_apply) +
             "，忽略 " + std::to_string(counts.ignored) + " 封干扰/通知";
  // Mails over the bounds in this sync and in earlier ones are shown as one figure, apart from
  // those to be retried. With refused 1, refused_before 2 and unread 3, the text says 6 not read:
  // 3 over the limit and 3 for later.
  const int over_bound = counts.refused + counts.refused_before;
  if (over_bound + counts.unread > 0)
    message += "，未读取 " + std::to_string(over_bound + counts.unread) + " 封（超限 " +
               std::to_string(over_bound) + " / 稍后重试 " + std::to_string(counts.unread) + "）";
  if (replies > 0) message += "｜📨 收到 " + std::to_string(replies) + " 条候选人回信";
  if (unvouched > 0) {
    message += "｜" + std::to_string(unvouched) + " 封站点邮件未通过发件验证，已单独存放，请核对";
    if (level == "success") level = "warning";
  }
  return alert(level, title, message);
}

}  // namespace korvana::domains::hr::mail
