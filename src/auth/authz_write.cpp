/*
 * Carries out changes to product entitlements, role grants, custom roles and permission sets, and
 * lists the stored custom roles and permissions. The changes share one shape: refuse bad input,
 * check and write the rows, clear the caches where needed, then audit and answer with JSON. Checks
 * that depend on stored rows run in the same transaction as the write they protect. A refusal is
 * thrown as an exception, so it leaves the method before the cache clear and the audit. The clear
 * comes after the commit, so readers refill the caches from the new rows.
 */
#include "src/auth/authz_write.hpp"

#include <set>

#include "src/auth/authz.hpp"
#include "src/auth/permissions.hpp"
#include "src/auth/products.hpp"
#include "src/core/text.hpp"
#include "src/storage/audit.hpp"
#include "src/storage/auth_tables.hpp"

namespace korvana::auth {
namespace {

using storage::Connection;
using storage::Where;

// Throws for an unknown code, so calling it is itself the check, even where the returned spec is
// not used.
ProductSpec lookup_product(const std::string& product) {
  auto spec = get_product_registry().get(product);
  if (!spec) throw UnknownProductError("未知 product: '" + product + "'");
  return *spec;
}

// Called after the change is committed. A target_user of nullopt marks a change to the company or
// a role rather than to one user.
void audit(const Actor& actor, const char* action, const std::string& company_id,
           std::optional<int64_t> target_user, Json detail) {
  storage::AuditEntry e(actor.user_id, action);
  e.actor_role = actor.role;
  e.ip = actor.ip;
  e.target_company_id = company_id;
  e.target_user_id = target_user;
  e.detail = std::move(detail);
  storage::write_audit(e);
}

// The base condition of the queries here. It ties them to one company and product, so an equal
// role code in another company is not touched; callers add the user, role or code.
Where company_product(const std::string& company_id, const std::string& product) {
  return Where().eq("company_id", company_id).eq("product", product);
}

bool is_custom_role(Connection& c, const std::string& company_id, const std::string& product,
                    const std::string& code) {
  return storage::count(c, storage::custom_roles_table(),
                        company_product(company_id, product).eq("code", code)) > 0;
}

}  // namespace

Json enable_company_product(const Actor& actor, const std::string& company_id,
                            const std::string& product) {
  lookup_product(product);
  bool created = storage::db().transaction([&](Connection& c) {
    const auto& t = storage::company_products_table();
    // A row with any status takes the update path, so turning a suspended product back on answers
    // created false, as does enabling one that is already active.
    if (storage::count(c, t, company_product(company_id, product)) == 0) {
      storage::insert(c, t,
                      Json{{"company_id", company_id}, {"product", product}, {"status", "active"}});
      return true;
    }
    storage::update(c, t, Json{{"status", "active"}}, company_product(company_id, product));
    return false;
  });
  // Enablement itself is not cached; what matters here is mainly that the clear moves
  // user_state_generation() on.
  clear_authz_cache();
  audit(actor, storage::audit_action::PRODUCT_ENABLE, company_id, std::nullopt,
        {{"product", product}, {"created", created}});
  return {{"ok", true}, {"product", product}, {"status", "active"}, {"created", created}};
}

Json disable_company_product(const Actor& actor, const std::string& company_id,
                             const std::string& product) {
  storage::db().transaction([&](Connection& c) {
    const auto& t = storage::company_products_table();
    // A company without a row is refused rather than given a suspended one. Disabling a product
    // that is already suspended succeeds again and is audited again.
    if (storage::count(c, t, company_product(company_id, product)) == 0)
      throw EntitlementInactiveError("企业 " + company_id + " 未开通 " + product);
    storage::update(c, t, Json{{"status", "suspended"}}, company_product(company_id, product));
  });
  clear_authz_cache();
  audit(actor, storage::audit_action::PRODUCT_DISABLE, company_id, std::nullopt,
        {{"product", product}});
  return {{"ok", true}, {"product", product}, {"status", "suspended"}};
}

Json grant_product_role(const Actor& actor, const std::string& company_id, int64_t user_id,
                        const std::string& product, const std::string& role,
                        std::optional<int64_t> granted_by) {
  ProductSpec spec = lookup_product(product);
  bool is_new = storage::db().transaction([&](Connection& c) {
    bool builtin = std::find(spec.roles.begin(), spec.roles.end(), role) != spec.roles.end();
    // Built-in roles are checked first, so the custom role query runs only for other codes.
    if (!builtin && !is_custom_role(c, company_id, product, role)) {
      std::string list;
      // Builds the quoted list for the message: roles a and b become 'a', 'b'.
      for (const auto& r : spec.roles) list += (list.empty() ? "'" : ", '") + r + "'";
      throw InvalidRoleError(product + " 非法角色 '" + role + "'; 内置: (" + list +
                             ")，或先建同名自定义角色");
    }
    auto entitlement = storage::select_one(c, storage::company_products_table(),
                                           company_product(company_id, product));
    // A suspended product is refused just like a missing one. Testing inside the transaction ties
    // the status to the grant that follows.
    if (!entitlement || (*entitlement)["status"] != "active")
      throw EntitlementInactiveError("企业 " + company_id + " 的 " + product +
                                     " 未开通或非 active, 不能分配角色");
    const auto& t = storage::user_product_roles_table();
    Where held = company_product(company_id, product).eq("user_id", user_id);
    // A user holds one role per product, so a second grant replaces the role instead of adding a
    // row. It answers new false even when the role is unchanged, and the update leaves granted_by
    // as it was.
    if (storage::count(c, t, held) > 0) {
      storage::update(c, t, Json{{"role", role}}, held);
      return false;
    }
    Json row{
        {"company_id", company_id}, {"user_id", user_id}, {"product", product}, {"role", role}};
    row["granted_by"] = granted_by ? Json(*granted_by) : Json(nullptr);
    storage::insert(c, t, row);
    return true;
  });
  clear_authz_cache();
  audit(actor, storage::audit_action::PRODUCT_GRANT, company_id, user_id,
        {{"product", product}, {"role", role}, {"new", is_new}});
  return {{"ok", true}, {"product", product}, {"role", role}, {"new", is_new}};
}

Json revoke_product_role(const Actor& actor, const std::string& company_id, int64_t user_id,
                         const std::string& product) {
  // The product code is not looked up first, so a role can still be taken away after its product
  // has left the registry.
  int removed = storage::remove(storage::user_product_roles_table(),
                                company_product(company_id, product).eq("user_id", user_id));
  if (removed == 0) return {{"ok", true}, {"product", product}, {"revoked", false}};
  clear_authz_cache();
  audit(actor, storage::audit_action::PRODUCT_REVOKE, company_id, user_id, {{"product", product}});
  return {{"ok", true}, {"product", product}, {"revoked", true}};
}

Json create_custom_role(const Actor& actor, const std::string& company_id,
                        const std::string& product, const std::string& code_in,
                        const std::string& display_name_in) {
  ProductSpec spec = lookup_product(product);
  // Trimming comes before the checks, so " lead " is stored as "lead" and clashes with an existing
  // "lead", and a name of blanks is refused as empty.
  std::string code{core::trim(code_in)};
  std::string display_name{core::trim(display_name_in)};
  if (code.empty() || display_name.empty()) throw CustomRoleError("角色 code 与名称不能为空");
  // Role and permission rows store only the code, so a custom role sharing a built-in code could
  // not be told apart from it.
  if (std::find(spec.roles.begin(), spec.roles.end(), code) != spec.roles.end())
    throw CustomRoleError("'" + code + "' 是内置角色，不能作为自定义角色 code");
  storage::db().transaction([&](Connection& c) {
    if (is_custom_role(c, company_id, product, code))
      throw CustomRoleError("自定义角色 '" + code + "' 已存在");
    storage::insert(c, storage::custom_roles_table(),
                    Json{{"company_id", company_id},
                         {"product", product},
                         {"code", code},
                         {"display_name", display_name},
                         {"created_by", actor.user_id}});
  });
  // No cache clear is needed: cached roles and permission sets are read from other tables, and a
  // new row in custom_roles changes neither.
  audit(actor, storage::audit_action::CUSTOM_ROLE_CREATE, company_id, std::nullopt,
        {{"product", product}, {"code", code}, {"display_name", display_name}});
  return {{"ok", true}, {"product", product}, {"code", code}, {"display_name", display_name}};
}

Json delete_custom_role(const Actor& actor, const std::string& company_id,
                        const std::string& product, const std::string& code) {
  storage::db().transaction([&](Connection& c) {
    if (!is_custom_role(c, company_id, product, code))
      throw CustomRoleError("自定义角色 '" + code + "' 不存在");
    // Holders refer to the role by its code, so deleting it under them would leave them with a
    // role that no longer exists. The count and the deletes share one transaction.
    int64_t holders = storage::count(c, storage::user_product_roles_table(),
                                     company_product(company_id, product).eq("role", code));
    if (holders > 0)
      throw CustomRoleError("还有 " + std::to_string(holders) + " 名成员属于角色 '" + code +
                            "'，请先改派后再删");
    // The permission rows go too; otherwise a later custom role with the same code would inherit
    // them.
    storage::remove(c, storage::role_permissions_table(),
                    company_product(company_id, product).eq("role", code));
    storage::remove(c, storage::custom_roles_table(),
                    company_product(company_id, product).eq("code", code));
  });
  clear_authz_cache();
  audit(actor, storage::audit_action::CUSTOM_ROLE_DELETE, company_id, std::nullopt,
        {{"product", product}, {"code", code}});
  return {{"ok", true}, {"product", product}, {"code", code}, {"deleted", true}};
}

Json set_role_permissions(const Actor& actor, const std::string& company_id,
                          const std::string& product, const std::string& role,
                          const Json& permissions) {
  std::vector<FeatureAction> wanted;
  std::set<FeatureAction> seen;
  // A value that is not a string becomes its JSON text, so 5 is checked and reported as "5"
  // instead of raising a type error.
  auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
  // Null is taken as an empty list. An empty list removes the role's explicit rows, after which
  // get_role_permissions answers with the defaults.
  if (!permissions.is_null() && !permissions.is_array())
    throw InvalidFeatureError("非法权限 " + product + ":" + text_of(permissions) + ":");
  for (const auto& item : permissions.is_array() ? permissions : Json::array()) {
    std::string feature, action;
    // Elements after the second are ignored. A list with fewer than two is not an object either,
    // so it ends in the refusal below.
    if (item.is_array() && item.size() >= 2) {
      feature = text_of(item[0]);
      action = text_of(item[1]);
    } else if (item.is_object()) {
      feature = item.contains("feature") ? text_of(item["feature"]) : "";
      action = item.contains("action") ? text_of(item["action"]) : "";
    } else {
      throw InvalidFeatureError("非法权限 " + product + ":" + text_of(item) + ":");
    }
    // The whole list is checked before the transaction opens, so one bad item leaves the stored
    // set unchanged. A missing key arrives here as an empty text.
    if (!is_valid_feature_action(product, feature, action))
      throw InvalidFeatureError("非法权限 " + product + ":" + feature + ":" + action);
    // The set detects repeats while the vector keeps the order: items A, B, A give wanted A, B.
    if (seen.insert({feature, action}).second) wanted.emplace_back(feature, action);
  }
  std::set<FeatureAction> old;
  storage::db().transaction([&](Connection& c) {
    const auto& t = storage::role_permissions_table();
    Where of_role = company_product(company_id, product).eq("role", role);
    // The old set is read before the delete and in the same transaction, so the audited difference
    // is measured against the rows that were replaced.
    for (const auto& r : storage::select(c, t, of_role, {{"feature", "action"}, "", -1, 0}))
      old.emplace(r["feature"].get<std::string>(), r["action"].get<std::string>());
    // Delete and inserts must commit together: a commit between them would leave the role without
    // rows, which get_role_permissions reads as the defaults.
    storage::remove(c, t, of_role);
    for (const auto& [feature, action] : wanted)
      storage::insert(c, t,
                      Json{{"company_id", company_id},
                           {"product", product},
                           {"role", role},
                           {"feature", feature},
                           {"action", action},
                           {"granted_by", actor.user_id}});
  });
  clear_authz_cache();
  std::vector<std::string> added, removed;
  // With old {a:r, b:r} and new {b:r, c:w}, added is c:w and removed is a:r.
  for (const auto& fa : seen)
    if (!old.count(fa)) added.push_back(fa.first + ":" + fa.second);
  for (const auto& fa : old)
    if (!seen.count(fa)) removed.push_back(fa.first + ":" + fa.second);
  // The sets are ordered by feature, then action, which can differ from the order of the joined
  // texts: feature "a" sorts before "a-b", yet "a-b:x" sorts before "a:x".
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  audit(actor, storage::audit_action::ROLE_PERM_SET, company_id, std::nullopt,
        {{"product", product},
         {"role", role},
         {"added", added},
         {"removed", removed},
         {"count", wanted.size()}});
  Json list = Json::array();
  for (const auto& [feature, action] : wanted)
    list.push_back({{"feature", feature}, {"action", action}});
  return {{"ok", true}, {"product", product}, {"role", role}, {"permissions", list}};
}

// The product is not checked against the registry, so an unknown code gives just the matching
// rows, normally none, and no error.
Json list_custom_roles(const std::string& company_id, const std::string& product) {
  Json out = Json::array();
  for (const auto& r : storage::select(storage::custom_roles_table(),
                                       company_product(company_id, product), {{}, "id", -1, 0}))
    out.push_back({{"code", r["code"]},
                   {"display_name", r["display_name"]},
                   {"created_at", storage::iso_from_stored(r["created_at"])}});
  return out;
}

// An empty answer does not mean a role without permissions: get_role_permissions then uses the
// defaults, which are not listed here.
Json list_role_permissions(const std::string& company_id, const std::string& product,
                           const std::string& role) {
  Json out = Json::array();
  for (const auto& r :
       storage::select(storage::role_permissions_table(),
                       company_product(company_id, product).eq("role", role), {{}, "id", -1, 0}))
    out.push_back({{"feature", r["feature"]}, {"action", r["action"]}});
  return out;
}

}  // namespace korvana::auth
