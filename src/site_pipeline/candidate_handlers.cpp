/*
 * Runs one action for one job candidate in an already opened chat and answers it as JSON with
 * `success`, `error` and `details`. `run_candidate_handler` looks the action type up in a static
 * table, checks the writing types for a hold that awaits a person, runs the handler and turns the
 * two hold-related exceptions into answers. The text, resume-request and invitation handlers keep
 * a fixed order: ask the send gate, honour a dry run, write to the site, then record what
 * happened. Handlers reach the server and the invitation flows through the callbacks in
 * `CandidateHandlerServices`, which `page_handler_services` fills for a live page, and drive the
 * chat itself through the browser agent. A confirmed write stays reported as sent even when the
 * bookkeeping after it fails.
 */
#include "src/site_pipeline/candidate_handlers.hpp"
#include "src/client_sync/push_calls.hpp"
#include "src/core/digest.hpp"
#include "src/scheduler/runner.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <typeinfo>

#include <fmt/chrono.h>

#include "src/browser/agent/browser_agent.hpp"
#include "src/browser/chat/chat_page.hpp"
#include "src/browser/chat/click_guard.hpp"
#include "src/browser/invite/invite_dialog.hpp"
#include "src/browser/invite/send_gate.hpp"
#include "src/config/config.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/site_pipeline/outbound_gates.hpp"
#include "src/storage/object_storage/resume_object.hpp"

namespace korvana::site_pipeline {
namespace {

namespace ch_repo = domains::hr::repo;
namespace status = domains::hr::status;
using browser::invite::SendDecision;
using browser::invite::SendGateResult;

auto& cand_handlers_log() {
  // The function-local static creates the logger on first use, and C++ makes that initialisation
  // thread-safe, so the scheduler job started for a conversation push can log through it as well.
  static auto l = core::logger("src.site_pipeline.candidate_handlers");
  return l;
}

std::string cand_handlers_head(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// Gives an exception a short, stable name for log lines and machine-read reasons. With no send
// gate set, for example, the runtime_error thrown in `cand_handlers_gate` becomes the reason
// "gate_crash:RuntimeError".
std::string cand_handlers_type_name(const std::exception& e) {
  const std::string n = typeid(e).name();
  // The mangled name of the common library errors reads poorly; name them.
  if (dynamic_cast<const core::DeadlineExceeded*>(&e)) return "TimeoutError";
  // The casts match derived classes too. invalid_argument is a logic_error, not a runtime_error,
  // so these two tests cannot shadow each other; a type that matches none of them keeps its
  // implementation-defined typeid name.
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
  return n;
}

// Tells whether the interview has an outcome worth pushing to the server. The comparison is exact
// and lower case; "prepared" and an empty state are not final, so they cause no push and leave a
// human_review verdict on an invitation in need of review.
bool cand_handlers_final_state(const std::string& s) {
  return s == "accepted" || s == "arrived" || s == "declined" || s == "cancelled";
}

// Trimming happens before the required-field checks, so a value of nothing but whitespace counts
// as missing.
std::string cand_handlers_trimmed(const Json& payload, const char* key) {
  return std::string(core::trim(json_str(payload, key)));
}

// The candidate's job record, or null.
Json cand_handlers_scope_job(const std::string& data_id, const std::string& tenant) {
  // An empty id, an unknown candidate, a job_id of 0 and a missing job all end in null, which
  // means "no job to check against" and not an error. The page's send gate then leaves its
  // `scope_job` unset.
  if (data_id.empty()) return nullptr;
  try {
    auto cand = ch_repo::get_candidate(data_id, tenant);
    if (!cand) return nullptr;
    const long long job_id = json_int(*cand, "job_id", 0);
    if (job_id == 0) return nullptr;
    auto job = ch_repo::get_job(job_id, tenant);
    return job ? *job : Json(nullptr);
  } catch (const std::exception& e) {
    // A failed lookup does not stop the action; the gate still runs, without the job check.
    cand_handlers_log()->warn("[action_poller] 反查 scope_job(data_id={}) 失败（不校验岗位）: {}", data_id,
                              e.what());
    return nullptr;
  }
}

// Asks the send gate whether a write may go ahead, with the candidate's job as context. It turns
// failure into a verdict: callers write on `proceed` alone, so a gate that throws must never look
// like one.
SendGateResult cand_handlers_gate(const CandidateHandlerServices& s, const std::string& intent,
                                  const std::optional<std::string>& text,
                                  const std::string& data_id, const std::string& tenant) {
  const Json scope = cand_handlers_scope_job(data_id, tenant);
  try {
    // Thrown inside the try on purpose, so an unset gate takes the same human_review path as one
    // that crashed.
    if (!s.send_gate) throw std::runtime_error("send gate not available");
    return s.send_gate(intent, text, data_id, scope);
  } catch (const std::exception& e) {
    const std::string type = cand_handlers_type_name(e);
    cand_handlers_log()->warn("[action_poller] perceive_send_gate({}) 异常，转人工避免误发: {}", intent,
                              e.what());
    SendGateResult crash;
    // This decision is what keeps a crash from sending anything. `degraded` and the two reason
    // fields let the answer show that the verdict comes from a failure and not from a reading of
    // the page.
    crash.decision = SendDecision::human_review;
    crash.intent = intent;
    crash.reason = "gate_crash:" + type;
    crash.degraded = true;
    crash.degrade_reason = "perceive_send_gate 调用崩溃:" + type + ": " + e.what();
    return crash;
  }
}

// The final-state push: the sync response (null when nothing was sent).
Json cand_handlers_sync_terminal(const CandidateHandlerServices& s, const std::string& data_id,
                                 const SendGateResult& verdict) {
  // Null means that nothing was pushed or that the push gave no reply, while a push that threw
  // gives an object with `ok` false. Callers put the value in the answer as `sync_response`, so
  // the two cases stay apart there.
  const std::string& state = verdict.boss_invitation_status;
  if (!cand_handlers_final_state(state)) return nullptr;
  try {
    if (!s.push_interview_response) return nullptr;
    // The evidence lines are joined into one text and cut at 480 before they go to the server, so
    // a long list cannot make the push grow without bound.
    auto r = s.push_interview_response(
        data_id, state, cand_handlers_head(core::join(verdict.evidence, " | "), 480));
    return r ? *r : Json(nullptr);
  } catch (const std::exception& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// A null sync counts as not synced, so a state that is not final is reported as false here as well
// as a failed push.
bool cand_handlers_synced(const Json& sync) { return sync.is_object() && json_bool(sync, "ok"); }

// Success means that the action reached a valid answer, not that anything was sent: skips, dry
// runs and held candidates use this shape too. Whether the candidate got something is read from
// `sent` in the details.
Json cand_handlers_ok(Json details) { return Json{{"success", true}, {"error", nullptr}, {"details", std::move(details)}}; }
Json cand_handlers_fail(const std::string& error, Json details = Json::object()) {
  return Json{{"success", false}, {"error", error}, {"details", std::move(details)}};
}

// Falls back to "send_gate" so that `skip_reason` is never empty in an answer.
std::string cand_handlers_skip_reason(const SendGateResult& verdict) {
  return verdict.reason.empty() ? "send_gate" : verdict.reason;
}

// Records an executed action without letting the record change its result: by now the site may
// already have been written to, so a failed insert is only logged.
void cand_handlers_event(const std::string& data_id, const Json& payload, bool success,
                         const std::optional<std::string>& error, const char* fail_log) {
  try {
    ch_repo::write_event({.event_type = "rpa_action_executed",
                          .data_id = data_id,
                          .payload = payload,
                          .success = success,
                          .error = error});
  } catch (const std::exception& e) {
    // The format text arrives as a parameter, so fmt cannot check it at compile time and needs the
    // runtime wrapper. Each text passed in must hold one placeholder, for the error.
    cand_handlers_log()->warn(fmt::runtime(fail_log), e.what());
  }
}

// Returns an empty string for a missing row, an empty path and a failed read alike. Callers treat
// it as "no resume stored", so after a failed read they may accept or download again.
std::string cand_handlers_resume_path(const std::string& data_id, const std::string& tenant) {
  try {
    auto row = ch_repo::get_interaction(data_id, tenant);
    if (row) return json_str(*row, "resume_pdf_path");
  } catch (const std::exception&) {
    // A failed read counts as no resume yet; the next round reads again.
  }
  return "";
}

std::string cand_handlers_name(const Json& payload, const std::string& candidate_name,
                               const std::string& data_id) {
  // The name in the payload wins over the one the caller passed, and the id is the last resort, so
  // the accept step gets some label even when no name is known.
  if (auto n = json_str(payload, "__candidate_name"); !n.empty()) return n;
  if (!candidate_name.empty()) return candidate_name;
  return data_id;
}

// Stores a downloaded resume: the server's path, else the local store (degraded).
std::pair<std::string, bool> cand_handlers_store_resume(const CandidateHandlerServices& s,
                                                        const std::string& data_id,
                                                        const std::string& path) {
  // Tries the server first. An unset callback, a thrown error, a reply without `ok` and a reply
  // with an empty path are treated alike: each leads to the local store.
  std::optional<Json> reply;
  try {
    if (s.push_resume_file) reply = s.push_resume_file(data_id, path);
  } catch (const std::exception&) {
    reply.reset();
  }
  if (reply && reply->is_object() && json_bool(*reply, "ok") && !json_str(*reply, "path").empty())
    return {json_str(*reply, "path"), false};
  // The second value is the degraded flag: true says that the file went to the local store because
  // no usable server path came back. This call is outside the try, so a failure to store locally
  // reaches the caller, which reports it.
  return {storage::object_storage::persist_resume_pdf(path, data_id), true};
}

// ---- handlers ---------------------------------------------------------------

Json cand_handle_scan_inbound(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                              const std::string& data_id, const Json& payload) {
  // The messages are read before the session id is checked, so a chat without candidate messages
  // succeeds even when the payload has no session id. With messages present, a missing id is a
  // failure.
  std::vector<std::string> msgs;
  try {
    msgs = agent.get_candidate_messages(10);
  } catch (const std::exception& e) {
    return cand_handlers_fail(std::string("fetch_conversation 失败: ") + e.what());
  }
  if (msgs.empty()) return cand_handlers_ok(Json{{"no_candidate_message", true}});
  const Json sid = payload.is_object() && payload.contains("__auto_invite_session_id")
                       ? payload["__auto_invite_session_id"]
                       : Json(nullptr);
  // The id is accepted as a JSON integer or as text that parses as one, so 42 and "42" give the
  // same session. A fraction, null or unparsable text leaves it unset, and the action then fails
  // before any push.
  std::optional<long long> session_id;
  if (sid.is_number_integer()) session_id = sid.get<long long>();
  else if (sid.is_string()) session_id = core::parse_int(sid.get<std::string>());
  if (!session_id) return cand_handlers_fail("payload.__auto_invite_session_id 必填");
  Json pushed = Json::array();
  try {
    for (const auto& m : msgs) {
      // The hash depends on the text alone, so a message seen again in a later scan is pushed with
      // the same hash as before.
      const std::string h = handler_msg_hash(m);
      std::optional<Json> reply;
      if (s.push_invite_inbound) reply = s.push_invite_inbound(data_id, m, h, Json(*session_id));
      pushed.push_back(Json{{"hash", h}, {"preview", cand_handlers_head(m, 60)}, {"server", reply ? *reply : Json(nullptr)}});
    }
  } catch (const std::exception& e) {
    // One failed push ends the action. Messages pushed earlier in the loop have already reached
    // the server, but this answer does not list them.
    return cand_handlers_fail(std::string("push_invite_inbound 失败: ") + e.what());
  }
  return cand_handlers_ok(Json{{"msgs_count", msgs.size()}, {"pushed", pushed}});
}

// Reads the page's state once and reshapes it, sends the conversation off, and then fetches a
// resume if the state shows one. A failed scan is the one thing that fails the action; trouble
// with messages or the resume is logged or noted inside the bundle.
Json cand_handle_scan_state_bundle(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                                   const std::string& data_id, const Json& payload,
                                   const std::string& candidate_name) {
  Json bundle;
  try {
    bundle = agent.scan_state_bundle();
  } catch (const std::exception& e) {
    return cand_handlers_fail(std::string("scan_state_bundle 失败: ") + e.what());
  }
  // Anything but an object is wrapped as text under `raw`, because the code below looks up and
  // sets members by name.
  if (!bundle.is_object()) bundle = Json{{"raw", bundle.dump()}};
  if (bundle.contains("interview_state") && bundle["interview_state"].is_object()) {
    // Copied, not referenced, because the next line overwrites the value it comes from. An object
    // such as {status: "accepted", evidence: X} becomes `interview_state` "accepted" plus
    // `interview_evidence` X; an existing `interview_evidence` is kept, and a state that is no
    // object is left as it is.
    Json st = bundle["interview_state"];
    bundle["interview_state"] = st.contains("status") ? st["status"] : Json(nullptr);
    if (st.contains("evidence") && !bundle.contains("interview_evidence"))
      bundle["interview_evidence"] = st["evidence"];
  }
  const std::string tenant = json_str(payload, "tenant_id");
  // The chat's messages go to the server's conversation store, not into the
  // bundle; the scan's own list when it has one, else the open chat's.
  Json messages = Json::array();
  if (bundle.contains("messages")) {
    messages = bundle["messages"];
    // Removed after the copy is taken, so the answer does not carry the conversation a second
    // time.
    bundle.erase("messages");
  } else {
    try {
      for (const auto& m : agent.fetch_conversation())
        messages.push_back(Json{{"role", m.role}, {"text", m.text}});
    } catch (const std::exception& e) {
      // If the read throws, the scan goes on with the messages gathered so far, which may be none.
      cand_handlers_log()->warn("[action_poller] push_conversation 异常(不阻塞 scan): {}", e.what());
    }
  }
  // An empty list is not pushed. The page's version of this callback hands the work to the
  // scheduler and reports its result in the log, so nothing in the bundle depends on it.
  if (messages.is_array() && !messages.empty() && s.push_conversation)
    s.push_conversation(data_id, messages, tenant);
  const bool pending = json_bool(bundle, "has_pending_encrypted");
  // With none of the three flags set there is no resume to fetch. A card that was already handled
  // but is no longer pending goes on to the plain download below.
  if (!(json_bool(bundle, "has_resume") || pending || json_bool(bundle, "encrypted_card_handled")))
    return cand_handlers_ok(bundle);
  try {
    // The stored path makes repeated scans cheap: once a resume is on record, later scans neither
    // accept nor download again, and the bundle has no `resume_download` entry.
    if (!cand_handlers_resume_path(data_id, tenant).empty()) {
      cand_handlers_log()->info("[action_poller] {} 已有简历，跳过下载", data_id);
      return cand_handlers_ok(bundle);
    }
    if (pending) {
      const auto outcome = safe_accept_encrypted_resume(agent, data_id,
                                                        cand_handlers_name(payload, candidate_name, data_id));
      // The path is read again after the accept, because a sent accept and a stored PDF are
      // separate facts. A path means complete, whatever the accept returned; no path after a sent
      // accept means in progress; no path and no accept means degraded.
      const std::string path = cand_handlers_resume_path(data_id, tenant);
      if (path.empty() && outcome.sent) {
        bundle["resume_download"] = Json{{"attempted", true}, {"mode", "encrypted"}, {"status", "in_progress"},
                                         {"degraded", false}, {"reason", "accept已发,PDF待就绪,下轮补下"}};
        return cand_handlers_ok(bundle);
      }
      // The case of a sent accept without a path has already returned, so an empty path here means
      // that the accept did not go out.
      const bool degraded = path.empty();
      bundle["resume_download"] = Json{
          {"attempted", true}, {"mode", "encrypted"}, {"resume_pdf_path", path.empty() ? Json(nullptr) : Json(path)},
          {"status", degraded ? "degraded" : "complete"}, {"degraded", degraded},
          {"degrade_reason", degraded ? Json(std::string("accept_encrypted 同意未成功 (accept_ok=") +
                                             (outcome.sent ? "True" : "False") + ")")
                                      : Json(nullptr)}};
      return cand_handlers_ok(bundle);
    }
    const auto dl = agent.try_download_resume(data_id);
    // A download counts only with the success flag, a path and a non-empty path together. The
    // reason text shows the flag and the path, so a reported success without a file can be told
    // from a plain failure.
    if (!dl.success || !dl.path || dl.path->empty()) {
      bundle["resume_download"] = Json{
          {"attempted", true}, {"mode", "plaintext"}, {"resume_pdf_path", nullptr}, {"status", "degraded"},
          {"degraded", true},
          {"degrade_reason", std::string("try_download_resume 未拿到 PDF (success=") + (dl.success ? "True" : "False") +
                                 " path=" + (dl.path ? *dl.path : "None") + ")"}};
      return cand_handlers_ok(bundle);
    }
    auto [stored, degraded] = cand_handlers_store_resume(s, data_id, *dl.path);
    // Written for the local path as well as the server path, so the check for an existing resume
    // finds it on the next scan.
    ch_repo::update_interaction(data_id, Json{{"resume_pdf_path", stored}}, tenant);
    // The event's success flag follows the degraded flag: a resume kept in the local store is
    // recorded as not successful, although the path is saved and the scan succeeds.
    cand_handlers_event(data_id, Json{{"action", "scan_inline_resume"}, {"pdf_path", stored}}, !degraded,
                        std::nullopt, "[action_poller] scan_inline_resume hook 异常（不阻塞）: {}");
    bundle["resume_download"] = Json{
        {"attempted", true}, {"mode", "plaintext"}, {"resume_pdf_path", stored},
        {"status", degraded ? "degraded" : "complete"}, {"degraded", degraded},
        {"degrade_reason", degraded ? Json("push_resume_file 直传失败, 留本地待补传循环重试") : Json(nullptr)}};
  } catch (const std::exception& e) {
    // The page state was read before this point and is still worth returning, so an error in the
    // resume part becomes a degraded entry and not a failed scan.
    bundle["resume_download"] = Json{{"attempted", true}, {"degraded", true},
                                     {"degrade_reason", std::string("exception: ") + e.what()}};
  }
  return cand_handlers_ok(bundle);
}

// Accepts an encrypted resume as an action of its own. Its success follows the accept and not the
// file: a sent accept whose PDF is not stored yet succeeds with a null `resume_pdf_path`.
Json cand_handle_accept_encrypted(browser::BrowserAgent& agent, const std::string& data_id,
                                  const Json& payload, const std::string& candidate_name) {
  GateOutcome outcome;
  try {
    outcome = safe_accept_encrypted_resume(agent, data_id, cand_handlers_name(payload, candidate_name, data_id));
  } catch (const browser::HeldForReviewError&) {
    // Rethrown ahead of the general handler, so that `run_candidate_handler` can answer with the
    // hold. As a plain failure text, the need for a person would be lost.
    throw;
  } catch (const browser::MisdirectedWriteError&) {
    throw;
  } catch (const std::exception& e) {
    return cand_handlers_fail(std::string("accept_encrypted_resume 失败: ") + e.what());
  }
  const std::string path = cand_handlers_resume_path(data_id, json_str(payload, "tenant_id"));
  Json details{{"accepted", outcome.sent}, {"resume_pdf_path", path.empty() ? Json(nullptr) : Json(path)}};
  // The accept's real outcome: a refused or failed accept is not reported as done.
  if (!outcome.sent) {
    // The first match wins: a dry run, then the wrong chat, then an accept that was already done.
    // Other refusals are answered as "not_accepted".
    const char* why = outcome.refusal == GateRefusal::dry_run       ? "dry_run"
                      : outcome.refusal == GateRefusal::wrong_chat  ? "wrong_chat"
                      : outcome.already_done()                      ? "already_done"
                                                                    : "not_accepted";
    details["refusal"] = why;
    return cand_handlers_fail(std::string("accept_encrypted_resume 失败: ") + why, details);
  }
  return cand_handlers_ok(details);
}

// Returns the stored resume path, or downloads, stores and records one. `reused` tells the two
// apart, so running the action again after a success does not download again.
Json cand_handle_fetch_resume(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                              const std::string& data_id, const Json& payload) {
  const std::string tenant = json_str(payload, "tenant_id");
  if (auto p = cand_handlers_resume_path(data_id, tenant); !p.empty())
    return cand_handlers_ok(Json{{"pdf_path", p}, {"reused", true}});
  browser::ResumeDownloadResult dl;
  try {
    dl = agent.try_download_resume(data_id);
  } catch (const std::exception& e) {
    return cand_handlers_fail(std::string("try_download_resume 失败: ") + e.what());
  }
  if (!dl.success || !dl.path || dl.path->empty())
    return cand_handlers_fail(std::string("fetch_resume_pdf: BOSS chat 没扒到 PDF (success=") +
                              (dl.success ? "True" : "False") + " path=" + (dl.path ? *dl.path : "None") + ")");
  std::string stored;
  try {
    // The degraded flag is dropped here, so a file in the local store is answered the same way as
    // one on the server.
    stored = cand_handlers_store_resume(s, data_id, *dl.path).first;
    ch_repo::update_interaction(data_id, Json{{"resume_pdf_path", stored}}, tenant);
    // This event shares the try with the store and the row update, so a failed event also fails
    // the action. The row may hold the path by then, in which case the next run answers it as
    // reused.
    ch_repo::write_event({.event_type = "rpa_action_executed", .data_id = data_id,
                          .payload = Json{{"action", "fetch_resume_pdf"}, {"pdf_path", stored}}});
  } catch (const std::exception& e) {
    return cand_handlers_fail(std::string("PDF 入库失败: ") + e.what());
  }
  return cand_handlers_ok(Json{{"pdf_path", stored}, {"reused", false}});
}

// A write clicked under a guard added after the page loaded says so: the
// check after the click carried the proof alone.
Json cand_handlers_guard_note(const browser::BrowserAgent& agent, Json details) {
  // Both notes describe the agent's latest write, so this must run after the write it reports on
  // and before the agent writes again. The handlers call it on their sent path alone, never for a
  // skip or a dry run.
  if (agent.click_guard_added_late()) {
    details["click_guard"] = "added_late";
    details["click_guard_note"] = browser::chat::kClickGuardLateNote;
  }
  // Confirmed here, and another chat shows the same text as ours: that
  // candidate is held, and the answer names it.
  if (Json other = agent.last_write_other_chat(); other.is_object()) {
    details["needs_human_review"] = true;
    details["other_row_id"] = other["other_row_id"];
    details["other_name"] = other["other_name"];
    details["hold"] = other["hold"];
  }
  return details;
}

// An invitation answered "chat_changed_at_send" may have reached the other
// chat: the flow held both candidates where it found it; an answer without
// that hold (another implementation of the flow) is held here the same way.
void cand_handlers_hold_if_misdirected(const std::string& type, const std::string& data_id,
                                       const std::string& row_id, Json& answer) {
  // Acts on this one reason and leaves other answers untouched. Callers run it before they record
  // the event, so the stored details include the hold.
  if (!answer.is_object() || json_str(answer, "reason") != "chat_changed_at_send") return;
  cand_handlers_log()->error("[action_poller] {} {} 可能发到了另一位候选人 {}: {}", type, data_id,
                             json_str(answer, "other_row_id"), json_str(answer, "error"));
  answer["needs_human_review"] = true;
  // An existing hold is kept, so the same misdirected write is not held twice.
  if (answer.contains("hold")) return;
  answer["hold"] = ch_repo::hold_misdirected_write({.action = type,
                                                    .data_id = data_id,
                                                    .row_id = row_id,
                                                    .name = "",
                                                    .other_id = json_str(answer, "other_row_id"),
                                                    .other_name = "",
                                                    .detail = json_str(answer, "error")})
                       .to_json();
}

// The candidate actions that write to the candidate.
bool cand_handlers_writes(const std::string& type) {
  // This set decides which types get the hold lookup in `run_candidate_handler`. A new action
  // whose purpose is to write to the candidate needs an entry here as well as in the handler
  // table, or it starts without that lookup.
  static const std::set<std::string> writes = {"send_rejection",  "send_greeting",
                                               "request_resume",  "accept_encrypted_resume",
                                               "confirm_prepared_invite_rpa", "send_invite_interview_rpa"};
  return writes.count(type) > 0;
}

// A dry run of a text send: logs the text it would send and answers it.
Json cand_handlers_dry_text(std::string_view action, const std::string& data_id, const std::string& text) {
  // Both callers come here after the gate has said proceed, so a dry run still exercises the gate
  // and a refused text is answered as a skip instead.
  cand_handlers_log()->info("[action_poller] DRY_RUN {} data_id={} text={}", action, data_id,
                            cand_handlers_head(text, 200));
  return cand_handlers_ok(Json{{"sent", false}, {"dry_run_text", cand_handlers_head(text, 200)}});
}

// A skipped write: the action ran as asked, but nothing reached the
// candidate (`sent` false, never a `sent_text`), so no count takes it for a send.
Json cand_handlers_skip_details(const SendGateResult& verdict) {
  return Json{{"sent", false},
              {"skip_decision", browser::invite::send_decision_word(verdict.decision)},
              {"needs_human_review", verdict.decision == SendDecision::human_review},
              {"skip_reason", cand_handlers_skip_reason(verdict)},
              {"boss_invitation_status", verdict.boss_invitation_status},
              {"degraded", verdict.degraded}};
}

// Sends a rejection text at most once per recorded action: it checks the action log, then the
// gate, then the dry-run switch, and sends last. The order matters, since each step can end the
// action before the candidate sees anything.
Json cand_handle_rejection(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                           const std::string& data_id, const Json& payload) {
  const std::string text = cand_handlers_trimmed(payload, "text");
  if (text.empty()) return cand_handlers_fail("payload.text 必填");
  // Finds the entry that `log_action` writes below after a send, so the action name must be the
  // same in both places.
  if (ch_repo::has_action(data_id, "send_rejection")) {
    cand_handlers_log()->info("[action_poller] {} 已发过拒绝消息, 跳过", data_id);
    return cand_handlers_ok(Json{{"sent", false}, {"skipped", "already_sent"}});
  }
  const SendGateResult verdict = cand_handlers_gate(s, "rejection", text, data_id, "");
  if (verdict.decision != SendDecision::proceed) {
    // These two decisions say that the site is already past this step, so the local status is
    // moved to rejected without a message. Other refusals, human_review among them, leave the
    // status alone.
    if (verdict.decision == SendDecision::skip_already_done ||
        verdict.decision == SendDecision::sync_db) {
      try {
        ch_repo::move_interaction_status(data_id, status::kRejected);
      } catch (const std::exception&) {
        // The site already shows the outcome; the status follows next sync.
      }
    }
    Json d = cand_handlers_skip_details(verdict);
    d["skipped_by_perception"] = true;
    d["perception"] = verdict.to_json();
    return cand_handlers_ok(d);
  }
  if (s.dry_run && s.dry_run()) return cand_handlers_dry_text("send_rejection", data_id, text);
  // Not wrapped in a try: if sending throws, none of the records below are written, and the error
  // goes up to `run_candidate_handler`.
  agent.send_message(text);
  // The message is already out, so an error here is logged and the answer still says sent. The
  // records share one try, so the first failure skips the ones after it.
  try {
    ch_repo::append_candidate_message({.data_id = data_id, .role = std::string(ch_repo::kRoleBot), .text = text,
                                       .msg_hash = handler_msg_hash(text)});
    ch_repo::log_action(data_id, "send_rejection", true, cand_handlers_head(text, 200));
    ch_repo::move_interaction_status(data_id, status::kRejected, Json{{"rejection_text", text}});
    ch_repo::write_event({.event_type = "rpa_action_executed", .data_id = data_id,
                          .payload = Json{{"action", "send_rejection"}, {"text_preview", cand_handlers_head(text, 200)}}});
  } catch (const std::exception& e) {
    cand_handlers_log()->warn("[action_poller] send_rejection 记录异常（不阻塞）: {}", e.what());
  }
  cand_handlers_log()->info("[action_poller] {} 发出拒绝消息: {}", data_id, cand_handlers_head(text, 50));
  return cand_handlers_ok(cand_handlers_guard_note(agent, Json{{"sent", true}, {"rejection_sent", true}}));
}

// Sends a greeting unless the interview time named in its text is too close or past, or the gate
// refuses. When the gate sees a final interview state, that state is pushed to the server on the
// way out.
Json cand_handle_greeting(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                          const std::string& data_id, const Json& payload) {
  const std::string text = cand_handlers_trimmed(payload, "text");
  if (text.empty()) return cand_handlers_fail("payload.text 必填");
  try {
    const auto now = core::now_cn();
    // The limit is strict: at 14:00 a text naming 14:20 is refused, while one naming 14:30 exactly
    // goes on to the gate. A text without a readable date and time has no anchor and is not held
    // back by this check.
    if (auto anchor = greeting_anchor(text, now); anchor && *anchor < now + std::chrono::minutes(30)) {
      // Floored to whole seconds for printing; the comparison above uses the full values.
      const auto a = std::chrono::floor<std::chrono::seconds>(*anchor);
      const auto n = std::chrono::floor<std::chrono::seconds>(now);
      cand_handlers_log()->info("[action_poller] 跳过过期 send_greeting: anchor={:%Y-%m-%d %H:%M:%S}, now={:%Y-%m-%d %H:%M:%S}, text={}",
                                a, n, cand_handlers_head(text, 80));
      // Answered as a failure, unlike a skip by the gate, with `skipped_expired` to tell it from a
      // failed send.
      return cand_handlers_fail(fmt::format("消息含的面试时间 {:%m-%d %H:%M} 已过期/太近，跳过发送（PA 堆积导致）", a),
                                Json{{"skipped_expired", true}});
    }
  } catch (const std::exception& e) {
    // An error in this check does not stop the greeting; the send gate below still has to allow
    // it.
    cand_handlers_log()->warn("[action_poller] anchor 过期检查异常（不致命）: {}", e.what());
  }
  const SendGateResult verdict = cand_handlers_gate(s, "greeting", text, data_id, "");
  cand_handlers_log()->info("[trace {}] >> send_greeting send_gate decision={} reason={}", data_id,
                            browser::invite::send_decision_word(verdict.decision), verdict.reason);
  if (verdict.decision != SendDecision::proceed) {
    // Pushes accepted, arrived, declined or cancelled to the server. For other states
    // `sync_response` is null and the synced flag false.
    const Json sync = cand_handlers_sync_terminal(s, data_id, verdict);
    Json d = cand_handlers_skip_details(verdict);
    d["skipped_preflight"] = true;
    d["synced_boss_interview_state"] = cand_handlers_synced(sync);
    d["sync_response"] = sync;
    d["perception"] = verdict.to_json();
    return cand_handlers_ok(d);
  }
  if (s.dry_run && s.dry_run()) return cand_handlers_dry_text("send_greeting", data_id, text);
  agent.send_message(text);
  try {
    ch_repo::append_candidate_message({.data_id = data_id, .role = std::string(ch_repo::kRoleBot), .text = text,
                                       .msg_hash = handler_msg_hash(text)});
    ch_repo::write_event({.event_type = "rpa_action_executed", .data_id = data_id,
                          .payload = Json{{"action", "send_greeting"}, {"text_preview", cand_handlers_head(text, 200)}}});
  } catch (const std::exception& e) {
    cand_handlers_log()->warn("[action_poller] send_greeting 后 hook 异常（不阻塞）: {}", e.what());
  }
  return cand_handlers_ok(
      cand_handlers_guard_note(agent, Json{{"sent", true}, {"sent_text", cand_handlers_head(text, 200)}}));
}

// Asks the candidate for a resume through the agent. There is no text to judge, so the gate gets
// none.
Json cand_handle_request_resume(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                                const std::string& data_id) {
  const SendGateResult verdict = cand_handlers_gate(s, "request_resume", std::nullopt, data_id, "");
  // Only a clear proceed lets the request out; doubt goes to a person.
  if (verdict.decision != SendDecision::proceed) {
    Json d = cand_handlers_skip_details(verdict);
    d["skipped_by_perception"] = true;
    d["perception"] = verdict.to_json();
    return cand_handlers_ok(d);
  }
  if (s.dry_run && s.dry_run()) {
    cand_handlers_log()->info("[action_poller] DRY_RUN request_resume data_id={}", data_id);
    return cand_handlers_ok(Json{{"sent", false}, {"dry_run", true}, {"requested", false}});
  }
  const bool ok = agent.request_resume();
  if (!ok) {
    // A false return carries no cause of its own, so the agent's note on its last write is added
    // to the error when there is one.
    const std::string note = agent.last_write_note();
    return cand_handlers_fail("request_resume 返回 False" + (note.empty() ? std::string() : "：" + note));
  }
  return cand_handlers_ok(cand_handlers_guard_note(agent, Json{{"sent", true}}));
}

// An invitation went out only when the flow saw it leave (it stamps
// `sent_at` then); a dry run, a prepared card or a dialog left open did not.
bool cand_handlers_went_out(const Json& answer) {
  // All three conditions are needed: an answer with `ok` and `sent_at` but marked `dry_run` still
  // counts as not sent, and so does an `ok` answer without `sent_at`.
  return json_bool(answer, "ok") && answer.contains("sent_at") && !json_bool(answer, "dry_run");
}

// Builds the details for an invitation that is not sent: it pushes a final state to the server,
// then adds the verdict and the sync result, so the caller sees what the site showed.
Json cand_handlers_reconcile(const CandidateHandlerServices& s, const std::string& data_id,
                             const SendGateResult& verdict) {
  const Json sync = cand_handlers_sync_terminal(s, data_id, verdict);
  Json d = cand_handlers_skip_details(verdict);
  d["synced_boss_interview_state"] = cand_handlers_synced(sync);
  d["sync_response"] = sync;
  d["perception"] = verdict.to_json();
  return d;
}

// Turns the exceptions of a time-limited call into an `ok` false answer, so its caller can record
// and return them like any other result. It sets no timer itself: `fn` enforces the limit, and a
// cancelled or overdue run surfaces here as an exception.
std::pair<Json, bool> cand_handlers_limited(const std::function<Json()>& fn, const std::string& timeout_text,
                                            const std::string& fail_prefix) {
  try {
    Json r = fn();
    return {r, true};
  } catch (const browser::HeldForReviewError&) {
    // A held candidate must reach `run_candidate_handler` as an exception, or it would be reported
    // as an ordinary failure.
    throw;
  } catch (const core::Cancelled&) {
    // The timer in `cand_handlers_with_limit` stops a run by cancelling its token, so a
    // cancellation is reported with the timeout text.
    return {Json{{"ok", false}, {"error", timeout_text}}, false};
  } catch (const core::DeadlineExceeded&) {
    return {Json{{"ok", false}, {"error", timeout_text}}, false};
  } catch (const std::exception& e) {
    return {Json{{"ok", false}, {"error", fail_prefix + cand_handlers_type_name(e) + ": " + e.what()}}, false};
  }
}

// The chat-list row the agent's last open reached ("" when it cannot say):
// an invitation goes out only while that row is still the selected one.
std::string cand_handlers_row(const browser::BrowserAgent& agent) { return agent.opened_row_id().value_or(""); }

// Opens the candidate again the way the action opened it (by name for an
// id from another source).
ReopenChat cand_handlers_reopen(browser::BrowserAgent& agent, const std::string& data_id, const std::string& name) {
  // The id and name are copied into the closure, but the agent is held by reference, so the
  // closure must not outlive it. The flow passes its own token, so reopening stops with the flow
  // and has 30 seconds at most.
  return [&agent, data_id, name](const core::CancelToken& cancel) {
    agent.open_candidate(data_id, name.empty() ? std::nullopt : std::optional<std::string>(name),
                         browser::AgentCall{.deadline = core::Deadline::after_seconds(30), .cancel = cancel});
  };
}

// Confirms an invitation card that is already prepared. The gate can refuse, and then the site's
// state is reconciled instead; otherwise the flow gets the expected chat row and a way to open the
// chat again.
Json cand_handle_confirm_prepared(const CandidateHandlerServices& s, const std::string& data_id,
                                  const std::string& row_id, const ReopenChat& reopen) {
  const SendGateResult verdict =
      cand_handlers_gate(s, "confirm_prepared", std::nullopt, data_id, "");
  if (verdict.decision != SendDecision::proceed) {
    Json d = cand_handlers_reconcile(s, data_id, verdict);
    d["skipped_by_perception"] = true;
    d["reconciled_from_boss"] = true;
    return cand_handlers_ok(d);
  }
  if (s.dry_run && s.dry_run()) {
    cand_handlers_log()->info("[action_poller] DRY_RUN confirm_prepared_invite data_id={}", data_id);
    return cand_handlers_ok(Json{{"sent", false}, {"dry_run", true}, {"confirmed", false}});
  }
  Json answer;
  try {
    // The limit of 0 means that the page's version starts no timer, unlike the 45 seconds used
    // when `cand_handle_invite` confirms a card.
    answer = s.confirm_prepared ? s.confirm_prepared(data_id, row_id, 0, reopen)
                                : Json{{"ok", false}, {"error", "confirm not available"}};
  } catch (const browser::HeldForReviewError&) {
    throw;
  } catch (const std::exception& e) {
    answer = Json{{"ok", false},
                  {"error", "confirm_prepared_invite 异常: " + cand_handlers_type_name(e) + ": " + e.what()}};
  }
  const bool ok = json_bool(answer, "ok");
  const Json err = answer.contains("error") ? answer["error"] : Json(nullptr);
  // `ok` and `sent` can differ: a flow may finish properly and still leave no `sent_at`, and then
  // the answer succeeds without counting as a send.
  if (answer.is_object()) answer["sent"] = cand_handlers_went_out(answer);
  cand_handlers_hold_if_misdirected("confirm_prepared_invite_rpa", data_id, row_id, answer);
  cand_handlers_event(data_id, Json{{"action", "confirm_prepared_invite_rpa"}, {"details", answer}}, ok,
                      err.is_string() ? std::optional<std::string>(err.get<std::string>()) : std::nullopt,
                      "[action_poller] confirm_prepared_invite hook 异常（不阻塞）: {}");
  return Json{{"success", ok}, {"error", err}, {"details", answer}};
}

// Ends in one of four ways: it confirms a card the site already shows as prepared, reconciles
// without sending, logs the request in a global dry run, or runs the full invitation flow. Date
// and start time are required before the gate is asked.
Json cand_handle_invite(const CandidateHandlerServices& s, const std::string& data_id, const Json& payload,
                       const std::string& row_id, const ReopenChat& reopen) {
  const std::string date = cand_handlers_trimmed(payload, "date");
  const std::string start = cand_handlers_trimmed(payload, "start_time");
  if (date.empty() || start.empty()) return cand_handlers_fail("payload.date / start_time 必填");
  const SendGateResult verdict = cand_handlers_gate(s, "invite_card", std::nullopt, data_id, "");
  const SendDecision d = verdict.decision;
  const std::string& state = verdict.boss_invitation_status;
  const bool prepare_only = json_bool(payload, "prepare_only");
  const bool global_dry = s.dry_run && s.dry_run();
  // The two switches differ later on. The global one returns before the dialog is opened; the
  // payload's own flag still runs the flow, with `dry_run` set in the request.
  const bool dry = global_dry || json_bool(payload, "dry_run");
  cand_handlers_log()->info("[trace {}] >> invite send_gate decision={} reason={}", data_id,
                            browser::invite::send_decision_word(d), verdict.reason);
  const std::string job_title = json_str(payload, "job_title");

  // A card is already waiting, so it is confirmed rather than a second one created. A caller who
  // wants it left prepared, or a dry run, does not enter this branch.
  if (d == SendDecision::proceed && state == "prepared" && !prepare_only && !dry) {
    auto [answer, ran] = cand_handlers_limited(
        [&] { return s.confirm_prepared(data_id, row_id, 45, reopen); },
        "confirm_prepared_invite 整体超时 45s（direct 邀约遇到待发送卡）", "confirm_prepared_invite 异常: ");
    (void)ran;
    const bool ok = json_bool(answer, "ok");
    const Json err = answer.contains("error") ? answer["error"] : Json(nullptr);
    // Runs before the answer is copied into `details`, so the hold and the review flag appear both
    // in the event and in the returned details.
    cand_handlers_hold_if_misdirected("send_invite_interview_rpa", data_id, row_id, answer);
    Json details = answer;
    if (details.is_object()) details["sent"] = cand_handlers_went_out(answer);
    details["confirmed_prepared_card"] = true;
    details["preflight_perception"] = verdict.to_json();
    details["date"] = date;
    details["start_time"] = start;
    cand_handlers_event(data_id,
                        Json{{"action", "send_invite_interview_rpa.confirm_prepared"}, {"date", date},
                             {"start_time", start}, {"job_title", job_title}, {"details", details}},
                        ok, err.is_string() ? std::optional<std::string>(err.get<std::string>()) : std::nullopt,
                        "[action_poller] send_invite_interview hook 异常（不阻塞）: {}");
    return Json{{"success", ok}, {"error", err}, {"details", details}};
  }
  // Anything but a clear proceed is reconciled, never sent again; so is a
  // prepared card that the caller only wanted prepared.
  if (d != SendDecision::proceed || (state == "prepared" && prepare_only)) {
    // A final state settles the matter even when the gate asked for a person. human_review with
    // "accepted" gives status "accepted" and no review; human_review with an empty state gives
    // "needs_review"; another refusal with an empty state gives "prepared".
    const bool review = d == SendDecision::human_review && !cand_handlers_final_state(state);
    Json det = cand_handlers_reconcile(s, data_id, verdict);
    det["reconciled_from_boss"] = true;
    det["invitation_status"] = review ? "needs_review" : (state.empty() ? "prepared" : state);
    det["skip_action"] = true;
    // Replaces the value set from the decision alone in the skip details, so a final state clears
    // the request for a person.
    det["needs_human_review"] = review;
    det["date"] = date;
    det["start_time"] = start;
    return cand_handlers_ok(det);
  }
  std::string location = cand_handlers_trimmed(payload, "location");
  const bool online = json_bool(payload, "online");
  // An online interview needs no address. For one on site, the work address of the job with this
  // title fills the gap; if there is no such job, no address or the query fails, the location
  // stays empty and the action goes on.
  if (location.empty() && !online) {
    try {
      if (auto job = ch_repo::find_job_by_title(core::trim(job_title))) {
        if (auto addr = json_str(*job, "work_address"); !addr.empty()) {
          location = addr;
          cand_handlers_log()->info("[action_poller] 邀面地址兜底: location 空 → 用岗位「{}」work_address={}",
                                    job_title, addr);
        }
      }
    } catch (const std::exception& e) {
      cand_handlers_log()->warn("[action_poller] 邀面地址兜底查询异常(不阻塞): {}", e.what());
    }
  }
  // The page's invitation callback reads these keys back by name into its request struct, so a key
  // renamed on one side alone would silently arrive empty or false. `expected_row_id` ties the
  // invitation to the row the agent opened.
  const Json request{{"data_id", data_id},
                     {"job_title", job_title},
                     {"date", date},
                     {"start_time", start},
                     {"end_time", json_str(payload, "end_time")},
                     {"location", location},
                     {"note", json_str(payload, "note")},
                     {"online", online},
                     {"dry_run", dry},
                     {"keep_open_for_manual", json_bool(payload, "keep_open_for_manual")},
                     {"prepare_only", prepare_only},
                     {"expected_row_id", row_id}};
  // Global dry run: the dialog is not even opened (a cancelled dialog can
  // leave a pending card); the request is only logged.
  if (global_dry) {
    cand_handlers_log()->info("[action_poller] DRY_RUN send_invite_interview data_id={} request={}", data_id,
                              dump_python(request));
    return cand_handlers_ok(Json{{"dry_run", true}, {"sent", false}, {"request", request}});
  }
  // 90 seconds cover the whole dialog. A timeout or an ordinary error comes back as an `ok` false
  // answer, so the event below is still written.
  auto [answer, ran] = cand_handlers_limited([&] { return s.invite_interview(request, 90, reopen); },
                                             "invite_interview 整体超时 90s（dialog/picker 操作累计挂）",
                                             "invite_interview 异常: ");
  (void)ran;
  const bool ok = json_bool(answer, "ok");
  const Json err = answer.contains("error") ? answer["error"] : Json(nullptr);
  if (answer.is_object()) answer["sent"] = cand_handlers_went_out(answer);
  cand_handlers_hold_if_misdirected("send_invite_interview_rpa", data_id, row_id, answer);
  const std::string source = json_str(payload, "interview_format_source");
  // `degraded` is true for a format source of "degraded_no_job" and no other, and an empty source
  // is stored as null.
  cand_handlers_event(data_id,
                      Json{{"action", "send_invite_interview_rpa"}, {"date", date}, {"start_time", start},
                           {"job_title", job_title}, {"interview_format_source", source.empty() ? Json(nullptr) : Json(source)},
                           {"online", online}, {"degraded", source == "degraded_no_job"}, {"details", answer}},
                      ok, err.is_string() ? std::optional<std::string>(err.get<std::string>()) : std::nullopt,
                      "[action_poller] send_invite_interview hook 异常（不阻塞）: {}");
  return Json{{"success", ok}, {"error", err}, {"details", answer}};
}

// Runs `fn` with a token that is cancelled after `limit_s` seconds (0: no limit).
template <class Fn>
auto cand_handlers_with_limit(double limit_s, const Fn& fn) {
  core::CancelToken token;
  // No timer thread is started in this case, so nothing cancels the token.
  if (limit_s <= 0) return fn(token);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread timer([&] {
    std::unique_lock lk(mu);
    // The predicate makes the wait ignore spurious wake-ups and end at once when the work is done.
    // It gives false only if the time ran out first, and then the token is cancelled: a limit of
    // 0.5 waits 500 ms. Cancelling is a request, so `fn` runs on until it checks the token.
    if (!cv.wait_for(lk, std::chrono::milliseconds(static_cast<long long>(limit_s * 1000)), [&] { return done; }))
      token.cancel();
  });
  struct Join {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& done;
    std::thread& t;
    // Ends the timer on both a normal return and an exception. Destroying a thread that was not
    // joined would terminate the program, and the timer uses this frame's locals, so it has to
    // finish before they go. `join` is declared last and therefore destroyed first.
    ~Join() {
      {
        std::lock_guard g(mu);
        // Set under the lock, so the timer cannot test the flag and then miss the notification
        // before it starts to wait.
        done = true;
      }
      cv.notify_all();
      t.join();
    }
  } join{mu, cv, done, timer};
  return fn(token);
}

}  // namespace

// Keeps the first 16 hex digits, 64 bits, of the SHA-256. Equal texts give equal hashes, so two
// identical messages cannot be told apart by it; sent and received messages use the same form.
std::string handler_msg_hash(const std::string& text) { return core::sha256_hex(text).substr(0, 16); }

// Finds the first month and day in the text and the first clock time after it. Since "7月15日 14:30"
// names no year, the year is worked out from `now_cn`, which must be on the same wall clock as the
// text for the result to be comparable.
std::optional<core::Timestamp> greeting_anchor(const std::string& text, core::Timestamp now_cn) {
  // (\d{1,2})月(\d{1,2})日.*?(\d{1,2}):(\d{2})
  const std::string yue = "月", ri = "日";
  // Reads up to two digits directly before a position: for "12月" it gives 12, and for "下月" it
  // reports no digits through npos. The cast to unsigned char is needed because the bytes of
  // Chinese characters can be negative as plain char, which isdigit does not allow.
  auto digits_before = [&](size_t end) -> std::pair<size_t, int> {
    size_t b = end;
    while (b > 0 && end - b < 2 && std::isdigit(static_cast<unsigned char>(text[b - 1]))) --b;
    if (b == end) return {std::string::npos, 0};
    return {b, std::stoi(text.substr(b, end - b))};
  };
  // A month sign without digits before it, or without a day after it, is passed over and the
  // search goes on, so "本月" or "3个月" does not hide a real date further on.
  for (size_t m = text.find(yue); m != std::string::npos; m = text.find(yue, m + 1)) {
    auto [mb, month] = digits_before(m);
    if (mb == std::string::npos) continue;
    // Offsets count bytes, and the month and day signs take several bytes each in UTF-8, so the
    // code steps by `size()` and not by 1.
    size_t p = m + yue.size(), q = p;
    while (q < text.size() && q - p < 2 && std::isdigit(static_cast<unsigned char>(text[q]))) ++q;
    if (q == p || text.compare(q, ri.size(), ri) != 0) continue;
    const int day = std::stoi(text.substr(p, q - p));
    for (size_t c = text.find(':', q + ri.size()); c != std::string::npos; c = text.find(':', c + 1)) {
      auto [hb, hour] = digits_before(c);
      if (hb == std::string::npos || hb < q + ri.size()) continue;
      // Two digits must follow the colon, so "14:5" is passed over and the next colon is tried.
      if (c + 2 >= text.size() + 0 || !std::isdigit(static_cast<unsigned char>(text[c + 1])) ||
          !std::isdigit(static_cast<unsigned char>(text[c + 2])))
        continue;
      const int minute = std::stoi(text.substr(c + 1, 2));
      // The first well-formed time decides: with 25:00 there is no anchor, and later times in the
      // text are not tried.
      if (hour > 23 || minute > 59) return std::nullopt;
      const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_cn));
      auto make = [&](std::chrono::year y) -> std::optional<core::Timestamp> {
        std::chrono::year_month_day ymd(y, std::chrono::month(month), std::chrono::day(day));
        // Rejects days that the calendar lacks, such as 2月30日, or 2月29日 outside a leap year.
        if (!ymd.ok()) return std::nullopt;
        return core::Timestamp(std::chrono::sys_days(ymd)) + std::chrono::hours(hour) + std::chrono::minutes(minute);
      };
      auto anchor = make(today.year());
      if (!anchor) return std::nullopt;
      // Handles texts written across the new year. On 30 December, "1月5日 10:00" in the same year
      // lies almost a year back, more than 180 days, so the next year is taken; a date from last
      // week stays in the past and counts as expired.
      if (*anchor < now_cn - std::chrono::days(180)) anchor = make(today.year() + std::chrono::years(1));
      return anchor;
    }
    // The first complete date ends the search even when no time follows it, so a later date in the
    // text is not used.
    return std::nullopt;
  }
  return std::nullopt;
}

// Builds the callbacks that act on a live page. The page object is copied into them, so the
// pointer need not stay valid after this returns. The given token goes to the send gate, while the
// two invitation calls use the token of their own time limit.
CandidateHandlerServices page_handler_services(const browser::cdp::Page* page, const core::CancelToken& cancel) {
  CandidateHandlerServices s;
  std::optional<browser::cdp::Page> pg;
  if (page) pg = *page;
  s.send_gate = [pg, cancel](const std::string& intent, const std::optional<std::string>& text,
                             const std::string& data_id, const Json& scope_job) -> SendGateResult {
    // `cand_handlers_gate` turns this into a human_review verdict, so without a page nothing is
    // written.
    if (!pg) throw std::runtime_error("no page");
    browser::invite::SendGateRequest req{.intent = intent, .text = text, .data_id = data_id};
    // The job is passed on when there is one; without it the request has no job scope at all,
    // rather than one with an empty title. Keywords that are not strings are left out.
    if (scope_job.is_object()) {
      browser::chat::ScopeJob sj{.title = json_str(scope_job, "title"), .keywords = {}};
      const Json kw = scope_job.value("keywords", Json());
      if (kw.is_array())
        for (const auto& k : kw)
          if (k.is_string()) sj.keywords.push_back(k.get<std::string>());
      req.scope_job = sj;
    }
    browser::chat::ChatPage chat(*pg);
    return browser::invite::perceive_send_gate(chat, req, cancel);
  };
  s.invite_interview = [pg](const Json& r, double limit_s, const ReopenChat& reopen) -> Json {
    if (!pg) return Json{{"ok", false}, {"error", "no page"}};
    browser::invite::InviteRequest req{.data_id = json_str(r, "data_id"),
                                       .job_title = json_str(r, "job_title"),
                                       .date_str = json_str(r, "date"),
                                       .start_time = json_str(r, "start_time"),
                                       .end_time = json_str(r, "end_time"),
                                       .location = json_str(r, "location"),
                                       .note = json_str(r, "note"),
                                       .online = json_bool(r, "online"),
                                       .dry_run = json_bool(r, "dry_run"),
                                       .screenshot_dir = {},
                                       .keep_open_for_manual = json_bool(r, "keep_open_for_manual"),
                                       .prepare_only = json_bool(r, "prepare_only"),
                                       .expected_row_id = json_str(r, "expected_row_id")};
    // The lambda refers to the request and the callback by reference, which holds because `fn`
    // runs on this thread and ends before the frame does.
    return cand_handlers_with_limit(limit_s, [&](const core::CancelToken& t) {
      return browser::invite::invite_interview(*pg, req, {.pacer = nullptr, .cancel = t, .reopen = reopen}).to_json();
    });
  };
  s.confirm_prepared = [pg](const std::string& data_id, const std::string& row_id, double limit_s,
                            const ReopenChat& reopen) -> Json {
    if (!pg) return Json{{"ok", false}, {"error", "no page"}};
    return cand_handlers_with_limit(limit_s, [&](const core::CancelToken& t) {
      return browser::invite::confirm_prepared_invite(*pg, data_id, {.pacer = nullptr, .cancel = t, .reopen = reopen},
                                                      row_id)
          .to_json();
    });
  };
  s.push_interview_response = [](const std::string& d, const std::string& r, const std::string& t) {
    return client_sync::push_interview_response(d, r, t);
  };
  s.push_invite_inbound = [](const std::string& d, const std::string& t, const std::string& h, const Json& sid) {
    // The client call takes a 64-bit integer, so a session id of another type is answered with no
    // reply and not converted.
    if (!sid.is_number_integer()) return std::optional<Json>();
    return client_sync::push_invite_inbound(d, t, h, sid.get<int64_t>());
  };
  s.push_conversation = [](const std::string& d, const Json& msgs, const std::string& tenant) {
    // The id, messages and tenant are copied into the job, since the references passed in belong
    // to the caller. The job catches its own errors, as there is no caller left to answer.
    scheduler::run_async([d, msgs, tenant](const core::CancelToken&) {
      try {
        auto reply = client_sync::push_conversation(
            d, msgs, tenant.empty() ? std::nullopt : std::optional<std::string>(tenant));
        cand_handlers_log()->info(
            "[action_poller] A2 conversation push: data_id={} sent={} written={}", d, msgs.size(),
            reply && reply->contains("written") ? (*reply)["written"].dump() : std::string("None"));
      } catch (const std::exception& e) {
        cand_handlers_log()->warn("[action_poller] push_conversation 异常(不阻塞 scan): {}", e.what());
      }
    });
  };
  s.push_resume_file = [](const std::string& d, const std::string& p) -> std::optional<Json> {
    // Looked up at each call and not when the services are built. The plain path it returns is
    // wrapped with `ok` and `path`, the shape that `cand_handlers_store_resume` tests for.
    const auto& push = default_gate_services().push_resume_file;
    if (!push) return std::nullopt;
    auto stored = push(d, p);
    if (!stored) return std::nullopt;
    return Json{{"ok", true}, {"path", *stored}};
  };
  // Asks the configuration at each call, so these services do not fix the switch when they are
  // built.
  s.dry_run = [] { return config::is_dry_run(); };
  return s;
}

namespace {

using CandHandlerFn = Json (*)(const CandidateHandlerServices& s, browser::BrowserAgent& agent,
                               const std::string& data_id, const Json& p,
                               const std::string& candidate_name);

// Every candidate action type this client handles, and its handler.
const std::vector<std::pair<std::string, CandHandlerFn>>& cand_handler_table() {
  using S = const CandidateHandlerServices&;
  using A = browser::BrowserAgent&;
  using T = const std::string&;
  using P = const Json&;
  // Lambdas without captures convert to the plain function pointer type, and each passes on just
  // what its handler needs. The order here is the order of `candidate_action_types`. The
  // open_candidate entry touches nothing and answers found, which relies on the caller having
  // opened the chat first.
  static const std::vector<std::pair<std::string, CandHandlerFn>> table = {
      {"scan_inbound", [](S s, A a, T d, P p, T) { return cand_handle_scan_inbound(s, a, d, p); }},
      {"scan_state_bundle",
       [](S s, A a, T d, P p, T n) { return cand_handle_scan_state_bundle(s, a, d, p, n); }},
      {"accept_encrypted_resume",
       [](S, A a, T d, P p, T n) { return cand_handle_accept_encrypted(a, d, p, n); }},
      {"open_candidate",
       [](S, A, T, P, T) { return cand_handlers_ok(Json{{"found", true}, {"list_preview", ""}}); }},
      {"fetch_resume_pdf",
       [](S s, A a, T d, P p, T) { return cand_handle_fetch_resume(s, a, d, p); }},
      {"send_rejection", [](S s, A a, T d, P p, T) { return cand_handle_rejection(s, a, d, p); }},
      {"send_greeting", [](S s, A a, T d, P p, T) { return cand_handle_greeting(s, a, d, p); }},
      {"request_resume", [](S s, A a, T d, P, T) { return cand_handle_request_resume(s, a, d); }},
      {"confirm_prepared_invite_rpa",
       [](S s, A a, T d, P, T n) {
         // The row is read before the handler starts, so the flow compares against the chat that
         // was opened for this action and not one selected later.
         return cand_handle_confirm_prepared(s, d, cand_handlers_row(a), cand_handlers_reopen(a, d, n));
       }},
      {"send_invite_interview_rpa",
       [](S s, A a, T d, P p, T n) {
         return cand_handle_invite(s, d, p, cand_handlers_row(a), cand_handlers_reopen(a, d, n));
       }},
  };
  return table;
}

}  // namespace

// Built from the table that dispatches the actions, so the announced types and the handled ones
// cannot drift apart.
std::vector<std::string> candidate_action_types() {
  std::vector<std::string> out;
  for (const auto& [type, _] : cand_handler_table()) out.push_back(type);
  return out;
}

// The entry point for one action. Apart from the two hold-related exceptions, what a handler
// throws is passed on, so the caller must be ready for a failed send_message to arrive as an
// exception.
Json run_candidate_handler(const CandidateHandlerServices& s, browser::BrowserAgent& agent, const std::string& type,
                           const std::string& data_id, const Json& payload, const std::string& candidate_name) {
  // A payload that is not an object becomes an empty one, so handlers report their required fields
  // as missing instead of failing on the type.
  const Json p = payload.is_object() ? payload : Json::object();
  for (const auto& [name, handle] : cand_handler_table()) {
    if (name != type) continue;
    // A held candidate is answered before the page is read; the guard of
    // each click reads the hold again right before it is armed.
    if (cand_handlers_writes(type)) {
      std::optional<ch_repo::WriteHold> held;
      try {
        // Looked up under both the candidate id and the opened chat row, because a hold for a
        // misdirected write may know the other candidate by row id alone.
        held = ch_repo::find_write_hold({data_id, agent.opened_row_id().value_or("")});
      } catch (const std::exception& e) {
        // Without an answer about the hold nothing may be written, so a failed lookup ends the
        // action as a failure with `sent` false.
        return cand_handlers_fail(std::string("读取候选人是否待人工核对失败，未发送: ") + e.what(),
                                  Json{{"sent", false}});
      }
      if (held) {
        cand_handlers_log()->warn("[action_poller] {} {} 待人工核对，未发送", type, data_id);
        // A held candidate is a success with held details, not an error: the action was answered,
        // and nothing was sent.
        return cand_handlers_ok(ch_repo::held_write_details(*held));
      }
    }
    try {
      return handle(s, agent, data_id, p, candidate_name);
    } catch (const browser::HeldForReviewError& e) {
      // Held for a person: nothing was clicked, the hold stays.
      cand_handlers_log()->warn("[action_poller] {} {} 待人工核对，未发送: {}", type, data_id, e.what());
      return cand_handlers_ok(ch_repo::held_write_details({e.held_data_id, e.held_by}));
    } catch (const browser::MisdirectedWriteError& e) {
      // Nothing is recorded as sent for either candidate; both wait for a
      // person, who looks at both chats first. The driver held both where
      // it found the misdirect; an error raised without that hold is held
      // here the same way.
      cand_handlers_log()->error("[action_poller] {} {} 可能发到了另一位候选人 {}: {}", type, data_id, e.other_id,
                                 e.what());
      // A hold already made where the misdirect was found is reused, so the same write is not
      // recorded twice.
      Json hold = e.hold;
      if (hold.is_null())
        hold = ch_repo::hold_misdirected_write({.action = type,
                                                .data_id = data_id,
                                                .row_id = agent.opened_row_id().value_or(""),
                                                .name = e.intended_name.empty() ? candidate_name : e.intended_name,
                                                .other_id = e.other_id,
                                                .other_name = e.other_name,
                                                .detail = e.what()})
                   .to_json();
      // Answered as a failure that names both candidates, so a person can find the two chats from
      // this answer alone.
      return cand_handlers_fail(e.what(), Json{{"sent", false},
                                               {"needs_human_review", true},
                                               {"intended_data_id", data_id},
                                               {"intended_name", e.intended_name.empty() ? candidate_name : e.intended_name},
                                               {"other_row_id", e.other_id},
                                               {"other_name", e.other_name},
                                               {"hold", hold}});
    }
  }
  // Reached when no table entry matches. This answer has no `details` member, unlike the handlers'
  // answers.
  return Json{{"success", false}, {"error", "不支持的 action_type: " + type}};
}

}  // namespace korvana::site_pipeline
