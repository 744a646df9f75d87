#include "src/domains/hr/services/profile_list.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "src/domains/exam/exam_visibility.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr {

namespace {

Json profile_list_parse(const Json& stored, Json fallback) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return fallback;
  Json v = parse_json_or(stored.get<std::string>(), nullptr);
  if (v.is_null() || v.type() != fallback.type()) return fallback;
  return v;
}

}  // namespace

int64_t radar_average(const Json& scores) {
  if (!scores.is_array() || scores.empty()) return 0;
  double sum = 0;
  size_t n = 0;
  for (const Json& s : scores) {
    if (s.is_number()) sum += s.get<double>();
    ++n;
  }
  return static_cast<int64_t>(std::nearbyint(sum / static_cast<double>(n)));
}

Json job_fit_score(const Json& ai_score, const Json& radar, int64_t average) {
  Json fit = 0;
  if (ai_score.is_number()) fit = static_cast<int64_t>(std::trunc(ai_score.get<double>()));
  const bool zero = fit.is_number() && fit.get<double>() == 0;
  if (zero && radar.is_object()) {
    const Json scores = radar.value("scores", Json::array());
    const Json labels = radar.value("labels", Json::array());
    if (scores.is_array() && !scores.empty() && labels.is_array()) {
      for (size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] != "岗位匹配") continue;
        if (i < scores.size()) fit = scores[i];
        break;
      }
    }
  }
  if (!fit.is_number() || fit.get<double>() == 0) fit = average;
  return fit;
}

void ensure_profile_sort_key_schema() {
  storage::db().transaction([](storage::Connection& c) {
    c.exec_script(
        "CREATE TRIGGER IF NOT EXISTS trg_profile_v2_sort_keys "
        "AFTER UPDATE OF signals_json ON candidate_profile_v2 BEGIN "
        "UPDATE candidate_profile_v2 SET avg_score = NULL, radar_fit_score = NULL "
        "WHERE tenant_id IS NEW.tenant_id AND data_id = NEW.data_id; END;"
        "CREATE INDEX IF NOT EXISTS ix_profile_v2_sort_keys_missing "
        "ON candidate_profile_v2 (tenant_id) WHERE avg_score IS NULL OR radar_fit_score IS NULL;");
  });
}

namespace {

// Once per database file in this process.
void profile_list_schema_once() {
  static std::mutex mu;
  static std::set<std::string> done;
  const std::string file = storage::db().file().string();
  std::lock_guard lock(mu);
  if (done.count(file)) return;
  ensure_profile_sort_key_schema();
  done.insert(file);
}

// Computes the missing sort keys of the tenant's profiles. The keys are
// read and written in one write transaction, so a concurrent change of the
// signals (whose trigger clears the keys) cannot be overwritten by keys
// computed from the old signals.
void profile_list_fill_keys(const std::string& tenant_id) {
  const bool missing = storage::db().read([&](storage::Connection& c) {
    return c.query_value(
               "SELECT 1 FROM candidate_profile_v2 WHERE tenant_id = ? AND "
               "(avg_score IS NULL OR radar_fit_score IS NULL) LIMIT 1",
               {tenant_id})
        .has_value();
  });
  if (!missing) return;
  storage::db().transaction([&](storage::Connection& c) {
    const auto rows = c.query(
        "SELECT data_id, json_extract(signals_json, '$.radar_data.scores') AS scores, "
        "json_extract(signals_json, '$.radar_data.labels') AS labels FROM candidate_profile_v2 "
        "WHERE tenant_id = ? AND (avg_score IS NULL OR radar_fit_score IS NULL)",
        {tenant_id});
    for (const Json& row : rows) {
      Json radar = Json::object();
      const Json scores = profile_list_parse(row["scores"], Json::array());
      radar["scores"] = scores;
      radar["labels"] = profile_list_parse(row["labels"], Json::array());
      const int64_t avg = radar_average(scores);
      const Json fit = job_fit_score(Json(), radar, avg);
      c.exec("UPDATE candidate_profile_v2 SET avg_score = ?, radar_fit_score = ? "
             "WHERE tenant_id = ? AND data_id = ?",
             {avg, fit.is_number() ? fit.get<double>() : 0.0, tenant_id, row["data_id"]});
    }
  });
}

}  // namespace

Json list_profiles(const Json& viewer, const std::string& tenant_id,
                   std::optional<int64_t> job_id, int64_t limit, const std::string& sort) {
  profile_list_schema_once();
  profile_list_fill_keys(tenant_id);
  const auth::SqlCondition vis =
      exam::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id");
  // Pass one sorts and pages on the stored keys in SQL; pass two reads the
  // full rows of the page. The job-fit key is the interaction's score
  // (truncated) when it is a non-zero number, else the stored radar fit.
  static const std::string fit_sql =
      "(CASE WHEN i.data_id IS NOT NULL AND typeof(i.ai_score) IN ('integer', 'real') "
      "AND CAST(i.ai_score AS INTEGER) != 0 THEN CAST(i.ai_score AS INTEGER) "
      "ELSE p.radar_fit_score END)";
  std::string sql =
      "SELECT p.data_id AS data_id FROM candidate_profile_v2 p "
      "JOIN candidates c ON c.data_id = p.data_id AND c.tenant_id = p.tenant_id "
      "JOIN jobs j ON j.id = p.job_id AND j.tenant_id = p.tenant_id AND j.is_active = 1 "
      "LEFT JOIN interactions i ON i.data_id = p.data_id AND i.tenant_id = p.tenant_id "
      "WHERE p.tenant_id = ? AND (" + vis.sql + ")";
  storage::Params params{tenant_id};
  params.insert(params.end(), vis.params.begin(), vis.params.end());
  if (job_id && *job_id != 0) {
    sql += " AND p.job_id = ?";
    params.push_back(*job_id);
  }
  if (sort == "recent")
    sql += " ORDER BY p.extracted_at DESC";
  else if (sort == "avg")
    sql += " ORDER BY p.avg_score DESC, " + fit_sql + " DESC, p.extracted_at DESC";
  else
    sql += " ORDER BY " + fit_sql + " DESC, p.avg_score DESC, p.extracted_at DESC";
  sql += " LIMIT ?";
  params.push_back(limit);
  struct ProfileListKey {
    std::string data_id;
  };
  std::vector<ProfileListKey> keys;
  storage::db().read([&](storage::Connection& c) {
    for (const Json& row : c.query(sql, params)) keys.push_back({row["data_id"].get<std::string>()});
  });

  std::map<std::string, Json> rows;
  if (!keys.empty()) {
    std::string in = "?";
    storage::Params ids{tenant_id, keys[0].data_id};
    for (size_t k = 1; k < keys.size(); ++k) {
      in += ", ?";
      ids.push_back(keys[k].data_id);
    }
    const std::string page_sql =
        "SELECT p.data_id AS data_id, p.job_id, p.signals_json, p.tags, p.summary, p.extracted_at, "
        "c.name, c.real_name, c.job AS boss_job, j.title AS job_title, "
        "i.data_id AS inter_id, i.ai_score, i.hr_final_decision "
        "FROM candidate_profile_v2 p "
        "JOIN candidates c ON c.data_id = p.data_id AND c.tenant_id = p.tenant_id "
        "JOIN jobs j ON j.id = p.job_id AND j.tenant_id = p.tenant_id "
        "LEFT JOIN interactions i ON i.data_id = p.data_id AND i.tenant_id = p.tenant_id "
        "WHERE p.tenant_id = ? AND p.data_id IN (" + in + ")";
    storage::db().read([&](storage::Connection& c) {
      for (Json& row : c.query(page_sql, ids)) {
        const std::string id = row["data_id"].get<std::string>();
        rows.emplace(id, std::move(row));
      }
    });
  }
  Json out_items = Json::array();
  for (const ProfileListKey& key : keys) {
    auto it = rows.find(key.data_id);
    if (it == rows.end()) continue;
    const Json& row = it->second;
    const Json signals = profile_list_parse(row["signals_json"], Json::object());
    Json tags = profile_list_parse(row["tags"], Json::array());
    if (tags.size() > 8) tags.erase(tags.begin() + 8, tags.end());
    const Json radar = signals.contains("radar_data") && signals["radar_data"].is_object()
                           ? signals["radar_data"]
                           : Json::object();
    const Json scores = radar.value("scores", Json::array());
    const int64_t avg = radar_average(scores);
    const bool has_inter = !row["inter_id"].is_null();
    const Json fit = job_fit_score(has_inter ? row["ai_score"] : Json(nullptr), radar, avg);
    const std::string real_name = repo::as_text(row["real_name"]);
    const Json extracted = repo::iso_or_null(row["extracted_at"]);
    out_items.push_back(Json{{"data_id", row["data_id"]},
                             {"name", real_name.empty() ? row["name"] : Json(real_name)},
                             {"job_id", row["job_id"]},
                             {"job_title", row["job_title"]},
                             {"boss_job", row["boss_job"]},
                             {"tags", tags},
                             {"summary", row["summary"].is_string() ? row["summary"] : Json("")},
                             {"radar", radar},
                             {"job_fit_score", fit},
                             {"avg_score", avg},
                             {"extracted_at", extracted.is_null() ? Json("") : extracted},
                             {"hr_final_decision", has_inter ? row["hr_final_decision"] : Json()}});
  }
  return {{"count", out_items.size()}, {"items", std::move(out_items)}, {"sort", sort}};
}

Json list_profile_jobs(const std::string& tenant_id) {
  const std::vector<Json> rows = storage::db().read([&](storage::Connection& c) {
    return c.query(
        "SELECT j.id, j.title, (SELECT COUNT(*) FROM candidate_profile_v2 p "
        "WHERE p.tenant_id = j.tenant_id AND p.job_id = j.id) AS profiled "
        "FROM jobs j WHERE j.tenant_id = ? AND j.is_active = 1 ORDER BY profiled DESC, j.id ASC",
        {tenant_id});
  });
  Json jobs = Json::array();
  for (const Json& r : rows)
    jobs.push_back({{"id", r["id"]}, {"title", r["title"]}, {"profiled", r["profiled"]}});
  return {{"jobs", jobs}};
}

}  // namespace korvana::domains::hr
