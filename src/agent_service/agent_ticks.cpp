/*
 * Picks the candidates that are due in three periodic ticks and runs the agent on them one after
 * another. Each tick passes its gates, reads more rows than it needs, filters them down to one
 * batch and hands that to a shared loop, which starts each run through dispatch_coherent_agent_run
 * and counts the result by the status stored for that run. The inbound and no-show ticks share one
 * selection routine, while the routine tick filters mostly in its query. The sync variants turn
 * exceptions into an error result.
 */
#include "src/agent_service/agent_ticks.hpp"

#include <exception>
#include <map>
#include <set>
#include <vector>

#include "src/agent_service/agent_runner.hpp"
#include "src/agent_service/agent_switches.hpp"
#include "src/agent_service/run_registry.hpp"
#include "src/agent_service/trigger_hints.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/agent_scans.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/site_accounts.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/link/rpa_pause.hpp"

namespace korvana::agent_service {

namespace {

namespace tick_repo = domains::hr::repo;

std::shared_ptr<spdlog::logger> agent_ticks_log() {
  return core::logger("src.agent_service.agent_ticks");
}

namespace stage = domains::hr::stage;
// Only the routine tick uses this list; a candidate in another stage is not asked for by its scan.
constexpr std::string_view kTickScannableStages[] = {
    stage::kDiscovered,     stage::kGreeted,   stage::kResumeRequested,
    stage::kResumeReceived, stage::kProfiling, stage::kEvaluated};

// What one run needs to know about its candidate; job_id and owner may be empty, and an empty name
// is passed on as null.
struct TickCandidate {
  std::string data_id;
  std::optional<int64_t> job_id;
  std::string tenant;
  std::optional<int64_t> owner;
  std::string name;
};

// A skip reports ok as true with nothing dispatched, which sets it apart from the ok false that
// tick_guarded gives on an exception.
Json tick_skipped(const std::string& reason) {
  return Json{{"ok", true}, {"skipped", reason}, {"dispatched", 0}};
}

// Job owners, one read per job and tick.
class TickJobOwners {
 public:
  // Gives the job's owner, or nothing when there is no job id, no such job, no owner on it or a
  // failing read. Callers then fall back to the owner on the candidate row.
  std::optional<int64_t> owner(std::optional<int64_t> job_id, const std::string& tenant) {
    if (!job_id) return std::nullopt;
    auto it = cache_.find(*job_id);
    if (it != cache_.end()) return it->second;
    std::optional<int64_t> owner;
    try {
      if (auto job = tick_repo::get_job(*job_id, tenant)) {
        owner = tick_repo::as_int(job->value("owner_user_id", Json()));
      }
    } catch (const std::exception& e) {
      agent_ticks_log()->warn("[agent_orchestrator] 读岗位 owner 失败 job_id={} err={}", *job_id,
                              e.what());
    }
    // An empty answer is stored too, so a missing job or a failed read is not tried again, or
    // logged again, during this tick.
    cache_[*job_id] = owner;
    return owner;
  }

 private:
  std::map<int64_t, std::optional<int64_t>> cache_;
};

// Runs the candidates one after another and counts the outcomes.
std::pair<int, int> tick_dispatch_all(const std::vector<TickCandidate>& eligible,
                                      const std::string& trigger, bool inbound, const char* hint,
                                      int max_turns, const char* tag) {
  int dispatched = 0;
  int failed = 0;
  for (const TickCandidate& c : eligible) {
    try {
      DispatchResult r = dispatch_coherent_agent_run(trigger, c.data_id, c.job_id, c.tenant,
                                                     c.owner, c.name, inbound, hint, max_turns);
      // Running out of turns still counts as dispatched. Every other status counts as failed,
      // including "unknown" from a row that could not be read.
      if (r.status == "done" || r.status == "max_turns_reached") {
        ++dispatched;
      } else {
        ++failed;
      }
    } catch (const core::Cancelled& e) {
      // A run cancelled by hand stops that candidate only; the tick goes on.
      agent_ticks_log()->error("[{}] 候选人 {} 异常: {}", tag, c.data_id, e.what());
      ++failed;
    } catch (const std::exception& e) {
      agent_ticks_log()->error("[{}] 候选人 {} 异常: {}", tag, c.data_id, e.what());
      ++failed;
    }
  }
  return {dispatched, failed};
}

std::string tick_ids(const std::vector<TickCandidate>& eligible) {
  std::vector<std::string> ids;
  for (const auto& c : eligible) ids.push_back(c.data_id);
  return "[" + core::join(ids, ", ") + "]";
}

// A missing row and a missing key both give an empty result, so callers can chain fallbacks
// without testing the row first.
std::optional<int64_t> tick_int(const std::optional<Json>& row, const char* key) {
  return row ? tick_repo::as_int(row->value(key, Json())) : std::nullopt;
}
std::string tick_text(const std::optional<Json>& row, const char* key) {
  return row ? tick_repo::as_text(row->value(key, Json())) : "";
}

// The counter covers candidates with no known owner as well as those whose owner is not online.
struct TickSelection {
  std::vector<TickCandidate> eligible;
  int skipped_offline_owner = 0;
};

// Picks up to `batch_size` candidates from rows carrying `data_id` and
// `tenant_id`: each once, with a candidate row, not run at or after
// `not_run_since`, on an active job (inside `wl` when given) whose owner is online.
TickSelection tick_select_by_data_id(const std::vector<Json>& source, int batch_size,
                                     const std::string& not_run_since,
                                     const std::set<int64_t>& online, const TickWhitelist* wl) {
  std::map<int64_t, bool> active_cache;
  TickJobOwners owners;
  std::set<std::string> seen;
  TickSelection out;
  for (const Json& item : source) {
    // Callers pass several times batch_size rows because many are dropped below; the loop stops as
    // soon as the batch is full, so the order of the source decides who gets in.
    if (static_cast<int>(out.eligible.size()) >= batch_size) break;
    const std::string data_id = json_str(item, "data_id");
    // The id is marked as seen before the other checks, so a candidate rejected on its first row
    // is not looked at again on later ones, and several messages from one person lead to one run.
    if (data_id.empty() || !seen.insert(data_id).second) continue;
    const tick_repo::ScanCandidateRows rows = tick_repo::scan_candidate_rows(data_id);
    if (!rows.candidate) continue;
    // This compares text, so not_run_since must be in the stored format that to_stored_text
    // produces. An empty value means never run and passes. Equality counts as too recent: with a
    // limit of 12:00:00, a run at 12:00:00 is skipped and one at 11:59:59 is not.
    if (const std::string last = tick_text(rows.pool, "last_agent_run_at");
        !last.empty() && last >= not_run_since) {
      continue;
    }
    auto job_id = tick_int(rows.pool, "job_id");
    // The pool row's job wins over the candidate row's.
    if (!job_id) job_id = tick_int(rows.candidate, "job_id");
    std::string tenant = tick_text(rows.pool, "tenant_id");
    // The tenant comes from the pool row, then the source row, then "default". It must be settled
    // here because the whitelist, job and owner lookups below all depend on it.
    if (tenant.empty()) tenant = json_str(item, "tenant_id", "default");
    // A candidate without a job id never passes a whitelist.
    if (wl && !wl->allows(tenant, job_id)) continue;
    if (!tick_repo::is_job_active(job_id, tenant, &active_cache)) continue;
    auto owner = owners.owner(job_id, tenant);
    if (!owner) owner = tick_int(rows.candidate, "owner_user_id");
    // Checked last, so the offline count holds only candidates that passed all the other filters.
    if (!owner || !online.count(*owner)) {
      ++out.skipped_offline_owner;
      continue;
    }
    std::string name = tick_text(rows.candidate, "name");
    if (name.empty()) name = tick_text(rows.pool, "candidate_name");
    out.eligible.push_back({data_id, job_id, tenant, owner, name});
  }
  return out;
}

Json tick_dispatch_selection(const TickSelection& picked, const char* tag, const char* what,
                             const std::string& trigger, bool inbound, const char* hint,
                             int max_turns) {
  // With nobody to run, the result has no "failed" key; readers of the summary must allow for
  // that.
  if (picked.eligible.empty()) {
    return Json{{"ok", true},
                {"dispatched", 0},
                {"skipped_offline_owner", picked.skipped_offline_owner},
                {"total_eligible", 0}};
  }
  agent_ticks_log()->info("[{}] dispatch {} {} (skip {} offline-owner)", tag,
                          picked.eligible.size(), what, picked.skipped_offline_owner);
  auto [dispatched, failed] =
      tick_dispatch_all(picked.eligible, trigger, inbound, hint, max_turns, tag);
  return Json{{"ok", true},
              {"dispatched", dispatched},
              {"failed", failed},
              {"skipped_offline_owner", picked.skipped_offline_owner},
              {"total_eligible", picked.eligible.size()}};
}

// Runs one tick and turns a std::exception into an ok false result carrying its message, so a
// failing database read or a malformed setting does not reach the caller of the sync variants.
template <class F>
Json tick_guarded(const char* name, F&& tick) {
  try {
    return tick();
  } catch (const std::exception& e) {
    agent_ticks_log()->error("[{}] 顶层异常: {}", name, e.what());
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

}  // namespace

// Builds the request for one candidate, runs it to its end on the calling thread and reports the
// status found in the run's row. core::Cancelled passes through to the caller, in which case no
// result is returned.
DispatchResult dispatch_coherent_agent_run(const std::string& trigger, const std::string& data_id,
                                           std::optional<int64_t> job_id,
                                           const std::string& tenant_id,
                                           std::optional<int64_t> owner_user_id,
                                           const std::string& candidate_name,
                                           bool candidate_inbound, const char* trigger_hint,
                                           int max_turns) {
  CandidateRunRequest run;
  // The id is chosen here, not by the runner, because it is needed both to register the run for
  // cancelling and to find its row afterwards.
  run.agent_run_id = new_agent_run_id();
  run.candidate = {{"data_id", data_id},
                   {"name", candidate_name.empty() ? Json() : Json(candidate_name)},
                   {"job_id", job_id ? Json(*job_id) : Json()},
                   {"db_status", nullptr},
                   {"candidate_inbound", candidate_inbound}};
  run.target_jobs = Json::array();
  for (const auto& job : tick_repo::get_target_jobs_for_candidate(job_id, tenant_id)) {
    run.target_jobs.push_back({{"id", job.id}, {"title", job.title}, {"weights", job.weights}});
  }
  run.owner_user_id = owner_user_id;
  run.tenant_id = tenant_id;
  run.trigger = trigger;
  run.max_turns = max_turns;
  // A null hint must become an empty optional; building a std::string from a null pointer is
  // undefined.
  run.trigger_hint = trigger_hint ? std::optional<std::string>(trigger_hint) : std::nullopt;
  {
    // The registry entry and the request are given the same token, which is how a cancel by run id
    // can reach this run. The block limits the entry to the run itself: it ends when the run
    // returns or throws, before the status is read.
    core::CancelToken token;
    RunRegistry::Entry entry(run_registry(), run.agent_run_id, token);
    run.cancel = token;
    run_agent_for_candidate(run);
  }
  // "unknown" stays when the run left no row or the read below fails; a failed read is only
  // logged, since the run itself is already over.
  DispatchResult out{run.agent_run_id, "unknown"};
  try {
    if (auto status = tick_repo::agent_run_status(run.agent_run_id)) out.status = *status;
  } catch (const std::exception& e) {
    agent_ticks_log()->warn("[agent_orchestrator] 读 run 状态失败 agent_run={} err={}",
                            run.agent_run_id, e.what());
  }
  return out;
}

Json agent_routine_tick(int batch_size, int debounce_seconds) {
  if (!routine_enabled()) return tick_skipped("AGENT_ROUTINE_ENABLED=false");
  if (link::is_paused()) return tick_skipped("rpa_paused");
  if (!tick_repo::in_active_hours()) return tick_skipped("outside_active_hours");
  // A second read after the one inside routine_enabled; the rules may have changed in between, so
  // the list is tested for emptiness again.
  const TickWhitelist wl = routine_job_whitelist();
  if (wl.empty()) return tick_skipped("empty_whitelist");
  const std::set<int64_t> online = tick_repo::online_owner_ids();
  if (online.empty()) {
    Json r = tick_skipped("no_owner_online");
    r["total_eligible"] = 0;
    return r;
  }

  // One reading of the clock serves both the scan time and the debounce limit, so the two cannot
  // drift apart.
  const core::Timestamp now = core::now_utc();
  tick_repo::DuePoolScan scan;
  scan.now = now;
  scan.stages.assign(std::begin(kTickScannableStages), std::end(kTickScannableStages));
  // At most one of the two parts holds jobs, since the builder clears the environment list once a
  // tenant has a rule row.
  scan.jobs = {wl.by_tenant, wl.fallback};
  scan.not_run_since = now - std::chrono::seconds(debounce_seconds);
  scan.owners = online;
  // Spare rows make up for those dropped in the loop below: a batch of 5 asks for up to 15.
  scan.limit = 3 * batch_size;
  const std::vector<Json> rows = tick_repo::due_pool_rows(scan);
  const std::set<std::string> inactive_titles = tick_repo::inactive_only_job_titles();

  TickJobOwners owners;
  std::vector<TickCandidate> eligible;
  int skipped_offline_job = 0;
  for (const Json& row : rows) {
    if (static_cast<int>(eligible.size()) >= batch_size) break;
    const auto job_id = tick_repo::as_int(row["job_id"]);
    const std::string title(core::trim(tick_repo::as_text(row["boss_job_title"])));
    // A discovered row without a job id can only be judged by its title, so it is dropped when
    // that title is in the inactive set. Rows with a job id, a later stage or a blank title go
    // through.
    if (json_str(row, "current_stage") == "discovered" && !job_id && !title.empty() &&
        inactive_titles.count(title)) {
      ++skipped_offline_job;
      continue;
    }
    TickCandidate c;
    c.data_id = json_str(row, "data_id");
    c.job_id = job_id;
    c.tenant = json_str(row, "tenant_id", "default");
    c.owner = owners.owner(job_id, c.tenant);
    // The job's owner comes first, then the candidate's. The loop does not test for online owners
    // itself; that set was handed to the scan above.
    if (!c.owner) {
      auto cand = tick_repo::get_candidate(c.data_id, c.tenant);
      if (cand) c.owner = tick_repo::as_int(cand->value("owner_user_id", Json()));
    }
    // The "cand_name" column is preferred, with the pool's "candidate_name" as the fallback.
    c.name = json_str(row, "cand_name", json_str(row, "candidate_name"));
    eligible.push_back(std::move(c));
  }
  if (eligible.empty()) {
    return Json{{"ok", true}, {"dispatched", 0}, {"skipped", 0}, {"total_eligible", 0}};
  }
  agent_ticks_log()->info("[agent_routine_tick] dispatch {} candidates: {}", eligible.size(),
                          tick_ids(eligible));
  auto [dispatched, failed] = tick_dispatch_all(eligible, "scheduled", false, kTriggerHintScheduled,
                                                10, "agent_routine_tick");
  return Json{{"ok", true},
              {"dispatched", dispatched},
              {"failed", failed},
              {"total_eligible", eligible.size()},
              {"skipped_offline_job", skipped_offline_job}};
}

Json agent_inbound_tick(int lookback_seconds, int batch_size) {
  if (!inbound_enabled()) return tick_skipped("AGENT_INBOUND_ENABLED=false");
  if (link::is_paused()) return tick_skipped("rpa_paused");
  const TickWhitelist wl = inbound_job_whitelist();
  const core::Timestamp now = core::now_utc();
  // No early return on an empty set here: candidates that reach the owner check are then counted
  // as skipped for an offline owner.
  const std::set<int64_t> online = tick_repo::online_owner_ids();

  // A message counts when it is newer than the candidate's last run start
  // (whatever the look-back), or, for a candidate never run, than the cutoff.
  auto events = tick_repo::unanswered_message_rows(now - std::chrono::seconds(lookback_seconds),
                                                   10 * batch_size);

  // A candidate whose last run ended inside the claim's window waits for a
  // later tick instead of leaving a skipped run behind.
  const std::string claim_window =
      core::to_stored_text(now - std::chrono::seconds(agent_debounce_seconds()));
  const TickSelection picked =
      tick_select_by_data_id(events, batch_size, claim_window, online, wl.empty() ? nullptr : &wl);
  return tick_dispatch_selection(picked, "agent_inbound_tick", "candidates", "inbound", true,
                                 kTriggerHintInbound, 10);
}

// Follows up scheduled interviews whose time has passed by more than the grace period. It is gated
// by the inbound switch, having none of its own, and gives its runs 6 turns where the other ticks
// give 10.
Json no_show_check(int grace_minutes, int debounce_minutes, int batch_size) {
  if (!inbound_enabled()) return tick_skipped("AGENT_INBOUND_ENABLED=false");
  if (link::is_paused()) return tick_skipped("rpa_paused");
  // The limit on earlier runs is taken from the UTC clock, while the interview cutoff below uses
  // now_cn; the two must not be swapped. A grace of 30 minutes at 15:00 puts that cutoff at 14:30.
  const std::string threshold =
      core::to_stored_text(core::now_utc() - std::chrono::minutes(debounce_minutes));
  const std::set<int64_t> online = tick_repo::online_owner_ids();
  auto records = tick_repo::overdue_scheduled_interview_rows(
      core::now_cn() - std::chrono::minutes(grace_minutes), 3 * batch_size);

  // The null whitelist turns off the per-job filter for this selection; the job must still be
  // active and its owner online.
  const TickSelection picked =
      tick_select_by_data_id(records, batch_size, threshold, online, nullptr);
  return tick_dispatch_selection(picked, "no_show_check", "到点未到面试", "no_show_check", false,
                                 kTriggerHintNoShow, 6);
}

// The sync variants take no arguments and run their tick with its default limits.
Json agent_routine_tick_sync() {
  return tick_guarded("agent_routine_tick_sync", [] { return agent_routine_tick(); });
}
Json agent_inbound_tick_sync() {
  return tick_guarded("agent_inbound_tick_sync", [] { return agent_inbound_tick(); });
}
Json no_show_check_sync() {
  return tick_guarded("no_show_check_sync", [] { return no_show_check(); });
}

}  // namespace korvana::agent_service
