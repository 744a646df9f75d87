// Cold memory: the latest agent summary of each candidate, kept per tenant
// for 90 days in the shared memory store, so the next agent run on that
// candidate can start from it. Neither operation ever throws: a store that
// cannot be reached reads as no memory and skips the write, with a warning.
//
//   auto items = fetch_cold_memory(tenant, data_id, 3);   // at most one
//   persist_summary(tenant, data_id, "done turns=4 ...");
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "src/agent_context/records.hpp"

namespace korvana::agent_context {

inline constexpr int64_t COLD_MEMORY_TTL_SECONDS = 7776000;  // 90 days

// "candidate_summary:<data_id>:latest"
std::string candidate_summary_key(const std::string& data_id);

// The candidate's summary as one "cold" item (role "assistant", source
// "cold_memory:<key>"), cut to `limit` items; empty without a data id.
std::vector<MemoryItem> fetch_cold_memory(const std::string& tenant_id, const std::string& data_id,
                                          int limit = 5);
// Replaces the candidate's summary; an empty data id or summary writes nothing.
void persist_summary(const std::string& tenant_id, const std::string& data_id,
                     const std::string& summary_text);

}  // namespace korvana::agent_context
