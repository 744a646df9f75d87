// The server-side HR agent's run for one candidate: every automatic trigger
// (the client's batch "boss_poll_remote", the ticks "scheduled", "inbound",
// "no_show_check") goes through run_agent_for_candidate, so all runs on a
// candidate see the same context. A run never drives a browser: its tools
// queue pending actions for a client. The trace of each run is one
// `agent_runs` row.
//
// One run: claim the candidate's work-pool row (auto triggers; refused:
// one "skipped_debounce" row and nothing else), read the pool, interaction
// and candidate rows, the invitation mode and state, take one of the
// owner's run slots (waits while they are all taken), read the scene, build
// the prompts, write the "running" row, run the tool loop, write the
// outcome, give the slot back and release the claim.
//
// Errors: every outcome lands in the row; only cancellation (core::Cancelled,
// after the cancel mark) reaches the caller. A malformed
// AGENT_DEBOUNCE_SECONDS or AGENT_SPAWN_CONCURRENCY_PER_OWNER ends the run
// before any row is written (logged); check_agent_settings refuses them at
// start-up.
//
//   run_agent_for_candidate({.agent_run_id = new_agent_run_id(), .candidate = item,
//                            .tenant_id = "acme", .trigger = "inbound", .max_turns = 10});
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "src/agent_runtime/types.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::core {
class LoopAgnosticSemaphore;
}
namespace korvana::skills {
class SkillRegistry;
}

namespace korvana::agent_service {

// The triggers that take the work-pool claim.
bool is_auto_trigger(std::string_view trigger);

// AGENT_DEBOUNCE_SECONDS (default 30), read at each call; throws
// std::invalid_argument naming the key when it is not a whole number.
int agent_debounce_seconds();
// AGENT_SPAWN_CONCURRENCY_PER_OWNER (default 2, at least 1); throws like
// agent_debounce_seconds.
int agent_spawn_concurrency_per_owner();
// The budgets of one run: AGENT_MAX_TOOL_CALLS_PER_TURN (default 16) tool
// calls run per turn, AGENT_MAX_PROMPT_CHARS (default 400000) characters of
// one request to the model; each at least 1, read at each run, throwing
// like agent_debounce_seconds.
int agent_max_tool_calls_per_turn();
int agent_max_prompt_chars();
// The start-up check of these keys: the message to refuse start with, or
// nothing when all are usable.
std::optional<std::string> check_agent_settings();

// The run-slot limit of an owner key (site-account owner, else run owner,
// else 0), made on first use with the current concurrency setting and kept
// for the life of the process. Safe from any thread.
core::LoopAgnosticSemaphore& owner_spawn_sem(int64_t owner_key);

// 16 hexadecimal characters of a random UUID.
std::string new_agent_run_id();

struct CandidateRunRequest {
  std::string agent_run_id;
  Json candidate = Json::object();   // data_id, name, preview, db_status, job_id, ...
  Json target_jobs = Json::array();  // [{id, title, weights, ...}]
  std::optional<int64_t> owner_user_id;
  std::string tenant_id;
  std::string trigger;
  std::optional<std::string> correlation_id;
  int max_turns = 6;
  std::optional<int64_t> boss_account_owner_user_id;
  bool allow_destructive = true;
  std::optional<std::string> trigger_hint;
  core::CancelToken cancel = core::CancelToken::none();  // checked between turns
};

// Runs the whole procedure above; returns when the row holds the outcome.
// Throws only core::Cancelled.
void run_agent_for_candidate(const CandidateRunRequest& request);

struct PromptRunRequest {
  std::string agent_run_id;
  agent::ToolContext ctx;
  std::string trigger;
  std::string system_prompt;
  std::string user_query;
  std::optional<agent::PermissionPolicy> permission_policy;  // nothing: destructive allowed
  int max_turns = 8;
  std::optional<std::string> tenant_id;
  Json llm_kwargs = nullptr;  // replaces keys of the model settings
  std::optional<agent::ExportFilter> tools_filter;
  core::CancelToken cancel = core::CancelToken::none();
};

// Runs the tool loop for a row that already exists in status "running" and
// records its end (done, failed or cancelled), within the run budgets
// above (a malformed budget setting fails the run). Model settings: tool_choice
// "auto", temperature 0.3, max_tokens 1500, enable_thinking false, then
// `llm_kwargs`. Returns the loop's result, or a failed result when the chat
// client cannot be had or the loop throws; throws only core::Cancelled.
agent_runtime::AgentResult run_agent_with_prompt(const PromptRunRequest& request);

// Collaborators of the runs, replaceable by tests; the defaults are the
// chat client's tool-calling call, the process tool registry and the
// process skill registry.
struct AgentRunCollaborators {
  // Builds the model call of one run; a throw counts as "chat client
  // unavailable".
  std::function<agent_runtime::LLMCall(const core::CancelToken&)> make_llm_call = nullptr;
  agent::Registry* tools = nullptr;
  skills::SkillRegistry* skills = nullptr;
};
// Installs `c` (empty members keep the defaults) until the guard ends.
class ScopedAgentRunCollaborators {
 public:
  explicit ScopedAgentRunCollaborators(AgentRunCollaborators c);
  ~ScopedAgentRunCollaborators();
  ScopedAgentRunCollaborators(const ScopedAgentRunCollaborators&) = delete;
  ScopedAgentRunCollaborators& operator=(const ScopedAgentRunCollaborators&) = delete;

 private:
  AgentRunCollaborators previous_;
};

}  // namespace korvana::agent_service
