/*
 * Implements the agent tools that change the server's own records about a candidate: the next
 * wake-up, the hand-over to HR and proposed interview scores. Each run first settles the candidate
 * through candidate_of_call with CallKind::kAct, then reads the rows it depends on, refuses if
 * they do not fit, and only then writes. Updates of the pool row take its id from a row read
 * earlier in the same run, so the number of changed rows tells whether it was still there. The
 * escalation makes several separate writes, and their order matters because it compares old state
 * with new.
 */
#include "src/domains/hr/agent_tools/schedule_tools.hpp"

#include <chrono>
#include <cmath>

#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/interview/score_events.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/events/event_bus.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::agent_tools {
namespace {

auto& schedule_tools_log() {
  static auto l = core::logger("src.domains.hr.agent_tools.schedule_tools");
  return l;
}

constexpr std::string_view kEscalatedStatus = status::kNeedsHumanFollowup;
// The pool row's `blocked_reason` is 128 characters wide.
constexpr int kEscalateReasonMax = 128;

// Returns nothing when the candidate is not in the work pool. The two callers treat that
// differently: a follow-up is refused, an escalation goes on without the pool row.
std::optional<Json> schedule_pool_row(const RunView& run, const std::string& data_id) {
  return storage::select_one(candidate_work_pool_table(),
                             storage::Where().eq("tenant_id", run.tenant_id).eq("data_id", data_id));
}

// Trimming turns a text of blanks into an empty one, which lets callers test for a missing text
// with empty().
std::string schedule_text_arg(const Json& args, const char* key) {
  return std::string(core::trim(json_str(args, key)));
}

// Moves the pool row's next_action_at to now plus the given hours. The row must already exist, as
// this tool does not create one. The reason is only echoed in the answer and is not stored here.
class FollowupInTool final : public HrTool {
 public:
  FollowupInTool()
      : HrTool(hr_tool_def(
            "schedule.followup_in",
            "设定多少小时后再次唤醒本候选人的跟进（写入工作池的下次行动时间，1 到 168 小时）",
            Json{{"type", "object"},
                 {"properties",
                  {{"data_id", data_id_property()},
                   {"hours",
                    {{"type", "number"},
                     {"minimum", kFollowupMinHours},
                     {"maximum", kFollowupMaxHours},
                     {"description", "多少小时后跟进，例如 24"}}},
                   {"reason", {{"type", "string"}, {"maxLength", 200}, {"description", "跟进原因"}}}}},
                 {"required", {"hours"}},
                 {"additionalProperties", false}},
            false)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    auto [data_id, cand] = candidate_of_call(run, args, CallKind::kAct);
    // The schema marks hours as required and bounds it, and at() throws if it is absent. The range
    // is not checked again here.
    const double hours = args.at("hours").get<double>();
    std::optional<Json> pool = schedule_pool_row(run, data_id);
    if (!pool)
      refuse(agent::ToolErrorKind::NOT_FOUND,
             "候选人 " + data_id + " 不在工作池中，无法安排跟进", Json{{"data_id", data_id}});
    // Hours may be fractional, so they are held as a double and cast to whole microseconds: 1.5
    // hours becomes 5,400,000,000. The explicit cast is needed because chrono does not convert a
    // floating duration to an integer one implicitly.
    const auto due = core::now_utc() + std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::duration<double, std::ratio<3600>>(hours));
    const int changed =
        storage::update(candidate_work_pool_table(), {{"next_action_at", core::to_stored_text(due)}},
                        storage::Where().eq("id", (*pool)["id"]).eq("tenant_id", run.tenant_id));
    // The row was read a moment ago, so any count but 1 means it changed or went away in between.
    // The call then fails as retryable instead of reporting a wake-up that was not stored.
    if (changed != 1)
      refuse(agent::ToolErrorKind::UPSTREAM_FAILED, "安排跟进失败：工作池记录已变化，请重试");
    // The same instant is written in the storage format above and returned in ISO form here.
    return ok_output({{"data_id", data_id},
                      {"next_action_at", core::to_iso(due)},
                      {"hours", hours},
                      {"reason", schedule_text_arg(args, "reason")}});
  }
};

// Blocks the pool row, moves the interaction status, then records an event and raises an alert. A
// repeat with the same reason writes the row and status again but skips the event and the alert,
// so HR is not notified twice for one cause.
class EscalateToHrTool final : public HrTool {
 public:
  EscalateToHrTool()
      : HrTool(hr_tool_def(
            "schedule.escalate_to_hr",
            "把候选人转交 HR 人工跟进（阻塞自动处理、状态改为 needs_human_followup 并提醒 HR）",
            Json{{"type", "object"},
                 {"properties",
                  {{"data_id", data_id_property()},
                   {"reason",
                    {{"type", "string"},
                     {"minLength", 1},
                     {"maxLength", kEscalateReasonMax},
                     {"description", "转人工原因，HR 会看到"}}}}},
                 {"required", {"reason"}},
                 {"additionalProperties", false}},
            false)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    auto [data_id, cand] = candidate_of_call(run, args, CallKind::kAct);
    const std::string reason = schedule_text_arg(args, "reason");
    // The schema's minLength of 1 still admits a single blank, so the trimmed text is tested
    // again.
    if (reason.empty()) refuse(agent::ToolErrorKind::INVALID_INPUT, "请写明转人工原因");

    // Must be read before the status is moved below, or previous_status would report the new
    // status. A candidate without an interaction counts as "new".
    std::optional<Json> before = repo::get_interaction(data_id, run.tenant_id);
    const std::string previous = before ? json_str(*before, "status", "new") : "new";
    std::optional<Json> pool = schedule_pool_row(run, data_id);
    // Counts as a repeat only if the status is already escalated and the pool row carries this
    // exact reason. Another reason is a new escalation with its own event and alert. Without a
    // pool row there is nothing to compare, so a repeated call is announced again.
    const bool already = previous == kEscalatedStatus && pool &&
                         json_str(*pool, "blocked_reason") == reason;

    const std::string now = core::to_stored_text(core::now_utc());
    bool pool_blocked = false;
    // A candidate outside the pool is still escalated; pool_blocked then stays false in the
    // answer. On a repeat the update runs too and moves blocked_at to the current time.
    if (pool) {
      pool_blocked =
          storage::update(candidate_work_pool_table(), {{"blocked_reason", reason}, {"blocked_at", now}},
                          storage::Where().eq("id", (*pool)["id"]).eq("tenant_id", run.tenant_id)) == 1;
    }
    repo::move_interaction_status(data_id, kEscalatedStatus, {{"rejection_text", "AI 转人工：" + reason}},
                                  run.tenant_id);

    // Built from the candidate alone, so alerts with different reasons for one candidate share the
    // key.
    const std::string dedup_key = "agent_escalate:" + data_id;
    bool alerted = false;
    if (!already) {
      // Carries the status read before the move, and a JSON null for agent_run_id when the run has
      // none.
      repo::write_event({.event_type = "escalated_to_hr",
                         .data_id = data_id,
                         .payload = {{"reason", reason},
                                     {"previous_status", previous},
                                     {"agent_run_id", run.agent_run_id ? Json(*run.agent_run_id) : Json()}},
                         .correlation_id = run.correlation_id,
                         .to_stage = std::string(kEscalatedStatus)},
                        run.tenant_id);
      // Falls back from real_name to name and then to the data_id, so the alert text names the
      // candidate in some form.
      std::string name = json_str(cand, "real_name");
      if (name.empty()) name = json_str(cand, "name", data_id);
      try {
        events::publish(run.tenant_id,
                        events::make_event("alert", {{"level", "warning"},
                                                     {"title", "AI 转人工 - 候选人待 HR 跟进"},
                                                     {"message", "候选人 " + name + "（" + data_id +
                                                                     "）需要 HR 人工跟进：" + reason},
                                                     {"scope", "agent_escalate"},
                                                     {"data_id", data_id},
                                                     {"dedup_key", dedup_key}}));
        // Set only once publish has returned, so false covers both a repeat that sent no alert and
        // a push that failed.
        alerted = true;
      } catch (const std::exception& e) {
        // The escalation itself is stored; the alert is best effort.
        schedule_tools_log()->warn("[agent-tools] 转人工提醒推送失败: {}", e.what());
      }
    }
    return ok_output({{"data_id", data_id},
                      {"status", kEscalatedStatus},
                      {"previous_status", previous},
                      {"pool_blocked", pool_blocked},
                      {"alerted", alerted},
                      {"dedup_key", dedup_key}});
  }
};

// Appends a score event with status "proposed" and leaves existing scores alone. The interview
// must belong to the candidate of the call, and the slot must fit the interview's rubric where it
// has one.
class ProposeDimensionUpdateTool final : public HrTool {
 public:
  ProposeDimensionUpdateTool()
      : HrTool(hr_tool_def(
            "interview.propose_dimension_update",
            "提议修改某场面试某个评估维度的分数（仅记录为待 HR 审核的提议，不会自动生效）",
            Json{{"type", "object"},
                 {"properties",
                  {{"data_id", data_id_property()},
                   {"interview_id", {{"type", "integer"}, {"minimum", 1}}},
                   {"dimension_slot",
                    {{"type", "string"},
                     {"pattern", "^[A-Za-z0-9_]{1,8}$"},
                     {"description", "维度槽位，例如 A"}}},
                   {"score", {{"type", "integer"}, {"minimum", 0}, {"maximum", 100}}},
                   {"reason", {{"type", "string"}, {"minLength", 1}, {"maxLength", 500}}},
                   {"evidence", {{"type", "string"}, {"maxLength", 2000}}}}},
                 {"required", {"interview_id", "dimension_slot", "score", "reason"}},
                 {"additionalProperties", false}},
            false)) {}

 protected:
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) override {
    auto [data_id, cand] = candidate_of_call(run, args, CallKind::kAct);
    const int64_t interview_id = args.at("interview_id").get<int64_t>();
    std::optional<Json> interview = repo::get_interview(interview_id, run.tenant_id);
    // The tenant alone is not enough: an interview of another candidate in the same tenant is
    // refused too. It gets the same answer as a missing one, so the two cannot be told apart.
    if (!interview || json_str(*interview, "data_id") != data_id)
      refuse(agent::ToolErrorKind::NOT_FOUND,
             "候选人 " + data_id + " 没有面试记录 " + std::to_string(interview_id),
             Json{{"data_id", data_id}, {"interview_id", interview_id}});
    const std::string slot = json_str(args, "dimension_slot");
    // The slot must be one of the interview's rubric, as HR's correction
    // route demands; an interview without a rubric takes any slot.
    const Json slots = interview::load_radar_and_weights(interview_id, run.tenant_id)
                           .first.value("slots", Json::array());
    if (slots.is_array() && !slots.empty()) {
      std::vector<std::string> quoted;
      bool known = false;
      // Compares each rubric slot and collects the quoted list for the refusal text in one pass.
      // With slots A and B, a call for "C" is refused and the message lists 'A', 'B'.
      for (const Json& s : slots) {
        // Compares a JSON value with a string, so an entry that is not a string never matches. It
        // still appears in the message through dump().
        if (s == slot) known = true;
        quoted.push_back("'" + (s.is_string() ? s.get<std::string>() : s.dump()) + "'");
      }
      if (!known)
        refuse(agent::ToolErrorKind::INVALID_INPUT,
               "非法维度 slot: " + slot + "（不在 rubric 集 [" + core::join(quoted, ", ") + "]）",
               Json{{"dimension_slot", slot}, {"slots", slots}});
    }
    interview::ScoreEventInput input;
    input.interview_id = interview_id;
    input.data_id = data_id;
    input.slot = slot;
    // The 0 to 100 range comes from the schema and is not checked again here.
    input.score = args.at("score").get<int64_t>();
    // Evidence is cut to the limit of the score events rather than refused, so a longer text loses
    // its end.
    input.evidence = core::utf8_prefix(json_str(args, "evidence"), interview::kEvidenceMaxChars);
    // The actor, kind and status are fixed here and cannot come from the arguments, so a call
    // cannot pass its score off as an HR decision or an applied one.
    input.actor = "ai";
    input.event_kind = "agent_proposal";
    input.reason = schedule_text_arg(args, "reason");
    input.status = "proposed";
    const int64_t id = interview::append_event(input, run.tenant_id);
    return ok_output({{"proposal_id", id},
                      {"data_id", data_id},
                      {"interview_id", interview_id},
                      {"status", "proposed"},
                      {"note", "已记录为待 HR 审核的提议，不会自动生效"}});
  }
};

template <class T>
auth::ToolFactory schedule_tools_factory() {
  // Each call of the factory makes a new tool, so no instance is shared through it.
  return [] { return std::make_shared<T>(); };
}

}  // namespace

std::vector<auth::ToolFactory> schedule_tool_factories() {
  return {schedule_tools_factory<FollowupInTool>(), schedule_tools_factory<EscalateToHrTool>(),
          schedule_tools_factory<ProposeDimensionUpdateTool>()};
}

}  // namespace korvana::domains::hr::agent_tools
