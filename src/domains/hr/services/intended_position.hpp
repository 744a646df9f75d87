// The one job title a candidate most wants, read by the LLM from the
// candidate's own words (application mail, subject, resume text).
//
//   auto title = infer_position_from_text(mail_text);  // "跨境电商运营" or nothing
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/json.hpp"

namespace korvana::domains::hr::services {

// The chat used: (messages, temperature, max_tokens) → answer text; throws
// on failure.
using PositionChatFn =
    std::function<std::string(const Json& messages, double temperature, int max_tokens)>;

// Nothing for a text under 10 characters (no LLM call), an empty answer,
// "未明确", or any failure (logged). Never throws. Empty `chat`: ai::chat.
std::optional<std::string> infer_position_from_text(std::string_view text,
                                                    const PositionChatFn& chat = {});

// The answer cleaned: trimmed, wrapping punctuation and quotes stripped,
// first line, at most 20 characters.
std::string clean_position_answer(std::string_view answer);

}  // namespace korvana::domains::hr::services
