/*
 * Turns a stored interaction, its candidate and its job into one Feishu record. `upsert_candidate`
 * loads the three for the current tenant, picks the table, has `candidate_record_fields` build the
 * values, drops columns the table lacks and hands the rest to `upsert_candidate_record`. The
 * record id that comes back is stored for the next push. Column names are cached for the whole
 * process behind a mutex, so that a run over many candidates does not list them for each one.
 */
#include "src/domains/hr/feishu/feishu_sync.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "src/context/tenant.hpp"
#include "src/core/clock.hpp"
#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/feishu/feishu_candidate_sync.hpp"
#include "src/domains/hr/feishu/feishu_health.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/interactions.hpp"
#include "src/domains/hr/repository/jobs.hpp"
#include "src/feishu/bitable.hpp"

namespace korvana::domains::hr::feishu {
namespace {

auto& feishu_sync_log() {
  static auto l = core::logger("src.domains.hr.feishu_sync");
  return l;
}

// Column names of a table, kept for five minutes.
struct FeishuSyncFieldCache {
  // Guards `tables`, whose key is "app/table" and whose value holds the time of the read in epoch
  // seconds and the column names.
  std::mutex mu;
  std::map<std::string, std::pair<double, std::set<std::string>>> tables;
};

FeishuSyncFieldCache& feishu_sync_field_cache() {
  static FeishuSyncFieldCache cache;
  return cache;
}

// An empty optional means the columns are unknown, which differs from an empty set: the caller
// then writes all fields instead of none.
std::optional<std::set<std::string>> feishu_sync_columns(const std::string& app,
                                                         const std::string& table) {
  FeishuSyncFieldCache& cache = feishu_sync_field_cache();
  double now = core::epoch_seconds();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.tables.find(app + "/" + table);
    // Names read at second 1000 serve until just before 1300. A column added in Feishu meanwhile
    // is left out of pushes until the entry expires.
    if (it != cache.tables.end() && now - it->second.first < 300) return it->second.second;
  }
  try {
    // The lock is not held during this call, so a slow reply does not block other threads. Two
    // threads may fetch the same table at once; the later one replaces the entry.
    auto names = korvana::feishu::field_names(app, table, korvana::feishu::access_token());
    std::set<std::string> set(names.begin(), names.end());
    std::lock_guard lock(cache.mu);
    cache.tables[app + "/" + table] = {now, set};
    return set;
  } catch (const std::exception& e) {
    // A failure is not cached, so the next push tries to read the columns again.
    feishu_sync_log()->debug("[feishu_sync] 读字段失败，按全部字段写: {}", e.what());
    return std::nullopt;
  }
}

// Gives "" for a missing key and for null, which `put` later drops. Booleans become pass or fail
// words for the screening column; other values are written as JSON, so 3 gives "3".
std::string feishu_sync_text(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "通过" : "未通过";
  return it->dump();
}

// Milliseconds since the epoch of a stored or ISO UTC time; nothing when absent.
std::optional<long long> feishu_sync_millis(const Json& row, const char* key) {
  std::string text = feishu_sync_text(row, key);
  if (text.empty()) return std::nullopt;
  auto ts = core::parse_timestamp(text);
  if (!ts) return std::nullopt;
  // Date columns take milliseconds: one second after the epoch gives 1000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ts->time_since_epoch()).count();
}

// The first of `keys` the profile holds, as text (lists one item a line).
std::string feishu_sync_profile(const Json& profile, std::initializer_list<const char*> keys) {
  // The order of the keys is their priority. A null or an empty text moves on to the next key,
  // while an array ends the search: ["a", "b"] gives two lines.
  for (const char* key : keys) {
    auto it = profile.find(key);
    if (it == profile.end() || it->is_null()) continue;
    if (it->is_array()) {
      std::vector<std::string> lines;
      for (const Json& e : *it)
        lines.push_back(e.is_string() ? e.get<std::string>() : korvana::feishu::flatten_field(e));
      return core::join(lines, "\n");
    }
    std::string text =
        it->is_string() ? it->get<std::string>() : korvana::feishu::flatten_field(*it);
    if (!text.empty()) return text;
  }
  return "";
}

}  // namespace

Json candidate_record_fields(const Json& interaction, const Json& candidate,
                             const std::string& job_title, const std::string& tenant_id) {
  Json f = Json::object();
  auto put = [&](const char* column, const std::string& value) {
    if (!value.empty()) f[column] = value;
  };
  // Anything but an object is replaced by an empty one, so the lookups below find nothing instead
  // of working on a wrong type.
  const Json profile =
      interaction.contains("ai_profile_json") && interaction["ai_profile_json"].is_object()
          ? interaction["ai_profile_json"]
          : Json::object();
  std::string data_id = json_str(interaction, "data_id");
  // The name falls back in steps: `name`, then `real_name`, then the rest of a mail id, so
  // "mail:42" gives "42". If all are empty the column is left out.
  std::string name = feishu_sync_text(candidate, "name");
  if (name.empty()) name = feishu_sync_text(candidate, "real_name");
  if (name.empty() && data_id.rfind("mail:", 0) == 0) name = data_id.substr(5);
  put("姓名", name);
  put("BOSS_DATA_ID", data_id);
  put("应聘岗位", job_title.empty() ? feishu_sync_text(interaction, "boss_job_title") : job_title);
  put("状态", feishu_sync_text(interaction, "status"));
  // Written as a number and not through `put`, which takes text; a score of 0 is therefore kept.
  if (interaction.contains("ai_score") && interaction["ai_score"].is_number())
    f["匹配度"] = interaction["ai_score"].get<double>();
  put("推荐等级", feishu_sync_text(interaction, "ai_recommendation"));
  std::string summary = feishu_sync_text(interaction, "ai_summary");
  // The interaction's own summary comes first; the one in the profile fills in only when that is
  // empty.
  put("AI画像", summary.empty() ? feishu_sync_profile(profile, {"summary"}) : summary);
  put("亮点", feishu_sync_profile(profile, {"highlights", "亮点"}));
  put("风险", feishu_sync_profile(profile, {"risks", "风险"}));
  put("建议提问", feishu_sync_profile(profile, {"interview_questions", "questions", "建议提问"}));
  put("工龄", feishu_sync_profile(profile, {"work_years", "years", "工龄"}));
  put("期望", feishu_sync_profile(profile, {"expectation", "expect", "期望"}));
  put("手机号", feishu_sync_text(candidate, "phone"));
  put("邮箱", feishu_sync_text(candidate, "email"));
  put("来源", feishu_sync_text(candidate, "source"));
  put("基本信息", feishu_sync_text(candidate, "base_info"));
  put("最新消息", feishu_sync_text(candidate, "preview"));
  put("意向岗位", feishu_sync_text(interaction, "intended_position"));
  put("筛选结果", feishu_sync_text(interaction, "screening_passed"));
  const std::pair<const char*, const char*> dates[] = {
      {"打招呼时间", "greeted_at"},      {"收到简历时间", "resume_received_at"},
      {"邀约时间", "invite_sent_at"},    {"拒绝时间", "rejected_at"},
      {"最后回复时间", "last_reply_at"}, {"更新时间", "updated_at"}};
  // An absent or unreadable time leaves its column out, so the push does not send a blank date.
  for (const auto& [column, key] : dates)
    if (auto ms = feishu_sync_millis(interaction, key)) f[column] = *ms;
  // The whole id goes in, prefix included, and only for candidates that came by mail.
  if (data_id.rfind("mail:", 0) == 0) put("邮件UID", data_id);
  put("租户", tenant_id);
  return f;
}

std::optional<Json> upsert_candidate(const std::string& data_id, bool force) {
  // Checked first, so a paused mirroring costs no database or Feishu work.
  if (!force && feishu_health().should_skip_now()) return std::nullopt;
  if (korvana::feishu::app_credentials().empty()) return std::nullopt;
  // The tenant comes from the context, so the caller must have set it; each lookup and the final
  // update below are limited to it.
  const std::string tenant = context::current_tenant();
  auto interaction = repo::get_interaction(data_id, tenant);
  if (!interaction) return std::nullopt;
  std::string app = korvana::feishu::app_token();
  // A missing candidate row is no obstacle: the record is then built from the interaction alone.
  Json candidate = repo::get_candidate(data_id, tenant).value_or(Json::object());
  std::string table = korvana::feishu::table_id();
  std::string job_title;
  if (auto job_id = (*interaction)["job_id"]; job_id.is_number_integer()) {
    if (auto job = repo::get_job(job_id.get<int64_t>(), tenant)) {
      job_title = json_str(*job, "title");
      // The job's own table takes precedence; the default stays when the interaction has no job,
      // the job is not found or it has no table.
      if (std::string own = json_str(*job, "feishu_table_id"); !own.empty()) table = own;
    }
  }
  if (app.empty() || table.empty()) return std::nullopt;

  Json fields = candidate_record_fields(*interaction, candidate, job_title, tenant);
  // When the columns could not be read this block is skipped and all fields are sent.
  if (auto columns = feishu_sync_columns(app, table)) {
    for (auto it = fields.begin(); it != fields.end();) {
      if (columns->count(it.key()))
        ++it;
      else
        it = fields.erase(it);
    }
  }
  std::optional<std::string> attachment;
  std::string resume = json_str(*interaction, "resume_pdf_path");
  std::error_code ec;
  // A path without a regular file behind it means a push without an attachment. The error code
  // overload keeps a file system error from throwing here.
  if (!resume.empty() && std::filesystem::is_regular_file(resume, ec)) attachment = resume;

  // The stored id is passed along with the key column and the data id, so the record can be found
  // by either; an empty id is passed as none.
  const std::string stored = json_str(*interaction, "feishu_record_id");
  auto r =
      upsert_candidate_record(fields, attachment, "BOSS_DATA_ID", data_id, table,
                              stored.empty() ? std::nullopt : std::optional<std::string>(stored));
  // Writes to the database only when the id is new or has changed, so a repeated push of the same
  // record leaves the interaction alone.
  if (!r.record_id.empty() && r.record_id != json_str(*interaction, "feishu_record_id"))
    repo::update_interaction(data_id, Json{{"feishu_record_id", r.record_id}}, tenant);
  Json out = {{"action", r.action}, {"record_id", r.record_id}};
  // A failed attachment is reported beside the record's result and does not turn the push into a
  // failure.
  if (r.attachment_error) out["attachment_error"] = *r.attachment_error;
  return out;
}

}  // namespace korvana::domains::hr::feishu
