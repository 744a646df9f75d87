#include "src/domains/hr/repository/work_queue_reads.hpp"

#include <algorithm>

#include "src/auth/rbac.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

namespace {
// What trim() drops before a text column counts as empty.
constexpr const char* kBlank = "' ' || char(9, 10, 13)";
}  // namespace

namespace {

std::string text_or_empty(const storage::Statement& st, int col) {
  return st.is_null(col) ? std::string() : st.get_text(col);
}

}  // namespace

void for_each_work_queue_fact(const std::string& tenant, const auth::SqlCondition& visible,
                              const std::function<void(const WorkQueueFactView&)>& on_row) {
  storage::Params params{tenant};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  const std::string sql =
      std::string("SELECT c.data_id, c.rowid, i.data_id IS NOT NULL, i.status, i.hr_final_decision, "
                  "i.job_id, i.updated_at, i.ai_score, trim(coalesce(i.stage3_analysis_json, ''), ") +
      kBlank +
      ") != '' FROM candidates c LEFT JOIN interactions i "
      "ON i.tenant_id = c.tenant_id AND i.data_id = c.data_id "
      "WHERE c.tenant_id = ? AND (" +
      (visible.sql.empty() ? std::string("1") : visible.sql) + ") ORDER BY c.rowid";
  storage::db().read([&](storage::Connection& c) {
    storage::Statement st = c.prepare(sql);
    st.bind_all(params);
    WorkQueueFactView f;
    while (st.step()) {
      f.data_id = st.get_text_view(0);
      f.pos = st.get_int(1);
      f.has_inter = st.get_int(2) != 0;
      f.status = st.get_text_view(3);
      f.decision = st.get_text_view(4);
      f.job_id = st.is_null(5) ? std::nullopt : as_int(st.get(5));
      f.updated_at = st.get_text_view(6);
      f.score = 0;
      if (!st.is_null(7)) {
        const Json score = st.get(7);
        if (score.is_number()) f.score = score.get<double>();
      }
      f.stage3 = st.get_int(8) != 0;
      on_row(f);
    }
    return 0;
  });
}

std::vector<WorkQueueRecordRow> work_queue_record_rows(const std::string& tenant) {
  const std::string sql =
      std::string("SELECT data_id, id, status, exam_session_id, match_code, "
                  "trim(coalesce(transcript_text, ''), ") +
      kBlank + ") != '' FROM interview_record WHERE tenant_id = ? ORDER BY round, id";
  return storage::db().read([&](storage::Connection& c) {
    std::vector<WorkQueueRecordRow> out;
    // Bound values are read in place while the statement steps.
    const storage::Params params{tenant};
    storage::Statement st = c.prepare(sql);
    st.bind_all(params);
    while (st.step()) {
      WorkQueueRecordRow r;
      r.data_id = text_or_empty(st, 0);
      r.id = st.get(1);
      r.status = text_or_empty(st, 2);
      r.exam_session_id = st.get(3);
      r.match_code = st.get(4);
      r.has_transcript = st.get_int(5) != 0;
      out.push_back(std::move(r));
    }
    return out;
  });
}

std::vector<std::string> work_queue_profiled_ids(const std::string& tenant) {
  const std::string sql = std::string("SELECT data_id FROM candidate_profile_v2 WHERE tenant_id = ? AND "
                                      "trim(coalesce(signals_json, ''), ") +
                          kBlank + ") NOT IN ('', '{}', '[]', 'null') AND typeof(data_id) = 'text'";
  return storage::db().read([&](storage::Connection& c) {
    std::vector<std::string> out;
    // Bound values are read in place while the statement steps.
    const storage::Params params{tenant};
    storage::Statement st = c.prepare(sql);
    st.bind_all(params);
    while (st.step()) out.push_back(st.get_text(0));
    std::sort(out.begin(), out.end());
    return out;
  });
}

ScreenedProfiles screened_profile_rows(const std::string& tenant, const auth::SqlCondition& visible,
                                       const std::string& from, const std::string& to,
                                       size_t offset, std::optional<size_t> limit, bool count_only) {
  const std::string where =
      " FROM candidate_profile_v2 p JOIN candidates c ON c.tenant_id = p.tenant_id AND c.data_id = p.data_id"
      " WHERE p.tenant_id = ? AND p.extracted_at >= ? AND p.extracted_at < ? AND (" +
      (visible.sql.empty() ? std::string("1") : visible.sql) + ")";
  storage::Params params{tenant, from, to};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  ScreenedProfiles out;
  storage::db().read([&](storage::Connection& c) {
    out.count = c.query_value("SELECT count(*)" + where, params).value_or(Json(0)).get<int64_t>();
    if (count_only) return 0;
    storage::Params page = params;
    page.push_back(limit ? static_cast<int64_t>(*limit) : int64_t{-1});
    page.push_back(static_cast<int64_t>(offset));
    out.rows = c.query("SELECT p.data_id AS data_id, p.summary AS summary, p.extracted_at AS extracted_at" +
                           where + " ORDER BY p.extracted_at DESC LIMIT ? OFFSET ?",
                       page);
    return 0;
  });
  return out;
}

}  // namespace korvana::domains::hr::repo
