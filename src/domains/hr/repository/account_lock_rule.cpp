/*
 * Decides whether a stored account lock still holds at a given moment. The row overload pulls the
 * lock columns out of a JSON row, leaving a missing or wrongly typed one unset, and hands them to
 * the value overload, which weighs the lock's age.
 */
#include "src/domains/hr/repository/account_lock_rule.hpp"

#include <chrono>
#include <string>

namespace korvana::domains::hr::repo {

int64_t effective_lock_ttl(const Json& lock_ttl_seconds) {
  if (lock_ttl_seconds.is_number_integer()) {
    int64_t ttl = lock_ttl_seconds.get<int64_t>();
    if (ttl > 0) return ttl;
  }
  return kDefaultLockTtlSeconds;
}

bool is_lock_active(std::optional<int64_t> holder_device_id,
                    std::optional<core::Timestamp> locked_at, const Json& lock_ttl_seconds,
                    core::Timestamp now) {
  if (!holder_device_id || !locked_at) return false;
  // With a ttl of 60, a lock taken at 12:00:00 holds through 12:01:00 and lapses just after.
  return now - *locked_at <= std::chrono::seconds(effective_lock_ttl(lock_ttl_seconds));
}

bool is_lock_active(const Json& row, core::Timestamp now) {
  if (!row.is_object()) return false;
  std::optional<int64_t> holder;
  auto h = row.find("locked_by_device_id");
  if (h != row.end() && h->is_number_integer()) holder = h->get<int64_t>();
  std::optional<core::Timestamp> locked_at;
  auto at = row.find("locked_at");
  if (at != row.end() && at->is_string())
    locked_at = core::parse_timestamp(at->get_ref<const std::string&>());
  auto ttl = row.find("lock_ttl_seconds");
  return is_lock_active(holder, locked_at, ttl == row.end() ? Json() : *ttl, now);
}

}  // namespace korvana::domains::hr::repo
