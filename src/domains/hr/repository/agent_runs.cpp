#include "src/domains/hr/repository/agent_runs.hpp"

#include "src/auth/rbac.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

void insert_agent_run(const Json& values) { storage::insert(agent_runs_table(), values); }

void update_agent_run(std::string_view run_id, const Json& values) {
  storage::update(agent_runs_table(), values, storage::Where().eq("id", std::string(run_id)));
}

bool mark_agent_run_cancelled(std::string_view run_id, std::string_view note,
                              const std::optional<std::string>& tenant_id) {
  std::string sql =
      "UPDATE agent_runs SET status = 'cancelled', ended_at = ?, error_message = CASE WHEN "
      "error_message IS NULL OR error_message = '' THEN ? ELSE error_message END "
      "WHERE id = ?";
  storage::Params params{now_stored(), std::string(note), std::string(run_id)};
  if (tenant_id) {
    sql += " AND tenant_id = ?";
    params.emplace_back(*tenant_id);
  }
  sql += " AND status = 'running'";
  return storage::db().transaction([&](storage::Connection& c) { return c.exec(sql, params); }) > 0;
}

std::optional<std::string> agent_run_status(std::string_view run_id) {
  auto row = storage::select_one(agent_runs_table(), storage::Where().eq("id", std::string(run_id)),
                                 storage::SelectOptions{{"status"}, "", -1, 0});
  if (!row) return std::nullopt;
  return json_str(*row, "status", "unknown");
}

namespace {

constexpr const char* kVisibleRunsFrom =
    " FROM agent_runs LEFT JOIN candidates ON candidates.data_id = agent_runs.data_id "
    "AND candidates.tenant_id = agent_runs.tenant_id WHERE agent_runs.tenant_id = ?";

Json agent_run_turns_decoded(Json row) {
  if (row.contains("turns_json")) row["turns_json"] = storage::parse_json_list(row["turns_json"]);
  return row;
}

}  // namespace

AgentRunPage list_visible_agent_runs(const AgentRunFilter& filter,
                                     const auth::SqlCondition& visible, int64_t limit,
                                     int64_t offset, std::string_view tenant_id) {
  storage::Params params{tid(tenant_id)};
  std::string where;
  if (filter.data_id) {
    where += " AND agent_runs.data_id = ?";
    params.emplace_back(*filter.data_id);
  }
  if (filter.trigger) {
    where += " AND agent_runs.trigger = ?";
    params.emplace_back(*filter.trigger);
  }
  where += " AND " + visible.sql;
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  return storage::db().read([&](storage::Connection& c) {
    storage::Params page = params;
    page.emplace_back(limit);
    page.emplace_back(offset);
    AgentRunPage out;
    for (Json& row : c.query(
             std::string(
                 "SELECT agent_runs.id, agent_runs.trigger, agent_runs.data_id, agent_runs.job_id, "
                 "agent_runs.candidate_name, agent_runs.job_title, agent_runs.status, "
                 "agent_runs.final_response, agent_runs.total_duration_ms, agent_runs.started_at, "
                 "agent_runs.ended_at, agent_runs.owner_user_id, agent_runs.turns_json") +
                 kVisibleRunsFrom + where + " ORDER BY agent_runs.started_at DESC LIMIT ? OFFSET ?",
             page)) {
      out.rows.push_back(agent_run_turns_decoded(std::move(row)));
    }
    auto count = c.query_value(std::string("SELECT COUNT(*)") + kVisibleRunsFrom + where, params);
    out.total = count ? as_int(*count).value_or(0) : 0;
    return out;
  });
}

std::optional<Json> get_visible_agent_run(std::string_view run_id,
                                          const auth::SqlCondition& visible,
                                          std::string_view tenant_id) {
  storage::Params params{tid(tenant_id), std::string(run_id)};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  auto rows = storage::db().read([&](storage::Connection& c) {
    return c.query(std::string("SELECT agent_runs.*") + kVisibleRunsFrom +
                       " AND agent_runs.id = ? AND " + visible.sql,
                   params);
  });
  if (rows.empty()) return std::nullopt;
  return agent_run_turns_decoded(std::move(rows.front()));
}

std::vector<std::string> running_visible_agent_runs(std::string_view run_id,
                                                    std::string_view data_id,
                                                    const auth::SqlCondition& visible,
                                                    std::string_view tenant_id) {
  storage::Params params{tid(tenant_id), std::string(run_id.empty() ? data_id : run_id)};
  params.insert(params.end(), visible.params.begin(), visible.params.end());
  auto rows = storage::db().read([&](storage::Connection& c) {
    return c.query(std::string("SELECT agent_runs.id") + kVisibleRunsFrom +
                       (run_id.empty() ? " AND agent_runs.data_id = ?" : " AND agent_runs.id = ?") +
                       " AND agent_runs.status = 'running' AND " + visible.sql,
                   params);
  });
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(json_str(row, "id"));
  return out;
}

}  // namespace korvana::domains::hr::repo
