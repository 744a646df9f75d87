// The HR agent's site tools (`boss.*`): what the server-side agent may ask
// a desktop client to do on the recruiting site. None drives a browser
// here: each queues one pending action for the candidate's client (see
// site_action_queue.hpp) and answers the action's id and state; the
// client's executor runs it later behind the site's send gate.
//
//   boss.send_message            "send_greeting" with `text`; refused while a
//                                resume card waits, on a degraded scene, and
//                                by the greeting gate
//   boss.send_invite             "send_invite_interview_rpa" with the date and
//                                times (the recommended slot when none given)
//   boss.accept_encrypted_resume "accept_encrypted_resume"
//   boss.scan_state_bundle       "scan_state_bundle" with the run's tenant
//
// Every refusal is a failed tool result whose message HR can read; nothing
// raises into the agent loop. A retried call (same run, same call id) gets
// the action it queued the first time.
//
//   agent::Registry tools;
//   for (const auto& make : site_tool_factories()) tools.register_tool(make());
#pragma once
#include <vector>

#include "src/auth/product_spec.hpp"

namespace korvana::domains::hr::agent_tools {

// One factory per site tool, in the order above.
std::vector<auth::ToolFactory> site_tool_factories();

}  // namespace korvana::domains::hr::agent_tools
