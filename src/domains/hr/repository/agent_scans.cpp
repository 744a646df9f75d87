/*
 * Reads, without writing anything, the rows the agent's ticks work from: due pool entries,
 * unanswered messages, overdue interviews and one candidate's own rows. Only the due-pool scan
 * builds its SQL piece by piece, with every value bound as a parameter, so parameters must be
 * appended in the order their question marks appear in the text. Joins match tenant_id as well as
 * data_id or job id, so a row never picks up another tenant's data. Each function runs in one read
 * on the shared database.
 */
#include "src/domains/hr/repository/agent_scans.hpp"

#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;

namespace {

// For n = 3 this gives "?, ?, ?"; for 0 it gives an empty string, so the caller's list becomes "IN
// ()".
std::string scan_placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// "(p.job_id IN (...))" over the allowed jobs, per tenant when any tenant
// has its own list.
std::string scan_jobs_sql(const ScanJobs& jobs, storage::Params& params) {
  // The fallback counts only while by_tenant has no entry at all. Once one tenant has a list, a
  // tenant without one matches nothing.
  if (jobs.by_tenant.empty()) {
    for (int64_t id : jobs.fallback) params.emplace_back(id);
    return "p.job_id IN (" + scan_placeholders(jobs.fallback.size()) + ")";
  }
  std::vector<std::string> parts;
  for (const auto& [tenant, ids] : jobs.by_tenant) {
    if (ids.empty()) continue;
    // The tenant goes in before its ids, as in the clause below. With {A: {1, 2}, B: {}} the
    // parameters are A, 1, 2 and B gets no clause.
    params.emplace_back(tenant);
    for (int64_t id : ids) params.emplace_back(id);
    parts.push_back("(p.tenant_id = ? AND p.job_id IN (" + scan_placeholders(ids.size()) + "))");
  }
  // When every tenant's list is empty the condition is the constant 0, so the scan finds nothing
  // instead of losing its job filter.
  return parts.empty() ? "0" : "(" + core::join(parts, " OR ") + ")";
}

}  // namespace

std::vector<Json> due_pool_rows(const DuePoolScan& scan) {
  storage::Params params{stored(scan.now)};
  std::string sql =
      "SELECT p.data_id, p.job_id, p.current_stage, p.tenant_id, p.candidate_name, "
      "c.name AS cand_name, i.boss_job_title "
      "FROM candidate_work_pool p "
      "LEFT JOIN candidates c ON c.data_id = p.data_id AND c.tenant_id = p.tenant_id "
      "LEFT JOIN jobs j ON j.id = p.job_id AND j.tenant_id = p.tenant_id "
      "LEFT JOIN interactions i ON i.data_id = p.data_id AND i.tenant_id = p.tenant_id "
      "WHERE p.next_action_at IS NOT NULL AND p.next_action_at <= ? "
      "AND (p.blocked_reason IS NULL OR p.blocked_reason = '') AND p.current_stage IN (";
  sql += scan_placeholders(scan.stages.size()) + ") AND ";
  for (const std::string& stage : scan.stages) params.emplace_back(stage);
  // Appends its own parameters, so it has to run after the stages are bound and before
  // not_run_since.
  sql += scan_jobs_sql(scan.jobs, params);
  sql += " AND (p.last_agent_run_at IS NULL OR p.last_agent_run_at < ?) ";
  params.emplace_back(stored(scan.not_run_since));
  // A pool row whose job is not found passes and is judged by the candidate's owner. A job that is
  // found but has a null is_active is dropped, since the comparison is then null.
  sql +=
      "AND (j.id IS NULL OR j.is_active != 0) AND COALESCE(j.owner_user_id, c.owner_user_id) IN (";
  sql += scan_placeholders(scan.owners.size()) + ") ORDER BY p.next_action_at ASC LIMIT ?";
  for (int64_t owner : scan.owners) params.emplace_back(owner);
  params.emplace_back(scan.limit);
  return storage::db().read([&](Connection& c) { return c.query(sql, params); });
}

std::set<std::string> inactive_only_job_titles() {
  auto rows = storage::db().read([](Connection& c) {
    // The subquery leaves out null titles because NOT IN over a list holding a null is never true:
    // one untitled active job would empty the whole result.
    return c.query(
        "SELECT DISTINCT TRIM(title) AS t FROM jobs WHERE is_active = 0 AND TRIM(title) != '' "
        "AND TRIM(title) NOT IN (SELECT TRIM(title) FROM jobs WHERE is_active != 0 "
        "AND title IS NOT NULL)");
  });
  std::set<std::string> titles;
  for (const Json& row : rows) titles.insert(as_text(row["t"]));
  return titles;
}

std::vector<Json> unanswered_message_rows(core::Timestamp cutoff, int64_t limit) {
  return storage::db().read([&](Connection& c) {
    // The cutoff applies only when the candidate has no pool row or neither run time is set;
    // otherwise older messages can still match. A candidate with several new messages appears once
    // for each.
    return c.query(
        "SELECT e.data_id, e.tenant_id FROM events e "
        "LEFT JOIN candidate_work_pool p ON p.data_id = e.data_id AND p.tenant_id = e.tenant_id "
        "WHERE e.event_type IN ('candidate_message', 'candidate.replied') "
        "AND e.created_at > COALESCE(p.agent_run_started_at, p.last_agent_run_at, ?) "
        "ORDER BY e.created_at DESC, e.id DESC LIMIT ?",
        {stored(cutoff), limit});
  });
}

std::vector<Json> overdue_scheduled_interview_rows(core::Timestamp cutoff_cn, int64_t limit) {
  return storage::db().read([&](Connection& c) {
    // With more overdue records than the limit, the longest overdue come first and the rest
    // surface only as those leave "scheduled".
    return c.query(
        "SELECT data_id, tenant_id FROM interview_record WHERE status = 'scheduled' "
        "AND scheduled_at IS NOT NULL AND scheduled_at < ? ORDER BY scheduled_at ASC LIMIT ?",
        {stored(cutoff_cn), limit});
  });
}

ScanCandidateRows scan_candidate_rows(std::string_view data_id) {
  const std::string key(data_id);
  // The two lookups are independent: either part may be empty while the other is filled. Neither
  // filters by tenant, so the tenant_id in each row tells whose it is.
  return storage::db().read([&](Connection& c) {
    ScanCandidateRows rows;
    auto cand = c.query(
        "SELECT tenant_id, name, job_id, owner_user_id FROM candidates WHERE data_id = ?", {key});
    if (!cand.empty()) rows.candidate = cand.front();
    auto pool = c.query(
        "SELECT tenant_id, job_id, candidate_name, last_agent_run_at, agent_run_started_at "
        "FROM candidate_work_pool WHERE data_id = ? ORDER BY id DESC LIMIT 1",
        {key});
    if (!pool.empty()) rows.pool = pool.front();
    return rows;
  });
}

}  // namespace korvana::domains::hr::repo
