// The traffic trace store on a real SQLite index and event files in a temp
// folder: round trips, offsets, queries, incidents, recordings, metrics,
// redaction and retention.
#include "src/trace/trace_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "src/core/clock.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_redact.hpp"
#include "tests/support/env_guard.hpp"

namespace korvana::trace {
namespace {

using korvana::testing::TempDir;

class TraceStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(dir_.path() / "traffic"); }
  void TearDown() override {
    store_.reset();
    storage::reset_connections_for_tests();
  }
  TraceStore& s() { return *store_; }
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }

  TempDir dir_;
  std::optional<TraceStore> store_;
};

TEST_F(TraceStoreTest, EventsRoundTripThroughFileAndIndex) {
  const std::string sid = s().start_session("console-start");
  EXPECT_EQ(sid.size(), 16u);
  EXPECT_EQ(s().latest_active_session(), sid);
  EXPECT_FALSE(s().record(sid, "request", Json::object()).has_value());

  auto first = s().record(sid, "api", {{"type", "ws-handshake"}, {"url", "wss://x"}},
                          {.url = "wss://x", .method = "WS", .summary = "WS 握手", .ts_ms = 1000});
  auto second = s().record(sid, "error", {{"n", "中文"}},
                           {.action_tag = "send_message", .url = "https://a/b", .method = "POST",
                            .status_code = 429, .ts_ms = 2000});
  ASSERT_TRUE(first && second);
  Json rows = s().query_index({.session_id = sid, .order = "asc"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["byte_offset"], 0);
  const std::string file = korvana::testing::read_file(s().session_file(sid));
  EXPECT_EQ(rows[1]["byte_offset"], static_cast<int64_t>(file.find('\n') + 1));
  EXPECT_NE(file.find("中文"), std::string::npos);  // not escaped

  Json rec = *s().get_payload(*second);
  EXPECT_EQ(rec.dump(),
            R"({"ts_ms":2000,"kind":"error","action_tag":"send_message","url":"https://a/b",)"
            R"("method":"POST","status_code":429,"summary":null,"payload":{"n":"中文"}})");
  EXPECT_EQ(s().query_index({.session_id = sid, .order = "desc"})[0]["id"], *second);
  EXPECT_EQ(s().query_index({.session_id = sid, .order = "whatever"})[0]["id"], *first);
  EXPECT_EQ(s().query_index({.kinds = {"error"}}).size(), 1u);
  EXPECT_EQ(s().query_index({.action_tag = "send_message"}).size(), 1u);
  EXPECT_EQ(s().query_index({.since_ms = 1500}).size(), 1u);
  EXPECT_EQ(s().query_index({.status_code = 429}).size(), 1u);
  EXPECT_EQ(s().session_stats(sid),
            Json({{"session_id", sid}, {"total", 2}, {"by_kind", {{"api", 1}, {"error", 1}}},
                  {"error_count", 1}}));
  EXPECT_EQ(s().list_sessions()[0]["event_count"], 2);

  // Files are the owner's only.
  EXPECT_EQ(mode_of(s().session_file(sid)), 0600u);
  EXPECT_EQ(mode_of(s().root() / sid), 0700u);
  std::filesystem::remove_all(s().root() / sid);
  EXPECT_FALSE(s().get_payload(*first).has_value());
}

TEST_F(TraceStoreTest, SessionsAndRecordingsEndOnce) {
  const std::string sid = s().start_session();
  s().end_session(sid);
  auto ended = s().list_sessions()[0]["ended_at_ms"];
  ASSERT_FALSE(ended.is_null());
  core::ManualClock clock(core::now_utc() + std::chrono::hours(1));
  core::ClockOverride over([&] { return clock.now(); });
  s().end_session(sid);
  EXPECT_EQ(s().list_sessions()[0]["ended_at_ms"], ended);
  EXPECT_FALSE(s().latest_active_session().has_value());

  const int64_t rec = s().start_recording(sid, "greet");
  s().record(sid, "input", {{"kind", "click"}});
  s().end_recording(rec, "first notes");
  s().end_recording(rec, "");
  EXPECT_EQ(json_str(*s().get_recording(rec), "notes"), "first notes");
  s().update_recording_notes(rec, "summary");
  Json list = s().list_recordings();
  EXPECT_EQ(list[0]["notes"], "summary");
  EXPECT_EQ(list[0]["input_count"], 1);
  EXPECT_FALSE(s().latest_active_recording().has_value());
}

TEST_F(TraceStoreTest, IncidentsAreDeduplicatedAndDecoded) {
  const std::string sid = s().start_session();
  auto id = s().insert_incident(sid, "rate_limit", "error", "限流", {3, 4}, "k1", 500, "greet",
                                {{"count", 2}});
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(s().insert_incident(sid, "rate_limit", "warn", "again", {5}, "k1").has_value());
  Json one = *s().get_incident(*id);
  EXPECT_EQ(one["evidence_ids"], Json::array({3, 4}));
  EXPECT_EQ(one["payload"], Json({{"count", 2}}));
  EXPECT_EQ(one["severity"], "error");
  EXPECT_FALSE(one.contains("payload_json"));
  s().db().read([](storage::Connection& c) {
    c.exec("UPDATE trace_incidents SET evidence_ids = 'nope', payload_json = '[' WHERE dedupe_key = 'k1'");
  });
  Json listed = s().list_incidents({.types = {"rate_limit"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["evidence_ids"], Json::array());
  EXPECT_EQ(listed[0]["payload"], Json::object());
}

TEST_F(TraceStoreTest, MetricsAreSummarisedPerMethodAndPath) {
  s().record_api_metric("send_message", "api", true, 100);
  s().record_api_metric("send_message", "api", false, std::nullopt, "BossApiError");
  s().record_api_metric("send_message", "api_then_rpa", true, 900, std::nullopt, true);
  s().record_api_metric("request_resume", "rpa", true, 50);
  Json sum = s().api_metrics_summary();
  ASSERT_EQ(sum.size(), 3u);
  EXPECT_EQ(sum[0]["method"], "request_resume");
  EXPECT_EQ(sum[1]["path_taken"], "api");
  EXPECT_EQ(sum[1]["n"], 2);
  EXPECT_EQ(sum[1]["ok_n"], 1);
  EXPECT_DOUBLE_EQ(sum[1]["avg_lat"].get<double>(), 100.0);
  EXPECT_EQ(sum[2]["fallback_n"], 1);
  EXPECT_EQ(s().api_metrics_summary(std::nullopt, "request_resume").size(), 1u);
}

TEST_F(TraceStoreTest, CookiesAndTokensAreRedactedWhenWritten) {
  const std::string sid = s().start_session();
  Json payload = {
      {"request",
       {{"method", "GET"},
        {"headers", {{"cookie", "wt2=secret; zp_at=; a=1"}, {"zp_token", "tok123"}, {"accept", "*/*"}}},
        {"zp", {{"cookie", "wt2=secret; zp_at="}, {"__zp_stoken__", "abcd"}, {"user-agent", "UA"}}}}},
      {"response", {{"status_code", 200}, {"headers", {{"Set-Cookie", "wt2=; Path=/; Max-Age=0"}}}}}};
  auto id = s().record(sid, "api", payload, {.url = "https://a", .method = "GET", .status_code = 200});
  auto cookie = s().record(sid, "cookie",
                           {{"source", "set-cookie"},
                            {"set_cookie", Json::array({"wbg=xyz; Expires=Thu, 01 Jan 1970 00:00:00 GMT"})}});
  const std::string file = korvana::testing::read_file(s().session_file(sid));
  EXPECT_EQ(file.find("secret"), std::string::npos);
  EXPECT_EQ(file.find("tok123"), std::string::npos);
  EXPECT_EQ(file.find("xyz;"), std::string::npos);
  Json rec = *s().get_payload(*id);
  EXPECT_EQ(rec["payload"]["request"]["headers"]["cookie"], "wt2=<6>; zp_at=; a=<1>");
  EXPECT_EQ(rec["payload"]["request"]["headers"]["zp_token"], "<6>");
  EXPECT_EQ(rec["payload"]["request"]["headers"]["accept"], "*/*");
  EXPECT_EQ(rec["payload"]["request"]["zp"]["__zp_stoken__"], "<4>");
  EXPECT_EQ(rec["payload"]["request"]["zp"]["user-agent"], "UA");
  EXPECT_EQ(rec["payload"]["response"]["headers"]["Set-Cookie"], "wt2=; Path=/; Max-Age=0");
  EXPECT_EQ((*s().get_payload(*cookie))["payload"]["set_cookie"][0],
            "wbg=<3>; Expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST_F(TraceStoreTest, OldEndedSessionsAreRemovedWhenANewOneStarts) {
  korvana::testing::EnvGuard env;
  env.set("TRACE_RETENTION_DAYS", "14");
  const std::string old = s().start_session();
  s().record(old, "api", Json::object());
  s().insert_incident(old, "error_burst", "warn", "x", {1}, "old-key");
  s().end_session(old);
  const std::string open = s().start_session();
  core::ManualClock clock(core::now_utc() + std::chrono::hours(24 * 15));
  core::ClockOverride over([&] { return clock.now(); });
  const std::string fresh = s().start_session();
  Json sessions = s().list_sessions();
  ASSERT_EQ(sessions.size(), 2u);  // the open one is kept however old
  EXPECT_FALSE(std::filesystem::exists(s().root() / old));
  EXPECT_TRUE(s().list_incidents({}).empty());
  EXPECT_TRUE(std::filesystem::exists(s().session_file(open)));
  EXPECT_TRUE(std::filesystem::exists(s().session_file(fresh)));
}

TEST(TraceRedact, CookieForms) {
  EXPECT_EQ(redact_cookie_header(""), "");
  EXPECT_EQ(redact_cookie_header("a=1;b=22;  c="), "a=<1>; b=<2>; c=");
  EXPECT_EQ(redact_set_cookie("x=abc"), "x=<3>");
  EXPECT_EQ(redact_set_cookie("x=; Max-Age=0"), "x=; Max-Age=0");
  EXPECT_EQ(redact_token("中文"), "<2>");
  EXPECT_TRUE(is_token_header("Authorization"));
  EXPECT_FALSE(is_token_header("referer"));
}

}  // namespace
}  // namespace korvana::trace
