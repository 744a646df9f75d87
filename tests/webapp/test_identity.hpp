// The identity middleware of the web API tests.
#pragma once

#include "src/context/tenant.hpp"
#include "src/core/json.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::webapp::test_identity {

// "X-Test-User" holds the signed-in user as JSON; the request runs in the
// tenant of that user's company.
inline http::Middleware from_header() {
  return [](http::Request& req, const http::Next& next) {
    std::string user = req.header("X-Test-User");
    if (!user.empty()) {
      req.context().current_user = parse_json_or(user, nullptr);
      req.context().current_company_id = json_str(req.context().current_user, "company_id");
    }
    context::TenantScope scope(req.context().current_company_id);
    return next(req);
  };
}

// A user of `company` holding `role` both as the account's role and as its
// role in the "hr" product, in team `team` (0: none); `more` adds columns
// to the user's row.
inline void insert_product_user(int64_t id, const std::string& company, const std::string& role,
                                int64_t team = 0, const Json& more = Json::object()) {
  Json user = {{"id", id}, {"company_id", company}, {"password_hash", "x"}, {"role", role}};
  for (const auto& [key, value] : more.items()) user[key] = value;
  storage::insert(storage::users_table(), user);
  storage::insert(storage::user_product_roles_table(),
                  {{"company_id", company}, {"user_id", id}, {"product", "hr"}, {"role", role}});
  if (team)
    storage::insert(storage::team_memberships_table(),
                    {{"tenant_id", company}, {"team_id", team}, {"user_id", id}});
}

}  // namespace korvana::webapp::test_identity
