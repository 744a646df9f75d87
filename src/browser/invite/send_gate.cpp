/*
 * Decides whether a greeting, rejection, invitation step or resume request may go out to the
 * selected candidate. run_send_gate gathers its main readings through the GateReaders callbacks,
 * records them as signals, then applies its rules in a fixed order where the first match answers.
 * A failed invitation or step reading marks the result degraded, which ends in human review, while
 * some lesser readings only log their failure. page_gate_readers binds the callbacks to a live
 * chat page, and perceive_send_gate joins the two.
 */
#include "src/browser/invite/send_gate.hpp"

#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/conversation.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/core/log.hpp"

namespace korvana::browser::invite {

namespace {

auto gate_log() { return core::logger("src.browser.invite.send_gate"); }

std::string gate_failure(const std::exception& e) { return chat::error_type(e) + ": " + e.what(); }

// An unknown flag answers false, meaning "not done yet", which does not hold back a send. A flag
// name added to gate_intent_steps therefore needs its line here as well.
bool gate_step_flag(const StepsDone& s, const std::string& flag) {
  if (flag == "greeting") return s.greeting;
  if (flag == "rejection") return s.rejection;
  if (flag == "invite_interview") return s.invite_interview;
  if (flag == "request_resume") return s.request_resume;
  return false;
}

// Takes the job from the selected entry of the candidate list, and gives an empty string when
// nothing is selected or the entry shows no job.
constexpr const char* kSelectedSourceJobJs = R"JS(() => {
  const el = document.querySelector('.geek-item.selected .source-job');
  return el ? (el.textContent || '').trim() : '';
})JS";

}  // namespace

std::string_view send_decision_word(SendDecision decision) {
  switch (decision) {
    case SendDecision::proceed:
      return "proceed";
    case SendDecision::skip_already_done:
      return "skip_already_done";
    case SendDecision::sync_db:
      return "sync_db";
    case SendDecision::human_review:
      // Leaves the switch so that human_review and any value outside the enum share the final
      // return.
      break;
  }
  return "human_review";
}

Json SendGateResult::to_json() const {
  Json j = {{"decision", send_decision_word(decision)},
            {"intent", intent},
            {"boss_invitation_status", boss_invitation_status},
            {"signals", signals},
            {"reason", reason},
            {"evidence", evidence},
            {"degraded", degraded}};
  // The key is present in each result, null when there is no reason, so consumers need not test
  // for it.
  j["degrade_reason"] = degrade_reason ? Json(*degrade_reason) : Json(nullptr);
  return j;
}

// Maps each accepted intent to its step flag; an intent not listed is refused. Both invitation
// intents share one flag, so a recorded invitation step counts for either.
const std::vector<std::pair<std::string, std::string>>& gate_intent_steps() {
  static const std::vector<std::pair<std::string, std::string>> k = {
      {"greeting", "greeting"},
      {"rejection", "rejection"},
      {"invite_card", "invite_interview"},
      {"confirm_prepared", "invite_interview"},
      {"request_resume", "request_resume"}};
  return k;
}

// The page is reached through `rd` alone, so the rules can run on stub readers. The order of the
// rules is part of the behaviour: moving one changes which reason, and often which decision, is
// given.
SendGateResult run_send_gate(const SendGateRequest& req, const GateReaders& rd) {
  SendGateResult out;
  out.intent = req.intent;
  const std::string& intent = req.intent;
  std::string step_flag;
  for (const auto& [i, f] : gate_intent_steps())
    if (i == intent) step_flag = f;
  // Answers before any reader is called, so an unknown intent causes no page access and its result
  // has no readings in signals.
  if (step_flag.empty()) {
    out.decision = SendDecision::human_review;
    out.reason = "unknown_intent:" + intent;
    out.degraded = true;
    out.degrade_reason = "perceive_send_gate 收到未知 intent=" + intent;
    return out;
  }
  auto degrade = [&out](const std::string& why) {
    out.degraded = true;
    // The first failure keeps its text: if both the invitation state and the steps fail, the
    // reason names the invitation state.
    if (!out.degrade_reason) out.degrade_reason = why;
  };

  // a. invitation state
  std::string status = "unknown", status_reason;
  try {
    InviteStateReading st = rd.invite_state();
    // The status alone feeds the rules below; the reading's own recommendation is not used, since
    // the right action depends on the intent.
    status = st.status;
    status_reason = st.reason;
    if (status == "unknown") {
      out.degraded = true;  // its own failure carries no degrade_reason
      status_reason = st.error;
    } else {
      out.evidence = st.evidence;
    }
  } catch (const std::exception& e) {
    status = "unknown";
    status_reason = "invite_state_failed:" + chat::error_type(e);
    degrade("邀面态感知失败:" + gate_failure(e));
  }
  out.boss_invitation_status = status;

  // b. step flags
  Json steps_json = Json::object();
  bool self_done = false;
  // On failure self_done stays false, which by itself would look like "not sent yet"; it is the
  // degraded mark that stops the send.
  try {
    StepsDone steps = rd.steps_done();
    steps_json = steps;
    self_done = gate_step_flag(steps, step_flag);
  } catch (const std::exception& e) {
    degrade("已发步骤感知失败:" + gate_failure(e));
  }

  // c. has the candidate written (not core)
  bool replied = false;
  // On failure `replied` stays false, so the rules further down that depend on a reply do not
  // apply, and the result is not marked degraded.
  try {
    auto last = rd.last_candidate_message();
    replied = last.has_value() && !last->empty();
  } catch (const std::exception& e) {
    gate_log()->warn("[perceive_send_gate] 候选人回复感知失败（非致命）: {}", e.what());
  }

  // d. is the text already ours in the chat (not core)
  bool text_present = false;
  // An absent or empty text skips this reading, and text_present stays false.
  if (req.text && !req.text->empty()) {
    try {
      text_present = rd.sent_containing(*req.text);
    } catch (const std::exception& e) {
      gate_log()->warn("[perceive_send_gate] 内容近似感知失败（非致命）: {}", e.what());
    }
  }

  // Recorded before any rule answers, so refusals carry the readings too and can be explained
  // afterwards.
  out.signals = {{"self_step_done", steps_json},
                 {"candidate_replied", replied},
                 {"manual_greeting_present", text_present},
                 {"invite_card_status", status},
                 {"invite_card_reason", status_reason}};
  // Returns a copy of `out` as it stands, so degrade() has to be called before answer() for its
  // reason to be included.
  auto answer = [&out](SendDecision decision, std::string reason) {
    out.decision = decision;
    out.reason = std::move(reason);
    return out;
  };

  // Job check before everything else.
  if (req.scope_job) {
    std::optional<std::string> job;
    try {
      job = rd.selected_source_job();
    } catch (const std::exception& e) {
      gate_log()->warn("[perceive_send_gate] 发前沟通职位感知超时/异常: {}", e.what());
    }
    // A blank job is treated like a failed read: both end in human review, since the job cannot be
    // confirmed. This happens before the general degraded check, so `reason` names the job problem
    // even if degrade_reason still holds an earlier failure.
    if (job && job->empty()) job.reset();
    out.signals["send_time_comm_job"] = job ? Json(*job) : Json(nullptr);
    out.signals["scope_job_title"] = req.scope_job->title;
    if (!job) {
      degrade(
          "发前读候选人沟通职位为空（.geek-item.selected .source-job），fail-closed "
          "转人工防错岗位误发");
      return answer(SendDecision::human_review, "scope_unreadable_at_send");
    }
    auto verdict = chat::is_scope_mismatch({*job}, std::nullopt, req.scope_job);
    if (verdict.mismatch) {
      degrade("发前岗位校验：候选人沟通职位='" + *job + "' 与本轮 scope='" + req.scope_job->title +
              "' 不沾边（" + verdict.reason + "）");
      return answer(SendDecision::human_review, "scope_mismatch_at_send");
    }
  }

  const bool invite_intent = intent == "invite_card" || intent == "confirm_prepared";
  const bool soft_intent = intent == "greeting" || intent == "request_resume";
  // An "unknown" status always comes with the degraded mark, so the rules after this line work on
  // a status that was really read.
  if (out.degraded) return answer(SendDecision::human_review, "perception_degraded");
  if (status == "no_candidate_selected")
    return answer(SendDecision::human_review, "no_candidate_selected");
  if (status == "accepted" || status == "arrived")
    return answer(SendDecision::sync_db, "boss_terminal_" + status);
  // A candidate who has declined needs no rejection, so only the record is brought up to date; any
  // other intent conflicts with the refusal and goes to a person.
  if (status == "declined")
    return intent == "rejection"
               ? answer(SendDecision::sync_db, "already_declined_rejection_moot")
               : answer(SendDecision::human_review, "candidate_declined_conflict");
  if (status == "needs_review" || status == "cancelled")
    return answer(SendDecision::human_review, "boss_" + status);
  // Invitation, rejection and soft intents together cover all five accepted ones, so "sent" is
  // settled inside this block, and "prepared" in the next.
  if (status == "sent") {
    if (invite_intent) return answer(SendDecision::sync_db, "invite_already_sent");
    if (intent == "rejection")
      return answer(SendDecision::human_review, "rejection_while_invite_sent");
    if (soft_intent) return answer(SendDecision::skip_already_done, "invite_in_progress_sent");
  }
  if (status == "prepared") {
    // Answers ahead of the step-flag rule, so an invitation step already recorded does not stop a
    // prepared card from being confirmed.
    if (invite_intent) return answer(SendDecision::proceed, "prepared_ready_to_confirm");
    if (intent == "rejection")
      return answer(SendDecision::human_review, "rejection_while_invite_prepared");
    if (soft_intent) return answer(SendDecision::skip_already_done, "invite_in_progress_prepared");
  }
  // A greeting is exempt once the candidate has written, because the text may then be an answer.
  // Example: greeting done and a reply present goes on to the newer-message check, while greeting
  // done without a reply is skipped.
  if (self_done && !(intent == "greeting" && replied))
    return answer(SendDecision::skip_already_done, "self_step_done:" + step_flag);
  if (text_present) return answer(SendDecision::skip_already_done, "manual_or_self_text_present");

  if (replied && (intent == "greeting" || intent == "invite_card")) {
    // Assigned in the try or never used, as the catch returns. Here a failure does degrade the
    // result, because the decision hangs on this reading.
    bool newer;
    try {
      newer = rd.candidate_has_new_msg_after_me();
    } catch (const std::exception& e) {
      degrade(std::string(intent == "greeting" ? "候选人未回消息感知失败:"
                                               : "发卡前候选人未回消息感知失败:") +
              gate_failure(e));
      return answer(SendDecision::human_review, "candidate_reply_perception_degraded");
    }
    if (intent == "greeting") {
      return newer ? answer(SendDecision::proceed, "reply_to_unanswered_candidate_msg")
                   : answer(SendDecision::skip_already_done, "already_replied_to_latest_msg");
    }
    // A pending message holds the invitation back unless it is a resume, which leaves no question
    // open. If the resume check fails it counts as "no resume" and a person decides. Without a
    // newer message the flow reaches the final proceed.
    if (newer) {
      bool resume = false;
      try {
        resume = rd.candidate_last_msg_is_resume();
      } catch (const std::exception& e) {
        gate_log()->warn("[perceive_send_gate] 附件感知失败（按无附件处理）: {}", e.what());
      }
      return resume ? answer(SendDecision::proceed, "invite_after_resume_no_pending_question")
                    : answer(SendDecision::human_review, "candidate_new_question_before_invite");
    }
  }
  return answer(SendDecision::proceed, "no_conflict_signal");
}

// Failure, a non-string result and blank text all come back as an empty optional, which the gate
// turns into "scope_unreadable_at_send" when a job scope is set.
std::optional<std::string> read_selected_source_job(const cdp::Page& page, double timeout_s,
                                                    const core::CancelToken& cancel) {
  try {
    Json v = guarded_evaluate(page, kSelectedSourceJobJs, Json::array(), timeout_s,
                              "read_selected_source_job", "evaluate", cancel)
                 .value;
    std::string s = v.is_string() ? chat::text::trim(v.get<std::string>()) : "";
    if (s.empty()) return std::nullopt;
    return s;
  } catch (const std::exception& e) {
    gate_log()->warn("[perceive_send_gate] 读 selected .source-job 失败: {}", e.what());
    return std::nullopt;
  }
}

// The readers hold `chat` by reference and must not outlive it; the page handle, time limit and
// cancel token are copied into them.
GateReaders page_gate_readers(chat::ChatPage& chat, double timeout_s,
                              const core::CancelToken& cancel) {
  GateReaders r;
  cdp::Page page = chat.page();
  // Each call reads the conversation afresh, so two readers in one gate run may see different
  // messages. The time limit applies to each read, not to the run as a whole.
  auto epoch = [&chat, timeout_s](const char* label) {
    return chat::current_conversation_epoch(chat.read_conversation(timeout_s, label));
  };
  // Running out of time is the gate's own failure (with its reason); a
  // script that fails is the reading's "unknown".
  r.invite_state = [page, timeout_s, cancel] {
    try {
      return classify_invite_state(read_invite_state_page(page, timeout_s, cancel));
    } catch (const core::DeadlineExceeded&) {
      throw;
    } catch (const std::exception& e) {
      return invite_state_failure(e);
    }
  };
  r.steps_done = [&chat, epoch] {
    return chat::detect_steps(epoch("send_gate_steps_done"), chat.step_keywords());
  };
  r.last_candidate_message = [epoch] {
    return chat::last_candidate_message(epoch("send_gate_last_candidate_message"));
  };
  r.sent_containing = [epoch](const std::string& text) {
    return chat::i_have_sent_containing(epoch("send_gate_sent_containing"), text);
  };
  r.selected_source_job = [page, timeout_s, cancel] {
    return read_selected_source_job(page, timeout_s, cancel);
  };
  r.candidate_has_new_msg_after_me = [epoch] {
    return chat::candidate_has_new_msg_after_me(epoch("send_gate_new_msg_after_me"));
  };
  r.candidate_last_msg_is_resume = [epoch] {
    return chat::candidate_last_msg_is_resume(epoch("send_gate_last_msg_is_resume"));
  };
  return r;
}

SendGateResult perceive_send_gate(chat::ChatPage& chat, const SendGateRequest& request,
                                  const core::CancelToken& cancel) {
  // The readers are a temporary that lives until run_send_gate returns, so their reference to
  // `chat` stays valid throughout.
  return run_send_gate(request, page_gate_readers(chat, request.timeout_s, cancel));
}

}  // namespace korvana::browser::invite
