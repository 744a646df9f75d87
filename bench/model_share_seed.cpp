// The companies of bench/model_share_load.sh, in the database the server
// will open (DB_PATH, USER_DATA_ROOT): each named company active with the
// HR product, one company-wide user, and a desktop client token of that
// user. One line per company on stdout: "NAME ACCESS_TOKEN CLIENT_TOKEN"
// (the access token signed with JWT_SECRET). Run before the server starts.
//
//   model_share_seed NAME...
#include <cstdio>
#include <string>

#include "src/auth/security.hpp"
#include "src/config/config.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "src/storage/table.hpp"

int main(int argc, char** argv) {
  namespace storage = korvana::storage;
  korvana::config::reload_for_tests();
  korvana::auth::reset_credentials_for_tests();
  korvana::domains::hr::product::install_hr_product();
  storage::init_db();
  std::string lines;
  storage::db().transaction([&](storage::Connection& c) {
    storage::create_all(c);
    for (int i = 1; i < argc; ++i) {
      const std::string company = std::string("co") + argv[i];
      const int64_t user = 900 + i;
      storage::insert(c, storage::companies_table(),
                      {{"id", company}, {"name", company}, {"slug", company}});
      storage::insert(c, storage::users_table(), {{"id", user},
                                                  {"company_id", company},
                                                  {"password_hash", "x"},
                                                  {"role", "admin"},
                                                  {"phone", "139000009" + std::to_string(10 + i)}});
      storage::insert(c, storage::company_products_table(),
                      {{"company_id", company}, {"product", "hr"}, {"status", "active"}});
      storage::insert(c, storage::user_product_roles_table(), {{"company_id", company},
                                                               {"user_id", user},
                                                               {"product", "hr"},
                                                               {"role", "admin"}});
      const korvana::auth::AgentToken token = korvana::auth::generate_agent_token();
      storage::insert(c, storage::agent_tokens_table(), {{"company_id", company},
                                                         {"user_id", user},
                                                         {"name", "bench"},
                                                         {"token_hash", token.token_hash},
                                                         {"token_prefix", token.display_prefix}});
      lines += std::string(argv[i]) + " " +
               korvana::auth::issue_access_token(user, company, "admin", "") + " " + token.plain +
               "\n";
    }
  });
  std::fputs(lines.c_str(), stdout);
  return 0;
}
