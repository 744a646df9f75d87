/*
 * Reads and writes candidate pool rows, found by tenant and data_id. The single-row calls share
 * one filter, so they neither read nor change a row of another tenant, and the tenant argument
 * goes through tid first. The list read builds its own SQL because it joins the candidates to
 * apply the viewer's condition.
 */
#include "src/domains/hr/repository/work_pool.hpp"

#include "src/auth/rbac.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

namespace {

storage::Where pool_row_of(std::string_view data_id, const std::string& tenant) {
  return storage::Where().eq("tenant_id", tenant).eq("data_id", std::string(data_id));
}

}  // namespace

std::optional<Json> get_pool_row(std::string_view data_id, std::string_view tenant_id) {
  return storage::select_one(candidate_work_pool_table(), pool_row_of(data_id, tid(tenant_id)));
}

bool add_discovered_to_pool(std::string_view data_id, std::optional<int64_t> job_id,
                            const Json& candidate_name, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  return storage::db().transaction([&](storage::Connection& c) {
    const auto& pool = candidate_work_pool_table();
    // Check and insert share one connection and transaction. A row already there is left
    // untouched, so its stage and times are kept.
    if (storage::count(c, pool, pool_row_of(data_id, tenant))) return false;
    const std::string now = now_stored();
    storage::insert(c, pool,
                    {{"tenant_id", tenant},
                     {"data_id", std::string(data_id)},
                     {"job_id", job_id ? Json(*job_id) : Json()},
                     {"candidate_name", candidate_name},
                     {"current_stage", "discovered"},
                     {"discovered_at", now},
                     {"enqueued_at", now},
                     {"created_at", now},
                     {"updated_at", now}});
    return true;
  });
}

std::vector<Json> visible_pool_rows(const std::vector<int64_t>& job_ids,
                                    const auth::SqlCondition& visible, std::string_view tenant_id) {
  if (job_ids.empty()) return {};
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](storage::Connection& c) {
    // One placeholder per id: three jobs give "?, ?, ?". Values must be bound in the order their
    // marks stand in the SQL: tenant, job ids, then the condition's own parameters.
    std::string marks;
    storage::Params params{tenant};
    for (int64_t id : job_ids) {
      marks += marks.empty() ? "?" : ", ?";
      params.emplace_back(id);
    }
    for (const Json& p : visible.params) params.push_back(p);
    // The parentheses keep an OR inside the condition from reaching past the tenant and job
    // filters. The condition stands in WHERE, not in the join, so a failing candidate drops the
    // pool row instead of only leaving its joined column null.
    return c.query(
        "SELECT candidate_work_pool.*, candidates.via_active_sourcing AS cand_via_active_sourcing "
        "FROM candidate_work_pool LEFT JOIN candidates ON candidates.data_id = "
        "candidate_work_pool.data_id AND candidates.tenant_id = candidate_work_pool.tenant_id "
        "WHERE candidate_work_pool.tenant_id = ? AND candidate_work_pool.job_id IN (" +
            marks + ") AND (" + (visible.sql.empty() ? std::string("1=1") : visible.sql) + ")",
        params);
  });
}

bool update_pool_row(std::string_view data_id, const Json& fields, std::string_view tenant_id) {
  return storage::update(candidate_work_pool_table(), fields,
                         pool_row_of(data_id, tid(tenant_id))) > 0;
}

}  // namespace korvana::domains::hr::repo
