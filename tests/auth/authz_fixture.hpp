// A fresh database with the platform and authorization tables, a small
// company setup, and the permission caches on a manual clock.
#pragma once
#include "src/auth/authz.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/storage/storage_fixture.hpp"

namespace korvana::testing {

// The caches belong to the process and not to the database, so they are emptied before and after a
// test. Otherwise an answer remembered from one test could outlive its rows and decide a check in
// the next.
class AuthzTest : public StorageTest {
 protected:
  // The tables must exist before a test adds rows. The clock function reads mono_ at each call, so
  // cache time stands still until the test moves it.
  void SetUp() override {
    StorageTest::SetUp();
    storage::init_db();
    auth::clear_authz_cache();
    auth::set_authz_clock_for_tests([this] { return mono_; });
  }
  // The clock function holds a pointer to this fixture, so it has to go before the fixture does.
  void TearDown() override {
    auth::set_authz_clock_for_tests(nullptr);
    auth::clear_authz_cache();
    StorageTest::TearDown();
  }
  static void add_product(const std::string& company, const std::string& product,
                          const std::string& status = "active") {
    storage::insert(storage::company_products_table(),
                    Json{{"company_id", company}, {"product", product}, {"status", status}});
  }
  // Writes the raw row and clears no cache: a role looked up earlier keeps its old answer until it
  // expires or the test clears it.
  static void add_role(const std::string& company, int64_t user, const std::string& product,
                       const std::string& role) {
    storage::insert(
        storage::user_product_roles_table(),
        Json{{"company_id", company}, {"user_id", user}, {"product", product}, {"role", role}});
  }
  static void add_perm(const std::string& company, const std::string& product,
                       const std::string& role, const std::string& feature,
                       const std::string& action) {
    storage::insert(storage::role_permissions_table(), Json{{"company_id", company},
                                                            {"product", product},
                                                            {"role", role},
                                                            {"feature", feature},
                                                            {"action", action}});
  }
  static Json viewer(int64_t user, const std::string& company, const std::string& role = "hr") {
    return Json{{"user_id", user}, {"role", role}, {"email", ""}, {"company_id", company}};
  }
  // In seconds; adding to it ages the cache entries.
  double mono_ = 1000;
};

}  // namespace korvana::testing
