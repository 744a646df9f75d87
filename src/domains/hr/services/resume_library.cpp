/*
 * Selects, counts, previews and changes candidates' resumes, built on pairs of interaction and
 * candidate rows that share a tenant and data_id. The list and the counts grow one WHERE clause
 * from a common base (tenant, stored resume path, viewer's visibility) and append conditions to
 * it, so a tab and its number follow the same rules. The preview turns stored addresses into links
 * and writes back to the row only when a Word conversion gave a new address. The changing calls
 * check existence and visibility before they write, and two of them share one helper that returns
 * a pooled candidate to profiling. Merging two candidates is the widest change and does its writes
 * in one transaction.
 */
#include "src/domains/hr/services/resume_library.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "src/core/clean_name.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/documents/resume_text.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/domains/hr/repository/repo.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/http/response.hpp"
#include "src/storage/db.hpp"
#include "src/storage/docx_convert.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::domains::hr::services {

namespace {

namespace os = storage::object_storage;

// The messages keep the logger of the routes they came from.
std::shared_ptr<spdlog::logger> rlib_log() { return core::logger("webapp.resume_library_api"); }

// The effective ingest channel, in SQL over `interactions` and `candidates`.
const char* kRlibChannelSql =
    "(CASE WHEN interactions.resume_ingest_channel IN ('boss_rpa','mail_imap','manual_upload') "
    "THEN interactions.resume_ingest_channel "
    "WHEN candidates.data_id LIKE 'upload:%' OR candidates.source = 'upload' THEN 'manual_upload' "
    "WHEN candidates.data_id LIKE 'mail:%' OR candidates.source = 'mail' THEN 'mail_imap' "
    "ELSE 'boss_rpa' END)";

// Correlated with the outer `interactions` row, so it works only in queries that read from that
// table. It serves as a condition, behind NOT for the opposite filter, and as a selected column
// that yields 0 or 1.
const char* kRlibProfileExistsSql =
    "EXISTS (SELECT 1 FROM candidate_profile_v2 WHERE candidate_profile_v2.tenant_id = "
    "interactions.tenant_id AND candidate_profile_v2.data_id = interactions.data_id)";

// The category condition over the effective channel.
std::string rlib_category_sql(const std::string& category, const std::string& transport) {
  // The CASE yields exactly one of three channels, and mail is split by subtype below. With
  // transport "all" the auto, self_apply and manual categories therefore never overlap and
  // together cover the whole library.
  const std::string ec = kRlibChannelSql;
  if (category == "manual") return ec + " = 'manual_upload'";
  // From here on transport matters only to the automatic category: "manual" and "self_apply"
  // return before it is looked at.
  if (category == "self_apply")
    return "(" + ec + " = 'mail_imap' AND interactions.mail_subtype = 'self_apply')";
  const std::string rpa = ec + " = 'boss_rpa'";
  // The IS NULL branch is needed because in SQL NULL <> 'self_apply' is NULL, not true. Without
  // it, mail that has no subtype would fall out of every tab.
  const std::string mail = "(" + ec +
                           " = 'mail_imap' AND (interactions.mail_subtype IS NULL OR "
                           "interactions.mail_subtype <> 'self_apply'))";
  if (transport == "rpa") return rpa;
  if (transport == "boss_mail") return mail;
  // The outer parentheses keep the OR together once the text is joined to other conditions with
  // AND.
  return "(" + rpa + " OR " + mail + ")";
}

// A condition and its bound values, grown side by side. The values must stay in the order of the
// question marks in `sql`, since binding is by position. It is a plain value: a copy can be
// narrowed further without touching the one it came from.
struct RlibWhere {
  std::string sql;
  std::vector<Json> params;
  // Puts " AND " in front, so `sql` must already hold a first condition. A condition containing OR
  // has to arrive in its own parentheses, because none are added here.
  void add(const std::string& cond, std::vector<Json> p = {}) {
    sql += " AND " + cond;
    for (auto& v : p) params.push_back(std::move(v));
  }
};

RlibWhere rlib_base_where(const Json& viewer, const std::string& tenant) {
  RlibWhere w;
  // Rows without a resume file are not part of the library, and a null path and an empty one both
  // count as having none.
  w.sql =
      "interactions.tenant_id = ? AND interactions.resume_pdf_path IS NOT NULL AND "
      "interactions.resume_pdf_path <> ''";
  w.params = {tenant};
  auto vis = access::candidate_visibility_filter(viewer);
  // The visibility condition is wrapped because its text comes from elsewhere and may contain OR.
  // Unwrapped, such an OR would bind looser than the tenant condition and let rows of other
  // tenants through.
  w.add("(" + vis.sql + ")", vis.params);
  return w;
}

// An inner join: an interaction whose candidate row is absent from the same tenant is neither
// listed nor counted. The text ends in WHERE, so a non-empty condition must follow directly.
const char* kRlibFrom =
    " FROM interactions JOIN candidates ON candidates.data_id = interactions.data_id AND "
    "candidates.tenant_id = interactions.tenant_id WHERE ";

// Counts under the same FROM and join as the list, so for equal conditions the number matches the
// rows the list can page through. A result that is missing or not an integer counts as 0.
int64_t rlib_count(const RlibWhere& w) {
  return storage::db().read([&](storage::Connection& c) {
    std::string sql = "SELECT COUNT(*)";
    sql.append(kRlibFrom).append(w.sql);
    auto v = c.query_value(sql, w.params);
    return v && v->is_number_integer() ? v->get<int64_t>() : int64_t{0};
  });
}

// Folds a missing key, null, a non-string value and an empty string into "", so callers test for
// absence with empty() alone. The object check comes first because looking up a key by name makes
// no sense on other JSON values.
std::string rlib_text(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return "";
  return obj[key].get<std::string>();
}

std::string rlib_trim(std::string_view s) { return std::string(core::trim(s)); }

// The tenant's jobs: id → title, and trimmed title → first active job id.
struct RlibJobs {
  // `titles` keeps the title as stored, for display, while the two active maps are keyed by the
  // trimmed title so that stray blanks do not prevent a match.
  std::map<int64_t, std::string> titles;
  std::map<std::string, int64_t> first_active;
  std::map<std::string, Json> last_active;  // trimmed title → the active job read last
  std::map<int64_t, Json> rows;
};
RlibJobs rlib_jobs(const std::string& tenant) {
  RlibJobs out;
  for (const auto& job :
       storage::select(hr::jobs_table(), storage::Where().eq("tenant_id", tenant), {{}, "id"})) {
    int64_t id = job["id"].get<int64_t>();
    std::string title = rlib_text(job, "title");
    out.titles[id] = title;
    out.rows[id] = job;
    // Inactive jobs still get a title and a row above, so a resume tied to a closed job can show
    // its name. They stay out of the title lookups that choose a job to requeue to.
    if (json_bool(job, "is_active", false)) {
      // emplace leaves an existing key alone and the assignment below overwrites it. If active
      // jobs 3 and 7 share a title and are read in that order, first_active gives 3 and
      // last_active gives 7.
      out.first_active.emplace(rlib_trim(title), id);
      out.last_active[rlib_trim(title)] = job;
    }
  }
  return out;
}

// Takes the column either as a ready array or as JSON text. Parsing is told not to throw, so
// malformed text gives a discarded value that is not an array and ends as an empty list, as does a
// missing or null column.
Json rlib_submissions(const Json& inter) {
  if (!inter.contains("mail_submissions")) return Json::array();
  const Json& v = inter["mail_submissions"];
  if (v.is_array()) return v;
  if (v.is_string()) {
    Json p = Json::parse(v.get<std::string>(), nullptr, false);
    if (p.is_array()) return p;
  }
  return Json::array();
}

// A browser link to a document: a signed address, or for a file the server
// keeps itself `served_link` (the resume route, which serves the main
// document only; empty for any other document, which then has no link).
// Only an address of the company's own area gets one.
std::optional<std::string> rlib_sign(const std::string& uri, const std::string& served_link,
                                     const std::string& tenant) {
  // The ownership test runs before the local-file test, so a foreign address gets no link by
  // either route.
  if (!os::tenant_owns_uri(uri, tenant, "resumes")) return std::nullopt;
  if (os::is_served_locally(uri))
    return served_link.empty() ? std::nullopt : std::optional<std::string>(served_link);
  return os::sign_url(uri, tenant, 3600);
}

// Moves a pooled candidate back to profiling for `job`.
void rlib_requeue_one(const std::string& data_id, const Json& job, const std::string& tenant) {
  // The stored title is the trimmed one, matching how titles are keyed and compared when a pooled
  // candidate is looked up by title.
  std::string title = rlib_trim(rlib_text(job, "title"));
  // Status, job and title change in a single update, and the rejection text is cleared with them
  // because it holds the pooling reason the list shows for pooled rows.
  storage::update(hr::interactions_table(),
                  {{"status", status::kResumeReceived},
                   {"job_id", job["id"]},
                   {"boss_job_title", title},
                   {"rejection_text", nullptr}},
                  storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
  // The row has already moved by now, so a failure to record the event is logged and swallowed.
  // Letting it out would report a failed requeue for a candidate that did move, and in a batch it
  // would stop the remaining ids.
  try {
    repo::write_event({.event_type = "resume_requeued",
                       .data_id = data_id,
                       .payload = {{"job_id", job["id"]}, {"job_title", title}}},
                      tenant);
  } catch (const std::exception& e) {
    rlib_log()->warn("[resume_library] requeue event of {} not written: {}", data_id, e.what());
  }
}

// The job the profile task will score against, or nothing.
std::optional<Json> rlib_resolve_job(const Json& inter, const std::optional<Json>& cand,
                                     const std::string& tenant) {
  // The order is the precedence: the interaction's title, the interaction's job id, the
  // candidate's job id, then the candidate's job text. A step that finds no job falls through to
  // the next, so a title that no longer matches does not hide a usable id.
  if (std::string t = rlib_text(inter, "boss_job_title"); !t.empty())
    if (auto j = repo::find_job_by_title(t, tenant)) return j;
  if (inter.contains("job_id") && inter["job_id"].is_number_integer())
    if (auto j = repo::get_job(inter["job_id"].get<int64_t>(), tenant)) return j;
  if (cand && cand->contains("job_id") && (*cand)["job_id"].is_number_integer())
    if (auto j = repo::get_job((*cand)["job_id"].get<int64_t>(), tenant)) return j;
  if (cand)
    if (std::string t = rlib_text(*cand, "job"); !t.empty())
      if (auto j = repo::find_job_by_title(t, tenant)) return j;
  return std::nullopt;
}

// One document of the preview: (link, kind); a Word file is converted once
// and the converted address cached in `cache` (set `changed` when written).
std::pair<Json, std::string> rlib_preview_doc(const std::string& uri, Json& cache_holder,
                                              const char* cache_key, bool main_doc,
                                              const std::string& served_link,
                                              const std::string& tenant,
                                              const ResumeConvert& convert, bool& changed) {
  // The kind is judged from the original address. For a Word file the returned kind changes to
  // "pdf" only if a converted address exists in the end.
  std::string kind = resume_document_kind(uri);
  // Another company's document is neither converted nor linked.
  if (kind != "doc" || !os::tenant_owns_uri(uri, tenant, "resumes")) {
    // Files that need no conversion also leave here. The kind is returned even without a link, so
    // the caller can still tell what sort of document it is.
    auto link = rlib_sign(uri, served_link, tenant);
    return {link ? Json(*link) : Json(), kind};
  }
  // `cache_holder` is the interaction's copy for the main document and the submission's own object
  // for a mail attachment, each with its own key.
  std::string cached = rlib_text(cache_holder, cache_key);
  // The main document's cache is valid only for the address it was made from.
  if (main_doc && !cached.empty() && cached != storage::converted_uri(uri)) cached.clear();
  std::optional<std::string> converted;
  if (!cached.empty()) {
    converted = cached;
  } else {
    // A converter passed by the caller takes precedence; an empty std::function tests false and
    // leaves the work to the storage helper.
    converted = convert ? convert(uri, tenant) : storage::to_pdf_uri(uri, tenant);
  }
  // No value and an empty address both mean the conversion failed. Nothing is cached then, so the
  // next preview tries again.
  if (converted && !converted->empty()) {
    // On a cache hit the value is equal and `changed` stays as it was, which spares the caller a
    // database write on repeated previews.
    if (rlib_text(cache_holder, cache_key) != *converted) {
      cache_holder[cache_key] = *converted;
      changed = true;
    }
    auto link = rlib_sign(*converted, served_link, tenant);
    return {link ? Json(*link) : Json(), "pdf"};
  }
  // Without a converted file the original Word document is linked and reported as "doc".
  auto link = rlib_sign(uri, served_link, tenant);
  return {link ? Json(*link) : Json(), "doc"};
}

}  // namespace

InviteContact invite_contact() {
  auto get = [](const char* key) {
    Json v = storage::get_config(key, "", "str");
    return v.is_string() ? std::string(core::trim(v.get<std::string>())) : std::string();
  };
  // The values fill the struct by position, so this order must follow the field order of
  // InviteContact.
  return {get("INVITE_WECHAT_NAME"), get("INVITE_WECHAT_ID"), get("INVITE_CONTACT_NAME"),
          get("INVITE_CONTACT_PHONE")};
}

bool can_view_resume_candidate(const Json& viewer, const Json& candidate) {
  // A missing, null or non-integer id becomes "no value" rather than 0, so the access rule can
  // tell an unowned candidate from one owned by a user with id 0.
  auto opt_int = [&](const char* k) -> std::optional<int64_t> {
    if (candidate.contains(k) && candidate[k].is_number_integer())
      return candidate[k].get<int64_t>();
    return std::nullopt;
  };
  return access::can_view_candidate(viewer, opt_int("owner_user_id"), opt_int("team_id"));
}

std::string resume_document_kind(const std::string& uri) {
  // Cuts off the query part so that its dots cannot pass for an extension: "a/cv.PDF?v=1.2"
  // becomes "a/cv.PDF" and then "pdf". Without a question mark find gives npos and substr keeps
  // the whole address.
  std::string path = uri.substr(0, uri.find('?'));
  auto dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : core::lower(path.substr(dot + 1));
  if (ext == "pdf") return "pdf";
  if (ext == "html" || ext == "htm") return "html";
  if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp")
    return "image";
  if (ext == "doc" || ext == "docx") return "doc";
  return "other";
}

std::string resume_document_status(const std::string& uri) {
  // The local scheme is settled before the general storage test, so a local file that the server
  // does not serve is reported as "unsynced" whatever that test would say.
  if (uri.rfind("local://", 0) == 0) return os::is_served_locally(uri) ? "ok" : "unsynced";
  if (os::is_storage_uri(uri)) return "ok";
  return "missing";
}

std::string resume_document_status(const std::string& uri, const Json& interaction,
                                   const std::string& tenant) {
  // Only an address that passes the plain check is examined further; "unsynced" and "missing" go
  // back unchanged and no file is looked at for them.
  std::string status = resume_document_status(uri);
  if (status != "ok") return status;
  // Before any profile run: a file the readers would refuse, told cheaply.
  if (documents::stored_resume_unreadable(uri, tenant)) return "unreadable";
  // The hold's reason is read as the profile-failed prefix followed by the cause. The prefix
  // length is cut off and the remainder must begin with the unreadable-file text, so a profile
  // that failed for another reason leaves the status "ok". The cut relies on the reason being at
  // least as long as the prefix, because substr throws beyond the end.
  const Json hold = repo::hold_of(interaction);
  if (hold.is_object() && hold["profile_failed"] == true &&
      std::string_view(hold["reason"].get_ref<const std::string&>())
          .substr(repo::kProfileFailedReason.size())
          .starts_with(repo::kUnreadableFileReason))
    return "unreadable";
  return status;
}

Json list_resumes(const Json& viewer, const std::string& tenant, const ResumeListQuery& query) {
  const std::string& category = query.category;
  const std::string& transport = query.transport;
  const std::string& pooled = query.pooled;
  const int64_t offset = query.offset;
  const int64_t limit = query.limit;
  // Loaded once for the page, so the job titles and requeue targets of the rows below come from
  // memory instead of a query per row.
  RlibJobs jobs = rlib_jobs(tenant);

  RlibWhere w = rlib_base_where(viewer, tenant);
  if (pooled == "only") w.add("interactions.status = 'resume_pooled'");
  // A row without a status is not pooled, yet NULL <> 'resume_pooled' is not true in SQL, hence
  // the explicit null test.
  if (pooled == "exclude")
    w.add("(interactions.status IS NULL OR interactions.status <> 'resume_pooled')");
  if (category != "all") w.add(rlib_category_sql(category, transport));
  if (query.job_id) w.add("interactions.job_id = ?", {*query.job_id});
  const std::string& decision = query.decision;
  // A decision that was never made may be stored as NULL or as an empty string, and both count as
  // none. A value that neither this test nor the next one names adds no condition.
  if (decision == "none")
    w.add("(interactions.hr_final_decision IS NULL OR interactions.hr_final_decision = '')");
  if (decision == "hire" || decision == "reject" || decision == "pending")
    w.add("interactions.hr_final_decision = ?", {decision});
  const std::string& profile = query.profile;
  if (profile == "profiled") w.add(kRlibProfileExistsSql);
  if (profile == "unprofiled") w.add(std::string("NOT ") + kRlibProfileExistsSql);
  const std::string& q = query.q;
  if (!q.empty()) {
    // instr looks for the text literally, so a percent sign or underscore in the search is no
    // wildcard. The four question marks need `q` bound four times.
    w.add(
        "(instr(COALESCE(candidates.name,''), ?) > 0 OR instr(COALESCE(candidates.real_name,''), "
        "?) > 0 "
        "OR instr(COALESCE(candidates.email,''), ?) > 0 OR instr(COALESCE(candidates.job,''), ?) > "
        "0)",
        {q, q, q, q});
  }
  // The selected columns hold no question marks, so the bound values begin with those of the WHERE
  // clause and end with LIMIT and OFFSET. The rowid breaks ties between equal received times;
  // without it rows could swap places between two pages and be shown twice or missed.
  std::string sql =
      std::string(
          "SELECT interactions.data_id AS data_id, candidates.name AS name, "
          "candidates.real_name AS real_name, candidates.email AS email, "
          "candidates.phone AS phone, candidates.job AS cand_job, ") +
      kRlibChannelSql +
      " AS channel, interactions.mail_subtype AS mail_subtype, "
      "interactions.invite_sent_at AS invite_sent_at, interactions.job_id AS job_id, "
      "interactions.boss_job_title AS boss_job_title, "
      "interactions.intended_position AS intended_position, "
      "interactions.last_reply_at AS last_reply_at, interactions.reply_read_at AS reply_read_at, "
      "COALESCE(interactions.resume_received_at, interactions.created_at) AS received_at, "
      "interactions.resume_pdf_path AS resume_pdf_path, "
      "interactions.mail_submissions AS mail_submissions, " +
      kRlibProfileExistsSql +
      " AS has_profile, interactions.ai_score AS ai_score, "
      "interactions.hr_final_decision AS hr_final_decision, interactions.status AS status, "
      "interactions.rejection_text AS rejection_text" +
      kRlibFrom + w.sql +
      " ORDER BY COALESCE(interactions.resume_received_at, interactions.created_at) DESC, "
      "interactions.rowid DESC LIMIT ? OFFSET ?";
  std::vector<Json> params = w.params;
  // One row more than the page is fetched to learn whether another page exists without a count.
  // With limit 20, a result of 21 rows sets has_more and the last row is dropped; 20 or fewer
  // means the end.
  params.push_back(limit + 1);
  params.push_back(offset);
  auto rows = storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
  bool has_more = static_cast<int64_t>(rows.size()) > limit;
  if (has_more) rows.resize(static_cast<size_t>(limit));
  Json items = Json::array();
  for (auto& r : rows) {
    std::string channel = rlib_text(r, "channel");
    Json job_id = r["job_id"];
    // Stays null when the row has no job id or the tenant no longer has that job.
    Json job_title = nullptr;
    if (job_id.is_number_integer())
      if (auto it = jobs.titles.find(job_id.get<int64_t>()); it != jobs.titles.end())
        job_title = it->second;
    std::string boss_job = rlib_text(r, "cand_job");
    if (boss_job.empty()) boss_job = rlib_text(r, "boss_job_title");
    std::string last = rlib_text(r, "last_reply_at"), read = rlib_text(r, "reply_read_at");
    // Compares the timestamps as text, which orders them correctly only while both columns use one
    // sortable format. A reply never marked as read is new.
    bool new_reply = !last.empty() && (read.empty() || last > read);
    std::string path = rlib_text(r, "resume_pdf_path");
    Json subs = r["mail_submissions"].is_string()
                    ? Json::parse(r["mail_submissions"].get<std::string>(), nullptr, false)
                    : Json();
    // The row has a resume by the base condition, so an absent, empty or malformed submission list
    // still counts as one. A list of three gives 3.
    size_t sub_count = subs.is_array() && !subs.empty() ? subs.size() : 1;
    bool pooled_row = rlib_text(r, "status") == status::kResumePooled;
    Json requeue_job = nullptr;
    // A requeue target is offered only for pooled rows, found by the trimmed title. It stays null
    // when no active job carries that title.
    if (pooled_row)
      if (auto it = jobs.first_active.find(rlib_trim(rlib_text(r, "boss_job_title")));
          it != jobs.first_active.end())
        requeue_job = it->second;
    // The cast drops the fraction instead of rounding: 87.9 is shown as 87.
    Json ai = r["ai_score"].is_number() ? Json(static_cast<int64_t>(r["ai_score"].get<double>()))
                                        : Json();
    std::string name = rlib_text(r, "real_name");
    if (name.empty()) name = rlib_text(r, "name");
    std::string received = rlib_text(r, "received_at");
    // A time that cannot be parsed is sent as null, not as the raw text.
    auto ts = core::parse_timestamp(received);
    // Two values depend on the row's state: the mail subtype is passed on only for the mail
    // channel, and the rejection text becomes the pooled reason only for pooled rows.
    items.push_back(
        {{"data_id", r["data_id"]},
         {"name", name},
         {"channel", channel},
         {"mail_subtype", channel == "mail_imap" ? r["mail_subtype"] : Json()},
         {"email", r["email"]},
         {"phone", r["phone"]},
         {"invited", !rlib_text(r, "invite_sent_at").empty()},
         {"job_id", job_id},
         {"job_title", job_title},
         {"boss_job", boss_job},
         {"intended_position", r["intended_position"]},
         {"has_new_reply", new_reply},
         {"received_at", ts ? Json(core::to_iso(*ts)) : Json()},
         {"resume_kind", resume_document_kind(path)},
         {"resume_status", resume_document_status(path, r, tenant)},
         {"submission_count", sub_count},
         {"has_profile", r["has_profile"].is_number() && r["has_profile"].get<int64_t>() != 0},
         {"ai_score", ai},
         {"hr_final_decision", r["hr_final_decision"]},
         {"pooled", pooled_row},
         {"pooled_reason", pooled_row ? r["rejection_text"] : Json()},
         {"hold", repo::hold_of(r)},
         {"requeue_job_id", requeue_job}});
  }
  return {{"items", items}, {"has_more", has_more}, {"offset", offset}, {"limit", limit}};
}

Json count_resumes(const Json& viewer, const std::string& tenant, std::string category,
                   const std::string& transport) {
  RlibWhere base = rlib_base_where(viewer, tenant);
  Json tabs = Json::object();
  // The tab numbers use "all" as transport, so picking a transport inside a tab changes the totals
  // below but not the numbers on the tabs.
  for (const char* tab : {"auto", "self_apply", "manual"}) {
    RlibWhere w = base;
    w.add(rlib_category_sql(tab, "all"));
    tabs[tab] = rlib_count(w);
  }
  if (category != "manual" && category != "self_apply") category = "auto";
  RlibWhere total = base;
  total.add(rlib_category_sql(category, transport));
  // `profiled` and `pending` narrow the chosen category and transport, whereas `pooled` starts
  // again from the base and counts the viewer's whole pool.
  RlibWhere profiled = total;
  profiled.add(kRlibProfileExistsSql);
  RlibWhere pending = total;
  pending.add("(interactions.hr_final_decision IS NULL OR interactions.hr_final_decision = '')");
  RlibWhere pooled = base;
  pooled.add("interactions.status = 'resume_pooled'");
  // Each resume either has a profile or has none, so the rest follows by subtraction: 10 in total
  // with 7 profiled leaves 3, with no further query.
  int64_t t = rlib_count(total), p = rlib_count(profiled);
  return {{"tabs", tabs},
          {"total", t},
          {"profiled", p},
          {"unprofiled", t - p},
          {"pending", rlib_count(pending)},
          {"pooled", rlib_count(pooled)}};
}

Json preview_resume(const Json& viewer, const std::string& tenant, const std::string& data_id,
                    const ResumeConvert& convert) {
  auto inter = storage::select_one(hr::interactions_table(),
                                   storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
  if (!inter) throw http::HttpException(404, "简历不存在");
  auto cand = repo::get_candidate(data_id, tenant);
  if (cand && !can_view_resume_candidate(viewer, *cand))
    throw http::HttpException(403, "无权查看");
  bool main_changed = false, subs_changed = false;
  // A working copy that receives the converted address, while `inter` keeps the row as it was read
  // for the submissions and the status below.
  Json holder = *inter;
  std::string main_uri = rlib_text(*inter, "resume_pdf_path");
  // The resume route serves the main document (its converted PDF for Word).
  const std::string served = "/api/profiles/" + data_id + "/pdf";
  auto [url, kind] = rlib_preview_doc(main_uri, holder, "resume_pdf_converted", true, served,
                                      tenant, convert, main_changed);
  Json subs = rlib_submissions(*inter);
  Json out_subs = Json::array();
  // Taken by reference, so a converted address lands in `subs` itself and can be saved. Entries
  // that are not objects are left out of the answer but stay in the list that is written back.
  for (auto& sub : subs) {
    if (!sub.is_object()) continue;
    const std::string sub_uri = rlib_text(sub, "pdf_uri");
    // The resume route serves only the main file, so a submission gets that link only when it is
    // the same file. Any other locally served submission ends up without a link.
    auto [surl, skind] = rlib_preview_doc(sub_uri, sub, "converted", false,
                                          sub_uri == main_uri ? served : "", tenant, convert,
                                          subs_changed);
    out_subs.push_back({{"subject", sub.value("subject", Json())},
                        {"received_at", sub.value("received_at", Json())},
                        {"job_title", sub.value("job_title", Json())},
                        {"url", surl},
                        {"kind", skind},
                        {"body_text", rlib_text(sub, "body_text")}});
  }
  // Only the columns whose cache changed are written, and a preview that converted nothing new
  // does not touch the row.
  Json fields = Json::object();
  if (main_changed) fields["resume_pdf_converted"] = holder["resume_pdf_converted"];
  if (subs_changed) fields["mail_submissions"] = subs;
  if (!fields.empty())
    storage::update(hr::interactions_table(), fields,
                    storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
  return {{"resume_url", url},
          {"resume_kind", kind},
          {"resume_status", resume_document_status(main_uri, *inter, tenant)},
          {"submissions", out_subs}};
}

void add_uploaded_resume(const Json& viewer, const std::string& tenant,
                         const std::string& data_id, const std::string& name,
                         std::optional<int64_t> job_id, const std::string& uri) {
  // The given name fills both name columns, because the list prefers the real name and falls back
  // to the other.
  Json record{{"data_id", data_id},
              {"name", name},
              {"real_name", name},
              {"source", "upload"},
              {"job_id", job_id ? Json(*job_id) : Json()}};
  // A viewer without an integer user id leaves the owner out of the record instead of storing a
  // null one.
  if (viewer.contains("user_id") && viewer["user_id"].is_number_integer())
    record["owner_user_id"] = viewer["user_id"];
  repo::upsert_candidate(record, tenant);
  // Stores the channel explicitly, which puts the resume in the manual category without relying on
  // the fallback by id prefix or source. The received status makes it wait for profiling.
  repo::move_interaction_status(data_id, status::kResumeReceived,
                                {{"job_id", job_id ? Json(*job_id) : Json()},
                                 {"resume_pdf_path", uri},
                                 {"resume_ingest_channel", "manual_upload"}},
                                tenant);
}

Json queue_resume_profiles(const Json& viewer, const std::string& tenant,
                           const std::vector<std::string>& ids,
                           const std::function<void(const std::string&)>& queue) {
  int queued = 0;
  Json skipped = Json::array();
  for (const auto& id : ids) {
    auto inter = storage::select_one(hr::interactions_table(),
                                     storage::Where().eq("tenant_id", tenant).eq("data_id", id));
    // Refusals are collected per id and the loop goes on, so one bad candidate does not stop the
    // batch.
    auto skip = [&](const std::string& reason) {
      skipped.push_back({{"data_id", id}, {"reason", reason}});
    };
    if (!inter) {
      skip("不存在");
      continue;
    }
    auto cand = repo::get_candidate(id, tenant);
    if (cand && !can_view_resume_candidate(viewer, *cand)) {
      skip("无权");
      continue;
    }
    std::string uri = rlib_text(*inter, "resume_pdf_path");
    // Uses the status that looks at the address alone, so a file marked unreadable by an earlier
    // run can still be queued again.
    if (uri.empty() || resume_document_status(uri) == "unsynced") {
      skip("简历未同步");
      continue;
    }
    // Either a job to score against or an intended position is enough. Blanks alone do not count
    // as a position.
    if (!rlib_resolve_job(*inter, cand, tenant) &&
        rlib_trim(rlib_text(*inter, "intended_position")).empty()) {
      skip("无岗位也无意向岗位（点候选人让 AI 先推断意向岗位）");
      continue;
    }
    // A queue failure becomes a skip entry for this id, and the counter rises only after the call
    // returned. Hence queued plus the number of skipped entries equals total, with repeated ids
    // counted each time.
    try {
      queue(id);
      ++queued;
    } catch (const std::exception& e) {
      skip(std::string("入队失败: ") + e.what());
    }
  }
  return {{"ok", true}, {"queued", queued}, {"skipped", skipped}, {"total", ids.size()}};
}

Json update_resume_candidate(const Json& viewer, const std::string& tenant,
                             const std::string& data_id, const std::optional<std::string>& name_in,
                             std::optional<int64_t> job_id) {
  auto cand = repo::get_candidate(data_id, tenant);
  if (!cand) throw http::HttpException(404, "候选人不存在");
  if (!can_view_resume_candidate(viewer, *cand))
    throw http::HttpException(403, "无权操作该候选人");
  // Starts with the key alone, so a size above 1 later means there is something to store.
  Json record{{"data_id", data_id}};
  // No name given leaves the stored one alone, while a given name that cleans to nothing is
  // refused.
  if (name_in) {
    // Judged as it will be stored: a name of only invisible characters is empty.
    std::string name = core::clean_name(*name_in);
    if (name.empty()) throw http::HttpException(400, "姓名不能为空");
    record["name"] = name;
    record["real_name"] = name;
    // Who named the candidate: a client's next push keeps this name.
    if (viewer.contains("user_id") && viewer["user_id"].is_number_integer())
      record["name_set_by_user_id"] = viewer["user_id"];
  }
  std::optional<Json> job;
  if (job_id) {
    // The job is looked up before the first write, so an unknown job is refused without having
    // stored the new name.
    job = repo::get_job(*job_id, tenant);
    if (!job) throw http::HttpException(400, "岗位不存在");
    record["job_id"] = (*job)["id"];
    record["job"] = rlib_text(*job, "title");
  }
  if (record.size() > 1) repo::upsert_candidate(record, tenant);
  if (job) {
    auto inter = storage::select_one(
        hr::interactions_table(), storage::Where().eq("tenant_id", tenant).eq("data_id", data_id));
    // Compares with the interaction as it was before this call. Choosing the job it already has
    // changes nothing here, so a pooled candidate is not requeued by saving the same job again.
    bool changed = !inter || (*inter)["job_id"] != (*job)["id"];
    if (changed) {
      repo::update_interaction(data_id, {{"job_id", (*job)["id"]}}, tenant);
      // The status comes from the row read above. An inactive job still becomes the candidate's
      // job, but the candidate stays in the pool.
      if (inter && rlib_text(*inter, "status") == status::kResumePooled &&
          json_bool(*job, "is_active", false))
        rlib_requeue_one(data_id, *job, tenant);
    }
  }
  return {{"ok", true}, {"data_id", data_id}};
}

Json requeue_pooled_resumes(const Json& viewer, const std::string& tenant,
                            std::vector<std::string> ids, std::optional<int64_t> job_id) {
  const bool has_job = job_id.has_value();
  if (ids.empty() && !has_job) throw http::HttpException(400, "data_ids 与 job_id 至少提供其一");
  // Counts the ids as given, repeats included: 50 pass and 51 are refused before anything is read
  // or changed.
  if (ids.size() > kResumeRequeueBatchMax)
    throw http::HttpException(400, "单次归队上限 " + std::to_string(kResumeRequeueBatchMax) +
                                       " 条（当前 " + std::to_string(ids.size()) + "）");
  std::optional<Json> explicit_job;
  // A named target job must exist and be active, and a bad one fails the whole call instead of
  // being listed as a skip.
  if (has_job) {
    explicit_job = repo::get_job(*job_id, tenant);
    if (!explicit_job) throw http::HttpException(400, "岗位不存在");
    if (!json_bool(*explicit_job, "is_active", false))
      throw http::HttpException(400, "目标岗位未在架，不能归队");
  }
  // An empty id list implies that a job was given, as the first check refused the other case, so
  // `explicit_job` holds a value here.
  if (ids.empty()) {
    std::string title = rlib_trim(rlib_text(*explicit_job, "title"));
    // Takes the oldest rows by rowid, up to the batch limit. Moved rows lose the pooled status and
    // drop out of the next selection, so a pool of 120 needs three calls (50, 50, 20) when none is
    // skipped.
    auto rows = storage::db().read([&](storage::Connection& c) {
      return c.query(
          "SELECT data_id FROM interactions WHERE tenant_id = ? AND status = 'resume_pooled' "
          "AND trim(COALESCE(boss_job_title, '')) = ? ORDER BY rowid LIMIT ?",
          {tenant, title, static_cast<int64_t>(kResumeRequeueBatchMax)});
    });
    for (const auto& r : rows) ids.push_back(rlib_text(r, "data_id"));
    // An empty pool is a normal outcome and answers with empty lists and a note instead of an
    // error.
    if (ids.empty())
      return {{"ok", true},
              {"requeued", Json::array()},
              {"skipped", Json::array()},
              {"note", "该岗位没有待岗简历"}};
  }
  RlibJobs jobs = rlib_jobs(tenant);
  Json requeued = Json::array(), skipped = Json::array();
  for (const auto& id : ids) {
    auto skip = [&](const std::string& reason) {
      skipped.push_back({{"data_id", id}, {"reason", reason}});
    };
    auto cand = repo::get_candidate(id, tenant);
    // A missing candidate and one the viewer may not see get the same reason, so the answer does
    // not reveal which ids exist.
    if (!cand || !can_view_resume_candidate(viewer, *cand)) {
      skip("候选人不存在或无权操作");
      continue;
    }
    auto inter = storage::select_one(hr::interactions_table(),
                                     storage::Where().eq("tenant_id", tenant).eq("data_id", id));
    // The status is read afresh for each id. An id given twice is moved the first time and skipped
    // the second, because it is no longer pooled.
    if (!inter || rlib_text(*inter, "status") != status::kResumePooled) {
      skip("非入库待岗状态");
      continue;
    }
    // The job named in the call wins over the candidate's own title; the title lookup runs only
    // when no job was named.
    std::optional<Json> job = explicit_job;
    if (!job)
      if (auto it = jobs.last_active.find(rlib_trim(rlib_text(*inter, "boss_job_title")));
          it != jobs.last_active.end())
        job = it->second;
    if (!job) {
      skip("岗位未在架（可先在简历库改派到在架岗位）");
      continue;
    }
    rlib_requeue_one(id, *job, tenant);
    requeued.push_back(id);
  }
  return {{"ok", true},
          {"requeued", requeued},
          {"skipped", skipped},
          {"note", "已翻回 resume_received，补画像 cron 将在 5 分钟内自动重画"}};
}

Json attach_resume(const Json& viewer, const std::string& tenant, const std::string& source,
                   const std::string& target) {
  if (target == source) throw http::HttpException(400, "不能关联到自身");
  // Both candidates must exist and be visible before anything is changed, since the merge deletes
  // one and rewrites the other.
  for (const auto& id : {source, target}) {
    auto cand = repo::get_candidate(id, tenant);
    if (!cand) throw http::HttpException(404, "候选人不存在");
    if (!can_view_resume_candidate(viewer, *cand))
    throw http::HttpException(403, "无权操作该候选人");
  }
  auto src_inter = storage::select_one(
      hr::interactions_table(), storage::Where().eq("tenant_id", tenant).eq("data_id", source));
  std::string uri = src_inter ? rlib_text(*src_inter, "resume_pdf_path") : "";
  // Without a file on the source there is nothing to attach, and the call ends before the source
  // could be merged away.
  if (uri.empty()) throw http::HttpException(400, "本条没有可关联的简历文件");
  auto target_cand = repo::get_candidate(target, tenant);
  auto target_inter = storage::select_one(
      hr::interactions_table(), storage::Where().eq("tenant_id", tenant).eq("data_id", target));
  Json fields{{"resume_pdf_path", uri}};
  // Only a target that already keeps a submission list gets a new entry. For any other target the
  // resume path alone is replaced.
  if (target_inter && target_inter->contains("mail_submissions") &&
      !(*target_inter)["mail_submissions"].is_null()) {
    Json subs = rlib_submissions(*target_inter);
    // The entry names the source in its uid and carries no converted address, so a Word file is
    // converted when it is first previewed.
    Json first{{"uid", "manual:" + source},
               {"subject", "手动上传补全"},
               {"received_at", core::to_iso(core::now_utc())},
               {"job_title", rlib_text(*target_cand, "job")},
               {"pdf_uri", uri}};
    // Goes to the front of the list, and the earlier submissions stay behind it.
    subs.insert(subs.begin(), first);
    fields["mail_submissions"] = subs;
  }
  // The source's dependent rows move to the target (nothing moves when two
  // interviews of one round would collide); the target takes every field it
  // lacks; then the source's profile, interaction and candidate go.
  storage::db().transaction([&](storage::Connection& c) {
    const auto src_where = storage::Where().eq("tenant_id", tenant).eq("data_id", source);
    const auto dst_where = storage::Where().eq("tenant_id", tenant).eq("data_id", target);
    const storage::Table& interviews = hr::interview_record_table();
    // Rounds are compared before the first write. If the target has rounds 1 and 2 and the source
    // 2 and 3, the count is 1 and the call ends with 409; rounds 1 and 2 against 3 pass.
    std::vector<Json> target_rounds;
    for (const Json& r : storage::select(c, interviews, dst_where, {{"round"}}))
      target_rounds.push_back(r["round"]);
    // With no interviews on the target there can be no collision, and the test also avoids an IN
    // over an empty list.
    if (!target_rounds.empty() && storage::count(c, interviews,
                                                 storage::Where()
                                                     .eq("tenant_id", tenant)
                                                     .eq("data_id", source)
                                                     .in("round", target_rounds)) > 0)
      throw http::HttpException(409, "两位候选人有同一轮次的面试记录，请先处理后再关联");
    // Repoints the rows by changing their data_id. This has to happen before the source is
    // deleted, while they can still be found under its id.
    for (const storage::Table* t : {&hr::exam_attempt_table(), &hr::events_table(),
                                    &hr::candidate_messages_table(), &interviews})
      storage::update(c, *t, {{"data_id", target}}, src_where);
    // The attempts' reference scores follow them (one per person).
    exam::merge_crt_references(c, tenant, source, target);
    // If the target already has a work pool entry, that one is kept and the source's is dropped;
    // otherwise the source's entry moves over. The target thus does not gain a second entry.
    if (storage::count(c, hr::candidate_work_pool_table(), dst_where) > 0)
      storage::remove(c, hr::candidate_work_pool_table(), src_where);
    else
      storage::update(c, hr::candidate_work_pool_table(), {{"data_id", target}}, src_where);
    repo::update_interaction(c, target, fields, tenant);
    // Read before the deletes below, because the values that fill the target's gaps come from this
    // row.
    auto src_cand = storage::select_one(c, hr::candidates_table(), src_where);
    Json fill = Json::object();
    for (const char* f : {"name", "real_name", "job", "job_id", "phone", "email", "source",
                          "base_info", "owner_user_id", "team_id"}) {
      // Null, a missing key and an empty string count as lacking; a number such as 0 does not. A
      // target with an empty phone takes the source's phone, while a phone it already has is kept.
      auto blank = [](const Json& v) {
        return v.is_null() || (v.is_string() && v.get<std::string>().empty());
      };
      if (src_cand && target_cand && blank(target_cand->value(f, Json())) &&
          !blank(src_cand->value(f, Json())))
        fill[f] = (*src_cand)[f];
    }
    // The source's profile is deleted, not moved, so the target keeps whatever profile it had.
    storage::remove(c, hr::candidate_profile_v2_table(), src_where);
    storage::remove(c, hr::interactions_table(), src_where);
    storage::remove(c, hr::candidates_table(), src_where);
    // `fill` holds copies, so it can be applied after the source row is gone. It is empty when the
    // target lacked nothing the source could give, and the update is then left out.
    if (!fill.empty()) storage::update(c, hr::candidates_table(), fill, dst_where);
  });
  return {{"ok", true}, {"target_data_id", target}};
}

}  // namespace korvana::domains::hr::services
