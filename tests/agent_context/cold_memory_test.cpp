/*
 * Checks that a candidate's latest summary survives in the store and comes back as a memory item.
 * persist_summary writes under a key made from the candidate, fetch_cold_memory reads it back, and
 * the tests also look into the default store directly. The fixture replaces the clock, so ages and
 * expiry are exact, and an unusable store must cost the memory but not raise an error.
 */
#include "src/agent_context/cold_memory.hpp"

#include <gtest/gtest.h>

#include "src/core/clock.hpp"
#include "src/memory/store.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::agent_context {
namespace {

// The shared store is the real SQLite file under a temporary home.
class ColdMemory : public ::testing::Test {
 protected:
  // Both variables could steer the store elsewhere, so they are unset before the reset; the next
  // use then builds a new store from the cleaned environment.
  void SetUp() override {
    isolated_.env().unset("AI_KORVANA_MEMORY_INMEMORY");
    isolated_.env().unset("AI_KORVANA_MEMORY_DB");
    memory::reset_default_memory_store_for_tests();
  }
  // Runs before the members are destroyed, so the store is let go while the temporary home is
  // still there.
  void TearDown() override { memory::reset_default_memory_store_for_tests(); }

  testing::IsolatedConfig isolated_;
  // Declared before override_, whose function reads it, so it is also destroyed after it.
  core::ManualClock clock_{core::make_timestamp(2026, 12, 14, 12)};
  core::ClockOverride override_{[this] { return clock_.now(); }};
};

// A second summary replaces the first under the same key, and an empty text or candidate id is not
// stored. Five writes therefore leave one entry for t1, while t2 keeps its own under the same key.
TEST_F(ColdMemory, OneSummaryPerCandidateAndTenant) {
  persist_summary("t1", "geek:1", "第一次");
  clock_.advance(std::chrono::seconds(30));
  persist_summary("t1", "geek:1", "第二次总结");
  persist_summary("t2", "geek:1", "别的租户");
  persist_summary("t1", "geek:2", "");
  persist_summary("t1", "", "无人");

  auto store = memory::get_default_memory_store();
  EXPECT_EQ(store->count("t1"), 1);
  const auto entry = store->get_entry("candidate_summary:geek:1:latest", "t1");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ttl_seconds, COLD_MEMORY_TTL_SECONDS);

  clock_.advance(std::chrono::seconds(10));
  const auto items = fetch_cold_memory("t1", "geek:1");
  ASSERT_EQ(items.size(), 1u);
  const MemoryItem& item = items[0];
  EXPECT_EQ(item.role, "assistant");
  EXPECT_EQ(item.content, "第二次总结");
  EXPECT_EQ(item.tier, MemoryTier::kCold);
  // Five characters at 3 per token, rounded down.
  EXPECT_EQ(item.token_estimate, 1);
  EXPECT_EQ(item.source, std::optional<std::string>("cold_memory:candidate_summary:geek:1:latest"));
  EXPECT_EQ(item.timestamp, entry->created_at);
  EXPECT_EQ(item.metadata["tenant_id"], "t1");
  EXPECT_EQ(item.metadata["data_id"], "geek:1");
  // Counted from the second write; from the first it would be 40.
  EXPECT_DOUBLE_EQ(item.metadata["age_seconds"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(item.metadata["persisted_at"].get<double>(), entry->created_at);
  EXPECT_EQ(fetch_cold_memory("t2", "geek:1")[0].content, "别的租户");
}

TEST_F(ColdMemory, EmptyAnswersAndExpiry) {
  persist_summary("t1", "geek:9", "短句");
  const auto items = fetch_cold_memory("t1", "geek:9");
  ASSERT_EQ(items.size(), 1u);
  // Rounded down with no minimum, unlike estimate_tokens, which gives at least 1 for text that is
  // not empty.
  EXPECT_EQ(items[0].token_estimate, 0);  // 2 characters
  EXPECT_TRUE(fetch_cold_memory("t1", "geek:9", 0).empty());
  EXPECT_TRUE(fetch_cold_memory("t1", "").empty());
  EXPECT_TRUE(fetch_cold_memory("t1", "geek:missing").empty());
  // One second past the lifetime. The same fetch found the entry above, so only its age can
  // explain the empty answer.
  clock_.advance(std::chrono::seconds(COLD_MEMORY_TTL_SECONDS + 1));
  EXPECT_TRUE(fetch_cold_memory("t1", "geek:9").empty());
}

TEST_F(ColdMemory, AnUnusableStoreReadsAsNoMemory) {
  // A file where the store's folder should be: the store cannot be made.
  testing::write_file(isolated_.home() / "blocked", "x");
  // Set before the store is first used in this test, since the path matters when the store is
  // built.
  isolated_.env().set("AI_KORVANA_MEMORY_DB", (isolated_.home() / "blocked" / "m.db").string());
  testing::LogCapture logs;
  EXPECT_TRUE(fetch_cold_memory("t1", "geek:1").empty());
  // Must return normally; only the log tells that nothing was saved.
  persist_summary("t1", "geek:1", "x");
  EXPECT_TRUE(logs.has("[memory/cold] 拿 store 失败 (降级返空)"));
  EXPECT_TRUE(logs.has("[memory/cold] 拿 store 失败 (skip persist)"));
}

}  // namespace
}  // namespace korvana::agent_context
