/*
 * Defines the tables for product access within a company and adds them to the shared registry.
 * Each accessor registers its table on the first call and returns the same reference afterwards.
 * The unique constraints all begin with company_id, so two companies can use the same product,
 * role or code without colliding.
 */
#include "src/storage/auth_tables.hpp"
#include "src/storage/name_columns.hpp"

namespace korvana::storage {

// clang-format off
const Table& company_products_table() {
  // The static's initialiser runs once, even when several threads make the first call together, so
  // the table is not added twice.
  static const Table& t = registry().add(
      Table("company_products")
          .col("id", Int).pk().autoinc()
          .col("company_id", Varchar(32)).not_null().index()
          .col("product", Varchar(32)).not_null().index()
          .col("status", Varchar(16)).default_value("active").index()
          .col("enabled_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .unique_constraint("uq_company_product", {"company_id", "product"}));
  return t;
}

const Table& user_product_roles_table() {
  // One row per user and product within a company: changing a role means updating that row, as a
  // second insert breaks uq_user_product.
  static const Table& t = registry().add(
      Table("user_product_roles")
          .col("id", Int).pk().autoinc()
          .col("company_id", Varchar(32)).not_null().index()
          .col("user_id", Int).not_null().index()
          .col("product", Varchar(32)).not_null().index()
          .col("role", Varchar(24)).not_null()
          .col("team_scope", Text)
          .col("granted_by", Int)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .unique_constraint("uq_user_product", {"company_id", "user_id", "product"}));
  return t;
}

const Table& role_permissions_table() {
  // Each row grants a single action, so a role with two actions on one feature takes two rows.
  static const Table& t = registry().add(
      Table("role_permissions")
          .col("id", Int).pk().autoinc()
          .col("company_id", Varchar(32)).not_null().index()
          .col("product", Varchar(32)).not_null().index()
          .col("role", Varchar(32)).not_null()
          .col("feature", Varchar(32)).not_null()
          .col("action", Varchar(16)).not_null()
          .col("granted_by", Int)
          .col("created_at", DateTime).default_now()
          .unique_constraint("uq_role_perm", {"company_id", "product", "role", "feature", "action"})
          .add_index("ix_role_perm_lookup", {"company_id", "product", "role"}));
  return t;
}

const Table& custom_roles_table() {
  // The marking wraps the registration inside the initialiser, so no caller receives the table
  // before display_name is marked.
  static const Table& t = mark_name_columns(registry().add(
      Table("custom_roles")
          .col("id", Int).pk().autoinc()
          .col("company_id", Varchar(32)).not_null().index()
          .col("product", Varchar(32)).not_null().index()
          .col("code", Varchar(32)).not_null()
          .col("display_name", Varchar(64)).not_null()
          .col("created_by", Int)
          .col("created_at", DateTime).default_now()
          .col("updated_at", DateTime).on_update_now()
          .unique_constraint("uq_custom_role", {"company_id", "product", "code"})), {"display_name"});
  return t;
}

// clang-format on

void register_auth_tables() {
  // Called for their side effect. A table left out here would join the registry only when its
  // accessor is first used.
  company_products_table();
  user_product_roles_table();
  role_permissions_table();
  custom_roles_table();
}

}  // namespace korvana::storage
