// What a chat conversation shows, derived from its messages alone: the
// conversation epoch (the messages after the latest job-change notice),
// the five step flags, resume arrival, replies due, the interview state and
// the content repeat check. No page access; the page readers of ChatPage
// feed these from one read of the chat area.
//
//   auto epoch = current_conversation_epoch(messages);
//   StepsDone steps = detect_steps(epoch, StepKeywords::from_selectors());
//   InterviewState s = detect_interview_state_in_messages(messages);
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/browser/agent/records.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::chat {

using Messages = std::vector<ConversationMessage>;

// The site's notices that the candidate switched the job being discussed.
const std::vector<std::string>& job_change_keywords();
// The trimmed text contains one of the job-change notices.
bool is_job_change_boundary(std::string_view text);

struct EpochInfo {
  Messages messages;          // after the latest boundary (all when none)
  int boundary_index = -1;    // position of the latest boundary, -1 when none
  std::string boundary_text;  // its text, first 200 characters
};
EpochInfo current_conversation_epoch_info(const Messages& messages);
Messages current_conversation_epoch(const Messages& messages);

// The interview state one text shows: the first state (arrived, declined,
// cancelled, accepted) one of whose phrases the trimmed text contains.
InterviewState detect_interview_state_from_text(std::string_view text, std::string role = "system",
                                                std::string source = "");
// The newest system notice of the epoch that shows a state (candidate
// messages never count);
// adds epoch_boundary_ignored and epoch_boundary_text.
InterviewState detect_interview_state_in_messages(const Messages& messages,
                                                  std::string source = "boss_detail_conversation");

// Numbered questions: "1" then "." or "、", "2" or "3" then "." or "、", and
// both "是" and "否" or the word "回复".
bool is_screening(std::string_view text);

// The three keyword lists of step detection, fetched only when a message of
// our side needs one. A source throws when its list is missing.
struct StepKeywords {
  std::function<std::vector<std::string>(const std::string& name)> fetch;
  // step_keywords.<name> of the current selector configuration.
  static StepKeywords from_selectors();
};

// Step flags over an epoch: a system "简历请求已发送" sets request_resume; a
// message of ours sets the first of rejection, screening, invitation,
// greeting that applies. Throws when a needed keyword list is missing.
StepsDone detect_steps(const Messages& epoch, const StepKeywords& keywords);

// How many system notices "简历请求已发送" the epoch holds.
int resume_request_notices(const Messages& epoch);

// A candidate message (not an offer awaiting consent) carries a resume file.
bool candidate_has_sent_resume(const Messages& epoch);
// The newest candidate message passes the same test.
bool candidate_last_msg_is_resume(const Messages& epoch);
// The candidate's last message comes after ours.
bool candidate_has_new_msg_after_me(const Messages& epoch);
std::optional<std::string> last_candidate_message(const Messages& epoch);
// The last `max_count` candidate texts, oldest first.
std::vector<std::string> candidate_messages(const Messages& epoch, int max_count = 20);
// Some message of ours, blanks removed, contains the keyword's first 12
// characters (trimmed, blanks removed); an empty key gives false.
bool i_have_sent_containing(const Messages& epoch, std::string_view keyword);

// The snapshot of one conversation read. `pending` and `handled` are the
// resume-card flags read over every message, not only the epoch.
struct StateBundle {
  CandidateSnapshot snapshot;
  Messages messages;  // the epoch's messages with non-blank text
  // The snapshot map: steps, has_resume, has_pending_encrypted,
  // encrypted_card_handled, has_new_msg, interview_state,
  // conversation_epoch and messages ({role, text}).
  Json to_json() const;
};
StateBundle build_state_bundle(const Messages& messages, bool pending, bool handled,
                               const StepKeywords& keywords);

// Message maps of the page scripts ({text, role, ...}) as records; entries
// with empty text are dropped.
Messages messages_from_json(const Json& list);

// Text helpers shared by the chat modules (Unicode-aware whitespace).
namespace text {
std::string trim(std::string_view s);
std::string remove_blanks(std::string_view s);
// Runs of whitespace as single blanks, trimmed.
std::string squash(std::string_view s);
}  // namespace text

}  // namespace korvana::browser::chat
