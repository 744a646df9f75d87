// The identity middleware of the web API tests.
#pragma once

#include "src/context/tenant.hpp"
#include "src/core/json.hpp"
#include "src/http/http.hpp"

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

}  // namespace korvana::webapp::test_identity
