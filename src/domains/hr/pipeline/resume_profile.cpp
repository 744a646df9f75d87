/*
 * Scores a resume against a job by combining rule points over extracted facts with weighted letter
 * grades, then derives a recommendation that caps may lower. profile_resume makes two model calls
 * in sequence, the second of which sees the facts found by the first, and passes both answers to
 * score_profile. The scoring makes no model call and accepts incomplete answers, because the small
 * helpers turn missing or mistyped fields into neutral values. Points and caps are worked out
 * separately, so a capped recommendation can stand beside a high score.
 */
#include "src/domains/hr/pipeline/resume_profile.hpp"

#include <array>
#include <cmath>
#include <cstdio>

#include "src/ai/llm_client.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/pattern.hpp"
#include "src/domains/hr/pipeline/prompt_builders.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

// Ordered from lowest to highest: the index is the rank, and the scoring counts steps between
// indexes. Inserting or reordering entries changes the points, the cap and the fallback index in
// profile_edu_position.
constexpr std::array<std::string_view, 7> kProfileEduLevels = {
    "初中及以下", "中专/中技", "高中", "大专", "本科", "硕士", "博士"};

struct ProfileDimension {
  const char* name;
  double cap;
};
constexpr std::array<ProfileDimension, 4> kProfileDimensions = {{
    {"skill_match", 15},
    {"industry_fit", 12},
    {"role_fit", 15},
    {"growth_signal", 8},
}};

int profile_edu_position(std::string_view word) {
  for (size_t i = 0; i < kProfileEduLevels.size(); ++i)
    if (kProfileEduLevels[i] == word) return static_cast<int>(i);
  return 4;  // an unknown word reads as 本科
}

// Accepts numbers as well as numeric strings, since a model may answer 5 or "5". Other types count
// as missing.
std::optional<double> profile_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return core::parse_double(it->get<std::string>());
  return std::nullopt;
}

// A value that is missing or zero counts as not given.
std::optional<double> profile_given(const Json& obj, const char* key) {
  auto v = profile_number(obj, key);
  if (v && *v != 0) return v;
  return std::nullopt;
}

// A value that is neither a string nor null is serialized, so a list or number still yields text.
std::string profile_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : dump_python(*it);
}

bool profile_no_education_requirement(const std::string& req) {
  return req.empty() || req == "学历不限" || req == "不限";
}

// With no requirement or no known education the result is a neutral 15. If 本科 (4) is required, 硕士
// (5) gives 20, 大专 (3) gives 10 and 高中 (2) gives 0.
int profile_education_points(const std::string& req, const std::string& cand) {
  if (profile_no_education_requirement(req) || cand.empty()) return 15;
  int r = profile_edu_position(req);
  int c = profile_edu_position(cand);
  if (c >= r) return 20;
  if (c == r - 1) return 10;
  return 0;
}

// Reduces the requirement to a range lo to hi and scores the distance of years from it. For
// "3-5年", 4 years give 20, 7 give 15, 2 give 12, 1 gives 6 and 0 gives 0.
int profile_experience_points(std::string_view req_raw, double years) {
  std::string req(core::trim(req_raw));
  if (req.empty() || req == "经验不限" || req == "不限") return 15;
  static const Pattern range(R"(([0-9０-９]+)\s*-\s*([0-9０-９]+))");
  static const Pattern at_least(R"(([0-9０-９]+)\s*年以上)");
  double lo = 0;
  double hi = 0;
  if (auto m = range.search(req)) {
    lo = static_cast<double>(digit_run_value((*m)[1]));
    hi = static_cast<double>(digit_run_value((*m)[2]));
  } else if (req.find("应届") != std::string::npos || req.find("1年以下") != std::string::npos ||
             req.find("1年以内") != std::string::npos) {
    lo = 0;
    hi = 1;
  } else if (auto n = at_least.search(req)) {
    lo = static_cast<double>(digit_run_value((*n)[1]));
    // An upper end of 100 stands for an open range, so "5年以上" becomes 5 to 100.
    hi = 100;
  } else {
    // A requirement that fits none of the forms gets a fixed middle value, whatever the years.
    return 10;
  }
  if (lo <= years && years <= hi) return 20;
  if (years > hi) return 15;
  double gap = lo - years;
  if (gap <= 1) return 12;
  if (gap <= 2) return 6;
  return 0;
}

// Missing data on either side gives a neutral 7. With a budget of 20, an expectation of 20 gives
// 10, 23 gives 6, 30 gives 3 and 31 gives 0. The candidate's lower figure is used only when the
// upper one is missing or zero.
int profile_salary_points(const JobRecord& job, std::optional<double> budget,
                          const Json& extracted) {
  if (job.salary_min.value_or(0) == 0 || !budget) return 7;
  auto value = profile_given(extracted, "candidate_salary_max");
  if (!value) value = profile_given(extracted, "candidate_salary_min");
  if (!value) return 7;
  if (*value <= *budget) return 10;
  if (*value <= 1.2 * *budget) return 6;
  if (*value <= 1.5 * *budget) return 3;
  return 0;
}

int profile_rank(std::string_view recommendation) {
  if (recommendation == "strong_yes") return 3;
  if (recommendation == "yes") return 2;
  if (recommendation == "neutral") return 1;
  return 0;
}

// A missing or non-array field gives an empty array, so the result keeps its array type in every
// case.
Json profile_first(const Json& grades, const char* key, size_t n) {
  Json out = Json::array();
  auto it = grades.find(key);
  if (it == grades.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    if (out.size() >= n) break;
    out.push_back(item);
  }
  return out;
}

}  // namespace

Json score_profile(const JobRecord& job, const Json& extracted_in, const Json& grades_in) {
  const Json extracted = extracted_in.is_object() ? extracted_in : Json::object();
  const Json grades = grades_in.is_object() ? grades_in : Json::object();

  // The actual budget takes precedence over the advertised maximum. Zero means unset for both,
  // which also keeps the ratio further down from dividing by zero.
  std::optional<double> budget;
  if (job.budget_actual.value_or(0) != 0) {
    budget = static_cast<double>(*job.budget_actual);
  } else if (job.salary_max.value_or(0) != 0) {
    budget = static_cast<double>(*job.salary_max);
  }

  std::string cand_edu = profile_text(extracted, "candidate_education");
  int edu_points = profile_education_points(job.education, cand_edu);
  double years = profile_number(extracted, "relevant_experience_years").value_or(0);
  // Written as a negation so that zero and negative values both fall back to the total years.
  if (!(years > 0)) years = profile_number(extracted, "candidate_years").value_or(0);
  int exp_points = profile_experience_points(job.experience, years);
  int salary_points = profile_salary_points(job, budget, extracted);
  int hard_total = edu_points + exp_points + salary_points;

  Json soft = Json::object();
  double soft_sum = 0;
  for (const auto& dim : kProfileDimensions) {
    std::string grade = core::upper(profile_text(grades, dim.name));
    if (grade.empty()) grade = "C";
    // Any grade other than A, B or D weighs 0.5, so an unexpected letter scores like C but is
    // still shown as given.
    double weight = grade == "A" ? 1.0 : grade == "B" ? 0.75 : grade == "D" ? 0.25 : 0.5;
    double points = round_to_tenth(dim.cap * weight);
    soft_sum += points;
    // The buffer only holds the number, at most "+15.0"; the grade text is added outside it and
    // can have any length.
    char shown[32];
    std::snprintf(shown, sizeof shown, "%+.1f", points);
    soft[std::string(dim.name) + "_points"] = grade + " (" + shown + ")";
  }
  double soft_total = round_to_tenth(soft_sum);
  // The rounding can decide the recommendation: 64.5 becomes 64 and stays "neutral", while 65.5
  // becomes 66.
  double score = std::nearbyint(hard_total + soft_total);  // halves to even
  int match_score = static_cast<int>(std::clamp(score, 0.0, 100.0));

  std::string recommendation = match_score >= 80   ? "strong_yes"
                               : match_score >= 65 ? "yes"
                               : match_score >= 45 ? "neutral"
                                                   : "no";
  // Education two or more steps below the requirement caps at "no": for 本科 (4), 高中 (2) is capped
  // and 大专 (3) is not.
  std::optional<std::string> cap;
  if (!profile_no_education_requirement(job.education) && !cand_edu.empty() &&
      profile_edu_position(cand_edu) < profile_edu_position(job.education) - 1) {
    cap = "no";
  }
  // Only the candidate's upper figure counts here, without the fallback used for the points. With
  // a budget of 20, 23 caps at "yes" (1.15), 26 at "neutral" (1.3) and 32 at "no" (1.6). An
  // education cap is already the lowest, so it skips this step.
  auto cand_max = profile_given(extracted, "candidate_salary_max");
  if (!cap && budget && cand_max) {
    double ratio = *cand_max / *budget;
    if (ratio > 1.5) {
      cap = "no";
    } else if (ratio > 1.25) {
      cap = "neutral";
    } else if (ratio > 1.1) {
      cap = "yes";
    }
  }
  // A cap can only lower: "yes" over a "neutral" result changes nothing. match_score is left as it
  // is.
  if (cap && profile_rank(*cap) < profile_rank(recommendation)) recommendation = *cap;

  Json breakdown = {{"hard_total", hard_total},
                    {"soft_total", soft_total},
                    {"education_points", edu_points},
                    {"experience_points", exp_points},
                    {"salary_points", salary_points}};
  if (job.budget_actual.value_or(0) != 0) breakdown["effective_budget_k"] = *job.budget_actual;
  for (const auto& [key, value] : soft.items()) breakdown[key] = value;

  return Json{{"match_score", match_score},
              {"recommendation", recommendation},
              {"highlights", profile_first(grades, "highlights", 4)},
              {"risks", profile_first(grades, "risks", 3)},
              {"summary", profile_text(grades, "summary")},
              {"suggested_questions", profile_first(grades, "suggested_questions", 3)},
              {"score_breakdown", breakdown},
              {"extracted", extracted_in}};
}

Json profile_resume(std::string_view resume_text, const Json& job_in,
                    const core::CancelToken& cancel) {
  return ai_event("profile_resume", [&] {
    JobRecord job = build_job_dict(job_in);
    std::string context = job_context_v2(job, true);
    // Both calls share the caller's cancel token, so one cancellation covers either stage.
    auto ask = [&](const Json& messages, double temperature, int max_tokens) {
      ai::ChatOptions options;
      options.temperature = temperature;
      options.max_tokens = max_tokens;
      options.cancel = cancel;
      return ai::chat(messages, options);
    };

    record_meta("extract");
    Json extracted =
        extract_json(ask(system_user_messages(system_text("EXTRACT_SYSTEM"),
                                              extract_user_prompt(context, resume_text)),
                         0.1, 800),
                     Json::object());

    // Has to follow the extraction, because the facts are part of this prompt; after an unusable
    // first answer the prompt carries an empty map.
    record_meta("grade");
    Json grades = extract_json(
        ask(system_user_messages(system_text("GRADE_SYSTEM"),
                                 grade_user_prompt(context, dump_stored(extracted), resume_text)),
            0.2, 1200),
        Json::object());

    return score_profile(job, extracted, grades);
  });
}

}  // namespace korvana::domains::hr::pipeline
