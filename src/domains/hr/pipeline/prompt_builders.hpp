// The prompts of the pipeline's LLM tasks and the building of their texts.
//
// Ten prompts are editable file pairs served by the prompt library
// ("<name>.system.md", "<name>.user.md"): greeting, extract, grade, reply,
// job_scoped_reply, screening_judge, rejection, transition_reply,
// eval_criteria and parse_jd; "profile" has a user template only. The
// builders fill each user template from the task's arguments, putting fixed
// words in for empty values. The restructuring of an HR's evaluation
// requirements is held here (FORMAT_CRITERIA_SYSTEM and its user text).
//
// Texts are read on every call; the library caches files until its reload,
// so an edited prompt file takes effect after the prompts are reloaded.
// A missing file throws ai::prompts::PromptFileNotFound; a template naming a
// placeholder its builder does not fill throws ai::prompts::PromptFormatError.
//
//   auto messages = system_user_messages(system_text("GREETING_SYSTEM"),
//                                        greeting_user_prompt(ctx, info, first));
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::domains::hr::pipeline {

// The system text of a prompt by its constant name: "<NAME>_SYSTEM" gives
// the system text of prompt "<name>" (lower case), read at each call;
// FORMAT_CRITERIA_SYSTEM gives the fixed restructuring text. A name without
// the "_SYSTEM" ending throws std::invalid_argument.
std::string system_text(std::string_view constant_name);

// The fixed system text of the restructuring of evaluation requirements.
extern const std::string_view FORMAT_CRITERIA_SYSTEM;

std::string greeting_user_prompt(std::string_view job_context, std::string_view candidate_info,
                                 std::string_view first_message);
std::string profile_user_prompt(std::string_view job_context, std::string_view resume_text);
std::string extract_user_prompt(std::string_view job_context, std::string_view resume_text);
// `extracted`: the extracted facts as JSON text.
std::string grade_user_prompt(std::string_view job_context, std::string_view extracted,
                              std::string_view resume_text);
// An empty description is sent as "（未配置岗位描述）".
std::string job_scoped_reply_user_prompt(std::string_view job_description, std::string_view history,
                                         std::string_view candidate_msg);
std::string reply_user_prompt(std::string_view job_context, std::string_view history,
                              std::string_view candidate_msg);
// Questions as "Q1. …" lines, messages as "- …" lines.
std::string screening_judge_user_prompt(const std::vector<std::string>& questions,
                                        const std::vector<std::string>& candidate_messages);
std::string rejection_user_prompt(std::string_view candidate_info, std::string_view reason);
std::string transition_reply_user_prompt(std::string_view candidate_msg);
// Empty title, city, description: "（未填）"; empty education, experience:
// "（未限）"; empty salary: "（面议）".
std::string eval_criteria_user_prompt(std::string_view title, std::string_view city,
                                      std::string_view description, std::string_view salary,
                                      std::string_view experience, std::string_view education);
// Empty raw text: "（用户未提供原始 JD）"; empty texts and absent salary
// bounds: "（未填）" (a bound of 0 stays 0); keywords joined by ", ", an
// absent or empty list: "（未填）".
std::string parse_jd_user_prompt(std::string_view raw_jd, std::string_view title,
                                 std::string_view city, std::string_view experience,
                                 std::string_view education, std::optional<long long> salary_min,
                                 std::optional<long long> salary_max,
                                 const std::optional<std::vector<std::string>>& keywords);
// The user text of the restructuring (never read from a file).
std::string format_criteria_user_prompt(std::string_view title, std::string_view city,
                                        std::string_view raw_input);

}  // namespace korvana::domains::hr::pipeline
