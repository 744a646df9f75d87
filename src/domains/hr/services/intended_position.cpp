/*
 * Turns a candidate's free text into one short job title through a single LLM call. The text is
 * trimmed, capped and sent behind a fixed Chinese system prompt, and the reply passes through
 * clean_position_answer before it is judged. A text that is too short, a reply without a title and
 * a thrown error all end as nothing, so a caller sees one kind of miss.
 */
#include "src/domains/hr/services/intended_position.hpp"

#include "src/ai/llm_client.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/core/text_trim.hpp"

namespace korvana::domains::hr::services {
namespace {

// The fallback word requested here must stay identical to the one infer_position_from_text
// compares with, or an undecided reply would pass as a job title.
constexpr const char* kIntendedPositionSystem =
    "你是招聘助理。请从候选人的求职意向或简历文字中，提取他最想应聘的一个岗位名称，"
    "只输出这个简短的岗位名（不超过15个字，例如：跨境电商运营、Java开发），"
    "不要解释，不要标点，不要引号。如果实在无法判断，只输出：未明确";

std::shared_ptr<spdlog::logger> intended_position_log() {
  return core::logger("src.domains.hr.services.intended_position");
}

std::string intended_position_trim(std::string_view s) {
  return std::string(core::trim_unicode(s));
}

}  // namespace

std::string clean_position_answer(std::string_view answer) {
  // Strips, from both ends, 。 . ， , " ' 《 》 「 」 【 】 and blanks.
  std::string s(core::trim_unicode_and(answer, U"。.，,\"'《》「」【】"));
  auto nl = s.find('\n');
  if (nl != std::string::npos) s = intended_position_trim(s.substr(0, nl));
  // The cap leaves some room above the 15 characters the prompt asks for.
  return core::utf8_prefix(s, 20);
}

std::optional<std::string> infer_position_from_text(std::string_view text,
                                                    const PositionChatFn& chat) {
  // Trimming comes first, so outer blanks use up none of the 3000 characters and do not help a
  // text reach the minimum of 10.
  std::string t = core::utf8_prefix(intended_position_trim(text), 3000);
  if (core::utf8_length(t) < 10) return std::nullopt;
  Json messages = Json::array({Json{{"role", "system"}, {"content", kIntendedPositionSystem}},
                               Json{{"role", "user"}, {"content", t}}});
  try {
    std::string answer;
    if (chat) {
      answer = chat(messages, 0.2, 30);
    } else {
      ai::ChatOptions options;
      options.temperature = 0.2;
      options.max_tokens = 30;
      answer = ai::chat(messages, options);
    }
    std::string title = clean_position_answer(answer);
    if (title.empty() || title == "未明确") return std::nullopt;
    return title;
  } catch (const std::exception& e) {
    intended_position_log()->warn("[intended_position] inference failed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace korvana::domains::hr::services
