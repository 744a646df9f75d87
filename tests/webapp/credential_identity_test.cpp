// Every credential acts as its user's row says now: an access token and a
// client (agent) token of one leader, against a change of that user's row
// made outside the program, on each family of routes that takes them (the
// HR web routes, the client routes, the action queue, an open stream's
// keep-alive check). The whole remote application answers in process; the
// clock is the test's, so "within the cache lifetime" is a clock step.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "src/auth/accounts.hpp"
#include "src/auth/authz.hpp"
#include "src/auth/bearer_identity.hpp"
#include "src/auth/security.hpp"
#include "src/domains/hr/product/product.hpp"
#include "src/domains/hr/tables/core_tables.hpp"
#include "src/http/http.hpp"
#include "src/storage/auth_tables.hpp"
#include "src/storage/db.hpp"
#include "src/storage/platform_tables.hpp"
#include "tests/domains/repo_fixture.hpp"
#include "tests/webapp/test_identity.hpp"
#include "webapp/app.hpp"
#include "webapp/pages.hpp"
#include "webapp/routers/events_api.hpp"

namespace korvana::webapp {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMovedLeader = 3;  // L1: "hr_leader" of team 11 in company A

class CredentialIdentityTest : public korvana::testing::RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    env().set("DEPLOY_MODE", "remote");
    env().set("JWT_SECRET", "credential-identity-secret");
    env().set("SYNC_TOKEN", "legacy-sync-token");
    auth::reset_credentials_for_tests();
    storage::init_db();
    domains::hr::product::install_hr_product();
    auth::set_authz_clock_for_tests([this] {
      return std::chrono::duration<double>(now().time_since_epoch()).count();
    });
    for (const char* co : {"coA", "coB"}) {
      storage::insert(storage::companies_table(), {{"id", co}, {"name", co}});
      storage::insert(storage::company_products_table(), {{"company_id", co}, {"product", "hr"}});
    }
    test_identity::insert_product_user(kMovedLeader, "coA", "hr_leader", 11,
                                       {{"phone", "13900000003"}});
    storage::insert(storage::teams_table(),
                    {{"id", 11}, {"tenant_id", "coA"}, {"name", "t11"}, {"leader_user_id", 3}});
    storage::insert(domains::hr::jobs_table(), {{"id", 1},
                                                {"tenant_id", "coA"},
                                                {"title", "A 的岗位"},
                                                {"owner_user_id", kMovedLeader},
                                                {"team_id", 11},
                                                {"is_active", true}});
    const auth::AgentToken token = auth::generate_agent_token();
    storage::insert(storage::agent_tokens_table(), {{"company_id", "coA"},
                                                    {"user_id", kMovedLeader},
                                                    {"token_hash", token.token_hash},
                                                    {"token_prefix", token.display_prefix}});
    client_token_ = token.plain;
    access_token_ = auth::issue_access_token(kMovedLeader, "coA", "hr_leader");
    AppOptions options;
    options.remote = true;
    options.static_folder = static_dir();
    options.identity = default_identity_source();
    ::testing::internal::CaptureStdout();
    app_ = build_app(options);
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override {
    app_.reset();
    auth::set_authz_clock_for_tests(nullptr);
    auth::reset_credentials_for_tests();
    RepoTest::TearDown();
  }

  int status(const std::string& method, const std::string& path, const std::string& bearer,
             const Json& body = nullptr, const std::string& sync_token = "") {
    http::Headers h;
    if (!bearer.empty()) h.emplace_back("Authorization", "Bearer " + bearer);
    if (!sync_token.empty()) h.emplace_back("X-Sync-Token", sync_token);
    std::string text;
    if (!body.is_null()) {
      h.emplace_back("Content-Type", "application/json");
      text = body.dump();
    }
    http::Request req(method, path, h, text);
    req.set_remote_address("203.0.113.9");
    return app_->handle(req).status;
  }

  // A change of the user's row as an operator makes it in the database:
  // no write of this program, so no cache learns of it.
  static void sql(const std::string& statement, const storage::Params& params = {}) {
    storage::db().transaction([&](storage::Connection& c) { c.exec(statement, params); });
  }

  std::unique_ptr<http::App> app_;
  std::string client_token_, access_token_;
};

enum RouteFamily {
  kWebReadRoute,
  kWebWriteRoute,
  kClientRoute,
  kQueueRoute,
  kStreamRoute,
  kRouteFamilies
};
constexpr const char* kRouteFamilyNames[] = {"web read", "web write", "client route", "action queue",
                                        "open stream"};

TEST_F(CredentialIdentityTest, EveryCredentialActsAsItsUsersCurrentRow) {
  struct Change {
    const char* name;
    std::function<void()> apply;
    // Per family once the change is seen: 200 allowed, else the refusal.
    std::array<int, kRouteFamilies> expect;
  };
  const std::vector<Change> changes = {
      {"nothing", [] {}, {200, 200, 200, 200, 200}},
      {"moved to company B",
       [] { sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader}); },
       {401, 401, 401, 401, 401}},
      {"moved with its product role",
       [] {
         sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader});
         sql("UPDATE user_product_roles SET company_id = 'coB' WHERE user_id = ?", {kMovedLeader});
       },
       {401, 401, 401, 401, 401}},
      {"moved to B and back to A",
       [] {
         sql("UPDATE users SET company_id = 'coB' WHERE id = ?", {kMovedLeader});
         sql("UPDATE users SET company_id = 'coA' WHERE id = ?", {kMovedLeader});
       },
       {200, 200, 200, 200, 200}},
      {"disabled",
       [] { sql("UPDATE users SET status = 'disabled' WHERE id = ?", {kMovedLeader}); },
       {401, 401, 401, 401, 401}},
      {"deleted", [] { sql("DELETE FROM users WHERE id = ?", {kMovedLeader}); },
       {401, 401, 401, 401, 401}},
      {"demoted to hr",
       [] {
         sql("UPDATE users SET role = 'hr' WHERE id = ?", {kMovedLeader});
         sql("UPDATE user_product_roles SET role = 'hr' WHERE user_id = ?", {kMovedLeader});
       },
       {200, 200, 200, 200, 200}},
      {"product role removed",
       [] { sql("DELETE FROM user_product_roles WHERE user_id = ?", {kMovedLeader}); },
       {403, 403, 200, 200, 200}},
  };
  // A web refusal of an anonymous request: a credential that no longer
  // stands reads as none. An access token naming a company its user left
  // is answered at once by the identity layer; both are 401.
  struct Credential {
    const char* name;
    std::string token;
    std::array<bool, kRouteFamilies> takes;  // the families this kind of credential opens
  };
  const std::vector<Credential> credentials = {
      {"access token", access_token_, {true, true, false, false, true}},
      {"client token", client_token_, {true, true, true, true, true}},
  };
  int title = 0;
  auto ask = [&](const std::string& token, RouteFamily f) -> int {
    switch (f) {
      case kWebReadRoute:
        return status("GET", "/api/jobs", token);
      case kWebWriteRoute:
        return status("POST", "/api/jobs", token,
                      {{"title", "岗位 " + std::to_string(++title)}});
      case kClientRoute:
        return status("GET", "/api/sync/boss-accounts/users-for-picker", token);
      case kQueueRoute:
        return status("GET", "/api/action-queue/pending", token);
      case kStreamRoute:
        return stream_credential_valid("Bearer " + token) ? 200 : 401;
      default:
        return 0;
    }
  };
  const Json original = *storage::select_one(storage::users_table(),
                                             storage::Where().eq("id", kMovedLeader));
  for (const Credential& cred : credentials) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(cred.name) + " / " + change.name);
      // Start from the user's own row, every cache empty.
      sql("DELETE FROM users WHERE id = ?", {kMovedLeader});
      storage::insert(storage::users_table(), original);
      sql("DELETE FROM user_product_roles WHERE user_id = ?", {kMovedLeader});
      storage::insert(storage::user_product_roles_table(), {{"company_id", "coA"},
                                                            {"user_id", kMovedLeader},
                                                            {"product", "hr"},
                                                            {"role", "hr_leader"}});
      auth::clear_authz_cache();
      for (int f = 0; f < kRouteFamilies; ++f) {
        const int expected = cred.takes[f] ? 200 : 401;  // 401: never this kind's routes
        EXPECT_EQ(ask(cred.token, RouteFamily(f)), expected) << kRouteFamilyNames[f] << " before";
      }
      change.apply();
      // The client routes and the stream read the row at once; the web
      // routes and the queue keep a user's state for at most 10 s.
      for (RouteFamily f : {RouteFamily::kClientRoute, RouteFamily::kStreamRoute}) {
        if (cred.takes[f]) {
          EXPECT_EQ(ask(cred.token, f), change.expect[f]) << kRouteFamilyNames[f] << " at once";
        }
      }
      at_utc(now() + 10s);
      for (int f = 0; f < kRouteFamilies; ++f) {
        if (cred.takes[f]) {
          EXPECT_EQ(ask(cred.token, RouteFamily(f)), change.expect[f])
              << kRouteFamilyNames[f] << " after 10 s";
        }
      }
    }
  }
  // No job of company A was made by a credential that no longer stood.
  EXPECT_EQ(storage::count(domains::hr::jobs_table(), storage::Where().eq("tenant_id", "coB")), 0);
}

TEST_F(CredentialIdentityTest, AProgramWriteToTheUserTakesEffectAtOnce) {
  ASSERT_EQ(status("GET", "/api/jobs", client_token_), 200);
  ASSERT_EQ(status("GET", "/api/jobs", access_token_), 200);
  auth::update_user(kMovedLeader, {{"company_id", "coB"}});
  EXPECT_EQ(status("GET", "/api/jobs", client_token_), 401);
  EXPECT_EQ(status("GET", "/api/jobs", access_token_), 401);
  EXPECT_EQ(status("GET", "/api/action-queue/pending", client_token_), 401);
  // The legacy shared token is no user's credential and stays as it was.
  EXPECT_EQ(status("GET", "/api/action-queue/pending", "", nullptr, "legacy-sync-token"), 200);
  EXPECT_EQ(status("GET", "/api/sync/boss-accounts/users-for-picker", "", nullptr,
                   "legacy-sync-token"),
            200);
}

TEST(AccessTokenSubject, IsDecimalTextOnly) {
  struct Case {
    Json sub;
    std::optional<int64_t> id;
  };
  for (const Case& c : std::vector<Case>{{"101", 101},
                                         {101, std::nullopt},
                                         {" 101", std::nullopt},
                                         {"101 ", std::nullopt},
                                         {"+101", std::nullopt},
                                         {"0101", std::nullopt},
                                         {"", std::nullopt},
                                         {"1e2", std::nullopt},
                                         {"99999999999999999999", std::nullopt},
                                         {nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.sub.dump());
    EXPECT_EQ(auth::access_token_subject(Json{{"sub", c.sub}}), c.id);
  }
}

}  // namespace
}  // namespace korvana::webapp
