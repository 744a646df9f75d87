// The local console's trace, protocol and recording routes on the real
// server over loopback, over a trace store in a temp data root and a
// scripted chat in place of the LLM.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "src/browser/trace/trace_runner.hpp"
#include "src/core/http_client.hpp"
#include "src/http/http.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_store.hpp"
#include "tests/support/env_guard.hpp"
#include "webapp/routers/local_console_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;
using korvana::testing::IsolatedConfig;

// As with any reply that does not parse, the body is then a null Json.
struct TraceConsoleReply {
  long status;
  Json body;
};

// Serves the same router, with the two outside parties of these routes replaced: the chat keeps
// each request and returns answer_, and the site page is only counted. No browser or LLM is
// needed.
class LocalConsoleTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::reset_connections_for_tests();
    // Sets one trace backend as the baseline; the last test switches to the other through the
    // environment.
    iso_.emplace(std::map<std::string, std::string>{{"DEPLOY_MODE", "local"},
                                                    {"TRACE_BACKEND", "cdp"}});
    LocalConsoleDeps deps = default_local_console_deps();
    // Runs on a server thread, hence the lock around chats_ and answer_. The fourth parameter is
    // ignored, so tests can check messages, temperature and token limit only.
    deps.trace_chat = [this](const Json& messages, double temperature, int max_tokens, double) {
      std::lock_guard lock(mu_);
      chats_.push_back({{"messages", messages}, {"temperature", temperature}, {"max_tokens", max_tokens}});
      return answer_;
    };
    // Ignores the work it is handed and never runs it, so a route that needs the page leaves no
    // trace but the count.
    deps.with_site_page = [this](const auto&) { ++page_uses_; };
    app_.mount(local_console_router(std::move(deps)));
    server_ = std::make_unique<http::Server>(app_);
    server_->start();
  }
  // The trace runner is stopped first, while the config and the trace store it uses still exist.
  void TearDown() override {
    browser::trace_runner_stop(1.0);
    // The grace is process-wide and the last test raises it to two minutes, so it is set back for
    // later tests.
    browser::set_trace_proxy_start_grace(800ms);
    server_->stop(1s);
    server_.reset();
    iso_.reset();
    storage::reset_connections_for_tests();
  }
  TraceConsoleReply call(const std::string& method, const std::string& path) {
    core::HttpRequest req;
    req.method = method;
    req.url = server_->base_url() + kLocalConsolePrefix + path;
    auto r = core::http_request(req);
    return {r.status, parse_json_or(r.body, nullptr)};
  }
  trace::TraceStore& store() { return trace::trace_store(); }
  // Stores one event with a timestamp chosen by the test, which makes order and time windows
  // predictable, and returns its row id. The result of record is dereferenced unchecked, so this
  // is for events that are expected to be stored.
  int64_t event(const std::string& sid, const std::string& kind, int64_t ts, int64_t status = 200,
                const std::string& summary = "GET /x") {
    return *store().record(sid, kind, Json::object(),
                           {.url = "https://www.zhipin.com/wapi/x", .method = "GET",
                            .status_code = status, .summary = summary, .ts_ms = ts});
  }

  std::optional<IsolatedConfig> iso_;
  http::App app_;
  std::unique_ptr<http::Server> server_;
  std::mutex mu_;
  std::vector<Json> chats_;
  std::string answer_ = "{}";
  int page_uses_ = 0;
};

// Four events of different kinds, one second apart, so the returned timestamps alone tell which
// rows matched and in what order.
TEST_F(LocalConsoleTraceTest, EventsFilterOnTrimmedKindsAndSortByOrder) {
  const std::string sid = store().start_session("t");
  event(sid, "api", 1000);
  event(sid, "error", 2000, 500);
  event(sid, "cookie", 3000);
  event(sid, "input", 4000);
  struct Case {
    std::string query;
    std::vector<int64_t> ts;
  };
  // Kinds are split at commas, trimmed, and empty parts dropped, so "api, error," means two kinds.
  // Order ignores case; a missing one means newest first, but an unknown word such as "sideways"
  // gives oldest first. The time window includes both ends: 2000 to 3000 returns both events.
  const std::vector<Case> cases = {
      {"kind=api,%20error&order=desc", {2000, 1000}},
      {"kind=api,%20error,&order=ASC", {1000, 2000}},
      {"kind=api,error&order=sideways", {1000, 2000}},
      {"", {4000, 3000, 2000, 1000}},
      {"since_ms=2000&until_ms=3000", {3000, 2000}},
      {"status_code=500", {2000}},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/trace/events?session_id=" + sid + "&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    std::vector<int64_t> ts;
    for (const auto& row : r.body["items"]) ts.push_back(row["ts_ms"].get<int64_t>());
    EXPECT_EQ(ts, c.ts) << c.query;
    EXPECT_EQ(r.body["count"], c.ts.size());
  }
  // A limit of 0 is refused instead of returning an empty list.
  EXPECT_EQ(call("GET", "/trace/events?limit=0").status, 422);
  auto sessions = call("GET", "/trace/sessions");
  ASSERT_EQ(sessions.body["items"].size(), 1u);
  EXPECT_EQ(sessions.body["items"][0]["event_count"], 4);
}

TEST_F(LocalConsoleTraceTest, OneEventAndItsAbsence) {
  const std::string sid = store().start_session("t");
  const int64_t id = event(sid, "api", 1000);
  auto r = call("GET", "/trace/event/" + std::to_string(id));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["kind"], "api");
  auto missing = call("GET", "/trace/event/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "事件不存在或 jsonl 已被清理");
}

// Twenty events lie at 100, 200 and so on up to 2000, and the incident is placed at 1000, in their
// middle, so context exists on both sides.
TEST_F(LocalConsoleTraceTest, IncidentCarriesEvidenceAndContextAroundIt) {
  const std::string sid = store().start_session("t");
  std::vector<int64_t> ids;
  for (int i = 1; i <= 20; ++i) ids.push_back(event(sid, "api", i * 100));
  // The evidence names the events at 400 and 200 in that order, with an id between them that does
  // not exist. The reply must drop the unknown id and keep the given order instead of sorting.
  auto inc = store().insert_incident(sid, "cookie_loss", "high", "lost", {ids[3], 424242, ids[1]},
                                     "k1", 1000);
  ASSERT_TRUE(inc);
  auto r = call("GET", "/trace/incident/" + std::to_string(*inc) + "?context_size=5");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["evidence_events"].size(), 2u);
  EXPECT_EQ(r.body["evidence_events"][0]["id"], ids[3]);
  EXPECT_EQ(r.body["evidence_events"][1]["id"], ids[1]);
  std::vector<int64_t> ts;
  for (const auto& row : r.body["context_events"]) ts.push_back(row["ts_ms"].get<int64_t>());
  // A context_size of 5 counts for each side: 600 to 1000 up to and including the incident's own
  // time, and 1100 to 1500 after it.
  EXPECT_EQ(ts, (std::vector<int64_t>{600, 700, 800, 900, 1000, 1100, 1200, 1300, 1400, 1500}));
  EXPECT_EQ(r.body["incident"]["type"], "cookie_loss");
  auto list = call("GET", "/trace/incidents?type=cookie_loss,%20other");
  EXPECT_EQ(list.body["count"], 1);
  auto missing = call("GET", "/trace/incident/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "incident 不存在");
}

// The method "greet" is recorded first but listed second, so the result does not follow insertion
// order.
TEST_F(LocalConsoleTraceTest, ApiMetricsGroupByMethodWithEmptySlotsAsZeros) {
  store().record_api_metric("greet", "api", true, 100, std::nullopt, false);
  store().record_api_metric("greet", "api", false, 201, std::nullopt, true);
  store().record_api_metric("greet", "rpa", true, 50);
  store().record_api_metric("greet", "other", true, 50);
  store().record_api_metric("chat", "api_then_rpa", true);
  auto r = call("GET", "/protocol/api-metrics?since_hours=1");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["since_hours"], 1);
  ASSERT_EQ(r.body["items"].size(), 2u);
  const Json& chat = r.body["items"][0];
  EXPECT_EQ(chat["method"], "chat");
  // No latency was recorded for this call, and the average is then 0, not null.
  EXPECT_EQ(chat["api_then_rpa"], Json({{"n", 1}, {"ok", 1}, {"avg_lat", 0}, {"fallback", 0}}));
  const Json& greet = r.body["items"][1];
  // The total includes the call of kind "other", which has no slot of its own: two api, one rpa
  // and one other make 4.
  EXPECT_EQ(greet["total"], 4);
  // The latencies 100 and 201 average 150.5, which is rounded up to 151. One of the two calls
  // failed, and that one was also marked as a fallback.
  EXPECT_EQ(greet["api"], Json({{"n", 2}, {"ok", 1}, {"avg_lat", 151}, {"fallback", 1}}));
  EXPECT_EQ(greet["rpa"], Json({{"n", 1}, {"ok", 1}, {"avg_lat", 50}}));
  EXPECT_EQ(greet["api_then_rpa"], Json({{"n", 0}, {"ok", 0}, {"avg_lat", 0}, {"fallback", 0}}));
  EXPECT_EQ(call("GET", "/protocol/api-metrics?method=chat").body["items"].size(), 1u);
}

TEST_F(LocalConsoleTraceTest, ProtocolActionsAndCallChain) {
  const std::string sid = store().start_session("t");
  store().record(sid, "api", Json::object(),
                 {.action_tag = "greet", .url = "https://www.zhipin.com/wapi/zpgeek/friend/add.json",
                  .method = "POST", .status_code = 200, .ts_ms = 1000});
  // This event has no action tag. It still counts in the list of actions, but must stay out of the
  // chain for "greet".
  event(sid, "api", 2000);
  auto actions = call("GET", "/protocol/actions?session_id=" + sid);
  ASSERT_EQ(actions.status, 200);
  EXPECT_EQ(actions.body["count"], 2);
  auto chain = call("GET", "/protocol/action/greet?session_id=" + sid);
  ASSERT_EQ(chain.status, 200) << chain.body.dump();
  EXPECT_EQ(chain.body["action_tag"], "greet");
  EXPECT_EQ(chain.body["count"], 1);
}

// The page count of 0 shows that the request is refused before the site is touched, and the empty
// list shows that no recording is left behind.
TEST_F(LocalConsoleTraceTest, RecordingStartNeedsTheRecorderRunning) {
  auto r = call("POST", "/recording/start?name=x");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["detail"], "请先开启抓包（控制台「📡 抓包模式」），录制需要写入抓包 session");
  EXPECT_EQ(page_uses_, 0);
  EXPECT_TRUE(call("GET", "/recording/list").body["items"].empty());
}

TEST_F(LocalConsoleTraceTest, RecordingDetailAndAnalysisWithFencedAndPlainAnswers) {
  const std::string sid = store().start_session("t");
  const int64_t rec = store().start_recording(sid, "");
  // All at the recording's start, so "now" always covers them.
  const int64_t at = store().get_recording(rec)->value("started_at_ms", int64_t{0});
  event(sid, "input", at, 0, "click 发送");
  event(sid, "input", at, 0, "scroll 100");
  event(sid, "input", at, 0, "");
  event(sid, "api", at, 200, "POST /wapi/send → 200");
  event(sid, "cookie", at);

  auto detail = call("GET", "/recording/" + std::to_string(rec));
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.body["event_count"], 4) << detail.body.dump();  // input ×3 and api, still recording

  // The answer comes wrapped in a Markdown code fence, which has to be removed before the JSON
  // inside can be parsed.
  answer_ = "```json\n{\"summary\": \"发消息\", \"key_apis\": [\"/wapi/send\"], \"warnings\": []}\n```";
  auto r = call("POST", "/recording/" + std::to_string(rec) + "/analyze");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Of the four events in the detail, the analysis leaves out the scroll and the input with an
  // empty summary, so the click and the API call remain.
  EXPECT_EQ(r.body["timeline_count"], 2);
  EXPECT_EQ(r.body["analysis"]["summary"], "发消息");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(chats_.size(), 1u);
    EXPECT_EQ(chats_[0]["temperature"], 0.2);
    EXPECT_EQ(chats_[0]["max_tokens"], 2000);
    const std::string user = chats_[0]["messages"][1]["content"];
    // The recording was started with an empty name, and the prompt puts a placeholder in its
    // place.
    EXPECT_NE(user.find("(无名)"), std::string::npos);
    EXPECT_NE(user.find("click 发送"), std::string::npos);
    EXPECT_EQ(user.find("scroll 100"), std::string::npos);
  }
  // The analysis is kept as JSON text in the recording's notes, so it can be read again without
  // another chat.
  Json stored = parse_json_or(store().get_recording(rec)->value("notes", ""), nullptr);
  EXPECT_EQ(stored["key_apis"], Json::array({"/wapi/send"}));

  answer_ = "这不是 JSON";
  auto plain = call("POST", "/recording/" + std::to_string(rec) + "/analyze");
  // An answer that is not JSON is not an error: its text becomes the summary and is repeated as
  // raw_text.
  EXPECT_EQ(plain.body["analysis"], Json({{"summary", "这不是 JSON"}, {"raw_text", "这不是 JSON"}}));

  EXPECT_EQ(call("POST", "/recording/99999/analyze").status, 404);
  auto missing = call("GET", "/recording/99999");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["detail"], "recording 不存在");
}

TEST_F(LocalConsoleTraceTest, TraceStartFailureIsAConflictAndStatusStaysUsable) {
  const auto bin = iso_->data_root() / "bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "mitmdump") << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(bin / "mitmdump", std::filesystem::perms::owner_all);
  // The temp directory comes first, so the script is found ahead of an installed mitmdump; the
  // system directories stay for the tools a shell may need.
  iso_->env().set("PATH", bin.string() + ":/usr/bin:/bin");
  iso_->env().set("TRACE_BACKEND", "mitm");
  iso_->env().set("TRACE_PROXY_PORT", "0");
  // However slowly the shell starts, it ends within the grace.
  browser::set_trace_proxy_start_grace(2min);
  auto r = call("POST", "/trace/start?note=probe");
  ASSERT_EQ(r.status, 409) << r.body.dump();
  EXPECT_NE(r.body["detail"].get<std::string>().find("mitmdump 启动失败（退出码 3）"), std::string::npos);
  // After the failed start the status route must still answer, and report the proxy as not
  // running.
  auto st = call("GET", "/trace/status");
  ASSERT_EQ(st.status, 200);
  EXPECT_FALSE(st.body["proxy"]["running"].get<bool>());
  EXPECT_EQ(st.body["proxy"]["backend"], "mitm");
  EXPECT_FALSE(st.body["ca"]["ca_exists"].get<bool>());
  // Stopping with nothing running succeeds, with stopped false and no session id.
  auto stop = call("POST", "/trace/stop");
  EXPECT_EQ(stop.body, Json({{"ok", true}, {"stop", {{"running", false}, {"session_id", nullptr}, {"stopped", false}}}}));
}

}  // namespace
}  // namespace korvana::webapp
