// Incident detection over a real trace store in a temp folder.
#include "src/trace/incidents.hpp"

#include <gtest/gtest.h>

#include <set>

#include "src/core/clock.hpp"
#include "src/storage/db.hpp"
#include "src/trace/trace_store.hpp"
#include "tests/support/env_guard.hpp"
#include "tests/support/log_capture.hpp"

namespace korvana::trace {
namespace {

// Records events with hand-picked timestamps into a fresh session, so that minute buckets and time
// windows can be hit to the millisecond. `dir_` is declared first and so is removed last, after
// the store that lives in it.
class IncidentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.emplace(dir_.path() / "traffic");
    sid_ = store_->start_session();
  }
  void TearDown() override {
    // The store goes before the connections are reset, and both before the folder is deleted.
    store_.reset();
    storage::reset_connections_for_tests();
  }
  // An error answer at `ts` with `status` and `body`.
  int64_t error_at(int64_t ts, int status, const std::string& body = "", const std::string& url = "https://z/api") {
    // The status is given twice, in the payload and in the event's metadata. The returned id is
    // what incidents list as evidence.
    return *store_->record(sid_, "error",
                           {{"request", {{"method", "GET"}, {"url", url}}},
                            {"response", {{"status_code", status}, {"body", body}}}},
                           {.action_tag = "greet", .url = url, .method = "GET", .status_code = status, .ts_ms = ts});
  }
  int64_t api_at(int64_t ts, int status, const std::string& body) {
    return *store_->record(sid_, "api", {{"response", {{"status_code", status}, {"body", body}}}},
                           {.url = "https://z/ok", .method = "GET", .status_code = status, .ts_ms = ts});
  }
  int64_t cookies_at(int64_t ts, const Json& lines) {
    return *store_->record(sid_, "cookie", {{"source", "set-cookie"}, {"set_cookie", lines}},
                           {.url = "https://z/login", .ts_ms = ts});
  }
  // Looks across sessions; a test that uses more than one has to filter by session itself.
  Json incidents(const std::string& type) { return store_->list_incidents({.types = {type}}); }

  korvana::testing::TempDir dir_;
  std::optional<TraceStore> store_;
  std::string sid_;
};

TEST(SetCookieClears, EmptyValuesAndExpiryClearALoginCookie) {
  struct Case {
    std::string line;
    std::string name;
    bool clears;
  };
  for (const auto& c : std::vector<Case>{
           {"wt2=; Path=/", "wt2", true},
           {"WBG=abc; Max-Age=0", "wbg", true},
           {"wt2=\"\"; Path=/", "wt2", true},
           {"bst=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "bst", true},
           {"bst=x; expires=01-Jan-1970 00:00:00 GMT", "bst", true},
           {"wt2=abc; Path=/", "wt2", false},
           {"other=; Path=/", "wt2", false}}) {
    // Cookie and attribute names match in any case ("WBG" against "wbg"), a quoted empty value
    // counts as empty, and clearing a different cookie does not count.
    EXPECT_EQ(set_cookie_clears(c.line, c.name), c.clears) << c.line;
  }
}

TEST_F(IncidentsTest, RefusalsRateLimitsAndClearedCookies) {
  const int64_t t = 1'700'000'000'000;  // start of a minute bucket + 20 s
  // One event that gives two incidents: the status makes it a block, and the phrase in its body a
  // rate limit.
  int64_t both = error_at(t, 403, "{\"message\":\"操作过于频繁\"}");
  error_at(t + 1000, 403);
  error_at(t + 2000, 429, "code 4106");  // same minute: no second rate limit
  api_at(t + 3000, 200, "4106");         // a 200 is never searched
  // Two of the three lines clear a login cookie; "zp_at" keeps a value and gives nothing.
  cookies_at(t + 4000, Json::array({"wt2=; Path=/", "WBG=v; Max-Age=0", "zp_at=v; Path=/"}));

  auto found = scan_session(*store_, sid_);
  // Two blocks, one rate limit and two lost cookies. The two 403s share a minute and still count
  // separately, unlike the rate limits.
  EXPECT_EQ(found.size(), 5u);
  Json blocks = incidents("block_403");
  ASSERT_EQ(blocks.size(), 2u);
  // The earliest block is at index 1, so the list runs from newest to oldest.
  EXPECT_EQ(blocks[1]["evidence_ids"], Json::array({both}));
  EXPECT_EQ(blocks[1]["summary"], "403 阻断 @ https://z/api");
  EXPECT_EQ(blocks[1]["action_tag"], "greet");
  Json limits = incidents("rate_limit");
  ASSERT_EQ(limits.size(), 1u);
  EXPECT_EQ(limits[0]["summary"], "BOSS 频控 (操作过于频繁) @ https://z/api");
  // The 403 at t is the one kept for this minute, not the 429 two seconds later.
  EXPECT_EQ(limits[0]["payload"]["status_code"], 403);
  Json lost = incidents("cookie_loss");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0]["severity"], "critical");
  // Compared as a set, since both losses come from one event and their order does not matter here.
  std::set<std::string> names{json_str(lost[0]["payload"], "cookie_key"),
                              json_str(lost[1]["payload"], "cookie_key")};
  EXPECT_EQ(names, (std::set<std::string>{"wt2", "wbg"}));

  // A second scan over the same events stores nothing new.
  EXPECT_TRUE(scan_session(*store_, sid_).empty());
}

TEST_F(IncidentsTest, BurstsNeedFiveErrorsWithinSixtySeconds) {
  // Rounded down to a full minute, so offsets from t are also offsets within the bucket.
  const int64_t t = 1'700'000'000'000 - 1'700'000'000'000 % 60000;
  for (int i = 0; i < 4; ++i) error_at(t + i * 1000, 404);
  // The run from t holds four errors (0 to 3 s); the run from t+1000 also holds four (1, 2, 3 and
  // 60.001 s).
  error_at(t + 60000 + 1, 500);  // one millisecond too late for a run from t
  scan_session(*store_, sid_);
  EXPECT_TRUE(incidents("error_burst").empty());

  // Now 1, 2, 3, 60.001 and 61 s make five, so the window's end is inclusive. The scan must also
  // look again at events that an earlier scan has already seen.
  error_at(t + 60000 + 1000, 500);  // runs from t+1000 span exactly 60 s
  scan_session(*store_, sid_);
  Json bursts = incidents("error_burst");
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0]["evidence_ids"].size(), 5u);
  EXPECT_EQ(bursts[0]["payload"]["window_ms"], 60000);
  EXPECT_EQ(bursts[0]["summary"], "60s 内 5+ 4xx 错误（首条 https://z/api）");
}

TEST_F(IncidentsTest, BurstsAreKeyedByTheMinuteOfTheirFirstEvent) {
  const int64_t minute = 1'700'000'000'000 - 1'700'000'000'000 % 60000;
  // Ten errors within 30 s, all possible first events in one minute.
  for (int i = 0; i < 10; ++i) error_at(minute + i * 3000, 404);
  scan_session(*store_, sid_);
  EXPECT_EQ(incidents("error_burst").size(), 1u);
  // Ten more across a minute boundary: first events in two buckets.
  store_->end_session(sid_);
  sid_ = store_->start_session();
  // Runs can start at 50, 53, 56 and 59 s of one minute and at 2 and 5 s of the next, which gives
  // two buckets.
  for (int i = 0; i < 10; ++i) error_at(minute + 5 * 60000 + 50000 + i * 3000, 404);
  scan_session(*store_, sid_);
  EXPECT_EQ(store_->list_incidents({.session_id = sid_, .types = {"error_burst"}}).size(), 2u);
}

TEST_F(IncidentsTest, OnlyOpenRecentSessionsAreScannedAndTheJobReports) {
  // Starts at the real time because SetUp opened the session before the override was in place.
  core::ManualClock clock(core::now_utc());
  core::ClockOverride over([&] { return clock.now(); });
  const int64_t now = now_ms();
  error_at(now - 1000, 403);
  const std::string ended = store_->start_session();
  // The same 403 as in the open session, so only the ended state can explain its absence from the
  // report.
  store_->record(ended, "error", Json::object(), {.status_code = 403, .ts_ms = now - 1000});
  store_->end_session(ended);

  korvana::testing::LogCapture logs;
  Json r = run_incident_scan_once(*store_);
  EXPECT_TRUE(json_bool(r, "ok"));
  EXPECT_EQ(r["new_count"], 1);
  EXPECT_TRUE(r["by_session"].contains(sid_));
  EXPECT_FALSE(r["by_session"].contains(ended));
  EXPECT_TRUE(logs.has("[incident_scan] 新检测到 1 个风控事件"));

  Json again = run_incident_scan_once(*store_);
  EXPECT_EQ(again["new_count"], 0);
  // Sessions without new incidents are left out rather than listed with a zero.
  EXPECT_EQ(again["by_session"], Json::object());
}

}  // namespace
}  // namespace korvana::trace
