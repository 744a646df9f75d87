// What a client credential (agent token) may touch. A desktop client acts
// for the user its token belongs to, so it sees the candidates that user's
// access token sees (the candidate map of visibility.hpp applied to the
// user's row and team memberships, read at each request), widened by the
// owners of the site accounts whose holder device is the caller's device
// or whose last holder it was, when the claim was made by a credential of
// the same user and that user may have the account's cookies now
// (may_have_account_cookies): a leader's client that runs another team's account keeps
// pushing that account's candidates, also after it released the lock, and
// a computer handed to another user gives that user none of them. The
// older shared sync token keeps its company-wide access.
//
// A credential whose user is read-only, disabled or deleted makes no
// write. The owner of a site account ("owner in sight") is the user
// itself, a widened owner, a member of one of its teams for a leader, or
// any user of the company for the company-wide roles.
//
//   ClientSight sight = ClientSight::for_user("coA", 7, device_id);
//   if (!sight.sees_candidate(owner, team)) refuse();
#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/auth/visibility.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::access {

// A sync write or batch item on a candidate out of the caller's sight.
inline constexpr const char* kOutOfSightText = "你没有权限操作该候选人";
// A write by a read-only credential.
inline constexpr const char* kReadOnlyCredentialText = "只读角色无权管理客户端凭证";

// "hr_leader" or a company-admin role ("admin", "super_admin",
// "company_admin"): the roles that may run any site account of the tenant.
bool leads_site_accounts(const std::string& role);

// Whether a user may have a site account's cookies now: its owner or one of
// the tenant's leaders (`role`: the user's platform role now, lower case),
// with a credential that may write. Holding or having held the account's
// lock gives a client something (renewals, cookie pushes, the phone, the
// owner's candidates) only while this holds for its user.
bool may_have_account_cookies(const std::string& role, bool read_only, int64_t user_id,
                              std::optional<int64_t> owner_user_id);

class ClientSight {
 public:
  // The shared sync token: every candidate and owner of `tenant`.
  static ClientSight company_wide(std::string tenant);
  // An agent token of `user_id` in `tenant`, seen from `device_id` (the
  // device the token is bound to, if any). A missing or inactive user sees
  // nothing and may not write. Database errors propagate.
  static ClientSight for_user(std::string tenant, std::optional<int64_t> user_id,
                              std::optional<int64_t> device_id);

  const std::string& tenant() const { return tenant_; }
  std::optional<int64_t> user_id() const { return user_id_; }
  // The user's platform role, lower case ("" for the sync token).
  const std::string& role() const { return role_; }
  bool read_only() const { return read_only_; }
  // Throws http::HttpException 403 kReadOnlyCredentialText for a
  // credential that may make no write.
  void require_write() const;

  // Whether the tenant's candidate with this owner and team is in sight.
  bool sees_candidate(std::optional<int64_t> owner_user_id, std::optional<int64_t> team_id) const;
  // Whether `owner` is an owner in sight (see above).
  bool sees_owner(int64_t owner) const;
  // The owners in sight; nothing when every user of the tenant is.
  std::optional<std::vector<int64_t>> owners() const;
  // The owners of the accounts the device holds or last held.
  const std::set<int64_t>& widened_owners() const { return widened_; }

 private:
  std::string tenant_;
  std::optional<int64_t> user_id_;
  std::string role_;
  bool read_only_ = false;
  auth::VisibilityScope scope_ = auth::VisibilityScope::NONE;
  std::vector<int64_t> teams_;          // the user's teams
  std::set<int64_t> team_members_;      // users sharing a team (leaders)
  std::set<int64_t> widened_;
};

}  // namespace korvana::domains::hr::access
