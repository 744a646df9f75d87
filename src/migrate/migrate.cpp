#include "src/migrate/migrate.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "src/config/config.hpp"
#include "src/core/cancel.hpp"
#include "src/core/clock.hpp"
#include "src/core/env.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/core/name_fold.hpp"
#include "src/core/text.hpp"
#include "src/domains/exam/exam_scoring.hpp"
#include "src/domains/exam/question_bank.hpp"
#include "src/domains/hr/repository/account_lock_rule.hpp"
#include "src/domains/hr/repository/candidates.hpp"
#include "src/domains/hr/repository/events.hpp"
#include "src/domains/hr/repository/switch_jobs.hpp"
#include "src/domains/hr/services/profile_list.hpp"
#include "src/domains/hr/tables/hr_tables.hpp"
#include "src/domains/hr/tables/vocabulary.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/table.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::migrate {

namespace fs = std::filesystem;
using storage::Connection;
using storage::IndexSpec;
using storage::Table;

namespace {

auto migrate_log() { return core::logger("src.migrate.migrate"); }

enum class Level { kWarning, kError };

// Runs `fn`; a failure is logged with `message` (one "{}" for the error)
// and swallowed: the step is tried again at the next start.
template <class F>
void guarded(std::string_view message, F&& fn, Level level = Level::kWarning) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::string line = fmt::format(fmt::runtime(message), e.what());
    if (level == Level::kError) {
      migrate_log()->error(line);
    } else {
      migrate_log()->warn(line);
    }
  }
}

// Type text of an added column: letters, digits, blanks and the characters
// of a width or a quoted default ("VARCHAR(5) DEFAULT '10:00'").
bool is_safe_definition(std::string_view def) {
  if (core::trim(def).empty()) return false;
  int quotes = 0;
  for (char ch : def) {
    if (ch == '\'') {
      ++quotes;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == ' ' || ch == '(' || ch == ')' ||
        ch == ',' || ch == '.' || ch == ':' || ch == '_' || ch == '-')
      continue;
    return false;
  }
  return quotes % 2 == 0;
}

// What the file holds, read in one query when the run starts: the name of
// every table and index. The steps decide from it (and from the columns,
// asked of the connection's parsed schema when needed) whether they have
// anything to do, so a start with nothing to migrate opens no write
// transaction; a step that changes the schema notes the change (or has the
// snapshot read again after creating tables). Steps that do write still
// check inside their own transaction, as before.
class StoredSchema {
 public:
  void load() {
    tables_.clear();
    indexes_.clear();
    storage::db().read([&](Connection& c) {
      c.run_cached("SELECT type, name FROM sqlite_master WHERE type IN ('table', 'index')", {},
                   [&](const storage::Statement& row) {
                     (row.get_text(0) == "index" ? indexes_ : tables_).insert(row.get_text(1));
                   });
      version_ = c.query_value("PRAGMA schema_version").value_or(Json(0)).get<int64_t>();
    });
  }
  // Reads the snapshot again when another layer changed the schema since.
  void refresh_if_changed() {
    const int64_t now = storage::db().read([](Connection& c) {
      return c.query_value("PRAGMA schema_version").value_or(Json(0)).get<int64_t>();
    });
    if (now != version_) load();
  }

  bool has_table(std::string_view table) const { return tables_.count(table) > 0; }
  // Columns are not part of the snapshot: the file's schema is asked, which
  // already holds every column added since.
  bool has_column(std::string_view table, std::string_view column) const {
    return has_table(table) && storage::db().read([&](Connection& c) {
      return storage::column_exists(c, table, column);
    });
  }
  bool has_index(std::string_view name) const { return indexes_.count(name) > 0; }

  void note_index(std::string_view name) { indexes_.insert(std::string(name)); }

 private:
  std::set<std::string, std::less<>> tables_;
  std::set<std::string, std::less<>> indexes_;
  int64_t version_ = -1;
};

struct Addition {
  const char* table;
  const char* column;
  const char* definition;
};

// Adds the columns that the file lacks, each as `add_column` does; a table
// the file does not have is left for its creation. The whole list is asked
// of one look at the schema; `add_column` checks again before it adds.
void add_all(StoredSchema& schema, std::initializer_list<Addition> list) {
  std::vector<const Addition*> missing;
  storage::db().read([&](Connection& c) {
    const storage::ColumnLookup columns(c);
    for (const auto& a : list) {
      if (schema.has_table(a.table) && !columns.has(a.table, a.column)) missing.push_back(&a);
    }
  });
  for (const Addition* a : missing) add_column(a->table, a->column, a->definition);
}

bool exists(Connection& c, std::string_view table) { return storage::table_exists(c, table); }

// The named extra index declared on a registered table.
IndexSpec declared_index(const Table& t, std::string_view name) {
  for (const auto& ix : t.indexes())
    if (ix.name == name) return ix;
  throw std::logic_error("index " + std::string(name) + " is not declared on " + t.name());
}

// Creates the index when its table exists; a missing table gets it from its
// declaration when the tables are created.
void ensure_index(Connection& c, const IndexSpec& spec) {
  if (exists(c, spec.table)) storage::create_index(c, spec);
}

// The indexes of `specs` that the file does not have yet (by name, as
// "CREATE INDEX IF NOT EXISTS" decides).
std::vector<IndexSpec> missing_indexes(const StoredSchema& schema, std::vector<IndexSpec> specs) {
  std::erase_if(specs, [&](const IndexSpec& spec) { return schema.has_index(spec.name); });
  return specs;
}

// Creates the missing ones of `specs` in one transaction. With
// `only_with_table`, an index whose table the file lacks is left for the
// table's creation; otherwise its creation fails the step.
void create_missing_indexes(StoredSchema& schema, std::vector<IndexSpec> specs,
                            bool only_with_table = false) {
  specs = missing_indexes(schema, std::move(specs));
  if (only_with_table) {
    std::erase_if(specs, [&](const IndexSpec& spec) { return !schema.has_table(spec.table); });
  }
  if (specs.empty()) return;
  storage::db().transaction([&](Connection& c) {
    for (const auto& spec : specs) {
      if (only_with_table) {
        ensure_index(c, spec);
      } else {
        storage::create_index(c, spec);
      }
    }
  });
  for (const auto& spec : specs) schema.note_index(spec.name);
}

// Whether the file's index `spec.name` has the declared form: uniqueness,
// columns in order and partial condition (blanks and case aside).
bool stored_index_matches(Connection& c, const IndexSpec& spec) {
  auto sql =
      c.query_value("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?", {spec.name});
  if (!sql || !sql->is_string()) return false;
  std::vector<std::string> columns;
  for (const auto& row :
       c.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {spec.name})) {
    if (!row["name"].is_string()) return false;  // an expression
    columns.push_back(row["name"].get<std::string>());
  }
  if (columns != spec.columns) return false;
  auto squash = [](std::string_view text) {
    std::string out;
    for (char ch : text) {
      if (std::isspace(static_cast<unsigned char>(ch))) continue;
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
  };
  const std::string stored = squash(sql->get<std::string>());
  const bool unique = stored.rfind("createuniqueindex", 0) == 0;
  if (unique != spec.unique) return false;
  const size_t where = stored.rfind(")where");
  const std::string condition = where == std::string::npos ? "" : stored.substr(where + 6);
  return condition == squash(spec.where);
}

// Whether the file has index `spec.name` in the declared form.
bool index_in_form(const StoredSchema& schema, const IndexSpec& spec) {
  return schema.has_index(spec.name) &&
         storage::db().read([&](Connection& c) { return stored_index_matches(c, spec); });
}

// Gives the file's index the declared form in `c`'s transaction: dropped
// (when present) and created.
void rebuild_index(Connection& c, const IndexSpec& spec) {
  storage::drop_index(c, spec.name);
  storage::create_index(c, spec);
}

// Indexes of platform tables that the platform declarations do not carry.
IndexSpec agent_company_boss_index() {
  return IndexSpec{"uniq_agent_company_boss",
                   "agent_tokens",
                   {"company_id", "boss_account_uid"},
                   true,
                   "boss_account_uid IS NOT NULL"};
}
IndexSpec devices_uuid_index() {
  return IndexSpec{"ux_devices_uuid", "devices", {"uuid"}, true, ""};
}

// ---- one-time markers ----

const Table& markers_table() {
  static const Table& t = storage::registry().add(Table("migration_markers")
                                                      .col("name", storage::Varchar(64))
                                                      .pk()
                                                      .col("applied_at", storage::DateTime)
                                                      .default_now());
  return t;
}

bool marker_set(Connection& c, std::string_view name) {
  if (!exists(c, "migration_markers")) return false;
  return c.query_value("SELECT 1 FROM migration_markers WHERE name = ?", {std::string(name)})
      .has_value();
}

void set_marker(Connection& c, std::string_view name) {
  c.exec(
      "INSERT OR IGNORE INTO migration_markers (name, applied_at) VALUES "
      "(?, ?)",
      {std::string(name), storage::now_text()});
}

// ---- steps ----

// Rows given an owner, or a job title, per write by the desktop's fills.
constexpr int64_t kOwnerFillBatch = 300;
constexpr int64_t kTitleFillBatch = 300;

// The cloud server: passes over stored rows run after its listen.
bool remote_mode() {
  return config::normalize_deploy_mode(env::get_or("DEPLOY_MODE", "local")) == "remote";
}

void ownership_columns_and_indexes(StoredSchema& schema) {
  add_all(schema, {{"candidates", "owner_user_id", "INTEGER"},
                   {"candidates", "team_id", "INTEGER"},
                   {"jobs", "team_id", "INTEGER"},
                   {"exam_session", "team_id", "INTEGER"},
                   {"jobs", "boss_job_category", "VARCHAR DEFAULT ''"},
                   {"jobs", "target_candidate_profile", "TEXT"},
                   {"jobs", "invite_min_score", "INTEGER"},
                   {"agent_tokens", "boss_account_uid", "VARCHAR(64)"}});
  const Table& candidates = domains::hr::candidates_table();
  create_missing_indexes(
      schema,
      {declared_index(candidates, "idx_candidates_company_data"),
       declared_index(candidates, "idx_candidates_owner"),
       declared_index(candidates, "idx_candidates_team"), agent_company_boss_index()},
      true);
  // Owners of the candidates without one: the server gives them after the
  // listen, a few hundred rows per write (domains::hr::repo::
  // fill_candidate_owners as a start-up hook); nothing here grows with the
  // stored rows. The desktop runs no pass after its listen and fills here.
  if (remote_mode()) return;
  if (!schema.has_table("companies") || !schema.has_table("users") ||
      !schema.has_table("candidates"))
    return;
  domains::hr::repo::fill_candidate_owners(kOwnerFillBatch, core::CancelToken::none());
}

const std::vector<std::string>& credential_keys() {
  static const std::vector<std::string> keys = {
      "FEISHU_APP_SECRET", "FEISHU_APP_TOKEN", "FEISHU_EVENT_TOKEN", "DEEPSEEK_API_KEY",
      "EXA_API_KEY",       "OUTLOOK_PASSWORD", "EMAIL_PASSWORD"};
  return keys;
}

void credentials_into_secrets() {
  if (!storage::is_master_key_configured()) {
    migrate_log()->warn(
        "[migrate v3 S6] APP_MASTER_KEY 未配置，跳过 secret "
        "迁移；下次启动配好后会自动跑");
    return;
  }
  std::vector<Json> rows;
  try {
    rows = storage::db().read([](Connection& c) {
      storage::Params keys(credential_keys().begin(), credential_keys().end());
      return c.query(
          "SELECT tenant_id, key, value FROM tenant_configs WHERE "
          "key IN (?, ?, ?, ?, ?, ?, ?)",
          keys);
    });
  } catch (const std::exception& e) {
    migrate_log()->info("[migrate v3 S6] tenant_configs 表暂无（正常，新部署）：{}", e.what());
    return;
  }
  int moved = 0;
  for (const auto& row : rows) {
    const std::string tenant = json_str(row, "tenant_id");
    const std::string key = json_str(row, "key");
    const std::string value = json_str(row, "value");
    if (value.empty()) continue;
    try {
      // Sealed copy and removal of the plain row commit together.
      storage::db().transaction([&](Connection& c) {
        storage::write_secret(key, value, tenant);
        c.exec("DELETE FROM tenant_configs WHERE tenant_id = ? AND key = ?", {tenant, key});
      });
      migrate_log()->info("[migrate v3 S6] 迁移 secret {}/{} → tenant_secrets（加密）", tenant,
                          key);
      ++moved;
    } catch (const std::exception& e) {
      migrate_log()->warn("[migrate v3 S6] {}/{} 迁移失败（保留原 plain）：{}", tenant, key,
                          e.what());
    }
  }
  if (moved > 0)
    migrate_log()->info("[migrate v3 S6] 共迁移 {} 个 secret 到 tenant_secrets", moved);
}

void role_names(const StoredSchema& schema) {
  if (!schema.has_table("users")) return;
  if (!storage::db().read([](Connection& c) {
        return c.query_value("SELECT 1 FROM users WHERE role = 'admin' LIMIT 1").has_value();
      }))
    return;
  storage::db().transaction([](Connection& c) {
    if (!exists(c, "users")) return;
    int rows = c.exec("UPDATE users SET role = 'company_admin' WHERE role = 'admin'");
    if (rows > 0) migrate_log()->info("[migrate D40] users.role admin→company_admin: {} 行", rows);
  });
}

// Titles of the interactions without one, from their candidate's job, at
// every start: the server gives them after the listen, a few hundred rows
// per write (domains::hr::repo::fill_interaction_job_titles as a start-up
// hook); the desktop runs no pass after its listen and fills here.
void boss_title_backfill(const StoredSchema& schema) {
  if (remote_mode()) return;
  if (!schema.has_table("interactions") || !schema.has_table("candidates")) return;
  domains::hr::repo::fill_interaction_job_titles(kTitleFillBatch, core::CancelToken::none());
}

// The default-profile index must have its partial unique form; an older
// form is rebuilt (only then: a file that has it is left alone).
void profile_index_repair(StoredSchema& schema) {
  const IndexSpec supplement =
      declared_index(domains::hr::job_supplement_profiles_table(), "uq_job_supplement_tenant_job");
  const IndexSpec default_profile = declared_index(domains::hr::company_recruiting_profiles_table(),
                                                   "uq_company_recruiting_tenant_default");
  const bool need_supplement = !schema.has_index(supplement.name);
  const bool need_default = !index_in_form(schema, default_profile);
  if (!need_supplement && !need_default) return;
  storage::db().transaction([&](Connection& c) {
    if (need_supplement) storage::create_index(c, supplement);
    if (need_default) rebuild_index(c, default_profile);
  });
  schema.note_index(supplement.name);
  schema.note_index(default_profile.name);
}

bool has_login_cookie(const Json& list) {
  for (const auto& item : list) {
    if (!item.is_object()) continue;
    auto it = item.find("name");
    if (it == item.end() || !it->is_string()) continue;
    const auto& name = it->get_ref<const std::string&>();
    if (name == "wbg" || name == "wt2" || name == "zp_at") return true;
  }
  return false;
}

void import_cookie_file() {
  const fs::path file = config::root() / "cookie.md";
  try {
    std::error_code ec;
    if (!fs::exists(file, ec)) return;
    const bool has_accounts = storage::db().read([](Connection& c) {
      return c.query_value("SELECT 1 FROM boss_accounts LIMIT 1").has_value();
    });
    if (has_accounts) return;
    std::ifstream in(file, std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    const std::string text(core::trim(buf.str()));
    if (text.empty()) return;
    Json list = parse_json_or(text, Json());
    if (!list.is_array() || list.empty()) return;
    if (!has_login_cookie(list)) {
      migrate_log()->info("[migrate v3.x boss_accounts] cookie.md 不含登录态 token，跳过迁移");
      return;
    }
    const std::string now = storage::now_text();
    const int64_t id =
        storage::insert(domains::hr::boss_accounts_table(), {{"tenant_id", "default"},
                                                             {"owner_user_id", 1},
                                                             {"phone", ""},
                                                             {"label", "迁移自 cookie.md"},
                                                             {"cookie_json", text},
                                                             {"is_active", true},
                                                             {"status", "ok"},
                                                             {"last_login_at", now},
                                                             {"last_used_at", now}});
    migrate_log()->info(
        "[migrate v3.x boss_accounts] 已从 cookie.md 导入默认账号 "
        "(id={}, {} 条 cookies)；"
        "登录态已在数据库中，可删除 {}",
        id, list.size(), file.string());
  } catch (const std::exception& e) {
    migrate_log()->warn("[migrate v3.x boss_accounts] cookie.md → DB 失败: {}", e.what());
  }
}

// The holder columns of the accounts whose lock is held while the columns
// are added: the lock's user, or else the holding device's primary user,
// so a client keeps its own account's sight across the upgrade. Released
// and lapsed locks stay empty (the next claim fills them).
void holder_backfill() {
  const core::Timestamp now = core::now_utc();
  storage::db().transaction([&](Connection& c) {
    if (!storage::column_exists(c, "boss_accounts", "last_holder_user_id")) return;
    for (const Json& row : c.query(
             "SELECT id, tenant_id, locked_by_device_id, locked_by_user_id, locked_at, "
             "lock_ttl_seconds FROM boss_accounts WHERE locked_by_device_id IS NOT NULL "
             "AND last_holder_user_id IS NULL")) {
      if (!domains::hr::repo::is_lock_active(row, now)) continue;
      Json user = row["locked_by_user_id"];
      if (!user.is_number_integer()) {
        auto device =
            c.query_one("SELECT primary_user_id FROM devices WHERE id = ? AND tenant_id = ?",
                        {row["locked_by_device_id"], row["tenant_id"]});
        user = device ? (*device)["primary_user_id"] : Json();
      }
      if (!user.is_number_integer()) continue;
      c.exec("UPDATE boss_accounts SET last_holder_user_id = ?, last_holder_device_id = ? "
             "WHERE id = ?",
             {user, row["locked_by_device_id"], row["id"]});
    }
  });
}

// Every start looks for such rows; with the partial index in place the look
// and the fill visit only them, not every stored interaction.
void raw_score_backfill(const StoredSchema& schema) {
  if (!schema.has_column("interactions", "ai_score_raw")) return;
  const std::string missing = domains::hr::kRawScoreMissingSql;
  if (!storage::db().read([&](Connection& c) {
        return c.query_value("SELECT 1 FROM interactions WHERE " + missing + " LIMIT 1").has_value();
      }))
    return;
  storage::db().transaction([&](Connection& c) {
    if (!exists(c, "interactions") || !storage::column_exists(c, "interactions", "ai_score_raw"))
      return;
    c.exec("UPDATE interactions SET ai_score_raw = ai_score WHERE " + missing);
  });
}

// Monday to Friday, morning and afternoon, for a file without any slot.
void seed_default_time_slots(const Table& slots) {
  storage::db().transaction([&](Connection& c) {
    if (c.query_value("SELECT 1 FROM available_time_slots LIMIT 1")) return;
    int rows = 0;
    for (int weekday = 0; weekday <= 4; ++weekday) {
      storage::insert(c, slots,
                      {{"tenant_id", "default"},
                       {"weekday", weekday},
                       {"start_time", "09:00"},
                       {"end_time", "11:30"},
                       {"enabled", true},
                       {"note", domains::hr::kSlotNoteMorning}});
      storage::insert(c, slots,
                      {{"tenant_id", "default"},
                       {"weekday", weekday},
                       {"start_time", "14:00"},
                       {"end_time", "17:30"},
                       {"enabled", true},
                       {"note", domains::hr::kSlotNoteAfternoon}});
      rows += 2;
    }
    migrate_log()->info("[migrate] 默认可面试时段已种子（周一-周五 × 上下午 = {} 行）", rows);
  });
}

void seed_time_slots_and_saturday_off() {
  const Table& slots = domains::hr::available_time_slots_table();
  const bool seeded = storage::db().read([](Connection& c) {
    return c.query_value("SELECT 1 FROM available_time_slots LIMIT 1").has_value();
  });
  if (!seeded) seed_default_time_slots(slots);
  // Once per file: a Saturday that HR turns on afterwards stays on.
  if (has_marker(kSaturdayOffMarker)) return;
  storage::db().transaction([](Connection& c) {
    if (marker_set(c, kSaturdayOffMarker)) return;
    if (exists(c, "available_time_slots")) {
      int rows = c.exec(
          "UPDATE available_time_slots SET enabled = 0 WHERE "
          "weekday = 5 AND enabled = 1 AND "
          "(note IS NULL OR note IN ('上午', '下午'))");
      if (rows > 0) migrate_log()->info("[migrate] 已关闭旧默认周六可面试时段 {} 行", rows);
    }
    if (exists(c, "auto_invite_rules")) {
      int rows = c.exec(
          "UPDATE auto_invite_rules SET work_on_saturday = 0 "
          "WHERE work_on_saturday = 1");
      if (rows > 0)
        migrate_log()->info("[migrate] 已把旧自动邀约规则 work_on_saturday 归零 {} 行", rows);
    }
    set_marker(c, kSaturdayOffMarker);
  });
}

// Candidates' name search keys written under another fold than the current
// one (core::kNameSearchKeyFold): the server's fill after the listen
// (fill_candidate_name_keys) writes every row's keys again and records the
// fold, and until then every search folds the names as it reads them. The
// desktop, which runs no pass after its listen, clears them here once per
// fold (its fill then writes them).
void name_search_keys_of_the_current_fold() {
  if (has_marker(core::kNameSearchKeyFold)) return;
  if (remote_mode()) {
    domains::hr::repo::name_keys_of_another_fold();
    return;
  }
  storage::db().transaction([](Connection& c) {
    if (storage::column_exists(c, "candidates", "name_key") &&
        storage::column_exists(c, "candidates", "real_name_key")) {
      const int cleared = c.exec(
          "UPDATE candidates SET name_key = NULL, real_name_key = NULL "
          "WHERE name_key IS NOT NULL OR real_name_key IS NOT NULL");
      if (cleared > 0) migrate_log()->info("[migrate] 候选人姓名检索键换了折叠，清空 {} 行待重写", cleared);
    }
    set_marker(c, core::kNameSearchKeyFold);
    return 0;
  });
}

// Names pushed as a list or an object were once stored as their JSON text
// with the key of no name (""): once per file, the server's name-key fill
// after the listen writes the key of the stored text
// (domains::hr::repo::fill_candidate_name_keys); the desktop, which runs no
// pass after its listen, clears such keys here and reads the names folded.
constexpr std::string_view kNonTextNameKeysMarker = core::kNameSearchKeyNonTextNames;
void name_search_keys_of_non_text_names() {
  if (remote_mode()) return;
  if (has_marker(kNonTextNameKeysMarker)) return;
  storage::db().transaction([](Connection& c) {
    if (marker_set(c, kNonTextNameKeysMarker)) return 0;
    if (storage::column_exists(c, "candidates", "name_key") &&
        storage::column_exists(c, "candidates", "real_name_key")) {
      int cleared = c.exec("UPDATE candidates SET name_key = NULL "
                           "WHERE name_key = '' AND trim(coalesce(name, '')) <> ''");
      cleared += c.exec("UPDATE candidates SET real_name_key = NULL "
                        "WHERE real_name_key = '' AND trim(coalesce(real_name, '')) <> ''");
      if (cleared > 0) migrate_log()->info("[migrate] 候选人姓名检索键为空而姓名不空，清空 {} 个待重写", cleared);
    }
    set_marker(c, kNonTextNameKeysMarker);
    return 0;
  });
}

// Work-pool rows of invited stages that still carry a next-action time.
constexpr const char* kStaleNextActions =
    "next_action_at IS NOT NULL "
    "AND current_stage IN ('invite_sent', 'invite_replied', "
    "'interview_scheduled', "
    "'interview_done', 'closed')";

void clear_stale_next_action_times(const StoredSchema& schema) {
  if (!schema.has_table("candidate_work_pool")) return;
  if (!storage::db().read([](Connection& c) {
        return c
            .query_value(std::string("SELECT 1 FROM candidate_work_pool WHERE ") +
                         kStaleNextActions + " LIMIT 1")
            .has_value();
      }))
    return;
  storage::db().transaction([](Connection& c) {
    if (!exists(c, "candidate_work_pool")) return;
    int rows = c.exec(std::string("UPDATE candidate_work_pool SET next_action_at = NULL WHERE ") +
                      kStaleNextActions);
    if (rows > 0)
      migrate_log()->info("[migrate BUG-1] 清历史脏 next_action_at(已邀 stage): {} 行", rows);
  });
}

void full_auto_backfill(const StoredSchema& schema) {
  if (config::normalize_deploy_mode(env::get_or("DEPLOY_MODE", "local")) != "remote") return;
  if (!schema.has_table("jobs") || !schema.has_table("auto_process_settings")) return;
  // Every owner of an active job already has the setting: the same pass
  // runs without a write transaction (it inserts nothing, and the coverage
  // check below still runs).
  const bool any_missing = storage::db().read([](Connection& c) {
    return c
        .query_value(
            "SELECT 1 FROM jobs AS j WHERE j.is_active = 1 AND j.owner_user_id IS NOT NULL "
            "AND NOT EXISTS (SELECT 1 FROM auto_process_settings AS s WHERE s.tenant_id = "
            "j.tenant_id AND s.owner_user_id = j.owner_user_id AND s.name = ?) LIMIT 1",
            {std::string(domains::hr::kAutoModeName)})
        .has_value();
  });
  auto pass = [](Connection& c) {
    if (!exists(c, "jobs") || !exists(c, "auto_process_settings")) return;
    std::map<std::pair<std::string, int64_t>, std::set<int64_t>> groups;
    for (const auto& row : c.query("SELECT tenant_id, owner_user_id, id FROM "
                                   "jobs WHERE is_active = 1 AND "
                                   "owner_user_id IS NOT NULL")) {
      groups[{json_str(row, "tenant_id"), row["owner_user_id"].get<int64_t>()}].insert(
          row["id"].get<int64_t>());
    }
    const std::string name(domains::hr::kAutoModeName);
    int inserted = 0;
    for (const auto& [key, ids] : groups) {
      const auto& [tenant, owner] = key;
      if (c.query_value("SELECT 1 FROM auto_process_settings WHERE tenant_id = ? AND "
                        "owner_user_id = ? AND name = ?",
                        {tenant, owner, name}))
        continue;
      Json job_ids = Json::array();
      for (int64_t id : ids) job_ids.push_back(id);
      const std::string now = storage::now_text();
      c.exec(
          "INSERT INTO auto_process_settings (tenant_id, owner_user_id, "
          "name, enabled, "
          "interval_min, job_ids, work_hour_start, work_hour_end, "
          "created_at, updated_at) "
          "VALUES (?, ?, ?, 1, 15, ?, 8, 22, ?, ?)",
          {tenant, owner, name, dump_stored(job_ids), now, now});
      ++inserted;
    }
    if (inserted > 0) {
      migrate_log()->info(
          "[migrate scan_enabled] backfill "
          "__auto_mode__(AutoProcessSetting) {} 条（存量保持照旧扫描）",
          inserted);
    }
    if (groups.empty()) return;
    int covered = 0;
    for (const auto& [key, ids] : groups) {
      if (c.query_value("SELECT 1 FROM auto_process_settings WHERE tenant_id = ? AND "
                        "owner_user_id = ? AND name = ? AND enabled = 1",
                        {key.first, key.second, name}))
        ++covered;
    }
    if (covered == 0) {
      migrate_log()->error(
          "[migrate scan_enabled] backfill 覆盖率自检失败：{} 个 "
          "(tenant, owner) 有 active 岗，但没有一个有生效的 "
          "__auto_mode__(AutoProcessSetting) 覆盖 → "
          "存量岗可能全停扫，需人工核查",
          groups.size());
    }
  };
  if (any_missing) {
    storage::db().transaction(pass);
  } else {
    storage::db().read(pass);
  }
}

void run_steps() {
  // Whether this start found the token table (the ownership step indexes it
  // then; otherwise the table is created below and indexed right after).
  StoredSchema schema;
  schema.load();
  const bool had_agent_tokens = schema.has_table("agent_tokens");
  // 1. Contact columns of candidates.
  add_all(schema, {{"candidates", "phone", "VARCHAR"},
                   {"candidates", "email", "VARCHAR"},
                   {"candidates", "source", "VARCHAR"},
                   {"candidates", "real_name", "VARCHAR"}});
  // 2. Ownership.
  guarded("[migrate v3 S3] RBAC 字段迁移失败: {}", [&] { ownership_columns_and_indexes(schema); });
  // 3. Credentials into sealed secrets.
  guarded("[migrate v3 S6] tenant_secrets 迁移失败: {}", credentials_into_secrets);
  // 4. Platform tables known before creation.
  guarded("[migrate v3 A1] 平台基础设施表迁移失败: {}", [] {
    storage::register_platform_tables();
    migrate_log()->info(
        "[migrate v3 A1] platform tables "
        "(audit/announcements/install_codes) 已注册");
  });
  // 5. One name for the company administrator.
  guarded("[migrate D40] role 双名收敛失败: {}", [&] { role_names(schema); });
  // 6. HR tables known before creation.
  guarded("[migrate v3.x] boss_accounts model 注册失败: {}", [] {
    domains::hr::boss_accounts_table();
    migrate_log()->info("[migrate v3.x boss_accounts] BossAccount model registered");
  });
  guarded("[migrate phase2] hr_feedback model 注册失败: {}", [] {
    domains::hr::hr_feedback_table();
    migrate_log()->info("[migrate phase2 hr_feedback] HRFeedback model registered");
  });
  guarded("[migrate v3.x] interview_record model 注册失败: {}", [] {
    domains::hr::interview_record_table();
    migrate_log()->info("[migrate v3.x interview_record] InterviewRecord model registered");
  });
  // 7.
  add_all(schema, {{"interview_record", "transcript_source", "VARCHAR(24)"},
                   {"interview_record", "recording_uri", "VARCHAR(512)"},
                   {"interview_record", "asr_status", "VARCHAR(16)"},
                   {"interview_record", "recording_consent_at", "DATETIME"},
                   {"users", "voiceprint_id", "VARCHAR(64)"},
                   {"users", "voiceprint_enrolled_at", "DATETIME"},
                   {"interview_record", "transcript_segments", "TEXT"},
                   {"interview_record", "interview_dimensions_json", "TEXT"},
                   {"interview_record", "assist_cards_json", "TEXT"},
                   {"interview_record", "assist_trace_json", "TEXT"},
                   {"interview_record", "sentinel_trace_json", "TEXT"},
                   {"interview_record", "scoring_trace_json", "TEXT"},
                   {"interview_score_event", "event_kind", "VARCHAR(32) DEFAULT 'realtime_update'"},
                   {"interview_score_event", "source_question", "TEXT"},
                   {"interview_score_event", "previous_score", "INTEGER"},
                   {"interview_score_event", "reason", "TEXT"},
                   {"interview_score_event", "status", "VARCHAR(16) DEFAULT 'applied'"}});
  // 8.
  guarded("[migrate v3.0 p3] AgentRun model 注册失败: {}", [] {
    domains::hr::agent_runs_table();
    migrate_log()->info("[migrate v3.0 p3] AgentRun model registered");
  });
  // 9.
  add_all(schema, {{"candidate_work_pool", "next_action_at", "DATETIME"},
                   {"candidate_work_pool", "last_agent_run_at", "DATETIME"},
                   {"candidate_work_pool", "agent_run_inflight_since", "DATETIME"},
                   {"candidate_work_pool", "agent_run_started_at", "DATETIME"},
                   {"agent_runs", "candidate_name", "VARCHAR(64)"},
                   {"agent_runs", "job_title", "VARCHAR(128)"},
                   {"jobs", "raw_jd", "TEXT"},
                   {"jobs", "dimension_weights", "TEXT"},
                   {"jobs", "weights_reasoning", "TEXT"},
                   {"jobs", "dynamic_rubric", "TEXT"},
                   {"jobs", "benchmark_data_ids", "TEXT"},
                   {"jobs", "auto_collect", "INTEGER DEFAULT 1"},
                   {"jobs", "scan_enabled", "INTEGER DEFAULT 0"},
                   {"interactions", "weights_used", "TEXT"},
                   {"candidate_profile_v2", "resume_text", "TEXT"},
                   {"companies", "default_city", "VARCHAR(32)"},
                   {"companies", "default_work_address", "VARCHAR(256)"},
                   {"exam_attempt", "consent_opened_at", "DATETIME"},
                   {"exam_attempt", "consent_general_at", "DATETIME"},
                   {"exam_attempt", "consent_sensitive_at", "DATETIME"},
                   {"exam_attempt", "consent_submitted_at", "DATETIME"},
                   {"exam_attempt", "consent_log", "TEXT"},
                   {"exam_attempt", "crt_finished_at", "DATETIME"},
                   {"exam_attempt", "mbti_finished_at", "DATETIME"},
                   {"exam_attempt", "holland_finished_at", "DATETIME"},
                   {"exam_attempt", "essay_finished_at", "DATETIME"},
                   {"exam_attempt", "essay_questions_json", "TEXT"},
                   {"exam_attempt", "essay_answers_json", "TEXT"},
                   {"exam_attempt", "essay_evaluation_json", "TEXT"},
                   {"exam_session", "paper_id", "INTEGER"},
                   {"exam_session", "target_grade", "VARCHAR"},
                   {"exam_session", "current_role", "VARCHAR"},
                   {"exam_attempt", "subject_type", "VARCHAR DEFAULT 'candidate'"},
                   {"exam_attempt", "employee_id", "VARCHAR"},
                   {"exam_attempt", "promotion_paper_id", "INTEGER"},
                   {"exam_attempt", "promotion_answers_json", "TEXT"},
                   {"exam_attempt", "promotion_evaluation_json", "TEXT"},
                   {"exam_attempt", "promotion_finished_at", "DATETIME"},
                   {"exam_session", "composition_json", "TEXT"},
                   {"interactions", "boss_job_title", "VARCHAR(128)"}});
  // 10.
  guarded("[migrate] interactions boss_job_title 索引失败（不致命）: {}", [&] {
    create_missing_indexes(
        schema, {declared_index(domains::hr::interactions_table(), "ix_interactions_boss_title")},
        true);
  });
  // 12.
  guarded("[migrate] tenant_config import 失败: {}", [] { storage::tenant_configs_table(); });
  // 13. Create what is missing.
  domains::hr::install_hr_table_module();
  markers_table();
  storage::init_db();
  schema.refresh_if_changed();
  // 11.
  guarded("[migrate v3.x B] backfill 失败（不致命）: {}", [&] { boss_title_backfill(schema); });
  // A token table created by this start gets its partial index at once
  // (the candidates indexes come with the table's declaration).
  if (!had_agent_tokens) {
    guarded("[migrate v3 S3] RBAC 字段迁移失败: {}",
            [&] { create_missing_indexes(schema, {agent_company_boss_index()}, true); });
  }
  // 14.
  guarded("[migrate domain_extension] unique index repair failed (non-fatal): {}",
          [&] { profile_index_repair(schema); });
  guarded("[migrate] candidate_messages 唯一索引失败: {}",
          domains::hr::repo::dedupe_candidate_messages);
  // 15.
  add_all(schema, {{"boss_accounts", "cookie_ciphertext", "BLOB"},
                   {"boss_accounts", "cookie_nonce", "BLOB"},
                   {"boss_accounts", "cookie_updated_at", "TIMESTAMP"},
                   {"boss_accounts", "home_device_id", "INTEGER"},
                   {"boss_accounts", "locked_by_device_id", "INTEGER"},
                   {"boss_accounts", "locked_by_user_id", "INTEGER"},
                   {"boss_accounts", "locked_at", "TIMESTAMP"},
                   {"boss_accounts", "lock_ttl_seconds", "INTEGER DEFAULT 60"},
                   {"boss_accounts", "last_health_check_at", "TIMESTAMP"},
                   {"boss_accounts", "server_account_id", "INTEGER"},
                   {"agent_tokens", "device_id", "INTEGER"}});
  // 16.
  guarded("[migrate v3.x] boss_accounts 数据迁移失败: {}", import_cookie_file);
  // 17.
  add_all(schema, {{"interactions", "stage3_analysis_json", "TEXT"},
                   {"interactions", "stage3_trace_json", "TEXT"},
                   {"interactions", "stage3_analyzed_at", "DATETIME"},
                   {"interactions", "stage3_signal_version", "VARCHAR(32)"},
                   {"interactions", "pre_interview_questions_json", "TEXT"},
                   {"interactions", "ai_score_raw", "FLOAT"}});
  // 18.
  guarded("[migrate] ai_score_raw 回填失败(不致命): {}", [&] { raw_score_backfill(schema); });
  // 19.
  add_all(schema, {{"interview_record", "match_code", "VARCHAR(8)"},
                   {"interview_record", "exam_session_id", "INTEGER"},
                   {"interview_record", "exam_attempt_id", "INTEGER"},
                   {"interview_record", "feishu_minute_table_id", "VARCHAR(64)"},
                   {"interview_record", "reschedule_count", "INTEGER DEFAULT 0"},
                   {"jobs", "feishu_minute_table_id", "VARCHAR(64)"},
                   {"interview_record", "auto_invite_session_id", "INTEGER"},
                   {"interview_record", "invitation_sent_at", "DATETIME"},
                   {"interview_record", "invitation_channel", "VARCHAR(16)"},
                   {"interview_record", "invitation_status", "VARCHAR(16)"},
                   {"interview_record", "invitation_error", "TEXT"},
                   {"auto_invite_rules", "slot_capacity", "INTEGER DEFAULT 8"},
                   {"auto_invite_rules", "oversend_ratio", "FLOAT DEFAULT 1.5"},
                   {"auto_invite_rules", "anchor_step_minutes", "INTEGER DEFAULT 60"},
                   {"auto_invite_rules", "invite_send_mode", "VARCHAR(16) DEFAULT 'direct'"},
                   {"auto_invite_sessions", "suggested_time", "DATETIME"},
                   {"auto_invite_rules", "max_reschedule_attempts", "INTEGER DEFAULT 3"},
                   {"auto_invite_sessions", "reschedule_attempts", "INTEGER DEFAULT 0"},
                   {"auto_invite_rules", "mode", "VARCHAR(16) DEFAULT 'quick'"},
                   {"auto_invite_rules", "quick_tier", "VARCHAR(4) DEFAULT 'T2'"},
                   {"auto_invite_rules", "quick_morning_time", "VARCHAR(5) DEFAULT '10:00'"},
                   {"auto_invite_rules", "quick_afternoon_time", "VARCHAR(5) DEFAULT '14:00'"},
                   {"auto_invite_sessions", "mode", "VARCHAR(16)"},
                   {"jobs", "special_dimensions", "TEXT"},
                   {"candidate_profile_v2", "age", "INTEGER"},
                   {"candidate_profile_v2", "gender", "VARCHAR(8)"},
                   {"auto_invite_sessions", "followup_round_count", "INTEGER DEFAULT 0"},
                   {"jobs", "last_published_snapshot", "TEXT"},
                   {"auto_process_settings", "name", "VARCHAR(64)"},
                   {"jobs", "owner_user_id", "INTEGER"},
                   {"jobs", "interview_mode", "VARCHAR(16) DEFAULT ''"},
                   {"jobs", "feishu_job_config_record_id", "VARCHAR(64)"}});
  // 20.
  guarded("[migrate v7+ Sprint1] devices/boss_accounts 索引创建失败（不致命）: {}", [&] {
    create_missing_indexes(
        schema, {devices_uuid_index(), declared_index(domains::hr::boss_accounts_table(),
                                                      "ux_boss_accounts_tenant_owner_active")});
  });
  // 21.
  guarded("[migrate v7+] pool UNIQUE 索引失败（不致命）: {}", [&] {
    create_missing_indexes(
        schema, {declared_index(domains::hr::candidate_work_pool_table(), "ux_pool_tenant_data")});
  });
  // 22.
  const bool holder_column_new = schema.has_table("boss_accounts") &&
                                 !schema.has_column("boss_accounts", "last_holder_user_id");
  add_all(schema, {{"pending_action", "priority", "INTEGER DEFAULT 100"},
                   {"pending_action", "claimed_by_device_id", "INTEGER"},
                   {"pending_action", "claimed_by_token_id", "INTEGER"},
                   {"boss_accounts", "last_holder_device_id", "INTEGER"},
                   {"boss_accounts", "last_holder_user_id", "INTEGER"}});
  if (holder_column_new)
    guarded("[migrate] boss_accounts last_holder 回填失败(不致命): {}", [] { holder_backfill(); });
  // 23.
  guarded("[migrate v9] pending_action priority 索引失败（不致命）: {}", [&] {
    // An index of this name over other columns (files made while the column's
    // own index flag took the name) is rebuilt once in the declared form.
    const IndexSpec spec =
        declared_index(domains::hr::pending_action_table(), "ix_pending_action_priority");
    if (index_in_form(schema, spec)) return;
    storage::db().transaction([&](Connection& c) { rebuild_index(c, spec); });
    schema.note_index(spec.name);
  });
  guarded("[migrate] pending_action queue 索引失败（不致命）: {}", [&] {
    create_missing_indexes(
        schema, {declared_index(domains::hr::pending_action_table(), "ix_pending_action_queue")});
  });
  // 24.-26.
  const Table& interviews = domains::hr::interview_record_table();
  guarded("[migrate v3.x] exam_*_id 索引创建失败: {}", [&] {
    create_missing_indexes(schema,
                           {declared_index(interviews, "ix_interview_record_exam_attempt_id"),
                            declared_index(interviews, "ix_interview_record_exam_session_id")});
  });
  guarded("[migrate v3.x interview_record] 唯一索引创建失败: {}", [&] {
    create_missing_indexes(schema,
                           {declared_index(interviews, "ux_interview_record_tenant_data_round")});
  });
  guarded("[migrate v3.x] match_code 索引创建失败: {}", [&] {
    create_missing_indexes(schema,
                           {declared_index(interviews, "ux_interview_record_tenant_match_code")});
  });
  // 27.
  add_all(schema, {{"agent_runs", "skills_used", "TEXT"},
                   {"agent_runs", "mcp_servers_called", "TEXT"},
                   {"agent_runs", "guards_triggered", "TEXT"},
                   {"candidate_work_pool", "skill_context_assembly", "TEXT"},
                   {"agent_runs", "degraded", "BOOLEAN DEFAULT 0"},
                   {"agent_runs", "degrade_reason", "VARCHAR(64)"},
                   {"qln_sku", "purchase_done", "INTEGER"},
                   {"qln_sku", "purchase_pending", "INTEGER"},
                   {"qln_sku", "subcategory", "VARCHAR(96)"},
                   {"candidates", "via_active_sourcing", "BOOLEAN DEFAULT 0"},
                   {"interactions", "sourcing_verdict_json", "TEXT"},
                   {"candidate_profile_v2", "avg_score", "INTEGER"},
                   {"candidate_profile_v2", "radar_fit_score", "REAL"},
                   {"candidate_profile_v2", "job_fit_score", "REAL"}});
  guarded("[migrate] 画像排序键索引创建失败（不致命）: {}", [&] {
    const Table& profiles = domains::hr::candidate_profile_v2_table();
    // The index of profiles without keys names every key; a file made while
    // it named fewer gets it rebuilt once.
    const IndexSpec missing = declared_index(profiles, "ix_profile_v2_sort_keys_missing");
    if (schema.has_table(missing.table) && !index_in_form(schema, missing)) {
      storage::db().transaction([&](Connection& c) { rebuild_index(c, missing); });
      schema.note_index(missing.name);
    }
    create_missing_indexes(schema,
                           {declared_index(profiles, "ix_profile_v2_list_fit"),
                            declared_index(profiles, "ix_profile_v2_list_avg"),
                            declared_index(profiles, "ix_profile_v2_list_recent"),
                            declared_index(profiles, "ix_profile_v2_job_list_fit"),
                            declared_index(profiles, "ix_profile_v2_job_list_avg"),
                            declared_index(profiles, "ix_profile_v2_job_list_recent")},
                           true);
  });
  guarded("[migrate] 工作队列索引创建失败（不致命）: {}", [&] {
    const Table& profiles = domains::hr::candidate_profile_v2_table();
    const Table& interactions = domains::hr::interactions_table();
    create_missing_indexes(
        schema,
        {declared_index(domains::hr::candidates_table(), "idx_candidates_company_sight"),
         declared_index(interactions, "ix_interactions_queue"),
         declared_index(interactions, "ix_interactions_stage3"),
         declared_index(interactions, "ix_interactions_raw_score_missing"),
         declared_index(profiles, "ix_profile_v2_signals"),
         declared_index(profiles, "ix_profile_v2_day_keys"),
         declared_index(domains::hr::interview_record_table(), "ix_interview_record_latest"),
         declared_index(domains::hr::interview_record_table(), "ix_interview_record_schedule"),
         declared_index(domains::hr::interview_record_table(), "ix_interview_record_transcript")},
        true);
  });
  guarded("[migrate] 画像排序键触发器创建失败（不致命）: {}",
          [] { domains::hr::ensure_profile_sort_key_schema(); });
  guarded("[migrate] 画像排序键回填失败（不致命）: {}",
          [] { domains::hr::fill_profile_sort_keys(); });
  guarded("[migrate] 候选人姓名检索键重写失败（不致命）: {}", name_search_keys_of_the_current_fold);
  guarded("[migrate] 候选人姓名检索键重写失败（不致命）: {}", name_search_keys_of_non_text_names);
  // 28. Question banks.
  guarded(
      "[migrate] 载入 CRT 题库失败: {}", [] { domains::exam::load_crt_questions(); },
      Level::kError);
  guarded(
      "[migrate] 载入 MBTI/Holland 题库失败: {}",
      [] { domains::exam::load_mbti_holland_questions(); }, Level::kError);
  // 28b. The CRT reference rows of attempts handed in before the rows
  // existed, once (the question keys are loaded above).
  guarded("[migrate] CRT 参照分回填失败（不致命）: {}", [] {
    constexpr std::string_view kMarker = "crt_reference_rows";
    if (has_marker(kMarker)) return;
    const int64_t rows = domains::exam::backfill_crt_references();
    storage::db().transaction([&](Connection& c) { set_marker(c, kMarker); });
    migrate_log()->info("[migrate] CRT 参照分回填: {} 行", rows);
  });
  // 28c. The per-score counts the hand-in reads, counted again from the
  // reference rows at every start (a file written by a program without
  // the counting triggers is set right here).
  guarded("[migrate] CRT 参照分计数重建失败（不致命）: {}", [] {
    const int64_t counted = domains::exam::rebuild_crt_score_counts();
    migrate_log()->info("[migrate] CRT 参照分计数: {} 条", counted);
  });
  // 29. Interview time defaults.
  guarded("[migrate] 默认可面试时段种子/周末默认迁移失败: {}", seed_time_slots_and_saturday_off,
          Level::kError);
  // 30.
  guarded("[migrate BUG-1] 清历史脏 next_action_at 失败: {}",
          [&] { clear_stale_next_action_times(schema); });
  // 31.
  try {
    full_auto_backfill(schema);
  } catch (const std::exception& e) {
    migrate_log()->error("[migrate scan_enabled] backfill 失败: {}", e.what());
    migrate_log()->error("[migrate scan_enabled] backfill 失败 → 存量岗可能全停扫，需人工核查");
  }
  // 32. Switch job lists stored before a job's removal took its id off
  // them, once: removed jobs leave the lists, an emptied full-auto mode
  // goes off with a note for its owner.
  guarded("[migrate] 自动化开关岗位清理失败（不致命）: {}", [] {
    constexpr std::string_view kMarker = "switch_job_lists";
    if (has_marker(kMarker)) return;
    storage::db().transaction([&](Connection& c) {
      if (marker_set(c, kMarker)) return;
      if (exists(c, "auto_invite_rules") && exists(c, "auto_process_settings") &&
          exists(c, "jobs") && exists(c, "events")) {
        const int rows = domains::hr::repo::mend_switch_job_lists(c);
        if (rows > 0) migrate_log()->info("[migrate] 自动化开关去掉已删除岗位 {} 行", rows);
      }
      set_marker(c, kMarker);
    });
  });
}

}  // namespace

bool table_exists(std::string_view table) {
  return storage::db().read([&](Connection& c) { return storage::table_exists(c, table); });
}

bool column_exists(std::string_view table, std::string_view column) {
  return storage::db().read(
      [&](Connection& c) { return storage::column_exists(c, table, column); });
}

void add_column(std::string_view table, std::string_view column, std::string_view definition) {
  if (!storage::is_identifier(table))
    throw std::invalid_argument("unsafe table name: " + std::string(table));
  if (!storage::is_identifier(column))
    throw std::invalid_argument("unsafe column name: " + std::string(column));
  if (!is_safe_definition(definition))
    throw std::invalid_argument("unsafe type spec: " + std::string(definition));
  const bool added = storage::db().transaction([&](Connection& c) {
    if (!storage::table_exists(c, table) || storage::column_exists(c, table, column)) return false;
    c.exec_script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                  std::string(definition));
    return true;
  });
  if (added) migrate_log()->info("[migrate] {} + {} {}", table, column, definition);
}

bool has_marker(std::string_view name) {
  return storage::db().read([&](Connection& c) { return marker_set(c, name); });
}

void run() {
  try {
    run_steps();
  } catch (const std::exception& e) {
    core::print_line(std::string("[migrate] 启动迁移失败（不致命）: ") + e.what());
  } catch (...) {
    core::print_line("[migrate] 启动迁移失败（不致命）: unknown error");
  }
}

}  // namespace korvana::migrate
