#include "src/domains/hr/repository/work_queue_reads.hpp"

#include <algorithm>

#include "src/auth/rbac.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/work_queue_indexes.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

namespace {

// A statement whose first column is a data_id, stepped in data_id order
// (SQLite's BINARY order, the bytes' order as std::string_view compares
// them), from the key bound as its last parameter (`data_id >= ?`). `key`
// is valid until the next step.
struct WorkQueueKeyCursor {
  // Steps taken toward a key before the cursor starts again at it: beyond
  // this, one descent of the index is cheaper than stepping on.
  static constexpr int kStepsBeforeJump = 16;
  storage::Statement st;
  storage::Params params;  // the last one is the lowest key walked
  bool live = false;
  std::string_view key;
  void next() {
    live = st.step();
    key = live ? st.get_text_view(0) : std::string_view();
  }
  void start_at(std::string_view k) {
    params.back() = std::string(k);
    st.reset();
    st.bind_all(params);
    next();
  }
  // Moves to the first row whose key is not below `k`; whether its key is `k`.
  bool seek(std::string_view k) {
    for (int steps = 0; live && key < k; ++steps) {
      if (steps == kStepsBeforeJump) {
        start_at(k);
        break;
      }
      next();
    }
    return live && key == k;
  }
};

// `sql` ends in a condition `data_id >= ?` and orders by data_id.
WorkQueueKeyCursor work_queue_cursor(storage::Connection& c, const std::string& sql,
                                     const storage::Params& params) {
  WorkQueueKeyCursor cur{c.prepare(sql), params, false, {}};
  cur.params.push_back(std::string());
  cur.st.bind_all(cur.params);
  cur.next();
  return cur;
}

}  // namespace

void for_each_work_queue_fact(const std::string& tenant, const auth::SqlCondition& visible,
                              const std::function<void(const WorkQueueFactView&)>& on_row) {
  // Five walks in data_id order, each over an index that holds every column
  // it reads (no table row is read), merged as they go: the visible
  // candidates, the company's interactions, the interactions whose stage-3
  // analysis holds text, the profiles that hold signals, and the interview
  // records in round order within each candidate. Keys are unique in the
  // first four tables, so their merge is the left join by data_id.
  storage::Params cand_params{tenant};
  cand_params.insert(cand_params.end(), visible.params.begin(), visible.params.end());
  const std::string cand_sql = "SELECT c.data_id, c.rowid FROM candidates c WHERE c.tenant_id = ? AND (" +
                               (visible.sql.empty() ? std::string("1") : visible.sql) +
                               ") ORDER BY c.data_id";
  const storage::Params params{tenant};
  storage::db().read([&](storage::Connection& c) {
    // The ids (in order) of the company's records that hold a transcript.
    std::vector<int64_t> with_transcript;
    {
      storage::Statement st = c.prepare(std::string("SELECT id FROM interview_record WHERE tenant_id = ? AND ") +
                                        kTranscriptFilledSql + " ORDER BY id");
      st.bind_all(params);
      while (st.step()) with_transcript.push_back(st.get_int(0));
    }
    storage::Statement cands = c.prepare(cand_sql);
    cands.bind_all(cand_params);
    WorkQueueKeyCursor inters = work_queue_cursor(
        c,
        "SELECT data_id, status, hr_final_decision, job_id, updated_at, ai_score FROM interactions "
        "WHERE tenant_id = ? AND data_id >= ? ORDER BY data_id",
        params);
    WorkQueueKeyCursor stage3 = work_queue_cursor(
        c,
        std::string("SELECT data_id FROM interactions WHERE tenant_id = ? AND ") + kStage3FilledSql +
            " AND data_id >= ? ORDER BY data_id",
        params);
    WorkQueueKeyCursor profiled = work_queue_cursor(
        c,
        std::string("SELECT data_id FROM candidate_profile_v2 WHERE tenant_id = ? AND ") +
            kSignalsFilledSql + " AND typeof(data_id) = 'text' AND data_id >= ? ORDER BY data_id",
        params);
    WorkQueueKeyCursor records = work_queue_cursor(
        c,
        "SELECT data_id, id, status FROM interview_record WHERE tenant_id = ? AND data_id >= ? "
        "ORDER BY data_id, round, id",
        params);
    std::string latest_status;  // reused: no allocation per candidate
    WorkQueueFactView f;
    while (cands.step()) {
      // A candidate without a key joins nothing.
      const bool keyed = !cands.is_null(0);
      f.data_id = cands.get_text_view(0);
      f.pos = cands.get_int(1);
      f.has_inter = keyed && inters.seek(f.data_id);
      f.status = f.decision = f.updated_at = {};
      f.job_id.reset();
      f.score = 0;
      f.stage3 = false;
      if (f.has_inter) {
        const storage::Statement& i = inters.st;
        f.status = i.get_text_view(1);
        f.decision = i.get_text_view(2);
        f.job_id = i.is_null(3) ? std::nullopt : as_int(i.get(3));
        f.updated_at = i.get_text_view(4);
        if (!i.is_null(5)) {
          const Json score = i.get(5);
          if (score.is_number()) f.score = score.get<double>();
        }
        f.stage3 = stage3.seek(f.data_id);
      }
      f.profiled = keyed && profiled.seek(f.data_id);
      f.has_latest = false;
      f.latest_id = 0;
      if (keyed && records.seek(f.data_id)) {
        for (; records.live && records.key == f.data_id; records.next()) {
          const std::string_view status = records.st.get_text_view(2);
          if (status == "needs_review") continue;
          f.has_latest = true;
          f.latest_id = records.st.get_int(1);
          latest_status.assign(status);
        }
      }
      f.latest_status = f.has_latest ? std::string_view(latest_status) : std::string_view();
      f.latest_transcript =
          f.has_latest && std::binary_search(with_transcript.begin(), with_transcript.end(), f.latest_id);
      on_row(f);
    }
    return 0;
  });
}

std::map<int64_t, WorkQueueRecordLinks> work_queue_record_links(const std::vector<int64_t>& ids,
                                                                const std::string& tenant) {
  std::map<int64_t, WorkQueueRecordLinks> out;
  if (ids.empty()) return out;
  storage::db().read([&](storage::Connection& c) {
    storage::Statement st = c.prepare(
        "SELECT id, exam_session_id, match_code FROM interview_record WHERE tenant_id = ? AND id = ?");
    storage::Params key{tenant, int64_t{0}};  // bound in place: lives through the steps
    for (const int64_t id : ids) {
      if (out.count(id)) continue;
      key[1] = id;
      st.reset();
      st.bind_all(key);
      if (st.step()) out.emplace(id, WorkQueueRecordLinks{st.get(0), st.get(1), st.get(2)});
    }
    return 0;
  });
  return out;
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
