/*
 * Answers a candidate's new message by asking a judge what to do and turning the verdict into one
 * outcome. Data flows one way: page messages and list preview become the judge's input, and its
 * verdict then passes two guards, the unknown-interview check and the unsure-judge check, before
 * an action is chosen. Either guard can end the run with a hand-over to a human or a clarifying
 * question, so the proposed action counts only once both have let it through. Outcomes are stored
 * as interaction status changes and events, and reported through the pass context.
 */
#include "src/site_pipeline/ai_reply.hpp"

#include <array>

#include "src/browser/chat/conversation.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/site_pipeline/candidate_decision.hpp"
#include "src/site_pipeline/outbound_gates.hpp"
#include "src/storage/object_storage/resume_object.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace chat_text = browser::chat::text;

auto& ai_reply_log() {
  static auto l = core::logger("src.site_pipeline.ai_reply");
  return l;
}

// Sent when the judge wants clarification but gives no question, or only a blank one.
constexpr std::string_view kAiReplyDefaultQuestion =
    "方便确认一下您当前的考虑或需要的信息吗？这样我可以更准确地帮您。";
// Kept in the interaction's `rejection_text` for the people who take over; it is not sent to the
// candidate here.
constexpr std::string_view kAiReplyMismatchText =
    "候选人消息像是在回复/调整面试邀请，但服务器没有 active invite session；已停止自动回复/自动邀约，等待 HR 或后续详情感知修复。";

// A list preview starting with one of these is not taken as the candidate's words, so it never
// reaches the judge.
constexpr std::array<std::string_view, 5> kAiReplySelfPrefixes = {"[送达]", "[已读]", "[草稿]",
                                                                    "送达", "已读"};
constexpr std::array<std::string_view, 3> kAiReplyInviteWords = {"面试", "邀约", "邀请"};
constexpr std::array<std::string_view, 14> kAiReplyChangeWords = {
    "收到面试邀请", "确认收到", "已经收到", "已收到", "调整面试", "改面试", "改期",
    "换时间",       "重新安排", "后天",     "明天",   "下周",     "出差",   "不方便"};

// The empty-word test matters because find("") succeeds at position 0, which would make an empty
// word match every text.
bool ai_reply_contains(std::string_view text, std::string_view word) {
  return !word.empty() && text.find(word) != std::string_view::npos;
}

std::string ai_reply_later_4h() {
  return core::to_stored_text(core::now_utc() + std::chrono::hours(4));
}

// Links a follow-up event to the event of the judgement that caused it; without an integer id the
// follow-up has no parent.
std::optional<int64_t> ai_reply_event_id(const Json& verdict) {
  if (verdict.contains("_event_id") && verdict["_event_id"].is_number_integer())
    return verdict["_event_id"].get<int64_t>();
  return std::nullopt;
}

// Hands the candidate to a human: status "awaiting_hr" for 4 hours with
// wait action "escalate", plus the hand-over event.
void ai_reply_takeover(const browser::UnreadItem& row, const std::optional<std::string>& db_status,
                       const std::string& correlation, const Json& verdict, Json fields,
                       Json payload) {
  // These two keys are added to whatever the caller passed, replacing values of the same name, so
  // every hand-over has the same deadline rule.
  fields["waiting_until"] = ai_reply_later_4h();
  fields["wait_action"] = "escalate";
  repo::move_interaction_status(row.data_id, status::kAwaitingHr, fields);
  // `from_stage` is the status the caller read before this run, since the row itself has already
  // been moved by the line above.
  repo::write_event({.event_type = "human_takeover_requested",
                     .data_id = row.data_id,
                     .payload = std::move(payload),
                     .parent_event_id = ai_reply_event_id(verdict),
                     .correlation_id = correlation,
                     .target = "interaction",
                     .from_stage = db_status,
                     .to_stage = "awaiting_hr"});
}

}  // namespace

// Needs one word from each list: "候选人想改期面试" matches through 面试 and 改期, while 面试 alone does not.
// "收到面试邀请" satisfies both lists by itself. Plain day words such as 明天 also count as a change, so
// the caller checks for a known interview before acting on a match.
bool looks_like_invite_state_mismatch(std::string_view intent) {
  bool invite = false, change = false;
  for (auto w : kAiReplyInviteWords) invite = invite || ai_reply_contains(intent, w);
  for (auto w : kAiReplyChangeWords) change = change || ai_reply_contains(intent, w);
  return invite && change;
}

// Works through six numbered steps and returns at the first that settles the case. The order
// matters: the mismatch and confidence checks must come before the action, or an unsure verdict
// could reject a candidate or accept a resume.
void ai_assisted_reply(PassContext& ctx, browser::BrowserAgent& agent,
                       const browser::UnreadItem& row, const std::optional<Json>& interaction,
                       const std::optional<std::string>& db_status,
                       const DecisionServices& services,
                       const std::optional<std::string>& latest_message,
                       const std::optional<Json>& existing_interview) {
  // One id is shared by the events written directly in this run, so they can be found together.
  const std::string correlation = repo::new_correlation_id();
  auto push = [&](std::string_view stage, const Json& detail) {
    push_candidate_action(ctx, row, stage, detail);
  };

  // 1. The candidate's last messages on the page.
  std::vector<std::string> messages;
  try {
    auto got = timed_step(
        ctx, "get_candidate_messages", [&] { return agent.get_candidate_messages(5); }, row.name,
        row.data_id, "抓候选人消息");
    for (auto& m : got)
      if (!chat_text::trim(m).empty()) messages.push_back(std::move(m));
  } catch (const std::exception& e) {
    // Failing to read the page does not end the run; the list preview below may still give the
    // judge something to read.
    ai_reply_log()->debug("[ai_reply] {} 抓消息失败: {}", row.data_id, e.what());
    messages.clear();
  }

  // 2. The list preview joins (or, with an interview, replaces) them.
  std::string preview = chat_text::trim(latest_message ? *latest_message : row.preview);
  bool self_side = false;
  for (auto p : kAiReplySelfPrefixes) self_side = self_side || preview.starts_with(p);
  if (!preview.empty() && !self_side && !has_interview_system_marker(preview)) {
    // The preview goes last as the newest message, and only if the page did not already give the
    // identical text.
    if (std::find(messages.begin(), messages.end(), preview) == messages.end())
      messages.push_back(preview);
    // With a known interview the judge sees only this newest message, so older chat lines cannot
    // be mistaken for an answer about the interview.
    if (existing_interview) messages = {preview};
  }

  // 3. The judge.
  std::string stage = existing_interview ? "interview_scheduled"
                      : db_status        ? *db_status
                                         : std::string(status::kGreeted);
  // Unknown values are passed as null rather than left out. The title of the scope job wins over
  // the one shown in the list row.
  Json context{{"name", row.name},
               {"job_title", ctx.scope_job ? json_str(*ctx.scope_job, "title", row.job) : row.job},
               {"ai_score", interaction ? interaction->value("ai_score", Json()) : Json()},
               {"ai_recommendation",
                interaction ? interaction->value("ai_recommendation", Json()) : Json()},
               {"db_status", db_status ? Json(*db_status) : Json()},
               {"data_id", row.data_id},
               {"correlation_id", correlation}};
  // Set only when the caller passed the message; a preview taken from the row appears among the
  // messages but not here.
  if (latest_message) {
    context["latest_message"] = *latest_message;
    context["latest_message_source"] = "boss_list_preview";
  }
  if (existing_interview) {
    context["existing_interview"] = {{"id", existing_interview->value("id", Json())},
                                     {"status", existing_interview->value("status", Json())},
                                     {"invitation_status",
                                      existing_interview->value("invitation_status", Json())}};
  }
  Json verdict = timed_step(
      ctx, "judge_transition", [&] { return services.judge(stage, messages, context); }, row.name,
      row.data_id, "AI判断（LLM调用）");
  // A verdict that is not an object becomes an empty one, which reads as confidence 0.7 and action
  // "reply", so the run ends in a generated answer.
  if (!verdict.is_object()) verdict = Json::object();
  const std::string intent = json_str(verdict, "intent");
  // Only a missing confidence counts as 0.7.
  double confidence = 0.7;
  // An explicit null keeps 0.7 as well. Any other non-number, such as the text "0.9", becomes 0.0
  // and is therefore treated as unsure in step 5.
  if (verdict.contains("confidence") && verdict["confidence"].is_number())
    confidence = verdict["confidence"].get<double>();
  else if (verdict.contains("confidence") && !verdict["confidence"].is_null())
    confidence = 0.0;
  const std::string question = chat_text::trim(json_str(verdict, "clarification_question"));

  // 4. A change to an interview nobody knows of goes to a human.
  if (looks_like_invite_state_mismatch(intent)) {
    // Each lookup has its own try, so one failing does not prevent the other. A failed lookup
    // counts as nothing found, which leans towards handing over to a human.
    std::optional<Json> session, record;
    try {
      if (services.active_invite_session) session = services.active_invite_session(row.data_id);
    } catch (const std::exception& e) {
      ai_reply_log()->debug("[ai_reply] {} 邀约会话查询失败: {}", row.data_id, e.what());
    }
    try {
      record = repo::get_interview_by_round(row.data_id, 1);
    } catch (const std::exception& e) {
      ai_reply_log()->debug("[ai_reply] {} 面试记录查询失败: {}", row.data_id, e.what());
    }
    // A candidate at one of these stages is already known to have an invitation, so talk of
    // changing it is expected.
    bool known_stage = stage == "interview_scheduled" || stage == "invite_sent" ||
                       stage == "invite_replied";
    if (!session && !record && !existing_interview && !known_stage) {
      // Keeps the newest five. With five page messages plus the preview there are six, and the
      // oldest is dropped; the size test keeps the iterator from going before the start.
      std::vector<std::string> last(messages.size() > 5 ? messages.end() - 5 : messages.begin(),
                                    messages.end());
      ai_reply_takeover(row, db_status, correlation, verdict,
                        Json{{"rejection_text", std::string(kAiReplyMismatchText)}},
                        Json{{"reason", "invite_state_mismatch"},
                             {"intent", intent},
                             {"confidence", confidence},
                             {"candidate_messages", last}});
      push("ai_human_takeover", {{"reason", "invite_state_mismatch"}, {"intent", intent}});
      return;
    }
  }

  // 5. An unsure judge: clarify, at most twice, then a human.
  bool low = confidence < kConfidenceThreshold;
  // Runs before the action is read, so a "close" with confidence 0.5 leads to a question, not a
  // rejection. Exactly 0.6 is not low.
  if (low || json_bool(verdict, "clarification_needed")) {
    int used = 0;
    if (interaction && interaction->contains("clarification_count") &&
        (*interaction)["clarification_count"].is_number_integer())
      used = (*interaction)["clarification_count"].get<int>();
    // With a budget of 2, stored counts 0 and 1 lead to questions one and two; a count of 2 goes
    // to a human.
    if (used >= kClarificationBudget) {
      ai_reply_takeover(row, db_status, correlation, verdict, Json::object(),
                        Json{{"reason", "clarification_budget_exhausted"},
                             {"rounds", used},
                             {"last_intent", intent},
                             {"confidence", confidence}});
      push("ai_human_takeover", {{"reason", "clarification_budget_exhausted"}, {"intent", intent}});
      return;
    }
    std::string q = question.empty() ? std::string(kAiReplyDefaultQuestion) : question;
    auto sent = safe_send_message(agent, row.data_id, row.name, q, std::nullopt,
                                  "clarify_" + std::to_string(used + 1), services.handlers.gates);
    // The round is counted even if the question was not sent, so a candidate who cannot be reached
    // still gets to a human instead of being retried without end.
    repo::update_interaction(row.data_id, Json{{"clarification_count", used + 1},
                                               {"last_clarification_at",
                                                core::to_stored_text(core::now_utc())}});
    // `trigger` names low confidence first when the judge also asked for clarification, and
    // `success` shows whether the question really went out.
    repo::write_event({.event_type = "clarification_asked",
                       .data_id = row.data_id,
                       .payload = Json{{"round", used + 1},
                                       {"budget", kClarificationBudget},
                                       {"question", q},
                                       {"trigger", low ? "low_confidence" : "ai_requested"},
                                       {"intent", intent},
                                       {"confidence", confidence},
                                       {"sent", sent.sent}},
                       .parent_event_id = ai_reply_event_id(verdict),
                       .correlation_id = correlation,
                       .success = sent.sent});
    push("ai_clarification", {{"round", used + 1},
                              {"budget", kClarificationBudget},
                              {"question", q},
                              {"sent", sent.sent},
                              {"intent", intent}});
    return;
  }

  // 6. The proposed action.
  std::string action = json_str(verdict, "action", "reply");
  // An empty action is treated like a missing one. An unrecognised action matches no branch below
  // and also ends in the generated answer.
  if (action.empty()) action = "reply";
  const auto& hs = services.handlers;
  auto ack = [&] {
    Json r = handle_resume_ack(agent, row, hs);
    push("resume_ack", r.value("status", Json()));
  };
  auto mirror = [&] {
    if (hs.mirror) hs.mirror(row.data_id);
  };
  // The branch order decides conflicts: the two resume actions win over `has_interest` being
  // false, whereas "request_resume" and "none" give way to it and close.
  if (action == "download_resume") {
    try {
      auto dl = agent.try_download_resume(row.data_id);
      if (dl.success && dl.path) {
        // The file is persisted before the status moves, so a candidate marked as having sent a
        // resume has a stored path to go with it.
        std::string stored = storage::object_storage::persist_resume_pdf(*dl.path, row.data_id);
        std::string now = core::to_stored_text(core::now_utc());
        repo::move_interaction_status(
            row.data_id, status::kResumeReceived,
            Json{{"resume_pdf_path", stored}, {"resume_received_at", now}});
        mirror();
        push("ai_download_resume", {{"path", stored}, {"intent", intent}});
        ack();
        return;
      }
    } catch (const std::exception& e) {
      ai_reply_log()->warn("[ai_reply] {} 下载简历失败，改为回复: {}", row.data_id, e.what());
    }
    // No file: the message is answered instead (below).
  } else if (action == "accept_resume") {
    // Status and acknowledgement depend on the accept having gone through; the outcome is reported
    // either way. No file path is stored, as none is at hand here.
    auto r = safe_accept_encrypted_resume(agent, row.data_id, row.name, hs.gates);
    if (r.sent) {
      repo::move_interaction_status(
          row.data_id, status::kResumeReceived,
          Json{{"resume_received_at", core::to_stored_text(core::now_utc())}});
      ack();
    }
    push("ai_accept_resume", {{"accepted", r.sent}, {"intent", intent}});
    return;
  } else if (action == "close" || !json_bool(verdict, "has_interest", true)) {
    // Someone already rejected or screened out is not rejected again, and nothing is reported. An
    // absent status compares unequal to both, so such a candidate can be closed.
    if (db_status != status::kRejected && db_status != status::kScreeningFail) {
      std::string reason = intent.empty() ? std::string("候选人无意向") : intent;
      Json r = do_reject(agent, row, reason, false, hs);
      push("ai_close", {{"reason", reason}, {"result", r}});
    }
    return;
  } else if (action == "request_resume") {
    auto r = safe_request_resume(agent, row.data_id, row.name, hs.gates);
    // The status moves only if the request was sent, so a refused request leaves the candidate
    // where they were.
    if (r.sent) repo::move_interaction_status(row.data_id, status::kResumeRequested);
    push("ai_request_resume", {{"sent", r.sent}, {"intent", intent}});
    return;
  } else if (action == "none") {
    push("ai_no_action", {{"intent", intent}});
    return;
  }
  // Reached by "reply", by unrecognised actions and by a download that gave no file or failed.
  Json result = timed_step(
      ctx, "handle_candidate_reply",
      [&] { return handle_candidate_reply(agent, row, ctx.scope_job, ctx.owner_id, hs); },
      row.name, row.data_id, "AI生成并发送回复");
  push("ai_reply", {{"result", result}, {"intent", intent}});
}

}  // namespace korvana::site_pipeline
