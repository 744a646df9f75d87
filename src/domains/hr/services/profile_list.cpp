#include "src/domains/hr/services/profile_list.hpp"

#include <cmath>
#include <mutex>
#include <set>

#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/access/visibility.hpp"
#include "src/storage/db.hpp"

namespace korvana::domains::hr {

namespace {

Json profile_list_parse(const Json& stored, Json fallback) {
  if (!stored.is_string() || stored.get_ref<const std::string&>().empty()) return fallback;
  Json v = parse_json_or(stored.get<std::string>(), nullptr);
  if (v.is_null() || v.type() != fallback.type()) return fallback;
  return v;
}

// The radar record of a profile from the JSON text of its `radar_data`, as
// the SQL below selects it: a missing, unparsable or non-record value is an
// empty record.
Json profile_list_radar(const Json& stored_radar) {
  return profile_list_parse(stored_radar, Json::object());
}

// `radar_data` of signals_json as JSON text, or NULL when signals_json is
// not valid JSON or has no such key. SQLite parses the blob, so the rest of
// the signals (dimensions, evidence, raw agent output) is never copied out.
constexpr const char* kProfileListRadarSql =
    "CASE WHEN json_valid(p.signals_json) THEN p.signals_json -> '$.radar_data' END";

// A stored key from a computed score (a non-number counts as 0).
double profile_list_number(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The job-fit key in SQL from an interaction score `ai` and the profile's
// radar_fit_score: the truncated score when it is a non-zero number, else
// the radar fit (the rule of job_fit_score()).
std::string profile_list_fit_sql(const std::string& ai) {
  return "CASE WHEN typeof(" + ai + ") IN ('integer', 'real') AND CAST(" + ai +
         " AS INTEGER) != 0 THEN CAST(" + ai + " AS INTEGER) ELSE radar_fit_score END";
}

struct ProfileListTrigger {
  const char* name;
  std::string sql;
};

// The triggers that keep the stored sort keys in step with their inputs.
// A profile whose signals or key change loses its keys (the list computes
// them again); a change of an interaction's score, key or existence
// recomputes the job-fit key of its profile from the stored radar fit.
const std::vector<ProfileListTrigger>& profile_list_triggers() {
  static const std::vector<ProfileListTrigger> triggers = [] {
    const std::string clear =
        "UPDATE candidate_profile_v2 SET avg_score = NULL, radar_fit_score = NULL, "
        "job_fit_score = NULL WHERE tenant_id IS NEW.tenant_id AND data_id = NEW.data_id; END";
    const std::string unlinked =
        "UPDATE candidate_profile_v2 SET job_fit_score = radar_fit_score "
        "WHERE tenant_id IS OLD.tenant_id AND data_id = OLD.data_id";
    const std::string linked =
        "UPDATE candidate_profile_v2 SET job_fit_score = " + profile_list_fit_sql("NEW.ai_score") +
        " WHERE tenant_id IS NEW.tenant_id AND data_id = NEW.data_id";
    return std::vector<ProfileListTrigger>{
        {"trg_profile_v2_sort_keys",
         "CREATE TRIGGER trg_profile_v2_sort_keys "
         "AFTER UPDATE OF signals_json, data_id, tenant_id ON candidate_profile_v2 BEGIN " +
             clear},
        {"trg_profile_v2_sort_keys_insert",
         "CREATE TRIGGER trg_profile_v2_sort_keys_insert AFTER INSERT ON candidate_profile_v2 "
         "WHEN NEW.avg_score IS NOT NULL OR NEW.radar_fit_score IS NOT NULL OR "
         "NEW.job_fit_score IS NOT NULL BEGIN " +
             clear},
        {"trg_interactions_fit_insert",
         "CREATE TRIGGER trg_interactions_fit_insert AFTER INSERT ON interactions BEGIN " + linked +
             "; END"},
        {"trg_interactions_fit_update",
         "CREATE TRIGGER trg_interactions_fit_update "
         "AFTER UPDATE OF ai_score, data_id, tenant_id ON interactions BEGIN " +
             unlinked +
             " AND (OLD.data_id IS NOT NEW.data_id OR OLD.tenant_id IS NOT NEW.tenant_id); " +
             linked + "; END"},
        {"trg_interactions_fit_delete",
         "CREATE TRIGGER trg_interactions_fit_delete AFTER DELETE ON interactions BEGIN " +
             unlinked + "; END"},
    };
  }();
  return triggers;
}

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

// Below this many visible candidates the list starts from the candidates.
constexpr int64_t kProfileListFewVisible = 2000;

constexpr const char* kProfileListMissingSql =
    "(p.avg_score IS NULL OR p.radar_fit_score IS NULL OR p.job_fit_score IS NULL)";

// Computes and stores the sort keys of the tenant's profiles selected by
// `which` (an SQL condition on `p` with `params` after the tenant) on `c`,
// which holds the write lock: the signals and the interaction score are read
// in the same transaction as the keys are written, so a concurrent change
// (whose triggers clear or recompute the keys) is never overwritten by keys
// computed from older inputs.
void profile_list_store_keys(storage::Connection& c, const std::string& tenant_id,
                             const std::string& which, const storage::Params& params) {
  struct Keys {
    Json data_id;
    int64_t avg;
    double radar_fit;
    double fit;
  };
  std::vector<Keys> keys;
  storage::Params all{tenant_id};
  all.insert(all.end(), params.begin(), params.end());
  c.run_cached(
      std::string("SELECT p.data_id, ") + kProfileListRadarSql +
          ", i.data_id, i.ai_score FROM candidate_profile_v2 p "
          "LEFT JOIN interactions i ON i.data_id = p.data_id AND i.tenant_id = p.tenant_id "
          "WHERE p.tenant_id = ? AND " +
          which,
      all, [&](const storage::Statement& st) {
        const Json radar = profile_list_radar(st.get(1));
        const int64_t avg = radar_average(radar.value("scores", Json::array()));
        const Json ai = st.is_null(2) ? Json(nullptr) : st.get(3);
        keys.push_back({st.get(0), avg, profile_list_number(job_fit_score(Json(), radar, avg)),
                        profile_list_number(job_fit_score(ai, radar, avg))});
      });
  for (const Keys& k : keys)
    c.exec(
        "UPDATE candidate_profile_v2 SET avg_score = ?, radar_fit_score = ?, job_fit_score = ? "
        "WHERE tenant_id = ? AND data_id = ?",
        {k.avg, k.radar_fit, k.fit, tenant_id, k.data_id});
}

// Fills the missing sort keys of the tenant's profiles (profiles written
// through paths that leave the keys to the list, and databases from before
// the keys were stored).
void profile_list_fill_keys(const std::string& tenant_id) {
  std::string probe = "SELECT 1 FROM candidate_profile_v2 p WHERE p.tenant_id = ? AND ";
  probe += kProfileListMissingSql;
  probe += " LIMIT 1";
  const bool missing = storage::db().read(
      [&](storage::Connection& c) { return c.query_value(probe, {tenant_id}).has_value(); });
  if (!missing) return;
  storage::db().transaction([&](storage::Connection& c) {
    profile_list_store_keys(c, tenant_id, kProfileListMissingSql, {});
  });
}

// Columns of the list query, in select order.
enum ProfileListCol {
  kPlDataId,
  kPlJobId,
  kPlRadar,
  kPlTags,
  kPlSummary,
  kPlExtractedAt,
  kPlName,
  kPlRealName,
  kPlBossJob,
  kPlJobTitle,
  kPlInterId,
  kPlAiScore,
  kPlDecision,
};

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
    bool changed = false;
    for (const ProfileListTrigger& t : profile_list_triggers()) {
      const auto stored = c.query_value(
          "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {t.name});
      if (stored && stored->is_string() && stored->get_ref<const std::string&>() == t.sql) continue;
      c.exec_script(std::string("DROP TRIGGER IF EXISTS ") + t.name);
      c.exec_script(t.sql);
      changed = true;
    }
    // Keys stored while a trigger was missing or older may be stale: every
    // profile has its keys computed again by the next list of its tenant.
    if (changed)
      c.exec(
          "UPDATE candidate_profile_v2 SET avg_score = NULL, radar_fit_score = NULL, "
          "job_fit_score = NULL WHERE avg_score IS NOT NULL OR radar_fit_score IS NOT NULL "
          "OR job_fit_score IS NOT NULL");
  });
}

void fill_profile_sort_keys() {
  const std::vector<Json> tenants = storage::db().read([](storage::Connection& c) {
    return c.query(std::string("SELECT DISTINCT p.tenant_id FROM candidate_profile_v2 p WHERE ") +
                   kProfileListMissingSql);
  });
  for (const Json& t : tenants)
    if (t["tenant_id"].is_string()) profile_list_fill_keys(t["tenant_id"].get<std::string>());
}

void store_profile_sort_keys(storage::Connection& c, const std::string& tenant_id,
                             const std::string& data_id) {
  profile_list_store_keys(c, tenant_id, "p.data_id = ?", {data_id});
}

Json list_profiles(const Json& viewer, const std::string& tenant_id, std::optional<int64_t> job_id,
                   int64_t limit, const std::string& sort, int64_t offset) {
  profile_list_schema_once();
  profile_list_fill_keys(tenant_id);
  const auth::SqlCondition vis =
      access::candidate_visibility_filter(viewer, "c.owner_user_id", "c.team_id");
  const bool company_wide = vis.sql == "1=1" && vis.params.empty();
  // Which side drives the page: a viewer who sees few candidates starts from
  // them (their index) and sorts that handful; any other walks a list index
  // of candidate_profile_v2 in the requested order and stops at the page's
  // end. Either way the cost follows the page, not the tenant.
  bool from_candidates = false;
  if (!company_wide) {
    storage::Params probe{tenant_id};
    probe.insert(probe.end(), vis.params.begin(), vis.params.end());
    probe.push_back(kProfileListFewVisible);
    const int64_t visible = storage::db().read([&](storage::Connection& c) {
      return c
          .query_value(
              "SELECT count(*) FROM (SELECT 1 FROM candidates c WHERE c.tenant_id = ? "
              "AND (" +
                  vis.sql + ") LIMIT ?)",
              probe)
          .value_or(Json(0))
          .get<int64_t>();
    });
    from_candidates = visible < kProfileListFewVisible;
  }
  std::string order;
  if (sort == "recent")
    order = "p.extracted_at DESC";
  else if (sort == "avg")
    order = "p.avg_score DESC, p.job_fit_score DESC, p.extracted_at DESC";
  else
    order = "p.job_fit_score DESC, p.avg_score DESC, p.extracted_at DESC";
  // The page's profiles in order (CROSS JOIN fixes the join order chosen
  // above); then their cards, each read once.
  static const std::string profile_join =
      "candidate_profile_v2 p ON c.data_id = p.data_id AND c.tenant_id = p.tenant_id";
  static const std::string candidate_join =
      "candidates c ON c.data_id = p.data_id AND c.tenant_id = p.tenant_id";
  std::string page =
      std::string("SELECT p.rowid AS rid FROM ") +
      (from_candidates ? "candidates c CROSS JOIN " + profile_join
                       : "candidate_profile_v2 p CROSS JOIN " + candidate_join) +
      " CROSS JOIN jobs j ON j.id = p.job_id AND j.tenant_id = p.tenant_id AND j.is_active = 1"
      " WHERE p.tenant_id = ? AND (" +
      vis.sql + ")";
  storage::Params params{tenant_id};
  params.insert(params.end(), vis.params.begin(), vis.params.end());
  if (job_id && *job_id != 0) {
    page += " AND p.job_id = ?";
    params.push_back(*job_id);
  }
  page += " ORDER BY " + order + ", p.rowid DESC LIMIT ? OFFSET ?";
  params.push_back(limit);
  params.push_back(offset);
  const std::string sql =
      std::string("SELECT p.data_id, p.job_id, ") + kProfileListRadarSql +
      ", p.tags, p.summary, p.extracted_at, c.name, c.real_name, c.job, j.title, "
      "i.data_id, i.ai_score, i.hr_final_decision FROM (" +
      page +
      ") AS page "
      "JOIN candidate_profile_v2 p ON p.rowid = page.rid "
      "JOIN " +
      candidate_join +
      " JOIN jobs j ON j.id = p.job_id AND j.tenant_id = p.tenant_id "
      "LEFT JOIN interactions i ON i.data_id = p.data_id AND i.tenant_id = p.tenant_id "
      "ORDER BY " +
      order + ", p.rowid DESC";

  Json out_items = Json::array();
  storage::db().read([&](storage::Connection& c) {
    c.run_cached(sql, params, [&](const storage::Statement& st) {
      Json radar = profile_list_radar(st.get(kPlRadar));
      Json tags = profile_list_parse(st.get(kPlTags), Json::array());
      if (tags.size() > 8) tags.erase(tags.begin() + 8, tags.end());
      const int64_t avg = radar_average(radar.value("scores", Json::array()));
      const bool has_inter = !st.is_null(kPlInterId);
      Json fit = job_fit_score(has_inter ? st.get(kPlAiScore) : Json(nullptr), radar, avg);
      const std::string real_name = repo::as_text(st.get(kPlRealName));
      const Json summary = st.get(kPlSummary);
      Json extracted = repo::iso_or_null(st.get(kPlExtractedAt));
      out_items.push_back(
          Json{{"data_id", st.get(kPlDataId)},
               {"name", real_name.empty() ? st.get(kPlName) : Json(real_name)},
               {"job_id", st.get(kPlJobId)},
               {"job_title", st.get(kPlJobTitle)},
               {"boss_job", st.get(kPlBossJob)},
               {"tags", std::move(tags)},
               {"summary", summary.is_string() ? summary : Json("")},
               {"radar", std::move(radar)},
               {"job_fit_score", std::move(fit)},
               {"avg_score", avg},
               {"extracted_at", extracted.is_null() ? Json("") : std::move(extracted)},
               {"hr_final_decision", has_inter ? st.get(kPlDecision) : Json()}});
    });
  });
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
