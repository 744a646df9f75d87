// The per-candidate routes of the HR API: profile detail, resume file and
// its address, and the merged timeline of events and chat messages.
#include <algorithm>
#include <filesystem>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/evaluation/stage3.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/write_hold.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/object_storage/local_backend.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/db.hpp"
#include "src/storage/docx_convert.hpp"
#include "src/storage/table.hpp"
#include "webapp/routers/hr_api.hpp"

namespace korvana::webapp {

namespace {

using http::Request;
using http::Response;
namespace hrc = domains::hr;

// The result refers into the request's own context, so it must not be kept past the request.
const Json& hr_cand_viewer(Request& req) { return req.context().current_user; }

// The tenant condition matters as much as the id: a row of another company with the same data_id
// must not match.
storage::Where hr_cand_where(const std::string& data_id, const std::string& tenant) {
  return storage::Where().eq("data_id", data_id).eq("tenant_id", tenant);
}

// An empty result means that this tenant has no such row. The callers decide what follows: the
// profile detail turns a missing interaction into null, while the timeline answers 404.
std::optional<Json> hr_cand_row(const storage::Table& table, const std::string& data_id,
                                const std::string& tenant) {
  return storage::select_one(table, hr_cand_where(data_id, tenant));
}

// Membership in either role set is enough. This is the fallback for visibility when no candidate
// row exists whose owner or team could be compared.
bool hr_cand_company_wide(const Json& viewer) {
  const std::string role = auth::viewer_role(viewer);
  return auth::CROSS_TENANT_ROLES.count(role) > 0 || auth::COMPANY_WIDE_ROLES.count(role) > 0;
}

// Visibility of a candidate row; without a row only company-wide roles see.
bool hr_cand_visible(const Json& viewer, const std::optional<Json>& cand) {
  // Without a row there is no owner or team to judge by, so the role alone decides.
  if (!cand) return hr_cand_company_wide(viewer);
  return hrc::access::can_view_candidate(viewer, hrc::repo::as_int((*cand)["owner_user_id"]),
                                         hrc::repo::as_int((*cand)["team_id"]));
}

// A JSON column value: records and lists as read, text parsed; null when
// empty or unparsable.
Json hr_cand_parsed(const Json& v) {
  // An empty {} or [] read as a record turns into null, so "nothing stored" has one form here.
  // Stored text "{}" goes through the parser below instead and comes back as an empty object.
  if (v.is_object() || v.is_array()) return v.empty() ? Json() : v;
  // Numbers and booleans also end here as null, because only containers and text are taken as
  // JSON.
  if (!v.is_string() || v.get_ref<const std::string&>().empty()) return nullptr;
  return parse_json_or(v.get<std::string>(), nullptr);
}

// Criterion names from the job's rubric for criteria that carry none.
Json hr_cand_merge_names(const Json& dims, const Json& rubric_value) {
  // The result is an object on every path: anything else in dims becomes {}, which lets callers
  // answer it without another type check.
  if (!dims.is_object() || dims.empty()) return dims.is_object() ? dims : Json::object();
  const Json rubric = hr_cand_parsed(rubric_value);
  // Without a usable rubric the dimensions go back unchanged, including criteria that have no
  // name.
  if (!rubric.is_object()) return dims;
  // The key is the dimension's slot plus the criterion id, since two dimensions may use the same
  // id for different criteria. With names for ("a", "1") and ("b", "1"), each dimension gets its
  // own.
  std::map<std::pair<std::string, std::string>, std::string> names;
  const Json rdims = rubric.value("dimensions", Json::object());
  if (rdims.is_object())
    for (const auto& [slot, d] : rdims.items())
      if (d.is_object() && d.value("criteria", Json()).is_array())
        for (const Json& c : d["criteria"])
          if (c.is_object() && c.contains("id") && !c["id"].is_null())
            names[{slot, hrc::repo::as_text(c["id"])}] = hrc::repo::as_text(c.value("name", Json("")));
  // The input is const, so the merge fills a new object and leaves the stored signals as they were
  // read.
  Json out = Json::object();
  for (const auto& [slot, d] : dims.items()) {
    Json copy = d;
    // A dimension that is not an object has no criteria to name and is passed on as it is.
    if (!copy.is_object()) {
      out[slot] = copy;
      continue;
    }
    // Missing or malformed criteria become an empty list, so each dimension that is an object
    // leaves here with a list under "criteria".
    Json criteria = copy.value("criteria", Json::array());
    if (!criteria.is_array()) criteria = Json::array();
    for (Json& c : criteria) {
      // A name already present wins over the rubric's; only a missing or empty one is looked up.
      if (!c.is_object() || !hrc::repo::as_text(c.value("name", Json(""))).empty()) continue;
      // The id goes through as_text here as it did when the map was filled, so both sides are
      // compared in the same form.
      auto it = names.find({slot, hrc::repo::as_text(c.value("id", Json("")))});
      // An id that the rubric does not know gets an empty name, so the key exists on each
      // criterion that is an object.
      c["name"] = it == names.end() ? "" : it->second;
    }
    copy["criteria"] = criteria;
    out[slot] = copy;
  }
  return out;
}

// The profile row is the one row that must exist. The candidate, interaction and job rows are
// optional, and the parts of the answer built from them turn null or empty without them. Access is
// settled before the interaction and the job are read.
Response hr_profile_detail_route(Request& req) {
  const std::string data_id = req.path_param("data_id");
  const std::string tenant = context::current_tenant();
  auto profile = hr_cand_row(hrc::candidate_profile_v2_table(), data_id, tenant);
  if (!profile) throw http::HttpException(404, "data_id " + data_id + " 未画像");
  auto cand = hr_cand_row(hrc::candidates_table(), data_id, tenant);
  // The text is the same as for a missing profile, so a viewer without a company-wide role cannot
  // tell that a profile exists whose candidate row is gone.
  if (!cand && !hr_cand_company_wide(hr_cand_viewer(req)))
    throw http::HttpException(404, "data_id " + data_id + " 未画像");
  // A missing candidate row reaches this line only for company-wide roles, which pass, so the 403
  // concerns an existing row that the viewer may not see.
  if (!hr_cand_visible(hr_cand_viewer(req), cand))
    throw http::HttpException(403, "你没有权限查看该候选人");
  auto inter = hr_cand_row(hrc::interactions_table(), data_id, tenant);
  std::optional<Json> job;
  if (inter) {
    // The job linked in the interaction comes first; the tenant condition keeps a stray id from
    // pulling in another company's job.
    if (auto id = hrc::repo::as_int((*inter)["job_id"]))
      job = storage::select_one(hrc::jobs_table(), storage::Where().eq("id", *id).eq("tenant_id", tenant));
  }
  // This fallback matches the candidate's job text with a job title. It also runs when the
  // interaction's job_id found no row. Titles can repeat, so ordering by id keeps the pick the
  // same from call to call.
  if (!job && cand && !hrc::repo::as_text((*cand)["job"]).empty())
    job = storage::select_one(hrc::jobs_table(),
                              storage::Where().eq("tenant_id", tenant).eq("title", (*cand)["job"]),
                              {.order_by = "id"});
  // value() throws on anything but an object, so unusable signals become {} before the reads
  // below.
  Json signals = hr_cand_parsed((*profile)["signals_json"]);
  if (!signals.is_object()) signals = Json::object();
  Json tags = hr_cand_parsed((*profile)["tags"]);
  if (!tags.is_array()) tags = Json::array();
  // The path is agents_raw, then _mega_raw, then dimensions. Each level is checked before the next
  // value() call, because a stored non-object would otherwise throw and fail the whole answer.
  const Json agents = signals.value("agents_raw", Json::object());
  const Json mega = agents.is_object() ? agents.value("_mega_raw", Json::object()) : Json();
  const Json dims = mega.is_object() ? mega.value("dimensions", Json::object()) : Json::object();
  // Names can be filled in only from a job's rubric. Without a job the dimensions are answered as
  // stored, still forced to an object.
  const Json merged = job ? hr_cand_merge_names(dims, (*job)["dynamic_rubric"])
                          : (dims.is_object() ? dims : Json::object());

  // This stays null without a candidate row, while name and boss_job stay empty strings, so the
  // top-level fields keep their text type.
  Json candidate = nullptr;
  std::string name, boss_job;
  if (cand) {
    const Json& c = *cand;
    // The real name is preferred and "name" is the fallback. The timeline route picks in the
    // opposite order, so the two answers may show different names for one candidate.
    name = hrc::repo::as_text(c["real_name"]);
    if (name.empty()) name = hrc::repo::as_text(c["name"]);
    boss_job = hrc::repo::as_text(c["job"]);
    // Work items are answered only as a list, and any other JSON becomes null; base_info is passed
    // on in whatever form it parses to.
    Json work = hr_cand_parsed(c["work_items"]);
    candidate = {{"name", name},
                 {"boss_nickname", c["name"]},
                 {"job", c["job"]},
                 {"phone", c["phone"]},
                 {"email", c["email"]},
                 {"source", c["source"]},
                 {"via_active_sourcing", c["via_active_sourcing"].is_boolean()
                                             ? c["via_active_sourcing"]
                                             : Json(hrc::repo::as_int(c["via_active_sourcing"]).value_or(0) != 0)},
                 {"time", c["time"]},
                 {"preview", c["preview"]},
                 {"base_info", hr_cand_parsed(c["base_info"])},
                 {"work_items", work.is_array() ? work : Json()},
                 {"created_at", hrc::repo::iso_or_null(c["created_at"])},
                 {"updated_at", hrc::repo::iso_or_null(c["updated_at"])}};
  }
  // Null tells the client that no recruiting record exists, as opposed to a record whose fields
  // are empty.
  Json interaction = nullptr;
  if (inter) {
    const Json& i = *inter;
    interaction = Json::object();
    // value() with a null default keeps a column absent from the row from throwing, so the key is
    // still answered.
    for (const char* k : {"status", "ai_score", "ai_summary", "ai_recommendation", "greeting_text"})
      interaction[k] = i.value(k, Json());
    for (const char* k : {"greeted_at", "resume_requested_at", "resume_received_at"})
      interaction[k] = hrc::repo::iso_or_null(i.value(k, Json()));
    // The column holds text but is read as JSON: questions stored as plain prose would be answered
    // as null.
    interaction["screening_questions"] = hr_cand_parsed(i.value("screening_questions_text", Json()));
    interaction["screening_answers"] = hr_cand_parsed(i.value("screening_answers_json", Json()));
    interaction["screening_passed"] = i.value("screening_passed", Json());
    interaction["screening_sent_at"] = hrc::repo::iso_or_null(i.value("screening_sent_at", Json()));
    interaction["screening_judged_at"] = hrc::repo::iso_or_null(i.value("screening_judged_at", Json()));
    interaction["rejection_text"] = i.value("rejection_text", Json());
    interaction["rejected_at"] = hrc::repo::iso_or_null(i.value("rejected_at", Json()));
    for (const char* k : {"hr_final_decision", "hr_override_reason", "hr_reviewer"})
      interaction[k] = i.value(k, Json());
    interaction["hr_reviewed_at"] = hrc::repo::iso_or_null(i.value("hr_reviewed_at", Json()));
    interaction["job_id"] = i.value("job_id", Json());
    interaction["job_title"] = job ? (*job)["title"] : Json();
    interaction["weights_used"] = hr_cand_parsed(i.value("weights_used", Json()));
    interaction["stage3_analysis"] = hr_cand_parsed(i.value("stage3_analysis_json", Json()));
    interaction["stage3_analyzed_at"] = hrc::repo::iso_or_null(i.value("stage3_analyzed_at", Json()));
    interaction["stage3_signal_version"] = i.value("stage3_signal_version", Json());
    interaction["pre_interview_questions"] =
        hr_cand_parsed(i.value("pre_interview_questions_json", Json()));
  }
  // A missing extraction time is answered as an empty string, unlike the times inside candidate
  // and interaction, which stay null.
  const Json extracted = hrc::repo::iso_or_null((*profile)["extracted_at"]);
  return Response::json(
      {{"data_id", data_id},
       {"name", name},
       {"boss_job", boss_job},
       {"resume_pdf_path", inter ? (*inter)["resume_pdf_path"] : Json()},
       {"tags", tags},
       {"summary", (*profile)["summary"].is_string() ? (*profile)["summary"] : Json("")},
       {"signal_map", signals.value("signal_map", Json::object())},
       {"radar_data", signals.value("radar_data", Json::object())},
       {"age", (*profile)["age"]},
       {"gender", (*profile)["gender"]},
       {"mega_dimensions", merged},
       {"errors", signals.value("errors", Json::array())},
       {"extracted_at", extracted.is_null() ? Json("") : extracted},
       {"signal_version", (*profile)["signal_version"]},
       {"extract_model_name", (*profile)["extract_model_name"]},
       {"hr_final_decision", inter ? (*inter)["hr_final_decision"] : Json()},
       {"candidate", candidate},
       {"interaction", interaction}});
}

// The resume path after the visibility check; 404 with `missing` without one.
std::string hr_cand_resume_path(Request& req, const std::string& missing) {
  const std::string data_id = req.path_param("data_id");
  const std::string tenant = context::current_tenant();
  // The interaction is read early, but nothing from it is used until both visibility checks below
  // have passed.
  auto inter = hr_cand_row(hrc::interactions_table(), data_id, tenant);
  auto cand = hr_cand_row(hrc::candidates_table(), data_id, tenant);
  // A missing candidate row is a 404 for ordinary viewers, but company-wide roles go on and may
  // still open a resume held by the interaction.
  if (!cand && !hr_cand_company_wide(hr_cand_viewer(req)))
    throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  if (!hr_cand_visible(hr_cand_viewer(req), cand))
    throw http::HttpException(403, "无权查看此候选人简历");
  const std::string path = inter ? hrc::repo::as_text((*inter)["resume_pdf_path"]) : "";
  // This check comes last, so only a viewer allowed to see the candidate learns that there is no
  // resume.
  if (path.empty()) throw http::HttpException(404, missing);
  return path;
}

// A stored address names a file only within the company's own folder; an
// answer never repeats the stored address.
constexpr const char* kPdfMissingText = "PDF 文件不存在";

// The stored path decides between three ways out: a file this server keeps, a redirect to a signed
// address, or a file in the company's folder. The ownership check must stay ahead of all three.
Response hr_profile_pdf_route(Request& req) {
  const std::string path = hr_cand_resume_path(req, "无简历 PDF");
  const std::string tenant = context::current_tenant();
  // A plain path skips the ownership check here; it is resolved later by company_file, which is
  // given the tenant.
  const bool stored_uri = storage::object_storage::is_storage_uri(path);
  if (stored_uri && !storage::object_storage::tenant_owns_uri(path, tenant, "resumes"))
    throw http::HttpException(404, kPdfMissingText);
  // Without object storage the server keeps resumes itself and serves them.
  if (storage::object_storage::is_served_locally(path)) {
    auto file = storage::object_storage::locally_served_file(path, tenant);
    // A Word resume that the library converted is served as that PDF.
    if (file && storage::is_docx_uri(path)) {
      // The row is read again because hr_cand_resume_path hands back only the path, not the
      // converted copy's address.
      auto inter = hr_cand_row(hrc::interactions_table(), req.path_param("data_id"), tenant);
      const std::string converted = inter ? hrc::repo::as_text((*inter)["resume_pdf_converted"]) : "";
      // The converted address must equal the one derived from the current path, so a copy that
      // belongs to another resume path is not served. If this, the ownership check or the file
      // lookup fails, the Word original is served.
      if (!converted.empty() && converted == storage::converted_uri(path) &&
          storage::object_storage::tenant_owns_uri(converted, tenant, "resumes"))
        if (auto pdf = storage::object_storage::locally_served_file(converted, tenant)) file = pdf;
    }
    if (!file) throw http::HttpException(404, kPdfMissingText);
    // The file may be the Word original or its PDF at this point, so no fixed type is named,
    // unlike in the company folder branch at the end.
    return Response::file(*file, "", file->filename().string());
  }
  if (stored_uri) {
    auto url = storage::object_storage::sign_url(path, tenant, 3600);
    if (!url) throw http::HttpException(404, "签名 URL 生成失败");
    // A 302 is temporary, so clients come back to this route, with its access checks, instead of
    // keeping the signed address.
    return Response::redirect(*url, 302);
  }
  // Only stored values that are no storage address get here. A failed lookup gives the same text
  // as the other missing files and does not reveal the path.
  auto file = storage::object_storage::company_file(path, tenant);
  if (!file) throw http::HttpException(404, kPdfMissingText);
  return Response::file(*file, "application/pdf", file->filename().string());
}

// This applies the same visibility and ownership checks as the file route but returns the address
// as JSON. It does not test whether a locally served file exists; the file route does that when
// the address is opened.
Response hr_profile_pdf_url_route(Request& req) {
  const std::string path = hr_cand_resume_path(req, "无简历文件");
  if (storage::object_storage::is_storage_uri(path) &&
      !storage::object_storage::tenant_owns_uri(path, context::current_tenant(), "resumes"))
    throw http::HttpException(404, kPdfMissingText);
  // A signed address is needed only for objects that this server does not serve itself; everything
  // else falls through to the server's own route.
  if (storage::object_storage::is_storage_uri(path) &&
      !storage::object_storage::is_served_locally(path)) {
    auto url = storage::object_storage::sign_url(path, context::current_tenant(), 3600);
    if (!url) throw http::HttpException(404, "签名 URL 生成失败");
    return Response::json({{"ok", true}, {"url", *url}});
  }
  // The address leads to hr_profile_pdf_route, which repeats the checks. The literal "/api" must
  // stay equal to kHrApiPrefix.
  return Response::json({{"ok", true}, {"url", "/api/profiles/" + req.path_param("data_id") + "/pdf"}});
}

// Events and messages are read separately, brought into a common shape with "kind" and "ts", and
// merged by sorting in memory. Unlike the profile detail, this route needs both the candidate and
// the interaction row.
Response hr_timeline_route(Request& req) {
  if (!auth::viewer_user_id(hr_cand_viewer(req))) throw http::HttpException(401, "未登录");
  const std::string data_id = req.path_param("data_id");
  const std::string tenant = context::current_tenant();
  auto cand = hr_cand_row(hrc::candidates_table(), data_id, tenant);
  if (!cand) throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  if (!hr_cand_visible(hr_cand_viewer(req), cand))
    throw http::HttpException(403, "你没有权限操作该候选人");
  auto inter = hr_cand_row(hrc::interactions_table(), data_id, tenant);
  if (!inter) throw http::HttpException(404, "候选人不存在或无权访问");
  // Values outside the range are pulled in, not refused: 0 or -5 becomes 1, 9000 becomes 2000, and
  // a missing parameter means 500.
  const int64_t limit_events = std::clamp<int64_t>(req.query_int("limit_events", 500), 1, 2000);
  const int64_t limit_messages = std::clamp<int64_t>(req.query_int("limit_messages", 500), 1, 2000);
  // The limit applies after ordering by id, so the earliest rows are kept: of 600 events, the
  // default returns the first 500 and leaves out the newest 100.
  const auto events = storage::select(hrc::events_table(), hr_cand_where(data_id, tenant),
                                      {.order_by = "id", .limit = limit_events});
  // Messages have their own limit, so the merged timeline can hold up to the sum of both, 1000
  // entries by default.
  const auto messages = storage::select(hrc::candidate_messages_table(), hr_cand_where(data_id, tenant),
                                        {.order_by = "id", .limit = limit_messages});
  // Payloads as stored: the mapped read turns unparsable text into {}.
  std::map<int64_t, Json> raw_payloads;
  if (!events.empty()) {
    // The ascending order makes the last element the highest id, which bounds the raw read to the
    // events already selected. Under a descending order this bound would drop nearly all payloads.
    const int64_t last_id = events.back()["id"].get<int64_t>();
    // This query goes around the table mapping to get the payload untouched, so it has to carry
    // the tenant condition itself.
    for (const Json& r : storage::db().read([&](storage::Connection& c) {
           return c.query("SELECT id, payload FROM events WHERE tenant_id = ? AND data_id = ? AND id <= ?",
                          {tenant, data_id, last_id});
         }))
      raw_payloads[r["id"].get<int64_t>()] = r["payload"];
  }
  std::vector<Json> items;
  for (const Json& m : messages) {
    // The message's own time comes first; the time the row was created stands in when there is
    // none.
    Json ts = hrc::repo::iso_or_null(m["boss_ts"]);
    if (ts.is_null()) ts = hrc::repo::iso_or_null(m["created_at"]);
    items.push_back({{"kind", "message"}, {"id", m["id"]}, {"role", m["role"]}, {"text", m["text"]},
                     {"msg_hash", m["msg_hash"]}, {"triggered_by_event_id", m["triggered_by_event_id"]},
                     {"ts", ts}});
  }
  for (const Json& e : events) {
    Json payload = nullptr;
    // An event without an entry in the map gets a null here, which leaves its payload null.
    const Json& raw = raw_payloads[e["id"].get<int64_t>()];
    if (raw.is_object() || raw.is_array()) {
      payload = raw;
    } else if (raw.is_string() && !raw.get_ref<const std::string&>().empty()) {
      payload = parse_json_or(raw.get<std::string>(), nullptr);
      // Text that does not parse is kept under "_raw", cut to a prefix of 500, so the reader still
      // sees what was stored. The text "null" parses to null and therefore ends up here too.
      if (payload.is_null()) payload = {{"_raw", core::utf8_prefix(raw.get<std::string>(), 500)}};
    }
    items.push_back({{"kind", "event"}, {"id", e["id"]}, {"event_type", e["event_type"]},
                     {"target", e["target"]}, {"from_stage", e["from_stage"]}, {"to_stage", e["to_stage"]},
                     {"success", e["success"]}, {"error", e["error"]}, {"duration_ms", e["duration_ms"]},
                     {"correlation_id", e["correlation_id"]}, {"parent_event_id", e["parent_event_id"]},
                     {"payload", payload}, {"ts", hrc::repo::iso_or_null(e["created_at"])}});
  }
  // Entries are ordered by time, then kind, then id, which gives the same sequence on each call
  // even when several share a timestamp.
  std::stable_sort(items.begin(), items.end(), [](const Json& a, const Json& b) {
    const std::string ta = hrc::repo::as_text(a["ts"]), tb = hrc::repo::as_text(b["ts"]);
    // Times are compared as text, which is chronological only while iso_or_null writes them all in
    // one format.
    if (ta != tb) return ta < tb;
    const std::string ka = a["kind"], kb = b["kind"];
    // At equal times "event" sorts before "message", by plain text order.
    if (ka != kb) return ka < kb;
    // The ids come from two tables and mean nothing against each other, so they are compared only
    // within one kind.
    return a["id"].get<int64_t>() < b["id"].get<int64_t>();
  });
  Json timeline = Json::array();
  // The entries are moved out, so items must not be read after this loop.
  for (Json& i : items) timeline.push_back(std::move(i));
  // Here "name" comes before the real name, and a fixed placeholder covers a candidate with
  // neither.
  std::string name = hrc::repo::as_text((*cand)["name"]);
  if (name.empty()) name = hrc::repo::as_text((*cand)["real_name"]);
  if (name.empty()) name = "(未命名)";
  const Json& i = *inter;
  Json candidate = {{"data_id", data_id}, {"name", name}, {"status", i["status"]}, {"job_id", i["job_id"]},
                    {"boss_job_title", i["boss_job_title"]}, {"owner_user_id", (*cand)["owner_user_id"]},
                    {"ai_score", i["ai_score"]}, {"ai_recommendation", i["ai_recommendation"]},
                    {"clarification_count", i["clarification_count"]},
                    {"waiting_until", hrc::repo::iso_or_null(i["waiting_until"])},
                    {"wait_action", i["wait_action"]},
                    {"hold", hrc::repo::hold_of(i)},
                    {"created_at", hrc::repo::iso_or_null(i["created_at"])},
                    {"updated_at", hrc::repo::iso_or_null(i["updated_at"])}};
  // The counts are the numbers of entries returned after the limits, not the totals stored for the
  // candidate.
  return Response::json({{"candidate", candidate},
                         {"timeline", timeline},
                         {"counts", {{"events", events.size()}, {"messages", messages.size()}}}});
}

// The row guard of candidate routes: the tenant's candidate, visible.
Json hr_cand_require_view(Request& req, const std::string& data_id) {
  // This is stricter than the resume check: without a candidate row even a company-wide role gets
  // 404, so callers can rely on a real row.
  auto cand = hr_cand_row(hrc::candidates_table(), data_id, context::current_tenant());
  if (!cand) throw http::HttpException(404, "候选人 " + data_id + " 不存在");
  if (!hr_cand_visible(hr_cand_viewer(req), cand))
    throw http::HttpException(403, "你没有权限操作该候选人");
  return *cand;
}

void hr_cand_require_login(Request& req) {
  if (!auth::viewer_user_id(hr_cand_viewer(req))) throw http::HttpException(401, "未登录");
}

// This route never calls the model. A missing interaction and an empty or unparsable analysis give
// the same answer, a null analysis, not an error.
Response hr_stage3_get_route(Request& req) {
  hr_cand_require_login(req);
  const std::string data_id = req.path_param("data_id");
  hr_cand_require_view(req, data_id);
  auto inter = hr_cand_row(hrc::interactions_table(), data_id, context::current_tenant());
  const Json analysis = inter ? hr_cand_parsed((*inter)["stage3_analysis_json"]) : Json();
  // This return also protects the reads below: a non-null analysis proves that the interaction row
  // exists.
  if (analysis.is_null()) return Response::json({{"data_id", data_id}, {"analysis", nullptr}});
  return Response::json({{"data_id", data_id},
                         {"analysis", analysis},
                         {"analyzed_at", hrc::repo::iso_or_null((*inter)["stage3_analyzed_at"])},
                         {"signal_version", (*inter)["stage3_signal_version"]}});
}

}  // namespace

// The two routes that call the model are lambdas that capture chat by value, so they keep their
// own copy after this function returns.
void register_hr_candidate_routes(http::Router& router, domains::hr::evaluation::GradeChatFn chat) {
  namespace ev = domains::hr::evaluation;
  auto cand_read = auth::require_feature("hr", "candidate", "read");
  auto cand_update = auth::require_feature("hr", "candidate", "update");

  auto stage3_analyze_route = [chat](Request& req) {
    // Login, candidate access and the interaction row are checked in this order before any costly
    // work, so a refused request never reaches the model.
    hr_cand_require_login(req);
    const std::string data_id = req.path_param("data_id");
    const bool force = http::query_flag(req, "force");
    hr_cand_require_view(req, data_id);
    const std::string tenant = context::current_tenant();
    auto inter = hr_cand_row(hrc::interactions_table(), data_id, tenant);
    if (!inter) throw http::HttpException(404, "候选人 " + data_id + " 没有 interaction 记录");
    // The cache counts only when it was stored under the current kStage3Version. Changing that
    // constant makes older analyses run again on the next request, while the GET route keeps
    // returning them with their old version.
    if (!force && hrc::repo::as_text((*inter)["stage3_signal_version"]) == ev::kStage3Version) {
      const Json cached = hr_cand_parsed((*inter)["stage3_analysis_json"]);
      // A matching version with an empty or unparsable analysis falls through to a fresh run.
      if (!cached.is_null())
        return Response::json({{"ok", true},
                               {"cached", true},
                               {"analyzed_at", hrc::repo::iso_or_null((*inter)["stage3_analyzed_at"])},
                               {"analysis", cached}});
    }
    auto inputs = ev::build_stage3_inputs(data_id, tenant);
    if (!inputs) throw http::HttpException(400, "候选人尚未画像（stage_1 缺失），无法做综合分析");
    const Json out = ev::synthesize(*inputs, chat);
    // The exception leaves before store_stage3, so a failed run does not replace an analysis
    // stored earlier.
    if (out.is_null()) throw http::HttpException(500, "stage3 综合分析失败（LLM 输出无效）");
    // The analysis and the trace are both stored, but the client receives only the trace's id.
    auto [analysis, trace] = ev::split_stage3_output(out);
    // The time is taken once, so the stored and the answered timestamp agree.
    const std::string analyzed_at = hrc::repo::now_stored();
    ev::store_stage3(data_id, tenant, analysis, trace, analyzed_at);
    return Response::json({{"ok", true},
                           {"cached", false},
                           {"analyzed_at", hrc::repo::iso_or_null(analyzed_at)},
                           {"analysis", analysis},
                           {"trace_id", trace.is_object() ? trace.value("trace_id", Json()) : Json()}});
  };

  auto questions_route = [chat](Request& req) {
    const std::string data_id = req.path_param("data_id");
    hr_cand_require_view(req, data_id);
    const Json result = ev::generate_pre_interview_questions(data_id, context::current_tenant(), chat);
    // A result without a status counts as ok; only "failed" makes it false. The result's fields
    // are copied afterwards, so an "ok" among them would replace this value.
    Json out = {{"ok", result.value("status", "") != "failed"}};
    for (const auto& [k, v] : result.items()) out[k] = v;
    return Response::json(out);
  };

  // This pattern also fits /profiles/list and /profiles/jobs, which is why the list routes have to
  // be registered earlier.
  router.get("/profiles/{data_id}",                hr_profile_detail_route).guard(cand_read);
  router.get("/profiles/{data_id}/pdf",            hr_profile_pdf_route).guard(cand_read).slow();
  router.get("/profiles/{data_id}/pdf-url",        hr_profile_pdf_url_route).guard(cand_read).slow();
  router.get("/candidates/{data_id}/timeline",     hr_timeline_route).guard(cand_read);
  // Analyzing needs the update right because it stores its result; reading the cached analysis
  // needs only read.
  router.post("/candidates/{data_id}/stage3-analyze", stage3_analyze_route).guard(cand_update).slow();
  router.get("/candidates/{data_id}/stage3-analysis", hr_stage3_get_route).guard(cand_read);
  router.post("/candidates/{data_id}/pre-interview-questions", questions_route)
      .guard(cand_update)
      .slow();
}

}  // namespace korvana::webapp
