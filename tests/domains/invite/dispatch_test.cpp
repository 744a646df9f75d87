/*
 * Follows an automatic interview invite from request to outcome. The send functions either turn a
 * request into a row of the pending action table or refuse it with a status and a reason, and the
 * completion hook later carries that action's result into the interview record and the invite
 * session. Both halves meet in the payload key __auto_invite_session_id, which the senders store
 * and the hook reads. Tests move the clock by hand, since rate limits, scan keys and follow-up
 * times depend on it. Key building and failure classification are checked without the database
 * fixture.
 */
#include "src/domains/hr/invite/dispatch.hpp"

#include <gtest/gtest.h>

#include "src/context/tenant.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "tests/domains/repo_fixture.hpp"

namespace korvana::domains::hr::invite {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

class AutoInviteDispatchTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // Opened before the tests run because the repository reads and the completion hook are called
    // here without a tenant argument; this scope is what supplies acme to them.
    tenant_.emplace("acme");
    for (const char* id : {"c1", "c2", "c3"}) {
      seed(candidates_table(),
           {{"data_id", id}, {"tenant_id", "acme"}, {"name", std::string("候选人") + id}});
    }
    // A name of two spaces gives a candidate that exists but cannot be searched for, which
    // separates the blank-name refusal from the unknown-candidate one.
    seed(candidates_table(), {{"data_id", "nameless"}, {"tenant_id", "acme"}, {"name", "  "}});
  }
  void TearDown() override {
    // Ends the tenant scope before the base class tears down, the reverse of SetUp. Holding it in
    // an optional makes this possible; a plain member would live until the fixture object is
    // destroyed.
    tenant_.reset();
    RepoTest::TearDown();
  }
  // Forces the status with a second write after creation, so a test can start from a late state
  // without walking through the earlier ones. The returned row id is what requests and payloads
  // carry.
  int64_t session(const std::string& data_id, const std::string& status) {
    Json s = repo::create_invite_session(std::nullopt, data_id, 7, "acme");
    repo::update_invite_session(json_int(s, "id"), {{"status", status}}, "acme");
    return json_int(s, "id");
  }
  // Writes straight to the table instead of going through on_action_completed, so deduplication
  // and rate counts see the new status while the session and interview stay untouched.
  void set_action_status(int64_t id, const std::string& status) {
    storage::update(pending_action_table(), {{"status", status}}, storage::Where().eq("id", id));
  }
  // Dereferences the lookup unchecked, so the id must belong to an existing row, such as one
  // returned by a send call.
  Json action(int64_t id) {
    return *storage::select_one(pending_action_table(), storage::Where().eq("id", id));
  }
  int64_t actions() { return storage::count(pending_action_table()); }

  std::optional<context::TenantScope> tenant_;
};

TEST_F(AutoInviteDispatchTest, MessageRefusalsInOrder) {
  const int64_t taken = session("c1", "human_takeover");
  struct Case {
    const char* label;
    InviteMessageRequest request;
    const char* status;
    const char* reason;
  };
  // An unknown candidate has its own status, while blank text, a taken-over session and a blank
  // name share "skipped" and differ by reason. The taken-over row has valid text and a valid
  // candidate, so the session is what stops it.
  const std::vector<Case> cases = {
      {"blank text", {.data_id = "c1", .text = "  ", .tenant_id = "acme"}, "skipped", "text 为空"},
      {"engine into a taken-over session",
       {.data_id = "c1",
        .text = "您好",
        .tenant_id = "acme",
        .requested_by = "auto_invite_engine:sess1",
        .session_id = taken},
       "skipped",
       "会话已 human_takeover（人工接管/终态），自动发送已跳过，交由 HR 处理"},
      {"unknown candidate",
       {.data_id = "ghost", .text = "您好", .tenant_id = "acme"},
       "candidate_not_found",
       "候选人 ghost 不存在"},
      {"nameless candidate",
       {.data_id = "nameless", .text = "您好", .tenant_id = "acme"},
       "skipped",
       "候选人 nameless name 为空，BOSS 搜索无法定位"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const DispatchResult r = send_invite_message(c.request);
    // Comparing the whole JSON also fixes that a refusal reports action_id as an explicit null
    // rather than leaving the key out.
    EXPECT_EQ(
        r.to_json(),
        (Json{{"ok", false}, {"status", c.status}, {"action_id", nullptr}, {"reason", c.reason}}));
  }
  // A refusal leaves no row behind, so it can neither use up a rate limit nor block a later
  // message as a duplicate.
  EXPECT_EQ(actions(), 0);
  // The rule dispatcher's opening message passes the same session's guard.
  const DispatchResult opening = send_invite_message({.data_id = "c1",
                                                      .text = "您好",
                                                      .tenant_id = "acme",
                                                      .requested_by = "auto_dispatch:rule3",
                                                      .session_id = taken});
  EXPECT_EQ(opening.status, "queued");
  const Json queued = action(*opening.action_id);
  EXPECT_EQ(queued["action_type"], "send_greeting");
  EXPECT_EQ(queued["requested_by"], "auto_dispatch:rule3");
  EXPECT_EQ(queued["tenant_id"], "acme");
  // The candidate's name is looked up and added by the sender, as the request holds just the id.
  // The session id travels along so that the completion hook can find the session again.
  EXPECT_EQ(queued["payload_json"], (Json{{"text", "您好"},
                                          {"__candidate_name", "候选人c1"},
                                          {"__auto_invite_session_id", taken}}));
}

TEST_F(AutoInviteDispatchTest, DuplicatesBlockUntilTheActionFailed) {
  const int64_t s = session("c1", "waiting_reply");
  const InviteMessageRequest msg{.data_id = "c1",
                                 .text = " 明天方便吗 ",
                                 .tenant_id = "acme",
                                 .requested_by = "auto_invite_engine:sess",
                                 .session_id = s};
  const DispatchResult first = send_invite_message(msg);
  ASSERT_EQ(first.status, "queued");
  // A finished action still holds its dedup key. The repeat therefore gets ok=true with the first
  // action's id, so a caller can treat the message as already handled.
  set_action_status(*first.action_id, "done");
  const DispatchResult again = send_invite_message(msg);
  EXPECT_EQ(again.to_json(),
            (Json{{"ok", true},
                  {"status", "duplicate_skipped"},
                  {"action_id", *first.action_id},
                  {"reason", "已有同 dedup_key 的 PA #" + std::to_string(*first.action_id) +
                                 " (status=done)"}}));
  // Failure releases the key, which lets the identical request be queued again as a retry.
  set_action_status(*first.action_id, "failed");
  EXPECT_EQ(send_invite_message(msg).status, "queued");
}

TEST_F(AutoInviteDispatchTest, SendLimits) {
  // Three messages to c1 within 24 h; a failed one does not count.
  for (int i = 0; i < 4; ++i) {
    at_utc(now() + minutes(10));
    auto r = send_invite_message({.data_id = "c1",
                                  .text = "第" + std::to_string(i) + "条",
                                  .tenant_id = "acme",
                                  .boss_account_owner_user_id = 100 + i});
    ASSERT_EQ(r.status, "queued") << i;
    if (i == 0) set_action_status(*r.action_id, "failed");
  }
  auto fourth = send_invite_message({.data_id = "c1", .text = "第五条", .tenant_id = "acme"});
  EXPECT_EQ(fourth.status, "rate_limited");
  EXPECT_EQ(*fourth.reason,
            "候选人 24h 内已收 3 条系统消息（上限 3），为避免骚扰候选人，本次邀约已跳过。请等待 "
            "24h 或人工跟进。");
  // Moves c1's earlier messages out of the 24 h window. Without this jump the later sends to c1
  // would meet the candidate limit again instead of testing the owner and global ones.
  at_utc(now() + std::chrono::hours(25));
  // Five messages of owner 7 within a minute refuse the sixth for owner 7 only.
  for (int i = 0; i < 5; ++i) {
    auto r = send_invite_message({.data_id = i < 3 ? "c2" : "c3",
                                  .text = "批" + std::to_string(i),
                                  .tenant_id = "acme",
                                  .skip_rate_check = i >= 2,
                                  .boss_account_owner_user_id = 7});
    ASSERT_EQ(r.status, "queued") << i;
  }
  // c3 has two messages so far, so its own limit is not reached and the owner limit answers. The
  // count of five includes the three sent with skip_rate_check: the flag bypasses the check but
  // does not hide a message from later counts.
  auto sixth = send_invite_message(
      {.data_id = "c3", .text = "再来", .tenant_id = "acme", .boss_account_owner_user_id = 7});
  EXPECT_EQ(sixth.status, "rate_limited");
  EXPECT_EQ(*sixth.reason,
            "owner_user_id=7 1 分钟内已派发 5 条 BOSS 消息（上限 5），为防 BOSS "
            "风控识别异常，本次邀约延后。");
  EXPECT_EQ(
      send_invite_message(
          {.data_id = "c1", .text = "别的", .tenant_id = "acme", .boss_account_owner_user_id = 8})
          .status,
      "queued");
  // Six is the five of owner 7 plus the one just queued for owner 8; the refused sixth added
  // nothing. No owner is given, so the refusal comes from the system-wide count.
  auto global = send_invite_message({.data_id = "c1", .text = "全局", .tenant_id = "acme"});
  EXPECT_EQ(global.status, "rate_limited");
  EXPECT_TRUE(global.reason->starts_with("系统全局 1 分钟内已派发 6 条"));
}

TEST_F(AutoInviteDispatchTest, CardsConfirmationsAndScans) {
  // "nobody" is not a seeded candidate. A card is queued all the same, just without
  // __candidate_name, whereas a text message to an unknown candidate is refused.
  auto card = send_interview_invitation({.data_id = "nobody",
                                         .tenant_id = "acme",
                                         .job_title = "招聘专员",
                                         .date = "2026-12-15",
                                         .start_time = "10:00"});
  ASSERT_EQ(card.status, "queued");
  const Json payload = action(*card.action_id)["payload_json"];
  EXPECT_FALSE(payload.contains("__candidate_name"));
  EXPECT_EQ(payload["dry_run"], false);
  EXPECT_EQ(action(*card.action_id)["idempotency_key"], "invite:nobody:2026-12-15:10:00");
  EXPECT_EQ(send_interview_invitation(
                {.data_id = "c1", .tenant_id = "acme", .date = "", .start_time = "10:00"})
                .reason,
            "date / start_time 必填");

  const int64_t taken = session("c1", "human_takeover");
  // The human_takeover session that stops the engine's messages does not stop a confirmation
  // requested on behalf of HR.
  EXPECT_EQ(send_confirm_prepared_invite("c1", "acme", "hr_confirm:user5", taken).status, "queued");

  // Scan keys round the time down to a five-minute slot: 12:37 becomes 1235 in the key, and 12:39
  // falls into the same slot and is a duplicate.
  at_utc(core::make_timestamp(2026, 12, 14, 12, 37));
  auto scan = send_scan_inbound("c1", "acme", taken);
  EXPECT_EQ(action(*scan.action_id)["idempotency_key"],
            "scan_inbound:c1:" + std::to_string(taken) + ":202612141235");
  at_utc(core::make_timestamp(2026, 12, 14, 12, 39));
  EXPECT_EQ(send_scan_inbound("c1", "acme", taken).status, "duplicate_skipped");
  // Three minutes after the first scan a new one is accepted, because 12:40 opens the next slot.
  // Slots follow the clock, not the time elapsed since the last scan.
  at_utc(core::make_timestamp(2026, 12, 14, 12, 40));
  EXPECT_EQ(send_scan_inbound("c1", "acme", taken).status, "queued");
}

TEST(AutoInviteDedup, KeysPerActionType) {
  const std::string h = "send:c1:";  // prefix of the session-less message key
  EXPECT_TRUE(make_dedup_key("send_greeting", "c1", {{"text", " 你好 "}}).starts_with(h));
  // Text is trimmed before it enters the key, so stray spaces around a message do not let it
  // through twice.
  EXPECT_EQ(make_dedup_key("send_greeting", "c1", {{"text", " 你好 "}}),
            make_dedup_key("send_greeting", "c1", {{"text", "你好"}}));
  // With a session the prefix changes and includes the session id, followed by 16 characters
  // derived from the text. The same words in another session thus give a different key.
  EXPECT_EQ(
      make_dedup_key("send_greeting", "c1", {{"text", "你好"}, {"__auto_invite_session_id", 4}})
          .size(),
      std::string("auto_invite_msg:c1:4:").size() + 16);
  EXPECT_EQ(make_dedup_key(
                "send_invite_interview_rpa", "c1",
                {{"date", "2026-12-15"}, {"start_time", "14:30"}, {"__auto_invite_session_id", 4}}),
            "invite:c1:4:2026-12-15:14:30");
  // Without a session id the confirmation key keeps its trailing colon and an empty last part,
  // while an invitation key drops the session part altogether.
  EXPECT_EQ(make_dedup_key("confirm_prepared_invite_rpa", "c1", Json::object()), "confirm:c1:");
}

TEST(AutoInviteFailure, NonRetryableInvitationFailures) {
  struct Case {
    const char* label;
    std::optional<std::string> error;
    Json details;
    bool non_retryable;
  };
  // The button text alone is enough, even with no error. The loading mask needs both the error
  // wording and a mask in the diagnostics, so the same wording without one stays retryable. A
  // blank error falls back to the error inside the details.
  const std::vector<Case> cases = {
      {"button text",
       std::nullopt,
       {{"diagnostic", {{"buttonTexts", {"发送简历", "双方回复后可用"}}}}},
       true},
      {"mask in the error, mask seen",
       "邀面按钮被 BOSS 对话区加载遮罩阻挡",
       {{"diagnostic", {{"masks", {"div.mask"}}}}},
       true},
      {"mask in the error, none seen", "邀面按钮被 BOSS 对话区加载遮罩阻挡", Json::object(), false},
      {"details error", std::string("  "), {{"error", "双方回复后可用"}}, true},
      {"timeout", "timeout", Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_non_retryable_invite_failure(c.error, c.details).first, c.non_retryable);
  }
}

TEST_F(AutoInviteDispatchTest, CompletionHookKeepsRecordAndSessionInStep) {
  // Links the interview through the session's interview_id. The payloads below carry a session id
  // but no interview id, so this link must exist before the hook runs.
  const auto record_for = [&](const std::string& data_id, int64_t sess) {
    Json ir = repo::create_interview(data_id, {{"round", 1},
                                               {"match_code", repo::generate_match_code()},
                                               {"invitation_status", "pending"}});
    repo::update_invite_session(sess, {{"interview_id", ir["id"]}});
    return json_int(ir, "id");
  };
  // A card refused by the site's rule: record under review, session to a human.
  const int64_t s1 = session("c1", "time_confirmed");
  const int64_t r1 = record_for("c1", s1);
  // The button text makes this failure non-retryable, so the record goes to needs_review; a plain
  // timeout in the outcome table below gives rpa_failed and a failed session instead.
  on_action_completed(
      1, "send_invite_interview_rpa", "c1",
      {{"__auto_invite_session_id", s1}, {"date", "2026-12-15"}, {"start_time", "10:00"}}, false,
      "click failed", {{"diagnostic", {{"buttonTexts", {"双方回复后可用"}}}}});
  Json ir1 = *repo::get_interview(r1);
  EXPECT_EQ(ir1["invitation_status"], "needs_review");
  EXPECT_TRUE(json_str(ir1, "invitation_error")
                  .starts_with("[needs_review] BOSS 邀面按钮显示“双方回复后可用”"));
  EXPECT_EQ(ir1["invitation_channel"], "boss");
  Json sess1 = *repo::get_invite_session(s1);
  EXPECT_EQ(sess1["status"], "human_takeover");
  EXPECT_TRUE(json_str(sess1, "abandon_reason").starts_with("BOSS 原生邀面卡暂不可自动发送: "));
  ASSERT_EQ(sess1["transcript"].size(), 1u);
  // The transcript label reads the same for a failed card, so whether it went out has to be taken
  // from delivery_success and delivery_error.
  EXPECT_EQ(sess1["transcript"][0]["text"], "[BOSS 邀面卡片-已发送] 2026-12-15 10:00");
  EXPECT_EQ(sess1["transcript"][0]["delivery_success"], false);
  EXPECT_EQ(sess1["transcript"][0]["delivery_error"], "click failed");

  // Reconciled with the site: the candidate arrived.
  const int64_t s2 = session("c2", "waiting_reply");
  const int64_t r2 = record_for("c2", s2);
  // With reconciled_from_boss set, the status in the details decides the outcome: "arrived"
  // completes the interview, ends the session and clears its next action.
  on_action_completed(
      2, "send_invite_interview_rpa", "c2",
      {{"__auto_invite_session_id", s2}, {"date", "2026-12-15"}, {"start_time", "10:00"}}, true,
      std::nullopt, {{"reconciled_from_boss", true}, {"invitation_status", "arrived"}});
  Json ir2 = *repo::get_interview(r2);
  EXPECT_EQ(ir2["invitation_status"], "arrived");
  EXPECT_EQ(ir2["status"], "completed");
  EXPECT_FALSE(ir2["invitation_sent_at"].is_null());
  Json sess2 = *repo::get_invite_session(s2);
  EXPECT_EQ(sess2["status"], "ended_completed");
  EXPECT_TRUE(sess2["next_action_at"].is_null());
  // The reason is empty because the details carry none.
  EXPECT_EQ(sess2["transcript"][0]["text"],
            "[BOSS 邀面卡片-现场协调] 2026-12-15 10:00（BOSS现场=arrived，原因=）");

  // A chat message on a waiting session keeps its due follow-up; a failed one ends it.
  const int64_t s3 = session("c3", "waiting_reply");
  // Five minutes is far from the 24 h that a sent card schedules, so a hook that rescheduled after
  // a chat message would show up here. The value is written in the storage format and read back as
  // ISO text.
  const std::string due = core::to_stored_text(now() + minutes(5));
  repo::update_invite_session(s3, {{"next_action_at", due}});
  on_action_completed(3, "send_greeting", "c3",
                      {{"__auto_invite_session_id", s3}, {"text", "您好"}}, true);
  Json sess3 = *repo::get_invite_session(s3);
  EXPECT_EQ(sess3["status"], "waiting_reply");
  EXPECT_EQ(sess3["next_action_at"], core::to_iso(now() + minutes(5)));
  on_action_completed(4, "send_greeting", "c3",
                      {{"__auto_invite_session_id", s3}, {"text", "在吗"}}, false, "timeout");
  sess3 = *repo::get_invite_session(s3);
  EXPECT_EQ(sess3["status"], "failed");
  EXPECT_EQ(sess3["abandon_reason"], "BOSS 发送失败: timeout");
  EXPECT_EQ(sess3["transcript"].size(), 2u);

  // Other types and payloads without ids change nothing.
  const Json before = *repo::get_invite_session(s3);
  // Comparing the whole session afterwards catches an added transcript line as well as a changed
  // status. The id 99999 covers a session that does not exist, which the hook must pass over
  // without throwing.
  on_action_completed(5, "scan_inbound", "c3", {{"__auto_invite_session_id", s3}}, true);
  on_action_completed(6, "publish_job", "c3", {{"__auto_invite_session_id", s3}}, true);
  on_action_completed(7, "send_greeting", "c3", {{"text", "x"}}, true);
  on_action_completed(8, "send_greeting", "c3",
                      {{"__auto_invite_session_id", 99999}, {"text", "x"}}, true);
  EXPECT_EQ(*repo::get_invite_session(s3), before);
}

TEST_F(AutoInviteDispatchTest, CompletionHookOutcomeTable) {
  struct Case {
    const char* label;
    const char* action_type;
    const char* session_status;
    Json payload_extra;
    bool success;
    std::optional<std::string> error;
    Json details;
    Json record_status;  // expected invitation_status (null: unchanged "pending")
    const char* session_after;
    // False means that next_action_at is not checked for the row, not that it is expected to be
    // null.
    bool next_in_a_day;
  };
  const Json card = {{"date", "2026-12-15"}, {"start_time", "10:00"}};
  // Copied from card so that prepare_only is the one difference between the sent and the prepared
  // row: the record becomes "prepared" and the session keeps its status.
  Json prepared = card;
  prepared["prepare_only"] = true;
  // Similar reports can end differently. A cancelled card puts the record under review, a declined
  // one is stored as declined, yet both sessions go on to ask for the reason. A skipped
  // confirmation reported as "sent" but degraded goes to a human instead of counting as sent.
  const std::vector<Case> cases = {
      {"card sent", "send_invite_interview_rpa", "initiated", card, true, std::nullopt,
       Json::object(), "sent", "waiting_reply", true},
      {"card prepared", "send_invite_interview_rpa", "time_confirmed", prepared, true, std::nullopt,
       Json::object(), "prepared", "time_confirmed", true},
      {"card retryable failure", "send_invite_interview_rpa", "time_confirmed", card, false,
       "timeout", Json::object(), "rpa_failed", "failed", false},
      {"reconciled accepted",
       "send_invite_interview_rpa",
       "waiting_reply",
       card,
       true,
       std::nullopt,
       {{"reconciled_from_boss", true}, {"invitation_status", "accepted"}},
       "accepted",
       "accepted_followup",
       true},
      {"reconciled cancelled",
       "send_invite_interview_rpa",
       "waiting_reply",
       card,
       true,
       std::nullopt,
       {{"reconciled_from_boss", true}, {"invitation_status", "cancelled"}},
       "needs_review",
       "asking_decline_reason",
       false},
      {"reconciled unknown",
       "send_invite_interview_rpa",
       "waiting_reply",
       card,
       true,
       std::nullopt,
       {{"reconciled_from_boss", true},
        {"invitation_status", "weird"},
        {"needs_human_review", true}},
       "needs_review",
       "human_takeover",
       false},
      {"confirm sent", "confirm_prepared_invite_rpa", "interview_created", Json::object(), true,
       std::nullopt, Json::object(), "sent", "waiting_reply", true},
      {"confirm skipped, declined",
       "confirm_prepared_invite_rpa",
       "waiting_reply",
       Json::object(),
       true,
       std::nullopt,
       {{"skipped_by_perception", true}, {"boss_invitation_status", "declined"}},
       "declined",
       "asking_decline_reason",
       false},
      {"confirm skipped, degraded",
       "confirm_prepared_invite_rpa",
       "waiting_reply",
       Json::object(),
       true,
       std::nullopt,
       {{"skipped_by_perception", true}, {"boss_invitation_status", "sent"}, {"degraded", true}},
       "needs_review",
       "human_takeover",
       false},
      {"confirm failed", "confirm_prepared_invite_rpa", "waiting_reply", Json::object(), false,
       "按钮不可点", Json::object(), nullptr, "failed", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh candidate, session and interview per row keep the outcomes independent; n also
    // serves as the action id passed to the hook.
    const std::string data_id = "t" + std::to_string(++n);
    seed(candidates_table(), {{"data_id", data_id}, {"tenant_id", "acme"}, {"name", "表"}});
    const int64_t s = session(data_id, c.session_status);
    Json ir = repo::create_interview(data_id, {{"round", 1},
                                               {"match_code", repo::generate_match_code()},
                                               {"invitation_status", "pending"}});
    repo::update_invite_session(s, {{"interview_id", ir["id"]}});
    Json payload = c.payload_extra;
    payload["__auto_invite_session_id"] = s;
    on_action_completed(n, c.action_type, data_id, payload, c.success, c.error, c.details);
    const Json record = *repo::get_interview(json_int(ir, "id"));
    // A failed confirmation is the row with a null here: its session fails while the interview
    // record stays pending.
    EXPECT_EQ(record["invitation_status"],
              c.record_status.is_null() ? Json("pending") : c.record_status);
    const Json after = *repo::get_invite_session(s);
    EXPECT_EQ(after["status"], c.session_after);
    if (c.next_in_a_day) {
      EXPECT_EQ(after["next_action_at"], core::to_iso(now() + std::chrono::hours(24)));
    }
    // Success, failure and reconciliation alike leave exactly one transcript entry per completed
    // action.
    ASSERT_EQ(after["transcript"].size(), 1u);
  }
}

}  // namespace
}  // namespace korvana::domains::hr::invite
