// Row-visibility scopes, widest to narrowest.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace korvana::auth {

enum class VisibilityScope { CROSS_TENANT, COMPANY_WIDE, TEAM_SCOPED, SELF_ONLY, NONE };

// "cross_tenant", "company_wide", "team_scoped", "self_only", "none".
const char* scope_value(VisibilityScope scope);
std::optional<VisibilityScope> scope_from_value(std::string_view value);

}  // namespace korvana::auth
