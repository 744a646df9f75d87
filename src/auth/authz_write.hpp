// Every change to who may use which product: product enablement, product
// roles, custom roles and permission sets. Each write checks its rules
// before touching the database, commits in one short transaction, clears
// the permission caches (except creating a custom role) and writes one
// audit row (the audit failing never undoes the write).
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/core/json.hpp"

namespace korvana::auth {

// Refusals; `http_status` is the status the web layer answers with.
class AuthzWriteError : public std::invalid_argument {
 public:
  explicit AuthzWriteError(const std::string& message, int status = 400)
      : std::invalid_argument(message), status_(status) {}
  int http_status() const { return status_; }

 private:
  int status_;
};
// 404: the product code is not in the registry.
struct UnknownProductError : AuthzWriteError {
  explicit UnknownProductError(const std::string& m) : AuthzWriteError(m, 404) {}
};
// 400: neither a built-in role of the product nor a custom role of the company.
struct InvalidRoleError : AuthzWriteError {
  explicit InvalidRoleError(const std::string& m) : AuthzWriteError(m, 400) {}
};
// 400: a (feature, action) outside the product's vocabulary.
struct InvalidFeatureError : AuthzWriteError {
  explicit InvalidFeatureError(const std::string& m) : AuthzWriteError(m, 400) {}
};
// 409: blank, clashing, missing or still-held custom role.
struct CustomRoleError : AuthzWriteError {
  explicit CustomRoleError(const std::string& m) : AuthzWriteError(m, 409) {}
};
// 409: the company does not have the product enabled and active.
struct EntitlementInactiveError : AuthzWriteError {
  explicit EntitlementInactiveError(const std::string& m) : AuthzWriteError(m, 409) {}
};

// Who makes a write; goes into the audit row.
struct Actor {
  int64_t user_id = 0;
  std::optional<std::string> role;
  std::optional<std::string> ip;
};

// {ok, product, status "active", created}; audit "product.enable".
Json enable_company_product(const Actor& actor, const std::string& company_id,
                            const std::string& product);
// {ok, product, status "suspended"}; audit "product.disable". Roles are kept.
Json disable_company_product(const Actor& actor, const std::string& company_id,
                             const std::string& product);
// {ok, product, role, new}; audit "product.grant" with the target user.
Json grant_product_role(const Actor& actor, const std::string& company_id, int64_t user_id,
                        const std::string& product, const std::string& role,
                        std::optional<int64_t> granted_by = std::nullopt);
// {ok, product, revoked}; nothing cleared or audited when no role was held.
Json revoke_product_role(const Actor& actor, const std::string& company_id, int64_t user_id,
                         const std::string& product);
// {ok, product, code, display_name}; audit "custom_role.create"; caches kept.
Json create_custom_role(const Actor& actor, const std::string& company_id,
                        const std::string& product, const std::string& code,
                        const std::string& display_name);
// {ok, product, code, deleted true}; its permission rows go with it.
Json delete_custom_role(const Actor& actor, const std::string& company_id,
                        const std::string& product, const std::string& code);
// Replaces the role's set. `permissions` is a list whose items are
// [feature, action, ...] lists or {"feature", "action"} maps; repeats kept
// once in first-seen order. Answers {ok, product, role, permissions: [{feature,
// action}]}; audit "role_perm.set" with added, removed (sorted
// "feature:action" texts) and count.
Json set_role_permissions(const Actor& actor, const std::string& company_id,
                          const std::string& product, const std::string& role,
                          const Json& permissions);

// [{code, display_name, created_at (ISO or null)}]; no audit, no cache.
Json list_custom_roles(const std::string& company_id, const std::string& product);
// The role's explicit rows as [{feature, action}].
Json list_role_permissions(const std::string& company_id, const std::string& product,
                           const std::string& role);

}  // namespace korvana::auth
