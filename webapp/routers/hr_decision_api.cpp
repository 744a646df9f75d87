// The HR API's decisions: HR's final decision on a candidate, the release
// of a blocked candidate, the examiner's decision after the on-site exam,
// and the link between exam attempts and interview records.
//
// In dry-run mode the repository writes nothing; these routes then answer
// 409 "dry-run 模式：未保存" instead of reporting a decision as saved.
#include <algorithm>

#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/domains/hr/services/exam_interview_link.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/http/http.hpp"
#include "webapp/hr_request_guards.hpp"
#include "webapp/routers/hr_api.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace hr = domains::hr;
namespace hiv = hr_interview;

auto hr_decision_log() { return core::logger("webapp.routers.hr_decision_api"); }

// One limit serves the reasons of both candidate routes and the examiner's note.
constexpr size_t kDecisionReasonMax = 2000;

// The deciding routes call this after their input and access checks and before the first write, so
// a bad request still gets its own error in dry-run mode.
void hr_decision_refuse_dry_run() {
  if (hr::repo::dry_run()) throw http::HttpException(409, "dry-run 模式：未保存");
}

bool hr_decision_blocked_status(const std::string& status) { return hr::is_blocked(status); }

// Throws instead of returning an empty value, so callers can read columns from the result at once.
Json hr_decision_interaction(const std::string& data_id, const std::string& tenant) {
  auto row = hr::repo::get_interaction(data_id, tenant);
  if (!row) throw http::HttpException(404, "候选人 " + data_id + " 没有 interaction 记录");
  return *row;
}

// Null and empty text count as unset. Anything else counts as set, including 0, false and an empty
// list.
bool hr_decision_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  return true;
}

// HR's decision is stored on the interaction. The pipeline status changes only when a blocked
// candidate is rejected or dropped; hire and pending leave both status and waiting fields alone.
Response hr_final_decision_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::text("decision").max_len(16),
            Field::text("reason").optional().allow_null().max_len(kDecisionReasonMax)});
  const int64_t user = hiv::viewer_user_id(req);
  const std::string decision = body["decision"];
  if (decision != "hire" && decision != "reject" && decision != "pending" && decision != "dropped")
    throw http::HttpException(400, "decision 非法: " + decision + "（hire|reject|pending|dropped）");
  const std::string data_id = req.path_param("data_id");
  // Access to the candidate is checked before the interaction is read, so a refused viewer does
  // not learn whether one exists.
  hiv::require_candidate(req, data_id);
  const std::string tenant = context::current_tenant();
  const Json inter = hr_decision_interaction(data_id, tenant);
  hr_decision_refuse_dry_run();
  Json fields = {{"hr_final_decision", decision},
                 {"hr_override_reason", body["reason"]},
                 {"hr_reviewed_at", hr::repo::now_stored()},
                 {"hr_reviewer", std::to_string(user)}};
  // Both decisions end the process, so a block or an escalation waiting for HR is closed with
  // them.
  if (decision == "reject" || decision == "dropped") {
    if (hr_decision_blocked_status(hr::repo::as_text(inter["status"]))) {
      fields["status"] = hr::status::kRejected;
      fields["waiting_until"] = nullptr;
      fields["wait_action"] = nullptr;
    } else if (hr::repo::as_text(inter["wait_action"]) == "escalate") {
      // The candidate is not blocked, only escalated: the wait is lifted and the status stays. A
      // wait with another action is left in place.
      fields["waiting_until"] = nullptr;
      fields["wait_action"] = nullptr;
    }
  }
  // The decision and the status change go out in a single update, so neither is sent without the
  // other.
  hr::repo::update_interaction(data_id, fields, tenant);
  return Response::json({{"ok", true}, {"data_id", data_id}, {"decision", decision}});
}

// Rebuilds a status from the traces that earlier steps left in the row, testing the latest step
// first. A row with greeted_at and a resume path but no score or screening gives kResumeReceived;
// moving the greeted test up would lose that progress.
std::string_view hr_decision_restore_status(const Json& i) {
  namespace status = hr::status;
  if (hr_decision_set(i["screening_sent_at"])) return status::kScreeningSent;
  // Scores are compared with null, so a score of 0 still counts as evaluated.
  if (!i["ai_score_raw"].is_null() || !i["ai_score"].is_null()) return status::kEvaluated;
  if (hr_decision_set(i["resume_pdf_path"])) return status::kResumeReceived;
  // A received time without a stored file goes back only to the requested stage, since there is no
  // resume to work on.
  if (hr_decision_set(i["resume_received_at"]) || hr_decision_set(i["resume_requested_at"]))
    return status::kResumeRequested;
  if (hr_decision_set(i["greeted_at"])) return status::kGreeted;
  return status::kNew;
}

// Releases a candidate who is blocked, or who is merely escalated. The first gets an earlier
// status back; the second keeps the status and only loses the wait.
Response hr_resolve_block_route(Request& req) {
  Json body = Json::object();
  // The body is optional: an empty or blank one skips validation, and the reason is then recorded
  // as empty text.
  if (!core::trim(req.body()).empty())
    body = http::validated_body(req, {Field::text("reason").optional().allow_null().max_len(kDecisionReasonMax)});
  const int64_t user = hiv::viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  hiv::require_candidate(req, data_id);
  const std::string tenant = context::current_tenant();
  const Json inter = hr_decision_interaction(data_id, tenant);
  const std::string status = hr::repo::as_text(inter["status"]);
  const bool blocked = hr_decision_blocked_status(status);
  if (!blocked && hr::repo::as_text(inter["wait_action"]) != "escalate")
    throw http::HttpException(400, "当前状态 " + status + " 不是阻塞态，无需解除");
  hr_decision_refuse_dry_run();
  Json fields = {{"rejection_text", nullptr}, {"waiting_until", nullptr}, {"wait_action", nullptr}};
  // In the escalated case this value stays, so the event and the answer show the same status
  // before and after.
  std::string restored = status;
  if (blocked) {
    // HR's release moves the status back on purpose, past the rank rule.
    restored = status == hr::status::kAwaitingHr && hr_decision_set(inter["greeted_at"])
                   ? hr::status::kReplied
                   : hr_decision_restore_status(inter);
    fields["status"] = restored;
    // The clarification count starts again at zero after a block; an escalation without a block
    // keeps its count.
    fields["clarification_count"] = 0;
  }
  hr::repo::update_interaction(data_id, fields, tenant);
  // The release is already saved at this point, so a failed event is only logged; throwing would
  // report an error for a change that took place.
  try {
    hr::repo::NewEvent ev;
    ev.event_type = "block_resolved";
    ev.data_id = data_id;
    ev.target = "interaction";
    ev.from_stage = status;
    ev.to_stage = restored;
    ev.payload = {{"reason", body.value("reason", Json()).is_string() ? body["reason"] : Json("")},
                  {"operator", std::to_string(user)}};
    hr::repo::write_event(ev, tenant);
  } catch (const std::exception& e) {
    hr_decision_log()->warn("[resolve_block] {} 事件写入失败（不阻塞）: {}", data_id, e.what());
  }
  return Response::json({{"ok", true}, {"data_id", data_id}, {"restored_to", restored}});
}

// Pass and fail set the interview's status, and skip changes none. A note is added whatever the
// decision, and a fail is also carried over to the candidate's final decision.
Response hr_decide_interview_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::text("decision").max_len(16),
            Field::text("note").optional().allow_null().max_len(kDecisionReasonMax)});
  const int64_t user = hiv::viewer_user_id(req);
  const std::string decision = body["decision"];
  if (decision != "pass" && decision != "fail" && decision != "skip")
    throw http::HttpException(400, "decision 非法: " + decision + "（pass|fail|skip）");
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  auto record = hr::repo::get_interview(iv, tenant);
  if (!record) throw http::HttpException(404, "面试记录不存在");
  // The address names only the interview, so the candidate to check comes from the record itself.
  hiv::require_candidate(req, hr::repo::as_text((*record)["data_id"]));
  const std::string note = body["note"].is_string() ? body["note"].get<std::string>() : "";
  Json fields = Json::object();
  if (!note.empty()) {
    // Earlier notes are kept and the new line goes below them: "A" followed by a pass with note
    // "B" becomes "A", then "[决策 pass] B" on the next line.
    const std::string before = hr::repo::as_text((*record)["notes"]);
    const std::string line = "[决策 " + decision + "] " + note;
    fields["notes"] = before.empty() ? line : std::string(core::trim(before + "\n" + line));
  }
  if (decision == "pass") fields["status"] = "interview_active";
  if (decision == "fail") fields["status"] = "rejected_after_exam";
  // Only a skip without a note leaves nothing to write. It returns the record unchanged before the
  // dry-run check, because nothing would be lost.
  if (fields.empty()) return Response::json({{"ok", true}, {"decision", decision}, {"interview", *record}});
  hr_decision_refuse_dry_run();
  auto updated = hr::repo::update_interview(iv, fields, tenant);
  if (decision == "fail") {
    // The interview is already updated, so a failure here is logged and the request still
    // succeeds; the candidate's decision then stays as it was.
    try {
      hr::repo::update_interaction(hr::repo::as_text((*record)["data_id"]),
                                   {{"hr_final_decision", "reject"},
                                    {"hr_reviewed_at", hr::repo::now_stored()},
                                    {"hr_reviewer", std::to_string(user)},
                                    {"hr_override_reason", note.empty() ? "测评后淘汰" : note}},
                                   tenant);
    } catch (const std::exception& e) {
      hr_decision_log()->warn("[decide] sync hr_final_decision 失败: {}", e.what());
    }
  }
  return Response::json(
      {{"ok", true}, {"decision", decision}, {"interview", updated ? *updated : Json()}});
}

// An attempt without a record is no error: the candidate check is skipped and the answer carries
// what the lookup returned.
Response hr_interview_by_attempt_route(Request& req) {
  hiv::viewer_user_id(req);
  const int64_t attempt = req.path_int("attempt_id");
  const Json found = hr::services::get_interview_for_attempt(attempt, context::current_tenant());
  if (found.is_object()) hiv::require_candidate(req, hr::repo::as_text(found["data_id"]));
  return Response::json({{"attempt_id", attempt}, {"interview", found}});
}

Response hr_attempt_by_interview_route(Request& req) {
  hiv::viewer_user_id(req);
  const int64_t iv = req.path_int("interview_id");
  const std::string tenant = context::current_tenant();
  auto record = hr::repo::get_interview(iv, tenant);
  // An unknown interview is answered with a null attempt, not 404, in the same shape as a found
  // one.
  if (!record) return Response::json({{"interview_id", iv}, {"attempt", nullptr}});
  hiv::require_candidate(req, hr::repo::as_text((*record)["data_id"]));
  return Response::json({{"interview_id", iv},
                         {"attempt", hr::services::get_attempt_for_interview(iv, tenant)}});
}

// Binding touches up to three candidates: those of the target interview, of the attempt, and of
// the record it is bound to now. Each one found must pass the guard before manual_bind changes the
// link.
Response hr_bind_interview_route(Request& req) {
  const Json body = http::validated_body(req, {Field::integer("interview_id")});
  hiv::viewer_user_id(req);
  const int64_t iv = body["interview_id"];
  hiv::require_interview(req, iv);
  const int64_t attempt = req.path_int("attempt_id");
  const std::string tenant = context::current_tenant();
  // The attempt must be the viewer's to move: its candidate, and the
  // candidate of the record it is bound to now, pass the row guard.
  if (auto row = hr::repo::get_exam_attempt(attempt, tenant)) {
    const std::string attempt_candidate = hr::repo::as_text((*row)["data_id"]);
    // An attempt may carry no candidate yet, and then there is nobody to check here.
    if (!attempt_candidate.empty()) hiv::require_candidate(req, attempt_candidate);
  }
  const Json bound = hr::services::get_interview_for_attempt(attempt, tenant);
  if (bound.is_object()) hiv::require_candidate(req, hr::repo::as_text(bound["data_id"]));
  // An attempt that was not found above is not refused there; this result turns it into the 404.
  if (!hr::services::manual_bind(attempt, iv, tenant))
    throw http::HttpException(404, "attempt 或 interview 不存在 / 跨租户");
  // The link is read again after binding, so the answer shows the stored state and not the
  // request's values.
  return Response::json({{"ok", true}, {"interview", hr::services::get_interview_for_attempt(attempt, tenant)}});
}

}  // namespace

void register_hr_decision_routes(http::Router& router) {
  auto cand_update = auth::require_feature("hr", "candidate", "update");
  auto iv_read = auth::require_feature("hr", "interview", "read");
  auto iv_update = auth::require_feature("hr", "interview", "update");
  router.post("/candidates/{data_id}/final-decision",             hr_final_decision_route).guard(cand_update);
  router.post("/candidates/{data_id}/resolve-block",              hr_resolve_block_route).guard(cand_update);
  // The handlers read these ids with path_int, so the :int marks in the patterns and the handlers
  // have to change together.
  router.post("/interviews/{interview_id:int}/decide",            hr_decide_interview_route).guard(iv_update);
  router.get( "/interviews/by-attempt/{attempt_id:int}",          hr_interview_by_attempt_route).guard(iv_read);
  router.get( "/interviews/{interview_id:int}/exam-attempt",      hr_attempt_by_interview_route).guard(iv_read);
  router.post("/exam-attempts/{attempt_id:int}/bind-interview",   hr_bind_interview_route).guard(iv_update);
}

}  // namespace korvana::webapp
