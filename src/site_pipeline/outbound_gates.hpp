// The three gates through which the client's own polling pass (step
// handlers, the decision run, the assisted reply), the local console's
// action routes (/api/action) and the queued resume acceptance put a
// message, resume request or resume acceptance before a candidate on the
// recruiting site. A gate checks that the chat on screen is the candidate's
// and that the action has not happened before (the page first, the action
// log next, our own sent messages last), acts through the browser agent and
// records the action. In dry-run mode no gate acts. The greetings,
// rejections, resume requests and invitations that the server queues for
// this client are checked by the page-reading send gate instead
// (browser/invite/send_gate.hpp, answering a SendDecision).
//
// Every gate answers a GateOutcome: `sent` when the action happened now,
// otherwise the refusal reason. `already_done` marks the refusals in which
// the page or the log showed the step as done (the caller may move the
// candidate on); a wrong chat or a dry run is not such a refusal.
//
//   auto r = safe_send_message(agent, "c1", "张三", text, "greeting", "send_greeting");
//   if (r.sent || r.already_done) advance_status();
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "src/browser/agent/browser_agent.hpp"

namespace korvana::site_pipeline {

enum class GateRefusal {
  none,
  dry_run,
  wrong_chat,
  step_on_page,      // the page shows the step as done
  logged_before,     // a successful action-log row exists
  already_sent,      // our own messages already hold the text
  action_failed,     // the site reported the click as failed
};

struct GateOutcome {
  bool sent = false;
  GateRefusal refusal = GateRefusal::none;
  bool already_done() const {
    return refusal == GateRefusal::step_on_page || refusal == GateRefusal::logged_before ||
           refusal == GateRefusal::already_sent;
  }
  explicit operator bool() const { return sent; }
};

// What the gates need besides the agent; tests replace the waits and the
// server.
struct GateServices {
  // The human-like pause before asking the page again (seconds, min-max).
  std::function<void(double, double)> pause;
  // Hands a downloaded resume file to the server: its stored path, or
  // nothing when the server did not take it.
  std::function<std::optional<std::string>(const std::string& data_id,
                                           const std::filesystem::path& file)>
      push_resume_file;
};
// Real pacing; resume files handed to the server with client_sync::push_resume_file
// (POST /api/sync/resume; the reply's `path` is stored).
const GateServices& default_gate_services();

// `step`: "greeting", "screening", "invite_interview" or "rejection" (an
// unknown name counts as not done). A failed send raises.
GateOutcome safe_send_message(browser::BrowserAgent& agent, const std::string& data_id,
                              const std::string& name, const std::string& text,
                              const std::optional<std::string>& step = std::nullopt,
                              const std::optional<std::string>& dedup_key = std::nullopt,
                              const GateServices& services = default_gate_services());

GateOutcome safe_request_resume(browser::BrowserAgent& agent, const std::string& data_id,
                                const std::string& name,
                                const GateServices& services = default_gate_services());

// Accepts the candidate's attachment resume and, once accepted, fetches and
// stores the file (failures there never change the outcome).
GateOutcome safe_accept_encrypted_resume(browser::BrowserAgent& agent,
                                         const std::string& data_id, const std::string& name,
                                         const GateServices& services = default_gate_services());

// First 16 lower-case hex characters of SHA-1 over the text with every
// whitespace character removed.
std::string msg_hash(const std::string& text);

// (text, fingerprint) of the last candidate message on the page; ("", "")
// without one.
std::pair<std::string, std::string> capture_last_candidate_hash(browser::BrowserAgent& agent);

// (unchanged, current fingerprint); an empty baseline is always unchanged
// with an empty current fingerprint.
std::pair<bool, std::string> conversation_unchanged(browser::BrowserAgent& agent,
                                                    const std::string& baseline);

}  // namespace korvana::site_pipeline
