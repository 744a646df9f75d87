// Skill mode: a candidate, or one tick of an auto-invite session, handled by
// the tool-using agent guided by skill files instead of the deterministic
// handlers. Environment switches select it per job, read at every call:
//
//   AGENT_SKILL_MODE           on when "true", "1" or "yes" (any case)
//   AGENT_SKILL_MODE_JOB_IDS   "*" or job ids separated by commas
//   AGENT_SKILL_MODE_DRY_RUN   log only; the candidate counts as handled
//   AGENT_SKILL_MODE_REMOTE    hand candidates to the server's agent service
//
// Neither entry throws: whatever goes wrong, the result is the marker
// "fallback_to_legacy" and the caller carries on with its deterministic path.
// The agent's tool calls go through the tool bus with its guards.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/agent_runtime/types.hpp"
#include "src/core/json.hpp"

namespace korvana::skills {
class SkillRegistry;
}

namespace korvana::domains::hr::pipeline {

bool should_use_skill_mode(std::optional<int64_t> job_id);
bool read_skill_mode_remote();

// The agent-runtime services a run uses. An empty member takes the
// process-wide default (skill registry, tool registry, router-aware LLM
// call requiring tool use).
struct SkillModeServices {
  skills::SkillRegistry* skills = nullptr;
  agent::Registry* tools = nullptr;
  agent_runtime::LLMCall llm_call;
};
// Test seam: how the services are obtained (a throwing factory stands for
// an unavailable runtime); nullptr restores the defaults.
void set_skill_mode_services_for_tests(std::function<SkillModeServices()> factory);

// {"status": "processed_by_agent_v2" | "dry_run_completed" |
// "fallback_to_legacy", ...}. `candidate` is the chat-list row (its `name`
// and `data_id` are read); `interaction` is not read.
Json process_one_v2(const Json& candidate, const Json& interaction,
                    const std::optional<std::string>& db_status,
                    std::optional<int64_t> job_id = std::nullopt,
                    std::optional<int64_t> boss_account_owner_user_id = std::nullopt,
                    const std::string& tenant_id = "default", const std::string& scope_label = "");

// {"action": "processed_by_agent_v2" | "dry_run_completed" |
// "fallback_to_legacy", ...}
Json process_session_tick_v2(int64_t session_id, const std::string& tenant_id = "default");

}  // namespace korvana::domains::hr::pipeline
