/*
 * Runs the rule-based invitation dispatch and the session tick against seeded tables, with the
 * outgoing actions replaced by recorders. SetUp installs hooks that append to the fixture's
 * vectors and answer from its flags. A test seeds rules, candidates, slots or sessions, calls a
 * run function, then compares what the hooks recorded with the returned counts and the stored
 * rows. The flags are read when a hook runs, so a test can change an outcome between two runs, and
 * moving now_ carries it to another hour or day. The last test takes the recorders out and checks
 * the actions that the default hooks queue.
 */
#include "src/domains/hr/invite/rules_engine.hpp"

#include <gtest/gtest.h>

#include <map>

#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::invite {
namespace {

using namespace std::chrono_literals;

// 2026-12-14 is a Monday; the fixture's clock stands at 12:00 China time.
class RuleInviteEngineTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // The helpers below rely on this row: candidate() points at job 1 and rule() at owner 7. The
    // title contains "AI" so that the messages can be checked for its removal.
    seed(jobs_table(), {{"id", 1},
                        {"tenant_id", "t1"},
                        {"title", "Java AI 工程师"},
                        {"owner_user_id", 7},
                        {"priority", 5}});
    invite::InviteEngineHooks hooks;
    // The hooks capture this and read send_ok, booking_action and paused at the time of the call,
    // not at installation.
    hooks.send_invite_message = [this](const invite::InviteMessage& m) {
      messages.push_back(m);
      return Json{{"ok", send_ok}, {"reason", send_ok ? "" : "rate"}};
    };
    // Keeps the session id, the booked time and the reply text. The returned action decides the
    // outcome: "invited" counts as a booking, while a test sets "error" to make it fail.
    hooks.create_interview_and_notify = [this](int64_t sid, core::Timestamp at,
                                               const std::string& reply, const std::string&,
                                               const std::string&) {
      bookings.push_back({sid, at});
      replies.push_back(reply);
      return Json{{"action", booking_action}};
    };
    // Joins the candidate and the requester into one string, so a single vector comparison checks
    // both values and the order of the scans.
    hooks.send_scan_inbound = [this](const std::string& data_id, const std::string&, int64_t,
                                     const std::string& by) {
      scans.push_back(data_id + "|" + by);
      return Json{{"status", "queued"}};
    };
    hooks.process_session_tick = [this](int64_t sid, const std::string&) {
      ticks.push_back(sid);
      return Json{{"action", "noop"}};
    };
    // An empty result means that nothing is paused. When there is a pause, the dispatch result
    // repeats remaining_seconds but not the reason.
    hooks.pause_info = [this]() -> std::optional<Json> {
      if (!paused) return std::nullopt;
      return Json{{"remaining_seconds", 120}, {"reason", "risk"}};
    };
    invite::set_invite_engine_hooks(hooks);
  }
  // The hooks are held outside the fixture and point into it, so they must be replaced before this
  // object is destroyed. Otherwise a later run could call into a dead fixture.
  void TearDown() override {
    invite::reset_invite_engine_hooks();
    RepoTest::TearDown();
  }
  // Seeds the rows that make a candidate eligible for an invitation: the person, the profile, an
  // evaluated interaction with the score, and a work pool entry whose next action is send_invite.
  // Without a name it becomes "N" plus the id.
  void candidate(const std::string& id, double score, const std::string& name = "") {
    seed(candidates_table(), {{"tenant_id", "t1"},
                              {"data_id", id},
                              {"name", name.empty() ? "N" + id : name},
                              {"job_id", 1}});
    seed(candidate_profile_v2_table(), {{"tenant_id", "t1"}, {"data_id", id}, {"job_id", 1}});
    seed(interactions_table(), {{"tenant_id", "t1"},
                                {"data_id", id},
                                {"job_id", 1},
                                {"ai_score", score},
                                {"status", "evaluated"}});
    seed(candidate_work_pool_table(),
         {{"tenant_id", "t1"}, {"data_id", id}, {"job_id", 1}, {"next_action", "send_invite"}});
  }
  // Starts from an enabled rule with a minimum score of 70 and work hours 9 to 20, which include
  // the fixture's noon. Keys in extra replace these defaults, and the new row's id is returned.
  int64_t rule(const Json& extra) {
    Json r = {{"tenant_id", "t1"},  {"owner_user_id", 7},   {"name", "r"},        {"enabled", true},
              {"min_ai_score", 70}, {"work_hour_start", 9}, {"work_hour_end", 20}};
    r.update(extra);
    return seed(auto_invite_rules_table(), r);
  }
  // Ordered by id, so index 0 is the session opened first.
  std::vector<Json> sessions() {
    storage::SelectOptions o;
    o.order_by = "id";
    return storage::select(auto_invite_sessions_table(), {}, o);
  }

  std::vector<invite::InviteMessage> messages;
  std::vector<std::pair<int64_t, core::Timestamp>> bookings;
  std::vector<std::string> replies, scans;
  std::vector<int64_t> ticks;
  bool send_ok = true;
  bool paused = false;
  std::string booking_action = "invited";
};

TEST_F(RuleInviteEngineTest, OpeningMessageFormatsTheTimeAndScrubsTellTaleWords) {
  const core::Timestamp thursday = core::make_timestamp(2026, 3, 5, 14, 0);
  // An empty name gives a plain 您好, and a name that is itself 您好 is not greeted twice. In the
  // third case "AI" is cut from the job title, but the space after it stays.
  EXPECT_EQ(invite::build_opening_message("", "Java", thursday),
            "您好，您应聘的「Java」初筛已通过。想约您03月05日（周四）14:00面试，方便吗？"
            "如时间不合适，请告诉我您的时间。");
  EXPECT_EQ(invite::build_opening_message("您好", "Go", thursday).rfind("您好，您应聘的「Go」", 0),
            0u);
  EXPECT_EQ(invite::build_opening_message("张三", "AI 产品经理", thursday)
                .rfind("您好张三，您应聘的「 产品经理」", 0),
            0u);
  EXPECT_EQ(invite::scrub_ai_words("我是招聘小助手，机器人"), "我是，");
  // Without slots: the next day that is not a Sunday, at 10:00.
  EXPECT_EQ(invite::fallback_proposal_time("t1"), core::make_timestamp(2026, 12, 15, 10, 0));
  // The slot opens at 13:00, only one hour ahead, so that anchor is passed over.
  repo::create_time_slot(std::nullopt, "13:00", "16:00", std::nullopt, std::nullopt, "t1");
  // China now 12:00: the first anchor two hours ahead is 14:00 today.
  EXPECT_EQ(invite::fallback_proposal_time("t1"), core::make_timestamp(2026, 12, 14, 14, 0));
}

TEST_F(RuleInviteEngineTest, StandardModeSpreadsCandidatesOverAnchorsWithinCapacity) {
  repo::create_time_slot(std::nullopt, "09:00", "18:00", std::nullopt, std::nullopt, "t1");
  // Scores fall from 90 to 87, which fixes the order c0 to c3. The candidate with 50 stays below
  // the rule's minimum of 70 and is not invited on either day.
  for (int i = 0; i < 4; ++i) candidate("c" + std::to_string(i), 90 - i);
  candidate("low", 50);
  // Capacity 1 with ratio 1.0 leaves one place per anchor and no overbooking, so each invitation
  // moves on to the next anchor. The quota of 3 is below the four eligible candidates, which
  // leaves c3 for the next day.
  int64_t id = rule(
      {{"mode", "standard"}, {"slot_capacity", 1}, {"oversend_ratio", 1.0}, {"daily_quota", 3}});
  Json r = invite::run_auto_invite_dispatch_once();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["dispatched"], 3);  // the quota's room
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].data_id, "c0");
  EXPECT_EQ(messages[0].requested_by, "auto_dispatch:rule" + std::to_string(id));
  EXPECT_EQ(messages[0].owner_user_id, 7);
  // China 12:00 Monday; anchors from 16:00 (four hours ahead), one person each.
  EXPECT_NE(messages[0].text.find("12月14日（周一）16:00"), std::string::npos);
  // The slot closes at 18:00, so 17:00 is Monday's last full hour and the third candidate moves to
  // Tuesday's opening at 09:00.
  EXPECT_NE(messages[1].text.find("12月14日（周一）17:00"), std::string::npos);
  EXPECT_NE(messages[2].text.find("12月15日（周二）09:00"), std::string::npos);
  EXPECT_EQ(messages[0].text.find("AI"), std::string::npos);
  auto all = sessions();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["status"], "initiated");
  // The session stores the same China wall-clock time that the message names.
  EXPECT_EQ(all[0]["suggested_time"], "2026-12-14 16:00:00.000000");
  auto stored = *storage::select_one(auto_invite_rules_table(), storage::Where().eq("id", id));
  EXPECT_EQ(stored["sent_today"], 3);
  EXPECT_EQ(stored["sent_today_date"], "2026-12-14");
  // Quota reached today; the interval also holds the rule back.
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 0);
  // The next day the counter restarts; open sessions are not invited again.
  now_ += 24h;
  // Clears the first day's messages so that index 0 is the one sent today. Only c3 is left,
  // because c0 to c2 still have open sessions.
  messages.clear();
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].data_id, "c3");
}

TEST_F(RuleInviteEngineTest, FailedSendsRemoveTheSessionAndWorkTimeGatesTheRule) {
  repo::create_time_slot(std::nullopt, "09:00", "18:00", std::nullopt, std::nullopt, "t1");
  candidate("c1", 90);
  rule({{"mode", "standard"}});
  // A refused send must leave no session behind, so c1 is still free to be invited in the last run
  // of this test.
  send_ok = false;
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 0);
  EXPECT_TRUE(sessions().empty());
  // Sunday: no rule acts; Saturday only with work_on_saturday.
  send_ok = true;
  // now_ holds UTC, so 04:00 is noon in China. That is inside the rule's work hours, which leaves
  // the weekday as the reason for sending nothing.
  now_ = core::make_timestamp(2026, 12, 20, 4, 0);  // Sunday 12:00 China
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 0);
  now_ = core::make_timestamp(2026, 12, 19, 4, 0);  // Saturday
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 0);
  // The empty condition updates every rule, which here is just one.
  storage::update(auto_invite_rules_table(), {{"work_on_saturday", true}}, {});
  repo::create_time_slot(5, "09:00", "18:00", std::nullopt, std::nullopt, "t1");
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 1);
}

TEST_F(RuleInviteEngineTest, QuickModeBooksAtOnceAndSkipsInvitedCandidates) {
  candidate("c1", 90);
  candidate("c2", 85);
  candidate("c3", 80);
  seed(interview_record_table(),
       {{"tenant_id", "t1"}, {"data_id", "c2"}, {"round", 1}, {"invitation_status", "pending"}});
  seed(interview_record_table(),
       {{"tenant_id", "t1"}, {"data_id", "c3"}, {"round", 1}, {"invitation_status", "rpa_failed"}});
  // No time slots are seeded: quick mode takes its times from its own settings. Tier T1 allows 10
  // people per anchor, so two bookings cannot fill one.
  rule({{"mode", "quick"}, {"quick_tier", "T1"}});
  Json r = invite::run_auto_invite_dispatch_once();
  EXPECT_EQ(r["dispatched"], 2);  // c1 and c3 (its invitation failed); c2 has an interview
  ASSERT_EQ(bookings.size(), 2u);
  // At Monday noon the same day's afternoon is no longer offered, so the first booking is Tuesday
  // at 10:00.
  EXPECT_EQ(bookings[0].second, core::make_timestamp(2026, 12, 15, 10, 0));
  EXPECT_EQ(replies[0],
            "您好，您的简历看完非常匹配，我们已为您安排了12月15日 10:00的面试，期待您按时到场。"
            "如有不便请直接回复我们。");
  // A failed booking removes its still-initiated session.
  candidate("c4", 70);
  booking_action = "error";
  // Moves to 14:00 China time, still inside the rule's work hours.
  now_ += 2h;
  EXPECT_EQ(invite::run_auto_invite_dispatch_once()["dispatched"], 0);
  EXPECT_EQ(sessions().size(), 2u);
}

TEST_F(RuleInviteEngineTest, ScansTickAndPause) {
  // With its only rule disabled, dispatch sends no invitations and the scans can be looked at
  // alone. The id ties session w3 to a rule that is switched off.
  int64_t off = rule({{"enabled", false}});
  // A missing due time is stored as null, which means that no action is scheduled.
  auto session = [&](const std::string& data_id, const std::string& status, const std::string& mode,
                     Json rule_id, std::optional<core::Timestamp> due = std::nullopt) {
    return seed(auto_invite_sessions_table(),
                {{"tenant_id", "t1"},
                 {"data_id", data_id},
                 {"status", status},
                 {"mode", mode},
                 {"rule_id", rule_id},
                 {"next_action_at", due ? Json(core::to_stored_text(*due)) : Json()}});
  };
  session("w1", "waiting_reply", "standard", nullptr);
  session("w2", "time_proposed", "quick", nullptr);
  session("w3", "waiting_reply", "", off);
  session("w4", "rescheduling", "", nullptr);
  Json r = invite::run_auto_invite_dispatch_once();
  // w1 and w4 are scanned. w2 is left out as a quick session and w3 because its rule is disabled,
  // while an empty mode without a rule, as in w4, does not exclude a session.
  EXPECT_EQ(r["scanned_inbound"], 2);
  EXPECT_EQ(scans, (std::vector<std::string>{"w1|auto_invite_scan:rule_cron",
                                             "w4|auto_invite_scan:rule_cron"}));
  // With 31 scans already waiting, the next run queues none and reports the length of the backlog
  // instead.
  for (int i = 0; i < 31; ++i)
    seed(pending_action_table(),
         {{"tenant_id", "t1"}, {"data_id", "x"}, {"action_type", "scan_inbound"}});
  Json pressed = invite::run_auto_invite_dispatch_once();
  EXPECT_EQ(pressed["scanned_inbound"], 0);
  EXPECT_EQ(pressed["skipped_scan_due_to_backpressure"], 31);

  std::vector<int64_t> due;
  // d0 is ten minutes overdue and d6 four, so the insertion order is also the order from most to
  // least overdue. One tick handles five of the seven, d0 to d4.
  for (int i = 0; i < 7; ++i)
    due.push_back(session("d" + std::to_string(i), "waiting_reply", "", nullptr,
                          now() - std::chrono::minutes(10 - i)));
  // These three must not be ticked: the first is not due yet, and the other two are overdue but in
  // a status that the tick leaves alone.
  session("later", "waiting_reply", "", nullptr, now() + 1h);
  session("done", "ended_completed", "", nullptr, now() - 1h);
  session("human", "human_takeover", "", nullptr, now() - 1h);
  EXPECT_EQ(invite::run_auto_invite_tick_once(), (Json{{"ok", true}, {"processed", 5}}));
  EXPECT_EQ(ticks, std::vector<int64_t>(due.begin(), due.begin() + 5));

  paused = true;
  // A pause ends both runs before they do any work. The whole objects are compared, so an added or
  // missing key fails too: dispatch gives the remaining seconds, the tick a processed count of 0.
  EXPECT_EQ(invite::run_auto_invite_dispatch_once(),
            (Json{{"ok", true}, {"skipped", "rpa_paused"}, {"remaining_seconds", 120}}));
  EXPECT_EQ(invite::run_auto_invite_tick_once(),
            (Json{{"ok", true}, {"skipped", "rpa_paused"}, {"processed", 0}}));
}

TEST_F(RuleInviteEngineTest, DefaultHooksQueueThroughTheServerDispatch) {
  // Removes the recorders installed by SetUp, so sends and scans go through the default hooks and
  // end as rows in the pending action table.
  invite::reset_invite_engine_hooks();
  repo::create_time_slot(std::nullopt, "09:00", "18:00", std::nullopt, std::nullopt, "t1");
  candidate("c0", 90, "张三");
  const int64_t id = rule({{"mode", "standard"}});
  seed(
      auto_invite_sessions_table(),
      {{"tenant_id", "t1"}, {"data_id", "c0w"}, {"status", "waiting_reply"}, {"mode", "standard"}});
  // This person has no profile, interaction or work pool row, so the run scans the open session
  // but does not send a new invitation.
  seed(candidates_table(), {{"tenant_id", "t1"}, {"data_id", "c0w"}, {"name", "李四"}});
  Json r = invite::run_auto_invite_dispatch_once();
  EXPECT_EQ(r["dispatched"], 1) << r.dump();
  EXPECT_EQ(r["scanned_inbound"], 1) << r.dump();
  storage::SelectOptions o;
  o.order_by = "id";
  auto actions = storage::select(pending_action_table(), {}, o);
  ASSERT_EQ(actions.size(), 2u);
  std::map<std::string, Json> by_type;
  // Keyed by type because the order of the two actions does not matter here. With exactly two rows
  // and both keys present, there is one of each.
  for (const auto& a : actions) by_type[json_str(a, "action_type")] = a;
  ASSERT_TRUE(by_type.count("send_greeting"));
  EXPECT_EQ(by_type["send_greeting"]["data_id"], "c0");
  EXPECT_EQ(by_type["send_greeting"]["tenant_id"], "t1");
  EXPECT_EQ(by_type["send_greeting"]["requested_by"], "auto_dispatch:rule" + std::to_string(id));
  ASSERT_TRUE(by_type.count("scan_inbound"));
  EXPECT_EQ(by_type["scan_inbound"]["data_id"], "c0w");
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(scans.empty());
  // The opened session stays: the message was queued.
  EXPECT_EQ(sessions().size(), 2u);
}

}  // namespace
}  // namespace korvana::domains::hr::invite
