/*
 * Manages automatic interview invitations: the rules that drive them, the dialogues with
 * candidates, the interview time slots and a test message. The router puts a feature guard on each
 * route, and handlers narrow access further: rule changes go through an editor check, and a single
 * dialogue is reached through one lookup that hides it when its candidate is out of the viewer's
 * sight. Tenant and viewer come from the request's context, not from the body. Work that needs the
 * dialogue engine goes through the functions in AutoInviteEngine, which may be empty. Audit events
 * follow the action they describe, and a failed write is just logged.
 */
#include "webapp/routers/auto_invite_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <vector>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/invite/dialogue_engine.hpp"
#include "src/domains/hr/invite/dispatch.hpp"
#include "src/domains/hr/invite/intent.hpp"
#include "src/domains/hr/invite/slots.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/invites.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"

namespace korvana::webapp {

namespace {

using http::Field;
using http::HttpException;
using http::Request;
using http::Response;
namespace invite_repo = domains::hr::repo;
namespace invite_services = domains::hr::invite;

std::shared_ptr<spdlog::logger> auto_invite_api_log() {
  return core::logger("webapp.routers.auto_invite_api");
}

// Refers into the request's own context, so it must not outlive the request, and current_user has
// to be set before a handler runs.
const Json& auto_invite_viewer(Request& req) { return req.context().current_user; }
std::string auto_invite_tenant() { return context::current_tenant(); }
// A viewer without a user id becomes 0, and that 0 then shows up in owner arguments and audit
// entries.
int64_t auto_invite_viewer_id(Request& req) {
  return auth::viewer_user_id(auto_invite_viewer(req)).value_or(0);
}

bool auto_invite_in(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// ---- Visibility ----

// `cand` is the candidate row as read (none when missing).
bool auto_invite_can_view(Request& req, const std::optional<Json>& cand) {
  // A missing candidate, or one whose owner or team isn't a number, is passed on as empty values;
  // can_view_candidate decides what the viewer may do then.
  return domains::hr::access::can_view_candidate(
      auto_invite_viewer(req), cand ? invite_repo::as_int((*cand)["owner_user_id"]) : std::nullopt,
      cand ? invite_repo::as_int((*cand)["team_id"]) : std::nullopt);
}

// The tenant's dialogue the viewer may see; 404 otherwise. The session's
// candidate row, read for the check, is handed back through `cand_out`.
Json auto_invite_session(Request& req, std::optional<Json>* cand_out = nullptr) {
  // The shared entrance of the routes under /sessions/{sess_id}. They must call it before touching
  // the session, because the guard on the route knows nothing of the candidate behind it.
  auto session = invite_repo::get_invite_session(req.path_int("sess_id"), auto_invite_tenant());
  if (!session) throw HttpException(404, "session 不存在");
  auto cand = invite_repo::get_candidate(json_str(*session, "data_id"), auto_invite_tenant());
  // Answers exactly like a missing session, so a viewer can't find out which ids exist.
  if (!auto_invite_can_view(req, cand)) throw HttpException(404, "session 不存在");
  // Moved out after the check has used it, which saves callers that show the candidate a second
  // read.
  if (cand_out) *cand_out = std::move(cand);
  return *session;
}

// Best effort: the action has already happened when this runs, so an exception here must not turn
// it into a failed request. failure_log needs one {} for the exception text, and since
// fmt::runtime skips the compile-time check, a wrong pattern isn't caught by the compiler.
void auto_invite_event(const char* type, const std::string& data_id, const Json& payload,
                       const char* failure_log) {
  try {
    invite_repo::write_event({.event_type = type, .data_id = data_id, .payload = payload},
                             auto_invite_tenant());
  } catch (const std::exception& e) {
    auto_invite_api_log()->warn(fmt::runtime(failure_log), e.what());
  }
}

// ---- Rules ----

const http::Schema& auto_invite_rule_schema() {
  // Built once and used twice by auto_invite_rule_fields, to validate the body and then to pick
  // the fields that are kept. A field added here therefore reaches the repository without further
  // code. The text lengths are outer bounds; permitted values such as the modes and tiers are
  // checked later.
  static const http::Schema schema = {
      Field::text("name").min_len(1).max_len(64),
      Field::boolean("enabled").optional(false),
      Field::int32("interval_min").optional(60),
      Field::list("job_ids").optional(Json::array()).max_len(500),
      Field::int32("work_hour_start").optional(9),
      Field::int32("work_hour_end").optional(18),
      Field::boolean("work_on_saturday").optional(false),
      Field::int32("min_ai_score").optional(70),
      Field::text("min_recommendation").optional().allow_null().max_len(16),
      Field::text("test_type").optional("combined").max_len(16),
      Field::int32("daily_quota").optional(20).allow_null(),
      Field::int32("slot_capacity").optional(8),
      Field::number("oversend_ratio").optional(1.5).min(0).max(100),
      Field::int32("anchor_step_minutes").optional(60).min(1).max(1440),
      Field::text("invite_send_mode").optional("direct").max_len(16),
      Field::text("mode").optional("quick").max_len(16),
      Field::text("quick_tier").optional("T2").max_len(4),
      Field::text("quick_morning_time").optional("10:00").max_len(5),
      Field::text("quick_afternoon_time").optional("14:00").max_len(5),
  };
  return schema;
}

// The names of the per-owner switch rows.
bool auto_invite_reserved_name(std::string_view name) {
  // Rows with these names can't be created, edited or deleted through the rule routes, nor can
  // another rule be renamed to one of them.
  return name == domains::hr::repo::kAutoModeRuleName ||
         name == domains::hr::repo::kActiveGreetingRuleName;
}

// Every job id names a job of the tenant; 400 otherwise.
void auto_invite_require_tenant_jobs(const Json& job_ids) {
  // Expects integer ids: get<int64_t> below relies on http::integer_items having gone over the
  // list first.
  if (job_ids.empty()) return;
  std::vector<int64_t> ids;
  for (const Json& id : job_ids) ids.push_back(id.get<int64_t>());
  // Reads the jobs with one call for the whole list and then compares. Duplicates do no harm: for
  // [5, 5, 9] with just 5 known, the error names 9.
  std::set<int64_t> known;
  for (const auto& [id, job] : domains::hr::repo::job_rows_by_id(ids, auto_invite_tenant())) {
    known.insert(id);
  }
  for (const Json& id : job_ids) {
    if (!known.count(id.get<int64_t>()))
      throw HttpException(400, "job_ids 含不存在的岗位: " + std::to_string(id.get<int64_t>()));
  }
}

// The rule body checked and completed; 400 with the first broken rule.
Json auto_invite_rule_fields(Request& req) {
  Json checked = http::validated_body(req, auto_invite_rule_schema());
  // Only the rule's own fields are written: other keys are ignored.
  Json body = Json::object();
  // The schema's defaults are in checked already, so a field the client left out still lands in
  // body. An update is thus a full replacement: leaving out interval_min sets it back to 60.
  for (const Field& f : auto_invite_rule_schema()) body[f.name] = std::move(checked[f.name]);
  // Has to come before auto_invite_require_tenant_jobs, which reads the items as integers.
  http::integer_items(body, "job_ids");
  const int64_t interval = body["interval_min"];
  // Compared as text so that the string helper serves here too; 20 becomes "20" and is refused.
  if (!auto_invite_in(std::to_string(interval), {"10", "15", "30", "60"})) {
    throw HttpException(400, "interval_min 只支持 10/15/30/60 分钟");
  }
  const int64_t start = body["work_hour_start"];
  const int64_t end = body["work_hour_end"];
  // An end of 24 means midnight and is allowed. 9 to 18 passes, while 9 to 9 and 22 to 6 don't, so
  // a window can't run over into the next day.
  if (!(0 <= start && start < end && end <= 24)) throw HttpException(400, "工作时间窗口非法");
  const std::string mode = body["mode"];
  if (mode != "quick" && mode != "slow") throw HttpException(400, "mode 只能是 quick 或 slow");
  // The tier counts in quick mode alone; a slow rule keeps whatever short text was sent.
  if (mode == "quick" && !auto_invite_in(json_str(body, "quick_tier"), {"T1", "T2", "T3"})) {
    throw HttpException(400, "quick_tier 只能是 T1/T2/T3");
  }
  for (const char* key : {"quick_morning_time", "quick_afternoon_time"}) {
    const std::string value = body[key];
    // Rewrites a loose time into the padded form, "9:5" to "09:05". In quick mode an unreadable
    // time is refused; in slow mode it stays as sent, because it isn't needed there.
    auto normalized = normalize_hhmm(value);
    if (mode == "quick" && !normalized) {
      throw HttpException(400, std::string(key) + "='" + value + "' 不是合法时间（HH:MM）");
    }
    if (normalized) body[key] = *normalized;
  }
  const int64_t score = body["min_ai_score"];
  if (score < 0 || score > 100) throw HttpException(400, "min_ai_score 必须在 0 到 100 之间");
  // The switch rows are written by the switch routes only.
  // Judged as it will be stored (invisible characters dropped).
  const std::string name = core::clean_name(json_str(body, "name"));
  // A name of only blanks, control or format characters is no name.
  if (name.empty())
    throw http::validation_error({"body", "name"}, "ensure this value has at least 1 characters",
                                 "value_error.any_str.min_length");
  // Uses the cleaned name, so a reserved name with an invisible character slipped in is refused as
  // well.
  if (auto_invite_reserved_name(name)) throw HttpException(400, "规则名 " + name + " 为系统保留");
  // Comes last because it is the one check here that reads the database.
  auto_invite_require_tenant_jobs(body["job_ids"]);
  return body;
}

// Expects a rule already read for the current tenant, as it doesn't check the tenant itself. The
// reserved names are tested before the viewer, so not even a company administrator can change
// those rows here.
void auto_invite_require_rule_editor(Request& req, const Json& rule) {
  const std::string name = json_str(rule, "name");
  if (auto_invite_reserved_name(name)) throw HttpException(400, "规则名 " + name + " 为系统保留");
  const Json& viewer = auto_invite_viewer(req);
  const bool owner = invite_repo::as_int(rule["owner_user_id"]) == auth::viewer_user_id(viewer);
  if (!owner && !auth::COMPANY_ADMIN_ROLES.count(auth::viewer_role(viewer))) {
    throw HttpException(403, "只能修改自己的规则");
  }
}

Response auto_invite_rules_list(Request& req) {
  return Response::json({{"items", invite_repo::list_auto_invite_rules(auto_invite_viewer_id(req),
                                                                       auto_invite_tenant())}});
}

Response auto_invite_rule_create(Request& req) {
  Json body = auto_invite_rule_fields(req);
  const std::string name = body["name"];
  // The name travels as an argument of its own, so it is taken out of the remaining fields.
  body.erase("name");
  return Response::json(invite_repo::create_auto_invite_rule(auto_invite_viewer_id(req), name, body,
                                                             auto_invite_tenant()));
}

Response auto_invite_rule_update(Request& req) {
  const int64_t id = req.path_int("rule_id");
  auto rule = invite_repo::get_auto_invite_rule(id, auto_invite_tenant());
  if (!rule) throw HttpException(404, "规则不存在");
  // Comes before the body is parsed, so someone who may not edit the rule gets the 403 whatever
  // they sent.
  auto_invite_require_rule_editor(req, *rule);
  Json body = auto_invite_rule_fields(req);
  // Turned into its stored text form here, while create hands the array on as it is.
  body["job_ids"] = dump_stored(body["job_ids"]);
  // The rule was there a moment ago, so false here points to a deletion since that read.
  if (!invite_repo::update_auto_invite_rule(id, body, auto_invite_tenant())) {
    throw HttpException(404, "规则不存在");
  }
  return Response::json({{"ok", true}});
}

Response auto_invite_rule_delete(Request& req) {
  const int64_t id = req.path_int("rule_id");
  auto rule = invite_repo::get_auto_invite_rule(id, auto_invite_tenant());
  if (!rule) throw HttpException(404, "规则不存在");
  // Has to stand before the delete, whose call carries the rule id and the tenant but not the
  // viewer.
  auto_invite_require_rule_editor(req, *rule);
  invite_repo::delete_auto_invite_rule(id, auto_invite_tenant());
  return Response::json({{"ok", true}});
}

// ---- Sessions ----

Response auto_invite_sessions_list(Request& req) {
  const long long limit = req.query_int("limit", 100);
  // Refuses values out of range instead of clamping them: 0 and 501 are errors, 1 and 500 pass.
  // The narrowing to int further down relies on this.
  if (limit < 1 || limit > 500) {
    throw http::validation_error({"query", "limit"}, "ensure this value is between 1 and 500",
                                 "value_error.number");
  }
  // Handed to the query along with the filter, not applied to its result. Dropping hidden rows
  // after the limit had been applied could leave a page short while visible sessions remain.
  const auth::SqlCondition vis = domains::hr::access::candidate_visibility_filter(auto_invite_viewer(req));
  invite_repo::InviteSessionFilter filter;
  // An empty "status=" in the query counts as no filter.
  if (auto status = req.query_opt("status"); status && !status->empty()) filter.status = *status;
  // Tests for presence first, so the default 0 doesn't become a filter when the parameter is left
  // out.
  if (req.query_opt("rule_id")) filter.rule_id = req.query_int("rule_id", 0);
  filter.limit = static_cast<int>(limit);
  Json items = Json::array();
  for (Json& s : invite_repo::list_visible_invite_sessions(filter, vis, auto_invite_tenant())) {
    items.push_back(std::move(s));
  }
  return Response::json({{"items", items}});
}

Response auto_invite_session_detail(Request& req) {
  std::optional<Json> cand;
  const Json s = auto_invite_session(req, &cand);
  std::optional<Json> record;
  // A session need not be linked to an interview; record then stays empty, as it does when the
  // linked row can't be found.
  if (auto iid = invite_repo::as_int(s.value("interview_id", Json()))) {
    record = invite_repo::get_interview(*iid, auto_invite_tenant());
  }
  const auto from_record = [&](const char* key) {
    // Gives null for the interview_ keys when there is no record, so the answer has the same shape
    // at every stage of a dialogue.
    return record ? record->value(key, Json()) : Json();
  };
  // value() falls back just for an absent key. A stored null gets through it, which is why the
  // answer tests is_array again and sends [] instead.
  Json transcript = s.value("transcript", Json::array());
  // s is const, so s["..."] can't add an absent key: those columns must be in the row. A missing
  // candidate gives empty name and phone, and a null ai_call_count is answered as 0.
  return Response::json(
      {{"id", s["id"]},
       {"status", s["status"]},
       {"data_id", s["data_id"]},
       {"candidate_name", cand ? json_str(*cand, "name") : ""},
       {"candidate_phone", cand ? json_str(*cand, "phone") : ""},
       {"job_id", s["job_id"]},
       {"rule_id", s["rule_id"]},
       {"transcript", transcript.is_array() ? transcript : Json::array()},
       {"confirmed_time", s["confirmed_time"]},
       {"proposed_time_text", s["proposed_time_text"]},
       {"abandon_reason", s["abandon_reason"]},
       {"last_ai_intent", s["last_ai_intent"]},
       {"ai_call_count", s.value("ai_call_count", Json()).is_null() ? Json(0) : s["ai_call_count"]},
       {"interview_id", s["interview_id"]},
       {"interview_match_code", from_record("match_code")},
       {"interview_invitation_status", from_record("invitation_status")},
       {"interview_invitation_error", from_record("invitation_error")},
       {"interview_invitation_sent_at", from_record("invitation_sent_at")},
       {"last_message_at", s["last_message_at"]},
       {"next_action_at", s["next_action_at"]},
       {"created_at", s["created_at"]}});
}

Response auto_invite_takeover(Request& req) {
  const Json s = auto_invite_session(req);
  // Stored before the event is written, so the audit trail doesn't record a takeover whose update
  // threw.
  invite_repo::update_invite_session(json_int(s, "id"), {{"status", "human_takeover"}},
                                     auto_invite_tenant());
  auto_invite_event("hr_takeover", json_str(s, "data_id"),
                    {{"by_user_id", auto_invite_viewer_id(req)}, {"session_id", s["id"]}},
                    "[auto_invite] takeover 审计写入异常（不阻塞）: {}");
  return Response::json({{"ok", true}});
}

// Shows what the engine would make of the candidate's latest message. This handler itself stores
// nothing: it gathers the same kind of inputs a real step needs, asks for the intent and returns
// it.
Response auto_invite_dry_run(Request& req, const AutoInviteEngine& engine) {
  std::optional<Json> cand;
  const Json s = auto_invite_session(req, &cand);
  Json transcript = s.value("transcript", Json::array());
  if (!transcript.is_array()) transcript = Json::array();
  // empty() must be tested first, because back() on an empty array is undefined. When the last
  // turn isn't the candidate's there is nothing to interpret, and that is answered as ok false,
  // not as an error.
  if (transcript.empty() || json_str(transcript.back(), "role") != "candidate") {
    return Response::json({{"ok", false}, {"msg", "transcript 末尾不是候选人，无新消息可解析"}});
  }
  const std::string tenant = auto_invite_tenant();
  // A missing candidate or job leaves its text empty and the dry run goes on.
  const std::string name = cand ? json_str(*cand, "name") : "";
  std::string title;
  if (auto job_id = invite_repo::as_int(s.value("job_id", Json()))) {
    if (auto job = invite_repo::get_job(*job_id, tenant)) title = json_str(*job, "title");
  }
  // Without a rule the options keep their own defaults. With one, a column holding null or another
  // type falls back to 8, 1.5 or 60, the same defaults as in the rule schema.
  invite_services::SlotOptions options;
  if (auto rule_id = invite_repo::as_int(s.value("rule_id", Json()))) {
    if (auto rule = invite_repo::get_auto_invite_rule(*rule_id, tenant)) {
      options.slot_capacity =
          static_cast<int>(invite_repo::as_int((*rule)["slot_capacity"]).value_or(8));
      options.oversend_ratio =
          (*rule)["oversend_ratio"].is_number() ? (*rule)["oversend_ratio"].get<double>() : 1.5;
      options.anchor_step_minutes =
          static_cast<int>(invite_repo::as_int((*rule)["anchor_step_minutes"]).value_or(60));
      options.allow_saturday = json_bool(*rule, "work_on_saturday");
    }
  }
  const std::vector<Json> slot_records = invite_repo::list_available_time_slots(true, tenant);
  const auto slots = invite_services::slots_from_records(slot_records);
  // Needs the options filled in first: bookings are loaded with the rule's step, the same one the
  // search below receives, so both count on one grid.
  const auto booked = invite_services::load_booked_anchors(tenant, 7, options.anchor_step_minutes);
  std::optional<core::Timestamp> around;
  // Searches around the time the session suggests. If that is absent or unreadable, the search
  // centres on this moment tomorrow, China time.
  if (s.value("suggested_time", Json()).is_string()) {
    around = core::parse_timestamp(s["suggested_time"].get<std::string>());
  }
  if (!around) around = core::now_cn() + std::chrono::hours(24);
  std::vector<std::string> anchors;
  // Asks for up to three anchors and passes them on as ISO text, which is the form
  // dialogue_auto_invite_engine parses back.
  for (const auto& a :
       invite_services::find_nearby_available_anchors(*around, slots, booked, options, 3)) {
    anchors.push_back(core::to_iso(a));
  }
  try {
    // Thrown inside the try on purpose of the handler below: an empty engine function and a failed
    // model call both end as ok false with an error text.
    if (!engine.call_llm_for_intent) throw std::runtime_error("invitation engine not available");
    Json intent = engine.call_llm_for_intent(transcript, slot_records, name, title, anchors);
    return Response::json({{"ok", true},
                           {"intent", intent.value("intent", Json())},
                           {"confirmed_time", intent.value("confirmed_time", Json())},
                           {"ai_reply", intent.value("ai_reply", Json())},
                           {"ai_reasoning", intent.value("ai_reasoning", Json())}});
  } catch (const std::exception& e) {
    // Cut so that a long message from the engine doesn't fill the answer.
    return Response::json({{"ok", false}, {"error", core::utf8_prefix(e.what(), 200)}});
  }
}

Response auto_invite_confirm_prepared(Request& req) {
  const Json s = auto_invite_session(req);
  const auto iid = invite_repo::as_int(s.value("interview_id", Json()));
  if (!iid) throw HttpException(400, "session 没有关联的 InterviewRecord（还未到时间确认阶段）");
  auto record = invite_repo::get_interview(*iid, auto_invite_tenant());
  if (!record) throw HttpException(404, "InterviewRecord 不存在");
  const std::string status = json_str(*record, "invitation_status");
  // Lets one state through. Once the record has moved on from "prepared", a repeated confirmation
  // is refused, and the message names the current status.
  if (status != "prepared") {
    throw HttpException(400, "邀请状态不是 prepared（当前 " + status + "），无需确认");
  }
  // The owner of the rule behind the session. It stays empty when the session has no rule or the
  // rule can't be found, and the invitation is sent off without it.
  std::optional<int64_t> owner;
  if (auto rule_id = invite_repo::as_int(s.value("rule_id", Json()))) {
    if (auto rule = invite_repo::get_auto_invite_rule(*rule_id, auto_invite_tenant())) {
      owner = invite_repo::as_int((*rule)["owner_user_id"]);
    }
  }
  // The label records who confirmed: viewer 7 gives "hr_confirm:user7".
  return Response::json(invite_services::send_confirm_prepared_invite(
                            json_str(s, "data_id"), auto_invite_tenant(),
                            "hr_confirm:user" + std::to_string(auto_invite_viewer_id(req)),
                            json_int(s, "id"), owner)
                            .to_json());
}

Response auto_invite_release_ai(Request& req) {
  const Json s = auto_invite_session(req);
  const std::string status = json_str(s, "status");
  // A finished dialogue must not be made due again, so it is refused before the time is touched.
  if (invite_repo::is_final_invite_session_status(status)) {
    throw HttpException(400, "session 状态 " + status + " 不能放行");
  }
  // Doesn't run the engine. It sets the next action to the present moment in UTC, which makes the
  // session due for the background job the answer mentions.
  invite_repo::update_invite_session(json_int(s, "id"),
                                     {{"next_action_at", core::to_stored_text(core::now_utc())}},
                                     auto_invite_tenant());
  auto_invite_event("hr_release_ai", json_str(s, "data_id"),
                    {{"by_user_id", auto_invite_viewer_id(req)}, {"session_id", s["id"]}},
                    "[auto_invite] release-ai 审计写入异常（不阻塞）: {}");
  return Response::json({{"ok", true}, {"msg", "已放行，AI cron 30s 内将处理"}});
}

Response auto_invite_tick(Request& req, const AutoInviteEngine& engine) {
  const Json s = auto_invite_session(req);
  // Tested after the session lookup, so a hidden session is a 404 even without an engine. The
  // stored status goes back as new_status, telling the caller that nothing moved.
  if (!engine.process_session_tick) {
    return Response::json({{"action", "no_op"},
                           {"new_status", s["status"]},
                           {"error", "invitation engine not available"}});
  }
  // Runs the step within this request, unlike release-ai, which leaves it to the background job.
  return Response::json(engine.process_session_tick(json_int(s, "id"), auto_invite_tenant()));
}

// ---- Time slots ----

Json auto_invite_slot_fields(Request& req) {
  static const http::Schema schema = {
      Field::int32("weekday").optional().allow_null(),
      Field::text("start_time").max_len(8),
      Field::text("end_time").max_len(8),
      Field::boolean("enabled").optional(true),
      Field::text("note").optional().allow_null().max_len(64),
  };
  Json body = http::validated_body(req, schema);
  // Null is a permitted weekday and is kept; a number must lie between 0 and 6.
  if (!body["weekday"].is_null()) {
    const int64_t w = body["weekday"];
    if (w < 0 || w > 6) throw HttpException(400, "weekday 必须 0-6");
  }
  // The schema lets eight characters through, so "09:00:00" gets as far as this and is refused
  // here for having three parts.
  auto start = normalize_hhmm(body["start_time"]);
  auto end = normalize_hhmm(body["end_time"]);
  if (!start || !end) throw HttpException(400, "时间格式必须是 HH:MM");
  // Comparing as text works because both are padded: "9:00" < "10:00" is false, "09:00" < "10:00"
  // is true. Equal times are refused, and so is a slot that would cross midnight.
  if (!(*start < *end)) throw HttpException(400, "start < end");
  // Written back so the repository gets the padded form.
  body["start_time"] = *start;
  body["end_time"] = *end;
  return body;
}

Response auto_invite_slots_list(Request&) {
  return Response::json(
      {{"items", invite_repo::list_available_time_slots(false, auto_invite_tenant())}});
}

Response auto_invite_slot_create(Request& req) {
  const Json body = auto_invite_slot_fields(req);
  std::optional<int> weekday;
  // Null becomes an empty optional, as it does for the note, and the cast can't lose anything
  // since the range was checked.
  if (!body["weekday"].is_null()) weekday = static_cast<int>(body["weekday"].get<int64_t>());
  return Response::json(invite_repo::create_time_slot(
      weekday, json_str(body, "start_time"), json_str(body, "end_time"), auto_invite_viewer_id(req),
      body["note"].is_null() ? std::nullopt
                             : std::optional<std::string>(body["note"].get<std::string>()),
      auto_invite_tenant()));
}

Response auto_invite_slot_update(Request& req) {
  const int64_t id = req.path_int("slot_id");
  const Json body = auto_invite_slot_fields(req);
  // Writes the five columns together, so a field left out is reset: enabled goes back to true,
  // weekday and note to null. Slots have no owner check like rules; the route's guard and the
  // tenant decide.
  if (!invite_repo::update_time_slot(id,
                                     {{"weekday", body["weekday"]},
                                      {"start_time", body["start_time"]},
                                      {"end_time", body["end_time"]},
                                      {"enabled", body["enabled"]},
                                      {"note", body["note"]}},
                                     auto_invite_tenant())) {
    throw HttpException(404, "slot 不存在");
  }
  return Response::json({{"ok", true}});
}

Response auto_invite_slot_delete(Request& req) {
  if (!invite_repo::delete_time_slot(req.path_int("slot_id"), auto_invite_tenant())) {
    throw HttpException(404, "slot 不存在");
  }
  return Response::json({{"ok", true}});
}

// ---- Test message ----

Response auto_invite_test_send(Request& req) {
  static const http::Schema schema = {Field::text("data_id").min_len(1).max_len(128),
                                      Field::text("text").max_len(2000)};
  const Json body = http::validated_body(req, schema);
  const std::string data_id = body["data_id"];
  const auto cand = invite_repo::get_candidate(data_id, auto_invite_tenant());
  // Refuses a candidate that exists but is out of the viewer's sight. An unknown data_id isn't
  // stopped here and goes on to send_invite_message, whose result the client sees.
  if (cand && !auto_invite_can_view(req, cand)) {
    throw HttpException(403, "你没有权限操作该候选人");
  }
  const std::string text = body["text"];
  const auto result = invite_services::send_invite_message(
      {.data_id = data_id,
       .text = text,
       .tenant_id = auto_invite_tenant(),
       .requested_by = "test_send:user" + std::to_string(auto_invite_viewer_id(req))});
  // Written whatever the result was, with its status, so failed attempts that returned normally
  // are on record too. The text is shortened to a preview.
  auto_invite_event("hr_test_send", data_id,
                    {{"by_user_id", auto_invite_viewer_id(req)},
                     {"text_preview", core::utf8_prefix(text, 120)},
                     {"result_status", result.status}},
                    "[auto_invite] test-send 审计写入异常（不阻塞）: {}");
  return Response::json(result.to_json());
}

}  // namespace

// Accepts one or two digits on both sides of a single colon and pads them: "9:5" gives "09:05".
// "24:00", "9:60", "0900" and "" give nothing. Callers depend on the fixed width when they compare
// times as text.
std::optional<std::string> normalize_hhmm(const std::string& text) {
  const auto parts = core::split(text, ":");
  if (parts.size() != 2) return std::nullopt;
  int values[2] = {0, 0};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& p = parts[i];
    // Must come before stoi: with one or two digits and nothing else, the conversion can neither
    // throw nor overflow, and signs or blanks such as "+9" are refused.
    if (p.empty() || p.size() > 2 || !std::all_of(p.begin(), p.end(), ::isdigit))
      return std::nullopt;
    values[i] = std::stoi(p);
  }
  if (values[0] > 23 || values[1] > 59) return std::nullopt;
  return fmt::format("{:02d}:{:02d}", values[0], values[1]);
}

// Fills both functions with the real dialogue code. Passing a different AutoInviteEngine to the
// router replaces them without a change to the handlers.
AutoInviteEngine dialogue_auto_invite_engine() {
  AutoInviteEngine engine;
  engine.process_session_tick = [](int64_t session_id, const std::string& tenant_id) {
    return domains::hr::invite::process_session_tick(session_id, tenant_id);
  };
  engine.call_llm_for_intent = [](const Json& transcript, const std::vector<Json>& slot_records,
                                  const std::string& candidate_name, const std::string& job_title,
                                  const std::vector<std::string>& nearby_anchors) {
    std::vector<invite_services::Anchor> anchors;
    // Turns the ISO texts from the dry run back into time values; one that can't be parsed is
    // dropped instead of failing the call.
    for (const auto& text : nearby_anchors) {
      if (auto t = domains::hr::invite::parse_invite_time_text(text)) anchors.push_back(*t);
    }
    return domains::hr::invite::call_llm_for_intent(
        transcript, invite_services::slots_from_records(slot_records), candidate_name, job_title,
        anchors);
  };
  return engine;
}

http::Router auto_invite_router(AutoInviteEngine engine) {
  http::Router router(kAutoInvitePrefix);
  auto read = auth::require_feature("hr", "interview", "read");
  auto create = auth::require_feature("hr", "interview", "create");
  auto update = auth::require_feature("hr", "interview", "update");
  auto del = auth::require_feature("hr", "interview", "delete");
  // Captures the engine by value, so the routes don't depend on how long the caller's object
  // lives.
  auto dry_run = [engine](Request& req) { return auto_invite_dry_run(req, engine); };
  auto tick = [engine](Request& req) { return auto_invite_tick(req, engine); };
  // clang-format off
  router.get(  "/rules",                              auto_invite_rules_list).guard(read);
  router.post( "/rules",                              auto_invite_rule_create).guard(create);
  // The names in braces must match what the handlers pass to path_int: rule_id, sess_id and
  // slot_id.
  router.put(  "/rules/{rule_id:int}",                auto_invite_rule_update).guard(update);
  router.del(  "/rules/{rule_id:int}",                auto_invite_rule_delete).guard(del);
  router.get(  "/sessions",                           auto_invite_sessions_list).guard(read);
  router.get(  "/sessions/{sess_id:int}",             auto_invite_session_detail).guard(read);
  router.post( "/sessions/{sess_id:int}/takeover",    auto_invite_takeover).guard(update);
  // A POST, yet guarded by "read", because the handler stores nothing. It is marked slow like
  // tick, as both wait for the engine.
  router.post( "/sessions/{sess_id:int}/dry-run",     dry_run).guard(read).slow();
  router.post( "/sessions/{sess_id:int}/confirm-prepared", auto_invite_confirm_prepared).guard(update);
  router.post( "/sessions/{sess_id:int}/release-ai",  auto_invite_release_ai).guard(update);
  router.post( "/sessions/{sess_id:int}/tick",        tick).guard(update).slow();
  router.get(  "/time-slots",                         auto_invite_slots_list).guard(read);
  router.post( "/time-slots",                         auto_invite_slot_create).guard(create);
  router.put(  "/time-slots/{slot_id:int}",           auto_invite_slot_update).guard(update);
  router.del(  "/time-slots/{slot_id:int}",           auto_invite_slot_delete).guard(del);
  router.post( "/test-send",                          auto_invite_test_send).guard(create);
  // clang-format on
  return router;
}

}  // namespace korvana::webapp
