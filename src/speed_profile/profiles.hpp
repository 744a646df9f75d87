// The speed profiles: named sets of pacing values over seven fixed keys.
// The server stores only a profile's name; the values live here, the same
// on server and client, so a client older than a profile recognises its
// name as unknown and runs "standard".
//
// "standard" tenant-wide means no values at all (the configured baseline);
// for one owner it means the owner standard values, even while the tenant
// runs "aggressive". The two daily limits always follow the tenant.
//
//   auto r = speed_profile::resolve_profile("aggressive");
//   r.values.at("ACTIVE_SOURCING_INTERVAL");  // "600"
#pragma once
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvana::speed_profile {

inline constexpr std::array<std::string_view, 7> PROFILE_KEYS = {
    "ACTIVE_SOURCING_INTERVAL",     "ACTIVE_SOURCING_JITTER",   "ACTIVE_SOURCING_PER_OWNER_BUDGET",
    "ACTIVE_SOURCING_SEND_SPACING", "DAILY_SEND_MESSAGE_LIMIT", "DAILY_REQUEST_RESUME_LIMIT",
    "BOSS_SCOPE_MAX_PER_ROUND"};

// The keys a single owner's profile may pace.
inline constexpr std::array<std::string_view, 5> OWNER_SCOPED_KEYS = {
    "ACTIVE_SOURCING_INTERVAL", "ACTIVE_SOURCING_JITTER", "ACTIVE_SOURCING_PER_OWNER_BUDGET",
    "ACTIVE_SOURCING_SEND_SPACING", "BOSS_SCOPE_MAX_PER_ROUND"};

inline constexpr std::string_view DEFAULT_PROFILE = "standard";

// Key → value text.
using ProfileValues = std::map<std::string, std::string, std::less<>>;

// Name → values: "standard" (no values) and "aggressive".
const std::map<std::string, ProfileValues, std::less<>>& profiles();
// The values an owner on "standard" runs with (the five owner keys).
const ProfileValues& owner_standard_values();

struct ResolvedProfile {
  std::string name;  // the effective name
  ProfileValues values;
  bool unknown = false;  // the given name is not a profile of this program
};
// Empty or no name: ("standard", {}, false); a known name: itself and its
// values; an unknown name: ("standard", {}, true). Blanks around the name
// are ignored.
ResolvedProfile resolve_profile(std::optional<std::string_view> name);

// SPEED_PROFILE_LOCAL_OVERRIDE (trimmed, lower-cased) is "1", "true", "yes"
// or "on": this machine keeps its own pacing values.
bool local_override_enabled();

}  // namespace korvana::speed_profile
