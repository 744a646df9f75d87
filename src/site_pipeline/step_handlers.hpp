// The step handlers: one recruiting step for the candidate whose chat is
// open in the browser agent. Each checks its switch and its own repeat
// guard, has its text written by an LLM task where the text is not fixed,
// sends through the outbound gates, writes the interaction and returns a
// record whose `status` word says what happened. None raises for an
// ordinary refusal; LLM and browser failures propagate to the caller.
//
// A status moves on only when its gate sent, or found the step already
// done on the page or in the log; a refusal for a wrong chat (or a dry
// run) leaves the status for the next pass.
//
//   auto r = handle_new_candidate(agent, row, std::nullopt, owner_id);
//   if (r["status"] == "quota_exceeded_message") stop_for_today();
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/agent/browser_agent.hpp"
#include "src/core/json.hpp"
#include "src/site_pipeline/outbound_gates.hpp"

namespace korvana::site_pipeline {

// The texts and side services of the handlers; the defaults are the
// pipeline's LLM tasks, tests script them.
struct HandlerServices {
  GateServices gates = default_gate_services();
  std::function<std::string(std::string_view info, std::string_view preview, const Json& job)>
      greeting;
  std::function<Json(const std::vector<std::string>& questions,
                     const std::vector<std::string>& messages)>
      judge_screening;
  std::function<std::string(std::string_view info, std::string_view reason)> rejection;
  std::function<std::string(std::string_view message)> transition_reply;
  std::function<std::string(std::string_view history, std::string_view message, const Json& job)>
      reply;
  std::function<Json(std::string_view history, std::string_view message,
                     std::string_view job_description)>
      job_scoped_reply;  // {category, reply}
  // The server's active invitation dialogue of the candidate (null: none
  // asked), and the two pushes into it.
  std::function<std::optional<Json>(const std::string& data_id)> invite_session;
  std::function<void(const std::string& data_id, const std::string& response,
                     const std::string& text)>
      push_interview_response;
  std::function<void(const std::string& data_id, const Json& session_id, const std::string& text,
                     const std::string& msg_hash)>
      push_invite_inbound;
  // The prompt version of the last text written.
  std::function<std::string()> prompt_version;
  // Mirrors one candidate elsewhere without waiting (null: no mirror).
  std::function<void(const std::string& data_id)> mirror;
};
HandlerServices default_handler_services();

// The candidate's interaction by id, else the one kept under "mail:" + name.
std::optional<Json> candidate_interaction(const browser::UnreadItem& c);

// Fixed texts.
inline constexpr std::string_view kInviteAfterScreening =
    "非常感谢您的回答，您比较符合我们的要求。方便约个时间深入聊聊吗？您看本周哪天方便（上午/下午）？";
inline constexpr std::string_view kAckFallback =
    "好的，您的简历已收到，我先认真看一下，有进展会第一时间和您同步";
inline constexpr std::string_view kAckPlaceholder = "（对方刚刚发来了附件简历）";
inline constexpr std::string_view kSilentClosePrefix = "[自动关闭·未发拒绝消息]";

// A pipeline switch: the tenant setting, else the environment, else `def`.
bool pipeline_enabled(const std::string& key, bool def);

// The one-question or several-question screening text.
std::string screening_text(const std::vector<std::string>& questions);

// The screening questions for the row's job text (see the .cpp).
std::vector<std::string> resolve_screening_questions(const std::string& job_text);

Json handle_new_candidate(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                          const std::optional<Json>& job_override,
                          std::optional<int64_t> owner_user_id,
                          const HandlerServices& services = default_handler_services());

Json handle_screening(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                      const HandlerServices& services = default_handler_services());

Json handle_screening_judge(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                            const HandlerServices& services = default_handler_services());

// The single way to close a candidate; one closing message at most.
Json do_reject(browser::BrowserAgent& agent, const browser::UnreadItem& c,
               const std::string& reason, bool force_message = false,
               const HandlerServices& services = default_handler_services());

// The candidate wrote something: hand it to an active invitation dialogue,
// judge screening answers, acknowledge a resume or answer the message.
Json handle_candidate_reply(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                            const std::optional<Json>& job_override,
                            std::optional<int64_t> owner_user_id,
                            const HandlerServices& services = default_handler_services());

Json handle_resume_ack(browser::BrowserAgent& agent, const browser::UnreadItem& c,
                       const HandlerServices& services = default_handler_services());

}  // namespace korvana::site_pipeline
