/*
 * Keeps two kinds of recruiting knowledge per tenant: one default company profile, and for a job a
 * supplement holding a copy of that company content beside the job's own. Two fixed JSON shapes
 * list the expected keys; new rows are seeded from them and rows are merged over them when read,
 * so records carry the keys a stored row lacks. The getters look first and insert only when
 * `create` is set, while the upserts make the row if needed and update it within one transaction.
 * Lookups by tenant take the first row by id, so readers and writers settle on the same row.
 */
#include "src/domains/hr/repository/knowledge.hpp"

#include <string>

#include "src/domains/hr/repository/repo_common.hpp"
#include "src/domains/hr/tables/exam_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/table.hpp"

namespace korvana::domains::hr::repo {

using storage::Connection;
using storage::Where;

namespace {

// Default company content, built on the first call and shared by reference, so callers must copy
// it before changing anything. `Json::array()` marks the fields that hold lists; the other leaves,
// `has_written_test` included, default to empty text. Since reads merge over this shape, a key
// added here also shows up in records of rows stored earlier.
const Json& knowledge_company_shape() {
  static const Json shape = {
      {"business",
       {{"summary", ""},
        {"platforms", Json::array()},
        {"categories", Json::array()},
        {"selling_points", Json::array()}}},
      {"workplace",
       {{"city", ""},
        {"address", ""},
        {"work_time", ""},
        {"rest_policy", ""},
        {"overtime_policy", ""}}},
      {"benefits",
       {{"social_insurance", ""}, {"housing_fund", ""}, {"annual_leave", ""}, {"bonus", ""}}},
      {"interview", {{"process", ""}, {"result_timeline", ""}, {"has_written_test", ""}}},
      {"do_not_say", Json::array()}};
  return shape;
}

// Default job content, used like the company shape. `responsibilities` under `role` and under
// `role_specific` are separate fields, and so are the top-level `kpi` and the one in
// `role_specific`; the merge never links them.
const Json& knowledge_job_shape() {
  static const Json shape = {
      {"salary",
       {{"salary_range", ""},
        {"base_salary", ""},
        {"commission", ""},
        {"salary_months", ""},
        {"probation", ""}}},
      {"role",
       {{"summary", ""},
        {"responsibilities", Json::array()},
        {"requirements", Json::array()},
        {"nice_to_have", Json::array()},
        {"exclusions", Json::array()}}},
      {"work", {{"location", ""}, {"work_time", ""}, {"travel", ""}, {"remote", ""}}},
      {"team",
       {{"report_to", ""}, {"team_size", ""}, {"support_roles", ""}, {"promotion_path", ""}}},
      {"kpi", Json::array()},
      {"role_specific",
       {{"domain", ""},
        {"business_scope", ""},
        {"tools", Json::array()},
        {"deliverables", Json::array()},
        {"complexity", ""},
        {"responsibilities", Json::array()},
        {"kpi", Json::array()},
        {"notes", ""}}}};
  return shape;
}

// Only null and empty text are blank. The texts "[]" and "{}" count as content and are left alone
// by the upsert.
bool knowledge_blank(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// Null stays null, text is kept, anything else becomes JSON text.
Json knowledge_dumps_or_none(const Json& v) {
  // Text passes through unchanged because it is taken as JSON already written out; dumping it
  // again would turn [] into a quoted string instead of a list.
  if (v.is_null() || v.is_string()) return v;
  return dump_stored(v);
}

// Fills in missing keys on the way out only; the stored row is not rewritten. Content that is not
// an object, null for example, comes out as the plain default shape.
Json knowledge_company_record(Json row) {
  row["content_json"] = merge_default_dict(knowledge_company_shape(), row["content_json"]);
  return storage::to_api_row(company_recruiting_profiles_table(), std::move(row));
}

// Both content columns get their defaults here, which is why a supplement may be stored with a
// null company snapshot and still be returned with a full one.
Json knowledge_supplement_record(Json row) {
  row["company_snapshot_json"] =
      merge_default_dict(knowledge_company_shape(), row["company_snapshot_json"]);
  row["job_content_json"] = merge_default_dict(knowledge_job_shape(), row["job_content_json"]);
  return storage::to_api_row(job_supplement_profiles_table(), std::move(row));
}

// The fixed order makes the pick repeatable should a lookup match more than one row.
storage::SelectOptions knowledge_first_by_id() {
  storage::SelectOptions opts;
  opts.order_by = "id";
  opts.limit = 1;
  return opts;
}

std::optional<Json> knowledge_default_profile_row(Connection& c, const std::string& tenant) {
  return storage::select_one(c, company_recruiting_profiles_table(),
                             Where().eq("tenant_id", tenant).eq("is_default", true),
                             knowledge_first_by_id());
}

std::optional<Json> knowledge_supplement_row(Connection& c, const std::string& tenant,
                                             int64_t job_id) {
  return storage::select_one(c, job_supplement_profiles_table(),
                             Where().eq("tenant_id", tenant).eq("job_id", job_id),
                             knowledge_first_by_id());
}

// The snapshot a new supplement takes: the default profile's stored content
// (the empty shape when there is none or it is empty), and its id.
std::pair<Json, Json> knowledge_company_snapshot(Connection& c, const std::string& tenant) {
  auto profile = knowledge_default_profile_row(c, tenant);
  // The null profile id records that the snapshot came from the blank shape and not from a stored
  // profile.
  if (!profile) return {knowledge_company_shape(), nullptr};
  Json content = (*profile)["content_json"];
  if (!content.is_object() || content.empty()) content = knowledge_company_shape();
  return {content, (*profile)["id"]};
}

// The company content is copied, not referenced, so a later save of the default profile leaves
// existing supplements as they were. Must run inside the caller's transaction, on the same
// connection, so that the snapshot and the new row belong together.
int64_t knowledge_insert_supplement(Connection& c, const std::string& tenant, int64_t job_id,
                                    std::optional<int64_t> created_by) {
  auto [snapshot, profile_id] = knowledge_company_snapshot(c, tenant);
  return storage::insert(c, job_supplement_profiles_table(),
                         {{"tenant_id", tenant},
                          {"job_id", job_id},
                          {"company_profile_id", profile_id},
                          {"company_snapshot_json", dump_stored(snapshot)},
                          {"job_content_json", dump_stored(knowledge_job_shape())},
                          {"faq_json", "[]"},
                          {"todo_json", "[]"},
                          {"created_by", created_by ? Json(*created_by) : Json()}});
}

// Runs a first-save upsert; when a concurrent writer inserted the row first
// (a uniqueness failure), runs it once more, which then updates that row.
template <class F>
Json knowledge_upsert_retrying(F&& body) {
  // The body may run twice, so it has to look up its row itself each time and must not alter what
  // it captures. A second uniqueness failure, or any other database error, reaches the caller.
  try {
    return storage::db().transaction(body);
  } catch (const storage::DbError& e) {
    if (!e.is_constraint()) throw;
    return storage::db().transaction(body);
  }
}

}  // namespace

Json default_company_content() { return knowledge_company_shape(); }
Json default_job_content() { return knowledge_job_shape(); }

// Works on a copy of `base` and recurses only where both sides hold an object; otherwise the given
// value wins, null and empty lists included. Lists are replaced, not joined, and keys unknown to
// `base` are kept. For example, {"workplace": {"city": "X"}, "extra": 1} over the company shape
// sets the city, leaves the other four workplace fields empty and adds `extra`.
Json merge_default_dict(const Json& base, const Json& value) {
  Json out = base;
  if (!value.is_object() || !out.is_object()) return out;
  for (const auto& [key, v] : value.items()) {
    auto it = out.find(key);
    if (it != out.end() && it->is_object() && v.is_object()) {
      *it = merge_default_dict(*it, v);
    } else {
      out[key] = v;
    }
  }
  return out;
}

std::optional<Json> get_default_company_recruiting_profile(std::string_view tenant_id, bool create,
                                                           std::optional<int64_t> created_by) {
  const std::string tenant = tid(tenant_id);
  auto read_default = [&] {
    return storage::db().read(
        [&](Connection& c) { return knowledge_default_profile_row(c, tenant); });
  };
  auto row = read_default();
  // The plain read above serves the usual case without opening a write transaction.
  if (!row && create) {
    try {
      row = storage::db().transaction([&](Connection& c) {
        // Looks again inside the transaction, since another writer may have added the profile
        // after the first read.
        if (auto existing = knowledge_default_profile_row(c, tenant)) return existing;
        storage::insert(c, company_recruiting_profiles_table(),
                        {{"tenant_id", tenant},
                         {"name", std::string(kDefaultCompanyProfileName)},
                         {"is_default", true},
                         {"content_json", dump_stored(knowledge_company_shape())},
                         {"created_by", created_by ? Json(*created_by) : Json()}});
        return knowledge_default_profile_row(c, tenant);
      });
    } catch (const storage::DbError& e) {
      if (!e.is_constraint()) throw;
      row = read_default();  // another writer created it first
    }
  }
  if (!row) return std::nullopt;
  return knowledge_company_record(std::move(*row));
}

Json upsert_default_company_recruiting_profile(const Json& data, std::string_view tenant_id,
                                               std::optional<int64_t> user_id) {
  const std::string tenant = tid(tenant_id);
  Json content = data.is_object() && data.contains("content_json") ? data["content_json"] : Json();
  std::string name = data.is_object() ? json_str(data, "name") : "";
  if (name.empty()) name = std::string(kDefaultCompanyProfileName);
  // The given content is merged over the blank shape, not over what is stored, so a save replaces
  // the whole content: a key left out goes back to its default. The name likewise falls back to
  // the default name when empty.
  const Json whole = merge_default_dict(knowledge_company_shape(), content);
  return knowledge_upsert_retrying([&](Connection& c) {
    const auto& t = company_recruiting_profiles_table();
    auto row = knowledge_default_profile_row(c, tenant);
    if (!row) {
      int64_t id = storage::insert(c, t,
                                   {{"tenant_id", tenant},
                                    {"name", name},
                                    {"is_default", true},
                                    {"content_json", dump_stored(whole)},
                                    {"created_by", user_id ? Json(*user_id) : Json()}});
      // Reads the new row back so that the update below can take `id` and `created_by` from it,
      // just as for a row that already existed.
      row = storage::select_one(c, t, Where().eq("id", id));
    }
    Json values = {
        {"name", name}, {"content_json", dump_stored(whole)}, {"updated_at", now_stored()}};
    // The creator is filled in only while unknown; later savers do not replace it.
    if (user_id && (*row)["created_by"].is_null()) values["created_by"] = *user_id;
    storage::update(c, t, values, Where().eq("id", (*row)["id"]));
    return knowledge_company_record(*storage::select_one(c, t, Where().eq("id", (*row)["id"])));
  });
}

std::optional<Json> get_job_supplement_profile(int64_t job_id, std::string_view tenant_id,
                                               bool create, std::optional<int64_t> created_by) {
  const std::string tenant = tid(tenant_id);
  auto row = storage::db().read(
      [&](Connection& c) { return knowledge_supplement_row(c, tenant, job_id); });
  if (!row && create) {
    row = storage::db().transaction([&](Connection& c) {
      // Repeats the lookup within the transaction so a supplement added since the first read is
      // returned instead of a second insert being tried.
      if (auto existing = knowledge_supplement_row(c, tenant, job_id)) return existing;
      knowledge_insert_supplement(c, tenant, job_id, created_by);
      return knowledge_supplement_row(c, tenant, job_id);
    });
  }
  if (!row) return std::nullopt;
  return knowledge_supplement_record(std::move(*row));
}

// Builds what a new supplement would look like without writing anything. The null `id` and
// timestamps tell it apart from a stored record, and the company part is taken from the default
// profile as it is at this moment.
Json new_job_supplement_profile_draft(int64_t job_id, std::string_view tenant_id) {
  const std::string tenant = tid(tenant_id);
  auto profile =
      storage::db().read([&](Connection& c) { return knowledge_default_profile_row(c, tenant); });
  Json snapshot =
      merge_default_dict(knowledge_company_shape(), profile ? (*profile)["content_json"] : Json());
  return {{"id", nullptr},
          {"tenant_id", tenant},
          {"job_id", job_id},
          {"company_profile_id", profile ? (*profile)["id"] : Json()},
          {"company_snapshot_json", snapshot},
          {"job_template_id", nullptr},
          {"job_content_json", knowledge_job_shape()},
          {"faq_json", Json::array()},
          {"todo_json", Json::array()},
          {"created_by", nullptr},
          {"created_at", nullptr},
          {"updated_at", nullptr}};
}

std::map<int64_t, SupplementSummary> list_job_supplement_summaries(
    const std::vector<int64_t>& job_ids, std::string_view tenant_id) {
  std::vector<Json> ids;
  // Id 0 stands for no job and is dropped: {0, 5, 7} queries 5 and 7, and {0} returns an empty map
  // without a query.
  for (int64_t id : job_ids)
    if (id != 0) ids.emplace_back(id);
  if (ids.empty()) return {};
  auto rows = storage::select(job_supplement_profiles_table(),
                              Where().eq("tenant_id", tid(tenant_id)).in("job_id", ids),
                              storage::SelectOptions{{"job_id", "todo_json"}, "", -1, 0});
  std::map<int64_t, SupplementSummary> out;
  for (const auto& row : rows) {
    // A job without a supplement gets no entry, so callers must treat absence as none. A row with
    // three to-do items gives {true, 3}.
    out[json_int(row, "job_id")] = {true, static_cast<int64_t>(row["todo_json"].size())};
  }
  return out;
}

Json upsert_job_supplement_profile(int64_t job_id, const Json& data, std::string_view tenant_id,
                                   std::optional<int64_t> user_id) {
  const std::string tenant = tid(tenant_id);
  const Json given = data.is_object() ? data : Json::object();
  return knowledge_upsert_retrying([&](Connection& c) {
    const auto& t = job_supplement_profiles_table();
    // After this step the row exists, which the unchecked dereference of the query result below
    // relies on.
    if (!knowledge_supplement_row(c, tenant, job_id))
      knowledge_insert_supplement(c, tenant, job_id, user_id);
    auto raw = c.query_one(
        "SELECT id, job_content_json, faq_json, todo_json, created_by FROM job_supplement_profiles "
        "WHERE tenant_id = ? AND job_id = ? ORDER BY id LIMIT 1",
        {tenant, job_id});
    Json current = *raw;
    Json values = Json::object();
    // Unlike the company save, this is a partial update: an absent key keeps its stored value,
    // while a key given as null clears the reference.
    for (const char* key : {"company_profile_id", "job_template_id"}) {
      if (given.contains(key)) values[key] = given[key];
    }
    for (const char* key : {"company_snapshot_json", "job_content_json", "faq_json", "todo_json"}) {
      // The new value also goes into `current`, so the blank checks below judge what the row will
      // hold after the update. Giving `faq_json` as null, for instance, ends up stored as "[]".
      if (given.contains(key)) values[key] = current[key] = knowledge_dumps_or_none(given[key]);
    }
    // Applies to columns the caller did not give as well, so any save also fills job content, FAQ
    // or to-do columns that were stored blank.
    if (knowledge_blank(current["job_content_json"]))
      values["job_content_json"] = dump_stored(knowledge_job_shape());
    for (const char* key : {"faq_json", "todo_json"}) {
      if (knowledge_blank(current[key])) values[key] = "[]";
    }
    if (user_id && current["created_by"].is_null()) values["created_by"] = *user_id;
    values["updated_at"] = now_stored();
    storage::update(c, t, values, Where().eq("id", current["id"]));
    return knowledge_supplement_record(*storage::select_one(c, t, Where().eq("id", current["id"])));
  });
}

// Passes `create` as false both times, so asking for a job's knowledge inserts nothing; a missing
// part is null. The company part is the current profile, which may differ from the snapshot inside
// the supplement.
Json get_recruiting_knowledge_for_job(int64_t job_id, std::string_view tenant_id) {
  auto company = get_default_company_recruiting_profile(tenant_id, false);
  auto supplement = get_job_supplement_profile(job_id, tenant_id, false);
  return {{"company_profile", company ? *company : Json()},
          {"job_supplement", supplement ? *supplement : Json()}};
}

}  // namespace korvana::domains::hr::repo
