// Fills the job form's salary control, whose markup the site changes in
// stages: first the known path for the detected style (no LLM), then a
// bounded loop in which a decide step (the LLM by default) names only the
// next reversible click or option pick, checked by a read-back; otherwise a
// degraded answer with its reason. Only the field "salary" is served.
//
// Never throws for page or LLM failures (cancellation still unwinds).
//
//   auto r = fill_salary_field(scope, {8, 13});
//   if (!r.ok) stop(r.degrade_reason);
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "src/browser/publish/category_keywords.hpp"
#include "src/browser/publish/form_fields.hpp"
#include "src/core/json.hpp"

namespace korvana::browser::publish {

struct SalaryIntent {
  std::optional<long long> low;
  std::optional<long long> high;
  std::string unit = "k";
  Json to_json() const;
};

// {"phase", "skeleton", "rows"?, "options", "container_text", "fp", "field"}.
Json observe_salary(const FormScope& f, const std::string& field = "salary");
// First 12 hex digits of MD5 over the stored-JSON text of the skeleton's classes.
std::string salary_fingerprint(const Json& skeleton);

// The decide step: field, observation, intent, history -> action record.
using DecideFn = std::function<Json(const std::string& field, const Json& observation,
                                    const SalaryIntent& intent, const Json& history)>;
// The LLM decide step through `chat`.
DecideFn llm_decide(PublishChatFn chat);

struct FieldFillResult {
  bool ok = false;
  std::string status;  // "complete" or "degraded"
  std::string tier;    // "known" or "llm" when complete
  std::optional<int> rounds;
  std::string degrade_reason;
  Json observation;
  Json to_json() const;
};

inline constexpr int kPerceptionLoopCap = 8;

// `decide` empty: the LLM through `chat` (default chat client when empty).
FieldFillResult fill_salary_field(const FormScope& f, const SalaryIntent& intent, const DecideFn& decide = {},
                                  const PublishChatFn& chat = {});

}  // namespace korvana::browser::publish
