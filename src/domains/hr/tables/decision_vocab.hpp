// The single vocabulary of HR final decisions and AI recommendation codes:
// older codes and Chinese labels mapped onto the canonical decisions, and
// whether the AI and HR agree.
//
//   normalize_hr(" Rejected ")               // "reject"
//   is_ai_hr_disagreement("strong_yes", "已拒绝")  // true
//   is_ai_hr_agreement("neutral", "hire")     // nothing: no camp
#pragma once
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace korvana::domains::hr {

inline constexpr std::string_view HR_HIRE = "hire";
inline constexpr std::string_view HR_REJECT = "reject";
inline constexpr std::string_view HR_PENDING = "pending";
inline constexpr std::string_view HR_DROPPED = "dropped";

inline constexpr std::string_view AI_STRONG_YES = "strong_yes";
inline constexpr std::string_view AI_YES = "yes";
inline constexpr std::string_view AI_NO = "no";
inline constexpr std::string_view AI_STRONG_NO = "strong_no";

extern const std::set<std::string, std::less<>> HR_CANONICAL;  // hire, reject, pending, dropped
extern const std::set<std::string, std::less<>> HR_POSITIVE;   // hire
extern const std::set<std::string, std::less<>> HR_NEGATIVE;   // reject, dropped
extern const std::set<std::string, std::less<>> AI_POSITIVE;   // strong_yes, yes
extern const std::set<std::string, std::less<>> AI_NEGATIVE;   // no, strong_no

// The canonical decision of a code or label (trimmed; looked up as given,
// then lower-cased); nothing for an empty or unknown value.
std::optional<std::string> normalize_hr(std::optional<std::string_view> value);

// Both sides have a camp and the camps differ.
bool is_ai_hr_disagreement(std::optional<std::string_view> ai_recommendation,
                           std::optional<std::string_view> hr_decision);
// Same camp / different camps when both sides have one; nothing otherwise.
std::optional<bool> is_ai_hr_agreement(std::optional<std::string_view> ai_recommendation,
                                       std::optional<std::string_view> hr_decision);

}  // namespace korvana::domains::hr
