/*
 * Turns the agent's tool calls about a candidate into rows of the desktop client's action queue.
 * SiteActionTool holds the shared path: validate_input resolves the candidate, check_permissions
 * refuses or lets an exact repeat through, and run builds the payload, queues it and answers the
 * model. The concrete tools supply a schema, an action type and hooks for payload, refusal, output
 * and quota; the invitation also checks its date and times. The tool object keeps nothing about a
 * call, so each step resolves the candidate anew.
 */
#include "src/domains/hr/agent_tools/site_tools.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "src/agent/tool.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/agent_tools/site_action_queue.hpp"
#include "src/domains/hr/agent_tools/tool_context.hpp"
#include "src/domains/hr/repository/agent_runs.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/services/interview_slot.hpp"
#include "src/events/remote_flags.hpp"

namespace korvana::domains::hr::agent_tools {

namespace {

std::shared_ptr<spdlog::logger> site_tools_log() {
  return core::logger("src.domains.hr.agent_tools.site_tools");
}

// The way out it names has to stay open: boss.scan_state_bundle is built with `outward` false, so
// this refusal never stops it.
constexpr const char* kSiteSceneDegradedRefusal =
    "本轮现场态获取失败（降级），现场态缺失期间不向候选人发送任何内容；"
    "可先调用 boss.scan_state_bundle 重新获取现场态，下一轮再处理";
constexpr const char* kSitePendingCardRefusal =
    "候选人有待接收的附件简历卡片（has_pending_encrypted），发消息被拒绝；"
    "请先调用 boss.accept_encrypted_resume 接收简历";

// The candidate's job title: its job's title, else the site's job title on
// the interaction, else the candidate's own job text; "" when none.
std::string site_job_title(const Json& candidate, const std::string& tenant) {
  const Json job_id = candidate.value("job_id", Json());
  // A job_id of 0 counts as no job, like a missing or null one. A job that is not found or has an
  // empty title falls through to the interaction as well.
  if (job_id.is_number_integer() && job_id.get<int64_t>() != 0) {
    if (auto job = repo::get_job(job_id.get<int64_t>(), tenant)) {
      std::string title = json_str(*job, "title");
      if (!title.empty()) return title;
    }
  }
  if (auto inter = repo::get_interaction(json_str(candidate, "data_id"), tenant)) {
    std::string title = json_str(*inter, "boss_job_title");
    if (!title.empty()) return title;
  }
  return json_str(candidate, "job");
}

// One call of a site tool: its run and its candidate within the run.
struct SiteCall {
  RunView run;
  std::string data_id;
  Json candidate;
};

// Refusals leave here as a thrown ToolFailure, not as a failed Check: no tenant, no data_id, a
// candidate outside the run or one the starter may not see. kAct also confines an ad-hoc run to
// its adhoc_data_id and applies named_only_by_others.
SiteCall site_call_of(const Json& args, const agent::ToolContext& ctx) {
  RunView run = RunView::from(ctx);
  auto [data_id, candidate] = candidate_of_call(run, args, CallKind::kAct);
  return SiteCall{std::move(run), std::move(data_id), std::move(candidate)};
}

// What the answer adds while the tenant's clients report a pause: the
// action is queued all the same and runs once HR resumes the client.
void site_note_client_pause(Json& out, const std::string& tenant) {
  const std::optional<double> until = events::client_paused_until(tenant);
  if (!until) return;
  // The pause end comes as seconds with a fraction and is rounded to whole microseconds:
  // 1700000000.25 becomes 1700000000250000.
  const core::Timestamp until_utc{
      std::chrono::microseconds(static_cast<int64_t>(std::llround(*until * 1e6)))};
  // 19 characters is the length of "YYYY-MM-DD HH:MM:SS", so a fraction of a second stays out of
  // the note. The note gives China time, while `client_paused_until` below carries the same
  // instant in UTC.
  const std::string until_cn = core::to_stored_text(core::to_cn_from_utc(until_utc)).substr(0, 19);
  out["client_paused"] = true;
  out["client_paused_until"] = core::to_iso(until_utc);
  out["client_pause_note"] = "客户端处于风控暂停中（预计至 " + until_cn +
                             "，北京时间），该动作已入队，HR 恢复客户端后才会执行";
}

// The common frame of the site tools: the candidate of the call (data_id
// rule, run's tenant, starter's sight), the tool's refusals, then one queued
// action answered with its id and state; the action's gate runs again inside
// the queue's write transaction. A repeat of the very same call (same id,
// tool, candidate and arguments) skips the refusals and gets the action it
// queued before.
class SiteActionTool : public HrTool {
 public:
  SiteActionTool(agent::ToolDef def, std::string action_type, bool outward)
      : HrTool(std::move(def)), action_type_(std::move(action_type)), outward_(outward) {}

  agent::Check validate_input(const Json& args, const agent::ToolContext& ctx) override {
    site_call_of(args, ctx);  // refuses a call without a candidate it may act on
    return {};
  }

  // Must come before the call: run repeats the type's gate inside the queue, but not the scene
  // test or the waiting-card test.
  agent::Check check_permissions(const Json& args, const agent::ToolContext& ctx) override {
    agent::Check base = agent::Tool::check_permissions(args, ctx);
    if (!base.ok) return base;
    const SiteCall call = site_call_of(args, ctx);
    // This look-up has to precede the refusals. Once a message is queued, the greeting gate would
    // see that pending row and refuse the retry that asks for it. Passing here lets run reach
    // queue_site_action, which answers the stored row. The base check above still applies to a
    // repeat.
    if (find_site_action(call.run.tenant_id,
                         call_idempotency_key(call.run, name(), call.data_id, args)))
      return {};
    // A candidate run reads the scene first; without it nothing goes out.
    if (outward_ && call.run.per_candidate() && !call.run.extras.scene_read())
      return {false, std::string(kSiteSceneDegradedRefusal)};
    if (auto refusal = refuse_call(args, call)) return {false, refusal};
    return {};
  }

 protected:
  // Final, so that tools vary only through the hooks. HrTool::call invokes it and turns any other
  // standard exception, such as a database error from the queue, into an INTERNAL tool failure; a
  // ToolFailure or a passed deadline goes through unchanged.
  Json run(const Json& args, const RunView& run, const agent::ToolContext&) final {
    auto [data_id, candidate] = candidate_of_call(run, args, CallKind::kAct);
    const SiteCall call{run, data_id, candidate};
    Json payload = build_payload(args, call);
    const std::string cand_name = json_str(candidate, "name");
    // Added after build_payload, so the frame's value wins over a field of the same name. A
    // candidate without a name leaves the key out instead of storing "".
    if (!cand_name.empty()) payload["__candidate_name"] = cand_name;
    // Unlike RunView::acting_owner_user_id, there is no fallback to the run's starter: without an
    // account owner in the extras the field is absent.
    if (run.extras.boss_account_owner_user_id)
      payload["boss_account_owner_user_id"] = *run.extras.boss_account_owner_user_id;
    // The "" never reaches the queue: call_idempotency_key throws for a missing or empty run id
    // while the request is still being built.
    const std::string run_id = run.agent_run_id.value_or("");
    // The key hashes the call's arguments, not the payload. A retry without a date therefore finds
    // its first row even if the recommended slot has moved on since.
    const QueuedSiteAction queued = queue_site_action({.tenant_id = run.tenant_id,
                                                       .data_id = data_id,
                                                       .action_type = action_type_,
                                                       .payload = payload,
                                                       .idempotency_key = call_idempotency_key(
                                                           run, name(), data_id, args),
                                                       .requested_by =
                                                           repo::agent_run_requester(run_id),
                                                       .gated = true,
                                                       .quota_action = quota_action_of(args),
                                                       .agent_run_id = run.agent_run_id});
    // A refusal means no row was written and the id is 0. refuse throws, so the success answer
    // below is built only for a real row, new or reused.
    if (queued.refusal) {
      site_tools_log()->info("[agent-tools] {} 未入队 data_id={} agent_run={}: {}", name(), data_id,
                             run_id, *queued.refusal);
      refuse(agent::ToolErrorKind::PERMISSION_DENIED, *queued.refusal,
             Json{{"data_id", data_id}, {"action_type", action_type_}});
    }
    site_tools_log()->info("[agent-tools] {} 入队 PA #{} type={} data_id={} reused={} agent_run={}",
                           name(), queued.id, action_type_, data_id, queued.reused, run_id);
    Json out = {{"action_id", queued.id},
                {"action_type", action_type_},
                {"status", queued.status},
                {"data_id", data_id},
                {"reused", queued.reused},
                {"message", fmt::format("已入队 PA #{}（{}），等待客户端在 BOSS 上执行", queued.id,
                                        action_type_)}};
    // Kept in a named variable because items() only refers to its object; looping over
    // describe(payload).items() directly would leave it pointing at a destroyed temporary.
    const Json described = describe(payload);
    for (const auto& [k, v] : described.items()) out[k] = v;
    site_note_client_pause(out, run.tenant_id);
    return ok_output(out);
  }

  // The tool's own refusal, or nothing.
  virtual std::optional<std::string> refuse_call(const Json&, const SiteCall&) {
    return std::nullopt;
  }
  // The payload fields of the action type; the frame adds the candidate's
  // name and the run's site-account owner.
  virtual Json build_payload(const Json& args, const SiteCall& call) = 0;
  // Payload fields repeated in the output for the model.
  virtual Json describe(const Json&) { return Json::object(); }

 private:
  // Stored as the row's type, which selects the gate run in the queue. `outward_` only decides
  // whether a candidate run needs a scene that was read.
  std::string action_type_;
  bool outward_;
};

// Passing read_only false makes the tool destructive and not safe to run concurrently. hr_tool_def
// also looks up the quota by tool name, so renaming a tool here without changing quota_action_for
// would drop its quota.
agent::ToolDef site_tool_def(std::string name, std::string description, Json properties,
                             Json required = Json::array()) {
  Json schema = {{"type", "object"},
                 {"properties", std::move(properties)},
                 {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  agent::ToolDef def = hr_tool_def(std::move(name), std::move(description), std::move(schema), false);
  // 30 seconds for checking and queueing; the client's later work on the site is not part of the
  // call.
  def.timeout_ms = 30000;
  return def;
}

class SendMessageTool final : public SiteActionTool {
 public:
  // Follow-ups are queued as "send_greeting" too, since that is the type whose gate compares the
  // payload's `text` with the stored conversation.
  SendMessageTool()
      : SiteActionTool(
            site_tool_def("boss.send_message",
                          "在 BOSS 上给候选人发一条文字消息（入队由客户端执行；候选人回复前不重复跟进）",
                          {{"data_id", data_id_property()},
                           {"text",
                            {{"type", "string"},
                             {"minLength", 1},
                             {"maxLength", 1000},
                             {"description", "发给候选人的消息正文"}}}},
                          {"text"}),
            "send_greeting", true) {}

 protected:
  std::optional<std::string> refuse_call(const Json& args, const SiteCall& call) override {
    // The schema's minLength accepts a text of blanks only, so emptiness is tested after trimming.
    // build_payload trims the same way, so this check and the queue's gate judge the same text.
    const std::string text(core::trim(json_str(args, "text")));
    if (text.empty()) return std::string("消息正文为空，未发送");
    // An unknown flag counts as no waiting card. A stored false is different from a missing one
    // for scene_read, which takes it as proof that the scene was read.
    if (call.run.extras.has_pending_encrypted.value_or(false))
      return std::string(kSitePendingCardRefusal);
    return greeting_gate_refusal(call.run.tenant_id, call.data_id, text);
  }
  Json build_payload(const Json& args, const SiteCall& call) override {
    Json payload = {{"text", std::string(core::trim(json_str(args, "text")))}};
    if (call.run.extras.auto_invite_session_id)
      payload["__auto_invite_session_id"] = *call.run.extras.auto_invite_session_id;
    return payload;
  }
  Json describe(const Json& payload) override {
    return Json{{"text_preview", core::utf8_prefix(json_str(payload, "text"), 60)}};
  }
};

// "HH:MM" one hour after `start`; starts from 23:00 on are refused before.
std::string site_one_hour_after(const std::string& start) {
  // Relies on the fixed "HH:MM" width: "09:30" gives hour 9, minutes "30" and the result "10:30".
  // The latest start allowed without an end, "22:59", gives "23:59".
  const int hour = std::stoi(start.substr(0, 2));
  return fmt::format("{:02d}:{}", hour + 1, start.substr(3, 2));
}

// The first start whose default end (one hour later) falls past 23:59.
constexpr const char* kSiteLatestStartWithoutEnd = "23:00";

// Two-digit hours are what make comparing times as text correct: "09:30" sorts before "10:00",
// while "9:30" would sort after it.
constexpr const char* kSiteTimePattern = "^([01][0-9]|2[0-3]):[0-5][0-9]$";

// Has no refuse_call, so a second pending invitation is refused by the gate inside the queue, as a
// failure of run and not of check_permissions.
class SendInviteTool final : public SiteActionTool {
 public:
  SendInviteTool()
      : SiteActionTool(
            site_tool_def(
                "boss.send_invite",
                "在 BOSS 上给候选人发面试邀请卡（入队由客户端执行；不给时间时用系统推荐场次）",
                {{"data_id", data_id_property()},
                 {"date",
                  {{"type", "string"},
                   {"pattern", "^[0-9]{4}-[0-9]{2}-[0-9]{2}$"},
                   {"description", "面试日期 YYYY-MM-DD；不给则用推荐场次"}}},
                 {"start_time",
                  {{"type", "string"}, {"pattern", kSiteTimePattern}, {"description", "开始时间 HH:MM"}}},
                 {"end_time",
                  {{"type", "string"},
                   {"pattern", kSiteTimePattern},
                   {"description", "结束时间 HH:MM；不给则为开始后一小时"}}},
                 {"prepare_only",
                  {{"type", "boolean"}, {"description", "只准备邀请卡不发送；默认 false"}}},
                 {"online",
                  {{"type", "boolean"},
                   {"description", "线上面试；只有候选人或 HR 明确要求时才为 true"}}},
                 {"location", {{"type", "string"}, {"maxLength", 200}}},
                 {"note", {{"type", "string"}, {"maxLength", 500}}}}),
            "send_invite_interview_rpa", true) {}

  agent::Check validate_input(const Json& args, const agent::ToolContext& ctx) override {
    const bool has_date = args.contains("date");
    const bool has_start = args.contains("start_time");
    // Date and start time come as a pair or not at all, a rule the schema's `required` list cannot
    // express. An end time alone is refused as well.
    if (has_date != has_start)
      return {false, std::string("date 与 start_time 需同时给出；都不给则使用系统推荐场次")};
    if (!has_date && args.contains("end_time"))
      return {false, std::string("给了 end_time 却没给 date / start_time")};
    if (has_date) {
      const std::string date = json_str(args, "date");
      const std::string start_time = json_str(args, "start_time");
      auto start = core::parse_timestamp(date + " " + start_time + ":00");
      // Writing the parsed date back catches a day that does not exist, even if parsing rolled it
      // over: 2025-02-30 read as 2025-03-02 no longer matches its text.
      if (!start || core::to_date_text(*start) != date) return {false, "面试日期不存在: " + date};
      // The arguments are China wall-clock time, hence now_cn. A start exactly equal to now still
      // passes.
      if (*start < core::now_cn())
        return {false, "面试时间 " + date + " " + start_time + " 已过，未发送"};
      if (args.contains("end_time") && json_str(args, "end_time") <= start_time)
        return {false, std::string("end_time 必须晚于 start_time")};
      // One hour after the start must still fall on the same day: the site's
      // pickers show no end past midnight.
      if (!args.contains("end_time") && start_time >= kSiteLatestStartWithoutEnd)
        return {false, "面试开始时间 " + start_time +
                           " 过晚：没有给出当天内的结束时间，开始后一小时已跨过午夜。请指定当天内的结束时间或提早开始时间"};
    }
    return SiteActionTool::validate_input(args, ctx);
  }

 protected:
  Json build_payload(const Json& args, const SiteCall& call) override {
    std::string date = json_str(args, "date");
    std::string start = json_str(args, "start_time");
    std::string end = json_str(args, "end_time");
    // An empty date means that the start is empty too, as validate_input has ensured, so the
    // recommended slot replaces all three values together.
    if (date.empty()) {
      const services::InterviewSlot slot = services::suggest_interview_slot(core::now_cn());
      date = slot.date;
      start = slot.start_time;
      end = slot.end_time;
    }
    if (end.empty()) end = site_one_hour_after(start);
    // `dry_run` and `keep_open_for_manual` are fixed here; the schema allows no additional
    // properties, so the model cannot set them.
    return Json{{"date", date},
                {"start_time", start},
                {"end_time", end},
                {"job_title", site_job_title(call.candidate, call.run.tenant_id)},
                {"location", json_str(args, "location")},
                {"note", json_str(args, "note")},
                {"online", json_bool(args, "online")},
                {"dry_run", false},
                {"keep_open_for_manual", false},
                {"prepare_only", json_bool(args, "prepare_only")}};
  }
  // A card only prepared, not sent, uses up no message of the day.
  std::optional<std::string> quota_action_of(const Json& args) const override {
    // Matches queued_today_count, which leaves out invitations with `prepare_only` true and counts
    // "confirm_prepared_invite_rpa" instead. Without this, a prepared card could be refused for a
    // quota it does not use.
    if (json_bool(args, "prepare_only")) return std::nullopt;
    return SiteActionTool::quota_action_of(args);
  }
  // Tells the model which slot was taken when it gave none. Reading a const Json by key needs the
  // key to exist, so build_payload must keep setting all four fields.
  Json describe(const Json& payload) override {
    return Json{{"date", payload["date"]},
                {"start_time", payload["start_time"]},
                {"end_time", payload["end_time"]},
                {"prepare_only", payload["prepare_only"]}};
  }
};

class AcceptEncryptedResumeTool final : public SiteActionTool {
 public:
  AcceptEncryptedResumeTool()
      : SiteActionTool(site_tool_def("boss.accept_encrypted_resume",
                                     "在 BOSS 上接收候选人发来的附件简历卡片（入队由客户端执行）",
                                     {{"data_id", data_id_property()}}),
                       "accept_encrypted_resume", true) {}

 protected:
  // The row's data_id and type say all that is needed; run still adds the candidate's name and the
  // account owner to this empty object.
  Json build_payload(const Json&, const SiteCall&) override { return Json::object(); }
};

// Observes only: allowed on a degraded scene (it is how the scene is read
// again) and not a destructive tool.
agent::ToolDef scan_tool_def() {
  agent::ToolDef def = site_tool_def(
      "boss.scan_state_bundle", "让客户端重新扫描候选人在 BOSS 上的现场态（简历、对话、邀约），不发送任何内容",
      {{"data_id", data_id_property()}});
  // is_read_only stays false, so HrTool::call does not record the queue's answer as candidate text
  // the run has read.
  def.is_destructive = false;
  return def;
}

// Being not outward lifts only the scene test; the candidate rules and the gate of one pending
// scan per candidate still hold.
class ScanStateBundleTool final : public SiteActionTool {
 public:
  ScanStateBundleTool() : SiteActionTool(scan_tool_def(), "scan_state_bundle", false) {}

 protected:
  Json build_payload(const Json&, const SiteCall& call) override {
    return Json{{"tenant_id", call.run.tenant_id}};
  }
};

}  // namespace

// The tool classes are local to this source, so a new tool becomes available only once it has a
// factory here. Each factory call makes a separate instance.
std::vector<auth::ToolFactory> site_tool_factories() {
  return {[] { return std::make_shared<SendMessageTool>(); },
          [] { return std::make_shared<SendInviteTool>(); },
          [] { return std::make_shared<AcceptEncryptedResumeTool>(); },
          [] { return std::make_shared<ScanStateBundleTool>(); }};
}

}  // namespace korvana::domains::hr::agent_tools
