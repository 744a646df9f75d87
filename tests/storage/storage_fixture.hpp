// A fresh main database per test, in an isolated user data root.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "src/config/config.hpp"
#include "src/storage/db.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::testing {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_ = std::make_unique<IsolatedConfig>(std::map<std::string, std::string>{});
    iso_->env().unset("DB_PATH");
    config::reload_for_tests();
  }
  void TearDown() override {
    storage::reset_connections_for_tests();
    iso_.reset();
    config::reload_for_tests();
  }
  storage::Db& db() { return storage::db(); }
  EnvGuard& env() { return iso_->env(); }
  std::unique_ptr<IsolatedConfig> iso_;
};

}  // namespace korvana::testing
