// A fresh main database per test, in an isolated user data root.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "src/config/config.hpp"
#include "src/storage/db.hpp"
#include "tests/support/env_guard.hpp"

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

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "src/core/log.hpp"

namespace korvana::testing {

// Captures every log line while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    core::set_log_sink_for_tests(sink_);
  }
  ~LogCapture() { core::set_log_sink_for_tests(nullptr); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }
  int count(const std::string& needle) {
    std::string all = text();
    int n = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
      ++n;
    return n;
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace korvana::testing
