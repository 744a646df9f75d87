/*
 * Turns loosely typed job data into prompt text, model answers into trimmed text or JSON, and task
 * results into event records. On the way in, build_job_dict normalizes a job and job_context_v2
 * renders it; on the way out, strip_answer handles plain text and brace_span with extract_json
 * handles JSON. A thread-local call record links the rest: record_meta fills it,
 * write_ai_decision_event reads it, and LlmMetaScope swaps it out for a while. record_meta
 * therefore has to run on the same thread as the event write, and before it.
 */
#include "src/domains/hr/pipeline/llm_task_common.hpp"

#include <utf8.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "src/ai/llm_client.hpp"
#include "src/ai/prompts.hpp"
#include "src/config/config.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/jobs.hpp"

namespace korvana::domains::hr::pipeline {

namespace {

// One record per thread, so it needs no lock, but a value recorded on one thread cannot be seen
// from another.
thread_local LlmCallMeta t_call_meta;

auto task_common_log() { return core::logger("src.domains.hr.pipeline.llm_tasks"); }

// Anything that is not a number or numeric text, such as a boolean, null or list, gives no value.
std::optional<long long> task_common_whole_number(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // NaN and infinity have no whole-number value, so they are refused before the cast.
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // Integer text is tried first so that it does not pass through a double, which cannot hold
    // every large integer exactly. Text such as "12.7" falls to the next test and gives 12.
    if (auto i = core::parse_int(s)) return *i;
    if (auto d = core::parse_double(s); d && std::isfinite(*d))
      return static_cast<long long>(std::trunc(*d));
  }
  return std::nullopt;
}

std::optional<long long> task_common_number_at(const Json& job, const char* key) {
  auto it = job.find(key);
  if (it == job.end()) return std::nullopt;
  return task_common_whole_number(*it);
}

// Accepts a list, a list stored as JSON text, or one plain string. The text ["Java","Go"] gives
// two keywords, while "Java, Go" is not a JSON array and stays one keyword.
std::vector<std::string> task_common_keywords(const Json& job) {
  std::vector<std::string> out;
  auto it = job.find("keywords");
  if (it == job.end()) return out;
  Json list = *it;
  if (list.is_string()) {
    // A map may carry the stored JSON text rather than the decoded list.
    const auto& text = list.get_ref<const std::string&>();
    Json parsed = parse_json_or(text, nullptr);
    if (parsed.is_array()) {
      // `text` refers into `list`, so it must not be used after this assignment.
      list = parsed;
    } else {
      if (!core::trim(text).empty()) out.emplace_back(text);
      return out;
    }
  }
  if (!list.is_array()) return out;
  for (const auto& k : list) {
    // Null entries are dropped; other non-string entries are kept in their text form.
    if (k.is_null()) continue;
    out.push_back(k.is_string() ? k.get<std::string>() : dump_python(k));
  }
  return out;
}

bool task_common_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Removes code points from both ends for as long as `drop` accepts them. It works on whole code
// points because a byte-wise trim could cut into a multi-byte character.
template <class Pred>
std::string task_common_strip(std::string_view s, Pred drop) {
  // The unchecked decoding below relies on valid UTF-8. Invalid input gets the plain trim instead,
  // and `drop` is not consulted.
  if (!utf8::is_valid(s.begin(), s.end())) return std::string(core::trim(s));
  auto begin = s.begin();
  auto end = s.end();
  while (begin != end) {
    auto next = begin;
    char32_t c = utf8::unchecked::next(next);
    if (!drop(c)) break;
    begin = next;
  }
  // Stops at `begin`, so text made up entirely of dropped characters ends as an empty string.
  while (end != begin) {
    auto prev = end;
    char32_t c = utf8::unchecked::prior(prev);
    if (!drop(c)) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace

JobRecord build_job_dict(const Json& job) {
  JobRecord r;
  if (job.is_object() && !job.empty()) {
    r.title = json_str(job, "title");
    r.city = json_str(job, "city");
    r.education = json_str(job, "education");
    r.experience = json_str(job, "experience");
    r.salary_min = task_common_number_at(job, "salary_min");
    r.salary_max = task_common_number_at(job, "salary_max");
    r.budget_actual = task_common_number_at(job, "budget_actual");
    r.keywords = task_common_keywords(job);
    r.description = json_str(job, "description");
    r.eval_criteria = json_str(job, "eval_criteria");
    return r;
  }
  try {
    // The empty record has no title, which makes the candidate-facing tasks fall back to the
    // configured job text.
    if (repo::active_jobs_count() > 0) return r;
  } catch (const std::exception& e) {
    // Without the count the single-job settings are the best context left.
    task_common_log()->debug("[job_dict] active_jobs_count failed: {}", e.what());
  }
  const auto& cfg = config::config();
  r.title = cfg.job_title();
  r.city = cfg.job_city();
  r.description = cfg.job_requirements();
  return r;
}

std::string job_context_v2(const JobRecord& job, bool for_evaluation) {
  auto or_text = [](const std::string& v, std::string_view def) {
    return v.empty() ? std::string(def) : v;
  };
  std::string salary = "面议";
  // A range is shown when both ends are set and non-zero: 15 and 25 give "15-25K", while 15 alone,
  // or with 0, stays 面议.
  if (job.salary_min.value_or(0) != 0 && job.salary_max.value_or(0) != 0) {
    salary = std::to_string(*job.salary_min) + "-" + std::to_string(*job.salary_max) + "K";
  }
  std::vector<std::string> lines = {
      "岗位：" + or_text(job.title, "（未填）"),
      "城市：" + or_text(job.city, "（未填）"),
      "学历要求：" + or_text(job.education, "不限"),
      "经验要求：" + or_text(job.experience, "不限"),
      "薪资（发布）：" + salary,
  };
  if (for_evaluation && job.budget_actual.value_or(0) != 0) {
    lines.push_back("实际预算上限（内部，非发布金额）：" + std::to_string(*job.budget_actual) +
                    "K/月 — 候选人期望超过此值应显著扣分");
  }
  lines.push_back("关键词：" + core::join(job.keywords, ", "));
  std::string criteria(core::trim(job.eval_criteria));
  // Exactly one of the two is added. Blank criteria fall back to the description even in an
  // evaluation, so the model still gets a text to judge by.
  if (for_evaluation && !criteria.empty()) {
    lines.push_back("评估标准（内部，仅用于判断候选人是否匹配）：\n" + criteria);
  } else {
    lines.push_back("岗位描述：" + or_text(job.description, "（未填）"));
  }
  return core::join(lines, "\n");
}

// The result is a view into `answer`, which must outlive it. Two separate objects in one answer
// give a single span that includes the text between them, and "} {" gives nothing because the last
// closing brace comes before the first opening one.
std::optional<std::string_view> brace_span(std::string_view answer) {
  auto first = answer.find('{');
  auto last = answer.rfind('}');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first)
    return std::nullopt;
  return answer.substr(first, last - first + 1);
}

Json extract_json(std::string_view answer, Json def) {
  if (answer.empty()) return def;
  auto span = brace_span(answer);
  if (!span) return def;
  // The discarded value serves as the failure mark because valid JSON text does not parse to it,
  // so a failed parse cannot be confused with a result.
  Json parsed = parse_json_or(*span, Json(Json::value_t::discarded));
  return parsed.is_discarded() ? def : parsed;
}

std::string strip_answer(std::string_view text, std::string_view quotes) {
  // White space goes first so that quote marks followed by a blank or line break are at the ends
  // for the second pass. Blanks inside the quotes are kept.
  std::string trimmed = task_common_strip(text, task_common_is_space);
  // The marks are decoded to code points because 「 and 」 take several bytes each. If `quotes` is
  // not valid UTF-8 the set stays empty and the second pass removes nothing.
  std::u32string marks;
  if (utf8::is_valid(quotes.begin(), quotes.end())) {
    for (auto it = quotes.begin(); it != quotes.end();) marks.push_back(utf8::unchecked::next(it));
  }
  return task_common_strip(trimmed,
                           [&](char32_t c) { return marks.find(c) != std::u32string::npos; });
}

double round_to_tenth(double x) {
  char buf[64];
  // Formatting rounds the stored binary value directly. Multiplying by ten first could round
  // twice: 0.15 is stored slightly below 0.15 and gives 0.1 here, but 0.15 * 10 evaluates to 1.5
  // and would round up to 0.2.
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

std::string task_chat(const Json& messages, double temperature, int max_tokens,
                      const core::CancelToken& cancel) {
  ai::ChatOptions options;
  options.temperature = temperature;
  options.max_tokens = max_tokens;
  options.cancel = cancel;
  return ai::chat(messages, options);
}

Json system_user_messages(std::string system, std::string user) {
  return Json::array({{{"role", "system"}, {"content", std::move(system)}},
                      {{"role", "user"}, {"content", std::move(user)}}});
}

std::string model_label() { return env::get_or("DEEPSEEK_MODEL", "deepseek-v4-flash"); }

std::string record_meta(std::string_view prompt_name) {
  std::string version;
  try {
    version = ai::prompts::system_with_version(prompt_name).version;
  } catch (const std::exception& e) {
    // The version is a label on the records; the task itself reports a
    // missing prompt when it reads the text.
    task_common_log()->debug("[record_meta] no version for {}: {}", prompt_name, e.what());
  }
  // Replaces the whole record even when the version could not be read, so the event still names
  // the prompt and the model.
  t_call_meta = LlmCallMeta{std::string(prompt_name), version, model_label()};
  return version;
}

LlmCallMeta last_llm_meta() { return t_call_meta; }

// The exchange saves the outer record and empties the current one in one step. Nested scopes
// restore in reverse order; a caller that needs the inner record has to read it before the scope
// ends.
LlmMetaScope::LlmMetaScope() : outer_(std::exchange(t_call_meta, LlmCallMeta{})) {}
LlmMetaScope::~LlmMetaScope() { t_call_meta = std::move(outer_); }

AiOutput ai_output(const std::string& text) {
  return AiOutput{core::utf8_prefix(text, 500), "str"};
}

AiOutput ai_output(const Json& record) {
  if (record.is_null()) return AiOutput{nullptr, nullptr};
  // String values go to the text overload, so they get the type "str" and a preview without JSON
  // quotes.
  if (record.is_string()) return ai_output(record.get<std::string>());
  std::string text =
      record.is_object() || record.is_array() ? dump_stored(record) : dump_python(record);
  // Lists and scalars still get a preview, but their type is null.
  return AiOutput{core::utf8_prefix(text, 500), record.is_object() ? Json("dict") : Json(nullptr)};
}

// ai_event calls this from its catch blocks as well, so a failing write is caught here; otherwise
// it would replace the task's own exception.
void write_ai_decision_event(std::string_view task, const std::optional<AiOutput>& output,
                             bool success, const std::optional<std::string>& error,
                             int64_t duration_ms) {
  try {
    LlmCallMeta meta = last_llm_meta();
    // Before the first recorded call the record is empty: its fields are null.
    auto field = [&](const std::string& v) {
      // The prompt name decides for all three fields. A known prompt with an unreadable version is
      // written with an empty version string, not null.
      return meta.prompt_name.empty() ? Json(nullptr) : Json(v);
    };
    Json payload = {{"task", task},
                    {"prompt_name", field(meta.prompt_name)},
                    {"prompt_version", field(meta.prompt_version)},
                    {"model", field(meta.model_name)},
                    {"output_preview", output ? output->preview : Json(nullptr)},
                    {"output_type", output ? output->type : Json(nullptr)}};
    repo::NewEvent event;
    event.event_type = "ai_decision_made";
    event.payload = std::move(payload);
    event.success = success;
    if (error) event.error = core::utf8_prefix(*error, 200);
    event.duration_ms = duration_ms;
    repo::write_event(event);
  } catch (const std::exception& e) {
    task_common_log()->debug("[_ai_event] write_event failed (non-blocking): {}", e.what());
  }
}

}  // namespace korvana::domains::hr::pipeline
