/*
 * Runs one set of tests on both the in-memory and the SQLite store through their common interface,
 * so expiry, rewriting, tenants and eviction must work alike in both. A manual clock makes
 * lifetimes exact. Separate tests cover closing, persistence and the choice of the default store
 * from the environment.
 */
#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/memory/store.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::memory {
namespace {

namespace fs = std::filesystem;

// Both implementations behind the one interface, on a clock the test moves.
class MemoryStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Nothing here creates "nested", so the SQLite store has to make the parent directory itself.
    if (GetParam() == "sqlite")
      store_ = std::make_unique<SqliteMemoryStore>(dir_ / "nested" / "tool_memory.db");
    else
      store_ = std::make_unique<InMemoryStore>();
  }
  void advance(double seconds) {
    // Goes through microseconds so that fractions survive: 0.5 becomes 500000.
    clock_.advance(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
  }

  core::ManualClock clock_{core::make_timestamp(2026, 12, 14, 12)};
  core::ClockOverride override_{[this] { return clock_.now(); }};
  testing::TempDir dir_;
  // Declared last and so destroyed first, while the directory with its database and the clock
  // still exist.
  std::unique_ptr<MemoryStore> store_;
};

TEST_P(MemoryStoreContract, EntryLivesForItsTimeToLiveThenGoesOnRead) {
  store_->put("k", "v", {.ttl_seconds = 60});
  advance(60);
  EXPECT_EQ(store_->get("k"), std::optional<std::string>("v"));  // at the boundary: alive
  advance(1);
  EXPECT_EQ(store_->count(), 1);  // expired, not yet removed
  // The read itself removes the expired entry; the count drops to 0 without a call to
  // evict_expired().
  EXPECT_EQ(store_->get_entry("k"), std::nullopt);
  EXPECT_EQ(store_->count(), 0);
}

TEST_P(MemoryStoreContract, RewriteReplacesContentAndRestartsLifetime) {
  store_->put("k", "first", {.ttl_seconds = 60});
  advance(50);
  store_->put("k", "second", {.ttl_seconds = 60, .metadata = {{"who", "二号"}}});
  // Now 100 s after the first write but 50 s after the second. Had the rewrite kept the old start,
  // the entry would have expired at 60 s.
  advance(50);
  const auto entry = store_->get_entry("k");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "second");
  EXPECT_DOUBLE_EQ(entry->age_seconds(), 50.0);
  EXPECT_EQ(entry->metadata, Json({{"who", "二号"}}));
  EXPECT_EQ(store_->count(), 1);
}

TEST_P(MemoryStoreContract, TenantsAreIndependent) {
  store_->put("k", "a", {.tenant_id = "t1"});
  store_->put("k", "b", {.tenant_id = "t2"});
  store_->put("other", "c", {.tenant_id = "t2"});
  EXPECT_EQ(store_->count("t1"), 1);
  EXPECT_EQ(store_->count("t2"), 2);
  EXPECT_TRUE(store_->remove("k", "t1"));
  EXPECT_FALSE(store_->remove("k", "t1"));
  EXPECT_EQ(store_->get("k", "t2"), std::optional<std::string>("b"));
  EXPECT_EQ(store_->get("k"), std::nullopt);  // "default" holds nothing
  // Without a tenant, count() covers all tenants, whereas get() above looks in "default" alone.
  EXPECT_EQ(store_->count(), 2);
}

TEST_P(MemoryStoreContract, EvictionRemovesOnlyExpiredEntriesOfEveryTenant) {
  EXPECT_EQ(store_->evict_expired(), 0);
  store_->put("short", "x", {.tenant_id = "t1", .ttl_seconds = 10});
  store_->put("short", "x", {.tenant_id = "t2", .ttl_seconds = 10});
  store_->put("long", "y", {.tenant_id = "t1"});
  // One second past the 10 s lifetime. Both "short" entries share a key but not a tenant, so the
  // result of 2 shows that eviction crosses tenants.
  advance(11);
  EXPECT_EQ(store_->evict_expired(), 2);
  EXPECT_EQ(store_->count(), 1);
  EXPECT_EQ(store_->get("long", "t1"), std::optional<std::string>("y"));
}

INSTANTIATE_TEST_SUITE_P(Stores, MemoryStoreContract, ::testing::Values("memory", "sqlite"));

TEST(InMemoryStore, CloseEmptiesIt) {
  InMemoryStore store;
  store.put("k", "v");
  store.close();
  EXPECT_EQ(store.count(), 0);
}

TEST(SqliteMemoryStore, EntriesOutliveTheConnectionAndClosedStoreRefuses) {
  testing::TempDir dir;
  const fs::path path = dir / "m.db";
  {
    SqliteMemoryStore store(path);
    store.put("call_1", "完整输出", {.tenant_id = "t1", .metadata = {{"n", 1}}});
    store.close();
    // A closed store throws, so a caller can't mistake it for a store without the entry.
    EXPECT_THROW(store.get("call_1", "t1"), std::exception);
  }
  SqliteMemoryStore reopened(path);
  const auto entry = reopened.get_entry("call_1", "t1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content, "完整输出");
  EXPECT_EQ(entry->metadata, Json({{"n", 1}}));
  // No lifetime was given to put(), so the default was stored and read back.
  EXPECT_EQ(entry->ttl_seconds, MEMORY_DEFAULT_TTL_SECONDS);
}

TEST(SharedMemoryStore, ChoiceAndPathFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> inmemory;
    bool expect_inmemory;
  };
  // The accepted spellings are exact: "True" counts but "TRUE" does not.
  const std::vector<Case> cases = {{"1", true},     {"true", true}, {"True", true},
                                   {"TRUE", false}, {"yes", false}, {std::nullopt, false}};
  testing::IsolatedConfig isolated;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inmemory.value_or("<unset>"));
    if (c.inmemory)
      isolated.env().set("AI_KORVANA_MEMORY_INMEMORY", *c.inmemory);
    else
      isolated.env().unset("AI_KORVANA_MEMORY_INMEMORY");
    // The shared store is kept once made, so a changed variable has no effect until it is dropped.
    reset_default_memory_store_for_tests();
    auto store = get_default_memory_store();
    EXPECT_EQ(get_default_memory_store(), store);  // one per process
    auto* sqlite = dynamic_cast<SqliteMemoryStore*>(store.get());
    // A failed cast is taken to mean the in-memory store.
    EXPECT_EQ(sqlite == nullptr, c.expect_inmemory);
    if (sqlite) {
      EXPECT_EQ(sqlite->db_path(), isolated.home() / ".ai-korvana" / "tool_memory.db");
    }
  }
  isolated.env().unset("AI_KORVANA_MEMORY_INMEMORY");
  isolated.env().set("AI_KORVANA_MEMORY_DB", "~/elsewhere/mem.db");
  // The leading "~" stands for the isolated home.
  EXPECT_EQ(default_memory_db_path(), isolated.home() / "elsewhere" / "mem.db");
  // Keeps later tests from getting a store that was chosen under this test's environment.
  reset_default_memory_store_for_tests();
}

}  // namespace
}  // namespace korvana::memory
