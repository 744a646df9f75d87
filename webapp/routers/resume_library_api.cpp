/*
 * Serves the resume library: listing and counting, preview, upload, queueing of AI profiles, and
 * edits to candidates. Handlers check and normalize the input, then call the service layer with
 * the viewer and the current tenant. An upload goes through name cleaning, format detection, a
 * local file and the object store before the candidate is recorded. Profiling opens a counted run,
 * queues each candidate under it and closes it again on success and on failure. One shared set of
 * dependencies serves these routes and the mail routes registered beside them.
 */
#include "webapp/routers/resume_library_api.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "src/auth/web_guard.hpp"
#include "src/context/tenant.hpp"
#include "src/core/clean_name.hpp"
#include "src/core/document_bounds.hpp"
#include "src/core/log.hpp"
#include "src/core/random.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/evaluation/profiling.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/services/ops_progress.hpp"
#include "src/domains/hr/services/resume_library.hpp"
#include "src/http/http.hpp"
#include "src/http/validate.hpp"
#include "src/paths/paths.hpp"
#include "src/storage/object_storage/resume_object.hpp"
#include "src/taskqueue/task_queue.hpp"
#include "webapp/routers/resume_library_internal.hpp"

namespace korvana::webapp {
namespace rlib {
namespace fs = std::filesystem;
namespace hr = domains::hr;
namespace svc = domains::hr::services;

namespace {

// 20 * 1048576 bytes, the 20MB named in the refusal text; a file of exactly this size is accepted.
constexpr size_t kRlibMaxResumeSize = 20971520;
// A candidate name as a person types it.
constexpr size_t kRlibMaxName = 255;

std::shared_ptr<spdlog::logger> rlib_log() { return core::logger("webapp.resume_library_api"); }

std::string rlib_trim(std::string_view s) { return std::string(core::trim(s)); }

std::string rlib_new_hex(size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  // One random draw per digit, so 12 digits carry up to 48 bits.
  for (size_t i = 0; i < n; ++i) out += hex[core::random_bits() % 16];
  return out;
}

// Reduces a client's list to usable ids: entries that are not text, are empty or repeat an earlier
// one are skipped, and the first-seen order is kept. ["a", "", 7, "a", "b"] gives a, b. The limit
// applies to the ids kept, not to the entries read; a value that isn't a list gives no ids.
std::vector<std::string> rlib_ids(const Json& list, size_t limit) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!v.is_string()) continue;
    std::string id = v.get<std::string>();
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(id);
    if (out.size() >= limit) break;
  }
  return out;
}

Json rlib_list(const Json& viewer, const http::Request& req) {
  svc::ResumeListQuery q;
  q.category = req.query("category", "auto");
  q.transport = req.query("transport", "all");
  q.pooled = req.query("pooled", "all");
  static const std::set<std::string> categories = {"auto", "self_apply", "manual", "all"};
  static const std::set<std::string> pooled_values = {"all", "only", "exclude"};
  // Category and pooled are checked here against fixed sets; transport, decision and profile are
  // handed to the service as they came.
  if (!categories.count(q.category)) throw http::HttpException(400, "category 非法");
  if (!pooled_values.count(q.pooled)) throw http::HttpException(400, "pooled 非法");
  const auto page = req.page_limit(60, http::Request::kMaxPageLimit);
  q.offset = page.offset;
  q.limit = page.limit;
  // Without the parameter job_id stays unset, so the service can tell "no job filter" from a job
  // number.
  if (!req.query("job_id").empty()) q.job_id = query_int(req, "job_id", 0);
  q.decision = req.query("decision", "all");
  q.profile = req.query("profile", "all");
  q.q = rlib_trim(req.query("q"));
  return svc::list_resumes(viewer, context::current_tenant(), q);
}

Json rlib_counts(const Json& viewer, const http::Request& req) {
  return svc::count_resumes(viewer, context::current_tenant(), req.query("category", "auto"),
                            req.query("transport", "all"));
}

Json rlib_preview(const Json& viewer, const std::string& data_id, const ResumeLibraryDeps& deps) {
  return svc::preview_resume(viewer, context::current_tenant(), data_id, deps.convert);
}

// The extension the leading bytes name among the accepted formats (".pdf",
// ".docx" for any ZIP, ".doc" for an OLE2 compound file), or "".
std::string rlib_format_of(const std::string& data) {
  if (data.starts_with("%PDF")) return ".pdf";
  if (data.starts_with(std::string_view("PK\x03\x04", 4))) return ".docx";
  if (data.starts_with(std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return ".doc";
  return "";
}

Json rlib_upload(const Json& viewer, const http::Request& req, const ResumeLibraryDeps& deps) {
  const http::Form& form = req.form();
  const http::UploadedFile* file = form.file("file");
  if (!file)
    throw http::validation_error(Json::array({"body", "file"}), "field required",
                                 "value_error.missing");
  // Cleaned before anything is stored or named from it: last segment, no
  // control characters or NULs, shortened for every file system.
  const std::string base = core::clean_file_name(file->filename);
  // Lowercased for the extension test only; base keeps its case for the stem and the messages.
  std::string lower = core::lower(base);
  if (!(lower.ends_with(".pdf") || lower.ends_with(".doc") || lower.ends_with(".docx")))
    throw http::HttpException(400, "仅支持 .pdf/.doc/.docx");
  // Size and emptiness are judged before the content is looked at, and everything up to the job id
  // is checked before a file is written, so a refused upload leaves nothing behind.
  if (file->size() > kRlibMaxResumeSize)
    throw http::HttpException(
        413, "文件过大（" + std::to_string(file->size() / 1048576) + "MB），上限 20MB");
  if (file->data.empty()) throw http::HttpException(400, "文件为空: " + base);
  // The bytes decide the format: a file named for one accepted format but
  // holding another is stored under the one it holds.
  const std::string format = rlib_format_of(file->data);
  if (format.empty())
    throw http::HttpException(400, "不支持的文档格式（仅支持 PDF/DOC/DOCX）：" + base);
  // The name before the accepted extension the check above found: a file
  // named only ".pdf" has none.
  const std::string stem = core::clean_name(std::string_view(base).substr(0, base.rfind('.')));
  const std::string stored_name = stem + format;
  const Json fields = http::validate(Json{{"name", form.field_or("name", "")}},
                                     {http::Field::text("name").optional("").max_len(kRlibMaxName)});
  // Judged as it will be stored: a name of only invisible characters is no
  // name, and the file's name stands in; without either there is nobody to
  // file the resume under.
  std::string name = core::clean_name(fields["name"].get<std::string>());
  if (name.empty()) name = stem;
  if (name.empty()) throw http::HttpException(400, "姓名不能为空");
  std::optional<int64_t> job_id;
  // A blank job_id counts as not given, as forms send empty fields; text that isn't an integer is
  // a validation error.
  if (auto j = form.field("job_id"); j && !rlib_trim(*j).empty()) {
    auto parsed = core::parse_int(rlib_trim(*j));
    if (!parsed)
      throw http::validation_error(Json::array({"body", "job_id"}), "value is not a valid integer",
                                   "type_error.integer");
    job_id = *parsed;
  }
  const std::string tenant = context::current_tenant();
  // The same random digits make the candidate's key and the prefix of the local file, so two
  // uploads with the same file name get separate files and records.
  std::string hex = rlib_new_hex(12);
  std::string key = "upload:" + hex;
  fs::path local = paths::resume_dir(tenant) / (hex + "_" + stored_name);
  {
    // The block ends the stream's life, so the buffered bytes are flushed and the file is closed
    // before the store step opens it by path.
    std::ofstream out(local, std::ios::binary);
    out.write(file->data.data(), static_cast<std::streamsize>(file->data.size()));
    if (!out) {
      rlib_log()->error("[resume_library] upload not written to {}", local.string());
      throw http::HttpException(500, "简历保存失败");
    }
  }
  // An injected store_file replaces the object store. The candidate is recorded after this step
  // because the record takes the resulting uri; if storing throws, no candidate is added.
  std::string uri = deps.store_file
                        ? deps.store_file(local.string(), key)
                        : storage::object_storage::persist_resume_pdf(local.string(), key);
  svc::add_uploaded_resume(viewer, tenant, key, name, job_id, uri);
  return {{"ok", true},
          {"data_id", key},
          {"name", name},
          {"channel", "manual_upload"},
          {"pdf_url", "/api/profiles/" + key + "/pdf"}};
}

// Queues the profile counted in the company's run under `name`.
void rlib_queue(const std::string& data_id, const std::string& name, int64_t run,
                const ResumeLibraryDeps& deps) {
  // An injected queue replaces the whole trigger and gets only id and name, not the run number.
  if (deps.queue_profile) return deps.queue_profile(data_id, name);
  hr::evaluation::trigger(
      data_id,
      [](std::string_view channel, std::string type, Json payload) {
        return taskqueue::task_queue().enqueue(channel, std::move(type), std::move(payload));
      },
      name, run);
}

// The profiles queued here join the company's profiling run (opened when
// none runs), so the page can follow each to its outcome.
Json rlib_profile(const Json& viewer, const http::Request& req, const ResumeLibraryDeps& deps) {
  Json body = http::validated_body(
      req, {http::Field::list("data_ids").optional(Json::array()).max_len(10000)});
  // The body may list up to 10000 entries, but one call works on the first 200 distinct ids; the
  // rest are dropped without an error. An empty result is refused before a run is opened.
  auto ids = rlib_ids(body["data_ids"], 200);
  if (ids.empty()) throw http::HttpException(400, "未选择候选人");
  const std::string tenant = context::current_tenant();
  const std::string key = hr::evaluation::profile_run_key(tenant);
  // The run number returned here ties the calls below together: expect, outcome and the queued
  // task all carry it, and close_counted must follow on every way out.
  const int64_t run = hr::ops_progress::open_counted(key, "AI 画像", true);
  Json out;
  try {
    // The service calls back with an id when it wants that candidate queued; the lambda does the
    // counting and the queueing.
    out = svc::queue_resume_profiles(viewer, tenant, ids, [&](const std::string& id) {
      auto cand = hr::repo::get_candidate(id, tenant);
      std::string name = cand ? hr::repo::as_text(cand->value("name", Json(""))) : "";
      // The outcome needs a readable label, so a candidate that isn't found or has no name appears
      // under its id.
      if (name.empty()) name = id;
      // Announced before queueing, so the run already expects the profile when its task starts. If
      // queueing fails there is no task to report back, so the catch below records the failed
      // outcome itself and rethrows.
      hr::ops_progress::expect(key, run);
      try {
        rlib_queue(id, name, run, deps);
      } catch (const std::exception& e) {
        hr::ops_progress::outcome(key, run, id, name, false, std::string("未能排队：") + e.what());
        throw;
      }
    });
  } catch (...) {
    // Closes the run for any exception type, then lets the error reach the client. Without this
    // the run opened above would not be closed on this path.
    hr::ops_progress::close_counted(key, run);
    throw;
  }
  hr::ops_progress::close_counted(key, run);
  out["task"] = "rescore";
  return out;
}

Json rlib_update(const Json& viewer, const std::string& data_id, const http::Request& req) {
  Json body =
      http::validated_body(req, {http::Field::text("name").optional().allow_null().max_len(kRlibMaxName),
                                 http::Field::integer("job_id").optional().allow_null()});
  // A missing field and a null one both leave the optional empty, so the service sees a value only
  // for what the client actually sent.
  std::optional<std::string> name;
  if (body["name"].is_string()) name = body["name"].get<std::string>();
  std::optional<int64_t> job_id;
  if (body["job_id"].is_number_integer()) job_id = body["job_id"].get<int64_t>();
  return svc::update_resume_candidate(viewer, context::current_tenant(), data_id, name, job_id);
}

Json rlib_requeue(const Json& viewer, const http::Request& req) {
  Json body = http::validated_body(
      req, {http::Field::list("data_ids").optional(Json::array()).max_len(10000),
            http::Field::integer("job_id").optional().allow_null()});
  std::optional<int64_t> job_id;
  if (body["job_id"].is_number_integer()) job_id = body["job_id"].get<int64_t>();
  // SIZE_MAX sets no limit of its own, so the schema's 10000 entries are the bound. Unlike
  // profiling, an empty list is not refused here but passed to the service.
  return svc::requeue_pooled_resumes(viewer, context::current_tenant(),
                                     rlib_ids(body["data_ids"], SIZE_MAX), job_id);
}

Json rlib_attach_to(const Json& viewer, const std::string& source, const http::Request& req) {
  // The source comes from the path and the target from the body. The target isn't marked optional,
  // so a body without it fails validation.
  Json body = http::validated_body(req, {http::Field::text("target_data_id").max_len(128)});
  return svc::attach_resume(viewer, context::current_tenant(), source,
                            body["target_data_id"].get<std::string>());
}

}  // namespace

// Reads an integer query parameter after trimming: absent or blank gives def, while text such as
// "12a" is an error and doesn't fall back to def. It stands outside the unnamed namespace, so
// other source files can link to it.
int64_t query_int(const http::Request& req, const char* name, int64_t def) {
  std::string raw(core::trim(req.query(name)));
  if (raw.empty()) return def;
  auto v = core::parse_int(raw);
  if (!v)
    throw http::validation_error(Json::array({"query", name}), "value is not a valid integer",
                                 "type_error.integer");
  return *v;
}

// The handlers capture by value, so each holds its own copy of the shared pointer and the
// dependencies live as long as the routes do.
void register_document_routes(http::Router& router, std::shared_ptr<ResumeLibraryDeps> deps) {
  const auto read = auth::require_feature("hr", "candidate", "read");
  const auto create = auth::require_feature("hr", "candidate", "create");
  const auto update = auth::require_feature("hr", "candidate", "update");
  // The return type is written out because a plain lambda would return a copy of the user's Json;
  // this one refers to the object held by the request's context.
  auto viewer = [](http::Request& req) -> const Json& { return req.context().current_user; };
  auto id = [](http::Request& req) { return req.path_param("data_id"); };
  // clang-format off
  router.get("/list",   [=](http::Request& r) { return http::Response::json(rlib_list(viewer(r), r)); }).guard(read);
  router.get("/counts", [=](http::Request& r) { return http::Response::json(rlib_counts(viewer(r), r)); }).guard(read);
  // Preview and upload are marked slow: one may convert a document, the other writes and stores a
  // file.
  router.get("/{data_id}/preview-data", [=](http::Request& r) { return http::Response::json(rlib_preview(viewer(r), id(r), *deps)); }).guard(read).slow();
  router.post("/upload",  [=](http::Request& r) { return http::Response::json(rlib_upload(viewer(r), r, *deps)); }).guard(create).slow();
  router.post("/profile", [=](http::Request& r) { return http::Response::json(rlib_profile(viewer(r), r, *deps)); }).guard(update);
  router.post("/{data_id}/update", [=](http::Request& r) { return http::Response::json(rlib_update(viewer(r), id(r), r)); }).guard(update);
  router.post("/requeue", [=](http::Request& r) { return http::Response::json(rlib_requeue(viewer(r), r)); }).guard(update);
  router.post("/{data_id}/attach-to", [=](http::Request& r) { return http::Response::json(rlib_attach_to(viewer(r), id(r), r)); }).guard(update);
  // clang-format on
}

}  // namespace rlib

void register_resume_library_routes(http::Router& router, ResumeLibraryDeps deps) {
  // Moved into one shared object, so document and mail routes work with the same dependencies
  // after this function has returned.
  auto shared = std::make_shared<ResumeLibraryDeps>(std::move(deps));
  rlib::register_document_routes(router, shared);
  rlib::register_mail_routes(router, shared);
}

http::Router resume_library_router(ResumeLibraryDeps deps) {
  http::Router router(kResumeLibraryPrefix);
  register_resume_library_routes(router, std::move(deps));
  return router;
}

}  // namespace korvana::webapp
