/*
 * Marks an answer sheet against a question paper and builds one JSON evaluation from it.
 * evaluate_paper drives the work: it flattens the sections into one globally numbered list, marks
 * keyed questions at once, and sends answered written ones to the chat function in parallel. Model
 * replies are checked for shape by rubric_grade_one and then turned into entries by
 * merge_subjective, which takes both names and limits from question_criteria, so the model can't
 * add criteria or exceed their marks. The global number set during flattening ties together
 * answers, prompts, log lines and the final order. A null reply for one answered question makes
 * the whole result null.
 */
#include "src/domains/hr/assessment/rubric_grading.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <set>
#include <vector>

#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/assessment/paper_tree.hpp"

namespace korvana::domains::hr::assessment {

namespace {

auto rubric_log() { return core::logger("src.domains.hr.assessment.rubric_grading"); }

// Reads a mark that may be stored as a number or as numeric text. Anything else, including null
// and unparsable text, counts as 0 instead of throwing.
double rubric_num(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string())
    if (auto d = core::parse_double(v.get<std::string>())) return *d;
  return 0.0;
}

// 8.0 -> "8", 2.5 -> "2.5".
std::string rubric_num_text(double v) {
  // The 1e15 limit keeps the cast within the range of long long; larger, fractional or non-finite
  // values go to format_float.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  return core::format_float(v);
}

// Rounds to one decimal with halves going away from zero: 7.25 becomes 72.5, then 73, then 7.3.
double rubric_round1(double v) { return std::round(v * 10.0) / 10.0; }

// Gives text for any JSON value. Null becomes empty, so a missing field and a null field look
// alike to the blank checks, and a number such as 3 becomes "3".
std::string rubric_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// Used on both sides when criterion names are compared, so a name the model copied with different
// spacing still matches.
std::string rubric_no_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  // Full-width spaces too.
  for (size_t p; (p = out.find("\u3000")) != std::string::npos;) out.erase(p, 3);
  return out;
}

// Replaces a value of the wrong type with an empty array, which lets callers loop over it without
// a check of their own.
Json rubric_list(const Json& v) { return v.is_array() ? v : Json::array(); }

bool rubric_blank(const std::string& s) { return core::trim(s).empty(); }

// Every question with its global number and section title.
std::vector<Json> rubric_flatten(const Json& paper) {
  std::vector<Json> out;
  // The counter runs on across sections: after a first section of three questions, the second one
  // starts at 4. Items that aren't objects use up no number. The keys of the answers map must
  // follow this numbering.
  int gseq = 0;
  const Json sections = paper.is_object() ? rubric_list(paper.value("sections", Json())) : Json::array();
  for (const Json& sec : sections) {
    if (!sec.is_object()) continue;
    const Json qs = rubric_list(sec.value("questions", Json()));
    for (const Json& q : qs) {
      if (!q.is_object()) continue;
      // Works on a copy, whose seq is overwritten with the global number and whose max_score
      // becomes a real number, so later code can read both with get without checking their types.
      Json f = q;
      f["seq"] = ++gseq;
      f["section"] = rubric_text(sec.value("title", Json("")));
      f["max_score"] = rubric_num(q.value("max_score", Json(0)));
      const std::string type = rubric_text(q.value("question_type", Json()));
      // A question without a type is treated as written, which sends it to the model and not to
      // key matching.
      f["question_type"] = type.empty() ? "subjective" : type;
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::string rubric_name_line(const std::string& name, const std::string& grade) {
  return "姓名: " + (name.empty() ? std::string("(未知)") : name) +
         " · 目标职级: " + (grade.empty() ? std::string("(未指定)") : grade);
}

// The JSON keys requested here are the ones that rubric_grade_one and merge_subjective read, so
// the prompt and those two must change together. The limits it states are enforced again in code.
const char* kRubricGradeSystem =
    "你是企业晋升胜任力评估官。你会收到一道考题（含参考答案要点与各评分项及其满分）以及员工的作答，"
    "请逐评分项打分，并只输出严格 JSON：{\"seq\": 题号（照抄给定题号）, \"per_criterion\": "
    "[{\"criterion\": 评分项名称（照抄给定名称）, \"awarded\": 得分（0 到该评分项满分）, "
    "\"rationale\": 给分或扣分理由（不超过 60 字）, \"hit_points\": [命中的参考要点]}], "
    "\"comment\": 本题简评（不超过 80 字）}。原则：1. 任何评分项得分不得超过其满分；"
    "2. 只对命中的参考要点给分；3. 只有口号、没有数据或行动的作答要扣分；"
    "4. 避免光环效应，分数要拉开差距；5. 按给定顺序覆盖每一个评分项，不增不减；"
    "6. 你只给出建议分和理由，晋升结论由评审委员会决定。";

// evaluate_paper reads exactly the keys summary, strengths and gaps from this reply.
const char* kRubricSummarySystem =
    "你是企业晋升胜任力评估官。根据员工各主观题的得分与简评，给出整体胜任力评价，只输出严格 JSON："
    "{\"summary\": 整体评价（不超过 120 字）, \"strengths\": [优势，每条不超过 20 字], "
    "\"gaps\": [不足，每条不超过 20 字]}。只依据给定内容，不臆测；结果仅供 HR 与评审委员会参考。";

// Needs a question from rubric_flatten, because seq and max_score are read as numbers without a
// check. The criteria come in as an argument so that the prompt lists the same names and limits
// the reply is later checked against.
std::string rubric_grade_prompt(const Json& q, const Json& criteria, const std::string& answer,
                                const std::string& name, const std::string& grade) {
  std::string points;
  for (const Json& p : rubric_list(q.value("reference_points", Json()))) {
    if (!points.empty()) points += "；";
    points += rubric_text(p);
  }
  std::string u = "## 考核对象\n" + rubric_name_line(name, grade) + "\n\n";
  u += "### 题 " + std::to_string(q["seq"].get<int>()) + "（满分 " +
       rubric_num_text(q["max_score"].get<double>()) + "）\n";
  u += "题干: " + rubric_text(q.value("stem", Json(""))) + "\n";
  u += "参考答案要点: " + (points.empty() ? std::string("（无）") : points) + "\n";
  u += "评分标准:\n";
  for (const Json& c : criteria)
    u += "  - " + c["criterion"].get<std::string>() + "（满分 " +
         rubric_num_text(c["max"].get<double>()) + "）\n";
  u += "员工作答: " + (answer.empty() ? std::string("（未答）") : answer) + "\n\n";
  u += "请逐评分项打分，输出严格 JSON。awarded 不得超过对应评分项满分。";
  return u;
}

// The reply of one written question, or null when it cannot be used.
Json rubric_grade_one(const evaluation::GradeChatFn& chat, const Json& q,
                      const std::string& answer, const std::string& name,
                      const std::string& grade) {
  const Json criteria = question_criteria(q);
  const std::string reply = chat(kRubricGradeSystem, rubric_grade_prompt(q, criteria, answer, name, grade),
                                 2500, 0.3);
  if (reply.empty()) return nullptr;
  Json rec = evaluation::parse_json_output(reply);
  if (!rec.is_object()) return nullptr;
  // Accepts a reply that wraps its result in a per_question list by unwrapping the first element.
  // If that has no per_criterion either, the count check below rejects it.
  if (!rec.contains("per_criterion")) {
    const Json pq = rubric_list(rec.value("per_question", Json()));
    if (!pq.empty() && pq[0].is_object()) rec = pq[0];
  }
  const int seq = q["seq"].get<int>();
  const Json pc = rec.value("per_criterion", Json());
  const int got = pc.is_array() ? static_cast<int>(pc.size()) : 0;
  // The count is checked before the names because the sets below drop duplicates: three entries
  // naming two criteria would otherwise pass for a two-criterion question.
  if (!pc.is_array() || pc.size() != criteria.size()) {
    rubric_log()->warn("[rubric_eval] 题{} per_criterion 数量不符({}≠{}) → 评不出待重判", seq, got,
                       criteria.size());
    return nullptr;
  }
  // Compares names as sets, so the order of the reply doesn't matter. An entry that isn't an
  // object adds no name, which leaves the sets unequal when the wanted names are distinct.
  std::set<std::string> want, have;
  for (const Json& c : criteria) want.insert(rubric_no_blanks(c["criterion"].get<std::string>()));
  for (const Json& e : pc)
    if (e.is_object()) have.insert(rubric_no_blanks(rubric_text(e.value("criterion", Json("")))));
  if (want != have) {
    rubric_log()->warn("[rubric_eval] 题{} per_criterion 名集不符 → 评不出待重判 (want={} got={})",
                       seq, Json(want).dump(), Json(have).dump());
    return nullptr;
  }
  return rec;
}

// Entry for a keyed question that has no key. It earns 0 while its full marks still count towards
// the paper's maximum, and graded_by "degraded" is what evaluate_paper counts it by.
Json rubric_degraded(const Json& q) {
  const double full = q["max_score"].get<double>();
  return {{"seq", q["seq"]},
          {"section", q["section"]},
          {"stem", rubric_text(q.value("stem", Json("")))},
          {"question_type", q["question_type"]},
          {"max_score", full},
          {"awarded", 0},
          {"per_criterion",
           Json::array({{{"criterion", "缺标准答案"},
                         {"awarded", 0},
                         {"max", full},
                         {"rationale",
                          "题型标客观/判断但无标准答案，无法判分（请在校对页补 correct_answer 后重新阅卷）"},
                         {"hit_points", Json::array()}}})},
          {"comment", "缺标准答案，无法判分（降级）"},
          {"graded_by", "degraded"},
          {"degraded", true}};
}

std::vector<std::string> rubric_short_list(const Json& v) {
  std::vector<std::string> out;
  for (const Json& e : rubric_list(v)) {
    std::string s = rubric_text(e);
    if (!rubric_blank(s)) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

std::string letters_key(std::string_view text) {
  // The ordered set removes repeats and sorts in one go, so normalised text "CAAB" gives "ABC" and
  // the order in which a taker lists choices has no effect.
  std::set<char> seen;
  for (char c : norm_answer(text))
    if (c >= 'A' && c <= 'E') seen.insert(c);
  return std::string(seen.begin(), seen.end());
}

Json grade_objective(const Json& q, const std::string& answer) {
  const std::string key_raw = rubric_text(q.value("correct_answer", Json("")));
  const std::string key = norm_answer(key_raw);
  const std::string ans = norm_answer(answer);
  bool right;
  // A true/false key must equal the whole normalised answer. It can't go through letters_key,
  // which drops T and F and would leave nothing to compare.
  if (key == "T" || key == "F") {
    right = !ans.empty() && ans == key;
  } else {
    // Choices are all or nothing: answering AB against a key of ABC earns 0. The emptiness checks
    // stop a key without any letter A-E from matching an answer that has none either.
    const std::string k = letters_key(key_raw), a = letters_key(answer);
    right = !k.empty() && !a.empty() && k == a;
  }
  const double full = rubric_num(q.value("max_score", Json(0)));
  const double awarded = right ? full : 0.0;
  return {{"seq", q["seq"]},
          {"section", q.value("section", Json(""))},
          {"stem", rubric_text(q.value("stem", Json("")))},
          {"question_type", "objective"},
          {"max_score", full},
          {"awarded", awarded},
          {"per_criterion",
           Json::array({{{"criterion", "客观判分"},
                         {"awarded", awarded},
                         {"max", full},
                         {"rationale", "标准答案 " + key_raw + "，作答 " +
                                           (rubric_blank(answer) ? std::string("（未答）") : answer)},
                         {"hit_points", Json::array()}}})},
          {"comment", right ? "答对得满分" : "答错/未答得 0 分"},
          {"graded_by", "python"}};
}

Json question_criteria(const Json& q) {
  Json out = Json::array();
  for (const Json& r : rubric_list(q.value("rubric_items", Json()))) {
    if (!r.is_object()) continue;
    std::string item = rubric_text(r.value("item", Json("")));
    // An unnamed rubric item still carries marks, so it gets a generic name and isn't dropped.
    if (rubric_blank(item)) item = "评分项";
    out.push_back({{"criterion", item}, {"max", rubric_num(r.value("score", Json(0)))}});
  }
  // Guarantees at least one criterion, so the prompt and the merge always have something to score.
  if (out.empty())
    out.push_back({{"criterion", "整体作答"}, {"max", rubric_num(q.value("max_score", Json(0)))}});
  return out;
}

Json merge_subjective(const Json& q, const Json& reply) {
  const Json criteria = question_criteria(q);
  const Json pc = reply.is_object() ? rubric_list(reply.value("per_criterion", Json())) : Json::array();
  Json merged = Json::array();
  double sum = 0, crit_total = 0;
  // Loops over the question's own criteria, not the reply's, so the output has one entry per
  // criterion in rubric order whatever the reply holds. An empty reply gives 0 for each.
  for (size_t i = 0; i < criteria.size(); ++i) {
    const std::string name = criteria[i]["criterion"].get<std::string>();
    const double max = criteria[i]["max"].get<double>();
    crit_total += max;
    Json entry = Json::object();
    bool found = false;
    for (const Json& e : pc)
      if (e.is_object() && rubric_no_blanks(rubric_text(e.value("criterion", Json("")))) ==
                               rubric_no_blanks(name)) {
        entry = e;
        found = true;
        break;
      }
    // Falls back to the entry at the same position when no name matches. Replies from
    // rubric_grade_one have passed the name check already, so this serves callers that pass a
    // reply directly.
    if (!found && i < pc.size() && pc[i].is_object()) entry = pc[i];
    const Json aw = entry.value("awarded", Json());
    double awarded = aw.is_number() ? aw.get<double>() : 0.0;
    // With a limit of 5, a reply of 7 becomes 5 and -1 becomes 0. The inner max keeps the upper
    // bound from going below the lower one, which std::clamp doesn't allow.
    awarded = std::clamp(awarded, 0.0, std::max(0.0, max));
    sum += awarded;
    merged.push_back({{"criterion", name},
                      {"awarded", awarded},
                      {"max", max},
                      {"rationale", core::utf8_prefix(rubric_text(entry.value("rationale", Json(""))), 80)},
                      {"hit_points", rubric_list(entry.value("hit_points", Json()))}});
  }
  // Without a positive max_score, the criteria define the full marks: limits of 4, 4 and 2 give
  // 10. Otherwise max_score caps the sum, so 11 points on a 10-mark question are entered as 10.
  double full = rubric_num(q.value("max_score", Json(0)));
  if (full <= 0) full = crit_total;
  return {{"seq", q["seq"]},
          {"section", q.value("section", Json(""))},
          {"stem", rubric_text(q.value("stem", Json("")))},
          {"question_type", "subjective"},
          {"max_score", full},
          {"awarded", std::min(sum, full)},
          {"per_criterion", merged},
          {"comment", core::utf8_prefix(
                          reply.is_object() ? rubric_text(reply.value("comment", Json(""))) : "", 80)},
          {"graded_by", "llm"}};
}

Json evaluate_paper(const Json& paper, const std::map<std::string, std::string>& answers,
                    const std::string& taker_name, const std::string& target_grade,
                    const evaluation::GradeChatFn& chat_in) {
  // The tasks below hold this by reference, so it must stay alive until their futures have been
  // collected.
  const evaluation::GradeChatFn chat = chat_in ? chat_in : evaluation::GradeChatFn(evaluation::grade_chat);
  const std::vector<Json> questions = rubric_flatten(paper);
  if (questions.empty()) return nullptr;
  auto answer_of = [&](const Json& q) {
    auto it = answers.find(std::to_string(q["seq"].get<int>()));
    return it == answers.end() ? std::string() : it->second;
  };

  std::vector<Json> entries, written;
  for (const Json& q : questions) {
    const std::string type = q["question_type"].get<std::string>();
    // Types other than these two, unknown ones included, are handled as written questions.
    const bool keyed_type = type == "objective" || type == "judge";
    const bool has_key = !rubric_blank(rubric_text(q.value("correct_answer", Json(""))));
    if (keyed_type && !has_key) entries.push_back(rubric_degraded(q));
    else if (keyed_type) entries.push_back(grade_objective(q, answer_of(q)));
    else written.push_back(q);
  }

  // Every answered written question at once; one failure voids the sheet.
  std::vector<std::future<Json>> calls(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    const std::string ans = answer_of(written[i]);
    // Leaves the future invalid, which is how the collecting loop recognises an unanswered
    // question. No model call is spent on it.
    if (rubric_blank(ans)) continue;
    // The question and answer are copied into the task, while chat and the two names are
    // references to objects that outlive it. An exception becomes null here, the same signal as an
    // unusable reply.
    calls[i] = std::async(std::launch::async, context::carry([&chat, q = written[i], ans, &taker_name,
                                                             &target_grade] {
                            try {
                              return rubric_grade_one(chat, q, ans, taker_name, target_grade);
                            } catch (const std::exception& e) {
                              rubric_log()->warn("[rubric_eval] 题{} 评分异常: {}", q["seq"].get<int>(), e.what());
                              return Json();
                            }
                          }));
  }
  // Starts with empty objects, not nulls: unanswered questions keep theirs and merge to 0 marks,
  // while null is reserved for a failed grading.
  std::vector<Json> replies(written.size(), Json::object());
  bool failed = false, any_answered = false;
  for (size_t i = 0; i < written.size(); ++i) {
    if (!calls[i].valid()) continue;
    any_answered = true;
    replies[i] = calls[i].get();
    // Sets a flag and carries on, so each failing question is logged before the sheet is given up.
    if (replies[i].is_null()) {
      rubric_log()->warn("[rubric_eval] 题{} 已作答但评不出，整卷待重判", written[i]["seq"].get<int>());
      failed = true;
    }
  }
  if (failed) return nullptr;

  std::vector<Json> subjective;
  for (size_t i = 0; i < written.size(); ++i) subjective.push_back(merge_subjective(written[i], replies[i]));

  Json summary = Json::object();
  if (any_answered) {
    std::string u = "## 考核对象\n" + rubric_name_line(taker_name, target_grade) + "\n\n该员工各主观题得分与简评：\n";
    for (const Json& e : subjective)
      u += "题" + std::to_string(e["seq"].get<int>()) + " 得分 " + rubric_num_text(e["awarded"].get<double>()) +
           "/" + rubric_num_text(e["max_score"].get<double>()) + "：" + e["comment"].get<std::string>() + "\n";
    u += "\n请基于以上给整体胜任力评价，输出严格 JSON。";
    // The overall comment is optional. If the call throws or yields no object, summary stays empty
    // and the scores are still returned.
    try {
      const Json s = evaluation::parse_json_output(chat(kRubricSummarySystem, u, 800, 0.3));
      if (s.is_object()) summary = s;
    } catch (const std::exception& e) {
      rubric_log()->warn("[rubric_eval] 整体评价失败（忽略）: {}", e.what());
    }
  }

  for (Json& e : subjective) entries.push_back(std::move(e));
  // Puts entries back in paper order, since keyed ones were added first and written ones
  // afterwards. Global numbers are unique, so there are no ties.
  std::sort(entries.begin(), entries.end(),
            [](const Json& a, const Json& b) { return a["seq"].get<int>() < b["seq"].get<int>(); });
  // Sums the unrounded marks; rounding happens once, in the overall block, so small errors don't
  // add up over the questions.
  double total = 0, max_total = 0;
  int objective = 0, subj = 0, degraded = 0;
  for (const Json& e : entries) {
    total += e["awarded"].get<double>();
    max_total += e["max_score"].get<double>();
    const std::string by = e["graded_by"].get<std::string>();
    if (by == "python") ++objective;
    else if (by == "llm") ++subj;
    else ++degraded;
  }
  Json overall = {{"total_score", rubric_round1(total)},
                  {"max_score", rubric_round1(max_total)},
                  {"summary", core::utf8_prefix(rubric_text(summary.value("summary", Json(""))), 120)},
                  {"strengths", rubric_short_list(summary.value("strengths", Json()))},
                  {"gaps", rubric_short_list(summary.value("gaps", Json()))},
                  {"objective_count", objective},
                  {"subjective_count", subj},
                  {"degraded_questions", degraded}};
  rubric_log()->info("[rubric_eval] ✓ {} total={:.1f}/{:.1f} (obj={} subj={} deg={})", taker_name,
                     total, max_total, objective, subj, degraded);
  return {{"signal_version", kRubricSignalVersion},
          {"per_question", entries},
          {"overall", overall},
          {"degraded", degraded > 0},
          {"decision", nullptr}};
}

}  // namespace korvana::domains::hr::assessment
