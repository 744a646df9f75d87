// The data of bench/idle_memory.sh's signed-in load: a company with the HR
// product, one company-wide user, `profiles` profiled candidates
// (bench/profile_list_seed.hpp) in the database the server will open
// (DB_PATH, USER_DATA_ROOT), and that user's access token, signed with
// JWT_SECRET, printed on stdout. Run before the server starts.
//
//   idle_memory_seed [profiles]        (default 3000)
#include <cstdio>
#include <cstdlib>

#include "bench/bench_company.hpp"
#include "bench/profile_list_seed.hpp"
#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/services/profile_list.hpp"

int main(int argc, char** argv) {
  namespace storage = korvana::storage;
  namespace hr = korvana::domains::hr;
  const int profiles = argc > 1 ? std::atoi(argv[1]) : 3000;
  const char* tenant = "bench";
  korvana::config::reload_for_tests();
  korvana::auth::reset_credentials_for_tests();
  hr::product::install_hr_product();
  storage::init_db();
  storage::db().transaction([&](storage::Connection& c) {
    storage::create_all(c);
    korvana::bench::seed_bench_company(c, tenant);
    korvana::bench::seed_profile_list(c, tenant, profiles);
  });
  hr::ensure_profile_sort_key_schema();
  hr::fill_profile_sort_keys();
  std::printf("%s\n", korvana::auth::issue_access_token(900, tenant, "admin", "").c_str());
  return 0;
}
