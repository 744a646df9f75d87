// The product-level authorization tables: enabled products per company,
// product roles per user, granted (feature, action) pairs per role, and
// company-defined roles.
#pragma once
#include "src/storage/table.hpp"

namespace korvana::storage {

// company_products: unique (company_id, product) "uq_company_product".
const Table& company_products_table();
// user_product_roles: unique (company_id, user_id, product) "uq_user_product".
const Table& user_product_roles_table();
// role_permissions: unique (company_id, product, role, feature, action)
// "uq_role_perm"; index "ix_role_perm_lookup" (company_id, product, role).
const Table& role_permissions_table();
// custom_roles: unique (company_id, product, code) "uq_custom_role".
const Table& custom_roles_table();

void register_auth_tables();

}  // namespace korvana::storage
