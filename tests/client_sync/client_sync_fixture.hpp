// A client database (every HR table, a clock that moves 1 ms per reading)
// linked to the program's own remote mode on loopback, with an agent token
// of company "coA" (user 1) and a fake object store for direct uploads.
#pragma once
#include <memory>
#include <optional>
#include <vector>

#include "src/client_sync/link_call.hpp"
#include "src/client_sync/push.hpp"
#include "src/link/link_state.hpp"
#include "src/core/clock.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/client_sync/remote_server.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/support/fake_qiniu.hpp"

namespace korvana::testing {

class SyncDataTest : public HrDbTest {
 protected:
  // Server settings beyond the defaults (object storage that can issue
  // direct-upload credentials to the fake store).
  virtual std::map<std::string, std::string> server_env() {
    return {{"STORAGE_BACKEND", "qiniu"}, {"QINIU_AK", "AK"},        {"QINIU_SK", "SK"},
            {"QINIU_BUCKET", "bkt"},      {"QINIU_DOMAIN", "files.example"},
            {"SYNC_TOKEN", "legacy-secret"}};
  }
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    clock_.emplace([this] { return now_ += std::chrono::milliseconds(1); });
    server_ = std::make_unique<RemoteServer>(server_env());
    token_ = server_->add_agent_token("coA", 1);
    env().set("SYNC_SERVER_URL", server_->base_url() + "/");
    env().set("AGENT_TOKEN", token_);
    env().unset("SYNC_TOKEN");
    env().set("QINIU_UP_HOST", qiniu_.up_host());
    client_sync::detail::set_link_sleep(
        [this](std::chrono::milliseconds d, const core::CancelToken&) { waits_.push_back(d); });
    // The steady clock runs with the test's wall clock, except across a
    // step back of the wall clock (step_back).
    client_sync::set_push_steady_clock_for_tests([this] {
      return steady_base_ +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(now_ - wall_base_ +
                                                                             stepped_back_);
    });
    link::reset_link_state_for_tests();
  }
  void TearDown() override {
    client_sync::set_push_steady_clock_for_tests(nullptr);
    link::reset_link_state_for_tests();
    client_sync::detail::set_link_sleep(nullptr);
    server_.reset();
    clock_.reset();
    HrDbTest::TearDown();
  }
  EnvGuard& env() { return iso_->env(); }
  void advance(std::chrono::microseconds d) { now_ += d; }
  // The wall clock goes back (as NTP sets a fast clock right); the steady
  // clock does not.
  void step_back(std::chrono::microseconds d) {
    now_ -= d;
    stepped_back_ += d;
  }
  int64_t seed(const storage::Table& t, const Json& row) { return storage::insert(t, row); }
  std::optional<Json> local(const storage::Table& t, const std::string& data_id) {
    return storage::select_one(t, storage::Where().eq("data_id", data_id));
  }

  core::Timestamp now_ = core::make_timestamp(2026, 12, 14, 4, 0);
  const core::Timestamp wall_base_ = now_;
  const std::chrono::steady_clock::time_point steady_base_ = std::chrono::steady_clock::now();
  std::chrono::microseconds stepped_back_{0};
  std::optional<core::ClockOverride> clock_;
  FakeQiniu qiniu_{"AK", "SK", "bkt"};
  std::unique_ptr<RemoteServer> server_;
  std::string token_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace korvana::testing
