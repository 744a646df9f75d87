/*
 * Checks how stored rows turn into permission answers, and how those answers reach a request. The
 * tests write product, role and permission rows directly, then ask the decision functions, the
 * route guards and the path helpers what they make of them. Because raw writes bypass cache
 * clearing, rows must be in place before the first lookup, unless a test wants to see a stale
 * answer. The backfill test goes the other way and lets the code create the rows from companies
 * and users.
 */
#include "src/auth/authz.hpp"

#include <gtest/gtest.h>

#include "src/auth/web_guard.hpp"
#include "src/http/response.hpp"
#include "tests/auth/authz_fixture.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::AuthzTest;

// Runs a route guard and gives (status, detail text) of the refusal it
// answers, or (0, "") when it lets the request through. The guards that
// refuse often answer their refusal as a value: throwing fails the check.
std::pair<int, std::string> guard_refusal(const http::Guard& guard, http::Request& req) {
  // If the guard throws, the expectation fails but the function goes on with an empty answer and
  // returns (0, ""), so the caller's comparison may pass while the test as a whole still fails.
  std::optional<http::Response> answer;
  EXPECT_NO_THROW(answer = guard(req));
  if (!answer) return {0, ""};
  return {answer->status, Json::parse(answer->body)["detail"].get<std::string>()};
}

// The role inside the viewer Json counts here only when it is super_admin; otherwise the product
// role row decides. User 1 carries "hr" in the Json but has a viewer row, so reading is allowed
// and updating is not. User 7 has no row at all and is refused even as company_admin.
TEST_F(AuthzTest, CanDoDecisions) {
  add_product("c1", "hr");
  add_product("c2", "hr");
  add_product("c3", "hr", "suspended");
  add_role("c1", 1, "hr", "viewer");
  add_role("c1", 2, "hr", "hr_leader");
  add_role("c1", 3, "hr", "assessor");  // custom role without rows
  add_role("c2", 4, "hr", "assessor");  // same code, other company, with a row
  // Users 3 and 4 share the role code, but only c2 has a permission row. A lookup that ignored the
  // company would allow user 3 as well.
  add_perm("c2", "hr", "assessor", "assessment", "update");
  add_role("c1", 5, "hr", "hr");
  add_perm("c1", "hr", "hr", "job", "read");  // one row replaces the defaults
  // User 6 has both a strong role and a matching permission row, which leaves the suspended
  // product as the only reason for the refusal.
  add_role("c3", 6, "hr", "hr_leader");
  add_perm("c3", "hr", "hr_leader", "candidate", "read");

  // This viewer has no role key. User 2's product role in c1, hr_leader, is enough to allow
  // publishing.
  Json agent_viewer = {{"agent_token_id", 9}, {"company_id", "c1"}, {"user_id", 2}};
  struct Case {
    const char* name;
    Json viewer;
    const char* feature;
    const char* action;
    bool allowed;
  } cases[] = {
      {"anonymous", nullptr, "candidate", "read", false},
      {"super admin, unknown pair", viewer(0, "", "super_admin"), "nothing", "fly", true},
      {"viewer reads", viewer(1, "c1"), "candidate", "read", true},
      {"viewer cannot update", viewer(1, "c1"), "candidate", "update", false},
      {"leader publishes", viewer(2, "c1"), "assessment", "publish", true},
      {"custom role without rows", viewer(3, "c1"), "assessment", "update", false},
      {"custom role rows stay in their company", viewer(4, "c2"), "assessment", "update", true},
      {"explicit row", viewer(5, "c1"), "job", "read", true},
      {"explicit rows drop the defaults", viewer(5, "c1"), "candidate", "read", false},
      {"suspended product", viewer(6, "c3"), "candidate", "read", false},
      {"no role in product", viewer(7, "c1"), "candidate", "read", false},
      {"platform admin role does not bypass", viewer(7, "c1", "company_admin"), "job", "read",
       false},
      {"agent-token viewer by product role", agent_viewer, "assessment", "publish", true},
      {"missing company", Json{{"user_id", 2}, {"role", "hr"}}, "candidate", "read", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(can_do(c.viewer, "hr", c.feature, c.action), c.allowed) << c.name;
  // Company "" and user 0 match no row, so the super_admin role alone must open the product.
  EXPECT_TRUE(has_product_access("", 0, "qln", "super_admin"));
}

// The first can_do fills the cache at 1000 seconds, and the rows change behind it. At 1009.9 the
// old role viewer still answers; at 1010 the entry is ten seconds old, counts as expired, and the
// new role hr is read.
TEST_F(AuthzTest, CachesLiveTenSecondsAndClearOnDemand) {
  add_product("c1", "hr");
  add_role("c1", 1, "hr", "viewer");
  EXPECT_FALSE(can_do(viewer(1, "c1"), "hr", "job", "update"));
  // A change by another process (raw rows here) is not seen while cached.
  storage::update(storage::user_product_roles_table(), Json{{"role", "hr"}},
                  storage::Where().eq("user_id", 1));
  add_perm("c1", "hr", "viewer", "job", "delete");
  mono_ += 9.9;
  EXPECT_EQ(get_user_product_role("c1", 1, "hr"), "viewer");
  EXPECT_FALSE(can_do(viewer(1, "c1"), "hr", "job", "update"));
  // The limit itself is already too old: an entry lives for less than ten seconds, not up to and
  // including ten.
  mono_ += 0.1;
  EXPECT_EQ(get_user_product_role("c1", 1, "hr"), "hr");
  EXPECT_TRUE(can_do(viewer(1, "c1"), "hr", "job", "update"));
  // Product enablement is never cached.
  storage::update(storage::company_products_table(), Json{{"status", "suspended"}},
                  storage::Where().eq("company_id", "c1"));
  // The clock has not moved since the last allowed answer, so the refusal can only come from
  // reading the product row afresh.
  EXPECT_FALSE(can_do(viewer(1, "c1"), "hr", "job", "update"));
  // No role is cached too; clearing forgets it.
  EXPECT_FALSE(get_user_product_role("c1", 8, "hr"));
  add_role("c1", 8, "hr", "hr");
  // The lookup before the insert stored "no role", and that empty answer hides the new row just as
  // a stale role would.
  EXPECT_FALSE(get_user_product_role("c1", 8, "hr"));
  // Clearing must also change this number, so that a holder of user state can tell that its copy
  // is from before the clear. Only the difference is checked, not the size of the step.
  const uint64_t generation = user_state_generation();
  clear_authz_cache();
  EXPECT_EQ(get_user_product_role("c1", 8, "hr"), "hr");
  EXPECT_NE(user_state_generation(), generation);
}

// Both guards run on the same request and share the 401 answers, but differ in their 403 text.
// Identity is checked before the role: a super_admin without a user id still gets 401, while one
// with user 99 and the unknown company cx passes both guards.
TEST_F(AuthzTest, GuardsAnswerWithExactStatusesAndTexts) {
  add_product("c1", "hr");
  add_role("c1", 1, "hr", "viewer");
  add_product("c2", "hr", "suspended");
  add_role("c2", 2, "hr", "hr");
  // The row grants exactly the permission asked for, so the 403 answers for user 2 come from the
  // suspended product and not from a lack of rights.
  add_perm("c2", "hr", "hr", "candidate", "read");
  struct Case {
    const char* name;
    Json viewer;
    int product_status;
    std::string product_text;
    int feature_status;
    std::string feature_text;
  } cases[] = {
      {"anonymous", nullptr, 401, "未登录", 401, "未登录"},
      {"no company", Json{{"user_id", 1}, {"role", "hr"}}, 401, "无法识别用户身份", 401,
       "无法识别用户身份"},
      {"no user", Json{{"company_id", "c1"}, {"role", "super_admin"}}, 401, "无法识别用户身份", 401,
       "无法识别用户身份"},
      {"viewer", viewer(1, "c1"), 0, "", 0, ""},
      {"suspended", viewer(2, "c2"), 403, "无 hr 访问权限（企业未开通该 product 或用户无角色）",
       403, "无「hr:candidate:read」权限"},
      {"super admin", viewer(99, "cx", "super_admin"), 0, "", 0, ""},
  };
  for (const auto& c : cases) {
    http::Request req("GET", "/api/hr/candidates");
    req.context().current_user = c.viewer;
    auto p = guard_refusal(require_product("hr"), req);
    EXPECT_EQ(p, std::make_pair(c.product_status, c.product_text)) << c.name;
    auto f = guard_refusal(require_feature("hr", "candidate", "read"), req);
    EXPECT_EQ(f, std::make_pair(c.feature_status, c.feature_text)) << c.name;
  }
  http::Request req("GET", "/");
  // The same viewer passed the read check above; here only the action differs, and the refusal
  // text must name it.
  req.context().current_user = viewer(1, "c1");
  EXPECT_EQ(guard_refusal(require_feature("hr", "candidate", "update"), req),
            std::make_pair(403, std::string("无「hr:candidate:update」权限")));
}

// The product is the segment after a leading "api", with or without the first slash, and only if
// it is a product: "api/hr" gives hr, while "/api/auth/login" and "/hr/api/x" give none.
TEST_F(AuthzTest, ProductFromPathAndShadowCheck) {
  struct Case {
    const char* path;
    std::optional<std::string> product;
  } cases[] = {
      {"/api/hr", "hr"}, {"/api/qln/plan", "qln"}, {"/api/hr/jobs/", "hr"}, {"/api/auth/login", {}},
      {"/api/me", {}},   {"/hr/api/x", {}},        {"api/hr", "hr"},        {"/", {}}};
  for (const auto& c : cases) EXPECT_EQ(product_from_path(c.path), c.product) << c.path;

  korvana::testing::LogCapture log;
  http::Request req("GET", "/api/hr/jobs");
  // User 1 has no rows in c9, so an enforcing guard would refuse. The shadow check returns nothing
  // and leaves one log line as its only visible result.
  req.context().current_user = viewer(1, "c9");
  shadow_check(req);
  EXPECT_EQ(log.count("[product_guard SHADOW] 若 enforce 会拒: user=1 company=c9 product=hr "
                      "path=/api/hr/jobs"),
            1);
}

// Runs the backfill dry, then for real, then once more, to show that the dry run counts without
// writing and that a repeat finds the rows instead of adding them.
TEST_F(AuthzTest, ListUserProductsAndBackfill) {
  storage::insert(storage::companies_table(), Json{{"id", "c1"}, {"name", "A"}});
  storage::insert(storage::companies_table(),
                  Json{{"id", "c2"}, {"name", "B"}, {"is_active", false}});
  // The fresh table numbers these users 1 and 2, and the lookups further down rely on that order.
  storage::insert(storage::users_table(),
                  Json{{"company_id", "c1"}, {"password_hash", "x"}, {"role", "hr_leader"}});
  storage::insert(storage::users_table(),
                  Json{{"company_id", "c2"}, {"password_hash", "x"}, {"role", ""}});

  korvana::testing::LogCapture log;
  auto dry = backfill_product_authz(true);
  EXPECT_TRUE(
      log.has("[authz.backfill] dry_run=True stats={'companies': 2, 'company_products_created': 2, "
              "'company_products_existing': 0, 'users': 2, 'user_roles_created': 2, "
              "'user_roles_existing': 0}"))
      << log.text();
  EXPECT_EQ(
      dry.to_json().dump(),
      R"({"companies":2,"company_products_created":2,"company_products_existing":0,"users":2,"user_roles_created":2,"user_roles_existing":0})");
  // The dry run reported two products created, yet the table is still empty.
  EXPECT_EQ(storage::count(storage::company_products_table()), 0);
  EXPECT_EQ(backfill_product_authz().company_products_created, 2);
  auto again = backfill_product_authz();
  EXPECT_EQ(again.company_products_existing, 2);
  EXPECT_EQ(again.user_roles_existing, 2);
  EXPECT_EQ(again.user_roles_created, 0);
  // User 2 was stored with an empty role, which the backfill turns into hr; user 1 keeps
  // hr_leader.
  EXPECT_EQ(get_user_product_role("c2", 2, "hr"), "hr");
  EXPECT_EQ(get_user_product_role("c1", 1, "hr"), "hr_leader");

  // User 1 now holds a role in qln, but the product is suspended and so stays out of the list. The
  // super_admin 77 has no role rows and still sees the active products of c1, which is hr alone.
  add_product("c1", "qln", "suspended");
  add_role("c1", 1, "qln", "qln_admin");
  EXPECT_EQ(list_user_products("c1", 1, "hr"), std::vector<std::string>{"hr"});
  EXPECT_EQ(list_user_products("c2", 2, "hr"), std::vector<std::string>{});  // suspended hr
  EXPECT_EQ(list_user_products("c1", 77, "super_admin"), std::vector<std::string>{"hr"});
}

}  // namespace
}  // namespace korvana::auth
