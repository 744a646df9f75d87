// The active-lock rule of a site account (`boss_accounts` lock columns),
// shared by the account lock routes and the action queue's claim gate.
//
// A lock is active when a holder device and a lock time are both set and at
// most the time to live has passed since the lock time, the boundary
// included; the time to live is `lock_ttl_seconds`, or 60 when that is 0,
// null or not a number. A lapsed lock keeps its holder columns until the
// next claim, force-claim or release.
//
//   if (repo::is_lock_active(row, core::now_utc()) && holder != me) refuse();
#pragma once
#include <cstdint>
#include <optional>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"

namespace korvana::domains::hr::repo {

inline constexpr int64_t kDefaultLockTtlSeconds = 60;

// `lock_ttl_seconds` as the rule reads it: the value when a positive
// integer, else 60.
int64_t effective_lock_ttl(const Json& lock_ttl_seconds);

// The rule over plain values.
bool is_lock_active(std::optional<int64_t> holder_device_id,
                    std::optional<core::Timestamp> locked_at, const Json& lock_ttl_seconds,
                    core::Timestamp now);
// The rule over a row holding `locked_by_device_id`, `locked_at` (stored or
// ISO text) and `lock_ttl_seconds`; missing keys count as unset.
bool is_lock_active(const Json& row, core::Timestamp now);

}  // namespace korvana::domains::hr::repo
