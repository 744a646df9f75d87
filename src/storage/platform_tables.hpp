// The platform tables (companies, users, teams, agent tokens, devices,
// install codes, audit rows, announcements) and database initialisation.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/storage/table.hpp"

namespace korvana::storage {

const Table& companies_table();
const Table& users_table();
const Table& teams_table();
const Table& team_memberships_table();
const Table& agent_tokens_table();
const Table& devices_table();
const Table& install_codes_table();
// When a user's id was last retired: a `users` row deleted (by this
// program or any other, or replaced in one INSERT OR REPLACE) leaves its
// id's time here, and the same deletion
// revokes the user's agent tokens and expires its unused install codes
// (triggers on `users`, installed by init_db). A credential issued at or
// before that time is an earlier user's, whatever a later row with the same
// id says of itself.
const Table& user_id_retirements_table();
// When the file started retiring ids (one row, id 1; `started_at` NULL for
// a file that had no user then), and the ids that had a row at that moment
// (user_ids_at_retirement_start_table). An id freed before it left no
// retirement: a credential issued at or before the start counts only for
// an id held then. A start that finds the triggers missing records anew;
// ids that credentials or rights still name without a row are retired at
// every start.
const Table& user_id_retirement_start_table();
const Table& user_ids_at_retirement_start_table();
// The file's start of retiring ids, as text and whole epoch seconds;
// null when it retired ids from the start. Read once per file (init_db
// reads it again after recording it); the record stays valid for the
// process's life.
struct RetirementStart {
  std::string text;
  int64_t seconds = 0;
};
const RetirementStart* user_id_retirement_start(Db& file);
const RetirementStart* user_id_retirement_start();
const Table& audit_logs_table();
const Table& announcements_table();

// Registers the platform tables, the authorization tables, tenant settings
// and tenant secrets with the registry.
void register_platform_tables();

// The columns that older files may lack, added by init_db, in order.
const SchemaAdditions& late_columns();

// The products' step of init_db: lets the product host register the
// tables of every product it loaded, and returns the entry points that
// failed to load as (entry point, error).
using ProductModelStep = std::function<std::vector<std::pair<std::string, std::string>>()>;
// Installs the step (nullptr: none). The web shell installs the product
// host's step before the start-up migration.
void set_product_model_step(ProductModelStep step);

// Creates what is missing: registers the platform tables, runs the
// products' step (entry points that failed to load are logged as an error
// "[init_db] ⚠️ product 入口加载降级, ..."), runs every table module
// registered with `registry().add_module` (so HR's tables are there in any
// case; a failing module is logged and creation goes on), creates the
// missing tables, then adds the late columns and the trigger that retires
// a deleted user's id (user_id_retirements_table). Safe to run any number of times. Identifier errors of
// the late-column list propagate (they cannot fire with the fixed list).
void init_db();

// Start-up entry of the storage layer, called once by the web shell before
// anything reads business settings: init_db, then the tenant settings
// installed as the configuration's business-key reader
// (`config::set_business_reader`), so business keys read through the
// current tenant's settings.
void init_database();

}  // namespace korvana::storage
