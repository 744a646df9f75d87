/*
 * Asks a chat model for criteria texts, parsed posting fields and salary ranges, and checks the
 * structured answers in code before passing them on. parse_job_from_text cuts the code fence, and
 * jd_tasks_parsed reads the JSON, runs it through the field and weight coercers and makes a second
 * chat call through suggest_salary_for_job when a salary bound is absent. A failure of that second
 * step is logged and the parsed fields still go out, while a direct caller of
 * suggest_salary_for_job gets the exception.
 */
#include "src/domains/hr/pipeline/jd_tasks.hpp"

#include <cmath>

#include "src/ai/llm_client.hpp"
#include "src/core/log.hpp"
#include "src/core/regex.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/pipeline/jd_fields.hpp"
#include "src/domains/hr/pipeline/llm_task_common.hpp"
#include "src/domains/hr/pipeline/prompt_builders.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

auto jd_tasks_log() { return core::logger("src.domains.hr.pipeline.jd_tasks"); }

std::string jd_tasks_trim(std::string_view s) { return strip_answer(s, ""); }

// A model's answer without the code fence it may be wrapped in ("```" or
// "```json" before, "```" after), cut in code: a fence is two fixed texts,
// and a pattern over model text with blanks on both sides of a lazy part
// costs the square of a long run of blanks.
std::string jd_tasks_unfenced(std::string_view answer) {
  std::string text = jd_tasks_trim(answer);
  // A view into `text`, which must stay unchanged until the last trim copies the result.
  std::string_view inner = text;
  const bool opened = inner.starts_with("```");
  if (opened) {
    inner.remove_prefix(3);
    if (inner.starts_with("json")) inner.remove_prefix(4);
  }
  // Looked for after the opening fence is gone, so an answer of just three backticks is not cut
  // twice. Either fence is removed on its own, which covers an answer that breaks off before its
  // closing one.
  const bool closed = inner.ends_with("```");
  if (closed) inner.remove_suffix(3);
  if (!opened && !closed) return text;
  return jd_tasks_trim(inner);
}

std::string jd_tasks_or(std::string_view value, std::string_view def) {
  std::string v = jd_tasks_trim(value);
  return v.empty() ? std::string(def) : v;
}

// The neutral record for an answer without a usable JSON object.
Json jd_tasks_neutral(const JdParseRequest& request, std::string_view reasoning,
                      std::string_view warning) {
  // This record bypasses coerce_boss_fields and the salary step: experience, education and the
  // salary bounds are absent here, not null.
  return Json{{"boss_fields",
               {{"title", request.title}, {"description", request.raw_jd}, {"city", request.city}}},
              {"weights", default_weights()},
              {"reasoning", reasoning},
              {"input_quality", "very_sparse"},
              {"_warning", warning}};
}

// Declared ahead because parse_job_from_text calls it before its definition. The unnamed namespace
// further down is the same one, so the two match.
Json jd_tasks_parsed(const JdParseRequest& request, const std::string& answer,
                     const core::CancelToken& cancel);

// Null, zero and an empty text count as missing. A non-empty text counts as given, even one that
// is no number, and keeps the model's value from being replaced.
bool jd_tasks_salary_missing(const Json& fields, const char* key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->is_null()) return true;
  if (it->is_number()) return it->get<double>() == 0;
  if (it->is_string()) return it->get<std::string>().empty();
  return false;
}

// The key names in the last rule must match those suggest_salary_for_job reads. The limits stated
// here are only a request to the model; that function enforces them on the answer. The description
// is cut by characters, so no multi-byte character is split.
std::string jd_tasks_salary_prompt(const SalaryRequest& r) {
  const std::vector<std::string> lines = {
      "你是一名资深 HR 薪酬顾问。请根据下面的岗位信息，估算一个真实、可以直接发布在招聘网站上的"
      "月薪范围（单位：千元/月，即 K）。",
      "",
      "【岗位信息】",
      "城市：" + jd_tasks_or(r.city, "南京"),
      "岗位名称：" + jd_tasks_trim(r.title),
      "招聘类型：" + jd_tasks_or(r.job_type, "社招全职"),
      "经验要求：" + jd_tasks_or(r.experience, "经验不限"),
      "学历要求：" + jd_tasks_or(r.education, "学历不限"),
      "岗位描述：" + core::utf8_prefix(jd_tasks_or(r.description, "（未填）"), 600),
      "",
      "【必须遵守的规则】",
      "1. salary_max - salary_min ≤ 5（招聘网站的硬性限制）。",
      "2. salary_min ≥ 1，且 salary_max > salary_min。",
      "3. 数字贴近该城市的真实市场行情，不要给过宽的区间。",
      "4. 综合考虑：城市层级（北上深 > 杭州/广州 > 南京/苏州/成都/武汉 > 其他二三线城市）；"
      "经验层级（应届 < 1-3年 < 3-5年 < 5-10年 < 10年+）；学历溢价（本科比大专高约 1-2K）。",
      "5. 只输出一个 JSON 对象，不要代码块，不要任何其他文字：",
      "{\"salary_min\": 整数, \"salary_max\": 整数, \"reasoning\": \"理由，不超过 80 字\"}",
  };
  return core::join(lines, "\n");
}

// Missing or null gives 0, which the caller's range check then refuses; true and false read as 1
// and 0. A value of another kind that cannot be read throws and names the key.
long long jd_tasks_salary_bound(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return 0;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Casting a double outside the range of long long is undefined, so NaN, infinity and huge
    // values skip the cast and reach the throw below. Fractions are cut toward zero: 12.9 gives
    // 12.
    if (std::isfinite(d) && std::fabs(d) < 1e15) return static_cast<long long>(std::trunc(d));
  } else if (it->is_string()) {
    if (auto v = core::parse_int(it->get<std::string>())) return *v;
  }
  throw SalaryValueError("AI 输出薪资不是整数：" + std::string(key) + "=" + dump_python(*it));
}

}  // namespace

std::string generate_eval_criteria(std::string_view title, std::string_view city,
                                   std::string_view description, std::string_view salary,
                                   std::string_view experience, std::string_view education,
                                   const core::CancelToken& cancel) {
  Json messages = system_user_messages(
      system_text("EVAL_CRITERIA_SYSTEM"),
      eval_criteria_user_prompt(title, city, description, salary, experience, education));
  return jd_tasks_trim(task_chat(messages, 0.5, 800, cancel));
}

std::string format_eval_criteria(std::string_view raw_text, std::string_view title,
                                 std::string_view city, const core::CancelToken& cancel) {
  Json messages = system_user_messages(system_text("FORMAT_CRITERIA_SYSTEM"),
                                       format_criteria_user_prompt(title, city, raw_text));
  return jd_tasks_trim(task_chat(messages, 0.3, 1000, cancel));
}

Json parse_job_from_text(const JdParseRequest& request, const core::CancelToken& cancel) {
  // The event wraps the whole run, including the nested salary suggestion, which opens none of its
  // own.
  return ai_event("parse_job_from_text", [&]() -> Json {
    Json messages = system_user_messages(
        system_text("PARSE_JD_SYSTEM"),
        parse_jd_user_prompt(request.raw_jd, request.title, request.city, request.experience,
                             request.education, request.salary_min, request.salary_max,
                             request.keywords));
    record_meta("parse_jd");
    const std::string answer = jd_tasks_unfenced(task_chat(messages, 0.3, 2400, cancel));
    try {
      // Only the reading of the answer is guarded; a failed chat call above leaves this function
      // as an exception.
      return jd_tasks_parsed(request, answer, cancel);
    } catch (const core::RegexLimitError& e) {
      // A pattern gave up on the model's text: an answer without JSON (the
      // pattern is named in the log only).
      jd_tasks_log()->warn("[parse_jd] answer not read: {}", e.log_text());
      return jd_tasks_neutral(request, "AI 未返回有效 JSON，已使用中性默认权重。", "ai_no_json");
    }
  });
}

namespace {

Json jd_tasks_parsed(const JdParseRequest& request, const std::string& answer,
                     const core::CancelToken& cancel) {
  {
    // The discarded marker stands for "not JSON" and keeps that case apart from an answer that is
    // a valid JSON null.
    Json data = parse_json_or(answer, Json(Json::value_t::discarded));
    if (data.is_discarded()) {
      // Second attempt for JSON wrapped in prose. The two warnings differ by cause: no brace span
      // at all, or a span that does not parse.
      auto span = brace_span(answer);
      if (!span) {
        return jd_tasks_neutral(request, "AI 未返回有效 JSON，已使用中性默认权重。", "ai_no_json");
      }
      data = parse_json_or(*span, Json(Json::value_t::discarded));
      if (data.is_discarded()) {
        return jd_tasks_neutral(request, "AI 返回格式异常，已使用中性默认权重。请检查输入或重试。",
                                "ai_json_parse_failed");
      }
    }
    // An answer such as [1,2] or null parses at the first attempt, so it skips the brace search
    // and ends here.
    if (!data.is_object()) throw std::runtime_error("AI 返回的 JSON 不是对象");

    // Without a "boss_fields" map this gives {}, and the raw text is not scanned either. The
    // salary step below can still add its two keys, using the request's own title and city.
    Json fields = coerce_boss_fields(data.contains("boss_fields") ? data["boss_fields"] : Json(),
                                     request.raw_jd);
    Json weights = coerce_weights(data.contains("weights") ? data["weights"] : Json());
    std::string reasoning;
    if (auto it = data.find("reasoning"); it != data.end() && !it->is_null())
      reasoning = jd_tasks_trim(it->is_string() ? it->get<std::string>() : dump_python(*it));
    std::string quality = json_str(data, "input_quality");
    if (quality != "rich" && quality != "sparse" && quality != "very_sparse") quality = "sparse";

    // One missing bound replaces both, so a minimum from the model never ends up beside a maximum
    // from the separate suggestion.
    if (jd_tasks_salary_missing(fields, "salary_min") ||
        jd_tasks_salary_missing(fields, "salary_max")) {
      std::string title = json_str(fields, "title");
      if (title.empty()) title = request.title;
      // A blank title would only make suggest_salary_for_job throw, so the step is skipped.
      if (!jd_tasks_trim(title).empty()) {
        try {
          SalaryRequest salary;
          salary.title = title;
          salary.city = json_str(fields, "city");
          if (salary.city.empty()) salary.city = request.city;
          salary.experience = json_str(fields, "experience");
          salary.education = json_str(fields, "education");
          salary.description = json_str(fields, "description");
          if (salary.description.empty()) salary.description = request.raw_jd;
          // Throws before either field is assigned, so on failure both bounds keep their parsed
          // values.
          SalarySuggestion s = suggest_salary_for_job(salary, cancel);
          fields["salary_min"] = s.salary_min;
          fields["salary_max"] = s.salary_max;
          reasoning +=
              (reasoning.empty() ? "" : "\n\n") + std::string("（薪资兜底）") + s.reasoning;
        } catch (const std::exception& e) {
          // The salary stays as parsed; HR fills it in on the form.
          jd_tasks_log()->warn("[parse_jd] salary fallback failed: {}", e.what());
        }
      }
    }
    return Json{{"boss_fields", fields},
                {"weights", weights},
                {"reasoning", reasoning},
                {"input_quality", quality}};
  }
}

}  // namespace

Json SalarySuggestion::to_json() const {
  return Json{{"salary_min", salary_min}, {"salary_max", salary_max}, {"reasoning", reasoning}};
}

SalarySuggestion suggest_salary_for_job(const SalaryRequest& request,
                                        const core::CancelToken& cancel) {
  // Refused before the chat call, so a request without a title costs no model run.
  if (jd_tasks_trim(request.title).empty()) throw SalaryValueError("title 必填");
  Json messages = Json::array({{{"role", "user"}, {"content", jd_tasks_salary_prompt(request)}}});
  std::string raw = task_chat(messages, 0.3, 400, cancel);
  std::string text = jd_tasks_unfenced(raw);
  Json data = parse_json_or(text, Json(Json::value_t::discarded));
  // Unlike jd_tasks_parsed, valid JSON that is not an object also gets the brace search: a
  // one-element array around the object can still be read.
  if (data.is_discarded() || !data.is_object()) {
    auto span = brace_span(text);
    if (!span) throw SalaryValueError("AI 输出非 JSON：" + core::utf8_prefix(raw, 200));
    // Parse errors are rethrown as SalaryValueError, so callers can tell an unusable answer from a
    // failed chat call.
    try {
      data = Json::parse(*span);
    } catch (const std::exception& e) {
      throw SalaryValueError(e.what());
    }
  }
  SalarySuggestion s;
  s.salary_min = jd_tasks_salary_bound(data, "salary_min");
  s.salary_max = jd_tasks_salary_bound(data, "salary_max");
  if (auto it = data.find("reasoning"); it != data.end() && !it->is_null())
    s.reasoning = jd_tasks_trim(it->is_string() ? it->get<std::string>() : dump_python(*it));
  // Catches bounds that were missing and read as 0, as well as equal or reversed ones. It must
  // precede the cut below, which relies on a positive minimum under the maximum.
  if (s.salary_min <= 0 || s.salary_max <= 0 || s.salary_max <= s.salary_min) {
    throw SalaryValueError("AI 输出薪资非法：min=" + std::to_string(s.salary_min) +
                           " max=" + std::to_string(s.salary_max));
  }
  // The minimum is kept and the maximum lowered: 15 to 25 becomes 15 to 20. With both values
  // positive the subtraction cannot overflow.
  if (s.salary_max - s.salary_min > 5) {
    s.salary_max = s.salary_min + 5;
    s.reasoning = jd_tasks_trim(s.reasoning + "（已按 BOSS 5K 限制截断 max）");
  }
  return s;
}

}  // namespace korvana::domains::hr::pipeline
