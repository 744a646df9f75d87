/*
 * Keeps the pacing tables as function-local statics and maps a stored profile name to one of them.
 * A name that is missing and a name that is not in the table both give the standard profile with
 * no values; the unknown flag tells the two apart.
 */
#include "src/speed_profile/profiles.hpp"

#include "src/core/env.hpp"
#include "src/core/text.hpp"

namespace korvana::speed_profile {

const std::map<std::string, ProfileValues, std::less<>>& profiles() {
  // The transparent comparator lets resolve_profile search with a string_view without building a
  // string.
  static const std::map<std::string, ProfileValues, std::less<>> table = {
      {"standard", {}},
      {"aggressive",
       {{"ACTIVE_SOURCING_INTERVAL", "600"},
        {"ACTIVE_SOURCING_JITTER", "300"},
        {"ACTIVE_SOURCING_PER_OWNER_BUDGET", "8"},
        {"ACTIVE_SOURCING_SEND_SPACING", "4,12"},
        {"DAILY_SEND_MESSAGE_LIMIT", "80"},
        {"DAILY_REQUEST_RESUME_LIMIT", "35"},
        {"BOSS_SCOPE_MAX_PER_ROUND", "30"}}},
  };
  return table;
}

const ProfileValues& owner_standard_values() {
  static const ProfileValues values = {{"ACTIVE_SOURCING_INTERVAL", "1800"},
                                       {"ACTIVE_SOURCING_JITTER", "600"},
                                       {"ACTIVE_SOURCING_PER_OWNER_BUDGET", "6"},
                                       {"ACTIVE_SOURCING_SEND_SPACING", "6,20"},
                                       {"BOSS_SCOPE_MAX_PER_ROUND", "20"}};
  return values;
}

ResolvedProfile resolve_profile(std::optional<std::string_view> name) {
  std::string_view wanted = name ? core::trim(*name) : std::string_view();
  if (wanted.empty()) return {std::string(DEFAULT_PROFILE), {}, false};
  // The match is case-sensitive: " aggressive " is found once trimmed, while "Aggressive" comes
  // back as standard with unknown set.
  auto it = profiles().find(wanted);
  if (it == profiles().end()) return {std::string(DEFAULT_PROFILE), {}, true};
  return {it->first, it->second, false};
}

bool local_override_enabled() {
  std::string word = core::lower(core::trim(env::get_or("SPEED_PROFILE_LOCAL_OVERRIDE")));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

}  // namespace korvana::speed_profile
