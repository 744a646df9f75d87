/*
 * Settles a candidate whose chat job does not belong to the scanned job, either by re-filing it
 * under the job it really belongs to or by marking it as a scope mismatch. The public function
 * first resolves the real job from the trimmed chat title. That one optional result then steers
 * the status move, the row updates, the recorded action and the alert wording. The interaction
 * status is written first and its errors reach the caller, while lookup, row, cancellation and
 * alert errors are caught and logged here.
 */
#include "src/site_pipeline/drift_correction.hpp"

#include <fmt/format.h>

#include "src/browser/chat/conversation.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/site_pipeline/candidate_decision.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;

auto& drift_log() {
  static auto l = core::logger("src.site_pipeline.drift_correction");
  return l;
}

// Gives nothing for a missing key, a null, a string or a float, so callers can treat an absent id
// and a malformed one alike. The contains test has to come first, because indexing a const Json
// with an absent key is undefined.
std::optional<int64_t> drift_int(const Json& j, const char* key) {
  if (j.is_object() && j.contains(key) && j[key].is_number_integer()) return j[key].get<int64_t>();
  return std::nullopt;
}

// The candidate's real job: the title lookup (owner first, inactive jobs
// too), then the title matcher; only a job other than the scope's counts.
std::optional<Json> drift_real_job(PassContext& ctx, const std::string& job_text,
                                   const DecisionServices& services) {
  if (job_text.empty()) return std::nullopt;
  // Stays empty when there is no scope job or it has no integer id; the comparison below then lets
  // any found job with an id through.
  auto scope_id = ctx.scope_job ? drift_int(*ctx.scope_job, "id") : std::nullopt;
  std::optional<Json> found;
  try {
    found = repo::find_job_by_title(job_text, {}, ctx.owner_id, true);
    if (!found && services.resolve_job) found = services.resolve_job(job_text, ctx.owner_id);
  } catch (const std::exception& e) {
    drift_log()->debug("[drift] 查找真实岗位失败: {}", e.what());
    // A failed lookup counts as no match, so the candidate ends up marked for manual
    // classification.
    return std::nullopt;
  }
  // Both sides are optionals. With scope id 7, a found job 7 gives nothing and a found job 9 is
  // returned; a job without an integer id is dropped too, which later code relies on.
  if (!found || !drift_int(*found, "id") || drift_int(*found, "id") == scope_id) return std::nullopt;
  return found;
}

// The direct writes of a move: profile and candidate rows, queued actions.
void drift_move_rows(PassContext& ctx, const std::string& data_id, const Json& job) {
  namespace hr = domains::hr;
  const std::string tenant = context::current_tenant();
  // The dereference needs an integer id, which drift_real_job has already checked for every job it
  // returns.
  int64_t job_id = *drift_int(job, "id");
  // The row move and the cancellation have separate try blocks, so a failure of the first still
  // lets the queued actions of the old job be cancelled.
  try {
    hr::repo::move_candidate_to_job(data_id, job_id, drift_int(job, "owner_user_id"), tenant);
  } catch (const std::exception& e) {
    drift_log()->warn("[drift] {} 画像/候选人改岗失败: {}", data_id, e.what());
  }
  try {
    std::string scope_title = ctx.scope_job ? json_str(*ctx.scope_job, "title") : std::string();
    // Taken once so that the cancellation time and the "cancelled_at" text in the payload name the
    // same instant.
    auto now = core::now_utc();
    hr::repo::cancel_pending_actions(data_id, now,
                                     Json{{"cancelled_reason", "drift_redirected_to_real_job"},
                                          {"old_scope_job", scope_title},
                                          {"new_job_id", job_id},
                                          {"cancelled_at", core::to_iso(now)}},
                                     tenant);
  } catch (const std::exception& e) {
    drift_log()->warn("[drift] {} 取消待执行动作失败: {}", data_id, e.what());
  }
}

}  // namespace

void correct_job_drift(PassContext& ctx, const browser::UnreadItem& row,
                       const std::optional<Json>& interaction, const std::string& reason,
                       const DecisionServices& services) {
  const std::string job_text = browser::chat::text::trim(row.job);
  const std::string scope = ctx.scope_job ? json_str(*ctx.scope_job, "title") : std::string();
  auto real = drift_real_job(ctx, job_text, services);
  std::string real_title = real ? json_str(*real, "title") : std::string();
  // The 0 stands for no real job and is not written anywhere, since each use below depends on
  // `real`.
  const int64_t real_id = real ? drift_int(*real, "id").value_or(0) : 0;

  if (real) {
    // The ai_ fields are sent as null together with the new job id, because a score reached for
    // the scanned job says nothing about this one. The title goes in as the page showed it,
    // untrimmed, unlike the trimmed text used for lookup and alerts.
    repo::move_interaction_status(row.data_id, status::kRedirectedToRealJob,
                                  Json{{"job_id", real_id},
                                       {"boss_job_title", row.job},
                                       {"ai_score", nullptr},
                                       {"ai_recommendation", nullptr},
                                       {"ai_summary", nullptr}});
    drift_move_rows(ctx, row.data_id, *real);
    std::string resume = interaction ? json_str(*interaction, "resume_pdf_path") : std::string();
    // Reprofiling needs a file to read, so this action is pushed just for a candidate whose
    // interaction, as the caller passed it in, already had a resume path.
    if (!resume.empty())
      push_candidate_action(ctx, row, "drift_reprofile_triggered", {{"new_job_id", real_id}});
  } else {
    // Without a real job only the status changes: profile, candidate rows and queued actions stay
    // as they are.
    repo::move_interaction_status(row.data_id, status::kSkippedScopeMismatch);
  }
  // Pushed for both outcomes under the same name as the new status; the two redirect fields are
  // null when no job was found.
  push_candidate_action(ctx, row,
                        real ? status::kRedirectedToRealJob : status::kSkippedScopeMismatch,
                        {{"reason", reason},
                         {"redirected_to", real ? Json(real_title) : Json()},
                         {"redirected_job_id", real ? Json(real_id) : Json()}});

  // The alert hook comes from the pass context, not from the `services` argument, which supplies
  // the job matcher. Without a hook the work is already complete here.
  if (!ctx.services.push_alert) return;
  try {
    if (real) {
      auto real_owner = drift_int(*real, "owner_user_id");
      // A job without an owner id takes the plain info branch. With owner 3 on the job and owner 5
      // running the pass, the warning asks HR to step in.
      if (real_owner && *real_owner != ctx.owner_id) {
        ctx.services.push_alert(
            "warning", "岗位偏移 — 跨 owner（需 HR 介入）",
            fmt::format("候选人 {} 的沟通岗位「{}」不属于当前扫描岗位「{}」，真实岗位为「{}」(id={})，"
                        "归属 owner {}（当前 owner {}）。真实 owner 的轮询看不到该候选人；"
                        "请在 BOSS 上把会话转交给真实 owner，或在网页端确认下一步。",
                        row.name, job_text, scope, real_title, real_id, *real_owner, ctx.owner_id),
            "drift_corrected_cross_owner");
      } else {
        ctx.services.push_alert(
            "info", "岗位偏移纠正",
            fmt::format("候选人 {} 的沟通岗位「{}」不属于当前扫描岗位「{}」，已改归真实岗位「{}」；"
                        "该岗位的下一轮会处理此候选人。",
                        row.name, job_text, scope, real_title),
            "drift_corrected");
      }
    } else {
      ctx.services.push_alert(
          "warning", "岗位错配 - 无匹配真实岗位",
          fmt::format("候选人 {} 的沟通岗位「{}」与当前扫描岗位「{}」不符，且找不到匹配的真实岗位，"
                      "请人工归类。",
                      row.name, job_text, scope),
          "scope_mismatch");
    }
  } catch (const std::exception& e) {
    drift_log()->debug("[drift] 告警推送失败: {}", e.what());
  }
}

}  // namespace korvana::site_pipeline
