// The server agent's run rows (`agent_runs`): one row per run, written when
// it starts, ends, is cancelled or fails. Rows keyed by the run id text.
//
//   repo::insert_agent_run({{"id", run_id}, {"status", "running"}, ...});
//   repo::update_agent_run(run_id, {{"status", "done"}});
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {
struct SqlCondition;
}

namespace korvana::domains::hr::repo {

// Inserts a run row of the given columns.
void insert_agent_run(const Json& values);
// Writes the given columns on the run's row.
void update_agent_run(std::string_view run_id, const Json& values);
// A run still "running" becomes "cancelled", ended now, with `note` as its
// error text unless it already has one; only a run of `tenant_id` when
// that is given. True when this call changed it.
bool mark_agent_run_cancelled(std::string_view run_id, std::string_view note,
                              const std::optional<std::string>& tenant_id = std::nullopt);
// The run's status; nothing without a row.
std::optional<std::string> agent_run_status(std::string_view run_id);

// ---- Runs an HR user may see ----
//
// `visible` is a condition over the run's columns (`agent_runs.`) and its
// candidate's (`candidates.`, LEFT JOINed on data_id and tenant: null
// columns for a run without a candidate row). `turns_json` comes back
// decoded (a list; [] when it does not decode).

struct AgentRunFilter {
  std::optional<std::string> data_id{};
  std::optional<std::string> trigger{};
};
struct AgentRunPage {
  std::vector<Json> rows;  // the list columns, newest start first
  int64_t total = 0;       // every matching run
};
// id, trigger, data_id, job_id, candidate_name, job_title, status,
// final_response, total_duration_ms, started_at, ended_at, owner_user_id
// and turns_json of one page.
AgentRunPage list_visible_agent_runs(const AgentRunFilter& filter,
                                     const auth::SqlCondition& visible, int64_t limit,
                                     int64_t offset, std::string_view tenant_id = {});
// Every column of the run.
std::optional<Json> get_visible_agent_run(std::string_view run_id,
                                          const auth::SqlCondition& visible,
                                          std::string_view tenant_id = {});
// The ids of the "running" runs: the one run `run_id` when it is not
// empty, else every run of `data_id`.
std::vector<std::string> running_visible_agent_runs(std::string_view run_id,
                                                    std::string_view data_id,
                                                    const auth::SqlCondition& visible,
                                                    std::string_view tenant_id = {});

}  // namespace korvana::domains::hr::repo
