#include "src/auth/rbac.hpp"

#include <gtest/gtest.h>

#include "src/http/response.hpp"
#include "tests/auth/authz_fixture.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::AuthzTest;
using VS = VisibilityScope;

TEST(Rbac, ResolveScope) {
  const RoleScopeMap hr_map = {{"hr_leader", VS::TEAM_SCOPED}, {"hr", VS::SELF_ONLY}};
  struct Case {
    Json viewer;
    VS scope;
  } cases[] = {
      {nullptr, VS::NONE},
      {{{"role", "super_admin"}}, VS::CROSS_TENANT},
      {{{"role", "COMPANY_ADMIN"}}, VS::COMPANY_WIDE},
      {{{"role", "admin"}}, VS::COMPANY_WIDE},
      {{{"role", "viewer"}}, VS::COMPANY_WIDE},
      {{{"role", "Hr_Leader"}}, VS::TEAM_SCOPED},
      {{{"role", "hr"}}, VS::SELF_ONLY},
      {{{"role", "assessor"}}, VS::NONE},
      {{{"agent_token_id", 1}, {"company_id", "c1"}, {"user_id", 3}}, VS::NONE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scope_value(resolve_scope(c.viewer, hr_map)), std::string(scope_value(c.scope)))
        << c.viewer.dump();
}

TEST(Rbac, RequireRoleTexts) {
  auto status_text = [](const RoleSet& set, const Json& viewer) -> std::pair<int, std::string> {
    try {
      check_role(set, viewer);
      return {0, ""};
    } catch (const http::HttpException& e) {
      return {e.status(), e.detail().get<std::string>()};
    }
  };
  EXPECT_EQ(status_text(COMPANY_ADMIN_ROLES, nullptr), std::make_pair(401, std::string("未登录")));
  EXPECT_EQ(status_text(COMPANY_ADMIN_ROLES, {{"role", "Company_Admin"}}).first, 0);
  EXPECT_EQ(status_text(COMPANY_ADMIN_ROLES, {{"role", "hr"}}).second,
            "权限不足，需要角色: ['admin', 'company_admin', 'super_admin']");
  EXPECT_EQ(status_text(SUPER_ADMIN_ROLES, {{"user_id", 1}}),
            std::make_pair(403, std::string("权限不足，需要角色: ['super_admin']")));
}

// The row check and the list condition agree on every row.
TEST_F(AuthzTest, RowCheckAndListConditionAgree) {
  storage::db().transaction([](storage::Connection& c) {
    c.exec_script(
        "CREATE TABLE docs (id INTEGER PRIMARY KEY, owner_user_id INTEGER, team_id INTEGER)");
    c.exec(
        "INSERT INTO docs (id, owner_user_id, team_id) VALUES (1, 7, 10), (2, 8, 11), "
        "(3, NULL, NULL), (4, 7, NULL), (5, 9, 12)");
    for (auto [team, user, tenant] : {std::tuple{10, 7, "c1"}, {11, 7, "c1"}, {12, 7, "other"}})
      c.exec("INSERT INTO team_memberships (tenant_id, team_id, user_id) VALUES (?, ?, ?)",
             {tenant, team, user});
  });
  const Json member = {{"user_id", 7}, {"company_id", "c1"}, {"role", "hr"}};
  const Json loner = {{"user_id", 8}, {"company_id", "c1"}, {"role", "hr"}};
  const Json no_id = {{"company_id", "c1"}, {"role", "hr"}};
  struct Case {
    const char* name;
    VS scope;
    Json viewer;
    std::vector<int64_t> visible;
    std::string sql;
  } cases[] = {
      {"cross tenant", VS::CROSS_TENANT, member, {1, 2, 3, 4, 5}, "1=1"},
      {"company wide", VS::COMPANY_WIDE, loner, {1, 2, 3, 4, 5}, "1=1"},
      {"team: own tenant's teams only", VS::TEAM_SCOPED, member, {1, 2}, "d.team_id IN (?, ?)"},
      {"team: in no team", VS::TEAM_SCOPED, loner, {}, "1=0"},
      {"team: anonymous", VS::TEAM_SCOPED, nullptr, {}, "1=0"},
      {"self", VS::SELF_ONLY, member, {1, 4}, "d.owner_user_id = ?"},
      {"self without user id", VS::SELF_ONLY, no_id, {}, "1=0"},
      {"none", VS::NONE, member, {}, "1=0"},
  };
  for (const auto& c : cases) {
    SqlCondition cond = scope_sql_filter(c.scope, c.viewer, "d.owner_user_id", "d.team_id");
    EXPECT_EQ(cond.sql, c.sql) << c.name;
    std::vector<int64_t> listed;
    storage::db().read([&](storage::Connection& conn) {
      for (const auto& r :
           conn.query("SELECT id FROM docs d WHERE " + cond.sql + " ORDER BY id", cond.params))
        listed.push_back(r["id"].get<int64_t>());
    });
    EXPECT_EQ(listed, c.visible) << c.name;
    std::vector<int64_t> checked;
    storage::db().read([&](storage::Connection& conn) {
      for (const auto& r : conn.query("SELECT * FROM docs ORDER BY id")) {
        auto opt = [](const Json& v) {
          return v.is_null() ? std::nullopt : std::optional<int64_t>(v.get<int64_t>());
        };
        if (scope_allows_row(c.scope, c.viewer, opt(r["owner_user_id"]), opt(r["team_id"])))
          checked.push_back(r["id"].get<int64_t>());
      }
    });
    EXPECT_EQ(checked, c.visible) << c.name;
  }
  EXPECT_THROW(scope_sql_filter(VS::SELF_ONLY, member, "x; DROP TABLE docs", "t"),
               std::invalid_argument);
  EXPECT_EQ(user_team_ids(0, "c1"), std::vector<int64_t>{});
}

}  // namespace
}  // namespace korvana::auth
