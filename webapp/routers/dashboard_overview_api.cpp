// The workbench overview (urgent tasks, invitation dialogues, coming exam
// sessions, alerts, funnel, today's totals), the activity banner, and the
// work-pool monitor with its manual full mirror.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "src/auth/authz.hpp"
#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/pending_actions.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/work_pool.hpp"
#include "src/domains/hr/services/candidate_pool_sync.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "webapp/routers/dashboard_api.hpp"

namespace korvana::webapp {

namespace {

using http::HttpException;
using http::Request;
using http::Response;
namespace overview_repo = domains::hr::repo;

auto overview_log() { return core::logger("webapp.routers.dashboard_overview"); }

// Caps the decision and the exception list separately, so at most 30 urgent tasks leave the route.
// The totals are not capped by it.
constexpr size_t kOverviewCategoryLimit = 15;

// One row per stage that needs a person. The pointers are to string literals, so rows can be
// handed around by address, and comparisons must go through std::string to compare text and not
// addresses.
struct OverviewUrgent {
  // The key matched against the "stage" of both queue items and funnel rows. It can differ from
  // `kind`, which is what the client receives.
  const char* stage;
  const char* kind;
  const char* label;
  const char* level;
  // "decision" picks the decision list and total; another value lands in the exception list and
  // total. It is also the key for counting taken slots.
  const char* category;
  // Empty for "awaiting_final_decision", whose text is built from the interview brief instead.
  const char* context;
};

const std::vector<OverviewUrgent>& overview_urgent_table() {
  // Built once and never changed afterwards, which keeps the row pointers from overview_urgent
  // valid for the life of the process.
  static const std::vector<OverviewUrgent> rows = {
      {"needs_followup", "needs_human_followup", "RPA 中断待跟进", "warning", "exception",
       "RPA 处理时中断，需 HR 核对 + 接手"},
      {"awaiting_hr", "awaiting_hr", "待 HR 介入", "urgent", "exception", "澄清/邀约异常，需 HR 介入处理"},
      {"drift", "drift_cross_owner", "跨岗位偏移待核对", "urgent", "exception",
       "候选人被改派到其它岗位，确认归属"},
      {"needs_attention", "needs_attention", "面试状态异常", "urgent", "exception",
       "面试记录状态异常，请核对"},
      {"awaiting_decision", "exam_done_pending_decision", "测评完待决策", "urgent", "decision",
       "测评已完成，等 HR 决定是否进入 1:1 面试"},
      {"awaiting_stage3", "interview_active_need_synth", "面试中待综合", "warning", "decision",
       "面试已录音 + 转写完成，可生成综合分析"},
      {"awaiting_final_decision", "awaiting_final_decision", "待最终决定", "urgent", "decision", ""},
      {"pending_review", "pending_review", "已待定·可改判", "warning", "decision",
       "HR 已标待定，可随时改判录用 / 拒绝"},
  };
  return rows;
}

// Returns nullptr for a stage outside the table. Callers use that as the filter: such a stage gets
// no task and adds nothing to the totals.
const OverviewUrgent* overview_urgent(const std::string& stage) {
  for (const auto& row : overview_urgent_table()) {
    if (stage == row.stage) return &row;
  }
  return nullptr;
}

// Whole minutes from an ISO or stored time to now, at least 0; 0 when
// missing or unreadable.
int64_t overview_minutes_since(const Json& when) {
  if (!when.is_string()) return 0;
  auto ts = core::parse_timestamp(when.get<std::string>());
  if (!ts) return 0;
  // The cast drops the seconds, so 119 seconds give 1 minute.
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(core::now_utc() - *ts).count();
  // A time in the future would give a negative age; it is raised to 0.
  return std::max<int64_t>(0, mins);
}

// Integers print without a decimal part, other numbers as their JSON text. Any other value is
// wrapped in a one-key object because json_str reads a field and not a bare value.
std::string overview_score_text(const Json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number()) return dump_http(v);
  return json_str(Json{{"v", v}}, "v");
}

// The context text and level of an "awaiting_final_decision" task.
std::pair<std::string, std::string> overview_final_context(const Json& brief) {
  static const std::map<std::string, std::string> rec_cn = {{"strong_yes", "强烈推荐"},
                                                            {"yes", "推荐"},
                                                            {"neutral", "中性"},
                                                            {"no", "不推荐"},
                                                            {"strong_no", "强烈不推荐"}};
  // A brief that is no object gives an empty status and so ends in the last branch, as a
  // preliminary result at level "warning".
  const std::string status = brief.is_object() ? json_str(brief, "status") : "";
  std::string text;
  std::string level = "warning";
  if (status == "complete") {
    // Only a complete brief raises the level to "urgent"; a degraded or partial one stays at
    // "warning".
    level = "urgent";
    text = "面试 + AI 综合分析已完成";
    const std::string rec = json_str(brief, "final_recommendation");
    if (!rec.empty()) {
      auto it = rec_cn.find(rec);
      // A recommendation outside the table is shown as stored. With "yes" and a score of 82 the
      // text reads "面试 + AI 综合分析已完成，AI 建议「推荐」 · 82分", followed by the closing request.
      text += "，AI 建议「" + (it == rec_cn.end() ? rec : it->second) + "」";
    }
    const Json& score = brief.value("final_score", Json());
    if (!score.is_null()) text += " · " + overview_score_text(score) + "分";
  } else if (status == "degraded") {
    text = "面试已完成，AI 综合分析降级（需人工复核）";
  } else {
    std::string reason = brief.is_object() ? json_str(brief, "in_progress_reason") : "";
    if (reason.empty()) reason = "缺部分阶段";
    text = "面试已完成，AI 综合分析为初步结果（" + reason + "）";
  }
  return {text + "，请做最终决定（录用 / 拒绝 / 待定）", level};
}

// Label and colour for an invitation session's status. A status missing here is shown under its
// own raw text with the colour "default".
const std::map<std::string, std::pair<const char*, const char*>>& overview_comm_status() {
  static const std::map<std::string, std::pair<const char*, const char*>> m = {
      {"initiated", {"刚发起", "default"}},
      {"waiting_reply", {"等候选人回复", "blue"}},
      {"time_proposed", {"等候选人确认时间", "warning"}},
      {"asking_decline_reason", {"AI 问拒绝原因", "warning"}},
      {"rescheduling", {"改约时间中", "warning"}},
      {"accepted_followup", {"已接受面试，AI 跟进中", "success"}},
      {"interview_created", {"邀面卡已发送", "success"}},
  };
  return m;
}

// Builds the dialogue list from the open invitation sessions. Jobs and candidates are fetched in
// two batches and joined in memory, so the number of lookups does not grow with the sessions.
// `limit` bounds the sessions read; those dropped below are not replaced, so the list can be
// shorter.
Json overview_communications(const Json& viewer, const std::string& tenant, int64_t limit) {
  const std::vector<Json> sessions = overview_repo::open_invite_session_rows(limit, tenant);
  std::vector<int64_t> job_ids;
  std::vector<std::string> data_ids;
  for (const Json& s : sessions) {
    // A session without a job adds no job id but still takes part, with its title coming from the
    // candidate.
    if (auto job_id = overview_repo::as_int(s.value("job_id", Json()))) job_ids.push_back(*job_id);
    data_ids.push_back(json_str(s, "data_id"));
  }
  const auto jobs = overview_repo::job_rows_by_id(job_ids, tenant);
  const auto cands = overview_repo::candidate_rows_by_data_id(data_ids, tenant);
  Json out = Json::array();
  for (const Json& session : sessions) {
    const Json* s = &session;
    std::string job_title;
    if (auto job_id = overview_repo::as_int(s->value("job_id", Json()))) {
      auto it = jobs.find(*job_id);
      const Json* job = it == jobs.end() ? nullptr : &it->second;
      // Sessions of a deactivated job are dropped. A job that was not found does not drop the
      // session; it only leaves the title open for the fallback below.
      if (job && !json_bool(*job, "is_active", true)) continue;
      if (job) job_title = json_str(*job, "title");
    }
    const std::string data_id = json_str(*s, "data_id");
    auto cit = cands.find(data_id);
    const Json* cand = cit == cands.end() ? nullptr : &cit->second;
    // The session query is given no viewer, so sight is checked here by the candidate's owner and
    // team. A session whose candidate was not found is dropped too, since nothing could decide who
    // may see it.
    if (!cand || !domains::hr::access::can_view_candidate(
                     viewer, overview_repo::as_int(cand->value("owner_user_id", Json())),
                     overview_repo::as_int(cand->value("team_id", Json())))) {
      continue;
    }
    if (job_title.empty()) job_title = json_str(*cand, "job");
    Json transcript = s->value("transcript", Json());
    // The transcript may arrive as JSON text or already parsed. Text that does not parse becomes
    // null, which leaves the last role and text empty and keeps the session.
    if (transcript.is_string()) transcript = parse_json_or(transcript.get<std::string>(), Json());
    std::string role, text;
    // Only the last turn is shown, and only when it is an object; an empty transcript must not
    // reach back().
    if (transcript.is_array() && !transcript.empty() && transcript.back().is_object()) {
      role = json_str(transcript.back(), "role");
      text = core::utf8_prefix(json_str(transcript.back(), "text"), 120);
    }
    const std::string status = json_str(*s, "status");
    auto it = overview_comm_status().find(status);
    std::string mode = json_str(*s, "mode");
    out.push_back(
        {{"session_id", (*s)["id"]},
         {"candidate_name", json_str(*cand, "name")},
         {"candidate_data_id", data_id},
         {"job_title", job_title},
         {"status", status},
         {"status_label", it == overview_comm_status().end() ? status : it->second.first},
         {"status_color", it == overview_comm_status().end() ? "default" : it->second.second},
         {"last_message_at", overview_repo::iso_or_null(s->value("last_message_at", Json()))},
         {"last_message_role", role},
         {"last_message_text", text},
         {"interview_id", s->value("interview_id", Json())},
         {"ai_call_count", overview_repo::as_int(s->value("ai_call_count", Json())).value_or(0)},
         {"mode", mode.empty() ? "quick" : mode},
         {"via_active_sourcing", json_bool(*cand, "via_active_sourcing")}});
  }
  return out;
}

// Answers with whatever the viewer's permissions allow. Dialogues are read first, then the work
// queue, whose items become tasks and whose funnel gives the totals. A missing permission empties
// its parts and is reported in the answer instead of refusing the request.
Response overview_route(Request& req) {
  const Json& viewer = req.context().current_user;
  // The route is registered without a guard, so this check is what turns away a request with no
  // user.
  if (viewer.is_null()) throw HttpException(401, "未登录");
  const long long limit = req.query_int("limit", 30);
  // The limit governs the dialogues only; the queue is built with its own fixed size. Zero is
  // accepted.
  if (limit < 0 || limit > 1000) {
    throw http::validation_error({"query", "limit"}, "ensure this value is within 0 and 1000",
                                 "value_error.number.not_in_range");
  }
  const std::string tenant = context::current_tenant();
  const bool cand_ok = auth::can_do(viewer, "hr", "candidate", "read");
  const bool iv_ok = auth::can_do(viewer, "hr", "interview", "read");
  Json comms = cand_ok ? overview_communications(viewer, tenant, limit) : Json::array();
  // The shape the rest of the handler reads. If the queue build throws, the assignment does not
  // happen and these empty lists stand, so the reads below need no special case.
  Json base = {{"funnel", Json::array()},
               {"upcoming_interviews", Json::array()},
               {"upcoming_sessions", Json::array()},
               {"items", Json::array()},
               {"system_alerts", Json::array()}};
  // Only the items the lists below show are built: those of the stages
  // they list, up to each category's limit, in the queue's order.
  std::map<std::string, size_t> taken;
  // Each accepted call uses up a slot, so the order of calls decides which candidates are shown.
  // With 20 "drift" and 3 "pending_review" candidates, the first 15 "drift" and all 3
  // "pending_review" are accepted, because the categories count apart. It holds references to
  // locals and must not outlive this call.
  const WorkQueueTake take = [&](const std::string& stage) {
    // Without the candidate permission every stage is refused and no item is built. An empty
    // function would mean the opposite, all of them.
    const OverviewUrgent* row = cand_ok ? overview_urgent(stage) : nullptr;
    if (!row) return false;
    size_t& n = taken[row->category];
    if (n >= kOverviewCategoryLimit) return false;
    ++n;
    return true;
  };
  try {
    base = build_work_queue(viewer, tenant, 1000, take);
  } catch (const std::exception& e) {
    // A failed build is logged and the overview is still served, with the dialogues already read.
    overview_log()->warn("[overview-v2] work-queue 复用失败: {}", e.what());
  }
  Json decisions = Json::array(), exceptions = Json::array();
  if (cand_ok) {
    for (const Json& item : base["items"]) {
      const OverviewUrgent* row = overview_urgent(json_str(item, "stage"));
      if (!row) continue;
      // The output names differ from the item's: "data_id" becomes "candidate_data_id" and
      // "candidate_job" becomes "job_title". Fields absent from the item are sent as null, except
      // "action_keys", which becomes an empty list.
      Json task = {{"kind", row->kind},
                   {"label", row->label},
                   {"level", row->level},
                   {"category", row->category},
                   {"flow_stage", item.value("flow_stage", Json())},
                   {"candidate_name", item.value("candidate_name", Json())},
                   {"candidate_data_id", item.value("data_id", Json())},
                   {"job_title", item.value("candidate_job", Json())},
                   {"ai_score", item.value("ai_score", Json())},
                   {"interview_id", item.value("interview_id", Json())},
                   {"since_minutes", overview_minutes_since(item.value("updated_at", Json()))},
                   {"action_keys", item.value("action_keys", Json::array())},
                   {"context_text", row->context}};
      // This stage's text and level depend on how far the analysis got, so the table's values are
      // replaced: an "urgent" row drops to "warning" while the brief is not complete.
      if (std::string(row->stage) == "awaiting_final_decision") {
        const Json& brief = item.value("stage3", Json());
        auto [text, level] = overview_final_context(brief);
        task["context_text"] = text;
        task["level"] = level;
        task["stage3_status"] = brief.is_object() ? brief.value("status", Json()) : Json();
        task["in_progress_reason"] =
            brief.is_object() ? brief.value("in_progress_reason", Json()) : Json();
      }
      Json& list = std::string(row->category) == "decision" ? decisions : exceptions;
      // Holds the cap on the lists themselves, whatever the build returned.
      if (list.size() < kOverviewCategoryLimit) list.push_back(std::move(task));
    }
  }
  // Decisions come before exceptions, and within both the queue's order is kept.
  Json urgent = decisions;
  for (Json& t : exceptions) urgent.push_back(std::move(t));
  int64_t decision_total = 0, exception_total = 0;
  // Totals are summed from the funnel and not from the capped lists: 40 candidates waiting for a
  // decision give a total of 40 while 15 tasks are listed.
  for (const Json& f : base["funnel"]) {
    const OverviewUrgent* row = overview_urgent(json_str(f, "stage"));
    if (!row) continue;
    (std::string(row->category) == "decision" ? decision_total : exception_total) +=
        json_int(f, "count");
  }
  int64_t today_profiles = 0;
  if (cand_ok) {
    // A failed count leaves 0 and costs the viewer only this one figure.
    try {
      today_profiles = static_cast<int64_t>(count_screened_today(viewer, tenant));
    } catch (const std::exception& e) {
      overview_log()->warn("[overview-v2] today_profiles 统计失败: {}", e.what());
    }
  }
  int64_t today_interviews = 0;
  if (iv_ok) {
    // The day turns at midnight China time: 17:30 UTC is already 01:30 of the next day there.
    const std::string today = core::to_date_text(core::now_utc() + std::chrono::hours(8));
    for (const Json& e : base["upcoming_interviews"]) {
      // A starts-with test on the text, so an entry counts only when its "scheduled_at" begins
      // with that date.
      if (json_str(e, "scheduled_at").rfind(today, 0) == 0) ++today_interviews;
    }
  }
  Json out = {{"urgent_tasks", urgent},
              {"totals",
               {{"decision", decision_total},
                {"exception", exception_total},
                {"today_profiles", today_profiles},
                {"today_interviews", today_interviews}}},
              {"communications", comms},
              {"upcoming_sessions", iv_ok ? base["upcoming_sessions"] : Json::array()},
              {"system_alerts", base["system_alerts"]},
              {"funnel", cand_ok ? base["funnel"] : Json::array()}};
  std::vector<std::string> missing;
  if (!cand_ok) missing.emplace_back("candidate:read");
  if (!iv_ok) missing.emplace_back("interview:read");
  // These keys appear only when a permission is missing; a full answer carries no "status".
  if (!missing.empty()) {
    out["status"] = "degraded";
    out["degrade_reason"] = "当前角色缺少：" + core::join(missing, "、");
    out["missing_permissions"] = Json(missing);
  }
  return Response::json(out);
}

// Stricter than a check for a null user: a signed-in record without a user id is also answered
// with 401.
void overview_require_user_id(Request& req) {
  if (!auth::viewer_user_id(req.context().current_user)) throw HttpException(401, "未登录");
}

// Feeds the activity banner with the newest live automation action of the viewer's company, or
// null when there is none.
Response overview_active_rpa(Request& req) {
  overview_require_user_id(req);
  std::string tenant = auth::viewer_company_id(req.context().current_user).value_or("");
  if (tenant.empty()) tenant = "default";
  // Serves both as the list of action types to look for and as the step number shown for each. A
  // new type must be added here, or the banner will not find it.
  static const std::map<std::string, int> nodes = {{"send_greeting", 6},
                                                   {"request_resume", 2},
                                                   {"scan_inbound", 6},
                                                   {"send_invite_interview_rpa", 7},
                                                   {"confirm_prepared_invite_rpa", 7},
                                                   {"process_candidates", 4}};
  std::vector<std::string> types;
  for (const auto& [type, idx] : nodes) types.emplace_back(type);
  auto action =
      overview_repo::newest_live_action(types, core::now_utc() - std::chrono::seconds(60), tenant);
  if (!action) return Response::json({{"active", nullptr}});
  const std::string type = json_str(*action, "action_type");
  const std::string data_id = json_str(*action, "data_id");
  std::string name = data_id;
  Json scope = nullptr;
  // Ids with these prefixes stand for runs and not for stored candidates, so the lookup is skipped
  // and the id itself serves as the name unless the batch case replaces it.
  const bool synthetic = data_id.rfind("auto:", 0) == 0 || data_id.rfind("manual_test:", 0) == 0 ||
                         data_id.rfind("manual_", 0) == 0;
  if (!synthetic) {
    auto cand = overview_repo::get_candidate(data_id, tenant);
    if (cand) {
      // A candidate with an empty name keeps the id as its display name.
      if (!json_str(*cand, "name").empty()) name = json_str(*cand, "name");
      if (auto job_id = overview_repo::as_int(cand->value("job_id", Json()))) {
        auto job = overview_repo::get_job_row(*job_id, tenant);
        if (job && !json_str(*job, "title").empty()) scope = (*job)["title"];
      }
    }
  }
  // A batch run has no single job, so the scope comes from the payload's titles. One title is used
  // as it is. Three titles starting with "A" give the scope "A 等 3 岗位" and the name "批量处理中 (3
  // 岗位)".
  if (scope.is_null() && type == "process_candidates") {
    const Json& payload = action->value("payload_json", Json());
    const Json titles = payload.is_object() ? payload.value("job_titles", Json()) : Json();
    if (titles.is_array() && titles.size() == 1) {
      scope = titles[0];
    } else if (titles.is_array() && titles.size() > 1) {
      const std::string n = std::to_string(titles.size());
      scope = json_str(Json{{"t", titles[0]}}, "t") + " 等 " + n + " 岗位";
      name = "批量处理中 (" + n + " 岗位)";
    }
  }
  return Response::json(
      {{"active",
        {{"candidate_name", name},
         {"candidate_data_id", data_id},
         {"current_node_idx", nodes.at(type)},
         {"current_stage", type},
         {"scope", scope},
         {"status", action->value("status", Json())},
         {"started_at", overview_repo::iso_or_null(action->value("claimed_at", Json()))}}}});
}

// ---- Work pool ----

double overview_round1(double v) { return std::round(v * 10.0) / 10.0; }

// Treats a missing field and an empty one alike, so both fall into the same counting group.
std::string overview_or(const Json& row, const char* key, const char* fallback) {
  const std::string v = json_str(row, key);
  return v.empty() ? fallback : v;
}

// `counts` must be an object. A new key starts at 0 and becomes 1; the typed zero makes value()
// read and return 64-bit counts.
void overview_bump(Json& counts, const std::string& key) {
  counts[key] = counts.value(key, int64_t{0}) + 1;
}

// Reads the visible pool rows of the active jobs once and gathers the counts, blocked list and
// priority candidates in a single pass, then sorts and rounds for output.
Response work_pool_dashboard(Request& req) {
  overview_require_user_id(req);
  const Json& viewer = req.context().current_user;
  const std::string tenant = context::current_tenant();
  std::optional<int64_t> filter;
  // An empty "job_id" means no filter; text that is not an integer is refused.
  if (auto q = req.query_opt("job_id"); q && !q->empty()) {
    filter = core::parse_int(*q);
    if (!filter) {
      throw http::validation_error({"query", "job_id"}, "value is not a valid integer",
                                   "type_error.integer");
    }
  }
  // Holds inactive jobs as well. A filter naming an inactive or unknown job leaves `active_ids`
  // empty.
  std::map<int64_t, Json> jobs;
  for (const Json& j : overview_repo::list_job_rows(tenant)) jobs[json_int(j, "id")] = j;
  std::vector<int64_t> active_ids;
  for (const auto& [id, j] : jobs) {
    if (json_bool(j, "is_active", true) && (!filter || *filter == id)) active_ids.emplace_back(id);
  }
  // Rows of candidates the viewer may see (visibility in SQL).
  const auth::SqlCondition vis = domains::hr::access::candidate_visibility_filter(viewer);
  const std::vector<Json> rows = overview_repo::visible_pool_rows(active_ids, vis, tenant);
  Json by_stage = Json::object(), by_tier = Json::object(), by_intent = Json::object();
  Json blocked = Json::array();
  std::map<int64_t, Json> per_job;
  int64_t active = 0, closed_1h = 0, closed_24h = 0;
  // Taken once, so ages in one answer are measured from the same moment.
  const core::Timestamp now = core::now_utc();
  // Points into `rows`, which is const and outlives it; copying the rows is avoided.
  std::vector<const Json*> top;
  for (const Json& r : rows) {
    // A row without a stage is counted as "unknown" and therefore as active, since only "closed"
    // ends it.
    const std::string stage = overview_or(r, "current_stage", "unknown");
    const bool is_active = stage != "closed";
    overview_bump(by_stage, stage);
    const int64_t job_id = json_int(r, "job_id");
    Json& pj = per_job[job_id];
    // The map creates a null entry on a job's first row; the counters must exist before the
    // increments below.
    if (pj.is_null()) {
      pj = {{"total", 0}, {"active", 0}, {"by_stage", Json::object()}, {"by_tier", Json::object()},
            {"by_intent", Json::object()}, {"top_score", nullptr}};
    }
    pj["total"] = json_int(pj, "total") + 1;
    overview_bump(pj["by_stage"], stage);
    const Json& score = r.value("priority_score", Json());
    // Closed rows count for the top score too. It stays null until a numeric score is seen, and is
    // kept unrounded so that close scores compare correctly.
    if (score.is_number() &&
        (pj["top_score"].is_null() || score.get<double>() > pj["top_score"].get<double>())) {
      pj["top_score"] = score.get<double>();
    }
    if (const Json& closed = r.value("closed_at", Json()); closed.is_string()) {
      if (auto ts = core::parse_timestamp(closed.get<std::string>())) {
        // The windows overlap: a row closed 30 minutes ago adds to both counts, one closed 5 hours
        // ago only to the second.
        if (now - *ts <= std::chrono::hours(1)) ++closed_1h;
        if (now - *ts <= std::chrono::hours(24)) ++closed_24h;
      }
    }
    // From here on only open rows count, so the tier and intent counts add up to `active` while
    // the stage counts add up to the total.
    if (!is_active) continue;
    ++active;
    pj["active"] = json_int(pj, "active") + 1;
    overview_bump(by_tier, overview_or(r, "priority_tier", "-"));
    overview_bump(by_intent, overview_or(r, "hr_intent", "unknown"));
    overview_bump(pj["by_tier"], overview_or(r, "priority_tier", "-"));
    overview_bump(pj["by_intent"], overview_or(r, "hr_intent", "unknown"));
    // Keeps the first 20 blocked rows in the order they were read.
    if (!json_str(r, "blocked_reason").empty() && blocked.size() < 20) {
      double since = 0;
      if (const Json& at = r.value("blocked_at", Json()); at.is_string()) {
        if (auto ts = core::parse_timestamp(at.get<std::string>())) {
          // Minutes to one decimal: 95 seconds give 1.6. A missing or unreadable time leaves 0.
          since = overview_round1(std::chrono::duration<double>(now - *ts).count() / 60.0);
        }
      }
      blocked.push_back({{"data_id", r["data_id"]},
                         {"name", r.value("candidate_name", Json())},
                         {"reason", r["blocked_reason"]},
                         {"since_minutes", since}});
    }
    const std::string next = json_str(r, "next_action");
    // Only rows with something left to do qualify: a real next action and a candidate not marked
    // as uninteresting.
    if (json_str(r, "hr_intent") != "no_interest" && !next.empty() && next != "none") {
      top.push_back(&r);
    }
  }
  // Highest score first. A row without a numeric score gets a value far below real scores and goes
  // last; equal scores keep the order of the query.
  std::stable_sort(top.begin(), top.end(), [](const Json* a, const Json* b) {
    auto s = [](const Json* r) {
      const Json& v = r->value("priority_score", Json());
      return v.is_number() ? v.get<double>() : -1e300;
    };
    return s(a) > s(b);
  });
  // Cut only after sorting, otherwise a high score late in the rows would be lost.
  if (top.size() > 10) top.resize(10);
  Json top_out = Json::array();
  for (const Json* r : top) {
    const int64_t job_id = json_int(*r, "job_id");
    auto jit = jobs.find(job_id);
    const Json& score = r->value("priority_score", Json());
    top_out.push_back(
        {{"data_id", (*r)["data_id"]},
         {"name", r->value("candidate_name", Json())},
         {"job_id", r->value("job_id", Json())},
         {"job_title", jit == jobs.end() ? Json("—") : jit->second["title"]},
         {"tier", r->value("priority_tier", Json())},
         {"score", score.is_number() ? Json(overview_round1(score.get<double>())) : Json()},
         {"stage", r->value("current_stage", Json())},
         {"next_action", r->value("next_action", Json())},
         {"ai_score", r->value("ai_score", Json())},
         {"via_active_sourcing", json_bool(*r, "cand_via_active_sourcing")}});
  }
  std::vector<Json> by_job;
  for (auto& [job_id, pj] : per_job) {
    auto jit = jobs.find(job_id);
    Json entry = {{"job_id", job_id},
                  {"job_title", jit == jobs.end() ? Json() : jit->second["title"]},
                  {"is_active", jit == jobs.end() ? Json() : jit->second["is_active"]},
                  {"job_priority",
                   jit == jobs.end() ? 5 : overview_repo::as_int(jit->second["priority"]).value_or(5)}};
    // Adds the gathered counters to the job's own fields; the two sets of keys do not overlap.
    entry.update(pj);
    if (entry["top_score"].is_number()) entry["top_score"] = overview_round1(entry["top_score"]);
    by_job.push_back(std::move(entry));
  }
  // Most active rows first, then higher priority: 4 active at priority 3 come before 2 active at
  // priority 9. Remaining ties stay in ascending job id, the order in which the map was walked.
  std::stable_sort(by_job.begin(), by_job.end(), [](const Json& a, const Json& b) {
    if (json_int(a, "active") != json_int(b, "active")) return json_int(a, "active") > json_int(b, "active");
    return json_int(a, "job_priority") > json_int(b, "job_priority");
  });
  return Response::json({{"total", rows.size()},
                         {"active", active},
                         {"filter_job_id", filter ? Json(*filter) : Json()},
                         {"by_stage", by_stage},
                         {"by_tier", by_tier},
                         {"by_intent", by_intent},
                         {"by_job", Json(by_job)},
                         {"blocked", blocked},
                         {"throughput", {{"closed_last_1h", closed_1h}, {"closed_last_24h", closed_24h}}},
                         {"top_priority", top_out}});
}

// Mirrors the whole tenant into the pool and answers with the counters. The caller must pass both
// the route's update permission and the role check here.
Response work_pool_backfill(Request& req) {
  overview_require_user_id(req);
  std::string role = auth::viewer_role(req.context().current_user);
  // Makes the comparison ignore case, so "Admin" passes. The unsigned char parameter matters
  // because tolower is undefined for negative char values.
  std::transform(role.begin(), role.end(), role.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (role != "admin" && role != "super_admin" && role != "company_admin") {
    throw HttpException(403, "需要 admin 权限");
  }
  auto counters = domains::hr::services::backfill_all(context::current_tenant());
  return Response::json({{"ok", true}, {"counters", counters.to_json()}});
}

}  // namespace

void register_dashboard_overview_routes(http::Router& router) {
  // Guards the activity route only. The overview stays unguarded because its handler tests the
  // permissions itself and can answer in part.
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  // clang-format off
  router.get(  "/overview-v2",        overview_route);
  router.get(  "/active-rpa",         overview_active_rpa).guard(cand_read);
  // clang-format on
}

void register_work_pool_routes(http::Router& router) {
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  // Starting the mirror writes to the pool, so it asks for the update permission where the monitor
  // needs only read.
  auto cand_update = auth::require_feature("hr", "candidate", "update");
  // clang-format off
  router.get(  "/work-pool/dashboard", work_pool_dashboard).guard(cand_read);
  router.post( "/work-pool/backfill",  work_pool_backfill).guard(cand_update);
  // clang-format on
}

}  // namespace korvana::webapp
