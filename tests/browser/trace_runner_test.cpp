// The trace recorder front: the interception proxy backend with a real
// mitmdump on loopback, its failure paths with stand-in programs, the CA pin
// file, and the page backend on the headless chromium.
#include "src/browser/trace/trace_runner.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "src/browser/cdp/page/page.hpp"
#include "src/browser/trace/page_recorder.hpp"
#include "src/core/http_client.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_store.hpp"
#include "tests/browser/browser_fixture.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/mail_servers.hpp"
#include "tests/support/wait.hpp"

namespace korvana::testing {
namespace {

namespace fs = std::filesystem;

// The runner is reached through free functions and keeps its state between tests, so each test
// gets its own configuration and must leave nothing running.
class TraceRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The odd case and the spaces are deliberate: the proxy tests work only if the backend name is
    // trimmed and lowercased.
    iso_.emplace(std::map<std::string, std::string>{{"BOSS_WEB_ORIGIN", site_.base_url()},
                                                    {"TRACE_BACKEND", " MITM "}});
  }
  // The order matters: the proxy is stopped and its session ended while the configuration still
  // exists, and the database connections are dropped before the isolated setup goes. The grace is
  // put back because one test raises it to two minutes.
  void TearDown() override {
    browser::trace_runner_stop(1.0);
    browser::set_trace_proxy_start_grace(std::chrono::milliseconds(800));
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  // A stand-in proxy program on PATH running `script`.
  void fake_mitmdump(const std::string& script) {
    const fs::path dir = iso_->data_root() / "bin";
    fs::create_directories(dir);
    std::ofstream(dir / "mitmdump") << "#!/bin/sh\n" << script << "\n";
    fs::permissions(dir / "mitmdump", fs::perms::owner_all);
    iso_->env().set("PATH", dir.string() + ":/usr/bin:/bin");
  }

  FakeHttpServer site_;
  std::optional<IsolatedConfig> iso_;
};

// Anything but a trimmed, case-blind "mitm" selects the page backend, including an empty or unset
// variable and the near miss "mitmx".
TEST_F(TraceRunnerTest, BackendChoiceFollowsTheEnvironmentAtEachCall) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" MITM ", "mitm"}, {"mitm", "mitm"}, {"cdp", "cdp"}, {"", "cdp"}, {"mitmx", "cdp"}};
  for (const auto& [value, want] : cases) {
    iso_->env().set("TRACE_BACKEND", value);
    EXPECT_EQ(browser::trace_backend(), want) << value;
  }
  iso_->env().unset("TRACE_BACKEND");
  EXPECT_EQ(browser::trace_backend(), "cdp");
}

// A stop without a start is no error, and both backends must answer it alike.
TEST_F(TraceRunnerTest, StopWithNothingRunningReportsNothingStopped) {
  for (const char* backend : {"mitm", "cdp"}) {
    iso_->env().set("TRACE_BACKEND", backend);
    Json r = browser::trace_runner_stop();
    EXPECT_EQ(r, Json({{"running", false}, {"session_id", nullptr}, {"stopped", false}})) << backend;
  }
}

// Follows one request from the client through the proxy to the fake site, then reads what the
// proxy stored, stops it and checks the certificate files it left behind.
TEST_F(TraceRunnerTest, MitmdumpRecordsALoopbackRequestWithCookiesRedacted) {
  site_.on("GET", "/api/ping", FakeAnswer::json({{"pong", true}})
                                   .with_header("Set-Cookie", "wt2=newsecret; Path=/; Max-Age=60"));
  const int port = free_loopback_port();
  Json st = browser::trace_runner_start({.port = port, .note = "probe"});
  ASSERT_TRUE(st["running"].get<bool>());
  EXPECT_FALSE(st.contains("backend"));
  EXPECT_EQ(st["port"], port);
  const std::string sid = st["session_id"].get<std::string>();
  // A second start while the proxy runs returns the existing session and does not launch another
  // proxy.
  EXPECT_TRUE(browser::trace_runner_start({.port = port})["session_id"] == sid);

  core::HttpRequest req;
  req.url = site_.base_url() + "/api/ping?x=1";
  req.proxy = "http://127.0.0.1:" + std::to_string(port);
  // The empty cookie value is there to check that redaction leaves it empty.
  req.headers = {{"Cookie", "wt2=secret; empty="}, {"zp_token", "tok123"}};
  req.timeout = std::chrono::milliseconds(10000);
  core::HttpResponse resp;
  wait_until([&] {  // the proxy may still be binding its port
    try {
      resp = core::http_request(req);
      return true;
    } catch (const core::HttpError&) {
      return false;
    }
  });
  ASSERT_EQ(resp.status, 200);
  // Attempts that failed while the proxy was starting must not have reached the site.
  EXPECT_EQ(site_.count("GET", "/api/ping"), 1u);

  auto& store = trace::trace_store();
  Json rows;
  // The proxy stores its rows on its own time, so the test waits for both; ascending order puts
  // the api row before the cookie row.
  wait_until([&] {
    rows = store.query_index({.session_id = sid, .order = "ASC"});
    return rows.size() >= 2;
  });
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0]["kind"], "api");
  EXPECT_EQ(rows[0]["status_code"], 200);
  EXPECT_EQ(rows[0]["method"], "GET");
  Json rec = *store.get_payload(rows[0]["id"].get<int64_t>());
  // A secret is replaced by its length: "secret" and "tok123" have 6 characters, "newsecret" has
  // 9. Cookie names and attributes such as Path stay readable.
  EXPECT_EQ(rec["payload"]["request"]["headers"]["Cookie"], "wt2=<6>; empty=");
  EXPECT_EQ(rec["payload"]["request"]["headers"]["zp_token"], "<6>");
  EXPECT_EQ(rec["payload"]["response"]["body"], R"({"pong":true})");
  EXPECT_EQ(rows[1]["kind"], "cookie");
  Json cookie = *store.get_payload(rows[1]["id"].get<int64_t>());
  EXPECT_EQ(cookie["payload"]["set_cookie"], Json::array({"wt2=<9>; Path=/; Max-Age=60"}));
  std::ifstream events(store.session_file(sid));
  std::string all((std::istreambuf_iterator<char>(events)), {});
  // Searches the raw session file, so a value that leaked outside the fields checked above is
  // found as well; "newsecret" contains the same word.
  EXPECT_EQ(all.find("secret"), std::string::npos);

  Json mid = browser::trace_runner_status();
  // The status names the backend, although the reply to start did not.
  EXPECT_EQ(mid["backend"], "mitm");
  EXPECT_EQ(mid["stats"].is_null(), false);
  Json stopped = browser::trace_runner_stop();
  EXPECT_EQ(stopped, Json({{"running", false}, {"session_id", sid}, {"stopped", true}}));
  EXPECT_FALSE(browser::trace_runner_is_running());
  Json sessions = store.list_sessions();
  ASSERT_FALSE(sessions.empty());
  EXPECT_FALSE(sessions[0]["ended_at_ms"].is_null());

  // The proxy made its CA under HOME on first start; the pin follows it.
  ASSERT_TRUE(fs::exists(browser::proxy_ca_path()));
  auto pin = browser::ensure_spki_file();
  ASSERT_TRUE(pin);
  // Base64 of a 32-byte digest is 44 characters long with one padding sign at the end.
  EXPECT_EQ(pin->size(), 44u);
  EXPECT_EQ(pin->back(), '=');
  std::ifstream pf(browser::proxy_spki_path());
  std::string content((std::istreambuf_iterator<char>(pf)), {});
  // The file ends in a newline, which reading must strip again to give back the same pin.
  EXPECT_EQ(content, *pin + "\n");
  EXPECT_EQ(browser::read_spki_file(), pin);
  Json ca = browser::proxy_ca_status();
  EXPECT_TRUE(ca["ca_exists"].get<bool>());
  EXPECT_EQ(ca["spki"], *pin);
}

// The session is created before the program is launched, so a failed launch has to end it, or it
// would stay open in the list.
TEST_F(TraceRunnerTest, AProxyThatExitsAtOnceFailsTheStartAndEndsItsSession) {
  fake_mitmdump("exit 3");
  // However slowly the shell starts, it ends within the grace.
  browser::set_trace_proxy_start_grace(std::chrono::minutes(2));
  try {
    browser::trace_runner_start({.port = free_loopback_port()});
    FAIL() << "start should fail";
  } catch (const browser::TraceRunnerError& e) {
    EXPECT_NE(std::string(e.what()).find("mitmdump 启动失败（退出码 3），日志: "), std::string::npos)
        << e.what();
  }
  Json st = browser::trace_runner_status();
  EXPECT_FALSE(st["running"].get<bool>());
  EXPECT_TRUE(st["session_id"].is_null());
  Json sessions = trace::trace_store().list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The note used when the caller of the proxy backend gives none.
  EXPECT_EQ(sessions[0]["note"], "manual-start");
  EXPECT_FALSE(sessions[0]["ended_at_ms"].is_null());
}

TEST_F(TraceRunnerTest, AMissingProxyProgramIsAConflictAndEndsItsSession) {
  // A directory that doesn't exist, so the program lookup finds nothing.
  iso_->env().set("PATH", (iso_->data_root() / "nothing").string());
  try {
    browser::trace_runner_start({.port = free_loopback_port()});
    FAIL() << "start should fail";
  } catch (const browser::TraceRunnerError& e) {
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(std::string(e.what()).rfind("找不到 mitmdump 可执行文件", 0), 0u) << e.what();
  }
  Json sessions = trace::trace_store().list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0]["ended_at_ms"].is_null());
}

// The script ignores the termination signal and loops forever, so only a kill can end it. Stop
// waits the given 0.3 s and must then still report the session as stopped.
TEST_F(TraceRunnerTest, AProxyThatIgnoresTerminationIsKilled) {
  fake_mitmdump("trap '' TERM\nwhile true; do sleep 0.1; done");
  Json st = browser::trace_runner_start({.port = free_loopback_port()});
  ASSERT_TRUE(st["running"].get<bool>());
  Json r = browser::trace_runner_stop(0.3);
  EXPECT_TRUE(r["stopped"].get<bool>());
  EXPECT_EQ(r["session_id"], st["session_id"]);
  EXPECT_FALSE(browser::trace_runner_is_running());
}

// The death of the proxy is noticed by asking for the status. That reports not running but keeps
// the session id and statistics, so the caller can see what was recorded; the next start ends that
// session and opens a new one.
TEST_F(TraceRunnerTest, AProxyThatDiedKeepsItsSessionUntilTheNextStart) {
  // The fake proxy runs until the test tells it to end.
  const fs::path die = iso_->data_root() / "die";
  fake_mitmdump("until [ -e '" + die.string() + "' ]; do sleep 0.02; done");
  Json st = browser::trace_runner_start({.port = free_loopback_port()});
  ASSERT_TRUE(st["running"].get<bool>());
  // Creating the file ends the script's loop, which imitates a proxy that quits unasked.
  std::ofstream(die) << "";
  Json dead;
  ASSERT_TRUE(wait_until([&] {
    dead = browser::trace_runner_status();
    return !dead["running"].get<bool>();
  }));
  EXPECT_EQ(dead["session_id"], st["session_id"]);
  EXPECT_TRUE(dead["stats"].is_object());
  fs::remove(die);  // the next proxy runs until told again
  Json again = browser::trace_runner_start({.port = free_loopback_port()});
  EXPECT_NE(again["session_id"], st["session_id"]);
  Json sessions = trace::trace_store().list_sessions();
  for (const auto& s : sessions) {
    if (s["session_id"] == st["session_id"]) {
      EXPECT_FALSE(s["ended_at_ms"].is_null());
    }
  }
}

TEST_F(TraceRunnerTest, BlankPinFileReadsAsNothing) {
  fs::create_directories(browser::proxy_spki_path().parent_path());
  // A file with nothing but whitespace must not be passed on as a pin.
  std::ofstream(browser::proxy_spki_path()) << "  \n";
  EXPECT_FALSE(browser::read_spki_file());
  Json ca = browser::proxy_ca_status();
  EXPECT_TRUE(ca["spki"].is_null());
}

// The same isolation for the page backend, which records from a page of the shared browser and
// needs no proxy program.
class TraceRunnerPageTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    iso_.emplace(std::map<std::string, std::string>{{"BOSS_WEB_ORIGIN", site_.base_url()},
                                                    {"TRACE_BACKEND", "cdp"}});
  }
  // Recording stops while the page still exists, and the page source is removed because the tests'
  // functions refer to this fixture, which is about to go.
  void TearDown() override {
    browser::trace_runner_stop(2.0);
    browser::set_trace_page_source(nullptr);
    BrowserTest::TearDown();
    storage::reset_connections_for_tests();
    iso_.reset();
  }
  FakeHttpServer site_;
  std::optional<IsolatedConfig> iso_;
};

TEST_F(TraceRunnerPageTest, StartAttachesOnceAndStopEndsTheSession) {
  browser::set_trace_page_source([this] { return *page; });
  // An empty note counts as none, so the session gets the default "cdp-start" checked below.
  Json st = browser::trace_runner_start({.note = ""});
  ASSERT_TRUE(st["running"].get<bool>());
  EXPECT_EQ(st["backend"], "cdp");
  // No proxy listens here, hence port 0.
  EXPECT_EQ(st["port"], 0);
  const Json sid = st["session_id"];
  EXPECT_EQ(browser::trace_runner_start()["session_id"], sid);
  Json sessions = trace::trace_store().list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["note"], "cdp-start");
  Json r = browser::trace_runner_stop();
  EXPECT_EQ(r, Json({{"running", false}, {"session_id", sid}, {"stopped", true}}));
  EXPECT_FALSE(browser::trace_recorder().active());
}

// Unlike a dead proxy, a closed page does not cost the session: the next start attaches to the new
// page and goes on under the same id, so the store still lists one session.
TEST_F(TraceRunnerPageTest, AClosedPageIsReportedAndTheNextStartFollowsTheNewPage) {
  browser::set_trace_page_source([this] { return *page; });
  const Json sid = browser::trace_runner_start()["session_id"];
  page->close(limit());
  EXPECT_FALSE(browser::trace_runner_status()["running"].get<bool>());
  EXPECT_EQ(browser::trace_runner_status()["session_id"], sid);
  cdp::Page next = shared_browser().new_page("about:blank", limit());
  // Captured by value, so the source has a page handle of its own.
  browser::set_trace_page_source([next] { return next; });
  Json st = browser::trace_runner_start();
  EXPECT_TRUE(st["running"].get<bool>());
  EXPECT_EQ(st["session_id"], sid);
  EXPECT_EQ(trace::trace_store().list_sessions().size(), 1u);
  browser::trace_runner_stop();
  next.close(limit());
}

// Getting the page fails after the session was created. Start must end that session, forget its id
// and wrap the plain error in a TraceRunnerError that keeps the original text.
TEST_F(TraceRunnerPageTest, AFailedAttachEndsTheSessionAndRaises) {
  browser::set_trace_page_source([]() -> cdp::Page { throw std::runtime_error("no chrome"); });
  try {
    browser::trace_runner_start();
    FAIL() << "start should fail";
  } catch (const browser::TraceRunnerError& e) {
    EXPECT_EQ(std::string(e.what()), "CDP attach 失败: no chrome");
  }
  EXPECT_TRUE(browser::trace_runner_status()["session_id"].is_null());
  Json sessions = trace::trace_store().list_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_FALSE(sessions[0]["ended_at_ms"].is_null());
}

}  // namespace
}  // namespace korvana::testing
