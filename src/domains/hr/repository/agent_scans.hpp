// The server agent's scans over every tenant: which candidates its routine,
// inbound and no-show ticks look at. Rows as the queries give them (stored
// forms), each with its own `tenant_id`.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

// The jobs a scan may pick from: a tenant's own list when it has one
// (an empty list: none of its jobs), else `fallback` when no tenant has one.
struct ScanJobs {
  std::map<std::string, std::set<int64_t>> by_tenant;
  std::set<int64_t> fallback;
};

struct DuePoolScan {
  core::Timestamp now{};
  std::vector<std::string> stages;  // current_stage one of these
  ScanJobs jobs;
  core::Timestamp not_run_since{};  // last run before this (or never)
  std::set<int64_t> owners;         // the job's owner, else the candidate's
  int64_t limit = 0;
};
// Pool rows due (next_action_at at or before now), not blocked, on a job
// the scan allows that is active or unknown, owned by one of `owners`,
// soonest due first: data_id, job_id, current_stage, tenant_id,
// candidate_name, cand_name (the candidate's name) and boss_job_title (the
// interaction's).
std::vector<Json> due_pool_rows(const DuePoolScan& scan);

// The trimmed titles of inactive jobs that no active job carries.
std::set<std::string> inactive_only_job_titles();

// Candidate messages ("candidate_message", "candidate.replied") newer than
// the candidate's last run start (its last run, or `cutoff` for a candidate
// never run), newest first, at most `limit`: data_id, tenant_id.
std::vector<Json> unanswered_message_rows(core::Timestamp cutoff, int64_t limit);

// Interview records still "scheduled" whose time (China wall clock) lies
// before `cutoff_cn`, earliest first, at most `limit`: data_id, tenant_id.
std::vector<Json> overdue_scheduled_interview_rows(core::Timestamp cutoff_cn, int64_t limit);

// The candidate row (tenant_id, name, job_id, owner_user_id) and the newest
// pool row (tenant_id, job_id, candidate_name, last_agent_run_at,
// agent_run_started_at) of a data id, in whichever tenant holds them.
struct ScanCandidateRows {
  std::optional<Json> candidate;
  std::optional<Json> pool;
};
ScanCandidateRows scan_candidate_rows(std::string_view data_id);

}  // namespace korvana::domains::hr::repo
