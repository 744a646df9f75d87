// The company the server benchmarks sign in to: its administrator (user
// 900) with the HR product and its admin role.
#pragma once
#include <string>

#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

namespace korvana::bench {

constexpr int64_t kBenchAdmin = 900;

inline void seed_bench_company(storage::Connection& c, const std::string& tenant) {
  storage::insert(c, storage::companies_table(),
                  {{"id", tenant}, {"name", "Bench"}, {"slug", "bench"}});
  storage::insert(c, storage::users_table(),
                  {{"id", kBenchAdmin},
                   {"company_id", tenant},
                   {"password_hash", "x"},
                   {"role", "admin"},
                   {"phone", "13900000900"}});
  storage::insert(c, storage::company_products_table(),
                  {{"company_id", tenant}, {"product", "hr"}, {"status", "active"}});
  storage::insert(c, storage::user_product_roles_table(),
                  {{"company_id", tenant}, {"user_id", kBenchAdmin}, {"product", "hr"}, {"role", "admin"}});
}

}  // namespace korvana::bench
