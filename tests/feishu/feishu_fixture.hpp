// The Feishu client against the fake open platform: an isolated
// configuration pointing at the fake, a database for the sealed user
// token, and a movable clock.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "src/core/clock.hpp"
#include "src/feishu/oauth.hpp"
#include "src/feishu/open_api.hpp"
#include "src/storage/db.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_feishu.hpp"

namespace korvana::testing {

// The members are destroyed in reverse order, so the fake outlives the configuration that points
// at it, and now_ outlives the clock that reads it.
class FeishuTest : public ::testing::Test {
 protected:
  // The isolated configuration must exist before env() is used, and the variables must be set
  // before the tables are created and the caches cleared. A test can then change variables without
  // seeing values left by an earlier one.
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_ = std::make_unique<IsolatedConfig>();
    env().set("FEISHU_OPEN_BASE_URL", feishu_.base_url());
    env().set("FEISHU_APP_ID", feishu_.app_id());
    env().set("FEISHU_APP_SECRET", feishu_.app_secret());
    env().set("FEISHU_WEB_BASE_URL", "https://example.feishu.cn");
    env().unset("FEISHU_WIKI_NODE_TOKEN");
    env().unset("APP_MASTER_KEY_FILE");
    env().set("APP_MASTER_KEY", std::string(43, 'A') + "=");
    storage::reset_master_key_for_tests();
    // Called before create_all so that the table holding the sealed user token is among those
    // created.
    storage::tenant_secrets_table();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    feishu::reset_caches_for_tests();
    feishu::reset_oauth_states_for_tests();
    // Reads now_ at each call, so advance() takes effect at once.
    clock_.emplace([this] { return now_; });
  }
  // The configuration goes last: caches, key and connections are reset while it still stands.
  void TearDown() override {
    clock_.reset();
    feishu::reset_caches_for_tests();
    storage::reset_master_key_for_tests();
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  EnvGuard& env() { return iso_->env(); }
  void advance(std::chrono::seconds s) { now_ += s; }
  double epoch() const { return core::epoch_seconds(); }

  // A bitable "app1" bound as the candidate table.
  std::string bind_table(const std::vector<std::string>& fields) {
    // The node variable stays unset, so app1 is found through the app token below.
    feishu_.add_wiki_node("wik_unused", "app1");
    std::string table = feishu_.add_table("app1", "候选人", fields);
    env().set("FEISHU_BITABLE_APP_TOKEN", "app1");
    env().set("FEISHU_CANDIDATE_TABLE_ID", table);
    return table;
  }

  FakeFeishu feishu_;
  std::unique_ptr<IsolatedConfig> iso_;
  core::Timestamp now_ = core::make_timestamp(2026, 12, 14, 4, 0);

 private:
  std::optional<core::ClockOverride> clock_;
};

}  // namespace korvana::testing
