#include "src/domains/hr/services/profile_list.hpp"

#include <algorithm>
#include <cmath>
#include <map>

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

Json list_profiles(const Json& viewer, const std::string& tenant_id,
                   std::optional<int64_t> job_id, int64_t limit, const std::string& sort) {
  const auth::SqlCondition vis =
      exam::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id");
  // Pass one reads only the sort inputs of every matching profile; pass two
  // reads the full rows of the page.
  std::string sql =
      "SELECT p.data_id AS data_id, json_extract(p.signals_json, '$.radar_data.scores') AS scores, "
      "json_extract(p.signals_json, '$.radar_data.labels') AS labels, "
      "i.data_id AS inter_id, i.ai_score "
      "FROM candidate_profile_v2 p "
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
  sql += " ORDER BY p.extracted_at DESC";
  struct ProfileListKey {
    std::string data_id;
    double fit;
    double avg;
  };
  std::vector<ProfileListKey> keys;
  storage::db().read([&](storage::Connection& c) {
    for (const Json& row : c.query(sql, params)) {
      Json radar = Json::object();
      const Json scores = profile_list_parse(row["scores"], Json::array());
      radar["scores"] = scores;
      radar["labels"] = profile_list_parse(row["labels"], Json::array());
      const int64_t avg = radar_average(scores);
      const Json fit = job_fit_score(row["inter_id"].is_null() ? Json() : row["ai_score"], radar, avg);
      keys.push_back({row["data_id"].get<std::string>(), fit.is_number() ? fit.get<double>() : 0.0,
                      static_cast<double>(avg)});
    }
  });
  if (sort == "avg") {
    std::stable_sort(keys.begin(), keys.end(), [](const ProfileListKey& a, const ProfileListKey& b) {
      if (a.avg != b.avg) return a.avg > b.avg;
      return a.fit > b.fit;
    });
  } else if (sort != "recent") {
    std::stable_sort(keys.begin(), keys.end(), [](const ProfileListKey& a, const ProfileListKey& b) {
      if (a.fit != b.fit) return a.fit > b.fit;
      return a.avg > b.avg;
    });
  }
  if (static_cast<int64_t>(keys.size()) > limit) keys.resize(static_cast<size_t>(limit));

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
