/*
 * Serves the HR routes for candidate and profile lists, feedback on AI scores, and the refreshing
 * of those scores, and mounts the other HR route groups on the same router. Recomputing a job's
 * scores works inside the request from signals already stored, while rescoring and reprofiling
 * hand one profile per candidate to the enqueue function. The queueing routes share one counted
 * run per company, found by profile_run_key: it is opened first, each candidate is triggered into
 * it, and it is then closed, while the progress route reads it. Handlers take the tenant from the
 * current context, and what names candidates in a run or a sample is cut down to those the viewer
 * may see.
 */
#include "webapp/routers/hr_api.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "src/auth/rbac.hpp"
#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/evaluation/scoring.hpp"
#include "src/domains/hr/feishu/feishu_candidate_list.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/product/startup.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/http/http.hpp"
#include "src/storage/db.hpp"
#include "src/storage/object_storage/storage.hpp"
#include "src/storage/table.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "webapp/hr_request_guards.hpp"
#include "webapp/routers/dashboard_api.hpp"
#include "webapp/routers/hr_runner_api.hpp"
#include "webapp/routers/hr_settings_api.hpp"

namespace korvana::webapp {

namespace eval = domains::hr::evaluation;

namespace {

using http::Field;
using http::Request;
using http::Response;
namespace hr = domains::hr;

// The reference points into the request's context, so it must not be kept for work that outlives
// the request, such as a job given to spawn.
const Json& hr_api_viewer(Request& req) { return req.context().current_user; }


constexpr int64_t kProfilesPageMax = 200;

Response hr_profiles_list_route(Request& req) {
  // Stays empty when the query has no job_id, so that no filter and a job number remain two
  // different things; the default 0 alone would blur them.
  std::optional<int64_t> job_id;
  if (req.query_opt("job_id")) job_id = req.query_int("job_id", 0);
  // A page is 1 to 200 rows, like the resume library's: the answer's size
  // follows the page, never the table.
  const auto page = req.page_limit(100, kProfilesPageMax);
  return Response::json(hr::list_profiles(hr_api_viewer(req), context::current_tenant(), job_id,
                                          page.limit, req.query("sort", "job_fit"), page.offset));
}

// Takes the same optional job filter as the profile list but has no paging: the whole list is
// built in one answer.
Response hr_feishu_candidates_route(Request& req) {
  std::optional<int64_t> job_id;
  if (req.query_opt("job_id")) job_id = req.query_int("job_id", 0);
  return Response::json(
      domains::hr::feishu::feishu_candidate_list(hr_api_viewer(req), context::current_tenant(), job_id));
}

Response hr_profiles_jobs_route(Request&) {
  return Response::json(hr::list_profile_jobs(context::current_tenant()));
}

// Drops from each list of `details` ({"enqueued": [...], "failed": [...]})
// the entries whose candidate the viewer may not see.
void hr_api_only_visible(const Json& viewer, Json& details) {
  // Anything but an object is left as it came; inside an object, members that are not lists are
  // left alone too.
  if (!details.is_object()) return;
  std::vector<std::string> keys;
  // The ids of all lists are gathered first, so visibility is asked once for the whole answer and
  // not once per entry.
  for (const auto& [_, list] : details.items())
    if (list.is_array())
      for (const Json& item : list) keys.push_back(json_str(item, "data_id"));
  const std::set<std::string> seen =
      hr::access::visible_candidate_keys(viewer, context::current_tenant(), keys);
  // Each list is rebuilt in its old order. With a and b enqueued, c failed, and only a and c
  // visible, enqueued becomes [a] and failed [c]. Kept entries are moved out of the old list,
  // which is replaced straight after.
  for (auto& [_, list] : details.items()) {
    if (!list.is_array()) continue;
    Json kept = Json::array();
    for (Json& item : list)
      if (seen.count(json_str(item, "data_id"))) kept.push_back(std::move(item));
    list = std::move(kept);
  }
}

// Registered without a guard because the right needed depends on the task: "rescore" asks for the
// candidate update feature, any other name for a super admin role. A new branch here has to make
// its own check.
Response hr_ops_progress_route(Request& req) {
  const std::string task = req.require_query("task");
  if (task == "rescore") {
    auth::check_feature(hr_api_viewer(req), "hr", "candidate", "update");
    // Filled in by status with the candidate under way; while it is empty there is nobody to hide
    // and the visibility lookup is skipped.
    std::string current_key;
    Json status = hr::ops_progress::status(eval::profile_run_key(context::current_tenant()),
                                           "rescore", &current_key);
    // The candidate under way is named only to those who see it.
    if (!current_key.empty() &&
        !hr::access::visible_candidate_keys(hr_api_viewer(req), context::current_tenant(),
                                            {current_key})
             .count(current_key))
      status["current_item"] = "";
    // The run is the company's; its failures name only the reader's candidates.
    if (status.contains("failures")) {
      // Wrapped in an object because hr_api_only_visible works on named lists; the failures are
      // moved in and back out, not copied.
      Json lists = {{"failures", std::move(status["failures"])}};
      hr_api_only_visible(hr_api_viewer(req), lists);
      status["failures"] = std::move(lists["failures"]);
    }
    return Response::json(status);
  }
  auth::check_role(auth::SUPER_ADMIN_ROLES, hr_api_viewer(req));
  return Response::json(hr::ops_progress::status(task));
}

// Stores the HR user's verdict together with the AI score, recommendation and signal version of
// that moment, so the verdict can still be read against what was judged after a later rescoring
// has changed the live row.
Response hr_submit_feedback_route(Request& req) {
  static const http::Schema schema = {
      Field::boolean("agree").optional().allow_null(),
      Field::text("correction_text").optional().allow_null().max_len(20000),
  };
  const int64_t user_id = hr_interview::viewer_user_id(req);
  const std::string data_id = req.path_param("data_id");
  // Access to the candidate is checked before the body is read, so the checks that follow run only
  // for a candidate this viewer may reach.
  hr_interview::require_candidate(req, data_id);
  const Json body = http::validated_body(req, schema);
  const std::string tenant = context::current_tenant();
  // The interaction is required because the score snapshot comes from it; the profile below is
  // optional and only leaves the signal version null.
  auto inter = hr::repo::get_interaction(data_id, tenant);
  if (!inter) throw http::HttpException(404, "候选人 " + data_id + " 没有 interaction");
  auto profile = storage::select_one(hr::candidate_profile_v2_table(),
                                     storage::Where().eq("data_id", data_id).eq("tenant_id", tenant));
  // A key absent from the body becomes null and is written as such. Sending only agree after an
  // earlier correction text therefore clears that text, and the snapshots are taken anew on each
  // submission.
  Json fields = {{"agree", body.value("agree", Json())},
                 {"hr_correction_text", body.value("correction_text", Json())},
                 {"hr_user_id", user_id},
                 {"ai_score_snapshot", inter->value("ai_score", Json())},
                 {"ai_recommendation_snapshot", inter->value("ai_recommendation", Json())},
                 {"signal_version_snapshot",
                  profile ? profile->value("signal_version", Json()) : Json()}};
  storage::db().transaction([&](storage::Connection& c) {
    const storage::Where where = storage::Where().eq("data_id", data_id);
    if (storage::update(c, hr::hr_feedback_table(), fields, where) == 0) {
      // The keys join the fields only for the insert, so the update above never rewrites them.
      fields["data_id"] = data_id;
      fields["tenant_id"] = tenant;
      storage::insert(c, hr::hr_feedback_table(), fields);
    }
  });
  return Response::json({{"ok", true}, {"data_id", data_id}, {"agree", body.value("agree", Json())}});
}

Response hr_get_feedback_route(Request& req) {
  const std::string data_id = req.path_param("data_id");
  hr_interview::require_candidate(req, data_id);
  auto row = storage::select_one(
      hr::hr_feedback_table(),
      storage::Where().eq("data_id", data_id).eq("tenant_id", context::current_tenant()));
  // A candidate without feedback gets a normal answer with feedback null, not a 404.
  Json feedback = nullptr;
  if (row)
    feedback = {{"agree", (*row)["agree"]},
                {"correction_text", (*row)["hr_correction_text"]},
                {"ai_score_snapshot", (*row)["ai_score_snapshot"]},
                {"ai_recommendation_snapshot", (*row)["ai_recommendation_snapshot"]},
                {"created_at", hr::repo::iso_or_null((*row)["created_at"])},
                {"updated_at", hr::repo::iso_or_null((*row)["updated_at"])}};
  return Response::json({{"data_id", data_id}, {"feedback", feedback}});
}

auto hr_api_log() { return core::logger("webapp.routers.hr_api"); }


// An empty path is false without asking the storage; otherwise the object itself must be there, so
// a row whose file is gone does not count as having a resume.
bool hr_api_resume_exists(const Json& path, const std::string& tenant) {
  const std::string p = hr::repo::as_text(path);
  return !p.empty() && storage::object_storage::resume_exists(p, tenant);
}

std::string hr_api_cut(const std::string& text, size_t n) {
  // The length is compared in bytes. A longer text goes through utf8_prefix because a plain substr
  // could split a Chinese character, which takes several bytes in UTF-8.
  return text.size() <= n ? text : core::utf8_prefix(text, n);
}

// The fifth "_"-separated part of the resume's file name, else the data id.
std::string hr_api_display_name(const std::string& path, const std::string& data_id) {
  // For "x_y_z_w_Li_v2.pdf" the parts are x, y, z, w, Li and v2.pdf, and the result is "Li".
  // "x_y.pdf" has only two parts and gives the data id. Two underscores in a row produce an empty
  // part that counts like any other.
  const std::string file = std::filesystem::path(path).filename().string();
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t pos; (pos = file.find('_', start)) != std::string::npos; start = pos + 1)
    parts.push_back(file.substr(start, pos - start));
  // The loop stops at the last underscore, so the rest of the name is added here; a name without
  // underscores becomes a single part.
  parts.push_back(file.substr(start));
  return parts.size() >= 5 ? parts[4] : data_id;
}

// The note of a rescoring run, as HR reads it.
std::string hr_api_rescore_note(const std::optional<Json>& job) {
  std::string note = "重新 AI 画像";
  if (job) note += " · 仅岗位「" + hr::repo::as_text(job->value("title", Json(""))) + "」";
  return note;
}

// Queues the profile of every candidate with a resume (of one job when
// given) in the company's counted run, opened by the route; each profile
// counts itself when it has run, and a queueing refused counts as failed.
void hr_api_rescore_worker(const std::string& tenant, std::optional<int64_t> job_id, int64_t run,
                           const eval::EnqueueFn& enqueue) {
  // This runs outside the request, on a detached thread by default, where no tenant is set; the
  // scope puts the company back for the calls below that read it from the context.
  context::TenantScope scope(tenant);
  const std::string key = eval::profile_run_key(tenant);
  try {
    storage::Where where = storage::Where().eq("tenant_id", tenant).not_null("resume_pdf_path");
    if (job_id) where.eq("job_id", *job_id);
    // Rows are narrowed to those whose file exists before anything is queued, so a missing resume
    // never enters the run's count.
    std::vector<Json> rows;
    for (Json& row : storage::select(hr::interactions_table(), where))
      if (hr_api_resume_exists(row["resume_pdf_path"], tenant)) rows.push_back(std::move(row));
    std::vector<std::string> ids;
    for (const Json& row : rows) ids.push_back(hr::repo::as_text(row["data_id"]));
    // Fetched in one call for all ids, so naming the candidates does not cost a query for each
    // row.
    const auto candidates = hr::repo::candidate_rows_by_data_id(ids, tenant);
    for (const Json& row : rows) {
      const std::string data_id = hr::repo::as_text(row["data_id"]);
      // Named as HR knows the candidate, else by the resume's file name.
      auto cand = candidates.find(data_id);
      std::string name = cand == candidates.end() ? "" : json_str(cand->second, "name");
      if (name.empty()) name = hr_api_display_name(hr::repo::as_text(row["resume_pdf_path"]), data_id);
      // The catch sits inside the loop so that one refused queueing does not keep the remaining
      // candidates from being queued.
      try {
        eval::trigger_counted(data_id, enqueue, name, run);
      } catch (const std::exception&) {
        // Counted as failed by the run.
      }
    }
    // Closed only after the last trigger: profiles may still be running, but no more candidates
    // will be added to the run.
    hr::ops_progress::close_counted(key, run);
  } catch (const std::exception& e) {
    // Reached when the preparation itself throws, for example while reading the rows. The
    // exception must end here, because one leaving a thread's function terminates the process.
    hr::ops_progress::fail(key, e.what());
  }
}

Json hr_api_require_job(int64_t job_id) {
  // Looked up within the current tenant, so the answer for a job number the company does not have
  // is this 404.
  auto job = hr::repo::get_job(job_id, context::current_tenant());
  if (!job) throw http::HttpException(404, "岗位 " + std::to_string(job_id) + " 不存在");
  return *job;
}

// Applies the job's present weights to signals already stored, without queueing or calling a
// model. The answer's count is the number of profiles found and updated the number written: ten
// profiles of which two lack radar scores give 10 and 8.
Response hr_job_recompute_route(Request& req) {
  const int64_t job_id = req.path_int("job_id");
  const std::string tenant = context::current_tenant();
  const Json job = hr_api_require_job(job_id);
  Json sample = Json::array();
  int64_t updated = 0;
  size_t count = 0;
  // The sample names only candidates the caller may see.
  std::set<std::string> visible;
  {
    // Visibility is settled before the transaction opens, which reads the profiles again. A
    // profile appearing in between is still rescored but stays out of the sample, as its id is not
    // in this set.
    std::vector<std::string> keys;
    for (const Json& p : storage::select(hr::candidate_profile_v2_table(),
                                         storage::Where().eq("tenant_id", tenant).eq("job_id", job_id)))
      keys.push_back(hr::repo::as_text(p["data_id"]));
    visible = hr::access::visible_candidate_keys(hr_api_viewer(req), tenant, keys);
  }
  // The whole job is one transaction, so its candidates move to the new weights together.
  storage::db().transaction([&](storage::Connection& c) {
    const auto profiles = storage::select(
        c, hr::candidate_profile_v2_table(),
        storage::Where().eq("tenant_id", tenant).eq("job_id", job_id));
    count = profiles.size();
    for (const Json& p : profiles) {
      // The order of the tests matters: radar_data is known to be an object before scores is
      // looked up in it. Profiles without scores are passed over and keep their present AI score.
      const Json signals = eval::decode_json_record(p["signals_json"]);
      if (!signals.is_object() || !signals.value("radar_data", Json()).is_object() ||
          !signals["radar_data"].contains("scores"))
        continue;
      const Json scored = eval::score_signals_for_job(signals, job, tenant);
      const std::string data_id = hr::repo::as_text(p["data_id"]);
      const storage::Where where = storage::Where().eq("data_id", data_id).eq("tenant_id", tenant);
      auto inter = storage::select_one(c, hr::interactions_table(), where);
      if (inter) {
        // Only a different job blocks the write. With job 7 being recomputed, an interaction on
        // job 9 is skipped, since its score belongs to job 9, while one with no job is updated.
        auto inter_job = hr::repo::as_int((*inter)["job_id"]);
        if (inter_job && *inter_job != job_id) {
          hr_api_log()->warn(
              "[recompute_scores] 跳过 {}: profile_v2.job_id={} 但 inter.job_id={} （drift 后 "
              "stale），不污染 ai_score",
              data_id, job_id, *inter_job);
          continue;
        }
      } else {
        // A bare row is created so that the update below has something to write to; inter stays
        // empty, which makes the old score in the sample null.
        storage::insert(c, hr::interactions_table(), {{"data_id", data_id}, {"tenant_id", tenant}});
      }
      const Json fields = {{"ai_score", scored["score"]},
                           {"ai_score_raw", scored["raw"]},
                           {"ai_recommendation", scored["recommendation"]},
                           {"weights_used", scored["weights"]}};
      storage::update(c, hr::interactions_table(), fields, where);
      ++updated;
      // The limit and the visibility test concern the sample alone; the score is already written
      // and counted for every candidate that gets here.
      if (sample.size() < 5 && visible.count(data_id)) {
        // inter was read before the update, so it still holds the previous score.
        const Json old = inter ? (*inter)["ai_score"] : Json();
        const double fresh = scored["score"].get<double>();
        const Json reasons = scored["reasons"].empty() ? Json() : scored["reasons"];
        // The delta is rounded to one decimal: 71.2 to 74.5 is about 3.3, times ten rounds to 33,
        // and back gives 3.3. Without a numeric old score it is null, so a first score is not
        // shown as a rise from zero.
        sample.push_back(
            {{"data_id", data_id},
             {"old_score", old},
             {"new_score", scored["score"]},
             {"delta", old.is_number()
                           ? Json(std::round((fresh - old.get<double>()) * 10.0) / 10.0)
                           : Json()},
             {"gate_reasons", reasons}});
      }
    }
  });
  // Tests the profiles found, not those written: a job whose profiles were all skipped takes the
  // normal answer below with updated 0.
  if (count == 0)
    return Response::json(
        {{"ok", true}, {"count", 0}, {"updated", 0}, {"sample", Json::array()}, {"msg", "该岗位下无画像"}});
  // Done after the transaction, since a reader refilling the cache earlier could store the old
  // scores again. A failure is dropped because the new scores are already in the database.
  try {
    eval::invalidate_cache(tenant);
  } catch (const std::exception&) {
  }
  return Response::json({{"ok", true},
                         {"count", count},
                         {"updated", updated},
                         {"sample", sample},
                         {"msg", "已按最新权重重算 " + std::to_string(updated) +
                                     " 名候选人的 AI 分（不调用模型）"}});
}

}  // namespace

// Fills in defaults for the dependencies left empty and registers the routes. The handlers keep
// their own copies of enqueue and spawn, as they are called long after this function has returned.
void register_hr_api_routes(http::Router& router, HrApiDeps deps) {
  eval::EnqueueFn enqueue = deps.enqueue;
  if (!enqueue)
    enqueue = [](std::string_view channel, std::string type, Json payload) {
      return taskqueue::task_queue().enqueue(channel, std::move(type), std::move(payload));
    };
  auto spawn = deps.spawn;
  // The detached thread is never joined, so a function given to spawn must own everything it uses.
  if (!spawn) spawn = [](std::function<void()> fn) { std::thread(std::move(fn)).detach(); };

  auto rescore_route = [enqueue, spawn](Request& req) {
    std::optional<int64_t> job_id;
    std::optional<Json> job;
    if (req.query_opt("job_id")) job_id = req.query_int("job_id", 0);
    // The job is resolved before the run is opened, so an unknown job ends in a 404 without
    // leaving a run behind.
    if (job_id) job = hr_api_require_job(*job_id);
    const std::string tenant = context::current_tenant();
    const std::string key = eval::profile_run_key(tenant);
    // Claimed here so two requests arriving together start one worker.
    const int64_t run = hr::ops_progress::open_counted(key, hr_api_rescore_note(job), false);
    if (run == 0)
      return Response::json({{"ok", false}, {"msg", "已有 AI 画像任务在进行，请等它结束后再开始"}});
    // Captured by value, because the request and these locals may be gone before the worker
    // starts.
    spawn([tenant, job_id, run, enqueue] { hr_api_rescore_worker(tenant, job_id, run, enqueue); });
    return Response::json({{"ok", true}, {"task", "rescore"}, {"msg", "已开始重新 AI 画像"}});
  };

  auto reprofile_route = [enqueue](Request& req) {
    const std::string data_id = req.path_param("data_id");
    hr_interview::require_candidate(req, data_id);
    auto inter = hr::repo::get_interaction(data_id, context::current_tenant());
    if (!inter) throw http::HttpException(404, "候选人 " + data_id + " 没有 interaction 记录");
    if (hr::repo::as_text((*inter)["resume_pdf_path"]).empty())
      throw http::HttpException(400, "候选人 " + data_id + " 没有简历 PDF，无法画像");
    // Counted in the company's profiling run, so the page sees it end.
    const std::string key = eval::profile_run_key(context::current_tenant());
    // The name is only for the progress display; a missing candidate row or an empty name falls
    // back to the data id.
    auto cand = hr::repo::get_candidate(data_id, context::current_tenant());
    std::string name = cand ? hr::repo::as_text(cand->value("name", Json(""))) : "";
    if (name.empty()) name = data_id;
    const int64_t run = hr::ops_progress::open_counted(key, "AI 画像", true);
    std::string task_id;
    try {
      task_id = eval::trigger_counted(data_id, enqueue, name, run);
    } catch (const std::exception& e) {
      // The run is closed on this path too, before the exception leaves; nothing further up would
      // do it.
      hr::ops_progress::close_counted(key, run);
      throw http::HttpException(500, std::string("入队失败: ") + e.what());
    }
    hr::ops_progress::close_counted(key, run);
    return Response::json({{"ok", true}, {"task_id", task_id}, {"task", "rescore"}, {"msg", "已开始重新 AI 画像"}});
  };

  // Picks the job's candidates first, then queues them within the request and reports each
  // outcome. Unlike the rescore route it passes over profiles already at the current version,
  // unless force is set.
  auto reprofile_all_route = [enqueue](Request& req) {
    const int64_t job_id = req.path_int("job_id");
    const bool force = http::query_flag(req, "force");
    const std::string tenant = context::current_tenant();
    const Json job = hr_api_require_job(job_id);
    const std::string version = eval::kMegaProfileVersion;
    struct Kept {
      std::string data_id, old, name;
    };
    std::vector<Kept> kept;
    for (const Json& cand : storage::select(hr::candidates_table(),
                                            storage::Where().eq("tenant_id", tenant).eq("job_id", job_id))) {
      const std::string data_id = hr::repo::as_text(cand["data_id"]);
      std::string name = hr::repo::as_text(cand.value("name", Json("")));
      const storage::Where where = storage::Where().eq("data_id", data_id).eq("tenant_id", tenant);
      auto inter = storage::select_one(hr::interactions_table(), where);
      if (!inter || !hr_api_resume_exists((*inter)["resume_pdf_path"], tenant)) continue;
      auto profile = storage::select_one(hr::candidate_profile_v2_table(), where);
      const std::string old = profile ? hr::repo::as_text((*profile)["signal_version"]) : "";
      // A candidate never profiled has an empty old version, which differs from the current one,
      // so it is kept even without force; one at the current version is kept only with force.
      if (!force && old == version) continue;
      kept.push_back({data_id, old, name.empty() ? data_id : name});
    }
    // Returns before open_counted, so a request with nothing to do leaves the company's run
    // untouched.
    if (kept.empty())
      return Response::json({{"ok", true},
                             {"count", 0},
                             {"task_ids", Json::array()},
                             {"msg", force ? "该岗位下没有可画像的候选人（无简历）"
                                           : "该岗位下所有候选人的画像都是最新版本，无需重画"},
                             {"current_version", version}});
    // Counted in the company's profiling run, so the page sees each end.
    const std::string key = eval::profile_run_key(tenant);
    const int64_t run = hr::ops_progress::open_counted(
        key, "重画画像 · 岗位「" + hr::repo::as_text(job.value("title", Json(""))) + "」", true);
    Json enqueued = Json::array(), failed = Json::array(), task_ids = Json::array();
    // A refused candidate is noted and the loop goes on, which also ensures that the run is closed
    // below. Three candidates with one refusal give count 2 and failed 1.
    for (const Kept& k : kept) {
      try {
        const std::string id = eval::trigger_counted(k.data_id, enqueue, k.name, run);
        task_ids.push_back(id);
        enqueued.push_back(
            {{"data_id", k.data_id}, {"task_id", id}, {"old_version", k.old.empty() ? "(无)" : k.old}});
      } catch (const std::exception& e) {
        failed.push_back({{"data_id", k.data_id}, {"error", hr_api_cut(e.what(), 200)}});
      }
    }
    hr::ops_progress::close_counted(key, run);
    // details holds copies of the two lists. Filtering it hides names from this viewer, while the
    // counts below are taken from the full lists and describe the whole run.
    Json details = {{"enqueued", enqueued}, {"failed", failed}};
    hr_api_only_visible(hr_api_viewer(req), details);
    // Used only to word the message, telling HR whether the job has weights of its own or the
    // default applies.
    const Json weights = eval::decode_json_record(job.value("dimension_weights", Json()));
    const std::string weights_note = weights.is_object() && !weights.empty()
                                         ? "（按当前权重）"
                                         : "（岗位无权重，按默认 100% 岗位匹配）";
    const std::string mode = force ? "全部重画" : "只重画旧版本画像";
    return Response::json({{"ok", true},
                           {"count", enqueued.size()},
                           {"failed", failed.size()},
                           {"task_ids", task_ids},
                           {"task", "rescore"},
                           {"details", details},
                           {"msg", "已开始为 " + std::to_string(enqueued.size()) + " 位候选人重画画像" +
                                       weights_note + "（" + mode + "）"},
                           {"current_version", version},
                           {"force", force}});
  };

  auto cand_read = auth::require_feature("hr", "candidate", "read");
  auto cand_update = auth::require_feature("hr", "candidate", "update");
  router.get( "/candidates",                         hr_feishu_candidates_route).guard(cand_read).slow();
  router.get( "/profiles/list",                      hr_profiles_list_route).guard(cand_read);
  router.get( "/profiles/jobs",                      hr_profiles_jobs_route).guard(cand_read);
  // Has no guard here because the handler checks rights by task.
  router.get( "/ops/progress",                       hr_ops_progress_route);
  router.post("/candidates/{data_id}/hr-feedback",   hr_submit_feedback_route).guard(cand_update);
  router.get( "/candidates/{data_id}/hr-feedback",   hr_get_feedback_route).guard(cand_read);
  router.post("/candidates/rescore",                 rescore_route).guard(cand_update);
  router.post("/candidates/{data_id}/reprofile",     reprofile_route).guard(cand_update);
  router.post("/jobs/{job_id:int}/reprofile-all",    reprofile_all_route).guard(cand_update);
  router.post("/jobs/{job_id:int}/recompute-scores", hr_job_recompute_route).guard(cand_update);
  // An empty chat function is replaced by the standard grading call, as enqueue and spawn are
  // above.
  register_hr_candidate_routes(router, deps.chat ? deps.chat : eval::GradeChatFn(eval::grade_chat));
  register_hr_decision_routes(router);
  register_hr_interview_routes(router);
  register_hr_interview_review_routes(router, deps.exam_address_sources);
  // deps was taken by value, so its parts can be moved out; settings and runner must not be read
  // after these calls.
  register_hr_settings_routes(router, std::move(deps.settings));
  register_hr_runner_routes(router, std::move(deps.runner));
  register_work_pool_routes(router);
}

http::Router hr_api_router(HrApiDeps deps) {
  // The handler for queued profiles is needed only with the default task queue; a caller bringing
  // its own enqueue decides what happens to the payload. The test must come before deps is moved
  // from. Code calling register_hr_api_routes directly does not get this registration.
  if (!deps.enqueue) domains::hr::product::register_profile_handler();
  http::Router router(kHrApiPrefix);
  register_hr_api_routes(router, std::move(deps));
  return router;
}

}  // namespace korvana::webapp
