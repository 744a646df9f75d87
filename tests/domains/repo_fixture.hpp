// The HR repository over a fresh database with every table created, a
// movable clock and helpers to seed rows directly through the table layer.
#pragma once
#include <optional>
#include <string>

#include "src/core/clock.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"

namespace korvana::testing {

class RepoTest : public HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    clock_.emplace([this] { return now_; });
  }
  void TearDown() override {
    clock_.reset();
    HrDbTest::TearDown();
  }
  // Sets the clock to a UTC time.
  void at_utc(core::Timestamp t) { now_ = t; }
  // Sets the clock to a China wall-clock time.
  void at_cn(int y, int mo, int d, int h, int mi) {
    now_ = core::to_utc_from_cn(core::make_timestamp(y, mo, d, h, mi));
  }
  core::Timestamp now() const { return now_; }
  int64_t seed(const storage::Table& t, const Json& row) { return storage::insert(t, row); }
  EnvGuard& env() { return iso_->env(); }

  core::Timestamp now_ = core::make_timestamp(2026, 12, 14, 4, 0);  // 12:00 in China

 private:
  std::optional<core::ClockOverride> clock_;
};

}  // namespace korvana::testing
