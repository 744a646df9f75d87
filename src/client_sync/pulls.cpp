/*
 * Fetches jobs, automation switches and speed-profile names and applies them to local storage,
 * with at most one request per pull. The jobs and switch pulls share a request helper and catch
 * write failures row by row, so one bad row doesn't stop the rest. The speed-profile pull reads
 * the whole reply into memory first, then does its writes in a single try block. Jobs and owner
 * profiles absent from the reply are deactivated or deleted after the writes, while switches are
 * only upserted.
 */
#include "src/client_sync/pulls.hpp"

#include <set>

#include "src/client_sync/link_call.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/core/truthy.hpp"
#include "src/domains/hr/repository/automation.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/link/server_auth.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::client_sync {
namespace {

namespace repo = domains::hr::repo;

auto pulls_log() { return core::logger("src.sync.jobs_pull"); }

// The trailing colon keeps the company's own "SPEED_PROFILE" key from matching when stale owner
// keys are swept.
constexpr std::string_view kPullsOwnerPrefix = "SPEED_PROFILE:";

// Failure shape of the two agent-token pulls; pull_speed_profile builds its own, which has no
// `written`.
Json pulls_failed(const std::string& error) {
  return Json{{"error", error}, {"fetched", 0}, {"written", 0}};
}

// GET `path` with only the agent token; the reply, or an error record in
// `failure` (logged with `what`).
std::optional<Json> pulls_get_with_agent_token(const std::string& path, const std::string& what,
                                               Json& failure) {
  std::string token = link::agent_token();
  if (token.empty()) {
    failure = pulls_failed("AGENT_TOKEN 未配置");
    return std::nullopt;
  }
  auto base = link::server_url();
  if (!base) {
    failure = pulls_failed("SYNC_SERVER_URL 未配置");
    return std::nullopt;
  }
  core::HttpRequest req;
  req.url = *base + path;
  req.headers = {{"Authorization", "Bearer " + token}};
  req.timeout = link::DEFAULT_TIMEOUT;
  try {
    return detail::link_json(std::move(req));
  } catch (const detail::LinkStatusError& e) {
    // what() reads like "HTTP 404: body". Skipping two characters past the first ": " leaves just
    // the body, since the log line prints the status itself.
    std::string body = e.what();
    body = body.substr(body.find(": ") + 2);
    pulls_log()->warn("[jobs_pull] {}HTTP {}: {}", what, e.status(), body);
    failure = pulls_failed("http " + std::to_string(e.status()));
  } catch (const std::exception& e) {
    pulls_log()->warn("[jobs_pull] {}请求失败: {}", what, e.what());
    failure = pulls_failed(e.what());
  }
  // Reached only from the two catch blocks, so `failure` is already filled whenever nothing is
  // returned.
  return std::nullopt;
}

// A pushed time as stored text: "Z" removed, null when it does not parse.
Json pulls_time(const Json& value) {
  if (!value.is_string()) return nullptr;
  std::string text = value.get<std::string>();
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  auto ts = core::parse_timestamp(text);
  return ts ? Json(core::to_stored_text(*ts)) : Json(nullptr);
}

// Takes a JSON integer or text made of digits alone: " 42 " gives 42, while "-5", "4.2", blank
// text, null and a floating-point number give nothing. Callers treat nothing as "no usable id".
std::optional<int64_t> pulls_int(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    std::string_view s = core::trim(v.get_ref<const std::string&>());
    if (s.empty()) return std::nullopt;
    for (char ch : s)
      if (ch < '0' || ch > '9') return std::nullopt;
    return core::parse_int(s);
  }
  return std::nullopt;
}

}  // namespace

Json pull_jobs(const std::optional<std::string>& since_updated_at,
               const std::optional<std::string>& tenant_id) {
  if (since_updated_at) {
    pulls_log()->warn(
        "[jobs_pull] since_updated_at={} 被忽略：开关变化不改 updated_at，始终全量拉取",
        *since_updated_at);
  }
  Json failure;
  auto reply = pulls_get_with_agent_token("/api/sync/jobs", "", failure);
  if (!reply) return failure;
  const std::string local_tenant = tenant_id.value_or("");
  Json jobs = reply->value("jobs", Json::array());
  if (!jobs.is_array()) jobs = Json::array();
  int64_t written = 0, errors = 0, soft_deleted = 0;
  std::set<int64_t> server_ids;
  for (const auto& job : jobs) {
    if (!job.is_object()) continue;
    // Noted before the write is tried, so a job whose upsert fails still counts as present on the
    // server and isn't deactivated below.
    if (auto id = pulls_int(job.value("id", Json()))) server_ids.insert(*id);
    try {
      Json record = job;
      // Only keys that are present are rewritten; a missing time stays missing instead of becoming
      // null.
      for (const char* key : {"created_at", "updated_at"})
        if (record.contains(key)) record[key] = pulls_time(record[key]);
      repo::upsert_job_sync(record, local_tenant);
      ++written;
    } catch (const std::exception& e) {
      pulls_log()->warn("[jobs_pull] 写 job {} 失败: {}", job.value("id", Json()).dump(), e.what());
      ++errors;
    }
  }
  // Without this guard, a reply with no readable id would deactivate every active local job. With
  // server ids {1, 2} and local active jobs 1, 2 and 7, only 7 is switched off.
  if (!server_ids.empty()) {
    try {
      repo::JobFilter active;
      // Jobs already inactive are left out, so `soft_deleted` counts only those switched off in
      // this run.
      active.only_active = true;
      for (const auto& local : repo::list_jobs(active, local_tenant)) {
        int64_t id = json_int(local, "id");
        if (server_ids.count(id)) continue;
        pulls_log()->warn("[jobs_pull] 服务端已删除 job #{} {} → 本地停用", id,
                          json_str(local, "title"));
        repo::update_job(id, {{"is_active", false}}, local_tenant);
        ++soft_deleted;
      }
    } catch (const std::exception& e) {
      // Ends the sweep but not the pull: the jobs written above stay, and `errors` keeps counting
      // failed upserts only.
      pulls_log()->warn("[jobs_pull] 本地停用已删除 job 失败: {}", e.what());
    }
  }
  Json server_tenant = reply->value("tenant_id", Json());
  pulls_log()->info("[jobs_pull] fetched={} written={} errors={} soft_deleted={} server_tenant={}",
                    jobs.size(), written, errors, soft_deleted,
                    server_tenant.is_string() ? server_tenant.get<std::string>() : "None");
  // `fetched` is the length of the array, skipped non-object entries included, so it can exceed
  // `written` plus `errors`.
  return Json{{"fetched", jobs.size()},
              {"written", written},
              {"errors", errors},
              {"soft_deleted", soft_deleted},
              {"tenant_id", server_tenant}};
}

Json pull_auto_process_settings(const std::optional<std::string>& tenant_id) {
  Json failure;
  auto reply = pulls_get_with_agent_token("/api/sync/auto-process-settings",
                                          "auto-process-settings ", failure);
  if (!reply) return failure;
  Json rows = reply->value("settings", Json::array());
  if (!rows.is_array()) rows = Json::array();
  int64_t written = 0, errors = 0;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const Json owner_value = row.value("owner_user_id", Json());
    const std::string name = json_str(row, "name");
    try {
      // Text is passed on unchanged and other JSON, such as a list, is serialized to text; null or
      // a missing key leaves this unset.
      std::optional<std::string> job_ids;
      const Json ids = row.value("job_ids", Json());
      if (ids.is_string())
        job_ids = ids.get<std::string>();
      else if (!ids.is_null())
        job_ids = dump_stored(ids);
      repo::upsert_auto_process_setting_sync(
          pulls_int(owner_value), name, core::nonzero_or_nonempty(row.value("enabled", Json())),
          job_ids, tenant_id.value_or(""));
      ++written;
    } catch (const std::exception& e) {
      pulls_log()->warn("[jobs_pull] auto-process-settings 写入失败 owner={} name={}: {}",
                        owner_value.dump(), name, e.what());
      ++errors;
    }
  }
  pulls_log()->info("[jobs_pull] auto-process-settings fetched={} written={} errors={}",
                    rows.size(), written, errors);
  return Json{{"fetched", rows.size()},
              {"written", written},
              {"errors", errors},
              {"tenant_id", reply->value("tenant_id", Json())}};
}

Json pull_speed_profile(const std::optional<std::string>& tenant_id) {
  link::ServerAuth auth = link::server_auth();
  if (auth.base_url.empty() || auth.headers.empty())
    return Json{{"error", "SYNC_SERVER_URL / AGENT_TOKEN 未配置"}, {"fetched", 0}};
  core::HttpRequest req;
  req.url = auth.base_url + "/api/sync/speed-profile";
  req.headers = auth.headers;
  req.timeout = link::DEFAULT_TIMEOUT;
  Json reply;
  try {
    reply = detail::link_json(std::move(req));
  } catch (const detail::LinkStatusError& e) {
    std::string body = e.what();
    pulls_log()->warn("[jobs_pull] speed-profile HTTP {}: {}", e.status(),
                      body.substr(body.find(": ") + 2));
    return Json{{"error", "http " + std::to_string(e.status())}, {"fetched", 0}};
  } catch (const std::exception& e) {
    pulls_log()->warn("[jobs_pull] speed-profile 请求失败: {}", e.what());
    return Json{{"error", e.what()}, {"fetched", 0}};
  }
  Json rows = reply.is_object() ? reply.value("settings", Json::array()) : Json::array();
  if (!rows.is_array()) rows = Json::array();

  std::string company;
  std::map<int64_t, std::string> owners;
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const Json owner = row.value("owner_user_id", Json());
    const Json profile = row.value("profile", Json());
    std::string name =
        profile.is_string() ? std::string(core::trim(profile.get<std::string>())) : "";
    // A row with a null or missing owner is the company's. If several carry a name, the last one
    // wins, as it does for repeated owner ids.
    if (owner.is_null()) {
      if (!name.empty()) company = name;
      continue;
    }
    auto id = pulls_int(owner);
    // An owner whose name is blank is left out of `owners`, so a key stored for that owner earlier
    // is deleted in the sweep below.
    if (!id || name.empty()) continue;
    owners[*id] = name;
  }
  if (company.empty()) company = "standard";

  const std::string tenant = tenant_id.value_or("default");
  try {
    storage::set_config("SPEED_PROFILE", company, "", tenant, "cloud-pull");
    for (const auto& [id, name] : owners)
      storage::set_config(std::string(kPullsOwnerPrefix) + std::to_string(id), name, "", tenant,
                          "cloud-pull");
    // Listed into a local object, so deleting keys in the loop doesn't disturb the iteration.
    Json stored = storage::list_configs(tenant);
    for (auto it = stored.begin(); it != stored.end(); ++it) {
      const std::string& key = it.key();
      if (key.rfind(kPullsOwnerPrefix, 0) != 0) continue;
      auto id = pulls_int(Json(key.substr(kPullsOwnerPrefix.size())));
      // With owners {7}, "SPEED_PROFILE:7" stays, while "SPEED_PROFILE:9" and a key with a
      // non-numeric suffix are deleted.
      if (id && owners.count(*id)) continue;
      storage::delete_config(key, tenant);
    }
  } catch (const std::exception& e) {
    pulls_log()->warn("[jobs_pull] speed-profile 落本机 DB 失败: {}", e.what());
    // Here the request succeeded and storage failed, so `fetched` carries the row count instead of
    // the 0 of a failed request.
    return Json{{"error", e.what()}, {"fetched", rows.size()}};
  }
  Json owner_names = Json::object();
  for (const auto& [id, name] : owners) owner_names[std::to_string(id)] = name;
  return Json{{"profile", company}, {"owners", owner_names}, {"fetched", rows.size()}};
}

}  // namespace korvana::client_sync
