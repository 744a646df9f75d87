// The local console's routes on the real server over loopback, and its
// guard as a table of requests.
#include "webapp/routers/local_console_api.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "src/browser/cookies/cookie_owner.hpp"
#include "src/config/config_io.hpp"
#include "src/core/env.hpp"
#include "src/core/http_client.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/http/http.hpp"
#include "src/scheduler/runner.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/wait.hpp"
#include "webapp/request_guards.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
using korvana::testing::IsolatedConfig;

// The body is a null Json when the response text does not parse, so a test that indexes it prints
// the raw dump or checks the status first where that matters.
struct ConsoleReply {
  long status;
  Json body;
};

// Runs the console's router on a real HTTP server with a config, database and scheduler state of
// its own for each test. The two dependencies that would reach outside the test, the sync push and
// the process exit, are replaced by a counter and a flag.
class LocalConsoleTest : public ::testing::Test {
 protected:
  // The order matters. Old connections are dropped before the config is swapped, so that the next
  // use of storage::db() opens under the new data root. Tables are registered before create_all,
  // which works from what is registered, and the router is mounted before the server starts to
  // answer.
  void SetUp() override {
    storage::reset_connections_for_tests();
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
    domains::hr::register_hr_tables();
    storage::db().transaction([](storage::Connection& c) { storage::create_all(c); });
    scheduler::reset_run_state_for_tests();
    LocalConsoleDeps deps = default_local_console_deps();
    // Counts the pushes in place of contacting a sync server. The lambda captures the fixture, so
    // the server has to be gone before the fixture is.
    deps.sync_push = [this] {
      ++pushes_;
      return Json{{"ok", true}};
    };
    // Only sets a flag: a real exit here would end the test binary along with the remaining tests.
    deps.exit_process = [this] { exited_ = true; };
    // Short enough to keep the shutdown test quick, yet long enough for it to see the reply before
    // the flag is set.
    deps.shutdown_delay = 50ms;
    app_.mount(local_console_router(std::move(deps)));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // Undoes SetUp from the outside in: the server stops first, because its handlers use the
  // scheduler state, the config and the lambdas that point at this fixture. Connections are reset
  // last, so that the next test does not inherit one into the removed data root.
  void TearDown() override {
    server_->stop(1s);
    server_.reset();
    scheduler::reset_run_state_for_tests();
    iso_.reset();
    storage::reset_connections_for_tests();
  }

  // Sends one request over loopback and waits for its answer, so a test never has two calls in
  // flight. The path is relative to the console prefix and may carry a query string.
  ConsoleReply call(const std::string& method, const std::string& path, const Json& body = nullptr,
                    core::Headers headers = {}) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + kLocalConsolePrefix + path;
    req.headers = std::move(headers);
    // Null means no body and no content type. An empty Json::object() is not null and does go out,
    // as "{}" with the JSON type; the tests for missing fields rely on that difference.
    if (!body.is_null()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = dump_http(body);
    }
    auto r = core::http_request(req);
    return {r.status, parse_json_or(r.body, nullptr)};
  }
  std::filesystem::path config_env() const { return config::config_io::config_env_path(); }

  // Optional so that SetUp can build it after the first connection reset and TearDown can end it
  // before the last one.
  std::optional<IsolatedConfig> iso_;
  http::App app_;
  // Declared after app_, so that it is destroyed before the app it was built on, even without
  // TearDown.
  std::unique_ptr<http::Server> server_;
  // Atomic, as is exited_, because the console sets them from threads of its own while the test
  // polls them.
  std::atomic<int> pushes_{0};
  std::atomic<bool> exited_{false};
};

// Calls the guard directly instead of through the server, since a loopback connection could not
// show a peer such as 192.168.1.5. Each request is a POST, so the stricter rule for changes
// applies throughout.
TEST(LocalConsoleGuard, OnlyThisComputersOwnRequestsPass) {
  IsolatedConfig iso(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
  struct Case {
    const char* what;
    std::string peer;
    http::Headers headers;
    std::string body;
    int status;  // 0: passes
  };
  const std::vector<Case> cases = {
      {"loopback", "127.0.0.1", {{"Host", "127.0.0.1:8765"}}, "", 0},
      {"localhost", "127.0.0.1", {{"Host", "localhost:8765"}}, "", 0},
      {"ipv6", "::1", {{"Host", "[::1]:8765"}}, "", 0},
      {"mapped ipv4", "::ffff:127.0.0.1", {{"Host", "localhost"}}, "", 0},
      {"another computer", "192.168.1.5", {{"Host", "127.0.0.1:8765"}}, "", 403},
      {"foreign host", "127.0.0.1", {{"Host", "evil.example"}}, "", 403},
      {"look-alike host", "127.0.0.1", {{"Host", "127.0.0.1.evil.example"}}, "", 403},
      {"tunnel", "127.0.0.1", {{"Host", "127.0.0.1:8765"}, {"X-Forwarded-For", "1.2.3.4"}}, "", 403},
      {"forwarded", "127.0.0.1", {{"Host", "localhost"}, {"Forwarded", "for=1.2.3.4"}}, "", 403},
      {"cloudflare", "127.0.0.1", {{"Host", "localhost"}, {"CF-Connecting-IP", "1.2.3.4"}}, "", 403},
      {"own page", "127.0.0.1", {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8765"}},
       "", 0},
      {"console page on its own port", "127.0.0.1",
       {{"Host", "127.0.0.1:9123"}, {"Origin", "http://127.0.0.1:9123"}}, "", 0},
      {"page of another port", "127.0.0.1",
       {{"Host", "127.0.0.1:9123"}, {"Origin", "http://127.0.0.1:9124"}}, "", 403},
      {"opaque origin", "127.0.0.1", {{"Host", "localhost"}, {"Origin", "null"}}, "", 403},
      {"foreign page", "127.0.0.1", {{"Host", "localhost:8765"}, {"Origin", "https://evil.example"}},
       "", 403},
      {"cross-site fetch", "127.0.0.1", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       "", 403},
      {"same-origin fetch", "127.0.0.1", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}},
       "", 0},
      {"form body", "127.0.0.1",
       {{"Host", "localhost"}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", 415},
      {"text body", "127.0.0.1", {{"Host", "localhost"}}, "{}", 415},
      {"json body", "127.0.0.1",
       {{"Host", "localhost"}, {"Content-Type", "application/json; charset=utf-8"}}, "{}", 0},
      // Changes come from the console's own origin only: the web shell's
      // other origins (cloud web, sibling local ports) may not post.
      {"cloud web page", "127.0.0.1",
       {{"Host", "localhost:8765"}, {"Origin", "https://app.ai-korvana.com"}}, "", 403},
      {"local page of port 8766", "127.0.0.1",
       {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8766"}}, "", 403},
      {"own port under another loopback name", "127.0.0.1",
       {{"Host", "127.0.0.1:9123"}, {"Origin", "http://localhost:9123"}}, "", 0},
      {"own port over ipv6", "::1", {{"Host", "[::1]:9123"}, {"Origin", "http://[::1]:9123"}}, "",
       0},
      {"own host over https", "127.0.0.1",
       {{"Host", "localhost:8765"}, {"Origin", "https://localhost:8765"}}, "", 403},
      {"tunnel with a loopback origin", "127.0.0.1",
       {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8765"},
        {"CF-Connecting-IP", "1.2.3.4"}}, "", 403},
  };
  for (const auto& c : cases) {
    http::Request req("POST", "/api/local/status", c.headers, c.body);
    // There is no socket behind this request, so the peer address the guard looks at is set by
    // hand.
    req.set_remote_address(c.peer);
    try {
      local_console_guard(req);
      // Reached only when the guard let the request through. A row that expects 403 but passes
      // therefore fails here, and a row that expects 0 but throws fails in the handler below.
      EXPECT_EQ(c.status, 0) << c.what;
    } catch (const http::HttpException& e) {
      EXPECT_EQ(e.status(), c.status) << c.what;
    }
  }
}

// Reads may also come from the web shell's CORS origins; changes may not.
TEST(LocalConsoleGuard, ShellOriginsMayReadButNotChange) {
  IsolatedConfig iso(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"}});
  struct Case {
    const char* method;
    const char* origin;
    int status;  // 0: passes
  };
  for (const Case& c : {Case{"GET", "https://app.ai-korvana.com", 0},
                        Case{"GET", "http://localhost:8766", 0},
                        Case{"GET", "https://evil.example", 403},
                        Case{"POST", "https://app.ai-korvana.com", 403},
                        Case{"PUT", "http://127.0.0.1:8767", 403},
                        Case{"DELETE", "http://localhost:8766", 403},
                        Case{"POST", "http://127.0.0.1:8765", 0}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.origin);
    http::Request req(c.method, "/api/local/config",
                      {{"Host", "127.0.0.1:8765"}, {"Origin", c.origin}}, "");
    req.set_remote_address("127.0.0.1");
    try {
      local_console_guard(req);
      EXPECT_EQ(c.status, 0);
    } catch (const http::HttpException& e) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

// Peer, host and method would all pass in local mode, so the refusal can come only from
// DEPLOY_MODE.
TEST(LocalConsoleGuard, TheCloudServerRefusesTheConsole) {
  IsolatedConfig iso(std::map<std::string, std::string>{{"DEPLOY_MODE", "remote"}});
  http::Request req("GET", "/api/local/status", {{"Host", "127.0.0.1"}});
  req.set_remote_address("127.0.0.1");
  try {
    local_console_guard(req);
    FAIL() << "served in remote mode";
  } catch (const http::HttpException& e) {
    EXPECT_EQ(e.status(), 403);
    // The guard answers 403 for other reasons too; the text shows that the mode was the one that
    // applied.
    EXPECT_EQ(e.detail(), "本机控制台仅在 DEPLOY_MODE=local 启用");
  }
}

// The candidate is inserted without a date and is still expected in today's count as well as in
// the total. No interaction is stored, so that count stays 0.
TEST_F(LocalConsoleTest, StatusShowsSchedulerAndData) {
  storage::insert(domains::hr::candidates_table(), {{"data_id", "d1"}, {"name", "x"}});
  auto r = call("GET", "/status");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["deploy_mode"], "local");
  EXPECT_EQ(r.body["user_data_root"], iso_->data_root().string());
  EXPECT_EQ(r.body["config_env_path"], config_env().string());
  EXPECT_FALSE(r.body["scheduler"]["running"].get<bool>());
  EXPECT_EQ(r.body["data"]["candidates_total"], 1);
  EXPECT_EQ(r.body["data"]["candidates_today"], 1);
  EXPECT_EQ(r.body["data"]["interactions_with_pdf"], 0);
  EXPECT_EQ(r.body["unverified_logins"], Json::array());
}

// A Chrome whose login is only adopted for its owner: the console says so
// and what to do; an established one is not listed.
TEST_F(LocalConsoleTest, StatusNamesAnUnverifiedLogin) {
  // Owner records belong to the process and not to the fixture, so leftovers from another test are
  // cleared first.
  browser::reset_owner_records_for_tests();
  // The last argument tells the two records apart: false is a login not yet established and must
  // be listed, true is established and must not be.
  browser::set_owner_record_for_tests("http://127.0.0.1:9301", 7, false);
  browser::set_owner_record_for_tests("http://127.0.0.1:9302", 8, true);
  auto r = call("GET", "/status");
  // Cleared before the assertions, because a failing ASSERT leaves the test at once and would pass
  // the records on to the next one.
  browser::reset_owner_records_for_tests();
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["unverified_logins"].size(), 1u) << r.body.dump();
  const Json& u = r.body["unverified_logins"][0];
  EXPECT_EQ(u["cdp_url"], "http://127.0.0.1:9301");
  EXPECT_EQ(u["owner_user_id"], 7);
  EXPECT_NE(json_str(u, "msg").find("owner_unverified"), std::string::npos);
  EXPECT_NE(json_str(u, "msg").find("刷新 cookies"), std::string::npos);
}

// The starting file mixes a comment, an indented entry with spaces and a trailing remark, a blank
// line and a key the console does not handle. After the write the changed entry is a plain
// KEY=value in its old place, and the other lines are the same as before.
TEST_F(LocalConsoleTest, ConfigIsWrittenInPlaceAndShownMasked) {
  korvana::testing::write_file(config_env(),
                               "# link\n  AGENT_TOKEN = old  # from setup\nWEB_PORT=8765\n\n"
                               "OPENAI_API_KEY=sk-hidden\nSYNC_TOKEN=short\n");
  const std::string token = "akt_" + std::string(39, 'x') + "tail";  // 47 characters
  auto w = call("POST", "/config", {{"AGENT_TOKEN", token}, {"UNKNOWN", "1"}});
  ASSERT_EQ(w.status, 200) << w.body.dump();
  // An unknown key beside a valid one is skipped without an error; the reply names just what was
  // written.
  EXPECT_EQ(w.body["written"], Json::array({"AGENT_TOKEN"}));
  EXPECT_EQ(korvana::testing::read_file(config_env()),
            "# link\nAGENT_TOKEN=" + token + "\nWEB_PORT=8765\n\nOPENAI_API_KEY=sk-hidden\n"
            "SYNC_TOKEN=short\n");
  // The file holds tokens, so the write must leave it readable and writable for its owner alone,
  // whatever mode the test's own helper gave it.
  struct stat st {};
  ASSERT_EQ(::stat(config_env().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The write also updates the running process's environment, which is why live_env below shows
  // the new token without a restart.
  EXPECT_EQ(env::get_or("AGENT_TOKEN"), token);

  auto g = call("GET", "/config");
  ASSERT_EQ(g.status, 200);
  // A long secret keeps its first and last four characters, so akt_, 39 times x and tail become
  // akt_****tail. The five characters of "short" would be mostly given away like that, so they
  // turn into **** alone. WEB_PORT is no secret and is shown as it is.
  EXPECT_EQ(g.body["config_env"]["AGENT_TOKEN"], "akt_****tail");
  EXPECT_EQ(g.body["live_env"]["AGENT_TOKEN"], "akt_****tail");
  EXPECT_EQ(g.body["config_env"]["SYNC_TOKEN"], "****");
  EXPECT_EQ(g.body["config_env"]["WEB_PORT"], "8765");
  // A key the console handles but the file lacks is shown as null, while a key it does not handle,
  // such as OPENAI_API_KEY, is left out altogether.
  EXPECT_TRUE(g.body["config_env"]["FEISHU_APP_ID"].is_null());
  EXPECT_FALSE(g.body["config_env"].contains("OPENAI_API_KEY"));
  EXPECT_TRUE(g.body["config_file_exists"].get<bool>());
  EXPECT_TRUE(g.body["agent_token_configured"].get<bool>());

  // A new key is appended; an empty text clears the environment's value.
  auto s = call("POST", "/config", {{"SYNC_TOKEN", ""}, {"SYNC_SERVER_URL", "https://hr.example"}});
  // The reply's order is not the file's: SYNC_TOKEN keeps its old line, now with an empty value,
  // and SYNC_SERVER_URL follows as the appended one. In the environment the emptied token is
  // absent, not an empty string.
  EXPECT_EQ(s.body["written"], Json::array({"SYNC_SERVER_URL", "SYNC_TOKEN"}));
  EXPECT_NE(korvana::testing::read_file(config_env()).find("SYNC_TOKEN=\nSYNC_SERVER_URL=https://hr.example\n"),
            std::string::npos);
  EXPECT_FALSE(env::get("SYNC_TOKEN").has_value());
}

// 400 means that nothing writable was left: an unknown key, a null value or an empty object. 422
// means a known key with a value that is not accepted: a wrong scheme, a number, or a line break.
// With the line break, "a\nEVIL=1" would become a second entry in a file that holds one entry per
// line.
TEST_F(LocalConsoleTest, BadConfigWritesAreRefused) {
  struct Case {
    Json body;
    long status;
  };
  for (const auto& c : {Case{{{"UNKNOWN", "1"}}, 400}, Case{{{"AGENT_TOKEN", nullptr}}, 400},
                        Case{Json::object(), 400},
                        Case{{{"SYNC_SERVER_URL", "ftp://x"}}, 422},
                        Case{{{"AGENT_TOKEN", "a\nEVIL=1"}}, 422},
                        Case{{{"AGENT_TOKEN", 5}}, 422}}) {
    auto r = call("POST", "/config", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    if (c.status == 400) {
      EXPECT_EQ(r.body["detail"], "无可写字段");
    }
  }
  // No config file exists at the start, so its mere presence would show that a refused request had
  // written something.
  EXPECT_FALSE(std::filesystem::exists(config_env()));
}

// The server address must name a host; an empty value still clears it.
TEST_F(LocalConsoleTest, ServerAddressNeedsAHost) {
  for (const char* url : {"http:///", "https://", "https://a b.example", "http://?x"}) {
    SCOPED_TRACE(url);
    auto r = call("POST", "/config", {{"SYNC_SERVER_URL", url}});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(json_str(r.body, "detail").find("SYNC_SERVER_URL"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(config_env()));
  // A valid address is stored first, so that its absence after the next call proves the clearing
  // and not just that it was never set.
  EXPECT_EQ(call("POST", "/config", {{"SYNC_SERVER_URL", "http://10.0.0.5:8000"}}).status, 200);
  EXPECT_EQ(call("POST", "/config", {{"SYNC_SERVER_URL", ""}}).status, 200);
  EXPECT_FALSE(env::get("SYNC_SERVER_URL").has_value());
}

// The mode and the phone are each read back through their GET route after a change, so the test
// covers what was stored and not only the reply.
TEST_F(LocalConsoleTest, TypingModeAndAlertPhone) {
  EXPECT_EQ(call("POST", "/rpa-mode/turbo").body["detail"], "mode 必须是 'fast' 或 'normal'");
  auto set = call("POST", "/rpa-mode/fast");
  EXPECT_EQ(set.body["msg"], "已切到「快速模式」（进程内即生效，下次启动恢复 normal）");
  auto mode = call("GET", "/rpa-mode");
  EXPECT_EQ(mode.body["mode"], "fast");
  EXPECT_TRUE(mode.body["fast"].get<bool>());
  // The mode lives in the process, so it is put back to normal for the tests that follow.
  call("POST", "/rpa-mode/normal");
  EXPECT_EQ(call("GET", "/rpa-mode").body["mode"], "normal");

  // With no phone set, the answer is an empty string, not null. A malformed number is reported by
  // ok false in the body.
  EXPECT_EQ(call("GET", "/cdp-alert-phone").body, Json({{"ok", true}, {"phone", ""}}));
  EXPECT_EQ(call("POST", "/cdp-alert-phone", {{"phone", "12"}}).body,
            Json({{"ok", false}, {"msg", "手机号格式不正确"}}));
  EXPECT_TRUE(json_bool(call("POST", "/cdp-alert-phone", {{"phone", "13800138000"}}).body, "ok"));
  EXPECT_EQ(call("GET", "/cdp-alert-phone").body["phone"], "13800138000");
}

// The three tasks share a single run slot, so whichever one holds it blocks the others and itself.
TEST_F(LocalConsoleTest, OneOffRunsAreRefusedWhileOneRuns) {
  auto bad = call("POST", "/trigger/everything");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["detail"], "task 非法，允许: ['boss_poll', 'mailbox_poll', 'sync_push']");

  auto ok = call("POST", "/trigger/sync_push");
  EXPECT_EQ(ok.body, Json({{"ok", true}, {"task", "sync_push"}, {"msg", "已入队（看 /api/local/status 查进度）"}}));
  // The reply only says that the task was queued; the push runs afterwards, so the test has to
  // wait for it.
  EXPECT_TRUE(korvana::testing::wait_until([&] { return pushes_ > 0; }));
  EXPECT_EQ(pushes_, 1);

  // Takes the slot as a running scheduled job would, under that job's name. Each trigger then gets
  // 409 with this name in its detail, even sync_push, which has nothing else to do with boss_poll.
  auto ticket = scheduler::try_take_current_task("job_boss_poll");
  ASSERT_TRUE(ticket.has_value());
  for (const char* task : {"sync_push", "boss_poll", "mailbox_poll"}) {
    auto busy = call("POST", std::string("/trigger/") + task);
    EXPECT_EQ(busy.status, 409) << task;
    EXPECT_EQ(busy.body["detail"], "已有任务在跑: job_boss_poll") << task;
  }
  scheduler::release_current_task(*ticket);
}

TEST_F(LocalConsoleTest, BusinessJobsRefusedLeaveTheConfigAlone) {
  auto list = call("GET", "/scheduler/business-jobs");
  EXPECT_TRUE(json_bool(list.body, "ok"));
  // A well-formed request that is turned down says so with ok false in the body, whereas the
  // non-numeric interval at the end is a 422. Neither the refused PUT nor the refused DELETE may
  // create the config file.
  auto on = call("PUT", "/scheduler/business-jobs/boss_poll", {{"interval_sec", 60}});
  EXPECT_FALSE(json_bool(on.body, "ok")) << on.body.dump();
  auto off = call("DELETE", "/scheduler/business-jobs/boss_poll");
  EXPECT_FALSE(json_bool(off.body, "ok"));
  EXPECT_FALSE(std::filesystem::exists(config_env()));
  EXPECT_EQ(call("PUT", "/scheduler/business-jobs/boss_poll", {{"interval_sec", "x"}}).status, 422);
}

TEST_F(LocalConsoleTest, ShutdownAnswersFirstAndEndsTheProcessLater) {
  auto r = call("POST", "/shutdown");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["killed_chrome"], Json::array());
  // The wording is fixed and does not follow shutdown_delay, which the fixture has set to 50 ms.
  EXPECT_EQ(r.body["msg"], "已关闭 0 个 Chrome 实例，1.5s 后 webapp 自退出");
  // Checked right after the reply: the exit must still be pending then, or the caller might never
  // get its answer.
  EXPECT_FALSE(exited_);
  EXPECT_TRUE(korvana::testing::wait_until([&] { return exited_.load(); }));
}

TEST_F(LocalConsoleTest, LogsAndModulesNotHeld) {
  auto logs = call("GET", "/logs?after_index=0");
  EXPECT_TRUE(logs.body["items"].is_array());
  // Reading from index 0 reaches the end of the log, so the next index equals the total.
  EXPECT_EQ(logs.body["next_index"], logs.body["total"]);
  // The update client answers for itself: without a server it refuses.
  auto update = call("GET", "/update/check");
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body["ok"], false);
  // These fail on their parameters alone: an id that is not a number, a missing owner_user_id, and
  // an owner without a job_id.
  EXPECT_EQ(call("POST", "/publish-job/abc").status, 422);
  EXPECT_EQ(call("POST", "/debug/scan-recommend").status, 422);
  EXPECT_EQ(call("POST", "/debug/sourcing-greet?owner_user_id=1").status, 422);
}

// Job 5 has the site's id but belongs to owner 2, and job 6 belongs to owner 1 but lacks the
// site's id. With the unknown job 99, each request therefore trips exactly one check.
TEST_F(LocalConsoleTest, SourcingGreetChecksTheJobBeforeTouchingTheSite) {
  storage::insert(domains::hr::jobs_table(),
                  {{"id", 5}, {"title", "店员"}, {"owner_user_id", 2}, {"boss_part_time_job_id", "b5"}});
  storage::insert(domains::hr::jobs_table(), {{"id", 6}, {"title", "收银"}, {"owner_user_id", 1}});
  struct Case {
    const char* path;
    int status;
    const char* detail;
  };
  const Case cases[] = {
      {"/debug/sourcing-greet?owner_user_id=1&job_id=99", 404, "job_id=99 不存在"},
      {"/debug/sourcing-greet?owner_user_id=1&job_id=5", 400,
       "岗位 owner_user_id=2 与入参 owner_user_id=1 不一致"},
      {"/debug/sourcing-greet?owner_user_id=1&job_id=6", 400,
       "该岗位缺 boss_part_time_job_id，不能按岗位扫推荐牛人"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body["detail"], c.detail) << c.path;
  }
  // Publishing goes to the jobs API's operation, resume backfill to the HR
  // runner's: both answer for a job or candidates they do not find.
  EXPECT_EQ(call("POST", "/publish-job/99").status, 404);
  // An unknown job is no error here: there are simply no candidates pending, unlike the 404 for
  // publishing.
  auto backfill = call("POST", "/backfill-resumes?job_id=99&limit=5");
  EXPECT_EQ(backfill.status, 200);
  EXPECT_EQ(backfill.body["pending"], 0);
  EXPECT_EQ(call("POST", "/backfill-resumes?job_id=x").status, 422);
  // The dry run asks the owner's proactive-greeting switch first (off here).
  auto dry = call("POST", "/debug/sourcing-dryrun?owner_user_id=1&job_title=x");
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body["status"], "greeting_disabled");
}

TEST_F(LocalConsoleTest, AccountAndPoolRoutes) {
  // An id of 0 is treated like a missing one, as the empty object on the next call shows.
  EXPECT_EQ(call("POST", "/chrome-pool/launch", {{"server_account_id", 0}}).body["detail"],
            "server_account_id 必填");
  EXPECT_EQ(call("POST", "/chrome-pool/launch", Json::object()).status, 400);
  // Killing an instance the pool does not hold is answered with a reason in the body.
  EXPECT_EQ(call("POST", "/chrome-pool/kill/987654").body,
            Json({{"killed", false}, {"reason", "not in pool"}}));
  EXPECT_EQ(call("GET", "/chrome-pool").body["base_port"], 9222);

  // Without an address the route must name the missing settings and not attempt a request. Both
  // here and when the cloud refuses, items stays an empty array beside the error, so a page can
  // still draw its list.
  iso_->env().unset("SYNC_SERVER_URL");
  EXPECT_EQ(call("GET", "/boss-accounts/users-for-picker").body,
            Json({{"items", Json::array()}, {"error", "AGENT_TOKEN / SYNC_SERVER_URL 未配置"}}));
  korvana::testing::FakeHttpServer cloud;
  cloud.on("GET", "/api/sync/boss-accounts/users-for-picker",
           korvana::testing::FakeAnswer::json({{"detail", "forbidden"}}, 403));
  iso_->env().set("SYNC_SERVER_URL", cloud.base_url());
  iso_->env().set("AGENT_TOKEN", "akt_x");
  // The cloud's own status and body are passed on inside the error text.
  EXPECT_EQ(call("GET", "/boss-accounts/users-for-picker").body,
            Json({{"items", Json::array()}, {"error", "server HTTP 403: {\"detail\":\"forbidden\"}"}}));
  iso_->env().unset("SYNC_SERVER_URL");

  // Fixed paths win over the account id; bad ids and oversize fields are refused.
  iso_->env().set("CHROME_CDP_URL", "http://127.0.0.1:1");
  // "stop" sits where other routes take an account id, so this shows that the fixed path is
  // matched first. CHROME_CDP_URL points at a port where no browser is expected, hence already
  // idle.
  EXPECT_TRUE(json_bool(call("PUT", "/boss-accounts/stop").body, "already_idle"));
  EXPECT_EQ(call("PUT", "/boss-accounts/abc/activate").status, 422);
  EXPECT_EQ(call("PUT", "/boss-accounts/1", {{"label", std::string(65, 'x')}}).status, 422);
  EXPECT_EQ(call("PUT", "/boss-accounts/1/phone", {{"phone", "13812345678"}}).body["msg"], "账号不存在");
  Json imported = call("POST", "/cookie/import", {{"content", ""}}).body;
  EXPECT_EQ(imported["msg"], "粘贴内容为空");

  auto list = call("GET", "/boss-accounts");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  EXPECT_FALSE(list.body["scheduler_running"].get<bool>());
  EXPECT_EQ(list.body["accounts"], Json::array());
  // Makes the listing query fail, to check that the route answers with a structured code and hint.
  // It comes last because the table stays gone until the next SetUp creates a new database.
  storage::db().read([](storage::Connection& c) { c.exec_script("DROP TABLE boss_accounts"); });
  auto failed = call("GET", "/boss-accounts");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body["detail"]["code"], "boss_accounts_list_failed");
  EXPECT_TRUE(failed.body["detail"].contains("hint"));
}

}  // namespace
}  // namespace korvana::webapp
