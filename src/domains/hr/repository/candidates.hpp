// Candidates of a tenant and the identity checks that keep proactive
// outreach away from people already in the pipeline.
//
// Rows come back as Json objects keyed by column, in the table layer's read
// forms (booleans as bool, `work_items` parsed, times as stored text).
//
//   Json c = {{"data_id", "abc"}, {"name", "张三"}, {"job", "Java 工程师"}, {"source", "boss"}};
//   repo::upsert_candidate(c);            // fills job_id, owner and team into `c`
//   bool engaged = repo::name_has_prior_engagement("张三");
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::storage {
class Connection;
}
namespace korvana::core {
class CancelToken;
}

namespace korvana::domains::hr::repo {

// A masked display name: one or two characters followed by "先生", "女士"
// or "小姐", the whole trimmed name. Such names never count as identity.
bool is_masked_name(std::string_view name);

// Inserts or updates the candidate `record["data_id"]` of the tenant; the
// record is completed in place:
// - a `job` title without a non-zero `job_id` is placed on an active job of
//   the tenant (a job of the record's owner first), failures ignored;
// - a missing owner or team is taken from the job;
// - a "boss" record whose name matches the single greeted "recommend" row
//   is marked `via_active_sourcing` (never cleared here).
// On an existing row every given key is written (null overwrites; unknown
// keys and `tenant_id` are ignored) except a `source` that is already
// non-empty. A new row with an unknown key throws std::invalid_argument.
void upsert_candidate(Json& record, std::string_view tenant_id = {});
void upsert_candidate(storage::Connection& c, Json& record, std::string_view tenant_id);

std::optional<Json> get_candidate(std::string_view data_id, std::string_view tenant_id = {});

// A candidate key belongs to the one company that holds it in
// `candidates`, `interactions` or `candidate_profile_v2` (each keyed by
// data_id alone, across companies). True when a company other than
// `tenant_id` holds `data_id` in any of the three.
bool key_held_by_other_company(storage::Connection& c, std::string_view data_id,
                               std::string_view tenant_id);
bool key_held_by_other_company(std::string_view data_id, std::string_view tenant_id);

// The data_id of some tenant candidate with exactly this name.
std::optional<std::string> find_data_id_by_name(std::string_view name,
                                                std::string_view tenant_id = {});
// The names (`name` and `real_name` as stored) of the tenant's candidates
// other than `except_data_id` whose rows hold `text` under
// core::name_search_key (letter case, marks however written, compatibility
// and full-width forms folded), at most `limit` names. The stored keys are
// searched; rows stored before names had keys are folded as they are read,
// a bounded number of them: `complete` is false when there were more, and
// a holding name may then be missing.
struct NamesHolding {
  std::vector<std::string> names;
  bool complete = true;
};
NamesHolding candidate_names_holding(std::string_view text, std::string_view except_data_id,
                                     size_t limit, std::string_view tenant_id = {});
// Gives the rows stored before names had search keys their keys, oldest
// first, `batch` rows per write; a row written meanwhile keeps the keys its
// write gave it. Before that, once per file (until
// core::kNameSearchKeyNonTextNames is recorded in `migration_markers`), the
// rows whose name was stored as JSON text under the key of no name ("")
// get the key of their stored text, reading a window of rowids per read.
// First of all, when the keys stored are of another fold than the current
// one (core::kNameSearchKeyFold not yet recorded), every row's keys are
// written again under the current fold, then the fold is recorded; until
// then every search folds the names as it reads them (see
// name_keys_of_another_fold). Returns the rows keyed.
int64_t fill_candidate_name_keys(int64_t batch, const core::CancelToken& cancel);
// Said by the server's start when the stored keys are of another fold:
// until the fill has written them again, searches trust no stored key.
void name_keys_of_another_fold();
// fill_candidate_name_keys on a thread of its own, after the listen; a
// database busy past its wait is waited out and the fill carries on. The
// stop ends it between writes (what is left is keyed at the next start).
void start_candidate_name_key_fill(int64_t batch = 300);
void stop_candidate_name_key_fill();
// Gives every candidate without an owner its company's first
// administrator (the earliest created "admin" or "company_admin" user, ties
// by id), company by company, at most `batch` rows per write so requests
// get their turns between; a company without an administrator keeps its
// rows unowned: self-only sight misses such a row until it has an owner
// (it fails closed), team sight goes by `team_id` and company-wide sight
// sees it as it will after the fill. Logs
// "[migrate v3 S3] backfill candidates owner: company=.. user=.. rows=.."
// once per company that had rows filled, when its rows are done or the
// pass stops, with the rows this pass gave it. A row given an owner
// meanwhile keeps it. Returns the rows filled; the cancel ends it between
// writes (Cancelled), what is left is filled by the next pass.
int64_t fill_candidate_owners(int64_t batch, const core::CancelToken& cancel);
// fill_candidate_owners on a thread of its own, after the listen; a
// database busy past its wait is waited out and the fill carries on. The
// stop ends it between writes (the rest is filled at the next start).
void start_candidate_owner_fill(int64_t batch = 300);
void stop_candidate_owner_fill();
// Gives each interaction without a job title (null or "") whose candidate
// (the `candidates` row of the same data_id) has a job that job, at most
// `batch` rows per write; untitled rows are read a batch at a time in
// rowid order through the title index, so rows that cannot be filled cost
// one index entry and one candidate look-up each, never a write. Logs
// "[migrate v3.x B] interactions.boss_job_title backfill: N rows" once per
// pass (also when 0, and when stopped). Returns the rows filled; the cancel
// ends it between writes (Cancelled), the next pass fills the rest and any
// row written untitled since.
int64_t fill_interaction_job_titles(int64_t batch, const core::CancelToken& cancel);
// fill_interaction_job_titles on a thread of its own, after the listen, as
// the owner fill.
void start_interaction_job_title_fill(int64_t batch = 300);
void stop_interaction_job_title_fill();
// The data_id when exactly one tenant candidate has this name and job.
std::optional<std::string> find_data_id_by_name_and_job(std::string_view name,
                                                        std::optional<int64_t> job_id,
                                                        std::string_view tenant_id = {});

// Whether a namesake (masked names excepted) shows any contact: an
// interaction greeted, with a resume, screened, scored or past "new", or any
// interview record.
bool name_has_prior_engagement(std::string_view name, std::string_view tenant_id = {});

struct EngagedRecord {
  std::string data_id;
  std::string name;
  std::optional<std::string> base_info;   // stored text as it is
  std::optional<std::string> work_items;  // stored text as it is
};
// Engaged candidates whose name begins with `surname` (a literal prefix:
// "%", "_" and "\" in it match only themselves), at most `limit`.
std::vector<EngagedRecord> engaged_records_by_surname(std::string_view surname,
                                                      std::string_view tenant_id = {},
                                                      int limit = 5);

// Whether exactly one tenant candidate of this name has source "recommend"
// and that one was greeted.
bool find_active_sourcing_match(std::string_view name, std::string_view tenant_id = {});

// Places the candidate on another job: the profile takes the job and drops
// its signals (to be evaluated again), the candidate row takes the job and,
// when given, the job's owner. One transaction.
void move_candidate_to_job(std::string_view data_id, int64_t job_id,
                           std::optional<int64_t> owner_user_id, std::string_view tenant_id = {});

// The tenant's `candidate_profile_v2` row (read forms).
std::optional<Json> get_profile_row(std::string_view data_id, std::string_view tenant_id = {});

// Counts over the whole database (every tenant: the client's console).
struct RecordCounts {
  int64_t candidates_total = 0;
  int64_t candidates_since = 0;       // created at or after the given time
  int64_t interactions_with_pdf = 0;  // a non-empty resume_pdf_path
};
RecordCounts record_counts(core::Timestamp created_since);

// ---- Rows for lists (as stored; the caller joins and checks sight) ----

// Every candidate row of the tenant, in table order.
std::vector<Json> list_candidate_rows(std::string_view tenant_id = {});
// The tenant's candidate rows of these data ids, by data id, one query per
// kBatchKeys ids; an id the tenant does not hold is absent.
std::map<std::string, Json> candidate_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                      std::string_view tenant_id = {});
// The tenant's `candidate_profile_v2` rows of these data ids, by data id,
// with only `columns` (and data_id); read like candidate_rows_by_data_id.
std::map<std::string, Json> profile_rows_by_data_id(const std::vector<std::string>& data_ids,
                                                    const std::vector<std::string>& columns,
                                                    std::string_view tenant_id = {});
// The tenant's profile rows extracted in [from, to), newest first.
std::vector<Json> profiles_extracted_between(core::Timestamp from, core::Timestamp to,
                                             std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
