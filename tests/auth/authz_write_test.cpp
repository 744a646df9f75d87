/*
 * Checks the functions that change entitlements, roles and permissions, from three sides: the
 * value they return, the error and status they refuse with, and the audit row they leave behind. A
 * write must also show at once in can_do, although earlier lookups filled the caches. The tests
 * build on their own earlier steps, since a product has to be active before a role can be granted,
 * so the order of calls inside a test matters.
 */
#include "src/auth/authz_write.hpp"

#include <gtest/gtest.h>

#include "src/storage/audit.hpp"
#include "tests/auth/authz_fixture.hpp"

namespace korvana::auth {
namespace {

using korvana::testing::AuthzTest;

class AuthzWriteTest : public AuthzTest {
 protected:
  // These three values come back in the audit rows as actor_user_id, actor_role and ip.
  Actor admin{1, "company_admin", "10.0.0.1"};
  // The audit rows written so far, oldest first.
  static std::vector<Json> audits() {
    // The tests pick rows by position, so the order by id has to stay: audits()[0] is the first
    // write and back() the latest.
    return storage::select(storage::audit_logs_table(), {}, {{}, "id", -1, 0});
  }
  // Runs fn and returns the text of its refusal after checking the status. Only Error and types
  // derived from it are caught; another exception leaves the helper and fails the test. Error has
  // to be named in the call, since it cannot be deduced.
  template <class Error, class F>
  static std::string refused(F&& fn, int status) {
    try {
      fn();
    } catch (const Error& e) {
      EXPECT_EQ(e.http_status(), status);
      return e.what();
    }
    // Reached only when fn returned normally, which means the write was accepted by mistake.
    ADD_FAILURE() << "no refusal";
    return "";
  }
};

TEST_F(AuthzWriteTest, ProductEnableDisableAndGrants) {
  auto first = enable_company_product(admin, "c1", "hr");
  EXPECT_EQ(first.dump(), R"({"ok":true,"product":"hr","status":"active","created":true})");
  // Enabling an active product again succeeds and reports created as false instead of refusing.
  EXPECT_EQ(enable_company_product(admin, "c1", "hr")["created"], false);
  EXPECT_EQ(refused<UnknownProductError>([&] { enable_company_product(admin, "c1", "crm"); }, 404),
            "未知 product: 'crm'");

  EXPECT_EQ(grant_product_role(admin, "c1", 5, "hr", "hr", 1)["new"], true);
  Json viewer5 = {{"user_id", 5}, {"company_id", "c1"}, {"role", "hr"}};
  EXPECT_TRUE(can_do(viewer5, "hr", "job", "delete"));  // warm the caches
  // A second grant for the same user and product replaces the role, so "new" is false and the user
  // does not end up with two roles.
  auto changed = grant_product_role(admin, "c1", 5, "hr", "viewer");
  EXPECT_EQ(changed.dump(), R"({"ok":true,"product":"hr","role":"viewer","new":false})");
  EXPECT_FALSE(can_do(viewer5, "hr", "job", "delete"));  // caches cleared by the write

  EXPECT_EQ(
      refused<InvalidRoleError>([&] { grant_product_role(admin, "c1", 5, "hr", "boss"); }, 400),
      "hr 非法角色 'boss'; 内置: ('hr_leader', 'hr', 'viewer')，或先建同名自定义角色");

  EXPECT_EQ(disable_company_product(admin, "c1", "hr")["status"], "suspended");
  EXPECT_FALSE(can_do(viewer5, "hr", "candidate", "read"));
  EXPECT_EQ(refused<EntitlementInactiveError>(
                [&] { grant_product_role(admin, "c1", 6, "hr", "hr"); }, 409),
            "企业 c1 的 hr 未开通或非 active, 不能分配角色");
  // Company c2 never enabled hr. Disabling is refused here too, and no suspended row is made up
  // for it.
  EXPECT_EQ(
      refused<EntitlementInactiveError>([&] { disable_company_product(admin, "c2", "hr"); }, 409),
      "企业 c2 未开通 hr");
  enable_company_product(admin, "c1", "hr");
  // The role row was left alone by the suspension: viewer, not the earlier hr, is in force again
  // without a new grant.
  EXPECT_TRUE(can_do(viewer5, "hr", "candidate", "read"));  // role kept through suspension

  EXPECT_EQ(revoke_product_role(admin, "c1", 5, "hr")["revoked"], true);
  size_t before = audits().size();
  EXPECT_EQ(revoke_product_role(admin, "c1", 5, "hr").dump(),
            R"({"ok":true,"product":"hr","revoked":false})");
  EXPECT_EQ(audits().size(), before);  // nothing revoked, nothing audited

  std::vector<std::string> actions;
  for (const auto& a : audits()) actions.push_back(a["action"]);
  // Seven entries for the seven writes that took effect. The repeated enable is among them, while
  // the refused calls and the second revoke left nothing.
  EXPECT_EQ(actions, (std::vector<std::string>{"product.enable", "product.enable", "product.grant",
                                               "product.grant", "product.disable", "product.enable",
                                               "product.revoke"}));
  // Counting from zero, entry 3 is the second grant, the one that turned hr into viewer. Its
  // detail is compared as text, so the order of the keys matters too.
  Json grant = audits()[3];
  EXPECT_EQ(grant["target_company_id"], "c1");
  EXPECT_EQ(grant["target_user_id"], 5);
  EXPECT_EQ(grant["actor_user_id"], 1);
  EXPECT_EQ(grant["actor_role"], "company_admin");
  EXPECT_EQ(grant["ip"], "10.0.0.1");
  EXPECT_EQ(grant["detail"].dump(), R"({"product":"hr","role":"viewer","new":false})");
  EXPECT_EQ(audits()[0]["detail"].dump(), R"({"product":"hr","created":true})");
}

// Follows one custom role from creation to deletion. A code must not be built in, blank or already
// taken, and deletion waits until no member holds the role.
TEST_F(AuthzWriteTest, CustomRoles) {
  enable_company_product(admin, "c1", "hr");
  enable_company_product(admin, "c2", "hr");
  EXPECT_EQ(
      refused<CustomRoleError>([&] { create_custom_role(admin, "c1", "hr", "viewer", "V"); }, 409),
      "'viewer' 是内置角色，不能作为自定义角色 code");
  // A name of two spaces counts as empty, so blanks are trimmed before the check.
  EXPECT_EQ(
      refused<CustomRoleError>([&] { create_custom_role(admin, "c1", "hr", "x", "  "); }, 409),
      "角色 code 与名称不能为空");
  // The code is stored without its outer blanks; the next creation, spelled "assessor", therefore
  // collides with it.
  auto made = create_custom_role(admin, "c1", "hr", " assessor ", "测评专员");
  EXPECT_EQ(made.dump(),
            R"({"ok":true,"product":"hr","code":"assessor","display_name":"测评专员"})");
  EXPECT_EQ(refused<CustomRoleError>(
                [&] { create_custom_role(admin, "c1", "hr", "assessor", "again"); }, 409),
            "自定义角色 'assessor' 已存在");
  auto listed = list_custom_roles("c1", "hr");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["code"], "assessor");
  // Looks for the T that separates date and time in ISO 8601 text.
  EXPECT_TRUE(listed[0]["created_at"].get<std::string>().find('T') != std::string::npos);

  grant_product_role(admin, "c1", 5, "hr", "assessor");
  grant_product_role(admin, "c1", 6, "hr", "assessor");
  // Product hr is active in c2 as well, so the refusal is about the role: a custom code is known
  // only in the company that created it.
  EXPECT_THROW(grant_product_role(admin, "c2", 7, "hr", "assessor"), InvalidRoleError);
  // Gives the role a permission row, so that the deletion below has something to remove besides
  // the role itself.
  set_role_permissions(admin, "c1", "hr", "assessor", Json::parse(R"([["assessment","update"]])"));
  EXPECT_EQ(
      refused<CustomRoleError>([&] { delete_custom_role(admin, "c1", "hr", "assessor"); }, 409),
      "还有 2 名成员属于角色 'assessor'，请先改派后再删");
  // Moving both members away brings the count in the refusal from 2 to 0, and only then does the
  // deletion go through.
  grant_product_role(admin, "c1", 5, "hr", "hr");
  grant_product_role(admin, "c1", 6, "hr", "viewer");
  EXPECT_EQ(delete_custom_role(admin, "c1", "hr", "assessor")["deleted"], true);
  // The permission rows went with the role. Left behind, they would apply again to a later role
  // with the same code.
  EXPECT_EQ(list_role_permissions("c1", "hr", "assessor"), Json::array());
  EXPECT_EQ(
      refused<CustomRoleError>([&] { delete_custom_role(admin, "c1", "hr", "assessor"); }, 409),
      "自定义角色 'assessor' 不存在");
  EXPECT_EQ(audits().back()["action"], "custom_role.delete");
}

TEST_F(AuthzWriteTest, SetRolePermissions) {
  enable_company_product(admin, "c1", "hr");
  grant_product_role(admin, "c1", 5, "hr", "viewer");
  Json viewer5 = {{"user_id", 5}, {"company_id", "c1"}, {"role", "viewer"}};
  EXPECT_TRUE(can_do(viewer5, "hr", "interview", "read"));

  // Permissions may come as pairs or as objects, and a third element of a pair is ignored. The
  // first two entries name the same permission, so three inputs give two stored rows.
  auto set = set_role_permissions(
      admin, "c1", "hr", "viewer",
      Json::parse(
          R"([["candidate","read"], {"feature":"candidate","action":"read"}, ["job","read","x"]])"));
  EXPECT_EQ(set["permissions"].dump(),
            R"([{"feature":"candidate","action":"read"},{"feature":"job","action":"read"}])");
  EXPECT_EQ(list_role_permissions("c1", "hr", "viewer").size(), 2u);
  EXPECT_FALSE(can_do(viewer5, "hr", "interview", "read"));  // fewer than the defaults
  // The role had no rows of its own before, so both permissions count as added. The defaults they
  // displace are not listed as removed.
  EXPECT_EQ(
      audits().back()["detail"].dump(),
      R"({"product":"hr","role":"viewer","added":["candidate:read","job:read"],"removed":[],"count":2})");

  // The new list replaces the old one, and the audit holds just the difference. From
  // candidate:read and job:read to job:read and job:update, one is added, one is removed, and
  // job:read appears in neither list.
  set_role_permissions(admin, "c1", "hr", "viewer",
                       Json::parse(R"([["job","read"],["job","update"]])"));
  EXPECT_EQ(audits().back()["detail"]["added"], Json::parse(R"(["job:update"])"));
  EXPECT_EQ(audits().back()["detail"]["removed"], Json::parse(R"(["candidate:read"])"));

  size_t before = audits().size();
  // One bad entry refuses the whole list. The valid job:read beside it changes nothing, and no
  // audit row is written.
  EXPECT_EQ(refused<InvalidFeatureError>(
                [&] {
                  set_role_permissions(admin, "c1", "hr", "viewer",
                                       Json::parse(R"([["job","read"],["candidate","publish"]])"));
                },
                400),
            "非法权限 hr:candidate:publish");
  EXPECT_EQ(list_role_permissions("c1", "hr", "viewer").size(), 2u);  // unchanged
  EXPECT_EQ(audits().size(), before);

  // An empty list does not mean "no rights": it removes the role's own rows, and a built-in role
  // without rows falls back to its defaults.
  set_role_permissions(admin, "c1", "hr", "viewer", Json::array());
  EXPECT_TRUE(can_do(viewer5, "hr", "interview", "read"));  // back on the defaults
}

}  // namespace
}  // namespace korvana::auth
