// The paper tree: the one structure in which a promotion paper is stored,
// proofread, put to employees and graded, plus its validation gate.
//
// A paper is a Json object {title, role, total_score, duration_min,
// doc_kind, variant, sections, parsed_by?}; a section {seq, title, score,
// questions}; a question {seq, group, stem, max_score, reference_points,
// rubric_items: [{item, score}], question_type ("objective", "judge",
// "subjective"), options, correct_answer}. The global number of a question
// is its 1-based position over all sections in order.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "src/core/json.hpp"

namespace korvana::domains::hr::assessment {

// A question with every field at its empty value.
Json make_question(int seq);

// Sum of every question's `max_score` (missing or non-numeric counts 0).
double sum_question_scores(const Json& paper);
// Number of questions over all sections.
int question_count(const Json& paper);
// Questions one paper may hold (about ten times a long paper); a parsed or
// edited paper past it is refused.
inline constexpr int kPaperMaxQuestions = 1000;

// A paper found past kPaperMaxQuestions while it is parsed: the parsers
// count as they go and stop at the first question past the bound.
class PaperTooManyQuestions : public std::runtime_error {
 public:
  PaperTooManyQuestions()
      : std::runtime_error("试卷题目超过上限 " + std::to_string(kPaperMaxQuestions) + " 题") {}
};

// One more question of the paper being parsed (`count` starts at 0);
// throws PaperTooManyQuestions past the bound.
inline void count_paper_question(int& count) {
  if (++count > kPaperMaxQuestions) throw PaperTooManyQuestions();
}

// The answer text normalised for comparison: trimmed, upper case, full-width
// letters to A–Z, blanks and the separators , ， 、 . 。 ; ； removed, then
// 正确/错误, 对/错 and √/× turned into T/F. Empty stays empty.
std::string norm_answer(std::string_view text);

// The validation gate. Reads only `total_score` and `sections`; never
// changes the paper and never throws on a tree of the shape above. The
// report: {ok, total_score, total_inferred, sum_question_scores,
// question_count, missing, mismatch, sections}.
std::pair<bool, Json> validate(const Json& paper);

}  // namespace korvana::domains::hr::assessment
