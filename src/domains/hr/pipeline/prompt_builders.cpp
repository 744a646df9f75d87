/*
 * Turns task arguments into the user texts sent to the model and looks up the matching system
 * texts. Most builders pack their arguments into a JSON map and let the prompt library fill the
 * named template; the criteria formatting prompt is built from literals alone. Some builders swap
 * empty values for fixed Chinese wording first, while the others pass them through as they are.
 * The map keys must match the template placeholders, and a mismatch shows only when the prompt is
 * built.
 */
#include "src/domains/hr/pipeline/prompt_builders.hpp"

#include <stdexcept>

#include "src/ai/prompts.hpp"
#include "src/core/json.hpp"
#include "src/core/text.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

// Only a zero-length value gets the default; a value of spaces is kept. The result is a copy, so
// it does not depend on the lifetime of either view.
std::string builders_or(std::string_view value, std::string_view def) {
  return std::string(value.empty() ? def : value);
}

}  // namespace

// The extern declaration in the header gives this const external linkage; without it the constant
// would be private to this translation unit. The text asks for plain text under fixed headings,
// and the exclusion section keeps one line even when there is nothing to exclude.
const std::string_view FORMAT_CRITERIA_SYSTEM =
    "你是一名资深招聘顾问。HR 会用口语写下某个岗位的内部评估要求，你的任务是把它整理成标准结构，"
    "不改变原意，也不改变范围。\n"
    "\n"
    "规则：\n"
    "1. 严格忠实：不添加 HR 没有提到的要求。例如 HR 没提学历或工作年限，就不要写学历或年限。\n"
    "2. 不稀释、不扩大：HR 写明的特质保留 HR 的原话，不在旁边追加同类或更宽的条件。\n"
    "3. 可以具体化：过于笼统的特质，可以改写成能从简历上判断的信号，但不能改变它的意思。\n"
    "4. 不遗漏、不多写：HR 提到的每一点都要出现在输出里，没提到的一点都不要出现。\n"
    "5. 如果原文已经分好了硬性要求、加分项、排除项，保留原有结构，只把措辞改得更清楚。\n"
    "\n"
    "输出纯文本（不要 JSON，不要代码块），格式如下：\n"
    "核心画像：一句话，取自 HR 的原文\n"
    "硬性要求（缺一不可）：\n"
    "- 每条一行\n"
    "加分项（任一命中都加分）：\n"
    "- 每条一行\n"
    "排除项（命中即不匹配）：\n"
    "- 每条一行；没有排除项时只写一条\"- 暂无明确排除项\"";

std::string system_text(std::string_view constant_name) {
  constexpr std::string_view kSuffix = "_SYSTEM";
  // Must come before the suffix is cut off, or this name would be looked up in the library as
  // "format_criteria".
  if (constant_name == "FORMAT_CRITERIA_SYSTEM") return std::string(FORMAT_CRITERIA_SYSTEM);
  // The size test also rejects a bare "_SYSTEM", which would leave an empty prompt name, and keeps
  // the subtraction below it from wrapping around on shorter names.
  if (constant_name.size() <= kSuffix.size() ||
      constant_name.substr(constant_name.size() - kSuffix.size()) != kSuffix) {
    throw std::invalid_argument("no prompt constant named " + std::string(constant_name));
  }
  // "GREETING_SYSTEM" loses its 7-character ending and becomes "greeting".
  return ai::prompts::system(
      core::lower(constant_name.substr(0, constant_name.size() - kSuffix.size())));
}

std::string greeting_user_prompt(std::string_view job_context, std::string_view candidate_info,
                                 std::string_view first_message) {
  return ai::prompts::user("greeting", Json{{"job_context", job_context},
                                            {"candidate_info", candidate_info},
                                            {"first_message", first_message}});
}

std::string profile_user_prompt(std::string_view job_context, std::string_view resume_text) {
  return ai::prompts::user("profile",
                           Json{{"job_context", job_context}, {"resume_text", resume_text}});
}

std::string extract_user_prompt(std::string_view job_context, std::string_view resume_text) {
  return ai::prompts::user("extract",
                           Json{{"job_context", job_context}, {"resume_text", resume_text}});
}

// The extracted facts go in as one string value, not as nested JSON, so the caller serializes them
// first, as profile_resume does.
std::string grade_user_prompt(std::string_view job_context, std::string_view extracted,
                              std::string_view resume_text) {
  return ai::prompts::user(
      "grade",
      Json{{"job_context", job_context}, {"extracted", extracted}, {"resume_text", resume_text}});
}

// Only the job description has a substitute; an empty history or message stays empty.
std::string job_scoped_reply_user_prompt(std::string_view job_description, std::string_view history,
                                         std::string_view candidate_msg) {
  return ai::prompts::user(
      "job_scoped_reply",
      Json{{"job_description", builders_or(job_description, "（未配置岗位描述）")},
           {"history", history},
           {"candidate_msg", candidate_msg}});
}

std::string reply_user_prompt(std::string_view job_context, std::string_view history,
                              std::string_view candidate_msg) {
  return ai::prompts::user(
      "reply",
      Json{{"job_context", job_context}, {"history", history}, {"candidate_msg", candidate_msg}});
}

std::string screening_judge_user_prompt(const std::vector<std::string>& questions,
                                        const std::vector<std::string>& candidate_messages) {
  std::vector<std::string> q_lines;
  // Numbering starts at 1, so questions[0] becomes "Q1. ...". The order of the list therefore
  // decides which number a question carries.
  for (size_t i = 0; i < questions.size(); ++i)
    q_lines.push_back("Q" + std::to_string(i + 1) + ". " + questions[i]);
  std::vector<std::string> m_lines;
  for (const auto& m : candidate_messages) m_lines.push_back("- " + m);
  return ai::prompts::user("screening_judge",
                           Json{{"questions", core::join(q_lines, "\n")},
                                {"candidate_messages", core::join(m_lines, "\n")}});
}

std::string rejection_user_prompt(std::string_view candidate_info, std::string_view reason) {
  return ai::prompts::user("rejection",
                           Json{{"candidate_info", candidate_info}, {"reason", reason}});
}

std::string transition_reply_user_prompt(std::string_view candidate_msg) {
  return ai::prompts::user("transition_reply", Json{{"candidate_msg", candidate_msg}});
}

// The parameters are all string views, so swapped arguments still compile. Their order also
// differs from parse_jd_user_prompt: description and salary come before experience and education
// here.
std::string eval_criteria_user_prompt(std::string_view title, std::string_view city,
                                      std::string_view description, std::string_view salary,
                                      std::string_view experience, std::string_view education) {
  return ai::prompts::user("eval_criteria",
                           Json{{"title", builders_or(title, "（未填）")},
                                {"city", builders_or(city, "（未填）")},
                                {"education", builders_or(education, "（未限）")},
                                {"experience", builders_or(experience, "（未限）")},
                                {"salary", builders_or(salary, "（面议）")},
                                {"description", builders_or(description, "（未填）")}});
}

std::string parse_jd_user_prompt(std::string_view raw_jd, std::string_view title,
                                 std::string_view city, std::string_view experience,
                                 std::string_view education, std::optional<long long> salary_min,
                                 std::optional<long long> salary_max,
                                 const std::optional<std::vector<std::string>>& keywords) {
  // Tests whether a bound is present, not its value, so 0 is printed as "0"; score_profile, in
  // contrast, treats a zero salary as not given.
  auto bound = [](std::optional<long long> v) {
    return v ? std::to_string(*v) : std::string("（未填）");
  };
  // The presence test must come first because the list is dereferenced right after it. {"Go",
  // "SQL"} becomes "Go, SQL".
  std::string kw = keywords && !keywords->empty() ? core::join(*keywords, ", ") : "（未填）";
  return ai::prompts::user("parse_jd",
                           Json{{"raw_jd", builders_or(raw_jd, "（用户未提供原始 JD）")},
                                {"title", builders_or(title, "（未填）")},
                                {"city", builders_or(city, "（未填）")},
                                {"experience", builders_or(experience, "（未填）")},
                                {"education", builders_or(education, "（未填）")},
                                {"salary_min", bound(salary_min)},
                                {"salary_max", bound(salary_max)},
                                {"keywords", kw}});
}

// The raw requirements get a block of their own after a blank line, and the closing sentence asks
// for the format laid down in FORMAT_CRITERIA_SYSTEM, so the two texts belong together.
std::string format_criteria_user_prompt(std::string_view title, std::string_view city,
                                        std::string_view raw_input) {
  return "【岗位标题】" + builders_or(title, "（未填）") + "\n【城市】" +
         builders_or(city, "（未填）") + "\n\n【用户写的原始评估要求（口语化）】\n" +
         builders_or(raw_input, "（空）") + "\n\n请按格式化规则输出标准化后的评估标准：";
}

}  // namespace korvana::domains::hr::pipeline
