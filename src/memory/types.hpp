// One entry of the agent memory store: a tenant-scoped text under a key,
// alive for `ttl_seconds` after it was written. Times are seconds since the
// Unix epoch on the installed clock (core::epoch_seconds), so tests move
// time with core::ClockOverride.
#pragma once
#include <cstdint>
#include <string>

#include "src/core/json.hpp"

namespace korvana::memory {

inline constexpr int64_t MEMORY_DEFAULT_TTL_SECONDS = 604800;  // 7 days

struct MemoryEntry {
  std::string key;
  std::string content;
  std::string tenant_id = "default";
  double created_at = 0;
  int64_t ttl_seconds = MEMORY_DEFAULT_TTL_SECONDS;
  Json metadata = Json::object();

  double expires_at() const { return created_at + static_cast<double>(ttl_seconds); }
  // True when now is strictly later than expires_at.
  bool is_expired() const;
  double age_seconds() const;
};

}  // namespace korvana::memory
