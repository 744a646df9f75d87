/*
 * Sends one grading prompt to the model and digs the JSON out of whatever text comes back.
 * Failures become values instead of exceptions: a failed call gives an empty string, and the
 * reader turns that into null. Callers must still check the shape of a decoded value, as a bare
 * number or array is accepted too.
 */
#include "src/domains/hr/evaluation/llm_grading.hpp"

#include "src/ai/llm_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::hr::evaluation {

namespace {

auto llm_grading_log() { return core::logger("src.domains.hr.evaluation.llm_grading"); }

// Null doubles as "did not decode", so a literal JSON null also sends the reader on to its next
// attempt.
Json llm_grading_try(std::string_view text) {
  const std::string_view t = core::trim(text);
  if (t.empty()) return nullptr;
  return parse_json_or(t, nullptr);
}

}  // namespace

std::string grade_chat(const std::string& system, const std::string& user, int max_tokens,
                       double temperature) {
  try {
    ai::ChatOptions o;
    o.max_tokens = max_tokens;
    o.temperature = temperature;
    return ai::chat(Json::array({{{"role", "system"}, {"content", system}},
                                 {{"role", "user"}, {"content", user}}}),
                    o);
  } catch (const std::exception& e) {
    llm_grading_log()->warn("[grade_chat] LLM 调用失败: {}", e.what());
    return "";
  }
}

Json parse_json_output(std::string_view text) {
  if (Json v = llm_grading_try(text); !v.is_null()) return v;
  // A fenced block.
  const size_t fence = text.find("```");
  if (fence != std::string_view::npos) {
    // The body starts after the fence's line break, which skips a language tag such as "json".
    size_t body = text.find('\n', fence);
    const size_t close = body == std::string_view::npos ? body : text.find("```", body);
    if (body != std::string_view::npos && close != std::string_view::npos)
      if (Json v = llm_grading_try(text.substr(body + 1, close - body - 1)); !v.is_null()) return v;
  }
  // The widest bracketed span that decodes.
  for (auto [open, shut] : {std::pair{'{', '}'}, std::pair{'[', ']'}}) {
    // For prose around [{"a":1},{"b":2}], the brace span is {"a":1},{"b":2}, which is not one JSON
    // value, so the bracket span is tried next.
    const size_t a = text.find(open);
    const size_t b = text.rfind(shut);
    if (a != std::string_view::npos && b != std::string_view::npos && b > a)
      if (Json v = llm_grading_try(text.substr(a, b - a + 1)); !v.is_null()) return v;
  }
  return nullptr;
}

}  // namespace korvana::domains::hr::evaluation
