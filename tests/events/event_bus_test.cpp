#include "src/events/event_bus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/core/clock.hpp"
#include "src/events/remote_flags.hpp"

namespace korvana::events {
namespace {

using std::chrono::milliseconds;

Json numbered(int n) { return {{"type", "progress"}, {"data", {{"n", n}}}}; }

TEST(EventBus, SlowSubscriberKeepsTheNewest64) {
  EventBus bus;
  auto sub = bus.subscribe("c1");
  for (int n = 1; n <= 70; ++n) EXPECT_EQ(bus.publish("c1", numbered(n)), 1u);
  EXPECT_EQ(sub.pending(), kQueueMax);
  EXPECT_EQ(sub.dropped(), 6u);
  for (int n = 7; n <= 70; ++n) {
    auto e = sub.next(milliseconds(0));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["data"]["n"], n);
  }
  EXPECT_FALSE(sub.next(milliseconds(0)).has_value());
}

TEST(EventBus, EventsReachOnlyTheirTenant) {
  EventBus bus;
  auto a1 = bus.subscribe("A");
  auto a2 = bus.subscribe("A");
  auto b = bus.subscribe("B");
  EXPECT_EQ(bus.publish("A", numbered(1)), 2u);
  EXPECT_EQ(bus.publish("C", numbered(2)), 0u);
  EXPECT_EQ(bus.publish("", numbered(3)), 0u);
  EXPECT_EQ(a1.pending(), 1u);
  EXPECT_EQ(a2.pending(), 1u);
  EXPECT_EQ(b.pending(), 0u);
}

TEST(EventBus, TimestampAddedToACopyOnlyWhenMissing) {
  core::ClockOverride clock([] { return core::make_timestamp(2026, 12, 14, 12, 0, 0, 5); });
  EventBus bus;
  auto sub = bus.subscribe("c1");
  Json given = {{"type", "progress"}, {"data", Json::object()}};
  bus.publish("c1", given);
  bus.publish("c1", {{"type", "progress"}, {"ts", "2020-01-01T00:00:00Z"}, {"data", 1}});
  EXPECT_FALSE(given.contains("ts"));
  EXPECT_EQ((*sub.next(milliseconds(0)))["ts"], "2026-12-14T12:00:00.000005Z");
  EXPECT_EQ((*sub.next(milliseconds(0)))["ts"], "2020-01-01T00:00:00Z");
}

TEST(EventBus, StatsFollowOpenSubscriptions) {
  EventBus bus;
  {
    auto a = bus.subscribe("A");
    auto a2 = bus.subscribe("A");
    auto b = bus.subscribe("B");
    EXPECT_EQ(bus.stats(), (std::map<std::string, size_t>{{"A", 2}, {"B", 1}}));
    a2.close();
    a2.close();
    EXPECT_EQ(bus.stats().at("A"), 1u);
    Subscription moved = std::move(b);
    EXPECT_EQ(bus.stats().at("B"), 1u);
  }
  EXPECT_TRUE(bus.stats().empty());
}

TEST(EventBus, EmptyTenantGivesAClosedSubscription) {
  EventBus bus;
  auto sub = bus.subscribe("");
  EXPECT_FALSE(sub.is_open());
  EXPECT_FALSE(sub.next(milliseconds(0)).has_value());
  EXPECT_TRUE(bus.stats().empty());
}

TEST(EventBus, WakerRunsAfterEachEventAndClosedQueueReceivesNothing) {
  EventBus bus;
  auto sub = bus.subscribe("c1");
  std::vector<std::string> seen;
  sub.set_waker([&] {
    while (auto e = sub.try_next()) seen.push_back(e->text);
  });
  bus.publish("c1", {{"type", "x"}, {"ts", "t"}, {"data", {{"k", "中文"}}}});
  EXPECT_EQ(seen, std::vector<std::string>{R"({"type":"x","ts":"t","data":{"k":"中文"}})"});
  sub.close();
  EXPECT_EQ(bus.publish("c1", numbered(1)), 0u);
}

TEST(EventBus, NextWakesUpWhenAnEventArrives) {
  EventBus bus;
  auto sub = bus.subscribe("c1");
  std::thread publisher([&] { bus.publish("c1", numbered(1)); });
  auto e = sub.next(std::chrono::seconds(10));
  publisher.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["data"]["n"], 1);
}

TEST(EventBus, ConcurrentPublishersAndSubscribersKeepCountsRight) {
  EventBus bus;
  auto steady = bus.subscribe("c1");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      auto s = bus.subscribe("c1");
      bus.publish("c1", numbered(0));
    }
  });
  std::vector<std::thread> publishers;
  for (int t = 0; t < 4; ++t)
    publishers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) bus.publish("c1", numbered(i));
    });
  for (auto& p : publishers) p.join();
  stop = true;
  churn.join();
  EXPECT_EQ(steady.pending() + steady.dropped() >= 2000u, true);
  EXPECT_EQ(bus.stats(), (std::map<std::string, size_t>{{"c1", 1}}));
}

// ---- stop and resume flags ----

struct FlagCase {
  const char* name;
  double age;
  bool expected;
};

class RemoteFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(RemoteFlagsTest, FlagLivesItsTtlAndIsRemovedWhenFoundStale) {
  const FlagCase& c = GetParam();
  EventBus bus;
  double now = 1000.0;
  RemoteFlags flags(bus, [&] { return now; });
  flags.request_stop("c1");
  flags.request_resume("c1");
  now += c.age;
  EXPECT_EQ(flags.should_stop("c1"), c.expected);
  EXPECT_EQ(flags.should_resume("c1"), c.expected);
  now = 1000.0 + 1;  // a stale flag was removed; going back does not revive it
  EXPECT_EQ(flags.should_stop("c1"), c.expected);
  EXPECT_EQ(flags.should_resume("c1"), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ages, RemoteFlagsTest,
                         ::testing::Values(FlagCase{"fresh", 0, true},
                                           FlagCase{"at_299s", 299, true},
                                           FlagCase{"at_300s", 300, true},
                                           FlagCase{"at_301s", 301, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteFlags, RequestsAlertTheTenantAndClearsRemoveTheFlag) {
  EventBus bus;
  RemoteFlags flags(bus, [] { return 50.0; });
  auto sub = bus.subscribe("c1");
  auto other = bus.subscribe("c2");
  flags.request_stop("c1");
  flags.request_resume("c1");
  auto stop = sub.next(milliseconds(0));
  auto resume = sub.next(milliseconds(0));
  ASSERT_TRUE(stop && resume);
  EXPECT_EQ((*stop)["type"], "alert");
  EXPECT_EQ((*stop)["data"],
            (Json{{"level", "info"},
                  {"title", "正在停止采集"},
                  {"message", "已收到停止指令，本机将在当前候选人处理完后退出。"}}));
  EXPECT_EQ((*resume)["data"], (Json{{"level", "info"},
                                     {"title", "已下发恢复指令"},
                                     {"message", "本机收到后将解除 RPA 暂停。"}}));
  EXPECT_EQ(other.pending(), 0u);
  EXPECT_FALSE(flags.should_stop("c2"));
  flags.clear_stop("c1");
  EXPECT_FALSE(flags.should_stop("c1"));
  EXPECT_TRUE(flags.should_resume("c1"));
  flags.clear_resume("c1");
  EXPECT_FALSE(flags.should_resume("c1"));
}

TEST(RemoteFlags, EmptyTenantDoesNothing) {
  EventBus bus;
  RemoteFlags flags(bus, [] { return 50.0; });
  flags.request_stop("");
  flags.request_resume("");
  EXPECT_FALSE(flags.should_stop(""));
  EXPECT_FALSE(flags.should_resume(""));
}

}  // namespace
}  // namespace korvana::events
