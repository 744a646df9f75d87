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
  // Object storage on the local disk, with no cloud settings left over.
  void use_local_object_storage() {
    for (const char* k :
         {"QINIU_AK", "QINIU_SK", "QINIU_BUCKET", "QINIU_DOMAIN", "LOCAL_STORAGE_ROOT"})
      env().unset(k);
    env().set("STORAGE_BACKEND", "local");
  }
  std::unique_ptr<IsolatedConfig> iso_;
};

}  // namespace korvana::testing
