#include "src/scheduler/action_poller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "src/domains/hr/tables/core_tables.hpp"
#include "src/config/config.hpp"
#include "src/link/device.hpp"
#include "src/link/link_state.hpp"
#include "src/link/rpa_pause.hpp"
#include "src/scheduler/job_bodies.hpp"
#include "src/scheduler/runner.hpp"
#include "src/scheduler/watchdog.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"
#include "tests/domains/domains_fixture.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"

namespace korvana::scheduler {
namespace {

namespace hr = domains::hr;
using korvana::testing::FakeAnswer;
using korvana::testing::FakeHttpServer;
using namespace std::chrono_literals;

Json pending_item(int id, const std::string& type, const std::string& data_id, Json payload) {
  return Json{{"id", id}, {"action_type", type}, {"data_id", data_id}, {"payload", payload}};
}

// A client database, a fake server behind SYNC_SERVER_URL and a recording
// executor; every action's result is answered 200 unless scripted.
class ActionPollerTest : public korvana::testing::HrDbTest {
 protected:
  void SetUp() override {
    HrDbTest::SetUp();
    storage::init_db();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    iso_->env().set("SYNC_SERVER_URL", server_.base_url());
    iso_->env().set("AGENT_TOKEN", "tok-1");
    iso_->env().unset("SYNC_TOKEN");
    link::resume();
    reset_run_state_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    server_.on("POST", "/api/sync/device-register",
               FakeAnswer::json({{"ok", true}, {"device_id", 5}, {"primary_user_id", 1}}));
    // Claims and reports answer 200 unless a status is scripted for the id.
    for (const char* what : {"claim", "result"})
      server_.on("POST", std::string("/api/action-queue/{id}/") + what,
                 [this, what = std::string(what)](const korvana::testing::RecordedRequest& req) {
                   std::lock_guard g(mu_);
                   const std::string id = req.path.substr(std::string("/api/action-queue/").size(),
                                                          req.path.rfind('/') - 18);
                   auto& table = what == "claim" ? claim_answers_ : result_answers_;
                   auto it = table.find(id);
                   return it == table.end() ? FakeAnswer::json({{"ok", true}}) : it->second;
                 });
    ActionPollHooks hooks;
    hooks.execute = [this](const std::string& type, const std::string& data_id, const Json& payload,
                           const core::CancelToken& cancel) {
      {
        std::lock_guard g(mu_);
        executed_.push_back(data_id);
      }
      if (behaviour_) return behaviour_(type, data_id, payload, cancel);
      return Json{{"success", true}, {"details", {{"data_id", data_id}}}};
    };
    hooks.time_limit = [this](std::string_view) { return limit_; };
    hooks.sleep = [this](std::chrono::milliseconds d, const core::CancelToken&) {
      std::lock_guard g(mu_);
      waits_.push_back(d);
    };
    hooks.poll_lost_locks = [this] { return lost_; };
    hooks.handle_lost_locks = [this](const Json& n) { handled_ = n; };
    set_action_poll_hooks(hooks);
  }
  void TearDown() override {
    reset_action_poll_hooks_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    link::resume();
    reset_run_state_for_tests();
    HrDbTest::TearDown();
  }
  void queue(Json items) { server_.on("GET", "/api/action-queue/pending", FakeAnswer::json({{"items", items}})); }
  Json report_of(int id) {
    auto r = server_.requests("POST", "/api/action-queue/" + std::to_string(id) + "/result");
    return r.empty() ? Json() : r.back().json();
  }

  FakeHttpServer server_;
  std::mutex mu_;
  std::vector<std::string> executed_;
  std::vector<std::chrono::milliseconds> waits_;
  std::chrono::milliseconds limit_ = 5s;
  Json lost_ = Json::array();
  Json handled_;
  std::map<std::string, FakeAnswer> claim_answers_, result_answers_;
  std::function<Json(const std::string&, const std::string&, const Json&, const core::CancelToken&)> behaviour_;
};

TEST_F(ActionPollerTest, MissingAddressOrCredentialSkipsWithoutAnyCall) {
  for (const char* key : {"SYNC_SERVER_URL", "AGENT_TOKEN"}) {
    korvana::testing::EnvGuard g;
    g.unset(key);
    Json r = poll_actions_once();
    EXPECT_EQ(r, (Json{{"skipped", true}, {"reason", "env not set"}})) << key;
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ActionPollerTest, EmptyQueueAnswersZeroCountsAndSendsCredentialAndLimit) {
  queue(Json::array());
  Json r = poll_actions_once();
  EXPECT_EQ(r, (Json{{"fetched", 0}, {"executed", 0}, {"errors", 0}, {"actions", Json::array()}}));
  auto req = server_.requests("GET", "/api/action-queue/pending").at(0);
  EXPECT_EQ(req.query_param("limit"), "10");
  EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
}

TEST_F(ActionPollerTest, FetchFailureIsASkipRecord) {
  server_.on("GET", "/api/action-queue/pending", FakeAnswer::status_only(502));
  Json r = poll_actions_once();
  EXPECT_EQ(r["skipped"], true);
  EXPECT_EQ(r["reason"].get<std::string>().rfind("fetch failed: ", 0), 0u);
}

TEST_F(ActionPollerTest, GroupsByOwnerRunSideBySideAndInOrderWithinAnOwner) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {{"boss_account_owner_user_id", 3}}),
                     pending_item(2, "send_greeting", "b", {{"boss_account_owner_user_id", 3}}),
                     pending_item(3, "send_greeting", "c", {{"boss_account_owner_user_id", 5}})}));
  // Owner 5's action waits until owner 3's first action has started; owner
  // 3's first waits for owner 5's: only side-by-side groups get through.
  std::atomic<bool> a_started{false}, c_started{false};
  std::map<int64_t, int> running;
  int max_running_owner3 = 0;
  std::map<std::string, bool> overlapped;
  behaviour_ = [&](const std::string&, const std::string& data_id, const Json& payload,
                   const core::CancelToken&) {
    const int64_t owner = payload["boss_account_owner_user_id"];
    {
      std::lock_guard g(mu_);
      max_running_owner3 = std::max(max_running_owner3, owner == 3 ? ++running[3] : 0);
    }
    if (data_id == "a") a_started = true;
    if (data_id == "c") c_started = true;
    auto& other = data_id == "a" ? c_started : a_started;
    if (data_id != "b") {
      korvana::testing::wait_until([&] { return other.load(); }, 60s);
      std::lock_guard g(mu_);
      overlapped[data_id] = other.load();
    }
    {
      std::lock_guard g(mu_);
      if (owner == 3) --running[3];
    }
    return Json{{"success", data_id != "b"}, {"error", data_id == "b" ? Json("nope") : Json()}};
  };
  Json r = poll_actions_once();
  EXPECT_EQ(overlapped, (std::map<std::string, bool>{{"a", true}, {"c", true}}));
  EXPECT_EQ(max_running_owner3, 1);
  EXPECT_EQ(r["fetched"], 3);
  EXPECT_EQ(r["executed"], 3);
  EXPECT_EQ(r["errors"], 0);
  // Within owner 3 the order is kept.
  std::vector<std::string> owner3;
  for (auto& d : executed_)
    if (d != "c") owner3.push_back(d);
  EXPECT_EQ(owner3, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(report_of(2), (Json{{"success", false}, {"error", "nope"}, {"details", Json::object()}}));
  EXPECT_EQ(report_of(1)["success"], true);
  EXPECT_EQ(r["actions"].size(), 3u);
}

TEST_F(ActionPollerTest, ClaimRefusalsSkipAndOtherClaimFailuresCount) {
  queue(Json::array({pending_item(1, "send_greeting", "a", {}), pending_item(2, "send_greeting", "b", {}),
                     pending_item(3, "send_greeting", "c", {}), pending_item(4, "send_greeting", "d", {})}));
  claim_answers_["1"] = FakeAnswer::status_only(409);
  claim_answers_["2"] = FakeAnswer::json({{"detail", {{"code", "not_lock_holder"}}}}, 403);
  claim_answers_["3"] = FakeAnswer::status_only(500);
  Json r = poll_actions_once();
  EXPECT_EQ(executed_, (std::vector<std::string>{"d"}));
  EXPECT_EQ(r["executed"], 1);
  EXPECT_EQ(r["errors"], 1);
}

TEST_F(ActionPollerTest, FailingHandlerIsReportedAsExecutionException) {
  queue(Json::array({pending_item(7, "request_resume", "a", nullptr)}));
  behaviour_ = [](auto&&...) -> Json { throw std::runtime_error("page gone"); };
  Json r = poll_actions_once();
  EXPECT_EQ(report_of(7)["error"], "execution exception: page gone");
  EXPECT_EQ(r["executed"], 1);
  EXPECT_EQ(r["actions"][0], (Json{{"id", 7}, {"type", "request_resume"}, {"data_id", "a"}, {"success", false}}));
}

TEST_F(ActionPollerTest, TimeLimitCancelsTheActionAndFreesItsLockForTheNext) {
  limit_ = 1s;
  queue(Json::array({pending_item(1, "send_greeting", "slow", {{"boss_account_owner_user_id", 2}}),
                     pending_item(2, "send_greeting", "next", {{"boss_account_owner_user_id", 2}})}));
  // The session lock as a flag under a mutex and a condition rather than a
  // std::timed_mutex: ThreadSanitizer does not follow the clock-based lock of
  // the latter and reports its unlock as one of an unlocked mutex.
  std::mutex session_mu;
  std::condition_variable session_cv;
  bool session_held = false;
  bool next_got_lock = false;
  behaviour_ = [&](const std::string&, const std::string& data_id, const Json&, const core::CancelToken& cancel) {
    // The slow action lets go of the lock as it unwinds; however late that
    // is, the next one gets it.
    {
      std::unique_lock g(session_mu);
      if (!session_cv.wait_for(g, 60s, [&] { return !session_held; })) return Json{{"success", false}};
      session_held = true;
    }
    struct Release {
      std::mutex& mu;
      std::condition_variable& cv;
      bool& held;
      ~Release() {
        std::lock_guard g(mu);
        held = false;
        cv.notify_all();
      }
    } release{session_mu, session_cv, session_held};
    if (data_id == "next") {
      next_got_lock = true;
      return Json{{"success", true}};
    }
    core::sleep_for(60s, cancel);  // unwinds by core::Cancelled at the limit
    return Json{{"success", true}};
  };
  Json r = poll_actions_once();
  EXPECT_EQ(report_of(1)["error"], "execution timeout 1s (send_greeting)");
  EXPECT_TRUE(next_got_lock);
  EXPECT_EQ(r["executed"], 2);
}

TEST_F(ActionPollerTest, ReportFailingThreeTimesWaitsThenCountsAnError) {
  queue(Json::array({pending_item(4, "send_greeting", "a", {})}));
  result_answers_["4"] = FakeAnswer::status_only(500);
  Json r = poll_actions_once();
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 3u);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1500ms, 3000ms}));
  EXPECT_EQ(r["errors"], 1);
  EXPECT_EQ(r["executed"], 0);
  EXPECT_TRUE(r["actions"].empty());
}

// The server refuses results for longer than the three attempts (a restart
// or a deploy): the result is kept on disk and handed over at a later poll,
// before the pending list; the action, swept back to pending meanwhile, is
// neither claimed nor run again.
TEST_F(ActionPollerTest, AResultTheServerCannotTakeArrivesAtALaterPollAndTheActionRunsOnce) {
  queue(Json::array({pending_item(4, "publish_job", "job:9", {})}));
  result_answers_["4"] = FakeAnswer::status_only(503);
  Json first = poll_actions_once();
  EXPECT_EQ(first["errors"], 1);
  EXPECT_EQ(first["executed"], 0);
  EXPECT_EQ(first["results_waiting"], 1);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 3u);
  const auto kept = config::user_data_root() / "action_results_pending.json";
  ASSERT_TRUE(std::filesystem::exists(kept));  // survives a restart of the client
  const Json sent = report_of(4);

  // Still down; the stale sweep has put the action back in the list.
  Json second = poll_actions_once();
  EXPECT_EQ(second["fetched"], 1);
  EXPECT_EQ(second["executed"], 0);
  EXPECT_EQ(second["results_waiting"], 1);
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 4u);

  // Back: the waiting result goes first, then the list.
  result_answers_.erase("4");
  queue(Json::array());
  Json third = poll_actions_once();
  EXPECT_EQ(third, (Json{{"fetched", 0},
                         {"executed", 1},
                         {"errors", 0},
                         {"actions", Json::array({{{"id", 4},
                                                   {"type", "publish_job"},
                                                   {"data_id", "job:9"},
                                                   {"success", true}}})}}));
  EXPECT_EQ(report_of(4), sent);
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/claim"), 1u);
  EXPECT_EQ(executed_.size(), 1u);
  auto all = server_.requests();
  size_t last_result = 0, last_fetch = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/action-queue/4/result") last_result = i;
    if (all[i].path == "/api/action-queue/pending") last_fetch = i;
  }
  EXPECT_LT(last_result, last_fetch);
  EXPECT_EQ(poll_actions_once()["executed"], 0);  // sent once only
  EXPECT_EQ(server_.count("POST", "/api/action-queue/4/result"), 5u);
}

// A result the server no longer takes (the action was finished elsewhere,
// or is gone) leaves at once and is not sent again.
TEST_F(ActionPollerTest, AResultRefusedWith409Or404IsDropped) {
  for (int status : {409, 404}) {
    SCOPED_TRACE(status);
    const int id = status;
    queue(Json::array({pending_item(id, "send_greeting", "a", {})}));
    result_answers_[std::to_string(id)] = FakeAnswer::status_only(status);
    Json r = poll_actions_once();
    EXPECT_EQ(r["errors"], 1);
    EXPECT_FALSE(r.contains("results_waiting"));
    EXPECT_EQ(server_.count("POST", "/api/action-queue/" + std::to_string(id) + "/result"), 1u);
    EXPECT_TRUE(waits_.empty());
    queue(Json::array());
    poll_actions_once();
    EXPECT_EQ(server_.count("POST", "/api/action-queue/" + std::to_string(id) + "/result"), 1u);
  }
}

// A token written anew without a restart: the device registers with it
// once, before the next claim.
TEST_F(ActionPollerTest, ANewTokenRegistersTheDeviceOnceBeforeTheNextClaim) {
  queue(Json::array());
  poll_actions_once();
  poll_actions_once();
  ASSERT_EQ(server_.count("POST", "/api/sync/device-register"), 1u);

  iso_->env().set("AGENT_TOKEN", "tok-2");
  queue(Json::array({pending_item(8, "send_greeting", "a", {})}));
  EXPECT_EQ(poll_actions_once()["executed"], 1);
  queue(Json::array());
  poll_actions_once();
  auto registrations = server_.requests("POST", "/api/sync/device-register");
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].header("Authorization"), "Bearer tok-2");
  auto all = server_.requests();
  size_t registered_at = all.size(), claimed_at = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/api/sync/device-register" &&
        all[i].header("Authorization") == "Bearer tok-2" && registered_at == all.size())
      registered_at = i;
    if (all[i].path == "/api/action-queue/8/claim") claimed_at = i;
  }
  EXPECT_LT(registered_at, claimed_at);
  EXPECT_EQ(all[claimed_at].header("Authorization"), "Bearer tok-2");
}

TEST_F(ActionPollerTest, PauseWithoutResumeSignalSkipsBeforeLocksAndFetch) {
  link::pause(300, "test");
  server_.on("GET", "/api/sync/should-resume", FakeAnswer::json({{"should_resume", false}}));
  Json r = poll_actions_once();
  EXPECT_EQ(r["reason"], "rpa_paused");
  EXPECT_GT(r["remaining_seconds"].get<int64_t>(), 200);
  EXPECT_EQ(server_.count("GET", "/api/action-queue/pending"), 0u);
  EXPECT_TRUE(handled_.is_null());
  EXPECT_TRUE(link::is_paused());
}

TEST_F(ActionPollerTest, ResumeSignalLiftsThePauseAcksAndGoesOn) {
  link::pause(300, "test");
  server_.on("GET", "/api/sync/should-resume", FakeAnswer::json({{"should_resume", true}}));
  server_.on("POST", "/api/sync/resume-ack", FakeAnswer::status_only(500));
  lost_ = Json::array({Json{{"boss_account_id", 9}}});
  queue(Json::array());
  Json r = poll_actions_once();
  EXPECT_FALSE(link::is_paused());
  EXPECT_EQ(server_.count("POST", "/api/sync/resume-ack"), 1u);
  EXPECT_EQ(r["fetched"], 0);
  EXPECT_EQ(handled_, lost_);
}

TEST_F(ActionPollerTest, GroupKeyComesFromPayloadThenCandidateJobElseOne) {
  storage::insert(hr::jobs_table(), {{"id", 11}, {"title", "岗位"}, {"owner_user_id", 4}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-job"}, {"name", "张三"}, {"job_id", 11}});
  storage::insert(hr::candidates_table(), {{"data_id", "c-nojob"}, {"name", "李四"}});
  struct Case {
    Json payload;
    std::string data_id;
    int64_t owner;
  };
  for (const Case& c : {Case{{{"boss_account_owner_user_id", 9}}, "c-job", 9},
                        Case{{{"boss_account_owner_user_id", "8"}}, "x", 8},
                        Case{{{"boss_account_owner_user_id", 0}}, "c-job", 4},
                        Case{Json::object(), "c-nojob", 1}, Case{Json::object(), "unknown", 1}})
    EXPECT_EQ(action_group_owner(c.payload, c.data_id), c.owner) << c.data_id;
}

TEST_F(ActionPollerTest, JobBodyMarksTheHeartbeatAndRecordsItsResult) {
  clear_ticks_for_tests();
  iso_->env().unset("SYNC_SERVER_URL");
  Json r = run_action_poll_once();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["stats"]["reason"], "env not set");
  EXPECT_TRUE(get_last_tick("action_poll").has_value());
  EXPECT_EQ(status()["last_result"]["action_poll"], r);
}

TEST_F(ActionPollerTest, IdleClientAcknowledgesAServerStopButABusyOneLeavesIt) {
  server_.on("GET", "/api/sync/should-stop", FakeAnswer::json({{"should_stop", true}}));
  server_.on("POST", "/api/sync/stop-ack", FakeAnswer::json({{"ok", true}}));
  queue(Json::array());
  run_action_poll_once();
  EXPECT_EQ(server_.count("POST", "/api/sync/stop-ack"), 1u);
  auto ticket = try_take_current_task("boss_once");
  ASSERT_TRUE(ticket);
  run_action_poll_once();
  release_current_task(*ticket);
  EXPECT_EQ(server_.count("GET", "/api/sync/should-stop"), 1u);
  EXPECT_EQ(server_.count("POST", "/api/sync/stop-ack"), 1u);
}

TEST(ActionPollerTables, TimeLimitsByType) {
  for (auto [type, secs] : std::vector<std::pair<std::string, int>>{{"process_candidates", 1800},
                                                                    {"process_one_candidate", 360},
                                                                    {"publish_job", 300},
                                                                    {"edit_published_job", 300},
                                                                    {"scan_state_bundle", 240},
                                                                    {"send_greeting", 120},
                                                                    {"browser.click", 120}})
    EXPECT_EQ(action_time_limit(type).count(), secs) << type;
}

TEST(ActionPollerTables, ReportCarriesPublishFieldsOnlyForPublish) {
  Json publish = action_result_report("publish_job", Json{{"success", 1}, {"boss_job_url", "u"}});
  EXPECT_EQ(publish, (Json{{"success", true},
                           {"error", nullptr},
                           {"details", Json::object()},
                           {"boss_job_url", "u"},
                           {"boss_part_time_job_id", ""},
                           {"needs_payment", false},
                           {"dry_run", false},
                           {"errors", Json::array()}}));
  Json other = action_result_report("send_greeting", Json{{"success", false}, {"needs_payment", true}, {"x", 1}});
  EXPECT_EQ(other, (Json{{"success", false}, {"error", nullptr}, {"details", Json::object()}}));
}

}  // namespace
}  // namespace korvana::scheduler
