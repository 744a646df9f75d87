/*
 * Reduces an AI recommendation and an HR decision to a camp of +1, -1 or 0, and compares the
 * camps. HR text passes through the alias map first, while AI codes are only trimmed and
 * lower-cased. Both comparisons share the two camp functions, so a change to a set or alias moves
 * both answers.
 */
#include "src/domains/hr/tables/decision_vocab.hpp"

#include <map>

#include "src/core/text.hpp"

namespace korvana::domains::hr {

// Every value in the alias map below must be one of these; "pending" sits in neither the positive
// nor the negative set, so it has no camp.
const std::set<std::string, std::less<>> HR_CANONICAL = {"hire", "reject", "pending", "dropped"};
const std::set<std::string, std::less<>> HR_POSITIVE = {"hire"};
const std::set<std::string, std::less<>> HR_NEGATIVE = {"reject", "dropped"};
const std::set<std::string, std::less<>> AI_POSITIVE = {"strong_yes", "yes"};
const std::set<std::string, std::less<>> AI_NEGATIVE = {"no", "strong_no"};

namespace {

const std::map<std::string, std::string, std::less<>>& decision_vocab_aliases() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"hire", "hire"},       {"hired", "hire"},      {"interview", "hire"},
      {"已录用", "hire"},     {"面试中", "hire"},     {"通过", "hire"},
      {"reject", "reject"},   {"rejected", "reject"}, {"已拒绝", "reject"},
      {"不通过", "reject"},   {"pending", "pending"}, {"待定", "pending"},
      {"dropped", "dropped"}, {"放弃", "dropped"}};
  return m;
}

// +1 positive, -1 negative, 0 no camp.
int decision_vocab_ai_camp(std::optional<std::string_view> code) {
  if (!code) return 0;
  const std::string c = core::lower(core::trim(*code));
  if (AI_POSITIVE.count(c)) return 1;
  if (AI_NEGATIVE.count(c)) return -1;
  return 0;
}

int decision_vocab_hr_camp(std::optional<std::string_view> decision) {
  auto canon = normalize_hr(decision);
  if (!canon) return 0;
  if (HR_POSITIVE.count(*canon)) return 1;
  if (HR_NEGATIVE.count(*canon)) return -1;
  return 0;
}

}  // namespace

std::optional<std::string> normalize_hr(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  const std::string_view text = core::trim(*value);
  const auto& aliases = decision_vocab_aliases();
  // The lookup as given finds the Chinese labels whatever lower-casing does to them. Keys holding
  // Latin letters must be lower case, or the second lookup misses them. Blank text trims to "",
  // which is no key.
  if (auto it = aliases.find(text); it != aliases.end()) return it->second;
  if (auto it = aliases.find(core::lower(text)); it != aliases.end()) return it->second;
  return std::nullopt;
}

bool is_ai_hr_disagreement(std::optional<std::string_view> ai_recommendation,
                           std::optional<std::string_view> hr_decision) {
  const int ai = decision_vocab_ai_camp(ai_recommendation);
  const int hr = decision_vocab_hr_camp(hr_decision);
  return ai != 0 && hr != 0 && ai != hr;
}

std::optional<bool> is_ai_hr_agreement(std::optional<std::string_view> ai_recommendation,
                                       std::optional<std::string_view> hr_decision) {
  const int ai = decision_vocab_ai_camp(ai_recommendation);
  const int hr = decision_vocab_hr_camp(hr_decision);
  // Not the negation of is_ai_hr_disagreement: for "yes" and "pending" that returns false, while
  // this returns nothing.
  if (ai == 0 || hr == 0) return std::nullopt;
  return ai == hr;
}

}  // namespace korvana::domains::hr
