/*
 * Tests the state each candidate's interaction row moves through and the guards around it. A
 * person's write goes through update_interaction and may set any status, while automatic writes go
 * through move_interaction_status, which refuses to lower a rank or to touch a record on hold.
 * Holds carry marks that let a release on one computer end exactly that hold on another, and they
 * survive a locked database in memory. Around this core stand merging, dry run, daily quotas
 * counted from the action log, context reads for the agent, and calls that share the caller's
 * transaction.
 */
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/interview_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr {
namespace {

using testing::RepoTest;

class RepoInteractionsTest : public RepoTest {
 protected:
  // A row that does not exist reads as JSON null, which lets a test tell it from a row whose
  // columns are empty.
  Json row(const std::string& id, const std::string& tenant = "default") {
    auto r = repo::get_interaction(id, tenant);
    return r ? *r : Json(nullptr);
  }
  // A logged action at a China wall-clock time.
  void logged_at_cn(const std::string& action, int day, int hour, int minute, bool ok = true,
                    const std::string& tenant = "default") {
    // created_at is given explicitly, so an action can lie on another day than the test's clock.
    auto t = core::to_utc_from_cn(core::make_timestamp(2026, 12, day, hour, minute));
    seed(action_log_table(), {{"tenant_id", tenant},
                              {"data_id", "c"},
                              {"action", action},
                              {"success", ok},
                              {"created_at", core::to_stored_text(t)}});
  }
};

TEST_F(RepoInteractionsTest, UpdateCreatesStampsAndCancelsOpenInterviews) {
  // The fixture's clock stands still until a test moves it, so the stamps written below can be
  // compared for equality.
  const std::string stamp = core::to_stored_text(now());
  // The row does not exist yet: the update creates it and, as no status is given, starts it as
  // new.
  repo::update_interaction("a", {{"job_id", 3}});
  EXPECT_EQ(row("a")["status"], "new");
  EXPECT_EQ(row("a")["job_id"], 3);

  struct Case {
    const char* status;
    Json given_rejected_at;
    Json expected_rejected_at;
  };
  // Each of these statuses cancels the open interview, but only the rejecting ones stamp
  // rejected_at. A null or empty time is filled from the clock, a given one is kept, and dropped
  // leaves the column null.
  for (const Case& c : std::vector<Case>{
           {"rejected", nullptr, stamp},
           {"screening_fail", "", stamp},
           {"rejected", "2026-12-01 00:00:00.000000", "2026-12-01 00:00:00.000000"},
           {"dropped", nullptr, nullptr},
       }) {
    SCOPED_TRACE(std::string(c.status) + " " + c.given_rejected_at.dump());
    // The dumped time is part of the id because rejected occurs twice; otherwise both cases would
    // write to the same record.
    const std::string id = std::string("r-") + c.status + c.given_rejected_at.dump();
    // One interview is still open and has a note, the other is completed. Only the first may be
    // cancelled, and its note has to be extended, not replaced.
    seed(interview_record_table(),
         {{"data_id", id}, {"round", 1}, {"status", "scheduled"}, {"notes", "带简历"}});
    seed(interview_record_table(), {{"data_id", id}, {"round", 2}, {"status", "completed"}});
    Json fields = {{"status", c.status}};
    // Null stands for a field that is not sent at all, while the empty string is sent as it is.
    if (!c.given_rejected_at.is_null()) fields["rejected_at"] = c.given_rejected_at;
    repo::update_interaction(id, fields);
    EXPECT_EQ(row(id)["rejected_at"], c.expected_rejected_at);
    storage::SelectOptions by_round;
    // Sorting by round fixes the positions: index 0 is the scheduled interview, index 1 the
    // completed one.
    by_round.order_by = "round";
    auto interviews =
        storage::select(interview_record_table(), storage::Where().eq("data_id", id), by_round);
    ASSERT_EQ(interviews.size(), 2u);
    EXPECT_EQ(interviews[0]["status"], "cancelled");
    EXPECT_EQ(interviews[0]["notes"], std::string("带简历\n[自动取消] 候选人已") + c.status);
    EXPECT_EQ(interviews[1]["status"], "completed");
  }

  // The resume stamp: set once, a given time wins, an existing time stays.
  repo::update_interaction("p1", {{"resume_pdf_path", "/r/1.pdf"}});
  EXPECT_EQ(row("p1")["resume_received_at"], stamp);
  repo::update_interaction("p2", {{"resume_pdf_path", "/r/2.pdf"},
                                  {"resume_received_at", "2026-12-02 00:00:00.000000"}});
  EXPECT_EQ(row("p2")["resume_received_at"], "2026-12-02 00:00:00.000000");
  // The clock moves on by an hour, so a second stamp would differ from the first and show up. The
  // path changes with a new file, the receipt time does not.
  now_ += std::chrono::hours(1);
  repo::update_interaction("p1", {{"resume_pdf_path", "/r/1b.pdf"}});
  EXPECT_EQ(row("p1")["resume_received_at"], stamp);
}

// A move is taken when the target ranks at least as high as the stored status. Equal rank is
// enough, as new to discovered shows, and a repeated resume_received also counts as moved. The
// reverse cases start from statuses beyond resume_received and must stay where they are.
TEST_F(RepoInteractionsTest, StatusMovesNeverLowerTheRank) {
  struct Case {
    std::optional<std::string> stored;  // nothing: no row yet
    std::string to;
    bool moved;
    std::string after;
  };
  // An unknown word ranks 0, which works differently on each side: from dropped any known status
  // can follow, while made_up can only replace a status that itself ranks 0, such as the empty
  // one.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "resume_received", true, "resume_received"},
           {"", "greeted", true, "greeted"},
           {"new", "discovered", true, "discovered"},  // one rank
           {"greeted", "resume_received", true, "resume_received"},
           {"resume_requested", "resume_received", true, "resume_received"},
           {"resume_received", "resume_received", true, "resume_received"},
           {"evaluated", "resume_received", false, "evaluated"},
           {"screening_sent", "resume_received", false, "screening_sent"},
           {"screening_pass", "resume_received", false, "screening_pass"},
           {"awaiting_hr", "resume_received", false, "awaiting_hr"},
           {"resume_pooled", "resume_received", false, "resume_pooled"},
           {"evaluated", "replied", false, "evaluated"},
           {"screening_pass", "screening_fail", true, "screening_fail"},
           {"awaiting_hr", "rejected", true, "rejected"},
           {"screening_pass", "needs_human_followup", true, "needs_human_followup"},
           // A word outside the table ranks 0 on either side.
           {"dropped", "resume_received", true, "resume_received"},
           {"screening_sent", "made_up", false, "screening_sent"},
           {"", "made_up", true, "made_up"},
       }) {
    const std::string id = "m-" + c.stored.value_or("none") + "-" + c.to;
    SCOPED_TRACE(id);
    // Without a stored status no row is seeded, and the move has to create it. An empty string
    // seeds a row that exists but has no status.
    if (c.stored) seed(interactions_table(), {{"data_id", id}, {"status", *c.stored}});
    EXPECT_EQ(repo::move_interaction_status(id, c.to, {{"resume_pdf_path", "/r/" + id + ".pdf"}}),
              c.moved);
    const Json r = row(id);
    EXPECT_EQ(r["status"], c.after);
    // The other fields are written whether the status moves or not.
    EXPECT_EQ(r["resume_pdf_path"], "/r/" + id + ".pdf");
  }
}

// A held record waits for a person: no automatic move takes it off the
// hold or writes beside it; the hold is found through either key a write
// names (a `mail:` record and the site row it was opened through); only
// HR's own write releases it.
TEST_F(RepoInteractionsTest, AHeldRecordKeepsItsHoldUntilAPersonReleasesIt) {
  // The targets lie above, below and outside the ranks, because a hold is not a matter of rank: it
  // refuses all of them.
  for (const std::string to : {"rejected", "resume_received", "greeted", "awaiting_hr", "screening_fail",
                               "hard_filter_rejected", "resume_pooled", "made_up"}) {
    SCOPED_TRACE(to);
    const std::string id = "h-" + to;
    seed(interactions_table(),
         {{"data_id", id}, {"status", "needs_human_followup"}, {"rejection_text", "可能发到了另一位候选人"}});
    // A move refused for its rank still writes the other fields; one refused for a hold writes
    // none. The reason for the hold must stay readable for the person who decides, and ai_score
    // stays null.
    EXPECT_FALSE(repo::move_interaction_status(id, to, {{"rejection_text", "很抱歉"}, {"ai_score", 5}}));
    const Json r = row(id);
    EXPECT_EQ(r["status"], "needs_human_followup");
    EXPECT_EQ(r["rejection_text"], "可能发到了另一位候选人");
    EXPECT_EQ(r["ai_score"], nullptr);
  }
  // The same candidate has two records here, and only the mail record is on hold. A write may name
  // either of them.
  seed(interactions_table(), {{"data_id", "mail:u7"}, {"status", "needs_human_followup"}});
  seed(interactions_table(), {{"data_id", "2001"}, {"status", "greeted"}});
  struct Case {
    std::vector<std::string> ids;
    std::string server_stage;
    std::optional<std::string> held;
    std::string by;
  };
  // A hold is found wherever its id stands in the list, and 2001 alone is free. When only the
  // server reports the stage, the hold has no local record, so data_id is empty and held_by is
  // server. An empty or unknown id is no hold.
  for (const Case& c : std::vector<Case>{
           {{"mail:u7", "2001"}, "", "mail:u7", "local"},
           {{"2001", "mail:u7"}, "", "mail:u7", "local"},
           {{"2001"}, "", std::nullopt, ""},
           {{"2001"}, "needs_human_followup", "", "server"},
           {{"", "unknown"}, "replied", std::nullopt, ""},
       }) {
    SCOPED_TRACE(c.ids[0] + " " + c.server_stage);
    auto held = repo::find_write_hold(c.ids, c.server_stage);
    ASSERT_EQ(held.has_value(), c.held.has_value());
    if (held) {
      EXPECT_EQ(held->data_id, *c.held);
      EXPECT_EQ(held->held_by, c.by);
    }
  }
  // HR's decision releases the hold; automatic moves apply again.
  repo::update_interaction("h-rejected", {{"status", "replied"}, {"wait_action", nullptr}});
  EXPECT_TRUE(repo::move_interaction_status("h-rejected", "rejected"));
  EXPECT_EQ(row("h-rejected")["status"], "rejected");
}

// Each hold carries a mark of its own; only a person's release (an update
// of the held record) records the marks it ended, and a hold kept on
// another computer lifts only when the release named its own mark.
TEST_F(RepoInteractionsTest, APersonsReleaseNamesTheHoldItEndedAndLiftsOnlyThatHoldElsewhere) {
  repo::move_interaction_status("a", "needs_human_followup", {{"rejection_text", "可能发错聊天"}});
  // The mark is generated when the hold is taken and has 16 characters. It is kept here to be
  // compared with the later ones.
  const std::string first = json_str(row("a"), "hold_mark");
  ASSERT_EQ(first.size(), 16u);
  repo::move_interaction_status("a", "needs_human_followup", {{"rejection_text", "另一条原因"}});
  // Two marks of 16 characters and the space between them make 33.
  const std::string both = json_str(row("a"), "hold_mark");
  EXPECT_EQ(both.size(), 33u) << "held again while held: a new hold with a mark of its own";
  EXPECT_EQ(both.substr(0, 16), first) << "the first hold's mark is kept beside it";
  EXPECT_FALSE(repo::move_interaction_status("a", "rejected"));
  // The refused automatic move has released nothing, so no marks are recorded as ended.
  EXPECT_EQ(row("a")["released_hold_marks"], nullptr);
  repo::update_interaction("a", {{"status", "replied"}, {"wait_action", nullptr}});
  // The release names both marks, since the person's decision ended both holds of this record at
  // once.
  EXPECT_EQ(row("a")["released_hold_marks"], both);
  repo::update_interaction("a", {{"status", "needs_human_followup"}});
  EXPECT_NE(json_str(row("a"), "hold_mark"), first) << "a new hold, a new mark";

  // This computer's holds against what the server's release ended.
  struct Case {
    std::string name;
    std::string server_status;
    std::string released;  // "$": the first hold's mark; "@": the record's marks at the lift
    std::string again;     // the record held again before the lift: "", "move", "misdirect"
    bool lifted;
  };
  // A lift needs two things: the server's record is no longer on hold, and its release names every
  // mark held here. "00aa $" contains the mark and lifts. After a second hold the record has two
  // marks, so "$" alone is not enough, while "@" names both. Text around a mark is ignored.
  for (const Case& c : std::vector<Case>{
           {"released with this hold among others", "replied", "00aa $", "", true},
           {"released another hold", "replied", "00aa 00bb", "", false},
           {"the server holds it still", "needs_human_followup", "$", "", false},
           {"the server never held it", "new", "", "", false},
           {"junk around the mark", "new", "<b> $ ;drop", "", true},
           {"held again by a status move after the release", "replied", "$", "move", false},
           {"held again by a misdirected write after the release", "replied", "$", "misdirect", false},
           {"released after it was held again", "replied", "@", "misdirect", true},
       }) {
    SCOPED_TRACE(c.name);
    seed(interactions_table(), {{"data_id", "h"}, {"status", "greeted"}});
    repo::move_interaction_status("h", "needs_human_followup", {{"rejection_text", "可能发错聊天"}});
    // Read before the record may be held again, so "$" stands for the first hold only.
    const std::string mark = json_str(row("h"), "hold_mark");
    if (c.again == "move")
      repo::move_interaction_status("h", "needs_human_followup", {{"rejection_text", "可能发错聊天"}});
    if (c.again == "misdirect")
      repo::hold_misdirected_write({.action = "send_message", .data_id = "h", .row_id = "", .name = "", .other_id = "h-other", .other_name = "", .detail = ""});
    // Read after the second hold, because a misdirected write can store a reason of its own, and a
    // hold that stays must keep the latest one.
    const std::string reason = json_str(row("h"), "rejection_text");
    std::string released = c.released;
    // Marks are generated at run time, so the placeholders can be filled in only now.
    if (auto at = released.find('$'); at != std::string::npos) released.replace(at, 1, mark);
    if (auto at = released.find('@'); at != std::string::npos) released.replace(at, 1, json_str(row("h"), "hold_mark"));
    EXPECT_EQ(repo::lift_released_hold("h", c.server_status, released), c.lifted);
    const Json r = row("h");
    // A lifted record takes over the server's status and loses its reason. One that is not lifted
    // keeps both.
    EXPECT_EQ(r["status"], c.lifted ? c.server_status : std::string("needs_human_followup"));
    EXPECT_EQ(r["rejection_text"], c.lifted ? Json(nullptr) : Json(reason));
    // The next case seeds h again. The pattern also covers h-other, the second candidate named by
    // the misdirected write.
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM interactions WHERE data_id LIKE 'h%'"); });
  }
  // A hold from before the marks has none to be named by: it lifts only
  // when its record was last written before the release (so the hold is
  // older than it), never on marks alone or on a release of unknown time;
  // and a release's time never lifts a hold that has a mark.
  const core::Timestamp t0 = now();
  struct Timed {
    std::string name;
    bool marked;
    int release_after_write_s;  // the release's time less the record's last write
    bool release_time_known;
    bool lifted;
  };
  // The record is written at t0. A release at t0 + 60 s lifts it, one at t0 - 60 s does not, and
  // neither does one at exactly t0: the release has to be strictly later. An empty time is unknown
  // and lifts nothing.
  for (const Timed& c : std::vector<Timed>{
           {"old hold, released after it", false, 60, true, true},
           {"old hold written again after the release", false, -60, true, false},
           {"old hold, released the same moment", false, 0, true, false},
           {"old hold, release of unknown time", false, 60, false, false},
           {"marked hold, later release of another hold", true, 60, true, false},
       }) {
    SCOPED_TRACE(c.name);
    at_utc(t0);
    seed(interactions_table(), {{"data_id", "old"}, {"status", "greeted"}});
    repo::move_interaction_status("old", "needs_human_followup", {{"rejection_text", "旧的待人工核对"}});
    // Each new hold gets a mark, so one from before the marks can only be made by clearing the
    // column afterwards.
    if (!c.marked)
      storage::db().transaction([](storage::Connection& conn) {
        conn.exec("UPDATE interactions SET hold_mark = NULL WHERE data_id = 'old'");
      });
    const std::string at =
        c.release_time_known ? core::to_stored_text(t0 + std::chrono::seconds(c.release_after_write_s)) : "";
    // The answer is handled an hour later, which shows that the release time is compared with the
    // record's last write and not with the moment of the lift.
    at_utc(t0 + std::chrono::hours(1));
    // The marked case passes 00aa, a mark this record does not carry. Its later time must not make
    // up for that.
    EXPECT_EQ(repo::lift_released_hold("old", "replied", c.marked ? "00aa" : "", at), c.lifted);
    EXPECT_EQ(row("old")["status"], c.lifted ? "replied" : "needs_human_followup");
    storage::db().transaction([](storage::Connection& conn) { conn.exec("DELETE FROM interactions WHERE data_id = 'old'"); });
  }
  at_utc(t0);

  // The release's age on the server becomes a time on this side's clock:
  // the answer came after the question, so the release was no earlier
  // than the question less its age; anything else names no time.
  const core::Timestamp asked = core::make_timestamp(2026, 12, 14, 4, 0);
  // Asked at 04:00:00 with an age of 90.5 seconds, the release is placed at 03:58:29.5.
  EXPECT_EQ(repo::release_time_here({{"hold_released_ago_s", 90.5}}, asked),
            core::to_stored_text(asked - std::chrono::milliseconds(90500)));
  // A negative age, text, null, an absent field and an age of some 31,700 years are all turned
  // into an empty time, which by the cases above lifts nothing.
  for (const Json& bad : {Json{{"hold_released_ago_s", -1}}, Json{{"hold_released_ago_s", "90"}},
                          Json{{"hold_released_ago_s", nullptr}}, Json::object(), Json{{"hold_released_ago_s", 1e12}}})
    EXPECT_EQ(repo::release_time_here(bad, asked), "") << bad.dump();
  // The server's side: a release's age from its stamp; a stamp ahead of
  // the clock (it went back since) has no age.
  EXPECT_EQ(repo::hold_release_age_s({{"hold_released_at", core::to_stored_text(asked - std::chrono::seconds(30))}}, asked),
            Json(30.0));
  EXPECT_EQ(repo::hold_release_age_s({{"hold_released_at", core::to_stored_text(asked + std::chrono::seconds(30))}}, asked),
            Json(nullptr));
  EXPECT_EQ(repo::hold_release_age_s(Json::object(), asked), Json(nullptr));

  // A person's release stamps its time beside the marks it ended.
  at_utc(t0 + std::chrono::minutes(5));
  // Record a was put on hold again further up, so this update is a release. Five minutes were
  // added to the clock so that its stamp differs from that of the earlier release.
  repo::update_interaction("a", {{"status", "replied"}, {"wait_action", nullptr}});
  EXPECT_EQ(core::parse_timestamp(json_str(row("a"), "hold_released_at")), t0 + std::chrono::minutes(5));
  at_utc(t0);

  // The marks of one record: each once, the last eight, only well-formed.
  EXPECT_EQ(repo::merge_hold_marks("0a 0b", "0b 0c"), "0a 0b 0c");
  EXPECT_EQ(repo::merge_hold_marks("", "x'; 0d"), "0d");
  // Nine marks meet the limit of eight, so the oldest, 1, is dropped.
  EXPECT_EQ(repo::merge_hold_marks("1 2 3 4 5 6 7 8", "9"), "2 3 4 5 6 7 8 9");
}

// A write the client refused for its own hold holds the server's record of
// the candidate too, keeping the client's mark so that HR's release there
// names it; a hold HR already released is not taken again.
TEST_F(RepoInteractionsTest, AClientsHoldReportedWithARefusedWriteHoldsTheServersRecord) {
  // Stands for the mark a client sends with its refused write. Having it as a constant lets a case
  // release this very hold before it is reported.
  const std::string mark = "00000000000000ab";
  struct Case {
    std::string name;
    std::string before;  // the server's record: "", "replied", "held", "released"
    std::string mark;
    bool held_now;
    std::string status;
    std::string marks_after;  // "" : not checked
    bool released_on_the_row = false;  // HR released `mark` on the other record the write reached
  };
  // The result is true only when the report takes a new hold. A record already on hold gets the
  // mark added and answers false. With two reported marks of which just one was released, the
  // other still counts, so the record is held with both.
  for (const Case& c : std::vector<Case>{
           {"a record not held", "replied", mark, true, "needs_human_followup", mark},
           {"no record yet", "", mark, true, "needs_human_followup", mark},
           {"a hold from before the marks", "replied", "", true, "needs_human_followup", ""},
           {"held here already: the mark is added", "held", mark, false, "needs_human_followup", "$ " + mark},
           {"this very hold was released here", "released", mark, false, "replied", ""},
           {"junk for a mark is no mark", "replied", "x'; --", true, "needs_human_followup", ""},
           {"released on the row the write reached", "released-before", mark, false, "replied", "", true},
           {"held again there after that release", "replied", mark + " 00000000000000cd", true,
            "needs_human_followup", mark + " 00000000000000cd", true},
       }) {
    SCOPED_TRACE(c.name);
    // The cases reuse the ids s and row, and a mark released in one case would otherwise decide
    // the next.
    storage::db().transaction([](storage::Connection& conn) {
      conn.exec("DELETE FROM interactions");
      conn.exec("DELETE FROM events");
    });
    if (c.released_on_the_row) {
      // Passing hold_mark in the fields gives the hold this mark instead of a generated one. The
      // update after it then records exactly this mark as released on row.
      repo::move_interaction_status("row", "needs_human_followup", {{"hold_mark", mark}, {"rejection_text", "本机待人工核对"}});
      repo::update_interaction("row", {{"status", "replied"}});
    }
    if (c.before == "released-before") {
      // The record itself was held and released before, for another hold.
      repo::move_interaction_status("s", "needs_human_followup", {{"rejection_text", "服务器上的待人工核对"}});
      // This release names the generated mark of s itself, not the client's. The case shows that
      // the release found on row is still taken into account when s has releases of its own.
      repo::update_interaction("s", {{"status", "replied"}});
    }
    std::string own;
    if (c.before == "replied") seed(interactions_table(), {{"data_id", "s"}, {"status", "replied"}});
    if (c.before == "held") {
      repo::move_interaction_status("s", "needs_human_followup", {{"rejection_text", "服务器上的待人工核对"}});
      // The server's own mark is generated, so it has to be read here to fill in "$" in the
      // expectation.
      own = json_str(row("s"), "hold_mark");
    }
    if (c.before == "released") {
      repo::move_interaction_status("s", "needs_human_followup", {{"hold_mark", mark}, {"rejection_text", "本机待人工核对"}});
      repo::update_interaction("s", {{"status", "replied"}});
    }
    // The list names the other records the write reached, whose releases are searched as well as
    // those of s.
    EXPECT_EQ(repo::hold_reported_by_client("s", c.mark, {"row"}), c.held_now);
    const Json r = row("s");
    EXPECT_EQ(r["status"], c.status);
    std::string want = c.marks_after;
    if (auto at = want.find('$'); at != std::string::npos) want.replace(at, 1, own);
    // An empty expectation means the mark is not known beforehand, as when a report without a
    // usable mark makes the server generate one; its length is checked below instead.
    if (!want.empty()) {
      EXPECT_EQ(r["hold_mark"], want);
    }
    if (c.held_now) {
      EXPECT_EQ(r["wait_action"], "escalate");
      EXPECT_GE(json_str(r, "hold_mark").size(), 16u) << "every hold has a mark";
    }
  }
  // Another company's key is not written.
  seed(interactions_table(), {{"tenant_id", "other"}, {"data_id", "theirs"}, {"status", "replied"}});
  // The call runs for the default tenant while the key belongs to the other one, so no hold is
  // taken and the status there stays as it was.
  EXPECT_FALSE(repo::hold_reported_by_client("theirs", mark));
  EXPECT_EQ(row("theirs", "other")["status"], "replied");
}

// A hold that could not be written (another program holds the database
// locked) is still a hold: every write check of either candidate answers
// it held, with the mark the write's result names, trying again to store
// it without waiting on the lock; once the file is free the next check
// stores it and it reads from the table.
TEST_F(RepoInteractionsTest, AHoldThatCouldNotBeWrittenHoldsBothUntilItIsStored) {
  // Holds that could not be stored are kept in the process and not in the database, so the fresh
  // database of this test does not clear those left by an earlier one.
  repo::forget_unstored_holds_for_tests();
  seed(interactions_table(), {{"data_id", "1616"}, {"status", "greeted"}});
  seed(interactions_table(), {{"data_id", "1919"}, {"status", "new"}});
  // SQLite waits this many milliseconds for a lock before it gives up. One millisecond makes the
  // refusals below immediate; the longer wait is restored before the holds are to be stored.
  auto busy_wait_ms = [](int ms) {
    storage::db().read([&](storage::Connection& c) { c.exec_script("PRAGMA busy_timeout=" + std::to_string(ms)); });
  };
  // Another program holds the file; this thread's writes give up at once.
  storage::Connection other(storage::db().file());
  busy_wait_ms(1);
  // Takes the write lock at once and keeps it until the ROLLBACK. Reads have to succeed meanwhile,
  // because the checks below look at the table as well as at the holds in memory.
  other.exec_script("BEGIN EXCLUSIVE");
  // Both people are affected: the one the action was meant for and the one it may have reached.
  // Neither record could be written, so both are listed as failed, but each already has its mark.
  const auto hold = repo::hold_misdirected_write({.action = "send_greeting",
                                                  .data_id = "1616",
                                                  .row_id = "",
                                                  .name = "候选人1",
                                                  .other_id = "1919",
                                                  .other_name = "候选人2",
                                                  .detail = ""});
  EXPECT_EQ(hold.held, std::vector<std::string>{});
  EXPECT_EQ(hold.failed, (std::vector<std::string>{"1616", "1919"}));
  ASSERT_EQ(hold.marks.size(), 2u);
  EXPECT_EQ(hold.to_json()["marks"], Json({{"1616", hold.marks.at("1616")}, {"1919", hold.marks.at("1919")}}));
  struct Case {
    std::vector<std::string> ids;
    std::string tenant;
    std::optional<std::string> held;
  };
  // An empty tenant means the current one. The mail id has no record, and the hold is found
  // through the second key. Key 1616 in another tenant is a different candidate and must not be
  // reported as held.
  for (const Case& c : std::vector<Case>{
           {{"1616"}, "", "1616"},
           {{"1919"}, "", "1919"},
           {{"mail:u1", "1919"}, "", "1919"},
           {{"2020"}, "", std::nullopt},
           {{"1616"}, "other", std::nullopt},  // another company's record of the same key
       }) {
    SCOPED_TRACE(c.ids.back() + " " + c.tenant);
    auto held = repo::find_write_hold(c.ids, {}, c.tenant);
    ASSERT_EQ(held.has_value(), c.held.has_value());
    if (!held) continue;
    EXPECT_EQ(held->data_id, *c.held);
    EXPECT_EQ(held->held_by, "local");
    // The mark must be the one handed out with the failed write, so that a release naming it later
    // can be matched to this hold.
    EXPECT_EQ(held->mark, hold.marks.at(*c.held));
    EXPECT_EQ(repo::held_write_details(*held)["hold_mark"], hold.marks.at(*c.held));
  }
  EXPECT_EQ(row("1616")["status"], "greeted") << "not written while the file is locked";
  // Each check above tried again to store the holds and failed. There are still two of them: a
  // failed attempt neither loses nor repeats one.
  EXPECT_EQ(repo::unstored_holds().size(), 2u);
  // The lock has to go before the next check, which makes the attempt that succeeds.
  other.exec_script("ROLLBACK");
  busy_wait_ms(30000);
  // The file is free: the next check stores both.
  ASSERT_TRUE(repo::find_write_hold({"1616"}).has_value());
  // Only 1616 was asked about, yet the hold of 1919 is stored along with it.
  EXPECT_TRUE(repo::unstored_holds().empty());
  for (const std::string id : {"1616", "1919"}) {
    SCOPED_TRACE(id);
    const Json r = row(id);
    EXPECT_EQ(r["status"], "needs_human_followup");
    EXPECT_EQ(r["wait_action"], "escalate");
    // Each record's reason names both ids, so a person who opens either one can find the other.
    EXPECT_NE(json_str(r, "rejection_text").find("（1919）"), std::string::npos) << r.dump();
    EXPECT_NE(json_str(r, "rejection_text").find("（1616）"), std::string::npos) << r.dump();
  }
  // The marks in the table are those from the first attempt; storing a hold later does not create
  // new ones.
  EXPECT_EQ(row("1616")["hold_mark"], hold.marks.at("1616"));
  EXPECT_EQ(row("1919")["hold_mark"], hold.marks.at("1919"));
  const auto takeovers = storage::db().read([](storage::Connection& c) {
    return c.query_value("SELECT COUNT(*) FROM events WHERE event_type = 'human_takeover_requested'");
  });
  // One event per candidate. The attempts made under the lock left none behind.
  EXPECT_EQ(takeovers, Json(2));
  // Stored once: a later check writes nothing more.
  ASSERT_TRUE(repo::find_write_hold({"1919"}).has_value());
  EXPECT_EQ(row("1919")["hold_mark"], hold.marks.at("1919"));
}

TEST_F(RepoInteractionsTest, AStatusMoveClosesLikeAnUpdateAndKeepsOutOfDryRun) {
  seed(interactions_table(), {{"data_id", "x"}, {"status", "screening_pass"}});
  seed(interview_record_table(), {{"data_id", "x"}, {"round", 1}, {"status", "scheduled"}});
  // Rejecting through a move has the same side effects as through an update: the time is stamped
  // and the open interview is cancelled.
  EXPECT_TRUE(repo::move_interaction_status("x", "rejected"));
  EXPECT_EQ(row("x")["rejected_at"], core::to_stored_text(now()));
  EXPECT_EQ(
      storage::select(interview_record_table(), storage::Where().eq("data_id", "x"))[0]["status"],
      "cancelled");

  seed(interactions_table(), {{"data_id", "d"}, {"status", "greeted"}});
  env().set("DRY_RUN", "true");
  // By rank this move would be accepted, so the refusal comes from DRY_RUN alone. Unlike a refusal
  // by rank it also leaves the other fields unwritten, as the null ai_score shows.
  EXPECT_FALSE(repo::move_interaction_status("d", "resume_received", {{"ai_score", 5}}));
  env().set("DRY_RUN", "false");
  EXPECT_EQ(row("d")["status"], "greeted");
  EXPECT_EQ(row("d")["ai_score"], nullptr);
}

TEST_F(RepoInteractionsTest, ResumeLiftStampsTheReceiptOnlyWithAMoveAndOnlyWhenEmpty) {
  const std::string stamp = core::to_stored_text(now());
  const std::string earlier = "2026-12-01 10:00:00.000000";
  struct Case {
    std::optional<std::string> stored;  // nothing: no row
    Json stored_at;
    bool moved;
    std::string after;
    Json after_at;
  };
  // The receipt time goes with the move: greeted is lifted and stamped, a time already stored
  // stays, and screening_sent is neither lifted nor stamped, because a stamp without a move would
  // claim a receipt at the wrong stage.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, nullptr, false, "", nullptr},
           {"greeted", nullptr, true, "resume_received", stamp},
           {"resume_requested", earlier, true, "resume_received", earlier},
           {"screening_sent", nullptr, false, "screening_sent", nullptr},
       }) {
    const std::string id = "l-" + c.stored.value_or("none");
    SCOPED_TRACE(id);
    if (c.stored)
      seed(interactions_table(),
           {{"data_id", id}, {"status", *c.stored}, {"resume_received_at", c.stored_at}});
    // Differs from move_interaction_status in that it does not create a row for an unknown id.
    EXPECT_EQ(repo::lift_to_resume_received(id), c.moved);
    const Json r = row(id);
    if (!c.stored) {
      EXPECT_TRUE(r.is_null());  // a missing row is not created
      continue;
    }
    EXPECT_EQ(r["status"], c.after);
    EXPECT_EQ(r["resume_received_at"], c.after_at);
  }
}

TEST_F(RepoInteractionsTest, MergeCopiesSetColumnsButNeverReopensAFinalDestination) {
  struct Case {
    const char* what;
    Json destination;  // null: none
    Json expected_status;
    Json expected_score;
  };
  // Columns set in the source overwrite those of the destination, and columns that are null there
  // leave it alone: a score of 80 survives since the mail row has none. Rejected and awaiting_hr
  // keep their status, though the resume path is still copied to them.
  const std::vector<Case> cases = {
      {"into a greeted row", {{"status", "greeted"}, {"ai_score", 80}}, "resume_received", 80.0},
      {"into no row", nullptr, "resume_received", nullptr},
      {"into a rejected row", {{"status", "rejected"}, {"ai_score", 40}}, "rejected", 40.0},
      {"into a blocked row", {{"status", "awaiting_hr"}}, "awaiting_hr", nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string from = "mail:" + std::to_string(++n);
    const std::string to = "boss" + std::to_string(n);
    seed(interactions_table(),
         {{"data_id", from}, {"status", "resume_received"}, {"resume_pdf_path", "/x.pdf"}});
    if (!c.destination.is_null()) {
      Json d = c.destination;
      d["data_id"] = to;
      seed(interactions_table(), d);
    }
    // Without a destination the merge creates one. In each of these cases the source row is gone
    // afterwards, so the candidate is left with one record.
    repo::merge_interaction(from, to);
    EXPECT_TRUE(row(from).is_null());
    EXPECT_EQ(row(to)["status"], c.expected_status);
    EXPECT_EQ(row(to)["ai_score"], c.expected_score);
    EXPECT_EQ(row(to)["resume_pdf_path"], "/x.pdf");
  }
  // A destination key held by another tenant is left alone, and so is the source.
  seed(interactions_table(), {{"data_id", "mail:x"}, {"status", "replied"}});
  seed(interactions_table(), {{"data_id", "theirs"}, {"tenant_id", "other"}, {"status", "new"}});
  repo::merge_interaction("mail:x", "theirs");
  EXPECT_EQ(row("theirs", "other")["status"], "new");
  EXPECT_EQ(row("mail:x")["status"], "replied");
}

TEST_F(RepoInteractionsTest, DryRunSkipsTheAutomationWritesAndPassesQuotas) {
  // Sixty sends exceed the limit of 50, so the quota answers inside and outside dry run are bound
  // to differ.
  for (int i = 0; i < 60; ++i) logged_at_cn("send_greeting", 14, 9, 0);
  env().set("DRY_RUN", "true");
  repo::update_interaction("d", {{"status", "greeted"}});
  repo::log_action("d", "send_greeting", true);
  EXPECT_FALSE(repo::write_event({.event_type = "ai_decision_made", .data_id = "d"}));
  // Outside dry run the role admin would throw; here the call returns empty before it looks at the
  // role.
  EXPECT_FALSE(repo::append_candidate_message({.data_id = "d", .role = "admin", .text = "x"}));
  // In dry run the log is not counted at all: nothing used, a limit of 999. The same question
  // after the switch answers 60 of 50 and refuses.
  EXPECT_EQ(repo::quota_ok("send_message"), (repo::QuotaAnswer{true, 0, 999}));
  // Merges and candidate writes are not automation writes.
  seed(interactions_table(), {{"data_id", "mail:d"}, {"status", "replied"}});
  // The update above was skipped, so d has no row yet, and replied can only have come from this
  // merge.
  repo::merge_interaction("mail:d", "d");
  env().set("DRY_RUN", "false");
  EXPECT_EQ(row("d")["status"], "replied");
  EXPECT_FALSE(repo::has_action("d", "send_greeting"));
  EXPECT_TRUE(repo::list_events().empty());
  EXPECT_EQ(repo::quota_ok("send_message"), (repo::QuotaAnswer{false, 60, 50}));
}

TEST_F(RepoInteractionsTest, QuotasCountSuccessfulActionsSinceChinaMidnight) {
  // 00:30 in China is 16:30 UTC on the 13th. The action at 23:50 China time was at 15:50 UTC, on
  // the same UTC day, so a count by UTC days would wrongly include it.
  at_cn(2026, 12, 14, 0, 30);
  logged_at_cn("send_greeting", 13, 23, 50);  // yesterday in China
  logged_at_cn("send_greeting", 14, 0, 10);
  logged_at_cn("send_screening", 14, 0, 11);
  logged_at_cn("send_invite_interview", 14, 0, 12);
  logged_at_cn("send_rejection", 14, 0, 13);
  logged_at_cn("send_reply_9f2c", 14, 0, 14);
  logged_at_cn("send_message", 14, 0, 15);
  logged_at_cn("send_resume_ack", 14, 0, 16);
  logged_at_cn("clarify_1", 14, 0, 17);
  logged_at_cn("send_greeting", 14, 0, 18, /*ok=*/false);
  logged_at_cn("send_greeting", 14, 0, 19, true, "other");
  logged_at_cn("request_resume", 14, 0, 20);
  struct Case {
    const char* action;
    int64_t used;
  };
  // send_message counts several kinds of sends together: only one entry has that exact name, yet
  // the answer is 6. The other names count their own entries. send_greeting is 1 because
  // yesterday's, the failed one and the other tenant's are left out.
  for (const Case& c : std::vector<Case>{{"send_message", 6},
                                         {"send_greeting", 1},
                                         {"request_resume", 1},
                                         {"send_resume_ack", 1},
                                         {"active_greeting", 0}}) {
    SCOPED_TRACE(c.action);
    EXPECT_EQ(repo::today_count(c.action), c.used);
  }
  EXPECT_EQ(repo::today_count("send_message", "other"), 1);
  // The next China day starts from zero.
  at_cn(2026, 12, 15, 0, 0);
  // The clock stands exactly on midnight, so the new day already begins at 00:00.
  EXPECT_EQ(repo::today_count("send_message"), 0);
}

TEST_F(RepoInteractionsTest, QuotaAnswersAgainstEachActionsLimit) {
  for (int i = 0; i < 49; ++i) logged_at_cn("send_greeting", 14, 9, 0);
  // A send is allowed while the used number is below the limit: 49 of 50 passes, and after one
  // more the answer is no. The added action is a reply, which draws on the same allowance as
  // greetings.
  EXPECT_EQ(repo::quota_ok("send_message"), (repo::QuotaAnswer{true, 49, 50}));
  logged_at_cn("send_reply_x", 14, 9, 1);
  EXPECT_EQ(repo::quota_ok("send_message"), (repo::QuotaAnswer{false, 50, 50}));
  env().set("DAILY_SEND_MESSAGE_LIMIT", "60");  // read at every call
  EXPECT_EQ(repo::quota_ok("send_message"), (repo::QuotaAnswer{true, 50, 60}));
  // The raised limit applies to send_message only. The other actions keep their own limits, and
  // publish_job answers with 999.
  EXPECT_EQ(repo::quota_ok("request_resume"), (repo::QuotaAnswer{true, 0, 25}));
  EXPECT_EQ(repo::quota_ok("active_greeting"), (repo::QuotaAnswer{true, 0, 20}));
  EXPECT_EQ(repo::quota_ok("publish_job"), (repo::QuotaAnswer{true, 0, 999}));
}

TEST_F(RepoInteractionsTest, AgentContextForTheServerSideAgent) {
  seed(agent_runs_table(), {{"id", "r1"},
                            {"trigger", "new_message"},
                            {"data_id", "c"},
                            {"final_response", std::string(1000, 'x')},
                            {"started_at", "2026-12-14 01:00:00.000000"}});
  seed(agent_runs_table(), {{"id", "r2"},
                            {"trigger", "tick"},
                            {"data_id", "c"},
                            {"status", "done"},
                            {"started_at", "2026-12-14 02:00:00.000000"}});
  // Sorted by start time with the newest first, so tick precedes new_message. A run without a
  // final response reads as an empty string, and 1000 characters are cut to 400.
  auto runs = repo::get_agent_runs_for_candidate("c");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].trigger, "tick");
  EXPECT_EQ(runs[0].final_response, "");
  EXPECT_EQ(runs[1].final_response.size(), 400u);
  EXPECT_EQ(runs[1].started_at, "2026-12-14T01:00:00");

  seed(jobs_table(), {{"id", 8}, {"title", "运营"}, {"dimension_weights", Json{{"skill", 0.6}}}});
  // No job id and an id without a row both give an empty list, so the caller need not tell them
  // apart.
  EXPECT_TRUE(repo::get_target_jobs_for_candidate(std::nullopt).empty());
  EXPECT_TRUE(repo::get_target_jobs_for_candidate(9).empty());
  auto jobs = repo::get_target_jobs_for_candidate(8);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].title, "运营");
  EXPECT_EQ(jobs[0].weights, (Json{{"skill", 0.6}}));

  seed(interactions_table(),
       {{"data_id", "v1"}, {"sourcing_verdict_json", "{\"fp\": {\"ok\": 1}}"}});
  seed(interactions_table(), {{"data_id", "v2"}, {"sourcing_verdict_json", "not json"}});
  // The stored text is parsed on reading. Text that does not parse answers like a candidate
  // without a row: no verdict.
  EXPECT_EQ(repo::get_sourcing_verdict("v1"), (Json{{"fp", {{"ok", 1}}}}));
  EXPECT_FALSE(repo::get_sourcing_verdict("v2"));
  EXPECT_FALSE(repo::get_sourcing_verdict("none"));
}

TEST_F(RepoInteractionsTest, CallsJoinTheCallersTransactionAndRollBackWithIt) {
  // Shows both ways into a transaction: the update and the event are handed the connection, while
  // log_action gets none and has to find the open transaction by itself.
  auto write_all = [](storage::Connection& c) {
    repo::update_interaction(c, "t", {{"status", "greeted"}}, "");
    repo::log_action("t", "send_greeting", true);  // joins the open transaction
    repo::write_event(c, {.event_type = "rpa_action_executed", .data_id = "t"}, "");
  };
  // The exception leaves the transaction after all three writes. Had log_action used a transaction
  // of its own, its entry would remain as a send that did not happen, and it would use up quota.
  EXPECT_THROW(storage::db().transaction([&](storage::Connection& c) {
    write_all(c);
    throw std::runtime_error("send failed");
  }),
               std::runtime_error);
  EXPECT_TRUE(row("t").is_null());
  EXPECT_FALSE(repo::has_action("t", "send_greeting"));
  EXPECT_TRUE(repo::list_events().empty());
  // The same writes without the exception are committed together, which shows that the empty reads
  // above came from the rollback and not from the calls.
  storage::db().transaction(write_all);
  EXPECT_EQ(row("t")["status"], "greeted");
  EXPECT_TRUE(repo::has_action("t", "send_greeting"));
  EXPECT_EQ(repo::list_events().size(), 1u);
}

}  // namespace
}  // namespace korvana::domains::hr
