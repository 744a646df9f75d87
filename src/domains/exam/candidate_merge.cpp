/*
 * Lists candidates that share a phone or a name, folds one candidate into another, and lets HR
 * confirm an attempt that was bound by name. Each operation stays within the tenant and applies
 * the viewer's visibility. The merge makes its refusals first, then moves dependent rows from the
 * merged data_id to the kept one, removes the merged candidate and at last fills the kept one's
 * blanks. All of that uses the one connection of the transaction, so no step is visible without
 * the others.
 */
#include "src/domains/exam/candidate_merge.hpp"

#include <map>
#include <vector>

#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

// Candidate fields the kept candidate takes from the merged one when its own
// are empty.
const std::vector<std::string> kMergeFillFields = {
    "name",  "real_name", "job",       "job_id",        "phone",
    "email", "source",    "base_info", "owner_user_id", "team_id"};

// Only null and "" are blank. A zero, a false or a string of spaces counts as a value, so the
// merge leaves it in place on the kept candidate.
bool merge_is_blank(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// A column that is absent, null or not an integer becomes nullopt, and the visibility checks
// receive it in that form.
std::optional<int64_t> merge_opt_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

Json merge_duplicate_entry(const Json& c) {
  return {{"data_id", c["data_id"]},
          {"name", c["name"]},
          {"phone", c["phone"]},
          {"email", c["email"]},
          {"source", c["source"]},
          {"job_id", c["job_id"]},
          {"created_at", cn_minutes_text(c["created_at"])}};
}

// Groups of two or more by a non-empty text column, in first-member order.
Json merge_duplicate_groups(const std::vector<Json>& rows, const char* column) {
  std::vector<std::string> order;
  // The map iterates in key order, so `order` remembers the sequence in which keys first appeared.
  std::map<std::string, Json> groups;
  for (const Json& c : rows) {
    const std::string key = json_str(c, column);
    if (key.empty()) continue;
    auto [it, fresh] = groups.try_emplace(key, Json::array());
    if (fresh) order.push_back(key);
    it->second.push_back(merge_duplicate_entry(c));
  }
  Json out = Json::array();
  for (const auto& key : order) {
    // A row is read when either its phone or its name repeats, so a key can occur once here. If A
    // and B share a phone but not a name, the phone grouping gives one pair, while the name
    // grouping gives two groups of one, which are dropped.
    if (groups[key].size() < 2) continue;
    out.push_back({{column, key}, {"candidates", groups[key]}});
  }
  return out;
}

// Whether `table` holds a row of `data_id` in the tenant.
bool merge_has_row(storage::Connection& c, const storage::Table& table, const std::string& tenant,
                   const std::string& data_id) {
  return storage::count(c, table, storage::Where().eq("tenant_id", tenant).eq("data_id", data_id)) >
         0;
}

// Returns the number of rows changed. It does not look for rows already under `to`; the caller has
// to settle such clashes first.
int merge_rekey(storage::Connection& c, const storage::Table& table, const std::string& tenant,
                const std::string& from, const std::string& to) {
  return storage::update(c, table, {{"data_id", to}},
                         storage::Where().eq("tenant_id", tenant).eq("data_id", from));
}

}  // namespace

Json duplicate_candidates(const Json& viewer, const std::string& tenant_id) {
  const auth::SqlCondition visible =
      hr::access::candidate_visibility_filter(viewer, "owner_user_id", "team_id");
  const storage::Table& t = hr::candidates_table();
  // Only the members of a repeated phone or name are read; the grouping
  // below keeps the storage order.
  const std::string scope = "tenant_id = ? AND (" + visible.sql + ")";
  // The column name goes into the SQL text itself, so pass fixed names only. The inner query
  // repeats the scope, so a phone shared with a candidate the viewer can't see does not count as
  // repeated.
  auto repeated = [&](const char* column) {
    return std::string("(") + column + " <> '' AND " + column + " IN (SELECT " + column +
           " FROM candidates WHERE " + scope + " AND " + column + " <> '' GROUP BY " + column +
           " HAVING COUNT(*) > 1))";
  };
  const std::string sql =
      "SELECT data_id, name, phone, email, source, job_id, created_at FROM candidates WHERE " +
      scope + " AND (" + repeated("phone") + " OR " + repeated("name") + ") ORDER BY rowid";
  storage::Params params;
  // The scope occurs three times in the statement: once in the outer WHERE and once in each
  // repeated() call. Its placeholders bind by position, so a filter with two parameters needs 3 *
  // (1 + 2) = 9 values. Another repeated() column needs another round here.
  for (int i = 0; i < 3; ++i) {
    params.push_back(tenant_id);
    params.insert(params.end(), visible.params.begin(), visible.params.end());
  }
  std::vector<Json> rows =
      storage::db().read([&](storage::Connection& c) { return c.query(sql, params); });
  for (Json& r : rows) r = storage::map_row(t, std::move(r));
  return {{"phone_duplicates", merge_duplicate_groups(rows, "phone")},
          {"name_duplicates", merge_duplicate_groups(rows, "name")}};
}

Json merge_candidates(const Json& viewer, const std::string& tenant_id, const std::string& keep_id,
                      const std::string& merge_id, std::vector<int64_t>* moved_attempts) {
  // With equal ids both lookups would find the same row, and the removal further down would delete
  // the candidate meant to be kept.
  if (keep_id == merge_id) throw http::HttpException(400, "keep 和 merge 不能相同");
  const storage::Table& candidates = hr::candidates_table();
  const storage::Table& interviews = hr::interview_record_table();
  const storage::Table& attempts = hr::exam_attempt_table();
  const storage::Table& profiles = hr::candidate_profile_v2_table();
  const storage::Table& interactions = hr::interactions_table();
  const storage::Table& pool = hr::candidate_work_pool_table();

  return storage::db().transaction([&](storage::Connection& c) {
    // Both rows are held in memory from here on, so the merged candidate's values can still fill
    // blanks after its row is gone.
    auto keep = storage::select_one(
        c, candidates, storage::Where().eq("data_id", keep_id).eq("tenant_id", tenant_id));
    auto merged = storage::select_one(
        c, candidates, storage::Where().eq("data_id", merge_id).eq("tenant_id", tenant_id));
    if (!keep || !merged) throw http::HttpException(404, "候选人不存在");
    for (const Json* row : {&*keep, &*merged}) {
      if (!hr::access::can_view_candidate(viewer, merge_opt_int(*row, "owner_user_id"),
                                          merge_opt_int(*row, "team_id")))
        throw http::HttpException(403, "无权查看该候选人");
    }

    // Refuse before anything moves.
    storage::SelectOptions rounds;
    rounds.columns = {"round"};
    // The rounds the kept candidate already has. If it holds rounds 1 and 2, a merged candidate
    // with round 3 passes and one with round 2 is refused. With no kept rounds there can be no
    // clash, and the second query is skipped.
    std::vector<Json> kept_rounds;
    for (const Json& r : storage::select(
             c, interviews, storage::Where().eq("tenant_id", tenant_id).eq("data_id", keep_id),
             rounds))
      kept_rounds.push_back(r["round"]);
    if (!kept_rounds.empty() && storage::count(c, interviews,
                                               storage::Where()
                                                   .eq("tenant_id", tenant_id)
                                                   .eq("data_id", merge_id)
                                                   .in("round", kept_rounds)) > 0)
      throw http::HttpException(409, "两位候选人有同一轮次的面试记录，请先处理后再合并");
    // Remembered for the move below: once this check has passed, a kept candidate with a profile
    // means the merged one has none to move.
    const bool keep_has_profile = merge_has_row(c, profiles, tenant_id, keep_id);
    if (keep_has_profile && merge_has_row(c, profiles, tenant_id, merge_id))
      throw http::HttpException(409, "两位候选人都有 AI 画像，请先删除其中一份再合并");

    // Cleared only after the refusals, so a refused merge leaves the caller's vector as it was.
    if (moved_attempts) moved_attempts->clear();
    // The ids must be collected before the rekey. Afterwards the moved attempts carry keep_id and
    // can't be told from the kept candidate's own, which must not be marked as confirmed.
    std::vector<Json> moving;
    for (const Json& a : storage::select(
             c, attempts, storage::Where().eq("tenant_id", tenant_id).eq("data_id", merge_id),
             {{"id"}, "id", -1, 0}))
      moving.push_back(a["id"]);
    const int moved = merge_rekey(c, attempts, tenant_id, merge_id, keep_id);
    // HR has looked at who the moved attempts are: those bound by the name
    // alone count as confirmed. The kept candidate's own attempts stay as
    // they were bound.
    if (!moving.empty())
      storage::update(c, attempts, {{"matched_by", "hr"}},
                      storage::Where().eq("tenant_id", tenant_id).in("id", moving).eq(
                          "matched_by", "name"));
    if (moved_attempts)
      for (const Json& id : moving) moved_attempts->push_back(id.get<int64_t>());
    // These rows need their own call instead of a plain rekey, because both candidates may hold a
    // reference and only one may stay.
    merge_crt_references(c, tenant_id, merge_id, keep_id);
    for (const storage::Table* t :
         {&hr::events_table(), &hr::candidate_messages_table(), &interviews})
      merge_rekey(c, *t, tenant_id, merge_id, keep_id);
    if (!keep_has_profile) merge_rekey(c, profiles, tenant_id, merge_id, keep_id);
    // The kept candidate's own row wins in these two tables; the merged one's row is moved only
    // into an empty place.
    for (const storage::Table* t : {&interactions, &pool}) {
      if (merge_has_row(c, *t, tenant_id, keep_id)) {
        storage::remove(c, *t, storage::Where().eq("tenant_id", tenant_id).eq("data_id", merge_id));
      } else {
        merge_rekey(c, *t, tenant_id, merge_id, keep_id);
      }
    }

    Json fill = Json::object();
    for (const auto& f : kMergeFillFields) {
      // Each field is decided by itself. A kept row with a name but no phone keeps its name and
      // takes only the phone. A key missing from the kept row reads as null here and so counts as
      // blank.
      if (merge_is_blank((*keep)[f]) && !merge_is_blank((*merged)[f])) fill[f] = (*merged)[f];
    }
    storage::remove(c, candidates,
                    storage::Where().eq("data_id", merge_id).eq("tenant_id", tenant_id));
    if (!fill.empty())
      storage::update(c, candidates, fill,
                      storage::Where().eq("data_id", keep_id).eq("tenant_id", tenant_id));
    // `moved` counts every attempt that changed candidate, not just those whose matched_by was
    // switched to "hr".
    return Json{{"ok", true}, {"merged_attempts", moved}, {"kept", keep_id}, {"removed", merge_id}};
  });
}

Json confirm_attempt_match(const Json& viewer, const std::string& tenant_id, int64_t attempt_id) {
  auto attempt = storage::select_one(hr::exam_attempt_table(),
                                     storage::Where().eq("id", attempt_id).eq("tenant_id", tenant_id));
  if (!attempt) throw http::HttpException(404, "attempt 不存在");
  auto session = storage::select_one(
      hr::exam_session_table(),
      storage::Where().eq("id", (*attempt)["session_id"]).eq("tenant_id", tenant_id));
  // A hidden session gives the same 404 and text as a missing attempt, so the answer doesn't
  // reveal that the attempt exists.
  if (!session || !can_view_exam_session(viewer, merge_opt_int(*session, "team_id"),
                                         json_str(*session, "test_type")))
    throw http::HttpException(404, "attempt 不存在");
  const std::string data_id = json_str(*attempt, "data_id");
  auto cand = storage::select_one(hr::candidates_table(),
                                  storage::Where().eq("data_id", data_id).eq("tenant_id", tenant_id));
  if (!cand) throw http::HttpException(404, "候选人不存在");
  if (!hr::access::can_view_candidate(viewer, merge_opt_int(*cand, "owner_user_id"),
                                      merge_opt_int(*cand, "team_id")))
    throw http::HttpException(403, "无权查看该候选人");
  // The condition on matched_by makes the check and the write one statement. A second confirmation
  // of the same attempt changes 0 rows and gets the 400 below.
  const int changed = storage::update(
      hr::exam_attempt_table(), {{"matched_by", "hr"}},
      storage::Where().eq("id", attempt_id).eq("tenant_id", tenant_id).eq("matched_by", "name"));
  if (changed == 0) throw http::HttpException(400, "该测验不是仅按姓名匹配的，无需确认");
  return {{"ok", true}, {"attempt_id", attempt_id}, {"data_id", data_id}};
}

}  // namespace korvana::domains::exam
