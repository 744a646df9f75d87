#include "src/storage/platform_tables.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "src/core/clock.hpp"
#include "src/core/json.hpp"
#include "src/core/log.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/name_columns.hpp"
#include "src/storage/secrets.hpp"
#include "src/storage/tenant_config.hpp"

namespace korvana::storage {

// clang-format off
const Table& companies_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("companies")
          .col("id", Varchar(32)).pk()
          .col("name", Varchar(128)).not_null()
          .col("slug", Varchar(64)).unique()
          .col("is_active", Bool).default_value(true)
          .col("ai_data_share_consent", Bool).default_value(false)
          .col("default_city", Varchar(32))
          .col("default_work_address", Varchar(256))
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"name"});
  return t;
}

const Table& users_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("users")
          .col("id", Int).pk().autoinc()
          .col("company_id", Varchar(32)).not_null().index()
          .col("phone", Varchar(20)).unique()
          .col("email", Varchar(128)).unique()
          .col("password_hash", Varchar(128)).not_null()
          .col("name", Varchar(64))
          .col("role", Varchar(16)).default_value("hr").index()
          .col("status", Varchar(16)).default_value("active")
          .col("last_login_at", DateTime)
          .col("created_at", DateTime).default_now()
          .col("voiceprint_id", Varchar(64))
          .col("voiceprint_enrolled_at", DateTime)), {"name"});
  user_id_retirements_table();
  return t;
}

const Table& user_id_retirements_table() {
  static const Table& t = registry().add(
      Table("user_id_retirements")
          .col("user_id", Int).pk()
          .col("retired_at", DateTime).not_null());
  return t;
}

const Table& user_id_retirement_start_table() {
  static const Table& t = registry().add(
      Table("user_id_retirement_start")
          .col("id", Int).pk()
          .col("started_at", DateTime));
  user_ids_at_retirement_start_table();
  return t;
}

const Table& user_ids_at_retirement_start_table() {
  static const Table& t = registry().add(
      Table("user_ids_at_retirement_start")
          .col("user_id", Int).pk());
  return t;
}

const Table& teams_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("teams").tenant()
          .col("id", Int).pk().autoinc()
          .col("name", Varchar(64)).not_null()
          .col("leader_user_id", Int).index()
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"name"});
  return t;
}

const Table& team_memberships_table() {
  static const Table& t = registry().add(
      Table("team_memberships").tenant()
          .col("id", Int).pk().autoinc()
          .col("team_id", Int).not_null().index()
          .col("user_id", Int).not_null().index()
          .col("joined_at", DateTime).default_now());
  return t;
}

const Table& agent_tokens_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("agent_tokens")
          .col("id", Int).pk().autoinc().keep_ids()
          .col("company_id", Varchar(32)).not_null().index()
          .col("user_id", Int).not_null().index()
          .col("name", Varchar(64)).default_value("default-agent")
          .col("token_hash", Varchar(128)).not_null().unique()
          .col("token_prefix", Varchar(16))
          .col("boss_account_uid", Varchar(64)).index()
          .col("device_id", Int).index()
          .col("last_seen_at", DateTime).index()
          .col("created_at", DateTime).default_now()
          .col("revoked_at", DateTime)), {"name"});
  return t;
}

const Table& devices_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("devices").tenant()
          .col("id", Int).pk().autoinc()
          .col("uuid", Varchar(64)).not_null().unique()
          .col("hostname", Varchar(128))
          .col("os", Varchar(32))
          .col("primary_user_id", Int).index()
          .col("agent_token_id", Int).index()
          .col("last_seen_at", DateTime).index()
          .col("last_seen_ip", Varchar(45))
          .col("label", Varchar(64))
          .col("status", Varchar(16)).default_value("active").index()
          .col("speed_profile", Varchar(32))
          .col("speed_profile_state", Varchar(32))
          .col("speed_profile_reported_at", DateTime)
          .col("speed_profile_owners", JsonObject)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()), {"label", "hostname"});
  return t;
}

const Table& install_codes_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("install_codes")
          .col("code", Varchar(32)).pk()
          .col("user_id", Int).not_null().index()
          .col("company_id", Varchar(32)).not_null().index()
          .col("device_name", Varchar(64)).default_value("我的本机")
          .col("consumed_at", DateTime)
          .col("consumed_token_id", Int)
          .col("created_at", DateTime).default_now()
          .col("expires_at", DateTime).not_null().index()), {"device_name"});
  return t;
}

const Table& audit_logs_table() {
  static const Table& t = registry().add(
      Table("audit_logs")
          .col("id", Int).pk().autoinc()
          .col("actor_user_id", Int).not_null().index()
          .col("actor_role", Varchar(16))
          .col("target_company_id", Varchar(32)).index()
          .col("target_user_id", Int).index()
          .col("action", Varchar(64)).not_null().index()
          .col("detail", JsonObject)
          .col("ip", Varchar(64))
          .col("created_at", DateTime).default_now().index());
  return t;
}

const Table& announcements_table() {
  static const Table& t = mark_name_columns(registry().add(
      Table("announcements")
          .col("id", Int).pk().autoinc()
          .col("title", Varchar(128)).not_null()
          .col("body", Text)
          .col("level", Varchar(16)).default_value("info")
          .col("target_company_ids", Text)
          .col("starts_at", DateTime).default_now().index()
          .col("ends_at", DateTime)
          .col("is_active", Bool).default_value(true).index()
          .col("created_by_user_id", Int)
          .col("created_at", DateTime).default_now()), {"title"});
  return t;
}

const SchemaAdditions& late_columns() {
  static const SchemaAdditions list = {
      {"candidates", {{"name_key", "TEXT"}, {"real_name_key", "TEXT"}}},
      {"jobs", {{"eval_criteria", "TEXT"}, {"budget_actual", "INTEGER"},
                {"priority", "INTEGER DEFAULT 5"}, {"target_candidate_profile", "TEXT"}}},
      {"exam_session", {{"test_type", "VARCHAR DEFAULT 'combined'"}}},
      {"exam_attempt", {{"mbti_result_json", "TEXT"}, {"holland_result_json", "TEXT"},
                        {"promotion_eval_failed_at", "DATETIME"}, {"promotion_graded_at", "DATETIME"},
                        {"promotion_decision", "VARCHAR"},
                        {"promotion_decision_reason", "TEXT"}, {"promotion_decided_by", "INTEGER"},
                        {"promotion_decided_at", "DATETIME"}}},
      {"interactions", {{"clarification_count", "INTEGER DEFAULT 0"},
                        {"last_clarification_at", "DATETIME"}, {"waiting_until", "DATETIME"},
                        {"wait_action", "VARCHAR(20)"}, {"resume_ingest_channel", "VARCHAR(20)"},
                        {"mail_subtype", "VARCHAR(20)"}, {"mail_submissions", "TEXT"},
                        {"resume_pdf_converted", "VARCHAR"}, {"invite_sent_at", "DATETIME"},
                        {"intended_position", "VARCHAR"}, {"last_reply_at", "DATETIME"},
                        {"reply_read_at", "DATETIME"}, {"stage3_trace_json", "TEXT"},
                        {"hold_mark", "VARCHAR(160)"}, {"released_hold_marks", "VARCHAR(160)"},
                        {"hold_released_at", "DATETIME"}}},
      {"interview_record", {{"assist_trace_json", "TEXT"}, {"sentinel_trace_json", "TEXT"},
                            {"scoring_trace_json", "TEXT"}}},
      {"interview_score_event", {{"event_kind", "VARCHAR(32) DEFAULT 'realtime_update'"},
                                 {"source_question", "TEXT"}, {"previous_score", "INTEGER"},
                                 {"reason", "TEXT"}, {"status", "VARCHAR(16) DEFAULT 'applied'"}}},
      {"devices", {{"speed_profile", "VARCHAR(32)"}, {"speed_profile_state", "VARCHAR(32)"},
                   {"speed_profile_reported_at", "DATETIME"}, {"speed_profile_owners", "TEXT"}}},
  };
  return list;
}
// clang-format on

void register_platform_tables() {
  companies_table();
  users_table();
  user_id_retirements_table();
  user_id_retirement_start_table();
  teams_table();
  team_memberships_table();
  agent_tokens_table();
  devices_table();
  install_codes_table();
  audit_logs_table();
  announcements_table();
  register_auth_tables();
  tenant_configs_table();
  tenant_secrets_table();
}

namespace {

// The triggers that retire a deleted user's id (see the header). They are
// SQL of the file itself, so a row deleted by any program (the operator's
// sqlite3 included) is covered; so is a row removed by a conflict of
// another statement (INSERT OR REPLACE, UPDATE OR REPLACE and upserts
// delete without delete triggers, over the id, the phone or the e-mail),
// and a row given another id. The rights the id held (product roles, team
// places and leads) go with it: a new person given the id starts with
// none. The time is the database's clock with milliseconds; the id keeps
// its latest retirement.
std::string user_id_retirement_body(const std::string& id) {
  const std::string now = "strftime('%Y-%m-%d %H:%M:%f', 'now')";
  return "BEGIN INSERT OR REPLACE INTO user_id_retirements (user_id, retired_at) VALUES (" + id +
         ", max(" + now + ", coalesce((SELECT retired_at FROM user_id_retirements WHERE user_id = " +
         id + "), ''))); UPDATE agent_tokens SET revoked_at = " + now + " WHERE user_id = " + id +
         " AND revoked_at IS NULL; UPDATE install_codes SET expires_at = min(expires_at, " + now +
         ") WHERE user_id = " + id + " AND consumed_at IS NULL; DELETE FROM user_product_roles " +
         "WHERE user_id = " + id + "; DELETE FROM team_memberships WHERE user_id = " + id +
         "; UPDATE teams SET leader_user_id = NULL WHERE leader_user_id = " + id + "; END";
}

// The same for every row of `users` that `cond` names (read before the
// statement that fires it changes anything).
std::string displaced_users_retirement_body(const std::string& cond) {
  const std::string now = "strftime('%Y-%m-%d %H:%M:%f', 'now')";
  const std::string ids = "(SELECT id FROM users WHERE " + cond + ")";
  return "BEGIN INSERT OR REPLACE INTO user_id_retirements (user_id, retired_at) SELECT id, " + now +
         " FROM users WHERE " + cond + "; UPDATE agent_tokens SET revoked_at = " + now +
         " WHERE revoked_at IS NULL AND user_id IN " + ids +
         "; UPDATE install_codes SET expires_at = min(expires_at, " + now +
         ") WHERE consumed_at IS NULL AND user_id IN " + ids +
         "; DELETE FROM user_product_roles WHERE user_id IN " + ids +
         "; DELETE FROM team_memberships WHERE user_id IN " + ids +
         "; UPDATE teams SET leader_user_id = NULL WHERE leader_user_id IN " + ids + "; END";
}

// The rows a new or changed row would meet on a unique column.
constexpr const char* kInsertMeets = "id = NEW.id OR phone = NEW.phone OR email = NEW.email";
constexpr const char* kUpdateMeets =
    "id <> OLD.id AND (id = NEW.id OR phone = NEW.phone OR email = NEW.email)";

// Whether a trigger was missing (none had been installed, or one was
// dropped): deletions may then have gone unrecorded.
bool ensure_user_id_retirement_triggers(Connection& c) {
  bool missing = false;
  const std::vector<std::pair<std::string, std::string>> triggers = {
      {"trg_users_retire_id",
       "CREATE TRIGGER trg_users_retire_id AFTER DELETE ON users " +
           user_id_retirement_body("OLD.id")},
      // A plain insert that meets one of these fails, and what the trigger
      // did goes back with it; one that replaces removes those rows.
      {"trg_users_replace_retires_id",
       "CREATE TRIGGER trg_users_replace_retires_id BEFORE INSERT ON users "
       "WHEN EXISTS (SELECT 1 FROM users WHERE " + std::string(kInsertMeets) + ") " +
           displaced_users_retirement_body(kInsertMeets)},
      {"trg_users_update_replace_retires_id",
       "CREATE TRIGGER trg_users_update_replace_retires_id BEFORE UPDATE OF id, phone, email ON users "
       "WHEN EXISTS (SELECT 1 FROM users WHERE " + std::string(kUpdateMeets) + ") " +
           displaced_users_retirement_body(kUpdateMeets)},
      {"trg_users_id_change_retires_id",
       "CREATE TRIGGER trg_users_id_change_retires_id AFTER UPDATE OF id ON users "
       "WHEN OLD.id IS NOT NEW.id " +
           user_id_retirement_body("OLD.id")},
  };
  for (const auto& [name, sql] : triggers) {
    const auto stored = c.query_value(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?", {name});
    if (stored && stored->is_string() && stored->get_ref<const std::string&>() == sql) continue;
    if (!stored) missing = true;
    c.exec_script("DROP TRIGGER IF EXISTS " + name);
    c.exec_script(sql);
  }
  return missing;
}

// Whether the file holds nothing a credential could have been issued for:
// no user row, no user id ever given (the id sequence), no client token, no
// install code.
bool file_never_had_users(Connection& c) {
  if (c.query_value("SELECT 1 FROM users LIMIT 1")) return false;
  if (c.query_value("SELECT 1 FROM agent_tokens LIMIT 1")) return false;
  if (c.query_value("SELECT 1 FROM install_codes LIMIT 1")) return false;
  if (table_exists(c, "sqlite_sequence")) {
    const auto seq = c.query_value("SELECT seq FROM sqlite_sequence WHERE name = 'users'");
    if (seq && seq->is_number_integer() && seq->get<int64_t>() > 0) return false;
  }
  return true;
}

// Records when the file started retiring ids, and which ids had a row then
// (user_id_retirement_start_table): at the first start with the triggers,
// and again whenever a start finds them missing or their record gone,
// since ids may have been freed unrecorded before. A file that never had a
// user starts with nothing to keep (no time).
void note_user_id_retirement_start(Connection& c, bool restart) {
  const bool recorded =
      c.query_value("SELECT 1 FROM user_id_retirement_start WHERE id = 1").has_value();
  if (recorded && !restart) return;
  c.exec("DELETE FROM user_ids_at_retirement_start");
  if (file_never_had_users(c)) {
    c.exec("INSERT OR REPLACE INTO user_id_retirement_start (id, started_at) VALUES (1, NULL)");
    return;
  }
  c.exec(
      "INSERT OR REPLACE INTO user_id_retirement_start (id, started_at) "
      "VALUES (1, strftime('%Y-%m-%d %H:%M:%f', 'now'))");
  c.exec("INSERT INTO user_ids_at_retirement_start (user_id) SELECT id FROM users");
}

// Retires every id that a credential or a right still names while no row
// of `users` holds it (a user deleted before the triggers, or while they
// were missing), as the deletion trigger does. Only ids with something
// still standing are touched, so a later start finds nothing to do.
void retire_freed_user_ids(Connection& c) {
  const std::string now = "strftime('%Y-%m-%d %H:%M:%f', 'now')";
  const std::vector<Json> ids = c.query(
      "SELECT DISTINCT f.user_id AS user_id FROM ("
      "SELECT user_id FROM agent_tokens WHERE revoked_at IS NULL "
      "UNION ALL SELECT user_id FROM install_codes WHERE consumed_at IS NULL AND "
      "(expires_at IS NULL OR expires_at > " + now + ") "
      "UNION ALL SELECT user_id FROM user_product_roles "
      "UNION ALL SELECT user_id FROM team_memberships "
      "UNION ALL SELECT leader_user_id FROM teams WHERE leader_user_id IS NOT NULL"
      ") f WHERE f.user_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM users u WHERE u.id = f.user_id)");
  for (const Json& row : ids) {
    const Json id = row.value("user_id", Json());
    if (!id.is_number_integer()) continue;
    const Params p{id.get<int64_t>()};
    c.exec("INSERT OR REPLACE INTO user_id_retirements (user_id, retired_at) VALUES (?1, max(" +
               now + ", coalesce((SELECT retired_at FROM user_id_retirements WHERE user_id = ?1), '')))",
           p);
    c.exec("UPDATE agent_tokens SET revoked_at = " + now +
               " WHERE user_id = ?1 AND revoked_at IS NULL", p);
    c.exec("UPDATE install_codes SET expires_at = min(coalesce(expires_at, " + now + "), " + now +
               ") WHERE user_id = ?1 AND consumed_at IS NULL", p);
    c.exec("DELETE FROM user_product_roles WHERE user_id = ?1", p);
    c.exec("DELETE FROM team_memberships WHERE user_id = ?1", p);
    c.exec("UPDATE teams SET leader_user_id = NULL WHERE leader_user_id = ?1", p);
  }
}

std::mutex g_product_step_mu;
ProductModelStep g_product_step;

// [('entry', 'error'), ...] as the degraded list is printed.
std::string degraded_list_text(const std::vector<std::pair<std::string, std::string>>& degraded) {
  std::string out = "[";
  for (const auto& [entry, error] : degraded) {
    if (out.size() > 1) out += ", ";
    out += "(" + dump_python(Json(entry)) + ", " + dump_python(Json(error)) + ")";
  }
  return out + "]";
}

void run_product_model_step() {
  ProductModelStep step;
  {
    std::lock_guard lock(g_product_step_mu);
    step = g_product_step;
  }
  if (!step) return;
  auto log = core::logger("src.storage.platform_tables");
  try {
    auto degraded = step();
    if (!degraded.empty()) {
      log->error(
          "[init_db] ⚠️ product 入口加载降级, 以下 product 的 ORM 表可能未建(将丢表): "
          "{}",
          degraded_list_text(degraded));
    }
  } catch (const std::exception& e) {
    log->error("[init_db] product 模型注册失败(HR 仍由 shim 兜底; 无 shim 的 product 会丢表): {}",
               e.what());
  }
}

void register_modules() {
  auto log = core::logger("src.storage.platform_tables");
  for (const auto& [name, fn] : registry().modules()) {
    try {
      fn();
    } catch (const std::exception& e) {
      log->error("[init_db] product 模型注册失败(HR 仍由 shim 兜底; 无 shim 的 product 会丢表): {}",
                 std::string(name) + ": " + e.what());
    }
  }
}

}  // namespace

void set_product_model_step(ProductModelStep step) {
  std::lock_guard lock(g_product_step_mu);
  g_product_step = std::move(step);
}

namespace {

// The start as read for one database (records are never freed: one per
// file and per init_db, so a reader holding one stays valid).
struct RetirementStartRecord {
  const Db* db = nullptr;
  std::optional<RetirementStart> start;
};
std::atomic<const RetirementStartRecord*> g_retirement_start{nullptr};

}  // namespace

const RetirementStart* user_id_retirement_start() { return user_id_retirement_start(db()); }

const RetirementStart* user_id_retirement_start(Db& file) {
  const RetirementStartRecord* known = g_retirement_start.load(std::memory_order_acquire);
  if (known && known->db == &file) return known->start ? &*known->start : nullptr;
  auto* record = new RetirementStartRecord{&file, std::nullopt};
  std::optional<Json> value;
  try {
    value = file.read([](Connection& c) {
      return c.query_value("SELECT started_at FROM user_id_retirement_start WHERE id = 1");
    });
  } catch (const std::exception&) {
    // A file init_db has not prepared: it has no start yet.
  }
  if (value && value->is_string()) {
    if (auto t = core::parse_timestamp(value->get<std::string>()))
      record->start = RetirementStart{
          value->get<std::string>(),
          std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count()};
  }
  g_retirement_start.store(record, std::memory_order_release);
  return record->start ? &*record->start : nullptr;
}

void init_db() {
  register_platform_tables();
  run_product_model_step();
  register_modules();
  const bool had_retirements =
      db().read([](Connection& c) { return table_exists(c, "user_id_retirements"); });
  db().transaction([](Connection& c) { create_all(c); });
  db().read([](Connection& c) { auto_add_columns(c, late_columns()); });
  // Older files gain the key columns just above, then their triggers.
  db().transaction([](Connection& c) { ensure_name_key_triggers(c); });
  db().transaction([&](Connection& c) {
    const bool missing = ensure_user_id_retirement_triggers(c);
    note_user_id_retirement_start(c, missing || !had_retirements);
    retire_freed_user_ids(c);
  });
  g_retirement_start.store(nullptr, std::memory_order_release);
}

void init_database() {
  init_db();
  install_business_reader();
}

}  // namespace korvana::storage
