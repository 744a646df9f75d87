/*
 * Checks how chat previews turn into stored messages and events, how those are merged into a
 * candidate's timeline, and how failed attempts are counted from the same event store. Each
 * preview goes through a transaction that the caller opens, and the results are read back through
 * the repository. The tests move the fixture's clock by hand, since the duplicate window and the
 * order of entries depend on stored times.
 */
#include "src/domains/hr/services/session_timeline.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/services/retry_policy.hpp"
#include "src/storage/db.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::services {
namespace {

using testing::RepoTest;

class SessionTimelineTest : public RepoTest {
 protected:
  // The transaction has ended by the time this returns, so the repository reads that follow see
  // the message and the event.
  PreviewEmission emit(const std::string& preview, const std::string& data_id = "c1") {
    return storage::db().transaction([&](storage::Connection& c) {
      return emit_preview_to_timeline(c, {.data_id = data_id, .preview = preview});
    });
  }
  std::vector<Json> timeline(int limit = 80) {
    return storage::db().transaction(
        [&](storage::Connection& c) { return build_timeline_for_data_id(c, "c1", {}, limit); });
  }
};

TEST_F(SessionTimelineTest, PreviewsBecomeMessagesAndSignalEvents) {
  // A leading delivery or draft mark is cut off and makes the text the bot's, and text without a
  // mark is the candidate's. A recognised signal phrase overrides both: the role becomes "system"
  // and the mark stays in the text. A mark alone or blank text stores nothing. An empty role means
  // the stored message is not examined.
  struct Case {
    const char* preview;
    bool inserted;
    std::optional<std::string> event;
    std::optional<std::string> role, text;
  } cases[] = {
      {"  [送达] 您好，方便聊聊吗 ", true, std::nullopt, "bot", "您好，方便聊聊吗"},
      {"[已读]", false, std::nullopt, std::nullopt, std::nullopt},
      {"   ", false, std::nullopt, std::nullopt, std::nullopt},
      {"[草稿]在吗", true, std::nullopt, "bot", "在吗"},
      {"好的，我考虑下", true, std::nullopt, "candidate", "好的，我考虑下"},
      {"对方已拒绝面试邀请，签到成功", true, "candidate_invite_declined", "system",
       "对方已拒绝面试邀请，签到成功"},
      {"[送达]对方希望改期", true, "candidate_invite_reschedule", "system", "[送达]对方希望改期"},
      {"候选人到面", true, "candidate_interview_arrived", "system", "候选人到面"},
      {"对方已接受面试邀请", true, "candidate_invite_accepted", "system", "对方已接受面试邀请"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview);
    // All cases write to the same candidate, so an insert is judged by growth and not by the
    // total.
    const auto before = repo::list_candidate_messages("c1").size();
    auto r = emit(c.preview);
    EXPECT_EQ(r.message_inserted, c.inserted);
    EXPECT_EQ(r.event_type, c.event);
    EXPECT_FALSE(r.deduped);
    auto msgs = repo::list_candidate_messages("c1");
    ASSERT_EQ(msgs.size(), before + (c.inserted ? 1 : 0));
    if (c.role) {
      EXPECT_EQ(msgs.back()["role"], *c.role);
      EXPECT_EQ(msgs.back()["text"], *c.text);
      EXPECT_EQ(msgs.back()["msg_hash"], timeline_fingerprint(*c.role, *c.text));
    }
  }
  EXPECT_EQ(timeline_fingerprint("bot", "x").size(), 16u);
  // The role is part of the fingerprint, so the same words from both sides remain two messages.
  EXPECT_NE(timeline_fingerprint("bot", "x"), timeline_fingerprint("candidate", "x"));
}

TEST_F(SessionTimelineTest, AResumeCardIsDedupedForThirtyDaysWithinTheCallersTransaction) {
  const std::string card = "对方想发送附件简历给您";
  // Both calls share one open transaction, so the second has to find the first one's uncommitted
  // event to recognise the duplicate.
  storage::db().transaction([&](storage::Connection& c) {
    auto first = emit_preview_to_timeline(c, {.data_id = "c1", .preview = card});
    EXPECT_TRUE(first.message_inserted);
    EXPECT_EQ(first.event_type, "candidate_pushed_resume_card");
    auto again = emit_preview_to_timeline(c, {.data_id = "c1", .preview = card});
    EXPECT_TRUE(again.deduped);
    EXPECT_FALSE(again.event_type);
  });
  auto events = repo::list_events({.data_id = "c1"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["text"], card);
  EXPECT_EQ(events[0]["payload"]["source"], "preview_perception");
  EXPECT_EQ(emit(card, "c2").event_type, "candidate_pushed_resume_card");  // another candidate

  // At day 29 the card is still a duplicate. Two more days make 31 since the stored event, past
  // the thirty-day window. The duplicate at day 29 did not restart the window, or day 31 would
  // still fall inside it.
  at_utc(now() + std::chrono::hours(24 * 29));
  EXPECT_TRUE(emit(card).deduped);
  at_utc(now() + std::chrono::hours(24 * 2));
  auto later = emit(card);
  EXPECT_FALSE(later.deduped);
  // The conversation log keeps one row per fingerprint; the new notice is still an event.
  EXPECT_FALSE(later.message_inserted);
  EXPECT_EQ(later.event_type, "candidate_pushed_resume_card");
  EXPECT_EQ(repo::list_events({.data_id = "c1"}).size(), 2u);
}

TEST_F(SessionTimelineTest, TimelineKeepsTheNewestEntriesOldestFirstWithoutDecisionEvents) {
  for (int i = 0; i < 100; ++i) {
    // Each round stores its message a minute later and its event a second after that, so all times
    // differ. With 100 messages and 50 events that may be shown, the limit of 80 really cuts.
    at_utc(now() + std::chrono::minutes(1));
    repo::append_candidate_message({.data_id = "c1", .role = "candidate", .text = "m" + std::to_string(i)});
    at_utc(now() + std::chrono::seconds(1));
    repo::write_event({.event_type = i % 2 ? "ai_decision_made" : "candidate_invite_accepted",
                       .data_id = "c1", .payload = {{"n", i}}});
  }
  // Written last and for another candidate, so it would show up near the end if entries were not
  // filtered by candidate.
  repo::write_event({.event_type = "x", .data_id = "other"});
  auto t = timeline();
  ASSERT_EQ(t.size(), 80u);
  EXPECT_EQ(t.back()["kind"], "message");
  EXPECT_EQ(t.back()["text"], "m99");  // its decision event is left out
  EXPECT_EQ(t[t.size() - 2]["event_type"], "candidate_invite_accepted");
  // The payload has no text of its own, so the entry shows the serialised payload.
  EXPECT_EQ(t[t.size() - 2]["text"], "{\"n\": 98}");
  for (size_t i = 1; i < t.size(); ++i) {
    // Stored times are compared as text, which works because their fixed format sorts in time
    // order.
    EXPECT_LE(t[i - 1]["ts"].get<std::string>(), t[i]["ts"].get<std::string>());
    EXPECT_NE(t[i]["event_type"], "ai_decision_made");
  }
  EXPECT_EQ(timeline(3).size(), 3u);

  emit_event_accept_success("c1", {}, "run-1");
  auto accepted = repo::list_events({.data_id = "c1", .limit = 1});
  EXPECT_EQ(accepted[0]["event_type"], "accept_encrypted_resume_success");
  EXPECT_EQ(accepted[0]["payload"]["agent_run_id"], "run-1");
}

TEST_F(SessionTimelineTest, TimelineWritersIgnoreDryRunButRetryEventsDoNot) {
  env().set("DRY_RUN", "true");
  EXPECT_TRUE(emit("对方发送了附件简历").message_inserted);
  emit_event_accept_success("c1");
  // One event comes from the preview and one from the accepted resume, so both were written
  // despite the dry run.
  EXPECT_EQ(repo::list_events({.data_id = "c1"}).size(), 2u);
  // Nothing is stored in a dry run, so each call finds no earlier failure and answers 1 again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(record_transient_failure(RPA_INTERRUPT_EVENT, "c1", "x"), 1);
}

TEST_F(SessionTimelineTest, RetriesCountSinceTheLastReleasedBlock) {
  std::vector<int> counts;
  for (int i = 0; i < 3; ++i)
    counts.push_back(record_transient_failure(RPA_INTERRUPT_EVENT, "c1", "中断"));
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
  // Two failures still allow a retry and the third escalates.
  EXPECT_FALSE(should_escalate(counts[1]));
  EXPECT_TRUE(should_escalate(counts[2]));
  // Counts are kept per event type, so interruptions do not use up the profile retries.
  EXPECT_EQ(count_transient_failures(PROFILE_RETRY_EVENT, "c1"), 0);
  EXPECT_EQ(count_transient_failures(RPA_INTERRUPT_EVENT, "c1", "other"), 0);

  // A resolved block starts the count afresh: the next failure is attempt 1 and not 4.
  repo::write_event({.event_type = "block_resolved", .data_id = "c1"});
  EXPECT_EQ(record_transient_failure(RPA_INTERRUPT_EVENT, "c1", std::string(500, 'r')), 1);
  auto last = repo::list_events({.data_id = "c1", .event_type = "rpa_interrupted", .limit = 1});
  // The reason is cut to 300 characters before it is stored, here from 500.
  EXPECT_EQ(last[0]["payload"]["reason"], std::string(300, 'r'));
  EXPECT_EQ(last[0]["payload"]["attempt"], 1);
  EXPECT_EQ(last[0]["success"], false);
}

}  // namespace
}  // namespace korvana::domains::hr::services
