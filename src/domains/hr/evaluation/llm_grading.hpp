// The grading chat used by the assessment code: one LLM completion for a
// system and a user message, and a tolerant reader of the JSON in a reply.
//
//   std::string reply = grade_chat(system, user, 8000, 0.3);
//   Json value = parse_json_output(reply);  // null when nothing decodes
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::evaluation {

// The reply text, or "" when the call fails (never throws; the failure is
// logged).
std::string grade_chat(const std::string& system, const std::string& user, int max_tokens,
                       double temperature);

// The signature of grade_chat, so callers can take a stand-in.
using GradeChatFn = std::function<std::string(const std::string& system, const std::string& user,
                                              int max_tokens, double temperature)>;

// The JSON value in a reply: the whole text, else the body of a ```json
// (or bare ```) fence, else the widest {...} or [...] span that decodes.
// Null when nothing decodes.
Json parse_json_output(std::string_view text);

}  // namespace korvana::domains::hr::evaluation
