// The send gate's decision over page readings, the invitation-state rules,
// the reaction detection and the invitation request checks; no browser.
#include <gtest/gtest.h>

#include "src/browser/invite/invite_dialog.hpp"
#include "src/browser/invite/pickers.hpp"
#include "src/browser/invite/send_gate.hpp"

namespace korvana::testing {
namespace {

namespace inv = browser::invite;
using browser::StepsDone;

// Fixed readings; a failing reading throws the named error.
struct Readings {
  // The defaults describe a quiet chat that lets a message through, so a table row names just the
  // readings that differ.
  std::string status = "none";  // "throw": the reading raises
  StepsDone steps{};
  bool steps_throw = false;
  std::optional<std::string> last_candidate = std::nullopt;
  bool last_throw = false;
  bool text_present = false;
  std::optional<std::string> row_job = std::nullopt;
  // True when the candidate wrote after our last message; this order tells an unanswered message
  // from one already answered.
  bool newer = false;
  bool newer_throw = false;
  bool resume = false;
  // Mutable because the readers are built from a const object yet must count their calls.
  mutable int calls = 0;

  // The functions hold a pointer to this object rather than a copy, so it must outlive the gate
  // call, and the test can read calls from it afterwards.
  inv::GateReaders readers() const {
    inv::GateReaders r;
    r.invite_state = [this] {
      ++calls;
      if (status == "throw") throw std::runtime_error("boom");
      inv::InviteStateReading s;
      s.status = status;
      s.reason = "r_" + status;
      if (status == "unknown")
        s.error = "perception_failed:RuntimeError: x";
      else
        s.evidence = {"证据"};
      return s;
    };
    r.steps_done = [this] {
      ++calls;
      // DeadlineExceeded appears as TimeoutError in the expected degrade reasons, and
      // std::runtime_error as RuntimeError.
      if (steps_throw) throw core::DeadlineExceeded("Timeout 8s");
      return steps;
    };
    r.last_candidate_message = [this] {
      ++calls;
      if (last_throw) throw std::runtime_error("read failed");
      return last_candidate;
    };
    // The searched text is ignored: the row decides the answer, so the test covers how the gate
    // uses a match and not how one is found.
    r.sent_containing = [this](const std::string&) {
      ++calls;
      return text_present;
    };
    r.selected_source_job = [this] {
      ++calls;
      return row_job;
    };
    r.candidate_has_new_msg_after_me = [this] {
      ++calls;
      if (newer_throw) throw std::runtime_error("gone");
      return newer;
    };
    r.candidate_last_msg_is_resume = [this] {
      ++calls;
      return resume;
    };
    return r;
  }
};

StepsDone done_greeting() {
  StepsDone s;
  s.greeting = true;
  return s;
}

TEST(SendGate, DecisionTable) {
  struct Case {
    std::string name;
    std::string intent;
    Readings in;
    // Without a text the duplicate check does not apply: the same text_present reading skips a
    // rejection that has a text and lets one without it proceed.
    std::optional<std::string> text;
    // With a scope, the job shown for the selected chat must fit it; an unreadable job goes to a
    // person just as a mismatch does.
    std::optional<std::string> scope;
    std::string decision, reason;
    // Marks a result whose readings could not be relied on; the degraded rows below all end in
    // human_review.
    bool degraded = false;
    // Empty does not mean healthy: a state reading that answers unknown is degraded without a
    // reason, while one that throws leaves its error text here.
    std::optional<std::string> degrade_reason =
        std::nullopt;  // exact, or prefix when ending with "…"
  };
  const std::string replied = "好的";
  // Some rows fix an order between checks: an unreadable scope job outranks a failed state
  // reading, though the degrade reason still names the state failure. A greeting already done is
  // skipped, but goes ahead when the candidate wrote after it; if the candidate's message cannot
  // be read, newer is disregarded and the skip stands. After a new message a card waits for a
  // person, except when that message is a resume file. With our message the later one, a greeting
  // is skipped while a card still proceeds.
  std::vector<Case> cases = {
      {"state reading raises",
       "greeting",
       {.status = "throw"},
       {},
       {},
       "human_review",
       "perception_degraded",
       true,
       "邀面态感知失败:RuntimeError: boom"},
      {"state reading answers unknown",
       "greeting",
       {.status = "unknown"},
       {},
       {},
       "human_review",
       "perception_degraded",
       true,
       std::nullopt},
      {"step flags time out",
       "rejection",
       {.steps_throw = true},
       {},
       {},
       "human_review",
       "perception_degraded",
       true,
       "已发步骤感知失败:TimeoutError: Timeout 8s"},
      {"no candidate selected",
       "greeting",
       {.status = "no_candidate_selected"},
       {},
       {},
       "human_review",
       "no_candidate_selected"},
      {"accepted",
       "invite_card",
       {.status = "accepted"},
       {},
       {},
       "sync_db",
       "boss_terminal_accepted"},
      {"arrived", "greeting", {.status = "arrived"}, {}, {}, "sync_db", "boss_terminal_arrived"},
      {"declined, rejection moot",
       "rejection",
       {.status = "declined"},
       {},
       {},
       "sync_db",
       "already_declined_rejection_moot"},
      {"declined, greeting conflicts",
       "greeting",
       {.status = "declined"},
       {},
       {},
       "human_review",
       "candidate_declined_conflict"},
      {"needs review",
       "request_resume",
       {.status = "needs_review"},
       {},
       {},
       "human_review",
       "boss_needs_review"},
      {"cancelled",
       "invite_card",
       {.status = "cancelled"},
       {},
       {},
       "human_review",
       "boss_cancelled"},
      {"sent, card", "invite_card", {.status = "sent"}, {}, {}, "sync_db", "invite_already_sent"},
      {"sent, confirm",
       "confirm_prepared",
       {.status = "sent"},
       {},
       {},
       "sync_db",
       "invite_already_sent"},
      {"sent, rejection",
       "rejection",
       {.status = "sent"},
       {},
       {},
       "human_review",
       "rejection_while_invite_sent"},
      {"sent, resume request",
       "request_resume",
       {.status = "sent"},
       {},
       {},
       "skip_already_done",
       "invite_in_progress_sent"},
      {"prepared, confirm",
       "confirm_prepared",
       {.status = "prepared"},
       {},
       {},
       "proceed",
       "prepared_ready_to_confirm"},
      {"prepared, card",
       "invite_card",
       {.status = "prepared"},
       {},
       {},
       "proceed",
       "prepared_ready_to_confirm"},
      {"prepared, rejection",
       "rejection",
       {.status = "prepared"},
       {},
       {},
       "human_review",
       "rejection_while_invite_prepared"},
      {"prepared, greeting",
       "greeting",
       {.status = "prepared"},
       {},
       {},
       "skip_already_done",
       "invite_in_progress_prepared"},
      {"own step done",
       "greeting",
       {.steps = done_greeting()},
       {},
       {},
       "skip_already_done",
       "self_step_done:greeting"},
      {"card step done",
       "confirm_prepared",
       {.steps = {.invite_interview = true}},
       {},
       {},
       "skip_already_done",
       "self_step_done:invite_interview"},
      {"greeting done but the candidate wrote after it",
       "greeting",
       {.steps = done_greeting(), .last_candidate = replied, .newer = true},
       {},
       {},
       "proceed",
       "reply_to_unanswered_candidate_msg"},
      {"reply reading fails: not replied",
       "greeting",
       {.steps = done_greeting(), .last_throw = true, .newer = true},
       {},
       {},
       "skip_already_done",
       "self_step_done:greeting"},
      {"text already in the chat",
       "rejection",
       {.text_present = true},
       "很遗憾",
       {},
       "skip_already_done",
       "manual_or_self_text_present"},
      {"no text: no text check",
       "rejection",
       {.text_present = true},
       {},
       {},
       "proceed",
       "no_conflict_signal"},
      {"our message is the later one",
       "greeting",
       {.last_candidate = replied},
       "您好",
       {},
       "skip_already_done",
       "already_replied_to_latest_msg"},
      {"card after a resume file",
       "invite_card",
       {.last_candidate = replied, .newer = true, .resume = true},
       {},
       {},
       "proceed",
       "invite_after_resume_no_pending_question"},
      {"card after a new question",
       "invite_card",
       {.last_candidate = replied, .newer = true},
       {},
       {},
       "human_review",
       "candidate_new_question_before_invite"},
      {"card, candidate answered earlier",
       "invite_card",
       {.last_candidate = replied},
       {},
       {},
       "proceed",
       "no_conflict_signal"},
      {"reply order unreadable, greeting",
       "greeting",
       {.last_candidate = replied, .newer_throw = true},
       {},
       {},
       "human_review",
       "candidate_reply_perception_degraded",
       true,
       "候选人未回消息感知失败:RuntimeError: gone"},
      {"reply order unreadable, card",
       "invite_card",
       {.last_candidate = replied, .newer_throw = true},
       {},
       {},
       "human_review",
       "candidate_reply_perception_degraded",
       true,
       "发卡前候选人未回消息感知失败:RuntimeError: gone"},
      {"scope row job unreadable",
       "greeting",
       {},
       {},
       "Java开发",
       "human_review",
       "scope_unreadable_at_send",
       true,
       "发前读候选人沟通职位为空（.geek-item.selected .source-job），fail-closed "
       "转人工防错岗位误发"},
      {"scope check comes before the degraded row",
       "greeting",
       {.status = "throw"},
       {},
       "Java开发",
       "human_review",
       "scope_unreadable_at_send",
       true,
       "邀面态感知失败:RuntimeError: boom"},
      {"scope mismatch",
       "invite_card",
       {.row_job = "销售经理"},
       {},
       "Java开发",
       "human_review",
       "scope_mismatch_at_send",
       true,
       "发前岗位校验：候选人沟通职位='销售经理' 与本轮 scope='Java开发' 不沾边（…"},
      {"scope fits",
       "invite_card",
       {.row_job = "Java开发工程师"},
       {},
       "Java开发",
       "proceed",
       "no_conflict_signal"},
      {"clean chat", "request_resume", {}, {}, {}, "proceed", "no_conflict_signal"},
  };
  for (const auto& c : cases) {
    inv::SendGateRequest req{.intent = c.intent, .text = c.text};
    // Leaving scope_job unset turns the scope check off, and such a row must also show no
    // scope_job_title among its signals.
    if (c.scope) req.scope_job = browser::chat::ScopeJob{*c.scope, {}};
    auto g = inv::run_send_gate(req, c.in.readers());
    EXPECT_EQ(inv::send_decision_word(g.decision), c.decision) << c.name;
    EXPECT_EQ(g.reason, c.reason) << c.name;
    EXPECT_EQ(g.degraded, c.degraded) << c.name;
    if (c.degrade_reason && c.degrade_reason->ends_with("…")) {
      // The ellipsis marks a prefix match and takes three bytes in UTF-8, so three are cut off to
      // leave the text before it.
      std::string prefix = c.degrade_reason->substr(0, c.degrade_reason->size() - 3);
      ASSERT_TRUE(g.degrade_reason) << c.name;
      // With position 0, rfind can match only at the start, so this is a starts-with test.
      EXPECT_EQ(g.degrade_reason->rfind(prefix, 0), 0u) << c.name << ": " << *g.degrade_reason;
    } else {
      // Compares the optionals themselves, so a row without a reason fails if the gate supplies
      // one.
      EXPECT_EQ(g.degrade_reason, c.degrade_reason) << c.name;
    }
    EXPECT_EQ(g.intent, c.intent) << c.name;
    Json j = g.to_json();
    EXPECT_EQ(j["signals"]["invite_card_status"], c.in.status == "throw" ? "unknown" : c.in.status)
        << c.name;
    EXPECT_EQ(j["evidence"].empty(), c.in.status == "throw" || c.in.status == "unknown") << c.name;
    EXPECT_EQ(j["signals"].contains("scope_job_title"), c.scope.has_value()) << c.name;
  }
}

TEST(SendGate, UnknownIntentReadsNothing) {
  Readings in;
  auto g = inv::run_send_gate({.intent = "hello"}, in.readers());
  // The intent is checked before any reader runs, so an unknown one costs no page access.
  EXPECT_EQ(in.calls, 0);
  // The whole object is compared, so an extra or missing key fails too; signals stays an empty
  // object instead of listing defaults.
  EXPECT_EQ(g.to_json(), Json::parse(R"({"decision":"human_review","intent":"hello",
    "boss_invitation_status":"unknown","signals":{},"reason":"unknown_intent:hello","evidence":[],
    "degraded":true,"degrade_reason":"perceive_send_gate 收到未知 intent=hello"})"));
  // A known intent with a scope job carries every reading.
  Readings r{.steps = done_greeting(), .row_job = "Java开发"};
  auto ok = inv::run_send_gate(
      {.intent = "greeting", .text = "您好", .scope_job = browser::chat::ScopeJob{"Java开发", {}}},
      r.readers());
  // The greeting flag alone brings a skip in the table, yet the text reading is still listed, so a
  // step already done does not cut the readings short. candidate_replied is false because
  // last_candidate is unset.
  EXPECT_EQ(ok.signals, Json::parse(R"({"self_step_done":{"greeting":true,"request_resume":false,
    "screening":false,"invite_interview":false,"rejection":false},"candidate_replied":false,
    "manual_greeting_present":false,"invite_card_status":"none","invite_card_reason":"r_none",
    "send_time_comm_job":"Java开发","scope_job_title":"Java开发"})"));
}

TEST(InviteState, StatusRules) {
  struct Case {
    std::string name;
    inv::InviteStatePage page;
    std::string status, recommendation, reason;
  };
  auto text = [](std::string t, std::vector<std::string> buttons = {}) {
    return inv::InviteStatePage{true, "chat-conversation", std::move(t), std::move(buttons)};
  };
  // Where reactions compete, the later one counts: an acceptance after a decline gives accepted. A
  // job change wipes the signals before it, so sent then changed gives none, while a decline after
  // the change still counts. Sent outranks prepared even when the prepared card comes later, and a
  // cancel button alone is enough for sent. A placeholder root counts as no candidate, and a text
  // invitation after a cancelled one is left to a person.
  std::vector<Case> cases = {
      {"no root", {}, "no_candidate_selected", "open_candidate_first", "right_conversation_empty"},
      {"placeholder root", text("未选中联系人"), "no_candidate_selected", "open_candidate_first",
       "right_conversation_empty"},
      {"nothing", text("您好 在吗"), "none", "continue_invite", "no_invite_signal"},
      {"sent then job change", text("发送了面试邀请 该牛人更换了与您沟通的职位"), "none",
       "continue_invite", "no_invite_signal"},
      {"declined after job change", text("该牛人更换了与您沟通的职位 拒绝了面试邀请"), "declined",
       "human_review", "candidate_declined"},
      {"cancelled then text invite", text("取消了面试邀请 已为您安排了明天面试"), "needs_review",
       "human_review", "cancelled_then_text_invite"},
      {"cancelled", text("发送了面试邀请 面试已取消"), "cancelled", "human_review",
       "boss_invite_cancelled"},
      {"cancel button only", text("您好", {"取消面试"}), "sent", "no_action_sync_db",
       "boss_invite_already_sent"},
      {"prepared card after a sent one", text("发送了面试邀请 邀请对方面试 待发送"), "sent",
       "no_action_sync_db", "boss_invite_already_sent"},
      {"prepared", text("邀请对方面试 编辑面试邀请"), "prepared", "no_action_sync_db",
       "boss_invite_prepared"},
      {"arrived after accepted", text("同意了面试邀请 已到达面试现场"), "arrived",
       "no_action_sync_db", "candidate_arrived"},
      {"accepted after declined", text("拒绝了面试邀请 接受了面试邀请"), "accepted",
       "no_action_sync_db", "candidate_accepted"},
  };
  for (const auto& c : cases) {
    auto r = inv::classify_invite_state(c.page);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.recommendation, c.recommendation) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }
  // Without a root there are no positions to report, so the signals hold just the class and the
  // buttons.
  auto none = inv::classify_invite_state({});
  EXPECT_EQ(none.signals, Json::parse(R"({"root_class":"","buttons":[]})"));
}

TEST(InviteState, PositionsInCharactersAndEvidenceWindows) {
  std::string before, after;
  for (int i = 0; i < 100; ++i) before += "甲";
  for (int i = 0; i < 150; ++i) after += "乙";
  // The button's label holds a cancellation phrase, to show that labels do not enter the text
  // positions and that this wording does not count as an active cancel button.
  auto r = inv::classify_invite_state(
      {true, "c", before + "\n\n  发送了面试邀请" + after, {"取消了面试邀请"}});
  // The 100 characters fill positions 0 to 99 and the blank takes 100, so the phrase starts at
  // 101. Counted in UTF-8 bytes it would be 301.
  EXPECT_EQ(r.signals["sent_index"], 101);  // the blank run became one blank
  EXPECT_EQ(r.signals["latest_invite_index"], 101);
  EXPECT_EQ(r.signals["latest_terminal_index"], -1);
  EXPECT_EQ(r.signals["active_cancel_button"], false);
  std::string want;
  // The window reaches 80 characters back, 79 plus the blank, and 120 forward from the start of
  // the phrase, its own 7 plus 113. That makes 200 in all.
  for (int i = 0; i < 79; ++i) want += "甲";
  want += " 发送了面试邀请";
  for (int i = 0; i < 113; ++i) want += "乙";
  ASSERT_EQ(r.evidence.size(), 1u);
  EXPECT_EQ(r.evidence[0], want);
}

TEST(InviteResponse, NewestReactionOfTheEpoch) {
  using M = browser::ConversationMessage;
  struct Case {
    std::string name;
    std::vector<M> messages;
    std::string response, role;
  };
  // Messages run from oldest to newest and the last system reaction wins: accept then decline
  // gives declined. Similar phrases written by the candidate or by us are ignored, so talk about
  // an invitation is not taken for an event. A job change starts a new epoch, so an earlier
  // acceptance no longer counts.
  std::vector<Case> cases = {
      {"empty", {}, "none", ""},
      {"arrived is newest",
       {M::make("同意了面试邀请", "system"), M::make("已到达面试现场", "system")},
       "arrived",
       "system"},
      {"the candidate's own words are no fact",
       {M::make("我接受您的面试邀请，已到达面试现场", "candidate")},
       "none",
       ""},
      {"decline after accept",
       {M::make("已确认面试", "system"), M::make("拒绝了面试邀请", "system")},
       "declined",
       "system"},
      {"a withdrawn invitation is no decline",
       {M::make("对方取消了面试邀请", "system")},
       "cancelled",
       "system"},
      {"our own words do not count", {M::make("请接受您的面试邀请", "self")}, "none", ""},
      {"job change hides the acceptance",
       {M::make("同意了面试邀请", "system"), M::make("该牛人更换了与您沟通的职位", "system")},
       "none",
       ""},
  };
  for (const auto& c : cases) {
    auto r = inv::detect_interview_response_in_messages(c.messages);
    EXPECT_EQ(r.response, c.response) << c.name;
    EXPECT_EQ(r.role, c.role) << c.name;
  }
  // The JSON overload must apply the same role rule: the candidate's line also has accepting
  // words, but the system line is the one returned.
  auto r = inv::detect_interview_response_in_messages(
      Json::parse(R"([{"role":"candidate","text":"好的，我接受您的面试邀请，谢谢"},
                      {"role":"system","text":"对方同意了面试邀请"}])"));
  EXPECT_EQ(r.to_json(),
            Json::parse(R"({"response":"accepted","text":"对方同意了面试邀请","role":"system"})"));
  // With no reaction, text and role are left out rather than written as empty strings.
  EXPECT_EQ(inv::detect_interview_response_in_messages(Json::array()).to_json(),
            Json::parse(R"({"response":"none"})"));
}

TEST(InviteRequest, TimesAndReadBack) {
  struct End {
    std::string start, end, want;
  };
  // A missing end becomes the start plus one hour: 14:00 gives 15:00 and 22:59 gives 23:59, while
  // 23:30 would pass midnight and gives an empty string. An end before the start is replaced the
  // same way; an equal end is kept.
  for (const auto& c : std::vector<End>{{"14:00", "", "15:00"},
                                        {"23:30", "", ""},  // no end in the day: refused
                                        {"22:59", "", "23:59"},
                                        {"14:00", "16:30", "16:30"},
                                        {"14:00", "13:00", "15:00"},
                                        {"09:05", "09:05", "09:05"}}) {
    EXPECT_EQ(inv::invite_end_time(c.start, c.end), c.want) << c.start << "-" << c.end;
  }
  struct Req {
    std::string date, start, end;
    bool ok;
  };
  // Days and hours need two digits. 23:00 without an end is refused because one hour later would
  // be 24:00, and 23:30 with the end 22:00 falls back to the same one-hour rule and fails too; an
  // explicit 23:45 is accepted.
  for (const auto& c : std::vector<Req>{{"2026-12-20", "14:00", "", true},
                                        {"2026-12-5", "14:00", "", false},
                                        {"2026-12-20", "9:30", "", false},
                                        {"2026-12-20", "14:00", "24:00", false},
                                        {"2026-12-20", "23:00", "", false},
                                        {"2026-12-20", "23:30", "22:00", false},
                                        {"2026-12-20", "23:30", "23:45", true},
                                        {"../../x", "14:00", "", false}}) {
    inv::InviteRequest r{.date_str = c.date, .start_time = c.start, .end_time = c.end};
    // A value in the result means the request was refused, so an empty optional is the valid case.
    EXPECT_EQ(!inv::invite_request_error(r).has_value(), c.ok) << c.date << " " << c.start;
  }
  struct Back {
    inv::DateTimeReadBack got;
    bool match;
  };
  // A date shown without its year still matches on month and day, but an empty date does not. With
  // two time fields an empty end is a mismatch; with one there is no end to read back, so it
  // passes.
  for (const auto& c : std::vector<Back>{{{"2026-12-20", "14:00", "15:00", 2}, true},
                                         {{"12月20日 周日", "14:00", "15:00", 2}, true},
                                         {{"", "14:00", "15:00", 2}, false},
                                         {{"2026-12-21", "14:00", "15:00", 2}, false},
                                         {{"2026-12-20", "14:00", "", 2}, false},
                                         {{"2026-12-20", "14:30", "15:00", 2}, false},
                                         {{"2026-12-20", "14:00", "", 1}, true}}) {
    EXPECT_EQ(!inv::date_time_mismatch(c.got, "2026-12-20", "14:00", "15:00").has_value(), c.match)
        << c.got.date << " " << c.got.start << " " << c.got.end << " " << c.got.time_fields;
  }
}

}  // namespace
}  // namespace korvana::testing
