// The console's one-off polling run: refused at once when the Chrome it
// would take over does not answer, and its state and final failure on the
// status screen; the link's standing shown there too.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "src/client_sync/push.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/link/device.hpp"
#include "src/link/link_state.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"
#include "webapp/routers/local_console_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
using korvana::testing::FakeAnswer;
using korvana::testing::wait_until;

// Serves the local console router from a real HTTP server on loopback and reads its status screen
// as a client would. The polling pipeline is replaced by hooks that block and then throw, so a
// test can hold a run in its running state, look at it, and then let it fail. Each test calls
// start itself, because the Chrome address is part of the configuration and differs between them.
// The tests on refused changes and waiting results write state files after start and expect them
// in link_problems.
class ConsoleOneOffTest : public ::testing::Test {
 protected:
  // The console of a client whose shared Chrome is at `cdp_url`.
  void start(const std::string& cdp_url) {
    // Connections left by an earlier test are dropped before the new configuration exists, so the
    // database is opened under this test's settings.
    storage::reset_connections_for_tests();
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"},
                                                    {"CHROME_CDP_URL", cdp_url}});
    // The tables have to be registered before create_all runs, or it would not know of them.
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    scheduler::reset_run_state_for_tests();
    link::reset_device_caches_for_tests();
    link::reset_link_state_for_tests();
    korvana::testing::write_file(iso_->data_root() / "primary_user_id", "7");
    scheduler::PipelineHooks hooks;
    // Both polling hooks lead to the same pass, so it does not matter which of them a trigger ends
    // up calling.
    hooks.boss_poll = [this](const scheduler::BossPollArgs&, const core::CancelToken&) {
      return run_pass();
    };
    hooks.boss_poll_multi = [this](bool, const core::CancelToken&) { return run_pass(); };
    scheduler::set_pipeline_hooks(hooks);
    app_.mount(local_console_router(default_local_console_deps()));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  void TearDown() override {
    // Let a blocked pass go first: it waits without a time limit, so a run still held here would
    // never end. The server is then stopped before the state it reads is reset.
    release();
    // The server does not exist if start failed early or was never called.
    if (server_) server_->stop(1s);
    server_.reset();
    scheduler::reset_run_state_for_tests();
    link::reset_link_state_for_tests();
    link::reset_device_caches_for_tests();
    iso_.reset();
    storage::reset_connections_for_tests();
  }

  // The pass: says it started, waits to be let go, then fails as a take-over
  // whose retries ran out does.
  Json run_pass() {
    // The wait gives up the mutex while it blocks, so wait_for_pass and release can take it.
    // released_ is never set back, so a pass that starts after release goes straight on to the
    // throw.
    std::unique_lock lock(mu_);
    ++passes_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
    throw std::runtime_error("CDP 连接重试 4 次仍失败: http://127.0.0.1:9222");
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Tests a counter and not a bare notification, so a pass that began before this call is still
  // seen. It gives up after 60 seconds.
  void wait_for_pass() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [this] { return passes_ > 0; }));
  }

  // Goes through the loopback server, not straight to the app. A body that is not JSON becomes
  // null.
  std::pair<long, Json> call(const std::string& method, const std::string& path) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + kLocalConsolePrefix + path;
    auto r = core::http_request(req);
    return {r.status, parse_json_or(r.body, nullptr)};
  }
  Json one_off() { return call("GET", "/status").second["scheduler"]["one_off"]; }

  // Optional because it is built in start, once the Chrome address is known.
  std::optional<korvana::testing::IsolatedConfig> iso_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  // Guards passes_ and released_, which the run's thread and the test's thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
  bool released_ = false;
};

TEST_F(ConsoleOneOffTest, ARunWhoseChromeDoesNotAnswerIsRefusedAtOnceNamingTheAddress) {
  start("http://127.0.0.1:9");
  // The refusal must be the same for a run of one owner, a run for one data_id and a run with
  // neither.
  for (const std::string query : {"?owner_user_id=7", "?data_id=c1", ""}) {
    SCOPED_TRACE(query);
    auto [status, body] = call("POST", "/trigger/boss_poll" + query);
    EXPECT_EQ(status, 503) << body.dump();
    EXPECT_EQ(body["detail"],
              "Chrome 调试地址 http://127.0.0.1:9 无响应：请先用远程调试端口启动 Chrome（或检查 "
              "CHROME_CDP_URL），再触发本次轮询");
  }
  // The refusal comes before any work: no hook was entered, and no one-off run was recorded for
  // the status screen.
  EXPECT_EQ(passes_, 0);
  EXPECT_TRUE(one_off().is_null());
  // Nothing holds the slot: the other triggers go on.
  EXPECT_FALSE(scheduler::current_task().has_value());

  // The link's standing is on the same screen.
  EXPECT_EQ(call("GET", "/status").second["link_problems"], Json::array());
  // The list was empty just before, so the single entry below comes from this call.
  link::note_link_refused(link::LinkProblem::kTokenRevoked);
  Json problems = call("GET", "/status").second["link_problems"];
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0]["code"], "token_revoked");
  EXPECT_EQ(problems[0]["message"], link::link_problem_message(link::LinkProblem::kTokenRevoked));
}

// Changes the server refused for this credential's user, kept by the
// push on disk: a client started anew shows them before it pushes.
TEST_F(ConsoleOneOffTest, RefusedChangesKeptOnDiskShowOnTheStatusOfAFreshStart) {
  start("http://127.0.0.1:9");
  auto row = [](const char* table, const char* id, const char* reason) {
    return Json{{"table", table},
                {"data_id", id},
                {"reason", reason},
                {"detail", "HTTP 403"},
                {"since", "2026-12-14T08:00:00"}};
  };
  korvana::testing::write_file(
      client_sync::push_state_path(),
      Json{{"last_sync_at", "2026-12-14T08:00:00"},
           {"refused",
            Json::array({row("candidate", "c1", "out_of_sight"),
                         row("interaction", "c1", "out_of_sight"),
                         row("profile", "c2", "read_only"), row("elsewhere", "c3", "out_of_sight"),
                         row("candidate", "c4", "unknown")})}}
          .dump(2));
  Json problems = call("GET", "/status").second["link_problems"];
  // Five rows on disk become two problems. Three rows say out_of_sight but the message counts 2,
  // one row gives read_only, and the row with reason "unknown" adds no problem of its own.
  ASSERT_EQ(problems.size(), 2u) << problems.dump();
  EXPECT_EQ(problems[0]["message"], "2 条改动因无权限未同步");
  // The time on disk carries no zone; the status shows it as UTC, with a Z added.
  EXPECT_EQ(problems[0]["since"], "2026-12-14T08:00:00Z");
  EXPECT_EQ(problems[1]["code"], "read_only");
  EXPECT_EQ(problems[1]["message"], "本机凭证的用户为只读，改动未同步");
}

// Action results kept on disk for this server: a client started anew
// shows each one waiting before its first poll, with since when and the
// last answer; those kept for another server are not this link's.
TEST_F(ConsoleOneOffTest, WaitingResultsKeptOnDiskShowOnTheStatusOfAFreshStart) {
  start("http://127.0.0.1:9");
  // The trailing slash is deliberate input: the entry on disk names the same server without one
  // and must still be matched.
  iso_->env().set("SYNC_SERVER_URL", "http://127.0.0.1:1/");
  iso_->env().set("AGENT_TOKEN", "tok-1");
  auto entry = [](int id, const char* server) {
    return Json{{"id", id},
                {"type", "send_greeting"},
                {"data_id", "c1"},
                {"server", server},
                {"company", ""},
                {"started_at", "2026-12-14 08:00:00.000000"},
                {"report", {{"success", true}, {"error", nullptr}, {"details", Json::object()}}},
                {"waiting_since", "2026-12-14 08:00:05.000000"},
                {"last_answer", "HTTP 403"},
                {"attempts", 1}};
  };
  korvana::testing::write_file(
      iso_->data_root() / "action_results_pending.json",
      Json::array({entry(7, "http://127.0.0.1:1"), entry(8, "http://elsewhere:2")}).dump(2));
  Json problems = call("GET", "/status").second["link_problems"];
  // Entry 8 belongs to another server and is left out, so only entry 7 remains.
  ASSERT_EQ(problems.size(), 1u) << problems.dump();
  EXPECT_EQ(problems[0]["code"], "result_waiting");
  // The id is the number 7 on disk and the string "7" in the status.
  EXPECT_EQ(problems[0]["action_id"], "7");
  EXPECT_EQ(problems[0]["last_answer"], "HTTP 403");
  // Taken from waiting_since (08:00:05), not from started_at (08:00:00), with the fraction dropped
  // and the time written as UTC.
  EXPECT_EQ(problems[0]["since"], "2026-12-14T08:00:05Z");
}

TEST_F(ConsoleOneOffTest, TheStatusShowsTheRunningRunAndItsFinalFailure) {
  korvana::testing::FakeHttpServer chrome;
  // An answer to /json/version is enough for the trigger to accept the run. The WebSocket address
  // is not used, since the hook stands in for the real pass.
  chrome.on("GET", "/json/version",
            FakeAnswer::json({{"Browser", "Chrome/120"},
                              {"webSocketDebuggerUrl", "ws://127.0.0.1:1/devtools/browser/x"}}));
  start(chrome.base_url());
  auto [status, body] = call("POST", "/trigger/boss_poll?owner_user_id=7");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["msg"], "已入队（看 /api/local/status 查进度）");
  // The trigger answers once the run is queued, so the state is read only after the pass has
  // really begun.
  wait_for_pass();
  Json running = one_off();
  EXPECT_EQ(running["task"], "boss_poll");
  EXPECT_EQ(running["state"], "running");
  EXPECT_TRUE(running["started_at"].is_string());
  // While the one-off run holds the slot, a different task is refused as well.
  EXPECT_EQ(call("POST", "/trigger/mailbox_poll").first, 409);

  release();
  Json ended;
  // release only wakes the pass; the failure is recorded on another thread a moment later, hence
  // the polling.
  ASSERT_TRUE(wait_until([&] {  // until the loop has recorded the end
    ended = one_off();
    return ended["state"] != "running";
  }));
  EXPECT_EQ(ended["state"], "failed");
  // The text of the exception thrown by run_pass must reach the screen unchanged.
  EXPECT_EQ(ended["error"], "CDP 连接重试 4 次仍失败: http://127.0.0.1:9222");
  EXPECT_TRUE(ended["ended_at"].is_string());
  // The failure is kept in a second place too, under the task's name in last_result.
  EXPECT_EQ(call("GET", "/status").second["scheduler"]["last_result"]["boss_poll"]["ok"], false);
}

}  // namespace
}  // namespace korvana::webapp
