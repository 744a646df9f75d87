/*
 * Reads and writes the tenant's jobs, finds a job by the title a candidate's source shows, and
 * keeps the table that maps such titles to jobs. Raw rows become records in job_to_record; the
 * functions with "row" in their name skip that step and return what the storage layer gives.
 * Writes run in one transaction together with their side effects: update_job carries a new owner
 * or team over to the job's candidates, and delete_job removes the job from the switches that name
 * it. Title lookup goes from exact text to normalized text and then to the mapping table.
 */
#include "src/domains/hr/repository/jobs.hpp"

#include <stdexcept>

#include "src/core/log.hpp"
#include "src/core/text.hpp"
#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/repository/switch_jobs.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Params;

namespace {

auto jobs_log() { return core::logger("src.domains.hr.repo"); }

// Text columns whose JSON may have any shape. keywords is handled apart in job_to_record because
// it must come out as a list even when nothing is stored.
bool is_decoded_text_column(const std::string& name) {
  return name == "dimension_weights" || name == "special_dimensions" || name == "dynamic_rubric" ||
         name == "target_candidate_profile";
}

// SELECT of every job column, raw.
const std::string& job_select_sql() { return jobs_table().select_all_sql(); }

// The where text goes into the SQL as it is, so it must be built from fixed pieces with the values
// in params. The tenant condition is the caller's duty too.
std::optional<Json> first_job_row(Connection& c, const std::string& where, const Params& params) {
  auto row = c.query_one(job_select_sql() + " WHERE " + where + " LIMIT 1", params);
  if (!row) return std::nullopt;
  return job_to_record(*row);
}

// The first job matching `cond` (over tenant and the active clause), one of
// the preferred owner first.
std::optional<Json> first_job_owner_first(Connection& c, const std::string& tenant,
                                          bool include_inactive,
                                          std::optional<int64_t> prefer_owner,
                                          const std::string& cond, const Params& cond_params) {
  // The order of the pieces matters for binding: tenant first, then the values of cond, then the
  // owner appended last. The active clause has a literal 1 and takes no parameter.
  std::string base = "tenant_id = ?";
  if (!include_inactive) base += " AND is_active = 1";
  base += " AND " + cond;
  Params params{tenant};
  params.insert(params.end(), cond_params.begin(), cond_params.end());
  // The owner is a preference, not a filter: when this owner has no match, the second query
  // accepts a job of any owner. The copy keeps params free of the extra value for that query.
  if (prefer_owner) {
    Params owned = params;
    owned.push_back(*prefer_owner);
    if (auto job = first_job_row(c, base + " AND owner_user_id = ?", owned)) return job;
  }
  return first_job_row(c, base, params);
}

// The job columns of `data` in stored form, for upsert_job and its mirror.
Json job_values(const Json& data) {
  const auto& table = jobs_table();
  Json values = Json::object();
  for (const auto& [key, value] : data.items()) {
    // The id is left out because it selects the row or is set separately by the caller; unknown
    // names are dropped without an error.
    if (key == "id" || !table.has(key)) continue;
    // Null and {} are both stored as null, so "no weights" has a single stored form and
    // job_to_record returns null for it. An empty list is not covered and is kept as given.
    if ((key == "dimension_weights" || key == "special_dimensions") &&
        (value.is_null() || (value.is_object() && value.empty()))) {
      values[key] = nullptr;
      continue;
    }
    values[key] = value;
  }
  return values;
}

}  // namespace

Json job_to_record(const Json& raw_row) {
  Json out = Json::object();
  for (const auto& col : jobs_table().columns()) {
    // The loop runs over the table's columns, not the row's keys: a column the row lacks comes out
    // as null, and extra keys disappear.
    auto it = raw_row.find(col.name);
    Json v = it == raw_row.end() ? Json(nullptr) : *it;
    if (col.name == "keywords") {
      Json parsed = Json::array();
      // Text is what gets parsed here. Null, empty or broken text gives [], and so does a value
      // that is already a list, so this function must get the raw row and not a record.
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
        parsed = parse_json_or(v.get_ref<const std::string&>(), Json::array());
      }
      out[col.name] = std::move(parsed);
    } else if (is_decoded_text_column(col.name)) {
      // Unlike keywords, broken text gives null here, while an empty text or an already decoded
      // value passes through unchanged.
      if (v.is_string() && !v.get_ref<const std::string&>().empty()) {
        out[col.name] = parse_json_or(v.get_ref<const std::string&>(), nullptr);
      } else {
        out[col.name] = std::move(v);
      }
    } else if (col.type.kind == storage::Kind::kBoolean) {
      // The raw column holds a number: 1 becomes true and 0 false. Null stays null, so an unset
      // flag can still be told from a false one.
      out[col.name] = v.is_number() ? Json(v.get<double>() != 0) : v;
    } else if (col.type.kind == storage::Kind::kDateTime) {
      out[col.name] = iso_or_null(v);
    } else {
      out[col.name] = std::move(v);
    }
  }
  return out;
}

std::vector<Json> list_jobs(const JobFilter& filter, std::string_view tenant_id) {
  std::string sql = job_select_sql() + " WHERE tenant_id = ?";
  if (filter.only_active) sql += " AND is_active = 1";
  if (filter.only_auto_collect) sql += " AND auto_collect = 1";
  if (filter.only_scan_enabled) sql += " AND scan_enabled = 1";
  sql += " ORDER BY id DESC";
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    std::vector<Json> out;
    for (auto& row : c.query(sql, {tenant})) out.push_back(job_to_record(row));
    return out;
  });
}

std::optional<Json> get_job(Connection& c, int64_t job_id, std::string_view tenant_id) {
  return first_job_row(c, "tenant_id = ? AND id = ?", {tid(tenant_id), job_id});
}

std::optional<Json> get_job(int64_t job_id, std::string_view tenant_id) {
  return storage::db().read([&](Connection& c) { return get_job(c, job_id, tenant_id); });
}

bool is_job_active(std::optional<int64_t> job_id, std::string_view tenant_id,
                   std::map<int64_t, bool>* cache) {
  // No job counts as active, and so does an id whose job is not found below; a job that exists
  // with a null is_active counts as inactive.
  if (!job_id) return true;
  if (cache) {
    // The cache is keyed by job id alone, so one map must serve one tenant, and it keeps its first
    // answer even if the job changes later.
    auto it = cache->find(*job_id);
    if (it != cache->end()) return it->second;
  }
  auto job = get_job(*job_id, tenant_id);
  bool active = !job || json_bool(*job, "is_active", false);
  if (cache) (*cache)[*job_id] = active;
  return active;
}

bool update_job(int64_t job_id, const Json& fields, std::string_view tenant_id) {
  if (!fields.is_object() || fields.empty()) return false;
  const std::string tenant = tid(tenant_id);
  const auto& table = jobs_table();
  return storage::db().transaction([&](Connection& c) {
    // Owner and team are read before the update, because the cascade below compares the old values
    // with the new ones.
    auto old = c.query_one("SELECT owner_user_id, team_id FROM jobs WHERE tenant_id = ? AND id = ?",
                           {tenant, job_id});
    if (!old) return false;
    Json values = Json::object();
    for (const auto& [key, value] : fields.items()) {
      // Null values are kept and clear their column. updated_at is skipped because it is stamped
      // below.
      if (key == "id" || key == "tenant_id" || key == "updated_at" || !table.has(key)) continue;
      values[key] = value;
    }
    values["updated_at"] = now_stored();
    storage::update(c, table, values, storage::Where().eq("tenant_id", tenant).eq("id", job_id));
    // Candidates follow the owner and the team of their job.
    struct Cascade {
      const char* column;
      const char* message;
    };
    for (const Cascade& k :
         {Cascade{"owner_user_id", "[update_job] job#{} owner {}→{}，级联刷 {} 个候选人 owner"},
          Cascade{"team_id", "[update_job] job#{} team {}→{}，级联刷 {} 个候选人 team_id"}}) {
      auto it = fields.find(k.column);
      // A key that is absent or null does not cascade: clearing a job's owner leaves its
      // candidates with the owner they have.
      if (it == fields.end() || it->is_null()) continue;
      auto fresh = as_int(*it);
      Json before = (*old)[k.column];
      // Nothing moves when the new value is not an integer or equals the old one, so saving a job
      // with an unchanged owner does not reset candidates that were given another owner.
      if (!fresh || (before.is_number_integer() && before.get<int64_t>() == *fresh)) continue;
      std::string col = k.column;
      // IS NOT also matches null, which <> would miss. When a job's owner goes from 3 to 5, its
      // candidates with owner 3, 8 or null all become 5, and those already at 5 keep their
      // updated_at. The column name joined into the SQL comes from the two constants above.
      int moved = c.exec("UPDATE candidates SET " + col +
                             " = ?, updated_at = ? WHERE tenant_id = ? "
                             "AND job_id = ? AND " +
                             col + " IS NOT ?",
                         {*fresh, now_stored(), tenant, job_id, *fresh});
      // Both messages take the same four values in this order: job id, old value, new value,
      // number of candidates moved. fmt::runtime is needed because the format text is picked while
      // running.
      if (moved > 0) {
        jobs_log()->info(fmt::runtime(k.message), job_id,
                         before.is_null() ? std::string("None") : as_text(before), *fresh, moved);
      }
    }
    return true;
  });
}

int64_t upsert_job(const Json& data, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const auto& table = jobs_table();
  auto id = data.is_object() && data.contains("id") ? as_int(data["id"]) : std::nullopt;
  Json values = job_values(data);
  values["tenant_id"] = tenant;
  values["updated_at"] = now_stored();
  return storage::db().transaction([&](Connection& c) -> int64_t {
    // An absent, unreadable or zero id means a new job. Tenant and updated_at were set after the
    // copy, so values of the same name in data do not count.
    if (id && *id != 0) {
      int n =
          storage::update(c, table, values, storage::Where().eq("tenant_id", tenant).eq("id", *id));
      // Zero rows means the id is unknown or belongs to another tenant. Throwing leaves the
      // transaction without a write, instead of inserting a second job under a new id.
      if (n == 0) {
        throw std::invalid_argument("岗位 " + std::to_string(*id) + " 不存在或不属于当前租户");
      }
      return *id;
    }
    return storage::insert(c, table, values);
  });
}

int64_t upsert_job_sync(const Json& data, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  const auto& table = jobs_table();
  Json copy = data.is_object() ? data : Json::object();
  // The copy lets the key be removed without touching the caller's data. As it never reaches the
  // values, an update leaves whatever is stored under that name alone.
  copy.erase("supplement_profile");
  auto id = copy.contains("id") ? as_int(copy["id"]) : std::nullopt;
  Json values = job_values(copy);
  values["tenant_id"] = tenant;
  return storage::db().transaction([&](Connection& c) -> int64_t {
    if (id && *id != 0) {
      // Finding the stamp also tells whether the tenant has the job: found means update, not found
      // means insert. This is where it differs from upsert_job, which throws for an unknown id.
      auto stamp = c.query_value("SELECT updated_at FROM jobs WHERE tenant_id = ? AND id = ?",
                                 {tenant, *id});
      if (stamp) {
        // The server's stamp is kept; without one the stored stamp stays.
        if (!values.contains("updated_at")) values["updated_at"] = *stamp;
        storage::update(c, table, values, storage::Where().eq("tenant_id", tenant).eq("id", *id));
        return *id;
      }
      // The incoming id is kept on insert, so the job has the same id on both sides and the next
      // sync finds it.
      values["id"] = *id;
    }
    return storage::insert(c, table, values);
  });
}

bool delete_job(int64_t job_id, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  // The switches that name the job let it go in the same step.
  return storage::db().transaction([&](Connection& c) {
    // The title has to be read before the row is removed, since drop_job_from_switches needs it
    // together with the id. A missing job ends here and leaves the switches untouched.
    auto job = storage::select_one(c, jobs_table(),
                                   storage::Where().eq("tenant_id", tenant).eq("id", job_id),
                                   storage::SelectOptions{{"title"}, "", -1, 0});
    if (!job) return false;
    storage::remove(c, jobs_table(), storage::Where().eq("tenant_id", tenant).eq("id", job_id));
    drop_job_from_switches(c, job_id, json_str(*job, "title"), tenant);
    return true;
  });
}

std::optional<Json> find_job_by_part_time_id(std::string_view part_time_job_id,
                                             std::string_view tenant_id) {
  // An empty id would otherwise match jobs that store an empty text in this column.
  if (part_time_job_id.empty()) return std::nullopt;
  const std::string tenant = tid(tenant_id);
  return storage::db().read([&](Connection& c) {
    return first_job_row(c, "tenant_id = ? AND boss_part_time_job_id = ?",
                         {tenant, std::string(part_time_job_id)});
  });
}

int64_t active_jobs_count(std::string_view tenant_id) {
  return storage::count(jobs_table(),
                        storage::Where().eq("tenant_id", tid(tenant_id)).eq("is_active", true));
}

std::optional<Json> get_job_row(int64_t job_id, std::string_view tenant_id) {
  return storage::select_one(jobs_table(),
                             storage::Where().eq("id", job_id).eq("tenant_id", tid(tenant_id)));
}

// Nothing is filtered or added here, so the caller supplies tenant_id and any stamps in the row
// itself.
int64_t insert_job_row(const Json& row) { return storage::insert(jobs_table(), row); }

std::vector<Json> list_job_rows(std::string_view tenant_id) {
  return storage::select(jobs_table(), storage::Where().eq("tenant_id", tid(tenant_id)),
                         {{}, "id"});
}

bool job_of_other_company(int64_t job_id, std::string_view tenant_id) {
  // The query leaves the tenant out on purpose of the question: it must see the job wherever it
  // belongs. A job that does not exist gives false, so false alone does not prove that the job is
  // the tenant's own.
  auto job = storage::select_one(jobs_table(), storage::Where().eq("id", job_id),
                                 storage::SelectOptions{{"tenant_id"}, "", -1, 0});
  return job && json_str(*job, "tenant_id") != tid(tenant_id);
}

std::map<int64_t, Json> job_rows_by_id(const std::vector<int64_t>& job_ids,
                                       std::string_view tenant_id) {
  std::map<int64_t, Json> out;
  for (Json& row : rows_with_keys(
           jobs_table(), "id", std::vector<Json>(job_ids.begin(), job_ids.end()), tid(tenant_id))) {
    // The id is read before the row is moved into the map; afterwards the row no longer holds it.
    // An id given twice ends up as one entry.
    const int64_t id = json_int(row, "id");
    out.emplace(id, std::move(row));
  }
  return out;
}

std::string norm_title(std::string_view title) {
  // Spacing and punctuation are removed in their ASCII and full-width forms, then letters are
  // lowered: "Sales-Manager (Beijing)" and "sales manager【Beijing】" both become
  // "salesmanagerbeijing". Signs not listed stay, so "C++" and "C" remain different.
  static const std::vector<std::string_view> removed = {
      " ",  "\t", "\n", "\r", "\f", "\v", "\u3000", "\u00a0", "-", "_",  "·",  "/",
      "（", "）", "(",  ")",  "【", "】", "[",      "]",      ".", "。", "，", ","};
  std::string s(title);
  for (auto piece : removed) s = core::replace_all(std::move(s), piece, "");
  return core::lower(core::trim(s));
}

std::optional<Json> find_job_by_title(Connection& c, std::string_view title,
                                      std::string_view tenant_id,
                                      std::optional<int64_t> prefer_owner_user_id,
                                      bool include_inactive) {
  if (title.empty()) return std::nullopt;
  const std::string tenant = tid(tenant_id);
  const std::string raw(title);
  auto exact = [&](const std::string& t) {
    return first_job_owner_first(c, tenant, include_inactive, prefer_owner_user_id, "title = ?",
                                 {t});
  };
  if (auto job = exact(raw)) return job;
  // Takes out the word a title may carry in front of the job's name: "应聘 会计" becomes "会计" and is
  // tried as an exact title again. A title made of that word alone leaves nothing, and the raw
  // text is then used for the normalized comparison.
  std::string cleaned(core::trim(core::replace_all(raw, "应聘", "")));
  if (!cleaned.empty() && cleaned != raw) {
    if (auto job = exact(cleaned)) return job;
  }
  const std::string norm = norm_title(cleaned.empty() ? raw : cleaned);
  if (!norm.empty()) {
    std::string sql = job_select_sql() + " WHERE tenant_id = ?";
    if (!include_inactive) sql += " AND is_active = 1";
    std::optional<Json> any_owner;
    std::optional<Json> preferred;
    // Normalization happens in C++, so the tenant's jobs are read and compared one by one. That
    // cost is why the exact queries come first.
    for (auto& row : c.query(sql, {tenant})) {
      if (norm_title(json_str(row, "title")) != norm) continue;
      // A job of the preferred owner ends the scan at once. Otherwise the first match of another
      // owner is remembered while the search goes on, and it is used if no preferred one turns up.
      if (prefer_owner_user_id && as_int(row["owner_user_id"]) == prefer_owner_user_id) {
        preferred = std::move(row);
        break;
      }
      if (!any_owner) any_owner = std::move(row);
    }
    if (preferred) return job_to_record(*preferred);
    if (any_owner) return job_to_record(*any_owner);
  }
  // The mapping is the last resort, so a job whose title matches directly wins over a stored
  // mapping. It is looked up by the raw title, with the prefix and signs still in it.
  auto mapping = c.query_one(
      "SELECT job_id, source FROM job_title_mapping WHERE tenant_id = ? AND boss_title = ? LIMIT 1",
      {tenant, raw});
  if (mapping) {
    auto job_id = as_int((*mapping)["job_id"]);
    std::string source = json_str(*mapping, "source");
    // Mappings from other sources are ignored. The owner preference plays no part here, but the
    // active clause does: a mapping to an inactive job gives nothing unless include_inactive is
    // set.
    if (job_id && (source == "manual" || source == "ai")) {
      std::string cond = "tenant_id = ? AND id = ?";
      if (!include_inactive) cond += " AND is_active = 1";
      return first_job_row(c, cond, {tenant, *job_id});
    }
  }
  return std::nullopt;
}

std::optional<Json> find_job_by_title(std::string_view title, std::string_view tenant_id,
                                      std::optional<int64_t> prefer_owner_user_id,
                                      bool include_inactive) {
  return storage::db().read([&](Connection& c) {
    return find_job_by_title(c, title, tenant_id, prefer_owner_user_id, include_inactive);
  });
}

std::optional<TitleMapping> get_title_mapping(std::string_view boss_title,
                                              std::string_view tenant_id) {
  if (boss_title.empty()) return std::nullopt;
  auto row = storage::select_one(
      job_title_mapping_table(),
      storage::Where().eq("tenant_id", tid(tenant_id)).eq("boss_title", std::string(boss_title)));
  if (!row) return std::nullopt;
  TitleMapping m;
  m.id = json_int(*row, "id");
  m.boss_title = json_str(*row, "boss_title");
  m.job_id = as_int((*row)["job_id"]);
  // A null confidence leaves the optional empty, so "not rated" stays different from 0.
  if ((*row)["confidence"].is_number()) m.confidence = (*row)["confidence"].get<double>();
  m.source = json_str(*row, "source");
  m.ai_reason = json_str(*row, "ai_reason");
  return m;
}

void upsert_title_mapping(std::string_view boss_title, std::optional<int64_t> job_id,
                          std::optional<double> confidence, std::string_view source,
                          std::string_view ai_reason, std::string_view tenant_id) {
  if (boss_title.empty()) return;
  const std::string tenant = tid(tenant_id);
  const auto& table = job_title_mapping_table();
  Json values = {{"job_id", job_id ? Json(*job_id) : Json(nullptr)},
                 {"confidence", confidence ? Json(*confidence) : Json(nullptr)},
                 {"source", std::string(source)},
                 {"ai_reason", std::string(ai_reason)}};
  storage::db().transaction([&](Connection& c) {
    // Search and write share one transaction, so the choice between update and insert rests on the
    // state that is then written.
    auto id = c.query_value(
        "SELECT id FROM job_title_mapping WHERE tenant_id = ? AND boss_title = ? LIMIT 1",
        {tenant, std::string(boss_title)});
    if (id) {
      // The four values are replaced together, nulls included: saving without a job or confidence
      // clears the earlier ones. Tenant and title are the key and stay as they are.
      storage::update(c, table, values, storage::Where().eq("id", *id));
      return;
    }
    values["tenant_id"] = tenant;
    values["boss_title"] = std::string(boss_title);
    storage::insert(c, table, values);
  });
}

}  // namespace korvana::domains::hr::repo
