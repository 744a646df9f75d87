#include "src/site_pipeline/pass_context.hpp"

#include <array>

#include <fmt/format.h>
#include <utf8.h>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/domains/hr/pipeline/live_activity.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/services/action_trace.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/link/event_pusher.hpp"
#include "src/scheduler/runner.hpp"

namespace korvana::site_pipeline {
namespace {

namespace repo = domains::hr::repo;
namespace status = domains::hr::status;
namespace live = domains::hr::pipeline::live;

auto& pass_ctx_log() {
  static auto l = core::logger("src.site_pipeline.pass_context");
  return l;
}

std::string pass_ctx_head(std::string_view s, size_t n) {
  std::string valid = utf8::replace_invalid(std::string(s));
  auto it = valid.begin();
  for (size_t i = 0; it != valid.end() && i < n; ++i) utf8::next(it, valid.end());
  return std::string(valid.begin(), it);
}

constexpr std::array<std::string_view, 8> kPassOutboundPrefixes = {
    "handle_new_candidate", "safe_request_resume", "safe_accept_encrypted_resume",
    "handle_resume_ack",    "handle_screening",    "ai_assisted_reply",
    "close_after_profile",  "send_missing_final_rejection"};

constexpr std::array<std::string_view, 7> kPassMidFlightStatuses = {status::kNew,
                                                                    status::kGreeted,
                                                                    status::kReplied,
                                                                    status::kScreeningSent,
                                                                    status::kResumeReceived,
                                                                    status::kResumeRequested,
                                                                    ""};

// Failures of `kind` for the candidate since its last lifted block, plus
// this one, which is written as a failed event {reason, attempt}.
int pass_ctx_record_transient(const std::string& data_id, const std::string& kind,
                              const std::string& detail) {
  int count = 0;
  try {
    auto events = repo::list_events({.data_id = data_id, .limit = 1000});
    for (const auto& ev : events) {  // newest first
      const auto& type = ev.at("event_type");
      if (type == "block_resolved") break;
      if (type == kind) ++count;
    }
  } catch (const std::exception& e) {
    pass_ctx_log()->warn("[retry_policy] {} 计数失败(按0算): {}", data_id, e.what());
  }
  try {
    repo::write_event({.event_type = kind,
                       .data_id = data_id,
                       .payload = Json{{"reason", pass_ctx_head(detail, 300)},
                                       {"attempt", count + 1}},
                       .success = false});
  } catch (const std::exception& e) {
    pass_ctx_log()->warn("[retry_policy] {} 写事件失败(不阻塞): {}", data_id, e.what());
  }
  return count + 1;
}

}  // namespace

PassServices default_pass_services() {
  return PassServices{
      .trace =
          [](const Json& record) {
            Json copy = record;
            domains::hr::trace::write_trace(copy);
          },
      .record_transient_failure = pass_ctx_record_transient,
      .push_event = [](std::string_view type, Json data) { link::push_event(type, std::move(data)); },
      .push_alert =
          [](std::string_view level, std::string_view title, std::string_view message,
             std::string_view scope) { link::push_alert(level, title, message, scope); }};
}

bool is_outbound_step(std::string_view step) {
  for (auto prefix : kPassOutboundPrefixes)
    if (step.starts_with(prefix)) return true;
  return false;
}

namespace detail {

StepTimer step_started(PassContext& ctx, std::string_view step, std::string_view step_cn) {
  if (is_outbound_step(step)) ctx.outbound_flag = true;
  StepTimer t{core::now_utc()};
  if (!step_cn.empty()) live::begin_step(step_cn);
  return t;
}

namespace {
void pass_ctx_trace(PassContext& ctx, std::string_view step, std::string_view candidate_name,
                    std::string_view data_id, std::string_view step_cn, int64_t micros,
                    const std::optional<std::string>& error) {
  if (!ctx.services.trace) return;
  Json record{{"source", "scheduler"},
              {"action", step},
              {"step_cn", step_cn},
              {"candidate_name", candidate_name},
              {"candidate_data_id", data_id},
              {"duration_ms", micros / 1000},
              {"success", !error}};
  if (error) record["reason"] = pass_ctx_head(*error, 200);
  try {
    ctx.services.trace(record);
  } catch (const std::exception& e) {
    pass_ctx_log()->debug("[trace] 写入失败: {}", e.what());
  }
}
}  // namespace

void step_succeeded(PassContext& ctx, const StepTimer& t, std::string_view step,
                    std::string_view candidate_name, std::string_view data_id,
                    std::string_view step_cn) {
  int64_t micros = (core::now_utc() - t.started).count();
  double seconds = static_cast<double>(micros) / 1e6;
  if (seconds > 0.5) pass_ctx_log()->info("⏱ {} 耗时 {:.1f}s", step, seconds);
  pass_ctx_trace(ctx, step, candidate_name, data_id, step_cn, micros, std::nullopt);
  if (!step_cn.empty()) live::end_step(step_cn, seconds, "OK");
}

void step_failed(PassContext& ctx, const StepTimer& t, std::string_view step,
                 std::string_view candidate_name, std::string_view data_id,
                 std::string_view step_cn, std::string_view error) {
  int64_t micros = (core::now_utc() - t.started).count();
  double seconds = static_cast<double>(micros) / 1e6;
  pass_ctx_log()->warn("⏱ {} 异常 {:.1f}s", step, seconds);
  pass_ctx_trace(ctx, step, candidate_name, data_id, step_cn, micros, std::string(error));
  if (!step_cn.empty()) live::end_step(step_cn, seconds, "失败");
}

}  // namespace detail

void update_candidate_progress(const PassCandidate& candidate,
                               const std::optional<std::string>& db_status,
                               std::string_view action) {
  try {
    Json progress = scheduler::rpa_progress();
    if (!progress.is_object()) progress = Json::object();
    progress["candidate_name"] = candidate.item.name;
    progress["candidate_data_id"] = candidate.item.data_id;
    progress["db_status"] = db_status ? Json(*db_status) : Json(nullptr);
    progress["action"] = action;
    progress["updated_at"] = core::to_iso(core::now_utc());
    scheduler::update_rpa_progress(std::move(progress));
  } catch (const std::exception& e) {
    pass_ctx_log()->debug("[progress] 更新失败: {}", e.what());
  }
}

void mark_needs_human_followup(PassContext& ctx, const PassCandidate& candidate,
                               const std::optional<std::string>& prev_status,
                               std::string_view reason, std::string_view scope_label) {
  const auto& c = candidate.item;
  std::string reason_text = fmt::format("[RPA中断] {}，消息可能已发出，请进BOSS核对", reason);
  if (!ctx.outbound_flag) {
    try {
      if (!ctx.services.record_transient_failure)
        throw std::runtime_error("no failure counter");
      int count = ctx.services.record_transient_failure(c.data_id, "rpa_interrupted",
                                                        std::string(reason));
      if (count < kInterruptEscalateAt) {
        pass_ctx_log()->info("[{}] 发送前中断(第 {}/{} 次: {})，状态不动待下轮重试", c.name, count,
                             kInterruptEscalateAt, reason);
        return;
      }
      reason_text = fmt::format("[RPA中断·已重试{}次] {}", count, reason);
    } catch (const std::exception& e) {
      pass_ctx_log()->warn("[{}] 中断计数失败，按已外发处理: {}", c.name, e.what());
    }
  }
  std::string prev = prev_status.value_or("");
  bool mid_flight = std::find(kPassMidFlightStatuses.begin(), kPassMidFlightStatuses.end(), prev) !=
                    kPassMidFlightStatuses.end();
  if (mid_flight) {
    Json fields{{"rejection_text", pass_ctx_head(reason_text, 500)},
                {"owner_user_id", ctx.owner_id}};
    if (ctx.scope_job && ctx.scope_job->is_object() && ctx.scope_job->contains("id") &&
        !(*ctx.scope_job)["id"].is_null())
      fields["job_id"] = (*ctx.scope_job)["id"];
    try {
      repo::move_interaction_status(c.data_id, status::kNeedsHumanFollowup, fields);
    } catch (const std::exception& e) {
      pass_ctx_log()->error("[{}] 标记待人工跟进失败: {}", c.name, e.what());
    }
  } else {
    pass_ctx_log()->info("[{}] 状态 {} 不在处理中，保持不变", c.name, prev);
  }
  std::string prev_shown = prev_status ? *prev_status : std::string("None");
  try {
    if (ctx.services.push_event)
      ctx.services.push_event("candidate_action",
                              Json{{"candidate_name", c.name},
                                   {"candidate_data_id", c.data_id},
                                   {"stage", "needs_human_followup"},
                                   {"scope", scope_label},
                                   {"detail", {{"reason", reason}, {"prev_status", prev_status ? Json(*prev_status) : Json(nullptr)}}}});
    if (ctx.services.push_alert)
      ctx.services.push_alert(
          "warning", "RPA 异常 - 候选人待人工跟进",
          fmt::format("{} (scope={}) RPA 异常退出 ({})，之前 status={}。可能消息已发至 BOSS 但 DB "
                      "未更新，请进 BOSS 确认对话状态。",
                      c.name, scope_label, reason, prev_shown),
          "rpa_exception_orphan");
  } catch (const std::exception& e) {
    pass_ctx_log()->debug("[{}] 事件/告警推送失败: {}", c.name, e.what());
  }
}

}  // namespace korvana::site_pipeline
