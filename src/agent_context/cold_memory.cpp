/*
 * Reads and writes one summary per candidate through the default memory store. persist_summary
 * writes under the same key that fetch_cold_memory reads, and the read turns the stored entry into
 * a memory item. A failing store is logged and ends the call early, so the caller simply goes on
 * without this memory.
 */
#include "src/agent_context/cold_memory.hpp"

#include "src/agent_context/text_units.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/memory/store.hpp"

namespace korvana::agent_context {
namespace {

auto cold_log() { return core::logger("src.agent_context.cold_memory"); }

}  // namespace

std::string candidate_summary_key(const std::string& data_id) {
  // The tenant is not part of the key, so it has to be passed to the store beside it on both the
  // read and the write.
  return "candidate_summary:" + data_id + ":latest";
}

std::vector<MemoryItem> fetch_cold_memory(const std::string& tenant_id, const std::string& data_id,
                                          int limit) {
  // An empty id would give the key "candidate_summary::latest", one slot shared by every candidate
  // without an id.
  if (data_id.empty()) {
    cold_log()->debug("[memory/cold] data_id 为空, 返空 list");
    return {};
  }
  std::shared_ptr<memory::MemoryStore> store;
  try {
    store = memory::get_default_memory_store();
  } catch (const std::exception& e) {
    cold_log()->warn("[memory/cold] 拿 store 失败 (降级返空): {}", e.what());
    return {};
  }
  const std::string key = candidate_summary_key(data_id);
  std::optional<memory::MemoryEntry> entry;
  try {
    entry = store->get_entry(key, tenant_id);
  } catch (const std::exception& e) {
    cold_log()->warn("[memory/cold] get_entry 失败: {}", e.what());
    return {};
  }
  if (!entry || limit <= 0) return {};
  MemoryItem item;
  item.role = "assistant";
  item.content = entry->content;
  item.tier = MemoryTier::kCold;
  item.token_estimate = code_points(entry->content) / 3;
  item.timestamp = entry->created_at;
  item.source = "cold_memory:" + key;
  item.metadata =
      Json{{"tenant_id", tenant_id}, {"data_id", data_id}, {"age_seconds", entry->age_seconds()}};
  // Stored metadata is copied last and wins over equal keys. For an entry written by
  // persist_summary this adds persisted_at and sets data_id again.
  if (entry->metadata.is_object())
    for (auto it = entry->metadata.begin(); it != entry->metadata.end(); ++it)
      item.metadata[it.key()] = it.value();
  return {std::move(item)};
}

void persist_summary(const std::string& tenant_id, const std::string& data_id,
                     const std::string& summary_text) {
  // Stopping on an empty summary also keeps it from replacing one already stored.
  if (data_id.empty() || summary_text.empty()) {
    cold_log()->debug("[memory/cold] persist 跳过 (data_id 或 summary 空)");
    return;
  }
  std::shared_ptr<memory::MemoryStore> store;
  try {
    store = memory::get_default_memory_store();
  } catch (const std::exception& e) {
    cold_log()->warn("[memory/cold] 拿 store 失败 (skip persist): {}", e.what());
    return;
  }
  try {
    store->put(candidate_summary_key(data_id), summary_text,
               memory::PutOptions{.tenant_id = tenant_id,
                                  .ttl_seconds = COLD_MEMORY_TTL_SECONDS,
                                  .metadata = Json{{"data_id", data_id},
                                                   {"persisted_at", core::epoch_seconds()}}});
    cold_log()->info("[memory/cold] persisted summary tenant={} data={} len={}", tenant_id, data_id,
                     code_points(summary_text));
  } catch (const std::exception& e) {
    cold_log()->warn("[memory/cold] put 失败: {}", e.what());
  }
}

}  // namespace korvana::agent_context
