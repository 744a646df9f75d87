/*
 * Stores settings of differing types in one text column by turning each JSON value into text plus
 * a type name, and back again on reading. Writes pass through encode_config_value and reads
 * through decode_config_value, steered by the type name saved beside the text. Rows are addressed
 * by tenant and key together, so the tenant is settled before the table is touched. The
 * environment import reuses the same decoding and writing steps.
 */
#include "src/storage/tenant_config.hpp"

#include "src/config/config.hpp"
#include "src/context/tenant.hpp"
#include "src/core/env.hpp"
#include "src/core/text.hpp"
#include "src/storage/secrets.hpp"

namespace korvana::storage {

namespace {

std::string resolve_tenant(const std::string& tenant_id) {
  return tenant_id.empty() ? context::current_tenant() : tenant_id;
}

// The caller's type name, limited to the four that may be asked for.
std::string caller_type(const std::string& type) {
  std::string t = core::lower(type);
  if (t == "int" || t == "float" || t == "bool") return t;
  return "str";
}

}  // namespace

// clang-format off
const Table& tenant_configs_table() {
  // Registration runs once, on the first call; the two pk columns together let different tenants
  // hold the same key.
  static const Table& t = registry().add(
      Table("tenant_configs")
          .col("tenant_id", Varchar(32)).pk()
          .col("key", Varchar(64)).pk()
          .col("value", Text)
          .col("value_type", Varchar(16)).default_value("str")
          .col("updated_at", DateTime).on_update_now()
          .col("updated_by", Varchar(64)));
  return t;
}
// clang-format on

EncodedValue encode_config_value(const Json& value) {
  if (value.is_boolean()) return {value.get<bool>() ? "true" : "false", "bool"};
  if (value.is_number_integer() || value.is_number_unsigned()) return {value.dump(), "int"};
  if (value.is_number_float()) return {core::format_float(value.get<double>()), "float"};
  if (value.is_object() || value.is_array()) return {dump_stored(value), "json"};
  if (value.is_string()) return {value.get<std::string>(), "str"};
  if (value.is_null()) return {"None", "str"};  // the text form of "no value"
  return {value.dump(), "str"};
}

std::optional<Json> decode_config_value(std::string_view text, std::string_view type) {
  std::string t = core::lower(type);
  if (t == "int") {
    auto v = core::parse_int(text);
    if (!v) return std::nullopt;
    return Json(static_cast<int64_t>(*v));
  }
  if (t == "float") {
    auto v = core::parse_double(text);
    if (!v) return std::nullopt;
    return Json(*v);
  }
  if (t == "bool") {
    // No text is rejected here: " On " gives true, while "off", "2" and an empty text give false.
    std::string v = core::lower(core::trim(text));
    return Json(v == "true" || v == "1" || v == "yes" || v == "on");
  }
  if (t == "json") {
    Json parsed = Json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }
  // An unfamiliar type name saved through set_config still reads back, as plain text.
  return Json(std::string(text));
}

Json get_config(const std::string& key, const Json& def, const std::string& type,
                const std::string& tenant_id) {
  std::string want = caller_type(type);
  std::string tenant = resolve_tenant(tenant_id);
  std::optional<Json> row;
  try {
    row = select_one(tenant_configs_table(), Where().eq("tenant_id", tenant).eq("key", key));
  } catch (const std::exception&) {
    // Reads never fail on the database (a file without the table yet, a
    // locked or broken file): the environment answers instead.
    row.reset();
  }
  // A row whose value is NULL counts as no row, so the environment is asked next.
  if (row && (*row)["value"].is_string()) {
    const Json& stored_type = (*row)["value_type"];
    std::string by = stored_type.is_string() ? stored_type.get<std::string>() : want;
    if (by.empty()) by = "str";
    auto v = decode_config_value((*row)["value"].get<std::string>(), by);
    // A row that does not decode ends the search: "abc" stored as "int" gives null, and neither
    // the environment nor def is tried.
    return v ? *v : Json(nullptr);
  }
  if (auto raw = env::get(key)) {
    auto v = decode_config_value(*raw, want);
    return v ? *v : Json(nullptr);
  }
  return def;
}

void set_config(const std::string& key, const Json& value, const std::string& value_type,
                const std::string& tenant_id, const std::string& updated_by) {
  std::string tenant = resolve_tenant(tenant_id);
  EncodedValue enc = encode_config_value(value);
  // Only the label changes: the string "5" saved with value_type "int" keeps its text and reads
  // back as the number 5.
  if (!value_type.empty()) enc.type = value_type;
  const Table& t = tenant_configs_table();
  // The insert runs only when the update matched no row. Both share one write transaction, so no
  // other writer can add the same tenant and key in between and make the insert break the primary
  // key.
  db().transaction([&](Connection& c) {
    Where where = Where().eq("tenant_id", tenant).eq("key", key);
    Json set = {{"value", enc.text}, {"value_type", enc.type}};
    if (!updated_by.empty()) set["updated_by"] = updated_by;
    if (update(c, t, set, where) > 0) return;
    set["tenant_id"] = tenant;
    set["key"] = key;
    set["updated_by"] = updated_by;
    insert(c, t, set);
  });
}

Json list_configs(const std::string& tenant_id) {
  std::string tenant = resolve_tenant(tenant_id);
  Json out = Json::object();
  for (const auto& row :
       select(tenant_configs_table(), Where().eq("tenant_id", tenant), {{}, "key"})) {
    std::string key = row["key"].get<std::string>();
    // The key stays listed with null, whereas get_config would go on to the environment for the
    // same row.
    if (!row["value"].is_string()) {
      out[key] = nullptr;
      continue;
    }
    std::string type = row["value_type"].is_string() ? row["value_type"].get<std::string>() : "";
    auto v = decode_config_value(row["value"].get<std::string>(), type.empty() ? "str" : type);
    out[key] = v ? *v : Json(nullptr);
  }
  return out;
}

bool delete_config(const std::string& key, const std::string& tenant_id) {
  std::string tenant = resolve_tenant(tenant_id);
  // Once the row is gone, get_config answers from the environment or the default, so a deleted key
  // can still have a value.
  return remove(tenant_configs_table(), Where().eq("tenant_id", tenant).eq("key", key)) > 0;
}

const std::vector<BusinessKey>& initial_business_keys() {
  // The type tells the import how to read the environment text; a trailing true sends the key to
  // the tenant's secrets instead of the settings table.
  static const std::vector<BusinessKey> keys = {
      {"JOB_TITLE", "str"},
      {"JOB_CITY", "str"},
      {"JOB_REQUIREMENTS", "str"},
      {"SCREENING_QUESTIONS", "str"},
      {"FEISHU_APP_ID", "str"},
      {"FEISHU_APP_SECRET", "str", true},
      {"FEISHU_APP_TOKEN", "str", true},
      {"FEISHU_CANDIDATE_TABLE_ID", "str"},
      {"FEISHU_SYNC_ENABLED", "bool"},
      {"PIPELINE_AUTO_GREETING", "bool"},
      {"PIPELINE_AUTO_REQUEST_RESUME", "bool"},
      {"PIPELINE_AUTO_TRANSITION_REPLY", "bool"},
      {"PIPELINE_AUTO_INVITE_INTERVIEW", "bool"},
      {"PIPELINE_AUTO_REJECT", "bool"},
      {"PIPELINE_SCREEN_FLOW_ENABLED", "bool"},
      {"PIPELINE_SMART_REPLY_ENABLED", "bool"},
      {"SMART_REPLY_JOB_SCOPE_ONLY", "bool"},
      {"CANDIDATE_INTERVAL_MIN", "float"},
      {"CANDIDATE_INTERVAL_MAX", "float"},
      {"PREVENT_SYSTEM_SLEEP", "bool"},
  };
  return keys;
}

Json import_env_to_tenant_config(const std::string& tenant_id) {
  // Unlike the other functions here, an empty id means the default tenant, whatever the current
  // one is.
  std::string tenant = tenant_id.empty() ? std::string(context::DEFAULT_TENANT_ID) : tenant_id;
  Json written = Json::object();
  for (const auto& bk : initial_business_keys()) {
    auto raw = env::get(bk.key);
    if (!raw) continue;
    // Any existing row blocks the import of its key, so running this again leaves settings changed
    // since then alone.
    if (count(tenant_configs_table(), Where().eq("tenant_id", tenant).eq("key", bk.key)) > 0)
      continue;
    if (bk.credential) {
      if (!is_master_key_configured()) continue;
      auto names = list_secret_names(tenant);
      if (std::find(names.begin(), names.end(), bk.key) != names.end()) continue;
    }
    // Decoding comes before writing so that unusable text is skipped: "abc" for a float key writes
    // nothing. For a bool key "yes" becomes true, which set_config then stores as "true".
    auto decoded = decode_config_value(*raw, bk.type);
    if (!decoded) continue;
    if (bk.credential) {
      write_secret(bk.key, *raw, tenant);
    } else {
      set_config(bk.key, *decoded, "", tenant, "env-import");
    }
    written[bk.key] = *decoded;
  }
  return written;
}

void install_business_reader() {
  config::set_business_reader([](const std::string& key, const Json& def, const std::string& type) {
    // No tenant is passed, so each read uses the tenant current at that moment, not the one at
    // installation.
    return get_config(key, def, type);
  });
}

}  // namespace korvana::storage
