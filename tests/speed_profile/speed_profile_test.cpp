/*
 * Stores speed profile names in the tenant config, applies them and checks what follows in the
 * environment, the sourcing job's trigger, the runtime state and the reports. Most tests call
 * names() and then apply(), since a stored name has no effect on the job or the environment until
 * it is applied. The fixture clears the module's process-wide state before and after each test,
 * because the baseline is remembered from the first application on. Reports run inline through a
 * hook, so their count is final when apply() returns.
 */
#include "src/speed_profile/speed_profile.hpp"

#include <gtest/gtest.h>

#include "src/core/env.hpp"
#include "src/link/device.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/tenant_config.hpp"
#include "tests/storage/storage_fixture.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::speed_profile {
namespace {

using namespace std::chrono_literals;
using korvana::testing::StorageTest;

// The sourcing job as the scheduler would show it, and the moves asked.
struct FakeSourcingJob {
  bool running = true;
  std::optional<SourcingTrigger> trigger = SourcingTrigger{1800s, 600s};
  bool refuse = false;
  int moves = 0;
  // The running flag is copied here, while the lambdas read the job through its pointer at call
  // time. A change to running therefore needs a new port, which apply() builds on each call.
  SchedulerPort port() {
    SchedulerPort p;
    p.scheduler_running = running;
    p.sourcing_trigger = [this] { return trigger; };
    p.reschedule = [this](SourcingTrigger t) {
      // Thrown before the counter and trigger are touched, so a refused move leaves both as they
      // were.
      if (refuse) throw std::runtime_error("engine gone");
      ++moves;
      trigger = t;
    };
    return p;
  }
};

class SpeedProfileTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    storage::init_db();
    reset_for_tests();
    set_report_hooks({[this] {
                        ++reports_;
                        return report_answer_;
                      },
                      [](std::function<void()> fn) { fn(); }});
    // A value left in the process environment would be taken for configured baseline, so each
    // profile key starts absent.
    for (auto key : PROFILE_KEYS) env().unset(std::string(key));
    env().unset("SPEED_PROFILE_LOCAL_OVERRIDE");
    env().unset("SPEED_PROFILE");
  }
  void TearDown() override {
    reset_for_tests();
    StorageTest::TearDown();
  }
  // Owner 5 is stored under "SPEED_PROFILE:5". Owners left out of the map keep the rows an earlier
  // call wrote; nothing is deleted here.
  void names(const std::string& tenant_wide, const std::map<int64_t, std::string>& owners = {}) {
    storage::set_config("SPEED_PROFILE", tenant_wide, "", "default", "cloud-pull");
    for (const auto& [id, name] : owners)
      storage::set_config("SPEED_PROFILE:" + std::to_string(id), name, "", "default", "cloud-pull");
  }
  Json apply() { return apply_speed_profile("test", job_.port()); }
  std::optional<std::string> env_of(const char* key) { return env::get(key); }

  FakeSourcingJob job_;
  int reports_ = 0;
  Json report_answer_ = {{"ok", true}, {"device_id", 7}};
};

TEST_F(SpeedProfileTest, AggressiveWritesItsValuesAndStandardRestoresTheBaseline) {
  env().set("DAILY_SEND_MESSAGE_LIMIT", "50");  // configured before the first application
  names("aggressive");
  Json r = apply();
  EXPECT_EQ(r, (Json{{"ok", true}, {"state", "applied"}, {"profile", "aggressive"},
                     {"changed", true}}));
  for (const auto& [key, value] : profiles().at("aggressive")) EXPECT_EQ(env_of(key.c_str()), value);
  EXPECT_EQ(job_.trigger, (SourcingTrigger{600s, 300s}));
  EXPECT_EQ(runtime_state()["profile"], "aggressive");
  // Nineteen characters fit a date and time to the second, such as 2026-12-14 10:00:00, with no
  // fraction or zone.
  EXPECT_EQ(runtime_state()["applied_at"].get<std::string>().size(), 19u);

  names("standard");
  r = apply();
  EXPECT_EQ(r["changed"], true);
  EXPECT_EQ(env_of("DAILY_SEND_MESSAGE_LIMIT"), "50");
  EXPECT_EQ(env_of("ACTIVE_SOURCING_INTERVAL"), std::nullopt);  // absent at start: removed again
  EXPECT_EQ(job_.trigger, (SourcingTrigger{1800s, 600s}));
  EXPECT_EQ(reports_, 2);

  // The same names again: nothing changes, nothing is reported.
  r = apply();
  EXPECT_EQ(r["changed"], false);
  EXPECT_EQ(reports_, 2);
  // The moves are 1800s to 600s and back to 1800s. The third application finds the trigger already
  // right and asks for none.
  EXPECT_EQ(job_.moves, 2);
}

TEST_F(SpeedProfileTest, OwnersRunTheirOwnProfileAndTheJobFollowsTheFastest) {
  struct Case {
    std::string tenant;
    std::map<int64_t, std::string> owners;
    SourcingTrigger trigger;
  };
  // The shortest interval among the tenant and its owners wins: 600s against 1800s gives 600s,
  // whichever side asks for it.
  std::vector<Case> cases = {
      {"aggressive", {{5, "standard"}}, {600s, 300s}},
      {"standard", {{5, "aggressive"}}, {600s, 300s}},
      {"standard", {{5, "turbo"}}, {1800s, 600s}},  // unknown owner name: owner standard
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tenant);
    storage::delete_config("SPEED_PROFILE:5", "default");
    names(tc.tenant, tc.owners);
    apply();
    EXPECT_EQ(job_.trigger, tc.trigger);
    // The names come back as stored, "turbo" included; only the lookup of values falls back to
    // standard.
    EXPECT_EQ(owner_profiles(), tc.owners);
  }
  // Owner 5 on "turbo" (unknown) runs the owner standard values.
  EXPECT_EQ(owner_value(int64_t{5}, "ACTIVE_SOURCING_INTERVAL"), "1800");
  EXPECT_EQ(owner_value(int64_t{5}, "ACTIVE_SOURCING_SEND_SPACING"), "6,20");
  EXPECT_EQ(owner_value(int64_t{5}, "DAILY_SEND_MESSAGE_LIMIT"), std::nullopt);
  EXPECT_EQ(owner_value(int64_t{6}, "ACTIVE_SOURCING_INTERVAL"), std::nullopt);  // no profile
  EXPECT_EQ(owner_value(std::optional<int64_t>(), "ACTIVE_SOURCING_INTERVAL"), std::nullopt);
  EXPECT_EQ(owner_value("5", "BOSS_SCOPE_MAX_PER_ROUND"), "20");
  // The whole text must be a number, so a leading 5 is not enough to find owner 5.
  EXPECT_EQ(owner_value("5x", "BOSS_SCOPE_MAX_PER_ROUND"), std::nullopt);
  names("standard", {{5, "aggressive"}});
  apply();
  EXPECT_EQ(owner_value(int64_t{5}, "ACTIVE_SOURCING_PER_OWNER_BUDGET"), "8");
  // A stored key whose suffix is not a number is no owner.
  storage::set_config("SPEED_PROFILE:abc", "aggressive", "", "default");
  apply();
  EXPECT_EQ(owner_profiles(), (std::map<int64_t, std::string>{{5, "aggressive"}}));
}

TEST_F(SpeedProfileTest, StatesForUnknownNamesMissingJobAndFailedMove) {
  names("warp-9");
  Json r = apply();
  EXPECT_EQ(r["state"], "unknown_fallback");
  EXPECT_EQ(r["profile"], "standard");
  EXPECT_EQ(runtime_state()["profile"], "warp-9");  // the raw name goes to the server
  // Falling back to standard writes no value of its own, so a key absent from the baseline stays
  // absent.
  EXPECT_EQ(env_of("ACTIVE_SOURCING_INTERVAL"), std::nullopt);

  names("aggressive");
  job_.trigger.reset();  // human mode off: no sourcing job
  EXPECT_EQ(apply()["state"], "applied_no_sourcing");
  job_.running = false;
  EXPECT_EQ(apply()["state"], "applied_no_sourcing");

  job_.running = true;
  job_.trigger = SourcingTrigger{1800s, 600s};
  job_.refuse = true;
  EXPECT_EQ(apply()["state"], "partial");
  EXPECT_EQ(job_.trigger, (SourcingTrigger{1800s, 600s}));  // the old pace stays
  job_.refuse = false;
  // The name is the same as before, yet the move that failed is tried again, which turns partial
  // into applied.
  EXPECT_EQ(apply()["state"], "applied");

  env().set("ACTIVE_SOURCING_INTERVAL", "often");
  // Without this reset the baseline taken earlier, where the interval was absent, would still be
  // in use and "often" would not be seen.
  reset_for_tests();
  set_report_hooks({[] { return Json{{"skipped", true}}; }, [](std::function<void()> fn) { fn(); }});
  names("standard");
  EXPECT_EQ(apply()["state"], "partial");  // a baseline that is not a whole number
}

TEST_F(SpeedProfileTest, LocalOverrideLeavesTheEnvironmentAndOwnersAlone) {
  // The flag counts despite the surrounding spaces and the capital letter.
  env().set("SPEED_PROFILE_LOCAL_OVERRIDE", " Yes ");
  env().set("BOSS_SCOPE_MAX_PER_ROUND", "3");
  names("aggressive", {{5, "aggressive"}});
  Json r = apply();
  EXPECT_EQ(r, (Json{{"ok", true}, {"state", "local_override"}}));
  EXPECT_EQ(env_of("BOSS_SCOPE_MAX_PER_ROUND"), "3");
  EXPECT_EQ(env_of("DAILY_SEND_MESSAGE_LIMIT"), std::nullopt);
  EXPECT_EQ(runtime_state()["profile"], "(local)");
  EXPECT_EQ(job_.moves, 0);
  // Under the override even an owner with a stored profile gets no value.
  EXPECT_EQ(owner_value(int64_t{5}, "ACTIVE_SOURCING_INTERVAL"), std::nullopt);
  // Entering the local state is reported once; the second application changes nothing and adds no
  // report.
  EXPECT_EQ(reports_, 1);
  apply();
  EXPECT_EQ(reports_, 1);
}

TEST_F(SpeedProfileTest, AFailedReportIsRepeatedAtTheNextApplication) {
  names("aggressive");
  report_answer_ = {{"ok", false}, {"status", 502}};
  apply();
  EXPECT_EQ(reports_, 1);
  report_answer_ = {{"ok", true}, {"device_id", 3}};
  EXPECT_EQ(apply()["changed"], false);
  EXPECT_EQ(reports_, 2);  // nothing changed, but the last report failed
  apply();
  EXPECT_EQ(reports_, 2);
  // A report that throws counts as failed.
  set_report_hooks({[this]() -> Json {
                      ++reports_;
                      throw std::runtime_error("boom");
                    },
                    [](std::function<void()> fn) { fn(); }});
  names("standard");
  apply();
  apply();
  // Two reports came before. The change to standard makes the third, which throws, and so the
  // unchanged application after it makes the fourth.
  EXPECT_EQ(reports_, 4);
}

TEST_F(SpeedProfileTest, SourcingIsDueAfterTheOwnersInterval) {
  const core::Timestamp t0 = core::make_timestamp(2026, 12, 14, 10, 0);
  // The second value is the interval in seconds that was used for the decision.
  EXPECT_EQ(owner_sourcing_due(5, t0), (std::pair<bool, long long>{true, 1800}));  // never worked
  note_owner_sourced(5, t0);
  EXPECT_FALSE(owner_sourcing_due(5, t0 + 1799s).first);
  // The bound is inclusive: 1799s after the last round is too early, 1800s is due.
  EXPECT_TRUE(owner_sourcing_due(5, t0 + 1800s).first);
  names("standard", {{5, "aggressive"}});
  apply();
  // The round noted at t0 still counts, but is now measured against the aggressive interval of
  // 600s.
  EXPECT_EQ(owner_sourcing_due(5, t0 + 600s), (std::pair<bool, long long>{true, 600}));
  note_owner_sourced(6, t0);
  env().set("ACTIVE_SOURCING_INTERVAL", "soon");
  // Owner 6 has no profile, so the process setting applies; "soon" is not a number and gives way
  // to 1800s.
  EXPECT_EQ(owner_sourcing_due(6, t0 + 1799s), (std::pair<bool, long long>{false, 1800}));
}

TEST_F(SpeedProfileTest, TheReportCarriesTheAppliedStateInTheDeviceRegistration) {
  korvana::testing::FakeHttpServer server;
  server.on("POST", "/api/sync/device-register",
            korvana::testing::FakeAnswer::json({{"ok", true}, {"device_id", 9}}));
  env().set("SYNC_SERVER_URL", server.base_url());
  env().set("AGENT_TOKEN", "agt_test");
  // Device data cached by an earlier test must not stand in for this server's answer; the reset at
  // the end keeps this answer from later tests.
  link::reset_device_caches_for_tests();
  set_report_hooks({[] { return link::register_with_server(); },
                    [](std::function<void()> fn) { fn(); }});
  names("aggressive", {{12, "standard"}});
  apply();
  ASSERT_EQ(server.count("POST", "/api/sync/device-register"), 1u);
  Json sent = server.requests("POST", "/api/sync/device-register").at(0).json();
  // The time of application comes from the clock, so the expected value is read back from the
  // state.
  Json state = runtime_state();
  EXPECT_EQ(sent["speed_profile"], (Json{{"name", "aggressive"},
                                         {"state", "applied"},
                                         {"applied_at", state["applied_at"]},
                                         {"owners", {{"12", "standard"}}}}));
  link::reset_device_caches_for_tests();
}

TEST(SpeedProfileResolve, NamesResolveToKnownProfilesOrStandard) {
  EXPECT_EQ(resolve_profile(std::nullopt).name, "standard");
  // An empty name means standard by default and is not flagged as unknown, unlike a name that
  // matches no profile.
  EXPECT_FALSE(resolve_profile("").unknown);
  auto aggressive = resolve_profile(" aggressive ");
  EXPECT_EQ(aggressive.name, "aggressive");
  EXPECT_EQ(aggressive.values.size(), 7u);
  auto unknown = resolve_profile("ludicrous");
  EXPECT_EQ(unknown.name, "standard");
  EXPECT_TRUE(unknown.unknown);
  EXPECT_TRUE(unknown.values.empty());
}

}  // namespace
}  // namespace korvana::speed_profile
