/*
 * Runs the LLM agent, either with a ready prompt or for one candidate, and records how the run
 * went. For a candidate, run_agent_for_candidate takes the work-pool claim, gathers database
 * context, waits for one of the owner's slots, scans the scene, builds the prompts and stores the
 * started row. It then hands over to run_agent_with_prompt, which drives AgentRunner and stores
 * the outcome. The collaborators are process-wide state behind a mutex, and a run works on its own
 * copy of them. Numeric settings are read from the environment when needed, so
 * check_agent_settings can try them beforehand.
 */
#include "src/agent_service/agent_runner.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "src/agent_runtime/runner.hpp"
#include "src/agent_service/batch_queue.hpp"
#include "src/agent_service/candidate_context.hpp"
#include "src/agent_service/candidate_prompt.hpp"
#include "src/agent_service/run_records.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/context/tenant.hpp"
#include "src/core/concurrency.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/agent_run_claim.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/work_pool.hpp"

namespace korvana::agent_service {

namespace {

namespace hr_repo = domains::hr::repo;

std::shared_ptr<spdlog::logger> agent_runner_log() {
  return core::logger("src.agent_service.agent_runner");
}

// Applied by run_agent_for_candidate only; a direct caller of run_agent_with_prompt is not bound
// by this list.
constexpr const char* kAgentRunnerDeniedTools[] = {"schedule.escalate_to_hr",
                                                   "interview.propose_dimension_update"};

// A whole number from the environment, `def` when unset or blank.
int agent_runner_int_setting(const char* key, int def) {
  auto raw = env::get(key);
  if (!raw || core::trim(*raw).empty()) return def;
  auto v = core::parse_int(*raw);
  // The range is checked before the cast to int: 3000000000 is refused with the same error as
  // "abc" instead of being narrowed to another number.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    throw std::invalid_argument(std::string(key) + " must be a whole number, got '" + *raw + "'");
  }
  return static_cast<int>(*v);
}

std::mutex& agent_runner_collab_mu() {
  static std::mutex mu;
  return mu;
}
// Returns the shared object itself, so the caller must hold agent_runner_collab_mu() while using
// it.
AgentRunCollaborators& agent_runner_collab() {
  static AgentRunCollaborators c;
  return c;
}
// Copies under the lock, so a run keeps the collaborators it started with even if a
// ScopedAgentRunCollaborators swaps them meanwhile.
AgentRunCollaborators agent_runner_collab_snapshot() {
  std::lock_guard<std::mutex> lock(agent_runner_collab_mu());
  return agent_runner_collab();
}

// Releases a granted claim when the run ends, whatever ends it.
class AgentRunClaimRelease {
 public:
  AgentRunClaimRelease(bool claimed, std::string data_id, std::string tenant)
      : claimed_(claimed), data_id_(std::move(data_id)), tenant_(std::move(tenant)) {}
  ~AgentRunClaimRelease() {
    if (!claimed_) return;
    // An exception leaving a destructor would terminate the process, so a failed release is only
    // logged.
    try {
      hr_repo::release_agent_run(data_id_, tenant_);
    } catch (const std::exception& e) {
      agent_runner_log()->warn("[agent_runner] release_agent_run 失败(靠 stale 兜底): {}",
                               e.what());
    }
  }
  // A copy would release the same claim a second time.
  AgentRunClaimRelease(const AgentRunClaimRelease&) = delete;
  AgentRunClaimRelease& operator=(const AgentRunClaimRelease&) = delete;

 private:
  bool claimed_;
  std::string data_id_;
  std::string tenant_;
};

// The result for a run that broke outside the loop's own endings: no turns and zero totals, with
// the request's id and trigger so that the caller can still match it.
agent_runtime::AgentResult agent_runner_failed_result(const PromptRunRequest& request,
                                                      const std::string& error) {
  agent_runtime::AgentResult r;
  r.agent_run_id = request.agent_run_id;
  r.trigger = request.trigger;
  r.status = agent_runtime::RunStatus::kFailed;
  r.error = error;
  return r;
}

Json agent_runner_opt(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(); }

// The six interaction fields the prompt shows, times as ISO text.
Json agent_runner_interaction_fields(const Json& row) {
  // A column missing from the row is read as null, so the six keys are there even for a sparse
  // row.
  return Json{
      {"greeted_at", hr_repo::iso_or_null(row.value("greeted_at", Json()))},
      {"resume_requested_at", hr_repo::iso_or_null(row.value("resume_requested_at", Json()))},
      {"resume_received_at", hr_repo::iso_or_null(row.value("resume_received_at", Json()))},
      {"resume_pdf_path", row.value("resume_pdf_path", Json())},
      {"ai_score", row.value("ai_score", Json())},
      {"ai_recommendation", row.value("ai_recommendation", Json())}};
}

struct AgentRunnerPoolView {
  Json stage;  // current_stage or null
};

// Fills the item from the pool, interaction and candidate rows; a failure
// keeps what was read so far.
AgentRunnerPoolView agent_runner_read_context(Json& item, const std::string& data_id,
                                              const std::string& tenant) {
  AgentRunnerPoolView view;
  // Without a data_id nothing is read, and the item does not get an interaction_fields key; a
  // candidate without an interaction row gets an empty object instead.
  if (data_id.empty()) return view;
  // One try covers the three reads in order. If the interaction read throws, the stage and
  // pool_next_action stay, but the candidate row is not read and via_active_sourcing is left as it
  // came.
  try {
    if (auto pool = hr_repo::get_pool_row(data_id, tenant)) {
      view.stage = pool->value("current_stage", Json());
      const std::string next = json_str(*pool, "next_action");
      if (!next.empty()) item["pool_next_action"] = next;
    }
    if (auto interaction = hr_repo::get_interaction(data_id, tenant)) {
      const std::string status = json_str(*interaction, "status");
      if (!status.empty()) item["db_status"] = status;
      item["interaction_fields"] = agent_runner_interaction_fields(*interaction);
    } else {
      item["interaction_fields"] = Json::object();
    }
    if (auto candidate = hr_repo::get_candidate(data_id, tenant)) {
      item["via_active_sourcing"] = json_bool(*candidate, "via_active_sourcing");
    }
  } catch (const std::exception& e) {
    agent_runner_log()->warn("[agent_runner] query Pool/Interaction 失败 (装配 fallback): {}",
                             e.what());
  }
  return view;
}

}  // namespace

// Decides which runs need a claim. The match is exact, so a new automatic trigger must be added
// here or its runs will skip the debounce.
bool is_auto_trigger(std::string_view trigger) {
  return trigger == "inbound" || trigger == "scheduled" || trigger == "no_show_check" ||
         trigger == "boss_poll_remote";
}

int agent_debounce_seconds() { return agent_runner_int_setting("AGENT_DEBOUNCE_SECONDS", 30); }

int agent_spawn_concurrency_per_owner() {
  // At least one slot: 0 or -3 in the environment becomes 1, since with no slots a run could not
  // start.
  return std::max(1, agent_runner_int_setting("AGENT_SPAWN_CONCURRENCY_PER_OWNER", 2));
}

int agent_max_tool_calls_per_turn() {
  // The floor matters because 0 means "no cap" in RunnerSettings: a configured 0 gives a cap of 1,
  // not an unlimited turn.
  return std::max(1, agent_runner_int_setting("AGENT_MAX_TOOL_CALLS_PER_TURN", 16));
}

int agent_max_prompt_chars() {
  // As with the tool cap, a configured 0 becomes a budget of 1 character and does not switch the
  // budget off.
  return std::max(1, agent_runner_int_setting("AGENT_MAX_PROMPT_CHARS", 400000));
}

std::optional<std::string> check_agent_settings() {
  // The getters are called only for their exceptions and the values are dropped. The first bad
  // setting ends the check, so a second one shows up only after the first is corrected.
  try {
    agent_debounce_seconds();
    agent_spawn_concurrency_per_owner();
    agent_max_tool_calls_per_turn();
    agent_max_prompt_chars();
    agent_batch_queue_per_company();
  } catch (const std::invalid_argument& e) {
    return std::string("[agent_runner] 配置无效，拒绝启动: ") + e.what();
  }
  return std::nullopt;
}

// Gives the owner's semaphore, made on first use. Entries are never erased and the semaphores sit
// behind unique_ptr, so the reference stays valid after the lock is released and while other
// owners are added.
core::LoopAgnosticSemaphore& owner_spawn_sem(int64_t owner_key) {
  static std::mutex mu;
  static std::map<int64_t, std::unique_ptr<core::LoopAgnosticSemaphore>> sems;
  std::lock_guard<std::mutex> lock(mu);
  auto it = sems.find(owner_key);
  if (it != sems.end()) return *it->second;
  // The slot count is fixed here for the life of the process; a later change of the setting
  // reaches only owners not yet in the map. If the setting is invalid this throws before anything
  // is inserted, and the next call tries again.
  auto sem = std::make_unique<core::LoopAgnosticSemaphore>(agent_spawn_concurrency_per_owner(),
                                                           "owner=" + std::to_string(owner_key));
  return *sems.emplace(owner_key, std::move(sem)).first->second;
}

std::string new_agent_run_id() { return agent::ToolContext::new_correlation_id(); }

ScopedAgentRunCollaborators::ScopedAgentRunCollaborators(AgentRunCollaborators c) {
  // Saving the old set and installing the new one under one lock keeps another thread from
  // changing it in between.
  std::lock_guard<std::mutex> lock(agent_runner_collab_mu());
  previous_ = agent_runner_collab();
  agent_runner_collab() = std::move(c);
}

// Puts back what this scope found, so nested scopes must end in reverse order.
ScopedAgentRunCollaborators::~ScopedAgentRunCollaborators() {
  std::lock_guard<std::mutex> lock(agent_runner_collab_mu());
  agent_runner_collab() = std::move(previous_);
}

// Runs the loop once and stores its outcome under agent_run_id. It does not write the started row;
// run_agent_for_candidate does that before calling. Failures derived from std::exception come back
// as a result with status failed, while a cancellation is stored and then rethrown, so callers
// must be ready for core::Cancelled.
agent_runtime::AgentResult run_agent_with_prompt(const PromptRunRequest& request) {
  std::optional<context::TenantScope> scope;
  // Without a tenant in the request, the tenant scope already in force stays.
  if (request.tenant_id) scope.emplace(*request.tenant_id);
  const AgentRunCollaborators collab = agent_runner_collab_snapshot();
  // What the run reads of candidates is kept for as long as it goes on,
  // and dropped however it ends.
  const domains::hr::agent_tools::RunReadScope reads(
      request.ctx.tenant_id ? *request.ctx.tenant_id : request.tenant_id.value_or(""),
      request.agent_run_id);

  agent::PermissionPolicy policy;
  policy.always_allow_destructive = true;
  // A given policy replaces the default as a whole, so its own always_allow_destructive counts,
  // not the true set above.
  if (request.permission_policy) policy = *request.permission_policy;
  Json kwargs = {{"tool_choice", "auto"},
                 {"temperature", 0.3},
                 {"max_tokens", 1500},
                 {"enable_thinking", false}};
  // Overrides go key by key: {"max_tokens": 3000} changes that value and leaves temperature at
  // 0.3. A nested value is replaced, not merged, and anything other than an object is ignored.
  if (request.llm_kwargs.is_object()) {
    for (const auto& [key, value] : request.llm_kwargs.items()) kwargs[key] = value;
  }

  agent_runtime::LLMCall call;
  // Making the call has its own try, so a client that cannot be built ends as a stored failed run
  // before any turn.
  try {
    call = collab.make_llm_call ? collab.make_llm_call(request.cancel)
                                : agent_runtime::chat_with_tools_call(request.cancel);
  } catch (const std::exception& e) {
    const std::string error = error_text(e);
    agent_runner_log()->error("[agent_runner] LLM client 不可用 agent_run={} err={}",
                              request.agent_run_id, error);
    persist_failed(request.agent_run_id, error);
    return agent_runner_failed_result(request, error);
  }

  // The handlers below go from narrow to wide. RunCancelled is a core::Cancelled, so if the wider
  // one came first the partial trace would be lost.
  try {
    agent_runtime::RunnerSettings settings;
    // A null registry here means the process-wide one.
    settings.registry = collab.tools;
    settings.permission_policy = policy;
    settings.max_turns = request.max_turns;
    // This and the prompt budget can throw on a bad setting; inside the try, that becomes a stored
    // failed run.
    settings.max_tool_calls_per_turn = agent_max_tool_calls_per_turn();
    settings.max_prompt_chars = agent_max_prompt_chars();
    settings.llm_kwargs = kwargs;
    settings.cancel = request.cancel;
    agent_runtime::RunRequest run;
    run.trigger = request.trigger;
    run.ctx = request.ctx;
    // The request's id replaces whatever the context carried, so that tools see the id under which
    // the outcome is stored.
    run.ctx.agent_run_id = request.agent_run_id;
    run.system_prompt = request.system_prompt;
    run.user_query = request.user_query;
    run.tools_filter = request.tools_filter;
    agent_runtime::AgentResult result = agent_runtime::AgentRunner(call, settings).run(run);
    if (request.cancel.cancelled()) {
      // Cancelled during the last model call: the run is cancelled, not done.
      persist_cancelled(request.agent_run_id, &result);
      throw core::Cancelled("agent run cancelled");
    }
    // Reached for every ending the loop returns, not just "done": llm_error, max_turns_reached and
    // a passed prompt budget come through here too, told apart by result.status.
    persist_done(request.agent_run_id, result);
    agent_runner_log()->info(
        "[agent_runner] run done agent_run={} trigger={} status={} turns={} dur={}ms",
        request.agent_run_id, request.trigger, agent_runtime::status_value(result.status),
        result.turns.size(), result.total_duration_ms);
    return result;
  } catch (const agent_runtime::RunCancelled& e) {
    // The cancel keeps what the run did so far: the turns, with every call
    // that ran.
    persist_cancelled(request.agent_run_id, &e.partial());
    agent_runner_log()->info("[agent_runner] run cancelled agent_run={} turns={}",
                             request.agent_run_id, e.partial().turns.size());
    throw;
  } catch (const core::Cancelled&) {
    persist_cancelled(request.agent_run_id);
    agent_runner_log()->info("[agent_runner] run cancelled agent_run={}", request.agent_run_id);
    throw;
  } catch (const std::exception& e) {
    const std::string error = error_text(e);
    agent_runner_log()->error("[agent_runner] run failed agent_run={} err={}", request.agent_run_id,
                              error);
    persist_failed(request.agent_run_id, error);
    return agent_runner_failed_result(request, error);
  }
}

// Returns nothing: the outcome is found in the stored row. A run may end before the loop on an
// invalid setting, a refused claim or a started row that could not be written.
void run_agent_for_candidate(const CandidateRunRequest& request) {
  // An empty correlation id counts as missing and gets a new one.
  const std::string correlation = request.correlation_id && !request.correlation_id->empty()
                                      ? *request.correlation_id
                                      : agent::ToolContext::new_correlation_id();
  const std::string& tenant = request.tenant_id;
  context::TenantScope scope(tenant);
  const AgentRunCollaborators collab = agent_runner_collab_snapshot();

  // Works on a copy, because the steps below add keys to the item for the prompt builders.
  Json item = request.candidate.is_object() ? request.candidate : Json::object();
  const std::string data_id = json_str(item, "data_id");
  const std::string name = json_str(item, "name").empty() ? "?" : json_str(item, "name");
  const std::optional<int64_t> job_id = hr_repo::as_int(item.value("job_id", Json()));

  // Filled before the claim, since a debounced run is stored from this row as well.
  RunRow row;
  row.id = request.agent_run_id;
  row.trigger = request.trigger;
  if (!data_id.empty()) row.data_id = data_id;
  row.job_id = job_id;
  row.candidate_name = name;
  row.correlation_id = correlation;
  row.owner_user_id = request.owner_user_id;
  row.tenant_id = tenant;

  // 1. The work-pool claim (automatic triggers only).
  bool claimed = false;
  if (is_auto_trigger(request.trigger) && !data_id.empty()) {
    int window = 0;
    try {
      window = agent_debounce_seconds();
    } catch (const std::invalid_argument& e) {
      agent_runner_log()->error("[agent_runner] run 未启动 agent_run={}: {}", row.id, e.what());
      // No row has been stored at this point, so the log line is the only trace of the run.
      return;
    }
    // Starts as true so that only a clear refusal stops the run; when the claim call throws, the
    // run goes ahead.
    bool granted = true;
    try {
      granted = hr_repo::claim_agent_run(data_id, tenant, window);
    } catch (const std::exception& e) {
      agent_runner_log()->warn("[agent_runner] claim_agent_run 异常(放行): {}", e.what());
    }
    if (!granted) {
      agent_runner_log()->info(
          "[agent_runner] skip agent_run={} data_id={} trigger={}: {}s 内已有 run 占用", row.id,
          data_id, request.trigger, window);
      persist_skipped_debounce(row, window);
      // Returns before claim_release exists, because the claim belongs to the other run and must
      // not be released from here.
      return;
    }
    claimed = true;
  }
  // Its place among the locals sets the order at the end: the owner's slot, declared later, is
  // given back first, then the claim, while the tenant scope is still in force.
  AgentRunClaimRelease claim_release(claimed, data_id, tenant);

  // 2. What the database knows of the candidate.
  const AgentRunnerPoolView pool = agent_runner_read_context(item, data_id, tenant);
  std::pair<std::string, std::string> mode{"quick", "default"};
  try {
    mode = resolve_invite_mode(data_id, job_id, request.owner_user_id, tenant);
  } catch (const std::exception& e) {
    agent_runner_log()->warn("[agent_runner] 邀约 mode 解析失败，按 quick/default: {}", e.what());
  }
  // Both keys are set in every case; if the lookup threw, they hold quick and default.
  item["invite_mode"] = mode.first;
  item["invite_mode_source"] = mode.second;
  const Json invite = resolve_invite_state(data_id, tenant, core::now_cn());
  item["invite_session_fields"] = invite;

  // 3. The tools' context.
  Json extras = {{"data_id", data_id.empty() ? Json() : Json(data_id)},
                 {"job_id", agent_runner_opt(job_id)},
                 {"target_jobs", request.target_jobs},
                 {"scope_label", "remote-process-candidates"},
                 {"pool_stage", pool.stage},
                 {"db_status", item.value("db_status", Json())}};
  const bool has_session = invite.contains("auto_invite_session_id");
  const bool has_record = invite.contains("interview_record_id");
  if (has_session) extras["auto_invite_session_id"] = invite["auto_invite_session_id"];
  if (has_record) extras["interview_record_id"] = invite["interview_record_id"];
  // Either id is enough for the confirmation fields. With just an interview_record_id, the extras
  // get that id and both invite_ fields, null where the invite state has no such key.
  if (has_session || has_record) {
    extras["invite_confirmed_time"] = invite.value("confirmed_time", Json());
    extras["invite_is_confirmed_expired"] = invite.value("is_confirmed_expired", Json());
  }
  // Without an account owner the key is absent, not null.
  if (request.boss_account_owner_user_id) {
    extras["boss_account_owner_user_id"] = *request.boss_account_owner_user_id;
  }
  agent::ToolContext ctx;
  ctx.correlation_id = correlation;
  ctx.agent_run_id = request.agent_run_id;
  ctx.tenant_id = tenant;
  ctx.owner_user_id = request.owner_user_id;

  // 4. One of the owner's run slots, held until the row holds the outcome.
  const int64_t owner_key =
      request.boss_account_owner_user_id.value_or(request.owner_user_id.value_or(0));
  // The slot key is the account owner, else the run's owner, else 0. With account owner 7 and run
  // owner 3 the run counts against 7; runs with neither share the slots of key 0.
  core::LoopAgnosticSemaphore* sem = nullptr;
  try {
    sem = &owner_spawn_sem(owner_key);
  } catch (const std::invalid_argument& e) {
    agent_runner_log()->error("[agent_runner] run 未启动 agent_run={}: {}", row.id, e.what());
    return;
  }
  // Taken before the scan, so the scene is read when the run can really start and not before a
  // long wait. The claim stays held during the wait.
  core::LoopAgnosticSemaphore::Guard slot(*sem, request.cancel);

  // 5. The scene.
  Json scene;
  std::optional<std::string> degrade_reason;
  try {
    scene = dispatch_pre_assembly_scan(data_id, tenant);
    // A degraded scan does not stop the run: its reason goes into the row, and none of the four
    // scene fields reaches the tools.
    if (json_bool(scene, "scan_degraded")) {
      const std::string reason = json_str(scene, "degrade_reason");
      degrade_reason = reason.empty() ? "pre_assembly_scan_failed" : reason;
    } else {
      for (const char* key : {"boss_scene_interview_state", "has_pending_encrypted",
                              "encrypted_card_handled", "scene_has_resume"}) {
        // A field the scan did not report stays out of the extras.
        if (scene.contains(key)) extras[key] = scene[key];
      }
    }
  } catch (const std::exception& e) {
    agent_runner_log()->warn("[agent_runner] pre-assembly scan 失败 data_id={} err={}", data_id,
                             e.what());
    degrade_reason = "pre_assembly_scan_failed";
    // Gives the prompt builder the same shape as a scan that reported itself degraded.
    scene = Json{{"scan_degraded", true}, {"degrade_reason", "pre_assembly_scan_failed"}};
  }
  // Set only now, because the scan may have added keys.
  ctx.extras = extras;

  // 6. Prompts and the started row.
  row.system_prompt =
      build_candidate_system_prompt(item, request.target_jobs, tenant, scene, collab.skills);
  row.user_query =
      build_candidate_user_query(item, request.target_jobs, request.trigger_hint, tenant);
  if (request.target_jobs.is_array() && !request.target_jobs.empty()) {
    const std::string title = json_str(request.target_jobs[0], "title");
    // The title comes from the first target job. If it is missing or null, job_title stays unset
    // instead of becoming an empty text.
    if (request.target_jobs[0].is_object() && request.target_jobs[0].contains("title") &&
        !request.target_jobs[0]["title"].is_null()) {
      row.job_title = title;
    }
  }
  row.degrade_reason = degrade_reason;
  if (!persist_started(row)) {
    // Nothing would list the run: it does not act. A row queued for it
    // (a client's batch) ends failed.
    persist_failed(row.id, "started row not written");
    return;
  }

  // 7. The loop. No run of this entry may hand the candidate to a human or
  // propose interview-dimension changes.
  agent::PermissionPolicy policy;
  policy.always_allow_destructive = request.allow_destructive;
  // Added whatever allow_destructive says.
  for (const char* denied : kAgentRunnerDeniedTools) policy.always_deny.emplace_back(denied);
  PromptRunRequest run;
  run.agent_run_id = request.agent_run_id;
  run.ctx = std::move(ctx);
  run.trigger = request.trigger;
  // The prompts are copied from the row, so the stored text is the text the model gets.
  run.system_prompt = row.system_prompt;
  run.user_query = row.user_query;
  run.permission_policy = std::move(policy);
  run.max_turns = request.max_turns;
  run.tenant_id = tenant;
  run.cancel = request.cancel;
  // The returned result can be dropped because the outcome is already stored. No tools_filter or
  // llm_kwargs were set, so every tool is exported and the default model options apply. A
  // cancellation passes through, and the destructors still free the slot and the claim.
  run_agent_with_prompt(run);
}

}  // namespace korvana::agent_service
