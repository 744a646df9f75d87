/*
 * Creates empty questions, adds up a paper's scores, normalises answers and checks a finished
 * tree. The small readers at the top turn absent or wrongly typed values into empty ones, so the
 * checks can walk an incomplete tree. The validation gathers its findings in two arrays: `missing`
 * for what the paper lacks as a whole and `mismatch` for what disagrees or is faulty in its
 * questions. The paper passes only when both stay empty.
 */
#include "src/domains/hr/assessment/paper_tree.hpp"

#include <cmath>

#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_text.hpp"

namespace korvana::domains::hr::assessment {

namespace {

// A score stored as a string, such as "5", is not a number here: it adds nothing to a sum and the
// question is reported as unscored.
std::optional<double> paper_tree_num(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

bool paper_tree_blank(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return utrim(v.get<std::string>()).empty();
  return false;
}

// Returns a reference into `obj`, or to one shared empty array, so the object must outlive the use
// of the result.
const Json& paper_tree_list(const Json& obj, const char* key) {
  static const Json empty = Json::array();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? *it : empty;
}

std::string paper_tree_key_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return dump_http(v);
}

}  // namespace

// The null score means "not set yet"; the validation reports a question left that way.
Json make_question(int seq) {
  return {{"seq", seq},
          {"group", nullptr},
          {"stem", ""},
          {"max_score", nullptr},
          {"reference_points", Json::array()},
          {"rubric_items", Json::array()},
          {"question_type", "subjective"},
          {"options", nullptr},
          {"correct_answer", nullptr}};
}

double sum_question_scores(const Json& paper) {
  double sum = 0;
  for (const Json& s : paper_tree_list(paper, "sections"))
    for (const Json& q : paper_tree_list(s, "questions"))
      if (q.is_object()) sum += paper_tree_num(q.value("max_score", Json())).value_or(0);
  return sum;
}

// Counts list entries whatever their type, while the score sum takes objects only.
int question_count(const Json& paper) {
  int n = 0;
  for (const Json& s : paper_tree_list(paper, "sections"))
    n += static_cast<int>(paper_tree_list(s, "questions").size());
  return n;
}

std::string norm_answer(std::string_view text) {
  if (text.empty()) return "";
  std::string s = normalize_letters(utrim(text));
  s = paper_answer_noise_re().replace_all(s, "");
  // The order matters: "错误" has to be replaced before "错", or it would end as "F误". Choice keys
  // pass through untouched, so " a、c " has already become "AC" here.
  for (auto [from, to] :
       {std::pair{"正确", "T"}, {"错误", "F"}, {"对", "T"}, {"错", "F"}, {"√", "T"}, {"×", "F"}})
    s = core::replace_all(s, from, to);
  return s;
}

std::pair<bool, Json> validate(const Json& paper) {
  const int n = question_count(paper);
  const double sum = sum_question_scores(paper);
  Json missing = Json::array();
  Json mismatch = Json::array();

  Json total = paper.is_object() ? paper.value("total_score", Json()) : Json();
  // A total written as text is treated as absent, and so may be inferred below.
  if (!total.is_number()) total = nullptr;
  bool inferred = false;
  if (n == 0) missing.push_back("questions（未解析出任何小题）");
  if (total.is_null()) {
    // The sum stands in for the total only when there are questions with a positive sum. The
    // report marks this as inferred, and the paper can still pass.
    if (n > 0 && sum > 0) {
      inferred = true;
      total = sum;
    } else {
      missing.push_back("total_score（正文/表格未识别到「总分 N 分」）");
    }
  }

  // An inferred total equals the sum by construction, so only a declared one is compared. The
  // tolerance absorbs rounding in sums of fractions. A paper without questions is left to the
  // `missing` entry.
  if (!inferred && total.is_number() && n > 0 && std::fabs(sum - total.get<double>()) > 0.01)
    mismatch.push_back({{"scope", "paper"}, {"expected", total}, {"got", sum}});

  Json no_score = Json::array(), no_key = Json::array(), bad_letters = Json::array(),
       bad_judge = Json::array(), rubric_off = Json::array();
  Json section_report = Json::array();
  for (const Json& s : paper_tree_list(paper, "sections")) {
    const Json sec_seq = s.is_object() ? s.value("seq", Json()) : Json();
    double sec_sum = 0;
    const Json& questions = paper_tree_list(s, "questions");
    for (const Json& q : questions) {
      if (!q.is_object()) continue;
      // Names a question by the stored numbers, for example "sec2.q3", not by its position in the
      // lists.
      const std::string ref =
          "sec" + paper_tree_key_text(sec_seq) + ".q" + paper_tree_key_text(q.value("seq", Json()));
      const auto full = paper_tree_num(q.value("max_score", Json()));
      sec_sum += full.value_or(0);
      if (!full || *full == 0) no_score.push_back(ref);
      // A type that is not a string becomes empty, and the answer key of such a question is not
      // checked.
      const std::string type = q.value("question_type", Json("")).is_string()
                                   ? q.value("question_type", std::string())
                                   : std::string();
      const Json key = q.value("correct_answer", Json());
      if (type == "objective" || type == "judge") {
        if (paper_tree_blank(key)) {
          no_key.push_back(ref);
        } else {
          const std::string norm = norm_answer(paper_tree_key_text(key));
          // An objective key needs at least one letter A–E somewhere, or must be exactly T or F:
          // "AC" and "对" pass, "12" is listed.
          if (type == "objective" && norm != "T" && norm != "F" && !paper_key_letter_re().contains(norm))
            bad_letters.push_back(ref);
          // A judge key must come down to exactly T or F, so "√" passes and "A" is listed.
          if (type == "judge" && norm != "T" && norm != "F") bad_judge.push_back(ref);
        }
      }
      const Json& items = paper_tree_list(q, "rubric_items");
      // Rubric items are optional, and a question without a score is already listed above. Items
      // of 4 and 5 under a score of 10 give "sec1.q2(Σ9≠10)".
      if (!items.empty() && full && *full != 0) {
        double items_sum = 0;
        for (const Json& it : items)
          if (it.is_object()) items_sum += paper_tree_num(it.value("score", Json())).value_or(0);
        if (std::fabs(items_sum - *full) > 0.01)
          rubric_off.push_back(ref + "(Σ" + number_text(items_sum) + "≠" + number_text(*full) +
                               ")");
      }
    }
    const std::string title = s.is_object() && s.value("title", Json()).is_string()
                                  ? s.value("title", std::string())
                                  : std::string();
    // The declared section score is shown next to the computed sum for the reader; a difference
    // between them does not fail the paper.
    section_report.push_back({{"seq", sec_seq},
                              {"title", ucut(title, 40)},
                              {"declared", s.is_object() ? s.value("score", Json()) : Json()},
                              {"sum", sec_sum},
                              {"n_q", questions.size()}});
  }
  // Skips empty lists, because any entry in `mismatch` makes the paper fail.
  auto add_list = [&mismatch](const char* scope, Json items) {
    if (!items.empty()) mismatch.push_back({{"scope", scope}, {"items", std::move(items)}});
  };
  add_list("questions_without_score", std::move(no_score));
  add_list("objective_without_answer_key", std::move(no_key));
  add_list("objective_answer_key_not_letters", std::move(bad_letters));
  add_list("judge_answer_key_unnormalizable", std::move(bad_judge));
  add_list("rubric_sum_mismatch", std::move(rubric_off));

  // Must be worked out before the report is built, since both arrays are moved into it.
  const bool ok = missing.empty() && mismatch.empty();
  Json report = {{"ok", ok},
                 {"total_score", total},
                 {"total_inferred", inferred},
                 {"sum_question_scores", sum},
                 {"question_count", n},
                 {"missing", std::move(missing)},
                 {"mismatch", std::move(mismatch)},
                 {"sections", std::move(section_report)}};
  return {ok, std::move(report)};
}

}  // namespace korvana::domains::hr::assessment
