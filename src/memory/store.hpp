// The agent memory store: tenant-scoped text entries with a time to live,
// kept apart from the main database. Two implementations behind one
// interface: an in-process map and an SQLite file of its own
// (tool_memory.db in ~/.ai-korvana unless AI_KORVANA_MEMORY_DB names
// another path).
//
// Contract: every operation is synchronous and guarded by the store's own
// lock, so any thread may call it. Storage failures are thrown to the
// caller. Expired entries are removed lazily (a read that finds one deletes
// it and answers nothing) or by evict_expired; count includes expired
// entries not yet removed. After close the store is unusable.
//
//   auto store = get_default_memory_store();
//   store->put("call_1", full_text, {.tenant_id = tenant});
//   std::optional<std::string> text = store->get("call_1", tenant);
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/memory/types.hpp"

namespace korvana::memory {

struct PutOptions {
  std::string tenant_id = "default";
  int64_t ttl_seconds = MEMORY_DEFAULT_TTL_SECONDS;
  Json metadata = Json::object();
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  // Writes the entry, created now, replacing one of the same tenant and key.
  virtual void put(const std::string& key, const std::string& content,
                   const PutOptions& options) = 0;
  void put(const std::string& key, const std::string& content) { put(key, content, PutOptions{}); }
  // The content, or nothing when missing or expired.
  std::optional<std::string> get(const std::string& key, const std::string& tenant_id = "default");
  // The entry, or nothing when missing or expired (an expired one is deleted).
  virtual std::optional<MemoryEntry> get_entry(const std::string& key,
                                               const std::string& tenant_id = "default") = 0;
  // Whether an entry was removed.
  virtual bool remove(const std::string& key, const std::string& tenant_id = "default") = 0;
  // Removes every expired entry of every tenant; returns how many.
  virtual int64_t evict_expired() = 0;
  // Entries of one tenant, or of all tenants when nothing is given.
  virtual int64_t count(const std::optional<std::string>& tenant_id = std::nullopt) = 0;
  virtual void close() = 0;
};

class InMemoryStore : public MemoryStore {
 public:
  InMemoryStore();
  ~InMemoryStore() override;
  using MemoryStore::put;
  void put(const std::string& key, const std::string& content, const PutOptions& options) override;
  std::optional<MemoryEntry> get_entry(const std::string& key,
                                       const std::string& tenant_id = "default") override;
  bool remove(const std::string& key, const std::string& tenant_id = "default") override;
  int64_t evict_expired() override;
  int64_t count(const std::optional<std::string>& tenant_id = std::nullopt) override;
  void close() override;  // empties the map

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class SqliteMemoryStore : public MemoryStore {
 public:
  // Opens (creating the folder, file and table when missing) one
  // connection for the store's life: WAL, synchronous NORMAL. `db_path`
  // nothing: default_memory_db_path(). Throws on open failure.
  explicit SqliteMemoryStore(const std::optional<std::filesystem::path>& db_path = std::nullopt);
  ~SqliteMemoryStore() override;
  using MemoryStore::put;
  void put(const std::string& key, const std::string& content, const PutOptions& options) override;
  std::optional<MemoryEntry> get_entry(const std::string& key,
                                       const std::string& tenant_id = "default") override;
  bool remove(const std::string& key, const std::string& tenant_id = "default") override;
  int64_t evict_expired() override;
  int64_t count(const std::optional<std::string>& tenant_id = std::nullopt) override;
  void close() override;

  const std::filesystem::path& db_path() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AI_KORVANA_MEMORY_DB when set ("~" is the home folder; made absolute),
// else tool_memory.db in ~/.ai-korvana whatever the user data root.
std::filesystem::path default_memory_db_path();

// The process-wide store, made on first use: InMemoryStore when
// AI_KORVANA_MEMORY_INMEMORY is exactly "1", "true" or "True", else the
// SQLite store at the default path. A failure to make it is thrown and the
// next call tries again.
std::shared_ptr<MemoryStore> get_default_memory_store();
// Closes and forgets the process-wide store.
void reset_default_memory_store_for_tests();

}  // namespace korvana::memory
