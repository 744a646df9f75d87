/*
 * Keeps text entries by tenant and key, each with a creation time and a time to live, either in a
 * map in memory or in a SQLite table. Both stores guard their state with one mutex and drop an
 * expired entry when it is read; evict_expired() sweeps out those that nobody reads. A
 * process-wide store is created on first request, with the kind chosen from the environment.
 * Closing differs: the map store is merely emptied, while the SQLite store refuses further work.
 */
#include "src/memory/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <mutex>

#include "src/config/config.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/log.hpp"

namespace fs = std::filesystem;

namespace korvana::memory {
namespace {

auto memory_log() { return core::logger("src.memory.store"); }

}  // namespace

// Built on the store's own get_entry(), so an expired entry counts as absent here too. The content
// is moved out of the local copy.
std::optional<std::string> MemoryStore::get(const std::string& key, const std::string& tenant_id) {
  auto entry = get_entry(key, tenant_id);
  if (!entry) return std::nullopt;
  return std::move(entry->content);
}

// ---- in-process map ----

struct InMemoryStore::Impl {
  std::recursive_mutex mu;
  std::map<std::pair<std::string, std::string>, MemoryEntry> entries;  // (tenant, key)
};

InMemoryStore::InMemoryStore() : impl_(std::make_unique<Impl>()) {}
InMemoryStore::~InMemoryStore() = default;

void InMemoryStore::put(const std::string& key, const std::string& content,
                        const PutOptions& options) {
  std::lock_guard lock(impl_->mu);
  // Replaces the whole entry under an existing key, so its creation time and time to live start
  // afresh. The fields are filled by position and must follow MemoryEntry's order. Metadata that
  // is not an object is stored as {}.
  impl_->entries[{options.tenant_id, key}] =
      MemoryEntry{key,
                  content,
                  options.tenant_id,
                  core::epoch_seconds(),
                  options.ttl_seconds,
                  options.metadata.is_object() ? options.metadata : Json::object()};
}

std::optional<MemoryEntry> InMemoryStore::get_entry(const std::string& key,
                                                    const std::string& tenant_id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->entries.find({tenant_id, key});
  if (it == impl_->entries.end()) return std::nullopt;
  if (it->second.is_expired()) {
    impl_->entries.erase(it);
    return std::nullopt;
  }
  return it->second;
}

bool InMemoryStore::remove(const std::string& key, const std::string& tenant_id) {
  std::lock_guard lock(impl_->mu);
  return impl_->entries.erase({tenant_id, key}) > 0;
}

int64_t InMemoryStore::evict_expired() {
  std::lock_guard lock(impl_->mu);
  return static_cast<int64_t>(
      std::erase_if(impl_->entries, [](const auto& kv) { return kv.second.is_expired(); }));
}

// Counts what is stored, so entries that have expired but were neither read nor evicted are still
// included.
int64_t InMemoryStore::count(const std::optional<std::string>& tenant_id) {
  std::lock_guard lock(impl_->mu);
  if (!tenant_id) return static_cast<int64_t>(impl_->entries.size());
  int64_t n = 0;
  for (const auto& [k, v] : impl_->entries) n += k.first == *tenant_id;
  return n;
}

void InMemoryStore::close() {
  std::lock_guard lock(impl_->mu);
  impl_->entries.clear();
}

// ---- SQLite file ----

struct SqliteMemoryStore::Impl {
  // Has to be recursive: get_entry() calls remove() while holding it, and a plain mutex would
  // deadlock there.
  std::recursive_mutex mu;
  fs::path path;
  std::unique_ptr<SQLite::Database> db;

  // Every statement gets its database through here, so use after close() ends in an exception and
  // not a null dereference. Call it with `mu` held.
  SQLite::Database& conn() {
    if (!db) throw std::runtime_error("memory store is closed");
    return *db;
  }
};

SqliteMemoryStore::SqliteMemoryStore(const std::optional<fs::path>& db_path)
    : impl_(std::make_unique<Impl>()) {
  // Made absolute at once, so a later change of working directory does not alter what db_path()
  // names.
  impl_->path = db_path ? fs::absolute(*db_path) : default_memory_db_path();
  if (impl_->path.has_parent_path()) fs::create_directories(impl_->path.parent_path());
  // The last argument is the busy timeout in milliseconds: a statement waits up to 30 seconds for
  // another connection's lock before it fails.
  impl_->db = std::make_unique<SQLite::Database>(
      impl_->path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
      30000);
  auto& db = *impl_->db;
  // With write-ahead logging, readers and a writer do not block each other. Together with NORMAL,
  // a power cut may lose the latest commits but does not corrupt the file.
  db.exec("PRAGMA journal_mode=WAL");
  db.exec("PRAGMA synchronous=NORMAL");
  // The (tenant_id, key) primary key is what makes the INSERT OR REPLACE in put() overwrite an
  // entry; without it, repeated puts would pile up rows.
  db.exec(
      "CREATE TABLE IF NOT EXISTS tool_memory ("
      "tenant_id TEXT NOT NULL, key TEXT NOT NULL, content TEXT NOT NULL, "
      "created_at REAL NOT NULL, ttl_seconds INTEGER NOT NULL, metadata TEXT, "
      "PRIMARY KEY (tenant_id, key))");
  db.exec(
      "CREATE INDEX IF NOT EXISTS idx_tool_memory_expires ON tool_memory (created_at, "
      "ttl_seconds)");
}

SqliteMemoryStore::~SqliteMemoryStore() = default;

const fs::path& SqliteMemoryStore::db_path() const { return impl_->path; }

void SqliteMemoryStore::put(const std::string& key, const std::string& content,
                            const PutOptions& options) {
  std::lock_guard lock(impl_->mu);
  SQLite::Statement st(impl_->conn(),
                       "INSERT OR REPLACE INTO tool_memory "
                       "(tenant_id, key, content, created_at, ttl_seconds, metadata) "
                       "VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, options.tenant_id);
  st.bind(2, key);
  st.bind(3, content);
  st.bind(4, core::epoch_seconds());
  st.bind(5, static_cast<int64_t>(options.ttl_seconds));
  st.bind(6, dump_stored(options.metadata.is_object() ? options.metadata : Json::object()));
  st.exec();
}

std::optional<MemoryEntry> SqliteMemoryStore::get_entry(const std::string& key,
                                                        const std::string& tenant_id) {
  std::lock_guard lock(impl_->mu);
  SQLite::Statement st(impl_->conn(),
                       "SELECT content, created_at, ttl_seconds, metadata FROM tool_memory "
                       "WHERE tenant_id = ? AND key = ?");
  st.bind(1, tenant_id);
  st.bind(2, key);
  if (!st.executeStep()) return std::nullopt;
  MemoryEntry entry{key,
                    st.getColumn(0).getString(),
                    tenant_id,
                    st.getColumn(1).getDouble(),
                    st.getColumn(2).getInt64(),
                    Json::object()};
  const std::string meta = st.getColumn(3).isNull() ? "" : st.getColumn(3).getString();
  if (!meta.empty()) {
    // Metadata that does not parse, or is not an object, leaves the entry with {} and does not
    // fail the read.
    Json parsed = parse_json_or(meta, Json::object());
    if (parsed.is_object()) entry.metadata = std::move(parsed);
  }
  // Ends the read before remove() deletes the same row on this connection. The columns have been
  // copied into `entry` by now.
  st.reset();
  if (entry.is_expired()) {
    remove(key, tenant_id);
    return std::nullopt;
  }
  return entry;
}

bool SqliteMemoryStore::remove(const std::string& key, const std::string& tenant_id) {
  std::lock_guard lock(impl_->mu);
  SQLite::Statement st(impl_->conn(), "DELETE FROM tool_memory WHERE tenant_id = ? AND key = ?");
  st.bind(1, tenant_id);
  st.bind(2, key);
  return st.exec() > 0;
}

int64_t SqliteMemoryStore::evict_expired() {
  std::lock_guard lock(impl_->mu);
  // The comparison is strict: a row created at 1000 with 60 seconds to live stays at 1060 and goes
  // once the clock is past it.
  SQLite::Statement st(impl_->conn(), "DELETE FROM tool_memory WHERE created_at + ttl_seconds < ?");
  st.bind(1, core::epoch_seconds());
  return st.exec();
}

int64_t SqliteMemoryStore::count(const std::optional<std::string>& tenant_id) {
  std::lock_guard lock(impl_->mu);
  if (!tenant_id) {
    SQLite::Statement st(impl_->conn(), "SELECT COUNT(*) FROM tool_memory");
    // COUNT(*) yields exactly one row, even for an empty table, so the step's result needs no
    // check.
    st.executeStep();
    return st.getColumn(0).getInt64();
  }
  SQLite::Statement st(impl_->conn(), "SELECT COUNT(*) FROM tool_memory WHERE tenant_id = ?");
  st.bind(1, *tenant_id);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

void SqliteMemoryStore::close() {
  std::lock_guard lock(impl_->mu);
  // Taking the lock first lets a running call finish with its statement before the database goes.
  // A second close does nothing.
  impl_->db.reset();
}

// ---- the shared store ----

fs::path default_memory_db_path() {
  std::string configured = env::get_or("AI_KORVANA_MEMORY_DB");
  if (configured.empty()) return config::home_app_dir() / "tool_memory.db";
  // Only the leading '~' is replaced, by the parent of the application folder. If that folder is
  // /srv/u/.app, "~/data/m.db" becomes /srv/u/data/m.db.
  if (configured[0] == '~')
    configured = config::home_app_dir().parent_path().string() + configured.substr(1);
  return fs::absolute(configured).lexically_normal();
}

namespace {
std::mutex shared_store_mu;
std::shared_ptr<MemoryStore> shared_store;
}  // namespace

// The environment is read only when a store has to be created; later changes have no effect until
// a reset. Spellings other than the three tested, such as "TRUE", select SQLite. If opening the
// file throws, nothing is kept and the next call tries again.
std::shared_ptr<MemoryStore> get_default_memory_store() {
  std::lock_guard lock(shared_store_mu);
  if (shared_store) return shared_store;
  const std::string flag = env::get_or("AI_KORVANA_MEMORY_INMEMORY");
  if (flag == "1" || flag == "true" || flag == "True") {
    shared_store = std::make_shared<InMemoryStore>();
    memory_log()->info("[memory] 全局 store: InMemoryStore (env override)");
  } else {
    auto store = std::make_shared<SqliteMemoryStore>();
    memory_log()->info("[memory] 全局 store: SqliteMemoryStore at {}", store->db_path().string());
    shared_store = std::move(store);
  }
  return shared_store;
}

void reset_default_memory_store_for_tests() {
  std::lock_guard lock(shared_store_mu);
  // Closed before it is released, because callers may still hold the pointer: a SQLite store they
  // kept then throws on use, and the next request creates a new store.
  if (shared_store) shared_store->close();
  shared_store.reset();
}

}  // namespace korvana::memory
