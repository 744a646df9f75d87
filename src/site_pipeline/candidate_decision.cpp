/*
 * Takes one chat-list row through a ladder of numbered steps, with the stored status, list preview
 * and job checks placed before the conversation is opened and scanned. process_one drives the
 * ladder. DecisionRun carries the interaction record, the status and the services between steps,
 * so a step that changes r.db_status also changes which later step or branch applies. A run ends
 * early by returning or by throwing GatedSkip with a reason word. After the scan, the stored
 * status is corrected from the page, and decision_dispatch then takes the first branch that
 * matches.
 */
#include "src/site_pipeline/candidate_decision.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "src/browser/chat/conversation.hpp"
#include "src/browser/chat/scope_match.hpp"
#include "src/browser/rpa/guarded_evaluate.hpp"
#include "src/config/config.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/site_pipeline/ai_reply.hpp"
#include "src/site_pipeline/drift_correction.hpp"
#include "src/site_pipeline/outbound_gates.hpp"
#include "src/site_pipeline/server_handoff.hpp"
#include "src/storage/object_storage/resume_object.hpp"
#include "src/storage/object_storage/storage.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace chat_text = browser::chat::text;

auto& decision_log() {
  static auto l = core::logger("src.site_pipeline.candidate_decision");
  return l;
}

// These are matched only at the start of a trimmed preview. The bracketed and bare forms are
// separate entries because "[送达]" does not start with "送达".
constexpr std::array<std::string_view, 9> kDecisionOurSidePrefixes = {
    "[送达]", "[已读]", "[草稿]", "送达", "已读", "简历请求已发送", "[面试拒绝]", "[面试超时]",
    "[面试取消]"};
// These are searched for anywhere in the text, so words in front of the notice do not hide it.
constexpr std::array<std::string_view, 7> kDecisionInterviewMarkers = {
    "接受了面试邀请", "同意了面试邀请", "已到达面试现场",
    "拒绝了面试邀请", "面试已取消",     "该面试已取消",
    "由于对方长时间未处理您的面试邀请"};
// These are compared with a lower-cased preview, so new entries must be lower case; "CV.PDF" is
// found through ".pdf".
constexpr std::array<std::string_view, 5> kDecisionResumeMarkers = {".pdf", ".doc", ".docx",
                                                                    "点击预览附件简历", "附件简历"};

// An absent status matches no set. Callers that treat "no status yet" like an early status have to
// test for it separately.
bool decision_in(const std::optional<std::string>& v, std::initializer_list<std::string_view> set) {
  if (!v) return false;
  for (auto s : set)
    if (*v == s) return true;
  return false;
}

// A missing row, a missing key and a non-string value all give an empty string, so callers cannot
// tell "absent" from "empty".
std::string decision_str(const std::optional<Json>& row, const char* key) {
  if (!row || !row->is_object() || !row->contains(key) || !(*row)[key].is_string()) return {};
  return (*row)[key].get<std::string>();
}
// Accepts JSON integers only: a job id stored as the text "12" counts as no id.
std::optional<int64_t> decision_int(const std::optional<Json>& row, const char* key) {
  if (!row || !row->is_object() || !row->contains(key)) return std::nullopt;
  const Json& v = (*row)[key];
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}
std::string decision_now() { return core::to_stored_text(core::now_utc()); }

bool decision_job_active(const Json& job) {
  // A missing or null flag counts as active. A boolean is taken as it is; other values go through
  // json_int, so a stored 0 means inactive and 1 means active.
  return !job.contains("is_active") || job["is_active"].is_null() ||
         (job["is_active"].is_boolean() ? job["is_active"].get<bool>()
                                        : json_int(job, "is_active", 1) != 0);
}

std::optional<Json> decision_job(std::optional<int64_t> id) {
  if (!id) return std::nullopt;
  return repo::get_job(*id);
}

// The wait for a page read: the limit as the call's deadline, expiry as
// DeadlineExceeded.
browser::AgentCall decision_call(const PassContext& ctx, double seconds) {
  // The time limit starts when this object is built, so each page read needs a fresh call instead
  // of a shared one.
  return browser::AgentCall{.deadline = core::Deadline::after_seconds(seconds), .cancel = ctx.cancel};
}

bool decision_has_resume_file(const std::optional<Json>& interaction) {
  std::string path = decision_str(interaction, "resume_pdf_path");
  if (path.empty()) return false;
  // A storage URI counts as present without asking the store; only local paths are checked on
  // disk.
  if (storage::object_storage::is_storage_uri(path)) return true;
  // With the error_code overload a file system error reads as "no file" instead of throwing, which
  // lets decision_keep_resume try the download again.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// Everything one decision shares between its steps.
struct DecisionRun {
  // The reference members point at process_one's arguments, so a run must not outlive that call.
  PassContext& ctx;
  const PassCandidate& cand;
  const browser::UnreadItem& row;
  // The record and the status are working copies. A repository write does not show in them until
  // reload() is called or db_status is assigned.
  std::optional<Json> interaction;
  std::optional<std::string> db_status;
  browser::BrowserAgent& agent;
  const DecisionServices& services;

  std::string scope_title() const {
    return ctx.scope_job ? json_str(*ctx.scope_job, "title") : std::string();
  }
  std::optional<int64_t> scope_id() const { return decision_int(ctx.scope_job, "id"); }
  // Refreshes the record only; db_status keeps its value and must be set by the step that moved
  // it.
  void reload() { interaction = repo::get_interaction(row.data_id); }
  void push(std::string_view stage, const Json& detail) {
    push_candidate_action(ctx, row, stage, detail);
  }
  void progress(std::string_view action) { update_candidate_progress(cand, db_status, action); }
  template <class Fn>
  auto step(std::string_view key, std::string_view label, Fn&& fn) {
    return timed_step(ctx, key, std::forward<Fn>(fn), row.name, row.data_id, label);
  }
};

// Writes the synchronised interview state; true when the candidate is done.
bool decision_sync_interview_state(DecisionRun& r, const browser::InterviewState& state,
                                   std::string_view default_source) {
  // Any other status returns false with nothing written, and the candidate goes on to the later
  // steps.
  static constexpr std::array<std::string_view, 4> kSynced = {"accepted", "arrived", "declined",
                                                              "cancelled"};
  if (std::find(kSynced.begin(), kSynced.end(), state.status) == kSynced.end()) return false;
  std::string source = state.source.empty() ? std::string(default_source) : state.source;
  Json reply;
  try {
    // A missing callback, an empty reply and an exception all end as a reply with ok=false. The
    // event below is therefore still attempted, with success=false and the cause in
    // server_response.
    auto got = r.services.push_interview_response
                   ? r.services.push_interview_response(r.row.data_id, state.status, state.evidence)
                   : std::nullopt;
    reply = got ? *got : Json{{"ok", false}, {"error", "no server reply"}};
  } catch (const std::exception& e) {
    reply = Json{{"ok", false}, {"error", e.what()}};
  }
  // "declined" and "cancelled" both fall through to "closed". The value is used only as the
  // event's to_stage; the interaction's own status is not moved here.
  std::string to = state.status == "arrived"    ? "interview_done"
                   : state.status == "accepted" ? "interview_scheduled"
                                                : "closed";
  try {
    repo::write_event({.event_type = "boss_interview_state_synced",
                       .data_id = r.row.data_id,
                       .payload = Json{{"boss_interview_state", state.status},
                                       {"server_response", reply},
                                       {"source", source}},
                       .target = "interview",
                       .from_stage = r.db_status,
                       .to_stage = to,
                       .success = json_bool(reply, "ok")});
  } catch (const std::exception& e) {
    decision_log()->debug("[decision] {} 面试状态事件写入失败: {}", r.row.data_id, e.what());
  }
  r.push("boss_interview_state_synced",
         {{"status", state.status}, {"evidence", state.evidence}, {"source", source}});
  // Returns true even when the server push or the event write failed, because the fact on the page
  // ends the run either way.
  return true;
}

// Step 5: the candidate's known interview, or nothing.
std::optional<Json> decision_known_interview(DecisionRun& r) {
  // Only round 1 is looked up. A record that does not block actions is logged and dropped, so it
  // cannot cause the has_interview_record skip by itself.
  std::optional<Json> rec = repo::get_interview_by_round(r.row.data_id, 1);
  if (rec && !repo::interview_blocks_candidate_actions(*rec)) {
    decision_log()->info("[decision] {} 面试记录待复核，不拦截: status={} invitation={}",
                         r.row.data_id, json_str(*rec, "status"),
                         json_str(*rec, "invitation_status"));
    rec.reset();
  }
  // The snapshot is consulted both when no record exists and when one was just dropped, so the
  // candidate can still count as having an interview.
  if (!rec) rec = interview_from_snapshot(r.cand.server_state);
  return rec;
}

// Step 12: an evaluated candidate, handled without the state scan.
void decision_evaluated(DecisionRun& r) {
  const Json& snap = r.cand.server_state;
  std::string next = json_str(snap, "next_action");
  std::string rec = json_str(snap, "ai_recommendation");
  // The server's recommendation wins and the local record only fills a gap. Lower-casing
  // afterwards lets the comparisons below ignore case.
  if (rec.empty()) rec = decision_str(r.interaction, "ai_recommendation");
  rec = core::lower(rec);
  const auto& hs = r.services.handlers;
  auto ack_once = [&] {
    // A recorded send_resume_ack skips both the opening of the page and the message, so repeated
    // passes over an evaluated candidate do not thank them again.
    if (repo::has_action(r.row.data_id, "send_resume_ack")) return;
    // This path ends before process_one reaches its own open step, so the conversation has to be
    // opened here.
    r.step("open_candidate_for_resume_ack", "打开候选人对话页",
           [&] { r.agent.open_candidate(r.row.data_id, r.row.name); });
    r.step("handle_resume_ack", "收简历过渡回复",
           [&] { return handle_resume_ack(r.agent, r.row, hs); });
  };
  bool low = rec == "no" || rec == "strong_no";
  // Tested before next_action is read any further, so the verdict outranks it: "await_decision"
  // together with "no" still closes the candidate. "neutral" closes too, but with the other reason
  // text.
  if (next == "close" || low || rec == "neutral") {
    // The acknowledgement goes out ahead of the rejection, so the candidate first hears that the
    // resume arrived.
    ack_once();
    std::string reason = low ? "简历画像匹配度低" : "简历画像未达到自动邀约门槛";
    r.step("close_after_profile", "画像不通过关闭闭环",
           [&] { return do_reject(r.agent, r.row, reason, true, hs); });
    return;
  }
  // Waiting for a decision sends nothing beyond the acknowledgement. Any other next_action,
  // including an empty one, leads to the screening questions.
  if (next == "await_decision") {
    ack_once();
  } else {
    r.step("handle_screening", "发初筛题", [&] { return handle_screening(r.agent, r.row, hs); });
  }
  r.step("natural_pause", "自然停顿", [&] { r.agent.natural_pause(); });
}

// Step 22: keeps the resume on file.
void decision_keep_resume(DecisionRun& r, bool page_has_resume) {
  // Only an absent or early status is moved forward. A later one such as kScreeningSent stays,
  // because finding the resume again must not throw the candidate back.
  if (page_has_resume && (!r.db_status || decision_in(r.db_status, {status::kNew, status::kGreeted,
                                                                    status::kResumeRequested}))) {
    repo::move_interaction_status(r.row.data_id, status::kResumeReceived,
                                  Json{{"resume_received_at", decision_now()}});
    // Kept in step with the repository, since the test below and decision_dispatch read this copy.
    r.db_status = status::kResumeReceived;
  }
  // The later statuses imply that a resume was received before. A candidate at kScreeningSent with
  // no stored file thus gets another download attempt even if this scan saw no resume.
  bool wanted =
      page_has_resume ||
      decision_in(r.db_status, {status::kResumeReceived, status::kEvaluated, status::kScreeningSent,
                                status::kScreeningPass, status::kScreeningFail});
  if (!wanted || decision_has_resume_file(r.interaction)) return;
  try {
    auto dl = r.step("try_download_resume", "下载简历",
                     [&] { return r.agent.try_download_resume(r.row.data_id); });
    // Nothing is recorded on an unsuccessful download, so the record still lacks a file and a
    // later pass can try again.
    if (!dl.success || !dl.path) return;
    // The file is persisted before its path is recorded; if persisting throws, the record is not
    // left pointing at a missing object. The mirror and the profile task come after the path is
    // written.
    std::string stored = storage::object_storage::persist_resume_pdf(*dl.path, r.row.data_id);
    repo::update_interaction(r.row.data_id, Json{{"resume_pdf_path", stored}});
    if (r.services.handlers.mirror) r.services.handlers.mirror(r.row.data_id);
    if (config::local_ai_enabled() && r.services.profile_trigger) {
      std::string task = r.services.profile_trigger(r.row.data_id);
      decision_log()->info("[decision] {} 已排队画像: task={}", r.row.data_id, task);
    }
  } catch (const std::exception& e) {
    decision_log()->warn("[decision] {} 简历下载/入库失败(不阻塞): {}", r.row.data_id, e.what());
  }
}

// Step 23: runs the first matching branch.
void decision_dispatch(DecisionRun& r, const browser::CandidateSnapshot& snap, bool inbound,
                       const std::optional<Json>& known_iv) {
  const auto& hs = r.services.handlers;
  const auto& id = r.row.data_id;
  // While screening is open, a new message is taken as an answer to be judged. This must stay
  // above the general reply branches, which would otherwise consume it.
  if (r.db_status == status::kScreeningSent && snap.has_new_msg) {
    Json res = r.step("handle_screening_judge", "初筛判题",
                      [&] { return handle_screening_judge(r.agent, r.row, hs); });
    r.push("screening_judge", res);
    return;
  }
  // Needs both the page's new-message flag and an inbound list preview. The known interview is
  // passed along so that the reply is made with it as context.
  if (snap.has_new_msg && inbound && known_iv) {
    r.step("ai_assisted_reply_existing_interview_inbound", "AI处理已有面试候选人新消息", [&] {
      ai_assisted_reply(r.ctx, r.agent, r.row, r.interaction, r.db_status, r.services,
                        chat_text::trim(r.row.preview), known_iv);
    });
    return;
  }
  // Stands above the general reply, so someone who wrote first and was never greeted gets the
  // greeting step, not an AI reply.
  if (!snap.steps.greeting) {
    Json res = r.step("handle_new_candidate", "发招呼/求简历", [&] {
      return handle_new_candidate(r.agent, r.row, r.ctx.scope_job, r.ctx.owner_id, hs);
    });
    r.push("new_candidate", res);
    return;
  }
  // A pending card is dealt with before a plain new message, so a message arriving together with
  // the card does not postpone the resume.
  if (snap.has_pending_encrypted) {
    auto acc = r.step("safe_accept_encrypted_resume", "同意加密简历", [&] {
      return safe_accept_encrypted_resume(r.agent, id, r.row.name, hs.gates);
    });
    // The status moves as soon as the acceptance is sent, before the download. If the download
    // then fails, decision_keep_resume finds a received status without a file on a later pass and
    // tries again.
    if (acc.sent) repo::move_interaction_status(id, status::kResumeReceived);
    r.push("accept_encrypted_resume", {{"accepted", acc.sent}});
    // Without an acceptance there is nothing to download or acknowledge; the event above has
    // already reported accepted=false.
    if (!acc.sent) return;
    if (hs.gates.pause) hs.gates.pause(1.5, 2.5);
    try {
      auto dl = r.step("try_download_resume_after_accept", "加密同意后立即下载",
                       [&] { return r.agent.try_download_resume(id); });
      if (dl.success && dl.path) {
        repo::update_interaction(
            id,
            Json{{"resume_pdf_path", storage::object_storage::persist_resume_pdf(*dl.path, id)}});
        if (hs.mirror) hs.mirror(id);
      } else {
        decision_log()->info("[decision] {} 同意后暂未下载到简历，下一轮重试", id);
      }
    } catch (const std::exception& e) {
      decision_log()->warn("[decision] {} 同意后下载失败: {}", id, e.what());
    }
    // Runs whether or not the download worked, because the catch above absorbs download errors.
    Json ack = r.step("handle_resume_ack", "收简历过渡回复",
                      [&] { return handle_resume_ack(r.agent, r.row, hs); });
    r.push("resume_ack", ack.value("status", Json()));
    return;
  }
  if (snap.has_new_msg) {
    r.step("ai_assisted_reply", "AI辅助回复", [&] {
      ai_assisted_reply(r.ctx, r.agent, r.row, r.interaction, r.db_status, r.services);
    });
    return;
  }
  // Reached only when there is no new message. Returning here also keeps the resume from being
  // requested again below.
  if (snap.encrypted_card_handled) {
    decision_log()->info("[decision] {} 加密简历卡片已处理，跳过", id);
    // Brings a stored status that lags behind the page up to date; later statuses are left alone.
    // r.db_status is not changed, so the event below reports the earlier value.
    if (!r.db_status ||
        decision_in(r.db_status, {status::kNew, status::kGreeted, status::kResumeRequested}))
      repo::move_interaction_status(id, status::kResumeReceived);
    r.push("encrypted_card_handled_skip",
           {{"db_status_was", r.db_status ? Json(*r.db_status) : Json()}});
    return;
  }
  // The last resort, for a greeted candidate with neither a resume nor a request on the page. If
  // this does not match either, the run ends without an action.
  if (!snap.steps.request_resume && !snap.has_resume) {
    auto sent = r.step("safe_request_resume", "补求简历",
                       [&] { return safe_request_resume(r.agent, id, r.row.name, hs.gates); });
    // An unsent request leaves the status as it was, so a later pass can ask again.
    if (sent.sent) repo::move_interaction_status(id, status::kResumeRequested);
    r.push("request_resume_retry", {{"sent", sent.sent}});
  }
}

}  // namespace

bool has_interview_system_marker(std::string_view text) {
  for (auto m : kDecisionInterviewMarkers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

bool has_our_side_prefix(std::string_view text) {
  for (auto p : kDecisionOurSidePrefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool list_preview_is_candidate_inbound(const browser::UnreadItem& row) {
  // Trimming comes first because the prefix test looks at the very start. "您好" counts as inbound,
  // "[送达] 您好" does not, and neither does a preview of blanks.
  std::string p = chat_text::trim(row.preview);
  return !p.empty() && !has_our_side_prefix(p) && !has_interview_system_marker(p);
}

std::optional<std::string> list_only_skip_reason(const browser::UnreadItem& row,
                                                 const std::optional<std::string>& db_status) {
  std::string p = chat_text::trim(row.preview);
  // Only these three statuses mean we are waiting for the candidate; with any other status, or
  // none, the preview alone cannot justify a skip.
  if (p.empty() ||
      !decision_in(db_status, {status::kGreeted, status::kScreeningSent, status::kResumeRequested}))
    return std::nullopt;
  std::string low = core::lower(p);
  // A hint of a resume rules the skip out, even behind one of our prefixes: "[送达] cv.PDF" would
  // otherwise match the self-message rule below.
  for (auto m : kDecisionResumeMarkers)
    if (low.find(m) != std::string::npos) return std::nullopt;
  // Searched anywhere and tested before the prefixes, so "[送达] 简历请求已发送" gives the resume-request
  // reason and not the general one.
  if (p.find("简历请求已发送") != std::string::npos) return "list_only_waiting_resume_request";
  if (p.starts_with("[送达]") || p.starts_with("已读") || p.starts_with("送达"))
    return "list_only_waiting_after_self_message";
  return std::nullopt;
}

std::optional<Json> interview_from_snapshot(const Json& s) {
  if (!s.is_object() || s.empty()) return std::nullopt;
  std::string iv_status = json_str(s, "interview_status");
  std::string inv = json_str(s, "invitation_status");
  // An interview under review or a failed invitation does not prove that an interview exists, so
  // the candidate must not be held back by it.
  if (iv_status == "needs_review" || inv == "rpa_failed" || inv == "needs_review")
    return std::nullopt;
  // Only an explicit false rules the interview out; a missing or non-boolean flag lets the checks
  // below decide.
  if (s.contains("interview_is_active") && s["interview_is_active"].is_boolean() &&
      !s["interview_is_active"].get<bool>())
    return std::nullopt;
  std::string stage = json_str(s, "current_stage");
  // Either the stage or the invitation status is enough. For example, an empty stage with
  // invitation_status "sent" still yields a record.
  bool by_stage = stage == "interview_scheduled" || stage == "interview_done" ||
                  stage == "invite_sent" || stage == "invite_replied" ||
                  json_str(s, "next_action") == "wait_arrive";
  bool by_invite = inv == "prepared" || inv == "sent" || inv == "accepted" || inv == "arrived" ||
                   inv == "declined";
  if (!by_stage && !by_invite) return std::nullopt;
  // Falls back from interview_id to interview_record_id and then to the word "server", so the
  // result has a non-null id, though not necessarily a database key.
  Json id = s.value("interview_id", Json());
  if (id.is_null()) id = s.value("interview_record_id", Json());
  if (id.is_null()) id = "server";
  // The first non-empty value wins: an empty interview_status with stage "invite_sent" gives
  // "invite_sent", and with both empty the result is "interview_scheduled".
  std::string status = !iv_status.empty() ? iv_status
                       : !stage.empty()   ? stage
                                          : std::string("interview_scheduled");
  return Json{{"id", id},
              {"status", status},
              {"invitation_status", s.value("invitation_status", Json())},
              {"source", "server_candidate_state_snapshot"}};
}

void push_candidate_action(PassContext& ctx, const browser::UnreadItem& row, std::string_view stage,
                           const Json& detail) {
  try {
    Json d = detail;
    // Objects and simple values pass through unchanged; an array is turned into text first.
    if (!(d.is_object() || d.is_string() || d.is_boolean() || d.is_number() || d.is_null()))
      d = dump_http(d);
    if (!ctx.services.push_event) return;
    ctx.services.push_event(
        "candidate_action",
        Json{{"candidate_name", row.name},
             {"candidate_data_id", row.data_id},
             {"stage", stage},
             {"detail", d},
             {"scope", ctx.scope_job ? json_str(*ctx.scope_job, "title") : std::string()}});
  } catch (const std::exception& e) {
    // Swallowed on purpose: this is reporting only, and a failed push must not interrupt the step
    // that called it.
    decision_log()->debug("[decision] candidate_action 推送失败: {}", e.what());
  }
}

void process_one(PassContext& ctx, int idx, const PassCandidate& candidate,
                 std::optional<Json> interaction, std::optional<std::string> db_status,
                 browser::BrowserAgent& agent, const DecisionServices& services) {
  const auto& row = candidate.item;
  // The record and the status are moved into r, so from here on only r.interaction and r.db_status
  // may be read, not the parameters.
  DecisionRun r{ctx, candidate, row, std::move(interaction), std::move(db_status), agent, services};
  const auto& hs = services.handlers;
  decision_log()->debug("[decision] #{} {} ({}) status={}", idx, row.name, row.data_id,
                        r.db_status.value_or("-"));

  // 1. The path: the server's agent service, a local agent run, or ours.
  if (choose_candidate_path(ctx, agent, candidate, r.interaction, r.db_status, services) !=
      CandidatePath::deterministic)
    return;

  // 2. Rejected stays rejected.
  if (r.db_status == status::kRejected) throw GatedSkip("rejected");

  // 3. A silent close still owes the candidate its closing message.
  std::string rejection_text = decision_str(r.interaction, "rejection_text");
  // All three conditions are needed: a closed status, the silent-close prefix in the stored text,
  // and no send_rejection on record. The last one prevents a second closing message on later
  // passes.
  if (decision_in(r.db_status, {status::kScreeningFail, "closed"}) &&
      rejection_text.starts_with(kSilentClosePrefix) &&
      !repo::has_action(row.data_id, "send_rejection")) {
    // What follows the prefix is the reason to send. If only blanks follow it, the default text
    // below is used.
    std::string reason = chat_text::trim(rejection_text.substr(kSilentClosePrefix.size()));
    if (reason.empty()) reason = "简历画像匹配度低";
    r.step("send_missing_final_rejection", "补发最终答复",
           [&] { return do_reject(agent, row, reason, true, hs); });
    return;
  }

  // 4-5. A new candidate message in the list; a known interview.
  const bool inbound = list_preview_is_candidate_inbound(row);
  std::optional<Json> known_iv;
  try {
    // A failed lookup is treated as "no known interview", so a repository error does not cost the
    // candidate this pass.
    known_iv = decision_known_interview(r);
  } catch (const std::exception& e) {
    decision_log()->debug("[decision] {} 面试记录查询失败: {}", row.data_id, e.what());
    known_iv.reset();
  }
  if (known_iv) {
    // A known interview without a new message needs no page visit. With one, known_iv is kept for
    // the reply branch in decision_dispatch.
    if (!inbound) throw GatedSkip("has_interview_record");
    decision_log()->info("[decision] {} 已有面试，但列表有候选人新消息，继续处理", row.data_id);
  }

  // 6. An interview stage without a record still gives the reply context.
  if (!known_iv && decision_in(r.db_status, {"interview_scheduled", "invite_sent",
                                             "invite_replied", "interview_done"})) {
    // Built after the has_interview_record skip above, so it cannot trigger that skip. It only
    // supplies context to the existing-interview branch of decision_dispatch.
    known_iv = Json{{"id", "server_stage"},
                    {"status", *r.db_status},
                    {"invitation_status", candidate.server_state.value("invitation_status", Json())},
                    {"source", "server_stage_context"}};
  }

  // 7. The scope fills the record's job fields.
  if (ctx.scope_job && r.interaction) {
    // Only empty fields are filled, so a job already on the record is never replaced by the
    // scope's. The reload makes the new job_id visible to the next step.
    Json fill = Json::object();
    if (decision_str(r.interaction, "boss_job_title").empty()) fill["boss_job_title"] = r.scope_title();
    if (!decision_int(r.interaction, "job_id") && r.scope_id()) fill["job_id"] = *r.scope_id();
    if (!fill.empty()) {
      repo::update_interaction(row.data_id, fill);
      r.reload();
    }
  }

  // 8. The job must still be wanted.
  auto inter_job = decision_job(decision_int(r.interaction, "job_id"));
  // Rejects only a job that was found and is inactive; a missing id or an unknown job passes on to
  // the next check.
  if (inter_job && !decision_job_active(*inter_job)) throw GatedSkip("inter_job_inactive");
  // Applies when no target jobs were given and at least one active job exists. The record's job is
  // used first, then the job text of the row; if neither leads to a job, the candidate is skipped.
  if (!ctx.target_jobs_given && repo::active_jobs_count() > 0) {
    std::optional<Json> active = inter_job;
    if (!active && services.resolve_job && !chat_text::trim(row.job).empty())
      active = services.resolve_job(chat_text::trim(row.job), ctx.owner_id);
    if (!active) throw GatedSkip("inactive_job");
  }

  // 9. Screening without questions passes at once.
  if (r.db_status == status::kScreeningSent && inter_job &&
      json_str(*inter_job, "screening_q1").empty() &&
      json_str(*inter_job, "screening_q2").empty() &&
      json_str(*inter_job, "screening_q3").empty()) {
    repo::move_interaction_status(row.data_id, status::kScreeningPass,
                                  Json{{"screening_passed", true}});
    // The later steps must see the passed status, or decision_dispatch would judge the next
    // message as an answer to questions that do not exist.
    r.db_status = status::kScreeningPass;
  }

  // 11. The list alone shows we are waiting (all-tab pass of a whole scope).
  if (ctx.include_read && !ctx.target_data_id) {
    // A pass aimed at one candidate does not get here, so its conversation is not skipped on the
    // strength of the preview.
    if (auto reason = list_only_skip_reason(row, r.db_status)) {
      r.progress("列表粗筛跳过：" + *reason);
      r.push("list_only_skip", {{"reason", *reason},
                                {"db_status", r.db_status ? Json(*r.db_status) : Json()},
                                {"preview", core::utf8_prefix(row.preview, 200)},
                                {"perception_layer", "list"}});
      throw GatedSkip(*reason);
    }
  }

  // 12. Evaluated candidates follow the profile's verdict.
  if (r.db_status == status::kEvaluated) {
    decision_evaluated(r);
    return;
  }

  // 13. Open.
  try {
    r.step("open_candidate", "打开候选人对话页", [&] {
      agent.open_candidate(row.data_id, row.name, decision_call(ctx, services.open_limit_s));
    });
  } catch (const core::DeadlineExceeded&) {
    // A timeout and any other opening failure both end the candidate's turn, but with different
    // reason words, so the two can be told apart afterwards.
    r.progress("定位超时，未操作");
    throw GatedSkip("open_candidate_timeout");
  } catch (const std::exception& e) {
    decision_log()->warn("[decision] {} 打开候选人失败: {}", row.data_id, e.what());
    r.progress("定位失败，未操作");
    throw GatedSkip("open_candidate_failed");
  }
  r.progress("已打开候选人，扫描状态中");

  // 14. Scan.
  browser::CandidateSnapshot snap;
  try {
    // Only the two timeout types below become skips; any other scan error leaves process_one and
    // reaches the caller. The single-step timeout also carries its label into the reason word.
    snap = r.step("scan_state_bundle", "扫描候选人状态",
                  [&] { return agent.scan_state_bundle(decision_call(ctx, services.scan_limit_s)); });
  } catch (const browser::RpaEvaluateTimeout& e) {
    r.progress("扫描单步超时(" + e.label() + ")，未继续操作");
    throw GatedSkip("rpa_evaluate_timeout_" + e.label());
  } catch (const core::DeadlineExceeded&) {
    r.progress("扫描超时，未继续操作");
    throw GatedSkip("scan_state_timeout");
  }

  // 15-16. The page's interview state; an acceptance older than the
  // candidate's new message is no longer the news.
  browser::InterviewState state = snap.interview_state.value_or(browser::InterviewState{});
  // Only an acceptance is cleared this way. "arrived", "declined" and "cancelled" still end the
  // run in the next step, even when the candidate has just written.
  if (inbound && state.status == "accepted") {
    state = browser::InterviewState{};
    state.source = "boss_list_preview_candidate_inbound";
    // The preview already proved that there is a new message, so the flag is forced on; otherwise
    // decision_dispatch could pass over its reply branches.
    snap.has_new_msg = true;
  }

  // 17. Interview facts on the page end the candidate.
  if (decision_sync_interview_state(r, state, "boss_detail_perception")) return;

  // 18. The scope's candidate record. A scope known only by its title
  // (a one-candidate pass, a title list) says nothing about the job: the
  // record keeps its job link and job text rather than losing them to a null.
  if (ctx.scope_job) {
    Json rec{{"data_id", row.data_id}, {"name", row.name}};
    if (r.scope_id()) {
      // The row's own job text is preferred; the scope title is used only when the row has none.
      rec["job"] = row.job.empty() ? r.scope_title() : row.job;
      rec["job_id"] = *r.scope_id();
    }
    rec["time"] = row.time;
    rec["preview"] = row.preview;
    rec["has_unread"] = row.has_unread;
    rec["source"] = "boss";
    repo::upsert_candidate(rec);
  }

  // 19. A job change on the site starts the conversation over.
  int boundary = snap.conversation_epoch ? snap.conversation_epoch->boundary_index : -1;
  // -1 stands for "no job change found", so index 0 is already a real boundary. The reset also
  // requires that the page shows no greeting, request, resume or pending card; any one of them
  // keeps the stored status.
  if (boundary >= 0 &&
      decision_in(r.db_status,
                  {status::kGreeted, status::kResumeRequested, status::kScreeningSent}) &&
      !snap.steps.greeting && !snap.steps.request_resume && !snap.has_resume &&
      !snap.has_pending_encrypted) {
    // Back to the start on purpose, past the rank rule.
    repo::update_interaction(row.data_id, Json{{"status", status::kDiscovered}});
    repo::write_event({.event_type = "stage_transitioned",
                       .data_id = row.data_id,
                       .payload = Json{{"source", "conversation_epoch_reset"},
                                       {"boundary_text", snap.conversation_epoch->boundary_text}},
                       .target = "interaction",
                       .from_stage = r.db_status,
                       .to_stage = "discovered"});
    // As discovered, the candidate no longer counts as being screened, and with no greeting on the
    // page decision_dispatch can greet them anew.
    r.db_status = status::kDiscovered;
  }

  // 20. Early statuses follow the page.
  if (!r.db_status || decision_in(r.db_status, {status::kNew, status::kDiscovered})) {
    std::optional<std::string> to;
    // The resume request is tested first because it is the further step: when the page shows both,
    // the status becomes kResumeRequested, not kGreeted.
    if (snap.steps.request_resume)
      to = status::kResumeRequested;
    else if (snap.steps.greeting)
      to = status::kGreeted;
    if (to) {
      Json f = Json::object();
      if (r.scope_id()) f["job_id"] = *r.scope_id();
      if (!r.scope_title().empty()) f["boss_job_title"] = r.scope_title();
      repo::move_interaction_status(row.data_id, *to, f);
      repo::write_event({.event_type = "stage_transitioned",
                         .data_id = row.data_id,
                         .payload = Json{{"source", "boss_detail_reconciliation"},
                                         {"steps_greeting", snap.steps.greeting},
                                         {"steps_request_resume", snap.steps.request_resume}},
                         .target = "interaction",
                         .from_stage = r.db_status.value_or(std::string(status::kDiscovered)),
                         .to_stage = *to});
      // The record is read again because the move may have changed it; the status copy is set
      // separately, as reload() does not touch it.
      r.reload();
      r.db_status = to;
    }
  }

  // 21. Base information and the scope test.
  std::optional<std::string> drift_reason;
  // Everything in this block is best effort. If something throws before a verdict is stored,
  // drift_reason stays empty and the candidate is handled as belonging to the scope.
  try {
    auto cand_row = repo::get_candidate(row.data_id);
    std::string base = chat_text::trim(decision_str(cand_row, "base_info"));
    // Stored information saves a page read. When it is empty, the details are fetched and saved,
    // so later passes can skip the fetch.
    if (base.empty()) {
      auto detail = r.step("fetch_detail", "抓候选人详情",
                           [&] { return agent.fetch_detail(decision_call(ctx, services.detail_limit_s)); });
      base = chat_text::trim(detail.base_text);
      if (!base.empty()) {
        Json rec{{"data_id", row.data_id}, {"name", row.name}, {"job", row.job},
                 {"base_info", base}, {"source", "boss"}};
        repo::upsert_candidate(rec);
      }
    }
    if (ctx.scope_job) {
      std::vector<std::string> jobs;
      if (auto t = chat_text::trim(row.job); !t.empty()) jobs.push_back(t);
      browser::chat::ScopeJob scope{.title = r.scope_title(), .keywords = {}};
      // Keywords that are not an array, and entries that are not strings, are ignored; the scope
      // is then tested with what remains.
      const Json kw = ctx.scope_job->value("keywords", Json());
      if (kw.is_array())
        for (const auto& k : kw)
          if (k.is_string()) scope.keywords.push_back(k.get<std::string>());
      // Empty base information is passed as nullopt, which marks it as unknown instead of as a
      // text that matches nothing.
      auto verdict = browser::chat::is_scope_mismatch(
          jobs, base.empty() ? std::nullopt : std::optional<std::string>(base), scope);
      if (verdict.mismatch) drift_reason = verdict.reason;
    }
  } catch (const std::exception& e) {
    decision_log()->debug("[decision] {} 基础信息/岗位校验失败(忽略): {}", row.data_id, e.what());
  }
  if (drift_reason) {
    // Called outside the try block, so its errors reach the caller instead of being ignored.
    // Returning here means no resume is downloaded and no branch is dispatched under the wrong
    // job.
    correct_job_drift(ctx, row, r.interaction, *drift_reason, services);
    return;
  }

  // 22. The resume on file.
  decision_keep_resume(r, snap.has_resume);

  // 23. One action.
  decision_dispatch(r, snap, inbound, known_iv);
}

}  // namespace korvana::site_pipeline
