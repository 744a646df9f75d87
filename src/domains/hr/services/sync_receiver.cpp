/*
 * Takes what client devices push about candidates (facts, interaction state, AI profiles, chat
 * lines, interview answers, resumes) and merges it into the tenant's tables, and answers their
 * pulls of jobs, settings and candidate state. Most write paths share one course: a key is read
 * from the body, guard_sync_write checks the caller, the stored row is compared field by field
 * with the push, and only the surviving fields are written. A stale client must not undo what the
 * server, HR or another device wrote, so many fields are dropped while the rest of the push goes
 * on. SyncRefusal carries the refusals as HTTP-style codes; follow-up work such as profiling or
 * pool refresh only logs its failures.
 */
#include "src/domains/hr/services/sync_receiver.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <cctype>
#include <set>

#include "src/auth/agent_tokens.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/security.hpp"
#include "src/core/clock.hpp"
#include "src/core/digest.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/clean_name.hpp"
#include "src/domains/hr/services/no_interest.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/services/session_timeline.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/paths/paths.hpp"
#include "src/paths/private_files.hpp"
#include "src/storage/db.hpp"
#include "src/storage/name_columns.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::domains::hr::services {
namespace {

std::shared_ptr<spdlog::logger> sync_receiver_log() {
  // Looked up on first use and kept for the life of the process.
  static auto l = core::logger("src.domains.hr.services.sync_receiver");
  return l;
}

// Limits a select to the named columns; the row that comes back then lacks the other keys, so read
// them only after adding them here.
storage::SelectOptions sync_receiver_only(std::vector<std::string> columns) {
  storage::SelectOptions o;
  o.columns = std::move(columns);
  return o;
}

constexpr const char* kOtherTenant = "data_id belongs to another tenant";

// HR's review verdict. The interaction upsert tests this set before its allow list, so these
// columns stay out of a client's reach even if one of them were added to that list.
const std::set<std::string, std::less<>>& sync_receiver_protected_hr_fields() {
  static const std::set<std::string, std::less<>> s = {"hr_reviewer", "hr_reviewed_at",
                                                       "hr_final_decision", "hr_override_reason"};
  return s;
}

// The interaction columns a client may write. A key that is not listed is dropped without an
// error. Each listed name is later looked up with t.column(), so an entry here has to be a real
// column of the interactions table.
const std::set<std::string, std::less<>>& sync_receiver_interaction_allowed() {
  static const std::set<std::string, std::less<>> s = {
      "job_id", "status", "data_id", "ai_score", "ai_summary", "greeted_at", "rejected_at",
      "wait_action", "greeting_text", "waiting_until", "boss_job_title", "rejection_text",
      "ai_profile_json", "resume_pdf_path", "feishu_record_id", "screening_passed",
      "ai_recommendation", "screening_sent_at", "profile_model_name", "resume_received_at",
      "clarification_count", "resume_requested_at", "screening_judged_at",
      "reply_prompt_version", "last_clarification_at", "last_replied_msg_hash",
      "profile_prompt_version", "screening_answers_json", "greeting_prompt_version",
      "screening_questions_text", "hold_mark"};
  return s;
}

// Columns whose pushed text goes through parse_pushed_time. A value that does not parse turns into
// null there. For resume_received_at, which is also kept when blank, that null then leaves the
// stored time alone.
const std::set<std::string, std::less<>>& sync_receiver_interaction_times() {
  static const std::set<std::string, std::less<>> s = {
      "greeted_at",         "rejected_at",         "waiting_until",       "screening_sent_at",
      "resume_received_at", "resume_requested_at", "screening_judged_at", "last_clarification_at"};
  return s;
}

// Interaction columns that the server or another device fills (resume
// upload, server mail intake, Feishu sync, the batch intake's screening
// verdict, another client): a client whose own row lacks the value pushes
// null or "" and must not wipe what the server holds.
bool sync_receiver_kept_when_blank(std::string_view key) {
  return key == "resume_pdf_path" || key == "resume_received_at" || key == "job_id" ||
         key == "boss_job_title" || key == "feishu_record_id" ||
         key == "screening_answers_json" || key == "screening_passed";
}

// Profile columns that hold the server's AI extraction.
bool sync_receiver_profile_kept_when_blank(std::string_view key) {
  return key == "resume_text" || key == "signals_json" || key == "tags" || key == "summary";
}

// The statuses that close a candidate: a push that moves the interaction
// into one of them may clear the server's hand-over mark. The two hand-over
// statuses of the same rank keep it.
bool sync_receiver_closing_status(std::string_view status) {
  return interaction_status_rank(status) == 10 && status != status::kAwaitingHr &&
         status != status::kNeedsHumanFollowup;
}

bool sync_receiver_is_ai_field(std::string_view key) {
  return key == "ai_score" || key == "ai_summary" || key == "ai_recommendation" ||
         key == "ai_profile_json";
}

// Neither null, empty text, an empty container nor 0.
bool sync_receiver_is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  // A score of 0 counts as not set, so the interaction upsert still regards such a candidate as
  // unscored.
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_object() || v.is_array()) return !v.empty();
  // Booleans end here, so false counts as set. A caller that wants the truth of a flag has to look
  // at the boolean itself first.
  return true;
}

// Null, empty text, an empty container, or the text of one ("[]", "{}":
// how a client writes an empty JSON column): a pushed blank never stands for
// "clear what the server or another device wrote".
bool sync_receiver_is_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_array() || v.is_object()) return v.empty();
  // Numbers and booleans are real values: a pushed 0 or false is not blank and may replace what is
  // stored.
  if (!v.is_string()) return false;
  // Trimming comes first, so " [] " is as blank as "[]".
  const std::string_view text = core::trim(v.get_ref<const std::string&>());
  return text.empty() || text == "[]" || text == "{}";
}

// A stored value worth keeping: neither null, empty text nor an empty
// container (0 and false are values).
bool sync_receiver_has_value(const Json& v) {
  if (v.is_object() || v.is_array()) return !v.empty();
  // A stored text of "[]" or "{}" is no value either, so a blank push may replace it.
  return !sync_receiver_is_blank(v);
}

// Whether a pushed null or "" would clear a stored value.
bool sync_receiver_would_clear(const Json& stored, const std::string& key, const Json& pushed) {
  // A key missing from the stored row reads as null, so nothing can be cleared on a new row and
  // the pushed blank goes through.
  return sync_receiver_is_blank(pushed) && sync_receiver_has_value(stored.value(key, Json()));
}

// The longest candidate key taken: room for every key form ("mail:sa:"
// and a full mail address included). A key cannot be cut, so a longer one
// is refused.
constexpr size_t kSyncMaxDataId = 512;

// Reads the candidate key from a pushed body. Anything without a usable key gives an empty string:
// a body that is not an object, a missing or null key, or a key that is a fraction, boolean or
// container. The callers turn that into a 400, which also means they touch other body fields only
// once the body is known to be an object.
std::string sync_receiver_data_id(const Json& body) {
  if (!body.is_object()) return "";
  auto it = body.find("data_id");
  if (it == body.end() || it->is_null()) return "";
  std::string id;
  // Text is trimmed and an integer is written out, so 42 and " 42 " name the same candidate.
  if (it->is_string()) id = std::string(core::trim(it->get<std::string>()));
  else if (it->is_number_integer()) id = std::to_string(it->get<int64_t>());
  if (core::utf8_length(id) > kSyncMaxDataId)
    throw SyncRefusal(422, "data_id too long (max " + std::to_string(kSyncMaxDataId) + ")");
  return id;
}

// A text value longer than its column's declared width is refused.
void sync_receiver_check_width(const storage::Column& col, const Json& value) {
  // A width of 0 or less means that the column declares none, and only text is measured.
  if (col.type.width <= 0 || !value.is_string()) return;
  if (core::utf8_length(value.get<std::string>()) > static_cast<size_t>(col.type.width))
    throw SyncRefusal(422, col.name + " too long (max " + std::to_string(col.type.width) + ")");
}

// Pushed values wider than their column. A client's push is never refused
// for width alone (the client would send the same row for ever): words
// (columns of 64 characters and more, such as the site's job title) are
// cut to the column; codes, versions and model names (narrower columns)
// would be wrong when cut and are left out. The reply names both.
struct SyncWidthNotes {
  std::vector<std::string> cut;
  std::vector<std::string> left_out;
  void add_to(Json& reply, const char* log_tag, const std::string& data_id) const;
};

constexpr int kSyncCutWidth = 64;

// The value to store, or nothing when the field is left out.
std::optional<Json> sync_receiver_fit_width(const storage::Column& col, Json value,
                                            SyncWidthNotes& notes) {
  // Values without a declared width, and those that are not text, pass through unchanged.
  if (col.type.width <= 0 || !value.is_string()) return value;
  const size_t width = static_cast<size_t>(col.type.width);
  if (core::utf8_length(value.get<std::string>()) <= width) return value;
  // With a 64-wide column, a text of 70 characters keeps its first 64 and the column is noted as
  // cut. With a 32-wide column, a text of 40 characters is not stored at all and the column is
  // noted as left out.
  if (col.type.width >= kSyncCutWidth) {
    notes.cut.push_back(col.name);
    return Json(core::utf8_prefix(value.get<std::string>(), width));
  }
  notes.left_out.push_back(col.name);
  // The caller must not put the key into its values then, so an update leaves the stored value as
  // it is.
  return std::nullopt;
}

void SyncWidthNotes::add_to(Json& reply, const char* log_tag, const std::string& data_id) const {
  // The two reply keys appear only when there is something to name, so their absence means that no
  // value was shortened or dropped for width.
  if (!cut.empty()) reply["cut_fields"] = cut;
  if (!left_out.empty()) reply["left_out_fields"] = left_out;
  if (!cut.empty() || !left_out.empty())
    sync_receiver_log()->warn("[{}] {} 超出列宽: 截断 {} 未写入 {}", log_tag, data_id,
                              core::join(cut, ","), core::join(left_out, ","));
}

// The row keyed by data_id (any tenant); 403 when it is another tenant's.
std::optional<Json> sync_receiver_own_row(storage::Connection& c, const storage::Table& t,
                                          const std::string& data_id,
                                          const std::string& tenant) {
  // The search leaves the tenant out so that a key held elsewhere shows up and is refused. With
  // the tenant in the filter, that row would look absent and the caller would go on to insert a
  // second one for the same key.
  auto row = storage::select_one(c, t, storage::Where().eq("data_id", data_id));
  if (row && json_str(*row, "tenant_id") != tenant) throw SyncRefusal(403, kOtherTenant);
  return row;
}

// A pushed job reference: another tenant's is refused, an unknown one is
// dropped (a deleted job never makes a row fail for ever).
bool sync_receiver_keep_job_ref(storage::Connection& c, const Json& value,
                                const std::string& tenant) {
  // Null names no job, so there is nothing to check. Whether it may clear a stored job is decided
  // by the caller's own blank rule.
  if (value.is_null()) return true;
  auto job = storage::select_one(c, jobs_table(), storage::Where().eq("id", value),
                                 sync_receiver_only({"id", "tenant_id"}));
  // False tells the caller to drop only this field; the rest of the push is still written.
  if (!job) return false;
  if (json_str(*job, "tenant_id") != tenant)
    throw SyncRefusal(403, "job_id belongs to another tenant");
  return true;
}

// Last step of the three upserts. The key and the tenant are set here and not taken from the
// pushed values, and the update names both in its filter. A new row is inserted even when no field
// survived the checks, while an existing row with nothing to change is left untouched.
void sync_receiver_write(storage::Connection& c, const storage::Table& t, bool created,
                         const std::string& data_id, const std::string& tenant, Json values) {
  if (created) {
    values["data_id"] = data_id;
    values["tenant_id"] = tenant;
    storage::insert(c, t, values);
  } else if (!values.empty()) {
    storage::update(c, t, values,
                    storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
  }
}

// The generic part of the candidate and profile upserts: columns of the
// table only, no "_" keys, none of `skip`; time columns parsed; job
// references checked; a pushed null or "" never clears a stored value of a
// column `kept` names (`kept_keys` collects those left alone); a name
// that is empty once cleaned is not given, so the stored name holds;
// over-wide values fitted.
Json sync_receiver_columns(storage::Connection& c, const storage::Table& t, const Json& body,
                           const std::set<std::string, std::less<>>& skip,
                           const std::set<std::string, std::less<>>& times,
                           const std::string& tenant, const Json& stored,
                           bool (*kept)(std::string_view), std::vector<std::string>& kept_keys,
                           SyncWidthNotes& notes) {
  // The order of the steps below matters: times and names are normalised first, because that can
  // turn a pushed value into a blank, and the blank test has to see the result. The width fitting
  // comes last because it moves the value away.
  Json values = Json::object();
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& key = it.key();
    if (key.empty() || key[0] == '_' || key == "data_id" || key == "tenant_id") continue;
    if (skip.count(key)) continue;
    const storage::Column* col = t.find(key);
    // Keys the table does not know are ignored, so a client with a wider schema can still push.
    if (!col) continue;
    Json value = it.value();
    // An unreadable time becomes null here. If the column is kept when blank and has a stored
    // time, the next test leaves that time in place.
    if (times.count(key)) value = parse_pushed_time(value);
    if (value.is_string() && storage::is_name_column(t.name(), key)) {
      value = core::clean_name(value.get_ref<const std::string&>());
      if (value.get_ref<const std::string&>().empty()) continue;
    }
    if (kept(key) && sync_receiver_would_clear(stored, key, value)) {
      kept_keys.push_back(key);
      continue;
    }
    // An unknown job drops the field; a job of another tenant throws and ends the whole upsert.
    if (key == "job_id" && !sync_receiver_keep_job_ref(c, value, tenant)) continue;
    auto fitted = sync_receiver_fit_width(*col, std::move(value), notes);
    if (fitted) values[key] = std::move(*fitted);
  }
  return values;
}

std::string sync_receiver_start_profile(const ProfileTrigger& trigger, const std::string& tenant,
                                        const std::string& data_id) {
  // An unset trigger is raised as an error so that the callers need one path only: each catches it
  // and logs it, as with a trigger that fails.
  if (!trigger) throw std::runtime_error("画像服务未启用");
  return trigger(tenant, data_id);
}

}  // namespace

// Decides whether a client may write this resume path. Blank values pass, because the blank rule
// of the interaction upsert decides later whether they may clear anything. Text must be an object
// storage address that belongs to the tenant under "resumes"; a path on a machine's own disk means
// nothing to other devices and is turned down.
bool accept_resume_path_value(const Json& value, std::string_view tenant) {
  if (sync_receiver_is_blank(value)) return true;
  if (!value.is_string()) return false;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s.front() == '/' || s.rfind("local://", 0) == 0) return false;
  return storage::object_storage::tenant_owns_uri(s, tenant, "resumes");
}

// Turns a pushed time into the text form the database stores, or null when it is not text, is
// blank or does not parse. It does not throw for such input, so one bad time cannot stop a row.
// sync_pull_jobs also uses it for its "since" argument.
Json parse_pushed_time(const Json& value) {
  if (!value.is_string()) return nullptr;
  std::string text = value.get<std::string>();
  // The zone letter is removed before parsing, so "2024-01-02T03:04:05Z" is read as
  // "2024-01-02T03:04:05", the same as a text sent without it.
  std::erase(text, 'Z');
  if (core::trim(text).empty()) return nullptr;
  auto ts = core::parse_timestamp(core::trim(text));
  if (!ts) return nullptr;
  return core::to_stored_text(*ts);
}

namespace {

// A null owner or team becomes nullopt, which is the form sees_candidate takes for "none set".
std::optional<int64_t> sync_receiver_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

// Whether the caller sees the tenant's candidate row of the key (none: yes).
bool sync_receiver_sees(storage::Connection& c, const SyncCaller& caller,
                        const std::string& data_id) {
  // A caller without a sight object has no per-user limit and costs no query.
  if (!caller.sight) return true;
  // The tenant is part of this filter, so a key held by another tenant looks like a new candidate
  // and counts as visible. guard_sync_write therefore tests for the other tenant before it asks
  // here.
  auto cand = storage::select_one(
      c, candidates_table(), storage::Where().eq("data_id", data_id).eq("tenant_id", caller.tenant),
      sync_receiver_only({"owner_user_id", "team_id"}));
  return !cand || caller.sight->sees_candidate(sync_receiver_int((*cand)["owner_user_id"]),
                                               sync_receiver_int((*cand)["team_id"]));
}

}  // namespace

// Gate for writes to one candidate. It returns silently when the caller may write and throws a 403
// otherwise. The three tests run from the caller to the row: a read-only credential, then a key of
// another company, then a candidate outside the user's sight. A key nobody holds yet passes, which
// is how new candidates get in.
void guard_sync_write(storage::Connection& c, const SyncCaller& caller,
                      const std::string& data_id) {
  if (caller.sight && caller.sight->read_only())
    throw SyncRefusal(403, access::kReadOnlyCredentialText);
  // Has to come before the sight test, which treats another tenant's key as visible.
  if (repo::key_held_by_other_company(c, data_id, caller.tenant))
    throw SyncRefusal(403, kOtherTenant);
  if (!sync_receiver_sees(c, caller, data_id)) {
    sync_receiver_log()->warn("[sync] refused data_id={}: 不在凭证用户 user={} 的可见范围内",
                              data_id, caller.user_id ? std::to_string(*caller.user_id) : "None");
    throw SyncRefusal(403, access::kOutOfSightText);
  }
}

// For callers that are not inside a transaction: the check opens a read of its own. Code that
// already holds a connection should use the overload above, so that the check and the write share
// one transaction.
void guard_sync_write(const SyncCaller& caller, const std::string& data_id) {
  storage::db().read([&](storage::Connection& c) { guard_sync_write(c, caller, data_id); });
}

bool sync_caller_sees(const SyncCaller& caller, const std::string& data_id) {
  if (!caller.sight) return true;
  return storage::db().read(
      [&](storage::Connection& c) { return sync_receiver_sees(c, caller, data_id); });
}

// Creates or updates a candidate's facts. Every column is kept when the push is blank. On top of
// that, the first source, a name set by HR, and the owner and team hold against the client. A
// changed chat preview is also passed on to the timeline. The reply carries the owner as stored,
// not as pushed.
Json sync_upsert_candidate(const SyncCaller& caller, const Json& body) {
  std::string data_id = sync_receiver_data_id(body);
  if (data_id.empty()) throw SyncRefusal(400, "data_id required");
  // Who owns the candidate and who named it are decided on the server, so pushed values for these
  // columns are ignored.
  static const std::set<std::string, std::less<>> skip = {"owner_user_id", "team_id",
                                                          "name_set_by_user_id"};
  static const std::set<std::string, std::less<>> times = {"created_at", "updated_at"};
  const storage::Table& t = candidates_table();
  // The client never clears a candidate fact on purpose: a pushed null or
  // "" leaves every stored value (HR's resume-library edits and attach-to
  // included). `source` is the first channel that brought the candidate.
  auto kept = [](std::string_view) { return true; };
  return storage::db().transaction([&](storage::Connection& c) {
    guard_sync_write(c, caller, data_id);
    auto row = sync_receiver_own_row(c, t, data_id, caller.tenant);
    // An empty object stands for a missing row, so every lookup below gives null and no keep rule
    // applies to a new candidate.
    const Json stored = row ? *row : Json::object();
    std::vector<std::string> kept_keys;
    SyncWidthNotes notes;
    Json values = sync_receiver_columns(c, t, body, skip, times, caller.tenant, stored, kept,
                                        kept_keys, notes);
    if (values.contains("source") && sync_receiver_has_value(stored.value("source", Json())))
      values.erase("source");
    // A name HR gave the candidate on the server holds against the site's
    // name the client knows.
    if (!stored.value("name_set_by_user_id", Json()).is_null() &&
        (values.contains("name") || values.contains("real_name"))) {
      // Both name columns go together, even when only one was pushed; otherwise one of them would
      // show HR's name and the other the site's.
      values.erase("name");
      values.erase("real_name");
      sync_receiver_log()->info("[sync_candidate] {} keep HR-set name", data_id);
    }
    bool created = !row;
    // The pushing user becomes the owner only when the row is created. A later push by a colleague
    // does not move the candidate.
    if (created && caller.user_id) values["owner_user_id"] = *caller.user_id;
    // Taken from the row read before the write, since afterwards the old and the new preview could
    // no longer be told apart.
    const std::string old_preview(core::trim(row ? json_str(*row, "preview") : std::string()));
    sync_receiver_write(c, t, created, data_id, caller.tenant, values);
    // A new chat-list preview joins the candidate's timeline in this
    // transaction; a failure there is undone alone and the upsert goes on.
    const std::string preview(core::trim(json_str(body, "preview")));
    // Both sides are trimmed, so pushing the same preview again, or one that differs only in outer
    // blanks, adds no second timeline entry.
    if (!preview.empty() && preview != old_preview) {
      // The savepoint limits a failed timeline write to itself. Without it, the candidate's own
      // changes in this transaction would be at stake as well.
      c.exec("SAVEPOINT sync_candidate_preview");
      try {
        emit_preview_to_timeline(
            c, PreviewInput{.data_id = data_id, .tenant_id = caller.tenant, .preview = preview});
        c.exec("RELEASE sync_candidate_preview");
      } catch (const std::exception& e) {
        c.exec("ROLLBACK TO sync_candidate_preview");
        // Rolling back to a savepoint undoes its work but leaves the savepoint open, so it still
        // has to be released.
        c.exec("RELEASE sync_candidate_preview");
        sync_receiver_log()->warn("[sync_candidate] timeline emit failed data_id={} err={}",
                                     data_id, e.what());
      }
    }
    // Read again because the owner may come from an earlier push: values holds an owner only for a
    // row created just now.
    auto after = storage::select_one(c, t, storage::Where().eq("data_id", data_id),
                                     sync_receiver_only({"owner_user_id"}));
    Json owner = after ? after->value("owner_user_id", Json()) : Json();
    if (!kept_keys.empty())
      sync_receiver_log()->info("[sync_candidate] {} skip clearing server {} from stale local",
                                data_id, core::join(kept_keys, ","));
    Json reply{{"ok", true}, {"data_id", data_id}, {"created", created},
               {"owner_user_id", owner}};
    notes.add_to(reply, "sync_candidate", data_id);
    return reply;
  });
}

// Merges a client's view of the interaction into the server's row. Each pushed key passes the
// protected set, the allow list, its own rule by kind and then the blank rules; a refused key is
// skipped and the others still count. Once the transaction is over, a profile run is started if
// this push brought the resume that was missing for it.
Json sync_upsert_interaction(const SyncCaller& caller, const Json& body,
                             const ProfileTrigger& trigger) {
  std::string data_id = sync_receiver_data_id(body);
  if (data_id.empty()) throw SyncRefusal(400, "data_id required");
  const storage::Table& t = interactions_table();
  // Set inside the transaction and read after it, so that the profile run is asked for only once
  // the row is written.
  bool due = false;
  Json reply = storage::db().transaction([&](storage::Connection& c) {
    guard_sync_write(c, caller, data_id);
    auto row = sync_receiver_own_row(c, t, data_id, caller.tenant);
    bool created = !row;
    Json stored = row ? *row : Json::object();
    // The path and status from before the write are kept to see below whether this push changed
    // them.
    Json prev_path = stored.value("resume_pdf_path", Json());
    std::string prev_status = json_str(stored, "status");
    // The server's hand-over to a human (a weak no-interest reply marks
    // "escalate") and the reason stored with it or with a strong
    // no-interest close hold against a client that never saw them, unless
    // this push closes the candidate itself.
    const std::string pushed_status = json_str(body, "status");
    // True only when the pushed status is a closing one, differs from the stored one, is a
    // permitted move and does not start from a held record. It is worked out before the loop so
    // that wait_action and rejection_text get the same answer wherever the status stands in the
    // body.
    const bool closes = sync_receiver_closing_status(pushed_status) &&
                        pushed_status != prev_status &&
                        status_move_allowed(prev_status, pushed_status) && !repo::is_held_status(prev_status);
    const bool escalated = json_str(stored, "wait_action") == kWaitActionEscalate;
    // The stored rejection text is the server's own reason in two cases: the record was escalated,
    // or it is already rejected. Only then is a blank push kept from clearing it.
    const bool server_reason = escalated || prev_status == status::kRejected;
    SyncWidthNotes notes;
    Json values = Json::object();
    for (auto it = body.begin(); it != body.end(); ++it) {
      const std::string& key = it.key();
      if (key == "data_id" || key == "tenant_id") continue;
      if (sync_receiver_protected_hr_fields().count(key)) continue;
      if (!sync_receiver_interaction_allowed().count(key)) continue;
      Json value = it.value();
      if (key == "status") {
        // A status that is not text is treated as empty, and status_move_allowed decides on that.
        std::string pushed = value.is_string() ? value.get<std::string>() : "";
        if (!status_move_allowed(prev_status, pushed)) {
          sync_receiver_log()->info("[sync_interaction] {} skip status downgrade '{}' -> '{}'",
                                    data_id, prev_status, pushed);
          // Only the status is skipped. A client that is behind on the status may still bring a
          // fresh resume or greeting time in the same push.
          continue;
        }
        // A held record waits for a person here too: only HR releases it.
        if (repo::is_held_status(prev_status) && !repo::is_held_status(pushed)) {
          sync_receiver_log()->info("[sync_interaction] {} is held for a person; '{}' not taken", data_id, pushed);
          continue;
        }
        // A hold HR has already released, pushed again late, stays released.
        if (repo::is_held_status(pushed) &&
            repo::hold_marks_released(json_str(stored, "released_hold_marks"), json_str(body, "hold_mark"))) {
          sync_receiver_log()->info("[sync_interaction] {} hold already released by HR; not taken again", data_id);
          continue;
        }
      } else if (key == "hold_mark") {
        // A hold's mark comes with the hold; the marks of every computer
        // that held the record meanwhile are kept, so that HR's release
        // reaches each of them.
        if (!repo::is_held_status(pushed_status) ||
            repo::hold_marks_released(json_str(stored, "released_hold_marks"),
                                      value.is_string() ? value.get<std::string>() : std::string()))
          continue;
        // Marks add up only while the record is already held. When a new hold begins, the old
        // marks are not carried along and the list starts from the pushed mark.
        value = repo::merge_hold_marks(repo::is_held_status(prev_status) ? json_str(stored, "hold_mark") : "",
                                       value.is_string() ? value.get<std::string>() : "");
        if (value.get<std::string>().empty()) continue;
      } else if (sync_receiver_is_ai_field(key)) {
        // Uses the stricter stored test, by which 0 is not set: a blank push may replace a score
        // of 0, but not a real score or summary.
        if (sync_receiver_is_set(stored.value(key, Json())) && sync_receiver_is_blank(value)) {
          sync_receiver_log()->info(
              "[sync_interaction] {} skip clearing server {} from stale local", data_id, key);
          continue;
        }
      } else if (key == "resume_pdf_path") {
        // A path that is not accepted is dropped and not refused, so a client that still has its
        // local file path can sync its other fields.
        if (!accept_resume_path_value(value, caller.tenant)) continue;
      } else if (sync_receiver_interaction_times().count(key)) {
        // Parsed ahead of the blank test further down, so an unreadable resume_received_at counts
        // as blank and the stored time stays.
        value = parse_pushed_time(value);
      } else if (key == "job_id") {
        if (!sync_receiver_keep_job_ref(c, value, caller.tenant)) continue;
      }
      // The server's "escalate" mark is cleared by HR or by a push that
      // closes the candidate, never replaced by a client's own wait word.
      if (key == "wait_action" && escalated && !closes &&
          !(value.is_string() && value.get<std::string>() == kWaitActionEscalate)) {
        sync_receiver_log()->info("[sync_interaction] {} keep server wait_action escalate", data_id);
        continue;
      }
      // While the server's reason stands and this push does not close the candidate, a blank
      // rejection_text is ignored. A client's own non-blank text still replaces it.
      const bool hand_over = !closes && key == "rejection_text" && server_reason;
      if ((sync_receiver_kept_when_blank(key) || hand_over) &&
          sync_receiver_would_clear(stored, key, value)) {
        sync_receiver_log()->info("[sync_interaction] {} skip clearing server {} from stale local",
                                  data_id, key);
        continue;
      }
      auto fitted = sync_receiver_fit_width(t.column(key), std::move(value), notes);
      if (fitted) values[key] = std::move(*fitted);
    }
    // Counts the pushed columns that were accepted; the key and the tenant that an insert adds are
    // not among them.
    int fields = static_cast<int>(values.size());
    sync_receiver_write(c, t, created, data_id, caller.tenant, values);
    // The whole row is read back because the push may have left out the score, path or status that
    // the decision below needs.
    Json now = *storage::select_one(c, t, storage::Where().eq("data_id", data_id));
    Json path = now.value("resume_pdf_path", Json());
    std::string status = json_str(now, "status");
    // The stored path is tested again, since it may come from an earlier write and not from this
    // push. A blank path passes accept_resume_path_value, hence the separate test for a non-empty
    // text.
    bool has_path = path.is_string() && !path.get<std::string>().empty() &&
                    accept_resume_path_value(path, caller.tenant);
    bool path_changed = path != prev_path;
    bool became_received =
        status == status::kResumeReceived && prev_status != status::kResumeReceived;
    // A run is due when there is a usable resume, no score yet, and this push changed either the
    // path or moved the status to resume received. For example, the first push of a path with no
    // score is due; the same push repeated is not, because neither the path nor the status
    // changed, and once a non-zero score is stored nothing is due.
    due = has_path && !sync_receiver_is_set(now.value("ai_score", Json())) &&
          (path_changed || became_received);
    Json answer{{"ok", true},     {"data_id", data_id},          {"created", created},
                {"fields", fields}, {"v2_profile_task_id", nullptr}};
    notes.add_to(answer, "sync_interaction", data_id);
    return answer;
  });
  if (due) {
    // The interaction is already stored, so a trigger that is unset or fails is logged and the
    // reply keeps a null task id.
    try {
      std::string task = sync_receiver_start_profile(trigger, caller.tenant, data_id);
      reply["v2_profile_task_id"] = task;
      sync_receiver_log()->info("[sync_interaction] {} v2 画像已入队 task_id={}", data_id, task);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn("[sync_interaction] {} v2 画像入队失败（不阻塞同步）：{}", data_id,
                                e.what());
    }
  }
  return reply;
}

// Stores a pushed candidate profile. Only the columns named by
// sync_receiver_profile_kept_when_blank are guarded against blanks; in the other columns a pushed
// null does replace the stored value. The sort keys are then recomputed in the same transaction.
Json sync_upsert_profile(const SyncCaller& caller, const Json& body) {
  std::string data_id = sync_receiver_data_id(body);
  if (data_id.empty()) throw SyncRefusal(400, "data_id required");
  static const std::set<std::string, std::less<>> times = {"created_at", "updated_at",
                                                           "extracted_at"};
  // The list's sort keys are derived here from the stored signals and this
  // server's interaction score, never taken from the client.
  static const std::set<std::string, std::less<>> derived = {"avg_score", "radar_fit_score",
                                                             "job_fit_score"};
  const storage::Table& t = candidate_profile_v2_table();
  return storage::db().transaction([&](storage::Connection& c) {
    guard_sync_write(c, caller, data_id);
    auto row = sync_receiver_own_row(c, t, data_id, caller.tenant);
    std::vector<std::string> kept_keys;
    SyncWidthNotes notes;
    Json values = sync_receiver_columns(c, t, body, derived, times, caller.tenant,
                                        row ? *row : Json::object(),
                                        &sync_receiver_profile_kept_when_blank, kept_keys, notes);
    sync_receiver_write(c, t, !row, data_id, caller.tenant, values);
    // Has to follow the write, because the keys are worked out from the row as it now stands.
    store_profile_sort_keys(c, caller.tenant, data_id);
    if (!kept_keys.empty())
      sync_receiver_log()->info("[sync_profile] {} skip clearing server {} from stale local",
                                data_id, core::join(kept_keys, ","));
    Json reply{{"ok", true}, {"data_id", data_id}, {"created", !row}};
    notes.add_to(reply, "sync_profile", data_id);
    return reply;
  });
}

// Appends pushed chat lines to the candidate's conversation, then looks for a refusal in the
// candidate's lines that were stored by this call. A strong refusal closes the interaction, a weak
// one hands it to HR, and otherwise, or after a weak one, an event reports the latest line. Each
// message and each follow-up fails on its own, so the reply can show fewer written than received.
Json sync_conversation(const SyncCaller& caller, const Json& body) {
  std::string data_id = sync_receiver_data_id(body);
  if (data_id.empty()) throw SyncRefusal(400, "data_id required");
  Json messages = body.value("messages", Json::array());
  if (!messages.is_array()) throw SyncRefusal(400, "messages must be a list");
  guard_sync_write(caller, data_id);
  // The candidate must exist already: a conversation does not create one, and the client gets a
  // 404 for an unknown key.
  auto cand = storage::select_one(candidates_table(), storage::Where().eq("data_id", data_id),
                                  sync_receiver_only({"tenant_id"}));
  if (!cand) throw SyncRefusal(404, "candidate " + data_id + " not found");
  if (json_str(*cand, "tenant_id") != caller.tenant) throw SyncRefusal(403, kOtherTenant);

  int written = 0;
  std::vector<std::string> stored_candidate_texts;
  for (const Json& m : messages) {
    if (!m.is_object()) continue;
    std::string text(core::trim(json_str(m, "text")));
    std::string role = json_str(m, "role");
    // Blank lines and unknown roles are passed over. They still count in "received" but not in
    // "written".
    if (text.empty() || (role != "self" && role != "candidate" && role != "system")) continue;
    try {
      // The client's "self" is stored as "bot". The hash is made from the trimmed text alone, the
      // first 16 hex digits of its SHA-256, so the same words always give the same hash, whoever
      // said them.
      auto id = repo::append_candidate_message({.data_id = data_id,
                                                .role = role == "self" ? "bot" : role,
                                                .text = text,
                                                .msg_hash = core::sha256_hex(text).substr(0, 16)},
                                               caller.tenant);
      // Without an id nothing was stored, so the text counts neither as written nor as a new line
      // for the refusal check.
      if (!id) continue;
      ++written;
      if (role == "candidate") stored_candidate_texts.push_back(text);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn("[sync_conversation] append failed data_id={} err={}", data_id,
                                e.what());
    }
  }
  Json reply = {{"ok", true},
                {"data_id", data_id},
                {"received", messages.size()},
                {"written", written}};

  // The first strong refusal ends the search and wins over any weak one before it. Lines read as
  // weak, neutral, strong give strong; weak, neutral, weak give the first weak line.
  std::optional<std::string> strong, weak;
  for (const std::string& text : stored_candidate_texts) {
    auto tier = services::detect_no_interest(text);
    if (tier == "strong") {
      strong = text;
      break;
    }
    if (tier == "weak" && !weak) weak = text;
  }
  if (strong) {
    try {
      storage::update(
          interactions_table(),
          {{"status", status::kRejected}, {"rejection_text", core::utf8_prefix(*strong, 200)}},
          storage::Where().eq("data_id", data_id).eq("tenant_id", caller.tenant));
      // Runs after the update so that the pool is refreshed from the changed interaction.
      sync_one(data_id, caller.tenant);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn("[sync_conversation] 强无意向自动收尾失败 data_id={} err={}",
                                data_id, e.what());
    }
    reply["no_interest"] = "strong";
    // A strong refusal ends here, so no candidate_message event is written for this batch.
    return reply;
  }
  if (weak) {
    try {
      // The status is left alone; only the wait mark and the reason change. The code then goes on
      // to the event below, unlike after a strong refusal.
      storage::update(interactions_table(),
                      {{"wait_action", "escalate"}, {"rejection_text", core::utf8_prefix(*weak, 200)}},
                      storage::Where().eq("data_id", data_id).eq("tenant_id", caller.tenant));
      sync_one(data_id, caller.tenant);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn("[sync_conversation] 弱无意向转 HR 失败 data_id={} err={}", data_id,
                                e.what());
    }
  }
  if (!stored_candidate_texts.empty()) {
    try {
      // One event stands for the whole batch and carries the last stored candidate line, cut to
      // 200 characters.
      repo::write_event({.event_type = "candidate_message",
                         .data_id = data_id,
                         .payload = {{"text", core::utf8_prefix(stored_candidate_texts.back(), 200)}}},
                        caller.tenant);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn(
          "[sync_conversation] write candidate_message event 失败 data_id={} err={}", data_id,
          e.what());
    }
  }
  return reply;
}

// Asks for a profile run on a client's request. A missing interaction, a missing resume and a
// failing trigger are answered with ok false and a reason, while a bad key or a refused caller
// throws.
Json sync_trigger_profile(const SyncCaller& caller, const Json& body,
                          const ProfileTrigger& trigger) {
  std::string data_id = sync_receiver_data_id(body);
  if (data_id.empty()) throw SyncRefusal(400, "data_id required");
  // The tenant is in the filter, so another tenant's interaction is reported just like one that
  // does not exist.
  auto row = storage::select_one(
      interactions_table(), storage::Where().eq("data_id", data_id).eq("tenant_id", caller.tenant),
      sync_receiver_only({"resume_pdf_path"}));
  if (!row) return {{"ok", false}, {"reason", "interaction_not_found"}};
  // Profiling rewrites the candidate's profile: the caller's own to ask for.
  guard_sync_write(caller, data_id);
  // An empty path is treated like null, since there is no file to profile in either case.
  if (!sync_receiver_is_set(row->value("resume_pdf_path", Json())))
    return {{"ok", false}, {"reason", "no_resume"}};
  try {
    std::string task = sync_receiver_start_profile(trigger, caller.tenant, data_id);
    sync_receiver_log()->info("[trigger_profile] {} 入队 task_id={}", data_id, task);
    return {{"ok", true}, {"task_id", task}};
  } catch (const std::exception& e) {
    sync_receiver_log()->warn("[trigger_profile] {} 失败: {}", data_id, e.what());
    return {{"ok", false}, {"reason", e.what()}};
  }
}

namespace {

// A device passing to another user starts clean: the site accounts it
// holds or last held (a lapsed lock included) no longer name it. An action
// it is still running keeps its claim, so that this device, and only it,
// can end it with its report (under whichever token it then holds); the
// lease returns it to the queue when no report comes. The claim gives the
// new user no sight of the action or its candidate.
void sync_receiver_hand_over(storage::Connection& c, const std::string& tenant,
                             int64_t device_id) {
  // One update covers both the accounts the device holds now and those it held last, hence the
  // device id twice. The number of rows changed goes to the log.
  const int accounts = storage::update(
      c, boss_accounts_table(),
      {{"locked_by_device_id", nullptr},
       {"locked_by_user_id", nullptr},
       {"locked_at", nullptr},
       {"last_holder_device_id", nullptr},
       {"last_holder_user_id", nullptr}},
      storage::Where().eq("tenant_id", tenant).raw(
          "(locked_by_device_id = ? OR last_holder_device_id = ?)", {device_id, device_id}));
  sync_receiver_log()->info("[device-register] Device#{} 换用户: 释放 {} 个账号", device_id,
                            accounts);
}

}  // namespace

// Registers a device or refreshes it, and binds the caller's token to it. The device is found by
// its uuid over all tenants. Its row is written first, because the token needs its id; a second
// update then records the token, the user and the speed profile. If the main user changed, the
// site accounts of the previous user are released.
Json sync_register_device(const SyncCaller& caller, const Json& body,
                          const std::string& client_ip) {
  // The token row is what gets tied to the device below, so a caller without a token id has
  // nothing to bind.
  if (!caller.token_id)
    throw SyncRefusal(401, "device-register 必须用 agent token（不接受 legacy SYNC_TOKEN）");
  std::string uuid(core::trim(json_str(body, "device_uuid")));
  if (uuid.size() < 8) throw SyncRefusal(400, "device_uuid 必填且至少 8 字符");
  const storage::Table& t = storage::devices_table();
  // The uuid is refused and not cut when it is too long: a shortened one would be a different key
  // and could meet another device's.
  sync_receiver_check_width(t.column("uuid"), uuid);
  // Cuts a text field to n characters and gives null when it is empty. Null fields are not written
  // below, so a client that leaves out its hostname does not erase the stored one.
  auto cut = [&](const char* key, size_t n) -> Json {
    std::string v = core::utf8_prefix(json_str(body, key), n);
    return v.empty() ? Json() : Json(v);
  };
  Json hostname = cut("hostname", 128), os = cut("os", 32), label = cut("label", 64);
  Json ip = client_ip.empty() ? Json() : Json(core::utf8_prefix(client_ip, 45));
  Json body_user = body.value("primary_user_id", Json());
  // Anything but an integer is treated as no user given.
  if (!body_user.is_number_integer()) body_user = nullptr;
  std::string now = storage::now_text();

  return storage::db().transaction([&](storage::Connection& c) {
    // Searched without the tenant, so that a uuid registered by another company is met with a 409
    // and not inserted again.
    auto row = storage::select_one(c, t, storage::Where().eq("uuid", uuid));
    if (row && json_str(*row, "tenant_id") != caller.tenant)
      throw SyncRefusal(409, "device_uuid 已在其他公司注册");
    // A device another user's live credential is bound to stays theirs: it
    // passes to this token only when that credential is revoked first, or
    // for a company administrator.
    if (row && !(caller.sight && auth::COMPANY_ADMIN_ROLES.count(caller.sight->role()))) {
      // The caller's own user and token are passed along so that the search can leave them out:
      // registering one's own device again is the normal case.
      if (auth::device_bound_to_other_user(c, caller.tenant, (*row)["id"].get<int64_t>(),
                                           caller.user_id, caller.token_id)) {
        sync_receiver_log()->warn("[device-register] Device#{} 已绑定其他用户的有效凭证，拒绝 token#{}",
                                  (*row)["id"].dump(), *caller.token_id);
        throw SyncRefusal(403, "device_uuid 已绑定其他用户的有效凭证，请先撤销该设备的凭证");
      }
    }
    Json values = {{"last_seen_at", now}, {"status", "active"}};
    if (!hostname.is_null()) values["hostname"] = hostname;
    if (!os.is_null()) values["os"] = os;
    if (!label.is_null()) values["label"] = label;
    if (!ip.is_null()) values["last_seen_ip"] = ip;
    int64_t device_id;
    Json primary;
    // Kept from before the update, to tell further down whether the device passed to another user.
    const Json stored_primary = row ? (*row)["primary_user_id"] : Json();
    if (row) {
      device_id = (*row)["id"].get<int64_t>();
      primary = (*row)["primary_user_id"];
      // A user named in the body fills an empty place only. It does not replace a main user that
      // is already stored.
      if (primary.is_null() && !body_user.is_null()) primary = values["primary_user_id"] = body_user;
      storage::update(c, t, values, storage::Where().eq("id", device_id));
    } else {
      values["uuid"] = uuid;
      values["tenant_id"] = caller.tenant;
      values["primary_user_id"] = primary = body_user;
      device_id = storage::insert(c, t, values);
    }
    // Comes after the insert or update because the id of a new device exists only then.
    storage::update(c, storage::agent_tokens_table(), {{"device_id", device_id}},
                    storage::Where().eq("id", *caller.token_id));
    Json link = {{"agent_token_id", *caller.token_id}};
    // The token's user has the last word. With 5 stored, 7 in the body and a token of user 9, the
    // step above keeps 5 and this one sets 9.
    if (caller.user_id && primary != Json(*caller.user_id)) {
      sync_receiver_log()->info("[device-register] 修正 Device#{} primary_user_id: {} -> {} (token#{})",
                                device_id, primary.is_null() ? "None" : primary.dump(),
                                *caller.user_id, *caller.token_id);
      link["primary_user_id"] = primary = *caller.user_id;
    }
    // Compared after the correction above, so the final user counts. Going from 5 to 9 releases
    // the accounts, as does a known device getting its first user. A new device has no accounts to
    // release.
    if (row && primary != stored_primary) sync_receiver_hand_over(c, caller.tenant, device_id);
    const Json& profile = body.value("speed_profile", Json());
    if (profile.is_object() && profile.value("name", Json()).is_string() &&
        !profile["name"].get<std::string>().empty()) {
      link["speed_profile"] = core::utf8_prefix(profile["name"].get<std::string>(), 32);
      std::string state = core::utf8_prefix(json_str(profile, "state"), 32);
      // A profile reported without a state clears the stored state, so an old state is not shown
      // beside a new profile name.
      link["speed_profile_state"] = state.empty() ? Json() : Json(state);
      link["speed_profile_reported_at"] = now;
      // Three cases: without "owners" the stored value stays, an object replaces it, and anything
      // else clears it.
      if (profile.contains("owners"))
        link["speed_profile_owners"] =
            profile["owners"].is_object() ? profile["owners"] : Json();
    }
    storage::update(c, t, link, storage::Where().eq("id", device_id));
    return Json{{"ok", true},
                {"device_id", device_id},
                {"primary_user_id", primary},
                {"hostname", hostname.is_null() && row ? (*row)["hostname"] : hostname},
                {"status", "active"},
                {"company_id", caller.tenant}};
  });
}

// Tells a client where the server stands on up to 1000 candidates: interaction, work pool,
// interview and invitation session are merged into one item per key. Candidates outside the
// caller's sight are taken out before any of these tables is read. A key that has no row in any of
// them has no item in the reply.
Json sync_candidate_state_batch(const SyncCaller& caller, const Json& body) {
  Json given = body.value("data_ids", Json::array());
  if (!given.is_array()) throw SyncRefusal(400, "data_ids must be list");
  std::vector<Json> ids;
  for (const Json& v : given) {
    if (v.is_null()) continue;
    // Ids that are not text are written out as JSON, so the number 42 asks for "42".
    std::string id = v.is_string() ? v.get<std::string>() : v.dump();
    if (!id.empty()) ids.push_back(id);
  }
  // Counted after nulls and empty ids are dropped. Repeated ids are not merged and count each
  // time.
  if (ids.size() > 1000) throw SyncRefusal(400, "data_ids too many (max 1000)");
  Json items = Json::object();
  if (ids.empty()) return {{"ok", true}, {"items", items}};
  // A candidate out of sight gets one entry saying so and nothing else:
  // left out, the client would take it for someone new and greet or
  // answer a person another HR is working with.
  if (caller.sight) {
    storage::SelectOptions o = sync_receiver_only({"data_id", "owner_user_id", "team_id"});
    std::vector<Json> seen;
    std::set<std::string> hidden;
    // Only candidates that have a row can be found hidden; an unknown id stays in the list and is
    // simply looked up in the other tables.
    for (const Json& r : storage::select(
             candidates_table(),
             storage::keyed_where(candidates_table(), "data_id", ids, caller.tenant), o))
      if (!caller.sight->sees_candidate(sync_receiver_int(r["owner_user_id"]),
                                        sync_receiver_int(r["team_id"])))
        hidden.insert(json_str(r, "data_id"));
    for (const Json& id : ids) {
      if (hidden.count(id.get<std::string>()))
        items[id.get<std::string>()] = {{"hands_off", true}};
      else
        seen.push_back(id);
    }
    // The reads below use this shortened list, so nothing about a hidden candidate can get into
    // the answer.
    ids = std::move(seen);
    if (ids.empty()) return {{"ok", true}, {"items", items}};
  }
  // Each read searches by the ids' index: its cost follows the batch, not
  // the size of the company's tables.
  auto iso = [](const Json& v) { return storage::iso_from_stored(v); };
  // Runs one query per table and hands each row to fill along with the candidate's item, which is
  // created on the first row found. Later rows overwrite earlier ones, so the order decides: with
  // "id", interviews 3 and 9 of one candidate leave the values of 9, the newest.
  auto read = [&](const storage::Table& t, std::vector<std::string> cols, const char* order,
                  auto&& fill) {
    storage::SelectOptions o;
    o.columns = std::move(cols);
    o.order_by = order;
    for (const Json& r :
         storage::select(t, storage::keyed_where(t, "data_id", ids, caller.tenant), o))
      fill(items[json_str(r, "data_id")], r);
  };
  // One moment is taken for the whole batch, so the ages of all releases in an answer can be
  // compared.
  const core::Timestamp answered_at = core::now_utc();
  read(interactions_table(),
       {"data_id", "status", "ai_score", "ai_recommendation", "resume_pdf_path", "released_hold_marks",
        "hold_released_at"},
       "data_id", [&](Json& item, const Json& r) {
         item["interaction_status"] = r["status"];
         // The holds HR's release ended: a computer keeping one lifts it.
         item["released_hold_marks"] = r["released_hold_marks"];
         // How long ago that release was, by this server's clock alone: a
         // hold from before the marks lifts when it is older (the client
         // never compares the two clocks).
         item["hold_released_ago_s"] = repo::hold_release_age_s(r, answered_at);
         item["ai_score"] = r["ai_score"];
         item["ai_recommendation"] = r["ai_recommendation"];
         item["resume_pdf_path"] = r["resume_pdf_path"];
       });
  read(candidate_work_pool_table(),
       {"id", "data_id", "current_stage", "next_action", "priority_tier", "updated_at"}, "id",
       [&](Json& item, const Json& r) {
         item["current_stage"] = r["current_stage"];
         item["next_action"] = r["next_action"];
         item["priority_tier"] = r["priority_tier"];
         item["pool_updated_at"] = iso(r["updated_at"]);
       });
  // No column list is given here because the whole record goes to
  // interview_blocks_candidate_actions.
  read(interview_record_table(), {}, "id", [&](Json& item, const Json& r) {
    item["interview_status"] = r["status"];
    item["invitation_status"] = r["invitation_status"];
    item["interview_id"] = r["id"];
    item["interview_is_active"] = repo::interview_blocks_candidate_actions(r);
    item["scheduled_at"] = iso(r["scheduled_at"]);
  });
  read(auto_invite_sessions_table(), {"id", "data_id", "status"}, "id",
       [](Json& item, const Json& r) {
         item["auto_invite_session_status"] = r["status"];
         item["auto_invite_session_id"] = r["id"];
       });
  return {{"ok", true}, {"items", items}};
}

// Lists the tenant's jobs, or only those changed after a given time, and marks the ones switched
// on for automatic scanning. Inactive jobs are included with their is_active value, so a client
// can learn that a job was stopped.
Json sync_pull_jobs(const SyncCaller& caller, const std::string& since_updated_at) {
  // The count must match the names: more names than the count do not compile, and fewer leave null
  // pointers at the end that would then be used as keys below.
  static const std::array<const char*, 36> fields = {
      "id", "title", "job_type", "city", "work_address", "salary_min", "salary_max",
      "budget_actual", "salary_months", "experience", "education", "keywords", "description",
      "raw_jd", "eval_criteria", "dimension_weights", "weights_reasoning", "dynamic_rubric",
      "benchmark_data_ids", "screening_q1", "screening_q2", "screening_q3",
      "boss_part_time_job_id", "boss_job_url", "last_published_snapshot", "feishu_table_id",
      "feishu_minute_table_id", "priority", "is_active", "auto_collect", "team_id",
      "owner_user_id", "special_dimensions", "created_at", "updated_at", "tenant_id"};
  storage::Where where = storage::Where().eq("tenant_id", caller.tenant);
  Json since = parse_pushed_time(Json(since_updated_at));
  // Strictly later, so a job stamped with exactly the given time is not sent again. A time that is
  // missing or cannot be read gives no filter and the client gets the full list.
  if (!since.is_null()) where.gt("updated_at", since);
  std::set<int64_t> enabled;
  try {
    // The lists of all owners are joined, so one owner enabling a job is enough for scan_enabled.
    // If the read fails, the set stays empty and every job is reported as not enabled.
    for (const auto& [owner, ids] : repo::auto_mode_whitelist_by_owner(caller.tenant))
      enabled.insert(ids.begin(), ids.end());
  } catch (const std::exception& e) {
    sync_receiver_log()->warn("[sync_jobs] whitelist read failed: {}", e.what());
  }
  const storage::Table& t = jobs_table();
  storage::SelectOptions o;
  o.order_by = "id";
  Json jobs = Json::array();
  for (Json row : storage::select(t, where, o)) {
    row = storage::to_api_row(t, std::move(row));
    Json job = Json::object();
    // A field missing from the row is sent as null, so every job has the same keys.
    for (const char* f : fields) job[f] = row.value(f, Json());
    job["scan_enabled"] = enabled.count(row["id"].get<int64_t>()) > 0;
    jobs.push_back(std::move(job));
  }
  return {{"tenant_id", caller.tenant}, {"count", jobs.size()}, {"jobs", jobs}};
}

// Returns the tenant's auto mode and active greeting settings, one entry per stored row with its
// owner. Other settings in the same table are not sent.
Json sync_pull_auto_process_settings(const SyncCaller& caller) {
  storage::SelectOptions o;
  o.columns = {"owner_user_id", "name", "enabled", "job_ids"};
  o.order_by = "id";
  Json settings = Json::array();
  for (const Json& r : storage::select(
           auto_process_settings_table(),
           storage::Where().eq("tenant_id", caller.tenant).in("name", {"__auto_mode__",
                                                                       "__active_greeting__"}),
           o))
    settings.push_back({{"owner_user_id", r["owner_user_id"]},
                        {"name", r["name"]},
                        {"enabled", r["enabled"].is_boolean() ? r["enabled"].get<bool>()
                                                              : sync_receiver_is_set(r["enabled"])},
                        {"job_ids", r["job_ids"]}});
  return {{"tenant_id", caller.tenant}, {"count", settings.size()}, {"settings", settings}};
}

// Returns the speed profiles of the tenant. The plain key SPEED_PROFILE gives an entry with a null
// owner, and SPEED_PROFILE:42 gives one for user 42.
Json sync_pull_speed_profiles(const SyncCaller& caller) {
  storage::SelectOptions o;
  o.order_by = "key";
  Json settings = Json::array();
  for (const Json& r : storage::select(storage::tenant_configs_table(),
                                       storage::Where().eq("tenant_id", caller.tenant)
                                           .like("key", "SPEED_PROFILE%"),
                                       o)) {
    std::string key = json_str(r, "key");
    Json owner;
    if (key != "SPEED_PROFILE") {
      std::string_view rest = std::string_view(key);
      // The search pattern also matches other keys that start the same way, so the exact form is
      // checked here. The prefix with its colon is 14 characters, and a length of at most 32
      // leaves up to 18 digits, which fit into 64 bits, so stoll cannot overflow.
      if (rest.substr(0, 14) != "SPEED_PROFILE:" || rest.size() == 14 || rest.size() > 32) continue;
      rest.remove_prefix(14);
      // Digits only: a sign, blank or letter after the colon makes the key no user's and it is
      // skipped.
      if (rest.find_first_not_of("0123456789") != std::string_view::npos) continue;
      owner = std::stoll(std::string(rest));
    }
    settings.push_back({{"owner_user_id", owner},
                        {"profile", std::string(core::trim(json_str(r, "value")))},
                        {"updated_at", storage::iso_from_stored(r["updated_at"])}});
  }
  return {{"tenant_id", caller.tenant}, {"count", settings.size()}, {"settings", settings}};
}

// Records what the candidate answered to an interview invitation, as seen on the site. The newest
// interview record is updated, or one is created when there is none, and the invitation session
// linked to an existing record is moved along with it. All of that is one transaction; the pool
// refresh follows it and may fail without harm to the answer.
Json sync_interview_response(const SyncCaller& caller, const Json& body) {
  std::string data_id(core::trim(json_str(body, "data_id")));
  std::string response(core::trim(json_str(body, "response")));
  std::string text(core::trim(json_str(body, "text")));
  if (data_id.empty() || (response != "accepted" && response != "declined" &&
                          response != "arrived" && response != "cancelled"))
    throw SyncRefusal(400, "data_id / response (accepted|declined|arrived|cancelled) 必填");
  guard_sync_write(caller, data_id);
  std::string cut = core::utf8_prefix(text, 480);
  std::string now = storage::now_text();
  const storage::Table& records = interview_record_table();
  const storage::Table& sessions = auto_invite_sessions_table();
  int64_t interview_id = storage::db().transaction([&](storage::Connection& c) -> int64_t {
    // Only the record with the highest id is changed; earlier rounds keep their state.
    storage::SelectOptions newest;
    newest.order_by = "id DESC";
    newest.limit = 1;
    auto rec = storage::select_one(
        c, records, storage::Where().eq("tenant_id", caller.tenant).eq("data_id", data_id), newest);
    // Someone who arrived has accepted, and the invitation column has no separate word for it.
    std::string invitation = response == "arrived" ? "accepted" : response;
    if (!rec) {
      Json row = {{"tenant_id", caller.tenant}, {"data_id", data_id}, {"round", 1},
                  {"round_label", "一面"},       {"invitation_channel", "boss"},
                  {"invitation_status", invitation}};
      if (response == "arrived") {
        // No appointment is known when there was no record, so the moment of the report stands for
        // both the planned time and the end.
        row["status"] = "completed";
        row["scheduled_at"] = now;
        row["ended_at"] = now;
      } else {
        // An acceptance without a record has no agreed time, so a person has to look at it;
        // declined and cancelled are both stored as cancelled.
        row["status"] = response == "accepted" ? "needs_review" : "cancelled";
      }
      // An acceptance that came with words gets the longer tag, giving
      // "[boss_scene_sync:accepted_needs_review] " and the text; without words the tag is just
      // "accepted" and a fixed note follows.
      std::string tag = response + (response == "accepted" && !text.empty() ? "_needs_review" : "");
      row["invitation_error"] = "[boss_scene_sync:" + tag + "] " +
                                (text.empty() ? std::string("BOSS 现场状态同步") : cut);
      return storage::insert(c, records, row);
    }
    int64_t id = (*rec)["id"].get<int64_t>();
    std::string status = json_str(*rec, "status");
    Json values = {{"invitation_status", invitation}};
    // Without a text the earlier note on the record stays as it was.
    if (!text.empty()) {
      std::string tag =
          response + (response == "accepted" && status == "needs_review" ? "_needs_review" : "");
      values["invitation_error"] = "[boss_scene_sync:" + tag + "] " + cut;
    }
    if (response == "arrived") {
      values["status"] = "completed";
      // The first end time holds when the arrival is reported again.
      if ((*rec)["ended_at"].is_null()) values["ended_at"] = now;
    } else if (response == "accepted") {
      // Acceptance revives only a record with no status or a cancelled one. A record in
      // needs_review or completed keeps its status, and only the invitation status changes.
      if (status.empty() || status == "cancelled") values["status"] = "scheduled";
    } else {
      values["status"] = "cancelled";
    }
    storage::update(c, records, values, storage::Where().eq("id", id));
    Json session_id = (*rec)["auto_invite_session_id"];
    if (session_id.is_number_integer()) {
      auto session = storage::select_one(
          c, sessions, storage::Where().eq("id", session_id).eq("tenant_id", caller.tenant));
      if (session) {
        std::string ss = json_str(*session, "status");
        // Stays null when the session is not to be changed, which the test before the update
        // relies on.
        Json change;
        if (response == "declined" || response == "cancelled") {
          // A session that has already ended is not reopened to ask for a reason. Otherwise the
          // next action is due at once and an old abandon reason is cleared.
          if (ss != "ended_no_interest" && ss != "ended_human_takeover" && ss != "ended_completed")
            change = {{"status", "asking_decline_reason"}, {"next_action_at", now},
                      {"abandon_reason", nullptr}};
        } else if (response == "accepted") {
          // The next action is set 24 hours ahead, so the follow-up does not come right on top of
          // the acceptance.
          change = {{"status", "accepted_followup"},
                    {"next_action_at", core::to_stored_text(core::now_utc() + std::chrono::hours(24))}};
        } else {
          // With the candidate there, the dialogue is over, and a null time leaves no further
          // action planned.
          change = {{"status", "ended_completed"}, {"next_action_at", nullptr}};
        }
        if (!change.is_null()) storage::update(c, sessions, change, storage::Where().eq("id", session_id));
      }
    }
    return id;
  });
  try {
    // After the transaction, so the refresh works from the stored answer. An error is logged and
    // the client still gets the interview id.
    sync_one(data_id, caller.tenant);
  } catch (const std::exception& e) {
    sync_receiver_log()->warn("[interview_response] pool sync failed data_id={}: {}", data_id,
                              e.what());
  }
  return {{"ok", true}, {"status", response}, {"interview_id", interview_id}};
}

// Names the candidate's running invitation session, if any. A candidate without one and a
// candidate out of sight get the same null answer.
Json sync_active_session(const SyncCaller& caller, const std::string& data_id) {
  // A candidate out of sight is left to its own HR: never "in a dialogue"
  // for this client, whose polling pass skips it anyway.
  if (!sync_caller_sees(caller, data_id)) return {{"session_id", nullptr}};
  auto session = repo::get_active_invite_session(data_id, caller.tenant);
  if (!session) return {{"session_id", nullptr}};
  return {{"session_id", (*session)["id"]},
          {"status", (*session)["status"]},
          {"rule_id", (*session)["rule_id"]}};
}

// Adds a message from the candidate to an invitation session's transcript. A clock time copied
// along is cut off first, then the session is found, by its id or as the active one, and a message
// already there is not added twice. Except for a missing key or text and a refused caller, the
// outcome is told in "status" and not by an exception.
Json sync_inbound_message(const SyncCaller& caller, const Json& body) {
  std::string data_id(core::trim(json_str(body, "data_id")));
  std::string text(core::trim(json_str(body, "text")));
  std::string msg_hash(core::trim(json_str(body, "msg_hash")));
  if (data_id.empty() || text.empty()) throw SyncRefusal(400, "data_id / text 必填");
  guard_sync_write(caller, data_id);
  // A clock time copied from the chat ("14:05" and at most one line break).
  {
    size_t i = 0;
    auto blanks = [&] { while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i; };
    blanks();
    size_t digits = 0;
    // Counting goes up to three digits so that a longer number can be told apart: "123:45" gives 3
    // and is left as it is.
    while (i + digits < text.size() && std::isdigit(static_cast<unsigned char>(text[i + digits])) &&
           digits < 3)
      ++digits;
    // The length test covers both minute digits before they are read. For "14:05", a line break
    // and "Hello", two digits are found, the position moves to 5, the line break is passed over
    // and "Hello" remains. "9:30 ok" becomes "ok" in the same way.
    if ((digits == 1 || digits == 2) && text.size() >= i + digits + 3 && text[i + digits] == ':' &&
        std::isdigit(static_cast<unsigned char>(text[i + digits + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + digits + 2]))) {
      i += digits + 3;
      blanks();
      if (i < text.size() && text[i] == '\r') ++i;
      if (i < text.size() && text[i] == '\n') ++i;
      blanks();
      text = std::string(core::trim(text.substr(i)));
      if (text.empty())
        return {{"ok", false}, {"status", "skipped"}, {"msg", "清理时间戳后正文为空"}};
    }
  }
  // Sessions in one of these states take no more messages; the reply names the state, so the
  // client can see why.
  static const std::set<std::string, std::less<>> terminal = {
      "interview_created", "abandoned", "failed", "human_takeover_done", "ended_no_interest",
      "ended_human_takeover", "ended_completed"};
  const storage::Table& sessions = auto_invite_sessions_table();
  return storage::db().transaction([&](storage::Connection& c) -> Json {
    std::optional<Json> session;
    Json sid = body.value("session_id", Json());
    // The id is looked up within the tenant. If it finds nothing, or is not an integer, the search
    // falls back to the candidate's active session below.
    if (sid.is_number_integer())
      session = storage::select_one(c, sessions,
                                    storage::Where().eq("id", sid).eq("tenant_id", caller.tenant));
    // A named session holds only its own candidate's words.
    if (session && json_str(*session, "data_id") != data_id)
      return {{"ok", false}, {"status", "session_mismatch"}, {"msg", "session 不属于该候选人"}};
    if (!session) session = repo::get_active_invite_session(c, data_id, caller.tenant);
    if (!session)
      return {{"ok", false}, {"status", "no_active_session"}, {"msg", "该候选人无 active 自动邀约对话"}};
    std::string status = json_str(*session, "status");
    if (terminal.count(status)) return {{"ok", false}, {"status", "session_inactive:" + status}};
    Json transcript = storage::parse_json_list((*session)["transcript"]);
    // Duplicates are told by the client's hash only. A message sent without one is appended each
    // time, even with the same words.
    if (!msg_hash.empty())
      for (const Json& e : transcript)
        if (e.is_object() && json_str(e, "msg_hash") == msg_hash)
          return {{"ok", true}, {"status", "duplicate_skipped"}, {"msg_hash", msg_hash}};
    transcript.push_back({{"role", "candidate"},
                          {"text", text},
                          {"ts", core::to_iso(core::now_utc())},
                          {"msg_hash", msg_hash.empty() ? Json() : Json(msg_hash)}});
    std::string now = storage::now_text();
    // The new message also pushes the next action 24 hours ahead, so a running dialogue is not
    // interrupted by the timer.
    Json values = {{"transcript", transcript},
                   {"last_message_at", now},
                   {"updated_at", now},
                   {"next_action_at", core::to_stored_text(core::now_utc() + std::chrono::hours(24))}};
    // The reply moves a waiting session on; other states stay as they are. The local status
    // changes too, because the answer below reports it.
    if (status == "waiting_reply") values["status"] = status = "time_proposed";
    storage::update(c, sessions, values, storage::Where().eq("id", (*session)["id"]));
    return {{"ok", true},
            {"status", "appended"},
            {"session_id", (*session)["id"]},
            {"session_status", status},
            {"transcript_count", transcript.size()}};
  });
}

// Whole megabytes, rounded down: 22000000 bytes read as 20MB. The limit in the wording is a
// literal and has to be kept in step with kMaxResumeBytes.
std::string resume_too_large_text(size_t bytes) {
  return "文件过大（" + std::to_string(bytes / (1024 * 1024)) + "MB），上限 20MB";
}

namespace {

// The candidate key reduced to letters, digits, "-" and "_".
std::string sync_receiver_safe_key(const std::string& data_id) {
  std::string out;
  for (char ch : data_id.substr(0, 64))
    out += (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') ? ch : '_';
  return out;
}

// 403 when an interaction of that key belongs to another tenant.
std::optional<Json> sync_receiver_own_interaction(const std::string& data_id,
                                                  const std::string& tenant) {
  return storage::db().read([&](storage::Connection& c) {
    // Also used for its check alone: a key with no interaction gives nothing back and is no error.
    return sync_receiver_own_row(c, interactions_table(), data_id, tenant);
  });
}

}  // namespace

// Takes a resume PDF from a client, writes it to the tenant's folder, copies it to object storage
// if that works, and links it to the interaction. A profile run is then started unless the job is
// stopped. All refusals come before the first byte is written, so a refused upload leaves no file.
Json sync_store_resume(const SyncCaller& caller, const std::string& data_id,
                       const std::string& filename, const std::string& bytes,
                       const ProfileTrigger& trigger) {
  std::string id(core::trim(data_id));
  if (id.empty()) throw SyncRefusal(400, "data_id required");
  std::string lower = filename;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  // The name alone is tested, in lower case, so "CV.PDF" passes; the content is not looked at
  // here.
  if (lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".pdf") != 0)
    throw SyncRefusal(400, "only .pdf accepted");
  guard_sync_write(caller, id);
  // Refuses another tenant's interaction, and keeps the row for the received time and job used
  // below.
  auto existing = sync_receiver_own_interaction(id, caller.tenant);
  if (bytes.size() > kMaxResumeBytes) throw SyncRefusal(413, resume_too_large_text(bytes.size()));

  // The name depends on the key and the content: sending the same file again gives the same name
  // and no second copy, while a changed resume gets a new file beside the old one.
  std::string name =
      sync_receiver_safe_key(id) + "_" + core::sha256_hex(bytes).substr(0, 16) + ".pdf";
  std::filesystem::path folder = paths::resume_dir(caller.tenant);
  std::filesystem::create_directories(folder);
  std::filesystem::path file = folder / name;
  paths::write_private_file(file, bytes);
  // The local path is what gets stored unless the upload returns an address. An upload that gives
  // nothing and one that throws both end with the local path.
  std::string stored = file.string();
  try {
    if (auto uri = storage::object_storage::upload(file, caller.tenant, name)) stored = *uri;
  } catch (const std::exception& e) {
    sync_receiver_log()->warn("[sync_resume] {} 上传对象存储失败，保留本地: {}", id, e.what());
  }

  Json job;
  // Without an interaction the file is still stored and its path returned, but no row is created
  // here.
  if (existing) {
    Json values = {{"resume_pdf_path", stored}};
    // The first arrival holds; a replaced resume changes the path but not the time.
    if ((*existing)["resume_received_at"].is_null()) values["resume_received_at"] = storage::now_text();
    storage::update(interactions_table(), values,
                    storage::Where().eq("data_id", id).eq("tenant_id", caller.tenant));
    if ((*existing)["job_id"].is_number_integer())
      if (auto j = storage::select_one(jobs_table(), storage::Where()
                                                         .eq("id", (*existing)["job_id"])
                                                         .eq("tenant_id", caller.tenant)))
        job = *j;
  }
  Json task;
  // Only an explicit false stops the run. With no interaction, no job or an unset flag, job is
  // null or the flag no boolean, and the profile is asked for.
  if (job.is_object() && job["is_active"].is_boolean() && !job["is_active"].get<bool>()) {
    std::string reason = "岗位 " + json_str(job, "title") + "(#" + job["id"].dump() + ") 已停用";
    sync_receiver_log()->info("[sync_resume] {} 跳过画像: {}", id, reason);
  } else {
    // The resume is already stored, so a trigger that fails leaves a null task id in an otherwise
    // good reply.
    try {
      task = sync_receiver_start_profile(trigger, caller.tenant, id);
    } catch (const std::exception& e) {
      sync_receiver_log()->warn("[sync_resume] {} v2 画像入队失败（不阻塞 PDF 接收）：{}", id, e.what());
    }
  }
  return {{"ok", true}, {"path", stored}, {"size", bytes.size()}, {"v2_profile_task_id", task}};
}

// Gives a client a credential to upload a resume straight to object storage. Nothing is written to
// the interaction here: the client gets the address in "uri", and it takes effect once pushed as
// resume_pdf_path, where accept_resume_path_value checks it.
Json sync_resume_upload_token(const SyncCaller& caller, const Json& body) {
  std::string id(core::trim(json_str(body, "data_id")));
  std::string filename(core::trim(json_str(body, "filename")));
  if (id.empty() || filename.empty()) throw SyncRefusal(400, "data_id and filename required");
  guard_sync_write(caller, id);
  // Called for its 403 alone; the row is not needed.
  sync_receiver_own_interaction(id, caller.tenant);
  std::string base = std::filesystem::path(filename).filename().string();
  // The path class splits at backslashes only on Windows, so a name such as C:\cv\a.pdf is cut
  // here by hand and gives a.pdf on other systems too.
  if (size_t slash = base.find_last_of("\\"); slash != std::string::npos) base = base.substr(slash + 1);
  // A name of its own: another candidate's object is never replaced.
  std::string unique = sync_receiver_safe_key(id) + "_" +
                       core::sha256_hex(auth::random_bytes(16)).substr(0, 16) + "_" + base;
  std::optional<storage::object_storage::UploadCredential> cred;
  try {
    cred = storage::object_storage::upload_credential(caller.tenant, unique, 600);
  } catch (const std::exception& e) {
    sync_receiver_log()->warn("[sync_resume] upload credential failed: {}", e.what());
  }
  // No credential returned and an error while asking for one look the same to the client: both are
  // a 503.
  if (!cred) throw SyncRefusal(503, "对象存储未配置或不支持客户端直传");
  return {{"ok", true}, {"token", cred->token}, {"key", cred->key}, {"uri", cred->uri}};
}

// Counts the tenant's rows in the three synced tables. The numbers cover the whole company and are
// not narrowed to the caller's sight.
Json sync_stats(const SyncCaller& caller) {
  storage::Where w = storage::Where().eq("tenant_id", caller.tenant);
  return {{"candidates", storage::count(candidates_table(), w)},
          {"interactions", storage::count(interactions_table(), w)},
          {"profiles_v2", storage::count(candidate_profile_v2_table(), w)}};
}

}  // namespace korvana::domains::hr::services
