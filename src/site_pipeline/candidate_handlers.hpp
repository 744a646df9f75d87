// The handlers of the candidate actions that the server queues for this
// client: scanning a chat, pushing replies, taking a resume, greeting,
// rejecting, asking for a resume and sending or confirming an interview
// invitation. Each runs with the candidate's chat open and the session held,
// and answers the execution result the poll loop reports ({success, error,
// details}).
//
// Every handler that writes to a candidate asks the site's pre-send gate
// (browser/invite/send_gate.hpp) first; a crash of the gate becomes
// SendDecision::human_review, and only SendDecision::proceed clears a write.
// The decision stays typed up to the result, which carries its word. A gate
// that shows a final invitation state has that state pushed to the server
// instead. In dry-run mode no handler writes to the site: it answers what
// it would have done.
//
//   CandidateHandlerServices s = page_handler_services(page, cancel);
//   Json r = run_candidate_handler(s, agent, "send_greeting", "c1", payload, "张三");
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/browser/invite/send_gate.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::browser {
class BrowserAgent;
}
namespace korvana::browser::cdp {
class Page;
}

namespace korvana::site_pipeline {

// Opens the action's candidate again through the agent; throws when it cannot.
using ReopenChat = std::function<void(const core::CancelToken&)>;

// What the handlers need besides the browser agent; tests script them.
struct CandidateHandlerServices {
  // The pre-send gate's verdict; `scope_job` is the job record or null.
  // May throw.
  std::function<browser::invite::SendGateResult(const std::string& intent,
                                                const std::optional<std::string>& text,
                                                const std::string& data_id, const Json& scope_job)>
      send_gate;
  // The invitation dialog with {data_id, job_title, date, start_time,
  // end_time, location, note, online, dry_run, keep_open_for_manual,
  // prepare_only, expected_row_id}; its answer {ok, error, ...}. Throws
  // core::Cancelled when the limit (seconds) ran out. `reopen` opens the
  // candidate's chat again (the agent's open) when another chat is open
  // after the send's click, to look for the invitation there.
  std::function<Json(const Json& request, double limit_s, const ReopenChat& reopen)> invite_interview;
  // Sends the prepared card of the chat opened on row `row_id` ("" when the
  // open did not say); its answer {ok, error, ...}; same limit and reopen
  // rules.
  std::function<Json(const std::string& data_id, const std::string& row_id, double limit_s,
                     const ReopenChat& reopen)>
      confirm_prepared;
  std::function<std::optional<Json>(const std::string& data_id, const std::string& response,
                                    const std::string& text)>
      push_interview_response;
  std::function<std::optional<Json>(const std::string& data_id, const std::string& text,
                                    const std::string& msg_hash, const Json& session_id)>
      push_invite_inbound;
  // The stored path of an uploaded resume, or nothing.
  std::function<std::optional<Json>(const std::string& data_id, const std::string& path)>
      push_resume_file;
  // Hands the open chat's messages ([{role, text}]) to the server's
  // conversation store; the default does it on a worker thread and logs.
  std::function<void(const std::string& data_id, const Json& messages,
                     const std::string& tenant_id)>
      push_conversation;
  // The global dry-run switch.
  std::function<bool()> dry_run;
};

// Services bound to the real gate and dialog on `page` (null: the gate
// fails, which the handlers take as human review, and the dialog fails) and
// to the server link.
CandidateHandlerServices page_handler_services(const browser::cdp::Page* page,
                                               const core::CancelToken& cancel);

// Runs the handler of `type`; an unknown type fails with
// "不支持的 action_type: <type>". Failures of the site that the handler does
// not turn into a result propagate.
Json run_candidate_handler(const CandidateHandlerServices& services, browser::BrowserAgent& agent,
                           const std::string& type, const std::string& data_id,
                           const Json& payload, const std::string& candidate_name);

// Every type run_candidate_handler handles.
std::vector<std::string> candidate_action_types();

// The first 16 hex characters of SHA-256 over the text's UTF-8 bytes.
std::string handler_msg_hash(const std::string& text);

// The interview time named in a greeting ("12月20日 ... 14:00") as a China
// wall-clock time, or nothing; an anchor more than 180 days before `now_cn`
// moves to the next year.
std::optional<core::Timestamp> greeting_anchor(const std::string& text, core::Timestamp now_cn);

}  // namespace korvana::site_pipeline
