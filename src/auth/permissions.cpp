/*
 * Answers which feature and action pairs exist for a product and which of them a role gets by
 * default. Everything is derived from one constant table, so a feature or action added there
 * reaches both the validity check and the default sets. A product that is not in the table has no
 * features, so its checks fail and its sets are empty, whatever the role.
 */
#include "src/auth/permissions.hpp"

#include <map>

namespace korvana::auth {

const std::vector<std::string> ACTIONS = {"read", "create", "update", "delete", "publish"};

namespace {

const std::map<std::string, std::vector<FeatureSpec>>& product_feature_table() {
  static const std::map<std::string, std::vector<FeatureSpec>> table = {
      {"hr",
       {
           {"assessment", "测评", {"read", "create", "update", "delete", "publish"}},
           {"candidate", "候选人", {"read", "create", "update", "delete"}},
           {"job", "职位", {"read", "create", "update", "delete"}},
           {"boss_account", "BOSS账号", {"read", "create", "update", "delete"}},
           {"interview", "面试", {"read", "create", "update", "delete"}},
       }},
  };
  return table;
}

const std::set<std::string> kFullAccessRoles = {"hr", "admin", "hr_leader", "super_admin",
                                                "company_admin"};
const std::set<std::string> kReadOnlyRoles = {"viewer"};

}  // namespace

const std::vector<FeatureSpec>& product_features(const std::string& product) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::vector<FeatureSpec> kNone;
  const auto& table = product_feature_table();
  auto it = table.find(product);
  return it == table.end() ? kNone : it->second;
}

bool is_valid_feature_action(const std::string& product, const std::string& feature,
                             const std::string& action) {
  for (const auto& f : product_features(product)) {
    // The first feature with this code decides: "publish" is valid for "assessment" but not for
    // "job", whose list lacks it.
    if (f.code == feature)
      return std::find(f.actions.begin(), f.actions.end(), action) != f.actions.end();
  }
  return false;
}

PermissionSet all_feature_actions(const std::string& product) {
  PermissionSet out;
  for (const auto& f : product_features(product))
    for (const auto& a : f.actions) out.emplace(f.code, a);
  return out;
}

PermissionSet default_perms(const std::string& product, const std::string& role) {
  // For "hr", a full-access role gets 21 pairs (5 for assessment, 4 for each of the other four
  // features) and "viewer" gets 5, one "read" per feature.
  if (kFullAccessRoles.count(role)) return all_feature_actions(product);
  PermissionSet out;
  if (kReadOnlyRoles.count(role))
    for (const auto& f : product_features(product)) out.emplace(f.code, "read");
  return out;
}

}  // namespace korvana::auth
