// The pre-send gate of the actions the server queues for this client: before
// a queued greeting, rejection, invitation card, prepared-card confirmation
// or resume request (site_pipeline/candidate_handlers) goes into a
// candidate's chat, it reads the live page and answers whether what is
// already there makes the send wrong. Only SendDecision::proceed clears a
// send. The client's own polling pass, the local console's action routes
// and the queued resume acceptance send through the gates of
// site_pipeline/outbound_gates.hpp instead (chat check, step on the page,
// action log, own sent text), which answer a GateOutcome.
//
// Fail-closed: a core reading (invitation state, step flags, the selected
// row's job when a scope job is given) that fails or runs out of time
// answers "human_review" with `degraded` set. The candidate-reply and
// own-text readings are not core; their failures count as negative.
//
// run_send_gate holds the decision over readings given as calls (tests feed
// fixed answers or failures); perceive_send_gate binds the readings to an
// open chat page. Neither raises for a failed reading. The caller has opened
// the candidate's conversation and holds the account's page lock.
//
//   SendGateResult g = perceive_send_gate(chat, {.intent = "greeting", .text = greeting});
//   if (g.decision == SendDecision::proceed) chat.send_message(greeting);
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/agent/records.hpp"
#include "src/browser/chat/scope_match.hpp"
#include "src/browser/invite/invite_state.hpp"
#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::chat {
class ChatPage;
}

namespace korvana::browser::invite {

// What the gate answers. `proceed`: nothing on the page stands against the
// send. `skip_already_done`: the page shows it done (or under way).
// `sync_db`: the page shows an invitation outcome the stored state should
// take instead. `human_review`: doubt (a conflict, a failed reading).
enum class SendDecision { proceed, skip_already_done, sync_db, human_review };

// The word of a decision in results and logs: "proceed",
// "skip_already_done", "sync_db", "human_review".
std::string_view send_decision_word(SendDecision decision);

struct SendGateResult {
  SendDecision decision = SendDecision::human_review;
  std::string intent;
  std::string boss_invitation_status = "unknown";
  Json signals = Json::object();
  std::string reason;
  std::vector<std::string> evidence;
  bool degraded = false;
  std::optional<std::string> degrade_reason;

  Json to_json() const;
};

// The five intents and the step flag each would repeat; an intent outside
// these is refused without reading the page.
const std::vector<std::pair<std::string, std::string>>& gate_intent_steps();

struct SendGateRequest {
  std::string intent{};
  // The message about to be sent (greetings and rejections).
  std::optional<std::string> text{};
  // For the caller's records only.
  std::optional<std::string> data_id{};
  // The job the candidate was assigned to; absent: no job check.
  std::optional<chat::ScopeJob> scope_job{};
  // Limit of each single reading.
  double timeout_s = 8.0;
};

// The page readings, each a call that throws when the reading fails or
// runs out of time. invite_state does not throw for a failed script; it
// answers status "unknown".
struct GateReaders {
  std::function<InviteStateReading()> invite_state;
  std::function<StepsDone()> steps_done;
  std::function<std::optional<std::string>()> last_candidate_message;
  std::function<bool(const std::string& text)> sent_containing;
  std::function<std::optional<std::string>()> selected_source_job;
  std::function<bool()> candidate_has_new_msg_after_me;
  std::function<bool()> candidate_last_msg_is_resume;
};

// The gate over readings: takes them in order (the reply follow-ups only
// when a decision row needs them) and answers the first row that holds.
SendGateResult run_send_gate(const SendGateRequest& request, const GateReaders& readers);

// The readings of an open chat page, each bounded by `timeout_s`.
GateReaders page_gate_readers(chat::ChatPage& chat, double timeout_s,
                              const core::CancelToken& cancel = core::CancelToken::none());

SendGateResult perceive_send_gate(chat::ChatPage& chat, const SendGateRequest& request,
                                  const core::CancelToken& cancel = core::CancelToken::none());

// The trimmed job text of the selected chat row (`.geek-item.selected
// .source-job`); absent when empty or when the script fails (logged).
std::optional<std::string> read_selected_source_job(
    const cdp::Page& page, double timeout_s,
    const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::browser::invite
