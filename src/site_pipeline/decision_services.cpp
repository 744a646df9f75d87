/*
 * Builds the table of callables through which the decision code reaches the server link, the
 * judge, the job lookup and the local skill run. Most entries are thin forwarders that capture
 * nothing, so the returned struct can be copied and kept freely. Three of the nested step-handler
 * hooks are replaced as well, and these adapt arguments or results instead of just passing them
 * on.
 */
#include "src/site_pipeline/decision_services.hpp"

#include "src/client_sync/push_calls.hpp"
#include "src/domains/hr/pipeline/skill_mode.hpp"
#include "src/domains/hr/pipeline/ai_decision.hpp"
#include "src/domains/hr/pipeline/title_matcher.hpp"
#include "src/link/agent_handoff.hpp"

namespace korvana::site_pipeline {

DecisionServices default_decision_services() {
  // The handlers member already holds default_handler_services() here, so hooks not assigned below
  // keep those defaults, as the three time limits keep theirs.
  DecisionServices s;
  // The handlers reach the server's invitation dialogues through the link.
  s.handlers.invite_session = [](const std::string& data_id) -> std::optional<Json> {
    auto session = client_sync::get_active_invite_session(data_id);
    // Adds the session's identifier under "id" too, leaving session_id in place; a record without
    // session_id gets a null "id".
    if (session) (*session)["id"] = session->value("session_id", Json());
    return session;
  };
  s.handlers.push_interview_response = [](const std::string& data_id, const std::string& response,
                                          const std::string& text) {
    // This hook returns nothing, so the server's answer is dropped; the member of the same name
    // set further down returns it.
    client_sync::push_interview_response(data_id, response, text);
  };
  s.handlers.push_invite_inbound = [](const std::string& data_id, const Json& session_id,
                                      const std::string& text, const std::string& hash) {
    // A null or non-integer id skips the push silently. The argument order changes too: the hook
    // takes id, text, hash, the link takes text, hash, id, and swapping the two strings would
    // still compile.
    if (session_id.is_number_integer())
      client_sync::push_invite_inbound(data_id, text, hash, session_id.get<int64_t>());
  };
  s.push_interview_response = [](const std::string& data_id, const std::string& response,
                                 const std::string& text) {
    return client_sync::push_interview_response(data_id, response, text);
  };
  s.active_invite_session = [](const std::string& data_id) {
    // Unlike the handlers' invite_session, this passes the record on unchanged, without the added
    // "id".
    return client_sync::get_active_invite_session(data_id);
  };
  s.judge = [](const std::string& stage, const std::vector<std::string>& messages,
               const Json& context) {
    return domains::hr::pipeline::judge_transition(stage, messages, context);
  };
  s.resolve_job = [](const std::string& title, std::optional<int64_t> owner) {
    return domains::hr::pipeline::resolve_job_by_title(title, owner);
  };
  s.profile_trigger = nullptr;  // the evaluation package is not part of this program
  s.batch_post = [](const Json& candidates, const Json& jobs, int64_t owner,
                    std::optional<int64_t> account, const std::string& tenant) {
    // Nothing is caught here, so a failed hand-off reaches the caller as an exception.
    return link::batch_post_candidates(candidates, jobs, owner, account, tenant);
  };
  s.local_skill_run = [](const Json& row, const Json& interaction,
                         const std::optional<std::string>& db_status, std::optional<int64_t> job_id,
                         std::optional<int64_t> owner, const std::string& tenant) {
    return domains::hr::pipeline::process_one_v2(row, interaction, db_status, job_id, owner,
                                                 tenant);
  };
  s.skill_mode_selects = domains::hr::pipeline::should_use_skill_mode;
  s.skill_mode_remote = domains::hr::pipeline::read_skill_mode_remote;
  return s;
}

}  // namespace korvana::site_pipeline
