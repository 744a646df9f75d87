/*
 * Answers questions about the HR status, stage and account words by scanning the constant arrays
 * of the header, and checks several of those arrays during compilation. The rank lookups give
 * nothing for an unlisted word, which status_move_allowed turns into rank 0 before comparing.
 * Matching is exact, so case matters.
 */
#include "src/domains/hr/tables/vocabulary.hpp"

#include <algorithm>

namespace korvana::domains::hr {

namespace {

template <size_t N>
std::optional<int> rank_of(const std::array<RankedWord, N>& words, std::string_view word) {
  for (const auto& w : words)
    if (w.word == word) return w.rank;
  return std::nullopt;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Takes both array shapes: the `requires` test picks `w.word` for ranked entries and the plain
// view otherwise.
constexpr bool all_named(const auto& words) {
  for (const auto& w : words) {
    if constexpr (requires { w.word; }) {
      if (w.word.empty()) return false;
    } else {
      if (w.empty()) return false;
    }
  }
  return true;
}

// std::array accepts fewer initialisers than its size; an empty word here
// means a miscounted array.
static_assert(all_named(kInteractionStatuses));
static_assert(all_named(kPoolStages));
static_assert(all_named(kEventTypes));
static_assert(all_named(kActionNames));
static_assert(all_named(kPendingActionTypes));
static_assert(all_named(kSessionStatuses));
static_assert(all_named(kInactiveSessionStatuses));
static_assert(all_named(kInterviewStatuses));
static_assert(all_named(kInvitationStatuses));
static_assert(all_named(kAgentRunStatuses));
static_assert(all_named(kBrowserActions));

}  // namespace

std::optional<int> interaction_status_rank(std::optional<std::string_view> status) {
  if (!status || status->empty()) return 0;
  return rank_of(kInteractionStatuses, *status);
}

// "screening_pass" to "screening_fail" is 9 against 9 and allowed; "rejected" to "evaluated" is 7
// against 10 and refused.
bool status_move_allowed(std::optional<std::string_view> from, std::string_view to) {
  return interaction_status_rank(to).value_or(0) >= interaction_status_rank(from).value_or(0);
}

bool is_blocked(std::string_view status, std::string_view wait_action) {
  return contains(kBlockedStatuses, status) || wait_action == kWaitActionEscalate;
}

std::optional<int> pool_stage_rank(std::string_view stage) { return rank_of(kPoolStages, stage); }

// Tests for absence from the inactive list, so an unknown or empty status counts as active.
bool is_active_session_status(std::string_view status) {
  return !contains(kInactiveSessionStatuses, status);
}

// Must name the same two words as the condition of ux_boss_accounts_tenant_owner_active.
bool is_live_account_status(std::string_view status) {
  return status != "archived" && status != "expired";
}

}  // namespace korvana::domains::hr
