// Rubric grading of a promotion answer sheet: objective and true/false
// questions are marked in code, each answered written question is scored
// criterion by criterion by the LLM (all such calls at once), and every sum,
// clamp and cap is done here. The result is a suggested score; the decision
// stays with people (`decision` is always null).
//
//   Json eval = evaluate_paper(paper, {{"1", "A"}, {"2", "我的回答"}}, "张三", "P6");
//   if (eval.is_null()) ...  // no questions, or a written answer could not be graded
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "src/core/json.hpp"
#include "src/domains/hr/evaluation/llm_grading.hpp"

namespace korvana::domains::hr::assessment {

inline constexpr const char* kRubricSignalVersion = "rubric_v1";

// The normalised answer reduced to its distinct letters A-E, sorted.
std::string letters_key(std::string_view text);

// A question marked in code: {question_type "objective", awarded, ...}.
// `question` carries seq, section, stem, max_score and correct_answer.
Json grade_objective(const Json& question, const std::string& answer);

// The criteria of a question: [{criterion, max}] from its rubric items, or
// one "整体作答" worth its full marks.
Json question_criteria(const Json& question);

// Merges one LLM reply (may be an empty object) into the question's entry.
Json merge_subjective(const Json& question, const Json& reply);

// The rubric evaluation of `paper` ({total_score, sections}) for `answers`
// (global question number as text -> answer text), or null when the paper
// has no questions or an answered written question could not be graded.
// `chat` is grade_chat when empty.
Json evaluate_paper(const Json& paper, const std::map<std::string, std::string>& answers,
                    const std::string& taker_name = "", const std::string& target_grade = "",
                    const evaluation::GradeChatFn& chat = {});

}  // namespace korvana::domains::hr::assessment
