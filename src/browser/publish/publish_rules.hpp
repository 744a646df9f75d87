// Pure rules of the job publishing flow: option tables, recruitment types,
// category search terms, salary option matching and bounds, keyword
// decoding, the publish response search for the site's job id, the outcome
// classification and the salary read-back check. No page access here, so
// every rule is testable as a table.
//
//   auto cands = publish::normalize_experience("3年以上");  // {"3-5年", "5-10年"}
//   auto idx = publish::match_salary_option("8k", {"18k", "8K"});  // 1
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::browser::publish {

// The answer of publish_job; only the fields that are set go to JSON, in
// this order.
struct PublishResult {
  bool ok = false;
  std::optional<bool> dry_run;
  std::optional<std::string> boss_job_url;
  std::optional<std::string> boss_part_time_job_id;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::string> error;
  std::optional<bool> needs_payment;
  std::optional<bool> category_paywall;
  std::optional<bool> needs_human;
  std::optional<std::string> screenshot;
  std::optional<std::string> msg;
  std::optional<std::string> page_text_head;
  Json to_json() const;
};

// Experience and education option candidates, tried in order; a text not in
// the tables is its own candidate, an empty text has none.
std::vector<std::string> normalize_experience(const std::string& text);
std::vector<std::string> normalize_education(const std::string& text);

// One of "社招全职", "应届校园招聘", "实习生招聘", "兼职招聘". A text that is
// none of them picks the first (in that order) whose first two characters it
// contains; else "社招全职".
std::string recruitment_type_for(const std::string& job_type);

// The trimmed title, then the title without each known prefix (tested in
// order against the whole title, ASCII case ignored), no repeats.
std::vector<std::string> category_search_terms(const std::string& title);
// Segments of a ">" path hint, trimmed, empties dropped, most specific first.
std::vector<std::string> category_hint_segments(const std::string& hint);

// Salary option texts: trimmed, lowercased, "¥"/"￥"/spaces removed, "千" -> "k".
std::string salary_normal_form(const std::string& text);
// Index of the option matching the target: same normal form, else (when the
// target holds exactly one run of digits) the same first run of digits.
std::optional<size_t> match_salary_option(const std::string& target,
                                          const std::vector<std::string>& options);

// For a salary target (a digit followed by "k"), option texts holding "日",
// "月" or "号" (pay day, months) are blanked so they can never match.
std::vector<std::string> blank_non_salary_options(const std::string& target, std::vector<std::string> options);

// Bounds as the site takes them: an upper bound more than 5 above the lower
// one becomes lower + 5 and `clamp_error` names both.
struct SalaryBounds {
  std::optional<long long> low;
  std::optional<long long> high;
  std::optional<std::string> clamp_error;
};
SalaryBounds clamp_salary(const std::optional<long long>& salary_min,
                          const std::optional<long long>& salary_max);
// The job's salary bounds as the form can take them, checked before the
// site is opened: each given bound a whole number of thousands from 1 to
// kSalaryMaxK, the lower not above the upper. The plain-text refusal, or
// nothing when fine (no bounds at all is fine: the step is skipped).
inline constexpr long long kSalaryMaxK = 999;
std::optional<std::string> salary_bounds_error(const Json& salary_min, const Json& salary_max);

// Keyword hints: a list (items as text), or JSON text of a list; anything
// else is empty. Items are trimmed, empty ones dropped.
std::vector<std::string> decode_keywords(const Json& value);

// Whether a page response may carry the new job's id (see publisher).
bool publish_response_examined(const std::string& url, const std::string& method,
                               const std::string& site_domain);
// The first key (depth-first, document order, at most six levels down) that
// names an encrypted job id with a usable value: {key, value as text}.
std::optional<std::pair<std::string, std::string>> find_encrypt_id(const Json& body);
// The site's business answer: an object whose "code" is 0 (number or
// text) accepted the request; any other code refused it, and only an
// accepted answer's id names a published job.
bool site_answer_accepted(const Json& body);
// "code=<code> <message>" of a refusing answer (message from "message",
// else "msg"); "" for an accepted answer or one without a code.
std::string site_answer_refusal(const Json& body);
// The first group of `pattern` in the address, unless "0", "00", "null" or
// "undefined".
std::optional<std::string> job_id_from_url(const std::string& url, const std::string& pattern);

// What the page showed after submitting.
struct OutcomeInput {
  std::string captured_id;   // from an accepted answer only
  std::string captured_url;  // unused beyond logs
  // The page address when the submit button was pressed: a landing
  // address only counts when the page has left it (the form lives on the
  // job list page itself).
  std::string submit_url;
  std::string page_url;
  // The site's refusal of the submission ("code=7 职位名称含违规词"), "" when
  // no examined answer refused it.
  std::string site_refusal;
  std::string page_text;
  // The same reading taken just before the submit click: a success text
  // counts only where it appeared after the click (an old job's "已上线"
  // in the job list proves nothing).
  std::optional<std::string> page_text_before;
  std::vector<std::string> success_indicators;
  std::string job_url_pattern = "encryptId=([A-Za-z0-9_-]+)";
  std::string site_origin;
  bool validation_error = false;
  std::vector<std::string> error_texts;  // trimmed, cut, non-empty
  std::vector<std::string> errors;       // the flow's non-fatal entries
};
// A payment wall on the page wins over everything (a captured id included):
// the account must pay before the job goes live. Next a recorded refusal
// of the site decides: whatever the page shows, the job was not published.
PublishResult classify_outcome(const OutcomeInput& in);

// The salary read-back: a shown "low-high K" range must carry the given
// bounds at its ends; without a range, every given bound must be among the
// runs of digits.
bool salary_readback_matches(const std::string& text, const std::optional<long long>& low,
                             const std::optional<long long>& high);

// A click selector the salary helper must never use (submit buttons,
// navigation, closing words).
bool perception_selector_denied(const std::string& selector);

// Constants shared by the steps.
extern const std::vector<std::string> kTitlePrefixNoise;
extern const std::vector<std::string> kPaywallKeywords;
extern const std::vector<std::string> kHardPaymentTexts;
extern const std::vector<std::string> kUpsellTexts;
extern const std::vector<std::string> kDefaultSuccessIndicators;

}  // namespace korvana::browser::publish
