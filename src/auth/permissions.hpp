// The feature and action vocabulary of each product and the built-in
// permission sets of roles.
#pragma once
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace korvana::auth {

// "read", "create", "update", "delete", "publish".
extern const std::vector<std::string> ACTIONS;

struct FeatureSpec {
  std::string code;
  std::string display_name;
  std::vector<std::string> actions;
};

using FeatureAction = std::pair<std::string, std::string>;  // feature, action
using PermissionSet = std::set<FeatureAction>;

// The product's features (empty for a product without vocabulary).
const std::vector<FeatureSpec>& product_features(const std::string& product);
bool is_valid_feature_action(const std::string& product, const std::string& feature,
                             const std::string& action);
PermissionSet all_feature_actions(const std::string& product);
// Full-access roles ("hr", "admin", "hr_leader", "super_admin",
// "company_admin") get every pair; "viewer" every feature with "read";
// any other role nothing. Role codes compare exactly.
PermissionSet default_perms(const std::string& product, const std::string& role);

}  // namespace korvana::auth
