/*
 * Writes trace records into day files and checks what the trace functions read back from them. The
 * fixture puts raw lines or JSON records into the file of a chosen day; the tests then ask for
 * them by count, by id, or by window and tenant. The timing, summary, candidate and timeline
 * checks work on record vectors built in memory instead. Times in records and expectations come
 * from one clock, and the exact comparisons hold only while that clock does not move during a
 * test.
 */
#include "src/domains/hr/services/action_trace.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "src/context/tenant.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

class ActionTraceTest : public korvana::testing::RepoTest {
 protected:
  double now_s() const { return core::epoch_seconds(); }
  // Appends a raw line to the day file `days_ago` days back.
  void append(int days_ago, const std::string& line) {
    // An output stream does not create missing folders: without this the open would fail silently
    // and the line would be lost.
    std::filesystem::create_directories(trace::traces_dir());
    // Append mode keeps the lines already planted for that day, so their order in the file is the
    // order of the calls.
    std::ofstream(trace::day_file(now_s() - days_ago * 86400.0), std::ios::app) << line << "\n";
  }
  void record(int days_ago, const Json& fields) {
    Json r = fields;
    // A ts given by the caller wins, so a record can lie in today's file and still carry an older
    // time, as "cut" does in the window test.
    if (!r.contains("ts")) r["ts"] = now_s() - days_ago * 86400.0;
    append(days_ago, dump_stored(r));
  }
  // The first `failures` steps fail and the rest succeed: steps("rate", {1, 1, 1}, 1) gives one
  // failure and two successes.
  static std::vector<Json> steps(const std::string& action, const std::vector<int>& ms,
                                 int failures = 0) {
    std::vector<Json> out;
    for (size_t i = 0; i < ms.size(); ++i)
      out.push_back({{"action", action},
                     {"duration_ms", ms[i]},
                     {"success", static_cast<int>(i) >= failures}});
    return out;
  }
};

TEST_F(ActionTraceTest, WritesOneLinePerRecordWithTimeAndTenant) {
  context::TenantScope scope("co1");
  // Not const, because write_trace fills tenant_id, ts and ts_human into the caller's record.
  Json rec = {{"action", "open_candidate"}, {"candidate_name", "张三"}, {"duration_ms", 120}};
  trace::write_trace(rec);
  EXPECT_EQ(rec["tenant_id"], "co1");
  EXPECT_DOUBLE_EQ(rec["ts"].get<double>(), now_s());
  EXPECT_EQ(rec["ts_human"].get<std::string>().size(), 8u);
  std::ifstream in(trace::day_file(now_s()));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("\"candidate_name\": \"张三\""), std::string::npos);  // stored form, as is
  // A line that is not JSON is skipped: the file now holds three lines but yields two traces.
  append(0, "not json");
  Json second = {{"trace_id", "0123456789ab"}, {"action", ""}};
  trace::write_trace(second);
  auto recent = trace::list_recent_traces(5);
  ASSERT_EQ(recent.size(), 2u);
  // The later record comes last, so the list runs from older to newer.
  EXPECT_EQ(recent[1]["trace_id"], "0123456789ab");
  EXPECT_EQ(trace::list_recent_traces(1).size(), 1u);
  EXPECT_TRUE(trace::list_recent_traces(0).empty());
}

TEST_F(ActionTraceTest, FindTraceLooksBackSevenDaysNewestFirst) {
  // One day past the seven that are searched, so the id exists on disk but is not found.
  record(8, {{"trace_id", "aaaaaaaaaaaa"}});
  record(3, {{"trace_id", "bbbbbbbbbbbb"}, {"n", 1}});
  record(1, {{"trace_id", "bbbbbbbbbbbb"}, {"n", 2}});
  EXPECT_TRUE(trace::find_trace("aaaaaaaaaaaa").is_null());
  // The same id lies in two days; the search starts from the newest, so n is 2 and not 1.
  EXPECT_EQ(trace::find_trace("bbbbbbbbbbbb")["n"], 2);
  EXPECT_TRUE(trace::find_trace("../../etc/x").is_null());
  EXPECT_FALSE(trace::screenshot_path("../../etc/passwd"));
  // Right length, but upper case: an id is accepted in lower case only.
  EXPECT_FALSE(trace::screenshot_path("ABCDEF012345"));
  EXPECT_EQ(trace::screenshot_path("abcdef012345")->filename(), "abcdef012345.png");
  EXPECT_TRUE(trace::is_trace_id(trace::new_trace_id()));
}

TEST_F(ActionTraceTest, WindowReadsEveryDayItTouchesAndFiltersTheTenant) {
  record(0, {{"action", "a"}, {"tenant_id", "co1"}});
  record(1, {{"action", "b"}, {"tenant_id", "co1"}});
  record(2, {{"action", "c"}, {"tenant_id", "co1"}});
  record(2, {{"action", "d"}, {"tenant_id", "co2"}});
  record(0, {{"action", "legacy"}});  // no tenant: "default"
  // Exactly one hour old, and still expected in the one-hour window: the lower bound is inclusive.
  record(0, {{"action", "cut"}, {"tenant_id", "co1"}, {"ts", now_s() - 3600.0}});
  append(0, "{broken");
  auto names = [](const std::vector<Json>& rs) {
    std::vector<std::string> out;
    for (const Json& r : rs) out.push_back(r["action"]);
    return out;
  };
  EXPECT_EQ(names(trace::read_window(1, "co1")), (std::vector<std::string>{"a", "cut"}));
  EXPECT_EQ(names(trace::read_window(72, "co1")), (std::vector<std::string>{"a", "cut", "b", "c"}));
  // An empty tenant switches the filter off: a, b, c, d, legacy and cut make six, while the broken
  // line adds nothing.
  EXPECT_EQ(names(trace::read_window(72, "")).size(), 6u);
  EXPECT_EQ(names(trace::read_window(1, "default")), (std::vector<std::string>{"legacy"}));
}

TEST_F(ActionTraceTest, TimingPercentilesAndRates) {
  std::vector<Json> rs;
  auto add = [&](std::vector<Json> more) { rs.insert(rs.end(), more.begin(), more.end()); };
  add(steps("two", {10, 20}));
  std::vector<int> twenty, hundred;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  for (int i = 1; i <= 100; ++i) hundred.push_back(i);
  add(steps("twenty", twenty));
  add(steps("hundred", hundred));
  add(steps("one", {7}));
  add(steps("rate", {1, 1, 1}, 1));
  rs.push_back({{"action", ""}, {"duration_ms", 5000}});  // an action-API record
  rs.push_back({{"action", "one"}});                      // no duration, no success
  Json rows = trace::timings(rs);
  // Indexed by action because the rows come sorted by average, not in the order the steps were
  // added.
  std::map<std::string, Json> by;
  for (const Json& r : rows) by[r["action"]] = r;
  EXPECT_EQ(by.size(), 5u);
  // The percentile is an element of the sorted durations, not an interpolation: for two values p50
  // is the upper one, for 1 to 100 p95 is 96.
  EXPECT_EQ(by["two"]["p50_ms"], 20);
  EXPECT_EQ(by["twenty"]["p95_ms"], 20);
  EXPECT_EQ(by["hundred"]["p95_ms"], 96);
  // The mean of 1 to 100 is 50.5 and is reported as 50.
  EXPECT_EQ(by["hundred"]["avg_ms"], 50);
  // The record without duration counts as a step but leaves p95 at 7, and its missing success is
  // not a failure.
  EXPECT_EQ(by["one"]["count"], 2);
  EXPECT_EQ(by["one"]["p95_ms"], 7);
  EXPECT_EQ(by["one"]["fail_count"], 0);
  EXPECT_EQ(by["rate"]["fail_rate"], 33.3);
  EXPECT_EQ(rows[0]["action"], "hundred");  // slowest average first

  Json s = trace::summary(rs);
  // The summary counts all records, including the one with an empty action, which gets no row in
  // the breakdown.
  EXPECT_EQ(s["trace_count"], rs.size());
  EXPECT_EQ(s["fail_count"], 1);
  EXPECT_EQ(s["actions_breakdown"][0]["action"], "hundred");
  EXPECT_EQ(s["actions_breakdown"].size(), 5u);
  EXPECT_EQ(trace::action_cn(""), "未知动作");
  EXPECT_EQ(trace::action_cn("dismiss_popup"), "关浮层");
  EXPECT_EQ(trace::action_cn("custom"), "custom");
}

TEST_F(ActionTraceTest, CandidatesAndTimeline) {
  std::vector<Json> rs = {
      {{"candidate_name", "甲"},
       {"ts", 300},
       {"ts_human", "c"},
       {"action", "send_message"},
       {"duration_ms", 5}},
      {{"candidate_name", "乙"},
       {"ts", 200},
       {"candidate_data_id", "d2"},
       {"success", false},
       {"reason", "x"}},
      {{"candidate_name", "甲"},
       {"ts", 100},
       {"ts_human", "a"},
       {"candidate_data_id", "d1"},
       {"action", "open_candidate"},
       {"step_cn", "打开候选人对话页"},
       {"duration_ms", 7},
       {"trace_id", "t"}},
  };
  Json list = trace::candidates(rs, 30);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["candidate_name"], "甲");
  // The newest record of this candidate has no id, so it is taken from the older one.
  EXPECT_EQ(list[0]["candidate_data_id"], "d1");
  EXPECT_EQ(list[0]["step_count"], 2);
  EXPECT_EQ(list[0]["total_duration_ms"], 12);
  // The first sighting goes by ts (100 before 300), not by position in the input.
  EXPECT_EQ(list[0]["first_seen_human"], "a");
  EXPECT_EQ(list[1]["fail_count"], 1);
  EXPECT_EQ(trace::candidates(rs, 1).size(), 1u);
  Json tl = trace::candidate_timeline(rs, "甲");
  EXPECT_EQ(tl["step_count"], 2);
  EXPECT_EQ(tl["timeline"][0]["action_cn"], "打开候选人对话页");
  // This record has no step_cn, so the label is derived from its action; the step before keeps its
  // own.
  EXPECT_EQ(tl["timeline"][1]["action_cn"], "发消息");
  EXPECT_EQ(tl["timeline"][1]["trace_id"], nullptr);
  // A step that does not say whether it succeeded is shown as a success.
  EXPECT_EQ(tl["timeline"][1]["success"], true);
}

}  // namespace
}  // namespace korvana::domains::hr
