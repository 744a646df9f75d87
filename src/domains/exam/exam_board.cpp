/*
 * Builds the results board of an exam session, opens a candidate's resume from it and exports the
 * session as CSV. session_board and shared_board decide who may look and then both call
 * build_board, which checks no permission itself; shared_board afterwards strips and masks the
 * result for outsiders. The resume links it adds are signed for one attempt and one share link,
 * and preview_resume checks them again before it reads a file. Resumes are looked for in the
 * company's own storage first and then in the Feishu table of the linked job. The Feishu lookups
 * run in the session's tenant, as the reader may belong to none.
 */
#include "src/domains/exam/exam_board.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/http_client.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_access.hpp"
#include "src/domains/exam/exam_items.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/exam_sessions.hpp"
#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/http/response.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::exam {

namespace {

auto board_log() { return core::logger("src.domains.exam.exam_board"); }

// A missing key, a null and a value of another type all give nothing, so callers need no check of
// their own.
std::optional<int64_t> board_opt_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Accepts a JSON column either decoded already or still as text. Empty or unreadable text gives
// null, which is why callers test is_object() or is_array() before they read a field.
Json board_parse(const Json& v) {
  if (v.is_object() || v.is_array()) return v;
  if (!v.is_string() || v.get<std::string>().empty()) return nullptr;
  return parse_json_or(v.get<std::string>(), nullptr);
}

Json board_time_or_null(const Json& stored) {
  const std::string t = cn_minutes_text(stored);
  return t.empty() ? Json() : Json(t);
}

// The job must belong to the session's tenant, so an id that points into another company finds
// nothing.
std::optional<Json> board_job(const Json& session) {
  auto job_id = board_opt_int(session, "linked_job_id");
  if (!job_id) return std::nullopt;
  return storage::select_one(
      hr::jobs_table(),
      storage::Where().eq("id", *job_id).eq("tenant_id", session["tenant_id"]));
}

// An empty result stands for no linked job or a job without a table; callers then leave Feishu
// out.
std::string board_feishu_table(const Json& session) {
  auto job = board_job(session);
  return job ? json_str(*job, "feishu_table_id") : "";
}

// data_id -> resume path of the candidates' interaction rows.
std::map<std::string, std::string> board_resume_paths(const std::string& tenant,
                                                      const std::vector<Json>& data_ids) {
  // One query covers all candidates of the board. Rows without a path are left out, and when one
  // data_id has several rows the path read last stays.
  std::map<std::string, std::string> out;
  for (const Json& r : storage::select(
           hr::interactions_table(),
           storage::keyed_where(hr::interactions_table(), "data_id", data_ids, tenant),
           {{"data_id", "resume_pdf_path"}, "", -1, 0})) {
    const std::string path = json_str(r, "resume_pdf_path");
    if (!path.empty()) out[json_str(r, "data_id")] = path;
  }
  return out;
}

// The order of the checks decides the result. A stored evaluation wins over everything, then a
// hand-in without answers, then an attempt still open. Only a handed-in attempt with answers and
// no evaluation gets as far as the failure mark and the age test. Subjects other than employees
// get an empty text, which board_row turns into null.
std::string board_promotion_status(const Json& a) {
  if (json_str(a, "subject_type", "candidate") != "employee") return "";
  const Json eval = board_parse(a["promotion_evaluation_json"]);
  if (eval.is_object() && !eval.empty()) return "graded";
  const Json answers = board_parse(a["promotion_answers_json"]);
  const bool finished = a["finished_at"].is_string();
  if (finished && (!answers.is_object() || answers.empty())) return "no_answer";
  if (!finished) return "answering";
  if (!a["promotion_eval_failed_at"].is_null()) return "eval_failed";
  // finished_at is known to be text here, since an unfinished attempt returned above. A time that
  // cannot be parsed counts as still evaluating.
  auto fin = core::parse_timestamp(a["finished_at"].get<std::string>());
  if (fin && core::now_utc() - *fin > std::chrono::seconds(kEvalStaleSec)) return "stale_pending";
  return "evaluating";
}

// Turns one attempt into its board row. Result columns that are missing or unreadable give null
// fields, and the promotion fields stay null until an evaluation exists, so a row has the same
// keys in either case.
Json board_row(const Json& a, const Json& session, const ItemList& items, bool has_resume) {
  const Json mbti = board_parse(a["mbti_result_json"]);
  const Json holland = board_parse(a["holland_result_json"]);
  const Json ai = board_parse(a["ai_analysis_json"]);
  const Json eval = board_parse(a["promotion_evaluation_json"]);
  Json row = {{"id", a["id"]},
              {"candidate_name", a["candidate_name"]},
              {"phone", a["phone"].is_string() ? a["phone"] : Json("")},
              {"data_id", a["data_id"]},
              {"incomplete", is_recruit_incomplete(a, static_cast<int64_t>(items.size()))},
              {"raw_score", a["raw_score"]},
              {"iq_band", a["iq_band"]},
              {"iq_label", a["iq_label"]},
              {"mbti_type", mbti.is_object() ? mbti.value("type", Json()) : Json()},
              {"mbti_tendency", mbti.is_object() ? mbti.value("tendency", Json()) : Json()},
              {"holland_code", holland.is_object() ? holland.value("code", Json()) : Json()},
              {"holland_top3", holland.is_object() ? holland.value("top3", Json()) : Json()},
              {"duration_sec", a["duration_sec"]},
              {"started_at", cn_minutes_text(a["started_at"])},
              {"finished_at", cn_minutes_text(a["finished_at"])},
              {"ai_overall_score", ai.is_object() ? ai.value("overall_score", Json()) : Json()},
              {"ai_recommendation", ai.is_object() ? ai.value("recommendation", Json()) : Json()},
              {"ai_analyzed_at", board_time_or_null(a["ai_analyzed_at"])},
              {"crt_total", resolve_crt_total(a, session)},
              {"has_resume", has_resume},
              {"matched_by", a.value("matched_by", Json())},
              {"subject_type", a["subject_type"].is_string() ? a["subject_type"] : Json("candidate")},
              {"employee_id", a["employee_id"]},
              {"promotion_score", nullptr},
              {"promotion_max", nullptr},
              {"promotion_evaluation", nullptr}};
  if (eval.is_object()) {
    // `overall` may be present without being an object; the scores then stay null.
    const Json overall = eval.value("overall", Json::object());
    if (overall.is_object()) {
      row["promotion_score"] = overall.value("total_score", Json());
      row["promotion_max"] = overall.value("max_score", Json());
    }
    // A copy, because the takers' answers are added to it below and the parsed evaluation is
    // const.
    Json shown = eval;
    if (shown.contains("per_question") && shown["per_question"].is_array()) {
      const auto by_gseq =
          promotion_answers_by_gseq(board_parse(a["promotion_answers_json"]), items);
      for (Json& q : shown["per_question"]) {
        if (!q.is_object()) continue;
        const Json& seq = q.value("seq", Json());
        // The answers are keyed by text, so the number 3 and the text "3" both look up "3". Any
        // other type gives an empty key.
        const std::string key = seq.is_number_integer() ? std::to_string(seq.get<int64_t>())
                                : seq.is_string()       ? seq.get<std::string>()
                                                        : "";
        auto it = by_gseq.find(key);
        // A question without a recorded answer gets an empty text, so the field is present on each
        // question object.
        q["user_answer"] = it == by_gseq.end() ? "" : it->second;
      }
    }
    row["promotion_evaluation"] = shown;
  }
  const std::string status = board_promotion_status(a);
  row["promotion_status"] = status.empty() ? Json() : Json(status);
  row["promotion_decision"] = a["promotion_decision"];
  row["promotion_decision_reason"] = a["promotion_decision_reason"];
  row["promotion_decided_at"] = board_time_or_null(a["promotion_decided_at"]);
  return row;
}

std::optional<Json> board_session_by_id(int64_t id) {
  return storage::select_one(hr::exam_session_table(), storage::Where().eq("id", id));
}

// A session without an expiry time does not expire.
bool board_expired(const Json& session) {
  const Json exp = session.value("expires_at", Json());
  if (!exp.is_string()) return false;
  auto t = core::parse_timestamp(exp.get<std::string>());
  return t && *t < core::now_utc();
}

// Being logged in is part of the test: an empty viewer fails even if the tenant texts are equal.
// It says nothing about the right to view, which callers check with can_view_exam_session.
bool board_same_tenant_viewer(const Json& viewer, const std::string& viewer_tenant,
                              const Json& session) {
  return viewer.is_object() && !viewer.empty() && viewer_tenant == json_str(session, "tenant_id");
}

// A cell holding a comma, a quote or a line break is wrapped in quotes and its own quotes are
// doubled: a "b", c becomes "a ""b"", c". Other cells pass unchanged.
std::string board_csv_cell(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  return "\"" + core::replace_all(v, "\"", "\"\"") + "\"";
}

// Text is returned bare because dump() would put JSON quotes round it; a number such as 27 becomes
// 27 and null an empty cell.
std::string board_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}


}  // namespace

// For example 13800001234 becomes 138****1234.
std::string mask_phone(const std::string& phone) {
  if (phone.empty()) return "";
  const std::string head = phone.substr(0, std::min<size_t>(3, phone.size()));
  const std::string tail = phone.size() >= 4 ? phone.substr(phone.size() - 4) : phone;
  return head + "****" + tail;
}

// Wraps the `rows` call in a cache and passes `download` through untouched. The cache is held by a
// shared pointer in the lambda, so copies of the returned object share it and it lives as long as
// the last of them. A missing `rows` stays missing, since callers test for that.
FeishuResumes with_cached_resume_keys(FeishuResumes inner) {
  struct Entry {
    core::Timestamp at;
    FeishuRows rows;
  };
  struct Cache {
    std::mutex mu;
    std::map<std::pair<std::string, std::string>, Entry> entries;
  };
  auto cache = std::make_shared<Cache>();
  auto rows = std::move(inner.rows);
  if (rows)
    inner.rows = [cache, rows](const std::string& table_id) {
      // The tenant is part of the key and is read at the time of the call, so callers must enter
      // the session's tenant first. Otherwise rows would be kept under whichever tenant happened
      // to be current.
      const auto key = std::make_pair(context::current_tenant(), table_id);
      const core::Timestamp now = core::now_utc();
      {
        std::lock_guard lock(cache->mu);
        auto it = cache->entries.find(key);
        // An entry dated later than now, as after the clock was set back, is not used; its age
        // would be negative and it would pass as fresh for too long.
        if (it != cache->entries.end() && now >= it->second.at &&
            now - it->second.at < std::chrono::seconds(kResumeKeysCacheSeconds))
          return it->second.rows;
      }
      // Runs without the lock, so a slow table does not hold up readers of others. Two
      // simultaneous misses of one table both fetch, and the later store replaces the earlier.
      FeishuRows fresh = rows(table_id);  // a failure throws and is not kept
      std::lock_guard lock(cache->mu);
      // Entries of tables not viewed for a minute go with the next fill.
      for (auto it = cache->entries.begin(); it != cache->entries.end();)
        it = now - it->second.at >= std::chrono::seconds(kResumeKeysCacheSeconds)
                 ? cache->entries.erase(it)
                 : std::next(it);
      // `now` was read before the fetch, so the time the fetch took counts towards the entry's
      // age.
      cache->entries[key] = Entry{now, fresh};
      return fresh;
    };
  return inner;
}

// Gathers everything the rows need first (attempts, local resumes, Feishu rows, items, job) and
// then builds the rows in one pass. The caller must have settled who may see the result.
Json build_board(const Json& session, const FeishuResumes& feishu) {
  const std::string tenant = json_str(session, "tenant_id");
  storage::SelectOptions newest;
  // The id decides between attempts started at the same time, which keeps the order steady from
  // one call to the next.
  newest.order_by = "started_at DESC, id DESC";
  // The cutoff is written in the stored text form because it is compared with started_at as text
  // below; that works only while both have the same format.
  const auto cutoff = core::to_stored_text(core::now_utc() - std::chrono::hours(kBoardStaleHours));
  std::vector<Json> attempts;
  for (Json& a : storage::select(hr::exam_attempt_table(),
                                 storage::Where().eq("session_id", session["id"]), newest)) {
    // Only unfinished attempts can be stale. A handed-in one stays on the board however old it is.
    const bool stale = a["finished_at"].is_null() && a["started_at"].is_string() &&
                       a["started_at"].get<std::string>() < cutoff;
    if (!stale) attempts.push_back(std::move(a));
  }
  std::vector<Json> data_ids;
  for (const Json& a : attempts)
    if (a["data_id"].is_string()) data_ids.push_back(a["data_id"]);
  // Holds the data_ids whose resume is really present in storage; a path in the database alone
  // does not count.
  std::set<std::string> local;
  for (const auto& [id, path] : board_resume_paths(tenant, data_ids))
    if (storage::object_storage::resume_exists(path, tenant)) local.insert(id);
  // Empty means there is no table or it could not be read, as opposed to a table that was read and
  // has no rows.
  std::optional<FeishuRows> feishu_rows;
  const std::string table_id = board_feishu_table(session);
  if (!table_id.empty() && feishu.rows) {
    try {
      // The rows are fetched as the session's company, whoever is looking; an anonymous reader of
      // the shared board brings no tenant.
      context::TenantScope in_session_tenant(tenant);
      feishu_rows = feishu.rows(table_id);
    } catch (const std::exception& e) {
      // A Feishu failure does not fail the board: candidates with a local resume still show it and
      // the others appear without one.
      board_log()->debug("[exam.list] 飞书简历检查跳过: {}", e.what());
    }
  }
  // Matched to `attempts` by position in the last loop, so the list must not be filtered or
  // reordered after this.
  const std::vector<AttemptCandidate> whose = attempt_candidates(attempts, tenant);
  const ItemList items = items_of(session);
  auto job = board_job(session);
  Json rows = Json::array();
  // The reasoning count each taker was shown, for the handed-in rows whose
  // adult section gave no score (a short or children's form).
  // {attempt id: {correct, total}}, total being the session's reasoning items.
  Json crt_correct = Json::object();
  int64_t crt_items = 0;
  for (const ExamItem& item : items) crt_items += item.bank == "crt" ? 1 : 0;
  // Filled at the first attempt that needs it and reused for the rest, so a board without such
  // attempts does not load the answer keys.
  std::optional<std::map<int64_t, int64_t>> keys;
  for (const Json& a : attempts) {
    if (crt_items == 0 || !a["finished_at"].is_string() || !a["raw_score"].is_null()) continue;
    if (!keys) keys = crt_answer_keys();
    crt_correct[std::to_string(json_int(a, "id"))] = {
        {"correct", crt_correct_count(items, board_parse(a["answers_json"]), *keys)},
        {"total", crt_items}};
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    const AttemptCandidate& c = whose[i];
    // Local storage answers first; the Feishu table is searched only for those without a local
    // file, and a matching row counts only if it carries a file token.
    bool has_resume = !c.data_id.empty() && local.count(c.data_id);
    if (!has_resume && feishu_rows)
      if (auto row = candidate_table_row(c, feishu_rows->rows, feishu_rows->complete))
        has_resume = !feishu_rows->rows[*row].file_token.empty();
    rows.push_back(board_row(attempts[i], session, items, has_resume));
  }
  const std::string token = json_str(session, "token");
  // The session may lack a column (an older row, a caller's partial one): a
  // missing key reads as null, never past the object.
  const Json test_type = session.value("test_type", Json());
  return {{"id", session.value("id", Json())},
          {"token", token},
          {"test_type", test_type.is_string() ? test_type : Json("combined")},
          {"question_count", session.value("question_count", Json())},
          {"linked_job_id", session.value("linked_job_id", Json())},
          {"linked_job_title", job ? job->value("title", Json()) : Json()},
          {"exam_url", exam_url(token)},
          {"qr_url", qr_url(token)},
          {"target_grade", session.value("target_grade", Json())},
          {"attempts", rows},
          {"crt_correct", crt_correct}};
}

// An unknown session, one of another tenant and one the viewer may not see give the same 404, so
// the answer does not tell whether the id exists.
Json session_board(const Json& viewer, const std::string& tenant_id, int64_t session_id,
                   const FeishuResumes& feishu) {
  auto session = board_session_by_id(session_id);
  if (!session || json_str(*session, "tenant_id") != tenant_id ||
      !can_view_exam_session(viewer, board_opt_int(*session, "team_id"),
                             json_str(*session, "test_type")))
    throw http::HttpException(404, "场次不存在");
  return build_board(*session, feishu);
}

// Three kinds of reader arrive here. A viewer with the right to see the session gets the full
// board, an anonymous reader or a colleague without that right gets the masked one through a share
// link, and a login of another tenant is refused even with a valid share link.
Json shared_board(const std::string& token, const Json& viewer, const std::string& viewer_tenant,
                  const FeishuResumes& feishu) {
  const bool logged_in = viewer.is_object() && !viewer.empty();
  std::optional<Json> session;
  bool revoked = false;
  bool by_share_link = false;
  int64_t share_link_id = 0;
  // The share link is tried first. Only a logged-in viewer may use the session's own token
  // instead, and that token leaves by_share_link false, which matters for outsiders below.
  if (auto link = find_share_link(token)) {
    session = board_session_by_id(json_int(*link, "session_id"));
    revoked = !(*link)["revoked_at"].is_null();
    by_share_link = true;
    share_link_id = json_int(*link, "id");
  } else if (logged_in && !token.empty()) {
    session = storage::select_one(hr::exam_session_table(), storage::Where().eq("token", token));
  }
  if (!session) throw http::HttpException(404, "场次不存在或链接已失效");
  const bool same_tenant = board_same_tenant_viewer(viewer, viewer_tenant, *session);
  if (logged_in && !same_tenant) throw http::HttpException(404, "场次不存在或链接已失效");
  // The full board is for those who may view the session; anyone else of
  // the tenant (a client credential included) is an outsider, as an
  // anonymous reader: the session token (in every taker's exam link) shows
  // them nothing, a share link the masked board.
  const bool insider =
      same_tenant && can_view_exam_session(viewer, board_opt_int(*session, "team_id"),
                                           json_str(*session, "test_type"));
  if (!insider && !by_share_link) throw http::HttpException(404, "场次不存在或链接已失效");
  // Closing, revoking and expiry shut out only outsiders; those who may view the session keep
  // their access. The 410 tells a reader whose link was once good that it has ended, unlike the
  // 404 for an unknown one.
  if (!insider) {
    if (revoked || !json_bool(*session, "is_active", true))
      throw http::HttpException(410, "分享链接已被关闭，请联系发起方");
    if (board_expired(*session)) throw http::HttpException(410, "分享链接已过期，请联系发起方");
  }
  // Both kinds of reader start from the same board and the outsider's copy is cut down afterwards.
  // A field newly added to build_board or board_row therefore reaches the shared view unless it is
  // removed or masked below.
  Json board = build_board(*session, feishu);
  if (insider) return board;
  // The taker link would let a read-only viewer start attempts.
  for (const char* key : {"token", "exam_url", "qr_url"}) board.erase(key);
  board["public_view"] = true;
  // The token the reader came with, in place of the session token removed above.
  board["share_token"] = token;
  // The link is signed per row because the signature covers the attempt id: a link for attempt 12
  // does not open attempt 13. It also carries the share token, which preview_resume needs to find
  // the share link it was signed under.
  for (Json& row : board["attempts"]) {
    row["phone"] = mask_phone(json_str(row, "phone"));
    row.erase("data_id");
    // A taker bound by the typed name alone may be somebody else: the
    // shared view opens no resume of theirs until HR confirms the match.
    if (json_bool(row, "has_resume") && json_str(row, "matched_by") != "name")
      row["resume_url"] = "/api/exam/public/attempts/" + std::to_string(json_int(row, "id")) +
                          "/resume?token=" + core::url_encode(token) + "&" +
                          sign_resume_query(json_int(row, "id"), share_link_id);
  }
  // Promotion rows are withheld from outsiders altogether, and the flag lets the page tell a
  // hidden list from a session without attempts.
  if (is_promotion(json_str(*session, "test_type"))) {
    board["attempts"] = Json::array();
    board["promotion_public_hidden"] = true;
  }
  return board;
}

// Clients that do not read filename* fall back to the plain ASCII name; the others decode the
// UTF-8 one, so Chinese names survive in the header.
std::string inline_disposition(const std::string& file_name) {
  return "inline; filename=\"resume.pdf\"; filename*=UTF-8''" + core::url_encode(file_name);
}

// Works in three steps: settle access, find the attempt within that session, then take the first
// resume found, local before Feishu. Having no resume at all is a 404, while a failed Feishu
// download is a 502.
ResumeFile preview_resume(const ResumeRequest& req, const FeishuResumes& feishu) {
  std::optional<Json> session;
  bool revoked = false;
  // Stays empty when the session was found by its own token. An outsider is then refused below
  // whatever signature they bring, so no login test is needed at the lookup.
  std::optional<int64_t> share_link_id;
  if (auto link = find_share_link(req.token)) {
    session = board_session_by_id(json_int(*link, "session_id"));
    revoked = !(*link)["revoked_at"].is_null();
    share_link_id = json_int(*link, "id");
  } else if (!req.token.empty()) {
    session =
        storage::select_one(hr::exam_session_table(), storage::Where().eq("token", req.token));
  }
  if (!session) throw http::HttpException(404, "分享链接无效");
  const bool insider =
      board_same_tenant_viewer(req.viewer, req.viewer_tenant, *session) &&
      can_view_exam_session(req.viewer, board_opt_int(*session, "team_id"),
                            json_str(*session, "test_type"));
  // Outsiders need a live link and a valid signature; a viewer with rights to the session needs
  // neither.
  if (!insider) {
    if (revoked || !json_bool(*session, "is_active", true))
      throw http::HttpException(410, "分享链接已关闭");
    if (board_expired(*session)) throw http::HttpException(410, "分享链接已过期");
    // A signed link opens only with the share token it was handed out
    // under (the session's own token is in every taker's link).
    if (!share_link_id ||
        !resume_signature_valid(req.attempt_id, *share_link_id, req.exp, req.sig))
      throw http::HttpException(403, "预览链接无效或已过期");
  }
  // The attempt is looked up together with the session, so access to one session does not open an
  // attempt of another by changing the id.
  auto attempt = storage::select_one(
      hr::exam_attempt_table(),
      storage::Where().eq("id", req.attempt_id).eq("session_id", (*session)["id"]));
  if (!attempt) throw http::HttpException(404, "候选人不属于该测评场次");
  // The shared board lists no promotion attempts, so outsiders cannot open one here either; the
  // message is that of an attempt not found.
  if (!insider && is_promotion(json_str(*session, "test_type")))
    throw http::HttpException(404, "候选人不属于该测评场次");

  const std::string tenant = json_str(*session, "tenant_id");
  const AttemptCandidate whose = attempt_candidate(*attempt);
  const std::string& data_id = whose.data_id;
  if (!data_id.empty()) {
    const auto paths = board_resume_paths(tenant, {Json(data_id)});
    if (auto it = paths.find(data_id); it != paths.end()) {
      namespace os = storage::object_storage;
      std::optional<std::filesystem::path> local;
      std::string file_name;
      bool temporary = false;
      // A storage address is resolved to a local path and gives its last part as the file name, so
      // .../a/cv.pdf yields cv.pdf. Any other path is looked up among the company's files and
      // takes its name from the file found.
      if (os::is_storage_uri(it->second)) {
        local = os::resolve_to_local_path(it->second, tenant);
        const auto slash = it->second.find_last_of('/');
        file_name = slash == std::string::npos ? "" : it->second.substr(slash + 1);
        // Only a file with this prefix is deleted after reading. Without the test, a resume kept
        // locally would be removed by its first preview.
        temporary = local && local->filename().string().rfind("oss_dl_", 0) == 0;
      } else {
        local = os::company_file(it->second, tenant);
      }
      // When the file is missing, control goes on to the Feishu lookup and does not fail here.
      if (local && std::filesystem::exists(*local)) {
        std::ifstream in(*local, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        if (file_name.empty()) file_name = local->filename().string();
        if (temporary) std::filesystem::remove(*local);
        return {buf.str(), "application/pdf", file_name};
      }
      if (temporary && local) std::filesystem::remove(*local);
    }
  }
  // Stays empty when there is no table, no matching row or the lookup throws; all three end in the
  // 404 below.
  std::string file_token;
  const std::string table_id = board_feishu_table(*session);
  if (!table_id.empty() && feishu.rows) {
    try {
      // Needed for the cache as well, which keys its entries by the current tenant.
      context::TenantScope in_session_tenant(tenant);
      const FeishuRows table = feishu.rows(table_id);
      if (auto row = candidate_table_row(whose, table.rows, table.complete))
        file_token = table.rows[*row].file_token;
    } catch (const std::exception& e) {
      board_log()->warn("[exam.resume] 飞书查附件失败: {}", e.what());
    }
  }
  if (file_token.empty() || !feishu.download)
    throw http::HttpException(404, "候选人尚未上传简历");
  FeishuAttachment att;
  try {
    context::TenantScope in_session_tenant(tenant);
    att = feishu.download(file_token);
  } catch (const std::exception& e) {
    board_log()->warn("[exam.resume] 飞书下载失败: {}", e.what());
    throw http::HttpException(502, std::string("飞书附件下载失败: ") + e.what());
  }
  const std::string name = json_str(*attempt, "candidate_name");
  std::string file_name = name.empty() ? "resume.pdf" : name + "_简历.pdf";
  if (file_name.empty()) file_name = att.file_name;
  // An attachment without a content type is served as PDF.
  return {std::move(att.bytes), att.content_type.empty() ? "application/pdf" : att.content_type,
          file_name};
}

// Applies the same access rule as session_board but reads the attempts directly, so unfinished
// attempts that build_board drops as stale are still exported.
CsvExport export_session_csv(const Json& viewer, const std::string& tenant_id,
                             int64_t session_id) {
  auto session = board_session_by_id(session_id);
  if (!session || json_str(*session, "tenant_id") != tenant_id ||
      !can_view_exam_session(viewer, board_opt_int(*session, "team_id"),
                             json_str(*session, "test_type")))
    throw http::HttpException(404, "Not Found");
  std::vector<Json> attempts =
      storage::select(hr::exam_attempt_table(), storage::Where().eq("session_id", session_id));
  // Scored attempts come first, highest score on top: none, 20, 31 becomes 31, 20, none. Two
  // unscored ones compare as equal, as the sort requires, and equal entries keep the order they
  // were read in.
  std::stable_sort(attempts.begin(), attempts.end(), [](const Json& a, const Json& b) {
    const bool as = a["raw_score"].is_number_integer(), bs = b["raw_score"].is_number_integer();
    if (as != bs) return as;
    return as && a["raw_score"].get<int64_t>() > b["raw_score"].get<int64_t>();
  });
  auto job = board_job(*session);
  const std::string job_title = job ? json_str(*job, "title") : "";
  // The UTF-8 byte order mark, without which some spreadsheet programs read the Chinese text in
  // another encoding.
  std::string out = "\xEF\xBB\xBF";
  // Appends one record, with each cell escaped and CRLF at the end. Header and rows both go
  // through it.
  auto line = [&out](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ",";
      out += board_csv_cell(cells[i]);
    }
    out += "\r\n";
  };
  // These 14 titles must stay in step with the 14 cells written for each attempt below; nothing
  // checks that they match.
  line({"姓名", "手机号", "CRT原始分", "认知档位", "认知描述", "MBTI类型", "霍兰德代码",
        "霍兰德Top3", "用时(分钟)", "开始时间", "交卷时间", "状态", "关联岗位", "候选人源ID"});
  for (const Json& a : attempts) {
    const Json mbti = board_parse(a["mbti_result_json"]);
    const Json holland = board_parse(a["holland_result_json"]);
    std::vector<std::string> top3;
    if (holland.is_object() && holland.value("top3", Json()).is_array())
      for (const Json& t : holland["top3"]) top3.push_back(board_text(t));
    std::string minutes;
    // A missing or zero duration leaves the cell empty. Otherwise seconds become minutes with one
    // decimal: 754 s gives 12.6.
    if (a["duration_sec"].is_number() && a["duration_sec"].get<double>() != 0) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", a["duration_sec"].get<double>() / 60.0);
      minutes = buf;
    }
    line({board_text(a["candidate_name"]), board_text(a["phone"]), board_text(a["raw_score"]),
          board_text(a["iq_band"]), board_text(a["iq_label"]),
          mbti.is_object() ? board_text(mbti.value("type", Json())) : "",
          holland.is_object() ? board_text(holland.value("code", Json())) : "",
          core::join(top3, ","), minutes, cn_minutes_text(a["started_at"]),
          cn_minutes_text(a["finished_at"]), a["finished_at"].is_null() ? "进行中" : "已完成",
          job_title, board_text(a["data_id"])});
  }
  // The day in the file name comes from now_cn(), not from the UTC clock the board's cutoff uses,
  // so near midnight the two may differ.
  const core::CivilTime day = core::civil(core::now_cn());
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", day.year, day.month, day.day);
  return {"CRT测评_第" + std::to_string(session_id) + "场_" + date + ".csv", std::move(out)};
}

}  // namespace korvana::domains::exam
