// The transition judge: reads a candidate's latest messages in the light of
// the pipeline stage and answers, through the LLM, what the candidate means
// and what the pipeline should do next. When the LLM fails a small keyword
// rule set gives a cautious verdict. Every verdict is recorded as an
// "ai_decision_made" event; the judge itself acts on nothing.
//
// Verdict keys, in order: intent, has_interest, transition ("stay",
// "advance", "close"), action (one of kJudgeActions), reply_hint,
// confidence (0..1), clarification_needed, clarification_question and
// `_event_id` (the event's id; null in dry-run mode; absent when the write
// failed).
//
//   Json v = judge_transition("greeted", {"你好", "想了解下薪资"},
//                             {{"name", "张三"}, {"data_id", "c1"}});
//   if (json_num(v, "confidence") < 0.6 || json_bool(v, "clarification_needed")) ...
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

inline constexpr std::string_view kJudgePromptId = "v3-latest-message-priority";
inline constexpr std::array<std::string_view, 9> kJudgeActions = {
    "reply", "wait", "download_resume", "accept_resume", "request_resume",
    "send_invite", "close", "none", "ask"};

// Never throws. `messages` oldest first; context keys read: name,
// job_title, latest_message, latest_message_source, existing_interview,
// ai_score, ai_recommendation, data_id, correlation_id.
Json judge_transition(const std::string& stage, const std::vector<std::string>& messages,
                      const Json& context = nullptr);

// The user prompt for one judgement.
std::string judge_user_prompt(const std::string& stage, const std::vector<std::string>& messages,
                              const Json& context);

// Reads a model reply into a verdict (without `_event_id`). A reply that is
// not JSON gives the "parse_error" verdict; one that decodes to anything
// but an object throws std::runtime_error.
Json parse_transition(std::string_view reply);

// The keyword verdict used when the LLM path fails.
Json fallback_transition(const std::string& stage, const std::vector<std::string>& messages,
                         const Json& context);

}  // namespace korvana::domains::hr::pipeline
