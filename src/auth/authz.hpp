// The read side of authorization: product enablement, product roles,
// permission sets (the last two cached per process for 10 s) and `can_do`,
// the one authorization decision of the platform.
//
// The caches are guarded by a mutex held only for map work, never across a
// database read. Every write of this program that changes a user's status,
// platform role, product role or team calls clear_authz_cache(), which also
// moves user_state_generation() on, so that the request layer's own cache
// of users reads them again at once; the lifetime bounds only changes made
// outside the program.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/auth/permissions.hpp"
#include "src/core/json.hpp"

namespace korvana::auth {

inline constexpr double AUTHZ_CACHE_TTL_SECONDS = 10.0;

void clear_authz_cache();

// A counter that clear_authz_cache() increments: a cached user state read
// under another value is stale.
uint64_t user_state_generation();

// The user's role in the product, or nothing; cached (no role is cached too).
std::optional<std::string> get_user_product_role(const std::string& company_id, int64_t user_id,
                                                 const std::string& product);
// The company's row for the product exists with status "active". Not cached.
bool company_has_product(const std::string& company_id, const std::string& product);
// "super_admin", or the company has the product and the user holds a role.
bool has_product_access(const std::string& company_id, int64_t user_id, const std::string& product,
                        const std::optional<std::string>& platform_role = std::nullopt);
// Sorted product codes the user may enter. Not cached.
std::vector<std::string> list_user_products(const std::string& company_id, int64_t user_id,
                                            const std::optional<std::string>& platform_role);
// The role's explicit rows, or its defaults when it has none; cached.
PermissionSet get_role_permissions(const std::string& company_id, const std::string& product,
                                   const std::string& role);

// False without a viewer; true for role exactly "super_admin"; false
// without company or user id; then product access, the product role and
// the permission set decide.
bool can_do(const Json& viewer, const std::string& product, const std::string& feature,
            const std::string& action);

struct BackfillStats {
  int64_t companies = 0;
  int64_t company_products_created = 0;
  int64_t company_products_existing = 0;
  int64_t users = 0;
  int64_t user_roles_created = 0;
  int64_t user_roles_existing = 0;
  Json to_json() const;
};
// Gives every company its "hr" product row and every user an "hr" product
// role from the platform role; idempotent; a dry run writes nothing.
BackfillStats backfill_product_authz(bool dry_run = false);

// Test seam: the monotonic seconds the caches use (nullptr restores the
// steady clock).
void set_authz_clock_for_tests(std::function<double()> clock);

}  // namespace korvana::auth
