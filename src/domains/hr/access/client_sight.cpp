/*
 * Works out what a client credential may see and stores it in a ClientSight, so later checks
 * mostly need no database. for_user reads the user's row, scope, teams and held site accounts in
 * that order, since each step uses what the earlier ones found. sees_candidate then tests the
 * widened owners before the scope, and owners turns the same state into a list that sees_owner
 * searches. Changes in the database after construction do not alter an existing object's scope,
 * teams or widened owners.
 */
#include "src/domains/hr/access/client_sight.hpp"

#include <algorithm>

#include "src/auth/client_credentials.hpp"
#include "src/auth/rbac.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/response.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::access {
namespace {

// A null owner or member id becomes no value, which the loops below skip.
std::optional<int64_t> client_sight_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// The comparison is exact, so the role must already be in lower case.
bool leads_site_accounts(const std::string& role) {
  return role == "hr_leader" || role == "admin" || role == "super_admin" || role == "company_admin";
}

bool may_have_account_cookies(const std::string& role, bool read_only, int64_t user_id,
                              std::optional<int64_t> owner_user_id) {
  if (read_only) return false;
  // An account without an owner equals no user id, which leaves it to the leading roles.
  return owner_user_id == user_id || leads_site_accounts(role);
}

ClientSight ClientSight::company_wide(std::string tenant) {
  ClientSight s;
  s.tenant_ = std::move(tenant);
  s.scope_ = auth::VisibilityScope::COMPANY_WIDE;
  return s;
}

ClientSight ClientSight::for_user(std::string tenant, std::optional<int64_t> user_id,
                                  std::optional<int64_t> device_id) {
  ClientSight s;
  s.tenant_ = std::move(tenant);
  s.user_id_ = user_id;
  // Starts from refusal: an early return below leaves the object read-only with scope NONE.
  s.read_only_ = true;
  if (!user_id) return s;
  // The company is part of the lookup, so a user id from another tenant finds no row.
  auto user = storage::select_one(storage::users_table(),
                                  storage::Where().eq("id", *user_id).eq("company_id", s.tenant_),
                                  storage::SelectOptions{{"role", "status"}, "", -1, 0});
  if (!user || json_str(*user, "status") != "active") return s;
  s.role_ = core::lower(json_str(*user, "role"));
  s.read_only_ = auth::is_read_only_account(s.tenant_, *user_id, s.role_);
  const Json viewer = {{"user_id", *user_id}, {"role", s.role_}, {"company_id", s.tenant_}};
  s.scope_ = auth::resolve_scope(viewer, candidate_role_scopes());
  s.teams_ = auth::user_team_ids(user_id, s.tenant_);
  // Members are loaded only for a team scope with at least one team; otherwise the set stays
  // empty.
  if (s.scope_ == auth::VisibilityScope::TEAM_SCOPED && !s.teams_.empty()) {
    std::vector<Json> teams(s.teams_.begin(), s.teams_.end());
    for (const Json& r : storage::select(
             storage::team_memberships_table(),
             storage::Where().eq("tenant_id", s.tenant_).in("team_id", teams),
             storage::SelectOptions{{"user_id"}, "", -1, 0}))
      if (auto id = client_sight_int(r["user_id"])) s.team_members_.insert(*id);
  }
  if (device_id) {
    // The device and the user together: a machine handed to another user
    // does not pass on the accounts its former user's client held.
    storage::Where held = storage::Where()
                              .eq("tenant_id", s.tenant_)
                              .ne("status", "archived")
                              .eq("last_holder_user_id", *user_id)
                              .raw("(locked_by_device_id = ? OR last_holder_device_id = ?)",
                                   {*device_id, *device_id});
    // Only while the user may still have the account's cookies: a user
    // lowered after the claim keeps no sight through the lock.
    for (const Json& r : storage::select(boss_accounts_table(), held,
                                         storage::SelectOptions{{"owner_user_id"}, "", -1, 0})) {
      // The owner is tested row by row: user 7 with a plain role keeps only accounts owned by 7,
      // while a leader also keeps those of others.
      auto id = client_sight_int(r["owner_user_id"]);
      if (id && may_have_account_cookies(s.role_, s.read_only_, *user_id, id))
        s.widened_.insert(*id);
    }
  }
  return s;
}

void ClientSight::require_write() const {
  if (read_only_) throw http::HttpException(403, kReadOnlyCredentialText);
}

bool ClientSight::sees_candidate(std::optional<int64_t> owner_user_id,
                                 std::optional<int64_t> team_id) const {
  // Holds in every scope, so a held account's owner is seen even when the team or owner test below
  // would refuse.
  if (owner_user_id && widened_.count(*owner_user_id)) return true;
  switch (scope_) {
    case auth::VisibilityScope::CROSS_TENANT:
    case auth::VisibilityScope::COMPANY_WIDE:
      return true;
    case auth::VisibilityScope::TEAM_SCOPED:
      // A candidate without a team is refused here, whoever owns it.
      return team_id && std::find(teams_.begin(), teams_.end(), *team_id) != teams_.end();
    case auth::VisibilityScope::SELF_ONLY:
      return owner_user_id && user_id_ && *owner_user_id == *user_id_;
    case auth::VisibilityScope::NONE:
      return false;
  }
  return false;
}

// No list means no restriction by owner, so what remains to check is that the id belongs to a user
// of this tenant.
bool ClientSight::sees_owner(int64_t owner) const {
  auto in_sight = owners();
  if (in_sight) return std::find(in_sight->begin(), in_sight->end(), owner) != in_sight->end();
  return storage::select_one(storage::users_table(),
                             storage::Where().eq("id", owner).eq("company_id", tenant_),
                             storage::SelectOptions{{"id"}, "", -1, 0})
      .has_value();
}

std::optional<std::vector<int64_t>> ClientSight::owners() const {
  if (scope_ == auth::VisibilityScope::CROSS_TENANT ||
      scope_ == auth::VisibilityScope::COMPANY_WIDE)
    return std::nullopt;
  // The set drops duplicates and sorts: user 7 leading a team of 7 and 9, with 12 widened, gives
  // 7, 9, 12. An empty list means nobody, unlike the missing value above, which means everyone.
  std::set<int64_t> out = widened_;
  if (user_id_) out.insert(*user_id_);
  if (scope_ == auth::VisibilityScope::TEAM_SCOPED)
    out.insert(team_members_.begin(), team_members_.end());
  return std::vector<int64_t>(out.begin(), out.end());
}

}  // namespace korvana::domains::hr::access
