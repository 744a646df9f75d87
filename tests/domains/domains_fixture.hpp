// A fresh main database per test, in an isolated user data root, with the
// HR tables registered; and a capture of log lines.
#pragma once
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "src/auth/authz.hpp"
#include "src/config/config.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/storage/db.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::testing {

class HrDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_ = std::make_unique<IsolatedConfig>();
    domains::hr::register_hr_tables();
    // Each test has a database of its own; permissions read from another
    // test's database must not answer for it.
    auth::clear_authz_cache();
  }
  void TearDown() override {
    auth::clear_authz_cache();
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  std::unique_ptr<IsolatedConfig> iso_;
};

using LogLines = LogCapture;

}  // namespace korvana::testing
