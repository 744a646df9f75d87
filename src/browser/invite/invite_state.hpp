// Read-only perception of the interview invitation on the chat page: the
// invitation state of the open conversation (card phrases and the toolbar's
// buttons in the right-hand conversation area only), and the candidate's
// reaction to an invitation as found in a list of messages.
//
// classify_invite_state is pure over what the page script collected, so the
// rules are testable without a browser; perceive_interview_invite_state
// binds it to a page and never raises.
//
//   InviteStateReading r = perceive_interview_invite_state(page);
//   if (r.status == "sent") ...
//   InviteResponse resp = detect_interview_response_in_messages(messages);
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/browser/agent/records.hpp"
#include "src/browser/cdp/page/page.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::invite {

// The invitation-state reading. `signals` holds the class positions
// (code points, -1 = absent), active_cancel_button and buttons; for
// "no_candidate_selected" only root_class and an empty buttons list.
// `error` is set only with status "unknown" (then reason, signals and
// evidence are empty).
struct InviteStateReading {
  std::string status = "unknown";
  std::string recommendation = "human_review";
  std::string reason;
  Json signals = Json::object();
  std::vector<std::string> evidence;
  std::string error;

  Json to_json() const;
};

// What the page script collects: whether a conversation root was found,
// its class, its rendered text and the texts of its visible buttons that
// match the invitation button pattern (distinct, first seen, at most 20).
struct InviteStatePage {
  bool root_found = false;
  std::string root_class;
  std::string text;
  std::vector<std::string> buttons;
};

// The status rules over one page read. Whitespace runs of the text are
// squashed here; only what follows the latest job-change notice counts.
InviteStateReading classify_invite_state(const InviteStatePage& page);

// Runs the state script on the page (limit `timeout_s`); failures and the
// time-out (RpaEvaluateTimeout) pass through.
InviteStatePage read_invite_state_page(const cdp::Page& page, double timeout_s,
                                       const core::CancelToken& cancel = core::CancelToken::none());
// The "unknown" reading of a failed state script.
InviteStateReading invite_state_failure(const std::exception& e);

// Runs the state script on the page (limit `timeout_s`) and classifies it.
// A failing script answers status "unknown" with error
// "perception_failed:<type>: <text>"; never raises except on cancel.
InviteStateReading perceive_interview_invite_state(
    const cdp::Page& page, double timeout_s = 8,
    const core::CancelToken& cancel = core::CancelToken::none());

// The candidate's reaction as the site's system notices show it, newest
// first within the current conversation epoch: "arrived", "accepted",
// "declined", "cancelled" or "none"; what the candidate writes never
// counts. `text` is the matched notice's first 200 characters, `role`
// "system" (both empty for "none"). Pure.
struct InviteResponse {
  std::string response = "none";
  std::string text;
  std::string role;
  Json to_json() const;
};
InviteResponse detect_interview_response_in_messages(
    const std::vector<ConversationMessage>& messages);
// Messages as maps with "role" and "text".
InviteResponse detect_interview_response_in_messages(const Json& messages);

const std::vector<std::string>& invite_arrived_keywords();
const std::vector<std::string>& invite_accept_keywords();
const std::vector<std::string>& invite_decline_keywords();
const std::vector<std::string>& invite_cancel_keywords();

}  // namespace korvana::browser::invite
