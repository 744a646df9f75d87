// The single-shot LLM tasks that write or judge candidate-facing text: the
// first greeting, general and job-scoped replies, the judgement of
// screening answers, a rejection and the short reply after a resume came
// in. Each builds [system, user] from its prompt (prompt_builders.hpp),
// records the call (llm_task_common.hpp) and makes one `ai::chat` call.
//
// Blocking; the cancel token reaches the chat call. Greeting, replies,
// screening judge and rejection write an `ai_decision_made` event. Chat
// failures propagate (after the chat client's own retries), except in the
// transition reply, which never fails.
//
//   std::string hello = generate_greeting("5年 Java，南京", "", repo_job);
//   std::string version = last_llm_meta().prompt_version;
#pragma once
#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"

namespace korvana::domains::hr::pipeline {

// The answer of a text task that goes to a candidate as it stands; an
// answer that is a JSON record or list (the model answered in the wrong
// shape) raises instead of being sent.
std::string candidate_text_answer(const std::string& task, std::string text);

// The first message to a candidate. `job`: a job record, or null for the
// tenant's default (see build_job_dict); a job without a title is
// described by the single-job settings text instead. Trimmed of blanks and
// of surrounding 「」 and quote marks; an answer that is JSON raises.
std::string generate_greeting(std::string_view candidate_info, std::string_view first_message,
                              const Json& job = nullptr,
                              const core::CancelToken& cancel = core::CancelToken::none());

// A general reply to the candidate's latest message; trimmed like the
// greeting.
std::string generate_reply(std::string_view history, std::string_view candidate_msg,
                           const Json& job = nullptr,
                           const core::CancelToken& cancel = core::CancelToken::none());

// The job-scoped reply: "job_specific" (answered from the description),
// "company_general" (a general polite answer) or "off_topic" (not answered,
// empty reply). The caller sends nothing for "off_topic" or an empty reply.
struct JobScopedReply {
  std::string category = "off_topic";
  bool is_job_related = false;  // category == "job_specific"
  std::string reply;
  Json to_json() const;
};
// The event's view of the reply (its JSON form).
AiOutput ai_output(const JobScopedReply& reply);
// An answer without a usable JSON object is "off_topic" with no reply.
JobScopedReply generate_job_scoped_reply(
    std::string_view history, std::string_view candidate_msg, std::string_view job_description,
    const core::CancelToken& cancel = core::CancelToken::none());

// The model's judgement of the screening answers, returned as parsed:
// {"answers": [{question, answer "yes"|"no"|"unknown", evidence}], "passed":
// true|false|null (null: not everything answered yet), "reason"}.
// Throws std::runtime_error "判断初筛模型未返回 JSON: <answer start>" when the
// answer holds no braces, and the parse error when the braces hold no JSON.
Json judge_screening(const std::vector<std::string>& questions,
                     const std::vector<std::string>& candidate_messages,
                     const core::CancelToken& cancel = core::CancelToken::none());

// A polite closing text; trimmed like the greeting.
std::string generate_rejection(std::string_view candidate_info, std::string_view reason,
                               const core::CancelToken& cancel = core::CancelToken::none());

// The 12 fixed replies after a resume came in.
extern const std::array<std::string_view, 12> TRANSITION_TEMPLATES;

// A uniform number in [0, 1); the default is the process's shared source.
using UniformSource = std::function<double()>;

// The short reply after a resume came in: four times in five a fixed reply;
// otherwise the model's text (trimmed of blanks, quote marks and a final
// "。"/"."), replaced by a fixed reply when it is empty, longer than 40
// characters, or the call fails. Throws only core::Cancelled, when the
// caller cancels. No event.
std::string generate_transition_reply(std::string_view candidate_msg,
                                      const UniformSource& uniform = nullptr,
                                      const core::CancelToken& cancel = core::CancelToken::none());

}  // namespace korvana::domains::hr::pipeline
