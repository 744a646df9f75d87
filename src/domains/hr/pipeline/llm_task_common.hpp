// What the single-shot LLM tasks of the pipeline share: the job record and
// the job context given to the model, the reading of an answer (trimming,
// the JSON inside it), the per-thread call record of the last prompt used,
// and the `ai_decision_made` event written around a task.
//
// A task runs on one thread from start to end (blocking calls), so the call
// record is per thread; a caller that runs several tasks on one thread and
// wants each to start empty opens an LlmMetaScope per task.
//
//   JobRecord job = build_job_dict(repo_job);          // or nullptr
//   std::string ctx = job_context_v2(job, /*for_evaluation=*/true);
//   auto text = ai_event("generate_greeting", [&] { ...; return reply; });
//   std::string version = last_llm_meta().prompt_version;
#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/core/cancel.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::pipeline {

// The job as the model sees it. Salaries and budget in thousand CNY a month.
struct JobRecord {
  std::string title;
  std::string city;
  std::string education;   // free text or a site option
  std::string experience;  // free text or a site option
  std::optional<long long> salary_min;
  std::optional<long long> salary_max;
  std::optional<long long> budget_actual;  // the real (internal) ceiling
  std::vector<std::string> keywords;
  std::string description;    // the published description
  std::string eval_criteria;  // internal: hard requirements, pluses, exclusions
};

// From a job record of the repository or any map of the same keys. Without
// a job (null or an empty map): an empty record when the tenant has an
// active job (a failing count is ignored), else the single-job settings
// (JOB_TITLE, JOB_CITY, JOB_REQUIREMENTS as title, city, description).
// Numbers may come as numbers or numeric text (fractions are cut off).
JobRecord build_job_dict(const Json& job = nullptr);

// The job as text for the model, one line per field. With `for_evaluation`
// the internal budget line is added (when there is a budget) and the
// evaluation criteria replace the description (when not blank); texts sent
// to candidates are always built without it.
std::string job_context_v2(const JobRecord& job, bool for_evaluation);

// The part of `answer` from the first "{" to the last "}", or nothing.
std::optional<std::string_view> brace_span(std::string_view answer);

// The JSON value in an answer: `def` for an empty answer, one without a
// brace span or a span that does not parse; else the parsed span.
Json extract_json(std::string_view answer, Json def);

// `text` without leading and trailing white space (Unicode white space, as
// the model may answer with full-width blanks), then without any leading
// and trailing run of the code points in `quotes` (UTF-8).
std::string strip_answer(std::string_view text, std::string_view quotes);
// The quote marks removed from every text answer: 「 」 " '.
inline constexpr std::string_view kAnswerQuotes = "「」\"'";

// `x` rounded to one decimal on its exact binary value, halves to even
// (11.25 gives 11.2, 3.75 gives 3.8), as scores and weights are shown.
double round_to_tenth(double x);

// [{"role": "system", ...}, {"role": "user", ...}]
Json system_user_messages(std::string system, std::string user);

// One chat call of a task with its temperature, token cap and cancel token.
std::string task_chat(const Json& messages, double temperature, int max_tokens,
                      const core::CancelToken& cancel);

// The label stored with every call: DEEPSEEK_MODEL, default
// "deepseek-v4-flash" (a label only; the chat client picks its own model).
std::string model_label();

// The record of the last prompt used on this thread; all empty before the
// first recorded call.
struct LlmCallMeta {
  std::string prompt_name;
  std::string prompt_version;  // 12 hex characters of the system text, "" when unreadable
  std::string model_name;
};

// Records `prompt_name` as this thread's last prompt and returns the version
// of its system text ("" when it cannot be read; never throws).
std::string record_meta(std::string_view prompt_name);
// A copy of this thread's current record.
LlmCallMeta last_llm_meta();

// Gives the enclosed task an empty call record and restores the outer one
// when the scope ends.
class LlmMetaScope {
 public:
  LlmMetaScope();
  ~LlmMetaScope();
  LlmMetaScope(const LlmMetaScope&) = delete;
  LlmMetaScope& operator=(const LlmMetaScope&) = delete;

 private:
  LlmCallMeta outer_;
};

// What an `ai_decision_made` event says of a task's result.
struct AiOutput {
  Json preview;  // the first 500 characters of the result's text form
  Json type;     // "str" or "dict"
};
AiOutput ai_output(const std::string& text);
AiOutput ai_output(const Json& record);

// Writes `ai_decision_made` (no data_id) with {task, prompt_name,
// prompt_version, model, output_preview, output_type} from this thread's
// call record; `error` is cut to 200 characters. A failing write is logged
// at debug level and never raised. In dry-run mode the repository writes
// nothing.
void write_ai_decision_event(std::string_view task, const std::optional<AiOutput>& output,
                             bool success, const std::optional<std::string>& error,
                             int64_t duration_ms);

// Runs `body` and writes the task's `ai_decision_made` event afterwards,
// whether it returned or threw; an exception is re-thrown unchanged. The
// result type must have an ai_output overload.
template <class F>
auto ai_event(std::string_view task, F&& body) -> decltype(body()) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
  };
  try {
    auto result = body();
    write_ai_decision_event(task, ai_output(result), true, std::nullopt, elapsed_ms());
    return result;
  } catch (const core::Cancelled& e) {
    write_ai_decision_event(task, std::nullopt, false, std::string(e.what()), elapsed_ms());
    throw;
  } catch (const std::exception& e) {
    write_ai_decision_event(task, std::nullopt, false, std::string(e.what()), elapsed_ms());
    throw;
  } catch (...) {
    write_ai_decision_event(task, std::nullopt, false, std::string("unknown error"), elapsed_ms());
    throw;
  }
}

}  // namespace korvana::domains::hr::pipeline
