/*
 * Hands recruiting decisions to a tool-using agent guided by skills, for one candidate or for one
 * invite session. Environment switches decide whether a job takes this route and whether the agent
 * really runs. Each entry point obtains its services, gathers state, assembles a system prompt,
 * runs the agent with a turn limit and reports the outcome as JSON. Standard exceptions from
 * service set-up or the run are logged and returned as "fallback_to_legacy", so the caller must
 * inspect the result instead of waiting for a throw. The replaceable service factory is the only
 * mutable state held here, and a mutex guards it.
 */
#include "src/domains/hr/pipeline/skill_mode.hpp"

#include <mutex>
#include <stdexcept>
#include <vector>

#include "src/agent_context/cold_memory.hpp"
#include "src/agent_context/llm_middleware.hpp"
#include "src/agent_context/prompt_assembly.hpp"
#include "src/agent_runtime/runner.hpp"
#include "src/ai/capability_router.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/memory/store.hpp"
#include "src/skills/registry.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

// Names the model to the call middleware in both entry points and to the compaction callback,
// where it also serves as the cheap model. Changing it affects all of these.
constexpr const char* kSkillModeModel = "deepseek/deepseek-v4";

auto skill_mode_log() { return core::logger("src.domains.hr.pipeline.skill_mode"); }

std::mutex g_skill_mode_mu;
std::function<SkillModeServices()> g_skill_mode_factory;

// Case and surrounding spaces do not matter: " Yes " is on. An unset variable or any other word,
// "on" included, is off.
bool skill_mode_switch(std::string_view key) {
  std::string v = core::lower(core::trim(env::get_or(key, "")));
  return v == "true" || v == "1" || v == "yes";
}

bool skill_mode_dry_run() { return skill_mode_switch("AGENT_SKILL_MODE_DRY_RUN"); }

// Copies the factory under the lock but calls it after releasing it, so a slow factory blocks
// nobody and one that sets the factory again cannot deadlock. Only skills and llm_call get
// defaults; tools goes on to the runner as the factory left it.
SkillModeServices skill_mode_services() {
  std::function<SkillModeServices()> factory;
  {
    std::lock_guard lock(g_skill_mode_mu);
    factory = g_skill_mode_factory;
  }
  SkillModeServices s = factory ? factory() : SkillModeServices{};
  if (!s.skills) s.skills = &skills::get_registry();
  if (!s.llm_call) {
    auto router = std::make_shared<ai::RouterAwareLLMCall>();
    router->required = {ai::ModelCapability::kToolUse};
    // The lambda holds a shared pointer because the returned call outlives this function and needs
    // the router for as long as it exists.
    s.llm_call = [router](const Json& m, const Json& t, const Json& k) {
      return (*router)(m, t, k);
    };
  }
  return s;
}

// Gives "?" for a missing or null field and for a row that is not an object, and serializes values
// that are not strings. process_one_v2 compares against this "?" to detect a missing data_id.
std::string skill_mode_text(const Json& row, const char* key) {
  auto it = row.is_object() ? row.find(key) : row.end();
  if (!row.is_object() || it == row.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string skill_mode_opt(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string skill_mode_opt(std::optional<int64_t> v) { return v ? std::to_string(*v) : "None"; }

// A skill the registry does not have gives an empty body instead of an error.
std::string skill_mode_body(skills::SkillRegistry& reg, const char* name,
                            const std::string& tenant) {
  auto skill = reg.get(name, tenant);
  return skill ? skill->body : "";
}

// The run status is stored as "agent_status", so merging these fields into a result does not
// overwrite the "status" key set by process_one_v2.
Json skill_mode_run_fields(const agent_runtime::AgentResult& r) {
  return Json{{"agent_status", agent_runtime::status_value(r.status)},
              {"turns", static_cast<int64_t>(r.turns.size())},
              {"final_response", r.final_response ? Json(*r.final_response) : Json(nullptr)},
              {"agent_run_id", r.agent_run_id}};
}

}  // namespace

// Needs both the main switch and a match in the job list. An empty list matches nothing, and "*"
// matches everything, even a missing job id. With "12, 34", job 34 passes and job 3 does not.
bool should_use_skill_mode(std::optional<int64_t> job_id) {
  if (!skill_mode_switch("AGENT_SKILL_MODE")) return false;
  std::string list(core::trim(env::get_or("AGENT_SKILL_MODE_JOB_IDS", "")));
  if (list.empty()) return false;
  if (list == "*") return true;
  if (!job_id) return false;
  size_t pos = 0;
  // The last entry ends at list.size(), which moves pos one past it and stops the loop. A trailing
  // comma yields one more, empty entry, which the digits test rejects.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string entry(core::trim(std::string_view(list).substr(pos, comma - pos)));
    // Entries are compared as text, so an overlong number cannot overflow; it also means "012"
    // does not match job 12.
    bool digits = !entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos;
    if (digits && entry == std::to_string(*job_id)) return true;
    pos = comma + 1;
  }
  return false;
}

bool read_skill_mode_remote() { return skill_mode_switch("AGENT_SKILL_MODE_REMOTE"); }

// An empty function brings back the default services.
void set_skill_mode_services_for_tests(std::function<SkillModeServices()> factory) {
  std::lock_guard lock(g_skill_mode_mu);
  g_skill_mode_factory = std::move(factory);
}

// Runs the agent for one candidate and returns a map whose "status" names the outcome. It does not
// consult should_use_skill_mode itself, so that decision belongs to the caller;
// process_session_tick_v2 does its own check.
Json process_one_v2(const Json& candidate, const Json& /*interaction*/,
                    const std::optional<std::string>& db_status, std::optional<int64_t> job_id,
                    std::optional<int64_t> owner, const std::string& tenant_id,
                    const std::string& scope_label) {
  auto log = skill_mode_log();
  SkillModeServices services;
  try {
    services = skill_mode_services();
  } catch (const std::exception& e) {
    log->error("[v2_entry] import 失败，fallback 到老路径: {}", e.what());
    return Json{{"status", "fallback_to_legacy"}, {"error", e.what()}};
  }
  const std::string name = skill_mode_text(candidate, "name");
  const std::string data_id = skill_mode_text(candidate, "data_id");
  const std::string status = skill_mode_opt(db_status);
  log->info("[v2_entry] AGENT_SKILL_MODE 命中 candidate={} data_id={} status={} job_id={}", name,
            data_id, status, skill_mode_opt(job_id));
  // Comes after the services are built, so a dry run still exposes a set-up failure.
  if (skill_mode_dry_run()) {
    log->warn("[v2_entry] AGENT_SKILL_MODE_DRY_RUN: 不运行 agent candidate={} data_id={}", name,
              data_id);
    return Json{{"status", "dry_run_completed"},
                {"step", "v2_dry_run"},
                {"candidate_name", name},
                {"data_id", data_id}};
  }
  try {
    auto& reg = *services.skills;
    // A candidate is new only when no status exists at all. An empty status string is not new,
    // although the lookup below receives "" in both cases.
    Json conditions = {{"candidate_inbound", true}, {"candidate_new", !db_status.has_value()}};
    std::vector<std::string> names;
    for (const auto& s : reg.find_applicable(db_status.value_or(""), conditions, tenant_id))
      names.push_back(s->name());
    Json described = reg.describe_filtered(names, tenant_id);
    log->info("[v2_entry] progressive disclosure: status={} → {} skills ({})", status, names.size(),
              core::join(names, ", "));
    // Persona and guardrails are fetched by name, whether or not the status selected them.
    std::string persona = skill_mode_body(reg, "system-persona", tenant_id);
    std::string guardrails = skill_mode_body(reg, "system-guardrails", tenant_id);

    // Turns the "?" placeholder back into an empty id, so that candidates without a data_id are
    // not looked up under "?". The same id is used for reading here and for saving the summary
    // after the run, so the two must stay in step.
    const std::string memory_id = data_id == "?" ? "" : data_id;
    std::string memory_text;
    const auto memory_items = agent_context::fetch_cold_memory(tenant_id, memory_id, 3);
    for (const auto& item : memory_items) {
      if (!memory_text.empty()) memory_text += "\n\n";
      memory_text += item.content;
    }
    // Facts that change with each candidate go in as dynamic blocks, apart from the persona and
    // guardrails; the bundle reports separate token estimates for static and dynamic text.
    std::vector<std::pair<std::string, std::string>> blocks = {
        {"candidate_state", "name=" + name + " data_id=" + data_id + " status=" + status +
                                " job_id=" + skill_mode_opt(job_id)},
        {"scope_meta", "scope_label='" + scope_label + "'"},
    };
    if (!memory_text.empty()) blocks.emplace_back("cold_memory_summary", memory_text);
    auto bundle = agent_context::assemble_system_prompt(
        {.base_prompt = "你是招聘 HR Agent，处理 BOSS 直聘候选人对话。按 skills 指引决策。",
         .skills_metadata = described,
         .persona_body = persona,
         .guardrails_body = guardrails,
         .dynamic_blocks = blocks});

    agent::ToolContext ctx;
    ctx.tenant_id = tenant_id;
    ctx.owner_user_id = owner;
    // The owner appears both as a typed field and in the extras, where a missing owner or job
    // becomes an explicit null.
    ctx.extras = {{"data_id", data_id},
                  {"job_id", job_id ? Json(*job_id) : Json(nullptr)},
                  {"boss_account_owner_user_id", owner ? Json(*owner) : Json(nullptr)},
                  {"scope_label", scope_label}};

    // Compaction gets the plain call, not the wrapped one: the wrapper takes this callback as an
    // argument, and compaction going through the wrapper would lead back into itself.
    auto compact = agent_context::make_default_compact_callback(
        {.model_id = kSkillModeModel,
         .memory_store = memory::get_default_memory_store(),
         .cheap_model_id = kSkillModeModel,
         .llm_call = services.llm_call});
    auto llm = agent_context::as_llm_call(
        agent_context::wrap_llm_call(services.llm_call, kSkillModeModel, compact));

    std::string user = "处理候选人 " + name + " (data_id=" + data_id + ", 当前状态=" + status +
                       ", job_id=" + skill_mode_opt(job_id) +
                       ")。按 skills 决策下一步动作（如发招呼、求简历、回复、邀面、关闭等）。";
    agent_runtime::RunnerSettings settings;
    settings.registry = services.tools;
    settings.max_turns = 6;
    // Without a status there is nothing to look up, and the model chooses its tools freely.
    // Otherwise a skill may prescribe the tool_choice type, which is passed along with the
    // settings.
    if (db_status && !db_status->empty()) {
      if (auto forced = reg.find_forced_tool_choice(*db_status, tenant_id)) {
        settings.llm_kwargs["tool_choice"] = {{"type", *forced}};
        log->info("[v2_entry] skill-driven forced_tool_choice={} for status={}", *forced,
                  *db_status);
      }
    }
    agent_runtime::AgentRunner runner(llm, settings);
    auto result =
        runner.run({.trigger = std::string(agent_runtime::invocation_trigger::kHrOndemand),
                    .ctx = ctx,
                    .system_prompt = bundle.full_text,
                    .user_query = user,
                    .tools_filter = std::nullopt});
    const std::string final_text = result.final_response.value_or("");
    log->info("[v2_entry] agent_run done status={} turns={} final={}",
              agent_runtime::status_value(result.status), result.turns.size(),
              core::utf8_prefix(final_text, 100));
    // A run that used up its 6 turns still counts when it left a final text. Other outcomes, or an
    // empty text, leave the memory unchanged.
    if ((result.status == agent_runtime::RunStatus::kDone ||
         result.status == agent_runtime::RunStatus::kMaxTurnsReached) &&
        !final_text.empty()) {
      // Caught separately because the agent has already run: in the outer handler a failed save
      // would turn a finished run into "fallback_to_legacy".
      try {
        agent_context::persist_summary(
            tenant_id, memory_id,
            "[" + std::string(agent_runtime::status_value(result.status)) + " turns=" +
                std::to_string(result.turns.size()) + "] " + core::utf8_prefix(final_text, 1000));
      } catch (const std::exception& e) {
        log->warn("[v2_entry] persist_summary 失败 (不致命): {}", e.what());
      }
    }
    Json out = {{"status", "processed_by_agent_v2"}};
    out.update(skill_mode_run_fields(result));
    out["system_prompt_static_tokens"] = bundle.static_token_estimate;
    out["system_prompt_dynamic_tokens"] = bundle.dynamic_token_estimate;
    // Counts the items fetched, including any with empty content.
    out["cold_memory_loaded"] = static_cast<int64_t>(memory_items.size());
    return out;
  } catch (const std::exception& e) {
    log->error("[v2_entry] agent run 失败，fallback 到老路径: {}", e.what());
    return Json{{"status", "fallback_to_legacy"},
                {"error", core::utf8_prefix(e.what(), 300)},
                {"candidate_name", name},
                {"data_id", data_id}};
  }
}

// Runs the agent for one invite session. Unlike process_one_v2 it gets only an id, so it loads the
// session and looks up the owner itself, and it reports its outcome under "action" instead of
// "status".
Json process_session_tick_v2(int64_t session_id, const std::string& tenant_id) {
  auto log = skill_mode_log();
  SkillModeServices services;
  try {
    services = skill_mode_services();
  } catch (const std::exception& e) {
    log->error("[v2_entry] session_tick_v2 import 失败 → fallback: {}", e.what());
    return Json{{"action", "fallback_to_legacy"}, {"error", e.what()}};
  }
  Json session;
  std::optional<int64_t> owner;
  try {
    auto found = repo::get_invite_session(session_id, tenant_id);
    if (!found)
      return Json{{"action", "fallback_to_legacy"},
                  {"error", "session " + std::to_string(session_id) + " 不存在"}};
    session = *found;
    // The owner is optional: without a candidate row or an integer owner_user_id the run continues
    // with no owner.
    if (auto cand = repo::get_candidate(json_str(session, "data_id"), tenant_id)) {
      auto it = cand->find("owner_user_id");
      if (it != cand->end() && it->is_number_integer()) owner = it->get<int64_t>();
    }
  } catch (const std::exception& e) {
    log->error("[v2_entry] session 查询失败 → fallback: {}", e.what());
    return Json{{"action", "fallback_to_legacy"}, {"error", e.what()}};
  }
  const std::string data_id = json_str(session, "data_id");
  // A missing or non-integer job id stays empty and then passes the check below only when the list
  // is "*".
  std::optional<int64_t> job_id;
  if (session.contains("job_id") && session["job_id"].is_number_integer())
    job_id = session["job_id"].get<int64_t>();
  const std::string status = json_str(session, "status");
  // Can only happen now, since the job id comes from the session. It precedes the dry-run test, so
  // sessions outside the list fall back even during a dry run.
  if (!should_use_skill_mode(job_id))
    return Json{{"action", "fallback_to_legacy"}, {"error", "not in skill mode whitelist"}};
  log->info("[v2_entry] session_tick_v2 AGENT_SKILL_MODE 命中 sess={} data_id={} status={} job={}",
            session_id, data_id, status, skill_mode_opt(job_id));
  if (skill_mode_dry_run()) {
    log->warn("[v2_entry] AGENT_SKILL_MODE_DRY_RUN: 不运行 agent sess={}", session_id);
    // Nothing has run, so new_status repeats the status just loaded.
    return Json{
        {"action", "dry_run_completed"}, {"new_status", status}, {"session_id", session_id}};
  }
  try {
    auto& reg = *services.skills;
    // Offers the descriptions of all the tenant's skills instead of a selection by status, and
    // relies on the base prompt to narrow the focus. No dynamic blocks or cold memory are added;
    // the session state reaches the model through the user text.
    auto bundle = agent_context::assemble_system_prompt(
        {.base_prompt =
             "你是招聘 HR Agent，正在处理一次自动邀约 session tick。请专注 hr/invite/* skill 系列"
             "（confirm-time / propose-time / handle-decline / ask-decline-reason / "
             "handle-reschedule "
             "/ handle-followup-after-accept / handle-no-show）。",
         .skills_metadata = reg.describe_all(tenant_id),
         .persona_body = skill_mode_body(reg, "system-persona", tenant_id),
         .guardrails_body = skill_mode_body(reg, "system-guardrails", tenant_id)});
    agent::ToolContext ctx;
    ctx.tenant_id = tenant_id;
    ctx.owner_user_id = owner;
    // Carries the session and rule ids in addition to the candidate fields; a session without a
    // rule gives null.
    ctx.extras = {
        {"data_id", data_id},
        {"job_id", job_id ? Json(*job_id) : Json(nullptr)},
        {"boss_account_owner_user_id", owner ? Json(*owner) : Json(nullptr)},
        {"auto_invite_session_id", session_id},
        {"auto_invite_rule_id", session.contains("rule_id") ? session["rule_id"] : Json(nullptr)}};
    // Wrapped without the compaction callback that process_one_v2 supplies.
    auto llm = agent_context::as_llm_call(
        agent_context::wrap_llm_call(services.llm_call, kSkillModeModel));
    std::string user =
        "AutoInviteSession#" + std::to_string(session_id) + " 当前 status=" + status +
        "，data_id=" + data_id + " job_id=" + skill_mode_opt(job_id) +
        "。按 hr/invite/* skills 决策下一步（confirm_time / propose_time / decline / "
        "followup / etc.）。";
    agent_runtime::RunnerSettings settings;
    settings.registry = services.tools;
    // One turn fewer than for a candidate, and no tool choice is forced from the status.
    settings.max_turns = 5;
    agent_runtime::AgentRunner runner(llm, settings);
    auto result = runner.run({.trigger = "process_session_tick_v2",
                              .ctx = ctx,
                              .system_prompt = bundle.full_text,
                              .user_query = user,
                              .tools_filter = std::nullopt});
    log->info("[v2_entry] session_tick_v2 done sess={} status={} turns={}", session_id,
              agent_runtime::status_value(result.status), result.turns.size());
    // The agent's own status travels as "agent_status" beside "action". No summary is saved to
    // memory on this path.
    Json out = {{"action", "processed_by_agent_v2"}};
    out.update(skill_mode_run_fields(result));
    out["session_id"] = session_id;
    return out;
  } catch (const std::exception& e) {
    log->error("[v2_entry] session_tick_v2 失败 → fallback: {}", e.what());
    return Json{{"action", "fallback_to_legacy"}, {"error", core::utf8_prefix(e.what(), 300)}};
  }
}

}  // namespace korvana::domains::hr::pipeline
