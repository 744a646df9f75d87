// The two texts a per-candidate agent run starts with.
//
// The system prompt is our own text only: the base instruction, the skills
// that apply to the candidate's status and situation (with the persona and
// guardrail skills) and the dynamic blocks "now", "candidate_state",
// "agent_run_history", "target_jobs", "job_facts_faq" and
// "boss_scene_state". Text the candidate wrote (the chat preview and the
// conversation timeline) never enters it: the user query carries it after
// the instruction, as quoted literals inside a delimited data section that
// the model is told to read as data, not as instructions.
//
// Candidate item (a Json object, as enriched by the run): data_id, name,
// job_id, db_status, preview, candidate_inbound (absent: true),
// interaction_fields, via_active_sourcing, pool_next_action, invite_mode,
// invite_mode_source, invite_session_fields. Target jobs: [{id, title, ...}].
//
//   std::string sys = build_candidate_system_prompt(item, jobs, tenant, scene);
//   std::string query = build_candidate_user_query(item, jobs, hint, tenant);
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::skills {
class SkillRegistry;
}

namespace korvana::agent_service {

inline constexpr const char* kCandidateBasePrompt =
    "你是 AI 招聘助手（HR 副驾驶），按 skills 指引处理 BOSS 直聘候选人对话。"
    "决策前先查后做（db.* 工具），决策后给 HR 写明做了什么、为什么、依据。";

// Delimiters of the candidate data section of the user query.
inline constexpr const char* kCandidateDataBegin = "<<<CANDIDATE_DATA";
inline constexpr const char* kCandidateDataEnd = "CANDIDATE_DATA>>>";

// The skill conditions of the item and scene (see the table in the .cpp).
Json skill_autoload_conditions(const Json& candidate, const Json& scene);

// The candidate state lines, joined by line breaks.
std::string candidate_state_text(const Json& candidate);

// Never throws: any failure while matching skills or assembling gives
// kCandidateBasePrompt alone (logged). `skills` nullptr: the process
// registry. `scene`: the run's scene record ({} when none was read).
std::string build_candidate_system_prompt(const Json& candidate, const Json& target_jobs,
                                          std::string_view tenant_id,
                                          const Json& scene = Json::object(),
                                          skills::SkillRegistry* skills = nullptr);

// The instruction parts joined by blanks (the candidate line, the trigger
// hint, the target job titles, the closing instruction), then, when the
// item has a preview or the candidate has a timeline, the delimited data
// section: the preview's first 300 characters and the newest 80 timeline
// entries, each as a quoted literal. The timeline is read only with a data
// id; a failing read is logged and leaves it out.
std::string build_candidate_user_query(const Json& candidate, const Json& target_jobs,
                                       const std::optional<std::string>& trigger_hint,
                                       std::string_view tenant_id);

}  // namespace korvana::agent_service
