/*
 * Turns visibility scopes into their text and back, with scope_value as the one source of the
 * words for both directions.
 */
#include "src/auth/visibility.hpp"

namespace korvana::auth {

const char* scope_value(VisibilityScope scope) {
  switch (scope) {
    case VisibilityScope::CROSS_TENANT:
      return "cross_tenant";
    case VisibilityScope::COMPANY_WIDE:
      return "company_wide";
    case VisibilityScope::TEAM_SCOPED:
      return "team_scoped";
    case VisibilityScope::SELF_ONLY:
      return "self_only";
    case VisibilityScope::NONE:
      return "none";
  }
  return "none";
}

std::optional<VisibilityScope> scope_from_value(std::string_view value) {
  // A new enumerator must join this list too, or its text reads back as nothing. Matching is
  // exact, including case.
  for (auto s : {VisibilityScope::CROSS_TENANT, VisibilityScope::COMPANY_WIDE,
                 VisibilityScope::TEAM_SCOPED, VisibilityScope::SELF_ONLY, VisibilityScope::NONE}) {
    if (value == scope_value(s)) return s;
  }
  return std::nullopt;
}

}  // namespace korvana::auth
