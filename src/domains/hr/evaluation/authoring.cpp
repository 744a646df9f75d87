/*
 * Turns model replies into bounded JSON for grading written answers, drafting rubrics and
 * sketching target profiles. The three model-backed functions share one path: build a prompt, call
 * the supplied chat function, read the reply with parse_json_output, then copy the expected keys
 * into a new record. A reply of the wrong shape ends in null, which is also how a failed call
 * surfaces when grade_chat is used, since its empty reply decodes to nothing. Weight calculation
 * needs no model and can run on a rubric produced here or on one edited since, because it repeats
 * the importance defaults and limits.
 */
#include "src/domains/hr/evaluation/authoring.hpp"

#include <algorithm>
#include <cmath>

#include "src/domains/hr/repository/repo_common.hpp"

namespace korvana::domains::hr::evaluation {

namespace {

// Keeps non-empty strings in their original order until `max` are held. A value that is not an
// array gives an empty array, so callers can pass a missing key straight through. Entries of other
// types are skipped without using up a place.
Json authoring_texts(const Json& v, size_t max) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (const Json& x : v)
    if (x.is_string() && !x.get_ref<const std::string&>().empty() && out.size() < max)
      out.push_back(x);
  return out;
}

}  // namespace

Json evaluate_essay(const std::vector<std::pair<std::string, std::string>>& answers,
                    const std::string& candidate_name, const std::string& job_title,
                    const GradeChatFn& chat) {
  // With nothing to grade, null is returned before any model call is spent.
  if (answers.empty()) return nullptr;
  std::string user = "候选人：" + candidate_name + "\n应聘岗位：" + job_title + "\n";
  for (size_t i = 0; i < answers.size(); ++i)
    user += "\n【第 " + std::to_string(i + 1) + " 题】" + answers[i].first + "\n【回答】" +
            answers[i].second + "\n";
  const std::string system =
      "你是笔试阅卷人。逐题评价回答质量，给出 verdict（好/一般/差）和 0-100 的整数分，"
      "并判断回答与简历是否一致。只输出 JSON：{\"per_question\":[{\"verdict\":\"...\",\"score\":0}],"
      "\"consistency_with_resume\":\"一致|存疑|不一致\",\"summary\":\"...\",\"key_red_flags\":[\"...\"]}";
  const Json parsed = parse_json_output(chat(system, user, 3000, 0.2));
  // The object test has to come first, because value() works only on an object and a reply may
  // decode to an array, a number or null.
  if (!parsed.is_object() || !parsed.value("per_question", Json()).is_array()) return nullptr;
  Json per = Json::array();
  double sum = 0;
  int n = 0;
  // Matching is by position, and the loop runs over the answers rather than the reply. Surplus
  // items are therefore ignored, while a missing item still yields an entry with an empty verdict
  // and a null score, keeping the output aligned with the questions.
  for (size_t i = 0; i < answers.size(); ++i) {
    const Json item = i < parsed["per_question"].size() ? parsed["per_question"][i] : Json();
    Json score = nullptr;
    if (item.is_object() && item.value("score", Json()).is_number()) {
      // Clamping precedes rounding, so 130 becomes 100 and 87.6 becomes 88. The rounded value is
      // both stored and summed, which keeps the mean consistent with the scores shown.
      const double s = std::nearbyint(std::clamp(item["score"].get<double>(), 0.0, 100.0));
      score = s;
      sum += s;
      ++n;
    }
    per.push_back({{"verdict", item.is_object() ? repo::as_text(item.value("verdict", Json(""))) : ""},
                   {"score", score}});
  }
  // Ungraded answers do not count as zero: scores of 80, 90 and null give 170 / 2 = 85. When no
  // answer has a numeric score the division has no basis, so the result is null.
  if (n == 0) return nullptr;
  return {{"overall", {{"score", std::nearbyint(sum / n)},
                       {"consistency_with_resume",
                        repo::as_text(parsed.value("consistency_with_resume", Json("")))},
                       {"summary", repo::as_text(parsed.value("summary", Json("")))},
                       {"key_red_flags", authoring_texts(parsed.value("key_red_flags", Json()), 5)}}},
          {"per_question", per}};
}

Json generate_rubric(const std::string& job_title, const std::string& job_description,
                     const std::string& experience_level, const GradeChatFn& chat) {
  const std::string system =
      "你是招聘专家。为岗位设计 4-6 个评估维度，每个维度给出英文 slot、中文名、重要度 1-5 和 2-4 条"
      "可核验的评分标准。必须包含 slot \"job_match\"（岗位匹配）。只输出 JSON：{\"dimensions\":"
      "{\"slot\":{\"name\":\"...\",\"importance\":3,\"criteria\":[{\"id\":\"c1\",\"name\":\"...\"}]}},"
      "\"rationale\":\"...\"}";
  const std::string user = "岗位：" + job_title + "\n经验要求：" + experience_level + "\n岗位描述：\n" +
                           job_description;
  const Json parsed = parse_json_output(chat(system, user, 3000, 0.3));
  if (!parsed.is_object() || !parsed.value("dimensions", Json()).is_object()) return nullptr;
  Json dims = Json::object();
  for (const auto& [slot, d] : parsed["dimensions"].items()) {
    // A dimension is skipped alone when it is not a record or its slot is empty; the others still
    // count. Null follows only if none survive.
    if (!d.is_object() || slot.empty()) continue;
    const Json imp = d.value("importance", Json(3));
    Json criteria = Json::array();
    // Criteria without a name are dropped. A missing id is numbered from the criteria kept so far,
    // so if the first is dropped, a second one without an id becomes "c1".
    if (d.value("criteria", Json()).is_array())
      for (const Json& c : d["criteria"])
        if (c.is_object() && !repo::as_text(c.value("name", Json(""))).empty())
          criteria.push_back({{"id", c.contains("id") ? repo::as_text(c["id"])
                                                      : "c" + std::to_string(criteria.size() + 1)},
                              {"name", c["name"]}});
    // Importance is rounded and then held to 1..5: 2.6 gives 3, 7 gives 5 and 0 gives 1. A value
    // that is not a number, such as the text "5", falls back to 3.
    dims[slot] = {{"name", repo::as_text(d.value("name", Json(slot)))},
                  {"importance", imp.is_number() ? std::clamp<int64_t>(std::llround(imp.get<double>()), 1, 5) : 3},
                  {"criteria", criteria}};
  }
  if (dims.empty()) return nullptr;
  return {{"dimensions", dims}, {"rationale", repo::as_text(parsed.value("rationale", Json("")))}};
}

Json rubric_to_default_weights(const Json& rubric) {
  Json out = Json::object();
  const Json dims = rubric.is_object() ? rubric.value("dimensions", Json::object()) : Json::object();
  if (!dims.is_object() || dims.empty()) return out;
  std::vector<std::pair<std::string, int64_t>> imps;
  int64_t total = 0;
  for (const auto& [slot, d] : dims.items()) {
    const Json imp = d.is_object() ? d.value("importance", Json(3)) : Json(3);
    // The lower limit of 1 also keeps `total` above zero, which the division below relies on.
    const int64_t v = imp.is_number() ? std::clamp<int64_t>(std::llround(imp.get<double>()), 1, 5) : 3;
    imps.emplace_back(slot, v);
    total += v;
  }
  // Largest remainders, so the integer weights sum to exactly 100.
  std::vector<std::pair<double, size_t>> remainders;
  int64_t given = 0;
  std::vector<int64_t> weights;
  for (size_t i = 0; i < imps.size(); ++i) {
    // Importances 5, 3 and 4 total 12, giving exact shares of 41.67, 25 and 33.33. The floors 41,
    // 25 and 33 leave one point over, and it goes to the largest remainder, so the weights are 42,
    // 25 and 33.
    const double exact = 100.0 * static_cast<double>(imps[i].second) / static_cast<double>(total);
    weights.push_back(static_cast<int64_t>(std::floor(exact)));
    given += weights.back();
    remainders.emplace_back(exact - std::floor(exact), i);
  }
  // The stable sort settles equal remainders in slot order, so repeated runs agree: three equal
  // importances give 34, 33 and 33.
  std::stable_sort(remainders.begin(), remainders.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t k = 0; given < 100 && k < remainders.size(); ++k, ++given) ++weights[remainders[k].second];
  for (size_t i = 0; i < imps.size(); ++i) out[imps[i].first] = weights[i];
  return out;
}

Json generate_target_profile(const std::string& job_title, const std::string& job_description,
                             const GradeChatFn& chat) {
  const std::string system =
      "你是招聘专家。根据岗位描述画出理想候选人。只输出 JSON：{\"summary\":\"...\","
      "\"must_have\":[\"...\"],\"nice_to_have\":[\"...\"],\"red_flags\":[\"...\"]}";
  const Json parsed =
      parse_json_output(chat(system, "岗位：" + job_title + "\n岗位描述：\n" + job_description, 2000, 0.3));
  if (!parsed.is_object()) return nullptr;
  Json out = {{"summary", repo::as_text(parsed.value("summary", Json("")))},
              {"must_have", authoring_texts(parsed.value("must_have", Json()), 10)},
              {"nice_to_have", authoring_texts(parsed.value("nice_to_have", Json()), 10)},
              {"red_flags", authoring_texts(parsed.value("red_flags", Json()), 10)}};
  // A summary or at least one must-have is enough to keep the profile; nice-to-haves or red flags
  // alone are not.
  if (out["summary"] == "" && out["must_have"].empty()) return nullptr;
  return out;
}

}  // namespace korvana::domains::hr::evaluation
