// The HR API's interview records: list, create, book in batches, read,
// change, delete, and record an acceptance obtained outside the system.
#include <set>

#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interviews.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/exam_interview_link.hpp"
#include "src/domains/hr/services/manual_schedule.hpp"
#include "src/domains/hr/access/visibility.hpp"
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

// Fetches the logger on each call rather than keeping a global, so nothing here depends on the
// order in which static objects are initialised.
auto hr_iv_log() { return core::logger("webapp.routers.hr_interview_api"); }

// Widths of the record's text columns.
constexpr size_t kIvRoundLabelMax = 32;
constexpr size_t kIvLocationMax = 256;
constexpr size_t kIvInterviewerMax = 64;
constexpr size_t kIvMinuteTokenMax = 64;
constexpr size_t kIvMinuteUrlMax = 512;
constexpr size_t kIvStatusMax = 16;
// Bounds the raw time text as the client sends it. The limit applies before parse_iso_dt turns the
// text into the form that is stored.
constexpr size_t kIvTimeTextMax = 64;
// Text a person writes (notes, feedback, summaries) has the bound of any
// text without a width; a pasted interview transcript may be longer.
constexpr size_t kIvBigTextMax = http::kTextMaxDefault;
constexpr size_t kIvTranscriptMax = 200000;
// Upper limit on data_ids in one batch request. The batch route handles them one after another
// inside a single request, with several repository calls for each, so this also bounds how long
// that request can run.
constexpr size_t kIvBatchMax = 500;

// The set is built on the first call and shared afterwards. Being a std::set it is sorted, which
// fixes the order in which the error text of hr_iv_check_status lists the values.
const std::set<std::string>& hr_iv_statuses() {
  static const std::set<std::string> s = {"cancelled",        "completed",   "exam_done",
                                          "interview_active", "needs_review", "rejected_after_exam",
                                          "scheduled"};
  return s;
}

// Throws a 400 that quotes the refused value and lists the allowed ones. An empty string is
// refused as well, so the create route replaces an empty status with its default before calling
// this.
void hr_iv_check_status(const std::string& status) {
  if (hr_iv_statuses().count(status)) return;
  std::vector<std::string> all(hr_iv_statuses().begin(), hr_iv_statuses().end());
  throw http::HttpException(400, "非法面试状态: " + status + "（允许: " + core::join(all, ", ") + "）");
}

// Shared by the create, mark-accepted and batch routes so that all three agree on the range:
// absent means 1, while 0 or 101 is refused. Null is not allowed either, so the handlers can read
// body["round"] straight into an integer.
Field hr_iv_round() { return Field::int32("round").optional(1).min(1).max(100); }

// Turns an absent value into JSON null instead of an empty string, so a missing time is handed to
// the repository as null.
Json hr_iv_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(); }

// Reverse binding after a creation; never fails the creation.
Json hr_iv_reverse_bind(const Json& record, const std::string& tenant, const char* tag) {
  // Read outside the try block because the warning in the catch branch names it too.
  const std::string data_id = hr::repo::as_text(record.value("data_id", Json()));
  try {
    auto id = hr::repo::as_int(record.value("id", Json()));
    // The bind is attempted only when the record carries a usable id. When it reports success the
    // row is read again by candidate and round, because the copy in hand was taken before the
    // binding changed anything.
    if (id && hr::services::try_bind_recent_attempt(*id, tenant)) {
      auto again = hr::repo::get_interview_by_round(
          data_id, hr::repo::as_int(record.value("round", Json())).value_or(1), {}, tenant);
      if (again) return *again;
    }
  } catch (const std::exception& e) {
    // Swallowed on purpose: the interview is already stored at this point, and an error passed on
    // would make a caller believe that the creation had failed and try it again.
    hr_iv_log()->warn("[{}] {} 反向补绑答题失败(忽略): {}", tag, data_id, e.what());
  }
  // Reached when nothing was bound, when the second read found no row, or after an exception. The
  // caller then gets back the record it passed in.
  return record;
}

Response hr_iv_list_route(Request& req) {
  hiv::viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  // Stands before the repository read, so a refused candidate ends the request before any
  // interview is loaded.
  hiv::require_candidate(req, data_id);
  Json list = Json::array();
  for (Json& r : hr::repo::list_interviews(data_id, context::current_tenant())) list.push_back(std::move(r));
  return Response::json({{"data_id", data_id}, {"interviews", list}});
}

// Creates one interview for the candidate in the path. The body is validated first, then the
// viewer and the candidate are checked, then the round is tested for a clash, and only then is the
// row written. A binding to a recent exam attempt follows as an extra step that cannot undo the
// creation. The batch route repeats the same sequence for each candidate, so a change to the
// fields written here usually has a counterpart there.
Response hr_iv_create_route(Request& req) {
  const Json body = http::validated_body(
      req, {hr_iv_round(),
            Field::text("round_label").optional().allow_null().max_len(kIvRoundLabelMax),
            Field::text("scheduled_at").optional().allow_null().max_len(kIvTimeTextMax),
            Field::text("location").optional().allow_null().max_len(kIvLocationMax),
            Field::text("interviewer").optional().allow_null().max_len(kIvInterviewerMax),
            Field::integer("interviewer_user_id").optional().allow_null(),
            Field::text("feishu_minute_token").optional().allow_null().max_len(kIvMinuteTokenMax),
            Field::text("feishu_minute_url").optional().allow_null().max_len(kIvMinuteUrlMax),
            Field::text("notes").optional().allow_null().max_len(kIvBigTextMax),
            Field::text("status").optional("scheduled").allow_null().max_len(kIvStatusMax)});
  const int64_t user = hiv::viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  hiv::require_candidate(req, data_id);
  const std::string tenant = context::current_tenant();
  const int64_t round = body["round"];
  // A candidate has one interview per round: with round 2 already on record, a second request for
  // round 2 gets a 409 and the existing row stays as it is. The batch route reports the same clash
  // as a failed entry instead.
  if (hr::repo::get_interview_by_round(data_id, round, {}, tenant))
    throw http::HttpException(409, "第 " + std::to_string(round) + " 轮面试已存在");
  // The declared default covers only an absent status. The field may also be null or an empty
  // string, and both arrive here as empty text, so they become "scheduled" before the check that
  // would refuse them.
  std::string status = hr::repo::as_text(body["status"]);
  if (status.empty()) status = "scheduled";
  hr_iv_check_status(status);
  // The time is optional on this route. When parsing yields no value the record is created with a
  // null scheduled_at, whereas mark-invite-accepted insists on one.
  const auto scheduled = hiv::parse_iso_dt(hr::repo::as_text(body["scheduled_at"]));
  Json record;
  try {
    // created_by and match_code are set here and are not body fields, so a client cannot choose
    // them. The code is generated for the tenant that the row is written to.
    Json fields = {{"created_by", user},
                   {"match_code", hr::repo::generate_match_code(12, tenant)},
                   {"round", round},
                   {"round_label", body["round_label"]},
                   {"scheduled_at", hr_iv_or_null(scheduled)},
                   {"location", body["location"]},
                   {"interviewer", body["interviewer"]},
                   {"interviewer_user_id", body["interviewer_user_id"]},
                   {"feishu_minute_token", body["feishu_minute_token"]},
                   {"feishu_minute_url", body["feishu_minute_url"]},
                   {"status", status},
                   {"notes", body["notes"]}};
    record = hr::repo::create_interview(data_id, fields, tenant);
  } catch (const std::exception& e) {
    // Only the insert is covered by this conversion to a 500. The binding step below stays outside
    // it, as it handles its own errors.
    throw http::HttpException(500, std::string("新建失败: ") + e.what());
  }
  // Without an id there is no stored row to bind an attempt to, so such a record goes back to the
  // client unchanged.
  if (record.is_object() && record.contains("id"))
    record = hr_iv_reverse_bind(record, tenant, "create_interview");
  return Response::json({{"ok", true}, {"interview", record}});
}

// Records an acceptance by filling a ManualSchedule and handing it to mark_invite_accepted, which
// does the writing. Unlike the create route, this one does not test for an existing round itself.
// The service signals an interview that is already completed with its own exception, and that
// becomes a 409 here.
Response hr_iv_mark_accepted_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::text("scheduled_at").optional().allow_null().max_len(kIvTimeTextMax),
            Field::text("location").optional().allow_null().max_len(kIvLocationMax),
            Field::text("interviewer").optional().allow_null().max_len(kIvInterviewerMax),
            Field::integer("interviewer_user_id").optional().allow_null(), hr_iv_round(),
            Field::text("round_label").optional("一面").allow_null().max_len(kIvRoundLabelMax),
            Field::text("notes").optional().allow_null().max_len(kIvBigTextMax)});
  const int64_t user = hiv::viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  hiv::require_candidate(req, data_id);
  const auto when = hiv::parse_iso_dt(hr::repo::as_text(body["scheduled_at"]));
  // The field is declared optional, so an absent or null time passes validation and is refused
  // here, with a message that says which format is expected.
  if (!when) throw http::HttpException(400, "scheduled_at 必填（ISO 8601 时间）");
  hr::services::ManualSchedule m;
  // The result is dereferenced without a test, so this line relies on parse_iso_dt returning only
  // text that parse_timestamp can read. Keep the two in step when either format changes.
  m.scheduled_at = *core::parse_timestamp(*when);
  m.created_by = user;
  // Keeps null apart from text: null becomes nullopt, while an empty string is passed on as an
  // empty string.
  auto opt_text = [&body](const char* k) -> std::optional<std::string> {
    return body[k].is_string() ? std::optional<std::string>(body[k].get<std::string>()) : std::nullopt;
  };
  m.location = opt_text("location");
  m.interviewer = opt_text("interviewer");
  m.interviewer_user_id = hr::repo::as_int(body["interviewer_user_id"]);
  m.notes = opt_text("notes");
  m.round = body["round"];
  // The default in the field list covers an absent label only. Null and empty text are mapped to
  // the same "一面" here, so the service receives a non-empty label.
  const std::string label = hr::repo::as_text(body["round_label"]);
  m.round_label = label.empty() ? "一面" : label;
  try {
    return Response::json(hr::services::mark_invite_accepted(data_id, m, context::current_tenant()).to_json());
  } catch (const hr::services::InterviewAlreadyCompleted& e) {
    throw http::HttpException(409, e.what());
  }
}

// An active session of the tenant created within 2 hours of the interview
// time (held as China wall clock; sessions are created in UTC).
std::optional<Json> hr_iv_session_near(const std::string& tenant, const std::string& scheduled_stored) {
  // Worked example: a stored time of 14:00 in China is 06:00 UTC, so sessions created from 04:00
  // to 08:00 UTC qualify, and the newest active one is taken. Without the conversion the window
  // would lie eight hours off. Text that cannot be parsed gives no session rather than an error.
  auto t = core::parse_timestamp(scheduled_stored);
  if (!t) return std::nullopt;
  const core::Timestamp centre = core::to_utc_from_cn(*t);
  return hr::repo::newest_active_exam_session_between(centre - std::chrono::hours(2),
                                                      centre + std::chrono::hours(2), tenant);
}

// Books the same round, time and place for many candidates and ties the records to one exam
// session. Errors in the request itself, such as a bad id list or an unknown session, refuse the
// whole batch before anything is written. After that each candidate succeeds or fails alone and
// ends up in items or in failed. The session is the one given, else an active one near the
// interview time, else a new one made when the first record is about to be written.
Response hr_iv_batch_route(Request& req) {
  const Json body = http::validated_body(
      req, {Field::list("data_ids").max_len(kIvBatchMax),
            Field::text("scheduled_at").max_len(kIvTimeTextMax), hr_iv_round(),
            Field::text("round_label").optional().allow_null().max_len(kIvRoundLabelMax),
            Field::text("location").optional().allow_null().max_len(kIvLocationMax),
            Field::text("interviewer").optional().allow_null().max_len(kIvInterviewerMax),
            Field::integer("interviewer_user_id").optional().allow_null(),
            Field::integer("exam_session_id").optional().allow_null(),
            Field::text("auto_session_test_type").optional().allow_null().max_len(32)});
  const int64_t user = hiv::viewer_user_id(req);
  std::vector<std::string> data_ids;
  for (const Json& d : body["data_ids"]) {
    // The field declaration bounds the list but says nothing about its elements, so they are
    // checked here. One element that is not text, is empty or is longer than 128 characters
    // refuses the whole batch, in the same error form as the validator's.
    if (!d.is_string() || d.get<std::string>().empty() || core::utf8_length(d.get<std::string>()) > 128)
      throw http::validation_error({"body", "data_ids"}, "str type expected", "type_error.str");
    data_ids.push_back(d.get<std::string>());
  }
  if (data_ids.empty()) throw http::HttpException(400, "data_ids 不能为空");
  const auto scheduled = hiv::parse_iso_dt(hr::repo::as_text(body["scheduled_at"]));
  const std::string tenant = context::current_tenant();
  const int64_t round = body["round"];

  const Json& viewer = req.context().current_user;
  auto session_visible = [&](const Json& session) {
    return domains::exam::can_view_exam_session(viewer, hr::repo::as_int(session["team_id"]),
                                                hr::repo::as_text(session["test_type"]));
  };
  std::optional<int64_t> session_id;
  // Both stay null unless the session was found or made automatically, and at most one gets
  // filled: reusing a session sets session_id, which in turn rules out creating one.
  Json auto_created, auto_reused;
  // An id of 0 is treated like an absent one and leads to the automatic choice.
  const auto given = hr::repo::as_int(body["exam_session_id"]);
  if (given && *given != 0) {
    // The session must be one of this tenant's that the viewer may see.
    auto session = hr::repo::get_exam_session(*given, tenant);
    // A session that does not exist and one the viewer may not see give the same 404, so the
    // answer does not reveal that a hidden session exists.
    if (!session || !session_visible(*session))
      throw http::HttpException(404, "考试场次 " + std::to_string(*given) + " 不存在");
    session_id = *given;
  } else {
    // The time is demanded on this branch because it is the centre of the search for a nearby
    // session.
    if (!scheduled) throw http::HttpException(400, "scheduled_at 必填（ISO 8601 时间）");
    if (auto near = hr_iv_session_near(tenant, *scheduled)) {
      session_id = hr::repo::as_int((*near)["id"]);
      auto_reused = {{"id", (*near)["id"]}, {"token", (*near)["token"]}, {"test_type", (*near)["test_type"]}};
    }
  }
  // A new session is made only for a batch that writes a record: just
  // before the first candidate that passed its checks is inserted.
  bool may_create = !session_id && !(given && *given != 0);
  auto ensure_session = [&](const Json& first) {
    if (!may_create) return;
    // Cleared before the attempt, not after it. If creation fails, the next candidates do not try
    // again, and their records are written with a null exam_session_id.
    may_create = false;
    try {
      domains::exam::CreateSessionArgs a;
      a.tenant_id = tenant;
      a.owner_user_id = user;
      const std::string tt = hr::repo::as_text(body["auto_session_test_type"]);
      a.test_type = tt.empty() ? "combined" : tt;
      // The session serves the whole batch but is linked to a single job, namely that of the first
      // candidate who passed the checks.
      a.linked_job_id = hr::repo::as_int(first["job_id"]);
      // 168 hours are seven days. Reuse is switched off because the search for an active session
      // has already been made above, by time window.
      a.ttl_hours = 168;
      a.reuse_if_active = false;
      const Json made = domains::exam::create_session_internal(a);
      session_id = hr::repo::as_int(made["id"]);
      auto_created = {{"id", made["id"]},
                      {"token", made["token"]},
                      {"test_type", made["test_type"]},
                      {"exam_url", made["exam_url"]},
                      {"qr_url", made["qr_url"]}};
    } catch (const http::HttpException& e) {
      // A failed session does not stop the booking. HttpException has a branch of its own because
      // its explanation is in detail() and not in what().
      hr_iv_log()->warn("[interviews/batch] 自动建场次失败: {}", dump_python(e.detail()));
    } catch (const std::exception& e) {
      hr_iv_log()->warn("[interviews/batch] 自动建场次失败: {}", e.what());
    }
  };

  Json items = Json::array(), failed = Json::array();
  // Each candidate runs in its own try block, so one failure leaves the records before and after
  // it intact. An id that appears twice in the list is booked once: the second pass finds the
  // round taken and lands in failed.
  for (const std::string& data_id : data_ids) {
    try {
      auto cand = hr::repo::get_candidate(data_id, tenant);
      if (!cand) {
        failed.push_back({{"data_id", data_id}, {"error", "候选人不存在"}});
        continue;
      }
      // Checked by hand instead of through require_candidate, so that a candidate the viewer may
      // not see becomes an entry in failed and the loop goes on.
      if (!hr::access::can_view_candidate(req.context().current_user,
                                  hr::repo::as_int((*cand)["owner_user_id"]),
                                  hr::repo::as_int((*cand)["team_id"]))) {
        failed.push_back({{"data_id", data_id}, {"error", "你没有权限操作该候选人"}});
        continue;
      }
      const std::string name = hr::repo::as_text((*cand)["name"]);
      if (hr::repo::get_interview_by_round(data_id, round, {}, tenant)) {
        failed.push_back({{"data_id", data_id},
                          {"candidate_name", name},
                          {"error", "第 " + std::to_string(round) + " 轮面试已存在（跳过）"}});
        continue;
      }
      // Must come after the checks, so that a batch in which every candidate is refused creates no
      // session, and before the insert, because the insert reads the session_id that this call
      // sets.
      ensure_session(*cand);
      Json record = hr::repo::create_interview(
          data_id,
          {{"created_by", user},
           {"match_code", hr::repo::generate_match_code(12, tenant)},
           {"round", round},
           {"round_label", body["round_label"]},
           {"scheduled_at", hr_iv_or_null(scheduled)},
           {"location", body["location"]},
           {"interviewer", body["interviewer"]},
           {"interviewer_user_id", body["interviewer_user_id"]},
           {"exam_session_id", session_id ? Json(*session_id) : Json()},
           {"status", "scheduled"}},
          tenant);
      // A record without an id means that nothing was stored, so the candidate counts as failed
      // and must not reach the binding step or the items list.
      if (!record.is_object() || !record.contains("id")) {
        failed.push_back({{"data_id", data_id}, {"error", "未写入（dry-run 模式）"}});
        continue;
      }
      record = hr_iv_reverse_bind(record, tenant, "interviews_batch");
      items.push_back({{"data_id", data_id},
                       {"candidate_name", name},
                       {"candidate_phone", hr::repo::as_text((*cand)["phone"])},
                       {"candidate_job", hr::repo::as_text((*cand)["job"])},
                       {"interview_id", record["id"]},
                       {"match_code", record["match_code"]},
                       {"round", record["round"]},
                       {"round_label", record["round_label"]},
                       {"scheduled_at", record["scheduled_at"]}});
    } catch (const std::exception& e) {
      // The exception text goes into the response, cut to a prefix of 200 so that one long message
      // cannot swell the answer. The cut respects UTF-8, as a split character would break the
      // JSON.
      failed.push_back({{"data_id", data_id}, {"error", core::utf8_prefix(e.what(), 200)}});
    }
  }
  // ok says only that the batch ran. With three ids of which one already has the round, count is 2
  // and failed_count is 1; with all three refused, ok is still true, so a client has to look at
  // the counts.
  return Response::json({{"ok", true},
                         {"count", items.size()},
                         {"failed_count", failed.size()},
                         {"items", items},
                         {"failed", failed},
                         {"auto_created_session", auto_created},
                         {"auto_reused_session", auto_reused}});
}

Response hr_iv_get_route(Request& req) {
  hiv::viewer_user_id(req);
  // The record is returned bare, without the ok and interview wrapper that the create and update
  // routes use.
  return Response::json(hiv::require_interview(req, req.path_int("interview_id")));
}

// Changes only the fields that the client sent with a value. Null is treated like an absent field
// and leaves the stored value alone. The round cannot be changed here, which keeps the
// one-record-per-round check of the creating routes meaningful.
Response hr_iv_update_route(Request& req) {
  Json body = http::validated_body(
      req, {Field::text("round_label").optional().allow_null().max_len(kIvRoundLabelMax),
            Field::text("scheduled_at").optional().allow_null().max_len(kIvTimeTextMax),
            Field::text("location").optional().allow_null().max_len(kIvLocationMax),
            Field::text("interviewer").optional().allow_null().max_len(kIvInterviewerMax),
            Field::integer("interviewer_user_id").optional().allow_null(),
            Field::text("started_at").optional().allow_null().max_len(kIvTimeTextMax),
            Field::text("ended_at").optional().allow_null().max_len(kIvTimeTextMax),
            Field::int32("duration_min").optional().allow_null(),
            Field::text("feedback_text").optional().allow_null().max_len(kIvBigTextMax),
            Field::number("feedback_score").optional().allow_null(),
            Field::text("pass_decision").optional().allow_null().max_len(16),
            Field::text("feishu_minute_token").optional().allow_null().max_len(kIvMinuteTokenMax),
            Field::text("feishu_minute_url").optional().allow_null().max_len(kIvMinuteUrlMax),
            Field::text("transcript_text").optional().allow_null().max_len(kIvTranscriptMax),
            Field::text("transcript_summary").optional().allow_null().max_len(kIvBigTextMax),
            Field::text("status").optional().allow_null().max_len(kIvStatusMax),
            Field::text("notes").optional().allow_null().max_len(kIvBigTextMax)});
  hiv::viewer_user_id(req);
  const int64_t iv = req.path_int("interview_id");
  hiv::require_interview(req, iv);
  // Has to match the field list above: a field that is validated but not named here would be
  // accepted and then silently ignored.
  static const char* const kFields[] = {
      "round_label",   "scheduled_at",  "location",        "interviewer",         "interviewer_user_id",
      "started_at",    "ended_at",      "duration_min",    "feedback_text",       "feedback_score",
      "pass_decision", "feishu_minute_token", "feishu_minute_url", "transcript_text",
      "transcript_summary", "status", "notes"};
  Json fields = Json::object();
  for (const char* k : kFields)
    if (body.contains(k) && !body[k].is_null()) fields[k] = body[k];
  // Nulls have been dropped by now, so the value is text. Empty text is refused here, while the
  // create route turns it into "scheduled".
  if (fields.contains("status")) hr_iv_check_status(fields["status"]);
  // Times are brought into the stored form before the update. One that parses to no value is
  // written as null, which clears the column.
  for (const char* k : {"scheduled_at", "started_at", "ended_at"})
    if (fields.contains(k)) fields[k] = hr_iv_or_null(hiv::parse_iso_dt(fields[k]));
  // The pull time is set by the server whenever a non-empty transcript arrives. Empty text is
  // still stored, but it leaves the earlier pull time in place.
  if (fields.contains("transcript_text") && !fields["transcript_text"].get<std::string>().empty())
    fields["transcript_pulled_at"] = hr::repo::now_stored();
  auto record = hr::repo::update_interview(iv, fields, context::current_tenant());
  // The record was there for the check above, so this covers the case that it vanished before the
  // update ran.
  if (!record) throw http::HttpException(404, "面试记录不存在");
  return Response::json({{"ok", true}, {"interview", *record}});
}

Response hr_iv_delete_route(Request& req) {
  hiv::viewer_user_id(req);
  const int64_t iv = req.path_int("interview_id");
  hiv::require_interview(req, iv);
  // A delete that removes nothing is answered with 404, for example when another request removed
  // the record after the check above.
  if (!hr::repo::delete_interview(iv, context::current_tenant()))
    throw http::HttpException(404, "面试记录不存在");
  return Response::json({{"ok", true}});
}

}  // namespace

// Binds each handler to a feature guard by action. Marking an acceptance and booking a batch both
// count as "create", since they can write new records. The guards decide on the feature alone;
// whether the viewer may touch a particular candidate or interview is decided inside the handlers.
void register_hr_interview_routes(http::Router& router) {
  auto iv_read = auth::require_feature("hr", "interview", "read");
  auto iv_create = auth::require_feature("hr", "interview", "create");
  auto iv_update = auth::require_feature("hr", "interview", "update");
  auto iv_delete = auth::require_feature("hr", "interview", "delete");
  router.get(   "/candidates/{data_id}/interviews",           hr_iv_list_route).guard(iv_read);
  router.post(  "/candidates/{data_id}/interviews",           hr_iv_create_route).guard(iv_create);
  router.post(  "/candidates/{data_id}/mark-invite-accepted", hr_iv_mark_accepted_route).guard(iv_create);
  router.post(  "/interviews/batch",                          hr_iv_batch_route).guard(iv_create);
  router.get(   "/interviews/{interview_id:int}",             hr_iv_get_route).guard(iv_read);
  router.patch( "/interviews/{interview_id:int}",             hr_iv_update_route).guard(iv_update);
  router.del(   "/interviews/{interview_id:int}",             hr_iv_delete_route).guard(iv_delete);
}

}  // namespace korvana::webapp
