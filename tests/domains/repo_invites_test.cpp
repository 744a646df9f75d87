/*
 * Exercises the invite repository: auto-invite rules, dialogue sessions with their transcripts,
 * and interview time slots. Rows come from the repository's create calls or are seeded straight
 * into a table, which is how unreadable JSON text gets there. Results are read back through the
 * repository, and by plain SQL where the stored text itself matters. Cases that compare timestamps
 * with exact strings set the clock first.
 */
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoInvitesTest : public RepoTest {
 protected:
  // Seeds the row directly instead of going through create_invite_session, which starts at
  // "initiated", so a test can begin in another status. Keys in extra win over the two given here,
  // because update overwrites.
  int64_t session(const std::string& data_id, const std::string& status,
                  Json extra = Json::object()) {
    Json row = {{"data_id", data_id}, {"status", status}};
    row.update(extra);
    return seed(auto_invite_sessions_table(), row);
  }
};

TEST_F(RepoInvitesTest, RulesStoreJobListsAndUpdateOnlyWhatIsGiven) {
  at_utc(core::make_timestamp(2026, 12, 14, 1, 0));
  Json rule = repo::create_auto_invite_rule(7, "规则A",
                                            {{"job_ids", Json::array({3, 5})}, {"enabled", true}});
  const int64_t id = json_int(rule, "id");
  EXPECT_EQ(rule["job_ids"], Json::array({3, 5}));
  EXPECT_EQ(rule["enabled"], true);
  // Mode and oversend_ratio were not passed in, so these two values are the defaults for a new
  // rule.
  EXPECT_EQ(rule["mode"], "quick");
  EXPECT_EQ(rule["oversend_ratio"], 1.5);
  EXPECT_EQ(rule["created_at"], "2026-12-14T01:00:00");
  // Reading the column by SQL pins the stored text, including the space after the comma; the
  // repository call would parse it and hide that.
  auto raw = storage::db().read([&](storage::Connection& c) {
    return c.query_value("SELECT job_ids FROM auto_invite_rules WHERE id = ?", {id});
  });
  EXPECT_EQ(*raw, "[3, 5]");
  EXPECT_THROW(repo::create_auto_invite_rule(7, "x", {{"bogus", 1}}), std::invalid_argument);

  // An hour passes so that a touched updated_at would show. An empty update must return false and
  // leave the old time in place.
  at_utc(core::make_timestamp(2026, 12, 14, 2, 0));
  const Json before = (*repo::get_auto_invite_rule(id))["updated_at"];
  EXPECT_FALSE(repo::update_auto_invite_rule(id, Json::object()));
  EXPECT_EQ((*repo::get_auto_invite_rule(id))["updated_at"], before);
  EXPECT_FALSE(repo::update_auto_invite_rule(999, {{"name", "x"}}));
  EXPECT_FALSE(repo::update_auto_invite_rule(id, {{"name", "x"}}, "other"));
  // The unknown key does not stop an update, whereas create throws on one. The valid keys are
  // still written and updated_at moves to 02:00.
  EXPECT_TRUE(repo::update_auto_invite_rule(
      id, {{"job_ids", Json::array({9})}, {"daily_quota", nullptr}, {"bogus", 1}}));
  auto updated = *repo::get_auto_invite_rule(id);
  EXPECT_EQ(updated["job_ids"], Json::array({9}));
  EXPECT_EQ(updated["updated_at"], "2026-12-14T02:00:00");

  // This text cannot be parsed as JSON, and listing must still work: job_ids reads as an empty
  // list. Owner 8 also lets the later filter on owner 7 leave this row out.
  seed(auto_invite_rules_table(),
       {{"owner_user_id", 8}, {"name", "__auto_mode__"}, {"job_ids", "not json"}});
  auto rules = repo::list_auto_invite_rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0]["name"], "__auto_mode__");  // newest id first
  EXPECT_EQ(rules[0]["job_ids"], Json::array());
  EXPECT_EQ(repo::list_auto_invite_rules(7).size(), 1u);
  EXPECT_TRUE(repo::delete_auto_invite_rule(id));
  EXPECT_FALSE(repo::delete_auto_invite_rule(id));
}

TEST_F(RepoInvitesTest, ActiveDialogueIsTheNewestOpenOne) {
  const int64_t open = session("c1", "waiting_reply");
  // The ended session is newer but must not hide the open one. A later human_takeover session
  // still counts as open, so it then wins by being newest.
  session("c1", "ended_completed");
  EXPECT_EQ((*repo::get_active_invite_session("c1"))["id"], open);
  const int64_t held = session("c1", "human_takeover");
  EXPECT_EQ((*repo::get_active_invite_session("c1"))["id"], held);
  session("c2", "interview_created");
  EXPECT_FALSE(repo::get_active_invite_session("c2"));
  EXPECT_FALSE(repo::get_active_invite_session("c1", "other"));

  Json created = repo::create_invite_session(3, "c3", std::nullopt);
  EXPECT_EQ(created["status"], "initiated");
  EXPECT_EQ(created["transcript"], Json::array());
  EXPECT_TRUE(created["job_id"].is_null());
  EXPECT_EQ(repo::list_invite_sessions({.status = "waiting_reply"}).size(), 1u);
  EXPECT_EQ(repo::list_invite_sessions({.rule_id = 3}).size(), 1u);
  // Five sessions exist by now, so the limit cuts the list, and the one created last comes first.
  auto all = repo::list_invite_sessions({.limit = 2});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], created["id"]);
}

TEST_F(RepoInvitesTest, DialogueUpdatesWriteGivenValuesAndTimesReadAsIso) {
  // The seeded times use the stored form, with a space and six fractional digits. They read back
  // with a "T", and a zero fraction is dropped.
  const int64_t id = session("c1", "initiated",
                             {{"suggested_time", "2026-12-16 10:00:00.000000"},
                              {"next_action_at", "2026-12-14 05:00:00.000000"}});
  auto rec = *repo::get_invite_session(id);
  EXPECT_EQ(rec["suggested_time"], "2026-12-16T10:00:00");
  EXPECT_FALSE(repo::update_invite_session(id, Json::object()));
  // An unknown column still answers true, unlike the empty object before it, so true does not
  // prove that a given value was written.
  EXPECT_TRUE(repo::update_invite_session(id, {{"no_such_column", 1}}));
  EXPECT_TRUE(
      repo::update_invite_session(id, {{"status", "time_proposed"}, {"next_action_at", nullptr}}));
  rec = *repo::get_invite_session(id);
  EXPECT_EQ(rec["status"], "time_proposed");
  EXPECT_TRUE(rec["next_action_at"].is_null());
  EXPECT_FALSE(repo::update_invite_session(id, {{"status", "x"}}, "other"));
}

TEST_F(RepoInvitesTest, TranscriptAppendsAndNeverReplacesUnreadableText) {
  // The last argument is 500 microseconds, which shows up as ".000500" in both the message's ts
  // and last_message_at.
  at_utc(core::make_timestamp(2026, 12, 14, 3, 0, 0, 500));
  const int64_t id = session("c1", "initiated");
  EXPECT_TRUE(repo::append_session_message(id, "bot", "您好，周三上午方便面试吗？"));
  EXPECT_TRUE(repo::append_session_message(id, "candidate", "可以"));
  auto rec = *repo::get_invite_session(id);
  ASSERT_EQ(rec["transcript"].size(), 2u);
  EXPECT_EQ(rec["transcript"][0], Json({{"role", "bot"},
                                        {"text", "您好，周三上午方便面试吗？"},
                                        {"ts", "2026-12-14T03:00:00.000500"}}));
  EXPECT_EQ(rec["transcript"][1]["role"], "candidate");
  EXPECT_EQ(rec["last_message_at"], "2026-12-14T03:00:00.000500");
  EXPECT_FALSE(repo::append_session_message(999, "bot", "x"));
  EXPECT_FALSE(repo::append_session_message(id, "bot", "x", "other"));

  // A transcript cut off in mid-object. Appending has to refuse, since writing a new list would
  // destroy the text that is there.
  const int64_t broken = session("c2", "initiated", {{"transcript", "[{\"role\": \"bot\""}});
  testing::LogLines logs;
  EXPECT_FALSE(repo::append_session_message(broken, "bot", "新消息"));
  // Plain SQL is needed here: get_invite_session shows unreadable text as an empty list, so it
  // could not tell whether the text survived.
  auto kept = storage::db().read([&](storage::Connection& c) {
    return c.query_value("SELECT transcript FROM auto_invite_sessions WHERE id = ?", {broken});
  });
  EXPECT_EQ(*kept, "[{\"role\": \"bot\"");
  EXPECT_TRUE(logs.has("[append_session_message]"));
  EXPECT_EQ((*repo::get_invite_session(broken))["transcript"], Json::array());  // reads as empty
}

TEST_F(RepoInvitesTest, SlotsListWeekdayLessFirstAndUpdate) {
  auto monday = repo::create_time_slot(0, "14:00", "17:30", 3, "下午");
  repo::create_time_slot(0, "09:00", "11:30");
  auto every = repo::create_time_slot(std::nullopt, "19:00", "20:00");
  // Belongs to another tenant, which is why three slots are listed below and not four.
  repo::create_time_slot(1, "09:00", "11:30", std::nullopt, std::nullopt, "other");
  EXPECT_EQ(monday["enabled"], true);
  EXPECT_EQ(monday["note"], "下午");
  auto slots = repo::list_available_time_slots();
  ASSERT_EQ(slots.size(), 3u);
  // The slot without a weekday leads, then weekday 0 by start time: 09:00 comes before 14:00
  // although it was added later.
  EXPECT_EQ(slots[0]["id"], every["id"]);
  EXPECT_EQ(slots[1]["start_time"], "09:00");
  EXPECT_EQ(slots[2]["start_time"], "14:00");
  EXPECT_TRUE(repo::update_time_slot(json_int(monday, "id"), {{"enabled", false}}));
  // Passing true keeps enabled slots only, so the one just switched off drops out and two of three
  // remain.
  EXPECT_EQ(repo::list_available_time_slots(true).size(), 2u);
  EXPECT_FALSE(repo::update_time_slot(json_int(monday, "id"), Json::object()));
  EXPECT_TRUE(repo::delete_time_slot(json_int(monday, "id")));
  EXPECT_FALSE(repo::delete_time_slot(json_int(monday, "id")));
}

}  // namespace
}  // namespace korvana::domains::hr
