/*
 * Tests the queue that carries events and alerts to the server, and the calls that ask for and
 * acknowledge a stop. Pushing puts an entry in a bounded queue, with keyed alerts filtered for
 * repeats first; deliver_next then takes one entry and posts it. Most tests use PusherRig, where
 * time moves by hand and delivery happens on the test's own thread, so order and expiry are exact.
 * The last test goes through the process-wide pusher and has to wait for its thread.
 */
#include "src/link/event_pusher.hpp"

#include <gtest/gtest.h>

#include "tests/support/env_guard.hpp"
#include "tests/support/fake_http_server.hpp"

namespace korvana::link {
namespace {

using testing::FakeAnswer;

// A pusher without a sender thread on a manual clock; the test delivers.
struct PusherRig {
  // Seconds, as the pusher's clock reads them. Adding to this moves time forward without sleeping.
  double now = 1000.0;
  // The lambda keeps a pointer to this rig, so a rig must stay where it was built; a copied pusher
  // would go on reading the old rig's clock. The false leaves out the sender thread, which would
  // otherwise compete with the test for queued entries.
  EventPusher pusher{[this] { return now; }, false};
  testing::FakeHttpServer server;
  testing::EnvGuard env;
  PusherRig() {
    server.on("POST", "/api/sync/rpa-event", FakeAnswer::json({{"ok", true}}));
    env.set("SYNC_SERVER_URL", server.base_url());
    env.set("AGENT_TOKEN", "agt_events");
    env.unset("SYNC_TOKEN");
  }
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const auto& r : server.requests("POST", "/api/sync/rpa-event")) out.push_back(r.json());
    return out;
  }
};

TEST(EventPusher, AlertLevelsAreNormalised) {
  // Spaces and letter case do not matter: " Err" becomes error. debug is folded into info, while
  // an unknown or empty level becomes warning rather than being dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"WARN ", "warning"},     {"warning", "warning"}, {" Err", "error"},
      {"error", "error"},       {"info", "info"},       {"debug", "info"},
      {"CRITICAL", "critical"}, {"fatal", "warning"},   {"", "warning"}};
  for (const auto& [given, sent] : cases) EXPECT_EQ(normalize_alert_level(given), sent) << given;
}

TEST(EventPusher, QueueHolds256AndDropsTheOldest) {
  PusherRig rig;
  // One more than fits: idx 0 is pushed out when idx 256 arrives, leaving 1 to 256.
  for (int i = 0; i < 257; ++i) rig.pusher.push_event("progress", Json{{"idx", i}});
  EXPECT_EQ(rig.pusher.queued(), kEventQueueMax);
  auto waiting = rig.pusher.waiting();
  EXPECT_EQ(waiting.front()["data"]["idx"], 1);
  EXPECT_EQ(waiting.back()["data"]["idx"], 256);
  const std::string ts = waiting.back()["ts"];
  // Checks the shape of the timestamp without its value: ten characters of date, then T at index
  // 10, and Z at the end for UTC.
  EXPECT_EQ(ts.back(), 'Z');
  EXPECT_EQ(ts[10], 'T');
}

TEST(EventPusher, AlertsAreDeduplicatedPerKeyForTheirTimeToLive) {
  PusherRig rig;
  // Accepted at 1000, which starts the window for acct:1. The repeat at 1030 is refused, acct:2
  // has a window of its own, and alerts without a key are not compared at all.
  EXPECT_TRUE(rig.pusher.push_alert("warn", "账号被占用", "m", "boss_account_taken", "acct:1"));
  rig.now += 30;
  EXPECT_FALSE(rig.pusher.push_alert("warn", "账号被占用", "m", "boss_account_taken", "acct:1"));
  EXPECT_TRUE(rig.pusher.push_alert("warn", "另一个", "m", "boss_account_taken", "acct:2"));
  EXPECT_TRUE(rig.pusher.push_alert("info", "无 key", "m", "x"));
  EXPECT_TRUE(rig.pusher.push_alert("info", "无 key", "m", "x"));
  rig.now += 31;  // 61 s after the first
  EXPECT_TRUE(rig.pusher.push_alert("warn", "账号被占用", "m", "boss_account_taken", "acct:1"));
  // A caller's own time to live.
  rig.now += 10;
  // With 5 s of its own, the alert sent at 1071 no longer blocks the one at 1077, well before the
  // default would have run out.
  EXPECT_TRUE(rig.pusher.push_alert("warn", "t", "m", "s", "short", 5.0));
  rig.now += 6;
  EXPECT_TRUE(rig.pusher.push_alert("warn", "t", "m", "s", "short", 5.0));
  // Eight alerts were pushed and one was refused.
  EXPECT_EQ(rig.pusher.queued(), 7u);
  // deliver_next returns true for an entry taken and false once the queue is empty; the zero wait
  // keeps that last call from blocking.
  while (rig.pusher.deliver_next(std::chrono::milliseconds(0))) {
  }
  std::vector<std::string> titles;
  for (const auto& e : rig.sent()) titles.push_back(e["data"]["title"]);
  EXPECT_EQ(titles, (std::vector<std::string>{"账号被占用", "另一个", "无 key", "无 key",
                                              "账号被占用", "t", "t"}));
}

TEST(EventPusher, SendsInOrderWithTheCredentialAndIgnoresRefusals) {
  PusherRig rig;
  // The two answers are given in turn, the 401 to the alert and the ok to the event after it.
  rig.server.on("POST", "/api/sync/rpa-event",
                {FakeAnswer::status_only(401), FakeAnswer::json({{"ok", true}})});
  // The extra fields are merged last and win: " ERR" alone would give error, but the level sent is
  // critical. The two nullopt arguments leave out the key and the time to live.
  rig.pusher.push_alert(" ERR", "RPA 已暂停 300s", "原因: 验证", "rpa_paused", std::nullopt,
                        std::nullopt, Json{{"level", "critical"}, {"paused_until_ts", 1.5}});
  // Null data has to reach the server as an empty object.
  rig.pusher.push_event("task_done", Json());
  while (rig.pusher.deliver_next(std::chrono::milliseconds(0))) {
  }
  auto sent = rig.sent();
  ASSERT_EQ(sent.size(), 2u);  // the 401 did not stop the next one
  EXPECT_EQ(sent[0]["type"], "alert");
  EXPECT_EQ(sent[0]["data"], (Json{{"level", "critical"},
                                   {"title", "RPA 已暂停 300s"},
                                   {"message", "原因: 验证"},
                                   {"scope", "rpa_paused"},
                                   {"paused_until_ts", 1.5}}));
  EXPECT_EQ(sent[1]["type"], "task_done");
  EXPECT_EQ(sent[1]["data"], Json::object());
  EXPECT_EQ(rig.server.requests("POST", "/api/sync/rpa-event")[1].header("Authorization"),
            "Bearer agt_events");
}

TEST(EventPusher, WithoutAnAddressEventsAreDiscarded) {
  PusherRig rig;
  rig.env.unset("SYNC_SERVER_URL");
  rig.pusher.push_event("progress", Json{{"idx", 1}});
  // True here means an entry was taken from the queue, not that it was sent. Undeliverable events
  // are dropped, so they do not pile up.
  EXPECT_TRUE(rig.pusher.deliver_next(std::chrono::milliseconds(0)));
  EXPECT_EQ(rig.pusher.queued(), 0u);
  EXPECT_TRUE(rig.server.requests().empty());
}

TEST(EventPusher, StopFlagQuestionAndAcknowledgement) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    bool expected;
  };
  // A stop needs a successful reply that says so. The 500 carries should_stop true and still
  // counts as no, as does a dropped connection, so a failing server does not halt the work.
  const std::vector<Case> cases = {
      {"stop requested", FakeAnswer::json({{"should_stop", true}}), true},
      {"no stop", FakeAnswer::json({{"should_stop", false}}), false},
      {"reply without the field", FakeAnswer::json(Json::object()), false},
      {"server error", FakeAnswer::json({{"should_stop", true}}, 500), false},
      {"connection dropped", FakeAnswer::dropped(), false},
  };
  PusherRig rig;
  for (const auto& c : cases) {
    rig.server.on("GET", "/api/sync/should-stop", c.answer);
    EXPECT_EQ(check_should_stop(), c.expected) << c.name;
  }
  EXPECT_EQ(rig.server.requests("GET", "/api/sync/should-stop").at(0).header("Authorization"),
            "Bearer agt_events");
  rig.server.on("POST", "/api/sync/stop-ack", FakeAnswer::json({{"ok", true}}));
  ack_stop();
  EXPECT_EQ(rig.server.count("POST", "/api/sync/stop-ack"), 1u);

  // Without a token ack_stop sends nothing, so the count stays at 1.
  rig.env.unset("AGENT_TOKEN");
  EXPECT_FALSE(check_should_stop());
  ack_stop();
  EXPECT_EQ(rig.server.count("POST", "/api/sync/stop-ack"), 1u);
}

TEST(EventPusher, ProcessWidePusherDeliversOnItsOwnThread) {
  PusherRig rig;
  // The free function uses the process-wide pusher, not rig.pusher; the rig supplies just the
  // server and the environment here.
  EXPECT_TRUE(push_alert("info", "RPA 已恢复", "ok", "rpa_resumed"));
  // Other tests' alerts may still be on their way through the same pusher.
  bool arrived = false;
  // Waits for the n-th request and looks at that one, index n - 1, then moves on if it belongs to
  // another test. The loop ends when the alert is found or a wait gives up.
  for (size_t n = 1; !arrived && rig.server.wait_for("POST", "/api/sync/rpa-event", n); ++n) {
    arrived = rig.sent().at(n - 1)["data"]["scope"] == "rpa_resumed";
  }
  EXPECT_TRUE(arrived);
}

}  // namespace
}  // namespace korvana::link
